"""The library's extension exports: version, error texts, the log bridge, stream control."""

from __future__ import annotations

import gc
import logging
import re
import threading
from typing import Callable, List

import pytest

import ridizivo
from ridizivo import errors, library
from simenv import DEVICES, PASSWORD, TREE, SimEnv

PPPP = DEVICES["pppp"]["uid"]
PPCS = DEVICES["ppcs"]["uid"]


def test_library_version_matches_the_header() -> None:
    text = (TREE / "include" / "RiDizIvo.h").read_text()
    want = tuple(int(re.search(rf"#define QVP2P_VERSION_{p} (\d+)", text).group(1))  # type: ignore[union-attr]
                 for p in ("MAJOR", "MINOR", "PATCH"))
    v = ridizivo.library_version()
    assert tuple(v) == want and v.number == want[0] * 10000 + want[1] * 100 + want[2]
    assert ridizivo.library_version_text() == str(v) == "%d.%d.%d" % want


@pytest.mark.parametrize("code,text", [
    (0, "success"), (-1, "failed"), (12345, "unknown error"), (-1013, "unknown error"),
    (-2**31, "unknown error"),
] + [(e.code, e.message) for e in errors.ERROR_TABLE])
def test_error_text(code: int, text: str) -> None:
    assert ridizivo.error_text(code) == text


def test_error_text_rejects_what_is_no_int32() -> None:
    for bad in (2**31, "x", None):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            ridizivo.error_text(bad)  # type: ignore[arg-type]


class Collect(logging.Handler):
    """Keeps every record; raises from emit for the first `fail` records."""

    def __init__(self, fail: int = 0) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[logging.LogRecord] = []
        self.fail = fail
        self.cond = threading.Condition()

    def emit(self, record: logging.LogRecord) -> None:
        with self.cond:
            if self.fail > 0:
                self.fail -= 1
                raise RuntimeError("a handler that fails")
            self.records.append(record)
            self.cond.notify_all()

    def wait_for(self, pred: Callable[[logging.LogRecord], bool], what: str) -> None:
        with self.cond:
            assert self.cond.wait_for(lambda: any(pred(r) for r in self.records), 30), \
                f"no {what}: {[r.getMessage() for r in self.records][-20:]}"


def test_logger(name: str, handler: Collect) -> logging.Logger:
    logger = logging.getLogger(name)
    logger.handlers[:] = [handler]
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    return logger


test_logger.__test__ = False  # type: ignore[attr-defined]


def refused_login() -> None:
    with pytest.raises(ridizivo.PasswordError):
        ridizivo.Session.login(PPPP, "admin", "not-" + PASSWORD)


def test_log_bridge_levels_and_no_password(sim: SimEnv) -> None:
    warn, debug = Collect(), Collect()
    try:
        # WARNING: the refused login's warning comes, and nothing below warning.
        logger = test_logger("rdz-test.warn", warn)
        assert ridizivo.bridge_logging(logger, level=logging.WARNING) is logger
        assert ridizivo.bridged() is logger
        gc.collect()  # the thunk is the bridge's, not a temporary's
        refused_login()
        warn.wait_for(lambda r: r.levelno == logging.WARNING, "warning line")
        # DEBUG (as a LogLevel): every line of a login, with the refused one at WARNING.
        ridizivo.bridge_logging(test_logger("rdz-test.debug", debug), level=ridizivo.LogLevel.DEBUG)
        settled = len(warn.records)
        gc.collect()
        with ridizivo.Session.login(PPCS, "admin", PASSWORD) as s:
            s.network_type()
        refused_login()
        debug.wait_for(lambda r: r.levelno == logging.WARNING, "warning line")
        debug.wait_for(lambda r: r.levelno == logging.DEBUG, "debug line")
    finally:
        ridizivo.unbridge_logging()
    assert ridizivo.bridged() is None
    assert len(warn.records) == settled, "the replaced bridge went on"
    assert {r.levelno for r in warn.records} == {logging.WARNING}
    assert {r.levelno for r in debug.records} <= {logging.ERROR, logging.WARNING, logging.INFO, logging.DEBUG}
    for r in warn.records + debug.records:
        text = r.getMessage()
        assert r.name in ("rdz-test.warn", "rdz-test.debug") and text == text.rstrip("\r\n")
        assert PASSWORD not in text, text


def test_log_bridge_survives_a_failing_handler_and_a_new_init(sim: SimEnv) -> None:
    h = Collect(fail=1)
    try:
        ridizivo.bridge_logging(test_logger("rdz-test.fail", h), level=logging.DEBUG)
        refused_login()
        h.wait_for(lambda r: True, "line after the failing ones")
        assert library._bridge is not None and library._bridge.failures == 1
        # deinit removes the library's callback, init sets the bridge again.
        ridizivo.deinit()
        ridizivo.init()
        seen = len(h.records)
        refused_login()
        h.wait_for(lambda r: h.records.index(r) >= seen, "line after init")
    finally:
        ridizivo.unbridge_logging()
    ridizivo.unbridge_logging()  # twice is fine


@pytest.mark.parametrize("bad", ["x", None, 1.5, True])
def test_log_bridge_rejects_bad_levels_and_loggers(bad: object) -> None:
    with pytest.raises((TypeError, ValueError)):
        ridizivo.bridge_logging(level=bad)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        ridizivo.bridge_logging("ridizivo")  # type: ignore[arg-type]
    assert ridizivo.bridged() is None


VIDEO_GET = 0x3101
VIDEO_REQUEST = bytes.fromhex("0000000001000000")  # the main stream


def video_record(s: ridizivo.Session) -> bytes:
    return s.get_config(VIDEO_GET, VIDEO_REQUEST, size=28)


@pytest.mark.parametrize("enable", [True, False])
def test_stream_control_decides_whether_the_encoder_record_is_rewritten(sim: SimEnv, enable: bool) -> None:
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        s.set_reconnect(0)
        s.set_stream_control(enable)
        before = video_record(s)
        with s.live_frames(audio=False) as frames:
            frames.next_frame(timeout=20)
        after = video_record(s)
        if enable:
            assert after != before, "stream control on writes its start preset"
        else:
            assert after == before, "stream control off leaves the camera's record alone"


def test_stream_control_arguments() -> None:
    dead = ridizivo.Session(0, "none")
    with pytest.raises(ridizivo.ParamError):
        dead.set_stream_control(True)
    for bad in (2, -1, "on", None):
        with pytest.raises(TypeError):
            dead.set_stream_control(bad)  # type: ignore[arg-type]
    assert ridizivo.load().functions["QVP2P_SetStreamControl"](None, 1) == -1001
