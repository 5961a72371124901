"""The package's tables against the tree's header, export list and settings."""

from __future__ import annotations

import ctypes
import json
import re
import struct

import pytest

import ridizivo
from ridizivo import _lib, errors
from simenv import TREE

HEADER = TREE / "include" / "RiDizIvo.h"


def header_error_map() -> list[tuple[int, str, str]]:
    text = HEADER.read_text()
    block = re.search(r"#define QVP2P_ERROR_MAP\(XX\)(.*?)\n\s*\n", text, re.S)
    assert block, "QVP2P_ERROR_MAP not found"
    return [(int(c), n, m) for c, n, m in re.findall(r'XX\((-?\d+),\s*(\w+),\s*"([^"]*)"\)', block.group(1))]


def test_error_table_matches_header() -> None:
    from_header = header_error_map()
    assert len(from_header) == 23
    assert [tuple(e) for e in errors.ERROR_TABLE] == from_header


def header_prototypes() -> dict[str, int]:
    """Export name -> number of arguments, from the header's declarations."""
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    out = {}
    for name, args in re.findall(r"QVP2P_API(?:_CDECL)?\((?:int32_t|const char \*)\)\s+(QVP2P_\w+)\(([^)]*)\)", text):
        args = args.strip()
        out[name] = 0 if args in ("", "void") else args.count(",") + 1
    return out


def exports_txt() -> list[list[str]]:
    rows = []
    for line in (TREE / "src" / "api" / "exports.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            rows.append(line.split())
    return rows


def test_every_export_is_declared_as_the_table_and_header_say() -> None:
    rows = exports_txt()
    protos = header_prototypes()
    # The 45 exports of the design, then the extensions after them.
    assert [int(r[0]) for r in rows] == list(range(1, len(rows) + 1))
    assert len(rows) >= 45 and len(protos) == len(rows)
    assert [r[1] for r in rows] == list(_lib.EXPORTS)
    for _ordinal, name, win_name, convention, arg_bytes, _defined in rows:
        export, conv, argtypes = _lib.EXPORTS[name]
        assert (export, conv) == (win_name, convention), name
        # Every argument is one 32-bit word on the 32-bit build.
        assert len(argtypes) * 4 == int(arg_bytes), name
        assert len(argtypes) == protos[name], name


def test_every_export_resolves_in_the_built_library() -> None:
    lib = ridizivo.load()
    assert sorted(lib.functions) == sorted(_lib.EXPORTS)
    for name, fn in lib.functions.items():
        assert ctypes.cast(fn, ctypes.c_void_p).value, name


def test_default_ppcs_text_is_the_settings_one() -> None:
    settings = json.loads((TREE / "settings" / "device-settings.json").read_text())
    assert _lib.DEFAULT_PPCS_INIT_TEXT == settings["p2p"]["ppcs_host_default_text"]


@pytest.mark.parametrize("code,cls,name", [
    (-1019, "PasswordError", "PASSWORD"),
    (-1001, "ParamError", "PARAM"),
    (-1008, "DeviceTimeoutError", "TIMEOUT"),
    (-1021, "ConnectRejectError", "CONNECT_REJECT"),
])
def test_exceptions_carry_code_name_and_message(code: int, cls: str, name: str) -> None:
    with pytest.raises(ridizivo.RiDizIvoError) as e:
        errors.check(code, "QVP2P_X")
    assert type(e.value).__name__ == cls and getattr(ridizivo, cls) is type(e.value)
    assert (e.value.code, e.value.name, e.value.function) == (code, name, "QVP2P_X")
    assert e.value.message == errors.BY_CODE[code].message
    assert f"QVP2P_ERROR_{name}" in str(e.value)


def test_codes_outside_the_table_stay_generic() -> None:
    with pytest.raises(ridizivo.RiDizIvoError) as e:
        errors.check(-1, "QVP2P_DeInit")
    assert type(e.value) is ridizivo.RiDizIvoError and e.value.code == -1
    assert errors.check(7) == 7


def test_frame_header_fields() -> None:
    body = b"abcdefgh"
    data = struct.pack("<IIII", ridizivo.FLAG_VIDEO, len(body), 1234, 1) + body + b"tail"
    f = ridizivo.Frame.parse(data)
    assert (f.flag, f.length, f.time_stamp, f.frame_type) == (ridizivo.FLAG_VIDEO, 8, 1234, 1)
    assert f.payload == body and f.is_video and f.is_key and not f.is_audio
    short = ridizivo.Frame.parse(b"\x01\x02")
    assert short.length == 0 and short.payload == b""
