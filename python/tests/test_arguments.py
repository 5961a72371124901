"""Wrong arguments raise TypeError or ValueError before anything reaches the library."""

from __future__ import annotations

from typing import Any, Callable, Iterator, List, Type

import pytest

import ridizivo
from simenv import DEVICES, PASSWORD, SimEnv

PPPP = DEVICES["pppp"]["uid"]

Case = Callable[[ridizivo.Session], Any]

SETTERS = ["set_event_callback", "set_remote_event_callback", "set_download_event_callback",
           "set_stream_callback", "set_remote_stream_callback", "set_download_callback",
           "set_data_callback", "set_hsr_callback"]


def set_error_handler(s: ridizivo.Session) -> None:
    s.on_callback_error = "log"  # type: ignore[assignment]


# (what is wrong, the call, the exception)
SESSION_CASES: List[Any] = [
    *[(f"{name} with an int", lambda s, n=name: getattr(s, n)(42), TypeError) for name in SETTERS],
    *[(f"{name} with a str", lambda s, n=name: getattr(s, n)("print"), TypeError) for name in SETTERS],
    ("on_callback_error not callable", set_error_handler, TypeError),
    # Commands, channels and sizes go to 32-bit parameters: ctypes would keep the low bits.
    ("get_config command 2**40", lambda s: s.get_config(2 ** 40, size=16), ValueError),
    ("get_config command -1", lambda s: s.get_config(-1, size=16), ValueError),
    ("get_config command 1.5", lambda s: s.get_config(1.5, size=16), TypeError),
    ("get_config size 2**32", lambda s: s.get_config(0x3101, size=2 ** 32), ValueError),
    ("get_config payload str", lambda s: s.get_config(0x3101, "abc", size=16), TypeError),
    ("set_config command 2**31", lambda s: s.set_config(2 ** 31, b"x"), ValueError),
    ("set_config payload int", lambda s: s.set_config(0x3102, 28), TypeError),
    ("set_config_ext command 2**32", lambda s: s.set_config_ext(2 ** 32, b"\0"), ValueError),
    ("set_config_ext reply_size -1", lambda s: s.set_config_ext(0x4105, b"\0", reply_size=-1), ValueError),
    ("ptz command -2**31-1", lambda s: s.ptz(-(2 ** 31) - 1, b"\1"), ValueError),
    ("send_request channel 2**31", lambda s: s.send_request(2 ** 31, 0x4105), ValueError),
    ("send_request command 2**40", lambda s: s.send_request(0, 2 ** 40), ValueError),
    ("recv_response timeout -1", lambda s: s.recv_response(0, timeout_ms=-1), ValueError),
    ("recv_response size None", lambda s: s.recv_response(0, size=None), TypeError),
    ("set_connect_timeout 2**31", lambda s: s.set_connect_timeout(2 ** 31), ValueError),
    ("set_reconnect str", lambda s: s.set_reconnect("10"), TypeError),
    ("set_reconnect 2**32", lambda s: s.set_reconnect(2 ** 32), ValueError),
    ("set_video_param -1", lambda s: s.set_video_param(-1), ValueError),
    ("start_stream value 2**31", lambda s: s.start_stream(2 ** 31), ValueError),
    ("start_stream param -1", lambda s: s.start_stream(1, -1), ValueError),
    ("start_voice 2**32", lambda s: s.start_voice(2 ** 32), ValueError),
    ("send_voice_data value1 -1", lambda s: s.send_voice_data(b"\0" * 160, value1=-1), ValueError),
    ("send_voice_data audio list", lambda s: s.send_voice_data([0, 1, 2]), TypeError),
    ("pb_search result_size 2**32", lambda s: s.pb_search(b"\0" * 20, result_size=2 ** 32), ValueError),
    ("pb_control control str", lambda s: s.pb_control("pause"), TypeError),
    ("live_frames maxsize 0", lambda s: s.live_frames(maxsize=0), ValueError),
    ("live_frames maxsize 2.5", lambda s: s.live_frames(maxsize=2.5), TypeError),
    ("live_frames overflow", lambda s: s.live_frames(overflow="wait"), ValueError),
    ("live_frames stream value 2**40", lambda s: s.live_frames(stream_value=2 ** 40), ValueError),
    ("restore_context raw block", lambda s: s.restore_context(ridizivo.CallbackContext()), TypeError),
    ("restore_context None", lambda s: s.restore_context(None), TypeError),
    # Texts go out NUL-terminated: an embedded NUL would cut them short.
    ("login UID with NUL", lambda s: ridizivo.Session.login(PPPP + "\0junk", "admin", PASSWORD), ValueError),
    ("login user with NUL", lambda s: ridizivo.Session.login(PPPP, "admin\0x", PASSWORD), ValueError),
    ("login password with NUL", lambda s: ridizivo.Session.login(PPPP, "admin", PASSWORD + "\0"), ValueError),
    ("login UID int", lambda s: ridizivo.Session.login(740001, "admin", PASSWORD), TypeError),
    ("login kind 2**40", lambda s: ridizivo.Session.login(PPPP, "admin", PASSWORD, login_kind=2 ** 40), ValueError),
    ("init text with NUL", lambda s: ridizivo.init("HPAAAAABHNHI\0"), ValueError),
    ("init version 2**32 + 2", lambda s: ridizivo.init(version=2 ** 32 + 2), ValueError),
    ("local query UID with NUL", lambda s: ridizivo.local_query_uid_serve(PPPP + "\0"), ValueError),
    ("remote query UID None", lambda s: ridizivo.remote_query_uid_serve(None), TypeError),
    ("Session handle -1", lambda s: ridizivo.Session(-1, "x"), ValueError),
    ("Session handle str", lambda s: ridizivo.Session("0x10", "x"), TypeError),
]


@pytest.fixture(scope="module")
def session(sim: SimEnv) -> Iterator[ridizivo.Session]:
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        yield s


@pytest.mark.parametrize("call,error", [pytest.param(c, e, id=w) for w, c, e in SESSION_CASES])
def test_misuse_raises(session: ridizivo.Session, call: Case, error: Type[Exception]) -> None:
    events: List[int] = []
    session.set_event_callback(events.append)
    before = session.save_context()
    with pytest.raises(error):
        call(session)
    # Nothing changed: the session works and keeps its registrations.
    assert session.network_type() in (0, 1, 2)
    after = session.save_context()
    assert after.pfnEvent and bytes(after) == bytes(before)
    assert session.callback_errors == 0 and session.on_callback_error is not None


def test_a_uid_with_a_nul_is_not_the_shorter_uid(sim: SimEnv) -> None:
    # The shorter UID is a device that would accept the login.
    with ridizivo.Session.login(PPPP, "admin", PASSWORD):
        pass
    with pytest.raises(ValueError, match="NUL"):
        ridizivo.Session.login(PPPP + "\0-other", "admin", PASSWORD)


@pytest.mark.parametrize("value,error", [
    (2 ** 31 - 1, None), (2 ** 31, ValueError), (-(2 ** 31), None), (-(2 ** 31) - 1, ValueError),
    (True, None), (1.0, TypeError), ("1", TypeError), (None, TypeError),
])
def test_i32_bounds(value: Any, error: Any) -> None:
    from ridizivo import _args
    if error is None:
        assert _args.i32("x", value) == int(value)
    else:
        with pytest.raises(error):
            _args.i32("x", value)
