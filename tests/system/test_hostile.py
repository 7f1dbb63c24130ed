"""quorvane-dnsd against hostile clients, each scenario bounded in time: more idle TCP
connections than one address may hold, many legitimate clients behind one address, clients
trickling a byte a second, length prefixes cut short, a flood of pipelined queries on a
connection that never reads, AXFR requests with a MAC that does not check from inside and
outside the transfer allow list, 10,000 random datagrams, a flood of outside names at a
silent upstream, and an editor that writes the zone file in two writes while SIGHUPs
reload it; the TCP ones on one TCP loop and on one per CPU. Throughout, a probe in another process sends
legitimate UDP queries and records their answer times; the front end must stay responsive
and exit promptly on SIGTERM afterwards."""
import base64
import multiprocessing
import multiprocessing.pool
import os
import random
import resource
import signal
import socket
import struct
import threading
import time

import dns.edns
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rrset
import dns.tsigkeyring
import dns.xfr
import dns.zone
import pytest

import fakedns
import qvhost
import slowloris
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

# SIGTERM runs dns_server_stop, which should return within about 1 s.
EXIT_LIMIT = 3.0
TCP_PER_ADDRESS = 8  # TCP connections one client address may hold
QUERY_BYTES_LIMIT = 5.0  # each TCP query's bytes have 5 s to arrive
LOCAL_NAME = "www.home.arpa"
INTERNAL_ADDRESS = "192.168.1.10"  # what loopback clients get for LOCAL_NAME
MAX_IN_FLIGHT = 1024  # forwards in flight at once, at most


def probe(port, stop, ready, out):
    """Sends a legitimate query every 10 ms until stop is set; puts (answer times, lost).
    ready is set once the first one is answered."""
    query = dns.message.make_query(LOCAL_NAME, "A")
    times, lost = [], 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2.0)
        while not stop.is_set():
            query.id = random.randint(0, 0xFFFF)
            wire = query.to_wire()
            start = time.monotonic()
            s.sendto(wire, (qvhost.LOOPBACK, port))
            try:
                while True:
                    data = s.recv(4096)
                    if data[:2] == wire[:2]:
                        break
            except socket.timeout:
                lost += 1
                continue
            times.append(time.monotonic() - start)
            ready.set()
            time.sleep(0.01)
    out.put((times, lost))


class Probe:
    """The legitimate client, in a process of its own so that the hostile clients of the
    test never delay it."""

    started = []

    def __init__(self, port):
        ctx = multiprocessing.get_context("fork")
        self.stop, self.out, ready = ctx.Event(), ctx.Queue(), ctx.Event()
        self.proc = ctx.Process(target=probe, args=(port, self.stop, ready, self.out),
                                daemon=True)
        self.proc.start()
        Probe.started.append(self)
        # The hostile clients start once the probe has its first answer.
        assert ready.wait(timeout=30), "the probe got no answer at all"

    def finish(self, scenario):
        self.stop.set()
        times, lost = self.out.get(timeout=30)
        self.proc.join()
        print(f"hostile {scenario}: legitimate queries: {qvhost.answer_time_summary(times)}, "
              f"{lost} lost")
        assert times and lost == 0, f"{lost} legitimate queries unanswered"
        qvhost.check_answer_times(times)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stop_promptly(daemon):
    start = time.monotonic()
    code, _, err = daemon.stop()
    took = time.monotonic() - start
    print(f"hostile: exit after SIGTERM took {took * 1000:.0f} ms")
    assert code == 0, err
    assert took < EXIT_LIMIT


def read_tcp_reply(s):
    """The framed reply on s, without its length, or None when s closes first."""
    data = b""
    while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
        chunk = s.recv(65535)
        if not chunk:
            return None
        data += chunk
    return data[2:]


def tcp_answer(port):
    """A legitimate TCP query on a new connection: its reply message."""
    with socket.create_connection((qvhost.LOOPBACK, port), timeout=5) as s:
        s.sendall(qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire()))
        reply = read_tcp_reply(s)
        assert reply is not None, "closed without a reply"
        return dns.message.from_wire(reply)


def closed_by_server(sock, within):
    """True when the server closes (or resets) the connection within `within` seconds."""
    sock.settimeout(within)
    try:
        while True:
            if not sock.recv(65535):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def closed_count(socks, at_least, within=10.0):
    """How many of socks the server has closed, polled until at_least are or `within` seconds
    have passed (the loop of a busy server takes its turn when it gets one)."""
    deadline = time.monotonic() + within
    while True:
        closed = sum(closed_by_server(s, 0.001) for s in socks)
        if closed >= at_least or time.monotonic() > deadline:
            return closed
        time.sleep(0.05)


@pytest.fixture(autouse=True)
def no_probe_left():
    """A test that fails before its probe reports still ends the probe's process."""
    yield
    while Probe.started:
        p = Probe.started.pop()
        p.stop.set()
        p.proc.join(timeout=10)
        if p.proc.is_alive():
            p.proc.kill()


@pytest.fixture
def daemon(tmp_path, daemons):
    d = Daemon(tmp_path, args=["--threads", "2"])
    daemons.append(d)
    return d


# The TCP scenarios run on one TCP loop and on one per CPU (the default), where the
# connection that makes room for a newcomer is often another loop's.
TCP_LOOPS = pytest.mark.parametrize("tcp_loops", ["1", "auto"], ids=["1-loop", "auto-loops"])


@pytest.fixture
def tcp_daemon(tmp_path, daemons, tcp_loops):
    d = Daemon(tmp_path, args=["--threads", "2", "--tcp-threads", tcp_loops])
    daemons.append(d)
    return d


def lowered_descriptor_limit(limit):
    """A preexec for the daemon: `limit` descriptors at most, so its TCP cap is limit / 4."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


def one_query_on_a_new_connection(port):
    """'answered', 'closed' (without a reply), 'reset' or the error's name."""
    try:
        with socket.create_connection((qvhost.LOOPBACK, port), timeout=5) as s:
            wire = qvhost.make_query(LOCAL_NAME).to_wire()
            s.sendall(qvhost.tcp_frame(wire))
            data = read_tcp_reply(s)
            if data is None:
                return "closed"
    except ConnectionResetError:
        return "reset"
    except OSError as e:
        return type(e).__name__
    reply = dns.message.from_wire(data)
    return "answered" if reply.id == dns.message.from_wire(wire).id and \
        reply.rcode() == dns.rcode.NOERROR else "wrong reply"


@pytest.mark.parametrize("clients", [8, 16, 32])
def test_many_clients_behind_one_address_are_all_answered(tmp_path, daemons, clients):
    """Clients sharing one address (NAT, a load balancer, a resolver farm), more of them
    than one address may hold once the table is under pressure, each make 4 queries at
    once, each on a new connection, with the daemon's default settings: every query is
    answered, none closed without a reply, none reset."""
    d = Daemon(tmp_path)
    daemons.append(d)
    start = threading.Barrier(clients)
    outcomes = []

    def client():
        start.wait()
        outcomes.extend(one_query_on_a_new_connection(d.port) for _ in range(4))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = {what: outcomes.count(what) for what in set(outcomes)}
    print(f"hostile {clients} clients on one address, 4 queries each: {counts}")
    assert counts == {"answered": 4 * clients}
    stop_promptly(d)


@TCP_LOOPS
def test_idle_connections_beyond_the_limit_of_one_address(tmp_path, daemons, tcp_loops):
    """Once half the table is held, one address keeps 8 connections: each newcomer of
    that address closes its own oldest idle one, and one from another address is served.
    Each of the address's connections is answered once before the next opens: a server
    knows the order of connections only from when it took them in, and a slow one takes
    in a burst from its listen queue at once, in no order across loops."""
    cap = 64
    d = Daemon(tmp_path, args=["--threads", "2", "--tcp-threads", tcp_loops],
               preexec=lowered_descriptor_limit(4 * cap))
    daemons.append(d)
    probe_ = Probe(d.port)
    # Half the table, held by other addresses within their limit.
    others = []
    for i in range(cap // 2 // TCP_PER_ADDRESS):
        for _ in range(TCP_PER_ADDRESS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((slowloris.source_address(i), 0))
            s.connect((qvhost.LOOPBACK, d.port))
            others.append(s)
            # Answered, so held by the server before the idle ones come.
            s.sendall(qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire()))
            qvhost.read_framed(s)
    idle = []
    try:
        for _ in range(TCP_PER_ADDRESS + 16):
            s = socket.create_connection((qvhost.LOOPBACK, d.port), timeout=10)
            idle.append(s)
            s.sendall(qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire()))
            qvhost.read_framed(s)
            time.sleep(0.002)  # loops compare how long ago by the millisecond
        # Each connection beyond the address's limit closes its oldest one.
        closed = closed_count(idle, 16)
        assert closed >= 16, f"only {closed} idle connections closed beyond the limit"
        assert closed_count(idle[-TCP_PER_ADDRESS:], 1, within=0.2) == 0, \
            "a newest connection was closed"
        # A new client from that address is still served, and closes one more.
        assert tcp_answer(d.port).rcode() == dns.rcode.NOERROR
        closed = closed_count(idle, 17)
        assert closed >= 17, f"only {closed} idle connections closed for 17 beyond the limit"
        assert closed_count(others, 1, within=0.2) == 0, "another address's connection closed"
    finally:
        for s in idle + others:
            s.close()
    probe_.finish("idle connections beyond the limit of one address")
    stop_promptly(d)


@TCP_LOOPS
def test_slow_loris_from_64_addresses_leaves_tcp_queries_answered(tcp_daemon):
    """64 source addresses hold 8 connections each (their limit), each with one byte of a
    query, and open a new one whenever the server closes one at the query time limit.
    Legitimate TCP queries from another address are timed over more than one such round."""
    slowloris.raise_descriptor_limit()
    probe_ = Probe(tcp_daemon.port)
    loris = slowloris.Loris(tcp_daemon.port, addresses=64, per_address=TCP_PER_ADDRESS)
    try:
        assert loris.wait_ready(), "the slow connections could not all be opened"
        times, failures = slowloris.legitimate_tcp(tcp_daemon.port, QUERY_BYTES_LIMIT + 3)
    finally:
        opened, reopened, failed_opens = loris.finish()
    share, line = slowloris.summary(times, failures)
    print(f"hostile slow loris, 64 addresses x {TCP_PER_ADDRESS}: {line}; {opened} slow "
          f"connections opened, {reopened} closed by the server, {failed_opens} opens failed")
    assert failures == 0, f"{failures} legitimate TCP queries failed"
    assert reopened >= 64, "the server closed no slow connection at the query time limit"
    # Timings are figures, not a test; this bound only catches a server locked for seconds.
    assert share >= 0.9, line
    probe_.finish("slow loris from 64 addresses")
    stop_promptly(tcp_daemon)


@TCP_LOOPS
def test_tcp_query_gets_the_internal_address_as_over_udp(tcp_daemon):
    """Split horizon does not depend on the transport: loopback clients, from 127.0.0.1 and
    from another loopback address, get the record's internal address over both."""
    for source in (qvhost.LOOPBACK, slowloris.source_address(7)):
        query = qvhost.make_query(LOCAL_NAME)
        over_udp = dns.query.udp(query, qvhost.LOOPBACK, port=tcp_daemon.port, source=source,
                                 timeout=qvhost.QUERY_TIMEOUT)
        over_tcp = dns.query.tcp(query, qvhost.LOOPBACK, port=tcp_daemon.port, source=source,
                                 timeout=qvhost.QUERY_TIMEOUT)
        assert qvhost.answers(over_tcp) == qvhost.answers(over_udp), source
        assert qvhost.answers(over_tcp)[0][2] == INTERNAL_ADDRESS, source
    stop_promptly(tcp_daemon)


@TCP_LOOPS
def test_clients_trickling_a_byte_a_second(tmp_path, daemons, tcp_loops):
    """16 connections of one address trickle a query a byte a second into a table of 32,
    which they hold half of: each legitimate newcomer of that address closes one of them
    (often on another loop) and is answered, and the rest end at the query time limit."""
    tcp_daemon = Daemon(tmp_path, args=["--threads", "2", "--tcp-threads", tcp_loops],
                        preexec=lowered_descriptor_limit(4 * 32))
    daemons.append(tcp_daemon)
    probe_ = Probe(tcp_daemon.port)
    frame = qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire())
    clients = [socket.create_connection((qvhost.LOOPBACK, tcp_daemon.port)) for _ in range(16)]
    start = time.monotonic()
    open_ = list(clients)
    try:
        for i in range(int(QUERY_BYTES_LIMIT) + 3):
            for s in list(open_):
                try:
                    s.send(frame[i:i + 1])
                except OSError:
                    open_.remove(s)
            assert tcp_answer(tcp_daemon.port).rcode() == dns.rcode.NOERROR
            time.sleep(1.0)
        # The query's 5 s have run out for every trickler.
        still_open = [s for s in open_ if not closed_by_server(s, 1.0)]
        assert not still_open, f"{len(still_open)} tricklers kept after {time.monotonic() - start:.1f} s"
    finally:
        for s in clients:
            s.close()
    probe_.finish("byte-a-second tricklers")
    stop_promptly(tcp_daemon)


@TCP_LOOPS
def test_newcomers_of_an_address_whose_connections_trickle_are_answered(tmp_path, daemons,
                                                                         tcp_loops):
    """Round after round, 16 connections of one address hold a byte or more of a query in a
    table of 32, and 8 newcomers of that address query at once, each on a new connection:
    each newcomer makes room by a trickler, often another loop's, and none is closed before
    its query is read (one looking older than it was across loops used to be, its query
    unread, which the client saw as a reset)."""
    d = Daemon(tmp_path, args=["--threads", "2", "--tcp-threads", tcp_loops],
               preexec=lowered_descriptor_limit(4 * 32))
    daemons.append(d)
    frame = qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire())
    outcomes = []
    for _ in range(20):
        tricklers = [socket.create_connection((qvhost.LOOPBACK, d.port)) for _ in range(16)]
        try:
            for i in range(3):
                for s in tricklers:
                    try:
                        s.send(frame[i:i + 1])
                    except OSError:
                        pass  # closed to make room
                with multiprocessing.pool.ThreadPool(8) as pool:
                    outcomes += pool.map(lambda _: one_query_on_a_new_connection(d.port),
                                         range(8))
        finally:
            for s in tricklers:
                s.close()
    counts = {what: outcomes.count(what) for what in set(outcomes)}
    print(f"hostile newcomers of a trickling address on {tcp_loops} TCP loops: {counts}")
    assert counts == {"answered": len(outcomes)}
    stop_promptly(d)


@pytest.mark.parametrize("payload", [
    b"\x00",                                  # half a length prefix
    b"\x02\x00" + b"\x12\x34" * 8,            # 512 announced, 16 sent
    b"\xff\xff",                              # the largest length, nothing after it
], ids=["half-prefix", "body-cut-short", "max-length-empty"])
@TCP_LOOPS
def test_length_prefixes_cut_short(tcp_daemon, payload):
    probe_ = Probe(tcp_daemon.port)
    clients = []
    for _ in range(8):
        s = socket.create_connection((qvhost.LOOPBACK, tcp_daemon.port))
        s.sendall(payload)
        clients.append(s)
    half_closed = socket.create_connection((qvhost.LOOPBACK, tcp_daemon.port))
    half_closed.sendall(payload)
    half_closed.shutdown(socket.SHUT_WR)
    try:
        assert tcp_answer(tcp_daemon.port).rcode() == dns.rcode.NOERROR
        assert closed_by_server(half_closed, 2.0), "a half-closed cut query was kept"
        assert all(closed_by_server(s, QUERY_BYTES_LIMIT + 3) for s in clients)
    finally:
        for s in clients + [half_closed]:
            s.close()
    probe_.finish(f"length prefix cut short ({len(payload)} bytes)")
    stop_promptly(tcp_daemon)


@TCP_LOOPS
def test_pipelined_flood_on_a_connection_that_never_reads(tcp_daemon):
    probe_ = Probe(tcp_daemon.port)
    rss_before = rss_kb(tcp_daemon.proc.pid)
    frame = qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire())
    batch = frame * 1000
    sent = 0
    with socket.create_connection((qvhost.LOOPBACK, tcp_daemon.port)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        deadline = time.monotonic() + 4.0
        while time.monotonic() < deadline:
            try:
                sent += s.send(batch)
            except BlockingIOError:
                time.sleep(0.05)  # the server stopped reading: its replies are not taken
            except (BrokenPipeError, ConnectionResetError):
                break
        rss_after = rss_kb(tcp_daemon.proc.pid)
        assert tcp_answer(tcp_daemon.port).rcode() == dns.rcode.NOERROR
    print(f"hostile pipelined flood: {sent // len(frame)} queries sent, RSS {rss_before} kB "
          f"-> {rss_after} kB")
    # Without a bound the server would hold every reply: the queries sent stand for
    # tens of megabytes of replies. Kernel buffers take some; the server keeps little.
    assert rss_after - rss_before < 16 * 1024
    probe_.finish("pipelined flood, never read")
    stop_promptly(tcp_daemon)


# Transfers under attack: a secondary signed with the key, from the one address that
# transfer-allow names, while others ask for the zone with a MAC that does not check.
XFR_ZONE = "home.arpa"
XFR_SECRET = base64.b64encode(bytes(range(32))).decode()
XFR_KEYRING = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", XFR_SECRET)})
XFR_BOGUS = dns.tsigkeyring.from_text(
    {"xfr-key.": ("hmac-sha256", base64.b64encode(b"\x01" * 32).decode())})
XFR_ALLOWED = "127.0.0.1"
XFR_OUTSIDERS = [f"127.0.0.{20 + i % 8}" for i in range(16)]
XFR_INSIDERS = 4  # connections from the allowed address with the bogus MAC
XFR_BURST = 256  # AXFR requests pipelined on an attacker's connection before it reads
XFR_TRANSFERS = 100  # the secondary's transfers, one after another, all during the attack


def bogus_axfr():
    """An AXFR request near the largest size taken, padded so that checking its MAC takes
    the server as long as it can, with a MAC that does not check."""
    q = dns.message.make_query(XFR_ZONE, "AXFR")
    q.use_edns(0, options=[dns.edns.GenericOption(dns.edns.OptionType.PADDING, bytes(3900))])
    q.use_tsig(XFR_BOGUS, keyname="xfr-key.")
    return q.to_wire(max_size=65535)


def axfr_attacker(port, source, stop, ready, out):
    """Pipelines bursts of AXFR requests with a bogus MAC from source, reading every
    reply, until stop is set; puts (source, {rcode: replies}). ready is set after the first
    burst. The replies are read in large chunks, so that the server, not this reader, sets
    the pace."""
    burst = qvhost.tcp_frame(bogus_axfr()) * XFR_BURST
    rcodes = {}
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect((qvhost.LOOPBACK, port))
        data = b""
        while not stop.is_set():
            s.sendall(burst)
            replies = 0
            while replies < XFR_BURST:
                chunk = s.recv(1 << 20)
                assert chunk, "the server closed the connection"
                data += chunk
                at = 0
                while len(data) - at >= 2:
                    (length,) = struct.unpack_from("!H", data, at)
                    if len(data) - at < 2 + length:
                        break
                    rcode = data[at + 5] & 0x0F
                    rcodes[rcode] = rcodes.get(rcode, 0) + 1
                    replies += 1
                    at += 2 + length
                data = data[at:]
            ready.set()
    out.put((source, rcodes))


def test_bogus_macs_from_inside_and_outside_the_allow_list_leave_transfers_to_the_secondary(
        tmp_path, daemons):
    """On 8 TCP loops, connections from 8 addresses outside transfer-allow and 2 from the
    allowed one pipeline AXFR requests with a MAC that does not check: the outside ones
    get REFUSED, the inside ones NOTAUTH, and none of them holds one of the transfer
    slots meanwhile, so the signed secondary gets every one of its transfers."""
    key = tmp_path / "xfr.key"
    key.write_text(f'key "xfr-key" {{\n\talgorithm hmac-sha256;\n\tsecret "{XFR_SECRET}";\n}};\n')
    os.chmod(key, 0o600)
    d = Daemon(tmp_path, args=["--threads", "2", "--tcp-threads", "8", "--transfer-allow",
                               XFR_ALLOWED, "--tsig-key-file", str(key)])
    daemons.append(d)
    ctx = multiprocessing.get_context("fork")
    stop, out = ctx.Event(), ctx.Queue()
    sources = XFR_OUTSIDERS + [XFR_ALLOWED] * XFR_INSIDERS
    readies = [ctx.Event() for _ in sources]
    attackers = [ctx.Process(target=axfr_attacker, args=(d.port, src, stop, ready, out),
                             daemon=True) for src, ready in zip(sources, readies)]
    for a in attackers:
        a.start()
    try:
        assert all(r.wait(timeout=30) for r in readies), "an attacker got no replies"
        refused = 0
        start = time.monotonic()
        for i in range(XFR_TRANSFERS):
            # Each request with an ID of its own: two equal requests signed in one
            # second carry one MAC, and the second is refused as a replay.
            request = dns.message.make_query(XFR_ZONE, "AXFR")
            request.id = i + 1
            request.use_tsig(XFR_KEYRING, keyname="xfr-key.")
            zone = dns.zone.Zone(XFR_ZONE)
            try:
                dns.query.inbound_xfr(qvhost.LOOPBACK, zone, query=request, port=d.port,
                                      source=XFR_ALLOWED, lifetime=10)
            except dns.xfr.TransferError as e:
                assert e.rcode == dns.rcode.REFUSED, e
                refused += 1
                continue
            assert zone.get_rdataset("www", "A") is not None
        took = time.monotonic() - start
    finally:
        stop.set()
        replies = [out.get(timeout=30) for _ in attackers]
        for a in attackers:
            a.join(timeout=10)
    outside = [r for src, r in replies if src != XFR_ALLOWED]
    inside = [r for src, r in replies if src == XFR_ALLOWED]
    print(f"hostile bogus MACs on 8 TCP loops: {sum(sum(r.values()) for _, r in replies)} "
          f"attacker replies; the secondary refused {refused} of {XFR_TRANSFERS} transfers "
          f"in {took:.1f} s")
    assert all(set(r) == {dns.rcode.REFUSED} for r in outside), outside
    assert all(set(r) == {dns.rcode.NOTAUTH} for r in inside), inside
    assert refused == 0, f"the signed, allowed secondary was refused {refused} of " \
                         f"{XFR_TRANSFERS} transfers"
    stop_promptly(d)


def test_ten_thousand_random_datagrams(daemon):
    probe_ = Probe(daemon.port)
    rng = random.Random(10)
    base = qvhost.make_query(LOCAL_NAME).to_wire()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(10000):
            if i % 2:
                size = rng.choice([0, 1, 11, 12, 13, 40, 512, 1500])
                data = bytes(rng.getrandbits(8) for _ in range(size))
            else:  # a query with random bytes flipped: most reach the parser's depths
                data = bytearray(base)
                for _ in range(rng.randint(1, 6)):
                    data[rng.randrange(len(data))] = rng.getrandbits(8)
                data = bytes(data)
            s.sendto(data, (qvhost.LOOPBACK, daemon.port))
            if i % 500 == 0:
                time.sleep(0.01)
    assert qvhost.udp(daemon.port, LOCAL_NAME).rcode() == dns.rcode.NOERROR
    probe_.finish("10,000 random datagrams")
    stop_promptly(daemon)


TORN_DOMAIN = "torn.example"


def torn_zone_version(version):
    """The zone file's text: www last, so that a file cut after the first write lacks it."""
    hosts = "".join(f"host{i} A 192.0.2.{i + 1}\n" for i in range(60))
    return (hosts + f"www A 198.51.100.{version % 250 + 1}\n").encode()


def torn_writer(path, stop):
    """An editor that saves in place: truncates the file and writes it in two writes 2 ms
    apart, again and again; every fourth save is followed by a longer pause."""
    version = 0
    while not stop.is_set():
        version += 1
        text = torn_zone_version(version)
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
        os.write(fd, text[:len(text) // 2])
        time.sleep(0.002)
        os.write(fd, text[len(text) // 2:])
        os.close(fd)
        time.sleep(0.08 if version % 4 == 0 else 0.005)


def torn_read_probe(port, stop, out):
    """Asks for www until stop is set; puts (answers, NXDOMAIN, other failures)."""
    query = dns.message.make_query(f"www.{TORN_DOMAIN}", "A")
    answered = nxdomain = other = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2.0)
        while not stop.is_set():
            query.id = random.randint(0, 0xFFFF)
            s.sendto(query.to_wire(), (qvhost.LOOPBACK, port))
            try:
                reply = dns.message.from_wire(s.recv(4096))
            except socket.timeout:
                other += 1
                continue
            if reply.id != query.id:
                continue
            rcode = reply.rcode()
            answered += rcode == dns.rcode.NOERROR and bool(reply.answer)
            nxdomain += rcode == dns.rcode.NXDOMAIN
            other += rcode not in (dns.rcode.NOERROR, dns.rcode.NXDOMAIN) or \
                (rcode == dns.rcode.NOERROR and not reply.answer)
            time.sleep(0.0005)
    out.put((answered, nxdomain, other))


def torn_write_attack(daemon, zone, seconds):
    """The editor, SIGHUP every 10 ms and the probe for www, for seconds; returns the
    probe's (answers, NXDOMAIN, other failures)."""
    ctx = multiprocessing.get_context("fork")
    stop, out = ctx.Event(), ctx.Queue()
    writer = ctx.Process(target=torn_writer, args=(str(zone), stop), daemon=True)
    prober = ctx.Process(target=torn_read_probe, args=(daemon.port, stop, out), daemon=True)
    writer.start()
    prober.start()
    until = time.monotonic() + seconds
    try:
        while time.monotonic() < until:
            daemon.proc.send_signal(signal.SIGHUP)
            time.sleep(0.01)
    finally:
        stop.set()
        writer.join(timeout=30)
        counts = out.get(timeout=30)
        prober.join(timeout=30)
    return counts


def test_a_reload_while_an_editor_writes_never_serves_half_the_file(tmp_path, daemons):
    zone = tmp_path / "zones.conf"
    zone.write_bytes(torn_zone_version(0))
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", TORN_DOMAIN,
                               "--threads", "2"])
    daemons.append(d)
    answered, nxdomain, other = torn_write_attack(d, zone, seconds=3.0)
    print(f"hostile torn write: www NXDOMAIN in {nxdomain} of {answered + nxdomain + other} "
          f"probes, {other} other failures")
    assert answered > 0
    assert (nxdomain, other) == (0, 0), "a reload took a file cut between two writes"

    # The editor gone, the next reload takes its last save.
    zone.write_bytes(torn_zone_version(7))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        d.proc.send_signal(signal.SIGHUP)
        time.sleep(0.1)
        reply = qvhost.udp(d.port, f"www.{TORN_DOMAIN}")
        if [rr.address for rrset in reply.answer for rr in rrset] == ["198.51.100.8"]:
            break
    else:
        raise AssertionError("the finished file was never taken")
    stop_promptly(d)


needs_port_53 = pytest.mark.skipif(not fakedns.can_bind_port_53(),
                                   reason="a fake upstream on port 53 needs root")


@needs_port_53
def test_flood_of_outside_names_at_a_silent_upstream(tmp_path, daemons, fake_upstreams):
    silent = fake_upstreams("silent")
    d = Daemon(tmp_path, args=["--threads", "2"], upstream=silent.address)
    daemons.append(d)
    probe_ = Probe(d.port)
    flood = 3000
    servfail_fast = 0
    # Built beforehand: building a message costs Python far more than sending it, and
    # on a loaded machine building them one by one could stretch the flood past the
    # upstream wait. Sent in batches, with the replies that have come read between
    # them, so that neither the server's receive buffer nor ours overflows where
    # net.core.rmem_max keeps them small.
    queries = [qvhost.make_query(f"flood{i}.outside.test").to_wire() for i in range(flood)]

    def count_servfails(sock):
        nonlocal servfail_fast
        while True:
            try:
                reply = dns.message.from_wire(sock.recv(4096))
            except (BlockingIOError, socket.timeout):
                return
            servfail_fast += reply.rcode() == dns.rcode.SERVFAIL

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.setblocking(False)
        start = time.monotonic()
        for at in range(0, flood, 100):
            for wire in queries[at:at + 100]:
                s.sendto(wire, (qvhost.LOOPBACK, d.port))
            time.sleep(0.002)
            count_servfails(s)
        sent_in = time.monotonic() - start
        # Past the in-flight bound (for one address, its share of it) a query gets
        # SERVFAIL at once, long before an upstream's wait ends.
        s.settimeout(0.5)
        while time.monotonic() - start < 2.5 and servfail_fast < flood - MAX_IN_FLIGHT:
            count_servfails(s)
    asked_upstream = len(silent.queries)
    print(f"hostile outside flood: {flood} sent in {sent_in:.2f} s, {asked_upstream} went "
          f"upstream, {servfail_fast} got SERVFAIL within 2.5 s")
    # One address holds at most an eighth of the slots, and a silent upstream's
    # waits grow from 1 s towards 3 s, so within the 2.5 s what reached the upstream
    # stays far below the whole bound. Datagrams the kernel dropped on a busy
    # machine only make both numbers smaller.
    assert sent_in < 2.5
    assert asked_upstream <= MAX_IN_FLIGHT, "the in-flight bound did not hold"
    assert servfail_fast > 0, "no query past the bound got its SERVFAIL at once"
    probe_.finish("flood of outside names at a silent upstream")
    # Forwards are still in flight: stop ends them.
    stop_promptly(d)


@needs_port_53
@TCP_LOOPS
def test_pipelined_local_answers_do_not_wait_behind_a_silent_upstream(tmp_path, daemons,
                                                                      fake_upstreams, tcp_loops):
    """On one connection, two forwards to an upstream that never answers, then three local
    queries: the local answers come first, at once, and the forwards' SERVFAILs after them."""
    silent = fake_upstreams("silent")
    d = Daemon(tmp_path, args=["--threads", "2", "--tcp-threads", tcp_loops],
               upstream=silent.address)
    daemons.append(d)
    names = ["one.outside.test", "two.outside.test", LOCAL_NAME, LOCAL_NAME, "nx.home.arpa"]
    frames = b"".join(qvhost.tcp_frame(qvhost.make_query(n, qid=i + 1).to_wire())
                      for i, n in enumerate(names))
    arrivals = []
    with socket.create_connection((qvhost.LOOPBACK, d.port), timeout=15) as s:
        start = time.monotonic()
        s.sendall(frames)
        for _ in names:
            reply = dns.message.from_wire(qvhost.read_framed(s))
            arrivals.append((reply.id, reply.rcode(), time.monotonic() - start))
    print("hostile pipelined behind a silent upstream: " + ", ".join(
        f"#{qid} {dns.rcode.to_text(rcode)} after {t * 1000:.1f} ms"
        for qid, rcode, t in arrivals))
    assert [qid for qid, _, _ in arrivals[:3]] == [3, 4, 5], arrivals
    assert sorted(qid for qid, _, _ in arrivals[3:]) == [1, 2], arrivals
    assert all(rcode == dns.rcode.SERVFAIL for _, rcode, _ in arrivals[3:]), arrivals
    # The forwards wait for the upstream far longer than the local answers take.
    assert arrivals[2][2] < arrivals[3][2]
    stop_promptly(d)


# The forwarder and the answer cache against a blind attacker: identical questions share
# one upstream query, a reply must echo the random letter case the query went out in, a
# flood of forged replies poisons nothing, and one address's junk cannot starve another's
# forwards.
LETTERS_NAME = "abcdefghijklmnopqrstuvwx.outside.test"  # 30 letters of 0x20 entropy
FORGED_A = "6.6.6.6"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Forger:
    """Raw IPv4 packets that claim to come from the upstream's address and port 53."""

    def __init__(self, upstream, target):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.src = socket.inet_aton(upstream)
        self.dst = socket.inet_aton(target)
        self.target = target
        self.sent = 0

    def packet(self, port, dns_wire):
        udp_len = 8 + len(dns_wire)
        # UDP checksum 0: none (RFC 768), accepted over IPv4.
        udp = struct.pack("!HHHH", 53, port, udp_len, 0) + dns_wire
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64,
                             socket.IPPROTO_UDP, 0, self.src, self.dst)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        return header + udp

    def spray_ids(self, port, reply_wire, deadline):
        """The forged reply under every ID in turn to one port, until done or deadline."""
        body = bytearray(self.packet(port, reply_wire))
        for qid in range(0x10000):
            if qid % 4096 == 0 and time.monotonic() > deadline:
                break
            body[28:30] = struct.pack("!H", qid)
            self.sock.sendto(body, (self.target, 0))
            self.sent += 1

    def close(self):
        self.sock.close()


def forged_reply(name):
    """What an attacker would answer for name: the name as asked, 6.6.6.6 for a day."""
    reply = fakedns.answer(qvhost.make_query(name), FORGED_A)
    reply.answer[0].ttl = 86400
    return reply.to_wire()


def network_socket(network):
    """A UDP socket on 127.0.<network>.1, so one test can speak from several /24s."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"127.0.{network}.1", 0))
    return s


@needs_port_53
def test_identical_queries_reach_the_upstream_as_one(tmp_path, daemons, fake_upstreams):
    upstream = fake_upstreams("delay")
    d = Daemon(tmp_path, upstream=upstream.address)
    daemons.append(d)
    askers = 200
    sockets = [network_socket(i % 4 + 1) for i in range(askers)]
    sent = []
    for i, s in enumerate(sockets):
        name = "".join(c.upper() if random.random() < 0.5 else c for c in "same.outside.test")
        query = qvhost.make_query(name, qid=i)
        s.sendto(query.to_wire(), (qvhost.LOOPBACK, d.port))
        sent.append(query)
    answered = 0
    for s, query in zip(sockets, sent):
        s.settimeout(5)
        reply = dns.message.from_wire(s.recv(4096))
        assert reply.id == query.id
        assert reply.question[0].name.to_wire() == query.question[0].name.to_wire(), \
            "each asker gets its own letter case back"
        answered += qvhost.answers(reply)[0][2] == fakedns.UPSTREAM_A
        s.close()
    asked = [q for q, _ in upstream.queries]
    print(f"hostile identical questions: {askers} sent, {answered} answered, "
          f"{len(asked)} upstream queries")
    assert answered == askers
    assert len(asked) == 1
    sent_name = str(asked[0].question[0].name)
    assert sent_name.lower() == "same.outside.test."
    stop_promptly(d)


@needs_port_53
def test_reply_with_the_wrong_letter_case_is_refused(tmp_path, daemons, fake_upstreams):
    upstream = fake_upstreams("wrong-case-first")
    d = Daemon(tmp_path, upstream=upstream.address)
    daemons.append(d)
    for i in range(5):
        reply = qvhost.udp(d.port, f"case{i}.{LETTERS_NAME}")
        assert qvhost.answers(reply)[0][2] == fakedns.UPSTREAM_A, "the forgery was taken"
    assert all(str(q.question[0].name) != str(q.question[0].name).lower()
               for q, _ in upstream.queries), "every name went out in a mixed case"
    stop_promptly(d)


@needs_port_53
def test_birthday_flood_of_forged_replies_poisons_nothing(tmp_path, daemons):
    """The attacker is given every source port the forwarder uses (read from the upstream
    side) and sprays each with the forged reply under all 65,536 IDs while the query waits
    on a silent upstream: only the name's letter case stands in the way, and nothing that
    a client then gets may carry the forged address."""
    silent = fakedns.FakeUpstream("silent")
    forger = Forger(silent.address, qvhost.LOOPBACK)
    try:
        d = Daemon(tmp_path, upstream=silent.address)
        daemons.append(d)
        deadline = time.monotonic() + 4.0
        victims = 0
        poisoned = 0
        while time.monotonic() < deadline:
            name = f"v{victims}.{LETTERS_NAME}"
            victims += 1
            waiters = [network_socket(n + 1) for n in range(20)]
            seen = len(silent.queries)
            for s in waiters:
                s.sendto(qvhost.make_query(name).to_wire(), (qvhost.LOOPBACK, d.port))
            wait_until = time.monotonic() + 0.5
            while len(silent.queries) == seen and time.monotonic() < wait_until:
                time.sleep(0.002)
            for query, (_, port) in silent.queries[seen:]:
                forger.spray_ids(port, forged_reply(name), deadline)
            for s in waiters:
                s.settimeout(5)
                reply = dns.message.from_wire(s.recv(4096))
                poisoned += any(a[2] == FORGED_A for a in qvhost.answers(reply))
                s.close()
        # Every waiter's reply was rebuilt from whatever answer the forward took, so a
        # forgery taken would have shown above; the cache is asked once more all the same.
        later = qvhost.udp(d.port, f"v0.{LETTERS_NAME}")
        poisoned += any(a[2] == FORGED_A for a in qvhost.answers(later))
        # The control: a forgery that also has the letter case and the ID right (both
        # read on the upstream side) is taken, so raw packets like those above do reach
        # the forwarder and only what they got wrong kept them out.
        with network_socket(1) as s:
            seen = len(silent.queries)
            s.sendto(qvhost.make_query("control." + LETTERS_NAME).to_wire(),
                     (qvhost.LOOPBACK, d.port))
            while len(silent.queries) == seen:
                time.sleep(0.002)
            query, (_, port) = silent.queries[seen]
            exact = bytearray(forged_reply(str(query.question[0].name)))
            exact[0:2] = struct.pack("!H", query.id)
            forger.sock.sendto(forger.packet(port, bytes(exact)), (forger.target, 0))
            s.settimeout(5)
            control = dns.message.from_wire(s.recv(4096))
        assert any(a[2] == FORGED_A for a in qvhost.answers(control)), \
            "the control forgery with the right case should have been taken"
        print(f"hostile birthday flood: {forger.sent} forged replies at {victims} questions, "
              f"{poisoned} replies carried the forgery (fraction accepted "
              f"{poisoned / max(forger.sent, 1):.2e})")
        assert forger.sent > 0
        assert poisoned == 0
        stop_promptly(d)
    finally:
        forger.close()
        silent.close()


@needs_port_53
def test_junk_flood_from_one_address_leaves_anothers_forwards_answered(tmp_path, daemons,
                                                                       fake_upstreams):
    upstream = fake_upstreams("silent-junk")
    d = Daemon(tmp_path, args=["--threads", "2"], upstream=upstream.address)
    daemons.append(d)
    stop = multiprocessing.Event()
    flooder = multiprocessing.Process(target=junk_flood, args=(d.port, stop, 1000))
    flooder.start()
    time.sleep(0.5)  # the junk holds its share of the slots by now
    legit = 60
    with network_socket(200) as s:
        answered = qvhost.uncached_lookups_answered(s, d.port, legit, 0.03)
    stop.set()
    flooder.join(10)
    print(f"hostile junk flood (1,000 q/s from one address at a silent upstream): "
          f"{answered} of {legit} forwarded queries from another address answered")
    assert answered >= legit - 3
    stop_promptly(d)


def junk_flood(port, stop, per_second):
    """Outside names the upstream never answers, from 127.0.9.1, at per_second."""
    with network_socket(9) as s:
        s.setblocking(False)
        qvhost.send_paced(s, port, per_second, stop, lambda i: f"junk{i}.outside.test")


class Relay:
    """An upstream that asks the server itself again, as a forwarding loop between two
    servers does: every query it gets goes back to the server's port, and the answer
    back to the asker."""

    def __init__(self, exclude=()):
        self.sock = fakedns.bind_loopback_53(exclude)
        self.address = self.sock.getsockname()[0]
        self.sock.settimeout(0.1)
        self.received = 0
        self.port = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def start(self, port):
        self.port = port
        self._thread.start()

    def _serve(self):
        back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        back.bind(("127.0.8.1", 0))
        back.setblocking(False)
        askers = {}
        while not self._stop.is_set():
            try:
                wire, client = self.sock.recvfrom(4096)
                self.received += 1
                askers[wire[:2]] = client
                back.sendto(wire, (qvhost.LOOPBACK, self.port))
            except socket.timeout:
                pass
            try:
                while True:
                    reply = back.recv(4096)
                    if reply[:2] in askers:
                        self.sock.sendto(reply, askers[reply[:2]])
            except BlockingIOError:
                pass
        back.close()

    def close(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        self.sock.close()


@needs_port_53
def test_one_query_through_a_forwarding_loop_costs_a_bounded_number_of_sends(tmp_path,
                                                                              daemons):
    relay = Relay()
    try:
        d = Daemon(tmp_path, upstream=relay.address)
        daemons.append(d)
        relay.start(d.port)
        start = time.monotonic()
        with network_socket(1) as s:
            s.settimeout(8)
            s.sendto(qvhost.make_query("loop.outside.test").to_wire(), (qvhost.LOOPBACK, d.port))
            reply = dns.message.from_wire(s.recv(4096))
        took = time.monotonic() - start
        print(f"hostile forwarding loop: one client query, {relay.received} upstream sends, "
              f"{dns.rcode.to_text(reply.rcode())} after {took:.2f} s")
        assert reply.rcode() == dns.rcode.SERVFAIL
        assert relay.received <= 3
        stop_promptly(d)
    finally:
        relay.close()


def addresses_reply(query, count, ttl=300):
    """A resolver's reply for the asked name with count A records of one TTL."""
    reply = dns.message.make_response(query, recursion_available=True)
    reply.answer.append(dns.rrset.from_text(query.question[0].name, ttl, "IN", "A",
                                            *[f"192.0.2.{i + 1}" for i in range(count)]))
    return reply


@needs_port_53
def test_truncated_upstream_reply_is_fetched_over_tcp(tmp_path, daemons):
    """An upstream whose UDP reply has TC is asked again over TCP; the whole answer is what
    clients get and what the cache keeps, never the truncated one."""
    def reply_for(query, transport):
        reply = addresses_reply(query, 40)  # some 1,300 bytes: more than any UDP limit
        if transport == "udp":
            reply.answer = []
            reply.flags |= dns.flags.TC
        return reply

    upstream = fakedns.ScriptedUpstream(reply_for)
    try:
        d = Daemon(tmp_path, upstream=upstream.address)
        daemons.append(d)
        whole = qvhost.tcp(d.port, "big.outside.test")
        assert len(qvhost.answers(whole)) == 40
        assert upstream.asked(b"big", "udp") == 1 and upstream.asked(b"big", "tcp") == 1
        # From the cache: a UDP client gets whole records with TC, and nobody is asked.
        cut = qvhost.udp(d.port, "big.outside.test")
        assert cut.flags & dns.flags.TC and 0 < len(qvhost.answers(cut)) < 40
        assert len(qvhost.answers(qvhost.tcp(d.port, "big.outside.test"))) == 40
        assert upstream.asked(b"big") == 2
        stop_promptly(d)
    finally:
        upstream.close()


@needs_port_53
def test_cache_keeps_answers_only_as_long_as_their_shortest_ttl(tmp_path, daemons):
    """TTL 0 is never cached; a CNAME of 3,600 s before an address of 1 s expires with the
    address; a flood of names with the largest TTL leaves room for normal answers."""
    def reply_for(query, transport):
        name = query.question[0].name
        label = name.labels[0].lower()
        if label == b"chain":
            reply = dns.message.make_response(query, recursion_available=True)
            reply.answer.append(dns.rrset.from_text(name, 3600, "IN", "CNAME",
                                                    "target.outside.test."))
            reply.answer.append(dns.rrset.from_text("target.outside.test.", 1, "IN", "A",
                                                    "192.0.2.9"))
            return reply
        if label == b"zero":
            return addresses_reply(query, 1, ttl=0)
        if label.startswith(b"long"):
            return addresses_reply(query, 1, ttl=2**31 - 1)
        return addresses_reply(query, 1)

    upstream = fakedns.ScriptedUpstream(reply_for)
    try:
        d = Daemon(tmp_path, upstream=upstream.address)
        daemons.append(d)
        for _ in range(2):
            assert qvhost.udp(d.port, "zero.outside.test").answer
        assert upstream.asked(b"zero") == 2, "a TTL-0 answer is not kept"

        assert qvhost.udp(d.port, "chain.outside.test").answer
        assert qvhost.udp(d.port, "chain.outside.test").answer
        assert upstream.asked(b"chain") == 1
        time.sleep(1.5)
        assert qvhost.udp(d.port, "chain.outside.test").answer
        assert upstream.asked(b"chain") == 2, "the entry lives for its shortest TTL"

        flood = 1100  # more names than the cache has slots
        for i in range(flood):
            assert qvhost.udp(d.port, f"long{i}.outside.test").answer
        for _ in range(2):
            assert qvhost.udp(d.port, "normal.outside.test").answer
        print(f"hostile TTL flood: {flood} names at TTL 2^31-1, then a normal name asked "
              f"{upstream.asked(b'normal')} time(s) upstream for 2 client queries")
        assert upstream.asked(b"normal") == 1, "normal answers are still cached"
        stop_promptly(d)
    finally:
        upstream.close()
