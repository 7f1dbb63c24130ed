#!/usr/bin/env python3
"""Amplification with spoofed sources, without and with response-rate limiting.

For each attack (a forwarded answer of about 1,100 bytes, a CNAME chain, ANY at the apex)
quorvane-dnsd runs twice: --rate-limit 0 (no limit: the server as it was), then the
default limit (200 replies a second, slip 2). Both times with --rate-limit-loopback on, so
that loopback sources stand for outside ones. The "victim" is 16 sockets on 127.0.5.1-16
(one /24): the attacker's spoofed queries carry their addresses, so every reply lands
there. The victim's sockets send the queries themselves (on loopback a source cannot be
forged), --rate a second for --seconds, and count what comes back: bytes a second, full
replies, slipped replies (TC set, the question only). Meanwhile a legitimate client on
127.0.9.1 (another /24) asks the same question 50 times a second, each waiting up to 2 s,
and its answered share is reported. The upstream is the scripted resolver of the system
tests on 127.0.0.x port 53 (so this needs root). Everything stays on loopback.

Usage: sudo bench/rrl_amplification.py [--build build/release] [--seconds 5] [--rate 4000]
"""
import argparse
import multiprocessing
import os
import pathlib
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
import dns.rrset  # noqa: E402

import fakedns  # noqa: E402
import qvhost  # noqa: E402

DOMAIN = "home.arpa"
VICTIMS = [f"127.0.5.{i}" for i in range(1, 17)]
LEGIT = "127.0.9.1"
LEGIT_PER_SECOND = 50

# Only A, AAAA and CNAME are served: ANY at the apex gives its 12 addresses; the chain of
# 7 links (the most followed) starts at a short name and runs through names of 60 bytes.
def link(i):
    return f"link{i}-" + "x" * 48


ZONE = "\n".join(
    ["# amplification bench zone"]
    + [f"@ A 192.0.2.{i}" for i in range(1, 9)]
    + [f"@ AAAA 2001:db8::{i}" for i in range(1, 5)]
    + [f"c1 CNAME {link(2)}.{DOMAIN}."]
    + [f"{link(i)} CNAME {link(i + 1)}.{DOMAIN}." for i in range(2, 8)]
    + [f"{link(8)} A 192.0.2.99", ""])

ATTACKS = [
    ("forwarded answer", "big.fwd.test", "TXT"),
    ("CNAME chain", f"c1.{DOMAIN}", "A"),
    ("ANY", DOMAIN, "ANY"),
]


def upstream_reply(query, transport):
    """About 1,100 bytes of TXT for any TXT question, as an open resolver would hand out."""
    reply = dns.message.make_response(query, recursion_available=True)
    q = query.question[0]
    texts = " ".join('"' + ("%03d" % i) * 60 + '"' for i in range(6))
    reply.answer.append(dns.rrset.from_text(q.name, 300, "IN", "TXT", texts))
    return reply


def query_wire(name, rdtype):
    return dns.message.make_query(name, rdtype, use_edns=0, payload=4096).to_wire()


def start_daemon(build, tmp, upstream, rate_limit):
    zone = pathlib.Path(tmp) / "zone.conf"
    zone.write_text(ZONE)
    port = qvhost.candidate_port()
    env = dict(os.environ, DNS_UPSTREAM=upstream, TMPDIR=tmp)
    for name in ("DNS_ZONE_FILE", "DNS_DOMAIN", "DNS_RATE_LIMIT", "DNS_RATE_LIMIT_SLIP"):
        env.pop(name, None)
    args = [str(ROOT / build / "bin" / "quorvane-dnsd"), "--threads", "2", "--zone-file",
            str(zone), "--domain", DOMAIN, "--listen", f"127.0.0.1:{port}",
            "--rate-limit-loopback", "on"]
    if rate_limit is not None:
        args += ["--rate-limit", str(rate_limit)]
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    probe = query_wire(f"www.{DOMAIN}", "A")
    deadline = time.monotonic() + 10
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))  # loopback/24 of the server: warms nothing the attack uses
        s.settimeout(0.3)
        while time.monotonic() < deadline:
            s.sendto(probe, ("127.0.0.1", port))
            try:
                s.recv(4096)
                return proc, port
            except socket.timeout:
                pass
    proc.kill()
    raise SystemExit("quorvane-dnsd did not start: " + proc.stderr.read())


def drain(sockets, tally):
    for s in sockets:
        try:
            while True:
                data = s.recv(65535)
                tally["bytes"] += len(data)
                if len(data) >= 4 and data[2] & 0x02:
                    tally["slipped"] += 1
                else:
                    tally["full"] += 1
        except BlockingIOError:
            pass


def attack(port, wire, per_second, seconds, out):
    sockets = []
    for address in VICTIMS:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        sockets.append(s)
    tally = {"bytes": 0, "full": 0, "slipped": 0, "sent": 0}
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for _ in range(16):
            sockets[tally["sent"] % len(sockets)].sendto(wire, ("127.0.0.1", port))
            tally["sent"] += 1
        drain(sockets, tally)
        ahead = tally["sent"] / per_second - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    elapsed = time.monotonic() - start
    end = time.monotonic() + 1.0  # the last replies
    while time.monotonic() < end:
        drain(sockets, tally)
        time.sleep(0.01)
    tally["elapsed"] = elapsed
    out.update(tally)


def legitimate(port, wire, seconds, out):
    asked = answered = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LEGIT, 0))
        s.settimeout(2.0)
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            asked += 1
            s.sendto(wire, ("127.0.0.1", port))
            try:
                data = s.recv(65535)
                if data[:2] == wire[:2] and not data[2] & 0x02 and data[3] & 0x0F == 0:
                    answered += 1
            except socket.timeout:
                pass
            ahead = asked / LEGIT_PER_SECOND - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    out.update(asked=asked, answered=answered)


def run(build, upstream, label, name, rdtype, rate_limit, per_second, seconds):
    wire = query_wire(name, rdtype)
    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start_daemon(build, tmp, upstream, rate_limit)
        try:
            # One reply as the victim would get it, and the cache filled for a forward.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                s.settimeout(5)
                s.sendto(wire, ("127.0.0.1", port))
                reply_size = len(s.recv(65535))
            manager = multiprocessing.Manager()
            flood, legit = manager.dict(), manager.dict()
            workers = [multiprocessing.Process(target=attack,
                                               args=(port, wire, per_second, seconds, flood)),
                       multiprocessing.Process(target=legitimate,
                                               args=(port, wire, seconds, legit))]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    elapsed = flood["elapsed"]
    return {"attack": label, "limit": "off" if rate_limit == 0 else "200/s slip 2",
            "query": len(wire), "reply": reply_size, "sent": flood["sent"],
            "full": flood["full"], "slipped": flood["slipped"],
            "victim_Bps": flood["bytes"] / elapsed,
            "attacker_Bps": flood["sent"] * len(wire) / elapsed,
            "legit": f"{legit['answered']}/{legit['asked']}"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rate", type=int, default=4000, help="spoofed queries a second")
    args = parser.parse_args()
    if not fakedns.can_bind_port_53():
        raise SystemExit("needs root: the upstream listens on 127.0.0.x port 53")
    upstream = fakedns.ScriptedUpstream(upstream_reply)
    rows = []
    try:
        for label, name, rdtype in ATTACKS:
            for rate_limit in (0, None):
                rows.append(run(args.build, upstream.address, label, name, rdtype, rate_limit,
                                args.rate, args.seconds))
    finally:
        upstream.close()
    print("| attack | rate limit | query → reply bytes | spoofed queries sent | full replies "
          "| slipped (TC) | victim receives | × the attacker's bytes | legitimate client "
          "(127.0.9.1) answered |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['attack']} | {r['limit']} | {r['query']} → {r['reply']} | {r['sent']:,} "
              f"| {r['full']:,} | {r['slipped']:,} | {r['victim_Bps'] / 1000:,.0f} kB/s "
              f"| {r['victim_Bps'] / r['attacker_Bps']:.1f} | {r['legit']} |")


if __name__ == "__main__":
    main()
