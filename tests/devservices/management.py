#!/usr/bin/python3
"""The management service for tests.

Serves HTTP/1.1 over TLS, asks for a client certificate and verifies it against a given CA,
answers every request as a routes file scripts it, and keeps a record of every connection and
request in a JSON file that is rewritten after each event.

Routes file (JSON):
  {"routes": [ROUTE, ...], "default": REPLY}
A ROUTE is a REPLY plus what it matches:
  "method":      "GET", "PUT", ... (absent: any method)
  "path":        the request path without its query, compared as sent (still escaped)
  "path_prefix": instead of "path": any path that starts with this text
  "redirects":   N: a matching request to P is redirected to P/hop/1, that one to P/hop/2 ...,
                 and P/hop/N gets the REPLY; "redirect_status" (default 302) is used for each
  "location":    a matching request is redirected there (any URL, "redirect_status" as above)
A REPLY:
  "status" (default 200), "body" (text, default ""), "headers" ([[name, value], ...]),
  "gzip" (true: the body is sent gzip-compressed with "Content-Encoding: gzip"),
  "delay" (seconds to wait before replying),
  "stall_after" (bytes of the body sent before the reply stalls for "stall_seconds", default 60)
Unmatched requests get "default" (status 404 when absent).

Record file (JSON):
  {"connections": [{"peer", "sni", "alpn_offered", "alpn_selected", "tls_version",
                    "client_cn", "error"}, ...],
   "requests": [{"connection", "method", "raw_path", "path", "query", "version",
                 "headers": [[name, value], ...], "body", "tls_version", "alpn_offered",
                 "client_cn"}, ...]}
"alpn_offered" is the list of protocols in the client's hello, or null when it offered none.

With --plain the service speaks plain HTTP (no TLS; "tls_version" and "client_cn" stay null).
Once listening, the service prints "listening PORT" on standard output.
"""

import argparse
import gzip
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tlshello  # noqa: E402


class Record:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.data = {"connections": [], "requests": []}
        self.save()

    def save(self):
        with self.lock:
            tmp = self.path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(self.data, f, indent=1)
            os.replace(tmp, self.path)

    def add_connection(self, conn):
        with self.lock:
            self.data["connections"].append(conn)
            index = len(self.data["connections"]) - 1
        self.save()
        return index

    def add_request(self, req):
        with self.lock:
            self.data["requests"].append(req)
        self.save()


def peek_client_hello(sock, timeout=10.0):
    """Reads the client's TLS hello without consuming it: (sni, alpn list or None)."""
    return tlshello.peek_hello(sock, timeout) or (None, None)


def last_cn(cert):
    cn = None
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                cn = value
    return cn


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("management: " + (fmt % args) + "\n")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        conn = self.server.record.data["connections"][self.request.conn_index]
        split = urlsplit(self.path)
        self.server.record.add_request({
            "connection": self.request.conn_index,
            "method": self.command,
            "raw_path": self.path,
            "path": unquote(split.path),
            "query": split.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "tls_version": conn["tls_version"],
            "alpn_offered": conn["alpn_offered"],
            "client_cn": conn["client_cn"],
        })
        self.reply(split.path)

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = handle_any

    def find_route(self, path):
        """The route for a path and, while its redirects last, where to redirect to."""
        hop = re.fullmatch(r"(.*)/hop/([0-9]+)", path)
        base, k = (hop.group(1), int(hop.group(2))) if hop else (path, 0)
        for route in self.server.routes.get("routes", []):
            if route.get("method") not in (None, self.command):
                continue
            if "path_prefix" in route:
                matched = base.startswith(route["path_prefix"])
            else:
                matched = base == route.get("path")
            if matched and "location" in route:
                return route, route["location"]
            redirects = route.get("redirects", 0)
            if not matched or k > redirects:
                continue
            return route, (base + "/hop/" + str(k + 1) if k < redirects else None)
        return self.server.routes.get("default", {"status": 404}), None

    def reply(self, path):
        route, redirect = self.find_route(path)
        if redirect is not None:
            self.send_response(route.get("redirect_status", 302))
            self.send_header("Location", redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        time.sleep(route.get("delay", 0))
        status = route.get("status", 200)
        body = route.get("body", "").encode("utf-8")
        if route.get("gzip"):
            body = gzip.compress(body)
        self.send_response(status)
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if route.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        if status not in (204, 304) and status >= 200:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status in (204, 304):
            return
        stall = route.get("stall_after")
        if stall is not None:
            self.wfile.write(body[:stall])
            self.wfile.flush()
            time.sleep(route.get("stall_seconds", 60))
            body = body[stall:]
        self.wfile.write(body)


class PlainSocket(socket.socket):
    """A socket that takes attributes, as an SSL socket does."""


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        if self.context is None:
            conn = {"peer": "%s:%d" % client_address[:2], "sni": None, "alpn_offered": None,
                    "alpn_selected": None, "tls_version": None, "client_cn": None, "error": None}
            plain = PlainSocket(fileno=request.detach())
            plain.conn_index = self.record.add_connection(conn)
            try:
                self.RequestHandlerClass(plain, client_address, self)
            except OSError:
                pass
            finally:
                plain.close()
            return
        sni, alpn = peek_client_hello(request)
        conn = {"peer": "%s:%d" % client_address[:2], "sni": sni, "alpn_offered": alpn,
                "alpn_selected": None, "tls_version": None, "client_cn": None, "error": None}
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            conn["error"] = str(e)
            self.record.add_connection(conn)
            return
        conn["tls_version"] = tls.version()
        conn["alpn_selected"] = tls.selected_alpn_protocol()
        conn["client_cn"] = last_cn(tls.getpeercert())
        tls.conn_index = self.record.add_connection(conn)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except OSError:
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--client-ca", help="CA that client certificates chain to")
    parser.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
    parser.add_argument("--client-cert", choices=["required", "optional"], default="required")
    parser.add_argument("--routes", required=True, help="routes file (JSON)")
    parser.add_argument("--record", required=True, help="record file to write (JSON)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    context = None
    if not args.plain:
        if not (args.cert and args.key and args.client_ca):
            parser.error("--cert, --key and --client-ca are required unless --plain is given")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.load_verify_locations(args.client_ca)
        context.verify_mode = (ssl.CERT_REQUIRED if args.client_cert == "required"
                               else ssl.CERT_OPTIONAL)
        context.set_alpn_protocols(["http/1.1"])

    with open(args.routes) as f:
        routes = json.load(f)

    server = Server((args.host, args.port), Handler)
    server.context = context
    server.routes = routes
    server.record = Record(args.record)
    server.verbose = args.verbose
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
