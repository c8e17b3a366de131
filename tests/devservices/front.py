#!/usr/bin/python3
"""The shared front of the dev services: one TCP listener (the API host's port 443) for two
backends.

Each connection's TLS ClientHello is peeked at, without consuming it and without terminating TLS:
when its ALPN extension offers "h2" the raw connection is spliced to the gRPC backend (the
log-stream server), otherwise (another protocol list, no ALPN, or no TLS hello at all) to the
HTTPS backend (the management service). The backends see the client's own TLS handshake.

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
import sys
import threading
import time

HANDSHAKE = 0x16
CLIENT_HELLO = 1
EXT_SERVER_NAME = 0
EXT_ALPN = 16


def parse_client_hello(data):
    """(sni, alpn) from the first TLS record when it holds a whole ClientHello, else None.
    alpn is the list of offered protocols, or None when the extension is absent."""
    if len(data) < 5 or data[0] != HANDSHAKE:
        return None
    body = data[5:5 + int.from_bytes(data[3:5], "big")]
    try:
        if body[0] != CLIENT_HELLO:
            return None
        pos = 4 + 2 + 32                                       # header, version, random
        pos += 1 + body[pos]                                   # session id
        pos += 2 + int.from_bytes(body[pos:pos + 2], "big")    # cipher suites
        pos += 1 + body[pos]                                   # compression methods
        if pos + 2 > len(body):
            return None, None                                  # no extensions at all
        end = pos + 2 + int.from_bytes(body[pos:pos + 2], "big")
        pos += 2
        sni, alpn = None, None
        while pos + 4 <= end:
            kind = int.from_bytes(body[pos:pos + 2], "big")
            size = int.from_bytes(body[pos + 2:pos + 4], "big")
            ext = body[pos + 4:pos + 4 + size]
            pos += 4 + size
            if kind == EXT_SERVER_NAME and len(ext) >= 5:
                n = int.from_bytes(ext[3:5], "big")
                sni = ext[5:5 + n].decode("ascii", "replace")
            elif kind == EXT_ALPN and len(ext) >= 2:
                alpn, i = [], 2
                while i < len(ext):
                    n = ext[i]
                    alpn.append(ext[i + 1:i + 1 + n].decode("ascii", "replace"))
                    i += 1 + n
        return sni, alpn
    except IndexError:
        return None


def peek_hello(sock, timeout):
    """Waits until the first TLS record has arrived whole (or the client sent something else) and
    returns parse_client_hello's result, None when there is no hello."""
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data = sock.recv(65536, socket.MSG_PEEK)
        if not data:
            return None
        if data[0] != HANDSHAKE:
            return None
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            return parse_client_hello(data)
        time.sleep(0.005)  # the rest of the record is on its way
    return None


def splice(a, b):
    """Copies bytes both ways until both directions have ended, passing half-closes on."""
    open_dirs = {a: b, b: a}
    try:
        while open_dirs:
            ready, _, _ = select.select(list(open_dirs), [], [])
            for src in ready:
                dst = open_dirs[src]
                try:
                    data = src.recv(65536)
                except OSError:
                    data = b""
                if data:
                    dst.sendall(data)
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


class Front:
    def __init__(self, grpc_backend, https_backend, record_path, hello_timeout):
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
        hello = peek_hello(client, self.hello_timeout)
        sni, alpn = hello if hello else (None, None)
        backend = "grpc" if alpn and "h2" in alpn else "https"
        entry = {"peer": f"{peer[0]}:{peer[1]}", "sni": sni, "alpn_offered": alpn,
                 "backend": backend, "error": None}
        try:
            upstream = socket.create_connection(self.backends[backend])
        except OSError as e:
            entry["error"] = f"connect {backend} backend: {e}"
            client.close()
            upstream = None
        with self.lock:
            self.connections.append(entry)
        self.save()
        if upstream is not None:
            splice(client, upstream)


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
    args = parser.parse_args()

    front = Front(args.grpc, args.https, args.record, args.hello_timeout)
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
