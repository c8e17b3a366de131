#!/usr/bin/python3
"""Runs a real journald as a node sandbox service.

    run_journald.py JOURNALD

Starts JOURNALD, creates $SANDBOX_READY_FILE once its native socket exists, and on SIGTERM stops it
(it writes out its files) and ends with its exit status.
"""

import os
import signal
import subprocess
import sys
import time

SOCKET = "/run/systemd/journal/socket"


def main(journald):
    daemon = subprocess.Popen([journald], stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *_: daemon.terminate())
    deadline = time.monotonic() + 10
    while not os.path.exists(SOCKET):
        if daemon.poll() is not None:
            sys.exit(f"journald ended with status {daemon.returncode} before its socket existed")
        if time.monotonic() > deadline:
            daemon.kill()
            sys.exit(f"journald made no {SOCKET} within 10 s")
        time.sleep(0.05)
    open(os.environ["SANDBOX_READY_FILE"], "w").close()
    sys.exit(daemon.wait())


if __name__ == "__main__":
    main(sys.argv[1])
