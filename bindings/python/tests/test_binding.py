"""The Python binding over the built library: how it finds the library, that it
declares exactly the exported functions, parsed JSON results, None for a name
with no record, DnsError naming the failed call with the errno the call set
(and surviving pickle), the two context managers (a nested one, or a library
the host's C code initialised, is left alone), resolve's default port, calls
of several threads in flight at once, byte arguments and the type hints, and
offline pip installs (plain and editable) that install the package alone."""
import errno
import inspect
import os
import pathlib
import pickle
import re
import socket
import subprocess
import sys
import threading
import typing

import pytest

import quorvane_dns
from quorvane_dns import DnsError

SOURCE = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(SOURCE / "tests" / "system"))
import qvhost  # noqa: E402  (the tests' one free-port helper)

LIBRARY = os.environ["QUORVANE_DNS_LIBRARY"]
ZONE = ("# binding test zone\n"
        "@    A     192.0.2.1\n"
        "www  A     192.0.2.10  300  internal:10.0.0.10\n"
        "www  AAAA  2001:db8::10\n"
        "web  CNAME www.bind.test\n")


@pytest.fixture(scope="module")
def lib():
    return quorvane_dns.Library()


@pytest.fixture
def zone(lib, tmp_path):
    path = tmp_path / "zones.conf"
    path.write_text(ZONE)
    with lib.initialised(path, "bind.test", 120):
        yield path



def test_every_exported_function_is_declared():
    header = (SOURCE / "include" / "quorvane_dns.h").read_text()
    declared = set(re.findall(r"QUORVANE_DNS_API\s+[^;(]*?\b(dns_\w+)\s*\(", header))
    assert {"dns_set_option", "dns_zone_set", "dns_zone_reload"} <= declared  # the parse found them
    assert set(quorvane_dns.SIGNATURES) == declared


def test_library_search_order(monkeypatch, tmp_path):
    monkeypatch.setenv("QUORVANE_DNS_LIBRARY", str(tmp_path / "missing.so"))
    assert quorvane_dns.find_library(LIBRARY) == LIBRARY, "an explicit path comes first"
    assert quorvane_dns.find_library() == str(tmp_path / "missing.so")
    with pytest.raises(OSError, match="QUORVANE_DNS_LIBRARY"):
        quorvane_dns.Library()
    monkeypatch.delenv("QUORVANE_DNS_LIBRARY")
    assert quorvane_dns.find_library() == "libquorvane_dns.so.1", "then the installed SONAME"
    assert quorvane_dns.Library(LIBRARY).version() == quorvane_dns.__version__


def test_results_are_parsed_json(lib, zone):
    assert lib.zone_count() == 4
    records = lib.zone_list()
    assert {"name": "www", "type": "A", "value": "192.0.2.10", "internal": "10.0.0.10",
            "ttl": 300} in records
    assert lib.zone_find("WEB")["type"] == "CNAME"
    assert lib.server_stats() == {} or isinstance(lib.server_stats(), dict)

    port = qvhost.candidate_port()
    with lib.serving("127.0.0.1", port):
        assert lib.server_running()
        result = lib.resolve("www.bind.test", "127.0.0.1", port)
        assert result["status"] == "NOERROR"
        # The client is on loopback, so it gets the internal address.
        assert {"type": "A", "value": "10.0.0.10"}.items() <= result["answers"][0].items()
        assert lib.server_stats()["queries_total"] >= 1
        last = lib.server_query_log(1)
        assert [(e["name"], e["type"], e["result"]) for e in last] == [
            ("www.bind.test", "A", "local")]
    assert not lib.server_running()


def test_zone_append_gives_a_name_several_records_of_a_type(lib, zone):
    lib.zone_append("www", "A", "192.0.2.11")
    assert lib.zone_count() == 5
    assert [r["value"] for r in lib.zone_list() if r["name"] == "www" and r["type"] == "A"] == [
        "192.0.2.10", "192.0.2.11"]
    port = qvhost.candidate_port()
    with lib.serving("127.0.0.1", port):
        result = lib.resolve("www.bind.test", "127.0.0.1", port)
        # Both records, the first with its internal address for this loopback client.
        assert [a["value"] for a in result["answers"]] == ["10.0.0.10", "192.0.2.11"]


def test_zone_set_takes_the_other_types_in_their_zone_file_form(lib, zone):
    import dns.message
    import dns.query
    txt = '"v=spf1 -all" "a \\"quoted\\" string"'
    lib.zone_set("_acme-challenge", "TXT", txt)
    lib.zone_set("@", "MX", "10 www")
    lib.zone_set("_sip._udp", "SRV", "10 60 5060 www")
    lib.zone_set("@", "CAA", '0 issue "ca.example"')
    lib.zone_set("*.dev", "TXT", '"wild"')
    assert lib.zone_find("_acme-challenge") == {"name": "_acme-challenge", "type": "TXT",
                                                "value": txt, "ttl": 120}
    assert f"_acme-challenge  TXT    {txt}" in zone.read_text()
    before = lib.zone_list()
    lib.zone_reload()
    assert lib.zone_list() == before, "the file reads back as the table"
    for rtype, value in (("TXT", '"' + "x" * 699 + '"'), ("MX", "mail"), ("MX", "10 a..b"),
                         ("SRV", "10 60 sip"), ("CAA", "0 issue"), ("TXT", '"line\nfeed"')):
        with pytest.raises(DnsError) as caught:
            lib.zone_set("bad", rtype, value)
        assert caught.value.errno == errno.EINVAL, (rtype, value)
    port = qvhost.candidate_port()
    with lib.serving("127.0.0.1", port):
        reply = dns.query.udp(dns.message.make_query("bind.test", "MX"), "127.0.0.1", port=port,
                              timeout=5)
        assert [rr.to_text() for rr in reply.answer[0]] == ["10 www.bind.test."]
        # The target's addresses come along, the internal one for this loopback client.
        assert sorted(rr.to_text() for rrset in reply.additional for rr in rrset) == [
            "10.0.0.10", "2001:db8::10"]
        reply = dns.query.udp(dns.message.make_query("_acme-challenge.bind.test", "TXT"),
                              "127.0.0.1", port=port, timeout=5)
        assert reply.answer[0][0].strings == (b"v=spf1 -all", b'a "quoted" string')
        # A wildcard the host set answers a name below it that does not exist.
        reply = dns.query.udp(dns.message.make_query("any.dev.bind.test", "TXT"), "127.0.0.1",
                              port=port, timeout=5)
        assert (reply.answer[0].name.to_text(), reply.answer[0][0].strings) == (
            "any.dev.bind.test.", (b"wild",))


def test_failures_raise_an_error_naming_the_call_and_its_errno(lib, zone):
    closed_port = qvhost.candidate_port()
    cases = [
        ("dns_zone_remove", errno.ENOENT, lambda: lib.zone_remove("nothing-here")),
        ("dns_zone_add", errno.EINVAL, lambda: lib.zone_add("bad name", "192.0.2.1")),
        ("dns_zone_add", errno.EINVAL, lambda: lib.zone_add("v4", "2001:db8::1")),
        ("dns_zone_add", errno.EEXIST, lambda: lib.zone_add("web", "192.0.2.1")),
        ("dns_zone_set", errno.EINVAL, lambda: lib.zone_set("www", "MX", "mail")),
        ("dns_zone_append", errno.EEXIST, lambda: lib.zone_append("www", "A", "192.0.2.10")),
        ("dns_zone_unset", errno.ENOENT, lambda: lib.zone_unset("www", "CNAME")),
        ("dns_zone_find", errno.EINVAL, lambda: lib.zone_find("a..b")),
        ("dns_zone_find", errno.EINVAL, lambda: lib.zone_find("x" * 64)),
        ("dns_resolve", errno.EINVAL, lambda: lib.resolve("www.bind.test", "not-an-address", 53)),
        ("dns_resolve", errno.ECONNREFUSED,
         lambda: lib.resolve("www.bind.test", "127.0.0.1", closed_port)),
        ("dns_server_notify", errno.ENOTCONN, lambda: lib.server_notify()),
    ]
    for call, code, action in cases:
        with pytest.raises(DnsError) as caught:
            action()
        assert (caught.value.call, caught.value.errno) == (call, code), call
        assert str(caught.value).startswith(call + " failed")
        assert os.strerror(code) in str(caught.value)
    assert lib.zone_count() == 4, "refused calls changed nothing"
    # A lookup of a name with no record is an answer, not a failure.
    assert lib.zone_find("nothing-here") is None


def test_an_uninitialised_library_refuses_without_errno(lib, tmp_path):
    # An errno left on this thread by an earlier failure must not be reported
    # for a call that set none.
    with pytest.raises(DnsError):
        lib.set_option("no-such-option", "1")
    cases = [
        ("dns_zone_add", lambda: lib.zone_add("www", "192.0.2.1")),
        ("dns_zone_remove", lambda: lib.zone_remove("www")),
        ("dns_zone_reload", lambda: lib.zone_reload()),
        ("dns_resolve", lambda: lib.resolve("www.bind.test", "127.0.0.1",
                                            qvhost.candidate_port())),
    ]
    for call, action in cases:
        with pytest.raises(DnsError, match="not initialised") as caught:
            action()
        assert (caught.value.call, caught.value.errno) == (call, None)
    assert lib.zone_find("www") is None, "no record while not initialised"

    with pytest.raises(DnsError) as caught:
        lib.init(tmp_path / "z.conf", "home arpa")
    assert (caught.value.call, caught.value.errno) == ("dns_init", errno.EINVAL)
    assert not lib.is_initialised()


def test_resolves_of_several_threads_are_in_flight_at_once(lib, zone):
    """Four resolves against a port that never answers: all four queries reach
    it before any call returns. Text calls serialised by a lock would let the
    next query out only after the previous call's 3-second wait."""
    returned = threading.Event()
    codes = []

    def ask(label):
        try:
            lib.resolve(f"{label}.bind.test", "127.0.0.1", port)
        except DnsError as error:
            codes.append(error.errno)
        finally:
            returned.set()

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        silent.settimeout(60)
        port = silent.getsockname()[1]
        labels = {f"q{i}" for i in range(4)}
        threads = [threading.Thread(target=ask, args=(label,)) for label in labels]
        for thread in threads:
            thread.start()
        seen = set()
        while seen != labels:
            query = silent.recv(512)
            seen.add(query[13:13 + query[12]].decode())  # the first label of the question
        all_in_flight = not returned.is_set()
        # A shutdown while they wait returns once they are done, and they end
        # as they would without it.
        lib.shutdown()
        for thread in threads:
            thread.join()
    assert all_in_flight, "a resolve returned before the last query was sent"
    assert codes == [errno.ETIMEDOUT] * 4


def test_raw_byte_arguments(lib, zone):
    name = b"caf\xe9"  # Latin-1, not UTF-8
    lib.zone_add(name, b"192.0.2.5")
    assert lib.zone_find(name)["name"] == "caf\\233", "the library shows the byte escaped"
    lib.zone_remove(name)
    assert lib.zone_find(name) is None
    # C would read a text only up to a NUL: refused before the call, not cut.
    for args in (("www\0evil", "192.0.2.6"), (b"www", b"192.0.2.6\0")):
        with pytest.raises(ValueError, match="NUL"):
            lib.zone_add(*args)
    assert lib.zone_find("www")["value"] == "192.0.2.10"


def test_text_parameters_accept_bytes():
    """Every parameter hinted to take text takes bytes too, as the C call does."""
    methods = inspect.getmembers(quorvane_dns.Library, inspect.isfunction)
    for name, function in [*methods, ("find_library", quorvane_dns.find_library)]:
        if name.startswith("_"):
            continue
        for param, hint in typing.get_type_hints(function).items():
            accepted = set(typing.get_args(hint)) or {hint}
            if param != "return" and str in accepted:
                assert bytes in accepted, f"{name}({param}: {hint})"


def test_dns_error_survives_pickle(lib):
    with pytest.raises(DnsError) as caught:
        lib.server_start("127.0.0.1", 0)
    for error in (caught.value, DnsError("dns_server_start", "cannot serve", errno.EADDRINUSE)):
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is DnsError
        assert (copy.call, copy.errno, str(copy)) == (error.call, error.errno, str(error))


def test_a_nested_initialised_leaves_the_outer_zone_and_server(lib, tmp_path):
    path = tmp_path / "zones.conf"
    path.write_text(ZONE)
    port = qvhost.candidate_port()
    with lib.initialised(path, "bind.test"), lib.serving("127.0.0.1", port):
        with lib.initialised(tmp_path / "other.conf", "other.test"):
            assert lib.zone_count() == 4, "the outer settings stay"
        assert lib.server_running() and lib.zone_count() == 4
        # resolve asks the running server's port when given none.
        assert lib.resolve("www.bind.test")["answers"][0]["value"] == "10.0.0.10"
    assert not lib.server_running() and lib.zone_count() == 0
    assert not lib.initialised_here()


def test_initialised_leaves_a_library_the_host_initialised(lib, tmp_path):
    """The host's own C code (here the raw dns_init) initialised the library:
    initialised() neither takes it over nor shuts it down; once the host has
    shut it down, initialised() owns the next one."""
    path = tmp_path / "zones.conf"
    path.write_text(ZONE)
    assert lib.raw.dns_init(os.fsencode(path), b"bind.test", 0) == 0
    try:
        assert lib.is_initialised() and not lib.initialised_here()
        with lib.initialised(tmp_path / "other.conf", "other.test"):
            assert lib.zone_count() == 4
        assert lib.is_initialised() and lib.zone_count() == 4, "the host's zone stays"
    finally:
        lib.raw.dns_shutdown()
    assert not lib.is_initialised()
    with lib.initialised(path, "bind.test"):
        assert lib.is_initialised()
    assert not lib.is_initialised() and lib.zone_count() == 0


def test_the_package_is_typed():
    hints = typing.get_type_hints(quorvane_dns.Library.zone_find)
    assert hints["return"] == typing.Optional[typing.Dict[str, typing.Any]]
    assert typing.get_type_hints(quorvane_dns.Library.resolve)["port"] == typing.Optional[int]
    assert (pathlib.Path(quorvane_dns.__file__).parent / "py.typed").is_file()


def test_start_failures_carry_errno(lib, tmp_path):
    with pytest.raises(DnsError, match="dns_server_start") as caught:
        lib.server_start("127.0.0.1", qvhost.candidate_port())
    assert caught.value.errno is None, "not initialised: no errno"

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
        squatter.bind(("127.0.0.1", 0))
        with lib.initialised(tmp_path / "z.conf", "bind.test"):
            with pytest.raises(DnsError) as caught:
                lib.server_start("127.0.0.1", squatter.getsockname()[1])
    assert caught.value.errno == errno.EADDRINUSE
    assert "Address already in use" in str(caught.value)


def test_set_option_errors_carry_errno_and_never_the_value(lib, tmp_path):
    secret = "c2VjcmV0LXRoYXQtbXVzdC1ub3Qtc2hvdw=="
    lib.set_option("tsig-key", "hmac-sha256:k1:" + secret)
    with pytest.raises(DnsError) as caught:
        lib.set_option("tsig-key", "hmac-md5:k1:" + secret)
    assert caught.value.errno == errno.EINVAL
    assert secret not in str(caught.value)
    with pytest.raises(DnsError) as caught:
        lib.set_option("no-such-option", "1")
    assert caught.value.errno == errno.EINVAL
    with lib.initialised(tmp_path / "z.conf", "bind.test"), lib.serving("127.0.0.1", qvhost.candidate_port()):
        with pytest.raises(DnsError) as caught:
            lib.set_option("ns", None)
        assert caught.value.errno == errno.EBUSY
    lib.set_option("tsig-key", None)


def test_context_managers_clean_up_after_an_exception(lib, tmp_path):
    path = tmp_path / "zones.conf"
    path.write_text(ZONE)
    with pytest.raises(KeyError):
        with lib.initialised(path, "bind.test"), lib.serving("127.0.0.1", qvhost.candidate_port()):
            assert lib.server_running() and lib.zone_count() == 4
            raise KeyError("host failure")
    assert not lib.server_running()
    assert lib.zone_count() == 0, "shut down: the table is empty"
    assert path.read_text() == ZONE, "a shutdown does not write the file"


def test_raw_functions_stay_reachable(lib, zone):
    assert lib.dns_zone_count() == 4
    assert lib.dns_zone_find(b"nothing") is None
    assert lib.dns_version() == quorvane_dns.__version__.encode()
    with pytest.raises(AttributeError):
        lib.dns_not_a_function


def test_pip_installs_the_binding_offline(tmp_path):
    """pip builds and installs the package with no index to fetch from."""
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("pip is not installed")
    target = tmp_path / "site"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
         "--target", str(target), str(SOURCE / "bindings" / "python")],
        capture_output=True, text=True, timeout=300,
        env={**os.environ, "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 0, done.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    check = subprocess.run(
        [sys.executable, "-c",
         "import quorvane_dns; print(quorvane_dns.__file__, quorvane_dns.Library().version())"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
        env={**env, "PYTHONPATH": str(target)})
    assert check.returncode == 0, check.stderr
    installed, version = check.stdout.split()
    assert installed.startswith(str(target)) and version == quorvane_dns.__version__
    assert (target / "quorvane_dns" / "py.typed").is_file(), "the wheel carries the type marker"
    assert sorted(p.name for p in target.iterdir()) == [
        "quorvane_dns", f"quorvane_dns-{quorvane_dns.__version__}.dist-info"], \
        "the package alone: no tests or build_backend"


def test_pip_installs_the_binding_editable_into_a_venv(tmp_path):
    """pip install -e: the venv imports the package from the source tree."""
    venv = tmp_path / "venv"
    if subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True,
                      timeout=300).returncode:
        pytest.skip("venv cannot be made here")
    python = venv / "bin" / "python"
    if subprocess.run([python, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("the venv has no pip")
    done = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet", "-e",
         str(SOURCE / "bindings" / "python")],
        capture_output=True, text=True, timeout=300,
        env={**os.environ, "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 0, done.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    check = subprocess.run(
        [python, "-c", "import importlib.util as u, quorvane_dns; print(quorvane_dns.__file__); "
                       "print([n for n in ('tests', 'build_backend', 'qv_build') if u.find_spec(n)])"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path, env=env)
    assert check.returncode == 0, check.stderr
    imported, others = check.stdout.splitlines()
    assert imported == str(SOURCE / "bindings" / "python" / "quorvane_dns" / "__init__.py")
    assert others == "[]", "the source tree's other directories are not importable"
