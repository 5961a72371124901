"""RiDizIvo for Python: the client library's exports through ctypes.

    import ridizivo
    with ridizivo.started():
        with ridizivo.Session.login("XXXX-000001-ABCDE", "admin", "secret") as s:
            with s.live_frames() as frames:
                for frame in frames:
                    ...

The shared library is found through $RIDIZIVO_LIBRARY, beside the package, in
the source tree's build/ folder, through pkg-config (ridizivo.pc), in the
installation prefixes around the package and the interpreter, or by the system
loader (see _lib.candidate_paths).
"""

from ._lib import (DEFAULT_PPCS_INIT_TEXT, INTERFACE_VERSION, CallbackContext, Library,
                   StreamHeader, UIDServeRecord, candidate_paths, load)
from .core import (AV_HEADER_SIZE, DATA_DESCRIPTION, DATA_FRAME, DOWNLOAD_EVENT_BAD_FRAME,
                   DOWNLOAD_EVENT_BROKEN, EVENT_LOGOUT, EVENT_RECONNECT_BEGIN,
                   EVENT_RECONNECT_PENDING, EVENT_STREAM_FAILED, EVENT_STREAM_STARTED, FLAG_AUDIO,
                   FLAG_END_OF_STREAM, FLAG_VIDEO, NETWORK_NAMES, REMOTE_EVENT_BAD_FRAME,
                   REMOTE_EVENT_BROKEN, DownloadChunks, Frame, LiveFrames, PlaybackFrames,
                   SavedContext, Session, StreamDescription, TransferError, UIDServe, deinit, init,
                   local_query_uid_serve, remote_query_uid_serve, started)
from .errors import (ERROR_TABLE, BufError, ConnectError, ConnectRejectError, CrcError,
                     DeinitError, DeviceTimeoutError, EncryptError, ErrorCode, ErrorInfo,
                     FrameError, HandleError, HeadError, InitError, ParamError, PasswordError,
                     PlayctrlError, PlayreqError, ReadError, ResultError, RiDizIvoError, SeekError,
                     SessionError, StreamError, ThreadError, UidError, WriteError, check,
                     error_class, error_name)
from .library import (LibraryVersion, LogLevel, bridge_logging, bridged, error_text,
                      library_version, library_version_text, unbridge_logging)

__version__ = "0.1.0"
"""This package's version (library_version() gives the loaded library's)."""

__all__ = [
    # start and stop, sessions, iterators
    "init", "deinit", "started", "Session", "SavedContext", "LiveFrames", "DownloadChunks",
    "PlaybackFrames", "Frame", "StreamDescription", "TransferError", "UIDServe",
    "local_query_uid_serve", "remote_query_uid_serve",
    # the library's extensions
    "library_version", "library_version_text", "LibraryVersion", "error_text", "bridge_logging",
    "unbridge_logging", "bridged", "LogLevel",
    # errors
    "RiDizIvoError", "ErrorCode", "ErrorInfo", "ERROR_TABLE", "check", "error_class", "error_name",
    "ParamError", "InitError", "DeinitError", "ConnectError", "HandleError", "SessionError",
    "BufError", "DeviceTimeoutError", "WriteError", "ReadError", "StreamError", "ThreadError",
    "ResultError", "PlayreqError", "PlayctrlError", "SeekError", "PasswordError", "FrameError",
    "ConnectRejectError", "UidError", "HeadError", "CrcError", "EncryptError",
    # the loaded library and its records
    "load", "Library", "candidate_paths", "CallbackContext", "StreamHeader", "UIDServeRecord",
    "DEFAULT_PPCS_INIT_TEXT", "INTERFACE_VERSION",
    # constants
    "AV_HEADER_SIZE", "DATA_DESCRIPTION", "DATA_FRAME", "DOWNLOAD_EVENT_BAD_FRAME",
    "DOWNLOAD_EVENT_BROKEN", "EVENT_LOGOUT", "EVENT_RECONNECT_BEGIN", "EVENT_RECONNECT_PENDING",
    "EVENT_STREAM_FAILED", "EVENT_STREAM_STARTED", "FLAG_AUDIO", "FLAG_END_OF_STREAM", "FLAG_VIDEO",
    "NETWORK_NAMES", "REMOTE_EVENT_BAD_FRAME", "REMOTE_EVENT_BROKEN",
    "__version__",
]
