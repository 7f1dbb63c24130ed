"""The query log and statistics JSON of the running server: exact texts, result classes,
type texts, escaping, the ring of 100, TCP left out of the log, and the states before start."""
import json
import os
import re
import socket
import subprocess
import sys
import textwrap

import dns.name

import qvhost
from conftest import DOMAIN
from qvhost import LOOPBACK

D = DOMAIN
ENTRY = re.compile(r'\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)","client":"([0-9.?]+)",'
                   r'"name":"((?:[^"\\]|\\.)*)","type":"([A-Z?]+)","result":"([a-z]+)"\}')
STATS = re.compile(r'\{"queries_total":(\d+),"queries_local":(\d+),"queries_forwarded":(\d+),'
                   r'"nxdomain":(\d+),"uptime_seconds":(\d+),'
                   r'"rate_limit_dropped":(\d+),"rate_limit_slipped":(\d+)\}')


def log_entries(lib, n=0):
    """The query log as (client, name, type, result), checking the text's exact form."""
    text = lib.dns_server_query_log(n).decode()
    assert text.startswith("[") and text.endswith("]")
    matches = list(ENTRY.finditer(text))
    assert text == "[" + ",".join(m.group(0) for m in matches) + "]", text
    return [m.groups()[1:] for m in matches]


def stats(lib):
    match = STATS.fullmatch(lib.dns_server_stats().decode())
    assert match, lib.dns_server_stats()
    keys = ("total", "local", "forwarded", "nxdomain", "uptime")
    return dict(zip(keys, map(int, match.groups())))


def send_udp(port, name, rdtype="A"):
    qvhost.udp_raw(port, qvhost.make_query(name, rdtype).to_wire())


def test_fresh_library_reports_and_refusals():
    """A freshly loaded library, in a process of its own: nothing has run yet."""
    script = textwrap.dedent(f"""
        import sys, tempfile
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import qvhost
        lib = qvhost.load_library()
        assert lib.dns_version() == {qvhost.VERSION.encode()!r}
        assert lib.dns_server_stats() == b"{{}}"
        assert lib.dns_server_query_log(10) == b"[]"
        assert lib.dns_zone_count() == 0 and lib.dns_zone_list() == b"[]"
        assert lib.dns_zone_find(b"host") is None
        assert lib.dns_resolve(b"host.{D}", b"127.0.0.1", 53) is None
        assert lib.dns_server_start(b"127.0.0.1", qvhost.candidate_port()) == -1
        lib.dns_server_stop(); lib.dns_shutdown()
        path = tempfile.mkdtemp() + "/missing.conf"
        assert lib.dns_init(path.encode(), b"{D}", 90) == 0
        assert lib.dns_zone_count() == 0
        qvhost.start_server(lib)
        assert lib.dns_server_query_log(0) == b"[]"
        assert lib.dns_server_stats().startswith(b'{{"queries_total":0,')
        lib.dns_shutdown()
        assert lib.dns_server_status() == 0
        assert lib.dns_server_stats() == (b'{{"queries_total":0,"queries_local":0,'
                                          b'"queries_forwarded":0,"nxdomain":0,"uptime_seconds":0,'
                                          b'"rate_limit_dropped":0,"rate_limit_slipped":0}}')
        assert lib.dns_version() == {qvhost.VERSION.encode()!r}
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# (what, name, QTYPE, expected log name, type text, result class)
LOGGED = [
    ("local answer", f"host.{D}", "A", f"host.{D}", "A", "local"),
    ("NXDOMAIN", f"nope.{D}", "AAAA", f"nope.{D}", "AAAA", "nxdomain"),
    ("NODATA", f"plain.{D}", "MX", f"plain.{D}", "MX", "local"),
    ("outside name", "WWW.Example.COM", "A", "www.example.com", "A", "servfail"),
    ("CNAME loop counts as local too", f"self.{D}", "A", f"self.{D}", "A", "local"),
    ("eighth CNAME", f"d1.{D}", "A", f"d1.{D}", "A", "local"),
    ("CNAME leaving the zone: the in-zone CNAME", f"outside.{D}", "A", f"outside.{D}", "A",
     "local"),
    ("CNAME to a name without records: NXDOMAIN", f"dangling.{D}", "A", f"dangling.{D}", "A",
     "nxdomain"),
    ("NS", D, "NS", D, "NS", "local"),
    ("CNAME", f"alias.{D}", "CNAME", f"alias.{D}", "CNAME", "local"),
    ("SOA", D, "SOA", D, "SOA", "local"),
    ("PTR", f"nope.{D}", "PTR", f"nope.{D}", "PTR", "nxdomain"),
    ("TXT", f"nope.{D}", "TXT", f"nope.{D}", "TXT", "nxdomain"),
    ("SRV", f"nope.{D}", "SRV", f"nope.{D}", "SRV", "nxdomain"),
    ("HTTPS", f"nope.{D}", "HTTPS", f"nope.{D}", "HTTPS", "nxdomain"),
    ("ANY", f"host.{D}", "ANY", f"host.{D}", "ANY", "local"),
    ("type 99", f"host.{D}", 99, f"host.{D}", "?", "local"),
    ("type 0", f"nope.{D}", 0, f"nope.{D}", "?", "nxdomain"),
    ("root", ".", "NS", "", "NS", "servfail"),
]


def test_log_entries_and_result_classes(lib, server):
    for _, name, rdtype, *_ in LOGGED:
        send_udp(server.port, name, rdtype)
    expected = [("127.0.0.1", n, t, r) for _, _, _, n, t, r in LOGGED]
    assert log_entries(lib, len(LOGGED)) == expected
    assert log_entries(lib, 2) == expected[-2:], "the most recent, oldest first"


def test_log_time_is_utc_now(lib, server):
    import datetime
    send_udp(server.port, f"host.{D}")
    text = lib.dns_server_query_log(1).decode()
    stamp = ENTRY.search(text).group(1)
    logged = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - logged).total_seconds()) < 120


def test_only_decodable_udp_questions_are_logged(lib, server):
    send_udp(server.port, f"host.{D}")
    before = log_entries(lib, 100)
    total = stats(lib)["total"]
    qr_set = bytearray(qvhost.make_query(f"plain.{D}", "A").to_wire())
    qr_set[2] |= 0x80
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(qvhost.QUERY_TIMEOUT)
        s.connect((LOOPBACK, server.port))
        s.send(b"")                                                 # empty: no entry
        s.send(b"\x12\x34\x01\x00\x00\x01" + b"\0" * 6 + b"\x3fab")  # bad question: no entry
        s.send(bytes(qr_set))                                       # no reply, question decodes
        s.recv(512)
    qvhost.tcp(server.port, f"host.{D}")                            # TCP: counted, not logged
    after = log_entries(lib, 100)
    assert after[-1] == ("127.0.0.1", f"plain.{D}", "A", "servfail")
    assert after[:-1] == before[-99:], "no other entry was added"
    assert stats(lib)["total"] == total + 1, "only the TCP query is counted"


def test_names_are_escaped_in_the_log(lib, server):
    quoted = dns.name.Name([b'we"ird\\x', b"ctl\x01\x1fend", b"lab", b"example", b""])
    send_udp(server.port, quoted)
    text = lib.dns_server_query_log(1)
    assert b'"name":"we\\"ird\\\\x.ctlend.lab.example"' in text
    assert json.loads(text)[0]["name"] == 'we"ird\\x.ctlend.lab.example'


def test_ring_keeps_the_last_100(lib, server):
    for i in range(150):
        send_udp(server.port, f"q{i}.{D}")
    for n in (-1, 0, 100, 1000):
        entries = log_entries(lib, n)
        assert len(entries) == 100, n
        assert entries[0][1] == f"q50.{D}" and entries[-1][1] == f"q149.{D}"
    assert [e[1] for e in log_entries(lib, 3)] == [f"q{i}.{D}" for i in (147, 148, 149)]


def test_statistics_count_each_outcome(lib, server):
    before = stats(lib)
    send_udp(server.port, f"host.{D}")              # local
    send_udp(server.port, f"plain.{D}", "AAAA")     # NODATA: local
    send_udp(server.port, f"nope.{D}")              # nxdomain
    send_udp(server.port, "www.example.com")        # SERVFAIL: only the total
    send_udp(server.port, f"self.{D}")              # loop: local
    qvhost.tcp(server.port, f"host.{D}")            # TCP: local
    qr_set = bytearray(qvhost.make_query(f"plain.{D}").to_wire())
    qr_set[2] |= 0x80
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(bytes(qr_set), (LOOPBACK, server.port))  # no reply: not in the total
    send_udp(server.port, f"host.{D}")              # local: the datagram above was handled
    after = stats(lib)
    after = stats(lib)
    assert after["total"] - before["total"] == 7
    assert after["local"] - before["local"] == 5
    assert after["nxdomain"] - before["nxdomain"] == 1
    assert after["forwarded"] == before["forwarded"] == 0, "no upstream in this host"

    lib.dns_server_stop()
    stopped = stats(lib)
    assert stopped["uptime"] == 0
    assert {k: v for k, v in stopped.items() if k != "uptime"} == {
        k: v for k, v in after.items() if k != "uptime"}
    lib.dns_shutdown()
    assert stats(lib) == stopped, "the counters outlive shutdown"


def test_query_log_option_off_keeps_no_entries(lib, serve):
    """With "query-log" off the server answers and counts but logs nothing; on by default."""
    server = serve()
    send_udp(server.port, f"host.{D}")
    lib.server_stop()
    lib.set_option("query-log", "off")
    try:
        port = qvhost.start_server(lib)
        before = log_entries(lib, 100)
        total = stats(lib)["total"]
        for name in (f"host.{D}", f"nope.{D}"):
            send_udp(port, name)
        assert stats(lib)["total"] == total + 2
        assert log_entries(lib, 100) == before, "nothing was added"
        lib.server_stop()
    finally:
        lib.set_option("query-log", None)
    port = qvhost.start_server(lib)
    send_udp(port, f"plain.{D}")
    assert log_entries(lib, 1) == [("127.0.0.1", f"plain.{D}", "A", "local")]
