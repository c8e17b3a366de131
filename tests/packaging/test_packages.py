"""The .deb and the .rpm that scripts/package makes: their contents, and real installs with dpkg
and rpm into scratch roots that have no running systemd (the units are only files there).

The roots are Debian roots of the packages' architecture. For another architecture than this
machine's, everything in them (the root's own dpkg, the maintainer scripts, the programs) runs
through qemu-user (conftest.py's host_argv); the host's rpm installs the .rpm with --ignorearch."""

import gzip
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

# The Debian roots these tests install into are made once per process: with parallel workers
# (pytest-xdist, --dist loadgroup) every test here runs in the same one.
pytestmark = pytest.mark.xdist_group("debian-roots")

NAME = "tavrin-system-update"
STATUS = f"{NAME}-status"
CHECK = f"{NAME}-check"
CONFFILE = f"/etc/default/{NAME}"
SYSCONFIG = f"/etc/sysconfig/{NAME}"
HELPER = f"/usr/lib/{NAME}/competing-updaters"
MAN_PAGES = [f"/usr/share/man/man8/{NAME}.8.gz", f"/usr/share/man/man1/{STATUS}.1.gz",
             f"/usr/share/man/man8/{CHECK}.8.gz"]
# Folders that the packages own although they ship them empty: the freeze file's and the state's.
OWN_DIRS = {f"/etc/{NAME}", f"/var/lib/{NAME}"}
STATE_FILE = f"var/lib/{NAME}/last-run.json"
FREEZE_FILE = f"etc/{NAME}/freeze"
DEB_FILES = {
    f"/usr/sbin/{NAME}",
    f"/usr/bin/{STATUS}",
    f"/usr/sbin/{CHECK}",
    f"/lib/systemd/system/{NAME}.service",
    f"/lib/systemd/system/{NAME}.timer",
    HELPER,
    *MAN_PAGES,
    CONFFILE,
    f"/usr/share/doc/{NAME}/{NAME}.env.example",
    f"/usr/share/doc/{NAME}/copyright",
    f"/usr/share/doc/{NAME}/changelog.gz",
    f"/usr/share/lintian/overrides/{NAME}",
}
RPM_FILES = {
    f"/usr/sbin/{NAME}",
    f"/usr/bin/{STATUS}",
    f"/usr/sbin/{CHECK}",
    f"/usr/lib/systemd/system/{NAME}.service",
    f"/usr/lib/systemd/system/{NAME}.timer",
    f"/usr/lib/{NAME}",
    HELPER,
    *MAN_PAGES,
    CONFFILE,
    SYSCONFIG,
    *OWN_DIRS,
    f"/usr/share/doc/{NAME}",
    f"/usr/share/doc/{NAME}/{NAME}.env.example",
}
TIMER_LINK = f"etc/systemd/system/timers.target.wants/{NAME}.timer"
WARNING = f"{NAME}: warning: "

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs into roots need root")


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{argv}: {r.stdout}{r.stderr}"
    return r


@pytest.fixture(scope="session")
def deb(package_dir, version, arch):
    return package_dir / f"{NAME}_{version}_{arch.deb}.deb"


@pytest.fixture(scope="session")
def rpm(package_dir, version, arch):
    return package_dir / f"{NAME}-{version}-1.{arch.rpm}.rpm"


@pytest.fixture(scope="session")
def debian_root_tar(tmp_path_factory, emulator, host_argv, arch):
    """A minimal Debian 12 root (essential packages and init-system-helpers, no systemd) of the
    packages' architecture, made once with mmdebstrap and unpacked afresh for each test.
    TAVRIN_DEBIAN_ROOT_TAR names such a tarball made earlier, to use instead."""
    if os.environ.get("TAVRIN_DEBIAN_ROOT_TAR"):
        return Path(os.environ["TAVRIN_DEBIAN_ROOT_TAR"])
    tar = tmp_path_factory.mktemp("mmdebstrap") / "root.tar"
    foreign = [] if emulator is None else [f"--architectures={arch.deb}", "--skip=check/qemu"]
    run(host_argv(["mmdebstrap", "--quiet", "--variant=essential", *foreign,
                   "--include=init-system-helpers", "bookworm", str(tar)]))
    return tar


class RootTools:
    """dpkg, rpm and chroot on a scratch root. On this machine's architecture dpkg is the host's
    with --root; on another, the root's own dpkg, run in it."""

    def __init__(self, emulator, host_argv):
        self.foreign = emulator is not None
        self.host_argv = host_argv

    def chroot(self, root, *argv, env=None):
        return subprocess.run(self.host_argv(["/usr/sbin/chroot", root, *argv]),
                              capture_output=True, text=True, env={} if env is None else env)

    def dpkg(self, root, *args):
        if not self.foreign:
            return run(["dpkg", f"--root={root}", "--force-not-root", *args])
        inside = []
        for arg in args:
            if isinstance(arg, Path):  # a package file, handed over through the root's /tmp
                shutil.copy(arg, root / "tmp" / arg.name)
                arg = f"/tmp/{arg.name}"
            inside.append(arg)
        r = self.chroot(root, "dpkg", *inside, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        assert r.returncode == 0, f"dpkg {inside}: {r.stdout}{r.stderr}"
        return r

    def rpm(self, root, *args, check=True):
        install = ["--ignorearch"] if self.foreign and args[0] in ("-i", "-U") else []
        argv = self.host_argv(["rpm", f"--root={root}", "--dbpath=/var/lib/rpm", *args, *install])
        return run(argv) if check else subprocess.run(argv, capture_output=True, text=True)


@pytest.fixture(scope="session")
def tools(emulator, host_argv):
    return RootTools(emulator, host_argv)


@pytest.fixture
def root(debian_root_tar, tmp_path, tools, arch):
    root = tmp_path / "root"
    root.mkdir()
    run(["tar", "-xf", str(debian_root_tar), "-C", str(root)])
    # A root of the packages' architecture, whose own dpkg runs.
    own = tools.chroot(root, "dpkg", "--print-architecture", env={"PATH": "/usr/bin:/bin"})
    assert own.stdout == f"{arch.deb}\n", own.stdout + own.stderr
    # Nothing that would start or manage units is there.
    assert not (root / "lib/systemd/systemd").exists() and not (root / "bin/systemctl").exists()
    return root


def test_deb_contents_and_control(deb, version, arch):
    listing = run(["dpkg-deb", "--contents", str(deb)]).stdout.splitlines()
    files = {line.split()[5].lstrip(".") for line in listing if not line.startswith("d")}
    assert files == DEB_FILES
    dirs = {line.split()[5].lstrip(".").rstrip("/") for line in listing if line.startswith("d")}
    assert OWN_DIRS <= dirs
    for path in (f"./usr/sbin/{NAME}", f"./usr/bin/{STATUS}", f"./usr/sbin/{CHECK}", "." + HELPER):
        entry = next(line for line in listing if line.endswith(path))
        assert entry.startswith("-rwxr-xr-x root/root"), entry
    fields = run(["dpkg-deb", "--field", str(deb), "Package", "Version", "Architecture"]).stdout
    assert fields == f"Package: {NAME}\nVersion: {version}\nArchitecture: {arch.deb}\n"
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
    arch = re.search(r"^Architecture: (\S+)$", control.read_text(), re.M).group(1)
    out = tmp_path / f"{NAME}_{new_version}_{arch}.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(out)])
    return out


def installed_version(root):
    r = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                        "-f=${Status} ${Version}", NAME], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def check_installed_programs(tools, root, version, man_header, man_date):
    """Both programs run from the installed files; the status command reads the package's state
    folder and sees the freeze file where the unit looks for it; the man pages carry the build's
    version and date."""
    in_root = tools.chroot
    shown = in_root(root, f"/usr/sbin/{NAME}", "--version")
    assert shown.returncode == 0 and json.loads(shown.stderr)["version"] == version
    status_version = in_root(root, f"/usr/bin/{STATUS}", "--version")
    assert (status_version.returncode, status_version.stdout) == (0, f"{STATUS} {version}\n")
    check_version = in_root(root, f"/usr/sbin/{CHECK}", "--version")
    assert (check_version.returncode, check_version.stdout) == (0, f"{CHECK} {version}\n")
    for d in OWN_DIRS:
        assert (root / d.lstrip("/")).is_dir(), d

    no_state = in_root(root, f"/usr/bin/{STATUS}")
    assert no_state.returncode == 3, no_state.stdout + no_state.stderr
    assert no_state.stdout.startswith("TAVRIN-SYSTEM-UPDATE UNKNOWN - no readable last-run state: ")
    assert f"/{STATE_FILE}" in no_state.stdout
    unit = next(root.glob(f"*lib/systemd/system/{NAME}.service")).read_text()
    condition = next(line for line in unit.splitlines() if line.startswith("ConditionPathExists="))
    (root / condition.split("=!", 1)[1].lstrip("/")).write_text("")
    frozen = in_root(root, f"/usr/bin/{STATUS}")
    assert frozen.returncode == 3
    assert f"frozen: /{FREEZE_FILE} exists" in frozen.stdout.splitlines()
    (root / FREEZE_FILE).unlink()

    for page in MAN_PAGES:
        fields = man_header(gzip.decompress((root / page.lstrip("/")).read_bytes()).decode())
        assert fields[2:4] == [man_date, f"{NAME} {version}"], page


def write_state(root):
    (root / STATE_FILE).write_text(json.dumps({
        "format": 1, "version": "1.0", "started": "2026-01-01T00:00:00Z",
        "ended": "2026-01-01T00:01:00Z", "outcome": "window-closed"}))


def test_deb_installs_upgrades_and_removes(deb, version, root, tools, tmp_path, man_header,
                                           man_date):
    tools.dpkg(root, "--install", deb)
    assert installed_version(root) == f"install ok installed {version}"
    for path in DEB_FILES:
        assert (root / path.lstrip("/")).is_file(), path
    # Debian's convention: the timer is enabled on installation, even where systemd is absent.
    assert os.readlink(root / TIMER_LINK) == f"/lib/systemd/system/{NAME}.timer"
    check_installed_programs(tools, root, version, man_header, man_date)

    # The operator writes the environment file; an upgrade keeps it.
    env_file = root / CONFFILE.lstrip("/")
    packaged = env_file.read_text()
    assert "#PUPPETCERT=" in packaged and "\nPUPPETCERT=" not in packaged
    mine = packaged + "PUPPETCERT=/etc/puppetlabs/puppet/ssl/certs/node.pem\n"
    env_file.write_text(mine)
    newer = f"{version}.1"
    tools.dpkg(root, "--install", bumped(deb, tmp_path, newer))
    assert installed_version(root) == f"install ok installed {newer}"
    assert env_file.read_text() == mine
    assert os.readlink(root / TIMER_LINK) == f"/lib/systemd/system/{NAME}.timer"
    assert tools.chroot(root, f"/usr/sbin/{NAME}", "--version").returncode == 0

    # Removal keeps the changed configuration and the state, purge takes them away with the
    # textfile and fact that the runs listed; an operator's freeze file stays, and so does what the
    # list names that is not the program's.
    write_state(root)
    written = {"textfile": "var/lib/prometheus/node-exporter/tavrin_system_update.prom",
               "fact": "etc/facter/facts.d/tavrin_system_update.json",
               "neighbour": "var/lib/prometheus/node-exporter/node.prom",
               "other": "etc/hostname-of-node"}
    for path in written.values():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text("x\n")
    (root / STATE_FILE).with_name("outputs").write_text(
        "# Files that tavrin-system-update wrote outside this folder, one a line; purging the "
        "package deletes them.\n"
        f"/{written['textfile']}\n/{written['fact']}\n/{written['other']}\n"
        "/var/lib/gone/tavrin_system_update.prom\n")
    (root / FREEZE_FILE).write_text("")
    tools.dpkg(root, "--remove", NAME)
    assert not (root / f"usr/sbin/{NAME}").exists()
    assert not (root / TIMER_LINK).exists()
    assert env_file.read_text() == mine
    assert (root / STATE_FILE).is_file()
    tools.dpkg(root, "--purge", NAME)
    assert not env_file.exists()
    assert not (root / STATE_FILE).parent.exists()
    assert (root / FREEZE_FILE).is_file()
    assert [name for name, path in written.items() if (root / path).exists()] == [
        "neighbour", "other"]
    assert installed_version(root) in (None, "")


def test_deb_is_lintian_clean(deb):
    checked = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_rpm_lists_its_files_and_config(rpm, version, arch):
    listed = run(["rpm", "-qlp", str(rpm)]).stdout.split()
    assert set(listed) == RPM_FILES
    assert sorted(run(["rpm", "-qcp", str(rpm)]).stdout.split()) == [CONFFILE, SYSCONFIG]
    assert run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{ARCH}", str(rpm)]).stdout == \
        f"{NAME} {version} {arch.rpm}"
    scripts = run(["rpm", "-qp", "--scripts", str(rpm)]).stdout
    assert "systemctl --no-reload preset tavrin-system-update.timer" in scripts


def test_rpm_installs_and_removes(rpm, version, arch, root, tools, man_header, man_date):
    # A root with a shell for the scriptlets but no rpm database and no systemd.
    tools.rpm(root, "--initdb")
    # /bin/sh of the scriptlets is not an rpm package in this root.
    install = tools.rpm(root, "-i", "--nodeps", rpm)
    assert "scriptlet failed" not in install.stderr
    assert tools.rpm(root, "-q", NAME).stdout.strip() == f"{NAME}-{version}-1.{arch.rpm}"
    for path in RPM_FILES:
        assert (root / path.lstrip("/")).exists(), path
    assert not (root / TIMER_LINK).exists()  # only the preset policy enables it, via systemctl
    check_installed_programs(tools, root, version, man_header, man_date)
    # Everything in the sysconfig file is commented out: it changes nothing until it is written.
    lines = (root / SYSCONFIG.lstrip("/")).read_text().splitlines()
    assert "#PUPPETCERT=/etc/puppetlabs/puppet/ssl/certs/web01.customerid.pem" in lines
    assert [line for line in lines if line and not line.startswith("#")] == []
    verify = tools.rpm(root, "-V", "--nodeps", NAME, check=False)
    assert verify.returncode == 0, verify.stdout + verify.stderr

    env_file = root / CONFFILE.lstrip("/")
    env_file.write_text(env_file.read_text() + "PUPPETCERT=/x.pem\n")
    write_state(root)
    erase = tools.rpm(root, "-e", NAME)
    assert "scriptlet failed" not in erase.stderr
    assert not (root / f"usr/sbin/{NAME}").exists()
    # A changed %config(noreplace) file is saved, not lost.
    assert (root / (CONFFILE.lstrip("/") + ".rpmsave")).read_text().endswith("PUPPETCERT=/x.pem\n")
    assert tools.rpm(root, "-q", NAME, check=False).returncode != 0
    # rpm has no purge: the state stays, the empty freeze folder goes.
    assert (root / STATE_FILE).is_file()
    assert not (root / FREEZE_FILE).parent.exists()


# ---- The warning about the distribution's own automatic updater ---------------------------------

@pytest.fixture(scope="session")
def updaters_root_tar(tmp_path_factory, emulator):
    """A Debian 12 root with apt, systemd (installed, not running) and unattended-upgrades, as
    Debian sets them up: apt-daily-upgrade.timer enabled, APT::Periodic::Unattended-Upgrade "1".
    TAVRIN_DEBIAN_UPDATERS_ROOT_TAR names such a tarball made earlier, to use instead."""
    if emulator is not None:
        # The units and the maintainer scripts are the same files in every architecture's .deb
        # (scripts/package packs them from dist/), and such a root under emulation costs minutes.
        pytest.skip("the units and maintainer scripts are proven with this machine's own .deb")
    if os.environ.get("TAVRIN_DEBIAN_UPDATERS_ROOT_TAR"):
        return Path(os.environ["TAVRIN_DEBIAN_UPDATERS_ROOT_TAR"])
    tar = tmp_path_factory.mktemp("mmdebstrap-updaters") / "root.tar"
    run(["mmdebstrap", "--quiet", "--variant=apt",
         "--include=init-system-helpers,systemd,unattended-upgrades", "bookworm", str(tar)])
    return tar


def apt_conf(text):
    def change(root):
        (root / "etc/apt/apt.conf.d/99local").write_text(text)
    return change


def in_root_ok(*argv):
    def change(root):
        run(["/usr/sbin/chroot", str(root), *argv], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    return change


def no_change(root):
    pass


def unpacked(tar, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    run(["tar", "-xf", str(tar), "-C", str(root)])
    return root


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not available")
def test_deb_units_pass_systemd_verification_where_installed(deb, updaters_root_tar, tmp_path):
    """The units as the .deb installs them on a node with systemd, the program's path and the
    units they name looked up inside that root."""
    root = unpacked(updaters_root_tar, tmp_path)
    run(["dpkg", f"--root={root}", "--force-not-root", "--install", str(deb)])
    verify = ["systemd-analyze", "verify", f"--root={root}", "--man=no", f"{NAME}.service",
              f"{NAME}.timer"]
    verified = subprocess.run(verify, capture_output=True, text=True)
    assert verified.returncode == 0 and verified.stderr == "", verified.stderr
    # Where the program is missing, the verification says so.
    (root / f"usr/sbin/{NAME}").unlink()
    missing = subprocess.run(verify, capture_output=True, text=True)
    assert missing.returncode != 0
    assert f"Command /usr/sbin/{NAME} is not executable" in missing.stderr


APT_WARNING = (f"{WARNING}apt's unattended upgrades are on (apt-daily-upgrade.timer is enabled and "
               'APT::Periodic::Unattended-Upgrade is "1"), so this node would be patched outside '
               "its service window.")


@pytest.mark.parametrize("change, shown", [
    (no_change, True),
    (apt_conf('APT::Periodic::Unattended-Upgrade "0";\n'), False),
    (apt_conf('APT::Periodic::Enable "0";\n'), False),
    (in_root_ok("systemctl", "disable", "apt-daily-upgrade.timer"), False),
    (in_root_ok("systemctl", "mask", "apt-daily-upgrade.timer"), False),
    (in_root_ok("dpkg", "--remove", "unattended-upgrades"), False),
], ids=["as-debian-installs-it", "unattended-upgrade-0", "periodic-off", "timer-disabled",
        "timer-masked", "unattended-upgrades-removed"])
def test_deb_warns_about_apt_unattended_upgrades(deb, version, updaters_root_tar, tmp_path,
                                                 change, shown):
    root = unpacked(updaters_root_tar, tmp_path)
    # The root's own systemctl answers is-enabled (it needs no running systemd).
    assert (root / "bin/systemctl").exists() and not (root / "run/systemd/system").exists()
    change(root)
    dpkg = ["dpkg", f"--root={root}", "--force-not-root"]
    installed = run(dpkg + ["--install", str(deb)])
    output = installed.stdout + installed.stderr
    assert installed_version(root) == f"install ok installed {version}"
    if not shown:
        assert WARNING not in output, output
        return
    assert APT_WARNING in output.splitlines(), output
    assert f'{NAME}:   Turn them off: APT::Periodic::Unattended-Upgrade "0"; in ' \
           "/etc/apt/apt.conf.d/20auto-upgrades" in output
    # Again on an upgrade; a removal says nothing.
    upgraded = run(dpkg + ["--install", str(bumped(deb, tmp_path, f"{version}.1"))])
    assert APT_WARNING in (upgraded.stdout + upgraded.stderr).splitlines()
    removed = run(dpkg + ["--remove", NAME])
    assert WARNING not in removed.stdout + removed.stderr


def enabled(unit, wants="timers.target.wants", masked=False):
    """The unit file as its package installs it and the links that `systemctl enable` (and
    `systemctl mask`) make."""
    def change(root):
        unit_file = root / "usr/lib/systemd/system" / unit
        unit_file.parent.mkdir(parents=True, exist_ok=True)
        unit_file.write_text(f"[Unit]\nDescription={unit}\n")
        link = root / "etc/systemd/system" / wants / unit
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(f"/usr/lib/systemd/system/{unit}")
        if masked:
            (root / "etc/systemd/system" / unit).symlink_to("/dev/null")
    return change


def config(path, text):
    def change(root):
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return change


@pytest.mark.parametrize("changes, shown", [
    ([], None),
    ([enabled("dnf-automatic-install.timer")], "dnf-automatic-install.timer is enabled"),
    ([enabled("dnf-automatic-install.timer", masked=True)], None),
    ([enabled("dnf-automatic.timer"),
      config("etc/dnf/automatic.conf", "[commands]\nupgrade_type = default\napply_updates = yes\n")],
     "dnf-automatic.timer is enabled and /etc/dnf/automatic.conf has apply_updates = yes"),
    ([enabled("dnf-automatic.timer"),
      config("etc/dnf/automatic.conf", "[commands]\napply_updates = no\n")], None),
    ([enabled("yum-cron.service", wants="multi-user.target.wants"),
      config("etc/yum/yum-cron-hourly.conf", "[commands]\napply_updates = True\n")],
     "yum-cron is enabled and applies updates"),
    ([config("etc/yum/yum-cron.conf", "[commands]\napply_updates = yes\n")], None),
], ids=["none", "dnf-automatic-install", "dnf-automatic-install-masked", "dnf-automatic-applying",
        "dnf-automatic-downloading", "yum-cron-applying", "yum-cron-not-enabled"])
def test_rpm_warns_about_dnf_automatic_and_yum_cron(rpm, root, tools, changes, shown):
    # This root has no systemctl: the links under /etc/systemd/system tell what is enabled.
    for change in changes:
        change(root)
    tools.rpm(root, "--initdb")
    installed = tools.rpm(root, "-i", "--nodeps", rpm)
    output = installed.stdout + installed.stderr
    assert "scriptlet failed" not in output
    if shown is None:
        assert WARNING not in output, output
        return
    assert f"{WARNING}{shown}" in output, output
    assert "so this node would be patched outside its service window." in output
    assert f"{NAME}:   Turn it off: systemctl disable --now " in output
