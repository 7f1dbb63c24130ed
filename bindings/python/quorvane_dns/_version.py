"""The project's version, read from where it is written once.

The build backend and the package both ask here: in the source tree the
number comes from the project() line of the top CMakeLists.txt, in an
unpacked sdist from its PKG-INFO, and in an installed wheel from the
metadata the backend wrote.
"""
from __future__ import annotations

import importlib.metadata
import pathlib
import re
from typing import Optional

DIST = "quorvane-dns"
#: bindings/python in the source tree, the top directory of an unpacked sdist.
PACKAGE_ROOT = pathlib.Path(__file__).resolve().parent.parent
_PROJECT_LINE = re.compile(r"^\s*project\(\s*quorvane_dns\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)",
                           re.MULTILINE)
_VERSION_LINE = re.compile(r"^Version:\s*(\S+)\s*$", re.MULTILINE)


def source_version(root: pathlib.Path = PACKAGE_ROOT) -> Optional[str]:
    """The version in the source tree or sdist at root, or None if root is neither."""
    pkg_info = root / "PKG-INFO"
    if pkg_info.is_file():
        found = _VERSION_LINE.search(pkg_info.read_text(encoding="utf-8"))
        return found.group(1) if found else None
    cmake = root.parent.parent / "CMakeLists.txt"
    if (root / "pyproject.toml").is_file() and cmake.is_file():
        found = _PROJECT_LINE.search(cmake.read_text(encoding="utf-8"))
        return found.group(1) if found else None
    return None


def _installed_version() -> Optional[str]:
    """The version of the installed distribution, if this file is the one it installed."""
    try:
        dist = importlib.metadata.distribution(DIST)
    except importlib.metadata.PackageNotFoundError:
        return None
    installed = pathlib.Path(str(dist.locate_file("quorvane_dns/_version.py")))
    if installed.is_file() and installed.resolve() == pathlib.Path(__file__).resolve():
        return dist.version
    return None


def package_version() -> str:
    """This copy of the package's version ("0+unknown" if nothing says it)."""
    return _installed_version() or source_version() or "0+unknown"
