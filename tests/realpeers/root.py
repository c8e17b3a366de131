"""The minimal Debian root in which the program meets the real apt-get and dpkg.

Built once with mmdebstrap from the mirror the host itself uses (deb.debian.org, bookworm), with
the libraries the built program needs, the interpreter of the sandbox's fakes, and mount (the
sandbox mounts its fakes from inside the root). The root is cached under the build directory and
rebuilt when it is missing or was built for another package list. Runs never change it: the
sandbox lays a private overlay over it.
"""

import hashlib
import os
import shutil
import subprocess
import time
from pathlib import Path

from sandbox import NodeRoot  # noqa: F401  (re-exported)

SUITE = "bookworm"
MIRRORS = [
    "deb http://deb.debian.org/debian bookworm main",
    "deb http://deb.debian.org/debian bookworm-updates main",
    "deb http://deb.debian.org/debian-security bookworm-security main",
]
# Beside the program's own libraries: the fakes' interpreter, mount (the sandbox mounts its fakes
# inside the root), and the CA-certificate packages the run checks for (installed, so the run does
# not try to fetch them).
BASE_PACKAGES = ["python3", "mount", "ca-certificates", "openssl"]
MARKER = "/etc/tavrin-realpeers-root"
LIB_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib")


def program_libraries(program):
    """The shared libraries of `program` as the host's dynamic linker finds them."""
    out = subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].strip().startswith("/"):
            libs.append(parts[1].split()[0])
    return libs


def owning_packages(paths):
    """The Debian packages that ship `paths` on the host (merged /usr taken into account)."""
    wanted = {}
    for path in paths:
        for c in {path, os.path.realpath(path)}:
            wanted[c] = path
            if c.startswith("/usr/"):
                wanted[c[4:]] = path
    out = subprocess.run(["dpkg-query", "-S", *sorted(wanted)], capture_output=True, text=True)
    found, packages = set(), set()
    for line in out.stdout.splitlines():
        names, _, shipped = line.partition(": ")
        if shipped in wanted:
            found.add(wanted[shipped])
            packages.update(n.split(":")[0].strip() for n in names.split(","))
    missing = set(paths) - found
    if missing:
        raise RuntimeError(f"no Debian package ships {sorted(missing)}")
    return packages


def packages_for(program):
    return sorted(set(BASE_PACKAGES) | owning_packages(program_libraries(program)))


def cache_key(packages):
    return hashlib.sha256("\n".join([SUITE, *MIRRORS, *packages]).encode()).hexdigest()


def _remove(path):
    """Removes a root directory, refusing while anything is mounted inside it (a half-finished
    build must never take host files with it through a bind mount)."""
    path = Path(path).resolve()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4]
            if point == str(path) or point.startswith(str(path) + "/"):
                raise RuntimeError(f"{point} is mounted inside {path}; not removing it")
    shutil.rmtree(path, ignore_errors=True)


def ensure_root(build_dir, program, log=print):
    """The cached node root under `build_dir`, built first when missing or outdated."""
    build_dir = Path(build_dir)
    path = build_dir / "realpeers-root"
    packages = packages_for(program)
    key = cache_key(packages)
    marker = path / MARKER.lstrip("/")
    if marker.is_file() and marker.read_text().strip() == key:
        return NodeRoot(path=path, marker=MARKER)
    started = time.monotonic()
    log(f"building the node root {path} with mmdebstrap ({', '.join(packages)})")
    fresh = build_dir / "realpeers-root.new"
    _remove(fresh)
    # In a private mount namespace: whatever mmdebstrap mounts inside the root ends with it.
    subprocess.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--quiet", "--variant=apt", "--include=" + ",".join(packages),
                    SUITE, str(fresh), *MIRRORS], check=True, stdin=subprocess.DEVNULL)
    # The node reaches no mirror: its package sources are the tests' local repositories.
    for leftover in ("etc/apt/sources.list", "etc/apt/sources.list.d"):
        p = fresh / leftover
        if p.is_dir():
            shutil.rmtree(p)
            p.mkdir()
        elif p.exists():
            p.unlink()
    for d in ("var/lib/apt/lists", "var/cache/apt/archives"):
        for entry in (fresh / d).glob("*"):
            if entry.is_file():
                entry.unlink()
    missing = [lib for lib in program_libraries(program)
               if not any((fresh / d.lstrip("/") / os.path.basename(lib)).exists()
                          for d in LIB_DIRS)]
    if missing:
        raise RuntimeError(f"the node root lacks libraries of the program: {missing}")
    (fresh / MARKER.lstrip("/")).write_text(key + "\n")
    _remove(path)
    fresh.rename(path)
    log(f"node root built in {time.monotonic() - started:.0f} s")
    return NodeRoot(path=path, marker=MARKER)
