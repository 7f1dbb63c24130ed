"""Dynamic updates (RFC 2136) against the running server, from dnspython,
nsupdate and knsupdate, over UDP and TCP.

Checks: the rcode of each prerequisite and update form; each change read back
with a query and found in the zone file; a refused or failed update changes
nothing; update-allow by address block and by key; updates are NOTIMP while
update-allow is off; TXT and MX records added and removed as an ACME client does.
"""
import base64
import subprocess

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import dns.update
import pytest

import qvhost

ZONE = "lab.example"
SECRET = base64.b64encode(bytes(range(32, 64))).decode()
KEY = f"hmac-sha256:upd-key:{SECRET}"
KEYRING = dns.tsigkeyring.from_text({"upd-key.": ("hmac-sha256", SECRET)})
ZONE_TEXT = """\
host   A      192.0.2.10
host   A      192.0.2.11
alias  CNAME  host
"""


@pytest.fixture
def updatable(lib, serve):
    """The server over a small zone, taking updates from loopback."""
    lib.set_option("update-allow", "127.0.0.0/8")
    try:
        yield serve(ZONE_TEXT)
    finally:
        lib.server_stop()
        lib.set_option("update-allow", None)


def send(server, update, tcp=False):
    how = dns.query.tcp if tcp else dns.query.udp
    return how(update, qvhost.LOOPBACK, port=server.port, timeout=5).rcode()


def answer(server, name, rdtype="A"):
    r = dns.query.udp(dns.message.make_query(f"{name}.{ZONE}", rdtype), qvhost.LOOPBACK,
                      port=server.port, timeout=5)
    return sorted(rd.to_text() for rrset in r.answer for rd in rrset
                  if rrset.rdtype == dns.rdatatype.from_text(rdtype))


def update(*steps):
    u = dns.update.UpdateMessage(ZONE)
    for step, args in steps:
        getattr(u, step)(*args)
    return u


# One case per prerequisite and update form: the update, its rcode, and what
# host's A RRset is afterwards.
HOST = ["192.0.2.10", "192.0.2.11"]
CASES = {
    "name in use": ([("present", ("host",)), ("add", ("host", 60, "A", "192.0.2.12"))],
                    dns.rcode.NOERROR, HOST + ["192.0.2.12"]),
    "name in use, missing": ([("present", ("nobody",)), ("delete", ("host",))],
                             dns.rcode.NXDOMAIN, HOST),
    "name not in use, used": ([("absent", ("host",)), ("delete", ("host",))],
                              dns.rcode.YXDOMAIN, HOST),
    "rrset exists, missing": ([("present", ("host", "AAAA")), ("delete", ("host",))],
                              dns.rcode.NXRRSET, HOST),
    "rrset does not exist, exists": ([("absent", ("host", "A")), ("delete", ("host",))],
                                     dns.rcode.YXRRSET, HOST),
    "rrset exists with values": ([("present", ("host", "A", "192.0.2.11", "192.0.2.10")),
                                  ("delete", ("host", "A", "192.0.2.10"))],
                                 dns.rcode.NOERROR, ["192.0.2.11"]),
    "rrset exists with other values": ([("present", ("host", "A", "192.0.2.10")),
                                        ("delete", ("host", "A"))], dns.rcode.NXRRSET, HOST),
    "delete an RRset": ([("delete", ("host", "A"))], dns.rcode.NOERROR, []),
    "delete a name": ([("delete", ("host",))], dns.rcode.NOERROR, []),
    "delete a record": ([("delete", ("host", "A", "192.0.2.11"))], dns.rcode.NOERROR,
                        ["192.0.2.10"]),
    "add a record held already": ([("add", ("host", 60, "A", "192.0.2.10"))],
                                  dns.rcode.NOERROR, HOST),
    "CNAME beside other data": ([("add", ("host", 60, "CNAME", "alias"))],
                                dns.rcode.REFUSED, HOST),
    "the server's SOA": ([("add", ("@", 60, "SOA", "a. b. 1 2 3 4 5"))], dns.rcode.REFUSED,
                         HOST),
    "a name outside the zone": ([("add", ("www.other.test.", 60, "A", "192.0.2.1"))],
                                dns.rcode.NOTZONE, HOST),
    "all or nothing": ([("delete", ("host",)), ("add", ("alias", 60, "A", "192.0.2.1"))],
                       dns.rcode.REFUSED, HOST),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_update_forms_and_their_rcodes(updatable, case):
    steps, rcode, host_after = CASES[case]
    assert send(updatable, update(*steps)) == rcode
    assert answer(updatable, "host") == host_after


def test_changes_reach_the_file_over_both_transports(updatable):
    assert send(updatable, update(("add", ("new", 300, "A", "192.0.2.20")))) == dns.rcode.NOERROR
    assert send(updatable, update(("add", ("new", 300, "AAAA", "2001:db8::20"))),
                tcp=True) == dns.rcode.NOERROR
    assert send(updatable, update(("replace", ("alias", 300, "CNAME", "new")))) == \
        dns.rcode.NOERROR
    assert answer(updatable, "new") == ["192.0.2.20"]
    assert answer(updatable, "alias", "CNAME") == [f"new.{ZONE}."]
    text = updatable.zone_path.read_text()
    assert "192.0.2.20" in text and "2001:db8::20" in text and f"new.{ZONE}." in text
    # Counted as their own class.
    applied = [line for line in updatable.lib.server_metrics().splitlines()
               if line.startswith('quorvane_dns_updates_total{result="applied"}')]
    assert applied and int(applied[0].split()[-1]) >= 3


def test_txt_and_mx_records_come_and_go_as_an_acme_client_needs(updatable):
    token = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"
    assert send(updatable, update(("add", ("_acme-challenge", 60, "TXT", f'"{token}"')))) == \
        dns.rcode.NOERROR
    assert send(updatable, update(("add", ("_acme-challenge", 60, "TXT", '"second" "part"'))),
                tcp=True) == dns.rcode.NOERROR
    assert answer(updatable, "_acme-challenge", "TXT") == ['"LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"',
                                                        '"second" "part"']
    assert f'_acme-challenge  TXT    "{token}"' in updatable.zone_path.read_text()
    # A value-dependent prerequisite and a delete of one record by its value.
    assert send(updatable, update(("present", ("_acme-challenge", "TXT", f'"{token}"', '"second" "part"')),
                                  ("delete", ("_acme-challenge", "TXT", f'"{token}"')))) == \
        dns.rcode.NOERROR
    assert answer(updatable, "_acme-challenge", "TXT") == ['"second" "part"']
    assert send(updatable, update(("delete", ("_acme-challenge", "TXT")))) == dns.rcode.NOERROR
    assert answer(updatable, "_acme-challenge", "TXT") == []
    assert token not in updatable.zone_path.read_text()
    # An MX target travels as a full name and is served as one.
    assert send(updatable, update(("add", ("mx", 60, "MX", f"10 host.{ZONE}.")))) == \
        dns.rcode.NOERROR
    assert answer(updatable, "mx", "MX") == [f"10 host.{ZONE}."]
    # Matched by value whatever case and compression the update writes it in.
    assert send(updatable, update(("present", ("mx", "MX", f"10 HOST.{ZONE}.")),
                                  ("delete", ("mx", "MX", f"10 Host.{ZONE}.")))) == \
        dns.rcode.NOERROR
    assert answer(updatable, "mx", "MX") == []


def test_records_of_every_type_are_added_and_deleted_by_value(updatable):
    """The ACME challenge's TXT, and records that hold names (MX, SRV, PTR) whose targets
    are compared by name whatever their letter case or compression."""
    records = [("_acme-challenge", "TXT", '"tok-en \\"one\\""'), ("@", "MX", "10 Mail"),
               ("_sip._udp", "SRV", "10 60 5060 sip"), ("ptr", "PTR", "host.lab.example."),
               ("@", "CAA", '0 issue "ca.example"')]
    for name, rdtype, value in records:
        assert send(updatable, update(("add", (name, 60, rdtype, value)))) == dns.rcode.NOERROR
    assert answer(updatable, "_acme-challenge", "TXT") == ['"tok-en \\"one\\""']
    r = dns.query.udp(dns.message.make_query(ZONE, "MX"), qvhost.LOOPBACK, port=updatable.port,
                      timeout=5)
    assert [rd.to_text() for rrset in r.answer for rd in rrset] == [f"10 mail.{ZONE}."]
    for name, rdtype, value in records:
        rcode = send(updatable, update(("delete", (name, rdtype, value.upper() if rdtype in
                                                   ("MX", "PTR") else value))))
        assert rcode == dns.rcode.NOERROR
    assert "TXT" not in updatable.zone_path.read_text()
    assert "MX" not in updatable.zone_path.read_text()
    assert "CAA" not in updatable.zone_path.read_text()


def test_a_zone_file_that_cannot_be_read_fails_the_update(updatable):
    """A file grown past the reader's limit by hand is not taken, and the update that would
    have been made on it gets SERVFAIL, not NOERROR."""
    updatable.zone_path.write_text("# junk\n" * 200000)
    assert send(updatable, update(("add", ("new", 60, "A", "192.0.2.21")))) == dns.rcode.SERVFAIL
    assert answer(updatable, "new") == [] and answer(updatable, "host") == HOST


def test_another_zone_is_not_ours(updatable):
    u = dns.update.UpdateMessage("other.test")
    u.add("x", 60, "A", "192.0.2.1")
    assert send(updatable, u) == dns.rcode.NOTAUTH


def test_updates_are_not_implemented_while_off(serve):
    server = serve(ZONE_TEXT)
    assert send(server, update(("delete", ("host",)))) == dns.rcode.NOTIMP
    assert answer(server, "host") == HOST


def run(*cmd, stdin):
    done = subprocess.run(cmd, input=stdin, env=qvhost.child_env(),
                          capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture
def keyed(lib, serve):
    """The server taking updates signed with upd-key only, from anywhere."""
    lib.set_option("tsig-key", KEY)
    lib.set_option("update-allow", "upd-key")
    try:
        yield serve(ZONE_TEXT)
    finally:
        lib.server_stop()
        lib.set_option("update-allow", None)
        lib.set_option("tsig-key", None)


def test_signed_updates_from_nsupdate_and_knsupdate(keyed, tmp_path):
    NSUPDATE, KNSUPDATE = qvhost.program("nsupdate"), qvhost.program("knsupdate")
    script = (f"server {qvhost.LOOPBACK} {keyed.port}\nzone {ZONE}\n"
              "update add n1.{z} 60 A 192.0.2.31\nsend\n").format(z=ZONE)
    rc, out = run(NSUPDATE, stdin=script)
    assert rc != 0 and "REFUSED" in out, "an unsigned update passed"
    rc, out = run(NSUPDATE, "-y", KEY, stdin=script)
    assert rc == 0, out
    key_file = tmp_path / "upd.key"
    key_file.write_text(f'key "upd-key" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n')
    rc, out = run(NSUPDATE, "-v", "-k", str(key_file), stdin=script.replace(
        "add n1.", "delete n1.").replace(" 60 A 192.0.2.31", " A"))
    assert rc == 0, out
    rc, out = run(KNSUPDATE, "-y", KEY, stdin=script.replace("n1.", "n2.").replace(
        "update add", "add").replace("192.0.2.31", "192.0.2.32"))
    assert rc == 0, out
    assert answer(keyed, "n1") == [] and answer(keyed, "n2") == ["192.0.2.32"]
    assert qvhost.dig(keyed.port, "+short", f"n2.{ZONE}", "A").split() == ["192.0.2.32"]
    assert "n1" not in keyed.zone_path.read_text() and "192.0.2.32" in keyed.zone_path.read_text()
    # dnspython's own check of the signed reply.
    u = update(("add", ("n3", 60, "A", "192.0.2.33")))
    u.use_tsig(KEYRING, keyname="upd-key.")
    reply = dns.query.udp(u, qvhost.LOOPBACK, port=keyed.port, timeout=5)  # raises on a bad MAC
    assert reply.rcode() == dns.rcode.NOERROR and reply.had_tsig
