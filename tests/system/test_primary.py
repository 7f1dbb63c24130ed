"""The primary as operators run it, with NSD, Knot DNS and BIND 9 as its secondaries.

The library serves the zone on 127.0.0.3, not 127.0.0.1, and every secondary
accepts a NOTIFY only from that address (allow-notify, as the operators'
examples set it): NOTIFY must leave from the listen address. A secondary that
was down during an edit catches up within seconds of dns_server_notify, the
SOA fields of the options reach every secondary, and each transfer and NOTIFY
leaves one info line on standard error.
"""
import base64
import os
import time

import dns.exception
import dns.query
import pytest

import qvhost
import secondaries

ZONE = "primary.example"
PRIMARY = "127.0.0.3"
KEY_NAME = "primary-key"
KEY_SECRET = base64.b64encode(os.urandom(32)).decode()
# An edit reaches every secondary through NOTIFY within this: their SOA
# refresh (an hour) is far longer. Room for a loaded 2-core machine.
PROPAGATION = 10.0
CONVERGE = 30.0


def primary_serial(port):
    r = dns.query.udp(qvhost.make_query(ZONE, "SOA"), PRIMARY, port=port,
                      timeout=qvhost.QUERY_TIMEOUT)
    return r.answer[0][0].serial


def start_on_primary_address(lib, attempts=20):
    for _ in range(attempts):
        port = qvhost.candidate_port()
        try:
            lib.server_start(PRIMARY, port)
        except Exception:  # the port was taken between the probe and the start
            continue
        if qvhost.tcp_port_taken(port, PRIMARY):
            return port
        lib.server_stop()
    raise RuntimeError(f"no free port on {PRIMARY}")


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    work = tmp_path_factory.mktemp("primary")
    zone_file = work / "zone.txt"
    zone_file.write_text("www A 192.0.2.10\n")
    subs = [cls(work, ZONE, key=(KEY_NAME, KEY_SECRET), primary_address=PRIMARY)
            for cls in secondaries.ALL]
    lib = qvhost.load_library()
    lib.init(str(zone_file), ZONE, 120)
    options = {"transfer-allow": "127.0.0.0/8", "tsig-key": f"{KEY_NAME}:{KEY_SECRET}",
               "notify": ",".join(f"127.0.0.1:{s.port}" for s in subs), "log-level": "info",
               "soa-refresh": "7200", "soa-retry": "600", "soa-expire": "604800",
               "soa-minimum": "45", "soa-mname": "ns-primary.example.net",
               "soa-rname": "dns-ops@example.net"}
    for name, value in options.items():
        lib.set_option(name, value)
    port = start_on_primary_address(lib)
    try:
        for s in subs:
            s.primary_port = port
            s.start()
        yield lib, port, subs
    finally:
        for s in subs:
            s.stop()
        lib.shutdown()
        for name in options:
            lib.set_option(name, None)


def wait_all(subs, condition, timeout):
    pending = list(subs)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        pending = [s for s in pending if not condition(s)]
        if pending:
            time.sleep(0.05)
    assert not pending, f"not within {timeout} s: {[s.name for s in pending]}"


def has_address(s, name, address):
    try:
        r = s.query(f"{name}.{ZONE}", "A", timeout=1.0)
    except (dns.exception.Timeout, OSError):
        return False
    return [str(rd) for rrset in r.answer for rd in rrset] == [address]


def test_secondaries_that_take_notify_only_from_the_listen_address_follow_edits(lab, capfd):
    lib, port, subs = lab
    wait_all(subs, lambda s: s.serial() == primary_serial(port), CONVERGE)
    lib.zone_add("edit", "192.0.2.20")
    serial = primary_serial(port)
    wait_all(subs, lambda s: has_address(s, "edit", "192.0.2.20"), PROPAGATION)
    # Each NOTIFY and transfer told once, at info.
    err = capfd.readouterr().err
    for s in subs:
        assert f"quorvane-dns: NOTIFY of serial {serial} sent to 127.0.0.1:{s.port}\n" in err
        assert f"quorvane-dns: NOTIFY of serial {serial} to 127.0.0.1:{s.port} answered" in err
    assert f"of serial {serial} served to 127.0.0.1" in err


def test_secondaries_carry_the_soa_fields_of_the_options(lab):
    _, port, subs = lab
    wait_all(subs, lambda s: s.serial() == primary_serial(port), CONVERGE)
    for s in subs:
        soa = s.query(ZONE, "SOA").answer[0][0]
        assert (str(soa.mname), str(soa.rname)) == ("ns-primary.example.net.",
                                                    "dns-ops.example.net."), s.name
        assert (soa.refresh, soa.retry, soa.expire, soa.minimum) == (7200, 600, 604800, 45)


def test_a_secondary_down_during_an_edit_catches_up_after_dns_server_notify(lab, capfd):
    lib, port, subs = lab
    wait_all(subs, lambda s: s.serial() == primary_serial(port), CONVERGE)
    for s in subs:
        s.stop()
    lib.zone_add("while-down", "192.0.2.30")
    serial = primary_serial(port)
    # The NOTIFY of the edit finds no one and is given up (port unreachable).
    deadline = time.monotonic() + PROPAGATION
    err = ""
    while time.monotonic() < deadline and err.count("given up") < len(subs):
        time.sleep(0.1)
        err += capfd.readouterr().err
    assert err.count(f"NOTIFY of serial {serial} to 127.0.0.1:") >= len(subs)
    assert err.count("given up") >= len(subs), err
    for s in subs:
        s.start()
    assert lib.server_notify() == len(subs)
    started = time.monotonic()
    wait_all(subs, lambda s: has_address(s, "while-down", "192.0.2.30"), PROPAGATION)
    assert time.monotonic() - started < PROPAGATION
    assert all(s.serial() == serial for s in subs), "the serial did not move"

