"""RDZ_TRACE: off by default, to stderr or a file when asked, and never a secret.

Each run is a child process, since the library reads RDZ_TRACE once per process."""

from __future__ import annotations

import base64
import hashlib
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import pytest

TREE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TREE / "python" / "tests"))
from simenv import DEVICES, PASSWORD, SimEnv, program  # noqa: E402

LOGINS = ["pppp:-", "ppcs:-", "pppp-plain:0", "pppp-old:1", "pppp-new:1", "ppcs-plain:0", "ppcs-old:1",
          "ppcs-new:1"]
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] \S")


@pytest.fixture(scope="module")
def sim() -> Iterator[SimEnv]:
    for rel in ("p2p/rdz_p2p_server", "sim/rdz_camera_sim"):
        if not program(rel).is_file():
            pytest.skip(f"{rel} is not built")
    env = SimEnv(DEVICES).start()
    try:
        yield env
    finally:
        env.stop()


def run_child(trace: Optional[str], hook: Optional[Path] = None) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env.pop("RDZ_TRACE", None)
    if trace is not None:
        env["RDZ_TRACE"] = trace
    if hook is not None:
        env["RDZ_TEST_LOG_HOOK"] = str(hook)
    env["PYTHONPATH"] = os.pathsep.join([str(TREE / "python"), env.get("PYTHONPATH", "")])
    targets = [f"{DEVICES[k]['uid']}:{kind}" for k, kind in (s.split(":") for s in LOGINS)]
    r = subprocess.run([sys.executable, str(Path(__file__).parent / "trace_child.py"), PASSWORD, *targets],
                       env=env, capture_output=True, text=True, errors="replace", timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "logins done" in r.stdout
    return r


def secrets() -> Dict[str, str]:
    out = {"password": PASSWORD, "wrong password": PASSWORD[::-1]}
    for label, pw in list(out.items()):
        for text in (pw, f"admin:{pw}"):
            b64 = base64.b64encode(text.encode()).decode()
            out[f"base64 {label} {text!r}"] = b64.rstrip("=")
            out[f"md5 {label} {text!r}"] = hashlib.md5(text.encode()).hexdigest()
    return out


def leaks(text: str) -> List[str]:
    low = text.lower()
    return [label for label, s in secrets().items() if s.lower() in low]


def test_trace_is_silent_by_default(sim: SimEnv) -> None:
    r = run_child(None)
    assert "Line-" not in r.stderr and "Line-" not in r.stdout


def test_trace_to_a_file_carries_time_thread_and_no_secret(sim: SimEnv, tmp_path: Path) -> None:
    path = tmp_path / "trace.log"
    r = run_child(str(path))
    text = path.read_text(errors="replace")
    lines = text.splitlines()
    assert len(lines) > 20, "every login traces"
    assert all(LINE.match(x) for x in lines), [x for x in lines if not LINE.match(x)][:3]
    assert "Line-" not in r.stderr
    assert leaks(text) == []
    assert leaks(r.stdout + r.stderr) == []


def test_trace_to_stderr_and_no_secret(sim: SimEnv) -> None:
    r = run_child("stderr")
    lines = [x for x in r.stderr.splitlines() if LINE.match(x)]
    assert sum("Line-" in x for x in lines) > 20
    assert leaks(r.stdout + r.stderr) == []


def test_log_callback_gets_untagged_lines_and_no_secret(sim: SimEnv, tmp_path: Path) -> None:
    hook = tmp_path / "hook.log"
    r = run_child(None, hook)
    lines = hook.read_text(errors="replace").splitlines()
    assert len(lines) > 20, "every login traces"
    levels = [int(x.split(" ", 1)[0]) for x in lines]
    assert set(levels) <= {0, 1, 2, 3}
    # The refused logins are warnings; the rest of the trace is debug.
    assert any(lv == 1 and "login failed" in x for lv, x in zip(levels, lines))
    assert levels.count(3) > 20
    assert not any(x.split(" ", 1)[1].startswith("Line-") for x in lines)
    assert leaks("\n".join(lines)) == []
    assert "Line-" not in r.stderr


def test_the_scan_finds_a_planted_secret() -> None:
    # The scan itself must see the forms it looks for.
    planted = "x " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode() + " y"
    assert leaks(planted) and leaks(PASSWORD.upper())
