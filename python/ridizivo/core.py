"""Process start and stop, sessions, callbacks and live frames over the C ABI."""

from __future__ import annotations

import ctypes
import logging
import queue
import struct
import threading
from ctypes import byref, c_void_p
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Union

from . import _lib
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
AV_HEADER_SIZE = 16

NETWORK_NAMES = {0: "LAN", 1: "P2P", 2: "relay"}


def _lib_fn(name: str) -> Any:
    return _lib.load().functions[name]


def _call(name: str, *args: Any) -> int:
    return int(_lib_fn(name)(*args))


def _buf(data: Optional[Buffer]) -> Any:
    """A C buffer holding a copy of data (None for empty), kept alive by the caller."""
    if not data:
        return None
    return ctypes.create_string_buffer(bytes(data), len(data))


# ---- Start and stop -------------------------------------------------------


def init(ppcs_text: str = _lib.DEFAULT_PPCS_INIT_TEXT, version: int = _lib.INTERFACE_VERSION) -> None:
    """QVP2P_Init: starts both P2P libraries and loads the UID cache. Once per process."""
    check(_call("QVP2P_Init", version, ppcs_text.encode()), "QVP2P_Init")


def deinit() -> None:
    """QVP2P_DeInit: stops both P2P libraries (-1 when either stop failed)."""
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
    rec = _lib.UIDServeRecord()
    r = _call("QVP2P_LocalQueryUIDServe", uid.encode(), byref(rec))
    return UIDServe._from(rec) if r == 0 else None


def remote_query_uid_serve(uid: str) -> Optional[UIDServe]:
    """QVP2P_RemoteQueryUIDServe: asks the directory service (blocks), or None."""
    rec = _lib.UIDServeRecord()
    r = _call("QVP2P_RemoteQueryUIDServe", uid.encode(), byref(rec))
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
        if len(data) < AV_HEADER_SIZE:
            return Frame(data, 0, 0, 0, 0)
        flag, length, stamp, ftype = struct.unpack_from("<IIII", data)
        return Frame(data, flag, length, stamp, ftype)

    @property
    def payload(self) -> bytes:
        return self.data[AV_HEADER_SIZE:AV_HEADER_SIZE + self.length]

    @property
    def is_video(self) -> bool:
        return self.flag == FLAG_VIDEO

    @property
    def is_audio(self) -> bool:
        return self.flag == FLAG_AUDIO

    @property
    def is_key(self) -> bool:
        return self.is_video and self.frame_type == 1


@dataclass(frozen=True)
class StreamDescription:
    flag: int
    width: int
    height: int
    audio_type: int

    @staticmethod
    def parse(data: bytes) -> Optional["StreamDescription"]:
        if len(data) < 16:
            return None
        return StreamDescription(*struct.unpack_from("<IIII", data))


ErrorHandler = Callable[[BaseException, str], None]


def _default_error_handler(exc: BaseException, where: str) -> None:
    log.error("exception in the %s callback", where, exc_info=(type(exc), exc, exc.__traceback__))


class Session:
    """One logged-in device session; a context manager that logs out on exit.

    Callbacks are plain Python callables. The library calls them on its own
    threads (see the header); the wrappers copy the data before the call returns,
    keep the C thunks alive for the life of the session, and catch every
    exception: it goes to on_callback_error (default: the "ridizivo" logger) and
    never back into the library. A callback must not call stop_stream() or
    logout() of its own session: the library refuses with -1012.
    """

    def __init__(self, handle: int, uid: str) -> None:
        self._handle: Optional[int] = handle
        self.uid = uid
        self.on_callback_error: ErrorHandler = _default_error_handler
        self.callback_errors = 0
        self._thunks: Dict[str, Any] = {}
        self._retired: List[Any] = []
        self._lock = threading.Lock()

    # ---- login and logout

    @classmethod
    def login(cls, uid: str, user: str, password: str, login_kind: Optional[int] = None) -> "Session":
        """QVP2P_Login, or QVP2P_EncLogin when login_kind is given (1 encrypted, else plain)."""
        h = c_void_p()
        if login_kind is None:
            r = _call("QVP2P_Login", byref(h), uid.encode(), user.encode(), password.encode())
            check(r, "QVP2P_Login")
        else:
            r = _call("QVP2P_EncLogin", byref(h), uid.encode(), user.encode(), password.encode(), login_kind)
            check(r, "QVP2P_EncLogin")
        if not h.value:
            raise RiDizIvoError(-1, "QVP2P_Login")
        return cls(h.value, uid)

    @property
    def handle(self) -> int:
        if self._handle is None:
            raise error_class(-1001)(-1001, "session (logged out)")
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    def logout(self) -> None:
        """QVP2P_Logout. Stop streams, playback and downloads first."""
        h = self.handle
        r = _call("QVP2P_Logout", h)
        check(r, "QVP2P_Logout")
        self._handle = None
        # Event 4 came on this thread inside the call; no library thread is left.
        self._thunks.clear()
        self._retired.clear()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._handle is not None:
            self.logout()

    def network_type(self) -> int:
        """0 LAN, 1 P2P, 2 relay."""
        return check(_call("QVP2P_GetNetworkType", self.handle), "QVP2P_GetNetworkType")

    # ---- callbacks

    def _guard(self, where: str, fn: Callable[..., None]) -> Callable[..., None]:
        def run(*args: Any) -> None:
            try:
                fn(*args)
            except BaseException as e:  # noqa: B036 - nothing may unwind into C
                self.callback_errors += 1
                try:
                    self.on_callback_error(e, where)
                except BaseException:
                    pass
        return run

    def _register(self, slot: str, export: str, cb_type: Any, thunk_body: Optional[Callable[..., None]]) -> None:
        with self._lock:
            thunk = cb_type(self._guard(slot, thunk_body)) if thunk_body else None
            # cb_type() is the null function pointer, which unregisters.
            check(_call(export, self.handle, thunk if thunk is not None else cb_type(), None), export)
            old = self._thunks.get(slot)
            if old is not None:
                # A library thread may still be inside the old one.
                self._retired.append(old)
            self._thunks[slot] = thunk

    def _event(self, slot: str, export: str, fn: Optional[Callable[[int], None]]) -> None:
        body = (lambda _h, event, _u: fn(int(event))) if fn else None
        self._register(slot, export, _lib.EventCallBack, body)

    def _stream(self, slot: str, export: str, fn: Optional[Callable[[int, bytes], None]]) -> None:
        # A null pointer (the download's end call) arrives as None, an empty record as b"".
        body = (lambda _h, kind, data, n, _u: fn(int(kind), ctypes.string_at(data, n) if data else None)) if fn else None
        self._register(slot, export, _lib.StreamCallBack, body)

    def _data(self, slot: str, export: str, cb_type: Any, fn: Optional[Callable[[bytes], None]]) -> None:
        body = (lambda _h, data, n, _u: fn(ctypes.string_at(data, n) if data else b"")) if fn else None
        self._register(slot, export, cb_type, body)

    def set_event_callback(self, fn: Optional[Callable[[int], None]]) -> None:
        """fn(event): EVENT_* codes; on the caller's thread (logout, stream start) and the reconnect supervisor."""
        self._event("event", "QVP2P_SetEventCallBack", fn)

    def set_remote_event_callback(self, fn: Optional[Callable[[int], None]]) -> None:
        self._event("remote_event", "QVP2P_SetRemoteEventCallBack", fn)

    def set_download_event_callback(self, fn: Optional[Callable[[int], None]]) -> None:
        self._event("download_event", "QVP2P_SetDownloadEventCallback", fn)

    def set_stream_callback(self, fn: Optional[Callable[[int, bytes], None]]) -> None:
        """fn(type, data): DATA_FRAME with a frame and its header, DATA_DESCRIPTION with the stream record."""
        self._stream("stream", "QVP2P_SetStreamCallBack", fn)

    def set_remote_stream_callback(self, fn: Optional[Callable[[int, bytes], None]]) -> None:
        self._stream("remote_stream", "QVP2P_SetRemoteStreamCallBack", fn)

    def set_download_callback(self, fn: Optional[Callable[[int, Optional[bytes]], None]]) -> None:
        """fn(type, data): 1 with the 16-byte start reply, 0 with each record body (possibly
        empty), and 0 with None at the end of the download."""
        self._stream("download", "QVP2P_SetDownloadCallback", fn)

    def set_data_callback(self, fn: Optional[Callable[[bytes], None]]) -> None:
        """fn(alarm): alarm pushes, on the alarm push thread."""
        self._data("data", "QVP2P_SetDataCallBack", _lib.DataCallBack, fn)

    def set_hsr_callback(self, fn: Optional[Callable[[bytes], None]]) -> None:
        self._data("hsr", "QVP2P_SetHSRCallBack", _lib.HSRCallBack, fn)

    # ---- settings

    def set_connect_timeout(self, ms: int) -> None:
        check(_call("QVP2P_SetConnectTimeout", self.handle, ms), "QVP2P_SetConnectTimeout")

    def set_reconnect(self, ms: int) -> None:
        """Reconnect interval in ms; 0 turns reconnection off for the next stream start."""
        check(_call("QVP2P_SetReconnect", self.handle, ms), "QVP2P_SetReconnect")

    # ---- configuration and raw commands

    def send_request(self, channel: int, command: int, payload: Buffer = b"") -> int:
        """QVP2P_SendRequest: the bytes sent, header included."""
        b = _buf(payload)
        return check(_call("QVP2P_SendRequest", self.handle, channel, command, b, len(payload)),
                     "QVP2P_SendRequest")

    def set_config(self, command: int, payload: Buffer = b"") -> None:
        b = _buf(payload)
        check(_call("QVP2P_SetConfig", self.handle, command, b, len(payload)), "QVP2P_SetConfig")

    def set_config_ext(self, command: int, request: Buffer, reply_size: int = 4096) -> bytes:
        """QVP2P_SetConfig_Ext: the reply body. A reply longer than reply_size raises BufError."""
        b = _buf(request)
        reply = ctypes.create_string_buffer(max(reply_size, 1))
        n = check(_call("QVP2P_SetConfig_Ext", self.handle, command, b, len(request), reply, reply_size),
                  "QVP2P_SetConfig_Ext")
        if n > reply_size:
            raise RiDizIvoError(-1007, "QVP2P_SetConfig_Ext")
        return reply.raw[:n]

    def get_config(self, command: int, payload: Buffer = b"", size: int = 4096) -> bytes:
        """QVP2P_GetConfig: payload goes out in a buffer of size bytes; returns the reply."""
        if len(payload) > size:
            raise ValueError("payload longer than size")
        buf = ctypes.create_string_buffer(bytes(payload), max(size, 1))
        n = check(_call("QVP2P_GetConfig", self.handle, command, buf, size), "QVP2P_GetConfig")
        return buf.raw[:n]

    def recv_response(self, channel: int, size: int = 4096, timeout_ms: int = 5000) -> bytes:
        buf = ctypes.create_string_buffer(max(size, 1))
        n = check(_call("QVP2P_RecvResponse", self.handle, channel, 0, buf, size, timeout_ms), "QVP2P_RecvResponse")
        return buf.raw[:n]

    def ptz(self, command: int, payload: Buffer) -> None:
        """QVP2P_PtzCtrl: commands 0x8101 and 0x8103."""
        b = _buf(payload)
        check(_call("QVP2P_PtzCtrl", self.handle, command, b, len(payload)), "QVP2P_PtzCtrl")

    def set_video_param(self, stream_value: int) -> None:
        check(_call("QVP2P_SetVideoParam", self.handle, stream_value), "QVP2P_SetVideoParam")

    # ---- live stream and talk

    def start_stream(self, stream_value: int = 1, param: int = 0) -> None:
        check(_call("QVP2P_StartStream", self.handle, stream_value, param), "QVP2P_StartStream")

    def stop_stream(self) -> None:
        check(_call("QVP2P_StopStream", self.handle), "QVP2P_StopStream")

    def live_frames(self, stream_value: int = 1, param: int = 0, maxsize: int = 256,
                    overflow: str = "drop_oldest", audio: bool = True) -> "LiveFrames":
        """An iterator over live frames; see LiveFrames."""
        return LiveFrames(self, stream_value, param, maxsize, overflow, audio)

    def start_voice(self, talk_param: int = 0) -> None:
        check(_call("QVP2P_StartVoice", self.handle, talk_param), "QVP2P_StartVoice")

    def stop_voice(self) -> None:
        check(_call("QVP2P_StopVoice", self.handle), "QVP2P_StopVoice")

    def send_voice_data(self, audio: Buffer, value1: int = 0, value2: int = 0) -> int:
        b = _buf(audio)
        return check(_call("QVP2P_SendVoiceData", self.handle, b, len(audio), value1, value2), "QVP2P_SendVoiceData")

    # ---- recordings

    def pb_search(self, request: Buffer, result_size: int = 1 << 20, ex: bool = False) -> bytes:
        """QVP2P_PBSearch (or Ex): the record data of every packet, headers removed."""
        name = "QVP2P_PBSearchEx" if ex else "QVP2P_PBSearch"
        b = _buf(request)
        out = ctypes.create_string_buffer(result_size)
        n = check(_call(name, self.handle, b, len(request), out, result_size), name)
        return out.raw[:n]

    def start_rplay(self) -> None:
        check(_call("QVP2P_StartRPlay", self.handle), "QVP2P_StartRPlay")

    def stop_rplay(self) -> None:
        check(_call("QVP2P_StopRPlay", self.handle), "QVP2P_StopRPlay")

    def pb_control(self, control: Buffer, ex: bool = False) -> None:
        name = "QVP2P_PBControlEx" if ex else "QVP2P_PBControl"
        b = _buf(control)
        check(_call(name, self.handle, 0, b, len(control)), name)

    def pb_set_pos(self, position: Buffer) -> None:
        b = _buf(position)
        check(_call("QVP2P_PBSetPos", self.handle, 0, b, len(position)), "QVP2P_PBSetPos")

    def rplay_status(self) -> int:
        return check(_call("QVP2P_GetRPlayStatus", self.handle), "QVP2P_GetRPlayStatus")

    def start_download(self, request: Buffer, ex: bool = False) -> None:
        name = "QVP2P_StartDownloadEx" if ex else "QVP2P_StartDownload"
        b = _buf(request)
        check(_call(name, self.handle, 0, b, len(request)), name)

    def download_pause(self) -> None:
        check(_call("QVP2P_DownloadPause", self.handle), "QVP2P_DownloadPause")

    def stop_download(self) -> None:
        check(_call("QVP2P_StopDownload", self.handle), "QVP2P_StopDownload")

    def download_status(self) -> int:
        """-1 failed, 0 broken, 1 running, 2 finished, 3 paused."""
        return int(_call("QVP2P_GetDownloadStatus", self.handle))

    # ---- context save and restore

    def save_context(self) -> _lib.CallbackContext:
        """QVP2P_SaveContext: a copy of the session's callback block."""
        p = ctypes.POINTER(_lib.CallbackContext)()
        r = _call("QVP2P_SaveContext", self.handle, byref(p))
        check(r, "QVP2P_SaveContext")
        if not p:
            raise RiDizIvoError(-1, "QVP2P_SaveContext")
        copy = _lib.CallbackContext()
        ctypes.pointer(copy)[0] = p[0]
        return copy

    def restore_context(self, context: _lib.CallbackContext) -> None:
        """QVP2P_RestoreContext. The callbacks in the block must still be alive: use
        blocks saved from sessions of this process whose Session objects are alive."""
        p = ctypes.pointer(context)
        check(_call("QVP2P_RestoreContext", self.handle, byref(p)), "QVP2P_RestoreContext")
        # The block may hold thunks of another Session: keep them as long as this one.
        self._retired.append(context)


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
    stops the stream and ends iteration. audio=False skips audio frames.
    """

    _END = object()

    def __init__(self, session: Session, stream_value: int, param: int, maxsize: int, overflow: str,
                 audio: bool) -> None:
        if overflow not in ("drop_oldest", "block"):
            raise ValueError("overflow must be 'drop_oldest' or 'block'")
        if maxsize < 1:
            raise ValueError("maxsize must be at least 1")
        self.session = session
        self.overflow = overflow
        self.audio = audio
        self.dropped = 0
        self.description: Optional[StreamDescription] = None
        self._queue: "queue.Queue[Any]" = queue.Queue(maxsize)
        self._closed = threading.Event()
        self._ended = False
        session.set_stream_callback(self._on_stream)
        try:
            session.start_stream(stream_value, param)
        except BaseException:
            session.set_stream_callback(None)
            raise

    def _on_stream(self, kind: int, data: bytes) -> None:
        if self._closed.is_set():
            return
        if kind == DATA_DESCRIPTION:
            self.description = StreamDescription.parse(data)
            return
        frame = Frame.parse(data)
        if not self.audio and frame.is_audio:
            return
        if self.overflow == "block":
            while not self._closed.is_set():
                try:
                    self._queue.put(frame, timeout=0.05)
                    return
                except queue.Full:
                    continue
            return
        while True:
            try:
                self._queue.put_nowait(frame)
                return
            except queue.Full:
                try:
                    self._queue.get_nowait()
                    self.dropped += 1
                except queue.Empty:
                    pass

    def next_frame(self, timeout: Optional[float] = None) -> Frame:
        if self._ended:
            raise StopIteration
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no live frame within {timeout} s") from None
        if item is LiveFrames._END:
            self._ended = True
            raise StopIteration
        return item  # type: ignore[no-any-return]

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        return self.next_frame()

    def close(self) -> None:
        if self._closed.is_set():
            return
        self._closed.set()
        try:
            if not self.session.closed:
                self.session.stop_stream()
                self.session.set_stream_callback(None)
        finally:
            # Room for the end marker: the consumer sees the frames queued before it.
            while True:
                try:
                    self._queue.put_nowait(LiveFrames._END)
                    break
                except queue.Full:
                    try:
                        self._queue.get_nowait()
                    except queue.Empty:
                        pass

    def __enter__(self) -> "LiveFrames":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
