"""Zone transfers to NSD, Knot DNS and BIND 9 secondaries of the library.

The library runs in this process through the Python binding, as the primary
of the test zone on a free loopback port; each secondary is a process of its
own with a temporary directory and port (secondaries.py), stopped by PID. The
transfers are signed with a TSIG key, as an operator would set them up.
"""
import base64
import os
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.update
import dns.tsig
import dns.tsigkeyring
import dns.rrset
import pytest

import qvhost
import secondaries

ZONE = "xfr.example"
TTL = 120
KEY_NAME = "xfr-key"
KEY_SECRET = base64.b64encode(os.urandom(32)).decode()
KEYRING = dns.tsigkeyring.from_text({KEY_NAME: ("hmac-sha256", KEY_SECRET)})
# An edit shows on every secondary within this, through NOTIFY: the SOA's
# refresh (an hour) is far longer. Room for a loaded 2-core machine.
PROPAGATION = 10.0
CONVERGE = 30  # a fresh or restarted lab agreeing on one serial

LB_TARGET = "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com"
# A key whose name in the zone is 253 characters: a CNAME target of 255 octets.
FAR = ".".join(["f" * 63, "a" * 63, "r" * 63, "x" * 49])

ZONE_LINES = [
    "# transfer-test zone",
    "@          A      192.0.2.1",
    "@          CNAME  www.xfr.example.",   # no CNAME at the apex: left out
    "www        A      192.0.2.10",
    "www        AAAA   2001:db8::10",
    "two        A      192.0.2.21",
    "two        A      192.0.2.22",          # an RRset: carried whole
    "both       A      192.0.2.30",          # CNAME and A at one name: the CNAME
    "both       CNAME  www.xfr.example.",
    "alias      CNAME  two.xfr.example.",
    "split      A      192.0.2.40  300  internal:10.0.0.40",  # the internal one stays private
    "mail.example.com  A  192.0.2.50",       # a full outside name: mail.example.com.<zone>
    f"lb         CNAME  {LB_TARGET}.",       # a long target, carried whole
    "rel        CNAME  www",                 # relative: www.<zone>
    f"far        CNAME  {FAR}.{ZONE}.",
    f"{FAR}      A      192.0.2.60",
    "@          MX     10 mx",              # a relative target: mx.<zone>
    "mx         A      192.0.2.25",
    "txt        TXT    \"v=spf1 -all\" \"a \\\"quoted\\\" \\009 string\"",
    "_sip._udp  SRV    10 60 5060 sip.example.net.",
    "ptr        PTR    host.example.net.",
    "@          CAA    0 issue \"ca.example\"",
    "*.wild     TXT    \"wildcard\"",        # carried as it stands; each server expands it
]
# (name, type) the comparison asks for, with the public answer expected.
NAMES = ["www", "two", "both", "alias", "split", "mail.example.com", "nothing", "lb", "rel",
         "far", "txt", "_sip._udp", "ptr", "any.wild", "*.wild"]
OTHER_TYPES = ("TXT", "SRV", "PTR")


def tsig_dig_key():
    return f"hmac-sha256:{KEY_NAME}:{KEY_SECRET}"


def primary_serial(port):
    r = qvhost.udp(port, ZONE, "SOA")
    return r.answer[0][0].serial


class Primary:
    """The library, serving the zone with transfers on."""

    def __init__(self, lib, zone_file, notify_ports):
        self.lib = lib
        self.zone_file = zone_file
        self.notify_ports = notify_ports
        self.port = None
        self.state_dir = None  # where the serial and the journal are kept, if anywhere

    def start(self):
        lib = self.lib
        lib.init(str(self.zone_file), ZONE, TTL)
        lib.set_option("transfer-allow", "127.0.0.1/32")
        lib.set_option("tsig-key", tsig_dig_key())
        lib.set_option("notify", ",".join(f"127.0.0.1:{p}" for p in self.notify_ports))
        lib.set_option("update-allow", KEY_NAME)
        lib.set_option("state-dir", None if self.state_dir is None else str(self.state_dir))
        if self.port is None:
            self.port = qvhost.start_server(lib)
        else:
            lib.server_start(qvhost.LOOPBACK, self.port)

    def stop(self):
        self.lib.shutdown()

    def restart(self):
        self.stop()
        self.start()


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    work = tmp_path_factory.mktemp("xfr")
    zone_file = work / "zone.txt"
    zone_file.write_text("\n".join(ZONE_LINES) + "\n")
    subs = [cls(work, ZONE, key=(KEY_NAME, KEY_SECRET)) for cls in secondaries.ALL]
    lib = qvhost.load_library()
    primary = Primary(lib, zone_file, [s.port for s in subs])
    primary.start()
    try:
        for s in subs:
            s.primary_port = primary.port
            s.start()
        yield primary, subs
    finally:
        for s in subs:
            s.stop()
        lib.shutdown()
        for opt in ("transfer-allow", "tsig-key", "notify", "update-allow", "state-dir",
                    "log-level"):
            lib.set_option(opt, None)


def wait_all(subs, condition, timeout):
    """Seconds until condition(secondary) holds for every one; fails naming the laggards."""
    start = time.monotonic()
    pending = list(subs)
    while pending and time.monotonic() - start < timeout:
        pending = [s for s in pending if not condition(s)]
        if pending:
            time.sleep(0.02)
    assert not pending, f"not within {timeout} s: {[s.name for s in pending]}"
    return time.monotonic() - start


def a_records(reply):
    return sorted(str(rd) for rrset in reply.answer if rrset.rdtype == dns.rdatatype.A for rd in rrset)


def answer_text(reply):
    """The rcode and the answer section, as comparable text (TTLs left out)."""
    rrs = sorted(f"{rrset.name} {dns.rdatatype.to_text(rrset.rdtype)} {rd}"
                 for rrset in reply.answer for rd in rrset)
    return (dns.rcode.to_text(reply.rcode()), rrs)


def test_every_secondary_reaches_the_serial(lab):
    primary, subs = lab
    serial = primary_serial(primary.port)
    wait_all(subs, lambda s: s.serial() == serial, CONVERGE)


def test_add_update_remove_show_on_every_secondary(lab):
    primary, subs = lab
    wait_all(subs, lambda s: s.serial() == primary_serial(primary.port), CONVERGE)
    name = f"new.{ZONE}"
    primary.lib.zone_add("new", "192.0.2.60")
    wait_all(subs, lambda s: a_records(s.query(name, "A")) == ["192.0.2.60"], PROPAGATION)
    primary.lib.zone_add("new", "192.0.2.61")  # an update of the name's A record
    wait_all(subs, lambda s: a_records(s.query(name, "A")) == ["192.0.2.61"], PROPAGATION)
    primary.lib.zone_remove("new")
    wait_all(subs, lambda s: s.query(name, "A").rcode() == dns.rcode.NXDOMAIN, PROPAGATION)
    # The same through set and unset, and a hand edit picked up by a reload.
    primary.lib.zone_set("six", "AAAA", "2001:db8::66")
    wait_all(subs, lambda s: s.query(f"six.{ZONE}", "AAAA").answer, PROPAGATION)
    primary.lib.zone_unset("six", "AAAA")
    wait_all(subs, lambda s: s.query(f"six.{ZONE}", "AAAA").rcode() == dns.rcode.NXDOMAIN,
             PROPAGATION)
    # A CNAME set by the host, relative and then 255 octets long, goes out in
    # full through IXFR.
    primary.lib.zone_set("late", "CNAME", "www")
    wait_all(subs, lambda s: answer_text(s.query(f"late.{ZONE}", "CNAME"))[1] ==
             [f"late.{ZONE}. CNAME www.{ZONE}."], PROPAGATION)
    primary.lib.zone_set("late", "CNAME", f"{FAR}.{ZONE}.")
    wait_all(subs, lambda s: answer_text(s.query(f"late.{ZONE}", "CNAME"))[1] ==
             [f"late.{ZONE}. CNAME {FAR}.{ZONE}."], PROPAGATION)
    with open(primary.zone_file, "a") as f:
        f.write("byhand A 192.0.2.62\n")
    primary.lib.zone_reload()
    wait_all(subs, lambda s: a_records(s.query(f"byhand.{ZONE}", "A")) == ["192.0.2.62"],
             PROPAGATION)


def test_dynamic_updates_reach_every_secondary(lab):
    """A signed update is made whole: the serial rises once, and every secondary takes the
    added and deleted records through IXFR."""
    primary, subs = lab
    before = primary_serial(primary.port)
    u = dns.update.UpdateMessage(ZONE)
    u.add("dyn", 300, "A", "192.0.2.70")
    u.add("dyn", 300, "AAAA", "2001:db8::70")
    u.use_tsig(KEYRING, keyname=KEY_NAME)
    assert dns.query.tcp(u, qvhost.LOOPBACK, port=primary.port, timeout=5).rcode() == \
        dns.rcode.NOERROR
    assert primary_serial(primary.port) == before + 1
    wait_all(subs, lambda s: a_records(s.query(f"dyn.{ZONE}", "A")) == ["192.0.2.70"],
             PROPAGATION)
    u = dns.update.UpdateMessage(ZONE)
    u.delete("dyn", "A")
    u.use_tsig(KEYRING, keyname=KEY_NAME)
    assert dns.query.udp(u, qvhost.LOOPBACK, port=primary.port, timeout=5).rcode() == \
        dns.rcode.NOERROR
    wait_all(subs, lambda s: s.query(f"dyn.{ZONE}", "A").rcode() == dns.rcode.NOERROR and
             not a_records(s.query(f"dyn.{ZONE}", "A")) and
             s.query(f"dyn.{ZONE}", "AAAA").answer, PROPAGATION)


def ixfr(port, serial):
    """The records of a signed IXFR from serial over TCP, in the order sent."""
    records = []
    for msg in dns.query.xfr(qvhost.LOOPBACK, ZONE, rdtype="IXFR", serial=serial, port=port,
                             keyring=KEYRING, keyname=KEY_NAME,
                             keyalgorithm=dns.tsig.HMAC_SHA256, relativize=False, timeout=5,
                             lifetime=10):
        for rrset in msg.answer:
            for rd in rrset:
                records.append((dns.rdatatype.to_text(rrset.rdtype), str(rrset.name), str(rd)))
    return records


def test_ixfr_after_edits_and_the_full_form_after_a_restart(lab):
    primary, subs = lab
    before = primary_serial(primary.port)
    primary.lib.zone_add("inc1", "192.0.2.71")
    primary.lib.zone_add("inc2", "192.0.2.72")
    now = primary_serial(primary.port)
    assert now == before + 2
    recs = ixfr(primary.port, before)
    soas = [r for r in recs if r[0] == "SOA"]
    # RFC 1995 section 4: current SOA, then each change as old SOA, deletions,
    # new SOA, additions, and the current SOA again.
    assert [int(s[2].split()[2]) for s in soas] == [now, before, before + 1, before + 1, now, now]
    assert ("A", f"inc1.{ZONE}.", "192.0.2.71") in recs
    assert not any(r[0] == "NS" for r in recs)
    assert ixfr(primary.port, now) == [soas[0]]  # current: the SOA alone
    wait_all(subs, lambda s: s.serial() == now, PROPAGATION)

    primary.restart()
    after = primary_serial(primary.port)
    assert after > now  # never back across a restart
    full = ixfr(primary.port, now)  # no state directory keeps the journal: the AXFR form
    assert full[0][0] == "SOA" and full[1][0] == "NS" and full[-1][0] == "SOA"
    assert ("A", f"inc2.{ZONE}.", "192.0.2.72") in full
    wait_all(subs, lambda s: s.serial() == after, CONVERGE)
    primary.lib.zone_add("after-restart", "192.0.2.73")
    wait_all(subs, lambda s: a_records(s.query(f"after-restart.{ZONE}", "A")) == ["192.0.2.73"],
             PROPAGATION)


def soa_serials(records):
    return [int(r[2].split()[2]) for r in records if r[0] == "SOA"]


def test_ixfr_after_a_restart_with_a_state_directory(lab, tmp_path, capfd):
    """With a state directory the journal outlives a restart: a secondary at any serial
    served before it gets the incremental form, the start itself (with an edit made while
    the server was down) being one more change, and the secondaries follow, through IXFR
    when they ask for it."""
    primary, subs = lab
    state = tmp_path / "state"
    state.mkdir()
    primary.state_dir = state
    primary.restart()  # the first run with the directory: the journal starts empty
    wait_all(subs, lambda s: s.serial() == primary_serial(primary.port), CONVERGE)
    before = primary_serial(primary.port)
    for serial, key in ((before + 1, "kept1"), (before + 2, "kept2")):
        primary.lib.zone_add(key, f"192.0.2.8{serial - before}")
        assert primary_serial(primary.port) == serial
        wait_all(subs, lambda s: s.serial() == serial, PROPAGATION)
    now = before + 2
    assert (state / "journal").stat().st_size > 0

    primary.stop()
    with open(primary.zone_file, "a") as f:
        f.write("while-down A 192.0.2.83\n")
    primary.lib.set_option("log-level", "info")
    capfd.readouterr()
    primary.start()
    after = primary_serial(primary.port)
    assert after == now + 1
    wait_all(subs, lambda s: a_records(s.query(f"while-down.{ZONE}", "A")) == ["192.0.2.83"],
             CONVERGE)
    # Each secondary took the changes, none the whole zone. (The edits above went one at a
    # time: NSD, when a change arrives before it has applied the one before, asks for AXFR
    # next.)
    err = capfd.readouterr().err
    assert err.count(f"IXFR (the changes) of serial {after} served to 127.0.0.1") >= len(subs), err
    assert f"IXFR (the full zone) of serial {after}" not in err, err
    assert f"AXFR of serial {after}" not in err, err

    recs = ixfr(primary.port, before)
    # RFC 1995 section 4: each change as old SOA, deletions, new SOA, additions.
    assert soa_serials(recs) == [after, before, before + 1, before + 1, now, now, after, after]
    assert not any(r[0] == "NS" for r in recs)
    assert recs[-2] == ("A", f"while-down.{ZONE}.", "192.0.2.83")
    for serial in (before + 1, now):
        assert soa_serials(ixfr(primary.port, serial))[:2] == [after, serial]
    assert ixfr(primary.port, after) == [recs[0]]  # current: the SOA alone

    primary.stop()
    primary.lib.set_option("log-level", None)
    primary.state_dir = None
    primary.start()
    wait_all(subs, lambda s: s.serial() == primary_serial(primary.port), CONVERGE)


def axfr_rcode(port, *, tcp=True, zone=ZONE, keyring=KEYRING, source=qvhost.LOOPBACK,
               qtype="AXFR"):
    q = dns.message.make_query(zone, qtype)
    if keyring is not None:
        q.use_tsig(keyring, keyname=KEY_NAME, algorithm=dns.tsig.HMAC_SHA256)
    try:
        if tcp:
            r = dns.query.tcp(q, qvhost.LOOPBACK, port=port, timeout=5, source=source)
        else:
            r = dns.query.udp(q, qvhost.LOOPBACK, port=port, timeout=5, source=source)
    except dns.tsig.PeerBadSignature:
        return "NOTAUTH BADSIG"
    except dns.message.UnknownTSIGKey:
        return "unsigned reply"
    types = [dns.rdatatype.to_text(rrset.rdtype) for rrset in r.answer][:2]  # the stream's start
    return dns.rcode.to_text(r.rcode()) + ("" if not types else " " + " ".join(types))


def test_refusals(lab):
    primary, _ = lab
    bad = dns.tsigkeyring.from_text({KEY_NAME: ("hmac-sha256", base64.b64encode(b"x" * 32).decode())})
    cases = [
        ("AXFR over UDP", dict(tcp=False), "NOTIMP"),
        ("another zone", dict(zone="other.example"), "NOTAUTH"),
        ("source not allowed", dict(source="127.0.0.2"), "REFUSED"),
        ("unsigned while a key is required", dict(keyring=None), "REFUSED"),
        ("a bad MAC", dict(keyring=bad), "NOTAUTH BADSIG"),
        ("IXFR over UDP: the SOA alone", dict(tcp=False, qtype="IXFR"), "NOERROR SOA"),
        ("signed, allowed", dict(), "NOERROR SOA NS"),
    ]
    got = {what: axfr_rcode(primary.port, **kw) for what, kw, _ in cases}
    assert got == {what: expect for what, _, expect in cases}


def test_every_name_answers_as_the_primary_does(lab):
    primary, subs = lab
    serial = primary_serial(primary.port)
    wait_all(subs, lambda s: s.serial() == serial, CONVERGE)
    public = {"split": "192.0.2.40"}  # loopback is a private client: it gets the internal one
    for key in NAMES:
        name = f"{key}.{ZONE}"
        for rdtype in ("A", "AAAA", "CNAME") + OTHER_TYPES:
            want = answer_text(qvhost.udp(primary.port, name, rdtype))
            if key in public and rdtype == "A":
                want = ("NOERROR", [f"{name}. A {public[key]}"])
            for s in subs:
                assert answer_text(s.query(name, rdtype)) == want, (s.name, name, rdtype)
    # CNAME targets as written: whole, and a relative one under the zone.
    for s in subs:
        for key, target in (("lb", LB_TARGET), ("rel", f"www.{ZONE}"), ("far", f"{FAR}.{ZONE}")):
            assert answer_text(s.query(f"{key}.{ZONE}", "CNAME")) == (
                "NOERROR", [f"{key}.{ZONE}. CNAME {target}."]), (s.name, key)
    # The apex: SOA and NS as the primary serves them; its A, not the
    # CNAME the table also holds there.
    for s in subs:
        assert answer_text(s.query(ZONE, "SOA")) == answer_text(qvhost.udp(primary.port, ZONE, "SOA"))
        assert answer_text(s.query(ZONE, "A")) == ("NOERROR", [f"{ZONE}. A 192.0.2.1"])
        assert answer_text(s.query(ZONE, "MX")) == ("NOERROR", [f"{ZONE}. MX 10 mx.{ZONE}."])
        assert answer_text(s.query(ZONE, "CAA")) == ("NOERROR", [f'{ZONE}. CAA 0 issue "ca.example"'])
        assert [str(r) for rr in s.query(ZONE, "NS").answer for r in rr] == [f"ns1.{ZONE}."]
