#!/usr/bin/python3
"""Starts a program with the journal's stream as its standard error, as systemd does for a service
with StandardError=journal.

    journal_stream_launcher.py PROGRAM [ARGS...]

Connects to journald's stream socket, sends the stream's header (identifier, no unit, priority
info, level prefixes on, no forwarding), makes the connection standard error and executes PROGRAM.
When JOURNAL_STREAM is set, it is changed to name that connection ("DEVICE:INODE"), as systemd sets
it; when it is not, it stays unset, as for a program started before systemd did that.
"""

import os
import socket
import sys

STREAM_SOCKET = "/run/systemd/journal/stdout"
IDENTIFIER = "tavrin-system-update"


def main(argv):
    stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stream.connect(STREAM_SOCKET)
    stream.sendall(f"{IDENTIFIER}\n\n6\n1\n0\n0\n0\n".encode())
    stream.shutdown(socket.SHUT_RD)
    os.dup2(stream.fileno(), 2)
    stream.close()
    env = dict(os.environ)
    if "JOURNAL_STREAM" in env:
        st = os.fstat(2)
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
    os.execve(argv[0], argv, env)


if __name__ == "__main__":
    main(sys.argv[1:])
