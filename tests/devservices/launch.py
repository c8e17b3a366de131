#!/usr/bin/python3
"""Starts a dev service for the node sandbox and tells the sandbox when it is ready.

    launch.py COMMAND [ARG ...]

"{record}" in an argument is replaced by $SANDBOX_RECORD. Once the service prints a line starting
with "listening" on its standard output, $SANDBOX_READY_FILE is created. SIGTERM and SIGINT are
passed on to the service; the launcher ends with it.
"""

import os
import signal
import subprocess
import sys


def main(argv):
    record = os.environ.get("SANDBOX_RECORD", "")
    args = [a.replace("{record}", record) for a in argv]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _: child.send_signal(s))
    ready = os.environ.get("SANDBOX_READY_FILE")
    for line in child.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        if ready and line.startswith("listening"):
            open(ready, "w").close()
            ready = None
    return child.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
