"""A managed node in the sandbox with its outside parties: the management service and the
log-stream server behind one TLS front on the API host's port 443, and the security exporter on
127.0.0.1:63396. Certificates come from a test CA that the node trusts through its CA bundle.
"""

import json
import subprocess
from pathlib import Path

from sandbox import fixtures

REPO = Path(__file__).resolve().parents[2]
DEVSERVICES = REPO / "tests" / "devservices"
PY = "/usr/bin/python3"

# The common name of the node certificate that make_certs.sh issues.
CERTNAME = "web01.c1234"
CUSTOMER_ID = "c1234"
CERT_PATH = f"{fixtures.PUPPET_SSL_DIR}/certs/{CERTNAME}.pem"
KEY_PATH = f"{fixtures.PUPPET_SSL_DIR}/private_keys/{CERTNAME}.pem"

OPEN_WINDOW = {"data": {"is_window_open": True, "window_type": "maintenance",
                        "timezone": "UTC"}}
CLOSED_WINDOW = {"data": {"is_window_open": False, "window_type": "", "timezone": ""}}
KERNEL = "6.1.0-13-amd64"


def make_certs(directory, api_host=fixtures.DEFAULT_API_HOST):
    """Creates the test CA, server and node certificates in `directory` and returns it."""
    subprocess.run(["bash", str(DEVSERVICES / "make_certs.sh"), str(directory), api_host],
                   check=True, capture_output=True)
    return Path(directory)


class Node:
    """Arranges one sandbox as a managed Debian node with the dev services.

    Change `window`, `close_status`, `exporter` and the fakes before `run()`.
    """

    def __init__(self, sandbox, certs, workdir):
        self.sandbox = sandbox
        self.certs = Path(certs)
        self.workdir = Path(workdir)
        self.window = OPEN_WINDOW
        self.window_status = 200
        self.window_body = None  # raw text instead of `window`
        self.window_gzip = False  # the window reply is sent gzip-compressed
        self.close_status = 204
        self.exporter = ["--status", "200"]  # exporter.py arguments; None: nothing listens
        self.log_stream = []  # extra log_stream.py arguments, e.g. ["--close-status", "INTERNAL"]
        self.front = []  # extra front.py arguments, e.g. ["--grpc-fault", "drop"]
        self._declared = False

        sandbox.ca_bundle = (self.certs / "ca.pem").read_bytes()
        sandbox.write(CERT_PATH, (self.certs / "node.pem").read_text())
        sandbox.write(KEY_PATH, (self.certs / "node.key").read_text(), mode=0o600)
        sandbox.env["PUPPETCERT"] = CERT_PATH
        sandbox.env["PUPPETPRIVKEY"] = KEY_PATH
        # A healthy node: the running kernel is the newest installed one.
        sandbox.write(f"/boot/vmlinuz-{KERNEL}")
        self.running_kernel = KERNEL  # what "uname -r" prints

    def _routes(self):
        body = self.window_body if self.window_body is not None else json.dumps(self.window)
        return {"routes": [
            {"method": "GET", "path": "/api/window/now", "status": self.window_status,
             "body": body, "gzip": self.window_gzip},
            {"method": "PUT", "path_prefix": "/api/window/close/", "status": self.close_status,
             "body": "" if self.close_status in (202, 204, 208) else '{"message":"no"}'},
        ], "default": {"status": 404, "body": "not found"}}

    def _declare_backends(self):
        """The management service on 8443 and the log-stream server on 50051, behind whatever
        front a node puts on the API host's port 443."""
        routes = self.workdir / "routes.json"
        c = self.certs
        launch = [PY, "-I", str(DEVSERVICES / "launch.py")]
        self.sandbox.service("management", launch + [
            PY, "-I", str(DEVSERVICES / "management.py"), "--port", "8443",
            "--cert", str(c / "server.pem"), "--key", str(c / "server.key"),
            "--client-ca", str(c / "puppet-ca.pem"), "--routes", str(routes),
            "--record", "{record}"], wait_ready_file=True)
        self.sandbox.service("log_stream", launch + [
            PY, str(DEVSERVICES / "log_stream.py"), "--port", "50051",
            "--cert", str(c / "server.pem"), "--key", str(c / "server.key"),
            "--record", "{record}", *self.log_stream], wait_ready_file=True)

    def _declare_services(self):
        self._declare_backends()
        launch = [PY, "-I", str(DEVSERVICES / "launch.py")]
        self.sandbox.service("front", launch + [
            PY, "-I", str(DEVSERVICES / "front.py"), "--port", "443",
            "--grpc", "127.0.0.1:50051", "--https", "127.0.0.1:8443",
            "--record", "{record}", *self.front], wait_ready_file=True)
        if self.exporter is not None:
            self.sandbox.service("exporter", [
                PY, "-I", str(DEVSERVICES / "exporter.py"), "--port", "63396", *self.exporter],
                wait_ready_file=True)

    def run(self, *args):
        """Runs the program once; the services start afresh with the current scripting."""
        (self.workdir / "routes.json").write_text(json.dumps(self._routes()))
        if not self._declared:
            self.sandbox.fake("uname").on(["-r"], stdout=self.running_kernel + "\n")
            self._declare_services()
            self._declared = True
        return self.sandbox.run(*args)


def requests(result, method=None):
    """The management service's recorded requests, optionally of one method."""
    reqs = result.services["management"]["requests"]
    return [r for r in reqs if method is None or r["method"] == method]


def streamed_lines(result):
    """Every (certname, line, pipe) the log-stream server received, in order."""
    out = []
    for call in result.services["log_stream"]["calls"]:
        for line in call["lines"]:
            out.append((call["cert"], line["line"], line["pipe"]))
    return out
