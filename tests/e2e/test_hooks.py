"""The operator's hooks inside an open window: their order, environment and output, a failing
pre-update hook that stops the run, a hook over its time limit, hooks that the ownership rule keeps
from running, a stop signal while one runs, and none at all for a closed window."""

import pytest

from sandbox.sandbox import STATE_DIR

from e2e.node import CLOSED_WINDOW, KERNEL, OPEN_WINDOW
from e2e.test_last_run import HOST_KERNEL, NEWER, WARNING, status
from e2e.test_whole_run import CLEANUP, CLOSED, PREPARED, UPGRADE_ARGS, debian_node

HOOKS = "/etc/tavrin-system-update/hooks"
UPGRADE = ("INFO", "running apt update/upgrade/autoremove")
# What every hook says of itself: its name and the environment it was given.
SHOW = "#!/bin/sh\necho \"$0 $TAVRIN_HOOK outcome=$TAVRIN_OUTCOME kernels=" \
       "$TAVRIN_RUNNING_KERNEL/$TAVRIN_NEWEST_KERNEL\"\n"


def hook(node, point, name, script=SHOW, mode=0o755, owner=None):
    node.sandbox.write(f"{HOOKS}/{point}.d/{name}", script, mode=mode, owner=owner)
    return f"{HOOKS}/{point}.d/{name}"


def hook_records(r):
    """(msg, hook or point, line or error) of every record about hooks, in order."""
    out = []
    for rec in r.records:
        if "hook" in rec["msg"]:
            a = r.attributes(rec)
            out.append((rec["msg"], a.get("hook"), a.get("line", a.get("error", a.get("point")))))
    return out


def upgraded(r):
    return [c for c in r.calls_to("apt-get") if c.args == UPGRADE_ARGS]


def test_hooks_run_in_order_inside_the_window_with_their_environment(node):
    first = hook(node, "pre-update", "10-drain")
    second = hook(node, "pre-update", "20-stop_app")
    hook(node, "pre-update", "30-skipped.sh")  # a name run-parts would not take
    hook(node, "pre-update", "40-not-executable", mode=0o644)
    post = hook(node, "post-update", "50-undrain")
    # The post-run hook sees the state that the run wrote for its end.
    end = hook(node, "post-run", "mail", SHOW + "grep -c '\"outcome\": \"updated\"' "
               "\"$TAVRIN_STATE_FILE\"\necho \"$TAVRIN_STATE_FILE\"\n")
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    running = [m for m in r.messages if m[1] not in ("running hook", "hook output")]
    assert running == PREPARED + [UPGRADE, CLOSED] + CLEANUP
    # Before the kernel check: the kernels read without a command (the sandbox's running kernel
    # is the machine's own, of a flavour of which /boot holds no image).
    kernels = f"{HOST_KERNEL}/{KERNEL}"
    assert hook_records(r) == [
        ("running hook", first, "pre-update"),
        ("hook output", first, f"{first} pre-update outcome= kernels={kernels}"),
        ("running hook", second, "pre-update"),
        ("hook output", second, f"{second} pre-update outcome= kernels={kernels}"),
        ("running hook", post, "post-update"),
        ("hook output", post, f"{post} post-update outcome= kernels={kernels}"),
        ("running hook", end, "post-run"),
        ("hook output", end, f"{end} post-run outcome=updated kernels={KERNEL}/{KERNEL}"),
        ("hook output", end, "1"),
        ("hook output", end, f"{STATE_DIR}/last-run.json"),
    ]
    # The pre-update hooks come before the upgrade, the post-update one after the close.
    order = [rec["msg"] for rec in r.records]
    post_update = next(i for i, rec in enumerate(r.records) if rec["msg"] == "running hook"
                       and r.attributes(rec)["point"] == "post-update")
    assert order.index("running hook") < order.index(UPGRADE[1])
    assert order.index(CLOSED[1]) < post_update
    # A hook's output is no part of the upgrade's standard output.
    assert "pre-update" not in r.stdout_text
    assert (r.state["outcome"], r.state["hook_failure"]) == ("updated", None)


def test_a_failing_pre_update_hook_stops_the_run_before_the_upgrade(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = f"{STATE_DIR}/textfile"
    failing = hook(node, "pre-update", "10-drain", "#!/bin/sh\necho 'load balancer said no'\n"
                                                   "exit 3\n")
    later = hook(node, "pre-update", "20-later")
    end = hook(node, "post-run", "notify")
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    # The post-run hook comes last, once the state is written.
    assert r.messages == PREPARED + [
        ("INFO", "running hook"), ("INFO", "hook output"), ("ERROR", "hook failed")] + CLEANUP + [
        ("INFO", "running hook"), ("INFO", "hook output")]
    assert [h for _, h, _ in hook_records(r)] == [failing, failing, failing, end, end]
    failed = next(rec for rec in r.records if rec["msg"] == "hook failed")
    assert r.attributes(failed) == {"point": "pre-update", "hook": failing,
                                           "error": "exit status 3"}
    assert later not in r.stderr
    # No upgrade, the window left open for the next run, the agent enabled again.
    assert upgraded(r) == []
    assert [q["method"] for q in r.services["management"]["requests"]] == ["GET"]
    assert r.calls_to("puppet")[-1].args == ["agent", "--enable"]
    s = r.state
    assert (s["outcome"], s["step"], s["agent_reenabled"], s["last_success"]) == (
        "hook-failed", "pre-update", True, None)
    assert s["cause"] == f"{failing}: exit status 3"
    assert s["hook_failure"] == f"pre-update: {failing}: exit status 3"
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert 'tavrin_system_update_outcome{outcome="hook-failed"} 1\n' in prom
    assert "tavrin_system_update_hook_failed 1\n" in prom
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING and "hook-failed" in answer["summary"], answer["summary"]


def test_a_hook_over_its_limit_is_ended_with_what_it_started(node):
    node.sandbox.env["TAVRIN_HOOK_TIMEOUT"] = "1"
    slow = hook(node, "post-update", "10-slow",
                "#!/bin/sh\nsleep 600 &\necho $! > /opt/child.pid\necho started\nwait\n")
    # The next hook looks for the child the slow one left.
    check = hook(node, "post-update", "20-check",
                 "#!/bin/sh\n"
                 "state=$(awk '/^State:/ {print $2}' /proc/$(cat /opt/child.pid)/status 2>/dev/null)\n"
                 "case \"$state\" in ''|Z) echo gone ;; *) echo \"alive $state\" ;; esac\n")
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert hook_records(r) == [
        ("running hook", slow, "post-update"), ("hook output", slow, "started"),
        ("hook failed", slow, "killed: time limit reached"),
        ("running hook", check, "post-update"), ("hook output", check, "gone")]
    # A post-update failure is recorded; the run goes on.
    s = r.state
    assert (s["outcome"], s["hook_failure"]) == (
        "updated", f"post-update: {slow}: killed: time limit reached")


@pytest.mark.parametrize("arrange, why", [
    (lambda node: hook(node, "post-update", "10-x", mode=0o775),
     "is writable by users other than root (mode 0775)"),
    (lambda node: hook(node, "post-update", "10-x", owner=1000),
     "is owned by uid 1000, not by root"),
    (lambda node: node.sandbox.mkdir(f"{HOOKS}/post-update.d", mode=0o777),
     "bad ownership or modes for directory"),
    # A link to a file in a folder that anyone may write: the file could be swapped.
    (lambda node: (node.sandbox.mkdir("/opt/scripts", mode=0o777),
                   node.sandbox.write("/opt/scripts/x", SHOW, mode=0o755),
                   node.sandbox.symlink(f"{HOOKS}/post-update.d/10-x", "/opt/scripts/x")),
     "bad ownership or modes for directory /opt/scripts"),
], ids=["group-writable", "another-owner", "open-folder", "link-to-an-open-folder"])
def test_hooks_that_another_user_could_change_are_not_run(node, arrange, why):
    arrange(node)
    hook(node, "post-update", "20-y")
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    not_run = [rec for rec in hook_records(r) if rec[0] == "hook not run"]
    assert len(not_run) == 1 and why in not_run[0][2], hook_records(r)
    assert ("ERROR", "hook not run") in r.messages
    assert r.state["outcome"] == "updated"
    assert why in r.state["hook_failure"]
    assert status(node.sandbox.state_dir / "last-run.json")[0] == WARNING


def test_a_stop_signal_during_a_hook_lets_it_finish_and_starts_nothing_more(node):
    hook(node, "pre-update", "10-slow",
         "#!/bin/sh\nkill -TERM $PPID\nsleep 1\necho finished\n")
    end = hook(node, "post-run", "notify")
    r = debian_node(node).run()
    assert r.exit_status == 1, r.stderr
    lines = [line for msg, _, line in hook_records(r) if msg == "hook output"]
    assert lines == ["finished", f"{end} post-run outcome=stopped kernels="
                     f"{r.state['running_kernel']}/{r.state['newest_kernel']}"]
    assert upgraded(r) == []
    assert r.calls_to("puppet")[-1].args == ["agent", "--enable"]
    assert (r.state["outcome"], r.state["step"]) == ("stopped", "pre-update")


def test_no_hook_runs_for_a_closed_window_and_empty_folders_change_nothing(node):
    for point in ("pre-update", "post-update", "pre-reboot", "post-run"):
        hook(node, point, "10-any")
    node.window = CLOSED_WINDOW
    r = node.run()
    assert (r.exit_status, r.calls) == (0, [])
    assert hook_records(r) == []

    # The folders left empty.
    for point in ("pre-update", "post-update", "pre-reboot", "post-run"):
        node.sandbox.remove(f"{HOOKS}/{point}.d/10-any")
    node.window = OPEN_WINDOW
    r = debian_node(node).run()
    assert r.messages == PREPARED + [UPGRADE, CLOSED] + CLEANUP


def newer_kernel(node):
    node.sandbox.write(f"/boot/vmlinuz-{NEWER}")


def test_a_failing_pre_reboot_hook_vetoes_the_reboot(node):
    newer_kernel(node)
    veto = hook(node, "pre-reboot", "10-drain", "#!/bin/sh\necho 'cluster is degraded'\nexit 1\n")
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.calls_to("reboot") == []
    assert r.messages == PREPARED + [UPGRADE, CLOSED, ("INFO", "running hook"),
                                     ("INFO", "hook output"), ("ERROR", "hook failed")] + CLEANUP
    s = r.state
    assert (s["outcome"], s["reboot_launched"], s["reboot_required"]) == (
        "reboot-vetoed", False, True)
    assert s["hook_failure"] == f"pre-reboot: {veto}: exit status 1"
    assert status(node.sandbox.state_dir / "last-run.json")[0] == WARNING


def test_pre_reboot_and_post_run_hooks_come_before_the_reboot(node):
    newer_kernel(node)
    pre = hook(node, "pre-reboot", "10-stop-db")
    end = hook(node, "post-run", "notify",
               SHOW + "[ -e /opt/rebooted ] && echo after-reboot || echo before-reboot\n")
    node.sandbox.fake("reboot").on(["--force"], spawn=[["/bin/touch", "/opt/rebooted"]])
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert [c.args for c in r.calls_to("reboot")] == [["--force"]]
    assert hook_records(r) == [
        ("running hook", pre, "pre-reboot"),
        ("hook output", pre, f"{pre} pre-reboot outcome= kernels={KERNEL}/{NEWER}"),
        ("running hook", end, "post-run"),
        ("hook output", end, f"{end} post-run outcome=updated-rebooting kernels={KERNEL}/{NEWER}"),
        ("hook output", end, "before-reboot")]
    # The pre-reboot hook comes before the agent's re-enable, post-run after it.
    order = [rec["msg"] for rec in r.records]
    assert order.index("running hook") < order.index("successfully enabled puppet")
    assert order.index("successfully enabled puppet") < len(order) - 1 - order[::-1].index(
        "running hook")
    assert r.state["outcome"] == "updated-rebooting"
