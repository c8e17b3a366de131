"""The program with Debian's real puppet agent: its settings point the agent's state directory at
the paths the program reads (/opt/puppetlabs/puppet/cache/state, as the vendor's own packages lay
it out), so the agent's own lock files are the ones the program looks at."""

import shutil

import pytest

from e2e import node as node_module
from sandbox import Sandbox

PUPPET = "/usr/bin/puppet"
STATE = "/opt/puppetlabs/puppet/cache/state"
# Debian's agent reads /etc/puppet/puppet.conf (confdir /etc/puppet, vardir /var/cache/puppet,
# statedir $vardir/state). vardir moves the state directory, and with it agent_disabled.lock and
# agent_catalog_run.lock, to where the program reads them; ssldir is where the program finds the
# node certificate; rundir and logdir leave the host's /run and /var/log alone.
PUPPET_CONF = """\
[main]
vardir = /opt/puppetlabs/puppet/cache
ssldir = /etc/puppetlabs/puppet/ssl
rundir = /opt/puppetlabs/puppet/run
logdir = /opt/puppetlabs/puppet/log
"""
DISABLE_MESSAGE = "puppet has been disabled by the tavrin-system-update script."


@pytest.fixture
def puppet_node(certs, tmp_path):
    """The e2e node (window open) with the real agent behind the puppet fake."""
    if shutil.which(PUPPET) is None:
        pytest.fail(f"{PUPPET} is missing: run scripts/setup")
    sandbox = Sandbox(tmp_path / "sandbox")
    sandbox.timeout = 120
    sandbox.write("/etc/puppet/puppet.conf", PUPPET_CONF)
    sandbox.real("puppet")
    (tmp_path / "node").mkdir()
    return node_module.Node(sandbox, certs, tmp_path / "node")


def test_real_noop_run_without_a_server_stops_before_the_agent_is_disabled(puppet_node, report):
    r = report.run("run", puppet_node.run("--reboot=false"), skip=())
    assert r.exit_status == 0, r.stderr
    assert r.call_lines[-1] == "puppet agent -t --noop --detailed-exitcodes"
    assert r.messages[-4:] == [
        ("INFO", "running puppet agent"), ("ERROR", "puppet run failed"),
        ("ERROR", "puppet failed, aborting."), ("ERROR", "unable to run puppet-agent")]
    assert r.attributes(r.records[-2]) == {"exit_code": 1}
    assert r.attributes(r.records[-1]) == {"error": "puppet failed with exit code: 1"}
    report.note("agent output: " + " / ".join(r.stdout_text.strip().splitlines()[:3]))


def test_real_disable_and_enable_around_the_update(puppet_node, report):
    node = puppet_node
    sandbox = node.sandbox
    # The noop run needs a server; the fake answers it, the real agent everything else.
    sandbox.fake("puppet").on(["agent", "-t", "--noop", "--detailed-exitcodes"],
                              stdout="Notice: noop run\n")
    # While the upgrade runs, the agent's own disable lock is where the program looks for it.
    sandbox.fake("apt-get").on(prefix=["--with-new-pkgs", "upgrade"], exit=0)
    sandbox.service("watch", ["/bin/sh", "-c", f"""
        touch "$SANDBOX_READY_FILE"
        while [ ! -e {STATE}/agent_disabled.lock ]; do sleep 0.05; done
        cp {STATE}/agent_disabled.lock "$SANDBOX_RECORD"
        sleep 600
    """], wait_ready_file=True)
    r = report.run("run", node.run("--reboot=false"))
    assert r.exit_status == 0, r.stderr
    assert r.call_lines[-1] == "puppet agent --enable"
    assert f"puppet agent --disable '{DISABLE_MESSAGE}'" in r.call_lines
    assert ("INFO", "successfully disabled puppet") in r.messages
    assert r.messages[-2:] == [("INFO", "successfully enabled puppet"),
                               ("INFO", "ending tavrin-system-update script")]
    assert r.services["watch"] == {"disabled_message": DISABLE_MESSAGE}


def test_agent_disabled_by_hand_stops_the_run(puppet_node, report):
    node = puppet_node
    node.sandbox.prepare = [[PUPPET, "agent", "--disable", "kernel work by hand"]]
    r = report.run("run", node.run())
    assert r.exit_status == 0, r.stderr
    assert r.messages == [("INFO", "starting tavrin-system-update script"),
                          ("WARN", "puppet has been disabled, exiting")]
    assert r.calls == []
    assert node_module.requests(r) == []
