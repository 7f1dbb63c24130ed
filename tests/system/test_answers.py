"""Answers of the running server to dig and dnspython over UDP and TCP: zone answers,
split horizon, CNAME chains, negative answers with the SOA, SERVFAIL, and the 512-byte cut."""
import re

import dns.flags
import dns.message
import dns.rcode
import pytest

import qvhost
from conftest import DOMAIN, LONG_KEY, TTL
from qvhost import answers, check_flags, check_soa_authority

D = DOMAIN


def cname(owner, target, ttl=TTL):
    return (owner, "CNAME", target + ".", ttl)


def a(owner, address, ttl=TTL):
    return (owner, "A", address, ttl)


def chain_answers(prefix, links, last_address):
    out = [cname(f"{prefix}{i}.{D}", f"{prefix}{i + 1}.{D}") for i in range(1, links + 1)]
    return out + [a(f"{prefix}{links + 1}.{D}", last_address)]


# (query name, type, transport, expected answer records in wire order)
ANSWER_CASES = [
    ("apex A", D, "A", "udp", [a(D, "192.0.2.1")]),
    ("apex in upper case", "LAB.Example", "A", "udp", [a(D, "192.0.2.1")]),
    ("apex AAAA", D, "AAAA", "tcp", [(D, "AAAA", "2001:db8::1", TTL)]),
    ("internal address to a loopback UDP client", f"host.{D}", "A", "udp",
     [a(f"host.{D}", "10.0.0.10", 300)]),
    ("internal address to a loopback TCP client", f"host.{D}", "A", "tcp",
     [a(f"host.{D}", "10.0.0.10", 300)]),
    ("no internal address", f"plain.{D}", "A", "udp", [a(f"plain.{D}", "192.0.2.11")]),
    ("AAAA never uses the internal text", f"v6.{D}", "AAAA", "udp",
     [(f"v6.{D}", "AAAA", "2001:db8::6", TTL)]),
    ("full name stored outside the zone", "www.other.test", "A", "udp",
     [a("www.other.test", "192.0.2.77")]),
    ("two-record chain, UDP", f"alias.{D}", "A", "udp",
     [cname(f"alias.{D}", f"host.{D}"), a(f"host.{D}", "10.0.0.10", 300)]),
    ("upper-case target, TCP", f"upper.{D}", "A", "tcp",
     [cname(f"upper.{D}", f"host.{D}"), a(f"host.{D}", "10.0.0.10", 300)]),
    ("chain to the apex", f"apexalias.{D}", "AAAA", "udp",
     [cname(f"apexalias.{D}", D), (D, "AAAA", "2001:db8::1", TTL)]),
    ("seven CNAME records", f"c1.{D}", "A", "udp", chain_answers("c", 7, "192.0.2.107")),
    ("class ANY takes the IN data", f"plain.{D}", ("A", "ANY"), "udp",
     [a(f"plain.{D}", "192.0.2.11")]),
]


@pytest.mark.parametrize("what,name,rdtype,transport,expected", ANSWER_CASES,
                         ids=[c[0] for c in ANSWER_CASES])
def test_zone_answers(server, what, name, rdtype, transport, expected):
    rdtype, rdclass = rdtype if isinstance(rdtype, tuple) else (rdtype, "IN")
    query = getattr(qvhost, transport)
    reply = query(server.port, name, rdtype, rdclass=rdclass)
    check_flags(reply, rcode=dns.rcode.NOERROR, aa=True)
    assert answers(reply) == expected
    assert not reply.authority and not reply.additional


def test_rd_is_copied_and_question_echoed_byte_for_byte(server):
    query = qvhost.make_query("HoSt.LAB.example", "A", want_rd=False, qid=0x5A5A).to_wire()
    wire = qvhost.udp_raw(server.port, query)
    qid, flags, qd, an, ns, ar = qvhost.header(wire)
    assert (qid, flags, qd, an, ns, ar) == (0x5A5A, 0x8400, 1, 1, 0, 0)
    question_end = len(query)
    assert wire[12:question_end] == query[12:]
    # The answer's owner is the lower-case name, written out in full.
    owner = b"\x04host\x03lab\x07example\x00"
    assert wire[question_end:question_end + len(owner)] == owner


def test_split_horizon_for_every_loopback_source(server):
    for source in ("127.0.0.1", "127.0.0.2", "127.255.0.9"):
        query = qvhost.make_query(f"host.{D}", "A")
        reply = dns.message.from_wire(qvhost.udp_raw(server.port, query.to_wire(), source))
        assert answers(reply) == [a(f"host.{D}", "10.0.0.10", 300)], source
    # The same client gets the same address whichever transport it uses.
    assert qvhost.dig(server.port, "+tcp", "+short", f"host.{D}").split() == ["10.0.0.10"]
    assert qvhost.dig(server.port, "+notcp", "+short", f"host.{D}").split() == ["10.0.0.10"]


# (query name, type, RCODE, expected answer records before the SOA)
NEGATIVE_CASES = [
    ("NXDOMAIN under the zone", f"nope.{D}", "A", dns.rcode.NXDOMAIN, []),
    ("NXDOMAIN deeper under the zone", f"a.b.nope.{D}", "AAAA", dns.rcode.NXDOMAIN, []),
    ("NODATA: A record only", f"plain.{D}", "AAAA", dns.rcode.NOERROR, []),
    ("NODATA: SOA below the apex", f"plain.{D}", "SOA", dns.rcode.NOERROR, []),
    ("NODATA after a CNAME", f"alias.{D}", "AAAA", dns.rcode.NOERROR,
     [cname(f"alias.{D}", f"host.{D}")]),
    ("NXDOMAIN at the end of a chain (RFC 6604)", f"dangling.{D}", "A", dns.rcode.NXDOMAIN,
     [cname(f"dangling.{D}", f"nothing.{D}")]),
    ("NODATA: an empty non-terminal (RFC 8020)", f"ent.{D}", "A", dns.rcode.NOERROR, []),
    ("NODATA: ANY of an empty non-terminal", f"ent.{D}", "ANY", dns.rcode.NOERROR, []),
    ("CNAME query of an address name", f"plain.{D}", "CNAME", dns.rcode.NOERROR, []),
]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("what,name,rdtype,rcode,expected", NEGATIVE_CASES,
                         ids=[c[0] for c in NEGATIVE_CASES])
def test_negative_answers_carry_the_soa(server, transport, what, name, rdtype, rcode, expected):
    reply = getattr(qvhost, transport)(server.port, name, rdtype)
    check_flags(reply, rcode=rcode, aa=True)
    assert answers(reply) == expected
    check_soa_authority(reply, D, TTL)


def test_soa_follows_the_default_ttl(serve):
    server = serve(ttl=3000)
    check_soa_authority(qvhost.udp(server.port, f"nope.{D}"), D, 3000)


SERVFAIL_CASES = [
    ("outside the zone", "www.example.com", "A", "udp"),
    ("single label with a record of that name", "host", "A", "udp"),
    ("root name", ".", "NS", "tcp"),
    ("CNAME pointing at itself", f"self.{D}", "A", "udp"),
    ("two-CNAME loop", f"ping.{D}", "AAAA", "tcp"),
    ("eighth CNAME", f"d1.{D}", "A", "udp"),
    ("eighth CNAME over TCP", f"d1.{D}", "A", "tcp"),
    ("address text that does not convert", f"badaddr.{D}", "A", "udp"),
    ("internal text that does not convert", f"badint.{D}", "A", "udp"),
    ("internal text that does not convert, TCP", f"badint.{D}", "A", "tcp"),
]


@pytest.mark.parametrize("what,name,rdtype,transport", SERVFAIL_CASES,
                         ids=[c[0] for c in SERVFAIL_CASES])
def test_servfail_without_upstream(server, what, name, rdtype, transport):
    reply = getattr(qvhost, transport)(server.port, name, rdtype)
    check_flags(reply, rcode=dns.rcode.SERVFAIL, aa=False, ra=False)
    assert not reply.answer and not reply.authority and not reply.additional
    assert len(reply.question) == 1


# (query name, type, RD, expected answer types) answered from the zone with AA
ZONE_TYPE_CASES = [
    ("SOA at the apex", D, "SOA", True, ["SOA"]),
    ("NS at the apex: ns1.<domain>", D, "NS", False, ["NS"]),
    ("ANY at the apex", D, "ANY", False, ["SOA", "NS", "A", "AAAA"]),
    ("ANY: A and AAAA", f"v6.{D}", "ANY", True, ["AAAA"]),
    ("ANY of an alias: its CNAME", f"alias.{D}", "ANY", False, ["CNAME"]),
    ("CNAME query: the CNAME alone", f"alias.{D}", "CNAME", False, ["CNAME"]),
    ("chain to the apex, SOA", f"apexalias.{D}", "SOA", False, ["CNAME", "SOA"]),
    ("CNAME leaving the zone, RD clear", f"outside.{D}", "A", False, ["CNAME"]),
    ("CNAME leaving the zone, RD set", f"outside.{D}", "A", True, ["CNAME"]),
]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("what,name,rdtype,rd,types", ZONE_TYPE_CASES,
                         ids=[c[0] for c in ZONE_TYPE_CASES])
def test_apex_any_and_cname_answers(server, transport, what, name, rdtype, rd, types):
    reply = getattr(qvhost, transport)(server.port, name, rdtype, want_rd=rd)
    check_flags(reply, rcode=dns.rcode.NOERROR, aa=True, rd=rd)
    assert [t for _, t, _, _ in answers(reply)] == types
    assert not reply.authority and not reply.additional
    if rdtype == "NS":
        assert answers(reply) == [(D, "NS", f"ns1.{D}.", TTL)]
    if rdtype == "SOA":
        soa = answers(reply)[-1]
        assert soa[0] == D and soa[2].startswith(f"ns1.{D}. hostmaster.{D}. ")


def test_rd_clear_outside_the_zone_is_refused(server):
    for transport in ("udp", "tcp"):
        reply = getattr(qvhost, transport)(server.port, "www.example.com", "A", want_rd=False)
        check_flags(reply, rcode=dns.rcode.REFUSED, aa=False, rd=False)
        assert not reply.answer and not reply.authority and len(reply.question) == 1


def test_dig_sees_flags_and_status(server):
    out = qvhost.dig(server.port, f"nope.{D}")
    assert "status: NXDOMAIN" in out
    assert re.search(r"flags: qr aa rd;", out), out
    out = qvhost.dig(server.port, "www.example.com")
    assert "status: SERVFAIL" in out
    assert re.search(r"flags: qr rd;", out), out


# ---------------------------------------------------------------------------
# Replies over 512 bytes
# ---------------------------------------------------------------------------
def test_long_reply_cut_over_udp_and_whole_over_tcp(server):
    name = f"{LONG_KEY(1)}.{D}"
    query = qvhost.make_query(name, "A", qid=0x1234).to_wire()

    cut = qvhost.udp_raw(server.port, query)
    qid, flags, qd, an, ns, ar = qvhost.header(cut)
    assert len(cut) <= 512
    assert qid == 0x1234 and flags & 0x0200, "TC"
    assert qd == 1 and 0 < an < 8 and (ns, ar) == (0, 0), "counts of the records kept"

    whole = qvhost.unframe(qvhost.tcp_exchange(server.port, qvhost.tcp_frame(query)))
    assert len(whole) > 1000
    # Whole records only: the cut reply is the first records of the whole one.
    assert cut[12:] == whole[12:len(cut)]
    kept = dns.message.from_wire(cut)
    assert len(answers(kept)) == an
    reply = dns.message.from_wire(whole)
    assert not reply.flags & dns.flags.TC
    assert len(answers(reply)) == 8

    # With an EDNS size of 1232 the same reply comes whole over UDP, with an OPT.
    edns_query = qvhost.make_query(name, "A", qid=0x1235)
    edns_query.use_edns(0, payload=1232)
    big = dns.message.from_wire(qvhost.udp_raw(server.port, edns_query.to_wire()))
    assert not big.flags & dns.flags.TC and len(answers(big)) == 8
    assert big.edns == 0 and big.payload == 1232

    # dig without EDNS retries over TCP on TC and shows the whole chain.
    out = qvhost.dig(server.port, "+noedns", name)
    assert "Truncated, retrying in TCP mode" in out and "(TCP)" in out
    assert "ANSWER: 8," in out and "MSG SIZE  rcvd: 1032" in out
    assert re.search(r"flags: qr aa tc rd;",
                     qvhost.dig(server.port, "+notcp", "+ignore", "+noedns", name))


def key_of_length(length, fill):
    """A zone key of exactly `length` characters in labels of at most 63."""
    labels, left = [], length
    while left > 0:
        take = min(63, left)
        if left - take == 1:  # never leave a lone dot at the end
            take -= 1
        labels.append(fill * take)
        left -= take + 1
    key = ".".join(labels)
    assert len(key) == length
    return key


SOA_RR = 84  # owner lab.example (13) + fixed 10 + MNAME 17 + RNAME 24 + five numbers 20


@pytest.mark.parametrize("size", [512, 513])
def test_udp_cut_starts_above_512_bytes(serve, size):
    # An AAAA query for an alias of an A-only name gets the CNAME record and the
    # SOA. With La and Lt the text lengths of the alias and of its target:
    # header 12 + question (La+2)+4 + CNAME (La+2)+10+(Lt+2) + SOA.
    target_len = 62 if size % 2 == 0 else 61
    alias_len = (size - 32 - SOA_RR - target_len) // 2
    assert 32 + SOA_RR + 2 * alias_len + target_len == size
    alias = key_of_length(alias_len - len(D) - 1, "a")
    target = key_of_length(target_len - len(D) - 1, "t")
    server = serve(f"{alias} CNAME {target}.{D}\n{target} A 192.0.2.5\n")
    query = qvhost.make_query(f"{alias}.{D}", "AAAA").to_wire()

    whole = qvhost.unframe(qvhost.tcp_exchange(server.port, qvhost.tcp_frame(query)))
    assert len(whole) == size
    udp_reply = qvhost.udp_raw(server.port, query)
    if size == 512:
        assert udp_reply == whole, "a reply of exactly 512 bytes goes out whole"
    else:
        # The SOA no longer fits: the CNAME alone is kept, the counts say so.
        assert len(udp_reply) == size - SOA_RR and udp_reply[2] & 0x02
        assert qvhost.header(udp_reply)[3:] == (1, 0, 0)
        assert udp_reply[12:] == whole[12:size - SOA_RR]
