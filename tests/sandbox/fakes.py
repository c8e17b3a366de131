"""Fake system commands of the node sandbox.

Each fake is a small /usr/bin/python3 script with its command name baked in. When run it appends one
line to the call log (argv and the recorded environment variables), then answers as the test
scripted: output on standard output and standard error, an exit status, optionally a delay or a
signal. The script carries a marker line so that the resolution check can tell a fake from a real
program by reading it, without running it.

This module is imported by the fake scripts and by the namespace side of the sandbox, so it uses
the standard library only.
"""

import fcntl
import json
import os
import re
import signal
import sys
import time

# The commands the program may run; each one is faked in every sandboxed run.
FAKE_NAMES = ("apt-get", "apt", "dpkg-query", "dpkg", "zypper", "yum", "rpm", "puppet", "uname",
              "reboot", "needs-restarting")

# Where the namespace keeps the real program behind a recording fake (Sandbox.real).
REAL_DIR = "/opt/tavrin-sandbox-real"

# The PATH the program sets for every command it runs.
PROGRAM_PATH = "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin"

# Environment variables whose presence and value each call records.
RECORDED_ENV = ("PATH", "DEBIAN_FRONTEND")

# A fake answers the probe instead of doing anything when this variable is set.
PROBE_ENV = "TAVRIN_SANDBOX_PROBE"

MARKER = "# tavrin-sandbox-fake: "
INTERPRETER = "/usr/bin/python3"


class FakeCheckError(Exception):
    """Some command does not resolve to its fake (or a hidden one resolves)."""


def script_text(name, config_path, library_dir):
    """The text of the fake script for `name`, reading its answers from `config_path`."""
    return (
        f"#!{INTERPRETER} -IS\n"
        f"{MARKER}{name}\n"
        "import sys\n"
        f"sys.path.insert(0, {library_dir!r})\n"
        "import fakes\n"
        f"sys.exit(fakes.main({name!r}, {config_path!r}))\n"
    )


def write_script(path, name, config_path, library_dir):
    with open(path, "w", encoding="utf-8") as f:
        f.write(script_text(name, config_path, library_dir))
    os.chmod(path, 0o755)


def probe_answer(name, token):
    return f"tavrin-sandbox-fake {name} {token}\n"


def is_fake(path, name):
    """True when the file at `path` is the fake script for `name`. Reads only, never runs it."""
    try:
        with open(path, "rb") as f:
            head = f.read(512)
    except OSError:
        return False
    return (MARKER + name).encode() in head.splitlines()


def check_fakes(expected, path=PROGRAM_PATH, timeout=10.0):
    """Checks that each command resolves under `path` as `expected` says.

    `expected` maps a command name to "fake" (the first match under `path` must be its fake and
    answer the probe) or "hidden" (nothing under `path` may match). A program that is not a fake is
    never run. Raises FakeCheckError listing every problem.
    """
    # Imported here: every fake call imports this module, and these cost it time.
    import secrets
    import shutil
    import subprocess

    problems, probes = [], []
    for name, kind in expected.items():
        resolved = shutil.which(name, path=path)
        if kind == "hidden":
            if resolved is not None:
                problems.append(f"{name}: should not resolve, but resolves to {resolved}")
            continue
        if resolved is None:
            problems.append(f"{name}: does not resolve under PATH {path}")
            continue
        if not is_fake(resolved, name):
            problems.append(f"{name}: resolves to {resolved}, which is not the sandbox fake")
            continue
        token = secrets.token_hex(8)
        try:
            process = subprocess.Popen(
                [resolved], env={PROBE_ENV: token, "PATH": path}, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            problems.append(f"{name}: the fake at {resolved} could not be run: {e}")
            continue
        probes.append((name, resolved, token, process))
    for name, resolved, token, process in probes:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            problems.append(f"{name}: the fake at {resolved} did not answer the probe in {timeout} s")
            continue
        if process.returncode != 0 or out.decode(errors="replace") != probe_answer(name, token):
            problems.append(
                f"{name}: the fake at {resolved} answered the probe wrongly: status "
                f"{process.returncode}, output {out!r}, errors {err!r}"
            )
    if problems:
        raise FakeCheckError("\n".join(problems))


def matches(match, args):
    if "args" in match:
        return args == match["args"]
    if "prefix" in match:
        return args[: len(match["prefix"])] == match["prefix"]
    if "regex" in match:
        return re.fullmatch(match["regex"], " ".join(args)) is not None
    return False


def earlier_calls(log_path, name):
    """The argument lists of the calls of `name` recorded in the call log, in order."""
    try:
        with open(log_path, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []
    return [e["args"] for e in entries if e["name"] == name]


def select_response(fake, args, history=()):
    """The response of the first rule of `fake` that matches `args`, else its default. A rule with
    "times" answers only that many matching calls: `history` holds the arguments of every call of
    this fake so far, this one included."""
    for rule in fake.get("rules", []):
        if not matches(rule["match"], args):
            continue
        times = rule.get("times")
        if times is not None and sum(1 for a in history if matches(rule["match"], a)) > times:
            continue
        return rule["response"]
    return fake.get("default", {})


def record_call(log_path, name, argv):
    entry = {
        "name": name,
        "path": argv[0],
        "args": argv[1:],
        "env": {k: os.environ[k] for k in RECORDED_ENV if k in os.environ},
        "pid": os.getpid(),
    }
    line = (json.dumps(entry) + "\n").encode()
    fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line)
    finally:
        os.close(fd)


def main(name, config_path):
    """Runs the fake `name`: records the call, then answers as configured. Returns the exit status."""
    token = os.environ.get(PROBE_ENV)
    if token is not None:
        sys.stdout.write(probe_answer(name, token))
        return 0
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    record_call(config["calls"], name, sys.argv)
    fake = config["fakes"].get(name, {})
    history = earlier_calls(config["calls"], name) if any(
        "times" in r for r in fake.get("rules", [])) else ()
    response = select_response(fake, sys.argv[1:], history)
    if response.get("exec"):
        # A real program behind this fake: the call is recorded, the real one answers it.
        sys.stdout.flush()
        os.execv(response["exec"], [sys.argv[0], *sys.argv[1:]])
    streams = {"stdout": sys.stdout.buffer, "stderr": sys.stderr.buffer}
    for argv in response.get("spawn", []):
        # Left running with this fake's standard output and error, as a daemon started by a
        # maintainer script with inherited descriptors would be.
        import subprocess
        subprocess.Popen(argv, stdin=subprocess.DEVNULL)
    for stream, text, delay in response.get("output", []):
        if delay:
            time.sleep(delay)
        if stream == "signal_parent":
            os.kill(os.getppid(), int(text))
            continue
        try:
            streams[stream].write(text.encode())
            streams[stream].flush()
        except BrokenPipeError:
            # The reader has gone; later writes (and the flush at exit) go nowhere.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, streams[stream].fileno())
            os.close(devnull)
    if response.get("signal_parent"):
        # The program that started this fake, as an operator's or systemd's stop would reach it.
        os.kill(os.getppid(), response["signal_parent"])
    if response.get("sleep"):
        time.sleep(response["sleep"])
    if response.get("signal"):
        signal.signal(response["signal"], signal.SIG_DFL)
        os.kill(os.getpid(), response["signal"])
    return response.get("exit", 0)
