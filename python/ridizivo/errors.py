"""The library's error codes as exceptions, one class per code.

The table below mirrors QVP2P_ERROR_MAP of include/RiDizIvo.h; a test parses the
header and compares the two, so a code added there fails the test until it is
added here.
"""

from __future__ import annotations

from enum import IntEnum
from typing import Dict, NamedTuple, Optional, Type


class ErrorInfo(NamedTuple):
    """One entry of the error map: the code, its QVP2P_ERROR_ name without the prefix, its text."""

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
"""The entries of ERROR_TABLE by code."""


class ErrorCode(IntEnum):
    """The library's error codes by their QVP2P_ERROR_ names (without the prefix)."""

    PARAM = -1001
    """invalid argument"""
    INIT = -1002
    """a P2P library could not be initialised"""
    DEINIT = -1003
    """a P2P library could not be de-initialised"""
    CONNECT = -1004
    """the P2P connection to the device could not be made"""
    HANDLE = -1005
    """no open device session, or it could not be closed"""
    SESSION = -1006
    """the device session is broken or closed"""
    BUF = -1007
    """the data does not fit the buffer"""
    TIMEOUT = -1008
    """no answer within the time limit"""
    WRITE = -1009
    """writing to the device failed"""
    READ = -1010
    """a malformed frame or response was read from the device"""
    STREAM = -1011
    """the live stream request was not accepted"""
    THREAD = -1012
    """a worker thread could not be created"""
    RESULT = -1015
    """the device refused the command"""
    PLAYREQ = -1016
    """the playback or download request failed"""
    PLAYCTRL = -1017
    """the playback or download control failed"""
    SEEK = -1018
    """the playback position could not be set"""
    PASSWORD = -1019
    """the device rejected the user name or password"""
    FRAME = -1020
    """a playback or download frame had a wrong header"""
    CONNECT_REJECT = -1021
    """the device refused the connection"""
    UID = -1022
    """the device reports another UID"""
    HEAD = -1023
    """a response did not begin with the header marker"""
    CRC = -1024
    """a checksum did not match"""
    ENCRYPT = -1025
    """the device asks for the other generation of encrypted login"""


class RiDizIvoError(Exception):
    """A negative result of a library call.

    code is the library's result, name its QVP2P_ERROR_* name ("ERROR" for -1
    and codes outside the table, which come from the P2P libraries), message the
    header's text, function the export that returned it. The subclasses, one per
    code, can be raised with the function alone: ParamError("QVP2P_Init").
    """

    default_code: Optional[int] = None
    code: int
    name: str
    message: str
    function: str

    def __init__(self, code: "int | str | None" = None, function: str = "") -> None:
        value: Optional[int]
        if isinstance(code, str):
            if function:
                raise TypeError("code must be an int, not str")
            value, function = None, code
        else:
            value = code
        if value is None:
            value = self.default_code if self.default_code is not None else -1
        code = int(value)
        info = BY_CODE.get(code)
        self.code = code
        self.name = info.name if info else "ERROR"
        self.message = info.message if info else "the call failed"
        self.function = function
        where = f"{function}: " if function else ""
        full = f"QVP2P_ERROR_{self.name}" if info else f"code {code}"
        super().__init__(f"{where}{full} ({code}): {self.message}")

    @property
    def error_code(self) -> Optional[ErrorCode]:
        """code as an ErrorCode, or None for -1 and the P2P libraries' codes."""
        try:
            return ErrorCode(self.code)
        except ValueError:
            return None


class ParamError(RiDizIvoError):
    """QVP2P_ERROR_PARAM (-1001): invalid argument."""

    default_code = ErrorCode.PARAM


class InitError(RiDizIvoError):
    """QVP2P_ERROR_INIT (-1002): a P2P library could not be initialised."""

    default_code = ErrorCode.INIT


class DeinitError(RiDizIvoError):
    """QVP2P_ERROR_DEINIT (-1003): a P2P library could not be de-initialised."""

    default_code = ErrorCode.DEINIT


class ConnectError(RiDizIvoError):
    """QVP2P_ERROR_CONNECT (-1004): the P2P connection to the device could not be made."""

    default_code = ErrorCode.CONNECT


class HandleError(RiDizIvoError):
    """QVP2P_ERROR_HANDLE (-1005): no open device session, or it could not be closed."""

    default_code = ErrorCode.HANDLE


class SessionError(RiDizIvoError):
    """QVP2P_ERROR_SESSION (-1006): the device session is broken or closed."""

    default_code = ErrorCode.SESSION


class BufError(RiDizIvoError):
    """QVP2P_ERROR_BUF (-1007): the data does not fit the buffer."""

    default_code = ErrorCode.BUF


class DeviceTimeoutError(RiDizIvoError):
    """QVP2P_ERROR_TIMEOUT (-1008): no answer within the time limit."""

    default_code = ErrorCode.TIMEOUT


class WriteError(RiDizIvoError):
    """QVP2P_ERROR_WRITE (-1009): writing to the device failed."""

    default_code = ErrorCode.WRITE


class ReadError(RiDizIvoError):
    """QVP2P_ERROR_READ (-1010): a malformed frame or response was read from the device."""

    default_code = ErrorCode.READ


class StreamError(RiDizIvoError):
    """QVP2P_ERROR_STREAM (-1011): the live stream request was not accepted."""

    default_code = ErrorCode.STREAM


class ThreadError(RiDizIvoError):
    """QVP2P_ERROR_THREAD (-1012): a worker thread could not be created."""

    default_code = ErrorCode.THREAD


class ResultError(RiDizIvoError):
    """QVP2P_ERROR_RESULT (-1015): the device refused the command."""

    default_code = ErrorCode.RESULT


class PlayreqError(RiDizIvoError):
    """QVP2P_ERROR_PLAYREQ (-1016): the playback or download request failed."""

    default_code = ErrorCode.PLAYREQ


class PlayctrlError(RiDizIvoError):
    """QVP2P_ERROR_PLAYCTRL (-1017): the playback or download control failed."""

    default_code = ErrorCode.PLAYCTRL


class SeekError(RiDizIvoError):
    """QVP2P_ERROR_SEEK (-1018): the playback position could not be set."""

    default_code = ErrorCode.SEEK


class PasswordError(RiDizIvoError):
    """QVP2P_ERROR_PASSWORD (-1019): the device rejected the user name or password."""

    default_code = ErrorCode.PASSWORD


class FrameError(RiDizIvoError):
    """QVP2P_ERROR_FRAME (-1020): a playback or download frame had a wrong header."""

    default_code = ErrorCode.FRAME


class ConnectRejectError(RiDizIvoError):
    """QVP2P_ERROR_CONNECT_REJECT (-1021): the device refused the connection."""

    default_code = ErrorCode.CONNECT_REJECT


class UidError(RiDizIvoError):
    """QVP2P_ERROR_UID (-1022): the device reports another UID."""

    default_code = ErrorCode.UID


class HeadError(RiDizIvoError):
    """QVP2P_ERROR_HEAD (-1023): a response did not begin with the header marker."""

    default_code = ErrorCode.HEAD


class CrcError(RiDizIvoError):
    """QVP2P_ERROR_CRC (-1024): a checksum did not match."""

    default_code = ErrorCode.CRC


class EncryptError(RiDizIvoError):
    """QVP2P_ERROR_ENCRYPT (-1025): the device asks for the other generation of encrypted login."""

    default_code = ErrorCode.ENCRYPT


# The class of each code (the builtin TimeoutError's name is kept clear of).
_CLASSES: Dict[int, Type[RiDizIvoError]] = {
    ErrorCode.PARAM: ParamError,
    ErrorCode.INIT: InitError,
    ErrorCode.DEINIT: DeinitError,
    ErrorCode.CONNECT: ConnectError,
    ErrorCode.HANDLE: HandleError,
    ErrorCode.SESSION: SessionError,
    ErrorCode.BUF: BufError,
    ErrorCode.TIMEOUT: DeviceTimeoutError,
    ErrorCode.WRITE: WriteError,
    ErrorCode.READ: ReadError,
    ErrorCode.STREAM: StreamError,
    ErrorCode.THREAD: ThreadError,
    ErrorCode.RESULT: ResultError,
    ErrorCode.PLAYREQ: PlayreqError,
    ErrorCode.PLAYCTRL: PlayctrlError,
    ErrorCode.SEEK: SeekError,
    ErrorCode.PASSWORD: PasswordError,
    ErrorCode.FRAME: FrameError,
    ErrorCode.CONNECT_REJECT: ConnectRejectError,
    ErrorCode.UID: UidError,
    ErrorCode.HEAD: HeadError,
    ErrorCode.CRC: CrcError,
    ErrorCode.ENCRYPT: EncryptError,
}

# The per-code class names, for the package's __all__.
ERROR_CLASS_NAMES = ("ParamError", "InitError", "DeinitError", "ConnectError", "HandleError", "SessionError", "BufError", "DeviceTimeoutError", "WriteError", "ReadError", "StreamError", "ThreadError", "ResultError", "PlayreqError", "PlayctrlError", "SeekError", "PasswordError", "FrameError", "ConnectRejectError", "UidError", "HeadError", "CrcError", "EncryptError")


def error_class(code: int) -> Type[RiDizIvoError]:
    """The exception class of a code: its own subclass, else RiDizIvoError."""
    return _CLASSES.get(code, RiDizIvoError)


def check(result: int, function: str = "") -> int:
    """Returns result when it is not negative, else raises the matching exception."""
    if result < 0:
        raise error_class(result)(result, function)
    return result


def error_name(code: int) -> Optional[str]:
    """The QVP2P_ERROR_ name of a code of the table, or None."""
    info = BY_CODE.get(code)
    return f"QVP2P_ERROR_{info.name}" if info else None
