"""RiDizIvo for Python: the client library's 45 exports through ctypes.

    import ridizivo
    with ridizivo.started():
        with ridizivo.Session.login("XXXX-000001-ABCDE", "admin", "secret") as s:
            with s.live_frames() as frames:
                for frame in frames:
                    ...

The shared library is found through $RIDIZIVO_LIBRARY, beside the package, in
the source tree's build/ folder, or by the system loader (see _lib.candidate_paths).
"""

from ._lib import (DEFAULT_PPCS_INIT_TEXT, INTERFACE_VERSION, CallbackContext, Library,
                   StreamHeader, UIDServeRecord, candidate_paths, load)
from .core import (AV_HEADER_SIZE, DATA_DESCRIPTION, DATA_FRAME, DOWNLOAD_EVENT_BAD_FRAME,
                   DOWNLOAD_EVENT_BROKEN, EVENT_LOGOUT, EVENT_RECONNECT_BEGIN,
                   EVENT_RECONNECT_PENDING, EVENT_STREAM_FAILED, EVENT_STREAM_STARTED, FLAG_AUDIO,
                   FLAG_VIDEO, NETWORK_NAMES, REMOTE_EVENT_BAD_FRAME, REMOTE_EVENT_BROKEN, Frame,
                   LiveFrames, SavedContext, Session, StreamDescription, UIDServe, deinit, init,
                   local_query_uid_serve, remote_query_uid_serve, started)
from .errors import ERROR_TABLE, ErrorInfo, RiDizIvoError, check, error_class, error_name
from . import errors as _errors

# The per-code exception classes (PasswordError, DeviceTimeoutError, ...).
for _info in ERROR_TABLE:
    _cls = error_class(_info.code)
    globals()[_cls.__name__] = _cls
del _info, _cls

__version__ = "0.1.0"
