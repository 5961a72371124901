#!/usr/bin/env python3
"""Saves 10 seconds of a camera's live video to a file.

    RDZ_PASSWORD=... save_live.py UID OUT [--user admin] [--seconds 10] [--enc KIND]

The video payloads are written back to back as they arrive (an H.264 elementary
stream for H.264 cameras); ten seconds are counted on the stream's own time
stamps. Audio frames are skipped.
"""

from __future__ import annotations

import argparse
import getpass
import os
import sys

import ridizivo


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("uid")
    ap.add_argument("out")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--enc", type=int, default=None, help="log in with QVP2P_EncLogin and this kind")
    args = ap.parse_args()
    password = os.environ.get("RDZ_PASSWORD") or getpass.getpass("password: ")

    try:
        with ridizivo.started(), ridizivo.Session.login(args.uid, args.user, password, args.enc) as s:
            s.set_reconnect(0)
            frames_written = 0
            first = None
            with open(args.out, "wb") as out, s.live_frames(maxsize=512, overflow="block", audio=False) as frames:
                for f in frames:
                    if first is None:
                        first = f.time_stamp
                    if f.time_stamp - first >= args.seconds * 1000:
                        break
                    out.write(f.payload)
                    frames_written += 1
            print(f"{frames_written} video frames written to {args.out}"
                  + (f" ({frames.description.width}x{frames.description.height})" if frames.description else ""))
    except ridizivo.RiDizIvoError as e:
        print(f"save_live: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
