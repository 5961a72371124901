"""Who keeps what alive: dropped sessions, replaced callbacks, carried contexts."""

from __future__ import annotations

import gc
import os
import re
import subprocess
import sys
import threading
import weakref
from pathlib import Path
from typing import Any, Callable, List

import pytest

import ridizivo
from simenv import DEVICES, PASSWORD, SimEnv

PPPP = DEVICES["pppp"]["uid"]
PPCS = DEVICES["ppcs"]["uid"]
CHILD = Path(__file__).with_name("lifetime_child.py")
ROUNDS = 100

# mode -> (logins, logouts, logouts on the ender thread or None for any number), as the
# child's last line gives them after ROUNDS rounds (see lifetime_child.py).
DROP_MODES = {
    "drop": (ROUNDS, ROUNDS, 0),
    "drop-collect": (ROUNDS, ROUNDS, 0),
    # The collector runs when it likes, on the main thread or on a library thread inside a
    # callback (then the ender thread logs out), or not before exit.
    "cycle": (ROUNDS, ROUNDS, None),
    "cycle-collect": (ROUNDS, ROUNDS, 0),
    # Finalised on a library thread: the logout is handed to the ender thread.
    "own-thread": (ROUNDS, ROUNDS, ROUNDS),
    # One more session, the one whose thread collects; it is ended at exit.
    "other-thread": (ROUNDS + 1, ROUNDS + 1, ROUNDS),
    "live-frames": (ROUNDS, ROUNDS, 0),
    "exit": (ROUNDS, ROUNDS, 0),
    "deinit": (ROUNDS, ROUNDS, 0),
}


@pytest.mark.parametrize("mode", list(DROP_MODES))
def test_dropped_streaming_sessions_never_crash(sim: SimEnv, mode: str) -> None:
    package_root = str(Path(ridizivo.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, str(CHILD), mode, str(ROUNDS), PPPP, PASSWORD], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"exit status {r.returncode}\n{r.stdout}\n{r.stderr[-4000:]}"
    last = r.stdout.strip().splitlines()[-1:]
    m = re.fullmatch(r"logins=(\d+) logouts=(\d+) ender=(\d+)", last[0] if last else "")
    assert m, r.stdout
    logins, logouts, ender = (int(g) for g in m.groups())
    want_logins, want_logouts, want_ender = DROP_MODES[mode]
    assert (logins, logouts) == (want_logins, want_logouts), r.stdout
    assert want_ender is None or ender == want_ender, r.stdout


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


REPLACEMENTS = int(os.environ.get("RDZ_PY_REPLACEMENTS", "200000"))
# Each replacement used to keep a C thunk until logout: about 1.4 KiB, so 280 MiB over
# 200,000 (and 16 MiB by 12,000).
RSS_MARGIN = 16 << 20


@pytest.mark.skipif(not Path("/proc/self/statm").is_file(), reason="needs /proc/self/statm")
def test_replaced_callbacks_keep_memory_flat(sim: SimEnv) -> None:
    calls = [0]

    def make() -> Callable[..., None]:
        def fn(*args: Any) -> None:
            calls[0] += 1
        return fn

    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        setters = [s.set_event_callback, s.set_remote_event_callback, s.set_download_event_callback,
                   s.set_stream_callback, s.set_remote_stream_callback, s.set_download_callback,
                   s.set_data_callback, s.set_hsr_callback]
        s.set_reconnect(0)
        s.set_stream_callback(make())
        # Frames arrive on the receive thread while the stream callback is replaced.
        s.start_stream(1, 0)
        for i in range(4000):
            setters[i % len(setters)](make())
        gc.collect()
        before = rss_bytes()
        released: List[weakref.ref] = []
        for i in range(REPLACEMENTS):
            fn = make()
            setters[i % len(setters)](fn)
            if i % 20000 == 0:
                released.append(weakref.ref(fn))
            if i % 1000 == 999:
                s.restore_context(s.save_context())
        del fn
        grown = rss_bytes() - before
        assert grown < RSS_MARGIN, f"RSS grew by {grown >> 20} MiB over {REPLACEMENTS} replacements"

        # The slot still delivers after all those replacements.
        got = threading.Event()
        s.set_stream_callback(lambda kind, data: got.set())
        assert got.wait(10), "no frame reached the last stream callback"
        s.stop_stream()
        gc.collect()
        # No call is in flight once the receive thread is joined: every replaced callable is gone.
        assert released and all(w() is None for w in released)


def test_restored_callbacks_outlive_their_source_and_an_ended_source_is_refused(sim: SimEnv) -> None:
    first: List[int] = []
    second: List[int] = []
    s = ridizivo.Session.login(PPPP, "admin", PASSWORD)
    s.set_connect_timeout(4321)
    s.set_event_callback(first.append)
    saved = s.save_context()
    assert saved.s32ConnectTimeout == 4321 and saved.pfnEvent

    with ridizivo.Session.login(PPCS, "admin", PASSWORD) as t:
        t.set_connect_timeout(1111)
        t.set_event_callback(second.append)
        t.restore_context(saved)
        assert t.save_context().s32ConnectTimeout == 4321
        s.logout()
        assert first == [ridizivo.EVENT_LOGOUT]
        # The source has ended: its block is refused and t keeps what it has.
        with pytest.raises(ValueError, match="ended"):
            t.restore_context(saved)
        assert t.save_context().s32ConnectTimeout == 4321
        # A dropped (finalised) source is refused the same way.
        u = ridizivo.Session.login(PPPP, "admin", PASSWORD)
        u.set_connect_timeout(2222)
        from_dropped = u.save_context()
        del u
        with pytest.raises(ValueError, match="ended"):
            t.restore_context(from_dropped)
        assert t.save_context().s32ConnectTimeout == 4321
    # t's logout went to the callback restored from s, which had ended long before.
    assert first == [ridizivo.EVENT_LOGOUT, ridizivo.EVENT_LOGOUT] and second == []


def test_restoring_a_block_puts_its_callbacks_back(sim: SimEnv) -> None:
    saved_events: List[int] = []
    later_events: List[int] = []
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        s.set_event_callback(saved_events.append)
        saved = s.save_context()
        s.set_event_callback(later_events.append)
        s.set_stream_callback(lambda kind, data: None)
        s.restore_context(saved)
        # The stream slot was empty when saved: it is empty again.
        assert not s.save_context().pfnStream
    assert saved_events == [ridizivo.EVENT_LOGOUT] and later_events == []


def test_logout_inside_its_own_callback_is_refused_while_another_thread_logs_out(sim: SimEnv) -> None:
    s = ridizivo.Session.login(PPPP, "admin", PASSWORD)
    s.set_reconnect(0)
    inside = threading.Event()
    go_on = threading.Event()
    codes: List[int] = []

    def on_stream(kind: int, data: bytes) -> None:
        if inside.is_set():
            return
        inside.set()
        go_on.wait(10)
        try:
            s.logout()
            codes.append(0)
        except ridizivo.RiDizIvoError as e:
            codes.append(e.code)

    s.set_stream_callback(on_stream)
    s.start_stream(1, 0)
    assert inside.wait(10)
    # The main thread's logout waits for the receive thread, which is held in the callback;
    # the callback's own logout comes before or during that wait and must be refused
    # either way, not wait for the other.
    ender = threading.Thread(target=s.logout)
    ender.start()
    threading.Timer(0.2, go_on.set).start()
    ender.join(30)
    assert not ender.is_alive(), "the two logouts wait for each other"
    assert codes == [-1012] and s.closed
