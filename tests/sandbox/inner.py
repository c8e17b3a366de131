"""The namespace side of the node sandbox.

Started by sandbox.py as the first process of fresh mount, network and PID namespaces:

    unshare --mount --net --pid --fork --mount-proc --propagation private --kill-child \
        /usr/bin/python3 -I inner.py CONFIG

It brings up loopback, lays an overlay over /etc and tmpfs over /opt and /boot, writes the fixture
files, installs the fakes, starts the services, checks that every command resolves to its fake,
runs the program with exactly the configured environment, waits for what the program left running
(a launched reboot), stops everything and writes results.json into the run directory. Whatever
happens, every process it started ends before it does: it is the namespace's init, so its exit
ends the namespace.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakes  # noqa: E402

STATE_DIR = "/var/lib/tavrin-system-update"
# Only files under these directories may be written; each lies on a mount private to the sandbox.
WRITABLE_ROOTS = ("/etc", "/opt", "/boot")
PRIVATE_ROOTS = ()  # the tmpfs targets the scenario laid
# In a node root (see enter_root) everything lies on the root's private overlay.
ROOT_WRITABLE_ROOTS = ("/etc", "/opt", "/boot", "/var", "/srv", "/root", "/usr/local")
# Devices a node root gets in its own /dev.
ROOT_DEVICES = ("null", "zero", "full", "random", "urandom")

# An open descriptor of the namespace's own root while the sandbox runs chrooted in a node root:
# services run there, outside the node root.
HOST_ROOT = None
FAKE_DIR_IN_OPT = "/opt/puppetlabs/puppet/bin"
SERVICE_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    """The sandbox could not be set up as configured; the program is not run."""


def log(msg):
    print(f"[sandbox {time.monotonic():.3f}] {msg}", file=sys.stderr, flush=True)


def command(*argv):
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed with status {out.returncode}: {out.stderr.strip()}")


# --- file system ---------------------------------------------------------------------------------


def mount_etc_overlay(scratch):
    """Lays a writable overlay over /etc whose changes live in a tmpfs of this namespace only."""
    command("mount", "-t", "tmpfs", "-o", "mode=700", "sandbox-etc", scratch)
    upper, work = os.path.join(scratch, "upper"), os.path.join(scratch, "work")
    os.mkdir(upper)
    os.mkdir(work)
    command("mount", "-t", "overlay", "-o", f"lowerdir=/etc,upperdir={upper},workdir={work}",
            "sandbox-etc", "/etc")


def checked_parent(path):
    """Creates the parents of `path` as real directories; refuses to pass through a symlink."""
    if not os.path.isabs(path) or os.path.normpath(path) != path:
        raise Failure(f"not a normalised absolute path: {path}")
    roots = ROOT_WRITABLE_ROOTS if HOST_ROOT is not None else WRITABLE_ROOTS
    # A tmpfs of the namespace's own that the scenario laid (over /run, /var/lib/dpkg) may be
    # written too.
    roots = roots + PRIVATE_ROOTS
    if not any(path.startswith(root + "/") for root in roots):
        raise Failure(f"{path} is outside the sandbox's writable directories {roots}")
    current = "/"
    for part in path.split("/")[1:-1]:
        current = os.path.join(current, part)
        if os.path.islink(current):
            raise Failure(f"refusing to write {path}: {current} is a symbolic link")
        if not os.path.exists(current):
            os.mkdir(current, 0o755)
        elif not os.path.isdir(current):
            raise Failure(f"refusing to write {path}: {current} is not a directory")


def remove_entry(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def apply_entry(entry):
    """Makes one file-system entry as the test asked. An existing entry (or symlink) is replaced,
    never written through."""
    path, kind = entry["path"], entry["kind"]
    checked_parent(path)
    remove_entry(path)
    if kind == "absent":
        return
    if kind == "dir":
        os.mkdir(path, entry["mode"])
        os.chmod(path, entry["mode"])
        if entry.get("owner") is not None:
            os.chown(path, entry["owner"], -1)
        return
    if kind == "symlink":
        os.symlink(entry["target"], path)
        return
    with open(entry["source"], "rb") as f:
        data = f.read()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, entry["mode"])
    try:
        os.write(fd, data)
        os.fchmod(fd, entry["mode"])
        if entry.get("owner") is not None:
            os.fchown(fd, entry["owner"], -1)
            os.fchmod(fd, entry["mode"])  # a change of owner drops set-id bits
    finally:
        os.close(fd)


def bind(source, target):
    """Bind-mounts `source` over `target` (created, empty, when missing)."""
    if os.path.isdir(source):
        os.makedirs(target, exist_ok=True)
    else:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.lexists(target):
            open(target, "w").close()
    command("mount", "--bind", source, target)


def enter_root(cfg):
    """Chroots this process into a node root: a private overlay over the prepared root directory
    `lower`, whose changes go to `upper` (kept between the runs of one Sandbox). The overlay gets
    /proc, a minimal /dev, and the sandbox's own files (library, run directory, program) at their
    own paths; the host's file system stays reachable only through HOST_ROOT."""
    global HOST_ROOT
    root = cfg["root"]
    merged = root["merged"]
    for d in (root["upper"], root["work"], merged):
        os.makedirs(d, exist_ok=True)
    command("mount", "-t", "overlay", "-o",
            f"lowerdir={root['lower']},upperdir={root['upper']},workdir={root['work']}",
            "sandbox-root", merged)
    command("mount", "--bind", "/proc", os.path.join(merged, "proc"))
    dev = os.path.join(merged, "dev")
    os.makedirs(dev, exist_ok=True)
    command("mount", "-t", "tmpfs", "-o", "mode=755,size=1m", "sandbox-dev", dev)
    for name in ROOT_DEVICES:
        bind(f"/dev/{name}", os.path.join(dev, name))
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{i}", os.path.join(dev, name))
    os.symlink("/proc/self/fd", os.path.join(dev, "fd"))
    os.makedirs(os.path.join(dev, "shm"))
    os.makedirs(os.path.join(dev, "pts"))
    command("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620", "sandbox-pts",
            os.path.join(dev, "pts"))
    os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    for source in [*root["same_path"], cfg["program"], *filter(None, [cfg.get("launcher")])]:
        bind(source, merged + source)
    for source, target in root["binds"]:
        bind(source, merged + target)
    HOST_ROOT = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    os.chroot(merged)
    os.chdir("/")
    marker = root["marker"]
    if not os.path.isfile(marker):
        raise Failure(f"{root['lower']} is not a prepared node root: {marker} is missing")
    # The node root's package database is its own, never the host's.
    ours, hosts = os.stat("/var/lib/dpkg"), os.stat("var/lib/dpkg", dir_fd=HOST_ROOT)
    if (ours.st_dev, ours.st_ino) == (hosts.st_dev, hosts.st_ino):
        raise Failure("the node root's /var/lib/dpkg is the host's")
    log(f"chrooted into the node root {root['lower']}")


def leave_root():
    """For a child about to run outside the node root (a service)."""
    if HOST_ROOT is not None:
        os.fchdir(HOST_ROOT)
        os.chroot(".")
        os.chdir("/")


def private_run_dir(path, source):
    """Makes `path` under /run a directory of this namespace only: the host folder `source`
    bind-mounted there, or an empty tmpfs. A missing `path` is made on a tmpfs laid over its
    nearest existing parent, so nothing is created on the host's /run."""
    if not path.startswith("/run/") or os.path.normpath(path) != path:
        raise Failure(f"not a normalised path under /run: {path}")
    if not os.path.isdir(path):
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            parent = os.path.dirname(parent)
        command("mount", "-t", "tmpfs", "-o", "mode=755,size=1m", "sandbox-run", parent)
        os.makedirs(path)
    if source is None:
        command("mount", "-t", "tmpfs", "-o", "mode=755,size=64m", "sandbox-run", path)
    else:
        command("mount", "--bind", source, path)


def prepare_file_system(cfg):
    global PRIVATE_ROOTS
    if cfg.get("root"):
        enter_root(cfg)
    else:
        mount_etc_overlay(cfg["etc_scratch"])
    for target, options in cfg["tmpfs"].items():
        command("mount", "-t", "tmpfs", "-o", options, "sandbox-" + target.strip("/"), target)
        PRIVATE_ROOTS += (target,)
    if not cfg.get("root"):
        # What the program keeps between runs goes to the sandbox's folder, never the host's; laid
        # after the tmpfs mounts, so that a private /var does not hide it.
        bind(cfg["state_dir"], STATE_DIR)
    if cfg.get("state_read_only"):
        if cfg.get("root"):
            os.makedirs(STATE_DIR, exist_ok=True)
            command("mount", "--bind", STATE_DIR, STATE_DIR)
        command("mount", "-o", "remount,bind,ro", STATE_DIR)
    for path, source in cfg.get("run_dirs", {}).items():
        private_run_dir(path, source)
    for entry in cfg["files"]:
        apply_entry(entry)


# --- fakes ---------------------------------------------------------------------------------------


def install_fakes(cfg):
    """Makes every fake the first match of its name under the program's PATH, and every hidden
    name match nothing: bind mounts over each existing entry (following symlinks, inside this
    namespace only) and a copy in the agent's bin directory on the /opt tmpfs."""
    interpreter = os.path.realpath(fakes.INTERPRETER)
    mounted = {}
    for name, setup in cfg["fakes"].items():
        if setup["kind"] != "real":
            continue
        # The real program stays reachable under REAL_DIR, where its fake hands each call on.
        real = setup.get("target") or shutil.which(name, path=fakes.PROGRAM_PATH)
        if real is None or not os.path.isfile(os.path.realpath(real)):
            raise Failure(f"{name}: no real program to put behind the fake")
        if fakes.is_fake(real, name):
            raise Failure(f"{name}: {real} is already a fake")
        hidden = os.path.join(fakes.REAL_DIR, name)
        checked_parent(hidden)
        remove_entry(hidden)
        bind(os.path.realpath(real), hidden)
        log(f"{name}: the real {os.path.realpath(real)} answers behind the fake")
    for name, setup in cfg["fakes"].items():
        source = cfg["mask"] if setup["kind"] == "hidden" else setup["script"]
        for directory in fakes.PROGRAM_PATH.split(":"):
            entry = os.path.join(directory, name)
            if directory == FAKE_DIR_IN_OPT or not os.path.lexists(entry):
                continue
            real = os.path.realpath(entry)
            if not os.path.isfile(real):
                raise Failure(f"{entry} leads to {real}, which is not a file to mount a fake over")
            if real == interpreter:
                raise Failure(f"{entry} is the fakes' own interpreter")
            if real in mounted:
                if mounted[real] != name:
                    raise Failure(f"{entry} is the same file as {mounted[real]}")
                continue
            command("mount", "--bind", source, real)
            mounted[real] = name
            log(f"{name}: {setup['kind']} mounted over {real} (reached as {entry})")
        in_opt = os.path.join(FAKE_DIR_IN_OPT, name)
        checked_parent(in_opt)
        remove_entry(in_opt)
        if setup["kind"] != "hidden":
            shutil.copyfile(setup["script"], in_opt)
            os.chmod(in_opt, 0o755)


# --- processes -----------------------------------------------------------------------------------


def processes():
    """(pid, ppid, state, session) of every process of the namespace but this one."""
    result = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        result.append((int(name), int(fields[1]), fields[0], int(fields[3])))
    return result


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return f"pid {pid}"


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def settle(session, timeout):
    """Waits until no process of `session` is left, reaping those that were handed to this init.
    Returns the command lines of those still running after `timeout` seconds (then killed)."""
    deadline = time.monotonic() + timeout
    while True:
        alive = []
        for pid, ppid, state, sid in processes():
            if sid != session:
                continue
            if state == "Z":
                if ppid == os.getpid():
                    reap(pid)
                continue
            alive.append(pid)
        if not alive:
            return []
        if time.monotonic() >= deadline:
            left = [command_line(pid) for pid in alive]
            for pid in alive:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            return left
        time.sleep(0.02)


class Service:
    def __init__(self, setup, cfg):
        self.setup = setup
        self.name = setup["name"]
        self.process = None
        self.returncode = None
        self.log_path = os.path.join(cfg["services_dir"], self.name + ".log")

    def start(self, cfg):
        setup = self.setup
        env = {"PATH": SERVICE_PATH, "HOME": "/root", "LANG": "C.UTF-8",
               "SANDBOX_SHARED_DIR": cfg["shared_dir"], "SANDBOX_RECORD": setup["record"],
               "SANDBOX_READY_FILE": setup["ready_file"]}
        env.update(setup["env"])
        with open(self.log_path, "wb") as out:
            try:
                if setup.get("in_root") or HOST_ROOT is None:
                    where = {"cwd": setup["cwd"]}
                else:
                    cwd = setup["cwd"]
                    where = {"preexec_fn": lambda: (leave_root(), os.chdir(cwd))}
                self.process = subprocess.Popen(
                    setup["argv"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT, start_new_session=True, **where)
            except OSError as e:
                raise Failure(f"service {self.name} could not be started: {e}")
        self.wait_ready()

    def wait_ready(self):
        setup = self.setup
        deadline = time.monotonic() + setup["ready_timeout"]
        while True:
            if self.process.poll() is not None:
                raise Failure(f"service {self.name} ended with status {self.process.returncode} "
                              f"before it was ready; its output:\n{self.output()}")
            if self.ready():
                log(f"service {self.name} is ready (pid {self.process.pid})")
                return
            if time.monotonic() >= deadline:
                raise Failure(f"service {self.name} was not ready within {setup['ready_timeout']} s;"
                              f" its output:\n{self.output()}")
            time.sleep(0.05)

    def ready(self):
        setup = self.setup
        if setup["wait_ready_file"] and not os.path.exists(setup["ready_file"]):
            return False
        if setup["port"] is not None:
            try:
                socket.create_connection((setup["host"], setup["port"]), timeout=0.5).close()
            except OSError:
                return False
        return True

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(self.setup["stop_timeout"])
            except subprocess.TimeoutExpired:
                log(f"service {self.name} did not stop on SIGTERM; killing it")
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.returncode = self.process.returncode


def relay_lines(read_fd, path, lines):
    """Copies `lines` lines from `read_fd` to the file at `path`, then closes `read_fd`: the
    reader is gone, and later writes to the pipe fail."""
    with open(path, "ab") as out:
        seen = 0
        while seen < lines:
            chunk = os.read(read_fd, 65536)
            if not chunk:
                break
            for i, byte in enumerate(chunk):
                if byte == ord("\n"):
                    seen += 1
                    if seen == lines:
                        chunk = chunk[: i + 1]
                        break
            out.write(chunk)
            out.flush()
    os.close(read_fd)
    log(f"the reader of standard error went away after {seen} lines")


def run_preparation(cfg):
    """Runs the node's preparation commands, in order, before any fake is in place."""
    for argv in cfg.get("prepare", []):
        out = subprocess.run(argv, env={"PATH": SERVICE_PATH, "LANG": "C.UTF-8", "HOME": "/root",
                                        "DEBIAN_FRONTEND": "noninteractive"},
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        log(f"prepared: {' '.join(argv)} (status {out.returncode})")
        if out.returncode != 0:
            raise Failure(f"preparing the node: {' '.join(argv)} failed with status "
                          f"{out.returncode}:\n{out.stdout}{out.stderr}")


def refuse_threads():
    """Installs a seccomp filter, kept by every process started from here on, that answers EAGAIN
    to clone(2) with CLONE_THREAD and ENOSYS to clone3(2) (whose flags a filter cannot read; the C
    library then falls back to clone). Processes are still created. x86_64 only."""
    import ctypes
    import platform
    import struct
    if platform.machine() != "x86_64":
        raise OSError("refusing threads needs x86_64")
    audit_arch_x86_64, nr_clone, nr_clone3, clone_thread = 0xC000003E, 56, 435, 0x00010000
    ld_w_abs, jeq_k, jset_k, ret_k = 0x20, 0x15, 0x45, 0x06
    allow, kill, errno_ret = 0x7FFF0000, 0x80000000, 0x00050000

    def op(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)
    program = [
        op(ld_w_abs, 4),                          # arch
        op(jeq_k, audit_arch_x86_64, 1, 0),
        op(ret_k, kill),
        op(ld_w_abs, 0),                          # system call number
        op(jeq_k, nr_clone3, 0, 1),
        op(ret_k, errno_ret | 38),                # ENOSYS
        op(jeq_k, nr_clone, 0, 3),
        op(ld_w_abs, 16),                         # low half of the first argument: the flags
        op(jset_k, clone_thread, 0, 1),
        op(ret_k, errno_ret | 11),                # EAGAIN
        op(ret_k, allow),
    ]
    code = b"".join(program)
    buf = ctypes.create_string_buffer(code, len(code))

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    prog = Prog(len(program), ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or libc.prctl(
            pr_set_seccomp, seccomp_mode_filter, ctypes.byref(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "installing the thread filter")


def run_program(cfg, result):
    limit = cfg.get("address_space_limit")

    def before_exec():
        if limit is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if cfg.get("refuse_threads"):
            refuse_threads()
        for sig in cfg.get("ignored_signals", []):
            signal.signal(sig, signal.SIG_IGN)

    relay = None
    with open(cfg["stdout"], "wb") as out, open(cfg["stderr"], "wb") as err:
        stderr_target = err
        if cfg.get("stderr_reader_lines") is not None:
            read_fd, write_fd = os.pipe()
            stderr_target = write_fd
            import threading
            relay = threading.Thread(target=relay_lines,
                                     args=(read_fd, cfg["stderr"], cfg["stderr_reader_lines"]),
                                     daemon=True)
        env = cfg["env"]
        if cfg.get("journal_stream"):
            st = os.fstat(stderr_target if isinstance(stderr_target, int) else err.fileno())
            env = dict(env, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        try:
            launcher = [cfg["launcher"]] if cfg.get("launcher") else []
            program = subprocess.Popen(
                [*launcher, cfg["program"], *cfg["args"]], env=env, cwd=cfg["cwd"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=stderr_target, start_new_session=True,
                preexec_fn=before_exec)
        except OSError as e:
            raise Failure(f"the program could not be started: {e}")
        finally:
            if relay is not None:
                os.close(write_fd)
    if relay is not None:
        relay.start()
    started = time.monotonic()
    try:
        result["returncode"] = program.wait(cfg["timeout"])
    except subprocess.TimeoutExpired:
        log(f"the program ran longer than {cfg['timeout']} s; killing it")
        result["timed_out"] = True
        os.killpg(program.pid, signal.SIGKILL)
        result["returncode"] = program.wait()
    result["duration"] = time.monotonic() - started
    result["left_running"] = settle(program.pid, cfg["settle_timeout"])


def main(config_path):
    with open(config_path, encoding="utf-8") as f:
        cfg = json.load(f)
    result = {"error": None, "returncode": None, "timed_out": False, "duration": None,
              "left_running": [], "services": {}}
    services = []
    try:
        if os.getpid() != 1:
            raise Failure(f"not the first process of a PID namespace (pid {os.getpid()})")
        command("ip", "link", "set", "lo", "up")
        prepare_file_system(cfg)
        run_preparation(cfg)
        install_fakes(cfg)
        fakes.check_fakes({name: "hidden" if setup["kind"] == "hidden" else "fake"
                           for name, setup in cfg["fakes"].items()})
        log("every fake resolves")
        for setup in cfg["services"]:
            service = Service(setup, cfg)
            services.append(service)
            service.start(cfg)
        run_program(cfg, result)
    except (Failure, fakes.FakeCheckError) as e:
        result["error"] = str(e)
    except Exception:
        result["error"] = "sandbox failure:\n" + traceback.format_exc()
    finally:
        for service in services:
            try:
                service.stop()
            except Exception:
                log(f"stopping service {service.name}: {traceback.format_exc()}")
            result["services"][service.name] = {"returncode": service.returncode}
        # Whatever is left ends now; this process is the namespace's init.
        try:
            os.kill(-1, signal.SIGKILL)
        except ProcessLookupError:
            pass
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break
        tmp = cfg["results"] + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(result, f)
        os.rename(tmp, cfg["results"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
