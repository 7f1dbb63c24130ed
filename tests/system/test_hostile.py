"""quorvane-dnsd against hostile clients, each scenario bounded in time: more idle TCP
connections than the cap, clients trickling a byte a second, length prefixes cut short, a
flood of pipelined queries on a connection that never reads, 10,000 random datagrams, and a
flood of outside names at a silent upstream. Throughout, a probe in another process sends
legitimate UDP queries and records their answer times; the front end must stay responsive
and exit promptly on SIGTERM afterwards."""
import multiprocessing
import random
import socket
import struct
import time

import dns.message
import dns.query
import dns.rcode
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


def tcp_answer(port):
    """A legitimate TCP query on a new connection: its reply message."""
    with socket.create_connection((qvhost.LOOPBACK, port), timeout=5) as s:
        wire = qvhost.make_query(LOCAL_NAME).to_wire()
        s.sendall(qvhost.tcp_frame(wire))
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
            chunk = s.recv(65535)
            assert chunk, "closed without a reply"
            data += chunk
        return dns.message.from_wire(data[2:])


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


def test_idle_connections_beyond_the_limit_of_one_address(daemon):
    probe_ = Probe(daemon.port)
    idle = [socket.create_connection((qvhost.LOOPBACK, daemon.port))
            for _ in range(TCP_PER_ADDRESS + 16)]
    try:
        # Each connection beyond the address's limit closes its oldest one.
        closed = closed_count(idle, 16)
        assert closed >= 16, f"only {closed} idle connections closed beyond the limit"
        # A new client from that address is still served, and closes one more.
        assert tcp_answer(daemon.port).rcode() == dns.rcode.NOERROR
        closed = closed_count(idle, 17)
        assert closed >= 17, f"only {closed} idle connections closed for 17 beyond the limit"
    finally:
        for s in idle:
            s.close()
    probe_.finish("idle connections beyond the limit of one address")
    stop_promptly(daemon)


def test_slow_loris_from_64_addresses_leaves_tcp_queries_answered(daemon):
    """64 source addresses hold 8 connections each (their limit), each with one byte of a
    query, and open a new one whenever the server closes one at the query time limit.
    Legitimate TCP queries from another address are timed over more than one such round."""
    slowloris.raise_descriptor_limit()
    probe_ = Probe(daemon.port)
    loris = slowloris.Loris(daemon.port, addresses=64, per_address=TCP_PER_ADDRESS)
    try:
        assert loris.wait_ready(), "the slow connections could not all be opened"
        times, failures = slowloris.legitimate_tcp(daemon.port, QUERY_BYTES_LIMIT + 3)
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
    stop_promptly(daemon)


def test_tcp_query_gets_the_internal_address_as_over_udp(daemon):
    """Split horizon does not depend on the transport: loopback clients, from 127.0.0.1 and
    from another loopback address, get the record's internal address over both."""
    for source in (qvhost.LOOPBACK, slowloris.source_address(7)):
        query = qvhost.make_query(LOCAL_NAME)
        over_udp = dns.query.udp(query, qvhost.LOOPBACK, port=daemon.port, source=source,
                                 timeout=qvhost.QUERY_TIMEOUT)
        over_tcp = dns.query.tcp(query, qvhost.LOOPBACK, port=daemon.port, source=source,
                                 timeout=qvhost.QUERY_TIMEOUT)
        assert qvhost.answers(over_tcp) == qvhost.answers(over_udp), source
        assert qvhost.answers(over_tcp)[0][2] == INTERNAL_ADDRESS, source
    stop_promptly(daemon)


def test_clients_trickling_a_byte_a_second(daemon):
    probe_ = Probe(daemon.port)
    frame = qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire())
    clients = [socket.create_connection((qvhost.LOOPBACK, daemon.port)) for _ in range(16)]
    start = time.monotonic()
    open_ = list(clients)
    try:
        for i in range(int(QUERY_BYTES_LIMIT) + 3):
            for s in list(open_):
                try:
                    s.send(frame[i:i + 1])
                except OSError:
                    open_.remove(s)
            assert tcp_answer(daemon.port).rcode() == dns.rcode.NOERROR
            time.sleep(1.0)
        # The query's 5 s have run out for every trickler.
        still_open = [s for s in open_ if not closed_by_server(s, 1.0)]
        assert not still_open, f"{len(still_open)} tricklers kept after {time.monotonic() - start:.1f} s"
    finally:
        for s in clients:
            s.close()
    probe_.finish("byte-a-second tricklers")
    stop_promptly(daemon)


@pytest.mark.parametrize("payload", [
    b"\x00",                                  # half a length prefix
    b"\x02\x00" + b"\x12\x34" * 8,            # 512 announced, 16 sent
    b"\xff\xff",                              # the largest length, nothing after it
], ids=["half-prefix", "body-cut-short", "max-length-empty"])
def test_length_prefixes_cut_short(daemon, payload):
    probe_ = Probe(daemon.port)
    clients = []
    for _ in range(8):
        s = socket.create_connection((qvhost.LOOPBACK, daemon.port))
        s.sendall(payload)
        clients.append(s)
    half_closed = socket.create_connection((qvhost.LOOPBACK, daemon.port))
    half_closed.sendall(payload)
    half_closed.shutdown(socket.SHUT_WR)
    try:
        assert tcp_answer(daemon.port).rcode() == dns.rcode.NOERROR
        assert closed_by_server(half_closed, 2.0), "a half-closed cut query was kept"
        assert all(closed_by_server(s, QUERY_BYTES_LIMIT + 3) for s in clients)
    finally:
        for s in clients + [half_closed]:
            s.close()
    probe_.finish(f"length prefix cut short ({len(payload)} bytes)")
    stop_promptly(daemon)


def test_pipelined_flood_on_a_connection_that_never_reads(daemon):
    probe_ = Probe(daemon.port)
    rss_before = rss_kb(daemon.proc.pid)
    frame = qvhost.tcp_frame(qvhost.make_query(LOCAL_NAME).to_wire())
    batch = frame * 1000
    sent = 0
    with socket.create_connection((qvhost.LOOPBACK, daemon.port)) as s:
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
        rss_after = rss_kb(daemon.proc.pid)
        assert tcp_answer(daemon.port).rcode() == dns.rcode.NOERROR
    print(f"hostile pipelined flood: {sent // len(frame)} queries sent, RSS {rss_before} kB "
          f"-> {rss_after} kB")
    # Without a bound the server would hold every reply: the queries sent stand for
    # tens of megabytes of replies. Kernel buffers take some; the server keeps little.
    assert rss_after - rss_before < 16 * 1024
    probe_.finish("pipelined flood, never read")
    stop_promptly(daemon)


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


needs_port_53 = pytest.mark.skipif(not fakedns.can_bind_port_53(),
                                   reason="a fake upstream on port 53 needs root")


@needs_port_53
def test_flood_of_outside_names_at_a_silent_upstream(tmp_path, daemons):
    silent = fakedns.FakeUpstream("silent")
    try:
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
            # Past the in-flight bound a query gets SERVFAIL at once, long before the
            # 3 s an upstream is given.
            s.settimeout(0.5)
            while time.monotonic() - start < 2.5 and servfail_fast < flood - MAX_IN_FLIGHT:
                count_servfails(s)
        asked_upstream = len(silent.queries)
        print(f"hostile outside flood: {flood} sent in {sent_in:.2f} s, {asked_upstream} went "
              f"upstream, {servfail_fast} got SERVFAIL within 2.5 s")
        # The whole flood went out well inside one upstream wait, so no forward had
        # ended yet: what reached the upstream is what was in flight at once. Datagrams
        # the kernel dropped on a busy machine only make both numbers smaller.
        assert sent_in < 2.5
        assert asked_upstream <= MAX_IN_FLIGHT, "the in-flight bound did not hold"
        assert servfail_fast > 0, "no query past the bound got its SERVFAIL at once"
        probe_.finish("flood of outside names at a silent upstream")
        # Forwards are still in flight: stop ends them.
        stop_promptly(d)
    finally:
        silent.close()


@needs_port_53
def test_pipelined_local_answers_do_not_wait_behind_a_silent_upstream(tmp_path, daemons):
    """On one connection, two forwards to an upstream that never answers, then three local
    queries: the local answers come first, at once, and the forwards' SERVFAILs after them."""
    silent = fakedns.FakeUpstream("silent")
    try:
        d = Daemon(tmp_path, args=["--threads", "2"], upstream=silent.address)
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
    finally:
        silent.close()
