"""The soak's checks on made-up runs: a healthy run passes, and each kind of broken promise is
caught by its invariant. No sandbox is started; the soak runs themselves go through scripts/soak."""

import json

import pytest

from sandbox import Call, RunResult, Sandbox

from e2e.node import KERNEL, Node
from e2e.test_whole_run import DISABLE_MESSAGE, KEEP_CONFFILES, UPGRADE_ARGS
from soak import invariants, scenario

ENDED = "2026-12-16T23:27:12Z"
HEALTHY_STATE = {
    "format": 1, "outcome": "updated", "step": "kernel-check", "exit_status": 0,
    "upgrade_exit_status": 0, "pending_updates": 3, "running_kernel": KERNEL,
    "newest_kernel": KERNEL, "reboot_required": False, "reboot_launched": False,
    "agent_disabled": True, "agent_reenabled": True, "started": ENDED, "ended": ENDED,
    "first_run": ENDED, "last_success": ENDED}


def healthy_draw(**changes):
    d = scenario.Draw(seed=0, index=0)
    d.outcomes = {c: scenario.Outcome("ok") for c in scenario.COMMANDS}
    d.enables = [scenario.Outcome("ok") for _ in range(scenario.ENABLE_ATTEMPTS)]
    for name, value in changes.items():
        setattr(d, name, value)
    return d


def arranged(tmp_path, d):
    certs = tmp_path / "certs"
    certs.mkdir(parents=True)
    for name in ("ca.pem", "node.pem", "node.key"):
        (certs / name).write_text("not a certificate\n")
    sandbox = Sandbox(tmp_path / "sandbox")
    scenario.arrange(Node(sandbox, certs, tmp_path), d)
    return sandbox


def healthy_run(**changes):
    """What a healthy Debian run with the CA certificates in place leaves, as RunResult fields."""
    lines = [("apt", ["update"]), ("dpkg-query", ["-W", "ca-certificates", "openssl"]),
             ("puppet", ["agent", "-t", "--noop", "--detailed-exitcodes"]),
             ("puppet", ["agent", "--disable", DISABLE_MESSAGE]), ("apt-get", ["update"]),
             ("apt-get", list(UPGRADE_ARGS)),
             ("apt-get", ["autoremove", "-y", *KEEP_CONFFILES.split()]),
             ("uname", ["-r"]), ("puppet", ["agent", "--enable"])]
    fields = dict(
        exit_status=0, stdout=("Notice: noop\n" + scenario.end_marker("upgrade")).encode(),
        stderr="", records=[], other_stderr_lines=[],
        calls=[Call(name=n, args=a, env={}, path=f"/usr/bin/{n}") for n, a in lines],
        services={"management": {"requests": [{"method": "GET"}, {"method": "PUT"}]},
                  "exporter": {"requests": [{"method": "GET"}]}},
        service_logs={}, service_exit={}, left_running=[], shared_dir=None, duration=3.0,
        state=HEALTHY_STATE)
    fields.update(changes)
    state = fields.pop("state")
    fields["state_files"] = {} if state is None else {"last-run.json": json.dumps(state)}
    return fields


def found(tmp_path, d, **changes):
    sandbox = arranged(tmp_path, d)
    return {name for name, _ in invariants.check(d, sandbox, RunResult(**healthy_run(**changes)))}


def with_state(**members):
    return {**HEALTHY_STATE, **members}


def test_a_healthy_run_keeps_every_promise(tmp_path):
    assert found(tmp_path, healthy_draw()) == set()


def calls_plus(*extra):
    calls = healthy_run()["calls"]
    return calls + [Call(name=n, args=a, env={}, path=f"/usr/bin/{n}") for n, a in extra]


KILLED_UPGRADE = {"outcomes": {**healthy_draw().outcomes, "upgrade": scenario.Outcome(
    "killed", seconds=1.0, kill="KILL", by="helper")}}
BROKEN = [
    ({}, {"duration": 200.0}, "bounded"),
    ({}, {"left_running": ["/usr/bin/python3 -IS /usr/bin/apt-get autoremove -y"]},
     "left-running"),
    ({}, {"exit_status": 1}, "exit-status"),
    ({}, {"exit_status": 1, "state": with_state(exit_status=1)}, "exit-status"),
    ({}, {"stdout": b"Notice: noop\n"}, "upgrade-cut-off"),
    ({}, {"calls": calls_plus(("reboot", ["--force"]))}, "reboot"),
    ({"newer_kernel": True}, {"state": with_state(outcome="updated")}, "reboot"),
    ({}, {"calls": healthy_run()["calls"][:-1]}, "agent-reenabled"),
    ({}, {"calls": healthy_run()["calls"][:-1], "state": with_state(agent_reenabled=None)},
     "agent-reenabled"),
    ({"signals": [("upgrade", "TERM")]}, {"exit_status": 1, "state": with_state(
        outcome="stopped", exit_status=1)}, "stop-ends-run"),
    (KILLED_UPGRADE, {}, "state-true:outcome"),
    (KILLED_UPGRADE, {}, "state-true:upgrade_exit_status"),
    ({}, {"state": with_state(last_success=None)}, "state-true:last_success"),
    ({}, {"state": with_state(agent_disabled=False)}, "state-true:agent_disabled"),
    ({}, {"state": with_state(reboot_launched=True)}, "state-true:reboot_launched"),
    ({}, {"state": with_state(pending_updates=None)}, "state-true:pending_updates"),
    ({}, {"state": None}, "state-true:written"),
]


@pytest.mark.parametrize("draw, changes, invariant", BROKEN, ids=[b[2] for b in BROKEN])
def test_each_broken_promise_is_caught(tmp_path, draw, changes, invariant):
    assert invariant in found(tmp_path, healthy_draw(**draw), **changes)


def test_a_signal_before_the_disable_must_end_the_program_by_that_signal(tmp_path):
    d = healthy_draw(signals=[("noop", "HUP")])
    died = dict(exit_status=-1, calls=healthy_run()["calls"][:3],
                services={"management": {"requests": [{"method": "GET"}]},
                          "exporter": {"requests": []}},
                state=with_state(outcome="stopped", exit_status=129, agent_disabled=False,
                                 agent_reenabled=None, upgrade_exit_status=None,
                                 last_success=None, pending_updates=None))
    assert found(tmp_path, d, **died) == set()
    assert "exit-status" in found(tmp_path / "again", d, **{**died, "exit_status": 1})


def test_the_state_of_a_rebooting_run_tells_what_the_enables_before_the_reboot_did(tmp_path):
    # The first clean-up's enable hangs and is given up; the state is written and the reboot
    # launched; the enable of the run's last clean-up then works, after the state was written.
    d = healthy_draw(newer_kernel=True, enables=[
        scenario.Outcome("hang", seconds=scenario.HUNG_ENABLE_SECONDS),
        scenario.Outcome("ok"), scenario.Outcome("ok")])
    calls = calls_plus(("reboot", ["--force"]), ("puppet", ["agent", "--enable"]))
    rebooting = dict(calls=calls, duration=33.0, state=with_state(
        outcome="updated-rebooting", step="reboot", reboot_launched=True,
        agent_reenabled=False))
    assert found(tmp_path, d, **rebooting) == set()
    assert "state-true:agent_reenabled" in found(
        tmp_path / "again", d, **{**rebooting, "state": with_state(
            outcome="updated-rebooting", step="reboot", reboot_launched=True)})
