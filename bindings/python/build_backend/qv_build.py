"""A minimal PEP 517 build backend for this pure-Python package.

It writes the wheel (and the sdist) with the standard library alone, so that
``pip install ./bindings/python`` works on a machine without network access
and without setuptools in the build environment.
"""
import base64
import hashlib
import io
import os
import pathlib
import runpy
import tarfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME = "quorvane_dns"
DIST = "quorvane-dns"


def _version_reader():
    # The package's own reader of the project version, run from its path: the
    # backend runs before the package is importable.
    return runpy.run_path(str(ROOT / NAME / "_version.py"))["source_version"]


VERSION = _version_reader()(ROOT)
if VERSION is None:
    raise RuntimeError(f"no project version found above {ROOT} (CMakeLists.txt or PKG-INFO)")
SUMMARY = "Python binding (ctypes) of libquorvane_dns, an embedded DNS server for one zone"
TAG = "py3-none-any"


def _metadata():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return (f"Metadata-Version: 2.1\nName: {DIST}\nVersion: {VERSION}\nSummary: {SUMMARY}\n"
            "License: MIT\nRequires-Python: >=3.9\n"
            "Description-Content-Type: text/markdown\n\n" + readme)


def _package_files():
    # py.typed marks the package as typed (PEP 561).
    return sorted(p for p in (ROOT / NAME).rglob("*")
                  if p.is_file() and (p.suffix == ".py" or p.name == "py.typed")
                  and "__pycache__" not in p.parts)


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    entries = [(p.relative_to(ROOT).as_posix(), p.read_bytes()) for p in _package_files()]
    return _write_wheel(wheel_directory, entries)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """PEP 660: ``pip install -e`` runs the package from the source tree.

    The wheel holds a finder that maps the one name quorvane_dns to this
    tree, and a .pth file that installs it. A .pth naming the directory
    itself would also make its other entries (tests, build_backend)
    importable as top-level packages.
    """
    finder = f"__editable___{NAME}_finder"
    pth = f"import {finder}\n".encode()
    return _write_wheel(wheel_directory, [
        (f"{finder}.py", _editable_finder(ROOT / NAME).encode()),
        (f"__editable__.{NAME}.pth", pth)])


def _editable_finder(package_dir):
    return f'''"""Imports {NAME} from its source tree (written by pip install -e)."""
import importlib.abc
import importlib.util
import sys

_NAME = {NAME!r}
_SOURCE = {str(package_dir)!r}


class _EditableFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname != _NAME:
            return None
        return importlib.util.spec_from_file_location(
            _NAME, _SOURCE + "/__init__.py", submodule_search_locations=[_SOURCE])


if not any(type(f).__name__ == "_EditableFinder" for f in sys.meta_path):
    sys.meta_path.append(_EditableFinder())
'''


def _write_wheel(wheel_directory, entries):
    dist_info = f"{NAME}-{VERSION}.dist-info"
    filename = f"{NAME}-{VERSION}-{TAG}.whl"
    entries = list(entries)
    entries.append((f"{dist_info}/METADATA", _metadata().encode()))
    entries.append((f"{dist_info}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: qv_build\nRoot-Is-Purelib: true\n"
        f"Tag: {TAG}\n").encode()))
    license_file = ROOT.parent.parent / "LICENSE"
    if license_file.is_file():
        entries.append((f"{dist_info}/LICENSE", license_file.read_bytes()))
    record = [_record_line(name, data) for name, data in entries]
    record.append(f"{dist_info}/RECORD,,")
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            wheel.writestr(zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0)), data)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    base = f"{DIST}-{VERSION}"
    filename = f"{base}.tar.gz"
    files = [*_package_files(), ROOT / "pyproject.toml", ROOT / "README.md",
             ROOT / "build_backend" / "qv_build.py"]
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for path in files:
            sdist.add(path, arcname=f"{base}/{path.relative_to(ROOT).as_posix()}")
        info = _metadata().encode()
        member = tarfile.TarInfo(f"{base}/PKG-INFO")
        member.size = len(info)
        sdist.addfile(member, io.BytesIO(info))
    return filename
