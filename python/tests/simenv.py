"""The P2P server and camera simulator programs for the tests, on loopback.

The server listens on one free port for the whole test process; RDZ_P2P_SERVER_ADDR
names it to the P2P libraries (this process's and the simulator's) in the place of
every server the built-in texts name, so runs go side by side.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import IO, Any, Dict, List, Optional

TREE = Path(__file__).resolve().parents[2]
PASSWORD = "py-pass-7Q"


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


# Set before the library is initialised: the P2P libraries read it when they decode a text.
SERVER_ADDR = os.environ.setdefault("RDZ_P2P_SERVER_ADDR", f"127.0.0.1:{_free_port()}")


def build_dir() -> Path:
    return Path(os.environ.get("RDZ_BUILD_DIR", TREE / "build"))


def program(rel: str) -> Path:
    return build_dir() / rel


def stream(fps: int = 25) -> Dict[str, Any]:
    return {"source": "synthetic", "fps": fps, "frame_bytes": 600, "gop": 10, "audio_type": 0}


def device(uid: str, network: str, logins: List[str], **extra: Any) -> Dict[str, Any]:
    d: Dict[str, Any] = {"uid": uid, "network": network, "user": "admin", "password": PASSWORD,
                         "logins": logins, "stream": stream()}
    d.update(extra)
    return d


# One device per (network, login kind); the first two also take commands and streams.
DEVICES = {
    "pppp": device("XXXX-740001-ABCDE", "pppp", ["plain", "old", "new"],
                   commands={"0x4105": {"reply": "01020304"}, "0x4130": {"refuse": True}}),
    "ppcs": device("TTTT-740002-BCDEF", "ppcs", ["old"]),
    "pppp-plain": device("XXXX-740003-ABCDF", "pppp", ["plain"]),
    "pppp-old": device("XXXX-740004-ABCDG", "pppp", ["old"]),
    "pppp-new": device("XXXX-740005-ABCDH", "pppp", ["new"]),
    "ppcs-plain": device("TTTT-740006-BCDEG", "ppcs", ["plain"]),
    "ppcs-old": device("TTTT-740007-BCDEH", "ppcs", ["old"]),
    "ppcs-new": device("TTTT-740008-BCDEJ", "ppcs", ["new"]),
}

# Whether this tree's simulator program reads an SD card from its device file.
SD_CARD_KEY = "sdcard"


def source_tree() -> Path:
    """The tree the build folder was configured from (its simulator is the one run)."""
    cache = build_dir() / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return Path(line.split("=", 1)[1])
    return TREE


def simulator_has_sd_card() -> bool:
    src = source_tree() / "sim" / "config_json.cpp"
    return src.is_file() and f'"{SD_CARD_KEY}"' in src.read_text(errors="replace")


class _Lines:
    """Collects a child's output lines on a thread, so its pipe never fills."""

    def __init__(self, stream: IO[str]) -> None:
        self.lines: List[str] = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream: IO[str]) -> None:
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append("<eof>")
            self.cond.notify_all()

    def wait_for(self, prefix: str, count: int, limit_s: float = 20.0) -> None:
        deadline = time.monotonic() + limit_s
        with self.cond:
            while sum(1 for x in self.lines if x.startswith(prefix)) < count:
                if "<eof>" in self.lines:
                    raise RuntimeError("program ended: " + "\n".join(self.lines))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"no '{prefix}' x{count}: " + "\n".join(self.lines))
                self.cond.wait(left)


class SimEnv:
    """P2P server (on SERVER_ADDR) and one simulator process with the given devices."""

    def __init__(self, devices: Dict[str, Dict[str, Any]], sd_folder: Optional[str] = None) -> None:
        self.devices = devices
        self.sd_folder = sd_folder
        self.procs: List[subprocess.Popen] = []
        self.work = tempfile.TemporaryDirectory(prefix="rdz-py-")

    def _spawn(self, args: List[str], ready: str, count: int) -> None:
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             text=True, errors="replace")
        self.procs.append(p)
        assert p.stdout is not None
        _Lines(p.stdout).wait_for(ready, count)

    def start(self) -> "SimEnv":
        try:
            self._spawn([str(program("p2p/rdz_p2p_server")), "--listen", SERVER_ADDR, "--relay", "127.2.0.1:0"],
                        "ready", 1)
            devs = list(self.devices.values())
            if self.sd_folder and simulator_has_sd_card():
                for d in devs[:1]:
                    d[SD_CARD_KEY] = {"folder": self.sd_folder, "make_samples": True}
            path = Path(self.work.name) / "devices.json"
            path.write_text(json.dumps({"devices": devs}))
            self._spawn([str(program("sim/rdz_camera_sim")), "--devices", str(path), "--ignore-stdin"],
                        "listening", len(devs))
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.clear()
        self.work.cleanup()
