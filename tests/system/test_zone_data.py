"""Zone data that is never lost and replies that clients accept, through the built library.

Checks: saves killed with SIGKILL leave the old or the new file and, after the next load,
no temporary file; a hand-written zone behind a symbolic link keeps its other lines through
edits while serving; a response datagram spoofed from the server's own address and port is
answered by nothing (no loop); a 256-octet question name gets FORMERR; UPDATE, NOTIFY and
CHAOS queries get replies that dnspython accepts (NOTIMP, NOTIMP, REFUSED); a name with
byte 0xFF comes out of the query log as JSON a strict parser reads.
"""
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.update
import pytest

import qvhost
from conftest import DOMAIN, TTL

D = DOMAIN
LOOPBACK = qvhost.LOOPBACK
HEADER = (f"# quorvane-dns zone file for {D}\n"
          "# name    type    value           ttl     [internal:ip]\n")

# A host process that saves the zone as fast as it can until it is killed.
SAVER = textwrap.dedent("""
    import ctypes, sys
    lib = ctypes.CDLL(sys.argv[1])
    lib.dns_zone_add.argtypes = [ctypes.c_char_p] * 3
    if lib.dns_init(sys.argv[2].encode(), b"lab.example", 120) != 0:
        sys.exit(3)
    print("ready", flush=True)
    i = 0
    while True:
        lib.dns_zone_add(b"h%d" % (i % 40), b"192.0.2.%d" % (i % 250 + 1), None)
        i += 1
""")


def record_line(name, value, ttl=TTL):
    return f"{name:<16} {'A':<6} {value:<20} {ttl}\n"


def assert_whole_zone_file(text):
    """The file as it was, or one that a complete save wrote: the header, the line it
    kept, then whole record lines."""
    if text == "# kept\n":
        return
    assert text.startswith(HEADER + "# kept\n"), text[:200]
    for line in text[len(HEADER):].splitlines(keepends=True)[1:]:
        assert line.endswith("\n"), "a line cut short"
        words = line.split()
        assert len(words) == 4 and words[1] == "A", line


def test_saves_killed_at_any_moment_leave_a_whole_file_and_no_temporaries(tmp_path):
    zone = tmp_path / "zone.conf"
    zone.write_text("# kept\n")
    rng = random.Random(8)
    env = dict(os.environ)
    for _ in range(50):
        child = subprocess.Popen([sys.executable, "-c", SAVER, os.environ["QV_LIB"], str(zone)],
                                 stdout=subprocess.PIPE, env=env)
        assert child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0.0, 0.02))
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        child.stdout.close()
        assert_whole_zone_file(zone.read_text())
        others = [p.name for p in tmp_path.iterdir() if p.name != "zone.conf"]
        assert all(n.startswith(".quorvane-zone.") for n in others), others
    # The next load removes whatever a save cut short between naming its
    # file and renaming it.
    done = subprocess.run([sys.executable, "-c", "import ctypes, sys; "
                           "sys.exit(ctypes.CDLL(sys.argv[1]).dns_init(sys.argv[2].encode(), "
                           "None, 0))", os.environ["QV_LIB"], str(zone)], env=env, timeout=30)
    assert done.returncode == 0
    assert [p.name for p in tmp_path.iterdir()] == ["zone.conf"]


def test_edits_while_serving_keep_a_linked_hand_written_file(lib, serve, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    hand_written = ("# office zone\n\nmail HINFO pc unix\n"
                    "www.lab.example. A 192.0.2.1\n"
                    "\r# a comment after a carriage return\n"
                    "old A 192.0.2.2\n")
    (real / "zone").write_text(hand_written)
    server = serve()  # the fixture's own zone file, replaced below
    lib.shutdown()
    link = tmp_path / "zone-link"
    link.symlink_to(real / "zone")
    old_umask = os.umask(0o077)
    try:
        lib.init(link, D + ".", TTL)
    finally:
        os.umask(old_umask)
    mode = (real / "zone").stat().st_mode
    port = qvhost.start_server(lib)
    assert qvhost.answers(qvhost.udp(port, f"WWW.{D}")) == [(f"www.{D}", "A", "192.0.2.1", TTL)]
    assert lib.dns_zone_add(f"www.{D}.".encode(), b"192.0.2.9", None) == 0
    assert lib.dns_zone_remove(b"old") == 0
    assert lib.dns_zone_add(b"new", b"192.0.2.3", None) == 0
    assert qvhost.answers(qvhost.udp(port, f"www.{D}")) == [(f"www.{D}", "A", "192.0.2.9", TTL)]
    assert link.is_symlink()
    assert (real / "zone").read_bytes().decode() == (
        HEADER + "# office zone\n\nmail HINFO pc unix\n" + record_line("www", "192.0.2.9")
        + record_line("new", "192.0.2.3") + "\r# a comment after a carriage return\n")
    assert sorted(p.name for p in real.iterdir()) == ["zone"]
    assert (real / "zone").stat().st_mode == mode, "the file keeps its mode under umask 077"
    assert server.port != port


def raw_udp_packet(source, destination, payload):
    """An IPv4 header and a UDP header (checksum 0: none, RFC 768) around payload."""
    length = 20 + 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0)
    return ip + udp + payload


def test_response_from_the_servers_own_address_is_answered_by_nothing(lib, server):
    try:
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    except PermissionError:
        pytest.skip("a raw socket needs root")
    response = bytearray(qvhost.make_query(f"loop.{D}", "A").to_wire())
    response[2] |= 0x80  # QR: a response
    before = len(json.loads(lib.dns_server_query_log(100)))
    with raw:
        me = (LOOPBACK, server.port)
        raw.sendto(raw_udp_packet(me, me, bytes(response)), (LOOPBACK, 0))
    # A reply would come back to the server itself, over and over, each time
    # logged again: once the datagram is in the log, a moment more shows
    # whether it stays alone there.
    deadline = time.monotonic() + 5
    while not any(e["name"] == f"loop.{D}" for e in json.loads(lib.dns_server_query_log(100))):
        assert time.monotonic() < deadline, "the datagram never reached the server"
        time.sleep(0.01)
    qvhost.udp(server.port, f"host.{D}")
    time.sleep(0.2)
    log = json.loads(lib.dns_server_query_log(100))
    loop_entries = [e for e in log if e["name"] == f"loop.{D}"]
    assert len(loop_entries) == 1 and loop_entries[0]["result"] == "servfail"
    assert len(log) == min(100, before + 2)


def test_question_name_of_256_octets_gets_formerr(server):
    labels = [b"a" * 63, b"b" * 63, b"c" * 63, b"d" * 62]  # 4 * 64 - 1 + 1 = 256 octets
    name = b"".join(bytes([len(label)]) + label for label in labels) + b"\0"
    assert len(name) == 256
    query = struct.pack("!6H", 0x5150, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", 1, 1)
    reply = qvhost.udp_raw(server.port, query)
    assert reply == struct.pack("!6H", 0x5150, 0x8101, 0, 0, 0, 0)


def exchange(port, msg, transport):
    """dnspython's own exchange, which refuses a reply that does not match its query."""
    send = dns.query.udp if transport == "udp" else dns.query.tcp
    return send(msg, LOOPBACK, timeout=qvhost.QUERY_TIMEOUT, port=port)


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_update_notify_and_chaos_get_replies_clients_accept(server, transport):
    update = dns.update.UpdateMessage(D)
    update.add(f"new.{D}.", 300, "A", "192.0.2.99")
    reply = exchange(server.port, update, transport)
    assert reply.opcode() == dns.opcode.UPDATE and reply.rcode() == dns.rcode.NOTIMP
    assert not reply.flags & dns.flags.AA

    notify = dns.message.make_query(D, "SOA")
    notify.set_opcode(dns.opcode.NOTIFY)
    notify.flags |= dns.flags.AA
    reply = exchange(server.port, notify, transport)
    assert reply.opcode() == dns.opcode.NOTIFY and reply.rcode() == dns.rcode.NOTIMP
    assert [q.name for q in reply.question] == [dns.name.from_text(D)]
    assert not reply.answer and not reply.authority

    chaos = dns.message.make_query(f"host.{D}", "A", "CH")
    reply = exchange(server.port, chaos, transport)
    assert reply.rcode() == dns.rcode.REFUSED and not reply.flags & dns.flags.AA
    assert reply.question[0].rdclass == dns.rdataclass.CH and not reply.answer
    assert server.lib.dns_zone_count() > 0 and server.lib.dns_zone_find(b"new") is None


def test_name_with_byte_ff_reads_back_from_the_query_log_as_strict_json(lib, server):
    name = dns.name.Name([b"bad\xff\xc3\xa9", b"lab", b"example", b""])
    qvhost.udp(server.port, name)
    raw = lib.dns_server_query_log(1)
    entry = json.loads(raw.decode("utf-8", errors="strict"))[0]  # strict: no lone 0xFF
    assert entry["name"] == "bad\\255\u00e9.lab.example"
    assert b'"name":"bad\\\\255\xc3\xa9.lab.example"' in raw
    listed = json.loads(lib.dns_zone_list().decode("utf-8", errors="strict"))
    assert listed, "the zone list is strict JSON too"
