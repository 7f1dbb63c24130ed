"""The outside programs of the tests, benchmarks and scripts come from one list.

scripts/programs.txt names each with its Debian package; programs.program() in
Python and `programs` in the shell (scripts/programs.sh) refuse a name that is
not on it, installed or not, and name the package of a listed one that is
missing. A scan of the tree finds programs run past them: a literal program
in a subprocess call or an argument list, shutil.which, a path under a bin
directory, and in shell scripts a listed program run without its declaration.
"""
import ast
import functools
import os
import pathlib
import re
import subprocess

import pytest

import programs

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHELL_LIB = ROOT / "scripts" / "programs.sh"

LIST = """\
# a list of the same form
sh          dash            tests  the shell
qv-absent   qv-absent-pkg   bench  a program no machine has
-           libqv-dev       tests  a library
"""

# (name, what both functions give): a path, or words of the refusal.
CASES = [
    ("sh", None),
    ("ls", "ls is not in"),        # installed everywhere, but not on the list
    ("-", "- is not in"),          # the mark of a row that is no program
    ("qv-absent", "qv-absent is not installed: scripts/setup.sh --bench installs it "
                  "(Debian package qv-absent-pkg)"),
]


BASH = programs.program("bash")


def in_bash(script, *args):
    return subprocess.run([BASH, "-c", f'. "{SHELL_LIB}"; {script}', "-", *args],
                          capture_output=True, text=True, timeout=30)


@pytest.fixture
def short_list(tmp_path, monkeypatch):
    """programs.txt replaced by LIST; returns the shell's `programs` under the same list."""
    path = tmp_path / "programs.txt"
    path.write_text(LIST)
    shell = functools.partial(in_bash, f'programs_list="{path}"; programs "$1" && type -P "$1"')
    monkeypatch.setattr(programs, "LIST", path)
    return shell


@pytest.mark.parametrize("name,refusal", CASES)
def test_python_and_shell_give_a_listed_program_and_refuse_the_rest(short_list, name, refusal):
    shell = short_list(name)
    if refusal is None:
        path = programs.program(name)
        assert os.access(path, os.X_OK) and os.path.basename(path) == name
        assert shell.returncode == 0 and shell.stdout.strip() == path, shell.stderr
    else:
        with pytest.raises(programs.ProgramError, match=re.escape(refusal)):
            programs.program(name)
        assert shell.returncode != 0 and refusal in shell.stderr, shell.stderr


def test_list_names_each_program_once_with_package_and_stage(tmp_path, monkeypatch):
    assert "kdig" in programs.listed() and "lintian" in programs.listed()
    for bad, words in [("dig bind9-dnsutils tests\ndig bind9-dnsutils bench\n", "named twice"),
                       ("dig bind9-dnsutils\n", "not 'program package"),
                       ("dig bind9-dnsutils always\n", "not 'program package")]:
        path = tmp_path / "programs.txt"
        path.write_text(bad)
        monkeypatch.setattr(programs, "LIST", path)
        with pytest.raises(programs.ProgramError, match=words):
            programs.listed()


def test_setup_installs_every_package_of_the_list():
    out = in_bash("stage_packages tests; echo; stage_packages bench")
    tests, bench = (set(part.split()) for part in out.stdout.split("\n\n"))
    assert {"knot-dnsutils", "lintian", "libgtest-dev"} <= tests and "dnsperf" not in tests
    assert tests < bench and "dnsperf" in bench


# ---------------------------------------------------------------------------
# The tree: no program is run past the list
# ---------------------------------------------------------------------------
BIN_PATH = re.compile(r"^/(usr/)?(local/)?s?bin/\S")
SPAWNERS = {"run", "Popen", "call", "check_call", "check_output", "system", "popen",
            "execv", "execvp", "execve", "execl", "execlp", "spawnv", "spawnvp"}
OPTION = re.compile(r"^[-+@]")


def python_files():
    for top in ("tests", "bench", "bindings/python/tests"):
        yield from (ROOT / top).rglob("*.py")


def shell_files():
    for top in ("scripts", "bench", "tests"):
        yield from (ROOT / top).rglob("*.sh")
    yield ROOT / ".ci" / "run"


def text(node):
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def python_findings(tree, listed):
    """(line, what) for each program the module runs other than through program()."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and node.attr == "which":
            yield node.lineno, "shutil.which"
        elif text(node) is not None and BIN_PATH.match(text(node)):
            yield node.lineno, f"the path {text(node)}"
        elif isinstance(node, ast.Call) and node.args:
            callee = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(
                node.func, "id", "")
            first = node.args[0]
            if callee in SPAWNERS and isinstance(getattr(node.func, "value", None), ast.Name) \
                    and node.func.value.id in ("subprocess", "os"):
                argv0 = first.elts[0] if isinstance(first, (ast.List, ast.Tuple)) and \
                    first.elts else first
                if text(argv0) is not None or isinstance(argv0, ast.JoinedStr):
                    yield node.lineno, f"{callee} of a literal program"
            elif callee != "program" and text(first) in listed:
                yield node.lineno, f"{callee}({text(first)!r})"
        elif isinstance(node, (ast.List, ast.Tuple)) and len(node.elts) >= 2 \
                and text(node.elts[0]) in listed:
            second = node.elts[1]
            if isinstance(second, ast.JoinedStr) or OPTION.match(text(second) or ""):
                yield node.lineno, f"the argument list of {text(node.elts[0])}"


def shell_code(lines):
    """(number, line) of the lines a shell script runs: no comments, no here-documents,
    a line continued with a backslash joined to the next."""
    ending, held = None, None
    for number, line in enumerate(lines, 1):
        if ending is not None:
            if line.strip() == ending:
                ending = None
            continue
        heredoc = re.search(r"<<-?\s*['\"]?(\w+)['\"]?", line)
        if heredoc:
            ending = heredoc.group(1)
        if number == 1 and line.startswith("#!"):
            continue
        code = re.sub(r"(^|\s)#.*$", "", line)
        if held is not None:
            number, code = held[0], held[1] + " " + code
            held = None
        if code.endswith("\\"):
            held = (number, code[:-1])
        elif code.strip():
            yield number, code


# Where a command starts: the start of a line, after an operator, $( or a keyword.
COMMAND = re.compile(r"(?:^|[;&|`{]|(?<!=)\(|\$\(|(?:\b(?:then|do|else|exec|time|if|while|until)"
                     r"|!)\s)\s*\"?(/(?:usr/)?(?:local/)?s?bin/)?([\w.+-]+)(?=[\s;)|&\"]|$)")
# The shell's own toolbox, which scripts/programs.txt leaves out.
TOOLBOX_PACKAGES = ("bash", "coreutils", "grep", "sed", "findutils", "diffutils", "gzip", "tar",
                    "mawk", "debianutils", "procps")


@functools.lru_cache(maxsize=None)
def toolbox():
    """Names a shell script may run without declaring them: builtins, keywords and
    the toolbox packages' programs."""
    words = in_bash("compgen -b -k").stdout.split()
    files = subprocess.run([programs.program("dpkg-query"), "-L", *TOOLBOX_PACKAGES],
                           capture_output=True, text=True, timeout=60).stdout.split()
    return frozenset(words + [os.path.basename(f) for f in files if "/bin/" in f] + ["awk"])


def installed(word):
    return any(os.access(os.path.join(d, word), os.X_OK) for d in programs.DEBIAN_DIRS)


def shell_findings(lines, listed, known=frozenset()):
    """(line, what) for each program the script runs without declaring it; known: the
    names it may run undeclared (the toolbox)."""
    code = list(shell_code(lines))
    declared = {word for _, line in code if re.match(r"\s*programs\s", line)
                for word in line.split()[1:]}
    functions = {m.group(1) for _, line in code
                 for m in [re.match(r"\s*([\w-]+)\s*\(\)", line)] if m}
    for number, line in code:
        for match in COMMAND.finditer(line):
            directory, word = match.groups()
            if directory:
                yield number, f"{directory}{word} by its path"
            elif word in declared or word in functions or word in known:
                continue
            elif word in listed:
                yield number, f"{word} without `programs {word}`"
            elif installed(word):
                yield number, f"{word}, which scripts/programs.txt does not name"


def test_no_program_is_run_past_the_list():
    listed = set(programs.listed())
    found = []
    for path in python_files():
        tree = ast.parse(path.read_text(), str(path))
        found += [f"{path.relative_to(ROOT)}:{n}: {what}"
                  for n, what in python_findings(tree, listed)]
    for path in shell_files():
        lines = path.read_text().splitlines()
        found += [f"{path.relative_to(ROOT)}:{n}: {what}"
                  for n, what in shell_findings(lines, listed, toolbox())]
    assert not found, "run these through programs.program() / `programs`:\n" + "\n".join(found)


def test_the_scan_finds_each_way_round_the_list():
    listed = {"dig", "nsd", "cmake"}
    python = """
import shutil, subprocess
subprocess.run(["ss", "-l"])
subprocess.Popen("nsd")
shutil.which("dig")
run("cmake", "--build", "b")
argv = ["dig", f"@{address}", "-p", "53"]
nsd = "/usr/sbin/nsd"
ok = [program("dig"), "-p", "53"]
kinds = [("nsd", "ours"), ("dig", "theirs")]
"""
    lines = [n for n, _ in python_findings(ast.parse(python), listed)]
    assert sorted(set(lines)) == [3, 4, 5, 6, 7, 8]
    shell = """#!/usr/bin/env bash
# cmake in a comment
programs dig
dig @127.0.0.1 www.test
x=$(cmake --version)
[ -x /usr/sbin/nsd ] && nsd -d
echo "nsd is a server"
/usr/bin/python3 - <<PY
nsd = 1
PY
for s in nsd knot; do :; done
servers=(nsd knot)
cmake \\
  --build b; make -C b
""".splitlines()
    assert [n for n, _ in shell_findings(shell, listed, {"echo", "for", "do"})] == [
        5, 6, 8, 13, 13]
