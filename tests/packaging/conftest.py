"""Where the static program and its packages are, and for which architecture.

The tests of the static build run where TAVRIN_PACKAGE_DIR names the folder that scripts/package
filled (the static program and both packages); the static build folder is that folder's parent
unless TAVRIN_STATIC_BUILD_DIR names it. Without TAVRIN_PACKAGE_DIR they are skipped, so that the
scenario run of the development build does not need the static one.

TAVRIN_PACKAGE_ARCH names the Debian architecture that folder was built for (scripts/package
--arch; default this machine's). Programs of another architecture run through the qemu-user that
TAVRIN_QEMU names, as in the node sandbox; whole roots of it (their dpkg, shell and maintainer
scripts) through emulated.py.
"""

import os
import platform
import re
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
EMULATED = Path(__file__).resolve().parent / "emulated.py"


@dataclass(frozen=True)
class Arch:
    deb: str  # Debian's name, in the .deb's file name and Architecture field
    rpm: str  # RPM's name, in the .rpm's file name and ARCH tag
    file_machine: str  # the machine as `file` describes it
    elf_machine: str  # the machine as `readelf -h` names it
    triplet: str  # the GNU triplet, which prefixes its binutils (x86_64-linux-gnu-nm)


ARCHES = {a.deb: a for a in [
    Arch("amd64", "x86_64", "x86-64", "Advanced Micro Devices X86-64", "x86_64-linux-gnu"),
    Arch("arm64", "aarch64", "ARM aarch64", "AArch64", "aarch64-linux-gnu"),
]}
NATIVE = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
PACKAGE_ARCH = os.environ.get("TAVRIN_PACKAGE_ARCH") or NATIVE


@pytest.fixture(scope="session", params=[PACKAGE_ARCH])
def arch(request):
    """The architecture of the programs and packages under test."""
    if request.param not in ARCHES:
        pytest.fail(f"TAVRIN_PACKAGE_ARCH={request.param}: not one of {sorted(ARCHES)}")
    return ARCHES[request.param]


@pytest.fixture(scope="session")
def emulator(arch):
    """None when this machine runs the programs itself; else the qemu-user of TAVRIN_QEMU."""
    if arch.deb == NATIVE:
        return None
    qemu = os.environ.get("TAVRIN_QEMU")
    if not qemu or not os.access(qemu, os.X_OK):
        pytest.fail(f"{arch.deb} programs need TAVRIN_QEMU, e.g. /usr/bin/qemu-aarch64-static")
    return Path(qemu)


@pytest.fixture(scope="session")
def host_argv(emulator):
    """Turns a command line into one under which the target architecture's programs start as
    native ones do, however deep (chroot, dpkg, its maintainer scripts): unchanged on the native
    architecture, else run by emulated.py."""
    def wrap(argv):
        argv = [str(a) for a in argv]
        if emulator is None:
            return argv
        return ["/usr/bin/python3", "-I", str(EMULATED), str(emulator), *argv]
    return wrap


@pytest.fixture(scope="session")
def version():
    """The program's version, as the build sets it."""
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(\S+ VERSION (\S+)", text, re.M).group(1)


@pytest.fixture(scope="session")
def man_date():
    """The date the man pages carry: the last commit's, the source being a git checkout."""
    top = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True)
    if top.returncode != 0 or Path(top.stdout.strip()).resolve() != REPO.resolve():
        pytest.skip("the source is not a git checkout of its own")
    return subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%cs"], check=True,
                          capture_output=True, text=True).stdout.strip()


def th_fields(page_text):
    """The fields of a man page's .TH line: title, section, date, source, manual."""
    line = next(line for line in page_text.splitlines() if line.startswith(".TH "))
    return shlex.split(line)[1:]


@pytest.fixture(scope="session")
def man_header():
    return th_fields


@pytest.fixture(scope="session")
def package_dir():
    value = os.environ.get("TAVRIN_PACKAGE_DIR")
    if not value:
        pytest.skip("TAVRIN_PACKAGE_DIR is not set (scripts/package fills it)")
    path = Path(value)
    assert (path / "tavrin-system-update").is_file(), f"no static program in {path}"
    return path


@pytest.fixture(scope="session")
def static_build_dir(package_dir):
    path = Path(os.environ.get("TAVRIN_STATIC_BUILD_DIR") or package_dir.parent)
    assert (path / "tavrin-system-update").is_file(), f"no static build in {path}"
    return path
