"""Process start and stop, sessions, callbacks and live frames over the C ABI."""

from __future__ import annotations

import atexit
import ctypes
import logging
import queue
import struct
import sys
import threading
import weakref
from ctypes import byref, c_void_p
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Set, Tuple, Union

from . import _args, _lib
from .errors import RiDizIvoError, check, error_class

log = logging.getLogger("ridizivo")

Buffer = Union[bytes, bytearray, memoryview]

# Event codes of the event callback.
EVENT_RECONNECT_PENDING = 0
EVENT_STREAM_STARTED = 1
EVENT_STREAM_FAILED = 2
EVENT_RECONNECT_BEGIN = 3
EVENT_LOGOUT = 4
# Remote (playback) and download event codes.
REMOTE_EVENT_BROKEN = 3
REMOTE_EVENT_BAD_FRAME = 6
DOWNLOAD_EVENT_BROKEN = 3
DOWNLOAD_EVENT_BAD_FRAME = 6
# Data types of the stream callbacks.
DATA_FRAME = 0
DATA_DESCRIPTION = 1

FLAG_VIDEO = 0x46565848  # "HXVF"
FLAG_AUDIO = 0x46415848  # "HXAF"
FLAG_END_OF_STREAM = 0x46000000  # the last frame of a playback
AV_HEADER_SIZE = 16

NETWORK_NAMES = {0: "LAN", 1: "P2P", 2: "relay"}


def _lib_fn(name: str) -> Any:
    return _lib.load().functions[name]


def _call(name: str, *args: Any) -> int:
    return int(_lib_fn(name)(*args))


# The library's refusal of a call that would wait for the calling thread itself.
_ERROR_THREAD = -1012


# ---- Start and stop -------------------------------------------------------


def init(ppcs_text: str = _lib.DEFAULT_PPCS_INIT_TEXT, version: int = _lib.INTERFACE_VERSION) -> None:
    """QVP2P_Init: starts both P2P libraries and loads the UID cache. Once per process."""
    text = _args.text("ppcs_text", ppcs_text)
    check(_call("QVP2P_Init", _args.i32("version", version), text), "QVP2P_Init")
    from . import library
    library._after_init()


def deinit() -> None:
    """QVP2P_DeInit: stops both P2P libraries (-1 when either stop failed).

    Sessions still logged in are logged out first: the P2P libraries must not
    stop under them."""
    if _in_callback():
        raise error_class(_ERROR_THREAD)(_ERROR_THREAD, "QVP2P_DeInit")
    _end_all_sessions()
    check(_call("QVP2P_DeInit"), "QVP2P_DeInit")


class started:
    """with ridizivo.started(): ... runs init on entry and deinit on exit."""

    def __init__(self, ppcs_text: str = _lib.DEFAULT_PPCS_INIT_TEXT) -> None:
        self.ppcs_text = ppcs_text

    def __enter__(self) -> "started":
        init(self.ppcs_text)
        return self

    def __exit__(self, *exc: Any) -> None:
        deinit()


# ---- UID directory --------------------------------------------------------


@dataclass(frozen=True)
class UIDServe:
    """A UID directory record: which P2P library serves the UID prefix, and its server text."""

    platform: int  # 0 PPCS_API, 1 PPPP_API
    encrypt: int
    uid_prefix: str
    server: str

    @staticmethod
    def _from(rec: _lib.UIDServeRecord) -> "UIDServe":
        return UIDServe(rec.s32Platform, rec.s32Encrypt, rec.szUidPrefix.decode(errors="replace"),
                        rec.szServer.decode(errors="replace"))


def local_query_uid_serve(uid: str) -> Optional[UIDServe]:
    """QVP2P_LocalQueryUIDServe: the cached record for the UID's prefix, or None."""
    key = _args.text("uid", uid)
    rec = _lib.UIDServeRecord()
    r = _call("QVP2P_LocalQueryUIDServe", key, byref(rec))
    return UIDServe._from(rec) if r == 0 else None


def remote_query_uid_serve(uid: str) -> Optional[UIDServe]:
    """QVP2P_RemoteQueryUIDServe: asks the directory service (blocks), or None."""
    key = _args.text("uid", uid)
    rec = _lib.UIDServeRecord()
    r = _call("QVP2P_RemoteQueryUIDServe", key, byref(rec))
    return UIDServe._from(rec) if r == 0 else None


# ---- Frames ---------------------------------------------------------------


@dataclass(frozen=True)
class Frame:
    """One frame of a stream callback: the 16-byte AV header's fields and the bytes."""

    data: bytes  # header and payload as delivered
    flag: int
    length: int  # payload length from the header
    time_stamp: int  # ms
    frame_type: int  # 1 on video key frames

    @staticmethod
    def parse(data: bytes) -> "Frame":
        """The frame of a stream callback's bytes (fields 0 when shorter than the header)."""
        if len(data) < AV_HEADER_SIZE:
            return Frame(data, 0, 0, 0, 0)
        flag, length, stamp, ftype = struct.unpack_from("<IIII", data)
        return Frame(data, flag, length, stamp, ftype)

    @property
    def payload(self) -> bytes:
        """The frame's body, after the 16-byte header."""
        return self.data[AV_HEADER_SIZE:AV_HEADER_SIZE + self.length]

    @property
    def is_video(self) -> bool:
        """A video frame (flag HXVF)."""
        return self.flag == FLAG_VIDEO

    @property
    def is_audio(self) -> bool:
        """An audio frame (flag HXAF)."""
        return self.flag == FLAG_AUDIO

    @property
    def is_key(self) -> bool:
        """A video key frame."""
        return self.is_video and self.frame_type == 1


@dataclass(frozen=True)
class StreamDescription:
    """The stream description record of a stream callback (type 1)."""

    flag: int
    width: int
    height: int
    audio_type: int

    @staticmethod
    def parse(data: bytes) -> Optional["StreamDescription"]:
        """The record of 16 bytes or more, else None."""
        if len(data) < 16:
            return None
        return StreamDescription(*struct.unpack_from("<IIII", data))


ErrorHandler = Callable[[BaseException, str], None]


def _default_error_handler(exc: BaseException, where: str) -> None:
    log.error("exception in the %s callback", where, exc_info=(type(exc), exc, exc.__traceback__))


# ---- Callback registrations -------------------------------------------------
#
# The library only ever holds one C thunk per registration slot of a session,
# made on the first registration and kept until the library session has ended
# (QVP2P_Logout has returned, which joins every thread of the session). The
# thunk calls whatever Python callable the slot names at that moment, so that
# replacing a callback swaps a Python reference and frees no C code: a library
# thread that loaded the thunk's address before the swap still finds it, and a
# call already inside the old callable holds its own reference to it, which
# goes when that call returns. A replaced callable is therefore released as
# soon as no call of it is running, and nothing grows with replacements.

# slot -> (setter, C function type, how the arguments are passed on)
_SLOTS: Dict[str, Tuple[str, Any, str]] = {
    "event": ("QVP2P_SetEventCallBack", _lib.EventCallBack, "event"),
    "remote_event": ("QVP2P_SetRemoteEventCallBack", _lib.EventCallBack, "event"),
    "download_event": ("QVP2P_SetDownloadEventCallback", _lib.EventCallBack, "event"),
    "stream": ("QVP2P_SetStreamCallBack", _lib.StreamCallBack, "stream"),
    "remote_stream": ("QVP2P_SetRemoteStreamCallBack", _lib.StreamCallBack, "stream"),
    "download": ("QVP2P_SetDownloadCallback", _lib.StreamCallBack, "stream"),
    "data": ("QVP2P_SetDataCallBack", _lib.DataCallBack, "data"),
    "hsr": ("QVP2P_SetHSRCallBack", _lib.HSRCallBack, "data"),
}

# The registrations a context block carries, with their function fields.
_CARRIED = (("event", "pfnEvent"), ("stream", "pfnStream"), ("data", "pfnData"), ("hsr", "pfnHSR"))

# What a session may have running, with the call that stops it, in stopping order.
_ACTIVITIES = (("stream", "QVP2P_StopStream"), ("rplay", "QVP2P_StopRPlay"),
               ("download", "QVP2P_StopDownload"), ("voice", "QVP2P_StopVoice"))

# The sessions whose callbacks this thread is inside, innermost last.
_tls = threading.local()


def _delivering() -> List["_SessionState"]:
    stack = getattr(_tls, "stack", None)
    if stack is None:
        stack = _tls.stack = []
    return stack


def _in_callback() -> bool:
    return bool(getattr(_tls, "stack", None))


def _address(fn: Any) -> Optional[int]:
    return ctypes.cast(fn, c_void_p).value


class _SessionState:
    """Everything of one session that the library may reach: the handle, the C
    thunks, the callables they call. A Session owns one; when the Session goes,
    the state stays until its library session has ended."""

    def __init__(self, handle: Optional[int], uid: str) -> None:
        self.handle = handle
        self.uid = uid
        # Registrations, save and restore; never held across a call that waits for a thread.
        self.lock = threading.Lock()
        # Ending. A thread inside one of the session's callbacks never takes it (see end());
        # re-entrant all the same, so that no path back into end() can wait for itself.
        self.end_lock = threading.RLock()
        self.thunks: Dict[str, Any] = {}
        self.targets: Dict[str, Callable[..., None]] = {}
        self.active: Set[str] = set()
        self.feeds: Set["_Channel"] = set()
        self.on_error: ErrorHandler = _default_error_handler
        self.errors = 0
        self._errors_lock = threading.Lock()

    # ---- delivery (on the library's threads)

    def report(self, exc: BaseException, where: str) -> None:
        with self._errors_lock:
            self.errors += 1
        try:
            self.on_error(exc, where)
        except BaseException:  # noqa: B036 - nothing may unwind into C
            pass

    def deliver(self, where: str, fn: Callable[..., None], *args: Any) -> None:
        stack = _delivering()
        stack.append(self)
        try:
            fn(*args)
        except BaseException as e:  # noqa: B036 - nothing may unwind into C
            self.report(e, where)
        finally:
            stack.pop()

    def thunk(self, slot: str) -> Any:
        """The slot's C thunk, made on first use (call with lock held)."""
        t = self.thunks.get(slot)
        if t is None:
            t = self.thunks[slot] = _make_thunk(self, slot)
        return t

    # ---- ending

    def end(self) -> int:
        """Ends the library session: wakes the live-frame queues (a receive thread waiting
        for room would hold up the joins), stops what was started, logs out, and only then
        lets go of the thunks. Returns 0, or the result of QVP2P_Logout; after -1012 (the
        call came from one of the session's own threads) the session is still logged in,
        after any other result it has ended."""
        if self in getattr(_tls, "stack", ()):
            # In one of this session's callbacks: the library would refuse, and another
            # thread ending the session may be waiting for this one to return.
            return _ERROR_THREAD
        with self.end_lock:
            h = self.handle
            if h is None:
                return 0
            for feed in list(self.feeds):
                feed.wake()
            for activity, stop in _ACTIVITIES:
                if activity in self.active:
                    _call(stop, h)
            r = _call("QVP2P_Logout", h)
            if r == _ERROR_THREAD:
                return r
            # Every thread of the session is joined: no thunk can be called any more.
            with self.lock:
                self.handle = None
                self.active.clear()
                self.feeds.clear()
                self.targets.clear()
                self.thunks.clear()
            return r

    def release(self) -> None:
        """The owning Session is gone: end now, or hand over to the ender thread when this
        thread is one of the library's (the collector may run anywhere, also inside a
        callback, where the library refuses to log out)."""
        if self.handle is None:
            return
        if sys.is_finalizing():
            # Past the exit handlers: keep the thunks for the rest of the process.
            try:
                _keep_for_good.add(self)
            except BaseException:  # noqa: B036 - module globals may be gone by now
                pass
            return
        r = _ERROR_THREAD
        if not _in_callback():
            try:
                r = self.end()
            except BaseException:  # noqa: B036 - a finaliser must not raise
                r = _ERROR_THREAD
        if r == _ERROR_THREAD:
            _ender.submit(self)


def _make_thunk(state: _SessionState, slot: str) -> Any:
    _export, cb_type, shape = _SLOTS[slot]
    targets = state.targets
    deliver = state.deliver

    if shape == "event":
        def run(_h: Any, event: int, _u: Any) -> None:
            try:
                fn = targets.get(slot)
                if fn is not None:
                    deliver(slot, fn, int(event))
            except BaseException as e:  # noqa: B036
                state.report(e, slot)
    elif shape == "stream":
        # A null pointer (the download's end call) arrives as None, an empty record as b"".
        def run(_h: Any, kind: int, data: Any, n: int, _u: Any) -> None:  # type: ignore[misc]
            try:
                fn = targets.get(slot)
                if fn is not None:
                    deliver(slot, fn, int(kind), ctypes.string_at(data, n) if data else None)
            except BaseException as e:  # noqa: B036
                state.report(e, slot)
    else:
        def run(_h: Any, data: Any, n: int, _u: Any) -> None:  # type: ignore[misc]
            try:
                fn = targets.get(slot)
                if fn is not None:
                    deliver(slot, fn, ctypes.string_at(data, n) if data else b"")
            except BaseException as e:  # noqa: B036
                state.report(e, slot)
    return cb_type(run)


class _Ender:
    """Logs out, on a thread of its own, the sessions whose owner went on a thread where
    that cannot be done; holds their states (and thunks) until then."""

    def __init__(self) -> None:
        # Re-entrant: a collection while it is held may end up here again.
        self.lock = threading.RLock()
        self.held: Set[_SessionState] = set()
        self.queue: "queue.SimpleQueue[_SessionState]" = queue.SimpleQueue()
        self.thread: Optional[threading.Thread] = None

    def submit(self, state: _SessionState) -> None:
        with self.lock:
            self.held.add(state)
            self.queue.put(state)
            if self.thread is None:
                t = threading.Thread(target=self._run, name="ridizivo-session-ender", daemon=True)
                try:
                    t.start()
                except RuntimeError:  # interpreter shutting down: the exit handler ends it
                    return
                self.thread = t

    def _run(self) -> None:
        while True:
            state = self.queue.get()
            try:
                r = state.end()
            except BaseException:  # noqa: B036
                r = _ERROR_THREAD
            with self.lock:
                if r == _ERROR_THREAD:
                    # Not expected on this thread; the library may still call the thunks.
                    _keep_for_good.add(state)
                self.held.discard(state)

    def pending(self) -> List[_SessionState]:
        with self.lock:
            return list(self.held)


_ender = _Ender()
_live_states: "weakref.WeakSet[_SessionState]" = weakref.WeakSet()
_live_lock = threading.Lock()
_keep_for_good: Set[_SessionState] = set()


def _end_all_sessions() -> None:
    """Logs out every session of the process that is still logged in."""
    with _live_lock:
        states = list(_live_states)
    for state in states + _ender.pending():
        try:
            state.end()
        except BaseException:  # noqa: B036
            pass


# At interpreter exit, before modules are torn down: no library thread may be left to
# call into Python after that.
atexit.register(_end_all_sessions)


class SavedContext(_lib.CallbackContext):
    """A copy of a session's context block (QVP2P_SaveContext) with the Python callbacks
    its four registrations named when it was saved. restore_context() takes nothing else."""

    _targets: Dict[str, Optional[Callable[..., None]]]
    _source: "weakref.ref[_SessionState]"


class Session:
    """One logged-in device session; a context manager that logs out on exit.

    Callbacks are plain Python callables. The library calls them on its own
    threads (see the header); the wrappers copy the data before the call returns
    and catch every exception: it goes to on_callback_error (default: the
    "ridizivo" logger) and never back into the library. A callback must not call
    stop_stream() or logout() of its own session: the library refuses with -1012.

    A Session that is dropped while still logged in is logged out by its
    finaliser (streams, playback, downloads and talk it started are stopped
    first), also at interpreter exit; the C thunks the library calls stay until
    that logout has returned.
    """

    def __init__(self, handle: Optional[int], uid: str) -> None:
        h = _args.integer("handle", 0 if handle is None else handle, 0, _args.POINTER_MAX)
        if not isinstance(uid, str):
            raise TypeError(f"uid must be a str, not {type(uid).__name__}")
        self.uid = uid
        self._state = _SessionState(h or None, uid)
        with _live_lock:
            _live_states.add(self._state)

    def __del__(self) -> None:
        state = self.__dict__.get("_state")
        if state is not None:
            state.release()

    def __repr__(self) -> str:
        return f"<ridizivo.Session {self.uid!r} {'logged out' if self.closed else 'logged in'}>"

    # ---- login and logout

    @classmethod
    def login(cls, uid: str, user: str, password: str, login_kind: Optional[int] = None) -> "Session":
        """QVP2P_Login, or QVP2P_EncLogin when login_kind is given (1 encrypted, else plain)."""
        args = (_args.text("uid", uid), _args.text("user", user), _args.text("password", password))
        kind = None if login_kind is None else _args.i32("login_kind", login_kind)
        h = c_void_p()
        if kind is None:
            check(_call("QVP2P_Login", byref(h), *args), "QVP2P_Login")
        else:
            check(_call("QVP2P_EncLogin", byref(h), *args, kind), "QVP2P_EncLogin")
        if not h.value:
            raise RiDizIvoError(-1, "QVP2P_Login")
        return cls(h.value, uid if isinstance(uid, str) else args[0].decode(errors="replace"))

    @property
    def handle(self) -> int:
        """The library's session handle; raises ParamError once logged out."""
        h = self._state.handle
        if h is None:
            raise error_class(-1001)(-1001, "session (logged out)")
        return h

    @property
    def _handle(self) -> Optional[int]:
        return self._state.handle

    @_handle.setter
    def _handle(self, value: Optional[int]) -> None:
        # Forgets the handle without logging out (for tests of the logged-out state).
        self._state.handle = value

    @property
    def closed(self) -> bool:
        """True once the session is logged out."""
        return self._state.handle is None

    def logout(self) -> None:
        """QVP2P_Logout. Streams, playback, downloads and talk started through this
        Session are stopped first; live-frame iterators end."""
        self.handle  # raises when logged out
        check(self._state.end(), "QVP2P_Logout")

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: Any) -> None:
        if not self.closed:
            self.logout()

    def network_type(self) -> int:
        """0 LAN, 1 P2P, 2 relay."""
        return check(_call("QVP2P_GetNetworkType", self.handle), "QVP2P_GetNetworkType")

    # ---- callbacks

    @property
    def on_callback_error(self) -> ErrorHandler:
        """Called as fn(exception, slot name) for an exception raised by a callback."""
        return self._state.on_error

    @on_callback_error.setter
    def on_callback_error(self, fn: ErrorHandler) -> None:
        if not callable(fn):
            raise TypeError(f"on_callback_error must be callable, not {type(fn).__name__}")
        self._state.on_error = fn

    @property
    def callback_errors(self) -> int:
        """How many exceptions the callbacks raised."""
        return self._state.errors

    def _register(self, slot: str, fn: Optional[Callable[..., None]]) -> None:
        _args.callback("callback", fn)
        export, cb_type, _shape = _SLOTS[slot]
        st = self._state
        with st.lock:
            h = self.handle
            if fn is None:
                check(_call(export, h, cb_type(), None), export)
                st.targets.pop(slot, None)
                return
            thunk = st.thunk(slot)
            old = st.targets.get(slot)
            st.targets[slot] = fn
            r = _call(export, h, thunk, None)
            if r < 0:
                if old is None:
                    st.targets.pop(slot, None)
                else:
                    st.targets[slot] = old
                check(r, export)

    def set_event_callback(self, fn: Optional[Callable[[int], None]]) -> None:
        """fn(event): EVENT_* codes; on the caller's thread (logout, stream start) and the reconnect supervisor."""
        self._register("event", fn)

    def set_remote_event_callback(self, fn: Optional[Callable[[int], None]]) -> None:
        """fn(event): REMOTE_EVENT_* codes of the playback thread."""
        self._register("remote_event", fn)

    def set_download_event_callback(self, fn: Optional[Callable[[int], None]]) -> None:
        """fn(event): DOWNLOAD_EVENT_* codes of the download thread."""
        self._register("download_event", fn)

    def set_stream_callback(self, fn: Optional[Callable[[int, bytes], None]]) -> None:
        """fn(type, data): DATA_FRAME with a frame and its header, DATA_DESCRIPTION with the stream record."""
        self._register("stream", fn)

    def set_remote_stream_callback(self, fn: Optional[Callable[[int, bytes], None]]) -> None:
        """fn(type, data): the playback start reply (type 1), then each playback frame (type 0)."""
        self._register("remote_stream", fn)

    def set_download_callback(self, fn: Optional[Callable[[int, Optional[bytes]], None]]) -> None:
        """fn(type, data): 1 with the 16-byte start reply, 0 with each record body (possibly
        empty), and 0 with None at the end of the download."""
        self._register("download", fn)

    def set_data_callback(self, fn: Optional[Callable[[bytes], None]]) -> None:
        """fn(alarm): alarm pushes, on the alarm push thread."""
        self._register("data", fn)

    def set_hsr_callback(self, fn: Optional[Callable[[bytes], None]]) -> None:
        """fn(data): each alarm push record, on the alarm push thread."""
        self._register("hsr", fn)

    # ---- settings

    def set_connect_timeout(self, ms: int) -> None:
        """QVP2P_SetConnectTimeout: the time limit of the session's connects, in ms (at least 1)."""
        check(_call("QVP2P_SetConnectTimeout", self.handle, _args.i32("ms", ms)), "QVP2P_SetConnectTimeout")

    def set_reconnect(self, ms: int) -> None:
        """Reconnect interval in ms; 0 turns reconnection off for the next stream start."""
        check(_call("QVP2P_SetReconnect", self.handle, _args.i32("ms", ms)), "QVP2P_SetReconnect")

    # ---- configuration and raw commands

    def send_request(self, channel: int, command: int, payload: Buffer = b"") -> int:
        """QVP2P_SendRequest: the bytes sent, header included."""
        ch, cmd = _args.i32("channel", channel), _args.i32("command", command)
        b, n = _args.buffer("payload", payload)
        return check(_call("QVP2P_SendRequest", self.handle, ch, cmd, b, n), "QVP2P_SendRequest")

    def set_config(self, command: int, payload: Buffer = b"") -> None:
        """QVP2P_SetConfig: sends a setting; raises when the device refuses it."""
        cmd = _args.i32("command", command)
        b, n = _args.buffer("payload", payload, _args.I32_MAX)
        check(_call("QVP2P_SetConfig", self.handle, cmd, b, n), "QVP2P_SetConfig")

    def set_config_ext(self, command: int, request: Buffer, reply_size: int = 4096) -> bytes:
        """QVP2P_SetConfig_Ext: the reply body. A reply longer than reply_size raises BufError."""
        cmd, size = _args.u32("command", command), _args.u32("reply_size", reply_size)
        b, n = _args.buffer("request", request, _args.I32_MAX)
        reply = ctypes.create_string_buffer(max(size, 1))
        got = check(_call("QVP2P_SetConfig_Ext", self.handle, cmd, b, n, reply, size), "QVP2P_SetConfig_Ext")
        if got > size:
            raise RiDizIvoError(-1007, "QVP2P_SetConfig_Ext")
        return reply.raw[:got]

    def get_config(self, command: int, payload: Buffer = b"", size: int = 4096) -> bytes:
        """QVP2P_GetConfig: payload goes out in a buffer of size bytes; returns the reply."""
        cmd, size = _args.u32("command", command), _args.u32("size", size)
        b, n = _args.buffer("payload", payload)
        if n > size:
            raise ValueError("payload longer than size")
        buf = ctypes.create_string_buffer(max(size, 1))
        if b is not None:
            ctypes.memmove(buf, b, n)
        got = check(_call("QVP2P_GetConfig", self.handle, cmd, buf, size), "QVP2P_GetConfig")
        return buf.raw[:got]

    def recv_response(self, channel: int, size: int = 4096, timeout_ms: int = 5000) -> bytes:
        """QVP2P_RecvResponse: the next response on a channel (after send_request), up to size bytes."""
        ch, size = _args.i32("channel", channel), _args.u32("size", size)
        ms = _args.u32("timeout_ms", timeout_ms)
        buf = ctypes.create_string_buffer(max(size, 1))
        n = check(_call("QVP2P_RecvResponse", self.handle, ch, 0, buf, size, ms), "QVP2P_RecvResponse")
        return buf.raw[:n]

    def ptz(self, command: int, payload: Buffer) -> None:
        """QVP2P_PtzCtrl: commands 0x8101 and 0x8103."""
        cmd = _args.i32("command", command)
        b, n = _args.buffer("payload", payload, _args.I32_MAX)
        check(_call("QVP2P_PtzCtrl", self.handle, cmd, b, n), "QVP2P_PtzCtrl")

    def set_video_param(self, stream_value: int) -> None:
        """QVP2P_SetVideoParam: the stream value of the next stream start."""
        v = _args.u32("stream_value", stream_value)
        check(_call("QVP2P_SetVideoParam", self.handle, v), "QVP2P_SetVideoParam")

    # ---- live stream and talk

    def _started(self, activity: str, result: int, export: str) -> None:
        check(result, export)
        with self._state.lock:
            self._state.active.add(activity)

    def _stopped(self, activity: str, result: int, export: str) -> None:
        with self._state.lock:
            self._state.active.discard(activity)
        check(result, export)

    def start_stream(self, stream_value: int = 1, param: int = 0) -> None:
        """QVP2P_StartStream: starts the live stream into the stream callback (see live_frames())."""
        v, p = _args.i32("stream_value", stream_value), _args.u32("param", param)
        self._started("stream", _call("QVP2P_StartStream", self.handle, v, p), "QVP2P_StartStream")

    def stop_stream(self) -> None:
        """QVP2P_StopStream: stops the live stream and joins its thread."""
        self._stopped("stream", _call("QVP2P_StopStream", self.handle), "QVP2P_StopStream")

    def live_frames(self, stream_value: int = 1, param: int = 0, maxsize: int = 256,
                    overflow: str = "drop_oldest", audio: bool = True) -> "LiveFrames":
        """An iterator over live frames; see LiveFrames."""
        return LiveFrames(self, stream_value, param, maxsize, overflow, audio)

    def start_voice(self, talk_param: int = 0) -> None:
        """QVP2P_StartVoice: opens the talk channel to the device."""
        p = _args.u32("talk_param", talk_param)
        self._started("voice", _call("QVP2P_StartVoice", self.handle, p), "QVP2P_StartVoice")

    def stop_voice(self) -> None:
        """QVP2P_StopVoice: closes the talk channel."""
        self._stopped("voice", _call("QVP2P_StopVoice", self.handle), "QVP2P_StopVoice")

    def send_voice_data(self, audio: Buffer, value1: int = 0, value2: int = 0) -> int:
        """QVP2P_SendVoiceData: sends audio to the device's speaker; the library's result."""
        v1, v2 = _args.u32("value1", value1), _args.u32("value2", value2)
        b, n = _args.buffer("audio", audio)
        return check(_call("QVP2P_SendVoiceData", self.handle, b, n, v1, v2), "QVP2P_SendVoiceData")

    # ---- recordings

    def pb_search(self, request: Buffer, result_size: int = 1 << 20, ex: bool = False) -> bytes:
        """QVP2P_PBSearch (or Ex): the record data of every packet, headers removed."""
        name = "QVP2P_PBSearchEx" if ex else "QVP2P_PBSearch"
        size = _args.u32("result_size", result_size)
        b, n = _args.buffer("request", request)
        out = ctypes.create_string_buffer(max(size, 1))
        got = check(_call(name, self.handle, b, n, out, size), name)
        return out.raw[:got]

    def start_rplay(self) -> None:
        """QVP2P_StartRPlay: starts the playback thread (see playback_frames())."""
        self._started("rplay", _call("QVP2P_StartRPlay", self.handle), "QVP2P_StartRPlay")

    def stop_rplay(self) -> None:
        """QVP2P_StopRPlay: stops and joins the playback thread."""
        self._stopped("rplay", _call("QVP2P_StopRPlay", self.handle), "QVP2P_StopRPlay")

    def pb_control(self, control: Buffer, ex: bool = False) -> None:
        """QVP2P_PBControl (or Ex): the 16-byte playback control record (records.playback_control)."""
        name = "QVP2P_PBControlEx" if ex else "QVP2P_PBControl"
        b, n = _args.buffer("control", control)
        check(_call(name, self.handle, 0, b, n), name)

    def pb_set_pos(self, position: Buffer) -> None:
        """QVP2P_PBSetPos: moves the playback to the 20-byte position record."""
        b, n = _args.buffer("position", position)
        check(_call("QVP2P_PBSetPos", self.handle, 0, b, n), "QVP2P_PBSetPos")

    def rplay_status(self) -> int:
        """0 broken, 1 playing, 2 paused, 3 ended."""
        return check(_call("QVP2P_GetRPlayStatus", self.handle), "QVP2P_GetRPlayStatus")

    def start_download(self, request: Buffer, ex: bool = False) -> None:
        """QVP2P_StartDownload (or Ex): the start reply and records go to the download callback (see download_chunks())."""
        name = "QVP2P_StartDownloadEx" if ex else "QVP2P_StartDownload"
        b, n = _args.buffer("request", request)
        self._started("download", _call(name, self.handle, 0, b, n), name)

    def download_pause(self) -> None:
        """QVP2P_DownloadPause: pauses a running download or resumes a paused one."""
        check(_call("QVP2P_DownloadPause", self.handle), "QVP2P_DownloadPause")

    def stop_download(self) -> None:
        """QVP2P_StopDownload: stops the download and joins its thread."""
        self._stopped("download", _call("QVP2P_StopDownload", self.handle), "QVP2P_StopDownload")

    def download_status(self) -> int:
        """-1 failed, 0 broken, 1 running, 2 finished, 3 paused."""
        return int(_call("QVP2P_GetDownloadStatus", self.handle))

    def download_chunks(self, request: Buffer, ex: bool = False, maxsize: int = 64,
                        overflow: str = "block") -> "DownloadChunks":
        """An iterator over the record bodies of a download (see DownloadChunks):

            with s.download_chunks(records.download_request(rec)) as chunks:
                for chunk in chunks:
                    out.write(chunk)
        """
        return DownloadChunks(self, request, ex, maxsize, overflow)

    def playback_frames(self, control: Buffer, ex: bool = False, maxsize: int = 256,
                        overflow: str = "block", audio: bool = True) -> "PlaybackFrames":
        """An iterator over the frames of a remote playback (see PlaybackFrames);
        control is the 16-byte start record (records.playback_control)."""
        return PlaybackFrames(self, control, ex, maxsize, overflow, audio)

    # ---- extensions

    def set_stream_control(self, enable: bool) -> None:
        """QVP2P_SetStreamControl: the library's adaptive rate (on by default) for the next
        stream start. Off, the camera streams with its own encoder record untouched."""
        if not isinstance(enable, (bool, int)) or int(enable) not in (0, 1):
            raise TypeError(f"enable must be a bool, not {enable!r}")
        check(_call("QVP2P_SetStreamControl", self.handle, int(enable)), "QVP2P_SetStreamControl")

    # ---- context save and restore

    def save_context(self) -> SavedContext:
        """QVP2P_SaveContext: a copy of the session's context block, with the callbacks
        it names. It can be restored while this session is logged in."""
        st = self._state
        with st.lock:
            p = ctypes.POINTER(_lib.CallbackContext)()
            check(_call("QVP2P_SaveContext", self.handle, byref(p)), "QVP2P_SaveContext")
            if not p:
                raise RiDizIvoError(-1, "QVP2P_SaveContext")
            copy = SavedContext()
            ctypes.memmove(byref(copy), p, ctypes.sizeof(_lib.CallbackContext))
            targets: Dict[str, Optional[Callable[..., None]]] = {}
            for slot, field in _CARRIED:
                address = _address(getattr(copy, field))
                own = st.thunks.get(slot)
                if not address:
                    targets[slot] = None
                elif own is not None and address == _address(own):
                    targets[slot] = st.targets.get(slot)
                # Anything else was registered through the raw functions: carried as it is.
            copy._targets = targets
            copy._source = weakref.ref(st)
        return copy

    def restore_context(self, context: SavedContext) -> None:
        """QVP2P_RestoreContext: the connect time-out and the event, stream, data and HSR
        callbacks of a context saved (save_context) from a session that is still logged
        in, this one or another. The library is handed this session's own thunks, which
        call the saved callbacks: nothing of the other session is left in this one."""
        if not isinstance(context, SavedContext):
            raise TypeError(f"context must come from Session.save_context(), not {type(context).__name__}")
        source = context._source()
        if source is None or source.handle is None:
            raise ValueError("the session this context was saved from has ended")
        _args.i32("context.s32ConnectTimeout", context.s32ConnectTimeout, 1)
        st = self._state
        with st.lock:
            h = self.handle
            block = _lib.CallbackContext()
            ctypes.memmove(byref(block), byref(context), ctypes.sizeof(_lib.CallbackContext))
            before: Dict[str, Optional[Callable[..., None]]] = {}
            for slot, field in _CARRIED:
                if slot not in context._targets:
                    continue
                fn = context._targets[slot]
                before[slot] = st.targets.get(slot)
                if fn is None:
                    st.targets.pop(slot, None)
                    setattr(block, field, _SLOTS[slot][1]())
                else:
                    st.targets[slot] = fn
                    setattr(block, field, st.thunk(slot))
            p = ctypes.pointer(block)
            r = _call("QVP2P_RestoreContext", h, byref(p))
            if r < 0:
                for slot, fn in before.items():
                    if fn is None:
                        st.targets.pop(slot, None)
                    else:
                        st.targets[slot] = fn
                check(r, "QVP2P_RestoreContext")


class _Channel:
    """A bounded queue between a library thread and the consumer. It refers to nothing
    of the session, so a dropped session is not kept alive by its own registration.

    overflow "block": the library's thread waits for room (back-pressure on the device
    link) until the channel is closed; "drop_oldest": the oldest item goes, counted in
    dropped."""

    END = object()

    def __init__(self, maxsize: int, overflow: str) -> None:
        if overflow not in ("drop_oldest", "block"):
            raise ValueError("overflow must be 'drop_oldest' or 'block'")
        self.overflow = overflow
        self.dropped = 0
        self.queue: "queue.Queue[Any]" = queue.Queue(_args.integer("maxsize", maxsize, 1, sys.maxsize))
        self.closed = threading.Event()

    def put(self, item: Any) -> None:
        if self.closed.is_set():
            return
        if self.overflow == "block":
            while not self.closed.is_set():
                try:
                    self.queue.put(item, timeout=0.05)
                    return
                except queue.Full:
                    continue
            return
        while True:
            try:
                self.queue.put_nowait(item)
                return
            except queue.Full:
                try:
                    self.queue.get_nowait()
                    self.dropped += 1
                except queue.Empty:
                    pass

    def put_end(self) -> None:
        # Room for the end marker: the consumer sees the items queued before it.
        while True:
            try:
                self.queue.put_nowait(_Channel.END)
                return
            except queue.Full:
                try:
                    self.queue.get_nowait()
                except queue.Empty:
                    pass

    def wake(self) -> None:
        """The session is ending: no more items, and a waiting library thread goes on."""
        if not self.closed.is_set():
            self.closed.set()
            self.put_end()

    def get(self, timeout: Optional[float], what: str) -> Any:
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no {what} within {timeout} s") from None


class _Feed(_Channel):
    """The stream callback of a LiveFrames and its queue."""

    def __init__(self, maxsize: int, overflow: str, audio: bool) -> None:
        super().__init__(maxsize, overflow)
        self.audio = audio
        self.description: Optional[StreamDescription] = None

    def __call__(self, kind: int, data: bytes) -> None:
        if self.closed.is_set():
            return
        if kind == DATA_DESCRIPTION:
            self.description = StreamDescription.parse(data)
            return
        frame = Frame.parse(data)
        if not self.audio and frame.is_audio:
            return
        self.put(frame)



class TransferError(Exception):
    """A download or playback that the library reported broken (its event code)."""

    event: int

    def __init__(self, what: str, event: int) -> None:
        self.event = event
        super().__init__(f"{what} broken: event {event}")


class _Broken:
    """The queue item of a download or playback event that ends the iteration."""

    def __init__(self, event: int) -> None:
        self.event = event


class _Transfer:
    """What DownloadChunks and PlaybackFrames share: a channel registered with the
    session (its logout wakes it), iteration, and a close that runs once."""

    _what = "item"

    def __init__(self, session: Session, maxsize: int, overflow: str) -> None:
        self.session = session
        self._chan = _Channel(maxsize, overflow)
        self._ended = False
        self.events: List[int] = []

    @property
    def overflow(self) -> str:
        """'block' or 'drop_oldest'."""
        return self._chan.overflow

    @property
    def dropped(self) -> int:
        """Items dropped with overflow='drop_oldest'."""
        return self._chan.dropped

    def _attach(self) -> None:
        with self.session._state.lock:
            self.session._state.feeds.add(self._chan)

    def _detach(self) -> None:
        with self.session._state.lock:
            self.session._state.feeds.discard(self._chan)

    def _next(self, timeout: Optional[float]) -> Any:
        if self._ended:
            raise StopIteration
        item = self._chan.get(timeout, self._what)
        if item is _Channel.END:
            self._ended = True
            raise StopIteration
        if isinstance(item, _Broken):
            self._ended = True
            raise TransferError(self._what.split()[0], item.event)
        return item

    def _stop(self) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Stops the transfer (when the session is still logged in) and ends iteration."""
        chan = self._chan
        if chan.closed.is_set():
            return
        chan.closed.set()  # a library thread waiting for room goes on
        try:
            if not self.session.closed:
                self._stop()
        finally:
            self._detach()
            chan.put_end()


class DownloadChunks(_Transfer):
    """The record bodies of one download (QVP2P_StartDownload) through a bounded queue.

    Iterating gives each record body (bytes, never empty: records without a body
    are skipped) in order and ends after the last;
    next_chunk(timeout) gives up after timeout seconds (builtin TimeoutError). A
    download event (DOWNLOAD_EVENT_BROKEN, DOWNLOAD_EVENT_BAD_FRAME) raises
    TransferError: the data is not whole. start is the device's 16-byte start reply.
    overflow="block" (the default) makes the download thread wait for the consumer,
    so nothing is lost; close() (or leaving the with block, or the session's logout)
    stops the download and ends iteration.
    """

    _what = "download chunk"

    def __init__(self, session: Session, request: Buffer, ex: bool, maxsize: int, overflow: str) -> None:
        super().__init__(session, maxsize, overflow)
        self.start: Optional[bytes] = None
        chan = self._chan

        def on_data(kind: int, data: Optional[bytes]) -> None:
            if kind == 1:
                self.start = data
            elif data is None:
                chan.put(_Channel.END)  # a null record ends the download
            elif data:
                chan.put(data)  # records without a body (the device's start record) carry nothing

        def on_event(event: int) -> None:
            self.events.append(event)
            chan.put(_Broken(event))

        session.set_download_callback(on_data)
        session.set_download_event_callback(on_event)
        self._attach()
        try:
            session.start_download(request, ex)
        except BaseException:
            self._detach()
            if not session.closed:
                session.set_download_callback(None)
                session.set_download_event_callback(None)
            raise

    def next_chunk(self, timeout: Optional[float] = None) -> bytes:
        """The next record body; StopIteration after the last."""
        return self._next(timeout)  # type: ignore[no-any-return]

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        return self.next_chunk()

    def _stop(self) -> None:
        self.session.stop_download()
        self.session.set_download_callback(None)
        self.session.set_download_event_callback(None)

    def __enter__(self) -> "DownloadChunks":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class PlaybackFrames(_Transfer):
    """The frames of one remote playback (QVP2P_StartRPlay, then QVP2P_PBControl with
    the start record) through a bounded queue.

    Iterating gives each Frame and ends after the device's end-of-stream frame (not
    given); next_frame(timeout) gives up after timeout seconds (builtin TimeoutError).
    REMOTE_EVENT_BROKEN raises TransferError; other playback events (a bad frame,
    after which the library drains the channel and goes on) are kept in events.
    start is the device's start reply. close() (or leaving the with block) sends
    the stop record, stops the playback thread and ends iteration; the session's
    logout ends it too. overflow and maxsize as for LiveFrames.
    """

    _what = "playback frame"

    def __init__(self, session: Session, control: Buffer, ex: bool, maxsize: int, overflow: str,
                 audio: bool) -> None:
        super().__init__(session, maxsize, overflow)
        b, n = _args.buffer("control", control)
        if n != 16 or b is None:
            raise ValueError("control must be the 16-byte playback start record")
        self._control = bytes(control)
        self._ex = bool(ex)
        self.audio = bool(audio)
        self.start: Optional[bytes] = None
        chan = self._chan
        want_audio = self.audio

        def on_data(kind: int, data: Optional[bytes]) -> None:
            if kind == DATA_DESCRIPTION:
                self.start = data
                return
            frame = Frame.parse(data or b"")
            if frame.flag == FLAG_END_OF_STREAM:
                chan.put(_Channel.END)
            elif want_audio or not frame.is_audio:
                chan.put(frame)

        def on_event(event: int) -> None:
            self.events.append(event)
            if event == REMOTE_EVENT_BROKEN:
                chan.put(_Broken(event))

        session.set_remote_stream_callback(on_data)
        session.set_remote_event_callback(on_event)
        self._attach()
        try:
            session.start_rplay()
            session.pb_control(self._control, ex)
        except BaseException:
            self._detach()
            if not session.closed:
                session.stop_rplay()
                session.set_remote_stream_callback(None)
                session.set_remote_event_callback(None)
            raise

    def next_frame(self, timeout: Optional[float] = None) -> Frame:
        """The next frame; StopIteration after the end of the recording."""
        return self._next(timeout)  # type: ignore[no-any-return]

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        return self.next_frame()

    def _stop(self) -> None:
        stop = self._control[:4] + struct.pack("<H", 2) + self._control[6:]
        try:
            self.session.pb_control(stop, self._ex)
        finally:
            self.session.stop_rplay()
            self.session.set_remote_stream_callback(None)
            self.session.set_remote_event_callback(None)

    def __enter__(self) -> "PlaybackFrames":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class LiveFrames:
    """Live frames of one session through a bounded queue.

    The stream callback puts each frame into a queue of maxsize frames. When the
    consumer falls behind:
      - overflow="drop_oldest" (default): the oldest queued frame is dropped and
        `dropped` counts it; the library's receive thread never waits.
      - overflow="block": the receive thread waits for room, which back-pressures
        the device link; close() wakes it, so stopping never hangs.
    Iterating blocks until the next frame; next_frame(timeout) gives up after
    timeout seconds (builtin TimeoutError). close() (or leaving the with block)
    stops the stream and ends iteration, and so does the session's logout.
    audio=False skips audio frames.
    """

    def __init__(self, session: Session, stream_value: int, param: int, maxsize: int, overflow: str,
                 audio: bool) -> None:
        if overflow not in ("drop_oldest", "block"):
            raise ValueError("overflow must be 'drop_oldest' or 'block'")
        maxsize = _args.integer("maxsize", maxsize, 1, sys.maxsize)
        self.session = session
        self.overflow = overflow
        self.audio = bool(audio)
        self._feed = _Feed(maxsize, overflow, self.audio)
        self._ended = False
        state = session._state
        session.set_stream_callback(self._feed)
        with state.lock:
            state.feeds.add(self._feed)
        try:
            session.start_stream(stream_value, param)
        except BaseException:
            with state.lock:
                state.feeds.discard(self._feed)
            if not session.closed:
                session.set_stream_callback(None)
            raise

    @property
    def dropped(self) -> int:
        """Frames dropped with overflow='drop_oldest'."""
        return self._feed.dropped

    @property
    def description(self) -> Optional[StreamDescription]:
        """The stream's description record, once the library handed it over."""
        return self._feed.description

    def next_frame(self, timeout: Optional[float] = None) -> Frame:
        """The next frame; StopIteration once ended, builtin TimeoutError after timeout seconds."""
        if self._ended:
            raise StopIteration
        try:
            item = self._feed.queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no live frame within {timeout} s") from None
        if item is _Channel.END:
            self._ended = True
            raise StopIteration
        return item  # type: ignore[no-any-return]

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        return self.next_frame()

    def close(self) -> None:
        """Stops the stream (when still logged in) and ends iteration."""
        feed = self._feed
        if feed.closed.is_set():
            return
        feed.closed.set()
        try:
            if not self.session.closed:
                self.session.stop_stream()
                self.session.set_stream_callback(None)
        finally:
            with self.session._state.lock:
                self.session._state.feeds.discard(feed)
            feed.put_end()

    def __enter__(self) -> "LiveFrames":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
