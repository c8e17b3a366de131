#!/usr/bin/python3
"""A DNS server for tests, on UDP: records every query and either answers it with no records
(--mode empty: NOERROR, no answer, as for a name without addresses of that type), answers A
queries with --address and others with no records (--mode answer), or never answers (--mode drop:
reads and drops, a server that has gone silent). With --only NAME, an answering server knows that
name alone and says NXDOMAIN for any other, as for the names a search list makes up.

Record file (JSON), rewritten after every query:
  {"queries": [{"name": "api.tavrin.example", "type": 28}, ...]}   # type 1: A, 28: AAAA

Once listening, it prints "listening PORT" on standard output. SIGTERM stops it.
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys


def parse_question(packet):
    """The query's name and type, or (None, None) for a packet that is not one."""
    if len(packet) < 12:
        return None, None
    labels, pos = [], 12
    while pos < len(packet):
        n = packet[pos]
        pos += 1
        if n == 0:
            break
        labels.append(packet[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(packet):
        return None, None
    qtype = struct.unpack("!H", packet[pos:pos + 2])[0]
    return ".".join(labels), qtype


def empty_answer(packet):
    """The reply to `packet` with its question and no records."""
    qid, flags = struct.unpack("!HH", packet[:4])
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080  # QR, RD copied, RA; NOERROR
    pos = 12
    while packet[pos] != 0:
        pos += packet[pos] + 1
    question = packet[12:pos + 5]
    return struct.pack("!HHHHHH", qid, reply_flags, 1, 0, 0, 0) + question


def nxdomain_answer(packet):
    """The reply to `packet` with its question, no records and NXDOMAIN: no such name."""
    reply = bytearray(empty_answer(packet))
    reply[3] |= 3  # RCODE 3
    return bytes(reply)


def a_answer(packet, address):
    """The reply to the A query `packet` with one record: `address`, for 60 seconds."""
    reply = bytearray(empty_answer(packet))
    reply[7] = 1  # one answer
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return bytes(reply) + record


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.53")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--mode", choices=["drop", "empty", "answer"], default="drop")
    parser.add_argument("--address", default="127.0.0.1", help="the A record of --mode answer")
    parser.add_argument("--only", help="the one name that exists (case-insensitive); others NXDOMAIN")
    parser.add_argument("--record", required=True)
    args = parser.parse_args()

    queries = []

    def save():
        tmp = args.record + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"queries": queries}, f)
        os.replace(tmp, args.record)

    save()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((args.host, args.port))
    except OSError as e:
        sys.exit(f"cannot listen on {args.host}:{args.port}: {e}")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(f"listening {sock.getsockname()[1]}", flush=True)
    while True:
        packet, peer = sock.recvfrom(4096)
        name, qtype = parse_question(packet)
        if name is None:
            continue
        queries.append({"name": name, "type": qtype})
        save()
        if args.mode == "drop":
            continue
        if args.only is not None and name.lower() != args.only.lower():
            sock.sendto(nxdomain_answer(packet), peer)
        elif args.mode == "answer" and qtype == 1:
            sock.sendto(a_answer(packet, args.address), peer)
        else:
            sock.sendto(empty_answer(packet), peer)


if __name__ == "__main__":
    main()
