"""The node sandbox: runs the built program as root in private mount, network and PID namespaces,
on a scripted host, and reports what it did.

A scenario arranges the host, runs the program once and asserts on the result:

    def test_disabled_agent_stops_the_run(sandbox):
        sandbox.write(fixtures.AGENT_DISABLED_LOCK)
        r = sandbox.run()
        assert r.messages == [("INFO", "starting tavrin-system-update script"),
                              ("WARN", "puppet has been disabled, exiting")]
        assert r.calls == []

What a fresh Sandbox gives (see fixtures.py): a Debian /etc/os-release, an /etc/passwd whose id 0
is root, an /etc/hosts that maps the API host to 127.0.0.1, the host's CA bundle, empty tmpfs on
/opt and /boot, an empty /etc/puppetlabs/puppet/ssl, and all fakes answering every call with
status 0 and no output. The program's environment is exactly `sandbox.env`.
"""

import itertools
import json
import os
import shlex
import signal
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from . import fakes, fixtures

LIBRARY_DIR = Path(__file__).resolve().parent
REPO_DIR = LIBRARY_DIR.parent.parent
INNER = LIBRARY_DIR / "inner.py"
DPKG_UPDATES = "/var/lib/dpkg/updates"
# The program's state folder; on the host file system the sandbox binds a folder of its own there.
STATE_DIR = "/var/lib/tavrin-system-update"
UNSHARE = ["/usr/bin/unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
           "--propagation", "private", "--kill-child"]

# Seconds the outer process allows beyond the sandbox's own limits before it kills the namespace.
OUTER_MARGIN = 30.0


class SandboxError(Exception):
    """The sandboxed run could not be set up or did not finish; the message says why."""


def program_path():
    """The built program: $TAVRIN_BUILD_DIR/tavrin-system-update, by default under <repo>/build."""
    build_dir = os.environ.get("TAVRIN_BUILD_DIR") or str(REPO_DIR / "build")
    return Path(build_dir) / "tavrin-system-update"


def old_kernel_launcher():
    """The launcher that runs a program with the system calls of Linux 3.10 only (tests/oldkernel),
    built beside the program: $TAVRIN_BUILD_DIR/tavrin-oldkernel."""
    return program_path().parent / "tavrin-oldkernel"


def qemu_launcher():
    """The qemu-user emulator that runs a program built for another architecture, named by
    TAVRIN_QEMU (e.g. /usr/bin/qemu-aarch64-static, statically linked so that it also runs in a
    node root); None when unset."""
    value = os.environ.get("TAVRIN_QEMU")
    return Path(value) if value else None


def program_argv(program, *args):
    """The command line that starts a built program outside the sandbox: through TAVRIN_QEMU's
    emulator when that is set."""
    qemu = qemu_launcher()
    return [*([str(qemu)] if qemu else []), str(program), *args]


@dataclass(frozen=True)
class Call:
    """One call of a fake, as the fake saw it."""

    name: str  # the fake's command name, e.g. "apt-get"
    args: list  # the arguments after the command name
    env: dict  # PATH and DEBIAN_FRONTEND when set (an empty value stays ""), absent otherwise
    path: str  # the file the program executed

    @property
    def line(self):
        """The call as a shell-quoted command line, e.g. "puppet agent --disable 'msg'"."""
        return shlex.join([self.name, *self.args])


def _response(exit=0, stdout="", stderr="", output=None, sleep=0.0, signal=None,
              signal_parent=None, spawn=None):
    chunks = [] if output is None else [[s, t, d] for s, t, d in output]
    if output is None:
        if stdout:
            chunks.append(["stdout", stdout, 0])
        if stderr:
            chunks.append(["stderr", stderr, 0])
    return {"exit": exit, "output": chunks, "sleep": sleep, "signal": signal,
            "signal_parent": signal_parent, "spawn": [list(a) for a in spawn or []]}


class Fake:
    """The scripted answers of one fake command. The first rule that matches a call answers it;
    a call that no rule matches gets the default answer (status 0, no output, unless changed).

    Answer options: exit (status), stdout and stderr (texts, written in that order), or output
    (a list of (stream, text, delay_seconds) written in order, for interleaving; the stream
    "signal_parent" with a signal number as text sends that signal to the program at that point),
    sleep (seconds before exiting), signal (a signal number the fake ends itself with instead of
    exiting), signal_parent (a signal sent to the program after the output), spawn (argument
    lists of programs started first and left running with the fake's output descriptors).
    A rule given times=N answers only the first N calls it matches; later ones fall through.
    """

    def __init__(self, name):
        self.name = name
        self.rules = []
        self.fallback = _response()

    def on(self, args=None, *, prefix=None, regex=None, times=None, **answer):
        """Answers calls whose arguments (after the command name) equal `args`, or begin with
        `prefix`, or, joined by single blanks, fully match `regex`; with `times`, only the first
        that many of them. Returns self."""
        given = [m for m in (args, prefix, regex) if m is not None]
        if len(given) != 1:
            raise ValueError("give exactly one of args, prefix and regex")
        if args is not None:
            match = {"args": list(args)}
        elif prefix is not None:
            match = {"prefix": list(prefix)}
        else:
            match = {"regex": regex}
        rule = {"match": match, "response": _response(**answer)}
        if times is not None:
            rule["times"] = times
        self.rules.append(rule)
        return self

    def default(self, **answer):
        """Answers every call that no rule matches. Returns self."""
        self.fallback = _response(**answer)
        return self

    def config(self):
        return {"rules": self.rules, "default": self.fallback}


@dataclass
class Service:
    """A process started inside the namespace before the program, stopped after it.

    It runs with PATH, HOME, LANG, SANDBOX_SHARED_DIR (a directory shared with the test),
    SANDBOX_RECORD (the JSON file whose content becomes RunResult.services[name]) and
    SANDBOX_READY_FILE (a path to create once ready, when wait_ready_file is set), plus `env`.
    It is ready when its ready file exists (if asked) and `host`:`port` accepts a connection (if a
    port is given); the port check connects once and closes. Stopping sends SIGTERM to its process
    group, then SIGKILL after stop_timeout seconds.
    """

    name: str
    argv: list
    port: int | None = None
    host: str = "127.0.0.1"
    wait_ready_file: bool = False
    env: dict = field(default_factory=dict)
    cwd: str = "/"
    ready_timeout: float = 15.0
    stop_timeout: float = 5.0
    in_root: bool = False  # with a node root: run inside it (else on the namespace's own files)


@dataclass
class NodeRoot:
    """A prepared root file system for the node (e.g. a minimal Debian with real apt and dpkg).

    The program runs chrooted in a private overlay over `path`; the overlay's changes are kept
    between the runs of one Sandbox and never reach `path`. `marker` is a file that must exist in
    the root; `binds` are (host path, path in the root) pairs mounted into it.
    """

    path: Path
    marker: str
    binds: list = field(default_factory=list)


@dataclass
class RunResult:
    """What one sandboxed run of the program did."""

    exit_status: int  # the program's exit status; minus the signal number if a signal ended it
    stdout: bytes
    stderr: str  # standard error as text (invalid UTF-8 replaced)
    records: list  # each standard-error line that is a JSON object, as a dict in member order
    other_stderr_lines: list  # the standard-error lines that are not JSON objects
    calls: list  # every Call of every fake, in the order they were made
    services: dict  # service name -> what it recorded in SANDBOX_RECORD (None when nothing)
    service_logs: dict  # service name -> its standard output and error
    service_exit: dict  # service name -> its exit status after the stop (None if never started)
    left_running: list  # command lines still running settle_timeout after the program ended
    shared_dir: Path
    duration: float
    state_files: dict = field(default_factory=dict)  # file name -> text, in the state folder

    @property
    def state(self):
        """The last-run state document after the run, or None when there is none."""
        text = self.state_files.get("last-run.json")
        return None if text is None else json.loads(text)

    @property
    def stdout_text(self):
        return self.stdout.decode(errors="replace")

    @property
    def messages(self):
        """(level, msg) of each record, in order."""
        return [(r.get("level"), r.get("msg")) for r in self.records]

    @staticmethod
    def attributes(record):
        """The record's attributes: its members after time, level, source and msg, in order."""
        return {k: v for k, v in record.items() if k not in ("time", "level", "source", "msg")}

    def calls_to(self, name):
        return [c for c in self.calls if c.name == name]

    @property
    def call_lines(self):
        """Each call as a shell-quoted command line, in order."""
        return [c.line for c in self.calls]


def _parse_stderr(text):
    records, other = [], []
    for line in text.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            value = None
        if isinstance(value, dict):
            records.append(value)
        else:
            other.append(line)
    return records, other


class Sandbox:
    """One scripted node. Arrange it through its attributes and methods, then call run()."""

    def __init__(self, workdir, program=None, api_host=fixtures.DEFAULT_API_HOST, root=None):
        """`root`: a NodeRoot to run the program in instead of the host's file system."""
        self.workdir = Path(workdir)
        self.root = root
        self.program = Path(program) if program is not None else program_path()
        # A launcher that execs the program (None: none). With TAVRIN_OLD_KERNEL=1 it is
        # old_kernel_launcher(), so that the program and all it starts, the fakes included, see the
        # system calls of Linux 3.10 only. With TAVRIN_QEMU set it is that emulator, which runs a
        # program of another architecture (what the program starts, the fakes, runs natively).
        self.launcher = qemu_launcher()
        if os.environ.get("TAVRIN_OLD_KERNEL") == "1":
            if self.launcher is not None:
                raise SandboxError("TAVRIN_OLD_KERNEL and TAVRIN_QEMU do not go together: the "
                                   "old kernel's filter knows this machine's system calls only")
            self.launcher = old_kernel_launcher()
        self.api_host = api_host
        # Text of each fixture file; None makes the file absent.
        self.os_release = fixtures.os_release()
        self.passwd = fixtures.passwd()
        self.hosts = fixtures.hosts(api_host)
        # A CA bundle (text, bytes or a Path) to trust instead of the host's; None keeps the host's.
        self.ca_bundle = None
        self.env = fixtures.default_env(api_host)
        self.cwd = "/"
        if root is None:
            self.tmpfs = {"/opt": "mode=755,size=64m", "/boot": "mode=755,size=64m"}
            # The host's dpkg journal never makes a sandboxed node look interrupted.
            if os.path.isdir(DPKG_UPDATES):
                self.tmpfs[DPKG_UPDATES] = "mode=755,size=1m"
        else:
            self.tmpfs = {}  # the node root is private and keeps its changes between runs
        self.timeout = 60.0  # seconds the program may run before it is killed
        self.settle_timeout = 5.0  # seconds to wait for what the program left running
        # The reader of the program's standard error goes away after this many lines (None: never),
        # as `program 2>&1 | tee log` does when tee is killed.
        self.stderr_reader_lines = None
        self.address_space_limit = None  # bytes (RLIMIT_AS) for the program and its children
        # The kernel refuses every new thread of the program and its children (x86_64 only): as at
        # a task limit (TasksMax=, pids.max) or out of memory for a thread.
        self.refuse_threads = False
        # Signals the program starts with ignored, as under nohup (SIGHUP) or as a shell's
        # background job (SIGINT).
        self.ignored_signals = []
        # The folder the program sees as its state folder (kept between the runs of one Sandbox);
        # read-only when state_read_only is set, as on a file system remounted read-only.
        self.state_dir = self.workdir / "state"
        self.state_read_only = False
        # Directories under /run private to the namespace: path -> a host folder bind-mounted
        # there, or None for an empty tmpfs (e.g. "/run/systemd/journal" for a journal's sockets).
        self.run_dirs = {}
        # The program's environment also gets JOURNAL_STREAM naming its standard error
        # ("DEVICE:INODE"), as systemd sets it when standard error is the journal's stream.
        self.journal_stream = False
        self._fakes = {name: Fake(name) for name in fakes.FAKE_NAMES}
        self._hidden = set()
        self._real = {}
        self._entries = [{"path": fixtures.PUPPET_SSL_DIR, "kind": "dir", "mode": 0o755}]
        self._services = []
        # Commands run on the node (in the node root, if any) before the fakes are put in place,
        # e.g. to install the packages it starts with. Applies to every later run() until changed.
        self.prepare = []
        self._runs = itertools.count(1)

    # --- arranging ---

    def fake(self, name):
        """The Fake for one of fakes.FAKE_NAMES, to script its answers."""
        return self._fakes[name]

    def hide(self, name):
        """Makes `name` resolve to nothing under the program's PATH (existing entries are masked by
        a non-executable file), for scenarios of a missing tool."""
        if name not in self._fakes:
            raise KeyError(name)
        self._hidden.add(name)

    def real(self, name, target=None):
        """Puts the real program behind the fake `name`: every call is recorded as usual, and the
        calls that no rule of the fake matches go to the real program (the first one on the
        program's PATH, or `target`). Returns the Fake, for rules that answer some calls instead."""
        if name not in self._fakes:
            raise KeyError(name)
        self._real[name] = target
        return self._fakes[name]

    def write(self, path, content="", mode=0o644, owner=None):
        """Creates a file under /etc, /opt or /boot (parents are made), replacing what is there;
        `owner` is a user id (root's when None)."""
        data = content.encode() if isinstance(content, str) else bytes(content)
        self._entries.append({"path": path, "kind": "file", "data": data, "mode": mode,
                              "owner": owner})

    def mkdir(self, path, mode=0o755, owner=None):
        self._entries.append({"path": path, "kind": "dir", "mode": mode, "owner": owner})

    def symlink(self, path, target):
        self._entries.append({"path": path, "kind": "symlink", "target": target})

    def remove(self, path):
        """Makes `path` absent under /etc, /opt or /boot."""
        self._entries.append({"path": path, "kind": "absent"})

    def service(self, name, argv, **options):
        """Starts `argv` inside the namespace before the program; see Service. Returns the setup."""
        if any(s.name == name for s in self._services):
            raise ValueError(f"service {name} declared twice")
        setup = Service(name=name, argv=[str(a) for a in argv], **options)
        self._services.append(setup)
        return setup

    def drop_service(self, name):
        """Starts the service `name` no more in later runs."""
        self._services = [s for s in self._services if s.name != name]

    def connection_recorder(self, name="network", ports=(443, 63396)):
        """A service that listens on 127.0.0.1 at `ports` and records every connection (port and
        first bytes) under RunResult.services[name]["connections"]."""
        argv = ["/usr/bin/python3", "-I", str(LIBRARY_DIR / "recorder.py"), *map(str, ports)]
        return self.service(name, argv, wait_ready_file=True)

    # --- running ---

    def _fixture_entries(self):
        entries = []
        for path, content in (("/etc/os-release", self.os_release), ("/etc/passwd", self.passwd),
                              ("/etc/hosts", self.hosts)):
            if content is None:
                entries.append({"path": path, "kind": "absent"})
            else:
                entries.append({"path": path, "kind": "file", "data": content, "mode": 0o644})
        if self.ca_bundle is not None:
            bundle = self.ca_bundle
            if isinstance(bundle, Path):
                bundle = bundle.read_bytes()
            entries.append({"path": fixtures.CA_BUNDLE, "kind": "file", "data": bundle,
                            "mode": 0o644})
        return entries

    def run(self, *args):
        """Runs the program once with `args` and returns its RunResult. Raises SandboxError when the
        sandbox cannot be set up (a fake does not resolve, a service does not start, ...) or when
        the program runs longer than `timeout`."""
        if not self.program.is_file():
            raise SandboxError(f"{self.program} does not exist: build the program first "
                               "(or set TAVRIN_BUILD_DIR)")
        if self.launcher is not None and not Path(self.launcher).is_file():
            hint = ("install qemu-user-static" if self.launcher == qemu_launcher()
                    else "build the target tavrin-oldkernel")
            raise SandboxError(f"{self.launcher} does not exist: {hint}")
        if self.journal_stream and "/run/systemd/journal" not in self.run_dirs:
            raise SandboxError("journal_stream needs a private /run/systemd/journal in run_dirs "
                               "(the program would send to the host's journal)")
        rundir = self.workdir / f"run{next(self._runs)}"
        self.state_dir.mkdir(parents=True, exist_ok=True)
        for sub in ("files", "fakes", "services", "shared", "etc-scratch"):
            (rundir / sub).mkdir(parents=True)
        shared = rundir / "shared"

        entries = []
        for i, entry in enumerate(self._fixture_entries() + self._entries):
            entry = dict(entry)
            if "data" in entry:
                data = entry.pop("data")
                source = rundir / "files" / str(i)
                source.write_bytes(data.encode() if isinstance(data, str) else data)
                entry["source"] = str(source)
            entries.append(entry)

        fake_config = rundir / "fakes" / "config.json"
        fake_configs = {name: fake.config() for name, fake in self._fakes.items()}
        for name in self._real:
            fake_configs[name]["default"] = {"exec": f"{fakes.REAL_DIR}/{name}"}
        fake_config.write_text(json.dumps({"calls": str(rundir / "calls.jsonl"),
                                           "fakes": fake_configs}))
        mask = rundir / "fakes" / "hidden"
        mask.write_text("hidden by the sandbox\n")
        mask.chmod(0o644)
        fake_specs = {}
        for name in fakes.FAKE_NAMES:
            if name in self._hidden:
                fake_specs[name] = {"kind": "hidden"}
                continue
            script = rundir / "fakes" / name
            fakes.write_script(script, name, str(fake_config), str(LIBRARY_DIR))
            fake_specs[name] = {"kind": "fake", "script": str(script)}
            if name in self._real:
                fake_specs[name].update(kind="real", target=self._real[name])

        services = []
        for setup in self._services:
            services.append({
                "name": setup.name, "argv": setup.argv, "port": setup.port, "host": setup.host,
                "wait_ready_file": setup.wait_ready_file, "env": setup.env, "cwd": setup.cwd,
                "ready_timeout": setup.ready_timeout, "stop_timeout": setup.stop_timeout,
                "in_root": setup.in_root,
                "record": str(shared / f"{setup.name}.json"),
                "ready_file": str(shared / f"{setup.name}.ready"),
            })

        cfg = {
            "program": str(self.program), "args": [str(a) for a in args], "env": self.env,
            "launcher": None if self.launcher is None else str(self.launcher),
            "cwd": self.cwd, "timeout": self.timeout, "settle_timeout": self.settle_timeout,
            "stderr_reader_lines": self.stderr_reader_lines,
            "address_space_limit": self.address_space_limit,
            "refuse_threads": self.refuse_threads,
            "ignored_signals": [int(s) for s in self.ignored_signals],
            "state_dir": str(self.state_dir), "state_read_only": self.state_read_only,
            "run_dirs": {p: None if h is None else str(h) for p, h in self.run_dirs.items()},
            "journal_stream": self.journal_stream,
            "tmpfs": self.tmpfs, "files": entries, "fakes": fake_specs, "mask": str(mask),
            "services": services, "shared_dir": str(shared), "services_dir": str(rundir / "services"),
            "etc_scratch": str(rundir / "etc-scratch"),
            "stdout": str(rundir / "stdout"), "stderr": str(rundir / "stderr"),
            "results": str(rundir / "results.json"),
            "prepare": [[str(a) for a in argv] for argv in self.prepare],
            "root": None if self.root is None else {
                "lower": str(self.root.path), "marker": self.root.marker,
                "upper": str(self.workdir / "root-upper"), "work": str(self.workdir / "root-work"),
                "merged": str(self.workdir / "root-merged"),
                "same_path": [str(LIBRARY_DIR), str(rundir)],
                "binds": [[str(s), t] for s, t in self.root.binds]},
        }
        config_path = rundir / "config.json"
        config_path.write_text(json.dumps(cfg, indent=1))

        limit = (self.timeout + self.settle_timeout + OUTER_MARGIN
                 + sum(s.ready_timeout + s.stop_timeout for s in self._services))
        inner_log = rundir / "inner.log"
        with open(inner_log, "wb") as log:
            outer = subprocess.Popen(
                [*UNSHARE, fakes.INTERPRETER, "-I", str(INNER), str(config_path)],
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"},
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
            try:
                outer.wait(limit)
            except BaseException as e:
                # unshare --kill-child takes the namespace's init, and so the namespace, with it.
                os.killpg(outer.pid, signal.SIGKILL)
                outer.wait()
                if isinstance(e, subprocess.TimeoutExpired):
                    raise SandboxError(f"the sandbox did not finish within {limit} s\n"
                                       + inner_log.read_text(errors="replace")) from None
                raise

        results_path = rundir / "results.json"
        if not results_path.exists():
            raise SandboxError(f"the sandbox ended with status {outer.returncode} without results\n"
                               + inner_log.read_text(errors="replace"))
        results = json.loads(results_path.read_text())
        stderr = (rundir / "stderr").read_bytes().decode(errors="replace") \
            if (rundir / "stderr").exists() else ""
        if results["error"] is not None:
            raise SandboxError(results["error"] + "\n" + inner_log.read_text(errors="replace"))
        if results["timed_out"]:
            raise SandboxError(f"the program ran longer than {self.timeout} s and was killed; "
                               f"its standard error so far:\n{stderr}")
        return self._result(rundir, results, stderr)

    def _result(self, rundir, results, stderr):
        calls = []
        calls_path = rundir / "calls.jsonl"
        if calls_path.exists():
            for line in calls_path.read_text().splitlines():
                c = json.loads(line)
                calls.append(Call(name=c["name"], args=c["args"], env=c["env"], path=c["path"]))
        shared = rundir / "shared"
        recorded, logs, exits = {}, {}, {}
        for setup in self._services:
            record = shared / f"{setup.name}.json"
            recorded[setup.name] = json.loads(record.read_text()) if record.exists() else None
            log = rundir / "services" / f"{setup.name}.log"
            logs[setup.name] = log.read_text(errors="replace") if log.exists() else ""
            exits[setup.name] = results["services"].get(setup.name, {}).get("returncode")
        records, other = _parse_stderr(stderr)
        state_dir = self.state_dir if self.root is None else \
            self.workdir / "root-upper" / STATE_DIR.lstrip("/")
        state_files = {}
        if state_dir.is_dir():
            for f in sorted(state_dir.iterdir()):
                if f.is_file():
                    state_files[f.name] = f.read_text(errors="replace")
        return RunResult(
            exit_status=results["returncode"], stdout=(rundir / "stdout").read_bytes(),
            stderr=stderr, records=records, other_stderr_lines=other, calls=calls,
            services=recorded, service_logs=logs, service_exit=exits,
            left_running=results["left_running"], shared_dir=shared, duration=results["duration"],
            state_files=state_files)

