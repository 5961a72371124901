#!/usr/bin/env python3
"""clang-tidy over the translation units of a compile database, with a cache of the
clean ones.

A unit's key is a hash of everything clang-tidy reads for it: its compile command,
the contents of its source and of every header the build recorded for it (ninja's
dependency log), the committed .clang-tidy and the clang-tidy version. A unit whose
key is in the cache was clean with exactly that input, so it is not run again; only
units that changed (or that include a changed header) are. Paths of the checkout and
of the build folder are taken out of the key, so that another clone of the same tree
finds the same keys.

The keys of the tree's clean units are also kept in the checkout, in .ci/tidy-clean.txt:
a run outside CI that finds the whole tree clean rewrites it with the current keys, and
committing it with the change lets a fresh machine check only what changed since.

Usage: tidy_run.py BUILD ROOT FILTER_REGEX
Environment: RDZ_TIDY_JOBS (default: one per core), RDZ_TIDY_FULL=1 (ignore both
caches: the full run), RDZ_TIDY_CACHE (the machine's cache folder, default
~/.cache/rdz-tidy), CI (set: the committed list is read, never written).
Prints each finding once; exit 1 when there are findings or clang-tidy failed.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

DEFAULT_FILTER = "{root}/(base|src|p2p|sim|tools|tests|bench)/"
FINDING = re.compile(r"^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def tidy_program():
    for name in ("clang-tidy-14", "clang-tidy"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("tidy_run.py: clang-tidy not found")


def object_of(command):
    args = shlex.split(command)
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("-o") and len(a) > 2:
            return a[2:]
    return None


def ninja_deps(build):
    """Object path (relative to the build folder) -> the files the compiler read."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            head = line.split(": #deps", 1)
            current = head[0] if len(head) == 2 and "(VALID)" in line else None
            if current is not None:
                deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


class Hasher:
    def __init__(self, root, build):
        self.root, self.build, self.files = root, build, {}

    def neutral(self, text):
        return text.replace(self.build, "@BUILD@").replace(self.root, "@ROOT@")

    def file(self, path):
        if path not in self.files:
            try:
                with open(path, "rb") as f:
                    self.files[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.files[path] = "missing"
        return self.files[path]

    def key(self, entry, deps, config):
        h = hashlib.sha256(config)
        h.update(self.neutral(entry["command"]).encode())
        h.update(self.neutral(entry["file"]).encode() + b"\0" + self.file(entry["file"]).encode())
        # The build may record a file by its absolute or its relative path (ccache with
        # a base folder makes them relative): the order is that of the neutral names.
        files = set()
        for d in deps:
            files.add(d if os.path.isabs(d) else os.path.normpath(os.path.join(entry["directory"], d)))
        for full in sorted(files, key=self.neutral):
            h.update(self.neutral(full).encode() + b"\0" + self.file(full).encode())
        return h.hexdigest()


def main():
    build, root, pattern = (os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), sys.argv[3])
    tidy = tidy_program()
    jobs = int(os.environ.get("RDZ_TIDY_JOBS") or os.cpu_count() or 1)
    full = os.environ.get("RDZ_TIDY_FULL") == "1"
    cache = os.environ.get("RDZ_TIDY_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "rdz-tidy")
    os.makedirs(cache, exist_ok=True)

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if re.search(pattern, e["file"])]
    version = subprocess.run([tidy, "--version"], capture_output=True, text=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = version.encode() + b"\0" + f.read()
    deps = ninja_deps(build)
    hasher = Hasher(root, build)
    committed_path = os.path.join(root, ".ci", "tidy-clean.txt")
    committed = set()
    if not full and os.path.exists(committed_path):
        with open(committed_path) as f:
            committed = {line.strip() for line in f if line.strip() and not line.startswith("#")}

    work = []  # (entry, key or None)
    keys = []  # every unit's key, None where it has none
    for e in entries:
        obj = object_of(e["command"])
        d = deps.get(obj) if obj else None
        # A unit the build has not compiled has no recorded headers: run, never cache.
        key = hasher.key(e, d, config) if d is not None else None
        keys.append(key)
        if not full and key is not None and (key in committed or os.path.exists(os.path.join(cache, key))):
            continue
        work.append((e, key))

    def run(item):
        e, key = item
        p = subprocess.run([tidy, "-p", build, "-quiet", e["file"]], capture_output=True, text=True)
        text = COLOUR.sub("", p.stdout + p.stderr)
        findings = [line for line in text.splitlines() if FINDING.match(line)]
        return e, key, p.returncode, findings, text

    findings, failures = set(), []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for e, key, rc, found, text in pool.map(run, work):
            findings.update(found)
            if found:
                continue
            if rc != 0:
                failures.append((e["file"], text))
                continue
            if key is not None:
                open(os.path.join(cache, key), "w").close()

    print(f"tidy: {len(work)} of {len(entries)} units checked, {len(entries) - len(work)} unchanged since a clean run"
          + (" (full run)" if full else ""))
    if findings:
        print("\n".join(sorted(findings)))
        print(f"tidy.sh: {len(findings)} findings", file=sys.stderr)
        return 1
    if failures:
        for name, text in failures:
            print(f"{name}:\n{text}", file=sys.stderr)
        print("tidy.sh: clang-tidy failed", file=sys.stderr)
        return 1
    # The whole tree was checked clean: the committed list follows it (never in CI,
    # which checks a submitted tree and changes none of it).
    whole_tree = pattern == DEFAULT_FILTER.format(root=root)
    if whole_tree and not os.environ.get("CI") and None not in keys:
        with open(committed_path, "w") as f:
            f.write("# Keys of the units clang-tidy found clean (scripts/tidy_run.py); rewritten by\n"
                    "# scripts/tidy.sh when the whole tree is clean. Commit it with the change.\n")
            f.write("".join(k + "\n" for k in sorted(set(keys))))
    print("tidy.sh: no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
