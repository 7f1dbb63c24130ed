#!/usr/bin/env python3
"""The serving benchmark: quorvane-dnsd beside a batch echo, NSD and Knot DNS, on loopback.

Every target serves the same zone (about 50 records with a CNAME chain) and gets
the same query mix, plain and with an OPT record (EDNS), from two load
generators: batch_load, our own (sendmmsg/recvmmsg, a bounded window in
flight), and dnsperf as a second opinion. The batch echo (recvmmsg/sendmmsg,
64 a call, each query sent back with QR set) is the ceiling of the kernel's
UDP path, not a DNS server. Each figure is also given per second of the
server's own CPU time (utime + stime of all its threads and processes, from
/proc, read before and after the run), which stays true when the load, not
the server, sets the pace. Pinned targets run on one CPU, re-pinned with
taskset -a -p once they answer (Knot moves its UDP worker itself at start),
and the load on others. Targets are measured in rotation over several rounds
and each figure is the median with its spread. bench/run_bench.sh installs the
packages, builds the programs and calls this script; it can also be called on
its own (see --help). Traffic goes to 127.0.0.0/8 only, and every process it
starts is ended on exit.
"""
import argparse
import gc
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

DOMAIN = "bench.test"  # RFC 6761 reserves .test
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python"))  # for qvhost
import qvhost  # noqa: E402  (the tests' free-port helper)
from programs import program  # noqa: E402  (the one way to an outside program)


# --------------------------------------------------------------------------
# The zone and the query mix
# --------------------------------------------------------------------------
def zone_records():
    """(name, type, value) triples, names relative to DOMAIN, "@" the apex."""
    records = [("@", "A", "192.0.2.1"), ("ns", "A", "192.0.2.53"),
               ("www", "A", "192.0.2.10"), ("www", "AAAA", "2001:db8::10"),
               ("mail", "A", "192.0.2.25"), ("mail", "AAAA", "2001:db8::25")]
    records += [(f"h{i:02d}", "A", f"192.0.2.{100 + i}") for i in range(1, 31)]
    records += [(f"h{i:02d}", "AAAA", f"2001:db8::1:{i}") for i in range(1, 9)]
    # A chain of four CNAMEs ending at www: an answer of five records.
    records += [("c1", "CNAME", f"c2.{DOMAIN}."), ("c2", "CNAME", f"c3.{DOMAIN}."),
                ("c3", "CNAME", f"c4.{DOMAIN}."), ("c4", "CNAME", f"www.{DOMAIN}."),
                ("ftp", "CNAME", f"www.{DOMAIN}."), ("web", "CNAME", f"h01.{DOMAIN}.")]
    return records


TTL = 300


def write_quorvane_zone(path):
    with open(path, "w") as out:
        out.write("# benchmark zone: name type value ttl\n")
        for name, rtype, value in zone_records():
            out.write(f"{name:8} {rtype:6} {value:20} {TTL}\n")


def write_master_zone(path):
    """The same records in RFC 1035 master-file form, with the SOA and NS that NSD and Knot need."""
    with open(path, "w") as out:
        out.write(f"$ORIGIN {DOMAIN}.\n$TTL {TTL}\n")
        out.write(f"@ SOA ns.{DOMAIN}. hostmaster.{DOMAIN}. 1 3600 900 604800 60\n")
        out.write(f"@ NS ns.{DOMAIN}.\n")
        for name, rtype, value in zone_records():
            out.write(f"{name} {TTL} IN {rtype} {value}\n")


def query_mix():
    """(name, type): positive A/AAAA, CNAME chains, NXDOMAIN and NODATA, in a fixed order."""
    d = DOMAIN
    mix = [(f"www.{d}", "A"), (f"www.{d}", "AAAA"), (f"mail.{d}", "A"), (d, "A"),
           (f"c1.{d}", "A"), (f"ftp.{d}", "A"), (f"web.{d}", "A"), (f"c3.{d}", "AAAA"),
           (f"nope.{d}", "A"), (f"missing.{d}", "AAAA"), (f"h10.{d}", "AAAA"),
           (f"mail.{d}", "AAAA")]
    mix += [(f"h{i:02d}.{d}", "A") for i in range(1, 31, 3)]
    mix += [(f"h{i:02d}.{d}", "AAAA") for i in (1, 4, 8)]
    mix += [(f"x{i}.nope.{d}", "A") for i in range(3)]
    return mix


# --------------------------------------------------------------------------
# DNS on the wire (just enough for the readiness check and the latency probe)
# --------------------------------------------------------------------------
QTYPES = {"A": 1, "AAAA": 28, "CNAME": 5}


def make_query(qid, name, qtype):
    wire = b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split("."))
    question = wire + b"\0" + struct.pack("!HH", QTYPES[qtype], 1)
    return struct.pack("!6H", qid, 0x0100, 1, 0, 0, 0) + question  # RD set, one question


def reply_header(data):
    """(id, rcode, ancount) of a response, or None for anything else."""
    if len(data) < 12:
        return None
    qid, flags, _, ancount = struct.unpack("!4H", data[:8])
    if not flags & 0x8000:
        return None
    return qid, flags & 0xF, ancount


def ask(port, name, qtype, timeout=0.5):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        qid = random.randrange(65536)
        sock.sendto(make_query(qid, name, qtype), ("127.0.0.1", port))
        try:
            while True:
                header = reply_header(sock.recv(4096))
                if header and header[0] == qid:
                    return header
        except socket.timeout:
            return None


# --------------------------------------------------------------------------
# Processes
# --------------------------------------------------------------------------
def process_tree(pid):
    """pid and all its descendants (NSD forks one process per server)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo += children.get(current, [])
    return tree


def status_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Server:
    """One target: a command started in its own process group, ended on stop()."""

    def __init__(self, key, label, argv, port, env=None, cpus=None, tcp=True, latency=False,
                 log=None):
        self.key, self.label, self.port = key, label, port
        self.argv, self.env, self.cpus = argv, env, cpus
        self.tcp, self.latency, self.log = tcp, latency, log
        self.proc = None

    def start(self):
        argv = self.command()
        env = dict(os.environ, **(self.env or {}))
        with open(self.log or os.devnull, "w") as out:
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.label} exited at start; see {self.log}")
            if ask(self.port, f"www.{DOMAIN}", "A", 0.2):
                self.repin()
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.label} did not answer within 30 s; see {self.log}")

    def command(self):
        return self.argv if self.cpus is None else [program("taskset"), "-c", self.cpus] + self.argv

    def repin(self):
        """Pins every thread of every process of a pinned target again: a server may set
        its workers' affinity itself at start (Knot puts its UDP worker on CPU 0)."""
        if self.cpus is None:
            return
        before = self.allowed_cpus()
        if any(part.split()[0] != self.cpus for part in before.split(", ")):
            log(f"{self.label}: threads allowed on {before} once started; pinned again to "
                f"CPU {self.cpus}")
        for pid in process_tree(self.proc.pid):
            subprocess.run([program("taskset"), "-a", "-p", "-c", self.cpus, str(pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def allowed_cpus(self):
        """The CPU lists the server's threads may run on, e.g. "1 (6 threads)"."""
        lists = {}
        for pid in process_tree(self.proc.pid):
            try:
                tasks = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for task in tasks:
                try:
                    with open(f"/proc/{pid}/task/{task}/status") as status:
                        for line in status:
                            if line.startswith("Cpus_allowed_list:"):
                                cpus = line.split()[1]
                                lists[cpus] = lists.get(cpus, 0) + 1
                except OSError:
                    pass
        return ", ".join(f"{cpus} ({n} thread{'s' if n > 1 else ''})"
                         for cpus, n in sorted(lists.items())) or "n/a"

    def peak_rss_kib(self):
        return sum(status_field(pid, "VmHWM") for pid in process_tree(self.proc.pid))

    def pss_kib(self):
        """Proportional resident memory now: pages shared by forked processes counted once."""
        total = 0
        for pid in process_tree(self.proc.pid):
            try:
                with open(f"/proc/{pid}/smaps_rollup") as rollup:
                    total += sum(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
            except OSError:
                pass
        return total

    def tasks(self):
        """(processes, threads) of the running server."""
        pids = process_tree(self.proc.pid)
        return len(pids), sum(status_field(pid, "Threads") for pid in pids)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        except ProcessLookupError:
            pass


def start_silent_upstream(work):
    """(process, address): an upstream on 127.0.0.x port 53 that reads and never answers."""
    ready = os.path.join(work, "silent.ready")
    with open(os.path.join(work, "silent.log"), "w") as out:
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "dnsperf", "fake_upstream.py"),
                                 "--silent", "--ready", ready],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the silent upstream did not start")
        time.sleep(0.05)
    with open(ready) as text:
        return proc, text.read().strip()


# --------------------------------------------------------------------------
# The targets
# --------------------------------------------------------------------------
def nsd_config(work, name, port, servers, zone):
    rundir = os.path.join(work, name)
    os.makedirs(rundir)
    conf = os.path.join(rundir, "nsd.conf")
    with open(conf, "w") as out:
        out.write(f"""server:
    server-count: {servers}
    ip-address: 127.0.0.1@{port}
    port: {port}
    do-ip6: no
    reuseport: yes
    username: ""
    chroot: ""
    zonesdir: "{rundir}"
    database: ""
    zonelistfile: "{rundir}/zone.list"
    xfrdfile: "{rundir}/xfrd.state"
    xfrdir: "{rundir}"
    pidfile: "{rundir}/nsd.pid"
    logfile: "{rundir}/nsd.log"
    verbosity: 0
    hide-version: yes
    minimal-responses: yes
    # Response rate limiting would drop most of a load that comes from one address.
    rrl-ratelimit: 0
    rrl-whitelist-ratelimit: 0
remote-control:
    control-enable: no
zone:
    name: {DOMAIN}
    zonefile: "{zone}"
""")
    return [program("nsd"), "-d", "-c", conf]


def knot_config(work, name, port, workers, zone):
    rundir = os.path.join(work, name)
    os.makedirs(rundir)
    conf = os.path.join(rundir, "knot.conf")
    with open(conf, "w") as out:
        out.write(f"""server:
    rundir: "{rundir}"
    listen: 127.0.0.1@{port}
    udp-workers: {workers}
    tcp-workers: {workers}
    background-workers: 1
    tcp-reuseport: on
log:
  - target: "{rundir}/knot.log"
    any: warning
database:
    storage: "{rundir}"
control:
    listen: "{rundir}/knot.sock"
template:
  - id: default
    storage: "{rundir}"
    journal-content: none
    zonefile-sync: -1
zone:
  - domain: {DOMAIN}
    file: "{zone}"
""")
    return [program("knotd"), "-c", conf]


def quorvane_argv(dnsd, zone, port, threads, has_threads_option, tcp_threads=None):
    """tcp_threads: the --tcp-threads value, or None for a build without the option."""
    argv = [dnsd, "--zone-file", zone, "--domain", DOMAIN, "--listen", f"127.0.0.1:{port}"]
    env = {}
    if has_threads_option:
        argv += ["--threads", threads]
    else:
        env["DNS_THREADS"] = threads
    if tcp_threads is not None:
        argv += ["--tcp-threads", tcp_threads]
    return argv, env


def make_targets(args, work, upstream, cpus):
    qzone = os.path.join(work, "quorvane.zone")
    mzone = os.path.join(work, f"{DOMAIN}.zone")
    write_quorvane_zone(qzone)
    write_master_zone(mzone)
    help_text = subprocess.run([args.dnsd, "--help"], capture_output=True, text=True).stdout
    has_threads = "--threads" in help_text
    has_tcp_threads = "--tcp-threads" in help_text
    n = len(cpus)
    pin = str(args.server_cpu)

    def quorvane(key, label, threads, cpuset, latency):
        port = qvhost.candidate_port()
        # The pinned column has one CPU: one TCP loop as well; the all-cores
        # column runs args.tcp_threads loops.
        tcp_threads = (args.tcp_threads if threads == "auto" else threads) \
            if has_tcp_threads else None
        argv, env = quorvane_argv(args.dnsd, qzone, port, threads, has_threads, tcp_threads)
        env["DNS_UPSTREAM"] = upstream
        server = Server(key, label, argv, port, env, cpuset, latency=latency,
                        log=os.path.join(work, f"{key}.log"))
        server.fresh = lambda: quorvane(key + "-lat", label, threads, cpuset, False)
        return server

    def peer(key, label, config, workers, cpuset):
        port = qvhost.candidate_port()
        return Server(key, label, config(work, key, port, workers, mzone), port, cpus=cpuset,
                      log=os.path.join(work, f"{key}.out"))

    def echo(key, label, threads, cpuset):
        port = qvhost.candidate_port()
        return Server(key, label, [args.echo, f"127.0.0.1:{port}", str(threads)], port,
                      cpus=cpuset, tcp=False, log=os.path.join(work, f"{key}.log"))

    targets = [quorvane("q1", "quorvane-dnsd 1 thread, pinned", "1", pin, True),
               echo("echo1", "batch echo 1 thread, pinned", 1, pin),
               peer("nsd1", "NSD server-count 1, pinned", nsd_config, 1, pin),
               peer("knot1", "Knot 1 UDP worker, pinned", knot_config, 1, pin),
               quorvane("qN", f"quorvane-dnsd auto ({n} CPUs)", "auto", None, True),
               echo("echoN", f"batch echo {n} threads", n, None),
               peer("nsdN", f"NSD server-count {n}", nsd_config, n, None),
               peer("knotN", f"Knot {n} UDP workers", knot_config, n, None)]
    only = set(args.only.split(",")) if args.only else None
    return [t for t in targets if only is None or t.key in only], (has_threads, has_tcp_threads)


# --------------------------------------------------------------------------
# Load and measurements
# --------------------------------------------------------------------------
def dnsperf(args, target, mix_file, transport, gen_cpus, edns=False):
    pinned = target.cpus is not None
    threads = args.gen_threads_pinned if pinned else args.gen_threads
    if transport == "tcp":
        # RFC 7766 reuse: eight connections, each carrying queries for the whole run.
        clients = 8
        threads = min(threads, clients)
        outstanding = args.outstanding_pinned if pinned else args.tcp_outstanding
    else:
        clients = max(args.clients_pinned if pinned else args.clients, threads)
        outstanding = args.outstanding_pinned if pinned else args.outstanding
    argv = [program("dnsperf"), "-s", "127.0.0.1", "-p", str(target.port), "-d", mix_file,
            "-l", str(args.seconds), "-c", str(clients), "-T", str(threads),
            "-q", str(outstanding), "-t", "2", "-m", transport]
    if edns:
        argv.append("-e")  # an OPT record on every query
    if pinned:
        argv = [program("taskset"), "-c", gen_cpus] + argv
    meter = CpuMeter(target)
    out = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    cpu = meter.read()
    text = out.stdout + out.stderr

    def number(pattern):
        match = re.search(pattern, text)
        return float(match.group(1)) if match else None

    qps = number(r"Queries per second:\s+([\d.]+)")
    if qps is None:
        sys.stderr.write(f"dnsperf gave no figure for {target.label} ({transport}):\n{text}\n")
    return dict(cpu, qps=qps or 0.0, sent=number(r"Queries sent:\s+(\d+)") or 0,
                answered=number(r"Queries completed:\s+(\d+)") or 0,
                lost=number(r"Queries lost:\s+(\d+)") or 0, answers=answers_seen(text),
                argv=argv)


def batch_load(args, target, mix_file, gen_cpus, edns):
    """One run of our own load generator; the same figures as dnsperf()."""
    pinned = target.cpus is not None
    threads = args.batch_threads_pinned if pinned else args.batch_threads
    in_flight = args.in_flight_pinned if pinned else args.in_flight
    argv = [args.load, "--server", f"127.0.0.1:{target.port}", "--names", mix_file,
            "--seconds", str(args.seconds), "--threads", str(threads),
            "--sockets", str(args.batch_sockets), "--in-flight", str(in_flight),
            "--timeout", str(args.batch_timeout)]
    if edns:
        argv.append("--edns")
    if pinned:
        argv = [program("taskset"), "-c", gen_cpus] + argv
    meter = CpuMeter(target)
    out = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    cpu = meter.read()
    try:
        report = json.loads(out.stdout)
    except ValueError:
        sys.stderr.write(f"batch_load gave no figure for {target.label}:\n{out.stdout}"
                         f"{out.stderr}\n")
        report = {}
    total = sum(report.get("rcodes", {}).values())
    answers = ", ".join(f"{code} {100 * n / total:.0f}%" for code, n in
                        sorted(report.get("rcodes", {}).items(), key=lambda kv: -kv[1])) + \
        f"; {report.get('mean_reply_bytes', 0):.0f} B" if total else "n/a"
    return dict(cpu, qps=report.get("qps", 0.0), sent=report.get("sent", 0),
                answered=report.get("answered", 0), lost=report.get("lost", 0),
                answers=answers, argv=argv)


def answers_seen(text):
    """Response codes and mean reply size, to show that the targets answer alike."""
    codes = re.search(r"Response codes:\s+(.*)", text)
    size = re.search(r"Average packet size:.*response (\d+)", text)
    if not codes or not size:
        return "n/a"
    shares = re.findall(r"([A-Z]+) \d+ \(([\d.]+)%\)", codes.group(1))
    return ", ".join(f"{code} {float(share):.0f}%" for code, share in shares) + \
        f"; {size.group(1)} B"


def machine_busy_seconds():
    """CPU time the whole machine spent in user and system mode (interrupts left out)."""
    with open("/proc/stat") as stat:
        fields = stat.readline().split()
    return sum(int(v) for v in fields[1:4]) / CLOCK_TICKS


def tree_cpu_seconds(pid):
    total = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime of every thread
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


def own_cpu_seconds():
    """This script and its waited-for children (dnsperf)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


class CpuMeter:
    """CPUs kept busy during one run by the server, by the load (dnsperf), and by
    everything else on the machine: the measure of how quiet the machine was."""

    def __init__(self, target):
        self.pid = target.proc.pid
        self.wall = time.monotonic()
        self.machine = machine_busy_seconds()
        self.server = tree_cpu_seconds(self.pid)
        self.own = own_cpu_seconds()

    def read(self):
        """The server's CPU-seconds in the run, and the CPUs kept busy on average by the
        server, by the load and by the rest of the machine."""
        wall = time.monotonic() - self.wall
        server = tree_cpu_seconds(self.pid) - self.server
        load = own_cpu_seconds() - self.own
        others = machine_busy_seconds() - self.machine - server - load
        return {"server_cpu_seconds": server, "server_cpus": server / wall,
                "load_cpus": load / wall, "other_cpus": max(others, 0.0) / wall}


def local_latency(port, outside, window, timeout):
    """Round trips (ms, sorted) of local queries sent one at a time for `window` seconds,
    started right after `outside` queries for names outside the zone, and the second of
    the window in which the worst one was sent; None when one got no answer within
    `timeout` s."""
    local = [(f"www.{DOMAIN}", "A"), (f"c1.{DOMAIN}", "A"), (f"nope.{DOMAIN}", "A"),
             (f"h05.{DOMAIN}", "AAAA")]
    tag = random.randrange(1 << 30)
    times = []
    worst_at = worst = 0.0
    gc.disable()  # a collection in the probe would show as the server's latency
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as waiting, \
             socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            for i in range(outside):
                name = f"o{i}.t{tag}.outside.example"
                waiting.sendto(make_query(i, name, "A"), ("127.0.0.1", port))
            probe.connect(("127.0.0.1", port))
            begin = time.monotonic()
            while time.monotonic() < begin + window:
                name, qtype = local[len(times) % len(local)]
                qid = len(times) & 0xFFFF
                sent = time.monotonic()
                if not await_reply(probe, make_query(qid, name, qtype), qid, sent + timeout):
                    return None, sent - begin
                times.append((time.monotonic() - sent) * 1000)
                if times[-1] > worst:
                    worst, worst_at = times[-1], sent - begin
    finally:
        gc.enable()
    return sorted(times), worst_at


def await_reply(sock, query, qid, deadline):
    sock.send(query)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            header = reply_header(sock.recv(4096))
        except socket.timeout:
            return False
        if header and header[0] == qid:
            return True


# --------------------------------------------------------------------------
# The table
# --------------------------------------------------------------------------
def rate(value):
    return f"{value / 1000:.0f}k" if value >= 10000 else f"{value:.0f}"


def kqps(values):
    if not values:
        return "n/a"
    return f"{rate(statistics.median(values))} ({rate(min(values))}–{rate(max(values))})"


def loss_text(runs):
    if not runs:
        return "n/a"
    lost = sum(r["lost"] for r in runs)
    sent = sum(r["sent"] for r in runs)
    return "0" if lost == 0 else f"{lost:.0f} of {sent:.0f} ({100 * lost / max(sent, 1):.3f}%)"


def latency_text(runs, timeout):
    """The worst answer over all rounds, with each round's worst and 99th percentile."""
    if not runs:
        return "n/a"
    if any(r is None for r in runs):
        return f"> {timeout * 1000:.0f} ms (no answer)"
    rounds = ", ".join(f"{r[-1]:.2f}/{r[len(r) * 99 // 100]:.2f}" for r in runs)
    return f"{max(r[-1] for r in runs):.2f} ms (rounds, worst/p99: {rounds})"


def cpus_text(runs):
    return f"{statistics.median(r['server_cpus'] for r in runs):.2f}" if runs else "n/a"


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "n/a"


def per_cpu(run):
    """Answers per second of the server's own CPU time."""
    return run["answered"] / run["server_cpu_seconds"] if run["server_cpu_seconds"] else 0.0


def udp_runs(args):
    """The UDP runs of each target, as (loader, mode) pairs: "batch"/"dnsperf", "plain"/"edns"."""
    return [(loader, mode) for loader in args.loaders for mode in args.modes]


def run_key(loader, mode):
    return f"{loader} {mode}"


def render(targets, results, args, header):
    keys = [t.key for t in targets]
    labels = {t.key: t.label for t in targets}
    lines = header + ["", "| | " + " | ".join(labels[k] for k in keys) + " |",
                      "|---|" + "---|" * len(keys)]

    def row(name, cell):
        lines.append(f"| {name} | " + " | ".join(cell(k) for k in keys) + " |")

    what = {"batch": "batch_load", "dnsperf": "dnsperf", "plain": "plain", "edns": "EDNS"}
    for loader, mode in udp_runs(args):
        kind = run_key(loader, mode)
        name = f"UDP {what[mode]}, {what[loader]}"
        row(f"**{name}: q/s per server CPU-second**",
            lambda k: kqps([per_cpu(r) for r in results[k][kind] if r["server_cpu_seconds"]]))
        row(f"{name}: q/s", lambda k: kqps([r["qps"] for r in results[k][kind]]))
        row(f"{name}: server CPUs busy", lambda k: cpus_text(results[k][kind]))
        row(f"{name}: queries lost", lambda k: loss_text(results[k][kind]))
    if args.tcp:
        row("TCP queries/s, 8 connections, dnsperf",
            lambda k: kqps([r["qps"] for r in results[k]["tcp"]]))
        row("TCP queries lost", lambda k: loss_text(results[k]["tcp"]))
    row(f"worst local answer, {args.outside} outside queries on a silent upstream",
        lambda k: latency_text(results[k]["latency"], args.latency_timeout))
    row("peak resident memory (VmHWM, summed)",
        lambda k: f"{results[k]['rss'] / 1024:.1f} MiB" if results[k]["rss"] else "n/a")
    row("resident at the end, shared pages split (Pss)",
        lambda k: f"{results[k]['pss'] / 1024:.1f} MiB" if results[k]["pss"] else "n/a")
    row("processes / threads", lambda k: results[k]["tasks"])
    row("CPUs allowed after the runs (threads)", lambda k: results[k]["allowed"])
    first = udp_runs(args)[0] if udp_runs(args) else None
    if first:
        row(f"UDP answers ({run_key(*first)}): response codes; mean reply size",
            lambda k: results[k][run_key(*first)][-1]["answers"]
            if results[k][run_key(*first)] else "n/a")

    def med(key, kind, figure):
        runs = results.get(key, {}).get(kind, [])
        values = [figure(r) for r in runs]
        return statistics.median(values) if values else 0

    lines += ["", "Ratios of medians, quorvane-dnsd to the others (target in parentheses):"]
    for loader, mode in udp_runs(args):
        kind = run_key(loader, mode)
        for figure, unit in ((per_cpu, "per server CPU-second"), (lambda r: r["qps"], "q/s")):
            q1, qn = med("q1", kind, figure), med("qN", kind, figure)
            best_n = max(med("nsdN", kind, figure), med("knotN", kind, figure))
            lines.append(
                f"- {kind}, {unit}: one thread vs batch echo {ratio(q1, med('echo1', kind, figure))}"
                f" (>= 0.95), vs NSD-1 {ratio(q1, med('nsd1', kind, figure))} (>= 1.2), "
                f"vs Knot-1 {ratio(q1, med('knot1', kind, figure))} (>= 1.1); all cores vs the "
                f"better of NSD/Knot {ratio(qn, best_n)} (>= 1.2), vs batch echo "
                f"{ratio(qn, med('echoN', kind, figure))}, vs our one thread {ratio(qn, q1)}")
    if args.tcp:
        best_tcp = max(med("nsdN", "tcp", lambda r: r["qps"]), med("knotN", "tcp", lambda r: r["qps"]))
        lines.append(f"- TCP 8 connections, q/s: all cores vs the better of NSD/Knot "
                     f"{ratio(med('qN', 'tcp', lambda r: r['qps']), best_tcp)}")
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------
def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dnsd", required=True, help="the quorvane-dnsd program")
    parser.add_argument("--echo", required=True, help="the batch_echo program")
    parser.add_argument("--load", required=True, help="the batch_load program")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5,
                        help="length of each run (dnsperf -l, batch_load --seconds)")
    parser.add_argument("--loaders", default="batch,dnsperf",
                        help="the UDP load generators, comma-separated: batch, dnsperf")
    parser.add_argument("--modes", default="plain,edns",
                        help="the UDP queries, comma-separated: plain, edns (an OPT record)")
    parser.add_argument("--no-tcp", dest="tcp", action="store_false",
                        help="leave out the TCP runs")
    parser.add_argument("--in-flight", type=int, default=1536,
                        help="batch_load --in-flight, all cores")
    # 384 in flight keep one server thread 100% busy and fit the 1 MiB
    # receive buffer that quorvane-dnsd and the batch echo ask for.
    parser.add_argument("--in-flight-pinned", type=int, default=384,
                        help="batch_load --in-flight, pinned")
    parser.add_argument("--batch-threads", type=int, default=6,
                        help="batch_load --threads, all cores")
    parser.add_argument("--batch-threads-pinned", type=int, default=4,
                        help="batch_load --threads, pinned, one CPU each")
    # Several sockets a thread: SO_REUSEPORT spreads the load over the servers'
    # sockets by the client's address and port.
    parser.add_argument("--batch-sockets", type=int, default=8,
                        help="batch_load --sockets (per thread)")
    # An answer on loopback takes microseconds: a query dropped by a full
    # receive buffer is given up soon, so that its slot goes back to the window
    # and a server that drops is still kept busy.
    parser.add_argument("--batch-timeout", type=float, default=0.2,
                        help="batch_load --timeout, seconds")
    parser.add_argument("--latency-rounds", type=int, default=3)
    parser.add_argument("--clients", type=int, default=32, help="dnsperf -c, UDP, all cores")
    parser.add_argument("--clients-pinned", type=int, default=8, help="dnsperf -c, UDP, pinned")
    parser.add_argument("--outstanding", type=int, default=400, help="dnsperf -q, UDP, all cores")
    parser.add_argument("--tcp-outstanding", type=int, default=200,
                        help="dnsperf -q, TCP, all cores")
    # A hundred queries in flight keep one thread busy and fit a default socket
    # receive buffer, so a loss there is the server's, not the load's.
    parser.add_argument("--outstanding-pinned", type=int, default=100,
                        help="dnsperf -q, pinned rows, UDP and TCP")
    parser.add_argument("--gen-threads", type=int, default=8, help="dnsperf -T, all-cores rows")
    parser.add_argument("--gen-threads-pinned", type=int, default=4,
                        help="dnsperf -T in the pinned rows, one CPU each")
    parser.add_argument("--server-cpu", type=int, default=None,
                        help="the CPU of the pinned servers (default: the second allowed)")
    parser.add_argument("--outside", type=int, default=20)
    parser.add_argument("--latency-window", type=float, default=4.0)
    parser.add_argument("--latency-timeout", type=float, default=10.0)
    parser.add_argument("--tcp-threads", default="auto",
                        help="quorvane-dnsd --tcp-threads in the all-cores column (N or auto)")
    parser.add_argument("--only",
                        help="comma-separated target keys: "
                             "q1,echo1,nsd1,knot1,qN,echoN,nsdN,knotN")
    parser.add_argument("--output", help="also write the table to this file")
    args = parser.parse_args()
    args.loaders = [x for x in args.loaders.split(",") if x]
    args.modes = [x for x in args.modes.split(",") if x]
    if not set(args.loaders) <= {"batch", "dnsperf"} or not set(args.modes) <= {"plain", "edns"}:
        parser.error("--loaders takes batch,dnsperf and --modes plain,edns")
    args.load_before = load_average()
    cpus = sorted(os.sched_getaffinity(0))
    if args.server_cpu is None:
        args.server_cpu = cpus[1] if len(cpus) > 1 else cpus[0]
    # The generator keeps off the pinned server's CPU and off the first CPU,
    # where most interrupts and stray work land.
    others = [c for c in cpus if c != args.server_cpu]
    gen = max(args.gen_threads_pinned, args.batch_threads_pinned)
    args.gen_cpus = ",".join(str(c) for c in others[1:1 + gen] or others)
    return args, cpus


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def log(text):
    print(text, file=sys.stderr, flush=True)


def measure_throughput(args, targets, mix_file, results, commands):
    """UDP and TCP runs, targets in rotation: each round starts one target later, so
    slow drifts of the machine's load spread over all targets alike."""
    for rnd in range(args.rounds):
        order = targets[rnd % len(targets):] + targets[:rnd % len(targets)]
        for target in order:
            runs = [(run_key(loader, mode), loader, mode) for loader, mode in udp_runs(args)]
            if target.tcp and args.tcp:
                runs.append(("tcp", "dnsperf", "tcp"))
            for kind, loader, mode in runs:
                if loader == "batch":
                    run = batch_load(args, target, mix_file, args.gen_cpus, mode == "edns")
                else:
                    run = dnsperf(args, target, mix_file, "tcp" if mode == "tcp" else "udp",
                                  args.gen_cpus, mode == "edns")
                results[target.key][kind].append(run)
                commands.setdefault((target.key, kind), run["argv"])
                log(f"round {rnd + 1}/{args.rounds} {target.label} {kind}: "
                    f"{run['qps']:.0f} q/s, {per_cpu(run):.0f} per server CPU-second, lost "
                    f"{run['lost']:.0f}, server {run['server_cpus']:.2f} CPUs, load "
                    f"{run['load_cpus']:.2f}, others {run['other_cpus']:.2f}")


def measure_latency(args, targets, results, started):
    """A fresh server for each latency round: a runtime that forwards inline may
    still be waiting on the silent upstream long after the probe gave up."""
    for rnd in range(args.latency_rounds):
        for target in (t for t in targets if t.latency):
            fresh = target.fresh()
            started.append(fresh)
            fresh.start()
            try:
                times, worst_at = local_latency(fresh.port, args.outside,
                                                args.latency_window, args.latency_timeout)
            finally:
                fresh.stop()
            results[target.key]["latency"].append(times)
            shown = "no answer" if times is None else \
                f"worst {times[-1]:.2f} ms at {worst_at:.2f} s, of {len(times)} answers"
            log(f"round {rnd + 1}/{args.latency_rounds} {target.label} latency: {shown}")


def check_answers(targets):
    """Every real server must give the whole chain: four CNAMEs and the A record."""
    for target in targets:
        header = ask(target.port, f"c1.{DOMAIN}", "A")
        if not target.key.startswith("echo") and (header is None or header[2] != 5):
            log(f"warning: {target.label} gave (id, rcode, ancount) {header} for the CNAME chain")


def record_memory(targets, results):
    for target in targets:
        procs, threads = target.tasks()
        results[target.key]["tasks"] = f"{procs} / {threads}"
        results[target.key]["rss"] = target.peak_rss_kib()
        results[target.key]["pss"] = target.pss_kib()
        results[target.key]["allowed"] = target.allowed_cpus()


def describe(args, cpus, upstream, options_known, results):
    others = [run["other_cpus"] for result in results.values()
              for runs in result.values() if isinstance(runs, list)
              for run in runs if isinstance(run, dict)]
    quiet = (f"Other work on the machine during the runs (neither server nor load): median "
             f"{statistics.median(others):.1f} CPUs, most {max(others):.1f} CPUs."
             if others else "")
    commit = subprocess.run([program("git"), "-C", HERE, "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    has_threads, has_tcp_threads = options_known
    threads_how = "--threads" if has_threads else "DNS_THREADS (no --threads option yet)"
    if has_tcp_threads:
        threads_how += (f" and --tcp-threads (1 pinned, {args.tcp_threads} on all cores)")
    else:
        threads_how += " (one TCP thread: no --tcp-threads option yet)"
    latency = (f"Latency: {args.latency_rounds} rounds, each on a fresh server: {args.outside} "
               f"outside names sent, then local names one at a time for {args.latency_window} s."
               if upstream != NO_UPSTREAM else "Latency: left out (a silent upstream needs root).")
    return [f"# quorvane-dns serving benchmark, {time.strftime('%Y-%m-%d %H:%M %Z')}",
            "",
            f"commit {commit}; {len(cpus)} CPUs; load average (1, 5, 15 min) before the run "
            f"{args.load_before}, after {load_average()}. {quiet}",
            f"Zone {DOMAIN}: {len(zone_records())} records with a 4-CNAME chain; "
            f"query mix of {len(query_mix())} names (A, AAAA, CNAME chains, NXDOMAIN, NODATA), "
            f"sent plain and with an OPT record (EDNS: batch_load payload 1232, dnsperf -e).",
            f"Rounds in rotation: {args.rounds}, {args.seconds} s a run. Pinned columns: the "
            f"server's every thread on CPU {args.server_cpu} (taskset -c at start, taskset -a -p "
            f"once it answers), the load on CPUs {args.gen_cpus}: batch_load --threads "
            f"{args.batch_threads_pinned} --sockets {args.batch_sockets} --in-flight "
            f"{args.in_flight_pinned} --timeout {args.batch_timeout}; dnsperf -T {args.gen_threads_pinned} -c "
            f"{args.clients_pinned} -q {args.outstanding_pinned}. All cores, nothing pinned: "
            f"batch_load --threads {args.batch_threads} --sockets {args.batch_sockets} "
            f"--in-flight {args.in_flight}; dnsperf -T {args.gen_threads} -c {args.clients} "
            f"-q {args.outstanding}, TCP -c 8 -q {args.tcp_outstanding}; dnsperf -t 2.",
            "Per server CPU-second: the answers of a run over the server's own CPU time in it "
            "(utime + stime of all its processes and threads, /proc/PID/stat, before and after).",
            latency,
            f"quorvane-dnsd threads set with {threads_how}; DNS_UPSTREAM={upstream}.",
            "Memory: VmHWM summed over the server's processes (NSD forks one per server)."]


def command_list(targets, commands):
    """The exact commands of the first round (temporary paths and ports as they were)."""
    lines = ["", "Commands (first round; temporary directories and ports as they were):", ""]
    for target in targets:
        lines.append(f"- {target.label}: `{' '.join(target.command())}`")
        for (key, kind), argv in commands.items():
            if key == target.key:
                lines.append(f"  - {kind}: `{' '.join(argv)}`")
    return "\n".join(lines) + "\n"


# Where outside names go without root: nothing listens there, so they fail at once.
NO_UPSTREAM = "127.0.0.254"


def main():
    args, cpus = parse_args()
    work = tempfile.mkdtemp(prefix="qv-bench-")
    silent = None
    started = []
    try:
        # Only root can listen on port 53, where the engine sends outside names.
        silent = start_silent_upstream(work) if os.geteuid() == 0 else None
        upstream = silent[1] if silent else NO_UPSTREAM
        mix_file = os.path.join(work, "mix.txt")
        with open(mix_file, "w") as out:
            out.writelines(f"{name} {qtype}\n" for name, qtype in query_mix())
        targets, options_known = make_targets(args, work, upstream, cpus)
        results = {t.key: dict({run_key(*kind): [] for kind in udp_runs(args)}, tcp=[],
                               latency=[], rss=0, pss=0, tasks="n/a", allowed="n/a")
                   for t in targets}
        commands = {}
        for target in targets:
            started.append(target)
            target.start()
        check_answers(targets)
        measure_throughput(args, targets, mix_file, results, commands)
        record_memory(targets, results)
        for target in targets:
            target.stop()
        if silent:
            measure_latency(args, targets, results, started)
    finally:
        for server in started:
            server.stop()
        if silent:
            silent[0].terminate()
            silent[0].wait()
        if os.environ.get("QV_BENCH_KEEP"):
            log(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    table = render(targets, results, args, describe(args, cpus, upstream, options_known, results))
    table += command_list(targets, commands)
    sys.stdout.write(table)
    if args.output:
        with open(args.output, "w") as out:
            out.write(table)


if __name__ == "__main__":
    main()
