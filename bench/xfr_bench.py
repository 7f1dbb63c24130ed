#!/usr/bin/env python3
"""Transfer benchmark: how fast NSD, Knot DNS and BIND 9 secondaries follow the zone.

The library runs in this process through the Python binding as the primary
(transfer-allow 127.0.0.1, NOTIFY to every secondary, no TSIG key); the
three secondaries run as processes of their own on loopback ports
(tests/system/secondaries.py). Reports, as one Markdown table:
  - the time from dns_zone_add returning to each secondary answering the new
    record, median and worst over --edits edits;
  - a burst of --burst edits and the time until all three hold the final serial;
  - the bytes sent for one edit by IXFR against a whole AXFR of the zone.

Usage: QV_LIB=build/release/lib/libquorvane_dns.so.1 bench/xfr_bench.py [--edits 100] [--burst 1000]
Writes the table to bench/results/xfr.md too. Loopback only; stops every
process it started.
"""
import argparse
import os
import pathlib
import socket
import statistics
import struct
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "bindings" / "python"))

import dns.message  # noqa: E402
import dns.rcode  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.rrset  # noqa: E402

import qvhost  # noqa: E402
import secondaries  # noqa: E402

ZONE = "bench.example"
ZONE_NAMES = 150  # records of the zone besides the edited ones


def serial_of(port):
    return qvhost.udp(port, ZONE, "SOA").answer[0][0].serial


def answers_a(sub, name, address):
    try:
        r = sub.query(name, "A", timeout=0.5)
    except Exception:  # noqa: BLE001 - a time-out is just "not yet"
        return False
    return any(rd.to_text() == address for rrset in r.answer for rd in rrset)


def transfer_bytes(port, qtype, serial=None):
    """Bytes of all the messages one transfer sends (the 2-byte prefixes included)."""
    q = dns.message.make_query(ZONE, qtype)
    if qtype == "IXFR":
        q.authority.append(dns.rrset.from_text(
            ZONE + ".", 0, "IN", "SOA", f"ns1.{ZONE}. hostmaster.{ZONE}. {serial} 1 1 1 1"))
    wire = q.to_wire()
    total = 0
    with socket.create_connection((qvhost.LOOPBACK, port), timeout=5) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)
        # The stream ends on a message whose last record is the current
        # SOA again, the one the stream began with.
        first = None
        records = 0
        while True:
            (n,) = struct.unpack("!H", qvhost.recv_exact(s, 2))
            msg = dns.message.from_wire(qvhost.recv_exact(s, n), one_rr_per_rrset=True)
            total += 2 + n
            records += len(msg.answer)
            if first is None:
                first = msg.answer[0][0].serial
            last = msg.answer[-1]
            if records > 1 and last.rdtype == dns.rdatatype.SOA and last[0].serial == first:
                break
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--edits", type=int, default=100)
    ap.add_argument("--burst", type=int, default=1000)
    ap.add_argument("--out", default=str(ROOT / "bench" / "results" / "xfr.md"))
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-xfr-bench-"))
    zone_file = work / "zone.txt"
    zone_file.write_text("".join(f"host{i} A 192.0.2.{i % 250 + 1}\n" for i in range(ZONE_NAMES)))
    subs = [cls(work, ZONE) for cls in secondaries.ALL]
    lib = qvhost.load_library(os.environ.get("QV_LIB"))
    lib.init(str(zone_file), ZONE, 300)
    lib.set_option("transfer-allow", "127.0.0.1/32")
    lib.set_option("notify", ",".join(f"127.0.0.1:{s.port}" for s in subs))
    port = qvhost.start_server(lib)
    rows = []
    try:
        for s in subs:
            s.primary_port = port
            s.start()
        serial = serial_of(port)
        secondaries.wait_until(lambda: all(s.serial() == serial for s in subs), 30)

        # 1. One edit at a time: from dns_zone_add returning to each secondary answering.
        delays = {s.name: [] for s in subs}
        for i in range(args.edits):
            name, address = f"edit{i % 40}", f"198.51.100.{i % 250 + 1}"
            lib.zone_add(name, address)
            t0 = time.monotonic()
            pending = list(subs)
            while pending and time.monotonic() - t0 < 10:
                for s in list(pending):
                    if answers_a(s, f"{name}.{ZONE}", address):
                        delays[s.name].append(time.monotonic() - t0)
                        pending.remove(s)
            for s in pending:
                delays[s.name].append(float("inf"))
        for s in subs:
            d = delays[s.name]
            rows.append((f"edit to answer, {s.name}", f"median {statistics.median(d) * 1000:.1f} ms, "
                         f"worst {max(d) * 1000:.1f} ms over {len(d)} edits"))

        # 2. A burst of edits, then the time until every secondary holds the last serial.
        t0 = time.monotonic()
        for i in range(args.burst):
            lib.zone_add(f"burst{i % 50}", f"203.0.113.{i % 250 + 1}")
        t_edits = time.monotonic() - t0
        final = serial_of(port)
        reached = {}
        while len(reached) < len(subs) and time.monotonic() - t0 < 120:
            for s in subs:
                if s.name not in reached and s.serial() == final:
                    reached[s.name] = time.monotonic() - t0
            time.sleep(0.01)
        rows.append((f"burst of {args.burst} edits", f"made in {t_edits * 1000:.0f} ms; " + ", ".join(
            f"{n} at final serial after {t * 1000:.0f} ms" for n, t in reached.items())))

        # 3. Bytes one edit costs by IXFR against the whole zone by AXFR.
        before = serial_of(port)
        lib.zone_add("edit0", "198.51.100.254")
        ixfr = transfer_bytes(port, "IXFR", before)
        axfr = transfer_bytes(port, "AXFR")
        rows.append(("bytes for one edit", f"IXFR {ixfr} B, AXFR {axfr} B "
                     f"({lib.zone_count()} records), {axfr / ixfr:.0f}x"))
    finally:
        for s in subs:
            s.stop()
        lib.shutdown()
    table = "| measure | result |\n|---|---|\n" + "".join(f"| {a} | {b} |\n" for a, b in rows)
    print(table)
    pathlib.Path(args.out).write_text(
        f"Transfer benchmark ({time.strftime('%Y-%m-%d')}, {os.cpu_count()} CPUs, loopback)\n\n" + table)


if __name__ == "__main__":
    main()
