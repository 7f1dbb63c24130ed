"""Zone management through the exported API while the server runs: each edit is answered
by the next query and written to the zone file; the JSON texts and the refusals."""
import ctypes
import errno
import json
import os
import threading

import dns.rcode
import pytest

import quorvane_dns
import qvhost
from conftest import DOMAIN, TTL
from qvhost import answers

D = DOMAIN
FILE_HEADER = (f"# quorvane-dns zone file for {D}\n"
               "# name    type    value           ttl     [internal:ip]\n")


def zone_line(name, rtype, value, ttl, internal=""):
    line = f"{name:<16} {rtype:<6} {value:<20} {ttl}"
    return line + (f"  internal:{internal}" if internal else "") + "\n"


def file_records(path):
    """The record lines of a zone file as (name, type, value, ttl, internal); the
    comments and blank lines that a save keeps are passed over."""
    text = path.read_text()
    assert text.startswith(FILE_HEADER)
    records = []
    for line in text[len(FILE_HEADER):].splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if len(words) < 4:  # kept as written: a word longer than the reader takes
            records.append((words[0], words[1], words[2][:63], TTL, ""))
            continue
        internal = words[4][len("internal:"):] if len(words) > 4 else ""
        records.append((words[0], words[1], words[2], int(words[3]), internal))
    return records


def listed_records(lib):
    return [(r["name"], r["type"], r["value"], r["ttl"], r.get("internal", ""))
            for r in json.loads(lib.dns_zone_list())]


def a_answer(port, name, transport="udp"):
    reply = getattr(qvhost, transport)(port, f"{name}.{D}")
    return reply.rcode(), [value for _, _, value, _ in answers(reply)]


def test_add_update_remove_are_served_and_written(lib, server):
    path, port = server.zone_path, server.port
    count = lib.dns_zone_count()

    assert lib.dns_zone_add(b"NewHost", b"192.0.2.50", None) == 0
    assert lib.dns_zone_count() == count + 1
    assert a_answer(port, "newhost") == (dns.rcode.NOERROR, ["192.0.2.50"])
    assert path.read_text().endswith(zone_line("newhost", "A", "192.0.2.50", TTL))
    assert lib.dns_zone_find(b"NEWHOST") == (
        b'{"name":"newhost","type":"A","value":"192.0.2.50","ttl":120}')

    assert lib.dns_zone_add(b"newhost", b"192.0.2.51", b"10.1.1.1") == 0
    assert a_answer(port, "newhost") == (dns.rcode.NOERROR, ["10.1.1.1"])
    assert a_answer(port, "newhost", "tcp") == (dns.rcode.NOERROR, ["10.1.1.1"])
    assert path.read_text().endswith(zone_line("newhost", "A", "192.0.2.51", TTL, "10.1.1.1"))

    # An update without an internal address keeps the one the record has.
    assert lib.dns_zone_add(b"newhost", b"192.0.2.52", b"") == 0
    assert lib.dns_zone_find(b"newhost") == (
        b'{"name":"newhost","type":"A","value":"192.0.2.52","internal":"10.1.1.1","ttl":120}')
    assert lib.dns_zone_count() == count + 1

    assert lib.dns_zone_remove(b"NEWHOST") == 0
    assert lib.dns_zone_count() == count
    assert a_answer(port, "newhost")[0] == dns.rcode.NXDOMAIN
    assert "newhost" not in path.read_text()
    assert lib.dns_zone_find(b"newhost") is None
    assert file_records(path) == listed_records(lib)


def test_update_keeps_ttl_of_the_record(lib, server):
    assert lib.dns_zone_add(b"host", b"192.0.2.99", None) == 0
    assert answers(qvhost.tcp(server.port, f"host.{D}")) == [(f"host.{D}", "A", "10.0.0.10", 300)]
    assert zone_line("host", "A", "192.0.2.99", 300, "10.0.0.10") in server.zone_path.read_text()


def test_list_and_find_json(lib, serve):
    serve("a A 192.0.2.1\n"
          "b A 192.0.2.2 internal:10.0.0.2 300\n"
          "c AAAA 2001:db8::3\n"
          "d CNAME a.lab.example\n")
    assert lib.dns_zone_list() == (
        b'[{"name":"a","type":"A","value":"192.0.2.1","ttl":120},'
        b'{"name":"b","type":"A","value":"192.0.2.2","internal":"10.0.0.2","ttl":300},'
        b'{"name":"c","type":"AAAA","value":"2001:db8::3","ttl":120},'
        b'{"name":"d","type":"CNAME","value":"a.lab.example","ttl":120}]')
    assert lib.dns_zone_find(b"D") == b'{"name":"d","type":"CNAME","value":"a.lab.example","ttl":120}'
    assert lib.dns_zone_find(b"missing") is None
    assert lib.dns_zone_find(b"") is None and lib.dns_zone_find(None) is None

    # Quotes and backslashes in a name are escaped in every JSON text.
    assert lib.dns_zone_add(b'we"ird\\x', b"192.0.2.9", None) == 0
    escaped = b'{"name":"we\\"ird\\\\x","type":"A","value":"192.0.2.9","ttl":120}'
    assert lib.dns_zone_find(b'WE"IRD\\X') == escaped
    assert lib.dns_zone_list().endswith(b"," + escaped + b"]")
    assert json.loads(lib.dns_zone_list())[-1]["name"] == 'we"ird\\x'


def test_empty_zone_lists_as_empty_array(lib, serve):
    serve("# nothing\n")
    assert lib.dns_zone_list() == b"[]"
    assert lib.dns_zone_count() == 0


REFUSED_ADDS = [
    ("empty name", b"", b"192.0.2.1", None),
    ("null name", None, b"192.0.2.1", None),
    ("empty address", b"x", b"", None),
    ("null address", b"x", None, None),
    ("IPv6 address", b"x", b"2001:db8::1", None),
    ("address out of range", b"x", b"192.0.2.256", None),
    ("internal address of three parts", b"x", b"192.0.2.1", b"10.0.0"),
    ("name with a blank", b"two words", b"192.0.2.1", None),
    ("name with a tab", b"tab\tname", b"192.0.2.1", None),
    ("name with a line feed", b"evil\nx A 192.0.2.66", b"192.0.2.1", None),
    ("name with DEL", b"del\x7f", b"192.0.2.1", None),
    ("name beginning with #", b"#comment", b"192.0.2.1", None),
    ("name that has a CNAME record", b"alias", b"192.0.2.1", None),
    ("update of an existing name with a bad address", b"host", b"nonsense", None),
]


@pytest.mark.parametrize("what,name,address,internal", REFUSED_ADDS,
                         ids=[c[0] for c in REFUSED_ADDS])
def test_refused_add_changes_nothing(lib, server, what, name, address, internal):
    before_file, before_list = server.zone_path.read_bytes(), lib.dns_zone_list()
    assert lib.dns_zone_add(name, address, internal) == -1
    assert lib.dns_zone_list() == before_list
    assert server.zone_path.read_bytes() == before_file


def test_refused_remove(lib, server):
    before = server.zone_path.read_bytes()
    for name in (b"", None, b"missing"):
        assert lib.dns_zone_remove(name) == -1, name
    assert server.zone_path.read_bytes() == before


def test_add_to_a_name_without_a_records_appends_one(lib, server):
    count = lib.dns_zone_count()
    assert lib.dns_zone_add(b"v6", b"192.0.2.66", None) == 0
    assert lib.dns_zone_count() == count + 1
    assert a_answer(server.port, "v6") == (dns.rcode.NOERROR, ["192.0.2.66"])
    assert answers(qvhost.udp(server.port, f"v6.{D}", "AAAA"))[0][2] == "2001:db8::6"
    # The AAAA record comes first and is left as it was.
    assert lib.dns_zone_find(b"v6") == (
        b'{"name":"v6","type":"AAAA","value":"2001:db8::6","internal":"10.9.9.9","ttl":120}')


def test_remove_takes_the_first_record_of_a_name(lib, server):
    assert lib.dns_zone_remove(b"@") == 0  # the apex A record comes before its AAAA
    assert lib.dns_zone_find(b"@") == b'{"name":"@","type":"AAAA","value":"2001:db8::1","ttl":120}'
    reply = qvhost.udp(server.port, D, "A")
    assert reply.rcode() == dns.rcode.NOERROR and not reply.answer, "NODATA"
    assert answers(qvhost.udp(server.port, D, "AAAA"))[0][2] == "2001:db8::1"
    assert file_records(server.zone_path) == listed_records(lib)


def test_full_table_refuses_new_names_only(lib, serve):
    server = serve("".join(f"r{i} A 192.0.2.{i % 250}\n" for i in range(256)))
    assert lib.dns_zone_count() == 256
    assert lib.dns_zone_add(b"one-more", b"192.0.2.1", None) == -1
    assert lib.dns_zone_add(b"r255", b"198.51.100.255", None) == 0
    assert a_answer(server.port, "r255") == (dns.rcode.NOERROR, ["198.51.100.255"])
    assert lib.dns_zone_remove(b"r255") == 0
    assert lib.dns_zone_count() == 255
    assert file_records(server.zone_path)[-1][0] == "r254"


def test_edits_survive_shutdown_and_init_without_arguments(lib, server):
    assert lib.dns_zone_add(b"kept", b"192.0.2.77", None) == 0
    count = lib.dns_zone_count()
    lib.dns_shutdown()
    assert lib.dns_zone_count() == 0
    assert lib.dns_zone_list() == b"[]" and lib.dns_zone_find(b"kept") is None
    assert lib.dns_init(None, None, 0) == 0
    assert lib.dns_zone_count() == count
    port = qvhost.start_server(lib)
    assert a_answer(port, "kept") == (dns.rcode.NOERROR, ["192.0.2.77"])


def test_concurrent_edits_leave_file_equal_to_table(lib, server):
    errors = []
    stop = threading.Event()

    def editor(n):
        for i in range(25):
            name = f"edit{n}-{i}".encode()
            if lib.dns_zone_add(name, f"192.0.2.{i}".encode(), b"10.0.0.1") != 0:
                errors.append(name)
            if i % 3 == 0 and lib.dns_zone_remove(name) != 0:
                errors.append(b"remove " + name)

    def reader():
        while not stop.is_set():
            lib.dns_zone_list()  # the list builder must see a whole table
            reply = qvhost.udp(server.port, f"host.{D}")
            if answers(reply) != [(f"host.{D}", "A", "10.0.0.10", 300)]:
                errors.append(reply.to_text())

    threads = [threading.Thread(target=editor, args=(n,)) for n in range(4)]
    watcher = threading.Thread(target=reader)
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    watcher.join()
    assert not errors
    listed = listed_records(lib)
    assert sum(1 for r in listed if r[0].startswith("edit")) == 4 * 16
    assert file_records(server.zone_path) == listed


def test_set_unset_reload_while_serving(lib, server):
    """AAAA and CNAME records set through the binding are served at once and
    written; unset takes one type only; a reload takes a hand edit, and a
    file that cannot be read keeps the table."""
    port, path = server.port, server.zone_path
    lib.zone_set("dev", "AAAA", "2001:db8::42", ttl=300)
    lib.zone_set("dev", "A", "192.0.2.42")
    lib.zone_set("dev-alias", "CNAME", f"dev.{D}.")
    assert answers(qvhost.udp(port, f"dev.{D}", "AAAA")) == [
        (f"dev.{D}", "AAAA", "2001:db8::42", 300)]
    alias = qvhost.udp(port, f"dev-alias.{D}", "A")
    assert [a[1:3] for a in answers(alias)] == [("CNAME", f"dev.{D}."), ("A", "192.0.2.42")]
    assert file_records(path) == listed_records(lib)

    lib.zone_unset("dev", "AAAA")
    assert not qvhost.udp(port, f"dev.{D}", "AAAA").answer
    assert a_answer(port, "dev") == (dns.rcode.NOERROR, ["192.0.2.42"])
    with pytest.raises(quorvane_dns.DnsError) as refused:
        lib.zone_unset("dev", "AAAA")
    assert refused.value.errno == errno.ENOENT
    with pytest.raises(quorvane_dns.DnsError) as refused:
        lib.zone_set("dev", "CNAME", "elsewhere.test.")
    assert refused.value.errno == errno.EEXIST

    path.write_text("edited A 192.0.2.99\n")
    lib.zone_reload()
    assert a_answer(port, "edited") == (dns.rcode.NOERROR, ["192.0.2.99"])
    assert a_answer(port, "dev")[0] == dns.rcode.NXDOMAIN
    path.unlink()
    with pytest.raises(quorvane_dns.DnsError) as refused:
        lib.zone_reload()
    assert refused.value.errno == errno.ENOENT
    assert a_answer(port, "edited") == (dns.rcode.NOERROR, ["192.0.2.99"])


def test_dotted_names_without_the_domain_are_names_under_the_zone(lib, server):
    """A dotted name given to the API, "a.b", is a.b.<domain> as the zone file
    reads it: added, set, found, unset and removed as that name, and its parent
    b.<domain> is an empty non-terminal (NOERROR without records), not NXDOMAIN."""
    port, path = server.port, server.zone_path
    ctypes.set_errno(0)
    assert lib.dns_zone_add(b"a.b", b"192.0.2.9", None) == 0, os.strerror(ctypes.get_errno())
    assert a_answer(port, "a.b") == (dns.rcode.NOERROR, ["192.0.2.9"])
    assert path.read_text().endswith(zone_line("a.b", "A", "192.0.2.9", TTL))
    assert lib.dns_zone_find(b"A.B") == lib.dns_zone_find(f"a.b.{D}.".encode()) == (
        b'{"name":"a.b","type":"A","value":"192.0.2.9","ttl":120}')
    ent = qvhost.udp(port, f"b.{D}")
    assert (ent.rcode(), ent.answer) == (dns.rcode.NOERROR, [])
    assert a_answer(port, "c")[0] == dns.rcode.NXDOMAIN

    lib.zone_set("deep.ent", "AAAA", "2001:db8::9")
    assert answers(qvhost.udp(port, f"deep.ent.{D}", "AAAA")) == [
        (f"deep.ent.{D}", "AAAA", "2001:db8::9", TTL)]
    assert file_records(path) == listed_records(lib)

    lib.zone_unset("deep.ent", "AAAA")
    assert lib.dns_zone_remove(b"a.b") == 0
    assert a_answer(port, "a.b")[0] == dns.rcode.NXDOMAIN
    assert a_answer(port, "b")[0] == dns.rcode.NXDOMAIN
    assert "a.b" not in path.read_text() and "deep.ent" not in path.read_text()


def test_init_and_resolve_refuse_what_they_would_cut(lib, server, tmp_path):
    """A 590-byte name, a zone path over 511 bytes and domains that are no DNS
    name are refused with errno; the settings in use stay as they were."""
    long_name = ".".join(["n" * 58] * 10).encode()  # 589 characters, 591 octets
    ctypes.set_errno(0)
    assert lib.dns_resolve(long_name, b"127.0.0.1", server.port) is None
    assert ctypes.get_errno() == errno.EINVAL

    lib.server_stop()
    lib.shutdown()
    deep = tmp_path
    while len(str(deep)) < 400:
        deep = deep / ("d" * 100)
    deep.mkdir(parents=True)
    too_long = deep / ("z" * (512 - len(str(deep)) - 1))
    too_long.write_text("kept A 192.0.2.1\n")
    assert len(str(too_long)) == 512
    refused = [(bytes(too_long), D.encode(), errno.ENAMETOOLONG)] + [
        (bytes(server.zone_path), domain, errno.EINVAL)
        for domain in (b"a..b", b"l" * 300 + b".test", b"d" * 100000)]
    for zone_file, domain, err in refused:
        ctypes.set_errno(0)
        assert lib.dns_init(zone_file, domain, 0) == -1, domain[:20]
        assert ctypes.get_errno() == err, domain[:20]
    assert not any(p.name != too_long.name for p in deep.iterdir()), "no file at a cut path"
    lib.init(None, None, 0)
    assert lib.dns_zone_find(b"host") is not None, "the zone file in use is read again"


BAD_NAMES = ["a..b", ".", "x.", "@.", "l" * 64, "n" * 300, "a.@", "#x"]


@pytest.mark.parametrize("name", BAD_NAMES, ids=["empty-label", "root", "outside-absolute",
                                                  "at-absolute", "label-64", "300-chars",
                                                  "at-as-label", "comment"])
def test_names_that_are_no_name_under_the_zone_are_refused(lib, server, name):
    before_file, before_list = server.zone_path.read_bytes(), lib.dns_zone_list()
    ctypes.set_errno(0)
    assert lib.dns_zone_add(name.encode(), b"192.0.2.1", None) == -1
    assert ctypes.get_errno() == errno.EINVAL
    with pytest.raises(quorvane_dns.DnsError) as refused:
        lib.zone_set(name, "A", "192.0.2.1")
    assert refused.value.errno == errno.EINVAL
    assert lib.dns_zone_list() == before_list
    assert server.zone_path.read_bytes() == before_file
