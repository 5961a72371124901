"""Finding the shared library and declaring its exports for ctypes (the 45 of the interface, then the extensions).

ctypes rather than a compiled extension: nothing to build, nothing beyond the
standard library, and the same package runs on any Python 3.9 or later that can
load the library.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import sysconfig
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_int32, c_uint8, c_uint32,
                    c_void_p)
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

INTERFACE_VERSION = 2
# The host initialisation text of PPCS_API that the devices of the built-in
# settings expect; a test compares it with settings/device-settings.json.
DEFAULT_PPCS_INIT_TEXT = "HPAAAAABHNHI"

ENV_LIBRARY = "RIDIZIVO_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAMES = ("RiDizIvo.dll",)
elif sys.platform == "darwin":
    LIBRARY_NAMES = ("libRiDizIvo.dylib",)
else:
    LIBRARY_NAMES = ("libRiDizIvo.so",)

HANDLE = c_void_p

# Callbacks use the C calling convention on every platform.
EventCallBack = CFUNCTYPE(None, c_void_p, c_int32, c_void_p)
StreamCallBack = CFUNCTYPE(None, c_void_p, c_int32, c_void_p, c_uint32, c_void_p)
DataCallBack = CFUNCTYPE(None, c_void_p, c_void_p, c_uint32, c_void_p)
HSRCallBack = CFUNCTYPE(None, c_void_p, c_void_p, c_uint32, c_void_p)
LogCallBack = CFUNCTYPE(None, c_int32, c_char_p, c_void_p)


class UIDServeRecord(Structure):
    _fields_ = [
        ("s32Platform", c_int32),
        ("s32Encrypt", c_int32),
        ("au8Reserved", c_uint8 * 8),
        ("szUidPrefix", c_char * 16),
        ("szServer", c_char * 512),
    ]


class CallbackContext(Structure):
    _fields_ = [
        ("s32ConnectTimeout", ctypes.c_ssize_t),
        ("pEventUser", c_void_p),
        ("pfnEvent", EventCallBack),
        ("pStreamUser", c_void_p),
        ("pfnStream", StreamCallBack),
        ("pDataUser", c_void_p),
        ("pfnData", DataCallBack),
        ("pHSRUser", c_void_p),
        ("pfnHSR", HSRCallBack),
    ]


class StreamHeader(Structure):
    _fields_ = [
        ("u32Flag", c_uint32),
        ("u32Width", c_uint32),
        ("u32Height", c_uint32),
        ("u32AudioType", c_uint32),
    ]


assert ctypes.sizeof(UIDServeRecord) == 544
assert ctypes.sizeof(CallbackContext) == 9 * ctypes.sizeof(c_void_p)
assert ctypes.sizeof(StreamHeader) == 16

_u32 = c_uint32
_i32 = c_int32
_p = c_void_p
_s = c_char_p

# name -> (windows export name, convention, argument types), in the order of
# src/api/exports.txt. Every export returns int32_t, except those in TEXT_RESULTS.
TEXT_RESULTS = frozenset({"QVP2P_GetLibraryVersionText", "QVP2P_GetErrorText"})

EXPORTS: Dict[str, Tuple[str, str, Sequence[Any]]] = {
    "QVP2P_Init": ("QVP2P_Init", "stdcall", (_i32, _s)),
    "QVP2P_DeInit": ("QVP2P_DeInit", "stdcall", ()),
    "QVP2P_Login": ("QVP2P_Login", "stdcall", (POINTER(HANDLE), _s, _s, _s)),
    "QVP2P_Logout": ("QVP2P_Logout", "stdcall", (HANDLE,)),
    "QVP2P_GetNetworkType": ("QVP2P_GetNetworkType", "stdcall", (HANDLE,)),
    "QVP2P_StartStream": ("QVP2P_StartStream", "stdcall", (HANDLE, _i32, _u32)),
    "QVP2P_StopStream": ("QVP2P_StopStream", "stdcall", (HANDLE,)),
    "QVP2P_StartRPlay": ("QVP2P_StartRPlay", "stdcall", (HANDLE,)),
    "QVP2P_StopRPlay": ("QVP2P_StopRPlay", "stdcall", (HANDLE,)),
    "QVP2P_SetEventCallBack": ("QVP2P_SetEventCallBack", "stdcall", (HANDLE, EventCallBack, _p)),
    "QVP2P_SetRemoteEventCallBack": ("QVP2P_SetRemoteEventCallBack", "stdcall", (HANDLE, EventCallBack, _p)),
    "QVP2P_SetStreamCallBack": ("QVP2P_SetStreamCallBack", "stdcall", (HANDLE, StreamCallBack, _p)),
    "QVP2P_SetRemoteStreamCallBack": ("QVP2P_SetRemoteStreamCallBack", "stdcall", (HANDLE, StreamCallBack, _p)),
    "QVP2P_SetDataCallBack": ("QVP2P_SetDataCallBack", "stdcall", (HANDLE, DataCallBack, _p)),
    "QVP2P_SetConnectTimeout": ("QVP2P_SetConnectTimeout", "stdcall", (HANDLE, _i32)),
    "QVP2P_SetReconnect": ("QVP2P_SetReconnect", "stdcall", (HANDLE, _i32)),
    "QVP2P_StartVoice": ("QVP2P_StartVoice", "stdcall", (HANDLE, _u32)),
    "QVP2P_StopVoice": ("QVP2P_StopVoice", "stdcall", (HANDLE,)),
    "QVP2P_SendVoiceData": ("QVP2P_SendVoiceData", "stdcall", (HANDLE, _p, _u32, _u32, _u32)),
    "QVP2P_PBSearch": ("QVP2P_PBSearch", "stdcall", (HANDLE, _p, _u32, _p, _u32)),
    "QVP2P_PBControl": ("QVP2P_PBControl", "stdcall", (HANDLE, _u32, _p, _u32)),
    "QVP2P_GetRPlayStatus": ("QVP2P_GetRPlayStatus", "stdcall", (HANDLE,)),
    "QVP2P_SetVideoParam": ("QVP2P_SetVideoParam", "stdcall", (HANDLE, _u32)),
    "QVP2P_SetConfig": ("QVP2P_SetConfig", "stdcall", (HANDLE, _i32, _p, _i32)),
    "QVP2P_SetConfig_Ext": ("QVP2P_SetConfig_Ext", "stdcall", (HANDLE, _u32, _p, _i32, _p, _u32)),
    "QVP2P_GetConfig": ("QVP2P_GetConfig", "stdcall", (HANDLE, _u32, _p, _u32)),
    "QVP2P_PtzCtrl": ("QVP2P_PtzCtrl", "stdcall", (HANDLE, _i32, _p, _i32)),
    "QVP2P_DownloadPause": ("_QVP2P_DownloadPause@4", "stdcall", (HANDLE,)),
    "QVP2P_EncLogin": ("_QVP2P_EncLogin@20", "stdcall", (POINTER(HANDLE), _s, _s, _s, _i32)),
    "QVP2P_GetDownloadStatus": ("_QVP2P_GetDownloadStatus@4", "stdcall", (HANDLE,)),
    "QVP2P_LocalQueryUIDServe": ("QVP2P_LocalQueryUIDServe", "cdecl", (_s, POINTER(UIDServeRecord))),
    "QVP2P_PBControlEx": ("_QVP2P_PBControlEx@16", "stdcall", (HANDLE, _u32, _p, _u32)),
    "QVP2P_PBSearchEx": ("_QVP2P_PBSearchEx@20", "stdcall", (HANDLE, _p, _u32, _p, _u32)),
    "QVP2P_PBSetPos": ("_QVP2P_PBSetPos@16", "stdcall", (HANDLE, _u32, _p, _u32)),
    "QVP2P_RecvResponse": ("_QVP2P_RecvResponse@24", "stdcall", (HANDLE, _i32, _u32, _p, _u32, _u32)),
    "QVP2P_RemoteQueryUIDServe": ("QVP2P_RemoteQueryUIDServe", "cdecl", (_s, POINTER(UIDServeRecord))),
    "QVP2P_RestoreContext": ("QVP2P_RestoreContext", "cdecl", (HANDLE, POINTER(POINTER(CallbackContext)))),
    "QVP2P_SaveContext": ("QVP2P_SaveContext", "cdecl", (HANDLE, POINTER(POINTER(CallbackContext)))),
    "QVP2P_SendRequest": ("_QVP2P_SendRequest@20", "stdcall", (HANDLE, _i32, _i32, _p, _u32)),
    "QVP2P_SetDownloadCallback": ("_QVP2P_SetDownloadCallback@12", "stdcall", (HANDLE, StreamCallBack, _p)),
    "QVP2P_SetDownloadEventCallback": ("_QVP2P_SetDownloadEventCallback@12", "stdcall",
                                       (HANDLE, EventCallBack, _p)),
    "QVP2P_SetHSRCallBack": ("_QVP2P_SetHSRCallBack@12", "stdcall", (HANDLE, HSRCallBack, _p)),
    "QVP2P_StartDownload": ("_QVP2P_StartDownload@16", "stdcall", (HANDLE, _u32, _p, _u32)),
    "QVP2P_StartDownloadEx": ("_QVP2P_StartDownloadEx@16", "stdcall", (HANDLE, _u32, _p, _u32)),
    "QVP2P_StopDownload": ("_QVP2P_StopDownload@4", "stdcall", (HANDLE,)),
    # Extensions beyond the 45 of the interface.
    "QVP2P_GetLibraryVersion": ("QVP2P_GetLibraryVersion", "stdcall", ()),
    "QVP2P_GetLibraryVersionText": ("QVP2P_GetLibraryVersionText", "stdcall", ()),
    "QVP2P_GetErrorText": ("QVP2P_GetErrorText", "stdcall", (_i32,)),
    "QVP2P_SetLogCallBack": ("QVP2P_SetLogCallBack", "stdcall", (LogCallBack, _i32, _p)),
    "QVP2P_SetStreamControl": ("QVP2P_SetStreamControl", "stdcall", (HANDLE, _i32)),
}


# The pkg-config names of the library's .pc file (the file is ridizivo.pc).
PKG_CONFIG_NAMES = ("ridizivo", "RiDizIvo")
# The library folders of an installation prefix, as CMake's GNUInstallDirs names them.
_PREFIX_LIBDIRS = ("lib", "lib64", "bin")


def pkg_config_libdir() -> Optional[str]:
    """The libdir pkg-config gives for the library's .pc file ($PKG_CONFIG_PATH is
    honoured), or None without pkg-config or the file."""
    exe = shutil.which("pkg-config")
    if exe is None:
        return None
    for name in PKG_CONFIG_NAMES:
        try:
            r = subprocess.run([exe, "--variable=libdir", name], capture_output=True, text=True,
                               timeout=10, check=False)
        except (OSError, subprocess.SubprocessError):
            return None
        out = r.stdout.strip()
        if r.returncode == 0 and out:
            return out
    return None


def prefix_folders() -> List[Path]:
    """The library folders of the prefixes the package may have been installed beside:
    each folder above the package (pip install --prefix P puts it in
    P/lib/pythonX.Y/site-packages), then this interpreter's prefix and base prefix."""
    here = Path(__file__).resolve().parent
    prefixes: List[Path] = list(here.parents)[1:5]
    for p in (sys.prefix, sys.base_prefix):
        prefixes.append(Path(p))
    out: List[Path] = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in prefixes:
        for sub in _PREFIX_LIBDIRS:
            out.append(prefix / sub)
            if multiarch and sub == "lib":
                out.append(prefix / sub / str(multiarch))
    libdir = sysconfig.get_config_var("LIBDIR")
    if libdir:
        out.append(Path(str(libdir)))
    seen: Set[Path] = set()
    unique: List[Path] = []
    for f in out:
        if f not in seen:
            seen.add(f)
            unique.append(f)
    return unique


def candidate_paths() -> List[str]:
    """Where the library is looked for, in order: $RIDIZIVO_LIBRARY, beside the
    package (the package folder and its lib/), the source tree's build folder
    (build/src/api, when the package runs from the tree), pkg-config's libdir of
    ridizivo.pc, the library folders of the installation prefixes around the
    package and the interpreter (see prefix_folders), then the system loader."""
    out: List[str] = []
    env = os.environ.get(ENV_LIBRARY)
    if env:
        out.append(env)
    here = Path(__file__).resolve().parent
    for folder in (here, here / "lib"):
        out.extend(str(folder / n) for n in LIBRARY_NAMES)
    tree = here.parent.parent  # python/ridizivo -> the source tree
    if (tree / "include" / "RiDizIvo.h").is_file():
        out.extend(str(tree / "build" / "src" / "api" / n) for n in LIBRARY_NAMES)
    pc = pkg_config_libdir()
    if pc:
        out.extend(str(Path(pc) / n) for n in LIBRARY_NAMES)
    for folder in prefix_folders():
        out.extend(str(folder / n) for n in LIBRARY_NAMES)
    found = ctypes.util.find_library("RiDizIvo")
    out.append(found if found else LIBRARY_NAMES[0])
    return out


class Library:
    """The loaded library with one declared function per export (plain names)."""

    def __init__(self, path: Optional[str] = None) -> None:
        tried: List[str] = []
        paths = [path] if path else candidate_paths()
        last: Optional[OSError] = None
        self.cdll: Any = None
        for i, p in enumerate(paths):
            # A named file must exist; only the last, bare name goes to the system loader.
            is_last = i == len(paths) - 1 and not path
            if not is_last and not os.path.isfile(p):
                tried.append(p)
                continue
            try:
                self.cdll = ctypes.CDLL(p)
                self.wdll = ctypes.WinDLL(p) if sys.platform == "win32" else self.cdll  # type: ignore[attr-defined]
                self.path = p
                break
            except OSError as e:
                tried.append(p)
                last = e
                if path or env_forced(p):
                    raise
        if self.cdll is None:
            raise OSError(f"RiDizIvo library not found (tried: {', '.join(tried)}); "
                          f"set {ENV_LIBRARY} to its path") from last
        self.functions: Dict[str, Any] = {}
        for name, (export, convention, argtypes) in EXPORTS.items():
            dll = self.wdll if convention == "stdcall" else self.cdll
            try:
                fn = getattr(dll, export)
            except AttributeError:
                fn = getattr(dll, name)
            fn.argtypes = list(argtypes)
            fn.restype = c_char_p if name in TEXT_RESULTS else c_int32
            self.functions[name] = fn
            setattr(self, name, fn)

    def __getattr__(self, name: str) -> Any:  # for type checkers: every export is an attribute
        raise AttributeError(name)


def env_forced(p: str) -> bool:
    return os.environ.get(ENV_LIBRARY) == p


_lock = threading.Lock()
_library: Optional[Library] = None


def load(path: Optional[str] = None) -> Library:
    """Loads the library once per process (path only matters on the first call)."""
    global _library
    with _lock:
        if _library is None:
            _library = Library(path)
        return _library
