"""UDP and TCP transport of the running server: TCP framing, many queries per connection
and the connection limits, malformed and random datagrams, server start/stop as the host
sees them, and quorvane-dnsd with several UDP threads on a port it will not share."""
import os
import random
import resource
import select
import socket
import struct
import subprocess
import threading
import time

import dns.exception
import dns.message
import dns.query
import dns.rcode
import pytest

import qvhost
from conftest import DOMAIN
from qvhost import LOOPBACK, answers

# What a loopback client gets over TCP, as over UDP: the internal address.
HOST_A = [(f"host.{DOMAIN}", "A", "10.0.0.10", 300)]
QUIET = 0.05  # how long a partial message must stay unanswered


def host_query(qid=0x4242, rdtype="A"):
    return qvhost.make_query(f"host.{DOMAIN}", rdtype, qid=qid).to_wire()


def assert_served_over_tcp(port):
    assert answers(qvhost.tcp(port, f"host.{DOMAIN}")) == HOST_A


def assert_served_over_udp(port):
    assert answers(qvhost.udp(port, f"plain.{DOMAIN}"))[0][2] == "192.0.2.11"


def ask(sock, wire):
    sock.sendall(qvhost.tcp_frame(wire))
    return dns.message.from_wire(qvhost.read_framed(sock))


def connect(port):
    s = socket.create_connection((LOOPBACK, port), timeout=qvhost.QUERY_TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def assert_nothing_arrives(sock, seconds=QUIET):
    readable, _, _ = select.select([sock], [], [], seconds)
    assert not readable, "the server answered or closed before the message was complete"


# ---------------------------------------------------------------------------
# TCP framing
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("cuts", [[], [1], [1, 2], [1, 2, 9, 20]],
                         ids=["whole", "prefix split", "prefix byte by byte", "message in pieces"])
def test_tcp_message_gathered_from_pieces(server, cuts):
    frame = qvhost.tcp_frame(host_query())
    bounds = [0, *cuts, len(frame)]
    with socket.create_connection((LOOPBACK, server.port), timeout=qvhost.QUERY_TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for start, end in zip(bounds, bounds[1:]):
            s.sendall(frame[start:end])
            if end < len(frame):
                assert_nothing_arrives(s)
        reply = dns.message.from_wire(qvhost.read_framed(s))
    assert reply.id == 0x4242 and answers(reply) == HOST_A


@pytest.mark.parametrize("length", [0, 4097, 65535])
def test_tcp_bad_length_closes_without_reply(server, length):
    assert qvhost.tcp_exchange(server.port, struct.pack("!H", length)) == b""
    assert_served_over_tcp(server.port)


def test_tcp_length_4096_is_served(server):
    query = host_query()
    padded = query + b"\0" * (4096 - len(query))  # bytes after the question are not read
    reply = dns.message.from_wire(qvhost.unframe(
        qvhost.tcp_exchange(server.port, qvhost.tcp_frame(padded))))
    assert answers(reply) == HOST_A


def test_tcp_connection_carries_pipelined_and_sequential_queries(server):
    """RFC 7766 section 6.2.1: queries sent back to back are all answered, in order, and the
    connection then serves query after query."""
    names = [f"host.{DOMAIN}", f"nope.{DOMAIN}", f"alias.{DOMAIN}"]
    frames = b"".join(qvhost.tcp_frame(qvhost.make_query(names[i % 3], qid=i).to_wire())
                      for i in range(1, 101))
    with connect(server.port) as s:
        s.sendall(frames)
        for i in range(1, 101):
            reply = dns.message.from_wire(qvhost.read_framed(s))
            assert reply.id == i
            assert reply.rcode() == (dns.rcode.NXDOMAIN if i % 3 == 1 else dns.rcode.NOERROR)
        for i in range(3):
            assert answers(ask(s, host_query(qid=200 + i))) == HOST_A
    frames = qvhost.tcp_frame(host_query(1)) + qvhost.tcp_frame(host_query(2))
    data = qvhost.tcp_exchange(server.port, frames)  # the client ends its side: both, then close
    assert [qvhost.header(data[2:])[0], qvhost.header(data[len(data) // 2 + 2:])[0]] == [1, 2]


def test_tcp_client_that_leaves_early_gets_nothing(server):
    frame = qvhost.tcp_frame(host_query())
    for sent in (1, 2, 10):
        with socket.create_connection((LOOPBACK, server.port)) as s:
            s.sendall(frame[:sent])
    assert_served_over_tcp(server.port)


def test_idle_tcp_connection_neither_delays_udp_nor_stays_open(server):
    with socket.create_connection((LOOPBACK, server.port)) as idle:
        assert_served_over_udp(server.port)
        assert_served_over_tcp(server.port)
        # The server drops a connection with no query under way after 10 s idle.
        idle.settimeout(30)
        started = time.monotonic()
        assert qvhost.read_until_closed(idle) == b""
        assert time.monotonic() - started > 5


def tcp_cap():
    """The server's connection cap: 1,024, or a quarter of the descriptor limit."""
    return max(16, min(1024, resource.getrlimit(resource.RLIMIT_NOFILE)[0] // 4))


def test_tcp_connections_of_one_address_make_room_for_its_newcomers(server):
    """Once half the table is held, one address holds 8 connections at most: its newcomer
    closes one of that address's own connections, one idle after an answer first, else the
    one that has gone longest without completing a query, and is never refused. Below
    that, it holds more."""
    held, others = [], []
    try:
        for _ in range(10):
            held.append(connect(server.port))
            assert answers(ask(held[-1], host_query())) == HOST_A
        for s in held:
            assert answers(ask(s, host_query())) == HOST_A, "closed below half the table"
        for s in held[8:]:
            s.close()
        del held[8:]
        for i in range(tcp_cap() // 2 - 8):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((f"127.0.{1 + i // 200}.{1 + i % 200 // 8}", 0))
            s.connect((LOOPBACK, server.port))
            others.append(s)
            # Answered, so held by the server before the newcomers come.
            assert answers(ask(s, host_query())) == HOST_A
        # Every one holds a query under way now: one byte of the next query.
        for s in held:
            s.sendall(qvhost.tcp_frame(host_query()) + b"\x00")
            qvhost.read_framed(s)
        first = connect(server.port)
        held.append(first)
        assert answers(ask(first, host_query())) == HOST_A
        assert qvhost.read_until_closed(held[0]) == b"", "the oldest was not closed"
        # The first newcomer is idle after its answer: it makes room before the rest.
        held.append(connect(server.port))
        assert answers(ask(held[-1], host_query())) == HOST_A
        assert qvhost.read_until_closed(first) == b"", "the idle one was not closed"
        assert_nothing_arrives(held[1])
        assert_served_over_udp(server.port)
    finally:
        for s in held + others:
            s.close()


# ---------------------------------------------------------------------------
# Malformed and random datagrams
# ---------------------------------------------------------------------------
def question_bytes(wire_name, qtype=1, qclass=1):
    return wire_name + struct.pack("!HH", qtype, qclass)


HOST_NAME = b"\x04host\x03lab\x07example\x00"
# (what, datagram, expected: None for no reply, "formerr", or a reply RCODE)
MALFORMED = [
    ("empty datagram", b"", None),
    ("11 bytes", b"\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00", None),
    ("header only", b"\xbe\xef\x01\x00\x00\x01" + b"\0" * 6, "formerr"),
    ("QR set: a response gets no reply",
     b"\xbe\xef\x81\x00\x00\x01" + b"\0" * 6 + question_bytes(HOST_NAME), None),
    ("QDCOUNT 0", b"\xbe\xef\x01\x00\x00\x00" + b"\0" * 6 + question_bytes(HOST_NAME), "formerr"),
    ("pointer to itself", b"\xbe\xef\x01\x00\x00\x01" + b"\0" * 6 + b"\xc0\x0c\x00\x01\x00\x01",
     "formerr"),
    ("pointer past the end", b"\xbe\xef\x00\x00\x00\x01" + b"\0" * 6 + b"\xc3\xff\x00\x01\x00\x01",
     "formerr"),
    ("label past the end", b"\xbe\xef\x01\x00\x00\x01" + b"\0" * 6 + b"\x3fabc", "formerr"),
    ("QCLASS cut off", b"\xbe\xef\x01\x00\x00\x01" + b"\0" * 6 + question_bytes(HOST_NAME)[:-1],
     "formerr"),
    ("opcode STATUS gets NOTIMP",
     b"\xbe\xef\x11\x00\x00\x01" + b"\0" * 6 + question_bytes(HOST_NAME), dns.rcode.NOTIMP),
    ("NUL inside a label", b"\xbe\xef\x01\x00\x00\x01" + b"\0" * 6 +
     question_bytes(b"\x05ho\0st\x03lab\x07example\x00"), "formerr"),
    ("two questions: FORMERR (RFC 9619)",
     b"\xbe\xef\x01\x00\x00\x02" + b"\0" * 6 + question_bytes(HOST_NAME) * 2, "formerr"),
]


@pytest.mark.parametrize("what,datagram,expected", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_datagrams(server, what, datagram, expected):
    probe_id = 0x7777
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(qvhost.QUERY_TIMEOUT)
        s.connect((LOOPBACK, server.port))
        s.send(datagram)
        s.send(host_query(probe_id))  # served after the datagram: replies come in order
        first = s.recv(65535)
        if expected is None:
            assert qvhost.header(first)[0] == probe_id, "the datagram got a reply"
            return
        second = s.recv(65535)
    assert qvhost.header(second)[0] == probe_id
    if expected == "formerr":
        assert first == datagram[:2] + bytes([0x80 | (datagram[2] & 0x01), 0x01]) + b"\0" * 8
    else:
        reply = dns.message.from_wire(first)
        assert reply.rcode() == expected and reply.opcode() == (datagram[2] >> 3) & 0xF
        if expected == dns.rcode.NOTIMP:
            assert first[2:] == bytes([0x91, 0x04, 0, 1, 0, 0, 0, 0, 0, 0]) + datagram[12:]
            return
        assert qvhost.header(first)[2] == 1 and answers(reply)[0][2] == "10.0.0.10"


def random_datagrams(rng, count):
    """Random bytes, mangled copies of a real query, and pointer-heavy questions."""
    valid = host_query()
    for i in range(count):
        kind = i % 4
        if kind == 0:
            yield rng.randbytes(rng.randrange(0, 700))
        elif kind == 1:
            msg = bytearray(valid)
            for _ in range(rng.randrange(1, 6)):
                msg[rng.randrange(len(msg))] = rng.randrange(256)
            yield bytes(msg)
        elif kind == 2:
            yield valid[:rng.randrange(len(valid))]
        else:
            body = bytes(rng.choice([0xC0, 0x3F, 0x01, 0x00, rng.randrange(256)])
                         for _ in range(rng.randrange(1, 80)))
            yield valid[:2] + b"\x00\x00\x00\x01" + b"\0" * 6 + body


def test_random_datagrams_never_stop_the_server(server):
    rng = random.Random(20260924)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(qvhost.QUERY_TIMEOUT)
        s.connect((LOOPBACK, server.port))
        for batch in range(40):
            for datagram in random_datagrams(rng, 50):
                s.send(datagram)
            # A probe after each batch: once it is answered, the batch has been served.
            probe_id = 0x8000 | batch
            s.send(host_query(probe_id))
            while qvhost.header(s.recv(65535))[0] != probe_id:
                pass
    assert_served_over_udp(server.port)
    assert_served_over_tcp(server.port)


def test_random_tcp_messages_never_stop_the_server(server):
    rng = random.Random(7766)
    for datagram in random_datagrams(rng, 120):
        if rng.random() < 0.8:
            qvhost.tcp_exchange(server.port, qvhost.tcp_frame(datagram))
        else:  # a frame that promises more than it brings, then a close
            with socket.create_connection((LOOPBACK, server.port)) as s:
                s.sendall(rng.randbytes(5))
    assert_served_over_tcp(server.port)
    assert_served_over_udp(server.port)


# ---------------------------------------------------------------------------
# Server start and stop
# ---------------------------------------------------------------------------
def library_threads():
    return len(os.listdir("/proc/self/task"))


def test_start_refusals(lib, server):
    for port in (0, 65536, -1):
        assert lib.dns_server_start(b"127.0.0.1", port) == -1, port
    assert lib.dns_server_start(b"127.0.0.1", qvhost.candidate_port()) == -1, "already running"
    assert lib.dns_server_status() == 1
    assert_served_over_udp(server.port)
    lib.dns_server_stop()
    for address in (b"localhost", b"::1", b"127.0.0.256"):
        assert lib.dns_server_start(address, qvhost.candidate_port()) == -1, address
        assert lib.dns_server_status() == 0


def test_start_before_init_is_refused(lib):
    assert lib.dns_server_start(b"127.0.0.1", qvhost.candidate_port()) == -1
    assert lib.dns_server_status() == 0


def test_stop_ends_every_thread_and_the_port_can_be_reused(lib, server):
    lib.dns_server_stop()
    threads_stopped = library_threads()
    assert lib.dns_server_start(b"127.0.0.1", server.port) == 0, "restart on the same port"
    assert_served_over_udp(server.port)
    with socket.create_connection((LOOPBACK, server.port)) as idle:
        idle.sendall(b"\x00")  # a connection thread waits for the rest
        lib.dns_server_stop()
        lib.dns_server_stop()  # a second stop does nothing
        assert lib.dns_server_status() == 0
        assert library_threads() == threads_stopped, "a server thread runs after stop"
        idle.settimeout(qvhost.QUERY_TIMEOUT)
        assert qvhost.read_until_closed(idle) == b""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(qvhost.QUERY_TIMEOUT)
        s.connect((LOOPBACK, server.port))
        s.send(host_query())
        with pytest.raises(ConnectionRefusedError):
            s.recv(512)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((LOOPBACK, server.port), timeout=qvhost.QUERY_TIMEOUT)


def test_taken_tcp_port_leaves_udp_service(lib, serve):
    server = serve()
    port = server.port
    lib.dns_server_stop()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as squatter:
        squatter.bind((LOOPBACK, port))
        squatter.listen(1)
        assert lib.dns_server_start(b"127.0.0.1", port) == 0
        assert lib.dns_server_status() == 1
        assert_served_over_udp(port)


# ---------------------------------------------------------------------------
# quorvane-dnsd with several UDP threads
# ---------------------------------------------------------------------------
def start_daemon(tmp_path, port):
    """quorvane-dnsd with four UDP threads on the bundled example zone; None when it exits."""
    env = qvhost.child_env(DNS_UPSTREAM="127.0.0.254", TMPDIR=tmp_path, DNS_THREADS="4")
    env.pop("DNS_ZONE_FILE", None)
    env.pop("DNS_DOMAIN", None)
    proc = subprocess.Popen([os.environ["QV_DNSD"], "--listen", f"127.0.0.1:{port}"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            dns.query.udp(qvhost.make_query("www.home.arpa"), LOOPBACK, port=port, timeout=0.2)
            return proc
        except dns.exception.Timeout:
            continue
    proc.kill()
    proc.wait()
    return None


def test_second_daemon_on_the_same_port_is_refused(tmp_path):
    """The UDP threads share their port through SO_REUSEPORT, but a second server never
    joins them: it fails to start, and the first serves every client on its own."""
    for _ in range(10):
        port = qvhost.candidate_port()
        first = start_daemon(tmp_path, port)
        if first is not None:
            break
    assert first is not None, "quorvane-dnsd did not start"
    try:
        second = subprocess.run(
            [os.environ["QV_DNSD"], "--listen", f"127.0.0.1:{port}"],
            env=qvhost.child_env(DNS_UPSTREAM="127.0.0.254", TMPDIR=tmp_path, DNS_THREADS="4"),
            capture_output=True, text=True, timeout=30)
        assert second.returncode != 0
        assert f"cannot serve on 127.0.0.1:{port}" in second.stderr

        # Clients on many source ports (spread over the threads) all get their answers.
        failures = []

        def client():
            try:
                for i in range(50):
                    reply = dns.query.udp(qvhost.make_query("www.home.arpa", qid=i), LOOPBACK,
                                          port=port, timeout=qvhost.QUERY_TIMEOUT)
                    assert reply.id == i and answers(reply)[0][2] == "192.168.1.10"
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

        clients = [threading.Thread(target=client) for _ in range(8)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        assert not failures
        assert answers(qvhost.tcp(port, "www.home.arpa"))[0][2] == "192.168.1.10"
    finally:
        first.terminate()
        assert first.wait(timeout=30) == 0, first.stderr.read()
