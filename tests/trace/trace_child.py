"""Logs in to every device given on the command line (uid:kind, kind '-' for
QVP2P_Login, else the QVP2P_EncLogin kind), once with the right password and once
with a wrong one. RDZ_TRACE comes from the environment; with RDZ_TEST_LOG_HOOK
set to a file, the library's log callback (every level) writes there, one line
each as "<level> <line>"."""

import ctypes
import os
import sys

import ridizivo

PASSWORD = sys.argv[1]
HOOK_FILE = os.environ.get("RDZ_TEST_LOG_HOOK")
if HOOK_FILE:
    hook_out = open(HOOK_FILE, "w", encoding="utf-8", errors="replace")
    LogCallBack = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p)

    def on_log(level: int, line: bytes, _user: int) -> None:
        hook_out.write(f"{level} {line.decode(errors='replace')}\n")

    hook = LogCallBack(on_log)
    lib = ridizivo.load()
    lib.wdll.QVP2P_SetLogCallBack.argtypes = [LogCallBack, ctypes.c_int32, ctypes.c_void_p]
    lib.wdll.QVP2P_SetLogCallBack.restype = ctypes.c_int32
    assert lib.wdll.QVP2P_SetLogCallBack(hook, 3, None) == 0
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
    # De-initialising delivers what is queued and ends the callback's calls.
    ridizivo.deinit()
if HOOK_FILE:
    hook_out.close()
print("logins done")
