"""The shared library through its Python binding, plus the loopback DNS clients the system tests use."""
import os
import signal
import socket
import struct
import subprocess
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype

import quorvane_dns
from programs import program  # noqa: F401 (the tests' one way to an outside program)

LOOPBACK = "127.0.0.1"
# The project's version, as CMake took it from project(): CTest passes it, and
# pytest run by hand reads the same line through the binding.
VERSION = os.environ.get("QV_VERSION") or quorvane_dns.__version__
QUERY_TIMEOUT = 5.0

# Fixed fields of the zone SOA record that every negative answer carries.
SOA_SERIAL = 2026092401
SOA_REFRESH = 3600
SOA_RETRY = 900
SOA_EXPIRE = 1209600


def load_library(path=None):
    """The library named by $QV_LIB through the shipped binding (quorvane_dns).

    The object has the binding's methods and also every exported function
    under its C name with its ctypes signature (lib.dns_zone_count()), which
    the tests use to check the C results exactly as a C host sees them.
    """
    return quorvane_dns.Library(path or os.environ["QV_LIB"])


def child_env(**extra):
    """Environment for a spawned client or daemon: without the sanitizer preload of the host."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def candidate_port():
    """A loopback port that is free for both UDP and TCP right now."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind((LOOPBACK, 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind((LOOPBACK, port))
                except OSError:
                    continue
        return port


def stop_process(proc, timeout=10):
    """Ends a server the test started: SIGTERM to its PID, SIGKILL when it does not end in time."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_answering(port, name, proc, log, address=LOOPBACK, timeout=30):
    """Returns once the server a test started (proc) answers an SOA query for name over UDP.
    AssertionError with log() when it ends first or stays silent; a silent one is stopped
    first, so that its output can be read to the end."""
    query = dns.message.make_query(name, "SOA")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"server ended ({proc.returncode}): {log()}")
        try:
            dns.query.udp(query, address, port=port, timeout=0.5)
            return
        except (OSError, dns.exception.Timeout):
            time.sleep(0.1)
    stop_process(proc)
    raise AssertionError("server does not answer: " + log())


def tcp_port_taken(port, address=LOOPBACK):
    """True when some socket listens on the TCP port (our bind is refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((address, port))
        except OSError:
            return True
    return False


def start_server(lib, attempts=20):
    """Starts the server on a free loopback port with both UDP and TCP; returns the port."""
    for _ in range(attempts):
        port = candidate_port()
        if lib.dns_server_start(LOOPBACK.encode(), port) != 0:
            continue  # another process took the port between the probe and the start
        if tcp_port_taken(port):
            return port
        lib.dns_server_stop()  # started UDP-only: the TCP port was lost to a race
    raise RuntimeError("no free loopback port for the server")


# ---------------------------------------------------------------------------
# Clients
# ---------------------------------------------------------------------------
def send_paced(sock, port, per_second, stop, name_of):
    """Queries for name_of(i), i = 0, 1, ..., sent from the non-blocking sock to port at
    per_second until stop is set, replies read and dropped as they come. How many were sent."""
    start, i = time.monotonic(), 0
    while not stop.is_set():
        sock.sendto(make_query(name_of(i)).to_wire(), (LOOPBACK, port))
        i += 1
        try:
            while True:
                sock.recv(4096)
        except BlockingIOError:
            pass
        ahead = i / per_second - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    return i


def make_query(name, rdtype="A", rdclass="IN", want_rd=True, qid=None):
    msg = dns.message.make_query(name, rdtype, rdclass)
    if not want_rd:
        msg.flags &= ~dns.flags.RD
    if qid is not None:
        msg.id = qid
    return msg


def udp(port, name, rdtype="A", **kw):
    return dns.query.udp(make_query(name, rdtype, **kw), LOOPBACK, timeout=QUERY_TIMEOUT,
                         port=port)


def tcp(port, name, rdtype="A", **kw):
    return dns.query.tcp(make_query(name, rdtype, **kw), LOOPBACK, timeout=QUERY_TIMEOUT,
                         port=port)


def udp_raw(port, payload, source=LOOPBACK):
    """Sends one datagram and returns the reply datagram."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(QUERY_TIMEOUT)
        s.bind((source, 0))
        s.sendto(payload, (LOOPBACK, port))
        data, _ = s.recvfrom(65535)
        return data


def tcp_exchange(port, frame):
    """Sends bytes on a new connection, then ends its sending side, and returns everything
    the server sends before it closes (it keeps a connection open for more queries until
    the client is done)."""
    with socket.create_connection((LOOPBACK, port), timeout=QUERY_TIMEOUT) as s:
        try:
            s.sendall(frame)
            s.shutdown(socket.SHUT_WR)
        except OSError:  # reset, broken pipe, or closed before the shutdown
            return b""  # the server closed the connection before we were done
        return read_until_closed(s)


def read_until_closed(sock):
    chunks = []
    while True:
        try:
            data = sock.recv(65535)
        except ConnectionResetError:
            break  # closed with our unread bytes still queued: same as a close
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def tcp_frame(payload):
    return struct.pack("!H", len(payload)) + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "the server closed the connection"
        data += chunk
    return data


def read_framed(sock):
    """One length-prefixed reply from a connection that stays open."""
    (length,) = struct.unpack("!H", recv_exact(sock, 2))
    return recv_exact(sock, length)


def unframe(data):
    """The message of one length-prefixed TCP reply; checks the prefix."""
    assert len(data) >= 2, "no reply"
    (length,) = struct.unpack("!H", data[:2])
    assert length == len(data) - 2, f"prefix {length} for {len(data) - 2} bytes"
    return data[2:]


def dig(port, *args):
    """Runs dig against the server and returns its standard output."""
    cmd = [program("dig"), f"@{LOOPBACK}", "-p", str(port), "+tries=1", "+time=5", *args]
    done = subprocess.run(cmd, env=child_env(), capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr + done.stdout
    return done.stdout


def answer_time_summary(times):
    """One line on a list of answer times in seconds: count, median, 99th percentile, worst."""
    ordered = sorted(times)
    if not ordered:
        return "no answers"

    def ms(q):
        return f"{ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000:.2f} ms"
    return (f"{len(ordered)} answers, median {ms(0.5)}, 99th percentile {ms(0.99)}, "
            f"worst {ordered[-1] * 1000:.2f} ms")


# Answer times of legitimate queries while the server is under strain. About 10 ms is the
# aim. A loaded 2-core CI machine, or a sanitizer build, stops a process for far longer
# now and then, so one bound holds for the bulk of the answers and a generous one for
# every answer. A server that makes a local answer wait on an upstream, or that a hostile
# client holds up, is slow for many answers or for seconds.
FAST_ANSWER = 0.1     # every answer but 1 in 100 (and at least one) within this
SLOWEST_ANSWER = 1.0  # every answer within this


def check_answer_times(times):
    """Asserts the bounds above on a list of answer times in seconds."""
    assert times, "no answers"
    slow = sum(t > FAST_ANSWER for t in times)
    allowed = max(1, len(times) // 100)
    summary = answer_time_summary(times)
    assert slow <= allowed, f"{slow} answers over {FAST_ANSWER * 1000:.0f} ms: {summary}"
    assert max(times) < SLOWEST_ANSWER, f"an answer over {SLOWEST_ANSWER:.1f} s: {summary}"


def header(wire):
    """(id, flags, qdcount, ancount, nscount, arcount) of a wire message."""
    return struct.unpack("!6H", wire[:12])


# ---------------------------------------------------------------------------
# Reply checks
# ---------------------------------------------------------------------------
def uncached_lookups_answered(sock, port, count, pause):
    """How many of count lookups of new outside names (legit0.outside.test, ...) sent from
    sock get an answer within 3.5 s each, one at a time, pause seconds apart."""
    sock.settimeout(3.5)
    answered = 0
    for i in range(count):
        query = make_query(f"legit{i}.outside.test")
        sock.sendto(query.to_wire(), (LOOPBACK, port))
        try:
            while True:
                reply = dns.message.from_wire(sock.recv(4096))
                if reply.id == query.id:
                    break
        except socket.timeout:
            continue
        answered += bool(answers(reply))
        time.sleep(pause)
    return answered


def answers(reply):
    """[(owner, type text, value text, ttl)] of the answer section, in wire order."""
    out = []
    for rrset in reply.answer:
        for rd in rrset:
            out.append((rrset.name.to_text(omit_final_dot=True), dns.rdatatype.to_text(rrset.rdtype),
                        rd.to_text(), rrset.ttl))
    return out


def check_soa_authority(reply, domain, ttl):
    """The authority section is exactly the zone SOA with the fixed fields."""
    assert len(reply.authority) == 1, reply.to_text()
    soa = reply.authority[0]
    assert soa.rdtype == dns.rdatatype.SOA and soa.rdclass == dns.rdataclass.IN
    assert soa.name.to_text(omit_final_dot=True) == domain
    assert soa.ttl == ttl
    rd = soa[0]
    assert rd.mname.to_text(omit_final_dot=True) == f"ns1.{domain}"
    assert rd.rname.to_text(omit_final_dot=True) == f"hostmaster.{domain}"
    assert (rd.serial, rd.refresh, rd.retry, rd.expire, rd.minimum) == (
        SOA_SERIAL, SOA_REFRESH, SOA_RETRY, SOA_EXPIRE, ttl)


def check_flags(reply, *, rcode, aa, ra=False, rd=True):
    """QR set, opcode 0, TC clear, and the given RCODE, AA, RA and RD bits."""
    flags = reply.flags
    assert flags & dns.flags.QR
    assert not flags & dns.flags.TC
    assert reply.opcode() == 0
    assert reply.rcode() == rcode, dns.rcode.to_text(reply.rcode())
    assert bool(flags & dns.flags.AA) == aa, "AA"
    assert bool(flags & dns.flags.RA) == ra, "RA"
    assert bool(flags & dns.flags.RD) == rd, "RD"
