#!/usr/bin/env python3
"""The cost of the HTTP endpoint on serving: quorvane-dnsd without --http-listen, and with
it while a scraper reads /metrics, /api/stats and /api/log every second (as Prometheus and
an open status page do), in alternating rounds under the batch load generator. Prints a
Markdown table of the UDP queries per second of each round and their medians.

Usage: bench/endpoint_cost.py --dnsd build/release/bin/quorvane-dnsd
                              --load build/release/bin/batch_load [--rounds 5] [--seconds 8]
                              [--baseline OTHER-quorvane-dnsd]
Everything stays on loopback; the upstream is a 127.0.0.x address where nothing listens.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python"))  # for qvhost
import qvhost  # noqa: E402
from programs import program  # noqa: E402

NAMES = "www.home.arpa A\nnas.home.arpa A\nprinter.home.arpa A\nwww.home.arpa AAAA\n" \
        "media.home.arpa A\n"


def scrape(base, stop):
    while not stop.wait(1.0):
        for path in ("/metrics", "/api/stats", "/api/log"):
            with urllib.request.urlopen(base + path, timeout=10) as r:
                r.read()


def one_round(args, dnsd, endpoint, names, tmp):
    port = qvhost.candidate_port()
    cmd = [program("taskset"), "-c", args.server_cpus, dnsd, "--listen", f"127.0.0.1:{port}",
           "--threads", str(args.threads), "--tcp-threads", "1"]
    http = None
    if endpoint:
        http = qvhost.candidate_port()
        cmd += ["--http-listen", f"127.0.0.1:{http}"]
    proc = subprocess.Popen(cmd, env=qvhost.child_env(DNS_UPSTREAM="127.0.0.254", TMPDIR=tmp),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:  # ready once the banner's hint is out
        if line.startswith("try:"):
            break
    stop = threading.Event()
    scraper = None
    if endpoint:
        scraper = threading.Thread(target=scrape, args=(f"http://127.0.0.1:{http}", stop))
        scraper.start()
    try:
        done = subprocess.run([program("taskset"), "-c", args.load_cpus, args.load, "--server",
                               f"127.0.0.1:{port}", "--names", names, "--seconds",
                               str(args.seconds), "--threads", "3"],
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout)["qps"]
    finally:
        stop.set()
        if scraper:
            scraper.join()
        proc.terminate()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dnsd", required=True)
    ap.add_argument("--load", required=True)
    ap.add_argument("--baseline", help="another quorvane-dnsd, run without the endpoint")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--server-cpus", default="0-1")
    ap.add_argument("--load-cpus", default="2-4")
    args = ap.parse_args()
    kinds = [("endpoint off", args.dnsd, False), ("endpoint on, scraped 1/s", args.dnsd, True)]
    if args.baseline:
        kinds.insert(0, ("baseline, no endpoint", args.baseline, False))
    results = {k[0]: [] for k in kinds}
    with tempfile.TemporaryDirectory() as tmp:
        names = os.path.join(tmp, "names.txt")
        with open(names, "w") as f:
            f.write(NAMES)
        for _ in range(args.rounds):
            for label, dnsd, endpoint in kinds:
                results[label].append(one_round(args, dnsd, endpoint, names, tmp))
    print("| run | q/s per round | median q/s |")
    print("| --- | --- | --- |")
    for label, qps in results.items():
        print(f"| {label} | {', '.join(str(q) for q in qps)} | {statistics.median(qps):.0f} |")


if __name__ == "__main__":
    main()
