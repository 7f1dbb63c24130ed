"""dns_resolve as a host calls it: against the running server, and against a fake
server on loopback that sends crafted and hostile replies."""
import json
import socket
import struct
import threading

import pytest

from conftest import DOMAIN
from qvhost import LOOPBACK

D = DOMAIN


def resolve(lib, name, port, server=b"127.0.0.1"):
    return lib.dns_resolve(name.encode() if isinstance(name, str) else name, server, port)


def obj(name, rtype, value, ttl):
    return (f'{{"name":"{name}","type":"{rtype}","value":"{value}","ttl":{ttl}}}')


# Against the running server: the resolve client sends from 127.0.0.1, so it
# gets internal addresses.
RUNNING = [
    ("A answer", f"host.{D}", "NOERROR", [obj(f"host.{D}", "A", "10.0.0.10", 300)]),
    ("trailing dot and upper case", "HOST.Lab.EXAMPLE.", "NOERROR",
     [obj(f"host.{D}", "A", "10.0.0.10", 300)]),
    ("CNAME then A", f"alias.{D}", "NOERROR",
     [obj(f"alias.{D}", "CNAME", f"host.{D}", 120), obj(f"host.{D}", "A", "10.0.0.10", 300)]),
    ("NODATA", f"v6.{D}", "NOERROR", []),
    ("NXDOMAIN", f"nope.{D}", "NXDOMAIN", []),
    ("SERVFAIL", "www.example.com", "SERVFAIL", []),
]


@pytest.mark.parametrize("what,name,status,objects", RUNNING, ids=[c[0] for c in RUNNING])
def test_resolve_against_the_running_server(lib, server, what, name, status, objects):
    expected = f'{{"status":"{status}","answers":[{",".join(objects)}]}}'
    assert resolve(lib, name, server.port) == expected.encode()


def test_resolve_refusals(lib, server):
    for name, address, port in [("", b"127.0.0.1", server.port), (None, b"127.0.0.1", server.port),
                                (f"a..b.{D}", b"127.0.0.1", server.port),
                                ("x" * 64 + f".{D}", b"127.0.0.1", server.port),
                                (f"host.{D}", b"localhost", server.port),
                                (f"host.{D}", b"127.0.0.1", 70000)]:
        assert resolve(lib, name, port, address) is None, (name, address, port)
    lib.dns_shutdown()
    assert resolve(lib, f"host.{D}", server.port) is None, "not initialised"


# ---------------------------------------------------------------------------
# A fake server with crafted replies
# ---------------------------------------------------------------------------
def rr(owner, rtype, rdata, ttl=60, rclass=1):
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


PTR_Q = b"\xc0\x0c"  # a pointer to the question name
HOSTILE_NAME = b"".join(b"\x3f" + b'"' * 63 for _ in range(3)) + b"\x3d" + b"\\" * 61 + b"\x00"


def reply_to(query, *, ancount, records=b"", rcode=0, qname=None, qid_delta=0):
    qid = struct.unpack("!H", query[:2])[0] ^ qid_delta
    question = query[12:] if qname is None else qname + b"\x00\x01\x00\x01"
    head = struct.pack("!6H", qid, 0x8180 | rcode, 1, ancount, 0, 0)
    return head + question + records


def crafted(kind, query):
    """The reply bytes the fake server sends for a case, or None for no reply."""
    a_rec = rr(PTR_Q, 1, bytes([192, 0, 2, 1]))
    if kind == "cname, mx, a":
        target = b"\x03www\x04test\x00"
        records = (rr(PTR_Q, 5, target) + rr(PTR_Q, 15, b"\x00\x0a" + target) + a_rec)
        return reply_to(query, ancount=3, records=records)
    if kind == "bad rdata lengths":
        records = (rr(PTR_Q, 1, b"\x01\x02\x03\x04\x05\x06") + rr(PTR_Q, 28, b"\x00" * 4)
                   + rr(PTR_Q, 28, b"\x20\x01\x0d\xb8" + b"\x00" * 11 + b"\x01"))
        return reply_to(query, ancount=3, records=records)
    if kind == "pointer target":
        # The CNAME target is the label "alias" followed by a pointer to the question name.
        return reply_to(query, ancount=1, records=rr(PTR_Q, 5, b"\x05alias" + PTR_Q))
    if kind == "ancount larger than records":
        return reply_to(query, ancount=5, records=a_rec + rr(PTR_Q, 1, bytes([192, 0, 2, 2])))
    if kind == "rcode 5 with a record":
        return reply_to(query, ancount=1, records=a_rec, rcode=5)
    if kind == "upper-case owner":
        return reply_to(query, ancount=1, records=rr(b"\x04HOST\x04TEST\x00", 1, b"\x0a\x00\x00\x01"))
    if kind == "owner pointer loop":
        return reply_to(query, ancount=2, records=rr(b"\xc0" + bytes([len(query)]), 1, b"\x0a" * 4))
    if kind == "cut record":
        return reply_to(query, ancount=2, records=a_rec + a_rec[:9])
    if kind == "hostile names fill the buffer":
        # About 290 CNAME records whose owner and target are a 255-char name of
        # characters that all need escaping: more JSON than the result buffer holds.
        records = rr(PTR_Q, 5, PTR_Q) * 290
        return reply_to(query, ancount=290, records=records, qname=HOSTILE_NAME)[:4096]
    if kind == "short datagram":
        return query[:2] + b"\x81\x80"
    if kind == "wrong id":
        return reply_to(query, ancount=1, records=a_rec, qid_delta=1)
    raise AssertionError(kind)


class FakeServer:
    """Answers one query on 127.0.0.1 with crafted bytes, from its own port or another."""

    def __init__(self, kind, other_port=False):
        self.kind, self.other_port = kind, other_port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOOPBACK, 0))
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        query, client = self.sock.recvfrom(4096)
        reply = crafted(self.kind, query)
        if self.other_port:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                other.sendto(reply, client)
        else:
            self.sock.sendto(reply, client)

    def close(self):
        self.thread.join()
        self.sock.close()


CRAFTED = [
    ("cname, mx, a", '{"status":"NOERROR","answers":[' + obj("q.test", "CNAME", "www.test", 60)
     + "," + obj("q.test", "A", "192.0.2.1", 60) + "]}"),
    ("bad rdata lengths", '{"status":"NOERROR","answers":['
     + obj("q.test", "AAAA", "2001:db8::1", 60) + "]}"),
    ("pointer target", '{"status":"NOERROR","answers":[' + obj("q.test", "CNAME", "alias.q.test", 60)
     + "]}"),
    ("ancount larger than records", '{"status":"NOERROR","answers":['
     + obj("q.test", "A", "192.0.2.1", 60) + "," + obj("q.test", "A", "192.0.2.2", 60) + "]}"),
    ("rcode 5 with a record", '{"status":"ERROR","answers":[' + obj("q.test", "A", "192.0.2.1", 60)
     + "]}"),
    ("upper-case owner", '{"status":"NOERROR","answers":[' + obj("host.test", "A", "10.0.0.1", 60)
     + "]}"),
    ("owner pointer loop", '{"status":"NOERROR","answers":[]}'),
    ("cut record", '{"status":"NOERROR","answers":[' + obj("q.test", "A", "192.0.2.1", 60) + "]}"),
    ("short datagram", None),
    ("wrong id", None),
]


@pytest.mark.parametrize("kind,expected", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_resolve_reads_crafted_replies(lib, server, kind, expected):
    fake = FakeServer(kind)
    try:
        result = resolve(lib, "q.test", fake.port)
    finally:
        fake.close()
    assert result == (expected.encode() if expected else None)


def test_resolve_ignores_a_reply_from_another_port(lib, server):
    fake = FakeServer("cname, mx, a", other_port=True)
    try:
        assert resolve(lib, "q.test", fake.port) is None
    finally:
        fake.close()


def test_resolve_text_stays_whole_with_hostile_names(lib, server):
    fake = FakeServer("hostile names fill the buffer")
    try:
        text = resolve(lib, "q.test", fake.port)
    finally:
        fake.close()
    assert text is not None and len(text) < 131072 and text.endswith(b"]}")
    answers = json.loads(text)["answers"]
    assert answers, "the records that fit are listed"
    name = '"' * 63 * 3 + "\\" * 61
    name = ".".join([name[i:i + 63] for i in range(0, 189, 63)] + [name[189:]])
    assert all(a == {"name": name, "type": "CNAME", "value": name, "ttl": 60} for a in answers)
