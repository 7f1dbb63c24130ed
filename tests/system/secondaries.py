"""NSD, Knot DNS and BIND 9 run as secondaries of a primary on loopback.

Each runs as its own process with a temporary directory of its own and a free
loopback port, and is stopped by its PID. Their packaged services are never
touched.
"""
import os
import pathlib
import signal
import subprocess
import time

import dns.exception
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring

import qvhost
from nsd_conf import nsd_conf

LOOPBACK = qvhost.LOOPBACK


class Secondary:
    """One secondary server: start(), serial(), query(), stop()."""

    name = "?"

    def __init__(self, workdir, zone, primary_port=None, key=None, primary_address=LOOPBACK):
        self.dir = pathlib.Path(workdir) / self.name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.zone = zone
        self.primary_port = primary_port
        self.key = key  # (name, base64 secret) or None
        # Where the primary serves, and the one address it may NOTIFY from
        # (allow-notify, as the operators' examples set it).
        self.primary_address = primary_address
        self.port = qvhost.candidate_port()
        self.proc = None
        self.log = self.dir / "server.log"

    def command(self):
        raise NotImplementedError

    def write_config(self):
        raise NotImplementedError

    def start(self, timeout=20.0):
        self.write_config()
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=qvhost.child_env(),
                                         start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited: {self.log.read_text()[-2000:]}")
            try:
                self.query(self.zone, "SOA", timeout=0.5)
                return self
            except (dns.exception.Timeout, OSError):
                time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not answer on port {self.port}")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def query(self, name, rdtype, timeout=2.0):
        q = dns.message.make_query(name, rdtype)
        q.flags &= ~dns.flags.RD
        return dns.query.udp(q, LOOPBACK, port=self.port, timeout=timeout)

    def serial(self):
        """The zone's serial as this secondary serves it, or None while it has no zone."""
        try:
            r = self.query(self.zone, "SOA", timeout=1.0)
        except (dns.exception.Timeout, OSError):
            return None
        if r.rcode() != dns.rcode.NOERROR:
            return None
        for rrset in r.answer:
            if rrset.rdtype == dns.rdatatype.SOA:
                return rrset[0].serial
        return None

    def tsig_text(self):
        return f'key "{self.key[0]}" {{ algorithm hmac-sha256; secret "{self.key[1]}"; }};\n'


class Nsd(Secondary):
    name = "nsd"

    def command(self):
        return [qvhost.program("nsd"), "-c", str(self.dir / "nsd.conf"), "-d"]

    def write_config(self):
        d = self.dir
        key_name = self.key[0] if self.key else "NOKEY"
        key = (f"key:\n  name: {self.key[0]}\n  algorithm: hmac-sha256\n  secret: \"{self.key[1]}\"\n"
               if self.key else "")
        (d / "nsd.conf").write_text(nsd_conf(
            d, self.port, [(self.zone, d / f"{self.zone}.zone",
                            f"request-xfr: {self.primary_address}@{self.primary_port} {key_name}",
                            f"allow-notify: {self.primary_address} {key_name}")],
            server=("verbosity: 2",), sections=key))


class Knot(Secondary):
    name = "knot"

    def command(self):
        return [qvhost.program("knotd"), "-c", str(self.dir / "knot.conf")]

    def write_config(self):
        d = self.dir
        key = (f"key:\n  - id: {self.key[0]}\n    algorithm: hmac-sha256\n    secret: {self.key[1]}\n"
               if self.key else "")
        key_ref = f"    key: {self.key[0]}\n" if self.key else ""
        (d / "knot.conf").write_text(
            "server:\n"
            f"    rundir: \"{d}\"\n"
            f"    listen: {LOOPBACK}@{self.port}\n"
            "log:\n"
            f"  - target: \"{d}/knot.log\"\n"
            "    any: info\n"
            "database:\n"
            f"    storage: \"{d}\"\n"
            f"{key}"
            "remote:\n"
            "  - id: primary\n"
            f"    address: {self.primary_address}@{self.primary_port}\n"
            f"{key_ref}"
            "acl:\n"
            "  - id: from_primary\n"
            f"    address: {self.primary_address}\n"
            "    action: notify\n"
            f"{key_ref}"
            "template:\n"
            "  - id: default\n"
            f"    storage: \"{d}\"\n"
            "    zonefile-sync: -1\n"
            "zone:\n"
            f"  - domain: {self.zone}\n"
            "    master: primary\n"
            "    acl: from_primary\n")


class Bind(Secondary):
    name = "bind"

    def command(self):
        # Run as the calling user (root in CI: no -u), in the foreground.
        return [qvhost.program("named"), "-c", str(self.dir / "named.conf"), "-g", "-4"]

    def write_config(self):
        d = self.dir
        key = self.tsig_text() if self.key else ""
        key_ref = f" key \"{self.key[0]}\"" if self.key else ""
        (d / "named.conf").write_text(
            "options {\n"
            f"  directory \"{d}\";\n"
            f"  listen-on port {self.port} {{ {LOOPBACK}; }};\n"
            "  listen-on-v6 { none; };\n"
            f"  pid-file \"{d}/named.pid\";\n"
            f"  session-keyfile \"{d}/session.key\";\n"
            f"  managed-keys-directory \"{d}\";\n"
            "  recursion no;\n"
            "  dnssec-validation no;\n"
            "  notify no;\n"
            "  allow-query { any; };\n"
            "};\n"
            "controls { };\n"
            f"{key}"
            f"zone \"{self.zone}\" {{\n"
            "  type secondary;\n"
            f"  primaries {{ {self.primary_address} port {self.primary_port}{key_ref}; }};\n"
            f"  file \"{d}/{self.zone}.db\";\n"
            f"  allow-notify {{ {self.primary_address}; }};\n"
            "};\n")


ALL = (Nsd, Knot, Bind)


def send_notify(port, zone, serial=None, timeout=1.0):
    """A NOTIFY (RFC 1996) for zone to a secondary, as a primary sends it."""
    q = dns.message.make_query(zone, "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    q.flags |= dns.flags.AA
    q.flags &= ~dns.flags.RD
    try:
        dns.query.udp(q, LOOPBACK, port=port, timeout=timeout)
    except (dns.exception.Timeout, OSError):
        pass


def wait_until(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)
