"""Runs a command where aarch64 programs start through qemu-user, the kernel choosing the emulator
as it does for a script's interpreter:

    /usr/bin/python3 -I emulated.py QEMU COMMAND [ARG...]

so that a whole arm64 Debian root works under chroot: its dpkg, the maintainer scripts dpkg runs,
their shell and perl. QEMU is a statically linked qemu-user (qemu-aarch64-static).

The command runs in a user namespace and a mount namespace of its own, in which the ids map to
themselves (root stays root, files keep their owners) and a binfmt_misc instance private to that
user namespace (Linux 6.7 and later) holds the one rule for aarch64 ELF files. Nothing is
registered on the machine itself: the rule is gone with the namespace, and any number of these
run side by side. The rule opens the emulator once, when it is registered ("F"), so that it works
inside a chroot that has no copy of it.
"""

import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
BINFMT = "/proc/sys/fs/binfmt_misc"

# An ELF header of a 64-bit little-endian executable or shared object for EM_AARCH64 (183), as
# Debian's qemu-user packages register it.
MAGIC = b"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
MASK = b"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


def escaped(data):
    return "".join(f"\\x{b:02x}" for b in data)


def rule(qemu):
    return f":tavrin-aarch64:M::{escaped(MAGIC)}:{escaped(MASK)}:{qemu}:F"


def fail(message):
    print(f"emulated: {message}", file=sys.stderr)
    os._exit(125)


def given_environment():
    """The environment this process was started with, as the command gets it: Python's start-up
    may have added to os.environ (LC_CTYPE=C.UTF-8 where the locale is C)."""
    with open("/proc/self/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


def child(qemu, argv, ready, mapped):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        fail(f"unshare: {os.strerror(ctypes.get_errno())}")
    os.write(ready, b"u")
    if os.read(mapped, 1) != b"m":
        fail("the id maps were not written")
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        fail(f"making the mounts private: {os.strerror(ctypes.get_errno())}")
    if libc.mount(b"binfmt_misc", BINFMT.encode(), b"binfmt_misc", 0, None) != 0:
        fail(f"mounting binfmt_misc in a user namespace (Linux 6.7 or later): "
             f"{os.strerror(ctypes.get_errno())}")
    with open(f"{BINFMT}/register", "w") as register:
        register.write(rule(qemu))
    try:
        os.execvpe(argv[0], argv, given_environment())
    except OSError as e:
        fail(f"{argv[0]}: {e.strerror}")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    qemu, argv = os.path.abspath(sys.argv[1]), sys.argv[2:]
    if not os.access(qemu, os.X_OK):
        print(f"emulated: {qemu} is not an executable emulator", file=sys.stderr)
        return 125
    ready_r, ready_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        os.close(mapped_w)
        child(qemu, argv, ready_w, mapped_r)
    os.close(ready_w)
    os.close(mapped_r)
    if os.read(ready_r, 1) == b"u":
        # Written from outside: only a process with CAP_SETUID here maps more than its own id.
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{pid}/{name}", "w") as f:
                f.write("0 0 4294967295\n")
        os.write(mapped_w, b"m")
    os.close(mapped_w)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else \
        128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
