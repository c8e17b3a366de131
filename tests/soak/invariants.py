"""The promises of README.md that every soak run is held to, checked against what the fakes, the
dev services and the last-run state saw.

Each check returns (invariant, what was broken) pairs. Where the README leaves a case open (the
outcome after a signal during the kernel check or the final re-enable), the check leaves it open
too.
"""

from dataclasses import dataclass

from sandbox import fakes

from soak import scenario

PREPARATION = ("prep-refresh", "ca-check", "ca-install")
UNARMED = ("agent-wait", "noop")  # before the agent's disable: a signal has its default action
ARMED = ("disable", "upgrade-refresh", "upgrade", "autoremove")
LATE = ("uname", "enable")
EXIT_AT_ONCE = "received another termination signal during clean-up, exiting"
DISK_CHECK_FAILED = "unable to check disk size"
PENDING = 3  # the dev exporter's count


@dataclass
class Seen:
    """One recorded call and the answer the soak scripted for it (meta: None when unscripted)."""

    index: int
    call: object
    meta: dict | None

    @property
    def kind(self):
        return self.meta["kind"] if self.meta else None

    @property
    def killed(self):
        return bool(self.meta and self.meta["killed"])

    @property
    def ok(self):
        """It ended by itself with exit status 0."""
        return self.meta is None or (self.meta["exit"] == 0 and not self.killed)

    @property
    def seconds(self):
        return self.meta["seconds"] if self.meta else 0.0


def replay(sandbox, result):
    """Each recorded call with the answer it got, found the way the fakes find it."""
    history, seen = {}, []
    for i, call in enumerate(result.calls):
        history.setdefault(call.name, []).append(call.args)
        response = fakes.select_response(sandbox.fake(call.name).config(), call.args,
                                         history[call.name])
        meta = response.get("soak")
        if meta is None and [call.name, *call.args] == ["puppet", "agent", "--enable"]:
            # An enable beyond the drawn attempts (a second clean-up) gets the default answer.
            meta = {"kind": "enable", "outcome": "ok", "exit": 0, "killed": False,
                    "seconds": 0.0}
        seen.append(Seen(i, call, meta))
    return seen


class Facts:
    """What happened in one run, as the soak knows it."""

    def __init__(self, d, sandbox, result):
        self.d, self.r = d, result
        self.seen = replay(sandbox, result)
        self.by_kind = {}
        for s in self.seen:
            self.by_kind.setdefault(s.kind, []).append(s)
        self.messages = {m for _, m in result.messages}
        # (point, signal, index of the call it came with) in the order sent. The first signal of
        # a call comes as soon as it starts (a later one may not come at all, when the first ended
        # the program); the report's shell (agent-wait, no call) runs before the noop agent run.
        wait_signals = [("agent-wait", sig, None) for sig in
                        result.state_files.get(scenario.AGENT_WAIT_SIGNALS, "").split()]
        self.signals = []
        for s in self.seen:
            if s.kind == "noop":
                self.signals += wait_signals
                wait_signals = []
            self.signals += [(s.kind, sig, s.index) for sig in (s.meta or {}).get("signals", [])]
        self.signals += wait_signals
        self.first = self.signals[0] if self.signals else None

        self.disabled = any(s.ok for s in self.of("disable"))
        disable_at = next((s.index for s in self.of("disable")), None)
        self.enables = [s for s in self.of("enable") if disable_at is None or s.index > disable_at]
        self.upgrade = next(iter(self.of("upgrade")), None)
        self.upgrade_ok = self.upgrade is not None and self.upgrade.ok
        self.reboot = next(iter(self.of("reboot")), None)
        self.uname = next(iter(self.of("uname")), None)
        # The state of a run that reboots is written before `reboot --force`: what the agent's
        # enables did after a reboot that went through is not in it (on a real node the system is
        # going down). A failed reboot is recorded at the end of the run, enables after it too.
        self.recorded_enables = [e for e in self.enables
                                 if self.reboot is None or not self.reboot.ok
                                 or e.index < self.reboot.index]
        mgmt = result.services.get("management") or {"requests": []}
        self.close_sent = bool([q for q in mgmt["requests"] if q["method"] == "PUT"])
        self.close_accepted = self.close_sent and d.close == "accepted"
        exporter = result.services.get("exporter") or {"requests": []}
        self.exporter_asked = bool(exporter["requests"])
        self.state = result.state

    def of(self, kind):
        return self.by_kind.get(kind, [])

    def enable_worked(self, s):
        """It exited 0 within the re-enable's time limit, and the program did not end while it
        ran (a program that ends at once on a second signal ends the command it waits for)."""
        cut = EXIT_AT_ONCE in self.messages and s is self.enables[-1] and s.seconds > 0.3
        return s.ok and s.seconds < 30.0 and not cut

    def prep_failed(self):
        return any(not s.ok for s in self.of("prep-refresh") + self.of("ca-install"))

    def after(self, index):
        """The calls after the call at `index` (None: after the preparation)."""
        if index is None:
            last = max((s.index for k in PREPARATION for s in self.of(k)), default=-1)
            return self.seen[last + 1:]
        return self.seen[index + 1:]


def _sig_number(name):
    return int(scenario.TERMINATION[name])


def expected_exit(f):
    if f.first is None:
        return 1 if f.prep_failed() else 0
    point, sig, _ = f.first
    return -_sig_number(sig) if point in UNARMED else 1


def check_bounded(f):
    d, r = f.d, f.r
    commands = sum(s.seconds for s in f.seen if s.kind != "enable")
    enable = sum(min(s.seconds, 30.0) + 2.0 for s in f.of("enable"))
    cleanups = 2 if d.newer_kernel and d.reboot_flag else 1
    bound = scenario.time_bound(d, commands, enable, cleanups)
    if r.duration > bound:
        return [("bounded", f"the run took {r.duration:.1f} s, beyond its bound of {bound:.1f} s")]
    return []


def check_agent_reenabled(f):
    if not f.disabled:
        return []
    if any(f.enable_worked(s) for s in f.recorded_enables):
        return []
    recorded = f.state.get("agent_reenabled") if f.state else "no state"
    if recorded is False:
        return []
    tried = [s.meta["outcome"] for s in f.enables] if f.enables else "no enable"
    return [("agent-reenabled", f"the run disabled the agent, no enable worked ({tried}), and the "
             f"state says agent_reenabled={recorded!r}")]


def check_left_running(f):
    left = []
    for line in f.r.left_running:
        if scenario.KILL_HELPER in line:
            continue  # the soak's own killer, whose fake ended first
        if f.reboot is not None and line.endswith("reboot --force"):
            continue
        left.append(line)
    return [("left-running", f"still running after the program ended: {left}")] if left else []


def check_exit_status(f):
    want, got = expected_exit(f), f.r.exit_status
    if got == want:
        return []
    why = "no signal" if f.first is None else f"first signal {f.first[1]} at {f.first[0]}"
    return [("exit-status", f"exit status {got}, expected {want} ({why}"
             f"{', preparation failed' if f.first is None and want == 1 else ''})")]


def check_upgrade_not_cut_off(f):
    u = f.upgrade
    if u is None or u.killed:
        return []
    if scenario.end_marker("upgrade") in f.r.stdout_text:
        return []
    return [("upgrade-cut-off", f"the upgrade ({u.meta['outcome']}, {u.seconds:.1f} s) never "
             "reached its last line: the program ended it or stopped reading it")]


def check_reboot(f):
    d = f.d
    out = []
    if f.reboot is not None:
        why = []
        if not f.close_accepted:
            why.append("the window close was not accepted" if f.close_sent else
                       "the window was never closed")
        if not d.newer_kernel:
            why.append("the running kernel is the newest")
        if not d.reboot_flag:
            why.append("--reboot=false")
        if f.uname is None or not f.uname.ok:
            why.append("the running kernel is unknown")
        if why:
            out.append(("reboot", "reboot --force although " + ", ".join(why)))
    elif (not f.signals and f.close_accepted and d.newer_kernel and d.reboot_flag
          and f.uname is not None and f.uname.ok and DISK_CHECK_FAILED not in f.messages):
        out.append(("reboot", "a newer kernel, an accepted close and --reboot on, but no reboot"))
    return out


def check_stop_ends_run(f):
    """After a stop request no further step starts: the clean-up's re-enable alone follows."""
    if f.first is None:
        return []
    point, sig, index = f.first
    later = f.after(index)
    if point in PREPARATION + UNARMED:
        bad = later
    else:
        bad = [s for s in later if s.kind != "enable"]
    if not bad:
        return []
    return [("stop-ends-run", f"{sig} at {point}, then: {[s.call.line for s in bad]}")]


def _expected_outcome(f):
    """The outcome the README gives this run, or None where it leaves it open; and a note when
    the run's course left out a step that nothing explains."""
    d = f.d
    if d.window == "closed":
        return "window-closed", None
    if d.window == "unreadable":
        return "window-unreadable", None
    if f.first is not None:
        return ("stopped" if f.first[0] not in LATE else None), None
    for kind in ("prep-refresh",):
        if not f.of(kind):
            return None, f"no {kind}"
        if not f.of(kind)[0].ok:
            return "preparation-failed", None
    if f.of("ca-install") and not f.of("ca-install")[0].ok:
        return "preparation-failed", None
    for kind, failed in (("noop", "noop-failed"), ("disable", "agent-disable-failed"),
                         ("upgrade", "upgrade-failed")):
        if not f.of(kind):
            return None, f"no {kind} command"
        if kind == "noop":
            s = f.of(kind)[0]
            if s.killed or s.meta["exit"] not in (0, 2):
                return failed, None
        elif not f.of(kind)[0].ok:
            return failed, None
    if not f.close_accepted:
        return ("window-close-failed", None) if f.close_sent else (None, "no window close")
    if f.uname is not None and not f.uname.ok:
        return "reboot-check-failed", None
    if DISK_CHECK_FAILED in f.messages:
        return "reboot-check-failed", None
    if d.newer_kernel and d.reboot_flag:
        # A reboot command that exits non-zero fails the reboot check.
        return ("updated-rebooting" if d.reboot == "ok" else "reboot-check-failed"), None
    return "updated", None


def check_state(f):
    s, r, d = f.state, f.r, f.d
    if s is None:
        return [("state-true:written", "no last-run state was written")]
    wrong = []  # (member, what is wrong)
    code = r.exit_status if r.exit_status >= 0 else 128 - r.exit_status
    if s.get("exit_status") != code:
        wrong.append(("exit_status", f"{s.get('exit_status')} for the program's {r.exit_status}"))

    outcome = s.get("outcome")
    want, course = _expected_outcome(f)
    if want is not None and outcome != want:
        wrong.append(("outcome", f"{outcome!r}, expected {want!r}"))
    if outcome in ("updated", "updated-rebooting") and not (f.upgrade_ok and f.close_accepted):
        wrong.append(("outcome", f"{outcome!r} though "
                      + ("the upgrade did not exit 0" if not f.upgrade_ok else
                         "the window close was not accepted")))
    if outcome == "updated-rebooting" and (f.reboot is None or not f.reboot.ok):
        wrong.append(("outcome", "'updated-rebooting' though "
                      + ("reboot was never called" if f.reboot is None else
                         f"reboot --force exited {f.reboot.meta['exit']}")))

    u = f.upgrade
    want_status = None if u is None or u.killed else u.meta["exit"]
    if s.get("upgrade_exit_status") != want_status:
        how = "not run" if u is None else (f"killed by SIG{u.meta['killed']}" if u.killed else
                                           f"exited {u.meta['exit']}")
        wrong.append(("upgrade_exit_status", f"{s.get('upgrade_exit_status')!r}, upgrade {how}"))
    if s.get("reboot_launched") and f.reboot is None:
        wrong.append(("reboot_launched", "true, reboot never called"))
    if f.reboot is not None and f.reboot.ok and s.get("reboot_launched") is not True:
        wrong.append(("reboot_launched", f"{s.get('reboot_launched')!r}, reboot --force was run"))
    if s.get("agent_disabled") is not f.disabled:
        wrong.append(("agent_disabled", f"{s.get('agent_disabled')!r}, the disable "
                      + ("worked" if f.disabled else "did not run or failed")))
    reenabled = s.get("agent_reenabled")
    worked = any(f.enable_worked(e) for e in f.recorded_enables)
    if not f.disabled and not f.enables:
        if reenabled is not None:
            wrong.append(("agent_reenabled", f"{reenabled!r} though the run neither disabled "
                          "nor enabled the agent"))
    elif reenabled is None:
        wrong.append(("agent_reenabled", "null after this run's disable "
                      f"(enables: {[e.meta['outcome'] for e in f.enables] or 'none'})"))
    elif reenabled is True and not worked:
        wrong.append(("agent_reenabled", "true though no enable worked "
                      f"({[e.meta['outcome'] for e in f.enables] or 'none'})"))
    elif reenabled is False and worked and EXIT_AT_ONCE not in f.messages:
        wrong.append(("agent_reenabled", "false though an enable exited 0"))
    # An upgrade from package lists that could not be refreshed is no success.
    refresh = next(iter(f.of("upgrade-refresh")), None)
    refresh_failed = refresh is not None and not refresh.ok
    if (s.get("refresh_failure") is not None) is not refresh_failed:
        wrong.append(("refresh_failure", f"{s.get('refresh_failure')!r} with the refresh "
                      + ("failed" if refresh_failed else "ok or not run")))
    succeeded = f.upgrade_ok and not refresh_failed
    if (s.get("last_success") is not None) is not succeeded:
        wrong.append(("last_success", f"{s.get('last_success')!r} with the upgrade "
                      + ("exited 0" if f.upgrade_ok else "not exited 0")
                      + (" after a failed refresh" if refresh_failed else "")))
    elif succeeded and s.get("last_success") != s.get("ended"):
        wrong.append(("last_success", f"{s.get('last_success')!r} is not this run's end"))
    want_pending = PENDING if d.exporter == "up" and f.exporter_asked else None
    if s.get("pending_updates") != want_pending:
        wrong.append(("pending_updates", f"{s.get('pending_updates')!r}, expected "
                      f"{want_pending!r} (exporter {d.exporter}, asked: {f.exporter_asked})"))
    out = [(f"state-true:{member}", f"{member} {w}") for member, w in wrong]
    if course:
        out.append(("course", course))
    return out


CHECKS = (check_bounded, check_agent_reenabled, check_left_running, check_exit_status,
          check_upgrade_not_cut_off, check_reboot, check_stop_ends_run, check_state)
# The order of the summary; the state's are "state-true:MEMBER".
INVARIANTS = ("bounded", "agent-reenabled", "left-running", "exit-status", "upgrade-cut-off",
              "reboot", "stop-ends-run", "state-true", "course")


def check(d, sandbox, result):
    """Every broken promise of one run: [(invariant, detail), ...]."""
    f = Facts(d, sandbox, result)
    out = []
    for c in CHECKS:
        out += c(f)
    return out


def timed_out(d, error):
    return [("bounded", f"the program outlived the sandbox's limit: {str(error).splitlines()[0]}")]

