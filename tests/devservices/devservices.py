#!/usr/bin/python3
"""Runs the dev services of tavrin-system-update on loopback ports, for trying the program by hand.

    devservices.py [--dir DIR] [--api-host NAME] [--port 443] [--exporter-port 63396]
                   [--window open|closed] [--close-status 204]

Starts, on 127.0.0.1:
  - the management service (HTTPS, client certificate required) and the log-stream server (gRPC
    over TLS), both behind one TLS front on --port: a connection offering "h2" goes to the log
    stream, any other to the management service;
  - the security exporter (plain HTTP) on --exporter-port.
A test CA, a server certificate for --api-host and a node certificate (CN web01.c1234) are made in
--dir. The services log each request they receive; Ctrl-C or SIGTERM stops them all.

The program reaches the management service at https://API-HOST/api and the log stream at
API-HOST:443, and verifies the server against the system trust store. So, on a test machine or in
the node sandbox (never on a production node): map API-HOST to 127.0.0.1 in /etc/hosts, make the
test CA trusted (bind-mount DIR/ca.pem over /etc/ssl/certs/ca-certificates.crt), use port 443,
and run the program with the printed environment.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PY = "/usr/bin/python3"


def main(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 1)[1].split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", help="where certificates and records go (default: a new temp dir)")
    parser.add_argument("--api-host", default="api.tavrin.example")
    parser.add_argument("--port", type=int, default=443, help="the front's port (default 443)")
    parser.add_argument("--exporter-port", type=int, default=63396)
    parser.add_argument("--window", choices=["open", "closed"], default="open")
    parser.add_argument("--close-status", type=int, default=204)
    args = parser.parse_args(argv)

    work = Path(args.dir or tempfile.mkdtemp(prefix="tavrin-devservices-"))
    work.mkdir(parents=True, exist_ok=True)
    certs = work / "certs"
    subprocess.run(["bash", str(HERE / "make_certs.sh"), str(certs), args.api_host], check=True,
                   capture_output=True)
    window = {"data": {"is_window_open": args.window == "open", "window_type": "maintenance",
                       "timezone": "UTC"}}
    routes = {"routes": [
        {"method": "GET", "path": "/api/window/now", "status": 200, "body": json.dumps(window)},
        {"method": "PUT", "path_prefix": "/api/window/close/", "status": args.close_status},
    ], "default": {"status": 404, "body": "not found"}}
    (work / "routes.json").write_text(json.dumps(routes))

    records = {name: work / f"{name}.json" for name in ("management", "log_stream", "exporter")}
    mgmt_port, grpc_port = free_port(), free_port()
    commands = {
        "management": [PY, "-I", str(HERE / "management.py"), "--port", str(mgmt_port),
                       "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
                       "--client-ca", str(certs / "puppet-ca.pem"),
                       "--routes", str(work / "routes.json"), "--record", str(records["management"])],
        "log_stream": [PY, str(HERE / "log_stream.py"), "--port", str(grpc_port),
                       "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
                       "--record", str(records["log_stream"])],
        "front": [PY, "-I", str(HERE / "front.py"), "--port", str(args.port),
                  "--grpc", f"127.0.0.1:{grpc_port}", "--https", f"127.0.0.1:{mgmt_port}"],
        "exporter": [PY, "-I", str(HERE / "exporter.py"), "--port", str(args.exporter_port),
                     "--record", str(records["exporter"])],
    }
    children = {}
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        for name, cmd in commands.items():
            children[name] = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(1.5)
        for name, child in children.items():
            if child.poll() is not None:
                print(f"devservices: {name} did not start (exit {child.returncode})",
                      file=sys.stderr)
                return 1
        print(f"devservices: management + log stream on 127.0.0.1:{args.port} "
              f"(as {args.api_host}), exporter on 127.0.0.1:{args.exporter_port}")
        print(f"devservices: certificates and request records in {work}")
        print("devservices: point the program at them (in the node sandbox or a test machine):")
        print(f"  echo '127.0.0.1 {args.api_host}' >> /etc/hosts")
        print(f"  mount --bind {certs / 'ca.pem'} /etc/ssl/certs/ca-certificates.crt")
        print(f"  cp {certs / 'node.pem'} /etc/puppetlabs/puppet/ssl/certs/web01.c1234.pem")
        print(f"  cp {certs / 'node.key'} /etc/puppetlabs/puppet/ssl/private_keys/web01.c1234.pem")
        print(f"  TAVRIN_API_HOST={args.api_host} TAVRIN_EXPORTER_HOST=127.0.0.1 \\")
        print("  PUPPETCERT=/etc/puppetlabs/puppet/ssl/certs/web01.c1234.pem \\")
        print("  PUPPETPRIVKEY=/etc/puppetlabs/puppet/ssl/private_keys/web01.c1234.pem "
              "tavrin-system-update")
        print("devservices: Ctrl-C stops them", flush=True)
        seen = {name: 0 for name in records}
        while not stopping:
            for name, child in children.items():
                if child.poll() is not None:
                    print(f"devservices: {name} ended (exit {child.returncode})", file=sys.stderr)
                    return 1
            for name, path in records.items():
                for entry in new_entries(name, path, seen):
                    print(f"{name}: {entry}", flush=True)
            time.sleep(0.3)
        print("devservices: stopping", flush=True)
        return 0
    finally:
        for child in children.values():
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGTERM)
        for child in children.values():
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()


def new_entries(name, path, seen):
    """The requests recorded since the last call, as one-line descriptions."""
    try:
        data = json.loads(path.read_text())
    except (OSError, ValueError):
        return []
    if name == "log_stream":
        items = [f"{c.get('method')} {l['pipe']}: {l['line']!r} (corlith-cert {c.get('cert')})"
                 for c in data.get("calls", []) for l in c.get("lines", [])]
    else:
        items = [f"{r['method']} {r.get('raw_path', r.get('path'))}"
                 for r in data.get("requests", [])]
    fresh = items[seen[name]:]
    seen[name] = len(items)
    return fresh


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
