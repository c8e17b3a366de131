"""The program with the real zypper (a SLES node) and the real dnf behind the name yum (a RHEL
node), against a local rpm repository: a whole upgrade over a changed config file, the tool locked
by another install of the same tool, and the tool killed half-way followed by the next run. The
tools run on the namespace's own file system with everything they write on private mounts: /etc
(the sandbox's overlay), /var, /run and /root (rpm's database lives in $HOME/.rpmdb on Debian) on
fresh tmpfs, the packages' files under /etc and /opt."""

import tarfile

import pytest

from e2e import node as node_module
from sandbox import Sandbox, fixtures

from realpeers import rpms

CLEANUP = [("INFO", "successfully enabled puppet"), ("INFO", "ending tavrin-system-update script")]
CLOSED = ("INFO", "service window is closed now for this respective node")
PRIVATE = {"/opt": "mode=755,size=64m", "/boot": "mode=755,size=64m", "/var": "mode=755,size=256m",
           "/run": "mode=755,size=16m", "/root": "mode=700,size=64m"}


@pytest.fixture(scope="session")
def rpm_repo(tmp_path_factory):
    return rpms.build_repository(tmp_path_factory.mktemp("rpms"))


def rpm_node(certs, tmp_path, rpm_repo, os_id, tool, repo_file):
    repo, start, _ = rpm_repo
    sandbox = Sandbox(tmp_path / "sandbox")
    sandbox.timeout = 180
    sandbox.tmpfs = dict(PRIVATE)
    sandbox.os_release = fixtures.os_release(id=os_id)
    sandbox.real("rpm")
    if tool == "yum":
        sandbox.real("yum", target="/usr/bin/dnf")
    else:
        sandbox.real(tool)
    sandbox.write(repo_file, f"[tavrin]\nname=tavrin\nbaseurl=file://{repo}\nenabled=1\n"
                             "gpgcheck=0\nrepo_gpgcheck=0\nautorefresh=1\n")
    sandbox.prepare = [["rpm", "--initdb"], ["rpm", "-i", "--nodeps", *start],
                       ["/bin/sh", "-c", f"echo 'setting = local' > {rpms.DEMO_CONF}"]]
    sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: noop run\n")
    inspect_after_the_run(sandbox)
    (tmp_path / "node").mkdir()
    return node_module.Node(sandbox, certs, tmp_path / "node")


def inspect_after_the_run(sandbox):
    """A service that, when stopped after the program, records what the real rpm says is
    installed and the config files on disk."""
    rpm = "/opt/tavrin-sandbox-real/rpm"
    sandbox.service("inspect", ["/usr/bin/python3", "-c", f"""
import json, os, signal, subprocess, sys, time
def report(*_):
    q = subprocess.run(["{rpm}", "-q", "tavrin-rpm-demo"], capture_output=True, text=True)
    files = {{}}
    for name in ("{rpms.DEMO_CONF}", "{rpms.DEMO_CONF}.rpmnew", "{rpms.DEMO_CONF}.rpmsave"):
        if os.path.exists(name):
            files[name] = open(name).read()
    json.dump({{"installed": q.stdout.strip(), "files": files}}, open(os.environ["SANDBOX_RECORD"], "w"))
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
open(os.environ["SANDBOX_READY_FILE"], "w").close()
while True:
    time.sleep(1)
"""], wait_ready_file=True)


# The installed packages, before and after the upgrade.
LISTING = "rpm -qa --qf '%{NAME}.%{ARCH} %{EPOCH}:%{VERSION}-%{RELEASE}\\n'"


@pytest.mark.parametrize("os_id, tool, repo_file, lines", [
    ("sles", "zypper", "/etc/zypp/repos.d/tavrin.repo",
     ["zypper refresh", "rpm -q ca-certificates openssl ca-certificates-cacert "
      "ca-certificates-mozilla", LISTING, "zypper refresh", "zypper update -y", LISTING,
      "zypper needs-rebooting"]),
    ("rhel", "yum", "/etc/yum.repos.d/tavrin.repo",
     ["yum repolist", "rpm -q ca-certificates openssl", LISTING, "yum repolist", "yum update -y",
      LISTING]),
])
def test_upgrade_with_the_real_rpm_tool_keeps_the_changed_config(
        certs, tmp_path, rpm_repo, report, os_id, tool, repo_file, lines):
    node = rpm_node(certs, tmp_path, rpm_repo, os_id, tool, repo_file)
    r = report.run(f"{tool} run", node.run("--reboot=false"))
    assert r.exit_status == 0, r.stderr
    # The program's own commands (zypper runs rpm itself too: "rpm --root / ...").
    assert [c.line for c in r.calls if c.name in ("zypper", "yum", "rpm")
            and c.args[:1] != ["--root"]] == lines
    assert r.messages[-3:] == [CLOSED] + CLEANUP
    assert not any(level == "ERROR" for level, _ in r.messages), r.messages
    out = r.stdout_text
    assert "tavrin-rpm-demo" in out
    # Upgraded without a question; the node's changed file kept, the package's beside it.
    assert r.services["inspect"] == {"installed": "tavrin-rpm-demo-2.0-1.noarch", "files": {
        rpms.DEMO_CONF: "setting = local\n", rpms.DEMO_CONF + ".rpmnew": "setting = 2\n"}}
    report.note("upgrade output:\n" + "\n".join("    | " + line for line in out.splitlines()))
    # What the upgrade changed, as the real rpm database says it.
    state = r.state
    changed = state["changed_packages"]
    report.note(f"changed packages: {changed}")
    assert {"name": "tavrin-rpm-demo.noarch", "from": "1.0-1", "to": "2.0-1"} in changed
    assert state["changed_packages_count"] == len(changed)


REAL = "/opt/tavrin-sandbox-real"
NODES = {"zypper": ("sles", "/etc/zypp/repos.d/tavrin.repo"),
         "yum": ("rhel", "/etc/yum.repos.d/tavrin.repo")}
INSTALL_FILE = {"zypper": ["--non-interactive", "--no-gpg-checks", "install"],
                "yum": ["-y", "install"]}


@pytest.mark.parametrize("tool", ["zypper", "yum"])
def test_rpm_tool_locked_by_another_install(certs, tmp_path, rpm_repo, report, tool):
    os_id, repo_file = NODES[tool]
    node = rpm_node(certs, tmp_path, rpm_repo, os_id, tool, repo_file)
    hold = rpm_repo[2][("tavrin-rpm-hold", "1.0")]
    install = " ".join([f"{REAL}/{tool}", *INSTALL_FILE[tool], str(hold)])
    # Another zypper / dnf installs tavrin-rpm-hold and holds its lock while the program runs.
    rpms.hold_rpm_lock(node.sandbox, install, record=f"""
        log=$(tail -c 300 /tmp/other-tool.log | tr -d '"\\\\' | tr '\\n' ' ')
        printf '{{"status": %d, "installed": "%s", "log": "%s"}}' $status \\
            "$({REAL}/rpm -q tavrin-rpm-hold)" "$log" > "$SANDBOX_RECORD"
    """)
    r = report.run(f"run while another {tool} holds the lock", node.run("--reboot=false"))
    other = r.services["other_tool"]
    report.note(f"the other {tool}: {other}")
    # The other install is not harmed: it completes once its scriptlet lets go.
    assert other["status"] == 0 and other["installed"] == "tavrin-rpm-hold-1.0-1.noarch", other
    if tool == "zypper":
        # zypper refuses at once ("System management is locked", exit status 7); the first
        # refresh fails before the agent is disabled, and the run ends there.
        assert r.exit_status == 1, r.stderr
        assert [c.line for c in r.calls
                if c.name in ("zypper", "yum", "puppet")] == ["zypper refresh"]
        assert r.messages[-1] == ("ERROR", "unable to update repository")
        assert r.attributes(r.records[-1]) == {"err": "exit status 7"}
        assert r.duration < 30
    else:
        # dnf waits for the other dnf ("Waiting for process with pid N to finish.") without a
        # limit of its own: here until the holder's scriptlet gives up after 30 s.
        assert r.exit_status == 0, r.stderr
        assert "Waiting for process with pid" in r.stdout_text
        assert r.duration > 15
        assert r.messages[-3:] == [CLOSED] + CLEANUP
        assert r.services["inspect"]["installed"] == "tavrin-rpm-demo-2.0-1.noarch"

    node.sandbox.drop_service("other_tool")
    again = report.run("next run, lock free", node.run("--reboot=false"))
    assert again.exit_status == 0, again.stderr
    assert again.messages[-3:] == [CLOSED] + CLEANUP
    assert not any(level == "ERROR" for level, _ in again.messages), again.messages
    assert again.services["inspect"]["installed"] == "tavrin-rpm-demo-2.0-1.noarch"
    assert again.duration < 60


@pytest.mark.parametrize("tool", ["zypper", "yum"])
def test_rpm_tool_killed_half_way_then_the_next_run(certs, tmp_path, rpm_repo, report, tool):
    os_id, repo_file = NODES[tool]
    node = rpm_node(certs, tmp_path, rpm_repo, os_id, tool, repo_file)
    # What the node keeps across a kill: rpm's database, /var, /run and the package's config
    # file, saved after each run and laid back before the next one.
    state = tmp_path / "state.tar"
    old_stop = rpm_repo[2][("tavrin-rpm-stop", "1.0")]
    node.sandbox.prepare += [["rpm", "-i", "--nodeps", str(old_stop)], ["touch", rpms.STOP_FLAG]]
    node.sandbox.service("keep", ["/bin/sh", "-c", f"""
        save() {{
            cd / && tar -cf {state} root var run etc/tavrin-rpm-demo.conf*
            printf '{{"stop": "%s"}}' "$({REAL}/rpm -q tavrin-rpm-stop | tr '\\n' ' ')" \
                > "$SANDBOX_RECORD"
            exit 0
        }}
        trap save TERM
        touch "$SANDBOX_READY_FILE"
        while :; do sleep 0.1; done
    """], wait_ready_file=True)
    first = report.run(f"first run ({tool} killed in the %post of tavrin-rpm-stop 2.0)",
                       node.run("--reboot=false"))
    assert first.exit_status == 1, first.stderr
    assert first.messages[-3:] == [
        ("ERROR", "received termination signal, re-enabling puppet agent")] + CLEANUP
    # zypper had upgraded tavrin-rpm-demo in a transaction of its own; dnf's one transaction
    # stopped before any package was changed.
    assert first.services["inspect"]["installed"] == (
        "tavrin-rpm-demo-2.0-1.noarch" if tool == "zypper" else "tavrin-rpm-demo-1.0-1.noarch")
    with tarfile.open(state) as kept:
        left = sorted(n for n in kept.getnames() if n.startswith(("run/", "root/.rpmdb/"))
                      or n.endswith(".pid"))
    report.note(f"left by the killed {tool}: {left}")
    # rpm had recorded 2.0 and not yet erased 1.0: both are in the database.
    both = ["tavrin-rpm-stop-1.0-1.noarch", "tavrin-rpm-stop-2.0-1.noarch"]
    assert first.services["keep"]["stop"].split() == both

    node.sandbox.prepare = [["tar", "-C", "/", "-xf", str(state)]]
    second = report.run("second run", node.run("--reboot=false"))
    # Nothing blocks the next run (the stale lock files neither): it upgrades what is left and
    # ends normally. Neither tool clears the duplicate: 1.0 stays recorded beside 2.0.
    assert second.exit_status == 0, second.stderr
    assert second.messages[-3:] == [CLOSED] + CLEANUP
    assert not any(level == "ERROR" for level, _ in second.messages), second.messages
    assert second.services["inspect"]["installed"] == "tavrin-rpm-demo-2.0-1.noarch"
    assert second.services["keep"]["stop"].split() == both
    assert "tavrin-rpm-stop" not in second.stdout_text
    report.note("second upgrade output:\n"
                + "\n".join("    | " + line for line in second.stdout_text.splitlines()))
