"""The library's own version, its error texts and its log lines in `logging`.

    ridizivo.library_version()          # LibraryVersion(major=0, minor=1, patch=0)
    ridizivo.error_text(-1019)          # "the device rejected the user name or password"
    ridizivo.bridge_logging(level=logging.INFO)   # lines into logging.getLogger("ridizivo.library")
"""

from __future__ import annotations

import atexit
import logging
import threading
from enum import IntEnum
from typing import Any, NamedTuple, Optional, Union

from . import _args, _lib
from .errors import check

# The logger the library's lines go to unless another is named.
LIBRARY_LOGGER = "ridizivo.library"


class LibraryVersion(NamedTuple):
    """The loaded library's version (QVP2P_GetLibraryVersion)."""

    major: int
    minor: int
    patch: int

    @property
    def number(self) -> int:
        """MAJOR*10000 + MINOR*100 + PATCH, as the library gives it."""
        return self.major * 10000 + self.minor * 100 + self.patch

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.patch}"


def _fn(name: str) -> Any:
    return _lib.load().functions[name]


def library_version() -> LibraryVersion:
    """The version of the loaded library (not of this package)."""
    n = int(_fn("QVP2P_GetLibraryVersion")())
    return LibraryVersion(n // 10000, n // 100 % 100, n % 100)


def library_version_text() -> str:
    """The loaded library's version as its text, "MAJOR.MINOR.PATCH"."""
    raw = _fn("QVP2P_GetLibraryVersionText")()
    return str(raw.decode("ascii", "replace")) if raw else ""


def error_text(code: int) -> str:
    """The library's text of a result code: "success" for 0, "failed" for -1, the
    message of each QVP2P_ERROR_ code, "unknown error" for any other value."""
    raw = _fn("QVP2P_GetErrorText")(_args.i32("code", code))
    return str(raw.decode("utf-8", "replace")) if raw else ""


class LogLevel(IntEnum):
    """The library's log levels; a level passes that level and the ones below it."""

    ERROR = 0
    """A failure the host should know about."""
    WARNING = 1
    """A refused login, lost log lines."""
    INFO = 2
    """A session reopened, a stream restarted, stream control turned off."""
    DEBUG = 3
    """Every other trace line."""


# The logging level each library level is forwarded at.
LOGGING_LEVELS = {
    LogLevel.ERROR: logging.ERROR,
    LogLevel.WARNING: logging.WARNING,
    LogLevel.INFO: logging.INFO,
    LogLevel.DEBUG: logging.DEBUG,
}


def library_level(level: Union[int, LogLevel]) -> LogLevel:
    """The library level for a LogLevel, or for a logging level (logging.INFO, ...):
    ERROR and above -> ERROR, WARNING -> WARNING, INFO -> INFO, anything lower -> DEBUG."""
    if isinstance(level, LogLevel):
        return level
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"level must be an int, not {type(level).__name__}")
    if level >= logging.ERROR:
        return LogLevel.ERROR
    if level >= logging.WARNING:
        return LogLevel.WARNING
    if level >= logging.INFO:
        return LogLevel.INFO
    return LogLevel.DEBUG


class _Bridge:
    """The installed C thunk and where it forwards. Kept here for as long as the
    library may call it: replaced only after the library has taken the new one."""

    def __init__(self, logger: logging.Logger, level: LogLevel) -> None:
        self.logger = logger
        self.level = level
        self.lines = 0
        self.failures = 0
        self.thunk = _lib.LogCallBack(self._run)

    def _run(self, level: int, line: Optional[bytes], _user: Any) -> None:
        # On the library's delivery thread: nothing may unwind into C.
        try:
            try:
                lvl = LogLevel(int(level))
            except ValueError:
                lvl = LogLevel.DEBUG
            text = line.decode("utf-8", "replace").rstrip("\r\n") if line else ""
            self.lines += 1
            self.logger.log(LOGGING_LEVELS[lvl], "%s", text)
        except BaseException:  # noqa: B036 - a handler that raises must not reach the library
            try:
                self.failures += 1
            except BaseException:  # noqa: B036
                pass


_lock = threading.Lock()
_bridge: Optional[_Bridge] = None
_retired: "list[_Bridge]" = []
_atexit_registered = False


def _install(bridge: Optional[_Bridge]) -> int:
    fn = _fn("QVP2P_SetLogCallBack")
    if bridge is None:
        return int(fn(_lib.LogCallBack(0), 0, None))  # a null function: removes it
    return int(fn(bridge.thunk, int(bridge.level), None))


def bridge_logging(logger: Optional[logging.Logger] = None,
                   level: Union[int, LogLevel] = logging.INFO) -> logging.Logger:
    """Forwards the library's log lines to `logging`, each at its level (library
    ERROR, WARNING, INFO, DEBUG -> the logging levels of those names).

    logger defaults to logging.getLogger("ridizivo.library"). level is a logging
    level (logging.INFO, ...) or a LogLevel: the library hands over that level and
    the ones above it in severity, and skips formatting the others. Lines come on a
    thread of the library, in order; a handler that raises loses that line and
    nothing else. Calling again replaces the bridge; deinit() removes it in the
    library and init() puts it back. No line carries a password or key.
    Returns the logger."""
    global _bridge, _atexit_registered
    target = logger if logger is not None else logging.getLogger(LIBRARY_LOGGER)
    if not isinstance(target, logging.Logger):
        raise TypeError(f"logger must be a logging.Logger, not {type(target).__name__}")
    new = _Bridge(target, library_level(level))
    with _lock:
        check(_install(new), "QVP2P_SetLogCallBack")
        # The library no longer calls the old thunk once the call above returned; it
        # is kept all the same, so a thunk is never freed under a foreign thread.
        if _bridge is not None:
            _retired.append(_bridge)
            del _retired[:-4]
        _bridge = new
        if not _atexit_registered:
            atexit.register(unbridge_logging)
            _atexit_registered = True
    return target


def unbridge_logging() -> None:
    """Removes the log callback; lines still queued in the library are dropped.
    Returns after a line being forwarded has been handled."""
    global _bridge
    with _lock:
        if _bridge is None:
            return
        check(_install(None), "QVP2P_SetLogCallBack")
        _retired.append(_bridge)
        del _retired[:-4]
        _bridge = None


def bridged() -> Optional[logging.Logger]:
    """The logger the library's lines go to, or None when no bridge is installed."""
    b = _bridge
    return b.logger if b is not None else None


def _after_init() -> None:
    # QVP2P_DeInit removed the library's callback: the bridge is set again.
    with _lock:
        if _bridge is not None:
            check(_install(_bridge), "QVP2P_SetLogCallBack")
