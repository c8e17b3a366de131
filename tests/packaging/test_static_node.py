"""The static program on a managed node in the sandbox: the API host resolves through /etc/hosts
for the management client and the log stream alike, and a node without a CA bundle gets the
program's own TLS error records, not a crash."""

import os

import pytest

from e2e import node as nodes
from sandbox import Sandbox, fixtures

NAME = "tavrin-system-update"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return nodes.make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(static_build_dir, certs, tmp_path):
    if os.geteuid() != 0:
        pytest.fail("the node sandbox needs root")
    sandbox = Sandbox(tmp_path / "sandbox", program=static_build_dir / NAME)
    return nodes.Node(sandbox, certs, tmp_path)


def test_api_host_resolves_through_hosts_file(node):
    # The API host exists only in the node's /etc/hosts, under a name of its own.
    node.sandbox.hosts = f"127.0.0.1 localhost\n127.0.0.1 {fixtures.DEFAULT_API_HOST}\n"
    node.sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: noop run\n")
    r = node.run("--reboot=false")
    assert r.exit_status == 0, r.stderr
    assert ("INFO", "service window is active, going ahead") in r.messages
    assert ("INFO", "service window is closed now for this respective node") in r.messages
    assert [(q["method"], q["path"].split("/")[2]) for q in nodes.requests(r)] == [
        ("GET", "window"), ("PUT", "window")]
    assert nodes.streamed_lines(r) == [([nodes.CERTNAME], "lock file not found", "stdout")]


def test_missing_ca_bundle_gives_the_tls_error_records(node):
    node.sandbox.remove(fixtures.CA_BUNDLE)
    r = node.run()
    assert r.exit_status == 0, r.stderr
    assert r.other_stderr_lines == []
    assert r.calls == []
    assert [m for _, m in r.messages] == [
        "starting tavrin-system-update script", "failed to make API request to tavrin",
        "unexpected error fetching service window url", "unable to get service window status"]
    error = r.attributes(r.records[-1])["error"]
    assert error == (f'GET "https://{fixtures.DEFAULT_API_HOST}/api/window/now": '
                     f"error setting certificate file: {fixtures.CA_BUNDLE}")
