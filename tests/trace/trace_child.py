"""Logs in to every device given on the command line (uid:kind, kind '-' for
QVP2P_Login, else the QVP2P_EncLogin kind), once with the right password and once
with a wrong one. RDZ_TRACE comes from the environment."""

import sys

import ridizivo

PASSWORD = sys.argv[1]
ridizivo.init()
try:
    for target in sys.argv[2:]:
        uid, kind = target.rsplit(":", 1)
        login_kind = None if kind == "-" else int(kind)
        try:
            with ridizivo.Session.login(uid, "admin", PASSWORD, login_kind) as s:
                s.get_config(0x3101, bytes.fromhex("0000000001000000"), size=28)
            print(uid, "ok")
        except ridizivo.RiDizIvoError as e:
            # A PPCS device that demands the new generation is refused (-1025).
            print(uid, e.code)
        try:
            ridizivo.Session.login(uid, "admin", PASSWORD[::-1], login_kind).logout()
        except ridizivo.RiDizIvoError:
            pass
finally:
    ridizivo.deinit()
print("logins done")
