"""The last-run state that every run past the preconditions leaves for operators: the document
after each way a run ends, its node-exporter textfile and Puppet fact, what carries over from run to
run, a state folder that cannot be written, and what the status command makes of each state."""

import datetime
import json
import os
import re
import signal
import subprocess

import pytest

from sandbox import fixtures
from sandbox.sandbox import STATE_DIR, program_argv, program_path

from e2e.node import CLOSED_WINDOW, KERNEL
from e2e.test_whole_run import DISABLE_MESSAGE, UPGRADE_ARGS, debian_node

TEXTFILE_DIR = f"{STATE_DIR}/textfile"
FACTS_DIR = f"{STATE_DIR}/facts.d"
NEWER = "6.1.0-20-amd64"


def program_kernel():
    """What uname(2) says to the program in the sandbox, which cannot fake it: the machine's own
    release, or the 2.6.x one that the old-kernel launcher's personality gives."""
    if os.environ.get("TAVRIN_OLD_KERNEL") == "1":
        return subprocess.run(["setarch", os.uname().machine, "--uname-2.6", "uname", "-r"],
                              capture_output=True, text=True, check=True).stdout.strip()
    return os.uname().release


# The program's running kernel as uname(2) gives it, and a newer release of its flavour.
HOST_KERNEL = program_kernel()
HOST_NEWER = re.sub(r"^\d+", lambda m: str(int(m[0]) + 1), HOST_KERNEL)
FOREIGN_LOCK = '{"disabled_message": "maintenance by the operator"}'
OK, WARNING, CRITICAL, UNKNOWN = 0, 1, 2, 3


def status(path, *flags):
    """Runs the status command on a state file: (exit status, its --json answer)."""
    p = subprocess.run(program_argv(program_path().parent / "tavrin-system-update-status",
                                    "--state", str(path), "--json", *flags),
                       capture_output=True, text=True, timeout=30)
    return p.returncode, json.loads(p.stdout)


def unit_result(path, setting):
    """The status command's --unit-result after the run (as the unit's ExecStartPost= runs it),
    with TAVRIN_FAIL_UNIT set to `setting` (None: unset): (exit status, standard error)."""
    env = {k: v for k, v in os.environ.items() if k != "TAVRIN_FAIL_UNIT"}
    if setting is not None:
        env["TAVRIN_FAIL_UNIT"] = setting
    p = subprocess.run(program_argv(program_path().parent / "tavrin-system-update-status",
                                    "--state", str(path), "--unit-result"),
                       capture_output=True, text=True, timeout=30, env=env)
    assert p.stdout == ""
    return p.returncode, p.stderr


def newer_kernel(node):
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    # What the state says when the reboot is launched: the fake copies it at that moment.
    node.sandbox.fake("reboot").on(["--force"], spawn=[
        ["/bin/cp", f"{STATE_DIR}/last-run.json", f"{STATE_DIR}/at-reboot.json"]])


def upgrade_fails(node):
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, exit=100, stdout="E: broken packages\n")


def stop_during_upgrade(node):
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, signal_parent=signal.SIGTERM, sleep=1)


def set_attr(name, value):
    return lambda node: setattr(node, name, value)


def fake(name, args, **answer):
    return lambda node: node.sandbox.fake(name).on(args, **answer)


# (outcome, arrangement, program exit status, step, upgrade exit status, agent disabled by the run,
#  pending count, status command's exit)
OUTCOMES = [
    ("updated", lambda node: None, 0, "kernel-check", 0, True, 3, OK),
    ("updated-rebooting", newer_kernel, 0, "reboot", 0, True, 3, OK),
    ("window-closed", set_attr("window", CLOSED_WINDOW), 0, "window", None, False, None, OK),
    # One unreadable window is no failure yet (the management service may be down a moment).
    ("window-unreadable", set_attr("window_status", 500), 0, "window", None, False, None, OK),
    ("agent-disabled",
     lambda node: node.sandbox.write(fixtures.AGENT_DISABLED_LOCK, FOREIGN_LOCK),
     0, "agent-lock", None, False, None, WARNING),
    ("preparation-failed", fake("apt", ["update"], exit=100), 1, "preparation", None, False,
     None, WARNING),
    ("noop-failed", fake("puppet", ["agent", "-t", "--noop", "--detailed-exitcodes"], exit=4),
     0, "noop", None, False, None, WARNING),
    ("upgrade-failed", upgrade_fails, 0, "upgrade", 100, True, None, WARNING),
    ("window-close-failed", set_attr("close_status", 500), 0, "window-close", 0, True, 3,
     WARNING),
    ("reboot-check-failed", fake("uname", ["-r"], exit=1), 0, "kernel-check", 0, True, 3,
     WARNING),
    ("agent-disable-failed", fake("puppet", ["agent", "--disable", DISABLE_MESSAGE], exit=1),
     0, "agent-disable", None, False, None, WARNING),
    ("stopped", stop_during_upgrade, 1, "upgrade", 0, True, None, WARNING),
]


@pytest.mark.parametrize("outcome, arrange, exit_status, step, upgrade, disabled, pending, verdict",
                         OUTCOMES, ids=[o[0] for o in OUTCOMES])
def test_each_outcome_leaves_its_state_textfile_and_fact(
        node, outcome, arrange, exit_status, step, upgrade, disabled, pending, verdict):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.sandbox.env["TAVRIN_FACTS_DIR"] = FACTS_DIR
    arrange(node)  # its rules come first and win
    debian_node(node)
    r = node.run()
    assert r.exit_status == exit_status, r.stderr
    assert "unable to write the last-run state" not in r.stderr

    s = r.state
    assert s is not None, r.stderr
    assert (s["format"], s["outcome"], s["step"], s["exit_status"]) == (1, outcome, step,
                                                                        exit_status)
    assert s["upgrade_exit_status"] == upgrade
    assert s["log_stream_failure"] is None
    assert s["pending_updates"] == pending
    assert s["agent_disabled"] is disabled
    # Every agent this run disabled was enabled again.
    assert s["agent_reenabled"] is (True if disabled else None)
    assert s["reboot_launched"] is (outcome == "updated-rebooting")
    assert s["started"] <= s["ended"] and s["first_run"] == s["started"]
    assert s["last_success"] == (s["ended"] if upgrade == 0 else None)
    if step in ("kernel-check", "reboot") and outcome != "reboot-check-failed":
        newest = NEWER if outcome == "updated-rebooting" else KERNEL
        assert (s["running_kernel"], s["newest_kernel"], s["reboot_required"]) == (
            KERNEL, newest, newest != KERNEL)
    else:
        # Read without a command on every run: the sandbox's running kernel is the machine's own,
        # of a flavour of which /boot holds no image, so the newest image of any flavour counts.
        newest = NEWER if outcome == "updated-rebooting" else KERNEL
        assert (s["running_kernel"], s["newest_kernel"], s["reboot_required"]) == (
            HOST_KERNEL, newest, True)
    if outcome == "updated-rebooting":
        # On disk, whole, before the reboot was launched.
        assert json.loads(r.state_files["at-reboot.json"]) == s

    # Both are listed in the state folder, for the package's purge.
    assert (node.sandbox.state_dir / "outputs").read_text().splitlines()[1:] == [
        f"{TEXTFILE_DIR}/tavrin_system_update.prom", f"{FACTS_DIR}/tavrin_system_update.json"]
    # The fact is the same document under one name.
    fact = json.loads((node.sandbox.state_dir / "facts.d" / "tavrin_system_update.json").read_text())
    assert fact == {"tavrin_system_update": s}
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    samples = dict(line.rsplit(" ", 1) for line in prom.splitlines() if not line.startswith("#"))
    assert samples[f'tavrin_system_update_outcome{{outcome="{outcome}"}}'] == "1"
    assert sum(v == "1" for k, v in samples.items() if k.startswith(
        "tavrin_system_update_outcome{")) == 1
    assert samples["tavrin_system_update_success"] == (
        "1" if outcome in ("updated", "updated-rebooting", "window-closed") else "0")
    assert samples["tavrin_system_update_agent_left_disabled"] == "0"
    assert samples.get("tavrin_system_update_pending_updates") == (
        None if pending is None else str(pending))
    assert ("tavrin_system_update_last_success_timestamp_seconds" in samples) is (upgrade == 0)
    assert "tavrin_system_update_last_run_timestamp_seconds" in samples

    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert (code, answer["exit"], answer["state"]) == (verdict, verdict, s)

    # The unit fails after a failed run only where the environment file asks for it.
    path = node.sandbox.state_dir / "last-run.json"
    failed = outcome not in ("updated", "updated-rebooting", "window-closed", "window-unreadable")
    code, err = unit_result(path, "true")
    assert code == (1 if failed else 0), err
    if failed:
        assert err.startswith(f"the update run of {s['ended']} failed: {outcome} (step {step})")
    assert unit_result(path, None) == (0, "")
    assert unit_result(path, "false") == (0, "")


def test_state_carries_the_last_success_over_later_runs(node):
    debian_node(node)
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    first = node.run("--reboot=false").state
    assert (first["outcome"], first["reboot_required"]) == ("updated", True)

    node.window = CLOSED_WINDOW
    second = node.run().state
    assert second["outcome"] == "window-closed"
    assert second["first_run"] == first["started"]
    assert second["last_success"] == first["last_success"]
    # Read again without a command: the sandbox's running kernel is the machine's own.
    assert (second["running_kernel"], second["newest_kernel"], second["reboot_required"]) == (
        HOST_KERNEL, NEWER, True)

    node.window_status = 500
    third = node.run().state
    assert (third["outcome"], third["last_success"]) == ("window-unreadable",
                                                          first["last_success"])


def test_a_pending_reboot_is_seen_by_every_run_and_a_warning_once_it_lasts(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.sandbox.env["TAVRIN_FACTS_DIR"] = FACTS_DIR
    node.window = CLOSED_WINDOW
    node.sandbox.write(f"/boot/vmlinuz-{HOST_KERNEL}")
    node.sandbox.write(f"/boot/vmlinuz-{HOST_NEWER}")
    path = node.sandbox.state_dir / "last-run.json"

    r = node.run()
    # A closed window starts no command, and still sees the new kernel.
    assert (r.exit_status, r.calls) == (0, [])
    s = r.state
    assert (s["outcome"], s["running_kernel"], s["newest_kernel"], s["reboot_required"],
            s["reboot_required_since"]) == ("window-closed", HOST_KERNEL, HOST_NEWER, True,
                                            s["started"])
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_reboot_required 1\n" in prom
    assert "tavrin_system_update_reboot_required_since_timestamp_seconds " in prom
    fact = json.loads((node.sandbox.state_dir / "facts.d" / "tavrin_system_update.json").read_text())
    assert fact["tavrin_system_update"]["reboot_required"] is True
    code, answer = status(path)
    assert code == OK, answer["summary"]

    # Found so for eight days: the later runs keep the first one's time, and it is a warning.
    eight_days_ago = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=8)
                      ).strftime("%Y-%m-%dT%H:%M:%SZ")
    path.write_text(json.dumps(dict(s, reboot_required_since=eight_days_ago)))
    s = node.run().state
    assert (s["reboot_required"], s["reboot_required_since"]) == (True, eight_days_ago)
    code, answer = status(path)
    assert code == WARNING
    assert answer["summary"].startswith(f"a reboot has been required since {eight_days_ago} "
                                        f"(8 days ago): running kernel {HOST_KERNEL}, newest "
                                        f"{HOST_NEWER}"), answer["summary"]
    assert status(path, "--reboot-days", "9")[0] == OK

    # A node that came back on another kernel starts the count afresh.
    path.write_text(json.dumps(dict(s, running_kernel="6.1.0-13-amd64")))
    s = node.run().state
    assert s["reboot_required_since"] == s["started"]
    # The new kernel booted: nothing is pending.
    node.sandbox.remove(f"/boot/vmlinuz-{HOST_NEWER}")
    s = node.run().state
    assert (s["newest_kernel"], s["reboot_required"], s["reboot_required_since"]) == (
        HOST_KERNEL, False, None)
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_reboot_required 0\n" in prom
    assert "reboot_required_since" not in prom


@pytest.mark.parametrize("leftover, outcome", [(False, "updated"), (True, "agent-enable-failed")])
def test_agent_left_disabled_is_critical_everywhere(node, leftover, outcome):
    # The enable fails after this run's own disable, or for the lock an earlier run left.
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    if leftover:
        node.sandbox.write(fixtures.AGENT_DISABLED_LOCK,
                           json.dumps({"disabled_message": DISABLE_MESSAGE}))
    node.sandbox.fake("puppet").on(["agent", "--enable"], exit=1, stderr="Error: no\n")
    debian_node(node)
    r = node.run()
    assert r.exit_status == 0
    assert (r.state["outcome"], r.state["agent_reenabled"]) == (outcome, False)
    assert r.state["agent_disabled"] is not leftover
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_agent_left_disabled 1\n" in prom
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == CRITICAL and "left disabled" in answer["summary"]


def test_state_that_cannot_be_written_costs_a_warning_only(node):
    debian_node(node)
    healthy = node.run()
    node.sandbox.state_read_only = True
    r = node.run()
    assert r.exit_status == healthy.exit_status == 0
    *rest, last = r.records
    assert [(x["level"], x["msg"]) for x in rest] == healthy.messages
    assert (last["level"], last["msg"]) == ("WARN", "unable to write the last-run state")
    assert list(r.attributes(last)) == ["path", "error"]
    assert last["path"] == f"{STATE_DIR}/last-run.json"
    # The temporary file beside it could not be made.
    assert last["error"].startswith(f"create {STATE_DIR}/.last-run.json.")
    assert last["error"].endswith(".tmp: read-only file system")
    # The earlier state is still there, whole.
    assert r.state == healthy.state


def test_signal_before_the_run_is_armed_is_recorded_as_a_stop(node):
    # Before the agent's disable a termination signal has its default action; the state is still
    # written on the way out, with the shell's status for a death by that signal.
    node.sandbox.fake("puppet").on(["agent", "-t", "--noop", "--detailed-exitcodes"],
                                   signal_parent=signal.SIGTERM, sleep=2)
    r = debian_node(node).run()
    assert r.exit_status == -signal.SIGTERM
    s = r.state
    assert (s["outcome"], s["step"], s["exit_status"]) == ("stopped", "noop",
                                                            128 + signal.SIGTERM)
    assert s["agent_disabled"] is False and s["agent_reenabled"] is None
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING


@pytest.mark.parametrize("args", [["--version"], ["--bogus"], ["--help"]])
def test_runs_that_end_before_the_update_run_write_no_state(sandbox, args):
    sandbox.connection_recorder()
    r = sandbox.run(*args)
    assert r.state_files == {}


@pytest.mark.parametrize("arrange, cause", [
    (lambda sandbox: sandbox.env.pop("PUPPETCERT"), "PUPPETCERT env variable not set"),
    (lambda sandbox: setattr(sandbox, "passwd", fixtures.passwd(root_name="toor")),
     "exiting, script needs to be run as root user,"),
], ids=["no-PUPPETCERT", "not-root"])
def test_failed_precondition_after_a_good_run_is_recorded_and_critical(node, arrange, cause):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    good = debian_node(node).run().state
    arrange(node.sandbox)
    r = node.run()
    assert r.exit_status == 1 and r.calls == []
    # The output is the precondition's own, as without a state.
    assert [m for _, m in r.messages] == [cause]
    s = r.state
    assert (s["outcome"], s["step"], s["cause"], s["exit_status"]) == (
        "preconditions-failed", "preconditions", cause, 1)
    # What earlier runs knew is kept.
    assert (s["first_run"], s["last_success"]) == (good["first_run"], good["last_success"])
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert 'tavrin_system_update_outcome{outcome="preconditions-failed"} 1\n' in prom
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == CRITICAL
    assert answer["summary"].endswith("failed its preconditions: " + cause), answer["summary"]


def test_status_without_a_state_is_unknown(tmp_path):
    code, answer = status(tmp_path / "missing.json")
    assert (code, answer["status"], answer["state"]) == (UNKNOWN, "UNKNOWN", None)


def plugin_line(path, *flags):
    """Runs the status command as a monitoring plugin: (exit status, first line, error text)."""
    p = subprocess.run(program_argv(program_path().parent / "tavrin-system-update-status",
                                    "--state", str(path), *flags),
                       capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout.split("\n", 1)[0], p.stderr


@pytest.mark.parametrize("ago, verdict, label", [
    (datetime.timedelta(hours=1), OK, "OK"),
    (datetime.timedelta(hours=3), WARNING, "WARNING"),
    (datetime.timedelta(days=3), CRITICAL, "CRITICAL"),
])
def test_status_judges_how_long_ago_the_last_run_ended(node, tmp_path, ago, verdict, label):
    # A good run whose end lies back: the timer was stopped or masked since.
    debian_node(node)
    s = node.run().state
    then = datetime.datetime.now(datetime.timezone.utc) - ago
    stamp = then.strftime("%Y-%m-%dT%H:%M:%SZ")
    s.update(started=stamp, ended=stamp, last_success=stamp)
    path = tmp_path / "last-run.json"
    path.write_text(json.dumps(s))
    code, line, _ = plugin_line(path)
    assert code == verdict, line
    assert line.startswith(f"TAVRIN-SYSTEM-UPDATE {label} - ")
    if verdict != OK:
        assert f" - no run has ended since {stamp} (" in line
    summary, perf = line.split(" | ")
    values = dict(item.split("=") for item in perf.split())
    age = int(ago.total_seconds())
    assert values["last_run_age"].split(";")[1:] == ["7200", "86400", "0"]
    assert abs(int(values["last_run_age"].split(";")[0].rstrip("s")) - age) < 60
    assert values["last_success_days"].split(";")[1:] == ["7", "14", "0"]
    assert values["pending_updates"] == "3;;;0" and values["reboot_required"] == "0;;;0;1"

    # The thresholds given on the command line, short forms included, and refused when crossed.
    code, line, _ = plugin_line(path, "--warning-hours", "100", "--critical-hours", "200",
                                "-w", "10", "-c", "20")
    assert code == OK, line
    assert ";360000;720000;0" in line and "last_success_days=" in line and ";10;20;0" in line
    code, line, err = plugin_line(path, "-w", "20", "-c", "10")
    assert (code, line) == (UNKNOWN, "")
    assert err.startswith("Error: --warning-days (20) is above --critical-days (10)\n")


def test_unreadable_windows_are_a_warning_once_they_last(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.window_status = 500
    seen = []
    for _ in range(3):
        r = node.run()
        assert r.exit_status == 0 and r.calls == []
        code, answer = status(node.sandbox.state_dir / "last-run.json")
        prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
        seen.append((r.state, code, prom))
    first = seen[0][0]
    assert [(s["outcome"], s["window_unreadable_runs"], s["window_unreadable_since"])
            for s, _, _ in seen] == [("window-unreadable", n, first["started"]) for n in (1, 2, 3)]
    assert [code for _, code, _ in seen] == [OK, OK, WARNING]
    assert "tavrin_system_update_window_unreadable_runs 3\n" in seen[2][2]

    # A window read again ends the count.
    node.window_status = 200
    node.window = CLOSED_WINDOW
    s = node.run().state
    assert (s["outcome"], s["window_unreadable_runs"], s["window_unreadable_since"]) == (
        "window-closed", 0, None)


def test_times_ahead_of_the_clock_are_not_carried_over(node):
    # The previous run was made while the clock was a year ahead.
    debian_node(node)
    healthy = node.run().state
    ahead = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=365)).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    planted = dict(healthy, first_run=ahead, last_success=ahead, started=ahead, ended=ahead)
    (node.sandbox.state_dir / "last-run.json").write_text(json.dumps(planted))
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING and "ahead of the clock" in answer["summary"], answer["summary"]

    node.window = CLOSED_WINDOW
    s = node.run().state
    assert (s["first_run"], s["last_success"]) == (s["started"], None)


DPKG_ERRORS = ("Setting up demo-broken (1.0) ...\n"
               "dpkg: error processing package demo-broken (--configure):\n"
               " installed demo-broken package post-installation script subprocess returned "
               "error exit status 1\n"
               "Errors were encountered while processing:\n"
               " demo-broken\n"
               "E: Sub-process /usr/bin/dpkg returned an error code (1)\n")


UPGRADE_OUTPUT = "Reading package lists...\n" * 30 + DPKG_ERRORS


@pytest.mark.parametrize("arrange, outcome, cause", [
    # The tool's last 20 lines.
    (fake("apt-get", UPGRADE_ARGS, exit=100, stdout=UPGRADE_OUTPUT),
     "upgrade-failed", "\n".join(UPGRADE_OUTPUT.rstrip("\n").split("\n")[-20:])),
    (lambda node: node.sandbox.write(fixtures.AGENT_DISABLED_LOCK, json.dumps(
        {"disabled_message": "migration to the new master, ask ops (ticket 4711)"})),
     "agent-disabled", "migration to the new master, ask ops (ticket 4711)"),
    (fake("puppet", ["agent", "-t", "--noop", "--detailed-exitcodes"], exit=4),
     "noop-failed", "puppet failed with exit code: 4"),
], ids=["upgrade", "agent-disabled", "noop"])
def test_the_state_keeps_what_made_the_run_fail(node, arrange, outcome, cause):
    arrange(node)
    r = debian_node(node).run()
    assert r.state["outcome"] == outcome
    assert r.state["cause"] == cause
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING
    assert "cause:\n  " + cause.replace("\n", "\n  ") in answer["details"]


def test_a_healthy_run_names_no_cause(node):
    assert debian_node(node).run().state["cause"] is None


FETCH_WARNINGS = (
    "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
    "Err:2 http://mirror.example bookworm-updates InRelease\n"
    "  Temporary failure resolving 'mirror.example'\n"
    "Reading package lists...\n"
    "W: Failed to fetch http://mirror.example/dists/bookworm-updates/InRelease  Temporary "
    "failure resolving 'mirror.example'\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n")
EXPIRED_KEY = (
    "W: GPG error: http://repo.example stable InRelease: The following signatures were invalid: "
    "EXPKEYSIG 1234ABCD Repo Signing Key\n"
    "E: The repository 'http://repo.example stable InRelease' is not signed.\n")


@pytest.mark.parametrize("answer, failure", [
    (dict(exit=0, stdout=FETCH_WARNINGS),
     "Err:2 http://mirror.example bookworm-updates InRelease\n"
     "W: Failed to fetch http://mirror.example/dists/bookworm-updates/InRelease  Temporary "
     "failure resolving 'mirror.example'\n"
     "W: Some index files failed to download. They have been ignored, or old ones used instead."),
    (dict(exit=100, stderr=EXPIRED_KEY), "exit status 100\n" + EXPIRED_KEY.rstrip("\n")),
], ids=["fetch-warnings-exit-0", "expired-key-exit-100"])
def test_package_lists_that_could_not_be_refreshed_are_no_success(node, answer, failure):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.sandbox.env["TAVRIN_FACTS_DIR"] = FACTS_DIR
    node.sandbox.fake("apt-get").on(["update"], **answer)
    r = debian_node(node).run()
    # The run itself goes on as before: the upgrade from the lists it has, the window closed.
    assert r.exit_status == 0
    assert ("ERROR", "failed to update all repositories") in r.messages if answer["exit"] else \
        ("ERROR", "failed to update all repositories") not in r.messages
    assert "Failed to fetch" not in r.stdout_text and "GPG error" not in r.stdout_text
    s = r.state
    assert (s["outcome"], s["upgrade_exit_status"]) == ("updated", 0)
    assert s["refresh_failure"] == failure
    assert s["last_success"] is None  # the upgrade may have missed every new update
    fact = json.loads((node.sandbox.state_dir / "facts.d" / "tavrin_system_update.json").read_text())
    assert fact["tavrin_system_update"]["refresh_failure"] == failure
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_refresh_failed 1\n" in prom
    assert "tavrin_system_update_success 0\n" in prom
    code, answer_ = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING
    assert answer_["summary"] == ("the last run could not refresh the package lists: "
                                  + failure.split("\n")[0])


def test_an_agent_enabled_at_the_start_and_left_disabled_at_the_end_is_recorded_so(node):
    # An earlier run's leftover lock is removed, this run disables the agent again, and its final
    # re-enable fails: the agent is left disabled, whatever the first enable did.
    node.sandbox.write(fixtures.AGENT_DISABLED_LOCK,
                       json.dumps({"disabled_message": DISABLE_MESSAGE}))
    node.sandbox.fake("puppet").on(["agent", "--enable"], times=1)
    node.sandbox.fake("puppet").on(["agent", "--enable"], exit=1, stderr="Error: no\n")
    r = debian_node(node).run()
    assert r.exit_status == 0
    s = r.state
    assert (s["outcome"], s["agent_disabled"], s["agent_reenabled"]) == ("updated", True, False)
    assert status(node.sandbox.state_dir / "last-run.json")[0] == CRITICAL
