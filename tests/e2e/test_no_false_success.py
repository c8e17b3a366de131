"""Whole runs in which something fails in a way that used to pass for a success: a package tool
killed half-way or missing, a reboot that cannot be started or does not happen, a running kernel
that is not one release, an agent lock left by an agent that crashed, a metrics folder that another user can redirect. Each fault is made where a node meets
it: a signal from outside, the program missing from PATH, a warning on standard error."""

import pytest

from sandbox import fixtures
from sandbox.sandbox import STATE_DIR

from e2e.node import KERNEL, requests, streamed_lines
from e2e.test_last_run import HOST_KERNEL, NEWER, status
from e2e.test_whole_run import CLEANUP, CLOSED, PREPARED, START, UPGRADE_ARGS, debian_node

UPGRADE = ("INFO", "running apt update/upgrade/autoremove")
REBOOTING = ("INFO", "looks like newer kernel is installed, so going ahead with reboot now")
HEALTHY = PREPARED + [UPGRADE, CLOSED] + CLEANUP
WARNING = 1


def killed_from_outside(sig):
    """The upgrade writes a line and is then ended by `sig` from another process, as the OOM
    killer ends dpkg half-way."""
    def arrange(node):
        node.sandbox.fake("apt-get").on(UPGRADE_ARGS, stdout="Unpacking libfoo ...\n", sleep=30,
                                        spawn=[["/bin/sh", "-c", f"sleep 0.5; kill -{sig} $PPID"]])
    return arrange


@pytest.mark.parametrize("arrange, refresh_failed, error", [
    (killed_from_outside("KILL"), False, "signal: killed"),
    (killed_from_outside("SEGV"), False, "signal: segmentation fault"),
    (lambda node: node.sandbox.hide("apt-get"), True,
     'exec: "apt-get": executable file not found in $PATH'),
], ids=["SIGKILL", "SIGSEGV", "missing"])
def test_upgrade_without_exit_status_zero_is_a_failed_upgrade(node, arrange, refresh_failed, error):
    arrange(node)
    debian_node(node)
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")  # a reboot would follow a successful upgrade
    r = node.run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == PREPARED + [UPGRADE] + (
        [("ERROR", "failed to update all repositories")] if refresh_failed else []) + [
        ("ERROR", "failed to upgrade all packages"), ("ERROR", "exiting, apt update failed"),
        ("ERROR", "unable to update system")] + CLEANUP
    upgrade_failure = r.records[-5]
    assert r.attributes(upgrade_failure) == {"error": error}
    assert r.attributes(r.records[-3]) == {
        "error": " apt-get update and upgrade failed: " + error}
    # No further step: no removal, no close (the window stays open for a retry), no reboot.
    assert not any("autoremove" in line for line in r.call_lines)
    assert requests(r, "PUT") == [] and r.services["exporter"]["requests"] == []
    assert r.calls_to("uname") == [] and r.calls_to("reboot") == []
    s = r.state
    assert (s["outcome"], s["step"], s["upgrade_exit_status"], s["last_success"]) == (
        "upgrade-failed", "upgrade", None, None)
    assert s["agent_reenabled"] is True
    assert status(node.sandbox.state_dir / "last-run.json")[0] == WARNING


@pytest.mark.parametrize("arrange, error", [
    (lambda node: node.sandbox.hide("reboot"),
     'exec: "reboot": executable file not found in $PATH'),
    (lambda node: node.sandbox.fake("reboot").on(
        ["--force"], exit=1, stderr="Failed to connect to bus: No such file or directory\n"),
     "exit status 1"),
], ids=["missing", "exits-1"])
def test_reboot_that_cannot_be_launched_fails_the_reboot_check(node, arrange, error):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = f"{STATE_DIR}/textfile"
    arrange(node)
    debian_node(node)
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    r = node.run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY + [REBOOTING, ("ERROR", "reboot failed"),
                                    ("ERROR", "unable to check kernel and reboot")] + CLEANUP
    failed = r.attributes(r.records[-4])
    assert failed["error"] == error
    if error == "exit status 1":
        assert failed["output"] == "Failed to connect to bus: No such file or directory"
    assert r.attributes(r.records[-3]) == {"error": "reboot --force failed: " + error}
    s = r.state
    assert (s["outcome"], s["step"], s["reboot_launched"], s["last_reboot"]) == (
        "reboot-check-failed", "reboot", False, None)
    assert (s["running_kernel"], s["newest_kernel"], s["reboot_required"]) == (KERNEL, NEWER, True)
    assert s["last_success"] == s["ended"]  # the upgrade itself went well
    assert status(node.sandbox.state_dir / "last-run.json")[0] == WARNING
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_success 0\n" in prom


def test_reboot_that_did_not_happen_is_told_by_the_next_run_of_the_same_boot(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = f"{STATE_DIR}/textfile"
    debian_node(node)
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    first = node.run()
    assert first.messages == HEALTHY + [REBOOTING] + CLEANUP
    launched = first.state
    assert (launched["outcome"], launched["reboot_launched"]) == ("updated-rebooting", True)
    assert launched["last_reboot"] == {"at": launched["ended"], "boot_id": launched["boot_id"],
                                       "running_kernel": KERNEL, "newest_kernel": NEWER}
    assert launched["reboot_missed"] is False

    # The sandbox is still on the same boot: the launched reboot did not happen.
    node.window = {"data": {"is_window_open": False, "window_type": "", "timezone": ""}}
    r = node.run()
    assert r.exit_status == 0
    assert r.messages == [START, ("WARN", "the reboot launched by an earlier run did not happen"),
                          ("WARN", "exiting, service window is inactive")]
    assert r.attributes(r.records[1]) == {"launched": launched["ended"],
                                          "running_kernel": KERNEL, "newest_kernel": NEWER}
    s = r.state
    assert (s["outcome"], s["reboot_missed"], s["last_reboot"]) == (
        "window-closed", True, launched["last_reboot"])
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING and "did not happen" in answer["summary"]
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_reboot_missed 1\n" in prom
    assert "tavrin_system_update_success 0\n" in prom


def uname_script(node, output):
    """`uname -r` answered by a script that prints `output` (bytes, octal escapes for printf)."""
    node.sandbox.write("/etc/tavrin-test/uname", f"#!/bin/sh\nprintf '{output}'\n", mode=0o755)
    node.sandbox.fake("uname").rules.append(
        {"match": {"args": ["-r"]}, "response": {"exec": "/etc/tavrin-test/uname"}})


def test_warning_on_unames_standard_error_is_no_newer_kernel(node):
    # A stale /etc/ld.so.preload entry makes every program warn on standard error.
    node.sandbox.fake("uname").on(["-r"], stdout=KERNEL + "\n", stderr=(
        "ERROR: ld.so: object '/usr/lib/libgone.so' from /etc/ld.so.preload cannot be preloaded "
        "(cannot open shared object file): ignored.\n"))
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    assert r.calls_to("reboot") == []
    s = r.state
    assert (s["outcome"], s["running_kernel"], s["reboot_required"]) == ("updated", KERNEL, False)


@pytest.mark.parametrize("output, quoted", [
    (KERNEL + "\\377\\n", KERNEL + "\\xff\\n"),
    (KERNEL + "\\nsecond line\\n", KERNEL + "\\nsecond line\\n"),
], ids=["not-utf8", "two-lines"])
def test_running_kernel_that_is_not_one_release_fails_the_kernel_check(node, output, quoted):
    uname_script(node, output)
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY[:-2] + [("ERROR", "Failed to fetch Running Kernel"),
                                         ("ERROR", "unable to check kernel and reboot")] + CLEANUP
    assert r.attributes(r.records[-4]) == {
        "error": f'uname -r printed "{quoted}", which is not a kernel release'}
    assert r.calls_to("reboot") == []
    s = r.state
    assert s is not None, r.stderr
    # What the run read without a command stands: the sandbox's running kernel is the machine's.
    assert (s["outcome"], s["running_kernel"], s["reboot_launched"]) == (
        "reboot-check-failed", HOST_KERNEL, False)


@pytest.mark.parametrize("pid", ["999999", "1"], ids=["gone", "not-an-agent"])
def test_catalog_run_lock_of_a_crashed_agent_is_not_waited_for(node, pid):
    # The agent crashed and left its lock; the id is that of no process, or of one that is no agent
    # (the sandbox's init).
    node.sandbox.write(fixtures.AGENT_RUN_LOCK, pid + "\n")
    node.sandbox.timeout = 60
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    stale = ("WARN", "puppet lock file is stale, not waiting")
    assert r.messages == PREPARED[:3] + [stale] + PREPARED[3:] + [UPGRADE, CLOSED] + CLEANUP
    assert r.attributes(r.records[3]) == {"path": fixtures.AGENT_RUN_LOCK, "pid": int(pid)}
    assert streamed_lines(r) == []  # the lock exists: no "lock file not found" line
    assert r.duration < 20


def test_metrics_folder_that_another_user_can_redirect_is_refused(node):
    # /opt/metrics is a link that user 1000 made, to wherever that user likes.
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = "/opt/metrics"
    node.sandbox.env["TAVRIN_FACTS_DIR"] = "/opt/facts"
    node.sandbox.mkdir("/opt/target")
    node.sandbox.mkdir("/opt/facts")
    node.sandbox.prepare = [["/bin/sh", "-c", "ln -s /opt/target /opt/metrics && "
                             "chown -h 1000 /opt/metrics && chmod 0777 /opt/facts"]]
    r = debian_node(node).run()
    assert r.exit_status == 0
    *rest, textfile, fact = r.records
    assert [(x["level"], x["msg"]) for x in rest] == HEALTHY
    assert r.attributes(textfile) == {
        "path": "/opt/metrics/tavrin_system_update.prom",
        "error": "/opt/metrics is a symbolic link owned by uid 1000"}
    assert r.attributes(fact) == {
        "path": "/opt/facts/tavrin_system_update.json",
        "error": "bad ownership or modes for directory /opt/facts (owner uid 0, mode 0777)"}
    assert [(x["level"], x["msg"]) for x in (textfile, fact)] == [
        ("WARN", "unable to write the last-run state")] * 2
    # The state itself, in its own folder, is written as always.
    assert r.state["outcome"] == "updated"
