#!/usr/bin/python3
"""A security exporter for tests and demos: plain HTTP on a loopback address.

    exporter.py [--host 127.0.0.1] [--port 63396] [--status 200] [--body JSON]
                [--delay SECONDS] [--silent] [--location URL] [--record FILE]
                [--ready-file FILE]

Every request is answered with the scripted status and body after the delay (or, with --silent,
accepted and never answered) and recorded as {"method", "path", "headers"} in the record file
(default: $SANDBOX_RECORD), which is rewritten after each request as {"requests": [...]}.
With --location the answer carries a Location header (a redirect, with a 3xx --status).
The default answer is {"total_number_of_packages_with_update": 3, "has_kernel_update": true}.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_BODY = '{"total_number_of_packages_with_update": 3, "has_kernel_update": true}'


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=63396)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default=DEFAULT_BODY)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--location")
    parser.add_argument("--record", default=os.environ.get("SANDBOX_RECORD"))
    parser.add_argument("--ready-file", default=os.environ.get("SANDBOX_READY_FILE"))
    args = parser.parse_args(argv)

    requests = []
    lock = threading.Lock()
    held = []

    def save():
        if not args.record:
            return
        tmp = args.record + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"requests": requests}, f)
        os.replace(tmp, args.record)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with lock:
                requests.append({"method": "GET", "path": self.path,
                                 "headers": [[k, v] for k, v in self.headers.items()]})
                save()
            print(f"exporter: GET {self.path}", file=sys.stderr, flush=True)
            if args.silent:
                held.append(self.connection)
                time.sleep(3600)
                return
            time.sleep(args.delay)
            body = args.body.encode()
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            if args.location:
                self.send_header("Location", args.location)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    with lock:
        save()
    signal.signal(signal.SIGTERM, lambda *_: (save(), os._exit(0)))
    signal.signal(signal.SIGINT, lambda *_: (save(), os._exit(0)))
    if args.ready_file:
        open(args.ready_file, "w").close()
    print(f"exporter: listening on http://{args.host}:{args.port}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
