"""DNS Cookies (RFC 7873, server cookies of RFC 9018) through quorvane-dnsd.

As a server: dig +cookie gets a server cookie with its client cookie, and the cookie sent
back is taken (dig reports it good); a malformed COOKIE option is FORMERR.

As a client, with two upstreams in turn, each reached through a relay on 127.0.0.x:53
that records every datagram both ways: BIND 9 (named) on a loopback port of its own,
authoritative for fwd.example only (recursion off: no route anywhere), and Unbound with a
stub zone to that named (root hints to a loopback address where nothing listens). Our
forwarded queries carry a client cookie; from an upstream that answers with cookies
(named; Unbound from 1.18 with answer-cookie) the server cookie goes back with the next
query, and once it has given one, a reply forged without our cookie (or with another
client cookie) is dropped and the real answer reaches the client. An Unbound without
cookies (Debian 12 has 1.17) is still asked and answered as before.
"""
import re
import socket
import subprocess
import threading

import dns.edns
import dns.message
import dns.rcode
import pytest

import fakedns
import qvhost
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

COOKIE = 10  # the EDNS option code
ZONE = "fwd.example"
NAMED_A = "192.0.2.53"
START_TIMEOUT = 30
RELAY_WAIT = 5.0


def cookie_of(message):
    """The COOKIE option data of a dns.message, or None."""
    for option in message.options if message.edns >= 0 else ():
        if option.otype == COOKIE:
            return option.to_wire()
    return None


def with_cookie(message, data):
    message.use_edns(0, 0, 1232, options=[dns.edns.GenericOption(COOKIE, data)])
    return message


def test_dig_cookie_gets_a_server_cookie_that_comes_back_good(tmp_path, daemons):
    d = Daemon(tmp_path)
    daemons.append(d)
    client = "0123456789abcdef"
    out = qvhost.dig(d.port, f"+cookie={client}", "www.home.arpa")
    found = re.search(r"; COOKIE: ([0-9a-f]+)(.*)", out)
    assert found, out
    returned = found.group(1)
    assert returned.startswith(client) and len(returned) == 2 * 24, out
    assert returned[16:18] == "01", "an RFC 9018 cookie, version 1: " + out
    # Sent back, it is ours and fresh: handed back as it is.
    again = qvhost.dig(d.port, f"+cookie={returned}", "www.home.arpa")
    assert f"; COOKIE: {returned} (good)" in again, again
    # Without +cookie there is none in the reply.
    assert "COOKIE" not in qvhost.dig(d.port, "+nocookie", "www.home.arpa")


@pytest.mark.parametrize("length", [0, 7, 9, 15, 41])
def test_a_malformed_cookie_option_is_formerr(tmp_path, daemons, length):
    d = Daemon(tmp_path)
    daemons.append(d)
    query = with_cookie(qvhost.make_query("www.home.arpa"), b"\x11" * length)
    reply = dns.message.from_wire(qvhost.udp_raw(d.port, query.to_wire()))
    assert reply.rcode() == dns.rcode.FORMERR
    assert not reply.answer


# ---------------------------------------------------------------------------
# An upstream with cookies
# ---------------------------------------------------------------------------
def start_named(work):
    """named, authoritative for fwd.example (every name an A record), on 127.0.0.1."""
    work.mkdir()
    port = qvhost.candidate_port()
    (work / f"{ZONE}.db").write_text(
        "$TTL 300\n"
        f"@ SOA ns.{ZONE}. admin.{ZONE}. 1 3600 600 86400 60\n"
        f"@ NS ns.{ZONE}.\n"
        f"ns A {NAMED_A}\n"
        f"* A {NAMED_A}\n")
    (work / "named.conf").write_text(
        "options {\n"
        f"  directory \"{work}\";\n"
        f"  listen-on port {port} {{ 127.0.0.1; }};\n"
        "  listen-on-v6 { none; };\n"
        f"  pid-file \"{work}/named.pid\";\n"
        f"  session-keyfile \"{work}/session.key\";\n"
        f"  managed-keys-directory \"{work}\";\n"
        "  recursion no;\n"
        "  dnssec-validation no;\n"
        "  notify no;\n"
        "  answer-cookie yes;\n"
        "  allow-query { any; };\n"
        "};\n"
        "controls { };\n"
        f"zone \"{ZONE}\" {{ type primary; file \"{work}/{ZONE}.db\"; }};\n")
    log = work / "named.log"
    proc = subprocess.Popen([qvhost.program("named"), "-c", str(work / "named.conf"), "-g", "-4"],
                            env=qvhost.child_env(), stdin=subprocess.DEVNULL,
                            stdout=open(log, "w"), stderr=subprocess.STDOUT)
    qvhost.wait_answering(port, ZONE, proc, lambda: log.read_text(errors="replace"),
                          timeout=START_TIMEOUT)
    return proc, port


def unbound_has_cookies():
    """Whether this Unbound knows answer-cookie (added in 1.18)."""
    out = subprocess.run([qvhost.program("unbound"), "-V"], capture_output=True, text=True,
                         timeout=30).stdout
    found = re.search(r"Version (\d+)\.(\d+)", out)
    return bool(found) and (int(found.group(1)), int(found.group(2))) >= (1, 18)


def start_unbound(work, named_port):
    """Unbound on 127.0.0.1 with a stub zone for fwd.example to named and no other way out."""
    work.mkdir()
    port = qvhost.candidate_port()
    (work / "root.hints").write_text(".  3600000 NS a.root\na.root 3600000 A 127.0.0.254\n")
    cookie = "  answer-cookie: yes\n" if unbound_has_cookies() else ""
    (work / "unbound.conf").write_text(
        "server:\n"
        f"  interface: 127.0.0.1@{port}\n"
        f"  port: {port}\n"
        "  outgoing-interface: 127.0.0.1\n"
        "  do-ip6: no\n"
        "  do-daemonize: no\n"
        '  chroot: ""\n'
        '  username: ""\n'
        f'  directory: "{work}"\n'
        f'  pidfile: "{work}/unbound.pid"\n'
        "  use-syslog: no\n"
        f'  logfile: "{work}/unbound.log"\n'
        "  access-control: 127.0.0.0/8 allow\n"
        "  do-not-query-localhost: no\n"
        '  module-config: "iterator"\n'
        f'  root-hints: "{work}/root.hints"\n'
        "  num-threads: 1\n"
        f"{cookie}"
        "remote-control:\n"
        "  control-enable: no\n"
        "stub-zone:\n"
        f'  name: "{ZONE}"\n'
        f"  stub-addr: 127.0.0.1@{named_port}\n")
    log = work / "unbound.log"
    proc = subprocess.Popen([qvhost.program("unbound"), "-d", "-c", str(work / "unbound.conf")],
                            env=qvhost.child_env(), cwd=work, stdin=subprocess.DEVNULL,
                            stdout=open(work / "unbound.out", "w"), stderr=subprocess.STDOUT)
    qvhost.wait_answering(port, f"www.{ZONE}", proc, lambda: log.read_text(errors="replace")
                          if log.exists() else "", timeout=START_TIMEOUT)
    return proc, port


class Relay:
    """127.0.0.x:53 over UDP in front of named: each query is recorded, passed on, and named's
    reply recorded and passed back. For a name that begins with "forged", two forged replies
    for the query's own ID and question go first: one without a cookie and one with another
    client cookie, both for fakedns.JUNK_A."""

    def __init__(self, named_port):
        self.named_port = named_port
        self.sock = fakedns.bind_loopback_53()
        self.sock.settimeout(0.2)
        self.address = self.sock.getsockname()[0]
        self.exchanges = []  # (query, reply or None)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                wire, client = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            query = dns.message.from_wire(wire)
            if query.question[0].name.labels[0].lower().startswith(b"forged"):
                for data in (None, b"\x00" * 8 + b"\x01" + b"\x00" * 15):
                    forged = fakedns.answer(query, fakedns.JUNK_A)
                    if data is not None:
                        with_cookie(forged, data)
                    self.sock.sendto(forged.to_wire(), client)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as up:
                up.settimeout(RELAY_WAIT)
                up.sendto(wire, ("127.0.0.1", self.named_port))
                try:
                    reply = up.recv(4096)
                except socket.timeout:
                    self.exchanges.append((query, None))
                    continue
            self.exchanges.append((query, dns.message.from_wire(reply)))
            self.sock.sendto(reply, client)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


@pytest.fixture(params=["named", "unbound"])
def upstream(request, tmp_path, daemons):
    """quorvane-dnsd forwarding through the relay to named or to Unbound (in front of named);
    yields (daemon, relay, whether the upstream answers with cookies)."""
    if not fakedns.can_bind_port_53():
        pytest.skip("the relay needs port 53 on loopback (root)")
    procs = []
    try:
        named, port = start_named(tmp_path / "named")
        procs.append(named)
        with_cookies = True
        if request.param == "unbound":
            unbound, port = start_unbound(tmp_path / "unbound", port)
            procs.append(unbound)
            with_cookies = unbound_has_cookies()
        relay = Relay(port)
        try:
            d = Daemon(tmp_path, upstream=relay.address)
            daemons.append(d)
            yield d, relay, with_cookies
        finally:
            relay.close()
    finally:
        for proc in reversed(procs):
            qvhost.stop_process(proc)


def test_forwarded_queries_carry_our_cookie_and_echo_the_upstreams(upstream):
    d, relay, with_cookies = upstream
    for name in ("one", "two", "three"):
        reply = qvhost.udp(d.port, f"{name}.{ZONE}")
        assert reply.rcode() == dns.rcode.NOERROR
        assert [r.to_text() for r in reply.answer[0]] == [NAMED_A]
    assert len(relay.exchanges) == 3
    (q1, r1), (q2, r2), (q3, _) = relay.exchanges
    ours = cookie_of(q1)
    assert ours is not None and len(ours) == 8, "a client cookie alone at first"
    if not with_cookies:
        assert cookie_of(r1) is None and cookie_of(r2) is None
        assert cookie_of(q2) == ours and cookie_of(q3) == ours, "nothing to echo"
        return
    given = cookie_of(r1)
    assert given is not None and len(given) > 8 and given[:8] == ours, "the server cookie"
    assert cookie_of(q2) == given, "the upstream's cookie goes back with the next query"
    assert cookie_of(r2)[:8] == ours and cookie_of(q3)[:8] == ours


def test_a_forged_reply_without_our_cookie_is_dropped(upstream):
    d, relay, with_cookies = upstream
    if not with_cookies:
        pytest.skip("this Unbound answers without cookies: nothing tells a forgery apart")
    assert qvhost.udp(d.port, f"first.{ZONE}").rcode() == dns.rcode.NOERROR  # its cookie known
    reply = qvhost.udp(d.port, f"forged.{ZONE}")
    assert reply.rcode() == dns.rcode.NOERROR
    assert [r.to_text() for r in reply.answer[0]] == [NAMED_A], "the forged answer was taken"
    assert [cookie_of(q)[:8] for q, _ in relay.exchanges] == [cookie_of(relay.exchanges[0][0])] * 2
