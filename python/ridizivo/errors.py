"""The library's error codes as exceptions.

The table below mirrors QVP2P_ERROR_MAP of include/RiDizIvo.h; a test parses the
header and compares the two, so a code added there fails the test until it is
added here.
"""

from __future__ import annotations

from typing import Dict, NamedTuple, Optional, Type


class ErrorInfo(NamedTuple):
    code: int
    name: str
    message: str


# (code, name, message) exactly as QVP2P_ERROR_MAP gives them.
ERROR_TABLE: tuple[ErrorInfo, ...] = (
    ErrorInfo(-1001, "PARAM", "invalid argument"),
    ErrorInfo(-1002, "INIT", "a P2P library could not be initialised"),
    ErrorInfo(-1003, "DEINIT", "a P2P library could not be de-initialised"),
    ErrorInfo(-1004, "CONNECT", "the P2P connection to the device could not be made"),
    ErrorInfo(-1005, "HANDLE", "no open device session, or it could not be closed"),
    ErrorInfo(-1006, "SESSION", "the device session is broken or closed"),
    ErrorInfo(-1007, "BUF", "the data does not fit the buffer"),
    ErrorInfo(-1008, "TIMEOUT", "no answer within the time limit"),
    ErrorInfo(-1009, "WRITE", "writing to the device failed"),
    ErrorInfo(-1010, "READ", "a malformed frame or response was read from the device"),
    ErrorInfo(-1011, "STREAM", "the live stream request was not accepted"),
    ErrorInfo(-1012, "THREAD", "a worker thread could not be created"),
    ErrorInfo(-1015, "RESULT", "the device refused the command"),
    ErrorInfo(-1016, "PLAYREQ", "the playback or download request failed"),
    ErrorInfo(-1017, "PLAYCTRL", "the playback or download control failed"),
    ErrorInfo(-1018, "SEEK", "the playback position could not be set"),
    ErrorInfo(-1019, "PASSWORD", "the device rejected the user name or password"),
    ErrorInfo(-1020, "FRAME", "a playback or download frame had a wrong header"),
    ErrorInfo(-1021, "CONNECT_REJECT", "the device refused the connection"),
    ErrorInfo(-1022, "UID", "the device reports another UID"),
    ErrorInfo(-1023, "HEAD", "a response did not begin with the header marker"),
    ErrorInfo(-1024, "CRC", "a checksum did not match"),
    ErrorInfo(-1025, "ENCRYPT", "the device asks for the other generation of encrypted login"),
)

BY_CODE: Dict[int, ErrorInfo] = {e.code: e for e in ERROR_TABLE}


class RiDizIvoError(Exception):
    """A negative result of a library call.

    code is the library's result, name its QVP2P_ERROR_* name ("ERROR" for -1
    and codes outside the table, which come from the P2P libraries), message the
    header's text, function the export that returned it.
    """

    code: int
    name: str
    message: str
    function: str

    def __init__(self, code: int, function: str = "") -> None:
        info = BY_CODE.get(code)
        self.code = code
        self.name = info.name if info else "ERROR"
        self.message = info.message if info else "the call failed"
        self.function = function
        where = f"{function}: " if function else ""
        full = f"QVP2P_ERROR_{self.name}" if info else f"code {code}"
        super().__init__(f"{where}{full} ({code}): {self.message}")


def _class_name(name: str) -> str:
    return "".join(part.capitalize() for part in name.split("_")) + "Error"


# One subclass per code: ridizivo.PasswordError, ridizivo.DeviceTimeoutError, ...
_CLASSES: Dict[int, Type[RiDizIvoError]] = {}
for _info in ERROR_TABLE:
    _cls_name = _class_name(_info.name)
    if _cls_name == "TimeoutError":
        # Keep clear of the builtins' names.
        _cls_name = "Device" + _cls_name
    _CLASSES[_info.code] = type(_cls_name, (RiDizIvoError,), {"__doc__": _info.message})
    globals()[_cls_name] = _CLASSES[_info.code]
del _info, _cls_name


def error_class(code: int) -> Type[RiDizIvoError]:
    return _CLASSES.get(code, RiDizIvoError)


def check(result: int, function: str = "") -> int:
    """Returns result when it is not negative, else raises the matching exception."""
    if result < 0:
        raise error_class(result)(result, function)
    return result


def error_name(code: int) -> Optional[str]:
    info = BY_CODE.get(code)
    return f"QVP2P_ERROR_{info.name}" if info else None
