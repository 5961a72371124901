"""A PEP 517 / PEP 660 build backend for this pure-Python package, standard library only.

It reads the name, version and Python requirement from pyproject.toml and zips the
package folder into a wheel; the sdist is the folder itself.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "ridizivo"


def _project() -> Dict[str, str]:
    """The few [project] keys this backend needs (a small reader: tomllib is 3.11+)."""
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.S | re.M)
    if not section:
        raise RuntimeError("pyproject.toml has no [project] table")
    out: Dict[str, str] = {}
    for key in ("name", "version", "description", "requires-python"):
        m = re.search(rf'^{re.escape(key)}\s*=\s*"([^"]*)"', section.group(1), re.M)
        if m:
            out[key] = m.group(1)
    return out


def _metadata() -> str:
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}"]
    if "description" in p:
        lines.append(f"Summary: {p['description']}")
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    readme = ROOT / "README.md"
    lines.append("Description-Content-Type: text/markdown")
    body = readme.read_text(encoding="utf-8") if readme.is_file() else ""
    return "\n".join(lines) + "\n\n" + body


def _dist(p: Optional[Dict[str, str]] = None) -> Tuple[str, str]:
    p = p or _project()
    return p["name"].replace("-", "_"), p["version"]


def _wheel_text() -> str:
    return "Wheel-Version: 1.0\nGenerator: ridizivo_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _package_files() -> List[Tuple[str, bytes]]:
    files: List[Tuple[str, bytes]] = []
    for path in sorted((ROOT / PACKAGE).rglob("*")):
        if path.is_dir() or "__pycache__" in path.parts or path.suffix in (".pyc", ".pyo"):
            continue
        files.append((path.relative_to(ROOT).as_posix(), path.read_bytes()))
    return files


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    name, version = _dist()
    info = f"{name}-{version}.dist-info"
    wheel_name = f"{name}-{version}-py3-none-any.whl"
    entries = list(files) + [(f"{info}/METADATA", _metadata().encode()), (f"{info}/WHEEL", _wheel_text().encode())]
    record = [_record_line(n, d) for n, d in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in entries:
            zi = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            zi.external_attr = 0o644 << 16
            z.writestr(zi, d, zipfile.ZIP_DEFLATED)
    return wheel_name


# ---- PEP 517 hooks

def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version = _dist()
    info = f"{name}-{version}.dist-info"
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    Path(metadata_directory, info, "METADATA").write_text(_metadata(), encoding="utf-8")
    Path(metadata_directory, info, "WHEEL").write_text(_wheel_text(), encoding="utf-8")
    return info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A .pth file that puts this folder on sys.path.
    name, _ = _dist()
    return _write_wheel(wheel_directory, [(f"{name}.pth", (str(ROOT) + "\n").encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version = _dist()
    base = f"{name}-{version}"
    out = os.path.join(sdist_directory, f"{base}.tar.gz")
    with tarfile.open(out, "w:gz") as tar:
        for rel in ["pyproject.toml", "README.md", "_build/ridizivo_build.py"]:
            if (ROOT / rel).is_file():
                tar.add(str(ROOT / rel), arcname=f"{base}/{rel}")
        for rel, data in _package_files():
            ti = tarfile.TarInfo(f"{base}/{rel}")
            ti.size = len(data)
            tar.addfile(ti, io.BytesIO(data))
        meta = _metadata().encode()
        ti = tarfile.TarInfo(f"{base}/PKG-INFO")
        ti.size = len(meta)
        tar.addfile(ti, io.BytesIO(meta))
    return os.path.basename(out)
