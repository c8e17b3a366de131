"""Small rpm packages built by the tests with rpmbuild, and local repositories of them made with
createrepo_c, for the real zypper and the real dnf (behind the name yum).

The node starts with 1.0 of "tavrin-rpm-demo" (a %config(noreplace) file) and with empty stand-ins
of the certificate packages the run checks for; the repository holds tavrin-rpm-demo 2.0.

For the scenarios of a locked and of a killed package tool: tavrin-rpm-hold 1.0 (only a file, not
in the repository), whose %post waits while HOLD_FLAG exists, and tavrin-rpm-stop 1.0 (a file) and
2.0 (in the repository, so nodes without 1.0 never install it), whose %post kills the tool while
STOP_FLAG exists.
"""

import subprocess
import textwrap
from pathlib import Path

CERT_PACKAGES = ["ca-certificates", "openssl", "ca-certificates-cacert", "ca-certificates-mozilla"]
DEMO_CONF = "/etc/tavrin-rpm-demo.conf"
HOLD_FLAG = "/opt/tavrin-hold-rpm"
HOLD_STARTED = "/opt/tavrin-hold-rpm.started"
STOP_FLAG = "/opt/tavrin-stop-rpm"

# Scriptlets in rpm's built-in Lua (no /bin/sh requirement, which the node's rpm database cannot
# satisfy), which hand the work to the shell of the host.
HOLD_POST = f"""\
os.execute([[
touch {HOLD_STARTED}
i=0
while [ -e {HOLD_FLAG} ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
]])
"""
# Stops the upgrade half-way, as a power cut or the service manager's kill would: the updater
# gets SIGTERM, the package tool SIGKILL (for zypper: the rpm it runs and zypper itself). As a
# %post, after rpm has recorded the new version and before it erases the old one.
STOP_SCRIPT = f"""\
os.execute([[
[ -e {STOP_FLAG} ] || exit 0
for stat in /proc/[0-9]*/stat; do
    pid=${{stat#/proc/}}; pid=${{pid%/stat}}
    case "$(cat /proc/$pid/comm 2>/dev/null)" in tavrin-system-u*) kill -TERM "$pid";; esac
done
tool=$PPID
parent=$(cut -d' ' -f4 /proc/$tool/stat)
case "$(cat /proc/$parent/comm)" in zypper) kill -KILL "$parent";; esac
kill -KILL "$tool"
sleep 5
]])
"""


def _recipe(name, version, conf=None, post=None, pre=None):
    files = f"%config(noreplace) {DEMO_CONF}\n" if conf else ""
    install = ""
    if conf:
        install = (f"mkdir -p %{{buildroot}}/etc\n"
                   f"printf '%s\\n' '{conf}' > %{{buildroot}}{DEMO_CONF}\n")
    text = textwrap.dedent(f"""\
        Name: {name}
        Version: {version}
        Release: 1
        Summary: test package {name}
        License: none
        BuildArch: noarch
        AutoReqProv: no

        %description
        Test package {name} {version}.

        %install
        """) + install + "\n%files\n" + files
    if post:
        text += "\n%post -p <lua>\n" + post
    if pre:
        text += "\n%pre -p <lua>\n" + pre
    return text


def build_repository(workdir):
    """Builds the packages under `workdir`/rpmbuild, the repository `workdir`/repo (createrepo_c)
    and returns (the repository, the list of rpm files a node starts with)."""
    workdir = Path(workdir)
    top = workdir / "rpmbuild"
    recipes = top / "RECIPES"
    recipes.mkdir(parents=True)
    built = {}
    packages = [(p, "1.0", None, {}) for p in CERT_PACKAGES] + [
        ("tavrin-rpm-demo", "1.0", "setting = 1", {}),
        ("tavrin-rpm-demo", "2.0", "setting = 2", {}),
        ("tavrin-rpm-hold", "1.0", None, {"post": HOLD_POST}),
        ("tavrin-rpm-stop", "1.0", None, {}),
        ("tavrin-rpm-stop", "2.0", None, {"post": STOP_SCRIPT})]
    for name, version, conf, scripts in packages:
        recipe = recipes / f"{name}-{version}.rpmbuild"
        recipe.write_text(_recipe(name, version, conf, **scripts))
        subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}",
                        "--define", "_build_id_links none", str(recipe)],
                       check=True, capture_output=True, env={"PATH": "/usr/bin:/bin",
                                                            "HOME": str(workdir)})
        built[(name, version)] = top / "RPMS" / "noarch" / f"{name}-{version}-1.noarch.rpm"
    repo = workdir / "repo"
    repo.mkdir()
    # Only tavrin-rpm-stop 2.0 of the extra packages: the holder is installed from its file, and
    # a node without tavrin-rpm-stop 1.0 gets no update of it.
    for (name, version), rpm in built.items():
        if name != "tavrin-rpm-hold" and (name, version) != ("tavrin-rpm-stop", "1.0"):
            (repo / rpm.name).hardlink_to(rpm)
    subprocess.run(["createrepo_c", "--quiet", str(repo)], check=True, capture_output=True)
    start = [str(built[(p, "1.0")]) for p in CERT_PACKAGES] + [
        str(built[("tavrin-rpm-demo", "1.0")])]
    return repo, start, built


# The record of a lock-holding service: how the other tool ended.
STATUS_RECORD = """printf '{"status": %d}' $status > "$SANDBOX_RECORD\""""


def hold_rpm_lock(sandbox, install, record=STATUS_RECORD):
    """A service "other_tool": `install` (another zypper or dnf installing tavrin-rpm-hold) keeps
    its transaction, and the tool's lock, open in the package's %post until the service is stopped
    after the program; it is ready once that %post runs, and `record` (shell, with the install's
    exit status in $status) writes the service's record."""
    sandbox.service("other_tool", ["/bin/sh", "-c", f"""
        touch {HOLD_FLAG}
        setsid {install} >/tmp/other-tool.log 2>&1 &
        pid=$!
        trap 'rm -f {HOLD_FLAG}' TERM
        while [ ! -e {HOLD_STARTED} ]; do kill -0 $pid || break; sleep 0.1; done
        touch "$SANDBOX_READY_FILE"
        while kill -0 $pid 2>/dev/null && [ -e {HOLD_FLAG} ]; do sleep 0.1; done
        wait $pid; status=$?
        {record}
    """], wait_ready_file=True, stop_timeout=60, ready_timeout=120)
