"""The path of every outside program the tests and benchmarks run, from one list.

scripts/programs.txt names each such program once, with the Debian package
that holds it. program() refuses a name that is not on the list, whether or
not it is installed here, so a test cannot come to depend on a program that
scripts/setup.sh does not install; a listed program that is missing fails
with the package that brings it.
"""
import os
import pathlib

LIST = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "programs.txt"
# Where Debian packages put programs, looked at before $PATH, so that a test
# runs the packaged program (with its Python modules, say) and not another
# copy earlier on $PATH; /usr/sbin is often missing from a user's $PATH.
DEBIAN_DIRS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")


class ProgramError(RuntimeError):
    pass


def listed():
    """{program: (package, stage)} as scripts/programs.txt names them."""
    found = {}
    for number, line in enumerate(LIST.read_text().splitlines(), 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) < 3 or fields[2] not in ("tests", "bench"):
            raise ProgramError(f"{LIST}:{number}: not 'program package tests|bench': {line}")
        if fields[0] != "-":
            if fields[0] in found:
                raise ProgramError(f"{LIST}:{number}: {fields[0]} is named twice")
            found[fields[0]] = (fields[1], fields[2])
    return found


def program(name, search=None):
    """The path of the listed program name. ProgramError when name is not on the
    list, or when it is missing here (with the package that holds it)."""
    programs = listed()
    if name not in programs:
        raise ProgramError(f"{name} is not in {LIST}: add it there with its Debian package, "
                           "so that scripts/setup.sh installs it")
    package, stage = programs[name]
    if search is None:
        search = [*DEBIAN_DIRS, *os.environ.get("PATH", "").split(os.pathsep)]
    for directory in search:
        path = os.path.join(directory, name)
        if directory and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    setup = "scripts/setup.sh --bench" if stage == "bench" else "scripts/setup.sh"
    raise ProgramError(f"{name} is not installed: {setup} installs it (Debian package {package})")
