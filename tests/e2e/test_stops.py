"""Whole runs in the node sandbox that meet the unlucky side of operation: stops at every stage,
a reader of the records that goes away, an agent that will not be enabled again, a daemon that
holds a command's output, and peers whose replies never end."""

import json
import signal
from pathlib import Path

import pytest

from e2e.node import OPEN_WINDOW, PY, requests, streamed_lines
from e2e.test_whole_run import (CLEANUP, CLOSED, DISABLE_MESSAGE, PREPARED, START,
                                debian_node)
from sandbox import qemu_launcher
from sandbox.sandbox import STATE_DIR

HERE = Path(__file__).resolve().parent
STOP = ("ERROR", "received termination signal, re-enabling puppet agent")
ENABLE = "puppet agent --enable"
DISABLE = f"puppet agent --disable '{DISABLE_MESSAGE}'"
# dpkg keeps configuration files changed on the node: the words of every apt-get command that
# installs, upgrades or removes packages.
KEEP_CONFFILES = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
UPGRADE_ARGS = ["--with-new-pkgs", "upgrade", "-y", *KEEP_CONFFILES.split()]
UPGRADE_LINE = "apt-get " + " ".join(UPGRADE_ARGS)
UPGRADE = ("INFO", "running apt update/upgrade/autoremove")
ENABLE_FAILED = ("WARN", "failed to enable puppet agent")
NOT_ENABLED = ("ERROR", "unable to remove agent disable file and enable puppet agent")
HEALTHY = PREPARED + [UPGRADE, CLOSED] + CLEANUP


def after_disable(r):
    """The fake calls after the agent was disabled."""
    return r.call_lines[r.call_lines.index(DISABLE) + 1:]


def assert_no_step_after_the_stop(r):
    assert requests(r, "PUT") == []
    assert r.services["exporter"]["requests"] == []
    assert r.calls_to("uname") == [] and r.calls_to("reboot") == []


def test_stop_during_the_disable_reenables_the_agent(node):
    node.sandbox.fake("puppet").on(["agent", "--disable", DISABLE_MESSAGE],
                                   signal_parent=signal.SIGTERM, sleep=0.5)
    r = debian_node(node).run()
    assert r.exit_status == 1, r.stderr
    assert r.messages == PREPARED + [STOP] + CLEANUP
    assert r.attributes(r.records[-3]) == {"signal": "SIGTERM"}
    assert after_disable(r) == [ENABLE]
    assert_no_step_after_the_stop(r)


def test_reader_of_the_records_going_away_does_not_end_the_run(node):
    node.sandbox.stderr_reader_lines = len(PREPARED)  # gone right after "successfully disabled"
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages == PREPARED
    assert after_disable(r) == ["apt-get update", UPGRADE_LINE,
                                "apt-get autoremove -y " + KEEP_CONFFILES, "uname -r", ENABLE]
    assert len(requests(r, "PUT")) == 1


def test_failed_enable_is_tried_again(node):
    node.sandbox.fake("puppet").on(["agent", "--enable"], times=2, exit=1, stderr="Error: busy\n")
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages == PREPARED + [UPGRADE, CLOSED, ENABLE_FAILED, ENABLE_FAILED] + CLEANUP
    assert [r.attributes(rec) for rec in r.records[-4:-2]] == [
        {"error": "failed to enable puppet agent: exit status 1", "attempt": n} for n in (1, 2)]
    assert after_disable(r)[-3:] == [ENABLE] * 3


@pytest.mark.parametrize("lock, ours", [
    (json.dumps({"disabled_message": DISABLE_MESSAGE}) + "\n", True),
    (json.dumps({"disabled_message": "disabled by ops for the migration"}), False),
    (json.dumps({"disabled_message": DISABLE_MESSAGE + " "}), False),
    ('{"disabled_message": ', False),
])
def test_agent_disabled_by_this_program_earlier_is_enabled_again(node, lock, ours):
    node.sandbox.write("/opt/puppetlabs/puppet/cache/state/agent_disabled.lock", lock)
    r = debian_node(node).run()
    assert r.exit_status == 0
    if not ours:
        assert r.messages == [START, ("WARN", "puppet has been disabled, exiting")]
        assert r.calls == []
        return
    assert r.messages == [
        START, ("WARN", "puppet was left disabled by an earlier run of this script, re-enabling it"),
        ("INFO", "successfully enabled puppet")] + HEALTHY[1:]
    assert r.call_lines[0] == ENABLE and r.call_lines[-1] == ENABLE
    assert len(requests(r, "PUT")) == 1


def test_stop_during_the_upgrade_lets_the_package_tool_finish(node):
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, output=[
        ("stdout", "Unpacking libfoo ...\n", 0),
        ("signal_parent", str(int(signal.SIGTERM)), 0),
        ("stdout", "Setting up libfoo ...\n", 1.0),
        ("signal_parent", str(int(signal.SIGINT)), 0),
        ("stdout", "Processing triggers for libc-bin ...\n", 0.5)])
    r = debian_node(node).run()
    assert r.exit_status == 1, r.stderr
    assert r.stdout_text.endswith(
        "Unpacking libfoo ...\nSetting up libfoo ...\nProcessing triggers for libc-bin ...\n")
    assert r.messages == PREPARED + [
        UPGRADE,
        ("WARN", "received another termination signal, waiting for the running step to finish"),
        STOP] + CLEANUP
    assert r.attributes(r.records[-4]) == {"signal": "SIGINT"}
    assert r.attributes(r.records[-3]) == {"signal": "SIGTERM"}
    # No autoremove, exporter query, window close or kernel check after the stop.
    assert after_disable(r) == ["apt-get update", UPGRADE_LINE, ENABLE]
    assert_no_step_after_the_stop(r)


@pytest.mark.parametrize("command, steps, record", [
    (["update"], [], "unable to update repository"),
    (["install", "-y", "ca-certificates"],
     [("ERROR", "failed to determine if ca-certificates is installed")],
     "unable to check if ca certs are installed"),
])
def test_stop_during_the_node_preparation_lets_the_package_command_finish(
        node, command, steps, record):
    # Under KillMode=process the stop reaches this program only: the package tool it runs must
    # not be left writing into a pipe that nobody reads (a real dpkg dies of SIGPIPE half-way).
    node.sandbox.fake("apt").on(command, output=[
        ("stdout", "Unpacking ca-certificates ...\n", 0),
        ("signal_parent", str(int(signal.SIGTERM)), 0),
        ("stdout", "Setting up ca-certificates ...\n" * 20000, 1.0)])
    r = debian_node(node).run()
    assert r.exit_status == 1, r.stderr
    assert r.messages == [START, ("INFO", "service window is active, going ahead"), *steps,
                          ("ERROR", record)]
    assert r.attributes(r.records[-1]) == {"err": "received termination signal SIGTERM"}
    assert r.call_lines[-1] == "apt " + " ".join(command)
    assert r.calls_to("puppet") == [] and r.left_running == []


def test_stop_during_the_certificate_check_starts_no_install(node):
    # The check is let finish; the install it would have led to is another command, not started.
    node.sandbox.fake("dpkg-query").on(["-W", "ca-certificates", "openssl"], exit=1,
                                       signal_parent=signal.SIGTERM, sleep=0.5)
    r = debian_node(node).run()
    assert r.exit_status == 1, r.stderr
    assert r.messages == [START, ("INFO", "service window is active, going ahead"),
                          ("ERROR", "failed to determine if ca-certificates is installed"),
                          ("ERROR", "unable to check if ca certs are installed")]
    assert r.attributes(r.records[-1]) == {"err": "received termination signal SIGTERM"}
    assert r.call_lines == ["apt update", "dpkg-query -W ca-certificates openssl"]
    assert r.state["outcome"] == "stopped"


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT])
def test_signal_ignored_by_the_caller_stays_ignored(node, sig):
    # nohup, or a shell's background job: the signal reaches the program and its commands and is
    # ignored by both; the run goes on as a healthy one.
    node.sandbox.ignored_signals = [sig]
    node.sandbox.fake("puppet").on(["agent", "--disable", DISABLE_MESSAGE], signal_parent=sig)
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, output=[
        ("signal_parent", str(int(sig)), 0), ("stdout", "0 upgraded.\n", 0.5)])
    # The lock-file report's shell shows which signals it started with ignored.
    node.sandbox.write("/etc/tavrin-test/bash_env", (
        'if [ "$BASH_EXECUTION_STRING" = "echo lock file not found" ]; then\n'
        "  grep ^SigIgn: /proc/$$/status\n"
        "fi\n"))
    node.sandbox.env["BASH_ENV"] = "/etc/tavrin-test/bash_env"
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    ignored = [line for _, line, _ in streamed_lines(r) if line.startswith("SigIgn:")]
    assert len(ignored) == 1, ignored
    # qemu-user (7.2) loses a disposition inherited as ignored when the emulated program execs.
    emulated = qemu_launcher() is not None and node.sandbox.launcher == qemu_launcher()
    if not emulated:
        assert int(ignored[0].split()[1], 16) & (1 << (sig - 1)), ignored
    assert after_disable(r)[-1] == ENABLE and len(requests(r, "PUT")) == 1


def test_nothing_goes_on_beside_the_clean_up_after_a_stop(node):
    node.sandbox.write("/boot/vmlinuz-6.1.0-20-amd64")  # a reboot would be due
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, signal_parent=signal.SIGTERM)
    node.sandbox.fake("puppet").on(["agent", "--enable"], sleep=3)  # a slow re-enable
    r = debian_node(node).run()
    assert r.exit_status == 1
    assert r.messages[-3:] == [STOP] + CLEANUP
    assert after_disable(r) == ["apt-get update", UPGRADE_LINE, ENABLE]
    assert_no_step_after_the_stop(r)


def test_hung_enable_is_given_up_after_its_time_limit(node):
    node.sandbox.fake("puppet").on(["agent", "--enable"], sleep=600)
    node.sandbox.timeout = 90
    node.sandbox.settle_timeout = 1
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages == PREPARED + [UPGRADE, CLOSED, ENABLE_FAILED, NOT_ENABLED,
                                     ("INFO", "ending tavrin-system-update script")]
    assert r.attributes(r.records[-3]) == {
        "error": "failed to enable puppet agent: killed: time limit reached", "attempt": 1}
    assert after_disable(r)[-1:] == [ENABLE] and r.call_lines.count(ENABLE) == 1
    assert 29 < r.duration < 60
    assert r.left_running == []  # the hung command was ended


def test_second_signal_during_the_clean_up_ends_the_program_at_once(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = f"{STATE_DIR}/textfile"
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, signal_parent=signal.SIGTERM)
    node.sandbox.fake("puppet").on(["agent", "--enable"], signal_parent=signal.SIGHUP, sleep=600)
    node.sandbox.settle_timeout = 3
    r = debian_node(node).run()
    assert r.exit_status == 1
    assert r.messages[-2:] == [
        STOP, ("ERROR", "received another termination signal during clean-up, exiting")]
    assert r.attributes(r.records[-1]) == {"signal": "SIGHUP"}
    assert r.duration < 20
    # The enable it interrupted is ended with it, and the state says that the agent may be left
    # disabled.
    assert r.left_running == []
    s = r.state
    assert (s["outcome"], s["exit_status"], s["agent_disabled"], s["agent_reenabled"]) == (
        "stopped", 1, True, False)
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_agent_left_disabled 1\n" in prom


def test_signal_during_the_final_clean_up_gives_status_one(node):
    node.sandbox.fake("puppet").on(["agent", "--enable"], signal_parent=signal.SIGTERM, sleep=0.3)
    r = debian_node(node).run()
    assert r.exit_status == 1
    assert r.messages == PREPARED + [UPGRADE, CLOSED, STOP] + CLEANUP
    assert len(requests(r, "PUT")) == 1


def test_daemon_holding_a_commands_output_does_not_hold_the_run(node):
    # Maintainer scripts that start a daemon with the inherited descriptors, in the upgrade and in
    # the agent's disable.
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, stdout="Setting up food ...\n",
                                    spawn=[["/usr/bin/sleep", "600"]])
    node.sandbox.fake("puppet").on(["agent", "--disable", DISABLE_MESSAGE],
                                   spawn=[["/usr/bin/sleep", "601"]])
    node.sandbox.settle_timeout = 1
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    assert r.stdout_text.endswith("Setting up food ...\n")
    assert r.duration < 30
    # Both daemons were still running when the program had ended.
    assert sorted(line for line in r.left_running if "sleep" in line) == [
        "/usr/bin/sleep 600", "/usr/bin/sleep 601"]


def test_daemon_that_keeps_writing_to_the_upgrades_output_does_not_hold_the_run(node):
    # It writes more often than the reader of a command's output looks for the command's end where
    # no process descriptor tells of it (before Linux 5.3).
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, stdout="Setting up food ...\n", spawn=[
        ["/bin/sh", "-c", "while echo 'food: still here'; do sleep 0.05; done"]])
    node.sandbox.settle_timeout = 1
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    # Its lines and the upgrade's own both reached standard output.
    assert "Setting up food ...\n" in r.stdout_text.splitlines(keepends=True)
    assert "food: still here\n" in r.stdout_text.splitlines(keepends=True)
    assert r.duration < 30


def test_endless_exporter_reply_fails_the_query_only(node):
    node.exporter = None
    node.sandbox.service("exporter", [PY, "-I", str(HERE / "endless_http.py"), "63396"],
                         wait_ready_file=True)
    # Keeps a program that does grow without bound from taking the test machine's memory.
    node.sandbox.address_space_limit = 2 << 30
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr[-2000:]
    assert r.messages == PREPARED + [UPGRADE, (
        "ERROR",
        "failed to get response from security exporter for number of package updates endpoint"),
        CLOSED] + CLEANUP
    assert r.attributes(r.records[-4]) == {
        "error": "GET http://127.0.0.1:63396/total_number_of_packages_with_update: "
                 "reply body larger than 1048576 bytes"}
    assert r.services["exporter"]["requests"] == [
        "GET /total_number_of_packages_with_update HTTP/1.1"]
    assert len(requests(r, "PUT")) == 1


def test_window_reply_that_decodes_beyond_the_limit_fails_the_fetch(node):
    node.window_body = json.dumps(OPEN_WINDOW) + " " * (2 << 20)  # about 2 KiB gzipped
    node.window_gzip = True
    r = node.run()
    assert r.exit_status == 0
    assert r.messages == [START, ("ERROR", "unexpected error reading response body"),
                          ("ERROR", "unable to get service window status")]
    assert r.attributes(r.records[-1])["error"].endswith(
        "reading the reply's body: body larger than 1048576 bytes")
    assert r.calls == []
