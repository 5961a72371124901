"""The bindings against the simulator and the P2P server programs."""

from __future__ import annotations

import ctypes
import pathlib
import struct
import subprocess
import threading
from typing import List

import pytest

import ridizivo
from ridizivo import records
from simenv import DEVICES, PASSWORD, SimEnv, simulator_has_sd_card

PPPP = DEVICES["pppp"]["uid"]
PPCS = DEVICES["ppcs"]["uid"]


@pytest.mark.parametrize("key,kind", [
    ("pppp", None), ("ppcs", None),
    ("pppp-plain", 0), ("pppp-old", 1), ("pppp-new", 1),
    ("ppcs-plain", 0), ("ppcs-old", 1),
])
def test_login_every_kind(sim: SimEnv, key: str, kind: int) -> None:
    events: List[int] = []
    with ridizivo.Session.login(DEVICES[key]["uid"], "admin", PASSWORD, login_kind=kind) as s:
        assert s.network_type() in (0, 1, 2)
        s.set_event_callback(events.append)
    assert s.closed and events == [ridizivo.EVENT_LOGOUT]


def test_ppcs_has_no_new_generation_login(sim: SimEnv) -> None:
    # PPCS_API speaks the old generation only: a device that demands the new one is refused.
    with pytest.raises(ridizivo.EncryptError) as e:
        ridizivo.Session.login(DEVICES["ppcs-new"]["uid"], "admin", PASSWORD, login_kind=1)
    assert (e.value.code, e.value.name) == (-1025, "ENCRYPT")


def test_config_round_trip(sim: SimEnv) -> None:
    video = bytes.fromhex("00000000010000000000000014000000dc0500000200000028000000")
    with ridizivo.Session.login(PPCS, "admin", PASSWORD) as s:
        s.set_config(0x3102, video)
        assert s.get_config(0x3101, bytes.fromhex("0000000001000000"), size=28) == video
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        assert s.set_config_ext(0x4105, b"\0", reply_size=16) == b"\x01\x02\x03\x04"
        with pytest.raises(ridizivo.BufError):
            s.get_config(0x4105, b"\x01\x02", size=2)
        with pytest.raises(ridizivo.ResultError) as e:
            s.get_config(0x4130, size=8)
        assert e.value.code == -1015 and e.value.name == "RESULT"
        s.ptz(0x8101, bytes.fromhex("0100000002000000"))
        with pytest.raises(ridizivo.ParamError):
            s.ptz(0x8102, b"\x01")


def synthetic_number(f: ridizivo.Frame) -> int:
    p = f.payload
    assert p[:4] == b"SIMV" and struct.unpack_from("<I", p, 8)[0] == len(p)
    assert struct.unpack_from("<I", p, 12)[0] == sum(p[16:]) & 0xFFFFFFFF
    return int(struct.unpack_from("<I", p, 4)[0])


@pytest.mark.parametrize("uid", [PPPP, PPCS])
def test_five_seconds_of_live_frames(sim: SimEnv, uid: str) -> None:
    with ridizivo.Session.login(uid, "admin", PASSWORD) as s:
        s.set_reconnect(0)
        numbers: List[int] = []
        last_stamp = -1
        with s.live_frames(maxsize=1024, overflow="block", audio=False) as frames:
            # Five seconds by the stream's own clock.
            while last_stamp < 5000:
                f = frames.next_frame(timeout=10)
                assert f.is_video and f.length == len(f.payload) == len(f.data) - 16
                assert f.time_stamp >= last_stamp
                last_stamp = f.time_stamp
                numbers.append(synthetic_number(f))
            assert frames.dropped == 0
        assert frames.description is None or frames.description.width >= 0
        assert len(numbers) > 25
        assert numbers == sorted(set(numbers)), "frame numbers must increase"
        assert numbers[-1] - numbers[0] == len(numbers) - 1, "no frame may be lost in block mode"


def test_drop_oldest_keeps_the_newest_frames(sim: SimEnv) -> None:
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        s.set_reconnect(0)
        with s.live_frames(maxsize=2, audio=False) as frames:
            first = synthetic_number(frames.next_frame(timeout=10))
            # Let the stream overrun the queue of two.
            while frames.dropped < 5:
                threading.Event().wait(0.05)
            later = [synthetic_number(frames.next_frame(timeout=10)) for _ in range(2)]
        assert later[0] > first + 5 and later[1] > later[0]
        with pytest.raises(StopIteration):
            frames.next_frame(timeout=1)


def test_callback_exceptions_are_caught_and_reported(sim: SimEnv) -> None:
    seen: List[str] = []
    got = threading.Event()
    count = [0]

    def bad(kind: int, data: bytes) -> None:
        count[0] += 1
        if count[0] >= 3:
            got.set()
        raise ValueError("from the callback")

    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        s.on_callback_error = lambda exc, where: seen.append(f"{where}:{exc}")
        s.set_reconnect(0)
        s.set_stream_callback(bad)
        s.start_stream(1, 0)
        assert got.wait(10), "the stream went on after the first exception"
        s.stop_stream()
    assert s.callback_errors >= 3 and seen[0] == "stream:from the callback"


def test_talk(sim: SimEnv) -> None:
    for uid in (PPPP, PPCS):
        with ridizivo.Session.login(uid, "admin", PASSWORD) as s:
            s.start_voice(1)
            assert s.send_voice_data(bytes(range(160)) * 5) == 0
            s.stop_voice()


def test_wrong_password(sim: SimEnv) -> None:
    with pytest.raises(ridizivo.PasswordError) as e:
        ridizivo.Session.login(PPPP, "admin", "not-" + PASSWORD)
    assert (e.value.code, e.value.name) == (-1019, "PASSWORD")
    assert e.value.message == "the device rejected the user name or password"


def test_bad_handle_and_arguments() -> None:
    lib = ridizivo.load().functions
    assert lib["QVP2P_GetNetworkType"](None) == -1001
    assert lib["QVP2P_StopStream"](None) == -1001
    assert lib["QVP2P_GetRPlayStatus"](None) == -1
    assert lib["QVP2P_GetDownloadStatus"](None) == -1001
    assert lib["QVP2P_SetEventCallBack"](None, ridizivo._lib.EventCallBack(), None) == -1001
    assert lib["QVP2P_Init"](3, b"x") == -1001
    dead = ridizivo.Session(0, "none")
    dead._handle = None
    with pytest.raises(ridizivo.ParamError):
        dead.network_type()


def test_settings_and_context(sim: SimEnv) -> None:
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        with pytest.raises(ridizivo.ParamError):
            s.set_connect_timeout(0)
        with pytest.raises(ridizivo.ParamError):
            s.set_reconnect(-1)
        s.set_connect_timeout(1234)
        events: List[int] = []
        s.set_event_callback(events.append)
        saved = s.save_context()
        assert saved.s32ConnectTimeout == 1234 and saved.pfnEvent
        with ridizivo.Session.login(PPCS, "admin", PASSWORD) as t:
            t.restore_context(saved)
            assert t.save_context().s32ConnectTimeout == 1234
        # t's logout reported through s's event callback, restored into t.
        assert events == [ridizivo.EVENT_LOGOUT]


def test_uncached_uid_is_not_found() -> None:
    assert ridizivo.local_query_uid_serve("QQQQ-000001-ABCDE") is None


@pytest.mark.skipif(not simulator_has_sd_card(), reason="this tree's simulator program answers no recordings")
def test_search_and_download_with_sha256(sim: SimEnv) -> None:
    import datetime
    import hashlib
    from pathlib import Path

    folder = Path(sim.sd_folder or "")
    with ridizivo.Session.login(PPPP, "admin", PASSWORD) as s:
        found = records.parse_records(s.pb_search(records.day_request(datetime.date(2024, 1, 1))))
        playable = [r for r in found if r.kind == records.KIND_RECORDING]
        assert playable, "the sample clips must be found"
        rec = playable[0]
        body = bytearray()
        done = threading.Event()

        def on_download(kind: int, data: bytes) -> None:
            if kind == ridizivo.DATA_FRAME:
                if data is None:  # the end of the download
                    done.set()
                else:
                    body.extend(data)

        s.set_download_callback(on_download)
        s.start_download(records.download_request(rec))
        assert done.wait(60)
        s.stop_download()
        want = hashlib.sha256((folder / rec.file_name).read_bytes()).hexdigest()
        assert s.download_status() == 2  # finished
        assert len(body) == rec.size
        assert hashlib.sha256(bytes(body)).hexdigest() == want


EXAMPLES = __import__("pathlib").Path(__file__).resolve().parents[1] / "examples"


def run_example(name: str, *args: str) -> subprocess.CompletedProcess:
    import os
    import subprocess
    import sys
    env = dict(os.environ, RDZ_PASSWORD=PASSWORD,
               PYTHONPATH=os.pathsep.join([str(EXAMPLES.parent), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], env=env, capture_output=True, text=True,
                          timeout=120)


def test_example_save_live(sim: SimEnv, tmp_path: pathlib.Path) -> None:
    out = tmp_path / "clip.bin"
    r = run_example("save_live.py", PPPP, str(out), "--seconds", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    data = out.read_bytes()
    # The synthetic payloads, back to back, in frame order.
    numbers = []
    off = 0
    while off < len(data):
        assert data[off:off + 4] == b"SIMV"
        numbers.append(struct.unpack_from("<I", data, off + 4)[0])
        off += struct.unpack_from("<I", data, off + 8)[0]
    assert off == len(data) and len(numbers) >= 20
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    assert f"{len(numbers)} video frames" in r.stdout


def test_example_save_live_wrong_password(sim: SimEnv, tmp_path: pathlib.Path) -> None:
    r = run_example("save_live.py", PPPP, str(tmp_path / "x"), "--user", "nobody")
    assert r.returncode == 2 and "QVP2P_ERROR_PASSWORD" in r.stderr


@pytest.mark.skipif(not simulator_has_sd_card(), reason="this tree's simulator program answers no recordings")
def test_example_download_day(sim: SimEnv, tmp_path: pathlib.Path) -> None:
    import hashlib
    from pathlib import Path
    r = run_example("download_day.py", PPPP, "2024-01-01", str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    got = sorted(tmp_path.glob("*"))
    assert got
    for f in got:
        src = Path(sim.sd_folder or "") / f.name
        assert hashlib.sha256(f.read_bytes()).digest() == hashlib.sha256(src.read_bytes()).digest()
