"""Recursive resolvers in front of quorvane-dnsd, as real clients sit behind them.

Unbound and Knot Resolver each run as a process of their own on a loopback address, with a
stub zone to quorvane-dnsd for res.example, a stub zone to an NSD of its own for
other.example (the "other zone" that CNAMEs point into), and a forward zone to
quorvane-dnsd for fwd.example,
names outside its zone that it forwards to a fake upstream on 127.0.0.x:53. A second copy
of each resolver asks NSD, serving the same data, for everything: the reference. No
resolver has any other route (root hints point at a loopback address where nothing
listens, DNSSEC validation is off, every listening socket is checked to be on loopback).

Every answer through quorvane-dnsd must equal the answer through NSD but for the
differences in EXPECTED. Skipped when a resolver or NSD is missing, except in CI.
"""
import os
import re
import subprocess
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

import fakedns
import qvhost
from nsd_conf import REFERENCE, nsd_conf

DOMAIN = "res.example"
OTHER = "other.example"
FORWARDED = "fwd.example"  # not "test.": Unbound serves that itself (RFC 6761)
TTL = 120
SERIAL = qvhost.SOA_SERIAL
START_TIMEOUT = 30
QUERY_TIMEOUT = 10.0
# Root hints for a root server where nothing listens: the resolvers have no way out.
NOWHERE = "127.0.0.254"

# A chain of long names: over 512 bytes here (only the owners after a CNAME are
# compressed), under 512 from NSD.
LONG = [f"long{i}-{'x' * 40}" for i in range(7)]
# A name of the other zone of 253 characters: a CNAME target of 255 octets.
FAR = ".".join(["f" * 63, "a" * 63, "r" * 63, "x" * 47])
RECORDS = [
    # No "@" record: the apex has no data of its own.
    ("www", "A", "192.0.2.10"),
    ("www", "AAAA", "2001:db8::10"),
    ("v4only", "A", "192.0.2.11"),
    ("x.ent", "A", "192.0.2.20"),  # ent is an empty non-terminal
    ("alias", "CNAME", f"v4only.{DOMAIN}."),
    ("to-other", "CNAME", f"www.{OTHER}."),
    ("rel", "CNAME", "www"),  # relative: www.res.example
    ("far", "CNAME", f"{FAR}.{OTHER}."),
    ("mail", "MX", "10 mx"),  # relative: mx.res.example, whose address comes along
    ("mx", "A", "192.0.2.25"),
    ("txt", "TXT", '"v=spf1 -all" "a \\"second\\" string"'),
    ("_sip._udp", "SRV", "10 60 5060 sip"),
    ("sip", "A", "192.0.2.50"),
    ("*.wild", "A", "192.0.2.99"),
    ("*.wild", "TXT", '"wildcard"'),
] + [(LONG[i], "CNAME", f"{LONG[i + 1]}.{DOMAIN}.") for i in range(6)] + [
    (LONG[6], "CNAME", f"v4only.{DOMAIN}."),
]
OTHER_RECORDS = [("www", "A", "198.51.100.80"), (FAR, "A", "198.51.100.81")]
# What the fake upstream gives for every name (fakedns.answer), served by NSD in fwd.example.
FORWARDED_RECORDS = [("www", "A", fakedns.UPSTREAM_A), ("mail", "A", fakedns.UPSTREAM_A)]


def nsd_zone(origin, records, ttl):
    return (f"$ORIGIN {origin}.\n$TTL {ttl}\n"
            f"@ IN SOA ns1.{origin}. hostmaster.{origin}. {SERIAL} 3600 900 1209600 {ttl}\n"
            f"@ IN NS ns1.{origin}.\n" + "".join(f"{n} IN {t} {v}\n" for n, t, v in records))


# (what, name, type): asked of every resolver, through quorvane-dnsd and through NSD.
CASES = [
    ("long chain over 512 bytes", f"{LONG[0]}.{DOMAIN}", "A"),
    ("empty non-terminal", f"ent.{DOMAIN}", "A"),
    ("apex without @", DOMAIN, "A"),
    ("apex SOA", DOMAIN, "SOA"),
    ("apex NS", DOMAIN, "NS"),
    ("ANY of a name with one RRset", f"v4only.{DOMAIN}", "ANY"),
    ("in-zone CNAME", f"alias.{DOMAIN}", "A"),
    ("CNAME to the other zone", f"to-other.{DOMAIN}", "A"),
    ("relative CNAME target", f"rel.{DOMAIN}", "A"),
    ("CNAME target of 255 octets in the other zone", f"far.{DOMAIN}", "A"),
    ("name that does not exist", f"nope.{DOMAIN}", "A"),
    ("mixed case", f"WwW.Res.Example", "AAAA"),
    ("MX with its target in the zone", f"mail.{DOMAIN}", "MX"),
    ("the MX target's address", f"mx.{DOMAIN}", "A"),
    ("TXT of two strings", f"txt.{DOMAIN}", "TXT"),
    ("SRV", f"_sip._udp.{DOMAIN}", "SRV"),
    ("wildcard A", f"any.wild.{DOMAIN}", "A"),
    ("wildcard TXT two labels down", f"a.b.wild.{DOMAIN}", "TXT"),
    ("wildcard without the type", f"any.wild.{DOMAIN}", "MX"),
    ("the wildcard's parent, an empty non-terminal", f"wild.{DOMAIN}", "A"),
]

# Differences that are expected, each with its reason: (reason, applies(what, field)).
EXPECTED = [
    ("a forwarded answer comes from quorvane-dnsd's cache, where its TTL has run down "
     "since the first asker; NSD serves it fresh",
     lambda what, field: what.startswith("cache hit") and field == "ttl"),
    ("a CNAME that leaves the zone is followed through quorvane-dnsd's upstream for a "
     "resolver that sets RD in its query (Knot Resolver does, for a stub zone): the fake "
     "upstream's address for the target comes after the CNAME; NSD gives the CNAME alone",
     lambda what, field: what.startswith("CNAME") and "other zone" in what and field == "answer"),
]


# ---------------------------------------------------------------------------
# Processes
# ---------------------------------------------------------------------------
def in_ci():
    return os.environ.get("CI") == "true"


def read(path):
    return path.read_text(errors="replace") if path.exists() else ""


class Servers:
    """The authoritative side: quorvane-dnsd, NSD and the fake upstream."""

    def __init__(self, work, dnsd, nsd):
        self.procs = []
        self.upstream = fakedns.FakeUpstream("answer")
        (work / "zone.conf").write_text(
            "# resolver zone\n" + "".join(f"{n} {t} {v}\n" for n, t, v in RECORDS))
        self.ours_port = qvhost.candidate_port()
        env = qvhost.child_env(TMPDIR=work)
        for name in ("DNS_ZONE_FILE", "DNS_DOMAIN", "DNS_DEFAULT_TTL", "DNS_LISTEN",
                     "DNS_THREADS", "DNS_UPSTREAM"):
            env.pop(name, None)
        ours = subprocess.Popen(
            [dnsd, "--zone-file", str(work / "zone.conf"), "--domain", DOMAIN, "--ttl", str(TTL),
             "--upstream", self.upstream.address, "--threads", "1",
             "--listen", f"127.0.0.1:{self.ours_port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(work / "dnsd.log", "w"))
        self.procs.append(ours)
        qvhost.wait_answering(self.ours_port, DOMAIN, ours, lambda: read(work / "dnsd.log"),
                              timeout=START_TIMEOUT)

        # The reference serves the same data; the other zone has a server of its own, so
        # that no server is authoritative for both ends of the CNAME that joins them.
        self.nsd_port = self.start_nsd(nsd, work / "nsd-same", [
            (DOMAIN, RECORDS, TTL), (FORWARDED, FORWARDED_RECORDS, fakedns.UPSTREAM_TTL)])
        self.other_port = self.start_nsd(nsd, work / "nsd-other", [(OTHER, OTHER_RECORDS, TTL)])

    def start_nsd(self, nsd, work, zones):
        work.mkdir()
        port = qvhost.candidate_port()
        for origin, records, ttl in zones:
            (work / f"{origin}.zone").write_text(nsd_zone(origin, records, ttl))
        (work / "nsd.conf").write_text(nsd_conf(
            work, port, [(origin, work / f"{origin}.zone") for origin, _, _ in zones],
            server=REFERENCE))
        proc = subprocess.Popen([nsd, "-d", "-c", str(work / "nsd.conf")],
                                env=qvhost.child_env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        qvhost.wait_answering(port, zones[0][0], proc, lambda: read(work / "nsd.log"),
                              timeout=START_TIMEOUT)
        return port

    def close(self):
        for proc in self.procs:
            qvhost.stop_process(proc)
        self.upstream.close()


UNBOUND_CONF = """server:
  interface: {address}@{port}
  port: {port}
  outgoing-interface: {address}
  do-ip6: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "{work}"
  pidfile: "{work}/unbound.pid"
  use-syslog: no
  logfile: "{work}/unbound.log"
  verbosity: 1
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  root-hints: "{work}/root.hints"
  use-caps-for-id: yes
  qname-minimisation: yes
  prefetch: no
  harden-referral-path: no
  num-threads: 1
remote-control:
  control-enable: no
stub-zone:
  name: "{domain}"
  stub-addr: 127.0.0.1@{auth_port}
stub-zone:
  name: "{other}"
  stub-addr: 127.0.0.1@{other_port}
forward-zone:
  name: "{forwarded}"
  forward-addr: 127.0.0.1@{auth_port}
"""

KRESD_CONF = """-- One resolver of the test: loopback only, no DNSSEC, stub zones only.
net.ipv6 = false
net.listen('{address}', {port}, {{ kind = 'dns' }})
net.outgoing_v4('{address}')  -- a loopback source: no packet can leave the host
cache.open(10 * MB, 'lmdb://{work}/cache')
trust_anchors.remove('.')
modules.unload('ta_update')
modules.unload('detect_time_jump')
modules.unload('priming')
policy.add(policy.suffix(policy.STUB('127.0.0.1@{auth_port}'),
                         {{ todname('{domain}.'), todname('{forwarded}.') }}))
policy.add(policy.suffix(policy.STUB('127.0.0.1@{other_port}'), {{ todname('{other}.') }}))
policy.add(policy.all(policy.DENY))
"""


class Resolver:
    """One resolver process on its own 127.0.0.x address."""

    def __init__(self, kind, binary, work, address, auth_port, other_port):
        self.kind = kind
        self.address = address
        self.port = qvhost.candidate_port()
        work.mkdir()
        values = dict(address=address, port=self.port, work=work, domain=DOMAIN, other=OTHER,
                      forwarded=FORWARDED, auth_port=auth_port, other_port=other_port)
        self.log = work / ("unbound.log" if kind == "unbound" else "kresd.log")
        if kind == "unbound":
            (work / "root.hints").write_text(f".  3600000 NS a.root\na.root 3600000 A {NOWHERE}\n")
            (work / "unbound.conf").write_text(UNBOUND_CONF.format(**values))
            cmd = [binary, "-d", "-c", str(work / "unbound.conf")]
        else:
            (work / "kresd.conf").write_text(KRESD_CONF.format(**values))
            cmd = [binary, "-n", "-q", "-c", str(work / "kresd.conf"), str(work)]
        self.proc = subprocess.Popen(cmd, env=qvhost.child_env(), cwd=work,
                                     stdin=subprocess.DEVNULL, stdout=open(self.log, "a"),
                                     stderr=subprocess.STDOUT)
        qvhost.wait_answering(self.port, f"www.{DOMAIN}", self.proc, lambda: read(self.log),
                              address=address, timeout=START_TIMEOUT)

    def ask(self, name, rdtype):
        query = dns.message.make_query(name, rdtype)
        return dns.query.udp(query, self.address, port=self.port, timeout=QUERY_TIMEOUT,
                             ignore_trailing=True)

    def listening_addresses(self):
        """Every address:port this process listens on (UDP and TCP)."""
        out = subprocess.run([qvhost.program("ss"), "-H", "-l", "-n", "-p", "-u", "-t", "-w"],
                             capture_output=True, text=True, timeout=30).stdout
        # Netid State Recv-Q Send-Q Local-Address:Port Peer-Address:Port Process
        return [line.split()[4] for line in out.splitlines()
                if f"pid={self.proc.pid}," in line]

    def close(self):
        qvhost.stop_process(self.proc)


ADDRESSES = {("unbound", "ours"): "127.0.0.61", ("unbound", "nsd"): "127.0.0.62",
             ("kresd", "ours"): "127.0.0.63", ("kresd", "nsd"): "127.0.0.64"}


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    if os.geteuid() != 0:
        message = "the fake upstream needs port 53 on loopback (root)"
        if in_ci():
            pytest.fail(message)
        pytest.skip(message)
    binaries = {kind: qvhost.program(kind) for kind in ("unbound", "kresd")}
    nsd = qvhost.program("nsd")
    work = tmp_path_factory.mktemp("resolvers")
    servers = Servers(work, os.environ["QV_DNSD"], nsd)
    resolvers = {}
    try:
        for (kind, via), address in ADDRESSES.items():
            auth = servers.ours_port if via == "ours" else servers.nsd_port
            resolvers[(kind, via)] = Resolver(kind, binaries[kind], work / f"{kind}-{via}",
                                              address, auth, servers.other_port)
        yield servers, resolvers
    finally:
        for r in resolvers.values():
            r.close()
        servers.close()


# ---------------------------------------------------------------------------
# Comparison
# ---------------------------------------------------------------------------
def summary(reply):
    """What a client sees: rcode, AD/TC/AA-free flags, and each section's records."""
    def rrsets(section):
        return sorted((rr.name.to_text().lower(), dns.rdatatype.to_text(rr.rdtype),
                       tuple(sorted(rd.to_text().lower() for rd in rr))) for rr in section)

    return {
        "rcode": dns.rcode.to_text(reply.rcode()),
        "answer": rrsets(reply.answer),
        "authority": rrsets(reply.authority),
        "ttl": sorted((rr.name.to_text().lower(), rr.ttl) for rr in reply.answer),
    }


def differences(what, ours, nsd):
    out = []
    for field in ours:
        if field == "ttl":
            continue  # compared by the cases that age it; resolvers count TTLs down too
        if ours[field] != nsd[field] and not any(applies(what, field) for _, applies in EXPECTED):
            out.append(f"{what}: {field}: through quorvane-dnsd {ours[field]!r}, "
                       f"through NSD {nsd[field]!r}")
    return out


@pytest.mark.parametrize("kind", ["unbound", "kresd"])
def test_resolvers_listen_on_loopback_only(setup, kind):
    _, resolvers = setup
    for via in ("ours", "nsd"):
        found = resolvers[(kind, via)].listening_addresses()
        assert found, f"{kind} via {via}: no listening socket found"
        assert all(a.startswith("127.") for a in found), found


@pytest.mark.parametrize("kind", ["unbound", "kresd"])
def test_answers_through_quorvane_equal_answers_through_nsd(setup, kind):
    _, resolvers = setup
    ours, nsd = resolvers[(kind, "ours")], resolvers[(kind, "nsd")]
    unexplained = []
    for what, name, rdtype in CASES:
        if rdtype == "ANY" and kind == "kresd":
            continue  # Knot Resolver answers no ANY query (RFC 8482), through any server
        mine, theirs = summary(ours.ask(name, rdtype)), summary(nsd.ask(name, rdtype))
        assert theirs["rcode"] != "SERVFAIL", f"{what}: the reference failed: {theirs}"
        unexplained += differences(what, mine, theirs)
    assert not unexplained, "\n".join(unexplained)


def test_forwarded_names_with_0x20_and_a_cache_hit_aged(setup):
    """Knot Resolver asks first (quorvane-dnsd forwards and caches); after 2 s Unbound, which
    writes every name in random letter case (use-caps-for-id), gets the cache hit: the same
    answer as NSD gives, in its own case, with the TTL run down by the time in the cache."""
    servers, resolvers = setup
    name = f"www.{FORWARDED}"
    first = summary(resolvers[("kresd", "ours")].ask(name, "A"))
    assert first == summary(resolvers[("kresd", "nsd")].ask(name, "A")) | {"ttl": first["ttl"]}
    asked_upstream = len(servers.upstream.queries)
    time.sleep(2.5)
    hit = summary(resolvers[("unbound", "ours")].ask(name, "A"))
    reference = summary(resolvers[("unbound", "nsd")].ask(name, "A"))
    assert hit["ttl"] and reference["ttl"], (hit, reference)
    assert differences("cache hit", hit, reference) == []
    assert len(servers.upstream.queries) == asked_upstream, "served from the cache"
    ttl = hit["ttl"][0][1]
    assert ttl <= fakedns.UPSTREAM_TTL - 2, f"TTL {ttl} not aged"
    assert reference["ttl"][0][1] > ttl
    # A second name, Unbound first: the forward itself carries its random case.
    other = f"mail.{FORWARDED}"
    assert differences("forwarded", summary(resolvers[("unbound", "ours")].ask(other, "A")),
                       summary(resolvers[("unbound", "nsd")].ask(other, "A"))) == []
    mixed = [q.question[0].name.to_text() for q, _ in servers.upstream.queries]
    assert any(re.search("[A-Z]", n) for n in mixed), mixed
