"""The old-kernel launcher (tests/oldkernel/launcher.cc): the programs it runs, and all they start,
see the x86_64 system calls of Linux 3.10 only."""

import json
import os
import re
import subprocess
import textwrap

import pytest

from sandbox import old_kernel_launcher

UNISTD_64 = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"
LAST_CALL_OF_3_10 = 313  # finit_module
ENOSYS = 38

# Calls every given number with harmless arguments and prints {number: errno or 0} as JSON, with
# the process's no_new_privs and seccomp state and the kernel release it sees.
PROBE = textwrap.dedent("""\
    import ctypes, json, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    result = {}
    for nr in map(int, sys.argv[1:]):
        ctypes.set_errno(0)
        args = (os.getpid(), 0) if nr == 434 else (-1, 0, 0, 0, 0, 0)  # pidfd_open: own process
        r = libc.syscall(ctypes.c_long(nr), *map(ctypes.c_long, args))
        result[nr] = ctypes.get_errno() if r == -1 else 0
    with open("/proc/self/status") as f:
        status = dict(line.rstrip("\\n").split(":\\t", 1) for line in f if ":\\t" in line)
    print(json.dumps({"calls": result, "nnp": status["NoNewPrivs"], "seccomp": status["Seccomp"],
                      "release": os.uname().release}))
""")


@pytest.fixture(scope="module")
def launcher():
    path = old_kernel_launcher()
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the target tavrin-oldkernel")
    return str(path)


@pytest.fixture(scope="module")
def table(launcher):
    out = subprocess.run([launcher, "--list"], capture_output=True, text=True, check=True).stdout
    rows = [line.split(" ") for line in out.splitlines()]
    return [(int(number), name, release) for number, name, release in rows]


def probe(argv_prefix, numbers):
    out = subprocess.run([*argv_prefix, "/usr/bin/python3", "-I", "-c", PROBE, *map(str, numbers)],
                         capture_output=True, text=True, check=True).stdout
    value = json.loads(out)
    value["calls"] = {int(k): v for k, v in value["calls"].items()}
    return value


def test_table_names_every_newer_call_of_the_system_headers_in_order(table):
    with open(UNISTD_64) as f:
        header = {int(m[2]): m[1] for m in re.finditer(r"#define __NR_(\w+) (\d+)", f.read())}
    newer_in_header = {nr: name for nr, name in header.items() if nr > LAST_CALL_OF_3_10}
    listed = {nr: name for nr, name, _ in table}
    assert {nr: listed.get(nr) for nr in newer_in_header} == newer_in_header
    numbers = [nr for nr, _, _ in table]
    assert numbers == sorted(set(numbers)) and numbers[0] == LAST_CALL_OF_3_10 + 1
    for nr, name, release in table:
        major, minor = map(int, release.split("."))
        assert (major, minor) > (3, 10), name


def test_every_newer_call_is_refused_in_every_descendant_and_older_ones_are_not(launcher, table):
    x32_getpid = 0x40000000 | 39
    past_the_table = table[-1][0] + 1
    # uretprobe and uprobe pass every seccomp filter on the kernels that have them, and end a
    # caller that is no probe trampoline: they are not asked.
    newer = [nr for nr, name, _ in table if name not in ("uretprobe", "uprobe")]
    newer += [x32_getpid, past_the_table]
    pidfd_open, getrandom, getppid = 434, 318, 110

    # Without the launcher, the kernel of this machine answers them.
    free = probe([], [pidfd_open, getrandom, getppid])
    assert sorted(free["calls"]) == [getppid, getrandom, pidfd_open]
    assert ENOSYS not in free["calls"].values()
    assert free["seccomp"] == "0"

    # Under it, in a child of a shell, as the commands of the program are.
    held = probe([launcher, "/bin/sh", "-c", '"$@"; exit $?', "sh"], newer + [getppid])
    assert held["calls"] == {**{nr: ENOSYS for nr in newer}, getppid: 0}
    assert (held["nnp"], held["seccomp"]) == ("1", "2")
    # An old release, for libraries that choose their fallback by it.
    assert free["release"] == os.uname().release
    assert held["release"].startswith("2.6.")


@pytest.mark.parametrize("argv, status, message", [
    (["/nonexistent/program"], 127, "/nonexistent/program: No such file or directory"),
    ([], 2, "usage:"),
])
def test_what_cannot_be_run_is_said(launcher, argv, status, message):
    r = subprocess.run([launcher, *argv], capture_output=True, text=True)
    assert r.returncode == status
    assert message in r.stderr
