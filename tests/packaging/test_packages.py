"""The .deb and the .rpm that scripts/package makes: their contents, and real installs with dpkg
and rpm into scratch roots that have no systemd (the units are only files there)."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

NAME = "tavrin-system-update"
CONFFILE = f"/etc/default/{NAME}"
DEB_FILES = {
    f"/usr/sbin/{NAME}",
    f"/lib/systemd/system/{NAME}.service",
    f"/lib/systemd/system/{NAME}.timer",
    f"/usr/share/man/man8/{NAME}.8.gz",
    CONFFILE,
    f"/usr/share/doc/{NAME}/{NAME}.env.example",
    f"/usr/share/doc/{NAME}/copyright",
    f"/usr/share/doc/{NAME}/changelog.gz",
    f"/usr/share/lintian/overrides/{NAME}",
}
RPM_FILES = {
    f"/usr/sbin/{NAME}",
    f"/usr/lib/systemd/system/{NAME}.service",
    f"/usr/lib/systemd/system/{NAME}.timer",
    f"/usr/share/man/man8/{NAME}.8.gz",
    CONFFILE,
    f"/usr/share/doc/{NAME}",
    f"/usr/share/doc/{NAME}/{NAME}.env.example",
}
TIMER_LINK = f"etc/systemd/system/timers.target.wants/{NAME}.timer"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs into roots need root")


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{argv}: {r.stdout}{r.stderr}"
    return r


@pytest.fixture(scope="session")
def deb(package_dir, version):
    return package_dir / f"{NAME}_{version}_amd64.deb"


@pytest.fixture(scope="session")
def rpm(package_dir, version):
    return package_dir / f"{NAME}-{version}-1.x86_64.rpm"


@pytest.fixture(scope="session")
def debian_root_tar(tmp_path_factory):
    """A minimal Debian 12 root (essential packages and init-system-helpers, no systemd), made once
    with mmdebstrap and unpacked afresh for each test. TAVRIN_DEBIAN_ROOT_TAR names such a tarball
    made earlier, to use instead."""
    if os.environ.get("TAVRIN_DEBIAN_ROOT_TAR"):
        return Path(os.environ["TAVRIN_DEBIAN_ROOT_TAR"])
    tar = tmp_path_factory.mktemp("mmdebstrap") / "root.tar"
    run(["mmdebstrap", "--quiet", "--variant=essential", "--include=init-system-helpers",
         "bookworm", str(tar)])
    return tar


@pytest.fixture
def root(debian_root_tar, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    run(["tar", "-xf", str(debian_root_tar), "-C", str(root)])
    # Nothing that would start or manage units is there.
    assert not (root / "lib/systemd/systemd").exists() and not (root / "bin/systemctl").exists()
    return root


def test_deb_contents_and_control(deb, version):
    listing = run(["dpkg-deb", "--contents", str(deb)]).stdout.splitlines()
    files = {line.split()[5].lstrip(".") for line in listing if not line.startswith("d")}
    assert files == DEB_FILES
    program = next(line for line in listing if line.endswith(f"./usr/sbin/{NAME}"))
    assert program.startswith("-rwxr-xr-x root/root")
    fields = run(["dpkg-deb", "--field", str(deb), "Package", "Version", "Architecture"]).stdout
    assert fields == f"Package: {NAME}\nVersion: {version}\nArchitecture: amd64\n"
    assert run(["dpkg-deb", "--ctrl-tarfile", str(deb)]).returncode == 0
    conffiles = subprocess.run(["dpkg-deb", "--info", str(deb), "conffiles"],
                               capture_output=True, text=True).stdout
    assert conffiles.split() == [CONFFILE]


def bumped(deb, tmp_path, new_version):
    """The same package under a higher version, as a later release would be."""
    tree = tmp_path / "bumped"
    run(["dpkg-deb", "--raw-extract", str(deb), str(tree)])
    control = tree / "DEBIAN/control"
    lines = [f"Version: {new_version}" if line.startswith("Version: ") else line
             for line in control.read_text().splitlines()]
    control.write_text("\n".join(lines) + "\n")
    out = tmp_path / f"{NAME}_{new_version}_amd64.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(out)])
    return out


def installed_version(root):
    r = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                        "-f=${Status} ${Version}", NAME], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def test_deb_installs_upgrades_and_removes(deb, version, root, tmp_path):
    dpkg = ["dpkg", f"--root={root}", "--force-not-root"]
    run(dpkg + ["--install", str(deb)])
    assert installed_version(root) == f"install ok installed {version}"
    for path in DEB_FILES:
        assert (root / path.lstrip("/")).is_file(), path
    # Debian's convention: the timer is enabled on installation, even where systemd is absent.
    assert os.readlink(root / TIMER_LINK) == f"/lib/systemd/system/{NAME}.timer"
    shown = run(["/usr/sbin/chroot", str(root), f"/usr/sbin/{NAME}", "--version"], env={})
    assert json.loads(shown.stderr)["version"] == version

    # The operator writes the environment file; an upgrade keeps it.
    env_file = root / CONFFILE.lstrip("/")
    packaged = env_file.read_text()
    assert "#PUPPETCERT=" in packaged and "\nPUPPETCERT=" not in packaged
    mine = packaged + "PUPPETCERT=/etc/puppetlabs/puppet/ssl/certs/node.pem\n"
    env_file.write_text(mine)
    newer = f"{version}.1"
    run(dpkg + ["--install", str(bumped(deb, tmp_path, newer))])
    assert installed_version(root) == f"install ok installed {newer}"
    assert env_file.read_text() == mine
    assert os.readlink(root / TIMER_LINK) == f"/lib/systemd/system/{NAME}.timer"
    assert run(["/usr/sbin/chroot", str(root), f"/usr/sbin/{NAME}", "--version"], env={}).returncode == 0

    # Removal keeps the changed configuration, purge takes it away.
    run(dpkg + ["--remove", NAME])
    assert not (root / f"usr/sbin/{NAME}").exists()
    assert not (root / TIMER_LINK).exists()
    assert env_file.read_text() == mine
    run(dpkg + ["--purge", NAME])
    assert not env_file.exists()
    assert installed_version(root) in (None, "")


def test_rpm_lists_its_files_and_config(rpm, version):
    listed = run(["rpm", "-qlp", str(rpm)]).stdout.split()
    assert set(listed) == RPM_FILES
    assert run(["rpm", "-qcp", str(rpm)]).stdout.split() == [CONFFILE]
    assert run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{ARCH}", str(rpm)]).stdout == \
        f"{NAME} {version} x86_64"
    scripts = run(["rpm", "-qp", "--scripts", str(rpm)]).stdout
    assert "systemctl --no-reload preset tavrin-system-update.timer" in scripts


def test_rpm_installs_and_removes(rpm, version, root):
    # A root with a shell for the scriptlets but no rpm database and no systemd.
    rpmcmd = ["rpm", f"--root={root}", "--dbpath=/var/lib/rpm"]
    run(rpmcmd + ["--initdb"])
    # /bin/sh of the scriptlets is not an rpm package in this root.
    install = run(rpmcmd + ["-i", "--nodeps", str(rpm)])
    assert "scriptlet failed" not in install.stderr
    assert run(rpmcmd + ["-q", NAME]).stdout.strip() == f"{NAME}-{version}-1.x86_64"
    for path in RPM_FILES:
        assert (root / path.lstrip("/")).exists(), path
    assert not (root / TIMER_LINK).exists()  # only the preset policy enables it, via systemctl
    shown = run(["/usr/sbin/chroot", str(root), f"/usr/sbin/{NAME}", "--version"], env={})
    assert json.loads(shown.stderr)["version"] == version
    verify = subprocess.run(rpmcmd + ["-V", "--nodeps", NAME], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr

    env_file = root / CONFFILE.lstrip("/")
    env_file.write_text(env_file.read_text() + "PUPPETCERT=/x.pem\n")
    erase = run(rpmcmd + ["-e", NAME])
    assert "scriptlet failed" not in erase.stderr
    assert not (root / f"usr/sbin/{NAME}").exists()
    # A changed %config(noreplace) file is saved, not lost.
    assert (root / (CONFFILE.lstrip("/") + ".rpmsave")).read_text().endswith("PUPPETCERT=/x.pem\n")
    assert subprocess.run(rpmcmd + ["-q", NAME], capture_output=True).returncode != 0
