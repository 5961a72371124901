"""The package's public surface: names, exception classes, docstrings, types."""

from __future__ import annotations

import enum
import inspect
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import ridizivo
from ridizivo import core, errors, library, records

PACKAGE = Path(ridizivo.__file__).resolve().parent


def test_every_code_has_its_own_written_out_class() -> None:
    assert issubclass(errors.ErrorCode, enum.IntEnum)
    for info in errors.ERROR_TABLE:
        code = errors.ErrorCode[info.name]
        assert code == info.code
        cls = errors.error_class(info.code)
        assert cls is not ridizivo.RiDizIvoError and issubclass(cls, ridizivo.RiDizIvoError)
        assert cls.__module__ == "ridizivo.errors" and cls.default_code == code
        # Written out in the module, not made at run time: mypy sees each one.
        assert f"class {cls.__name__}(RiDizIvoError):" in inspect.getsource(errors)
        assert getattr(ridizivo, cls.__name__) is cls and cls.__name__ in ridizivo.__all__
        e = cls("QVP2P_X")
        assert (e.code, e.name, e.function, e.error_code) == (info.code, info.name, "QVP2P_X", code)
    assert len({errors.error_class(i.code) for i in errors.ERROR_TABLE}) == len(errors.ERROR_TABLE)
    # The builtin's name is kept clear of; a code outside the table has the base class.
    assert ridizivo.DeviceTimeoutError is not TimeoutError
    assert errors.error_class(-1) is ridizivo.RiDizIvoError
    assert ridizivo.RiDizIvoError(-3).error_code is None
    with pytest.raises(TypeError):
        ridizivo.ParamError("a", "b")  # type: ignore[arg-type]


def public_objects() -> list[tuple[str, object]]:
    out: list[tuple[str, object]] = []
    for name in ridizivo.__all__:
        obj = getattr(ridizivo, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            out.append((name, obj))
            if inspect.isclass(obj) and obj.__module__.startswith("ridizivo"):
                for attr, member in vars(obj).items():
                    if attr.startswith("_") or not (inspect.isfunction(member) or isinstance(member, (property, staticmethod, classmethod))):
                        continue
                    out.append((f"{name}.{attr}", member))
    for mod in (records, library):
        for attr, member in vars(mod).items():
            if not attr.startswith("_") and (inspect.isfunction(member) or inspect.isclass(member)) \
                    and member.__module__ == mod.__name__:
                out.append((f"{mod.__name__}.{attr}", member))
    return out


def test_every_public_name_is_listed_and_documented() -> None:
    assert len(set(ridizivo.__all__)) == len(ridizivo.__all__)
    for name in ridizivo.__all__:
        assert hasattr(ridizivo, name), name
    missing = []
    for name, obj in public_objects():
        target = obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj
        if isinstance(target, property):
            target = target.fget
        doc = (inspect.getdoc(target) or "").strip()
        # A dataclass's generated text (its signature) is no docstring.
        if not doc or doc.startswith(getattr(target, "__name__", "?") + "("):
            missing.append(name)
    assert not missing, f"no docstring: {missing}"
    # The old ways in keep working.
    assert ridizivo.check(5) == 5 and errors.error_name(-1019) == "QVP2P_ERROR_PASSWORD"
    assert core.LiveFrames is ridizivo.LiveFrames and ridizivo.errors.PasswordError is ridizivo.PasswordError


def test_mypy_strict_is_clean() -> None:
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("mypy is not installed (Debian: python3-mypy)")
    cache = Path(__import__("tempfile").mkdtemp(prefix="rdz-mypy-"))
    try:
        r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), str(PACKAGE)],
                           capture_output=True, text=True, timeout=300)
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Success" in r.stdout
