"""Slow-loris TCP clients, for the hostile test and the TCP benchmark: connections from
many loopback source addresses (127.0.x.y) that each send one byte of a query and wait;
when the server closes one, it is opened again at once. Legitimate TCP queries are timed
meanwhile, each on a new connection."""
import multiprocessing
import resource
import selectors
import socket
import struct
import time

import dns.message

LOCAL_NAME = "www.home.arpa"


def source_address(i):
    """The i-th attacking source address: 127.0.1.1, 127.0.1.2, ... (never 127.0.0.1)."""
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def _open(sel, port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((source, 0))
        s.settimeout(1.0)
        s.connect(("127.0.0.1", port))
        s.send(b"\x00")  # half a length prefix, and nothing more
        s.setblocking(False)
    except OSError:
        s.close()
        return False
    sel.register(s, selectors.EVENT_READ, source)
    return True


def _hold(port, addresses, per_address, stop, ready, out):
    raise_descriptor_limit()
    sel = selectors.DefaultSelector()
    opened = reopened = failed = 0
    pending = [source_address(i) for i in range(addresses) for _ in range(per_address)]
    while not stop.is_set():
        retry = []
        for source in pending:
            if _open(sel, port, source):
                opened += 1
            else:
                failed += 1
                retry.append(source)
        pending = retry
        if not pending:
            ready.set()
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            sel.unregister(s)
            s.close()
            reopened += 1
            pending.append(key.data)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    out.put((opened, reopened, failed))


class Loris:
    """addresses x per_address slow connections, held by a process of their own."""

    def __init__(self, port, addresses, per_address):
        ctx = multiprocessing.get_context("fork")
        self.stop, self.out, self.ready = ctx.Event(), ctx.Queue(), ctx.Event()
        self.proc = ctx.Process(target=_hold, daemon=True,
                                args=(port, addresses, per_address, self.stop, self.ready,
                                      self.out))
        self.proc.start()

    def wait_ready(self, timeout=30):
        """True once every connection has been opened at least once."""
        return self.ready.wait(timeout=timeout)

    def finish(self):
        """(connections opened, closed by the server and opened again, failed opens)."""
        self.stop.set()
        try:
            return self.out.get(timeout=30)
        finally:
            self.proc.join(timeout=10)
            if self.proc.is_alive():
                self.proc.kill()


def tcp_query_time(port, timeout=5.0):
    """Seconds for one legitimate TCP query on a new connection; None when it failed."""
    wire = dns.message.make_query(LOCAL_NAME, "A").to_wire()
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(struct.pack("!H", len(wire)) + wire)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
                chunk = s.recv(65535)
                if not chunk:
                    return None
                data += chunk
    except OSError:
        return None
    if data[2:4] != wire[:2]:
        return None
    return time.monotonic() - start


def legitimate_tcp(port, seconds, interval=0.02):
    """Legitimate TCP queries for `seconds`: (answer times, failures)."""
    times, failures = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = tcp_query_time(port)
        if t is None:
            failures += 1
        else:
            times.append(t)
        time.sleep(interval)
    return times, failures


def summary(times, failures, within=1.0):
    """(share answered within `within` seconds of all sent, one line of figures)."""
    sent = len(times) + failures
    fast = sum(t <= within for t in times)
    share = fast / sent if sent else 0.0
    ordered = sorted(times) or [0.0]
    line = (f"{sent} TCP queries, {fast} answered within {within:.0f} s ({share * 100:.1f}%), "
            f"{failures} failed, median {ordered[len(ordered) // 2] * 1000:.2f} ms, "
            f"99th percentile {ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] * 1000:.2f} ms, "
            f"worst {ordered[-1] * 1000:.2f} ms")
    return share, line
