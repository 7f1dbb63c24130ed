"""A fake upstream resolver on a loopback address, port 53, for the forwarding tests."""
import os
import random
import socket
import struct
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

UPSTREAM_A = "203.0.113.7"
UPSTREAM_AAAA = "2001:db8::53"
JUNK_A = "198.51.100.66"
UPSTREAM_TTL = 300
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux <asm/socket.h>


def can_bind_port_53():
    return os.geteuid() == 0


def bind_loopback_53(exclude=()):
    """A UDP socket on some 127.0.0.x address, port 53 (needs root)."""
    hosts = list(range(100, 250))
    random.shuffle(hosts)
    for host in hosts:
        address = f"127.0.0.{host}"
        if address in exclude:
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((address, 53))
            return s
        except OSError:
            s.close()
    raise RuntimeError("no free 127.0.0.x:53")


def answer(query, value=None, rcode=dns.rcode.NOERROR):
    """A resolver's reply: the question echoed, one record of the asked type, RA set."""
    reply = dns.message.make_response(query, recursion_available=True)
    reply.set_rcode(rcode)
    if rcode == dns.rcode.NOERROR:
        q = query.question[0]
        rdtype = dns.rdatatype.to_text(q.rdtype)
        text = value or (UPSTREAM_AAAA if rdtype == "AAAA" else UPSTREAM_A)
        reply.answer.append(dns.rrset.from_text(q.name, UPSTREAM_TTL, "IN", rdtype, text))
    return reply


class FakeUpstream:
    """Answers every query it gets and records it.

    mode "answer": a record of the asked type (NXDOMAIN for names that begin with "nx");
    mode "junk-first": before the real answer, datagrams that a forwarder must drop;
    mode "silent": records the query and never answers;
    mode "drip": never answers, but sends every asker a datagram with the wrong ID every 50 ms;
    mode "delay": answers each query after DELAY seconds;
    mode "slow-cold": answers names that begin with "cold" after DELAY seconds (a recursive
    resolver's cold lookups), the rest at once;
    mode "wrong-case-first": before the real answer, the same reply for JUNK_A with the name
    in lower case, which a forwarder that randomised the case must refuse;
    mode "silent-junk": never answers names that begin with "junk", answers the rest.
    """

    DELAY = 0.5

    DRIP_INTERVAL = 0.05

    def __init__(self, mode="answer", exclude=()):
        self.mode = mode
        self.sock = bind_loopback_53(exclude)
        self.address = self.sock.getsockname()[0]
        # Room for a flood of forwards while the thread below parses them one at a time.
        # Port 53 means root, which may go past net.core.rmem_max (SO_RCVBUFFORCE).
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.queries = []  # (message, client address)
        self._stop = threading.Event()
        self._dripping = []  # (wrong-ID reply, client)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self.sock.settimeout(self.DRIP_INTERVAL if mode == "drip" else 0.2)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            for junk, client in self._dripping:
                self.sock.sendto(junk, client)
            try:
                wire, client = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            query = dns.message.from_wire(wire)
            self.queries.append((query, client))
            if self.mode == "silent":
                continue
            if self.mode == "drip":
                wrong_id = answer(query, JUNK_A)
                wrong_id.id = query.id ^ 0x5555
                self._dripping.append((wrong_id.to_wire(), client))
                continue
            if self.mode == "junk-first":
                self._send_junk(query, client)
            if self.mode == "delay" or (
                    self.mode == "slow-cold" and
                    query.question[0].name.labels[0].lower().startswith(b"cold")):
                time.sleep(self.DELAY)
            if self.mode == "silent-junk" and \
                    query.question[0].name.labels[0].lower().startswith(b"junk"):
                continue
            if self.mode == "wrong-case-first":
                forged = answer(query, JUNK_A)
                wire = bytearray(forged.to_wire())
                sent_name = query.question[0].name.to_wire()
                wire[12:12 + len(sent_name)] = sent_name.lower()
                self.sock.sendto(bytes(wire), client)
            nx = query.question[0].name.labels[0].lower().startswith(b"nx")
            reply = answer(query, rcode=dns.rcode.NXDOMAIN if nx else dns.rcode.NOERROR)
            self.sock.sendto(reply.to_wire(), client)

    def _send_junk(self, query, client):
        junk = answer(query, JUNK_A)
        wrong_id = answer(query, JUNK_A)
        wrong_id.id = query.id ^ 0x5555
        not_a_reply = answer(query, JUNK_A)
        not_a_reply.flags &= ~dns.flags.QR
        other = dns.message.make_query("other.test", "A")
        other.id = query.id
        other_question = answer(other, JUNK_A)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other_port:
            other_port.bind((self.address, 0))
            other_port.sendto(junk.to_wire(), client)
        other_address = bind_loopback_53(exclude=(self.address,))
        with other_address:
            other_address.sendto(junk.to_wire(), client)
        self.sock.sendto(junk.to_wire()[:11], client)
        for message in (wrong_id, not_a_reply, other_question):
            self.sock.sendto(message.to_wire(), client)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


class ScriptedUpstream:
    """An upstream whose replies the test writes, over UDP and TCP on one 127.0.0.x
    address, port 53: reply_for(query, transport) gives the dns.message to send for a
    query that came over transport ("udp" or "tcp"), or None to send nothing. Every query
    is recorded as (transport, message)."""

    def __init__(self, reply_for):
        self.reply_for = reply_for
        self.udp = bind_loopback_53()
        self.address = self.udp.getsockname()[0]
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((self.address, 53))
        self.tcp.listen(16)
        for s in (self.udp, self.tcp):
            s.settimeout(0.2)
        self.queries = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self._threads:
            t.start()

    def asked(self, label, transport=None):
        """How many queries for a name that begins with label came (over transport)."""
        return sum(1 for how, q in self.queries
                   if q.question[0].name.labels[0].lower() == label
                   and transport in (None, how))

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                wire, client = self.udp.recvfrom(4096)
            except socket.timeout:
                continue
            query = dns.message.from_wire(wire)
            self.queries.append(("udp", query))
            reply = self.reply_for(query, "udp")
            if reply is not None:
                self.udp.sendto(reply.to_wire(), client)

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(2.0)
                try:
                    length = struct.unpack("!H", _recv_exact(conn, 2))[0]
                    query = dns.message.from_wire(_recv_exact(conn, length))
                    self.queries.append(("tcp", query))
                    reply = self.reply_for(query, "tcp")
                    if reply is not None:
                        wire = reply.to_wire()
                        conn.sendall(struct.pack("!H", len(wire)) + wire)
                except (OSError, EOFError):
                    pass

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        self.udp.close()
        self.tcp.close()


def _recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data
