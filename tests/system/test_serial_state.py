"""The serial never goes back, so an NSD secondary ends with the primary's data.

quorvane-dnsd serves the zone with transfers on and a state directory; NSD (a process of its
own, secondaries.py) takes the zone. The zone file then loses the serial in one of three
ways: its directory is read-only to the daemon (as ProtectSystem=strict shows /etc to the
packaged unit), an older copy of it is put back, or it is written without its serial line.
After a restart of the primary and a hand edit, NSD must answer as the primary does.
Also: the date scheme, and where the daemon finds its state directory (--state-dir, then
DNS_STATE_DIR, then systemd's $STATE_DIRECTORY)."""
import ctypes
import os
import signal
import time

import dns.rcode
import pytest

import qvhost
import secondaries
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

ZONE = "serial.example"
PROPAGATION = 20.0  # NOTIFY, then NSD's SOA query and transfer, on a loaded machine

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_void_p]
CLONE_NEWNS = 0x00020000
MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 4096, 16384, 1 << 18


def read_only_to_the_daemon(directory):
    """A preexec_fn that shows the daemon directory read-only: a read-only bind mount in a
    mount namespace of the daemon's own, as systemd's ProtectSystem=strict does. Without
    root, where permissions hold, the directory is made 0555 instead (None returned)."""
    if os.geteuid() != 0:
        os.chmod(directory, 0o555)
        return None
    path = os.fsencode(str(directory))

    def preexec():
        steps = [lambda: libc.unshare(CLONE_NEWNS),
                 lambda: libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None),
                 lambda: libc.mount(path, path, None, MS_BIND, None),
                 lambda: libc.mount(None, path, None, MS_BIND | MS_REMOUNT | MS_RDONLY, None)]
        for step in steps:
            if step() != 0:
                raise OSError(ctypes.get_errno(), "read-only view of the zone directory")
    return preexec


def serial_greater(a, b):
    """RFC 1982 section 3.2."""
    return a != b and (a - b) % 2**32 < 2**31


def primary_serial(port):
    return qvhost.udp(port, ZONE, "SOA").answer[0][0].serial


def answer_text(reply):
    return (dns.rcode.to_text(reply.rcode()),
            sorted(f"{rrset.name} {rd}" for rrset in reply.answer for rd in rrset))


def wait_for(condition, what, timeout=PROPAGATION):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(0.05)


class Primary:
    """quorvane-dnsd on one port across restarts, with transfers on and NOTIFY to NSD."""

    def __init__(self, tmp_path, daemons, zone_file, state_dir, notify_port, preexec=None,
                 more=()):
        self.tmp_path, self.daemons, self.preexec = tmp_path, daemons, preexec
        self.zone_file = zone_file
        self.port = qvhost.candidate_port()
        self.args = ["--zone-file", str(zone_file), "--domain", ZONE,
                     "--transfer-allow", "127.0.0.1", "--notify", f"127.0.0.1:{notify_port}",
                     "--state-dir", str(state_dir), *more]
        self.daemon = None

    def start(self):
        self.daemon = Daemon(self.tmp_path, self.args, env={"DNS_LISTEN": f"127.0.0.1:{self.port}"},
                             preexec=self.preexec)
        self.daemons.append(self.daemon)
        return self.daemon.banner

    def restart(self):
        assert self.daemon.stop()[0] == 0
        return self.start()

    def hand_edit(self, line):
        """A line added to the zone file by hand, then SIGHUP: the reload's message lines."""
        with open(self.zone_file, "a") as f:
            f.write(line + "\n")
        self.daemon.proc.send_signal(signal.SIGHUP)
        said = []
        while not said or "reloaded" not in said[-1]:
            said.append(self.daemon.next_line(""))
        return said


LOSSES = ["read-only directory", "older copy put back", "file without the serial line"]


@pytest.mark.parametrize("loss", LOSSES)
def test_nsd_ends_with_the_primary_data_when_the_zone_file_loses_the_serial(tmp_path, daemons,
                                                                            loss):
    zone_dir, state_dir = tmp_path / "zone", tmp_path / "state"
    zone_dir.mkdir()
    state_dir.mkdir()
    zone_file = zone_dir / "zones.conf"
    zone_file.write_text("www A 192.0.2.10\n")
    nsd = secondaries.Nsd(tmp_path, ZONE)
    preexec = read_only_to_the_daemon(zone_dir) if loss == "read-only directory" else None
    primary = Primary(tmp_path, daemons, zone_file, state_dir, nsd.port, preexec)
    try:
        banner = primary.start()
        if loss == "read-only directory":
            # The save that failed is told, with its reason and where the serial is kept.
            told = [line for line in banner if "cannot save serial" in line]
            assert len(told) == 1 and str(zone_file) in told[0], banner
            assert "(Read-only file system)" in told[0] or "(Permission denied)" in told[0]
            assert told[0].endswith("; the state directory keeps it")
        nsd.primary_port = primary.port
        nsd.start()
        wait_for(lambda: nsd.serial() == primary_serial(primary.port), "NSD takes the zone")
        older = zone_file.read_text()

        said = primary.hand_edit("early A 192.0.2.11")
        assert any("cannot save serial" in line for line in said) == (loss == "read-only directory")
        highest = primary_serial(primary.port)
        wait_for(lambda: nsd.serial() == highest, "NSD takes the edit")

        if loss == "older copy put back":
            zone_file.write_text(older)  # its serial line is the first one's
        elif loss == "file without the serial line":
            zone_file.write_text("".join(line for line in zone_file.read_text().splitlines(True)
                                         if not line.startswith("# serial")))
        primary.restart()
        restarted = primary_serial(primary.port)
        assert serial_greater(restarted, highest), (restarted, highest)
        assert int((state_dir / "serial").read_text()) == restarted

        primary.hand_edit("late A 192.0.2.12")
        final = primary_serial(primary.port)
        wait_for(lambda: nsd.serial() == final, "NSD takes the edit after the restart")
        for name in ("www", "early", "late", "none"):
            qname = f"{name}.{ZONE}"
            assert answer_text(nsd.query(qname, "A")) == \
                answer_text(qvhost.udp(primary.port, qname, "A")), qname
    finally:
        nsd.stop()
        os.chmod(zone_dir, 0o755)


def test_date_scheme_starts_at_today_and_counts_within_it(tmp_path, daemons):
    zone_file = tmp_path / "zones.conf"
    zone_file.write_text("www A 192.0.2.10\n# serial 2026092404\n")
    state_dir = tmp_path / "state"
    state_dir.mkdir()
    primary = Primary(tmp_path, daemons, zone_file, state_dir, qvhost.candidate_port(),
                      more=("--serial-scheme", "date"))
    before = int(time.strftime("%Y%m%d", time.gmtime()))
    primary.start()
    first = primary_serial(primary.port)
    after = int(time.strftime("%Y%m%d", time.gmtime()))
    assert first in (before * 100, after * 100)  # past the file's older counter serial
    primary.hand_edit("two A 192.0.2.20")
    assert primary_serial(primary.port) == first + 1
    assert int((state_dir / "serial").read_text()) == first + 1
    # A counter already past today's number goes on from itself.
    primary.daemon.stop()
    (state_dir / "serial").write_text("4000000000\n")
    primary.start()
    assert primary_serial(primary.port) == 4000000001


def test_state_directory_from_option_variable_or_service_manager(tmp_path, daemons):
    dirs = {name: tmp_path / name for name in ("option", "variable", "manager", "second")}
    for d in dirs.values():
        d.mkdir()
    cases = [
        ([], {"STATE_DIRECTORY": dirs["manager"]}, "manager"),
        ([], {"STATE_DIRECTORY": f"{dirs['manager']}:{dirs['second']}"}, "manager"),
        ([], {"DNS_STATE_DIR": dirs["variable"], "STATE_DIRECTORY": dirs["manager"]}, "variable"),
        (["--state-dir", str(dirs["option"])], {"DNS_STATE_DIR": dirs["variable"]}, "option"),
    ]
    zone_file = tmp_path / "zones.conf"
    zone_file.write_text("www A 192.0.2.10\n")
    for args, env, where in cases:
        for d in dirs.values():
            (d / "serial").unlink(missing_ok=True)
        d = Daemon(tmp_path, ["--zone-file", str(zone_file), "--transfer-allow", "127.0.0.1",
                              *args], env=env)
        daemons.append(d)
        serial = qvhost.udp(d.port, "home.arpa", "SOA").answer[0][0].serial
        d.stop()
        kept = {name for name, path in dirs.items() if (path / "serial").exists()}
        assert kept == {where}, (args, env)
        assert int((dirs[where] / "serial").read_text()) == serial
