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


def test_whole_run_loads_nothing_and_resolves_through_c_ares(node, static_build_dir, tmp_path):
    """strace of a whole run: the program's own processes open no shared object, and every read of
    /etc/hosts is c-ares' plain open, not the C library's name service (which opens it
    close-on-exec)."""
    trace = tmp_path / "trace"
    wrapper = tmp_path / "traced"
    # A program of another architecture runs through the sandbox's emulator, traced with it.
    launcher = "" if node.sandbox.launcher is None else f"{node.sandbox.launcher} "
    wrapper.write_text("#!/bin/sh\nexec /usr/bin/strace -f -qq -e trace=openat,execve "
                       f"-o {trace} {launcher}{static_build_dir / NAME} \"$@\"\n")
    wrapper.chmod(0o755)
    node.sandbox.program = wrapper
    node.sandbox.launcher = None
    node.sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: noop run\n")
    r = node.run("--reboot=false")
    assert r.exit_status == 0, r.stderr
    assert nodes.streamed_lines(r) == [([nodes.CERTNAME], "lock file not found", "stdout")]

    lines = trace.read_text().splitlines()
    # The processes that ran another program (the fakes) are not the program's own.
    others = {line.split()[0] for line in lines[1:] if " execve(" in line}
    own = [line for line in lines if line.split()[0] not in others]
    opened = [line.split('"')[1] for line in own if "openat(" in line and '"' in line]
    assert not [p for p in opened if ".so" in p], opened
    hosts = [line for line in own if 'openat(AT_FDCWD, "/etc/hosts"' in line]
    assert len(hosts) >= 2  # the management client and the log stream
    assert not [line for line in hosts if "O_CLOEXEC" in line], hosts
