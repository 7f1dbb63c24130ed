#!/usr/bin/python3
"""quorvane-dnsd under load with a misbehaving upstream, for the ThreadSanitizer build.

    frontend_stress.py PATH/TO/quorvane-dnsd [SECONDS]

The front end runs with several UDP threads and forwards to a fake upstream on
127.0.0.x:53 that answers some queries, drops others and drips wrong-ID
datagrams at the forwarder. Clients send local and outside names without pause
over UDP and TCP. Passes when every reply is one the zone or the upstream
gives, and the front end exits cleanly on SIGTERM with no sanitizer report.
"""
import os
import pathlib
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "bindings" / "python"))  # for qvhost
import dns.flags  # noqa: E402
import dns.message  # noqa: E402
import dns.rcode  # noqa: E402
import dns.rrset  # noqa: E402

import qvhost  # noqa: E402

DOMAIN = "stress.test"
ZONE = "www A 192.0.2.10\nalias CNAME www.stress.test.\nv6 AAAA 2001:db8::6\n"
UPSTREAM_A = "203.0.113.7"


class MisbehavingUpstream:
    """Answers half the queries, drops a quarter and answers a quarter with wrong IDs only."""

    def __init__(self):
        self.sock = None
        hosts = list(range(100, 250))
        random.shuffle(hosts)
        for host in hosts:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((f"127.0.0.{host}", 53))
                self.sock = s
                break
            except OSError:
                s.close()
        if self.sock is None:
            raise RuntimeError("no free 127.0.0.x:53")
        self.address = self.sock.getsockname()[0]
        self.sock.settimeout(0.2)
        self.counts = {"answered": 0, "dropped": 0, "wrong-id": 0}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        rng = random.Random(7)
        while not self.stop.is_set():
            try:
                wire, client = self.sock.recvfrom(4096)
                query = dns.message.from_wire(wire)
            except socket.timeout:
                continue
            except Exception:
                continue
            reply = dns.message.make_response(query, recursion_available=True)
            q = query.question[0]
            if q.rdtype == 1:
                reply.answer.append(dns.rrset.from_text(q.name, 300, "IN", "A", UPSTREAM_A))
            roll = rng.random()
            if roll < 0.5:
                self.counts["answered"] += 1
                self.sock.sendto(reply.to_wire(), client)
            elif roll < 0.75:
                self.counts["dropped"] += 1
            else:
                self.counts["wrong-id"] += 1
                for _ in range(3):
                    reply.id = (query.id + rng.randint(1, 0xFFFE)) & 0xFFFF
                    self.sock.sendto(reply.to_wire(), client)

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def expected(name, rdtype, reply):
    """True when the reply is one that the zone or the upstream gives."""
    rcode = reply.rcode()
    answers = [(rr.rdtype, rd.to_text()) for rr in reply.answer for rd in rr]
    if name == f"www.{DOMAIN}":
        return rcode == 0 and answers == [(1, "192.0.2.10")]
    if name == f"alias.{DOMAIN}":
        return rcode == 0 and answers == [(5, f"www.{DOMAIN}."), (1, "192.0.2.10")]
    if name == f"v6.{DOMAIN}":
        return rcode == 0 and answers == [(28, "2001:db8::6")]
    if name.endswith(f".{DOMAIN}"):
        return rcode == dns.rcode.NXDOMAIN
    # Outside: the upstream's answer, or SERVFAIL when it dropped the query.
    return (rcode == 0 and answers == [(1, UPSTREAM_A)]) or rcode == dns.rcode.SERVFAIL


NAMES = [f"www.{DOMAIN}", f"alias.{DOMAIN}", f"v6.{DOMAIN}", f"none.{DOMAIN}"]


def pick(rng, outside_share):
    if rng.random() < outside_share:
        return f"out{rng.randint(0, 10 ** 9)}.example.net", "A"
    name = rng.choice(NAMES)
    return name, "AAAA" if name.startswith("v6") else "A"


def read_frames(sock, count):
    """count length-prefixed messages from a stream socket."""
    data, out = b"", []
    while len(out) < count:
        while len(data) >= 2 and len(data) >= 2 + struct.unpack("!H", data[:2])[0]:
            n = struct.unpack("!H", data[:2])[0]
            out.append(data[2:2 + n])
            data = data[2 + n:]
        if len(out) >= count:
            break
        chunk = sock.recv(65535)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return out


def client(port, deadline, tally, use_tcp, seed, outside_share, batch=32):
    """Sends batches of queries without waiting between them (pipelined over TCP) and
    checks every reply; a batch waits at most 4 s, past the upstream's 3 s."""
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        asked = {}
        for _ in range(batch):
            name, rdtype = pick(rng, outside_share)
            query = dns.message.make_query(name, rdtype, use_edns=False)
            while query.id in asked:
                query.id = rng.randint(0, 0xFFFF)
            asked[query.id] = (name, rdtype, query.to_wire())
        try:
            if use_tcp:
                with socket.create_connection(("127.0.0.1", port), timeout=8) as s:
                    s.sendall(b"".join(struct.pack("!H", len(w)) + w for _, _, w in asked.values()))
                    replies = read_frames(s, len(asked))
            else:
                replies = []
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    for _, _, wire in asked.values():
                        s.sendto(wire, ("127.0.0.1", port))
                    end = time.monotonic() + 4
                    while len(replies) < len(asked) and time.monotonic() < end:
                        s.settimeout(max(0.01, end - time.monotonic()))
                        try:
                            replies.append(s.recv(65535))
                        except socket.timeout:
                            break
        except (OSError, ConnectionError):
            tally["lost"] += len(asked)
            continue
        for wire in replies:
            reply = dns.message.from_wire(wire)
            name, rdtype, _ = asked.pop(reply.id, (None, None, None))
            if name is None:
                tally["bad"].append(f"reply to no query: {reply.id}")
                continue
            tally["answered"] += 1
            if not expected(name, rdtype, reply):
                tally["bad"].append(f"{name} {rdtype}: {reply.to_text()}")
        tally["lost"] += len(asked)


def main():
    dnsd = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    upstream = MisbehavingUpstream()
    port = qvhost.candidate_port()
    with tempfile.TemporaryDirectory() as tmp:
        zone = os.path.join(tmp, "zone.conf")
        with open(zone, "w") as f:
            f.write(ZONE)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        env.update(DNS_UPSTREAM=upstream.address, DNS_THREADS="4",
                   TSAN_OPTIONS=env.get("TSAN_OPTIONS", "halt_on_error=0 exitcode=66"))
        err_path = os.path.join(tmp, "stderr")
        with open(err_path, "w") as err:
            proc = subprocess.Popen([dnsd, "--zone-file", zone, "--domain", DOMAIN,
                                     "--listen", f"127.0.0.1:{port}"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            for _ in range(100):
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        break
                except OSError:
                    time.sleep(0.1)
            deadline = time.monotonic() + seconds
            tally = {"answered": 0, "lost": 0, "bad": []}
            # Local-only clients over UDP and TCP, and two that mix in outside names.
            kinds = [(False, 0.0), (False, 0.0), (False, 0.0), (True, 0.0), (True, 0.0),
                     (False, 0.5), (True, 0.3)]
            threads = [threading.Thread(target=client,
                                        args=(port, deadline, tally, tcp, i, share))
                       for i, (tcp, share) in enumerate(kinds)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                code = "hung"
            upstream.close()
        with open(err_path) as f:
            stderr = f.read()
    print(f"front-end stress: {seconds:.0f} s: {tally['answered']} answered, {tally['lost']} lost, "
          f"{len(tally['bad'])} inconsistent; upstream {upstream.counts}; exit {code}")
    failures = []
    if tally["bad"]:
        failures.append("inconsistent replies:\n" + "\n".join(tally["bad"][:5]))
    if "ThreadSanitizer" in stderr or "Sanitizer" in stderr:
        failures.append("sanitizer report:\n" + stderr[:20000])
    if code != 0:
        failures.append(f"front end exit status {code}:\n{stderr[-4000:]}")
    if tally["answered"] == 0:
        failures.append("nothing answered")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
