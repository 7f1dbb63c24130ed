"""Certificates through the zone: certbot and lego answer DNS-01 challenges of pebble (the
ACME test server) with signed dynamic updates to quorvane-dnsd, which pebble asks.

Everything runs as our own processes in a temporary directory on loopback: quorvane-dnsd
with --update-allow and a TSIG key, pebble with -dnsserver pointing at it and its own
TLS certificate from a CA made here, certbot (dns-rfc2136 plugin) and lego (rfc2136
provider) with that CA. Checks: each client gets a certificate for a name of the zone and
for the wildcard *.<zone>, and the _acme-challenge TXT records are gone afterwards.
"""
import base64
import json
import socket
import subprocess
import time

import dns.rcode
import pytest

import qvhost
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

ZONE = "lab.example"
NAMES = [f"www.{ZONE}", f"*.{ZONE}"]
KEY_NAME = "acme-key"
SECRET = base64.b64encode(bytes(range(64, 96))).decode()


def run(cmd, env=None, timeout=120):
    done = subprocess.run(cmd, env=qvhost.child_env(**(env or {})), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


def make_tls(tmp):
    """A CA and pebble's own certificate for 127.0.0.1, signed by it."""
    openssl = qvhost.program("openssl")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        [openssl, "req", "-x509", *ec, "-keyout", tmp / "ca.key", "-out", tmp / "ca.pem",
         "-days", "2", "-subj", "/CN=quorvane test CA"],
        [openssl, "req", *ec, "-keyout", tmp / "key.pem", "-out", tmp / "pebble.csr",
         "-subj", "/CN=localhost"],
        [openssl, "x509", "-req", "-in", tmp / "pebble.csr", "-CA", tmp / "ca.pem",
         "-CAkey", tmp / "ca.key", "-CAcreateserial", "-out", tmp / "cert.pem", "-days", "2",
         "-extfile", tmp / "san.cnf"],
    ]
    (tmp / "san.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for step in steps:
        rc, out = run([str(part) for part in step])
        assert rc == 0, out
    return tmp / "ca.pem"


def wait_for_port(port, proc, log, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, "pebble ended: " + log.read_text()
        try:
            with socket.create_connection((qvhost.LOOPBACK, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("pebble did not listen: " + log.read_text())


@pytest.fixture
def acme(tmp_path, daemons):  # noqa: F811
    zone = tmp_path / "zone.txt"
    zone.write_text("www A 192.0.2.80\n")
    key = tmp_path / "tsig.key"
    key.write_text(f'key "{KEY_NAME}" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n')
    key.chmod(0o600)
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", ZONE,
                               "--tsig-key-file", str(key), "--update-allow", KEY_NAME])
    daemons.append(d)
    ca = make_tls(tmp_path)
    port, management = qvhost.candidate_port(), qvhost.candidate_port()
    config = tmp_path / "pebble.json"
    config.write_text(json.dumps({"pebble": {
        "listenAddress": f"127.0.0.1:{port}", "managementListenAddress": f"127.0.0.1:{management}",
        "certificate": str(tmp_path / "cert.pem"), "privateKey": str(tmp_path / "key.pem"),
        "httpPort": qvhost.candidate_port(), "tlsPort": qvhost.candidate_port(),
        "ocspResponderURL": "", "externalAccountBindingRequired": False}}))
    log = tmp_path / "pebble.log"
    with open(log, "wb") as out:
        pebble = subprocess.Popen(
            [qvhost.program("pebble"), "-config", str(config), "-dnsserver",
             f"127.0.0.1:{d.port}"], stdout=out, stderr=subprocess.STDOUT, cwd=tmp_path,
            env=qvhost.child_env(PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0",
                                 PEBBLE_AUTHZREUSE="0"))
    try:
        wait_for_port(port, pebble, log)
        yield d, f"https://127.0.0.1:{port}/dir", ca, zone
    finally:
        qvhost.stop_process(pebble)


def certificate_names(path):
    rc, out = run([qvhost.program("openssl"), "x509", "-in", str(path), "-noout", "-ext",
                   "subjectAltName"])
    assert rc == 0, out
    return sorted(part.strip().removeprefix("DNS:") for part in out.splitlines()[-1].split(","))


def assert_challenges_gone(d, zone):
    assert "TXT" not in zone.read_text()
    r = qvhost.udp(d.port, f"_acme-challenge.www.{ZONE}", "TXT")
    assert r.rcode() == dns.rcode.NXDOMAIN and not r.answer


def test_certbot_gets_a_certificate_and_a_wildcard(acme, tmp_path):
    d, directory, ca, zone = acme
    ini = tmp_path / "rfc2136.ini"
    ini.write_text(f"dns_rfc2136_server = 127.0.0.1\ndns_rfc2136_port = {d.port}\n"
                   f"dns_rfc2136_name = {KEY_NAME}\ndns_rfc2136_secret = {SECRET}\n"
                   "dns_rfc2136_algorithm = HMAC-SHA256\n")
    ini.chmod(0o600)
    work = tmp_path / "certbot"
    started = time.monotonic()
    rc, out = run([qvhost.program("certbot"), "certonly", "--non-interactive", "--agree-tos",
                   "--register-unsafely-without-email", "--server", directory,
                   "--dns-rfc2136", "--dns-rfc2136-credentials", str(ini),
                   "--dns-rfc2136-propagation-seconds", "1",
                   *[arg for name in NAMES for arg in ("-d", name)],
                   "--config-dir", str(work / "config"), "--work-dir", str(work / "work"),
                   "--logs-dir", str(work / "logs")], env={"REQUESTS_CA_BUNDLE": str(ca)})
    print(f"acme certbot: {time.monotonic() - started:.1f} s to a certificate")
    assert rc == 0, out
    cert = work / "config" / "live" / NAMES[0] / "fullchain.pem"
    assert certificate_names(cert) == sorted(NAMES)
    assert_challenges_gone(d, zone)


def test_lego_gets_a_certificate_and_a_wildcard(acme, tmp_path):
    d, directory, ca, zone = acme
    env = {"LEGO_CA_CERTIFICATES": str(ca), "RFC2136_NAMESERVER": f"127.0.0.1:{d.port}",
           "RFC2136_TSIG_KEY": f"{KEY_NAME}.", "RFC2136_TSIG_SECRET": SECRET,
           "RFC2136_TSIG_ALGORITHM": "hmac-sha256.", "RFC2136_PROPAGATION_TIMEOUT": "30",
           "RFC2136_POLLING_INTERVAL": "1", "RFC2136_SEQUENCE_INTERVAL": "1"}
    started = time.monotonic()
    rc, out = run([qvhost.program("lego"), "--server", directory, "--email", f"admin@{ZONE}",
                   "--accept-tos", "--dns", "rfc2136",
                   # Its checks ask our server only: never the system's or public resolvers.
                   "--dns.resolvers", f"127.0.0.1:{d.port}", "--dns.disable-cp",
                   *[arg for name in NAMES for arg in ("--domains", name)],
                   "--path", str(tmp_path / "lego"), "run"], env=env)
    print(f"acme lego: {time.monotonic() - started:.1f} s to a certificate")
    assert rc == 0, out
    cert = tmp_path / "lego" / "certificates" / f"{NAMES[0]}.crt"
    assert certificate_names(cert) == sorted(NAMES)
    assert_challenges_gone(d, zone)
