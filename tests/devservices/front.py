#!/usr/bin/python3
"""The shared front of the dev services: one TCP listener (the API host's port 443) for two
backends.

Each connection's TLS ClientHello is peeked at, without consuming it and without terminating TLS:
when its ALPN extension offers "h2" the raw connection is spliced to the gRPC backend (the
log-stream server), otherwise (another protocol list, no ALPN, or no TLS hello at all) to the
HTTPS backend (the management service). The backends see the client's own TLS handshake.

With --grpc-fault, every connection to the gRPC backend meets a fault at the TCP level once
--fault-after bytes have come from the client, or --fault-delay seconds after it was accepted,
whichever comes first (the faults of a log host that goes away mid-stream):
  stop-reading   the front stops reading both sockets and holds them open: the client's send
                 buffer fills and nothing it writes is acknowledged by the application any more;
  drop           every packet of the connection is dropped from then on (nft rules in this
                 network namespace), as when a host vanishes or a firewall starts dropping;
  no-handshake   (at once) the connection is accepted and held, but never read or answered: the
                 client's TLS handshake never completes.

Record file (JSON, optional), rewritten after every connection:
  {"connections": [{"peer": "127.0.0.1:PORT", "sni": NAME or null,
                    "alpn_offered": [PROTOCOL, ...] or null, "backend": "grpc" | "https",
                    "error": null or TEXT}, ...]}

Once listening, the front prints "listening PORT" on standard output. SIGTERM stops it.
"""

import argparse
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tlshello import peek_hello  # noqa: E402

HOLD_SECONDS = 3600


def splice(a, b, limit=None, on_limit=None, deadline=None):
    """Copies bytes both ways until both directions have ended, passing half-closes on. Once
    `limit` bytes have come from `a`, or at the monotonic time `deadline`, on_limit() is called
    once; it may never return."""
    open_dirs = {a: b, b: a}
    from_a = 0
    try:
        while open_dirs:
            wait = None
            if limit is not None and deadline is not None:
                wait = max(deadline - time.monotonic(), 0)
            ready, _, _ = select.select(list(open_dirs), [], [], wait)
            if not ready and limit is not None:
                limit = None
                on_limit()
                continue
            for src in ready:
                dst = open_dirs[src]
                try:
                    data = src.recv(65536)
                except OSError:
                    data = b""
                if data:
                    dst.sendall(data)
                    if src is a and limit is not None:
                        from_a += len(data)
                        if from_a >= limit:
                            limit = None
                            on_limit()
                    continue
                del open_dirs[src]
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    except OSError:
        pass
    finally:
        a.close()
        b.close()


def hold():
    """Keeps the calling thread, and the sockets it holds, as they are."""
    time.sleep(HOLD_SECONDS)


def drop_packets(port):
    """Drops every packet to or from the local TCP port `port` in this network namespace."""
    rules = ("add table inet front_fault\n"
             "add chain inet front_fault input { type filter hook input priority 0; }\n"
             f"add rule inet front_fault input tcp sport {port} drop\n"
             f"add rule inet front_fault input tcp dport {port} drop\n")
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)


class Front:
    def __init__(self, grpc_backend, https_backend, record_path, hello_timeout, fault=None,
                 fault_after=0, fault_delay=None):
        self.fault = fault
        self.fault_after = fault_after
        self.fault_delay = fault_delay
        self.backends = {"grpc": grpc_backend, "https": https_backend}
        self.record_path = record_path
        self.hello_timeout = hello_timeout
        self.lock = threading.Lock()
        self.connections = []
        self.save()

    def save(self):
        if not self.record_path:
            return
        with self.lock:
            tmp = self.record_path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump({"connections": self.connections}, f, indent=1)
            os.replace(tmp, self.record_path)

    def handle(self, client, peer):
        accepted = time.monotonic()
        hello = peek_hello(client, self.hello_timeout)
        sni, alpn = hello if hello else (None, None)
        backend = "grpc" if alpn and "h2" in alpn else "https"
        entry = {"peer": f"{peer[0]}:{peer[1]}", "sni": sni, "alpn_offered": alpn,
                 "backend": backend, "error": None}
        fault = self.fault if backend == "grpc" else None
        if fault == "no-handshake":
            entry["error"] = "fault: no-handshake"
            with self.lock:
                self.connections.append(entry)
            self.save()
            hold()
            return
        try:
            upstream = socket.create_connection(self.backends[backend])
        except OSError as e:
            entry["error"] = f"connect {backend} backend: {e}"
            client.close()
            upstream = None
        with self.lock:
            self.connections.append(entry)
        self.save()
        if upstream is None:
            return
        if fault is None:
            splice(client, upstream)
            return

        def on_limit():
            entry["error"] = f"fault: {fault}"
            self.save()
            if fault == "drop":
                drop_packets(peer[1])
            else:
                hold()
        deadline = None if self.fault_delay is None else accepted + self.fault_delay
        splice(client, upstream, self.fault_after, on_limit, deadline)


def host_port(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443, help="0: any free port")
    parser.add_argument("--grpc", type=host_port, required=True,
                        help="HOST:PORT of the gRPC backend")
    parser.add_argument("--https", type=host_port, required=True,
                        help="HOST:PORT of the HTTPS backend")
    parser.add_argument("--record", help="record file (JSON)")
    parser.add_argument("--hello-timeout", type=float, default=10.0,
                        help="seconds to wait for the client's hello")
    parser.add_argument("--grpc-fault", choices=["stop-reading", "drop", "no-handshake"],
                        help="the fault every gRPC connection meets (see above)")
    parser.add_argument("--fault-after", type=int, default=8192,
                        help="bytes from the client before the fault")
    parser.add_argument("--fault-delay", type=float,
                        help="seconds after the connection was accepted before the fault")
    args = parser.parse_args()

    front = Front(args.grpc, args.https, args.record, args.hello_timeout, args.grpc_fault,
                  args.fault_after, args.fault_delay)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((args.host, args.port))
    except OSError as e:
        sys.exit(f"cannot listen on {args.host}:{args.port}: {e}")
    listener.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(f"listening {listener.getsockname()[1]}", flush=True)
    while True:
        client, peer = listener.accept()
        threading.Thread(target=front.handle, args=(client, peer), daemon=True).start()


if __name__ == "__main__":
    main()
