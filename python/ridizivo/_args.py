"""Checks of the arguments that go to the library's fixed-width C types.

ctypes converts silently: an integer too wide for a 32-bit parameter loses its
upper bits (2**40 arrives as 0), and a text is cut at its first NUL byte. Every
value is therefore checked here first; a wrong type raises TypeError, a value
out of range (or a text with a NUL) ValueError, and nothing reaches the library.
"""

from __future__ import annotations

import ctypes
import operator
from typing import Any, Optional, Tuple

I32_MIN = -(1 << 31)
I32_MAX = (1 << 31) - 1
U32_MAX = (1 << 32) - 1
POINTER_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1


def integer(name: str, value: Any, low: int, high: int) -> int:
    """value as an int within [low, high]."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {v}")
    return v


def i32(name: str, value: Any, low: int = I32_MIN) -> int:
    return integer(name, value, low, I32_MAX)


def u32(name: str, value: Any, low: int = 0) -> int:
    return integer(name, value, low, U32_MAX)


def text(name: str, value: Any) -> bytes:
    """A str (sent as UTF-8) or bytes without NUL, as the bytes the library gets."""
    if isinstance(value, str):
        data = value.encode()
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{name} must not contain a NUL character")
    return data


def buffer(name: str, value: Any, limit: int = U32_MAX) -> Tuple[Optional[Any], int]:
    """A bytes-like value as a C buffer holding a copy (None when empty) and its length
    in bytes. The caller keeps the buffer until the call returned."""
    if isinstance(value, str):
        raise TypeError(f"{name} must be bytes-like, not str")
    try:
        data = memoryview(value).tobytes()
    except TypeError:
        raise TypeError(f"{name} must be bytes-like, not {type(value).__name__}") from None
    if len(data) > limit:
        raise ValueError(f"{name} is {len(data)} bytes, more than the {limit} the call takes")
    if not data:
        return None, 0
    return ctypes.create_string_buffer(data, len(data)), len(data)


def callback(name: str, fn: Any) -> None:
    """None (no callback) or a callable."""
    if fn is not None and not callable(fn):
        raise TypeError(f"{name} must be callable or None, not {type(fn).__name__}")
