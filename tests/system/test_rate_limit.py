"""Response-rate limiting of UDP replies against spoofed-looking floods.

On loopback no source can be forged, so rate-limit-loopback is on and sockets bound to
127.0.5.x stand for a victim whose addresses an attacker forges; 127.0.9.1 is a client on
another network. Checks: a flood for a 1,032-byte CNAME chain gets at most the rate of full
replies a second, the rest are dropped or slipped (TC, the question only) in turns, and the
counters in dns_server_stats add up; a client on another network asking the same question
meanwhile is answered every time; a real client in the flooded network gets a slipped TC
reply and its answer over TCP; with rate-limit-loopback off, loopback is never limited;
quorvane-dnsd's --rate-limit flags hold forwarded NXDOMAIN replies (each for a new name, so
each one a forward) to the rate of their zone.
"""
import socket
import subprocess
import threading
import time

import dns.message
import dns.rcode
import pytest

import fakedns
import qvhost
from conftest import LONG_KEY
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

RATE = 20
VICTIMS = [f"127.0.5.{i}" for i in range(1, 17)]


@pytest.fixture
def limited(lib, serve):
    def start(slip=2, loopback="on"):
        lib.set_option("rate-limit", str(RATE))
        lib.set_option("rate-limit-slip", str(slip))
        lib.set_option("rate-limit-loopback", loopback)
        return serve()
    try:
        yield start
    finally:
        lib.server_stop()
        for name in ("rate-limit", "rate-limit-slip", "rate-limit-loopback"):
            lib.set_option(name, None)


def chain_query(server, qid=None):
    q = dns.message.make_query(server.fqdn(LONG_KEY(1)), "A", use_edns=0, payload=4096)
    if qid is not None:
        q.id = qid
    return q.to_wire()


class Flood:
    """Queries from the victim's addresses, per_second until stopped, every reply kept."""

    def __init__(self, server, per_second):
        self.server, self.per_second = server, per_second
        self.sockets = []
        for address in VICTIMS:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 0))
            s.setblocking(False)
            self.sockets.append(s)
        self.sent, self.replies = [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.started = time.monotonic()
        self.thread.start()

    def _drain(self):
        for s in self.sockets:
            try:
                while True:
                    self.replies.append(s.recv(65535))
            except BlockingIOError:
                pass

    def _run(self):
        while not self.stop.is_set():
            wire = chain_query(self.server, qid=len(self.sent) & 0xFFFF)
            self.sockets[len(self.sent) % len(self.sockets)].sendto(
                wire, (qvhost.LOOPBACK, self.server.port))
            self.sent.append(wire)
            self._drain()
            ahead = len(self.sent) / self.per_second - (time.monotonic() - self.started)
            if ahead > 0:
                time.sleep(ahead)

    def finish(self, stats):
        """Stops sending, and waits until the server has decided on every query."""
        self.stop.set()
        self.thread.join()
        self.elapsed = time.monotonic() - self.started
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            s = stats()
            decided = len(self.replies) + s["rate_limit_dropped"]
            self._drain()
            if decided >= len(self.sent):
                break
            time.sleep(0.05)
        for s in self.sockets:
            s.close()


def test_flood_gets_the_rate_and_slips_while_another_network_is_answered(limited):
    server = limited()
    before = server.stats()
    flood = Flood(server, per_second=500)
    legit, answered = [], 0
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.9.1", 0))
            s.settimeout(qvhost.QUERY_TIMEOUT)
            for i in range(30):  # 10 a second, under the rate of its own network
                s.sendto(chain_query(server, qid=0x8000 + i), (qvhost.LOOPBACK, server.port))
                reply = dns.message.from_wire(s.recv(65535))
                legit.append(reply)
                answered += reply.rcode() == dns.rcode.NOERROR and len(reply.answer) == 8
                time.sleep(0.1)
    finally:
        flood.finish(server.stats)
    assert answered == 30, legit
    assert len(flood.sent) >= 500

    full = [r for r in flood.replies if not r[2] & 0x02]
    slipped = [r for r in flood.replies if r[2] & 0x02]
    assert RATE <= len(full) <= RATE * (flood.elapsed + 2), (len(full), flood.elapsed)
    question = flood.sent[0][12:-11]  # the query without its header and OPT
    for r in slipped:
        assert r[4:12] == b"\x00\x01\x00\x00\x00\x00\x00\x00" and r[12:] == question
    after = server.stats()
    dropped = after["rate_limit_dropped"] - before["rate_limit_dropped"]
    assert after["rate_limit_slipped"] - before["rate_limit_slipped"] == len(slipped)
    assert len(full) + len(slipped) + dropped == len(flood.sent)
    assert abs(len(slipped) - dropped) <= 64  # in turns, counted per serving thread
    victim_bytes = sum(map(len, flood.replies))
    assert victim_bytes < len(flood.sent) * len(flood.sent[0]) * 2  # no amplification left


def test_a_real_client_in_the_flooded_network_gets_its_answer_over_tcp(limited):
    server = limited(slip=1)
    flood = Flood(server, per_second=400)
    outs = []
    try:
        # A query of its own may fall within the rate (1 in 20 at this flood) and be
        # answered over UDP: a few tries see the slip.
        for _ in range(5):
            outs.append(subprocess.run(
                [qvhost.program("dig"), "-b", "127.0.5.200", "-p", str(server.port),
                 f"@{qvhost.LOOPBACK}", "+bufsize=4096", "+tries=1", "+time=5",
                 server.fqdn(LONG_KEY(1)), "A"],
                env=qvhost.child_env(), capture_output=True, text=True, timeout=30).stdout)
            if "Truncated, retrying in TCP mode" in outs[-1]:
                break
    finally:
        flood.finish(server.stats)
    assert "Truncated, retrying in TCP mode" in outs[-1], outs
    for out in outs:
        assert "status: NOERROR" in out and "ANSWER: 8" in out, out


def test_loopback_is_not_limited_unless_asked(limited):
    server = limited(loopback="off")
    flood = Flood(server, per_second=400)
    while len(flood.sent) < 200:
        time.sleep(0.05)
    flood.finish(server.stats)
    assert len(flood.replies) == len(flood.sent)
    assert all(not r[2] & 0x02 for r in flood.replies)


@pytest.mark.skipif(not fakedns.can_bind_port_53(), reason="a fake upstream on port 53 needs root")
def test_forwarded_replies_are_limited_too(tmp_path, daemons, fake_upstreams):  # noqa: F811
    fake = fake_upstreams()  # NXDOMAIN, without an SOA, for names that begin with "nx"
    d = Daemon(tmp_path, ["--rate-limit", str(RATE), "--rate-limit-slip", "0",
                          "--rate-limit-loopback", "on"], upstream=fake.address)
    daemons.append(d)
    sockets = []
    for address in VICTIMS:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.setblocking(False)
        sockets.append(s)
    replies = []

    def drain():
        for s in sockets:
            try:
                while True:
                    replies.append(s.recv(65535))
            except BlockingIOError:
                pass

    sent, started = 300, time.monotonic()
    for i in range(sent):
        wire = qvhost.make_query(f"nx{i}.flood.test").to_wire()
        sockets[i % len(sockets)].sendto(wire, (qvhost.LOOPBACK, d.port))
        drain()
        time.sleep(max(0.0, (i + 1) / 200 - (time.monotonic() - started)))
    deadline = time.monotonic() + 30
    while len(fake.queries) < sent and time.monotonic() < deadline:
        drain()
        time.sleep(0.05)
    assert len(fake.queries) == sent  # every one was a forward
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 0.5:
        count = len(replies)
        drain()
        if len(replies) != count:
            quiet_since = time.monotonic()
        time.sleep(0.05)
    elapsed = time.monotonic() - started
    for s in sockets:
        s.close()
    assert RATE <= len(replies) <= RATE * (elapsed + 2), (len(replies), elapsed)
    assert all(r[3] & 0x0F == dns.rcode.NXDOMAIN for r in replies)
    assert d.stop()[0] == 0
