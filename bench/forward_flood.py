#!/usr/bin/env python3
"""Legitimate forwarded queries against quorvane-dnsd while one address floods junk.

For each row, a flooder on 127.0.9.1 sends queries for names the upstream never answers at
the row's rate, and a client on 127.0.0.1 sends queries for names the upstream does answer
(each name new, so each is a forward), 50 a second, for --seconds. The share of legitimate
queries answered (NOERROR with the upstream's address, within 3.5 s) is reported, with the
answer times. The upstream is the fake resolver of the system tests on 127.0.0.x port 53
(mode "silent-junk"), so this needs root. Everything stays on loopback.

Usage: sudo bench/forward_flood.py [--build build/release] [--seconds 10] [--rates 0,1000,3000]
"""
import argparse
import multiprocessing
import os
import pathlib
import random
import select
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "bindings" / "python"))  # for qvhost
import dns.message  # noqa: E402
import dns.rcode  # noqa: E402

import fakedns  # noqa: E402
import qvhost  # noqa: E402

LEGIT_PER_SECOND = 50
ANSWER_WITHIN = 3.5


def start_daemon(build, tmp, upstream):
    port = qvhost.candidate_port()
    env = dict(os.environ, DNS_UPSTREAM=upstream, DNS_LISTEN=f"127.0.0.1:{port}", TMPDIR=tmp)
    for name in ("DNS_ZONE_FILE", "DNS_DOMAIN"):
        env.pop(name, None)
    proc = subprocess.Popen([str(ROOT / build / "bin" / "quorvane-dnsd"), "--threads", "2"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    query = dns.message.make_query("www.home.arpa", "A").to_wire()
    deadline = time.monotonic() + 10
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        while time.monotonic() < deadline:
            s.sendto(query, ("127.0.0.1", port))
            try:
                s.recv(4096)
                return proc, port
            except socket.timeout:
                pass
    proc.kill()
    raise SystemExit("quorvane-dnsd did not start: " + proc.stderr.read())


def flood(port, per_second, stop, sent):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.9.1", 0))
        s.setblocking(False)
        sent.value = qvhost.send_paced(s, port, per_second, stop, lambda i: f"junk{i}.flood.test")


def legitimate(port, seconds):
    """(answer times, unanswered) for LEGIT_PER_SECOND new forwarded names a second."""
    pending, times = {}, []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        start, i = time.monotonic(), 0
        end = start + seconds
        while time.monotonic() < end or pending:
            now = time.monotonic()
            if now < end and i < (now - start) * LEGIT_PER_SECOND:
                query = dns.message.make_query(f"legit{i}.{random.randint(0, 1 << 30)}.test", "A")
                pending[query.id] = now
                s.sendto(query.to_wire(), ("127.0.0.1", port))
                i += 1
            for qid, at in list(pending.items()):
                if now - at > ANSWER_WITHIN:
                    del pending[qid]
            ready, _, _ = select.select([s], [], [], 0.005)
            if ready:
                reply = dns.message.from_wire(s.recv(4096))
                at = pending.pop(reply.id, None)
                if at is not None and reply.rcode() == dns.rcode.NOERROR and reply.answer:
                    times.append(time.monotonic() - at)
        return times, i - len(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rates", default="0,1000,3000")
    args = ap.parse_args()
    print("| junk q/s from one address | junk sent | legitimate forwarded queries | answered "
          "| median | 99th pct | worst |")
    print("|---|---|---|---|---|---|---|")
    for rate in (int(r) for r in args.rates.split(",")):
        upstream = fakedns.FakeUpstream("silent-junk")
        try:
            with tempfile.TemporaryDirectory() as tmp:
                proc, port = start_daemon(args.build, tmp, upstream.address)
                stop, sent = multiprocessing.Event(), multiprocessing.Value("l", 0)
                flooder = multiprocessing.Process(target=flood, args=(port, rate, stop, sent))
                try:
                    if rate:
                        flooder.start()
                        time.sleep(1.0)  # the junk holds its share of the slots by now
                    times, lost = legitimate(port, args.seconds)
                finally:
                    stop.set()
                    if rate:
                        flooder.join(10)
                    proc.terminate()
                    proc.wait(timeout=10)
        finally:
            upstream.close()
        total = len(times) + lost
        ordered = sorted(times) or [0.0]
        pct = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
        print(f"| {rate} | {sent.value} | {total} | {len(times) / max(total, 1) * 100:.1f}% "
              f"| {ordered[len(ordered) // 2] * 1000:.2f} ms | {pct * 1000:.2f} ms "
              f"| {ordered[-1] * 1000:.2f} ms |", flush=True)


if __name__ == "__main__":
    main()
