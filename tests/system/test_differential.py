"""One zone served by quorvane-dnsd and by NSD (an independent authoritative server, run in
the foreground as a child on a loopback port), asked the same few hundred queries over UDP
and TCP: A, AAAA, CNAME chains, TXT, MX, SRV, PTR and CAA, the wildcards of RFC 4592
section 2.2.1, NXDOMAIN, NODATA, mixed case, other types, the apex, other opcodes and
classes, malformed messages. The rcode, the opcode, the flags, the question and
the records of every section must agree, except for the differences listed in EXPECTED,
each with its reason. NSD comes from the program list (scripts/programs.txt).
"""
import itertools
import os
import socket
import struct
import subprocess

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import pytest

import qvhost
from nsd_conf import REFERENCE, nsd_conf

DOMAIN = "diff.example"
TTL = 120
NO_UPSTREAM = "127.0.0.254"  # never reached: forwarding is turned off
START_TIMEOUT = 30

# A key whose name in the zone is 253 characters: 255 octets, the longest a
# CNAME target may be.
DEEP = ".".join(["d" * 63, "e" * 63, "f" * 63, "g" * 48])

# The zone in both formats. NSD needs an SOA and an NS record of its own; this server
# builds its SOA from the same numbers (serial 2026092401, 3600, 900, 1209600, TTL).
RECORDS = [
    ("@", "A", "192.0.2.1"),
    ("@", "AAAA", "2001:db8::1"),
    ("ns1", "A", "192.0.2.53"),
    ("www", "A", "192.0.2.10"),
    ("www", "AAAA", "2001:db8::10"),
    ("v4only", "A", "192.0.2.11"),
    ("alias", "CNAME", f"www.{DOMAIN}."),
    ("c1", "CNAME", f"c2.{DOMAIN}."),
    ("c2", "CNAME", f"c3.{DOMAIN}."),
    ("c3", "CNAME", f"v4only.{DOMAIN}."),
    ("apexalias", "CNAME", f"{DOMAIN}."),
    ("out", "CNAME", "www.elsewhere.test."),
    ("dangling", "CNAME", f"nothing.{DOMAIN}."),
    ("loop1", "CNAME", f"loop2.{DOMAIN}."),
    ("loop2", "CNAME", f"loop1.{DOMAIN}."),
    ("x.sub", "A", "192.0.2.20"),
    # RRsets of several records, served whole by both, in any order.
    ("pool", "A", "192.0.2.41"),
    ("pool", "AAAA", "2001:db8::41"),
    ("pool", "A", "192.0.2.42"),
    ("pool", "A", "192.0.2.43"),
    ("pool", "AAAA", "2001:db8::42"),
    ("poolalias", "CNAME", f"pool.{DOMAIN}."),
    ("lb", "CNAME", "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com."),
    ("rel", "CNAME", "www"),  # relative, as in every master file
    ("reldot", "CNAME", "www.sub"),  # a dot but no final dot: see EXPECTED
    ("deep", "CNAME", f"{DEEP}.{DOMAIN}."),
    (DEEP, "A", "192.0.2.30"),
    # The other types, with the addresses of MX and SRV targets in the zone.
    ("@", "MX", "10 mail"),
    ("@", "MX", "20 mx.elsewhere.test."),
    ("mail", "A", "192.0.2.25"),
    ("mail", "AAAA", "2001:db8::25"),
    ("_sip._udp", "SRV", "10 60 5060 sip"),
    ("_sip._udp", "SRV", "20 0 5061 sip"),
    ("sip", "A", "192.0.2.50"),
    ("txt", "TXT", '"v=spf1 -all" "a \\"quoted\\" \\009 string"'),
    ("txt", "TXT", "bare"),
    ("@", "CAA", '0 issue "ca.example"'),
    ("@", "CAA", '128 iodef "mailto:security@diff.example"'),
    ("ptr", "PTR", "host.example."),
    ("relptr", "PTR", "www"),
    # RFC 4592 section 2.2.1, under w (a target with a dot is written in full).
    ("*.w", "TXT", '"this is a wildcard"'),
    ("*.w", "MX", f"10 host1.w.{DOMAIN}."),
    ("sub.*.w", "TXT", '"this is not a wildcard"'),
    ("host1.w", "A", "192.0.2.1"),
    ("_ssh._tcp.host1.w", "SRV", f"0 0 22 host1.w.{DOMAIN}."),
    ("_ssh._tcp.host2.w", "SRV", f"0 0 22 host2.w.{DOMAIN}."),
    ("*.cw", "CNAME", "www"),
    ("intowild", "CNAME", f"x.w.{DOMAIN}."),
] + [
    # A chain of long names: over 512 bytes here, where only the owners after
    # a CNAME are compressed, and under it from NSD.
    (f"long{i}-{'x' * 40}", "CNAME",
     (f"long{i + 1}-{'x' * 40}" if i < 6 else "www") + f".{DOMAIN}.")
    for i in range(7)
]
QUORVANE_ZONE = "# differential zone\n" + "".join(f"{n} {t} {v}\n" for n, t, v in RECORDS)
NSD_ZONE = (f"$ORIGIN {DOMAIN}.\n$TTL {TTL}\n"
            f"@ IN SOA ns1.{DOMAIN}. hostmaster.{DOMAIN}. 2026092401 3600 900 1209600 {TTL}\n"
            f"@ IN NS ns1.{DOMAIN}.\n" + "".join(f"{n} IN {t} {v}\n" for n, t, v in RECORDS))

NAMES = ["@", "www", "WwW", "ALIAS.Diff.Example", "v4only", "alias", "c1", "apexalias", "out",
         "dangling", "loop1", "sub", "x.sub", "nope", "deep.nope", "below.www", "ns1",
         "elsewhere.test", ".", "lb", "rel", "reldot", "deep", "pool", "poolalias",
         "mail", "_sip._udp", "sip", "txt", "ptr", "relptr",
         "host3.w", "foo.bar.w", "host1.w", "sub.*.w", "_telnet._tcp.host1.w", "ghost.*.w",
         "_ssh._tcp.host1.w", "w", "*.w", "x.cw", "intowild"]
TYPES = ["A", "AAAA", "CNAME", "MX", "TXT", "SOA", "NS", "ANY", "PTR", "SRV", "CAA",
         "TYPE65280"]

QUERY, NOTIFY, UPDATE = 0, 4, 5


def full_name(name):
    if name == "@":
        return DOMAIN
    if name in (".", "elsewhere.test") or name.lower().endswith(DOMAIN):
        return name
    return f"{name}.{DOMAIN}"


def wire_query(qid, name, rdtype="A", rdclass=1, opcode=QUERY, rd=True, qdcount=1, qr=False):
    flags = (opcode << 11) | (0x0100 if rd else 0) | (0x8000 if qr else 0)
    wire_name = dns.name.from_text(name).to_wire()
    question = wire_name + struct.pack("!HH", dns.rdatatype.from_text(rdtype), rdclass)
    return struct.pack("!6H", qid, flags, qdcount, 0, 0, 0) + (question if qdcount else b"")


def cases():
    """(what, wire query) for every query both servers get."""
    qid = itertools.count(1)
    out = []
    for name, rdtype in itertools.product(NAMES, TYPES):
        out.append((f"{name} {rdtype}", wire_query(next(qid), full_name(name), rdtype)))
    for name in ("www", "nope", "alias", "out", "elsewhere.test"):
        out.append((f"{name} A, RD clear", wire_query(next(qid), full_name(name), rd=False)))
    for opcode in (1, 2, 3, NOTIFY, UPDATE, 6, 15):
        out.append((f"opcode {opcode}", wire_query(next(qid), full_name("www"), opcode=opcode)))
    for rdclass in (3, 4, 254, 255, 0, 1234):
        for name in ("@", "www", "nope"):
            out.append((f"{name} A class {rdclass}",
                        wire_query(next(qid), full_name(name), rdclass=rdclass)))
    header_only = wire_query(next(qid), full_name("www"), qdcount=0)
    out.append(("header only", header_only))
    out.append(("QDCOUNT 0", header_only + wire_query(0, full_name("www"))[12:]))
    out.append(("QR set", wire_query(next(qid), full_name("www"), qr=True)))
    out.append(("NUL inside a label", wire_query(next(qid), DOMAIN)[:12] +
                b"\x03a\x00b" + dns.name.from_text(DOMAIN).to_wire() + struct.pack("!HH", 1, 1)))
    out += [(what, query) for what, query in edns_probes(qid)]
    return out


LONG_CHAIN = f"long0-{'x' * 40}"


def edns_query(qid, name, rdtype, version=-1, flags=0, payload=1232, options=()):
    """A query with RD clear, as a resolver asks an authoritative server; version -1 for
    no OPT record. (make_query reads an EDNS version of 1 as True, so it is set after.)"""
    msg = dns.message.make_query(full_name(name), rdtype)
    msg.flags &= ~dns.flags.RD
    msg.use_edns(version, ednsflags=flags, payload=payload, options=list(options))
    msg.id = qid
    return msg.to_wire()


def add_opt(wire, opt):
    """wire with one more OPT record (raw bytes) in its additional section."""
    arcount = struct.unpack("!H", wire[10:12])[0]
    return wire[:10] + struct.pack("!H", arcount + 1) + wire[12:] + opt


def edns_probes(qid):
    """The EDNS probes of RFC 8906 section 8 (plain, EDNS 0 and 1, an unknown option, an
    unknown flag, DO), the two UDP sizes on a reply over 512 bytes here, and two faults:
    two OPT records and an OPT whose owner is not the root. Named "EDNS <probe> <name>
    <type>"."""
    unknown_option = dns.edns.GenericOption(100, b"")
    plain_opt = struct.pack("!BHHIH", 0, 41, 1232, 0, 0)
    probes = [
        ("plain", {}),
        ("edns0", {"version": 0}),
        ("edns1", {"version": 1}),
        ("unknown-option", {"version": 0, "options": [unknown_option]}),
        ("unknown-flag", {"version": 0, "flags": 0x40}),
        ("do", {"version": 0, "flags": dns.flags.DO}),
        ("edns1-unknown-option", {"version": 1, "options": [unknown_option]}),
    ]
    out = []
    for name, rdtype in (("@", "SOA"), ("www", "A")):
        for probe, edns in probes:
            out.append((f"EDNS {probe} {name} {rdtype}", edns_query(next(qid), name, rdtype, **edns)))
    for payload in (512, 1232):
        out.append((f"EDNS payload-{payload} {LONG_CHAIN} A",
                    edns_query(next(qid), LONG_CHAIN, "A", version=0, payload=payload)))
    out.append((f"EDNS none {LONG_CHAIN} A", edns_query(next(qid), LONG_CHAIN, "A")))
    out.append(("EDNS two-opts www A",
                add_opt(edns_query(next(qid), "www", "A", version=0), plain_opt)))
    named_owner = b"\x01x" + plain_opt
    out.append(("EDNS named-owner www A",
                add_opt(edns_query(next(qid), "www", "A"), named_owner)))
    return out


# ---------------------------------------------------------------------------
# What may differ, and why. Each rule: (reason, applies(what, field, ours, nsd)).
# ---------------------------------------------------------------------------
def query_words(what):
    """The name and type words of a case, behind the probe of an EDNS case."""
    parts = what.split()
    return parts[2:] if parts[0] == "EDNS" else parts


def name_of(what):
    return query_words(what)[0]


def type_of(what):
    parts = query_words(what)
    return parts[1] if len(parts) > 1 else ""


EXPECTED = [
    ("over UDP, a reply over 512 bytes (or the client's EDNS size): only the owners after a "
     "CNAME are compressed here (a pointer to the target before), so the long chain needs "
     "631 bytes where NSD needs 488; cut to whole records with TC set, and the client asks "
     "again over TCP",
     lambda w, f, o, n: LONG_CHAIN in w and w.startswith("EDNS ") and "1232" not in w
     and f in ("flags", "answer")),
    ("a CNAME target with a dot but no final dot: NSD reads it under $ORIGIN, as every "
     "master file does; this server's zone files have always written full names so, and "
     "it reads them as absolute (quorvane-dnsd --check warns when one leaves the zone)",
     lambda w, f, o, n: name_of(w) == "reldot" and f in ("rcode", "answer", "authority")),
    ("names outside the zone with RD set go to forwarding, which is off here: SERVFAIL; "
     "NSD, not authoritative for them and no resolver, refuses (with RD clear both refuse)",
     lambda w, f, o, n: name_of(w) in ("elsewhere.test", ".") and "RD clear" not in w),
    ("MX and SRV: this server puts the addresses of the targets in the zone in the "
     "additional section (RFC 1035 section 3.3.9, RFC 2782); NSD, run with "
     "minimal-responses as every reference server here, leaves them out (it keeps only "
     "the glue of NS answers, which both give)",
     lambda w, f, o, n: type_of(w) in ("MX", "SRV") and f == "additional" and n == []),
    ("ANY (RFC 8482): NSD answers with one RRset, this server with the name's data as the "
     "other queries see it: all its RRsets, and at the apex the SOA and NS first",
     lambda w, f, o, n: type_of(w) == "ANY" and f == "answer" and set(n) < set(o)),
    ("a CNAME loop is SERVFAIL here; NSD answers the records of the loop once",
     lambda w, f, o, n: name_of(w) == "loop1"),
    ("other opcodes: both NOTIMP, but this server echoes the question so that clients "
     "can match the reply; NSD leaves it out",
     lambda w, f, o, n: w.startswith("opcode") and f == "question"),
    ("NOTIFY: NSD, a secondary server too, refuses a NOTIFY it is not configured for "
     "(REFUSED, AA copied); this server does not implement NOTIFY at all (NOTIMP)",
     lambda w, f, o, n: w == f"opcode {NOTIFY}" and f in ("rcode", "flags", "question")),
    ("class ANY: both answer the IN data; NSD clears AA for a question of class ANY and "
     "leaves the SOA out of its NXDOMAIN",
     lambda w, f, o, n: w.endswith("class 255") and f in ("flags", "authority")),
    ("a question name this server cannot hold as text (a NUL inside a label) is FORMERR "
     "here, where it would otherwise be answered as another name; NSD works on wire-form "
     "names and answers it NXDOMAIN",
     lambda w, f, o, n: w == "NUL inside a label"),
    ("classes other than IN and ANY: both REFUSED; this server echoes the question, NSD "
     "echoes it for CHAOS only",
     lambda w, f, o, n: " class " in w and f == "question"),
    ("QDCOUNT 0 with a question behind the header: both FORMERR; this server copies RD "
     "into every reply it builds, NSD clears it",
     lambda w, f, o, n: w == "QDCOUNT 0" and f == "flags"),
    ("a bare 12-byte header over TCP: this server answers FORMERR as over UDP; NSD closes "
     "the connection",
     lambda w, f, o, n: w == "header only" and f == "reply" and n is None),
]


# ---------------------------------------------------------------------------
# Servers and exchanges
# ---------------------------------------------------------------------------
def start_ours(work):
    env = qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=work)
    for name in ("DNS_ZONE_FILE", "DNS_DOMAIN", "DNS_DEFAULT_TTL", "DNS_LISTEN", "DNS_THREADS"):
        env.pop(name, None)
    port = qvhost.candidate_port()
    proc = subprocess.Popen([os.environ["QV_DNSD"], "--zone-file", str(work / "zone.conf"),
                             "--domain", DOMAIN, "--ttl", str(TTL), "--no-forward",
                             "--threads", "1", "--listen", f"127.0.0.1:{port}"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return port, proc, lambda: proc.stderr.read().decode()


def start_nsd(nsd, work):
    port = qvhost.candidate_port()
    (work / "nsd.conf").write_text(nsd_conf(work, port, [(DOMAIN, work / "nsd.zone")],
                                             server=(*REFERENCE, "hide-identity: yes")))
    proc = subprocess.Popen([nsd, "-d", "-c", str(work / "nsd.conf")], env=qvhost.child_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = work / "nsd.log"
    return port, proc, lambda: log.read_text() if log.exists() else ""


def started(start, *args, attempts=5):
    """(port, process) of a server that answers; a port lost to a race is tried anew."""
    for _ in range(attempts):
        port, proc, log = start(*args)
        try:
            qvhost.wait_answering(port, DOMAIN, proc, log, timeout=START_TIMEOUT)
            return port, proc
        except AssertionError as failure:
            qvhost.stop_process(proc)
            last = failure
    raise last


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    nsd = qvhost.program("nsd")
    work = tmp_path_factory.mktemp("differential")
    (work / "zone.conf").write_text(QUORVANE_ZONE)
    (work / "nsd.zone").write_text(NSD_ZONE)
    ours_port, ours = started(start_ours, work)
    try:
        nsd_port, theirs = started(start_nsd, nsd, work)
        try:
            yield ours_port, nsd_port
        finally:
            qvhost.stop_process(theirs)
    finally:
        qvhost.stop_process(ours)
        ours.stderr.close()


def udp_exchange(port, query, timeout=qvhost.QUERY_TIMEOUT):
    """The reply datagram, or None when none comes."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect((qvhost.LOOPBACK, port))
        s.send(query)
        try:
            return s.recv(65535)
        except socket.timeout:
            return None


def tcp_exchange(port, query, timeout=qvhost.QUERY_TIMEOUT):
    with socket.create_connection((qvhost.LOOPBACK, port), timeout=timeout) as s:
        s.sendall(struct.pack("!H", len(query)) + query)
        data = b""
        try:
            while True:
                chunk = s.recv(65535)
                if not chunk:
                    break
                data += chunk
                if len(data) >= 2 and len(data) >= 2 + struct.unpack("!H", data[:2])[0]:
                    break
        except (socket.timeout, ConnectionResetError):
            pass
    if len(data) < 2:
        return None
    return data[2:2 + struct.unpack("!H", data[:2])[0]]


def sections(wire):
    """What is compared, field by field; None when there is no reply."""
    if wire is None:
        return None
    # The opcode is read here and cleared for the parser, which knows only the
    # assigned ones; everything else parses as a QUERY message.
    raw_flags = struct.unpack("!H", wire[2:4])[0]
    msg = dns.message.from_wire(wire[:2] + struct.pack("!H", raw_flags & ~0x7800) + wire[4:])

    def rrsets(section):
        return sorted((rr.name.to_text().lower(), dns.rdatatype.to_text(rr.rdtype),
                       dns.rdataclass.to_text(rr.rdclass), rr.ttl,
                       tuple(sorted(rd.to_text().lower() for rd in rr))) for rr in section)

    edns = None
    if msg.edns >= 0:
        edns = (msg.edns, msg.payload, dns.flags.edns_to_text(msg.ednsflags),
                tuple(sorted((o.otype, o.to_wire()) for o in msg.options)))
    return {
        "id": msg.id,
        "edns": edns,
        "rcode": dns.rcode.to_text(msg.rcode()),
        "opcode": (raw_flags >> 11) & 0xF,
        "flags": dns.flags.to_text(msg.flags),
        "question": [(q.name.to_text().lower(), dns.rdatatype.to_text(q.rdtype),
                      dns.rdataclass.to_text(q.rdclass)) for q in msg.question],
        "answer": rrsets(msg.answer),
        "authority": rrsets(msg.authority),
        "additional": rrsets(msg.additional),
    }


def compare(what, ours, nsd, used_rules):
    """The differences no rule explains, as text lines."""
    if ours is None or nsd is None:
        # Whether a reply came at all is the one field to compare.
        pairs = [] if ours is None and nsd is None else [("reply", ours, nsd)]
    else:
        pairs = [(field, ours[field], nsd[field]) for field in ours]
    unexplained = []
    for field, mine, theirs in pairs:
        if mine == theirs:
            continue
        rule = next((reason for reason, applies in EXPECTED
                     if applies(what, field, mine, theirs)), None)
        if rule is None:
            unexplained.append(f"{what}: {field}: ours {mine!r}, NSD {theirs!r}")
        else:
            used_rules.add(rule)
    return unexplained


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_replies_agree_with_nsd_but_for_the_listed_differences(servers, transport):
    ours_port, nsd_port = servers
    exchange = udp_exchange if transport == "udp" else tcp_exchange
    unexplained, used = [], set()
    all_cases = cases()
    assert len(all_cases) > 200
    for what, query in all_cases:
        timeout = 1.0 if what == "QR set" else qvhost.QUERY_TIMEOUT
        if what == "QR set" and transport == "tcp":
            continue  # a stream peer that sends a response is simply closed
        ours = sections(exchange(ours_port, query, timeout=timeout))
        nsd = sections(exchange(nsd_port, query, timeout=timeout))
        unexplained += compare(what, ours, nsd, used)
    assert not unexplained, "\n".join(unexplained)
    # Every listed difference still shows: a rule that no longer applies is stale.
    stale = [reason for reason, _ in EXPECTED
             if reason not in used and (transport == "tcp" or "over TCP" not in reason)
             and (transport == "udp" or "over UDP" not in reason)]
    assert not stale, "\n".join(stale)
