#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh [linux|fuzz|tidy|windows|faults]...
set -euo pipefail

want=(cmake ninja-build ccache g++ pkg-config libssl-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
      python3-pytest python3-venv flit python3-mypy doxygen help2man)
for extra in "$@"; do
  case "$extra" in
    # The simulator's media sources (H.264 through Debian's libavcodec, which brings
    # libx264; G.711 and G.726) and the tools their tests probe with; the RTSP
    # gateway's GStreamer RTSP server with its parsers and payloaders.
    linux) want+=(libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
                  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
                  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-tools
                  libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice gstreamer1.0-libav libsoup-3.0-dev
                  chromium nodejs npm curl) ;;
    fuzz) want+=(clang libclang-rt-14-dev) ;;
    tidy) want+=(clang-tidy-14) ;;
    windows) want+=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686) ;;
    # The network fault matrix: namespaces, partitions, delay and jitter (no netem here).
    faults) want+=(iproute2 nftables vde-switch vde-wirefilter jq iputils-ping) ;;
    *) echo "deps.sh: unknown group $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  # Node.js and npm from another source (one nodejs package bringing both) will do.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
