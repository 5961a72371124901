#!/usr/bin/env bash
# The npm packages of the console's browser tests (tests/browser), installed from
# the lock file when missing or older than it. The browser is Debian's chromium
# (scripts/deps.sh linux); nothing here ever downloads one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/tests/browser
command -v npm >/dev/null || { echo "browser_deps.sh: npm is missing (scripts/deps.sh linux installs it)" >&2; exit 1; }
stamp=$dir/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
  echo "Installing the browser tests' npm packages (tests/browser)"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefer-offline --no-audit --no-fund)
fi
