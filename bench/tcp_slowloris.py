#!/usr/bin/env python3
"""Legitimate TCP queries against quorvane-dnsd under slow-loris connections.

For each row, slow connections from many loopback source addresses (127.0.x.y, at most 8
per address, the server's limit) each send one byte of a query and wait; when the server
closes one at the query time limit (5 s) it is opened again at once. Meanwhile a client on
127.0.0.1 sends legitimate TCP queries, each on a new connection, for --seconds, and the
share answered within 1 s is reported. Everything stays on loopback; the server has no
upstream (DNS_UPSTREAM points at 127.0.0.9, where nothing listens) and answers its bundled
zone.

Usage: bench/tcp_slowloris.py [--build build/release] [--seconds 12] [--rows 64x1,64x8,125x8,250x8]
                              [--tcp-threads N|auto]
A row AxP is A source addresses with P connections each; --tcp-threads is passed to
quorvane-dnsd (its default when left out).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "bindings" / "python"))  # for qvhost
import slowloris  # noqa: E402
import qvhost  # noqa: E402


def start_daemon(build, tmp, tcp_threads):
    port = qvhost.candidate_port()
    env = dict(os.environ, DNS_UPSTREAM="127.0.0.9", DNS_LISTEN=f"127.0.0.1:{port}", TMPDIR=tmp)
    for name in ("DNS_ZONE_FILE", "DNS_DOMAIN"):
        env.pop(name, None)
    argv = [str(ROOT / build / "bin" / "quorvane-dnsd"), "--threads", "2"]
    if tcp_threads:
        argv += ["--tcp-threads", tcp_threads]
    proc = subprocess.Popen(argv,
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if slowloris.tcp_query_time(port, timeout=0.5) is not None:
            return proc, port
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("quorvane-dnsd did not start: " + proc.stderr.read())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--rows", default="64x1,64x8,125x8,250x8")
    ap.add_argument("--tcp-threads", help="quorvane-dnsd --tcp-threads (N or auto)")
    args = ap.parse_args()
    slowloris.raise_descriptor_limit()
    print("| slow connections | addresses x each | legitimate TCP queries | within 1 s | failed "
          "| median | 99th pct | worst | closed by the server |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in args.rows.split(","):
        addresses, each = (int(x) for x in row.split("x"))
        with tempfile.TemporaryDirectory() as tmp:
            proc, port = start_daemon(args.build, tmp, args.tcp_threads)
            try:
                loris = slowloris.Loris(port, addresses, each)
                try:
                    ready = loris.wait_ready()
                    times, failures = slowloris.legitimate_tcp(port, args.seconds)
                finally:
                    opened, reopened, failed_opens = loris.finish()
            finally:
                proc.terminate()
                proc.wait(timeout=10)
        share, _ = slowloris.summary(times, failures)
        ordered = sorted(times) or [0.0]
        pct = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
        note = "" if ready else " (not all opened)"
        print(f"| {addresses * each}{note} | {addresses} x {each} | {len(times) + failures} "
              f"| {share * 100:.1f}% | {failures} | {ordered[len(ordered) // 2] * 1000:.2f} ms "
              f"| {pct * 1000:.2f} ms | {ordered[-1] * 1000:.2f} ms | {reopened} |", flush=True)


if __name__ == "__main__":
    main()
