"""Recording search, playback and download records as our devices lay them out.

The library passes these through unread; the layouts are the devices' (and the
simulator's). All fields little-endian.

  search request (20 bytes):  u32 0, from (8 bytes), to (8 bytes)
  date-time (8 bytes):        u16 year, u8 month, day, hour, minute, second, u8 0
  search record (64 bytes):   u32 id, start (8), u32 duration ms, u32 size, u32 kind
                              (0 a recording, 1 listed only), 40-byte file name
  download request (12):      u32 id, u16 year, u8 month, day, hour, minute, second, u8 0
  download start record (16): u32 size, u32 id, u32 duration ms, u32 0
"""

from __future__ import annotations

import datetime as _dt
import struct
from dataclasses import dataclass
from typing import List, Optional

RECORD_SIZE = 64
KIND_RECORDING = 0
KIND_LISTED = 1


def pack_time(t: _dt.datetime) -> bytes:
    """The 8-byte date-time of the records."""
    return struct.pack("<HBBBBBB", t.year, t.month, t.day, t.hour, t.minute, t.second, 0)


def unpack_time(b: bytes) -> _dt.datetime:
    """The date-time of 8 bytes of a record."""
    y, mo, d, h, mi, s, _ = struct.unpack_from("<HBBBBBB", b)
    return _dt.datetime(y, mo, d, h, mi, s)


def search_request(start: _dt.datetime, end: _dt.datetime) -> bytes:
    """The 20-byte search request of a time span."""
    return struct.pack("<I", 0) + pack_time(start) + pack_time(end)


def day_request(day: _dt.date) -> bytes:
    """The search of one whole calendar day."""
    start = _dt.datetime(day.year, day.month, day.day)
    return search_request(start, start + _dt.timedelta(hours=23, minutes=59, seconds=59))


@dataclass(frozen=True)
class Recording:
    """One 64-byte record of a search result."""

    id: int
    start: _dt.datetime
    duration_ms: int
    size: int
    kind: int
    file_name: str


def parse_records(data: bytes) -> List[Recording]:
    """The records of a search result (whole 64-byte records only)."""
    out: List[Recording] = []
    for off in range(0, len(data) - RECORD_SIZE + 1, RECORD_SIZE):
        rid, = struct.unpack_from("<I", data, off)
        start = unpack_time(data[off + 4:off + 12])
        duration, size, kind = struct.unpack_from("<III", data, off + 12)
        name = data[off + 24:off + 64].split(b"\0", 1)[0].decode(errors="replace")
        out.append(Recording(rid, start, duration, size, kind, name))
    return out


def download_request(rec: Recording) -> bytes:
    """The download request of a found recording."""
    return struct.pack("<I", rec.id) + pack_time(rec.start)


@dataclass(frozen=True)
class DownloadStart:
    """The device's 16-byte start reply of a download."""

    size: int
    id: int
    duration_ms: int

    @staticmethod
    def parse(data: bytes) -> "DownloadStart":
        """The reply of 16 bytes."""
        size, rid, duration, _ = struct.unpack_from("<IIII", data)
        return DownloadStart(size, rid, duration)


# Playback control codes of the control record.
PLAY_START = 1
PLAY_STOP = 2
PLAY_PAUSE = 3


def playback_control(rec: Recording, code: int = PLAY_START, speed_percent: int = 0,
                     at: Optional[_dt.datetime] = None) -> bytes:
    """The 16-byte playback control record: u32 recording id, u16 code, the instant to
    start from (u16 year, u8 month, day, hour, minute, second; the recording's start
    unless at is given), u8 speed in percent of real time (0: the device's own), 2 bytes 0."""
    if not 0 <= speed_percent <= 255:
        raise ValueError("speed_percent must be 0 to 255")
    when = pack_time(at if at is not None else rec.start)[:7]
    return struct.pack("<IH", rec.id, code) + when + bytes((speed_percent, 0, 0))
