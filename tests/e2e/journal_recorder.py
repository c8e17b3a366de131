#!/usr/bin/python3
"""Stands where the journal's native socket is and records what is sent to it.

    journal_recorder.py SOCKET_PATH

Binds a unix datagram socket at SOCKET_PATH, creates $SANDBOX_READY_FILE, and records each entry
received as {"entries": [{"fields": {...}, "passed_as_file": bool, "sealed": bool}, ...]} in
$SANDBOX_RECORD, rewritten after every entry (the node sandbox's service conventions). An entry
that comes as a file passed along an empty datagram (a large one) is read from that file; "sealed"
tells whether the file could no longer be written, grown or shrunk.
"""

import fcntl
import json
import os
import signal
import socket
import struct
import sys

SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


def parse(data):
    """The fields of one native-protocol entry; values as text (invalid UTF-8 kept escaped)."""
    fields = {}
    while data:
        nl = data.index(b"\n")
        line, data = data[:nl], data[nl + 1:]
        if b"=" in line:
            name, value = line.split(b"=", 1)
        else:
            name = line
            (size,) = struct.unpack("<Q", data[:8])
            value, rest = data[8:8 + size], data[8 + size:]
            if rest[:1] != b"\n":
                raise ValueError(f"field {name!r} of {size} bytes is cut short")
            data = rest[1:]
        fields[name.decode()] = value.decode("utf-8", "surrogateescape")
    return fields


def main(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    entries = []
    record = os.environ["SANDBOX_RECORD"]

    def save():
        with open(record + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"entries": entries}, f)
        os.replace(record + ".tmp", record)

    save()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    open(os.environ["SANDBOX_READY_FILE"], "w").close()
    while True:
        data, ancillary, _, _ = sock.recvmsg(1 << 20, socket.CMSG_SPACE(4 * 4))
        fds = []
        for level, kind, payload in ancillary:
            if (level, kind) == (socket.SOL_SOCKET, socket.SCM_RIGHTS):
                fds += struct.unpack(f"{len(payload) // 4}i", payload)
        entry = {"passed_as_file": bool(fds), "sealed": False}
        if fds:
            if data or len(fds) != 1:
                raise ValueError(f"a passed file with {len(data)} bytes of data and {len(fds)} fds")
            entry["sealed"] = fcntl.fcntl(fds[0], fcntl.F_GET_SEALS) & SEALS == SEALS
            data = os.pread(fds[0], os.fstat(fds[0]).st_size, 0)
            os.close(fds[0])
        entry["fields"] = parse(data)
        entries.append(entry)
        save()


if __name__ == "__main__":
    main(sys.argv[1])
