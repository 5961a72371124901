#!/usr/bin/env python3
"""Downloads every recording of one day from a camera's SD card.

    RDZ_PASSWORD=... download_day.py UID YYYY-MM-DD OUT_DIR [--user admin]

Each recording is saved under its file name on the device (or "<id>.av"), as the
raw frames the camera sends. Listed-only entries are skipped.
"""

from __future__ import annotations

import argparse
import datetime
import getpass
import os
import sys
import threading
from pathlib import Path

import ridizivo
from ridizivo import records


def download(s: ridizivo.Session, rec: records.Recording, path: Path, limit_s: float) -> int:
    done = threading.Event()
    failed = []
    with open(path, "wb") as out:
        def on_record(kind: int, data: bytes) -> None:
            if kind == ridizivo.DATA_FRAME:
                if data is None:
                    done.set()  # a null record ends the download
                else:
                    out.write(data)

        def on_event(code: int) -> None:
            failed.append(code)
            done.set()

        s.set_download_callback(on_record)
        s.set_download_event_callback(on_event)
        s.start_download(records.download_request(rec))
        try:
            if not done.wait(limit_s):
                raise TimeoutError(f"recording {rec.id} did not finish in {limit_s} s")
        finally:
            s.stop_download()
            s.set_download_callback(None)
            s.set_download_event_callback(None)
    if failed:
        raise RuntimeError(f"recording {rec.id}: download event {failed[0]}")
    return path.stat().st_size


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("uid")
    ap.add_argument("day", type=datetime.date.fromisoformat)
    ap.add_argument("out_dir", type=Path)
    ap.add_argument("--user", default="admin")
    ap.add_argument("--limit", type=float, default=300.0, help="seconds allowed per recording")
    args = ap.parse_args()
    password = os.environ.get("RDZ_PASSWORD") or getpass.getpass("password: ")
    args.out_dir.mkdir(parents=True, exist_ok=True)

    try:
        with ridizivo.started(), ridizivo.Session.login(args.uid, args.user, password) as s:
            found = records.parse_records(s.pb_search(records.day_request(args.day)))
            wanted = [r for r in found if r.kind == records.KIND_RECORDING]
            print(f"{len(found)} entries on {args.day}, {len(wanted)} recordings")
            for rec in wanted:
                name = os.path.basename(rec.file_name) or f"{rec.id}.av"
                size = download(s, rec, args.out_dir / name, args.limit)
                print(f"{rec.start:%H:%M:%S} {name}: {size} bytes"
                      + ("" if size == rec.size else f" (listed as {rec.size})"))
    except (ridizivo.RiDizIvoError, TimeoutError, RuntimeError) as e:
        print(f"download_day: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
