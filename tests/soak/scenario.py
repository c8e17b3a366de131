"""What one soak run draws, and how the draw becomes a scripted node.

Everything a run does differently comes from one random.Random seeded by (seed, index), drawn in a
fixed order, so that `scripts/soak one SEED INDEX` repeats a run exactly. Each scripted answer of a
fake carries a "soak" member that the fakes ignore: the checks read back which answer every
recorded call got (kind, outcome, how long it takes, whether the soak itself ended it).
"""

import json
import random
import signal
from dataclasses import dataclass, field

from sandbox import fixtures
from sandbox.sandbox import STATE_DIR

from e2e.node import CLOSED_WINDOW, KERNEL, OPEN_WINDOW
from e2e.test_whole_run import DISABLE_MESSAGE, KEEP_CONFFILES, UPGRADE_ARGS, debian_node

NEWER_KERNEL = "6.1.0-20-amd64"
DISTROS = ("debian", "ubuntu", "sles", "rhel", "centos")
TERMINATION = {"TERM": signal.SIGTERM, "INT": signal.SIGINT, "HUP": signal.SIGHUP}
# The signals a package tool or the agent may be ended with from outside (the OOM killer, an
# operator, a crash).
KILLS = {"KILL": signal.SIGKILL, "SEGV": signal.SIGSEGV, "TERM": signal.SIGTERM}

# The commands whose answers are drawn, in the order a run reaches them.
COMMANDS = ("prep-refresh", "ca-check", "ca-install", "noop", "disable", "upgrade-refresh",
            "upgrade", "autoremove")
ENABLE_ATTEMPTS = 3  # the re-enable is tried up to three times
# Where a termination signal may reach the program: a command that sends it to its parent, or
# the shell of the lock-file report during the wait for an agent run ("agent-wait").
SIGNAL_POINTS = ("prep-refresh", "ca-check", "ca-install", "agent-wait", "noop", "disable",
                 "upgrade-refresh", "upgrade", "autoremove", "uname", "enable")
# Streamed-command trouble: log_stream.py / front.py arguments.
STREAM_TROUBLE = {
    "none": ([], []),
    "stall": (["--stall"], []),
    "freeze": (["--freeze-after-lines", "1"], []),
    "no-handshake": ([], ["--grpc-fault", "no-handshake"]),
    "stop-reading": ([], ["--grpc-fault", "stop-reading", "--fault-delay", "0.3"]),
    "drop": ([], ["--grpc-fault", "drop", "--fault-delay", "0.3"]),
}
# A hung command the program promises to wait for (none has a time limit) ends by itself after
# this long; a hung re-enable, which the program gives up after 30 s, sleeps 600 s.
HANG_SECONDS = (8.0, 12.0)
HUNG_ENABLE_SECONDS = 600.0
# The lock-file report's shell writes here (in the state folder, read back after the run) each
# signal it sends.
AGENT_WAIT_SIGNALS = "soak-agent-wait-signals"
BASH_ENV = "/etc/tavrin-test/soak_bash_env"
KILL_HELPER = "soak-kill"  # $0 of the shell that kills a fake from outside


def commands_of(distro):
    """(fake name, arguments) of each drawn command on `distro`; the refresh of SLES and RHEL is
    the same command in the preparation and in the upgrade (the first call is the preparation's).
    """
    if distro in ("debian", "ubuntu"):
        keep = KEEP_CONFFILES.split()
        return {
            "prep-refresh": ("apt", ["update"]),
            "ca-check": ("dpkg-query", ["-W", "ca-certificates", "openssl"]),
            "ca-install": ("apt", ["install", "-y", "ca-certificates"]),
            "upgrade-refresh": ("apt-get", ["update"]),
            "upgrade": ("apt-get", list(UPGRADE_ARGS)),
            "autoremove": ("apt-get", ["autoremove", "-y", *keep]),
        }
    if distro == "sles":
        certs = ["ca-certificates", "openssl", "ca-certificates-cacert", "ca-certificates-mozilla"]
        return {
            "prep-refresh": ("zypper", ["refresh"]),
            "ca-check": ("rpm", ["-q", *certs]),
            "ca-install": ("zypper", ["install", "-y", *certs]),
            "upgrade-refresh": ("zypper", ["refresh"]),
            "upgrade": ("zypper", ["update", "-y"]),
        }
    return {
        "prep-refresh": ("yum", ["repolist"]),
        "ca-check": ("rpm", ["-q", "ca-certificates", "openssl"]),
        "ca-install": ("yum", ["install", "-y", "ca-certificates", "openssl"]),
        "upgrade-refresh": ("yum", ["repolist"]),
        "upgrade": ("yum", ["update", "-y"]),
    }


AGENT_COMMANDS = {
    "noop": ("puppet", ["agent", "-t", "--noop", "--detailed-exitcodes"]),
    "disable": ("puppet", ["agent", "--disable", DISABLE_MESSAGE]),
    "enable": ("puppet", ["agent", "--enable"]),
}
FAIL_STATUS = {"apt": 100, "apt-get": 100, "zypper": 4, "yum": 1, "dpkg-query": 1, "rpm": 1,
               "puppet": 1}


@dataclass
class Outcome:
    """How one command answers: ok, fails (non-zero exit), slow, hangs, or killed by a signal."""

    kind: str
    exit: int = 0
    seconds: float = 0.0  # how long it runs (killed: when the signal comes)
    kill: str = ""  # killed: the signal's name
    by: str = ""  # killed: "helper" (another process kills it) or "self"

    def text(self):
        if self.kind == "killed":
            return f"killed({self.kill}@{self.seconds:.1f}s,{self.by})"
        if self.kind in ("slow", "hang"):
            return f"{self.kind}({self.seconds:.1f}s)"
        if self.kind == "fail" or self.exit:
            return f"{self.kind}({self.exit})"
        return self.kind


@dataclass
class Draw:
    seed: int
    index: int
    distro: str = "debian"
    window: str = "open"  # open, closed, unreadable
    reboot_flag: bool = True  # False: --reboot=false
    newer_kernel: bool = False
    exporter: str = "up"  # up, down, error
    close: str = "accepted"  # accepted (204), refused (500)
    stream: str = "none"
    agent_run: float = 0.0  # seconds an agent run in progress holds its lock (0: none)
    report_delay: bool = False  # the lock-file report waits a second before its line
    outcomes: dict = field(default_factory=dict)  # command -> Outcome
    enables: list = field(default_factory=list)  # Outcome of each re-enable attempt
    uname: str = "ok"
    reboot: str = "ok"
    signals: list = field(default_factory=list)  # (point, signal name), in the order sent

    def text(self):
        head = (f"{self.distro} window={self.window} reboot={'true' if self.reboot_flag else 'false'}"
                f" kernel={'newer' if self.newer_kernel else 'same'} exporter={self.exporter}"
                f" close={self.close} stream={self.stream}"
                f" agent-run={self.agent_run:.1f}s report-delay={int(self.report_delay)}")
        cmds = " ".join(f"{k}={o.text()}" for k, o in self.outcomes.items())
        enables = ",".join(o.text() for o in self.enables)
        sigs = ", ".join(f"{s}@{p}" for p, s in self.signals) or "none"
        return (f"{head}\n    commands: {cmds} enable=[{enables}] uname={self.uname}"
                f" reboot-cmd={self.reboot}\n    signals: {sigs}")


def _choice(rng, weighted):
    """One key of {value: weight}."""
    keys = list(weighted)
    return rng.choices(keys, weights=[weighted[k] for k in keys])[0]


def _outcome(rng, name, command, *, kind=None):
    kind = kind or _choice(rng, {"ok": 70, "fail": 10, "slow": 8, "hang": 4, "killed": 8})
    o = Outcome(kind)
    if kind == "ok" and command == "noop":
        o.exit = rng.choice((0, 2))  # 2: the noop run would change something, still a success
    elif kind == "fail":
        o.exit = rng.choice((1, 4, 6)) if command == "noop" else FAIL_STATUS[name]
    elif kind == "slow":
        o.seconds = round(rng.uniform(1.0, 2.0), 2)
    elif kind == "hang":
        o.seconds = HUNG_ENABLE_SECONDS if command == "enable" else round(
            rng.uniform(*HANG_SECONDS), 1)
    elif kind == "killed":
        o.kill = rng.choice(tuple(KILLS))
        o.by = "helper" if o.kill == "KILL" else rng.choice(("helper", "self"))
        o.seconds = round(rng.uniform(0.4, 1.5), 2)
    return o


def draw(seed, index):
    """The whole draw of run `index` of the soak with `seed`."""
    rng = random.Random(f"tavrin-soak:{seed}:{index}")
    d = Draw(seed=seed, index=index)
    d.distro = rng.choice(DISTROS)
    d.window = _choice(rng, {"open": 80, "closed": 10, "unreadable": 10})
    d.reboot_flag = rng.random() >= 0.3
    d.newer_kernel = rng.random() < 0.45
    d.exporter = _choice(rng, {"up": 75, "down": 15, "error": 10})
    d.close = _choice(rng, {"accepted": 88, "refused": 12})
    d.stream = _choice(rng, {"none": 70, "stall": 6, "freeze": 6, "no-handshake": 6,
                             "stop-reading": 6, "drop": 6})
    d.agent_run = round(rng.uniform(1.0, 8.0), 1) if rng.random() < 0.12 else 0.0
    d.report_delay = rng.random() < 0.2
    names = {**commands_of(d.distro), **AGENT_COMMANDS}
    for command in COMMANDS:
        name = names.get(command, ("apt-get", None))[0]
        # Drawn on every distribution, so that the rest of the draw does not depend on it.
        d.outcomes[command] = _outcome(rng, name, command)
    if d.distro not in ("debian", "ubuntu"):
        del d.outcomes["autoremove"]
    d.uname = "fail" if rng.random() < 0.08 else "ok"
    d.reboot = "fail" if rng.random() < 0.3 else "ok"
    n = _choice(rng, {0: 50, 1: 30, 2: 20})
    at = [p for p in SIGNAL_POINTS if p != "autoremove" or "autoremove" in d.outcomes]
    points = sorted(rng.sample(range(len(at)), n)) if rng.random() < 0.7 else \
        [rng.randrange(len(at))] * n  # or both at one point
    d.signals = [(at[p], rng.choice(tuple(TERMINATION))) for p in points]
    # A signal that comes with the first re-enable meets a slow or hung one more often: the
    # clean-up must neither hang nor leave the agent's command behind.
    signalled = any(p == "enable" for p, _ in d.signals)
    d.enables = [_outcome(rng, "puppet", "enable", kind=_choice(
        rng, {"ok": 30, "fail": 5, "slow": 40, "hang": 20, "killed": 5} if signalled and i == 0
        else {"ok": 60, "fail": 12, "slow": 15, "hang": 5, "killed": 8}))
        for i in range(ENABLE_ATTEMPTS)]
    return d


def _answer(name, command, outcome, signals, end_marker):
    """The fake's answer: the signals for the program first, then the outcome, then (unless it is
    killed) a last line that tells the command lived to its end. Returns (answer kwargs, meta)."""
    output = []
    t = 0.0
    for i, sig in enumerate(signals):
        delay = 0.0 if i == 0 else 0.4
        output.append(("signal_parent", str(int(TERMINATION[sig])), delay))
        t += delay
    answer = {"exit": outcome.exit}
    meta = {"kind": command, "outcome": outcome.kind, "exit": outcome.exit,
            "signals": list(signals), "killed": None}
    if outcome.kind == "ok":
        output.append(("stdout", f"soak {command}: done\n", 0))
    elif outcome.kind == "fail":
        output.append(("stderr", f"E: soak {command} failed\n", 0))
    elif outcome.kind in ("slow", "hang"):
        half = outcome.seconds / 2
        output += [("stdout", f"soak {command}: working\n", half),
                   ("stdout", f"soak {command}: still working\n", outcome.seconds - half)]
    elif outcome.kind == "killed":
        when = max(outcome.seconds, t + 0.3)
        meta["killed"] = outcome.kill
        answer["exit"] = 0
        output.append(("stdout", f"soak {command}: working\n", 0))
        if outcome.by == "self":
            output.append(("stdout", f"soak {command}: about to crash\n", when - t))
            answer["signal"] = int(KILLS[outcome.kill])
        else:
            # Another process ends it from outside while it works; its output goes nowhere.
            answer["spawn"] = [["/bin/sh", "-c",
                                f"exec >/dev/null 2>&1 </dev/null; sleep {when}; "
                                f"kill -{outcome.kill} $PPID", KILL_HELPER]]
            output.append(("stdout", f"soak {command}: never seen\n", when + 20))
        meta["seconds"] = when
    if outcome.kind != "killed":
        meta["seconds"] = t + outcome.seconds
        output.append(("stdout", end_marker, 0))
    answer["output"] = output
    return answer, meta


def end_marker(command):
    return f"soak-end {command}\n"


def _on(fake, args, answer, meta, times=None):
    fake.on(args, times=times, **answer)
    fake.rules[-1]["response"]["soak"] = meta


def arrange(node, d):
    """Scripts `node` (an e2e.node.Node on a fresh Sandbox) as the draw says."""
    sb = node.sandbox
    sb.os_release = fixtures.os_release(id=d.distro)
    if d.window == "closed":
        node.window = CLOSED_WINDOW
    elif d.window == "unreadable":
        node.window_status = 500
        node.window_body = "internal error"
    else:
        node.window = OPEN_WINDOW
    node.close_status = 204 if d.close == "accepted" else 500
    node.exporter = {"up": ["--status", "200"], "down": None,
                     "error": ["--status", "500", "--body", '{"error": "exit status 100"}']
                     }[d.exporter]
    node.log_stream, node.front = (list(a) for a in STREAM_TROUBLE[d.stream])
    if d.newer_kernel:
        sb.write(f"/boot/vmlinuz-{NEWER_KERNEL}")

    at = {}
    for point, sig in d.signals:
        at.setdefault(point, []).append(sig)

    cmds = commands_of(d.distro)
    for command, outcome in d.outcomes.items():
        name, args = cmds.get(command) or AGENT_COMMANDS[command]
        answer, meta = _answer(name, command, outcome, at.get(command, []), end_marker(command))
        # The preparation's refresh is the first of two identical calls on SLES and RHEL.
        _on(sb.fake(name), args, answer, meta, times=1 if command == "prep-refresh" else None)
    name, args = AGENT_COMMANDS["enable"]
    for attempt, outcome in enumerate(d.enables, start=1):
        sigs = at.get("enable", []) if attempt == 1 else []
        answer, meta = _answer(name, "enable", outcome, sigs, end_marker("enable"))
        meta["attempt"] = attempt
        _on(sb.fake(name), args, answer, meta, times=attempt)

    uname_answer = {"exit": 1, "stderr": "uname: soak failure\n"} if d.uname == "fail" else \
        {"exit": 0, "stdout": KERNEL + "\n"}
    sigs = at.get("uname", [])
    output = [("signal_parent", str(int(TERMINATION[s])), 0.0 if i == 0 else 0.4)
              for i, s in enumerate(sigs)]
    output += [("stdout", uname_answer.get("stdout", ""), 0),
               ("stderr", uname_answer.get("stderr", ""), 0)]
    _on(sb.fake("uname"), ["-r"], {"exit": uname_answer["exit"], "output": output},
        {"kind": "uname", "outcome": d.uname, "exit": uname_answer["exit"], "signals": sigs,
         "killed": None, "seconds": 0.4 * max(0, len(sigs) - 1)})
    reboot_exit = 0 if d.reboot == "ok" else 1
    _on(sb.fake("reboot"), ["--force"],
        {"exit": reboot_exit, "stderr": "" if reboot_exit == 0 else
         "Failed to talk to init daemon.\n"},
        {"kind": "reboot", "outcome": d.reboot, "exit": reboot_exit, "signals": [],
         "killed": None, "seconds": 0.0})

    # The lock-file report runs in bash during the wait for an agent run: BASH_ENV lets it wait
    # a moment (so that stream trouble meets an open call) and signal the program.
    lines = []
    if d.report_delay:
        lines.append("  sleep 1")
    for i, sig in enumerate(at.get("agent-wait", [])):
        if i:
            lines.append("  sleep 0.4")
        lines.append(f"  echo {sig} >> {STATE_DIR}/{AGENT_WAIT_SIGNALS}; kill -{sig} $PPID")
    if lines:
        sb.write(BASH_ENV, 'if [ "$BASH_EXECUTION_STRING" = "echo lock file not found" ]; then\n'
                 + "\n".join(lines) + "\nfi\n")
        sb.env["BASH_ENV"] = BASH_ENV

    if d.agent_run:
        # An agent run in progress holds its lock, and ends a few seconds into the run.
        sb.write(fixtures.AGENT_RUN_LOCK, json.dumps({"pid": 4242}))
        script = ("import os, time\n"
                  "open(os.environ['SANDBOX_READY_FILE'], 'w').close()\n"
                  f"time.sleep({d.agent_run})\n"
                  f"os.remove({fixtures.AGENT_RUN_LOCK!r})\n"
                  "time.sleep(3600)\n")
        sb.service("agent-run", ["/usr/bin/python3", "-I", "-c", script], wait_ready_file=True,
                   stop_timeout=1.0)

    debian_node(node)  # its rules come after the drawn ones: they answer what no draw scripts
    return node


def args_of(d):
    return [] if d.reboot_flag else ["--reboot=false"]


# Seconds a run may take beyond the time its commands, peers and agent lock cost it: starting the
# dev services' clients, TLS handshakes, the fakes' own start-up, on a loaded machine.
BASE_SECONDS = 30.0
STREAM_SECONDS = 22.0  # connect, a write and the close at 5 s each, a cancel's 1 s, slack
ENABLE_SECONDS = 32.0  # one clean-up's re-enable: up to three attempts within 30 s
AGENT_CHECK_SECONDS = 5.0  # the wait for an agent run looks at its lock this often


def time_bound(d, commands_seconds, enable_seconds, cleanups):
    """The longest a run may take: what its commands took (the program waits for every one but
    the re-enable, which it gives up after 30 s per clean-up), the log stream's bounds when the
    stream meets trouble, and the agent run in progress."""
    bound = BASE_SECONDS + commands_seconds
    bound += min(enable_seconds, ENABLE_SECONDS * cleanups)
    if d.stream != "none":
        bound += STREAM_SECONDS
    if d.report_delay:
        bound += 1.0
    if d.agent_run:
        bound += d.agent_run + AGENT_CHECK_SECONDS
    return bound


def worst_bound(d):
    """time_bound with every drawn command taken, for the sandbox's own time limit."""
    seconds = sum(o.seconds for o in d.outcomes.values()) + 0.4 * len(d.signals)
    enable = sum(min(o.seconds, 30.0) + 2.0 for o in d.enables) * 2
    return time_bound(d, seconds, enable, cleanups=2)
