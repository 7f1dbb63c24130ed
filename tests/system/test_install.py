"""The installed tree as a host author meets it: `cmake --install` into a temporary
prefix lays out the versioned library with its SONAME links, the header, the
pkg-config and CMake package files, quorvane-dnsd and quorvane-dnsctl, the
compressed man pages, the systemd unit and the zone file of the daemon;
examples/host.c builds against that tree through pkg-config and through
find_package, runs, and answers dig while it serves; the uninstall target
takes it all away again but the operator's zone file."""
import ast
import json
import os
import pathlib
import re
import subprocess

import pytest

import qvhost
from programs import program

SOURCE = pathlib.Path(os.environ["QV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["QV_BUILD_DIR"])
DOMAIN = "example.test"

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("QV_PRELOAD")),
    reason="the sanitizer build's library needs its runtime preloaded into every host")


def run(*cmd, **kw):
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=300,
                          env=qvhost.child_env(**kw.pop("env", {})), **kw)
    assert done.returncode == 0, f"{cmd}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    run(program("cmake"), "--install", BUILD, "--prefix", root)
    return root


def libdir(prefix):
    (pc,) = prefix.glob("**/pkgconfig/quorvane-dns.pc")
    return pc.parent.parent


def test_install_lays_out_the_library_and_its_files(prefix):
    lib = libdir(prefix)
    real = lib / f"libquorvane_dns.so.{qvhost.VERSION}"
    assert real.is_file() and not real.is_symlink()
    assert os.readlink(lib / "libquorvane_dns.so.1") == real.name
    assert os.readlink(lib / "libquorvane_dns.so") == "libquorvane_dns.so.1"
    assert re.search(r"SONAME\s+libquorvane_dns\.so\.1\n", run(program("objdump"), "-p", real))
    for path in ["include/quorvane_dns.h", "sbin/quorvane-dnsd", "sbin/quorvane-dnsctl",
                 "share/man/man8/quorvane-dnsd.8.gz", "share/man/man8/quorvane-dnsctl.8.gz",
                 "share/man/man3/quorvane_dns.3.gz",
                 "lib/systemd/system/quorvane-dnsd.service", "etc/quorvane-dns/zones.conf",
                 "share/doc/quorvane-dns/examples/host.c", "share/doc/quorvane-dns/LICENSE"]:
        assert (prefix / path).is_file(), path
    # The zone file as installed is all comments: the daemon serves it as an
    # empty zone, and --check finds nothing.
    zone = prefix / "etc/quorvane-dns/zones.conf"
    assert all(line.startswith("#") or not line.strip() for line in zone.read_text().splitlines())
    run(prefix / "sbin" / "quorvane-dnsd", "--check", zone)
    cmake_dir = lib / "cmake" / "quorvane-dns"
    for name in ("quorvane-dns-config.cmake", "quorvane-dns-config-version.cmake",
                 "quorvane-dns-targets.cmake"):
        assert (cmake_dir / name).is_file(), name
    unit = (prefix / "lib/systemd/system/quorvane-dnsd.service").read_text()
    for line in ["Type=notify", "ExecReload=/bin/kill -HUP $MAINPID", "After=network-online.target",
                 "Wants=network-online.target", "SystemCallFilter=@system-service",
                 # A bad option or value (exit 2) is not restarted in a loop.
                 "RestartPreventExitStatus=2"]:
        assert line in unit.splitlines(), line
    assert re.search(r"ExecStart=/\S+/quorvane-dnsd --zone-file /\S+/quorvane-dns/zones.conf .*"
                     r"--freebind", unit)
    version = run(prefix / "sbin" / "quorvane-dnsd", "--version")
    assert version.startswith(f"quorvane-dnsd {qvhost.VERSION} ")
    assert "usage: quorvane-dnsctl" in run(prefix / "sbin" / "quorvane-dnsctl", "--help")


def test_version_file_accepts_the_same_major_version_only(prefix, tmp_path):
    version_file = libdir(prefix) / "cmake" / "quorvane-dns" / "quorvane-dns-config-version.cmake"
    script = tmp_path / "ask.cmake"
    script.write_text(f"""
include("{version_file}")
message(STATUS "${{PACKAGE_FIND_VERSION}} compatible=${{PACKAGE_VERSION_COMPATIBLE}}")
""")
    major, minor = (int(part) for part in qvhost.VERSION.split(".")[:2])
    cases = [(f"{major}", "TRUE"), (f"{major}.0", "TRUE"), (qvhost.VERSION, "TRUE"),
             (f"{major}.{minor + 1}", "FALSE"), (f"{major + 1}", "FALSE")]
    if major > 0:
        cases.append((f"{major - 1}.9", "FALSE"))
    for wanted, compatible in cases:
        major, _, rest = wanted.partition(".")
        out = run(program("cmake"), f"-DPACKAGE_FIND_VERSION={wanted}",
                  f"-DPACKAGE_FIND_VERSION_MAJOR={major}", "-P", script)
        assert f"{wanted} compatible={compatible}" in out, (wanted, out)


def test_installed_header_compiles_as_strict_c_and_cpp(prefix, tmp_path):
    include = prefix / "include"
    source = tmp_path / "use.c"
    source.write_text("#include <quorvane_dns.h>\n"
                      "int main(void) { return dns_server_status() + QUORVANE_DNS_VERSION_MAJOR; }\n")
    for compiler, language in [(program("cc"), ["-std=c99"]),
                               (program("c++"), ["-std=c++11", "-x", "c++"])]:
        run(compiler, *language, "-Wall", "-Wextra", "-pedantic", "-Werror", f"-I{include}",
            "-fsyntax-only", source)


def build_with_pkg_config(prefix, out, source=SOURCE / "examples" / "host.c"):
    env = {"PKG_CONFIG_PATH": str(libdir(prefix) / "pkgconfig")}
    flags = run(program("pkg-config"), "--cflags", "--libs", "quorvane-dns", env=env).split()
    assert "-lquorvane_dns" in flags
    rpath = run(program("pkg-config"), "--variable=libdir", "quorvane-dns", env=env).strip()
    run(program("cc"), "-std=c11", "-Wall", "-Wextra", "-Werror", source, *flags,
        f"-Wl,-rpath,{rpath}", "-o", out)
    return out


def build_with_find_package(prefix, work):
    run(program("cmake"), "-S", SOURCE / "examples", "-B", work, f"-DCMAKE_PREFIX_PATH={prefix}",
        "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror")
    run(program("cmake"), "--build", work)
    return work / "host"


@pytest.mark.parametrize("how", ["pkg-config", "find_package"])
def test_example_builds_against_the_installed_tree_and_answers_dig(prefix, tmp_path, how):
    if how == "pkg-config":
        host = build_with_pkg_config(prefix, tmp_path / "host")
    else:
        host = build_with_find_package(prefix, tmp_path / "example-build")
    # The program uses the installed library, not the build tree's.
    loaded = re.search(r"libquorvane_dns\.so\.1 => (\S+)", run(program("ldd"), host)).group(1)
    assert os.path.realpath(loaded) == os.path.realpath(libdir(prefix) / "libquorvane_dns.so.1")

    zone = tmp_path / "zones.conf"
    zone.write_text("www A 192.0.2.10\n")
    for _ in range(10):
        port = qvhost.candidate_port()
        proc = subprocess.Popen([host, zone, str(port), DOMAIN], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=qvhost.child_env())
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("press Enter"):
                break
        if lines and lines[-1].startswith("press Enter"):
            break
        proc.wait(timeout=30)  # lost the port to another process: try another
    else:
        raise AssertionError("the example did not start: " + proc.stderr.read())
    try:
        assert lines[0] == f"library {qvhost.VERSION} (built against {qvhost.VERSION})\n"
        assert qvhost.dig(port, "+short", f"demo.{DOMAIN}").split() == ["192.0.2.55"]
        assert qvhost.dig(port, "+short", f"www.{DOMAIN}").split() == ["192.0.2.10"]
        rest, err = proc.communicate("\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert f'after removal demo.{DOMAIN}: {{"status":"NXDOMAIN"' in rest
    log = next(line for line in rest.splitlines() if line.startswith("query log: "))
    assert f'"name":"demo.{DOMAIN}"' in log and '"result":"local"' in log
    assert rest.endswith("stopped\n")
    assert "demo" not in zone.read_text(), "the record was removed from the file too"


def readme_block(section, language):
    """The first fenced block of that language under a "## section" heading of
    README.md: the host a newcomer copies first."""
    text = (SOURCE / "README.md").read_text()
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.search(rf"```{language}\n(.*?)```", body, re.S).group(1)


def run_on_a_free_port(start):
    """start(port) -> CompletedProcess; retried on another port when the first
    was taken by another process."""
    for _ in range(10):
        done = start(qvhost.candidate_port())
        if "Address already in use" not in done.stderr:
            return done
    return done


def test_the_readme_hosts_build_and_run_as_written(prefix, tmp_path):
    """The C host of README.md, built against the installed tree, and its
    Python host, run against the same library: each adds www with an internal
    address, and its own query from 127.0.0.1 gets that address."""
    (tmp_path / "hello.c").write_text(readme_block("A host in C", "c"))
    host = build_with_pkg_config(prefix, tmp_path / "hello", tmp_path / "hello.c")
    done = run_on_a_free_port(lambda port: subprocess.run(
        [host, str(port)], cwd=tmp_path, capture_output=True, text=True, timeout=60,
        env=qvhost.child_env()))
    assert done.returncode == 0, done.stderr
    record, reply, stats = done.stdout.splitlines()
    assert json.loads(record) == {"name": "www", "type": "A", "value": "192.0.2.10",
                                  "internal": "10.0.0.10", "ttl": 300}
    assert [a["value"] for a in json.loads(reply)["answers"]] == ["10.0.0.10"]
    assert json.loads(stats)["queries_local"] == 1
    assert "internal:10.0.0.10" in (tmp_path / "zones.conf").read_text()

    script = readme_block("A host in Python", "python")
    assert '"127.0.0.1", 5300' in script
    work = tmp_path / "python"
    work.mkdir()
    real = libdir(prefix) / "libquorvane_dns.so.1"
    done = run_on_a_free_port(lambda port: subprocess.run(
        [program("python3"), "-c", script.replace('"127.0.0.1", 5300', f'"127.0.0.1", {port}')],
        cwd=work, capture_output=True, text=True, timeout=60,
        env=qvhost.child_env(QUORVANE_DNS_LIBRARY=str(real),
                             PYTHONPATH=str(SOURCE / "bindings" / "python"))))
    assert done.returncode == 0, done.stderr
    record, reply, stats = (ast.literal_eval(line) for line in done.stdout.splitlines())
    assert record["internal"] == "10.0.0.10"
    assert [a["value"] for a in reply["answers"]] == ["10.0.0.10"]
    assert stats["queries_local"] == 1


def test_a_host_project_builds_the_tree_with_add_subdirectory(tmp_path):
    """The tree as a subdirectory of another CMake project: the library target
    under its package name, and none of our tests, benchmarks or install rules."""
    project = tmp_path / "host-project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(f"""
cmake_minimum_required(VERSION 3.24)
project(host_project LANGUAGES C)
add_subdirectory("{SOURCE}" quorvane-dns)
add_executable(host "{SOURCE}/examples/host.c")
target_link_libraries(host PRIVATE quorvane-dns::quorvane-dns)
""")
    build = tmp_path / "build"
    run(program("cmake"), "-S", project, "-B", build, "-DCMAKE_BUILD_TYPE=Release")
    run(program("cmake"), "--build", build, "-j", "4", "--target", "host")
    assert "Total Tests: 0" in run(program("ctest"), "--test-dir", build, "-N")
    assert not (build / "quorvane-dns" / "cmake_install.cmake").read_text().count("quorvane-dnsd")

    zone = tmp_path / "zones.conf"
    zone.write_text("www A 192.0.2.10\n")
    for _ in range(10):
        done = subprocess.run([build / "host", zone, str(qvhost.candidate_port()), DOMAIN],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, env=qvhost.child_env())
        if "dns_server_start" not in done.stderr:
            break  # not a port lost to another process
    assert done.returncode == 0, done.stderr
    assert "zone example.test: 1 records" in done.stdout and done.stdout.endswith("stopped\n")


def test_uninstall_removes_what_the_install_wrote_but_the_zone_file(tmp_path):
    root = tmp_path / "root"
    run(program("cmake"), "--install", BUILD, "--prefix", root)
    zone = root / "etc/quorvane-dns/zones.conf"
    zone.write_text("www A 192.0.2.10\n")  # the operator's records
    run(program("cmake"), "--install", BUILD, "--prefix", root)
    assert zone.read_text() == "www A 192.0.2.10\n", "a second install keeps the zone file"
    run(program("cmake"), "--build", BUILD, "--target", "uninstall")
    left = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
    assert left == ["etc/quorvane-dns/zones.conf"], left
    assert not (root / "share/doc/quorvane-dns").exists() and not any((root / "include").iterdir())
