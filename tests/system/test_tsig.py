"""Signed queries (TSIG, RFC 8945, hmac-sha256) against the running server.

Checks: dig -y and kdig -y get signed replies that they verify, over UDP and
TCP; dnspython's own check of the reply passes; a wrong secret gets NOTAUTH
with BADSIG, an unknown key BADKEY, a clock out of the fudge BADTIME (signed);
a signed name outside the zone gets a signed failure; unsigned queries
are answered as before; a captured signed query sent again, from the same or
another address, gets BADTIME, while kdig's retry over TCP of a signed reply
cut with TC (the same message again) is answered once.
"""
import base64
import subprocess
import time

import dns.message
import dns.query
import dns.rcode
import dns.tsig
import dns.tsigkeyring
import pytest

import qvhost
from conftest import LONG_KEY

SECRET = base64.b64encode(bytes(range(32))).decode()
KEY = f"hmac-sha256:xfr-key:{SECRET}"
KEYRING = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})


@pytest.fixture
def signed_server(lib, serve):
    lib.set_option("tsig-key", KEY)
    try:
        yield serve()
    finally:
        lib.server_stop()
        lib.set_option("tsig-key", None)


def run(cmd):
    done = subprocess.run(cmd, env=qvhost.child_env(), capture_output=True, text=True, timeout=30)
    return done.stdout + done.stderr


@pytest.mark.parametrize("transport", ["+notcp", "+tcp"])
def test_dig_and_kdig_verify_the_signed_reply(signed_server, transport):
    out = qvhost.dig(signed_server.port, "-y", KEY, transport, "plain.lab.example", "A")
    assert "status: NOERROR" in out and "192.0.2.11" in out
    assert "TSIG PSEUDOSECTION" in out and "NOERROR" in out.split("TSIG PSEUDOSECTION")[1]
    assert "ouldn't verify" not in out and "failure" not in out.lower()
    kdig = [qvhost.program("kdig"), f"@{qvhost.LOOPBACK}", "-p", str(signed_server.port), "-y", KEY,
            "+tcp" if transport == "+tcp" else "+notcp", "+retry=0", "+time=5",
            "lab.example", "SOA"]
    out = run(kdig)
    assert "status: NOERROR" in out and "TSIG" in out
    assert "failed" not in out.lower() and "bad" not in out.lower(), out


def test_dnspython_checks_the_signature(signed_server):
    for send in (dns.query.udp, dns.query.tcp):
        q = dns.message.make_query("plain.lab.example", "A")
        q.use_tsig(KEYRING, keyname="xfr-key.")
        r = send(q, qvhost.LOOPBACK, port=signed_server.port, timeout=5)  # raises on a bad MAC
        assert r.rcode() == dns.rcode.NOERROR and r.had_tsig


def test_failed_checks_get_the_tsig_errors(signed_server):
    port = signed_server.port
    wrong = base64.b64encode(b"\x01" * 32).decode()
    out = qvhost.dig(port, "-y", f"hmac-sha256:xfr-key:{wrong}", "host.lab.example")
    assert "status: NOTAUTH" in out and "BADSIG" in out
    out = qvhost.dig(port, "-y", f"hmac-sha256:other-key:{SECRET}", "host.lab.example")
    assert "status: NOTAUTH" in out and "BADKEY" in out
    # Signed 20 minutes ago: BADTIME, signed with the key so the client can trust it.
    q = dns.message.make_query("host.lab.example", "A")
    real_time = time.time
    try:
        time.time = lambda: real_time() - 1200
        q.use_tsig(KEYRING, keyname="xfr-key.")
        wire = q.to_wire()
    finally:
        time.time = real_time
    reply = qvhost.udp_raw(port, wire)
    assert reply[3] & 0x0F == dns.rcode.NOTAUTH
    with pytest.raises(dns.tsig.PeerBadTime):
        dns.message.from_wire(reply, keyring=KEYRING, request_mac=q.mac)


def test_signed_outside_name_gets_a_signed_failure_and_unsigned_queries_unchanged(signed_server):
    # This host sets no upstream: SERVFAIL (with one it would be REFUSED,
    # never forwarded); signed either way.
    out = qvhost.dig(signed_server.port, "-y", KEY, "www.elsewhere.test")
    assert "status: SERVFAIL" in out and "TSIG PSEUDOSECTION" in out
    assert "ouldn't verify" not in out
    r = qvhost.udp(signed_server.port, "host.lab.example")
    assert r.rcode() == dns.rcode.NOERROR and not r.had_tsig


def test_replayed_signed_query_is_refused_from_any_source(signed_server):
    port = signed_server.port
    q = dns.message.make_query("plain.lab.example", "A")
    q.use_tsig(KEYRING, keyname="xfr-key.")
    wire = q.to_wire()
    first = dns.message.from_wire(qvhost.udp_raw(port, wire), keyring=KEYRING, request_mac=q.mac)
    assert first.rcode() == dns.rcode.NOERROR
    for source in (qvhost.LOOPBACK, "127.0.0.2"):
        reply = qvhost.udp_raw(port, wire, source=source)
        assert reply[3] & 0x0F == dns.rcode.NOTAUTH, source
        with pytest.raises(dns.tsig.PeerBadTime):
            dns.message.from_wire(reply, keyring=KEYRING, request_mac=q.mac)


def test_kdig_retry_over_tcp_after_a_cut_signed_reply(signed_server):
    name = signed_server.fqdn(LONG_KEY(1))  # a 7-link chain: over 512 bytes
    out = run([qvhost.program("kdig"), f"@{qvhost.LOOPBACK}", "-p", str(signed_server.port),
               "-y", KEY, "+noedns", "+retry=0", "+time=5", name, "A"])
    assert "retrying over TCP" in out, out
    assert "status: NOERROR" in out and "BADTIME" not in out and "failed" not in out.lower(), out
