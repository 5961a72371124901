"""Drops streaming sessions in the ways a careless script does; run by test_lifetime.py
in a process of its own, so that a crash fails that test instead of the test run.

    lifetime_child.py MODE COUNT UID PASSWORD

Each round logs in, registers an event callback that counts logouts and a stream
callback, starts the live stream, waits until frames arrive and lets go of the
session as MODE says:

  drop           del only; the reference count ends the session at once
  drop-collect   del, then gc.collect()
  cycle          the event callback refers to its own session (a reference cycle);
                 del and no forced collection: the collector runs when it likes, also
                 on the library's threads inside callbacks
  cycle-collect  the cycle, then gc.collect()
  own-thread     only the session's own stream callback refers to it, and lets go of
                 it: the session is finalised on its receive thread, inside a callback
  other-thread   the cycle with automatic collection off; another session's stream
                 callback runs gc.collect(), so the session is finalised on a library
                 thread of that other session
  live-frames    a live_frames() iterator in block mode whose queue is full (its
                 receive thread waits for room), dropped with its session
  exit           the sessions are kept to the end and never logged out
  deinit         the sessions are kept, then ridizivo.deinit() is called

The last line (printed after every exit handler of the package ran) is
"logins=N logouts=M ender=K", K the logouts made on the package's ender thread.
"""

from __future__ import annotations

import atexit
import gc
import sys
import threading
from typing import Any, List

counts = {"logins": 0, "logouts": 0, "ender": 0}
changed = threading.Condition()


def report() -> None:
    print(" ".join(f"{k}={v}" for k, v in counts.items()), flush=True)


# Registered before the package is imported: exit handlers run last-in first-out,
# so this runs after the package's own has ended the remaining sessions.
atexit.register(report)

import ridizivo  # noqa: E402

EVENT_WAIT_S = 20.0


def fail(why: str) -> None:
    print(f"FAILED: {why}", flush=True)
    sys.stdout.flush()
    import os
    os._exit(3)


def on_event(event: int) -> None:
    if event == ridizivo.EVENT_LOGOUT:
        with changed:
            counts["logouts"] += 1
            if threading.current_thread().name == "ridizivo-session-ender":
                counts["ender"] += 1
            changed.notify_all()


def wait_logouts(n: int) -> None:
    with changed:
        if not changed.wait_for(lambda: counts["logouts"] >= n, EVENT_WAIT_S):
            fail(f"{n} logouts expected, {counts['logouts']} seen")


class Holder:
    session: Any = None


# Sessions kept to the end of the process ("exit", "deinit").
KEPT: List[Any] = []
# Rounds whose session is ended by the time its del statement returned.
AT_ONCE = ("drop", "drop-collect", "cycle-collect", "live-frames")


def start_streaming(s: Any, on_stream: Any) -> None:
    frames = threading.Semaphore(0)

    def counted(kind: int, data: bytes) -> None:
        frames.release()
        on_stream()

    s.set_reconnect(0)
    s.set_stream_callback(counted)
    s.start_stream(1, 0)
    for _ in range(2):
        if not frames.acquire(timeout=EVENT_WAIT_S):
            fail("no live frames")


def login(uid: str, password: str) -> Any:
    s = ridizivo.Session.login(uid, "admin", password)
    counts["logins"] += 1
    return s


def main() -> None:
    mode, count, uid, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ridizivo.init()
    collect = threading.Event()
    if mode == "other-thread":
        gc.disable()
        other = login(uid, password)
        other.set_event_callback(on_event)
        start_streaming(other, lambda: collect.is_set() and gc.collect())
        KEPT.append(other)
        del other
    for i in range(count):
        logouts_before = counts["logouts"]
        s = login(uid, password)
        holder = Holder()
        holder.session = s
        if mode in ("cycle", "cycle-collect", "other-thread"):
            def on_event_cycle(event: int, holder: Holder = holder) -> None:
                assert holder.session is not None
                on_event(event)
            s.set_event_callback(on_event_cycle)
            del on_event_cycle
        else:
            s.set_event_callback(on_event)

        if mode == "live-frames":
            live = s.live_frames(maxsize=1, overflow="block")
            live.next_frame(timeout=EVENT_WAIT_S)
            # One frame fills the queue; the receive thread then waits for room.
            for _ in range(int(EVENT_WAIT_S * 100)):
                if live._feed.queue.full():
                    break
                threading.Event().wait(0.01)
            else:
                fail("the live frame queue did not fill")
            del live
        elif mode == "own-thread":
            let_go = threading.Event()

            def on_stream(holder: Holder = holder) -> None:
                if let_go.is_set():
                    holder.session = None  # the last reference, on the receive thread

            start_streaming(s, on_stream)
            del on_stream
        else:
            start_streaming(s, lambda: None)

        if mode in ("exit", "deinit"):
            KEPT.append(s)
        if mode not in ("cycle", "cycle-collect", "other-thread", "own-thread"):
            holder.session = None
        del s, holder
        if mode == "own-thread":
            let_go.set()
        elif mode == "other-thread":
            collect.set()
        elif mode in ("drop-collect", "cycle-collect"):
            gc.collect()
        if mode in AT_ONCE and counts["logouts"] != logouts_before + 1:
            fail(f"round {i}: the dropped session was not logged out at once")
        if mode in ("own-thread", "other-thread"):
            wait_logouts(logouts_before + 1)
            collect.clear()
    if mode == "deinit":
        ridizivo.deinit()
        if not all(k.closed for k in KEPT) or counts["logouts"] != count:
            fail("deinit left sessions logged in")


if __name__ == "__main__":
    main()
