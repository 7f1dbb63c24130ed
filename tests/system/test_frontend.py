"""quorvane-dnsd as a user runs it: the bundled example zone, options over the environment,
clean exit on SIGTERM and SIGINT, and forwarding with the answer cache through a fake
upstream resolver on 127.0.0.x port 53."""
import os
import queue
import shlex
import signal
import socket
import subprocess
import threading

import dns.flags
import dns.rcode
import pytest

import fakedns
import qvhost
from qvhost import answers

# Never the built-in public resolvers: a loopback address where nothing answers,
# for runs that send no name outside the zone.
NO_UPSTREAM = "127.0.0.254"
STARTUP_TIMEOUT = 30


class Daemon:
    """quorvane-dnsd in a child process, started on a free loopback port."""

    def __init__(self, tmp_path, args=(), upstream=NO_UPSTREAM, env=None, attempts=10):
        assert upstream.startswith("127.0.0."), "upstreams must stay on loopback"
        for _ in range(attempts):
            self.port = qvhost.candidate_port()
            child = qvhost.child_env(DNS_UPSTREAM=upstream, TMPDIR=tmp_path,
                                     DNS_LISTEN=f"127.0.0.1:{self.port}", **(env or {}))
            for name in ("DNS_ZONE_FILE", "DNS_DOMAIN", "DNS_DEFAULT_TTL"):
                if not env or name not in env:
                    child.pop(name, None)
            self.proc = subprocess.Popen([os.environ["QV_DNSD"], *args], env=child, text=True,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.banner = self._read_banner()
            if self.banner is not None:
                return
            self.proc.wait(timeout=STARTUP_TIMEOUT)  # lost the port to a race: try another
            self.proc.stdout.close()
        raise RuntimeError("quorvane-dnsd did not start: " + self.proc.stderr.read())

    def _read_banner(self):
        """Lines up to the "try:" hint, or None when the daemon exits first."""
        self.lines = queue.Queue()
        self.output = []

        def pump(stream, sink):
            for line in stream:
                sink.append(line)
                self.lines.put(line)
            self.lines.put(None)

        self.reader = threading.Thread(target=pump, args=(self.proc.stdout, self.output))
        self.reader.start()
        banner = []
        while True:
            try:
                line = self.lines.get(timeout=STARTUP_TIMEOUT)
            except queue.Empty:
                self.proc.kill()
                raise AssertionError("no banner from quorvane-dnsd: " + "".join(banner))
            if line is None:
                self.reader.join()
                return None
            banner.append(line.rstrip("\n"))
            if line.startswith("try:"):
                return banner

    def line(self, word):
        return next(line for line in self.banner if word in line)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=30)
        self.reader.join()
        return code, "".join(self.output), self.proc.stderr.read()


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()
        d.reader.join()


def test_example_zone_is_served_and_sigterm_exits_cleanly(tmp_path, daemons):
    d = Daemon(tmp_path)
    daemons.append(d)
    assert d.line("listening") == f"quorvane-dnsd: listening on 127.0.0.1:{d.port} (UDP and TCP)"
    assert "home.arpa" in d.line("serving zone") and "(bundled example)" in d.line("serving zone")

    # The hint is a dig command that works as printed.
    hint = shlex.split(d.line("try:")[len("try:"):])
    done = subprocess.run([*hint, "+short"], env=qvhost.child_env(), capture_output=True,
                          text=True, timeout=30)
    assert done.stdout.split() == ["192.168.1.10"], done.stdout + done.stderr

    assert qvhost.dig(d.port, "+short", "media.home.arpa").split() == [
        "files.home.arpa.", "nas.home.arpa.", "192.168.1.20"]
    assert qvhost.dig(d.port, "+tcp", "+short", "www.home.arpa").split() == ["192.0.2.10"]
    assert qvhost.dig(d.port, "+short", "www.home.arpa", "AAAA").split() == ["2001:db8::10"]
    # With upstreams configured every built reply carries RA.
    reply = qvhost.udp(d.port, "printer.home.arpa")
    assert reply.flags & dns.flags.RA and reply.flags & dns.flags.AA
    assert answers(reply) == [("printer.home.arpa", "A", "192.0.2.30", 120)]
    assert qvhost.udp(d.port, "nope.home.arpa").rcode() == dns.rcode.NXDOMAIN

    code, out, err = d.stop(signal.SIGTERM)
    assert code == 0, err
    assert "SIGTERM received, shutting down" in out
    assert not list(tmp_path.iterdir()), "the example zone copy is removed"


def test_options_override_the_environment(tmp_path, daemons):
    zone = tmp_path / "mine.conf"
    zone.write_text("host A 192.0.2.10 internal:10.0.0.10\n")
    wrong = tmp_path / "wrong.conf"
    wrong.write_text("host A 198.51.100.1\n")
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain=lab.example", "--ttl", "77"],
               env={"DNS_ZONE_FILE": str(wrong), "DNS_DOMAIN": "wrong.example",
                    "DNS_DEFAULT_TTL": "5"})
    daemons.append(d)
    assert answers(qvhost.tcp(d.port, "host.lab.example")) == [
        ("host.lab.example", "A", "192.0.2.10", 77)]
    qvhost.check_soa_authority(qvhost.udp(d.port, "nope.lab.example"), "lab.example", 77)
    code, out, err = d.stop(signal.SIGINT)
    assert code == 0, err
    assert "SIGINT received" in out


def test_environment_alone_configures_the_daemon(tmp_path, daemons):
    zone = tmp_path / "env.conf"
    zone.write_text("@ A 192.0.2.1\n")
    d = Daemon(tmp_path, env={"DNS_ZONE_FILE": str(zone), "DNS_DOMAIN": "Env.Example",
                              "DNS_DEFAULT_TTL": "33"})
    daemons.append(d)
    assert answers(qvhost.udp(d.port, "env.example")) == [("env.example", "A", "192.0.2.1", 33)]
    assert d.stop()[0] == 0


def test_taken_port_fails_with_a_message(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
        squatter.bind(("127.0.0.1", 0))
        port = squatter.getsockname()[1]
        done = subprocess.run([os.environ["QV_DNSD"], "--listen", f"127.0.0.1:{port}"],
                              env=qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=tmp_path),
                              capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert f"cannot serve on 127.0.0.1:{port}" in done.stderr


@pytest.mark.parametrize("ttl", ["-5", "0", "abc"])
def test_default_ttl_from_the_environment_must_be_positive(tmp_path, ttl):
    done = subprocess.run([os.environ["QV_DNSD"], "--listen", "127.0.0.1:1"],
                          env=qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=tmp_path,
                                               DNS_DEFAULT_TTL=ttl),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert f"DNS_DEFAULT_TTL needs a number of seconds from 1 to 2147483647, not '{ttl}'" \
        in done.stderr


# ---------------------------------------------------------------------------
# Forwarding through a fake upstream on 127.0.0.x port 53
# ---------------------------------------------------------------------------
needs_port_53 = pytest.mark.skipif(not fakedns.can_bind_port_53(),
                                   reason="a fake upstream on port 53 needs root")


@pytest.fixture
def upstream():
    fake = fakedns.FakeUpstream()
    yield fake
    fake.close()


def forwarded_query(port, name, qid, rdtype="A"):
    reply = qvhost.udp(port, name, rdtype, qid=qid)
    assert reply.id == qid, "the client's ID is restored"
    return reply


@needs_port_53
def test_outside_names_are_forwarded_once_then_cached(tmp_path, daemons, upstream):
    d = Daemon(tmp_path, upstream=upstream.address)
    daemons.append(d)
    first = forwarded_query(d.port, "www.outside.test", 0x1111)
    assert answers(first) == [("www.outside.test", "A", fakedns.UPSTREAM_A, 300)]
    assert first.flags & dns.flags.RA and not first.flags & dns.flags.AA, "upstream flags kept"
    assert len(upstream.queries) == 1
    sent, (source, source_port) = upstream.queries[0]
    assert source.startswith("127.")
    assert 1024 <= source_port <= 65535
    assert str(sent.question[0].name) == "www.outside.test."

    second = forwarded_query(d.port, "www.outside.test", 0x2222)
    assert answers(second) == answers(first)
    assert len(upstream.queries) == 1, "the second answer comes from the cache"
    assert forwarded_query(d.port, "WWW.Outside.Test", 0x3333).answer == first.answer

    # Another type is another cache key; an upstream NXDOMAIN passes through.
    assert answers(forwarded_query(d.port, "www.outside.test", 0x4444, "AAAA"))[0][2] == \
        fakedns.UPSTREAM_AAAA
    nx = forwarded_query(d.port, "nxname.outside.test", 0x5555)
    assert nx.rcode() == dns.rcode.NXDOMAIN
    assert len(upstream.queries) == 3
    # Over TCP the same cache serves.
    assert answers(qvhost.tcp(d.port, "www.outside.test")) == answers(first)
    assert len(upstream.queries) == 3
    assert d.stop()[0] == 0


@needs_port_53
def test_forwarder_drops_datagrams_that_are_not_the_reply(tmp_path, daemons):
    fake = fakedns.FakeUpstream(mode="junk-first")
    try:
        d = Daemon(tmp_path, upstream=fake.address)
        daemons.append(d)
        reply = forwarded_query(d.port, "junk.outside.test", 0x0101)
        assert answers(reply) == [("junk.outside.test", "A", fakedns.UPSTREAM_A, 300)]
        assert len(fake.queries) == 1
        assert d.stop()[0] == 0
    finally:
        fake.close()


@needs_port_53
def test_silent_upstream_is_skipped_for_the_next(tmp_path, daemons):
    silent = fakedns.FakeUpstream(mode="silent")
    good = fakedns.FakeUpstream(exclude=(silent.address,))
    try:
        d = Daemon(tmp_path, upstream=f"{silent.address},{good.address}")
        daemons.append(d)
        reply = forwarded_query(d.port, "slow.outside.test", 0x0202)
        assert answers(reply)[0][2] == fakedns.UPSTREAM_A
        assert len(silent.queries) == 1 and len(good.queries) == 1
        assert d.stop()[0] == 0
    finally:
        silent.close()
        good.close()


@needs_port_53
def test_all_upstreams_silent_gives_servfail(tmp_path, daemons):
    silent = fakedns.FakeUpstream(mode="silent")
    try:
        d = Daemon(tmp_path, upstream=silent.address)
        daemons.append(d)
        reply = forwarded_query(d.port, "gone.outside.test", 0x0303)
        qvhost.check_flags(reply, rcode=dns.rcode.SERVFAIL, aa=False, ra=True)
        assert d.stop()[0] == 0
    finally:
        silent.close()
