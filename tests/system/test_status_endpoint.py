"""quorvane-dnsd's HTTP endpoint (--http-listen): /metrics passes promtool's check and
matches dns_server_metrics; bad, oversized, slow and non-GET requests get their status or
are closed while others are served; a real Prometheus scrapes the daemon and sees the
query rate; the status page in headless Chromium shows the zone, and after a burst of
queries its chart and last-queries list, with no request leaving loopback and no console
error (a screenshot is kept); the journal priority prefixes on standard error."""
import base64
import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import dns.rcode
import pytest

import cdp
import programs
import qvhost
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

TIMEOUT = 120


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Endpoint:
    """A daemon with its HTTP endpoint on a free loopback port."""

    def __init__(self, tmp_path, daemons, args=(), env=None):
        self.http_port = free_tcp_port()
        self.daemon = Daemon(tmp_path, args=[*args, "--http-listen",
                                             f"127.0.0.1:{self.http_port}"], env=env)
        daemons.append(self.daemon)
        self.daemon.next_line("status page and metrics on")
        self.base = f"http://127.0.0.1:{self.http_port}"

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=30) as r:
            return r.status, r.headers, r.read().decode()


def raw_request(port, data, timeout=30):
    """Sends data, returns all the server sent before it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return got.decode(errors="replace")


def metric_values(text):
    """{sample name with labels: value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def test_metrics_pass_promtool_and_count_the_queries(tmp_path, daemons):
    e = Endpoint(tmp_path, daemons)
    port = e.daemon.port
    for _ in range(3):
        assert qvhost.udp(port, "www.home.arpa").rcode() == dns.rcode.NOERROR
    assert qvhost.tcp(port, "nope.home.arpa").rcode() == dns.rcode.NXDOMAIN
    status, headers, text = e.get("/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    lint = subprocess.run([programs.program("promtool"), "check", "metrics"], input=text,
                          env=qvhost.child_env(),
                          capture_output=True, text=True, timeout=60)
    assert lint.returncode == 0 and lint.stdout == "" and lint.stderr == "", lint
    values = metric_values(text)
    assert values["quorvane_dns_queries_total"] == 4
    assert values['quorvane_dns_answers_total{source="zone"}'] == 4
    assert values["quorvane_dns_nxdomain_total"] == 1
    assert values["quorvane_dns_zone_records"] == 7
    assert values["quorvane_dns_up"] == 1
    version = json.loads(e.get("/api/stats")[2])["counters"]["version"]
    assert values[f'quorvane_dns_build_info{{version="{version}"}}'] == 1
    for name in values:
        assert name.startswith("quorvane_dns_")

    # The JSON of the page: stats with dns_server_stats' fields first, the zone, the log.
    stats = json.loads(e.get("/api/stats")[2])
    assert list(stats["counters"])[:5] == ["queries_total", "queries_local", "queries_forwarded",
                                           "nxdomain", "uptime_seconds"]
    assert stats["counters"]["queries_total"] == 4
    assert stats["upstreams"] == [{"address": "127.0.0.254", "port": 53, "state": "configured"}]
    zone = json.loads(e.get("/api/zone")[2])
    assert {"name": "www", "type": "A", "value": "192.0.2.10", "internal": "192.168.1.10",
            "ttl": 300} in zone
    log = json.loads(e.get("/api/log")[2])
    assert [q["name"] for q in log] == ["www.home.arpa"] * 3

    # SIGUSR1 prints the same counters.
    e.daemon.proc.send_signal(signal.SIGUSR1)
    line = e.daemon.next_line("statistics")
    assert json.loads(line.split("statistics ", 1)[1])["queries_total"] == 4
    assert e.daemon.stop()[0] == 0


BAD_REQUESTS = [
    ("post", b"POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
    ("head", b"HEAD / HTTP/1.1\r\n\r\n", "405"),
    ("garbage", b"hello\r\n\r\n", "400"),
    ("no slash", b"GET metrics HTTP/1.1\r\n\r\n", "400"),
    ("header without colon", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", "400"),
    ("http/2", b"GET / HTTP/2.0\r\n\r\n", "505"),
    ("long target", b"GET /" + b"a" * 300 + b" HTTP/1.1\r\n\r\n", "414"),
    ("huge head", b"GET / HTTP/1.1\r\nX: " + b"a" * 5000 + b"\r\n\r\n", "431"),
    ("unknown path", b"GET /zone/edit HTTP/1.1\r\n\r\n", "404"),
    ("query string", b"GET /api/stats?x=1 HTTP/1.0\r\n\r\n", "200"),
]


def test_bad_and_slow_requests(tmp_path, daemons):
    e = Endpoint(tmp_path, daemons)
    for what, data, status in BAD_REQUESTS:
        reply = raw_request(e.http_port, data)
        assert reply.startswith(f"HTTP/1.1 {status} "), (what, reply[:80])
    # Silent clients fill every slot; the endpoint closes them after its time-out and
    # serves the next request, and the DNS side never waits for it.
    idle = [socket.create_connection(("127.0.0.1", e.http_port), timeout=30) for _ in range(12)]
    assert qvhost.udp(e.daemon.port, "www.home.arpa").rcode() == dns.rcode.NOERROR
    start = time.monotonic()
    for s in idle:
        assert s.recv(1) == b""  # closed by the endpoint, or refused for lack of a slot
        s.close()
    assert time.monotonic() - start < TIMEOUT
    assert e.get("/metrics")[0] == 200
    assert e.daemon.stop()[0] == 0


def test_endpoint_refuses_a_bad_address_and_a_taken_port(tmp_path, daemons):
    dnsd = os.environ["QV_DNSD"]
    env = qvhost.child_env(DNS_UPSTREAM="127.0.0.254", TMPDIR=tmp_path,
                           DNS_LISTEN=f"127.0.0.1:{qvhost.candidate_port()}")
    for bad in ("127.0.0.1", "localhost:8053", "127.0.0.1:0", ":8053"):
        done = subprocess.run([dnsd, "--http-listen", bad], env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 2 and "bad HTTP listen address" in done.stderr, (bad, done)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        done = subprocess.run(
            [dnsd], env={**env, "DNS_HTTP_LISTEN": f"127.0.0.1:{taken.getsockname()[1]}"},
            capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "cannot serve HTTP on" in done.stderr, done


def test_journal_priorities(tmp_path, daemons):
    """With standard error the stream JOURNAL_STREAM names, each line has its priority."""
    zone = tmp_path / "z.conf"
    zone.write_text("www A 192.0.2.1\nbad line here\n")
    err = tmp_path / "err.log"
    with open(err, "w") as sink:
        st = os.fstat(sink.fileno())
        env = qvhost.child_env(DNS_UPSTREAM="127.0.0.254", TMPDIR=tmp_path,
                               DNS_LISTEN=f"127.0.0.1:{qvhost.candidate_port()}",
                               JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        proc = subprocess.Popen([os.environ["QV_DNSD"], "--zone-file", str(zone)], env=env,
                                stdout=subprocess.DEVNULL, stderr=sink)
        deadline = time.monotonic() + TIMEOUT
        while "stop:" not in err.read_text():
            assert proc.poll() is None and time.monotonic() < deadline, err.read_text()
            time.sleep(0.05)
        proc.terminate()
        assert proc.wait(timeout=60) == 0
    ours = [line for line in err.read_text().splitlines() if "quorvane-dnsd:" in line]
    assert any(line.startswith("<4>quorvane-dnsd: warning: ") for line in ours), ours
    assert any(line.startswith("<6>quorvane-dnsd: listening on") for line in ours), ours
    assert all(line[:3] in ("<3>", "<4>", "<6>") for line in ours), ours
    # Elsewhere (a redirection inside the unit) the variable is left alone: no prefix.
    done = subprocess.run([os.environ["QV_DNSD"], "--http-listen", "x"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.stderr.startswith("quorvane-dnsd: bad HTTP listen address")


def keep_querying(port, stop):
    while not stop.is_set():
        qvhost.udp(port, "www.home.arpa")
        time.sleep(0.02)


def test_prometheus_scrapes_the_query_rate(tmp_path, daemons):
    e = Endpoint(tmp_path, daemons)
    prom_port = free_tcp_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: quorvane\n"
        f"    static_configs:\n      - targets: ['127.0.0.1:{e.http_port}']\n")
    log = open(tmp_path / "prometheus.log", "w")
    prom = subprocess.Popen(
        [programs.program("prometheus"), f"--config.file={config}",
         f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{prom_port}"],
        stdout=log, stderr=log, cwd=tmp_path, env=qvhost.child_env())
    stop = threading.Event()
    load = threading.Thread(target=keep_querying, args=(e.daemon.port, stop))
    load.start()
    try:
        query = urllib.parse.quote("rate(quorvane_dns_queries_total[1m])")
        deadline = time.monotonic() + TIMEOUT
        rate = 0.0
        while rate <= 0:
            assert prom.poll() is None, (tmp_path / "prometheus.log").read_text()
            assert time.monotonic() < deadline, (tmp_path / "prometheus.log").read_text()
            time.sleep(0.5)
            try:
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{prom_port}/api/v1/query?query={query}",
                        timeout=30) as r:
                    answer = json.load(r)
            except OSError:
                continue  # not listening yet
            for series in answer["data"]["result"]:
                rate = max(rate, float(series["value"][1]))
        assert rate > 0
    finally:
        stop.set()
        load.join()
        prom.terminate()
        prom.wait(timeout=60)
        log.close()
    assert e.daemon.stop()[0] == 0


def artefact_dir(tmp_path):
    where = pathlib.Path(os.environ.get("QV_ARTEFACT_DIR", tmp_path))
    where.mkdir(parents=True, exist_ok=True)
    return where


def test_status_page_in_chromium(tmp_path, daemons):
    e = Endpoint(tmp_path, daemons)
    browser = cdp.Browser(tmp_path / "profile")
    try:
        page = browser.page()
        for domain in ("Network", "Runtime", "Log", "Page"):
            page.call(f"{domain}.enable")
        page.call("Page.navigate", url=e.base + "/")
        # The zone's names, split horizon marked.
        page.wait_for("document.querySelectorAll('#zone tbody tr').length === 7")
        zone_text = page.evaluate("document.getElementById('zone').innerText")
        for name in ("www", "nas", "printer", "media"):
            assert name in zone_text
        assert page.evaluate("document.querySelectorAll('#zone td.split').length") >= 3
        page.wait_for("Number(document.getElementById('chart').dataset.samples) >= 2")
        before = page.evaluate("Number(document.getElementById('chart').dataset.samples)")

        for _ in range(100):
            qvhost.udp(e.daemon.port, "www.home.arpa")
        for i in range(20):
            qvhost.udp(e.daemon.port, f"burst{i}.home.arpa")
        page.wait_for("Number(document.getElementById('chart').dataset.peak) >= 20")
        page.wait_for("document.getElementById('queries').innerText.includes('burst19.home.arpa')")
        assert page.evaluate("Number(document.getElementById('chart').dataset.samples)") > before
        assert "nxdomain" in page.evaluate("document.getElementById('queries').innerText")

        shot = page.call("Page.captureScreenshot", format="png")
        (artefact_dir(tmp_path) / "status-page.png").write_bytes(base64.b64decode(shot["data"]))

        page.evaluate("1")  # collects the events that came meanwhile
        urls = [ev["params"]["request"]["url"] for ev in page.events
                if ev["method"] == "Network.requestWillBeSent"]
        assert urls, "the page made no request"
        for url in urls:
            host = urllib.parse.urlsplit(url).hostname
            assert url.startswith("data:") or host == "127.0.0.1", url
        errors = [ev for ev in page.events
                  if ev["method"] == "Runtime.exceptionThrown"
                  or (ev["method"] == "Runtime.consoleAPICalled"
                      and ev["params"]["type"] in ("error", "warning", "assert"))
                  or (ev["method"] == "Log.entryAdded"
                      and ev["params"]["entry"]["level"] in ("error", "warning"))]
        assert errors == []
        page.close()
    finally:
        browser.stop()
    assert e.daemon.stop()[0] == 0
