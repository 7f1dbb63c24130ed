"""quorvane-dnsd as a user runs it: the bundled example zone, options over the environment,
clean exit on SIGTERM and SIGINT, usage errors (exit 2, one line), a missing zone file,
SIGHUP reload, --check, --log-queries into a slow or closed reader, readiness on
$NOTIFY_SOCKET, --threads, forwarding turned off, and forwarding with the answer cache
through a fake upstream resolver on 127.0.0.x port 53."""
import json
import os
import queue
import re
import shlex
import signal
import socket
import subprocess
import threading

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import pytest

import fakedns
import qvhost
from qvhost import answers

# Never the built-in public resolvers: a loopback address where nothing answers,
# for runs that send no name outside the zone.
NO_UPSTREAM = "127.0.0.254"
STARTUP_TIMEOUT = 30


class Daemon:
    """quorvane-dnsd in a child process, started on a free loopback port."""

    def __init__(self, tmp_path, args=(), upstream=NO_UPSTREAM, env=None, attempts=10,
                 preexec=None, stdout=subprocess.PIPE):
        assert upstream.startswith("127.0.0."), "upstreams must stay on loopback"
        for _ in range(attempts):
            self.port = qvhost.candidate_port()
            child = qvhost.child_env(DNS_UPSTREAM=upstream, TMPDIR=tmp_path,
                                     DNS_LISTEN=f"127.0.0.1:{self.port}")
            child.update({k: str(v) for k, v in (env or {}).items()})
            for name in ("DNS_ZONE_FILE", "DNS_DOMAIN", "DNS_DEFAULT_TTL"):
                if not env or name not in env:
                    child.pop(name, None)
            self.proc = subprocess.Popen([os.environ["QV_DNSD"], *args], env=child, text=True,
                                         stdout=stdout, stderr=subprocess.PIPE,
                                         preexec_fn=preexec)
            self.banner = self._read_banner()
            if self.banner is not None:
                return
            self.proc.wait(timeout=STARTUP_TIMEOUT)  # lost the port to a race: try another
            if self.proc.stdout:
                self.proc.stdout.close()
        raise RuntimeError("quorvane-dnsd did not start: " + "".join(self.err_output))

    def _read_banner(self):
        """Lines of standard error up to the "try:" hint, or None when the daemon exits first.

        Standard output is read only when the test left it to us (a PIPE)."""
        self.lines, self.err_lines = queue.Queue(), queue.Queue()
        self.output, self.err_output = [], []

        def pump(stream, sink, lines):
            for line in stream:
                sink.append(line)
                lines.put(line)
            lines.put(None)

        self.reader = threading.Thread(target=pump, args=(self.proc.stdout or (), self.output,
                                                          self.lines))
        self.err_reader = threading.Thread(target=pump, args=(self.proc.stderr, self.err_output,
                                                              self.err_lines))
        self.reader.start()
        self.err_reader.start()
        banner = []
        while True:
            try:
                line = self.err_lines.get(timeout=STARTUP_TIMEOUT)
            except queue.Empty:
                self.proc.kill()
                raise AssertionError("no banner from quorvane-dnsd: " + "".join(banner))
            if line is None:
                self.reader.join()
                self.err_reader.join()
                return None
            banner.append(line.rstrip("\n"))
            if line.startswith("try:"):
                return banner

    def line(self, word):
        return next(line for line in self.banner if word in line)

    def next_line(self, word, timeout=STARTUP_TIMEOUT, stdout=False):
        """The next message line after the banner (a query line with stdout) that holds word."""
        while True:
            line = (self.lines if stdout else self.err_lines).get(timeout=timeout)
            assert line is not None, "quorvane-dnsd ended: " + "".join(self.err_output)
            if word in line:
                return line.rstrip("\n")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self.reader.join()
        self.err_reader.join()
        return code, "".join(self.output), "".join(self.err_output)


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()
        d.reader.join()
        d.err_reader.join()


def test_example_zone_is_served_and_sigterm_exits_cleanly(tmp_path, daemons):
    d = Daemon(tmp_path)
    daemons.append(d)
    assert d.line("listening") == f"quorvane-dnsd: listening on 127.0.0.1:{d.port} (UDP and TCP)"
    assert "home.arpa" in d.line("serving zone") and "(bundled example)" in d.line("serving zone")

    # The hint is a dig command that works as printed.
    hint = shlex.split(d.line("try:")[len("try:"):])
    assert hint[0] == "dig", hint
    done = subprocess.run([qvhost.program("dig"), *hint[1:], "+short"], env=qvhost.child_env(),
                          capture_output=True, text=True, timeout=30)
    assert done.stdout.split() == ["192.168.1.10"], done.stdout + done.stderr

    assert qvhost.dig(d.port, "+short", "media.home.arpa").split() == [
        "files.home.arpa.", "nas.home.arpa.", "192.168.1.20"]
    assert qvhost.dig(d.port, "+tcp", "+short", "www.home.arpa").split() == ["192.168.1.10"]
    assert qvhost.dig(d.port, "+short", "www.home.arpa", "AAAA").split() == ["2001:db8::10"]
    # With upstreams configured every built reply carries RA.
    reply = qvhost.udp(d.port, "printer.home.arpa")
    assert reply.flags & dns.flags.RA and reply.flags & dns.flags.AA
    assert answers(reply) == [("printer.home.arpa", "A", "192.0.2.30", 120)]
    assert qvhost.udp(d.port, "nope.home.arpa").rcode() == dns.rcode.NXDOMAIN

    # SIGHUP re-reads the example; it neither ends the daemon nor loses the copy.
    d.proc.send_signal(signal.SIGHUP)
    assert d.next_line("reloaded").endswith("reloaded 7 records from " +
                                            d.line("serving zone").split(" from ")[1].split()[0])
    assert qvhost.dig(d.port, "+short", "printer.home.arpa").split() == ["192.0.2.30"]

    code, out, err = d.stop(signal.SIGTERM)
    assert code == 0, err
    assert "SIGTERM received, shutting down" in err and out == ""
    assert not list(tmp_path.iterdir()), "the example zone copy is removed"


def test_an_example_zone_left_by_a_killed_daemon_goes_at_the_next_start(tmp_path, daemons):
    killed = Daemon(tmp_path)
    daemons.append(killed)
    killed.proc.kill()
    killed.proc.wait(timeout=30)
    (left,) = tmp_path.iterdir()
    # Another user's or a live process's directory of the same form stays.
    alive = tmp_path / f"quorvane-dnsd.{os.getpid()}.AbCdEf"
    alive.mkdir(mode=0o700)
    d = Daemon(tmp_path)
    daemons.append(d)
    assert not left.exists(), "the killed daemon's copy is removed"
    assert alive.exists()
    assert d.stop()[0] == 0
    assert list(tmp_path.iterdir()) == [alive]


def test_options_override_the_environment(tmp_path, daemons):
    zone = tmp_path / "mine.conf"
    zone.write_text("host A 192.0.2.10 internal:10.0.0.10\n")
    wrong = tmp_path / "wrong.conf"
    wrong.write_text("host A 198.51.100.1\n")
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain=lab.example", "--ttl", "77"],
               env={"DNS_ZONE_FILE": str(wrong), "DNS_DOMAIN": "wrong.example",
                    "DNS_DEFAULT_TTL": "5"})
    daemons.append(d)
    assert answers(qvhost.tcp(d.port, "host.lab.example")) == [
        ("host.lab.example", "A", "10.0.0.10", 77)]
    qvhost.check_soa_authority(qvhost.udp(d.port, "nope.lab.example"), "lab.example", 77)
    code, out, err = d.stop(signal.SIGINT)
    assert code == 0, err
    assert "SIGINT received" in err


def test_environment_alone_configures_the_daemon(tmp_path, daemons):
    zone = tmp_path / "env.conf"
    zone.write_text("@ A 192.0.2.1\n")
    d = Daemon(tmp_path, env={"DNS_ZONE_FILE": str(zone), "DNS_DOMAIN": "Env.Example",
                              "DNS_DEFAULT_TTL": "33"})
    daemons.append(d)
    assert answers(qvhost.udp(d.port, "env.example")) == [("env.example", "A", "192.0.2.1", 33)]
    assert d.stop()[0] == 0


def test_taken_port_fails_with_a_message(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
        squatter.bind(("127.0.0.1", 0))
        port = squatter.getsockname()[1]
        done = subprocess.run([os.environ["QV_DNSD"], "--listen", f"127.0.0.1:{port}"],
                              env=qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=tmp_path),
                              capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert f"cannot serve on 127.0.0.1:{port}" in done.stderr
    assert not list(tmp_path.iterdir()), "the example zone copy is removed on this way out too"


@pytest.mark.parametrize("freebind", [True, False], ids=["freebind", "without"])
def test_freebind_binds_an_address_no_interface_has(tmp_path, freebind):
    """--freebind reaches the library's "freebind" option; nothing is ever sent there."""
    port = qvhost.candidate_port()
    args = ["--listen", f"192.0.2.77:{port}"] + (["--freebind"] if freebind else [])
    proc = subprocess.Popen([os.environ["QV_DNSD"], *args], text=True, stderr=subprocess.PIPE,
                            env=qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=tmp_path))
    try:
        lines = []
        for line in proc.stderr:
            lines.append(line)
            if line.startswith("try:") or "cannot serve" in line:
                break
        text = "".join(lines)
        if freebind:
            assert f"listening on 192.0.2.77:{port}" in text
        else:
            assert f"cannot serve on 192.0.2.77:{port} (" in text
            assert "no interface has this address" in text
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=30)
    assert code == (0 if freebind else 1)


@pytest.mark.parametrize("ttl", ["-5", "0", "abc"])
def test_default_ttl_from_the_environment_must_be_positive(tmp_path, ttl):
    done = subprocess.run([os.environ["QV_DNSD"], "--listen", "127.0.0.1:1"],
                          env=qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=tmp_path,
                                               DNS_DEFAULT_TTL=ttl),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert f"DNS_DEFAULT_TTL needs a number of seconds from 1 to 2147483647, not '{ttl}'" \
        in done.stderr


def run_dnsd(tmp_path, *args, **env):
    """quorvane-dnsd run to its end (for usage errors, --help, --check)."""
    child = qvhost.child_env(TMPDIR=tmp_path)
    for name in ("DNS_UPSTREAM", "DNS_THREADS", "DNS_ZONE_FILE", "DNS_DEFAULT_TTL"):
        child.pop(name, None)
    child.update(env)
    return subprocess.run([os.environ["QV_DNSD"], *args], env=child, capture_output=True,
                          text=True, timeout=30)


USAGE_ERRORS = [
    # (arguments, environment, words of the one error line)
    (["--bogus"], {}, "unknown option '--bogus' (try quorvane-dnsd --help)"),
    (["-x"], {}, "unknown option '-x' (try quorvane-dnsd --help)"),
    (["--zone-file"], {}, "option --zone-file needs a value (try"),
    (["--domain="], {}, "option --domain needs a non-empty value (try"),
    (["--log-queries=yes"], {}, "option --log-queries takes no value (try"),
    (["--ttl", "0"], {}, "--ttl needs a number of seconds from 1 to 2147483647, not '0'"),
    (["serve"], {}, "unexpected argument 'serve' (try"),
    (["--no-forward", "--upstream", "127.0.0.1"], {}, "--no-forward and --upstream exclude"),
    (["--threads", "65"], {}, "--threads needs a number of threads from 1 to 64, or auto"),
    ([], {"DNS_THREADS": "many"}, "DNS_THREADS needs a number of threads from 1 to 64"),
    (["--tcp-threads", "0"], {}, "--tcp-threads needs a number of threads from 1 to 64, or auto"),
    ([], {"DNS_TCP_THREADS": "many"}, "DNS_TCP_THREADS needs a number of threads from 1 to 64"),
    (["--upstream", "127.0.0.1,resolver.lan"], {}, "--upstream: 'resolver.lan' is not an IPv4"),
    ([], {"DNS_UPSTREAM": "localhost"}, "DNS_UPSTREAM: 'localhost' is not an IPv4 address"),
    (["--notify", ",".join(f"127.0.2.{i}" for i in range(1, 66))], {},
     "(at most 64), or none"),
    ([], {"DNS_NOTIFY_SOURCE": "localhost"}, "DNS_NOTIFY_SOURCE: 'localhost' is not an IPv4"),
    (["--soa-refresh", "0"], {}, "--soa-refresh: '0' is not a number of seconds from 1 to"),
    ([], {"DNS_SOA_EXPIRE": "1w"}, "DNS_SOA_EXPIRE: '1w' is not a number of seconds"),
    (["--soa-rname", "a.b@example.net"], {}, "--soa-rname: 'a.b@example.net' is not a mailbox"),
    ([], {"DNS_LOG_LEVEL": "debug"}, "DNS_LOG_LEVEL: 'debug' is not info or warning"),
    ([], {"DNS_UPSTREAM": "127.0.0.1,,127.0.0.300"}, "DNS_UPSTREAM: '127.0.0.300' is not"),
    ([], {"DNS_UPSTREAM": ""}, "DNS_UPSTREAM is empty"),
    ([], {"DNS_UPSTREAM": " , "}, "DNS_UPSTREAM is empty"),
    ([], {"DNS_UPSTREAM": ",".join(f"127.0.0.{i}" for i in range(1, 10))},
     "DNS_UPSTREAM names 9 resolvers; at most 8"),
    (["--listen", "localhost:5300"], {}, "bad listen address 'localhost:5300'"),
    (["--listen", "127.0.0.1:0"], {}, "bad listen address '127.0.0.1:0'"),
    (["--domain", "a..b"], {}, "bad domain 'a..b': an empty label"),
    (["--domain", "x" * 64 + ".test"], {}, "a label longer than 63 bytes"),
    ([], {"DNS_DOMAIN": "."}, "bad domain '.'"),
    # An upstream that is this server would forward every outside name back to it.
    (["--listen", "127.0.0.1:53", "--upstream", "127.0.0.1"], {}, "upstream 127.0.0.1 is this"),
    (["--listen", ":53"], {"DNS_UPSTREAM": "127.0.0.53"}, "upstream 127.0.0.53 is this server"),
    (["--listen", "127.0.0.1:53"], {"DNS_UPSTREAM": "0.0.0.0"}, "upstream 0.0.0.0 is this"),
]


def test_bad_usage_exits_2_with_one_line_and_starts_nothing(tmp_path):
    for args, env, words in USAGE_ERRORS:
        done = run_dnsd(tmp_path, "--listen", "127.0.0.1:1", *args, **env)
        where = f"{args} {env}"
        assert done.returncode == 2, where + done.stderr
        assert done.stderr.count("\n") == 1 and done.stderr.startswith("quorvane-dnsd: "), where
        assert words in done.stderr, where + done.stderr
        assert done.stderr.endswith(" (try quorvane-dnsd --help)\n"), where + done.stderr
        assert done.stdout == "", where
    assert not list(tmp_path.iterdir()), "no example zone was written"


def test_help_and_version(tmp_path):
    for flag in ("--help", "-h"):
        done = run_dnsd(tmp_path, flag)
        assert done.returncode == 0 and done.stderr == ""
        assert done.stdout.startswith("Usage: quorvane-dnsd [options]")
        for option in ("--threads N|auto", "--upstream LIST", "--no-forward", "--log-queries",
                       "--check FILE", "--version", "DNS_THREADS", "SIGHUP"):
            assert option in done.stdout, option
    for flag in ("--version", "-V"):
        done = run_dnsd(tmp_path, flag)
        assert (done.returncode, done.stdout) == (0, f"quorvane-dnsd {qvhost.VERSION} (library {qvhost.VERSION})\n")


def test_sighup_reloads_the_zone_while_serving(tmp_path, daemons):
    zone = tmp_path / "live.conf"
    zone.write_text("host A 192.0.2.10\nold A 192.0.2.11\n")
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", "lab.example"])
    daemons.append(d)
    assert qvhost.dig(d.port, "+short", "old.lab.example").split() == ["192.0.2.11"]

    zone.write_text("host A 192.0.2.20\nnew A 192.0.2.21\nnew AAAA 2001:db8::21\n")
    d.proc.send_signal(signal.SIGHUP)
    assert d.next_line("reloaded") == f"quorvane-dnsd: reloaded 3 records from {zone}"
    assert qvhost.dig(d.port, "+short", "host.lab.example").split() == ["192.0.2.20"]
    assert qvhost.dig(d.port, "+short", "new.lab.example", "AAAA").split() == ["2001:db8::21"]
    assert qvhost.udp(d.port, "old.lab.example").rcode() == dns.rcode.NXDOMAIN

    # A file that cannot be read keeps the table that is served.
    zone.unlink()
    d.proc.send_signal(signal.SIGHUP)
    assert d.next_line("cannot reload") == (
        f"quorvane-dnsd: cannot reload {zone} (No such file or directory); "
        "still serving the 3 records read before")
    assert qvhost.dig(d.port, "+short", "host.lab.example").split() == ["192.0.2.20"]

    staged = tmp_path / "staged.conf"
    staged.write_text("host A 198.51.100.1\n")
    staged.rename(zone)
    d.proc.send_signal(signal.SIGHUP)
    assert d.next_line("reloaded") == f"quorvane-dnsd: reloaded 1 records from {zone}"
    assert qvhost.dig(d.port, "+short", "host.lab.example").split() == ["198.51.100.1"]
    assert d.stop()[0] == 0


def test_sigusr1_prints_the_counters_and_serves_on(tmp_path, daemons):
    d = Daemon(tmp_path)
    daemons.append(d)
    assert qvhost.udp(d.port, "www.home.arpa").rcode() == dns.rcode.NOERROR
    for expected in (1, 2):
        d.proc.send_signal(signal.SIGUSR1)
        line = d.next_line("statistics")
        assert line.startswith("quorvane-dnsd: statistics {")
        stats = json.loads(line.split("statistics ", 1)[1])
        assert stats["queries_total"] >= expected
        assert qvhost.udp(d.port, "www.home.arpa").rcode() == dns.rcode.NOERROR
    assert d.stop()[0] == 0


def take_notify(sock):
    """The next NOTIFY sent to sock, answered so that the daemon sends it no more."""
    data, peer = sock.recvfrom(4096)
    notify = dns.message.from_wire(data)
    assert notify.opcode() == dns.opcode.NOTIFY
    sock.sendto(dns.message.make_response(notify).to_wire(), peer)
    return notify


def take_notify_from(sock):
    """The next NOTIFY sent to sock, answered, with the address it came from."""
    data, peer = sock.recvfrom(4096)
    notify = dns.message.from_wire(data)
    assert notify.opcode() == dns.opcode.NOTIFY
    sock.sendto(dns.message.make_response(notify).to_wire(), peer)
    return notify, peer[0]


def line_with(d, word):
    """The banner's line that holds word, else the next message line that does."""
    return next((line for line in d.banner if word in line), None) or d.next_line(word)


@pytest.mark.parametrize("listen,source,how", [
    ("127.0.0.3", None, "args"),          # the listen address by default
    ("127.0.0.3", "127.0.0.4", "args"),   # --notify-source over it
    ("127.0.0.3", "127.0.0.5", "env"),    # DNS_NOTIFY_SOURCE, DNS_SOA_*
])
def test_primary_settings_reach_the_soa_and_notify(tmp_path, daemons, listen, source, how):
    """NOTIFY leaves from the listen address or --notify-source, SIGUSR2 sends it again, each
    NOTIFY and transfer leaves an info line, and the SOA carries the --soa-* fields."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as secondary:
        secondary.bind(("127.0.0.1", 0))
        secondary.settimeout(STARTUP_TIMEOUT)
        target = f"127.0.0.1:{secondary.getsockname()[1]}"
        settings = {"transfer-allow": "127.0.0.1", "notify": target, "soa-refresh": "300",
                    "soa-retry": "60", "soa-expire": "86400", "soa-minimum": "30",
                    "soa-mname": "primary.example.net", "soa-rname": "dns-admin@example.net"}
        if source:
            settings["notify-source"] = source
        args, env = [], {}
        for name, value in settings.items():
            if how == "env":
                env["DNS_" + name.upper().replace("-", "_")] = value
            else:
                args += [f"--{name}", value]
        port = qvhost.candidate_port()
        d = Daemon(tmp_path, args=["--listen", f"{listen}:{port}", *args], env=env)
        daemons.append(d)
        notify, sender = take_notify_from(secondary)
        assert sender == (source or listen)
        serial = notify.answer[0][0].serial
        # The first NOTIFY goes at the start: its lines may come before the banner's end.
        assert f"NOTIFY of serial {serial} sent to {target}" in line_with(d, "sent to")
        assert line_with(d, "answered").endswith(f"to {target} answered NOERROR")

        soa = dns.query.udp(qvhost.make_query("home.arpa", "SOA"), listen, port=port,
                            timeout=qvhost.QUERY_TIMEOUT).answer[0][0]
        assert (str(soa.mname), str(soa.rname)) == ("primary.example.net.",
                                                    "dns-admin.example.net.")
        assert (soa.refresh, soa.retry, soa.expire, soa.minimum) == (300, 60, 86400, 30)

        d.proc.send_signal(signal.SIGUSR2)
        again, sender = take_notify_from(secondary)
        assert sender == (source or listen)
        assert again.answer[0][0].serial == serial, "the serial does not move"
        assert d.next_line("again") == "quorvane-dnsd: NOTIFY sent again to 1 secondary"

        xfr = dns.message.make_query("home.arpa", "AXFR")
        assert dns.query.tcp(xfr, listen, port=port, timeout=10).rcode() == dns.rcode.NOERROR
        assert d.next_line("served to") == (f"quorvane-dns: AXFR of serial {serial} served to "
                                            "127.0.0.1")
    assert d.stop()[0] == 0


def test_sigusr2_without_a_secondary_says_so(tmp_path, daemons):
    d = Daemon(tmp_path)
    daemons.append(d)
    d.proc.send_signal(signal.SIGUSR2)
    assert d.next_line("SIGUSR2") == ("quorvane-dnsd: SIGUSR2: no secondary to notify "
                                      "(--notify names none)")
    assert qvhost.udp(d.port, "www.home.arpa").rcode() == dns.rcode.NOERROR
    assert d.stop()[0] == 0


def test_sighup_keeps_the_zone_when_a_line_cannot_be_loaded(tmp_path, daemons):
    """A reload takes the new file whole or not at all: one bad line keeps the served
    records and the serial, tells no secondary, and says why."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as secondary:
        secondary.bind(("127.0.0.1", 0))
        secondary.settimeout(10)
        zone = tmp_path / "zones.conf"
        zone.write_text("host A 192.0.2.10\n")
        d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", "lab.example",
                                   "--transfer-allow", "127.0.0.1",
                                   "--notify", f"127.0.0.1:{secondary.getsockname()[1]}"])
        daemons.append(d)
        take_notify(secondary)  # the one of the start

        def serial():
            return qvhost.udp(d.port, "lab.example", "SOA").answer[0][0].serial
        first = serial()

        zone.write_text("garbage line here\n")
        d.proc.send_signal(signal.SIGHUP)
        assert d.next_line("garbage") == (
            "quorvane-dns: unsupported record type 'line' for 'garbage' \u2014 rejected at load "
            "(only A/AAAA/CNAME/TXT/MX/SRV/PTR/CAA are served)")
        assert d.next_line("cannot reload") == (
            f"quorvane-dnsd: cannot reload {zone} (1 line cannot be loaded; see quorvane-dnsd "
            f"--check {zone}); still serving the 1 records read before")
        assert qvhost.dig(d.port, "+short", "host.lab.example").split() == ["192.0.2.10"]
        assert serial() == first
        assert zone.read_text() == "garbage line here\n"
        secondary.settimeout(3)
        with pytest.raises(socket.timeout):
            take_notify(secondary)

        # Mended, the file is taken, under the next serial, and the secondary told.
        zone.write_text("host A 192.0.2.20\n")
        d.proc.send_signal(signal.SIGHUP)
        assert d.next_line("reloaded") == f"quorvane-dnsd: reloaded 1 records from {zone}"
        assert qvhost.dig(d.port, "+short", "host.lab.example").split() == ["192.0.2.20"]
        assert serial() == first + 1
        secondary.settimeout(10)
        take_notify(secondary)
        assert d.stop()[0] == 0


CHECKED_ZONE = """# checked zone
www    A      192.0.2.10
mail   HINFO  pc unix
short  A
bad    A      not-an-address
v6     AAAA   2001:db8::6
"""


def test_check_prints_file_and_line_and_warns_at_start(tmp_path, daemons):
    zone = tmp_path / "checked.conf"
    zone.write_text(CHECKED_ZONE)
    done = run_dnsd(tmp_path, "--domain", "lab.example", "--check", str(zone))
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert [re.match(r"(.*?:\d+): ", line).group(1) for line in lines] == [
        f"{zone}:3", f"{zone}:4", f"{zone}:5"], done.stdout
    assert done.stderr == f"quorvane-dnsd: {zone}: 3 lines to look at\n"

    clean = tmp_path / "clean.conf"
    clean.write_text("www A 192.0.2.10\n")
    done = run_dnsd(tmp_path, "--check", str(clean))
    assert (done.returncode, done.stdout) == (0, "")
    done = run_dnsd(tmp_path, "--check", str(tmp_path / "missing.conf"))
    assert done.returncode == 1 and "cannot read" in done.stderr
    done = run_dnsd(tmp_path, "--check", "/dev/zero")
    assert (done.returncode, done.stderr) == (
        1, "quorvane-dnsd: cannot read /dev/zero: not a regular file\n")

    # Serving the same file: one warning line with the same count.
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", "lab.example"])
    daemons.append(d)
    assert qvhost.dig(d.port, "+short", "v6.lab.example", "AAAA").split() == ["2001:db8::6"]
    code, _, err = d.stop()
    assert code == 0
    warnings = [line for line in err.splitlines() if "warning" in line]
    assert warnings == [f"quorvane-dnsd: warning: 3 lines of {zone} are skipped or not served "
                        f"as written; see quorvane-dnsd --check {zone}"], err


# (zone lines, the line --check reports, words of its message). The first
# line is the writer's title, so the domain comes from the file itself.
CHECK_CASES = [
    (["www A 192.0.2.1 300 internal:10.0.0.1 junk"], 2, "extra words after the fifth"),
    (["www A 192.0.2.1 fast"], 2, "extra word 'fast' is ignored"),
    (["www A 192.0.2.1 300 600"], 2, "two TTLs: only the second is used"),
    (["www A 192.0.2.1 internal:10.0.0.1 internal:10.0.0.2"], 2, "two internal addresses"),
    (["www A 192.0.2.1 -5"], 2, "negative TTL '-5' is ignored"),
    (["www A 192.0.2.1", "WWW A 192.0.2.2"], None, None),  # an RRset, served whole
    (["www A 192.0.2.1", "www A 192.0.2.1"], 3,
     "the A record of 'www' on line 2 again: it is served once"),
    (["alias CNAME a.lab.example", "alias CNAME b.lab.example"], 3,
     "second CNAME record of 'alias' (the first is on line 2): a name has one CNAME"),
    (["www A 192.0.2.1", "www AAAA 2001:db8::1"], None, None),
    (["alias CNAME www.lab.example", "alias A 192.0.2.5"], 3, "a CNAME beside other records"),
    (["www A 192.0.2.1", "www CNAME other.lab.example"], 3, "a CNAME beside other records"),
    (["v6 AAAA 2001:db8::zz"], 2, "AAAA value '2001:db8::zz' is not an IPv6 address"),
    (["v4 A 192.0.2.256"], 2, "A value '192.0.2.256' is not an IPv4 address"),
    (["v4 A 192.0.2.1 internal:10.0.0"], 2, "internal address '10.0.0' is not an IPv4"),
    # Checked against the title's domain, not home.arpa: the target is in the zone.
    (["mail CNAME www.lab.example", "www A 192.0.2.1"], None, None),
]


def test_check_reports_each_case_with_its_line(tmp_path):
    zone = tmp_path / "case.conf"
    for lines, line, words in CHECK_CASES:
        zone.write_text("\n".join(["# quorvane-dns zone file for lab.example", *lines]) + "\n")
        done = run_dnsd(tmp_path, "--check", str(zone))
        if line is None:
            assert (done.returncode, done.stdout) == (0, ""), f"{lines}: {done.stdout}"
            continue
        assert done.returncode == 1, lines
        assert done.stdout.startswith(f"{zone}:{line}: ") and words in done.stdout, \
            f"{lines}: {done.stdout}"
        assert done.stdout.count("\n") == 1, f"{lines}: {done.stdout}"
    # --domain wins over the title.
    zone.write_text("# quorvane-dns zone file for lab.example\nmail CNAME www.lab.example\n")
    done = run_dnsd(tmp_path, "--domain", "other.example", "--check", str(zone))
    assert done.returncode == 1 and "outside the zone other.example" in done.stdout


# What a zone file of a newcomer holds: a load balancer's long name, and a
# relative target as every master file writes one.
TARGETS_ZONE = """lb     CNAME  k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com.
alias  CNAME  www
www    A      192.0.2.10
"""
LB_TARGET = "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com"


def test_cname_targets_are_served_whole_and_relative_ones_under_the_domain(tmp_path, daemons):
    zone = tmp_path / "targets.conf"
    zone.write_text(TARGETS_ZONE)
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", "lab.example",
                               "--ttl", "120"])
    daemons.append(d)
    for transport in (qvhost.udp, qvhost.tcp):
        lb = transport(d.port, "lb.lab.example", "A", want_rd=False)
        assert lb.rcode() == dns.rcode.NOERROR and lb.flags & dns.flags.AA
        assert answers(lb) == [("lb.lab.example", "CNAME", LB_TARGET + ".", 120)]
        alias = transport(d.port, "alias.lab.example", "A")
        assert answers(alias) == [("alias.lab.example", "CNAME", "www.lab.example.", 120),
                                  ("www.lab.example", "A", "192.0.2.10", 120)]
    assert qvhost.dig(d.port, "+short", "lb.lab.example", "CNAME").split() == [LB_TARGET + "."]
    assert qvhost.dig(d.port, "+short", "alias.lab.example").split() == [
        "www.lab.example.", "192.0.2.10"]
    code, _, err = d.stop()
    assert code == 0 and "rejected" not in err, err

    # --check shows the whole name, and has nothing to say of the relative one.
    done = run_dnsd(tmp_path, "--domain", "lab.example", "--check", str(zone))
    assert done.stdout == (f"{zone}:1: CNAME target '{LB_TARGET}.' is outside the zone "
                           "lab.example: only the CNAME is served\n"), done.stdout


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (\S+) (\S+) (\S+) (\S+)$")


def test_log_queries_prints_one_line_per_udp_query(tmp_path, daemons):
    d = Daemon(tmp_path, args=["--log-queries", "--no-forward"])
    daemons.append(d)
    qvhost.udp(d.port, "www.home.arpa")
    qvhost.tcp(d.port, "printer.home.arpa")  # TCP queries are not logged
    qvhost.udp(d.port, "nope.home.arpa", "AAAA")
    qvhost.udp(d.port, "outside.test", "MX")
    qvhost.udp(d.port, "a\\032b\\010c.home.arpa", "TXT")
    logged = [LOG_LINE.match(d.next_line("Z 127.0.0.1 ", stdout=True)).groups()
              for _ in range(4)]
    assert logged == [
        ("127.0.0.1", "www.home.arpa", "A", "local"),
        ("127.0.0.1", "nope.home.arpa", "AAAA", "nxdomain"),
        ("127.0.0.1", "outside.test", "MX", "servfail"),
        # A blank or control byte of a name cannot split or forge a line.
        ("127.0.0.1", "a\\032b\\010c.home.arpa", "TXT", "nxdomain"),
    ]
    code, out, err = d.stop()
    assert code == 0
    assert "printer.home.arpa" not in out
    # Standard output carries the query lines and nothing else.
    assert all(LOG_LINE.match(line) for line in out.splitlines()), out
    assert "listening on" in err and "dropped" not in err


@pytest.mark.parametrize("how", [{"args": ["--no-forward"]}, {"env": {"DNS_UPSTREAM": "none"}}],
                         ids=["--no-forward", "DNS_UPSTREAM=none"])
def test_forwarding_off_gives_servfail_without_ra(tmp_path, daemons, how):
    d = Daemon(tmp_path, **how)
    daemons.append(d)
    assert d.line("other names go to").endswith("forwarding is off (outside names get SERVFAIL)")
    qvhost.check_flags(qvhost.udp(d.port, "www.outside.test"), rcode=dns.rcode.SERVFAIL,
                       aa=False, ra=False)
    local = qvhost.udp(d.port, "www.home.arpa")
    qvhost.check_flags(local, rcode=dns.rcode.NOERROR, aa=True, ra=False)
    assert d.stop()[0] == 0


def test_threads_option_over_environment_over_auto(tmp_path, daemons):
    cpus = min(len(os.sched_getaffinity(0)), 64)
    cases = [([], {}, cpus, cpus),
             (["--threads", "3", "--tcp-threads", "2"], {"DNS_THREADS": "2", "DNS_TCP_THREADS": "3"},
              3, 2),
             ([], {"DNS_THREADS": "2", "DNS_TCP_THREADS": "3"}, 2, 3),
             (["--threads=auto", "--tcp-threads=1"], {"DNS_THREADS": "1"}, cpus, 1)]
    for args, env, threads, tcp_threads in cases:
        d = Daemon(tmp_path, args=args, env=env)
        daemons.append(d)
        assert d.line("UDP thread") == (
            f"quorvane-dnsd: {threads} UDP thread{'s' if threads > 1 else ''}, "
            f"{tcp_threads} TCP thread{'s' if tcp_threads > 1 else ''}"), (args, env)
        assert qvhost.dig(d.port, "+short", "www.home.arpa").split() == ["192.168.1.10"]
        assert qvhost.dig(d.port, "+tcp", "+short", "www.home.arpa").split() == ["192.168.1.10"]
        assert d.stop(signal.SIGQUIT)[0] == 0
    assert not list(tmp_path.iterdir()), "SIGQUIT also removes the example zone copy"


def test_soft_descriptor_limit_is_raised_to_the_hard_one(tmp_path, daemons):
    # The forwarder's in-flight bound and the TCP connections count on it.
    import resource

    d = Daemon(tmp_path, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 2048)))
    daemons.append(d)
    with open(f"/proc/{d.proc.pid}/limits") as limits:
        line = next(row for row in limits if row.startswith("Max open files"))
    assert line.split()[3:5] == ["2048", "2048"]
    assert d.stop()[0] == 0

def test_a_missing_zone_file_stops_the_start_unless_create_says_empty(tmp_path, daemons):
    missing = tmp_path / "typo.conf"
    done = run_dnsd(tmp_path, "--zone-file", str(missing), "--listen", "127.0.0.1:1",
                    DNS_UPSTREAM=NO_UPSTREAM)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"quorvane-dnsd: cannot read zone file {missing} (No such file or "
                           "directory); give --create to start with an empty zone\n")

    d = Daemon(tmp_path, args=["--zone-file", str(missing), "--create", "--domain", "lab.example"])
    daemons.append(d)
    assert "0 records" in d.line("serving zone")
    assert qvhost.udp(d.port, "www.lab.example").rcode() == dns.rcode.NXDOMAIN
    assert d.stop()[0] == 0


def planted_link(tmp_path):
    """The zone path as a link to a good zone file, owned by another user (needs root)."""
    real = tmp_path / "real.conf"
    real.write_text("www A 192.0.2.10\n")
    link = tmp_path / "zones.conf"
    link.symlink_to(real)
    os.lchown(link, 65534, 65534)
    return link


def link_chain(tmp_path):
    """A chain of 41 links to a good zone file: one more than is followed."""
    target = tmp_path / "real.conf"
    target.write_text("www A 192.0.2.10\n")
    for i in range(41):
        link = tmp_path / f"chain{i}"
        link.symlink_to(target)
        target = link
    return target


def huge_file(tmp_path):
    """A zone file past the 1 MiB the reader holds: its first part is no zone of its own."""
    path = tmp_path / "huge.conf"
    path.write_text("www A 192.0.2.10\n" + ("#" + "j" * 1000 + "\n") * 1100)
    return path


UNTAKEABLE_ZONE_FILES = [
    # (how the path is made, needs root, the reason the one line names)
    (planted_link, True, "Permission denied: a link is followed only when it is root's or this "
                         "user's"),
    (link_chain, False, "Too many levels of symbolic links"),
    (huge_file, False, "File too large: more than 1 MiB or 16384 lines"),
]


@pytest.mark.parametrize("make,needs_root,reason", UNTAKEABLE_ZONE_FILES,
                         ids=[m.__name__ for m, _, _ in UNTAKEABLE_ZONE_FILES])
@pytest.mark.parametrize("create", [False, True], ids=["", "create"])
def test_a_zone_file_that_cannot_be_taken_stops_the_start(tmp_path, make, needs_root, reason,
                                                          create):
    """As a missing file does, but also with --create: serving an empty zone in its place
    would answer NXDOMAIN for every name of it."""
    if needs_root and os.geteuid() != 0:
        pytest.skip("needs root to give the link another owner")
    path = make(tmp_path)
    done = run_dnsd(tmp_path, "--zone-file", str(path), "--domain", "lab.example",
                    "--listen", "127.0.0.1:1", *(["--create"] if create else []),
                    DNS_UPSTREAM=NO_UPSTREAM)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith(f"quorvane-dnsd: cannot read zone file {path} ({reason}"), \
        done.stderr


NOTIFY_NAMES = [("path", lambda tmp: str(tmp / "notify")),
                ("abstract", lambda tmp: f"@quorvane-dnsd-test-{os.getpid()}")]


@pytest.mark.parametrize("kind,name", NOTIFY_NAMES, ids=[k for k, _ in NOTIFY_NAMES])
def test_readiness_and_stopping_are_sent_to_the_notify_socket(tmp_path, daemons, kind, name):
    address = name(tmp_path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind("\0" + address[1:] if kind == "abstract" else address)
        manager.settimeout(STARTUP_TIMEOUT)
        d = Daemon(tmp_path, env={"NOTIFY_SOCKET": address})
        daemons.append(d)
        # Sent once the sockets are bound: a query right after it is answered.
        assert manager.recv(256) == b"READY=1"
        assert qvhost.dig(d.port, "+short", "www.home.arpa").split() == ["192.168.1.10"]
        d.proc.send_signal(signal.SIGTERM)
        assert manager.recv(256) == b"STOPPING=1"
        assert d.stop()[0] == 0


def flood(port, count):
    """count UDP queries, a hundred at a time, each answered before the next hundred."""
    wire = qvhost.make_query("www.home.arpa").to_wire()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(2)
        for _ in range(count // 100):
            for _ in range(100):
                sock.sendto(wire, ("127.0.0.1", port))
            try:
                for _ in range(100):
                    sock.recv(512)
            except socket.timeout:
                pass


def small_pipe():
    """A pipe of one page, so that a few hundred query lines fill it."""
    import fcntl

    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    return read_end, write_end


@pytest.mark.parametrize("reader", ["stalled", "closed"])
def test_log_queries_never_holds_up_signals(tmp_path, daemons, reader):
    read_end, write_end = small_pipe()
    try:
        d = Daemon(tmp_path, args=["--log-queries", "--no-forward", "--threads", "1"],
                   stdout=write_end)
    finally:
        os.close(write_end)
    daemons.append(d)
    if reader == "closed":
        os.close(read_end)
    # Far more than the pipe and the daemon's own buffer hold.
    flood(d.port, 4000)
    d.proc.send_signal(signal.SIGHUP)
    assert "reloaded 7 records" in d.next_line("reloaded", timeout=10)
    code, _, err = d.stop(signal.SIGTERM, timeout=10)
    assert code == 0, err
    dropped = re.search(r"quorvane-dnsd: (\d+) query lines dropped in all", err)
    assert dropped and int(dropped.group(1)) > 0, err
    if reader == "stalled":
        with os.fdopen(read_end) as out:
            lines = out.read().splitlines()
        assert lines and all(LOG_LINE.match(line) for line in lines), "whole query lines only"
        assert len(lines) + int(dropped.group(1)) <= 4000


def test_log_queries_and_messages_into_one_stalled_pipe(tmp_path):
    """2>&1 into a reader that stalls: the messages of a reload and a stop must not
    wait for it either. Readiness comes from the notify socket, as the banner is in
    the pipe."""
    read_end, write_end = small_pipe()
    address = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(address)
        manager.settimeout(STARTUP_TIMEOUT)
        port = qvhost.candidate_port()
        env = qvhost.child_env(DNS_UPSTREAM=NO_UPSTREAM, TMPDIR=tmp_path, NOTIFY_SOCKET=address)
        proc = subprocess.Popen([os.environ["QV_DNSD"], "--log-queries", "--no-forward",
                                 "--threads", "1", "--listen", f"127.0.0.1:{port}"],
                                env=env, stdout=write_end, stderr=write_end)
        os.close(write_end)
        try:
            assert manager.recv(256) == b"READY=1"
            flood(port, 4000)
            proc.send_signal(signal.SIGHUP)
            # Both signals handled in time: the stop follows the reload.
            proc.send_signal(signal.SIGTERM)
            assert manager.recv(256) == b"STOPPING=1"
            assert proc.wait(timeout=10) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(read_end)


# ---------------------------------------------------------------------------
# Forwarding through a fake upstream on 127.0.0.x port 53
# ---------------------------------------------------------------------------
needs_port_53 = pytest.mark.skipif(not fakedns.can_bind_port_53(),
                                   reason="a fake upstream on port 53 needs root")


@pytest.fixture
def upstream(fake_upstreams):
    return fake_upstreams()


def forwarded_query(port, name, qid, rdtype="A"):
    reply = qvhost.udp(port, name, rdtype, qid=qid)
    assert reply.id == qid, "the client's ID is restored"
    return reply


@needs_port_53
def test_outside_names_are_forwarded_once_then_cached(tmp_path, daemons, upstream):
    d = Daemon(tmp_path, upstream=upstream.address)
    daemons.append(d)
    first = forwarded_query(d.port, "www.outside.test", 0x1111)
    assert answers(first) == [("www.outside.test", "A", fakedns.UPSTREAM_A, 300)]
    assert first.flags & dns.flags.RA and not first.flags & dns.flags.AA, "upstream flags kept"
    assert len(upstream.queries) == 1
    sent, (source, source_port) = upstream.queries[0]
    assert source.startswith("127.")
    assert 1024 <= source_port <= 65535
    # The letters go out in a random case (0x20) that the reply must echo.
    assert str(sent.question[0].name).lower() == "www.outside.test."

    second = forwarded_query(d.port, "www.outside.test", 0x2222)
    assert answers(second) == answers(first)
    assert len(upstream.queries) == 1, "the second answer comes from the cache"
    assert forwarded_query(d.port, "WWW.Outside.Test", 0x3333).answer == first.answer

    # Another type is another cache key; an upstream NXDOMAIN passes through.
    assert answers(forwarded_query(d.port, "www.outside.test", 0x4444, "AAAA"))[0][2] == \
        fakedns.UPSTREAM_AAAA
    nx = forwarded_query(d.port, "nxname.outside.test", 0x5555)
    assert nx.rcode() == dns.rcode.NXDOMAIN
    assert len(upstream.queries) == 3
    # Over TCP the same cache serves.
    assert answers(qvhost.tcp(d.port, "www.outside.test")) == answers(first)
    assert len(upstream.queries) == 3
    assert d.stop()[0] == 0


@needs_port_53
def test_forwarder_drops_datagrams_that_are_not_the_reply(tmp_path, daemons, fake_upstreams):
    fake = fake_upstreams(mode="junk-first")
    d = Daemon(tmp_path, upstream=fake.address)
    daemons.append(d)
    reply = forwarded_query(d.port, "junk.outside.test", 0x0101)
    assert answers(reply) == [("junk.outside.test", "A", fakedns.UPSTREAM_A, 300)]
    assert len(fake.queries) == 1
    assert d.stop()[0] == 0


@needs_port_53
def test_silent_upstream_is_skipped_for_the_next(tmp_path, daemons, fake_upstreams):
    silent = fake_upstreams(mode="silent")
    good = fake_upstreams(exclude=(silent.address,))
    d = Daemon(tmp_path, upstream=f"{silent.address},{good.address}")
    daemons.append(d)
    reply = forwarded_query(d.port, "slow.outside.test", 0x0202)
    assert answers(reply)[0][2] == fakedns.UPSTREAM_A
    assert len(silent.queries) == 1 and len(good.queries) == 1
    assert d.stop()[0] == 0


@needs_port_53
def test_all_upstreams_silent_gives_servfail(tmp_path, daemons, fake_upstreams):
    silent = fake_upstreams(mode="silent")
    d = Daemon(tmp_path, upstream=silent.address)
    daemons.append(d)
    reply = forwarded_query(d.port, "gone.outside.test", 0x0303)
    qvhost.check_flags(reply, rcode=dns.rcode.SERVFAIL, aa=False, ra=True)
    assert d.stop()[0] == 0


@needs_port_53
def test_upstream_option_overrides_the_environment(tmp_path, daemons, upstream):
    d = Daemon(tmp_path, args=["--upstream", f" {upstream.address} "], upstream=NO_UPSTREAM)
    daemons.append(d)
    assert d.line("other names go to").endswith(upstream.address)
    reply = forwarded_query(d.port, "opt.outside.test", 0x0404)
    assert answers(reply)[0][2] == fakedns.UPSTREAM_A
    assert len(upstream.queries) == 1
    assert d.stop()[0] == 0
