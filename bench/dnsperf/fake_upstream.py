#!/usr/bin/env python3
"""A fake upstream resolver on loopback: answers every A query with one record.

With --silent it reads every datagram and answers none: the upstream that never
replies, which the benchmark uses to keep outside queries waiting."""
import argparse
import os
import signal
import socket
import struct
import sys

ANSWER_ADDRESS = bytes([203, 0, 113, 7])  # TEST-NET-3 (RFC 5737)


def reply_for(query, ttl):
    """The query turned into a reply: QR, RD copied, RA, the question echoed and one A record.

    Returns None for anything that is not a query with a readable first question.
    """
    if len(query) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount == 0:
        return None
    pos = 12
    while pos < len(query) and query[pos] != 0:  # labels only: queries carry no pointers
        pos += 1 + query[pos]
    end = pos + 5
    if end > len(query):
        return None
    qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
    header = struct.pack("!6H", qid, 0x8080 | (flags & 0x0100), 1, 1 if qtype == 1 else 0, 0, 0)
    answer = b""
    if qtype == 1:  # owner: a pointer to the question name at offset 12
        answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, ttl, 4) + ANSWER_ADDRESS
    return header + query[12:end] + answer


def bind(address, port):
    """A UDP socket on the address, or on the first free 127.0.0.200..250 for "auto"."""
    candidates = [address] if address != "auto" else [f"127.0.0.{h}" for h in range(200, 251)]
    for candidate in candidates:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((candidate, port))
            return sock, candidate
        except OSError:
            sock.close()
    sys.exit(f"fake_upstream: no free address for port {port}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--address", default="auto",
                        help="a 127.0.0.x address to serve on; auto: the first free of .200-.250")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--ttl", type=int, default=3600)
    parser.add_argument("--ready", help="file to create once the socket is bound")
    parser.add_argument("--silent", action="store_true", help="read queries and answer none")
    args = parser.parse_args()
    if args.address != "auto" and not args.address.startswith("127."):
        sys.exit("fake_upstream: loopback addresses only")
    sock, address = bind(args.address, args.port)
    count = 0

    def report(*_):
        what = "received, none answered" if args.silent else "answered"
        print(f"fake_upstream: {count} queries {what}", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    signal.signal(signal.SIGINT, report)
    if args.ready:
        with open(args.ready + ".tmp", "w") as ready:
            ready.write(address + "\n")
        os.rename(args.ready + ".tmp", args.ready)
    while True:
        query, client = sock.recvfrom(4096)
        if args.silent:
            count += 1
            continue
        reply = reply_for(query, args.ttl)
        if reply is not None:
            sock.sendto(reply, client)
            count += 1


if __name__ == "__main__":
    main()
