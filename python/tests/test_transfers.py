"""Download and playback iterators against the simulator's SD card."""

from __future__ import annotations

import datetime
import hashlib
import struct
import time
from pathlib import Path
from typing import Callable, List

import pytest

import ridizivo
from ridizivo import records
from simenv import DEVICES, PASSWORD, SimEnv, simulator_has_sd_card

PPPP = DEVICES["pppp"]["uid"]

pytestmark = pytest.mark.skipif(not simulator_has_sd_card(),
                                reason="this tree's simulator program answers no recordings")


def recordings(s: ridizivo.Session) -> List[records.Recording]:
    found = records.parse_records(s.pb_search(records.day_request(datetime.date(2024, 1, 1))))
    playable = [r for r in found if r.kind == records.KIND_RECORDING]
    assert playable, "the sample clips must be found"
    return playable


def file_frames(data: bytes) -> List[bytes]:
    """The AV frames of a recording file, header and body."""
    out, off = [], 0
    while off + 16 <= len(data):
        n = struct.unpack_from("<I", data, off + 4)[0]
        out.append(data[off:off + 16 + n])
        off += 16 + n
    return out


def kind(frame: bytes) -> int:
    return int(struct.unpack_from("<I", frame)[0])


@pytest.mark.parametrize("maxsize,ex", [(1, False), (64, True)])
def test_download_chunks_are_the_whole_file(sim: SimEnv, maxsize: int, ex: bool) -> None:
    folder = Path(sim.sd_folder or "")
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        for rec in recordings(s)[:2]:
            with s.download_chunks(records.download_request(rec), ex=ex, maxsize=maxsize) as chunks:
                body = b"".join(chunks)
                assert chunks.start is not None and records.DownloadStart.parse(chunks.start).size == rec.size
                assert chunks.events == [] and chunks.dropped == 0
                with pytest.raises(StopIteration):
                    chunks.next_chunk(timeout=1)
            assert s.download_status() == 2  # finished
            want = (folder / rec.file_name).read_bytes()
            assert len(body) == rec.size and hashlib.sha256(body).digest() == hashlib.sha256(want).digest()


def test_download_closed_early_or_by_logout_ends_and_the_next_one_is_whole(sim: SimEnv) -> None:
    folder = Path(sim.sd_folder or "")
    s = ridizivo.Session.login(PPPP, "admin", PASSWORD)
    rec = recordings(s)[0]
    # The download thread waits for room in a queue of one: close() must wake it.
    chunks = s.download_chunks(records.download_request(rec), maxsize=1)
    assert chunks.next_chunk(timeout=20)
    chunks.close()
    assert list(chunks) == []
    with s.download_chunks(records.download_request(rec)) as again:
        assert b"".join(again) == (folder / rec.file_name).read_bytes()
    # A logout while the thread waits for room ends the iteration.
    waiting = s.download_chunks(records.download_request(rec), maxsize=1)
    assert waiting.next_chunk(timeout=20)
    s.logout()
    rest = list(waiting)
    assert len(rest) <= 1 and s.closed
    waiting.close()  # after the logout: nothing left to stop


def test_download_of_an_unknown_recording_raises(sim: SimEnv) -> None:
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        rec = recordings(s)[0]
        bogus = records.Recording(9999, datetime.datetime(1999, 1, 1), 1, 1, 0, "none")
        with pytest.raises(ridizivo.PlayreqError):
            s.download_chunks(records.download_request(bogus))
        # The failed start left nothing registered: a real download goes through.
        with s.download_chunks(records.download_request(rec)) as chunks:
            assert sum(len(c) for c in chunks) == rec.size



def wait_until(ok: Callable[[], bool], seconds: float = 10.0) -> bool:
    """True once ok() holds, checked every 10 ms for at most `seconds`."""
    end = time.monotonic() + seconds
    while not ok():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True

@pytest.mark.parametrize("ex", [False, True])
def test_playback_frames_are_the_recording(sim: SimEnv, ex: bool) -> None:
    folder = Path(sim.sd_folder or "")
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        rec = recordings(s)[0]
        want = [f for f in file_frames((folder / rec.file_name).read_bytes())]
        control = records.playback_control(rec, speed_percent=250)
        with s.playback_frames(control, ex=ex, maxsize=4) as frames:
            got = list(frames)
            assert frames.start is not None and len(frames.start) == (24 if ex else 16)
            assert frames.events == [] and frames.dropped == 0
            # The end-of-stream frame comes first; the thread marks the playback ended
            # after it, on its own time.
            assert wait_until(lambda: s.rplay_status() == 3)  # ended
        assert got and got[0].is_video and got[0].is_key
        assert all(f.flag != ridizivo.FLAG_END_OF_STREAM for f in got)
        stamps = [f.time_stamp for f in got if f.is_video]
        assert stamps == sorted(stamps)
        # Each kind in the file's order (the device paces the two kinds side by side).
        for flag in (ridizivo.FLAG_VIDEO, ridizivo.FLAG_AUDIO):
            assert [f.data for f in got if f.flag == flag] == [f for f in want if kind(f) == flag]
        # Without audio: the video frames alone, in the same order.
        with s.playback_frames(control, audio=False) as frames:
            assert [f.data for f in frames] == [f for f in want if kind(f) == ridizivo.FLAG_VIDEO]


def test_playback_closed_early_stops_it(sim: SimEnv) -> None:
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        rec = recordings(s)[0]
        frames = s.playback_frames(records.playback_control(rec), maxsize=1)
        assert frames.next_frame(timeout=20).is_video
        frames.close()
        assert list(frames) == [] and s.rplay_status() == 3
        with pytest.raises(ValueError):
            s.playback_frames(b"\0" * 15)


def test_playback_control_record_layout() -> None:
    rec = records.Recording(7, datetime.datetime(2024, 1, 2, 3, 4, 5), 1000, 10, 0, "a.av")
    b = records.playback_control(rec, records.PLAY_STOP, speed_percent=200)
    assert len(b) == 16
    assert struct.unpack("<IHHBBBBBBBB", b) == (7, 2, 2024, 1, 2, 3, 4, 5, 200, 0, 0)
    with pytest.raises(ValueError):
        records.playback_control(rec, speed_percent=256)
