"""Small Debian packages built by the tests with dpkg-deb, and local apt repositories of them
made with apt-ftparchive.

The node starts with version 1.0 of each package; the repository "new" holds 2.0:
- tavrin-demo: a conffile /etc/tavrin-demo.conf whose packaged content changes in 2.0; its 2.0
  preinst stops dpkg half-way (SIGKILL to dpkg, SIGTERM to the updater) while the file
  /opt/tavrin-stop-dpkg exists, as a power cut or the service manager's kill would;
- tavrin-kernel: a metapackage that depends on the kernel image of its version (1.0:
  6.1.0-13-amd64, 2.0: 6.1.0-20-amd64), so the upgrade installs a new package and autoremove
  takes the old image away;
- tavrin-hold: sleeps in its postinst while /opt/tavrin-hold-dpkg exists, so that a real apt-get
  holds dpkg's lock as long as a test needs.
"""

import subprocess
import textwrap
from pathlib import Path

OLD_KERNEL = "6.1.0-13-amd64"
NEW_KERNEL = "6.1.0-20-amd64"
STOP_FLAG = "/opt/tavrin-stop-dpkg"
HOLD_FLAG = "/opt/tavrin-hold-dpkg"
REPO_IN_ROOT = "/srv/tavrin-repo"

STOP_PREINST = f"""\
#!/bin/sh
# Stops the upgrade half-way, as a power cut, an OOM kill or the service manager would: the
# updater gets SIGTERM, dpkg itself SIGKILL while it unpacks this package.
[ -e {STOP_FLAG} ] || exit 0
for stat in /proc/[0-9]*/stat; do
    pid=${{stat#/proc/}}; pid=${{pid%/stat}}
    case "$(cat /proc/$pid/comm 2>/dev/null)" in tavrin-system-u*) kill -TERM "$pid";; esac
done
kill -KILL "$PPID"
sleep 5
"""

HOLD_POSTINST = f"""\
#!/bin/sh
# Holds dpkg (and so its lock) while the flag exists, at most 120 s.
i=0
while [ -e {HOLD_FLAG} ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
exit 0
"""


# As a kernel's or the C library's maintainer script asks a Debian node for a reboot.
REBOOT_POSTINST = """\
#!/bin/sh
set -e
if [ "$1" = configure ]; then
    touch /run/reboot-required
    echo "$DPKG_MAINTSCRIPT_PACKAGE" >> /run/reboot-required.pkgs
fi
"""


def _package(workdir, name, version, files=(), depends=None, conffiles=(), scripts=None):
    root = Path(workdir) / f"{name}_{version}"
    (root / "DEBIAN").mkdir(parents=True)
    for path, content in files:
        target = root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(content)
    control = textwrap.dedent(f"""\
        Package: {name}
        Version: {version}
        Architecture: all
        Maintainer: Tavrin Tests <tests@tavrin.example>
        Priority: optional
        Section: misc
        Description: test package {name} {version}
        """)
    if depends:
        control += f"Depends: {depends}\n"
    (root / "DEBIAN" / "control").write_text(control)
    if conffiles:
        (root / "DEBIAN" / "conffiles").write_text("".join(c + "\n" for c in conffiles))
    for script, text in (scripts or {}).items():
        path = root / "DEBIAN" / script
        path.write_text(text)
        path.chmod(0o755)
    deb = Path(workdir) / f"{name}_{version}_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(deb)],
                   check=True, capture_output=True)
    return deb


def _index(repo):
    packages = subprocess.run(["apt-ftparchive", "packages", "."], cwd=repo, check=True,
                              capture_output=True, text=True).stdout
    (repo / "Packages").write_text(packages)
    release = subprocess.run(["apt-ftparchive", "release", "."], cwd=repo, check=True,
                             capture_output=True, text=True).stdout
    (repo / "Release").write_text(release)


def build_repositories(workdir):
    """Builds the packages and two repositories, `workdir`/old (1.0) and `workdir`/new (1.0 and
    2.0). Returns `workdir`."""
    workdir = Path(workdir)
    pool = workdir / "pool"
    pool.mkdir(parents=True)
    old = [
        _package(pool, "tavrin-demo", "1.0", files=[("/etc/tavrin-demo.conf", "setting = 1\n")],
                 conffiles=["/etc/tavrin-demo.conf"]),
        _package(pool, "tavrin-kernel", "1.0", depends=f"tavrin-kernel-image-{OLD_KERNEL}"),
        _package(pool, f"tavrin-kernel-image-{OLD_KERNEL}", "1.0",
                 files=[(f"/boot/vmlinuz-{OLD_KERNEL}", "old kernel\n")]),
        _package(pool, "tavrin-hold", "1.0", scripts={"postinst": HOLD_POSTINST}),
    ]
    new = [
        _package(pool, "tavrin-demo", "2.0", files=[("/etc/tavrin-demo.conf", "setting = 2\n")],
                 conffiles=["/etc/tavrin-demo.conf"], scripts={"preinst": STOP_PREINST}),
        _package(pool, "tavrin-kernel", "2.0", depends=f"tavrin-kernel-image-{NEW_KERNEL}"),
        _package(pool, f"tavrin-kernel-image-{NEW_KERNEL}", "1.0",
                 files=[(f"/boot/vmlinuz-{NEW_KERNEL}", "new kernel\n")],
                 scripts={"postinst": REBOOT_POSTINST}),
        _package(pool, "tavrin-hold", "2.0", scripts={"postinst": HOLD_POSTINST}),
    ]
    for name, debs in (("old", old), ("new", old + new)):
        repo = workdir / name
        repo.mkdir()
        for deb in debs:
            (repo / deb.name).hardlink_to(deb)
        _index(repo)
    return workdir


def install_old_versions():
    """Preparation commands that give a node version 1.0 of every test package, the old kernel
    image marked as installed automatically (as a dependency), as apt would leave it."""
    old = f"{REPO_IN_ROOT}/old"
    return [
        ["/bin/sh", "-c", f"dpkg -i {old}/*.deb >/dev/null"],
        ["apt-mark", "auto", f"tavrin-kernel-image-{OLD_KERNEL}"],
    ]


SOURCES = f"deb [trusted=yes] file:{REPO_IN_ROOT}/new ./\n"


# The record of a lock-holding service: how the other tool ended.
STATUS_RECORD = """printf '{"status": %d}' $status > "$SANDBOX_RECORD\""""


def hold_dpkg_lock(sandbox, record=STATUS_RECORD, refresh=True):
    """A service "other_apt": another apt-get (not through the fakes) installs tavrin-hold, whose
    postinst holds dpkg's lock until the service is stopped after the program; it is ready once
    that postinst runs, and `record` (shell, with apt-get's exit status in $status) writes
    the service's record."""
    real = "/opt/tavrin-sandbox-real"
    update = f"{real}/apt-get update >/dev/null 2>&1" if refresh else ":"
    sandbox.service("other_apt", ["/bin/sh", "-c", f"""
        touch {HOLD_FLAG}
        {update}
        setsid {real}/apt-get -o Dir::Bin::dpkg={real}/dpkg install -y tavrin-hold \
            >/tmp/other-apt.log 2>&1 &
        pid=$!
        trap 'rm -f {HOLD_FLAG}' TERM
        while ! grep -q "Setting up tavrin-hold" /tmp/other-apt.log; do sleep 0.1; done
        touch "$SANDBOX_READY_FILE"
        while kill -0 $pid 2>/dev/null && [ -e {HOLD_FLAG} ]; do sleep 0.1; done
        wait $pid; status=$?
        {record}
    """], wait_ready_file=True, in_root=True, stop_timeout=60, ready_timeout=120)
