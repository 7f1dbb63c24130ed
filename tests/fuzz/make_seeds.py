#!/usr/bin/python3
"""Writes the committed seed corpora of the fuzz targets (run once; the output is committed).

Each seed is a small valid or nearly valid input that reaches one branch:
queries for every kind of zone name, replies with compression and broken
records, zone files with every line kind, texts with escapes and UTF-8.
"""
import hashlib
import io
import pathlib
import struct

import dns.edns
import dns.message
import dns.name
import dns.rcode
import dns.rrset

HERE = pathlib.Path(__file__).resolve().parent
DOMAIN = "fuzz.example"


def put(target, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def query(name, rdtype="A", qid=0x1234, rd=True):
    msg = dns.message.make_query(name, rdtype, use_edns=False)
    msg.id = qid
    if not rd:
        msg.flags = 0
    return msg.to_wire()


def seeds_query():
    names = ["@", "www", "v6", "alias", "upper", "apex", "self", "ping", "out", "dangling",
             "badaddr", "badint", "c1", "d1", "nothing", "WwW"]
    typed = [("@", "MX"), ("_sip._udp", "SRV"), ("txt", "TXT"), ("big", "TXT"), ("@", "CAA"),
             ("ptr", "PTR"), ("a.w", "TXT"), ("a.b.w", "MX"), ("x.y.w", "A"), ("sub.*.w", "TXT"),
             ("ghost.*.w", "A"), ("q.cw", "A"), ("intowild", "TXT"), ("wildloop", "A"),
             ("@", "NS"), ("big", "ANY")]
    for i, (name, rdtype) in enumerate(typed):
        fq = DOMAIN if name == "@" else f"{name}.{DOMAIN}"
        put("fuzz_query", bytes([i % 32]) + query(fq, rdtype))
    fqdn = [DOMAIN if n == "@" else f"{n}.{DOMAIN}" for n in names]
    fqdn += ["www.other.test", "example.com", "single", "."]
    for i, name in enumerate(fqdn):
        for rdtype in ("A", "AAAA", "MX"):
            wire = query(name, rdtype)
            put("fuzz_query", bytes([i % 32]) + wire)
    base = query(f"www.{DOMAIN}")
    put("fuzz_query", b"\x00" + base[:12])                       # header only
    put("fuzz_query", b"\x00" + base[:2] + b"\x80\x00" + base[4:])  # QR set
    put("fuzz_query", b"\x00" + base[:4] + b"\x00\x00" + base[6:])  # QDCOUNT 0
    put("fuzz_query", b"\x01" + base[:2] + b"\x28\x00" + base[4:])  # opcode UPDATE
    put("fuzz_query", b"\x00" + base[:-2] + b"\x00\x03")          # class CHAOS
    # A compression pointer in the question, and a 256-octet name.
    put("fuzz_query", b"\x00" + base[:12] + b"\xc0\x0c\x00\x01\x00\x01")
    long_name = ".".join(["a" * 63] * 4)
    put("fuzz_query", b"\x00" + base[:12] + b"".join(
        bytes([len(l)]) + l.encode() for l in long_name.split(".")) + b"\x00\x00\x01\x00\x01")
    put("fuzz_query", b"\x00" + base[:12] + b"\x03w.w\x04fuzz\x07example\x00\x00\x01\x00\x01")


def seeds_name():
    for wire in (query(f"www.{DOMAIN}"), query("a.b.c.d.e.f.g"), query(".")):
        for offset in (0, 12, 13, len(wire) - 4):
            for cap in range(0, 10, 3):
                put("fuzz_name", struct.pack("!HB", offset, cap) + wire)
    put("fuzz_name", struct.pack("!HB", 12, 0) + b"\x00" * 12 + b"\xc0\x0c")     # self pointer
    put("fuzz_name", struct.pack("!HB", 12, 1) + b"\x00" * 12 + b"\x01a\xc0\x0c")  # loop via label
    put("fuzz_name", struct.pack("!HB", 12, 2) + b"\x00" * 12 + b"\x3fx")        # label cut short
    put("fuzz_name", struct.pack("!HB", 12, 3) + b"\x00" * 12 + b"\x02a\x00\x00")  # NUL in label


def seeds_zone():
    lines = [
        "# quorvane-dns zone file for fuzz.example",
        "# name    type    value           ttl     [internal:ip]",
        "@        A      192.0.2.1",
        "www      A      192.0.2.10   300  internal:10.0.0.10",
        "v6       AAAA   2001:db8::6  internal:10.9.9.9 60",
        "alias    CNAME  www.fuzz.example.",
        "mail     MX     10 mx.fuzz.example",
        "txt      TXT    \"hello world\"",
        "",
        "   # indented comment",
        "\r# carriage return before the hash",
        "short A",
        "big A 192.0.2.2 99999999999",
        "WWW.FUZZ.EXAMPLE. A 192.0.2.3",
        "dotted A 192.0.2.4 1.2",
        "_sip._udp SRV 10 60 5060 sip 300",
        "txt2     TXT    \"a \\\"b\\\" \\009\" \"second\" 60",
        "open     TXT    \"no closing quote",
        "caa      CAA    0 issue \"ca.example\"",
        "ptr      PTR    host.example.",
        "half     MX     10",
        "*.w      TXT    \"wild\"",
    ]
    for i in range(len(lines)):
        put("fuzz_zone_file", ("\n".join(lines[: i + 1]) + "\n").encode())
    put("fuzz_zone_file", ("\n".join(lines)).encode())  # no final line feed
    put("fuzz_zone_file", b"".join(b"r%d A 192.0.2.%d\n" % (i, i % 250) for i in range(300)))
    put("fuzz_zone_file", b"x" * 1500 + b" A 192.0.2.9\nafter A 192.0.2.8\n")
    put("fuzz_zone_file", b"name\tA\t192.0.2.5\x0b\x0c\n\x0b# vt comment\n")


def reply(name, records, rcode=0):
    q = dns.message.make_query(name, "A", use_edns=False)
    q.id = 0x2B2B  # fixed, so that the seeds come out the same on every run
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    for rr in records:
        r.answer.append(dns.rrset.from_text_list(rr[0] + ".", rr[1], rr[2], rr[3], [rr[4]], origin=dns.name.root, relativize=False))
    return r.to_wire()


def seeds_resolve():
    full = reply("www.example.com", [("www.example.com", 300, "IN", "CNAME", "host.example.com."),
                                     ("host.example.com", 60, "IN", "A", "192.0.2.1"),
                                     ("host.example.com", 60, "IN", "AAAA", "2001:db8::1"),
                                     ("host.example.com", 60, "IN", "MX", "10 mx.example.com.")])
    for cap in range(5):
        put("fuzz_resolve_walk", bytes([cap]) + full)
    put("fuzz_resolve_walk", b"\x00" + reply("nx.example.com", [], rcode=3))
    put("fuzz_resolve_walk", b"\x00" + full[:-7])       # last record cut short
    put("fuzz_resolve_walk", b"\x00" + full[:12])       # header only
    quoted = reply("q.example.com", [("q.example.com", 5, "IN", "CNAME", 'a\\"b\\\\c\\255\\001.example.com.')])
    put("fuzz_resolve_walk", b"\x00" + quoted)


def seeds_json():
    def entry(name, value=b"192.0.2.1", internal=b"", rtype=0, ttl=300):
        return (bytes([len(name)]) + name + bytes([len(value)]) + value +
                bytes([len(internal)]) + internal + bytes([rtype]) + struct.pack("!H", ttl))
    texts = [b"www", b'quo"te', b"back\\slash", b"\x01ctl\x1f", b"\xc3\xa9t\xc3\xa9",
             b"\xff\xfe", b"\xe2\x82", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"a" * 255]
    for cap in range(8):
        put("fuzz_json", bytes([cap]) + b"".join(entry(t) for t in texts[:4]))
    for i, t in enumerate(texts):
        put("fuzz_json", bytes([i % 8]) + entry(t, t[:60], t[:60], i, i * 1000))


def seeds_forward():
    cases = [("www.example.com", "A", [("www.example.com", 300, "IN", "A", "192.0.2.1")]),
             ("MiXeD.example.com", "A", [("mixed.example.com", 0, "IN", "A", "192.0.2.2")]),
             ("v6.example.com", "AAAA", [("v6.example.com", 2 ** 31, "IN", "AAAA", "2001:db8::1")]),
             ("c.example.com", "A", [("c.example.com", 5, "IN", "CNAME", "d.example.com."),
                                     ("d.example.com", 7, "IN", "A", "192.0.2.3")]),
             ("nx.example.com", "A", [])]
    for name, rdtype, records in cases:
        q = dns.message.make_query(name, rdtype, use_edns=False)
        q.id = 0x4242
        r = dns.message.make_response(q)
        for rr in records:
            r.answer.append(dns.rrset.from_text_list(rr[0] + ".", rr[1], rr[2], rr[3], [rr[4]],
                                                     origin=dns.name.root, relativize=False))
        if not records:
            r.set_rcode(3)
        r.id = 0x9999
        qw, rw = q.to_wire(), r.to_wire()
        head = struct.pack("!HH", 0x9999, len(qw)) + qw
        put("fuzz_forward_reply", head + rw)
        put("fuzz_forward_reply", head + rw[:len(rw) - 3])             # cut in the record
        put("fuzz_forward_reply", head + rw[:2] + bytes([rw[2] | 0x02]) + rw[3:])  # TC set
        put("fuzz_forward_reply", struct.pack("!HH", 0x1111, len(qw)) + qw + rw)  # other ID
    # A client with EDNS (DO set), a negative answer with its SOA, and compressed names
    # inside MX, NS and SOA RDATA; the high bit of the ID asks for the UDP cut.
    q = dns.message.make_query("Big.Example.com", "MX", use_edns=0, want_dnssec=True)
    r = dns.message.make_response(dns.message.make_query("big.example.com", "MX"))
    r.answer.append(dns.rrset.from_text("big.example.com.", 60, "IN", "MX",
                                        *[f"{i} mx{i}.big.example.com." for i in range(40)]))
    r.authority.append(dns.rrset.from_text("example.com.", 60, "IN", "NS", "ns1.example.com."))
    r.id = 0x9999
    qw, rw = q.to_wire(), r.to_wire()
    put("fuzz_forward_reply", struct.pack("!HH", 0x1999, len(qw)) + qw + rw)
    put("fuzz_forward_reply", struct.pack("!HH", 0x9999, len(qw)) + qw + rw)
    nq = dns.message.make_query("gone.example.com", "A", use_edns=0)
    n = dns.message.make_response(dns.message.make_query("gone.example.com", "A"))
    n.set_rcode(3)
    n.authority.append(dns.rrset.from_text(
        "example.com.", 600, "IN", "SOA", "ns1.example.com. admin.example.com. 1 3600 900 86400 60"))
    n.id = 0x9999
    nqw, nw = nq.to_wire(), n.to_wire()
    put("fuzz_forward_reply", struct.pack("!HH", 0x9999, len(nqw)) + nqw + nw)


def edns_wire(name, rdtype="A", version=0, flags=0, payload=1232, options=()):
    msg = dns.message.make_query(name, rdtype)
    msg.use_edns(version, ednsflags=flags, payload=payload, options=list(options))
    msg.id = 0x2468
    return msg.to_wire()


def with_opt(wire, opt):
    arcount = struct.unpack("!H", wire[10:12])[0]
    return wire[:10] + struct.pack("!H", arcount + 1) + wire[12:] + opt


def seeds_edns():
    """Queries with OPT records of every kind (for the query path and the parser), and
    long replies for the cut to whole records at each UDP limit."""
    plain_opt = struct.pack("!BHHIH", 0, 41, 1232, 0, 0)
    cookie = dns.edns.GenericOption(10, b"\x01" * 8)
    queries = [
        edns_wire(f"www.{DOMAIN}"),
        edns_wire(f"www.{DOMAIN}", version=1),
        edns_wire(f"alias.{DOMAIN}", flags=0x8000, payload=4096),
        edns_wire(f"www.{DOMAIN}", flags=0x40, payload=100, options=[cookie]),
        with_opt(edns_wire(f"www.{DOMAIN}"), plain_opt),               # two OPT records
        with_opt(query(f"www.{DOMAIN}"), b"\x01x" + plain_opt),        # owner not the root
        with_opt(query(f"www.{DOMAIN}"), plain_opt[:7]),               # cut short
        query(f"www.{DOMAIN}")[:10] + b"\x00\x02" + query(f"www.{DOMAIN}")[12:] + plain_opt,
        # A client cookie and a server cookie of ours (version 1), and a COOKIE of 9 bytes.
        edns_wire(f"www.{DOMAIN}", options=[dns.edns.GenericOption(
            10, b"\x01" * 8 + b"\x01\x00\x00\x00\x65\x53\xf1\x00" + b"\x02" * 8)]),
        edns_wire(f"www.{DOMAIN}", options=[dns.edns.GenericOption(10, b"\x01" * 9)]),
    ]
    for i, wire in enumerate(queries):
        put("fuzz_query", bytes([i % 32]) + wire)
        put("fuzz_edns", bytes([i % 8]) + wire)
    reply = dns.message.make_response(dns.message.make_query(f"many.{DOMAIN}", "A"))
    reply.answer.append(dns.rrset.from_text(f"many.{DOMAIN}.", 60, "IN", "A",
                                            *[f"192.0.2.{i}" for i in range(1, 80)]))
    reply.use_edns(0, payload=1232)
    long_reply = reply.to_wire(max_size=65535)
    for limit_mode in range(8):
        put("fuzz_edns", bytes([limit_mode]) + long_reply)
    reply.use_edns(-1)
    put("fuzz_edns", b"\x04" + reply.to_wire(max_size=65535))


def seeds_framer():
    frames = [query(f"www.{DOMAIN}"), query("a.b", "AAAA"), b"x" * 4096, b"y"]
    stream = b"".join(struct.pack("!H", len(f)) + f for f in frames)
    for splits in ([], [1], [2, 3], [1, 1, 1, 4000], [8192], [5000, 7]):
        put("fuzz_tcp_framer", bytes([len(splits)]) +
            b"".join(struct.pack("!H", n) for n in splits) + stream)
    put("fuzz_tcp_framer", b"\x01\x00\x01" + struct.pack("!H", 4097) + b"z" * 10)
    put("fuzz_tcp_framer", b"\x00" + b"\x00\x00")
    put("fuzz_tcp_framer", b"\x00" + stream[:-3])


def seeds_tsig():
    import base64
    import time

    import dns.tsig
    secret = base64.b64encode(bytes(range(32))).decode()
    key = dns.tsig.Key("xfr-key.", secret, "hmac-sha256")
    real_time = time.time
    time.time = lambda: 1766620000  # the time fuzz_tsig checks at
    try:
        for name, rdtype in ((f"www.{DOMAIN}", "A"), (DOMAIN, "SOA"), (DOMAIN, "AXFR")):
            msg = dns.message.make_query(name, rdtype, use_edns=False)
            msg.id = 0x1234
            msg.use_tsig(key, fudge=300)
            wire = msg.to_wire()
            for mode in (0, 1):
                put("fuzz_tsig", bytes([mode]) + wire)
            put("fuzz_tsig", b"\x00" + wire[:-7])  # cut inside the TSIG
            put("fuzz_tsig", b"\x00" + wire[:-40] + bytes(40))  # a bad MAC
        other = dns.tsig.Key("other-key.", secret, "hmac-sha256")
        msg = dns.message.make_query(DOMAIN, "SOA", use_edns=True)
        msg.id = 0x1234
        msg.use_tsig(other, fudge=300)
        put("fuzz_tsig", b"\x00" + msg.to_wire())
        time.time = lambda: 1766620000 - 1000  # BADTIME
        msg = dns.message.make_query(DOMAIN, "SOA", use_edns=False)
        msg.id = 0x1234
        msg.use_tsig(key, fudge=300)
        put("fuzz_tsig", b"\x00" + msg.to_wire())
    finally:
        time.time = real_time
    put("fuzz_tsig", b"\x02hmac-sha256:xfr-key:" + secret.encode())
    put("fuzz_tsig", b'\x02key "k" { algorithm hmac-sha256; secret "' + secret.encode() +
        b'"; };')


def seeds_xfr():
    """Transfer requests for fuzz_xfr_request, under each source, transport, slot count and
    way of signing (the target signs at its own time, so the seeds are unsigned), and a few
    that the parse or the TSIG check refuses."""
    import base64

    import dns.tsig
    axfr = query(DOMAIN, "AXFR", rd=False)
    ixfr = dns.message.make_query(DOMAIN, "IXFR", use_edns=False)
    ixfr.id = 0x1234
    ixfr.flags = 0
    ixfr.authority.append(dns.rrset.from_text(
        DOMAIN + ".", 0, "IN", "SOA", f"ns1.{DOMAIN}. hostmaster.{DOMAIN}. 1 3600 900 86400 60"))
    ixfr = ixfr.to_wire()
    for wire in (axfr, ixfr):
        for mode in (0x01, 0x00, 0x03, 0x05, 0x09, 0x49, 0x39):
            for signing in range(4):
                put("fuzz_xfr_request", bytes([mode, signing]) + wire)
        put("fuzz_xfr_request", b"\x09\x05" + wire)                   # transfers off
    for wire in (query("other.test", "AXFR", rd=False), query(DOMAIN.upper() + ".", "AXFR")):
        put("fuzz_xfr_request", b"\x09\x01" + wire)
    put("fuzz_xfr_request", b"\x01\x00" + axfr[:2] + b"\x80\x00" + axfr[4:])  # QR set
    put("fuzz_xfr_request", b"\x01\x00" + axfr[:-3])                  # cut in the question
    put("fuzz_xfr_request", b"\x01\x00" + ixfr[:-9])                  # cut in the SOA
    # Signed at a fixed time by another signer: the target reads the TSIG as it came.
    secret = base64.b64encode(bytes(range(32))).decode()
    msg = dns.message.make_query(DOMAIN, "AXFR", use_edns=True)
    msg.id = 0x1234
    msg.use_tsig(dns.tsig.Key("xfr-key.", secret, "hmac-sha256"), fudge=300)
    signed = msg.to_wire()
    put("fuzz_xfr_request", b"\x09\x00" + signed)
    put("fuzz_xfr_request", b"\x09\x00" + signed[:-7])                # cut inside the TSIG
    put("fuzz_xfr_request", b"\x09\x01" + signed)                     # a second TSIG


def seeds_rate_limit():
    """Replies of each answer class: an answer, a CNAME chain into NXDOMAIN with the zone's
    SOA, NXDOMAIN without one, an error, a header alone, and a compressed name loop."""
    put("fuzz_rate_limit", reply(f"www.{DOMAIN}", [(f"www.{DOMAIN}", 300, "IN", "A", "192.0.2.1")]))
    q = dns.message.make_query(f"Gone.{DOMAIN}", "A", use_edns=False)
    q.id = 0x2B2B
    r = dns.message.make_response(q)
    r.set_rcode(dns.rcode.NXDOMAIN)
    r.answer.append(dns.rrset.from_text(f"Gone.{DOMAIN}.", 300, "IN", "CNAME", f"x.{DOMAIN}."))
    r.authority.append(dns.rrset.from_text(
        f"{DOMAIN}.", 300, "IN", "SOA", f"ns1.{DOMAIN}. admin.{DOMAIN}. 1 3600 900 604800 60"))
    put("fuzz_rate_limit", r.to_wire())
    put("fuzz_rate_limit", reply(f"nx.{DOMAIN}", [], rcode=dns.rcode.NXDOMAIN))
    put("fuzz_rate_limit", reply(f"www.{DOMAIN}", [], rcode=dns.rcode.REFUSED))
    put("fuzz_rate_limit", struct.pack("!6H", 0x2B2B, 0x8183, 0, 0, 1, 0))
    put("fuzz_rate_limit", struct.pack("!6H", 0x2B2B, 0x8183, 1, 0, 1, 0) + b"\xc0\x0c\x00\x01")


def seeds_update():
    """Updates for fuzz_update: each prerequisite and update form, and a few malformed."""
    import dns.update
    forms = [
        lambda u: u.present("www"), lambda u: u.absent("new"), lambda u: u.present("www", "A"),
        lambda u: u.absent("www", "AAAA"), lambda u: u.present("www", "A", "192.0.2.2"),
        lambda u: u.add("new", 60, "A", "192.0.2.9"), lambda u: u.add("new", 60, "CNAME", "www"),
        lambda u: u.add("alias", 60, "CNAME", "a.b"), lambda u: u.delete("www", "A"),
        lambda u: u.delete("www"), lambda u: u.delete("www", "AAAA", "2001:db8::2"),
        lambda u: u.replace("www", 60, "A", "192.0.2.7"),
    ]
    for form in forms:
        u = dns.update.UpdateMessage(DOMAIN)
        form(u)
        put("fuzz_update", u.to_wire())
    u = dns.update.UpdateMessage(DOMAIN)
    for i in range(6):
        u.add(f"n{i}", 60, "A", f"192.0.2.{i}")
    put("fuzz_update", u.to_wire())                                   # past the room
    wire = u.to_wire()
    put("fuzz_update", wire[:-3])                                     # cut in a record
    put("fuzz_update", wire[:5] + b"\x02" + wire[6:])                 # two zones


def journal_rr(text):
    """One record in the journal's wire form: an uncompressed owner."""
    out = io.BytesIO()
    dns.rrset.from_text(*text.split(None, 4)).to_wire(out, compress=None)
    return out.getvalue()


def journal_rrs(texts):
    out = struct.pack("!I", len(texts))
    for t in texts:
        wire = journal_rr(t)
        out += struct.pack("!H", len(wire)) + wire
    return out


def journal_soa(serial):
    return journal_rrs([f"{DOMAIN}. 3600 IN SOA ns1.{DOMAIN}. hostmaster.{DOMAIN}. {serial} "
                        "3600 600 86400 60"])[4:]


def journal_frame(body):
    return (b"QVJOURNL" + struct.pack("!II", 1, len(body)) + hashlib.sha256(body).digest() +
            body)


def seeds_journal():
    """Journal files for fuzz_journal_file: bodies (mode 0, framed by the target) and whole
    files (mode 1), with no change, with changes, and damaged."""
    ns = f"{DOMAIN}. 3600 IN NS ns1.{DOMAIN}."
    www = f"www.{DOMAIN}. 60 IN A 192.0.2.1"
    mail = f"mail.{DOMAIN}. 60 IN A 192.0.2.2"
    alias = f"alias.{DOMAIN}. 60 IN CNAME www.{DOMAIN}."
    fresh = journal_soa(10) + journal_rrs([ns, www]) + struct.pack("!I", 0)
    changed = (journal_soa(12) + journal_rrs([ns, www, mail, alias]) + struct.pack("!I", 2) +
               journal_soa(10) + journal_soa(11) + journal_rrs([]) + journal_rrs([mail]) +
               journal_soa(11) + journal_soa(12) + journal_rrs([]) + journal_rrs([alias]))
    for body in (fresh, changed):
        put("fuzz_journal_file", b"\x00" + body)
        put("fuzz_journal_file", b"\x01" + journal_frame(body))
    put("fuzz_journal_file", b"\x01" + journal_frame(changed)[:-5])        # cut short
    put("fuzz_journal_file", b"\x00" + changed[:40] + bytes([changed[40] ^ 1]) + changed[41:])
    put("fuzz_journal_file", b"\x00" + changed.replace(journal_soa(11), journal_soa(13), 1))  # a gap


if __name__ == "__main__":
    for fn in (seeds_framer, seeds_forward, seeds_query, seeds_name, seeds_zone, seeds_resolve,
               seeds_json, seeds_edns, seeds_tsig, seeds_xfr, seeds_update, seeds_rate_limit,
               seeds_journal):
        fn()
