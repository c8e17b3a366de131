"""The window fetch and close through nginx with ssl_verify_client on in front of the management
dev service (and the log stream through nginx's gRPC proxy), as a deployment would put them."""

import shutil
import subprocess
import textwrap

import pytest

from e2e import node as node_module
from e2e.node import CERT_PATH, CLOSED_WINDOW, KEY_PATH, requests  # noqa: F401
from sandbox import Sandbox

PY = node_module.PY
DEV = node_module.DEVSERVICES
NGINX = "/usr/sbin/nginx"
CLOSED = ("INFO", "service window is closed now for this respective node")


def nginx_conf(workdir, certs):
    return textwrap.dedent(f"""\
        daemon off;
        master_process on;
        worker_processes 1;
        pid {workdir}/nginx.pid;
        error_log {workdir}/error.log info;
        events {{ worker_connections 64; }}
        http {{
            access_log {workdir}/access.log combined;
            client_body_temp_path {workdir}/body;
            proxy_temp_path {workdir}/proxy;
            fastcgi_temp_path {workdir}/fastcgi;
            uwsgi_temp_path {workdir}/uwsgi;
            scgi_temp_path {workdir}/scgi;
            log_format peer '$ssl_client_verify "$ssl_client_s_dn" $request $status';
            server {{
                listen 127.0.0.1:443 ssl http2;
                ssl_certificate {certs}/server.pem;
                ssl_certificate_key {certs}/server.key;
                ssl_client_certificate {certs}/puppet-ca.pem;
                ssl_verify_client on;
                access_log {workdir}/peers.log peer;
                location /Vornel/ {{
                    grpc_pass grpcs://127.0.0.1:50051;
                }}
                location / {{
                    proxy_pass https://127.0.0.1:8443;
                    proxy_http_version 1.1;
                    proxy_ssl_certificate {certs}/node.pem;
                    proxy_ssl_certificate_key {certs}/node.key;
                    proxy_set_header Host $host;
                }}
            }}
        }}
        """)


def other_ca_client(directory):
    """A client certificate for the node's certname issued by a CA that nginx does not know."""
    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "other-ca.key", "-subj", "/CN=Another CA", "-days", "30", "-out", "other-ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE")
    ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "other-node.key", "-subj", f"/CN={node_module.CERTNAME}", "-out", "other.csr")
    (directory / "other.ext").write_text("extendedKeyUsage=clientAuth\n")
    ssl("x509", "-req", "-in", "other.csr", "-CA", "other-ca.pem", "-CAkey", "other-ca.key",
        "-CAcreateserial", "-days", "30", "-extfile", "other.ext", "-out", "other-node.pem")
    return directory / "other-node.pem", directory / "other-node.key"


class NginxNode(node_module.Node):
    """The e2e node with nginx on the API host's port 443 instead of the dev front."""

    def _declare_services(self):
        self._declare_backends()
        c = self.certs
        nginx_dir = self.workdir / "nginx"
        nginx_dir.mkdir(exist_ok=True)
        (nginx_dir / "nginx.conf").write_text(nginx_conf(nginx_dir, c))
        self.nginx_dir = nginx_dir
        self.sandbox.service("nginx", [NGINX, "-e", str(nginx_dir / "error.log"),
                                       "-c", str(nginx_dir / "nginx.conf")], port=443)
        self.sandbox.service("exporter", [PY, "-I", str(DEV / "exporter.py"), "--port", "63396",
                                          "--status", "200"], wait_ready_file=True)


@pytest.fixture
def nginx_node(certs, tmp_path):
    if shutil.which(NGINX) is None:
        pytest.fail(f"{NGINX} is missing: run scripts/setup")
    sandbox = Sandbox(tmp_path / "sandbox")
    (tmp_path / "node").mkdir()
    node = NginxNode(sandbox, certs, tmp_path / "node")
    sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: noop run\n")
    return node


def test_window_fetch_and_close_pass_nginx_with_verified_client(nginx_node, report):
    node = nginx_node
    r = report.run("run through nginx", node.run("--reboot=false"), calls=False)
    assert r.exit_status == 0, r.stderr
    assert CLOSED in r.messages
    fetch, close = requests(r)
    assert (fetch["method"], fetch["path"]) == ("GET", "/api/window/now")
    assert close["method"] == "PUT" and close["path"].startswith("/api/window/close/customer/c1234/")
    peers = (node.nginx_dir / "peers.log").read_text().splitlines()
    assert [p.split('" ', 1)[0] for p in peers[:1]] == [f'SUCCESS "CN={node_module.CERTNAME}']
    assert any("PUT /api/window/close/customer/c1234/" in p and p.endswith(" 204") for p in peers)
    # The log stream carries no client certificate (its channel has TLS with the system's roots
    # only), so a front that demands one refuses it; the run goes on, as with any log-stream fault.
    assert 'NONE "-" POST /Vornel/SendLog HTTP/2.0 400' in peers
    assert node_module.streamed_lines(r) == []
    report.note("nginx saw:\n" + "\n".join("    | " + p for p in peers))


def test_client_certificate_of_another_ca_is_refused(nginx_node, report, tmp_path):
    node = nginx_node
    cert, key = other_ca_client(tmp_path)
    node.sandbox.write(CERT_PATH, cert.read_text())
    node.sandbox.write(KEY_PATH, key.read_text(), mode=0o600)
    r = report.run("run with a certificate of another CA", node.run(), calls=False)
    assert r.exit_status == 0, r.stderr
    assert r.messages[-1] == ("ERROR", "unable to get service window status")
    assert requests(r) == []  # nothing reached the management service
    assert r.calls == []
    # nginx names the CA it accepts; the node's certificate was issued by another one, so the
    # program sends no certificate at all and nginx refuses the request.
    peers = (node.nginx_dir / "peers.log").read_text().splitlines()
    assert 'NONE "-" GET /api/window/now HTTP/1.1 400' in peers
    assert not any("CN=" in p for p in peers)
    report.note("nginx saw:\n" + "\n".join("    | " + p for p in peers))
    report.note("records: " + "; ".join(f"{lvl} {msg} {r.attributes(rec)}"
                                        for rec, (lvl, msg) in zip(r.records, r.messages)))
