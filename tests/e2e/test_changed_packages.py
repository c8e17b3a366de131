"""What a run changed: the package database before and after the upgrade (dpkg's status file,
rpm's list), in the state, the textfile and the status command."""

import shlex

from sandbox import fixtures

from e2e.test_last_run import TEXTFILE_DIR, status
from e2e.test_whole_run import UPGRADE_ARGS, debian_node

RPM_LIST = ["-qa", "--qf", "%{NAME}.%{ARCH} %{EPOCH}:%{VERSION}-%{RELEASE}\\n"]


def paragraph(name, version, state="installed", arch="amd64"):
    return (f"Package: {name}\nStatus: install ok {state}\nPriority: optional\n"
            f"Architecture: {arch}\nVersion: {version}\nDescription: {name}\n long text\n\n")


BEFORE = (paragraph("libc6", "2.36-9+deb12u3") + paragraph("openssl", "3.0.11-1~deb12u2") +
          paragraph("old-lib", "1.0-1") + paragraph("gone-tool", "0.9", "config-files"))
AFTER = (paragraph("libc6", "2.36-9+deb12u4") + paragraph("openssl", "3.0.11-1~deb12u2") +
         paragraph("tzdata", "2024a-0+deb12u1", arch="all") +
         paragraph("gone-tool", "0.9", "config-files"))


def prom(node):
    return (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()


def test_a_debian_run_keeps_what_its_upgrade_changed(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.sandbox.tmpfs["/var/lib/dpkg"] = "mode=755,size=4m"
    node.sandbox.write("/var/lib/dpkg/status", BEFORE)
    node.sandbox.write("/opt/status-after", AFTER)
    # dpkg rewrites its database while the upgrade runs (this rule comes first and wins).
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, stdout="3 upgraded.\n", sleep=1, spawn=[
        ["/bin/cp", "/opt/status-after", "/var/lib/dpkg/status"]])
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    s = r.state
    assert s["changed_packages_count"] == 3
    assert s["changed_packages"] == [
        {"name": "libc6:amd64", "from": "2.36-9+deb12u3", "to": "2.36-9+deb12u4"},
        {"name": "old-lib:amd64", "from": "1.0-1", "to": None},
        {"name": "tzdata", "from": None, "to": "2024a-0+deb12u1"}]
    # Read from the file: the run started no command for it.
    assert not [c for c in r.calls if c.name in ("dpkg", "dpkg-query") and "-l" in c.args]
    assert "tavrin_system_update_changed_packages 3\n" in prom(node)
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert ("packages changed by the upgrade: 3: libc6:amd64 2.36-9+deb12u3 -> 2.36-9+deb12u4, "
            "old-lib:amd64 1.0-1 -> (removed), tzdata (new) -> 2024a-0+deb12u1") in answer["details"]


def test_an_rpm_run_asks_rpm_before_and_after_the_upgrade(node):
    node.sandbox.os_release = fixtures.os_release(id="rhel")
    rpm = node.sandbox.fake("rpm")
    rpm.on(RPM_LIST, times=1, stdout="openssl.x86_64 1:3.0.7-24.el9\nbash.x86_64 (none):5.1.8-6.el9\n")
    rpm.on(RPM_LIST, stdout="openssl.x86_64 1:3.0.7-27.el9\nbash.x86_64 (none):5.1.8-6.el9\n")
    r = node.run()
    assert r.exit_status == 0, r.stderr
    lines = [line for line in r.call_lines if not line.startswith(("puppet", "uname"))]
    listing = shlex.join(["rpm", *RPM_LIST])
    assert lines == ["yum repolist", "rpm -q ca-certificates openssl", listing, "yum repolist",
                     "yum update -y", listing, "needs-restarting -r"]
    assert (r.state["changed_packages_count"], r.state["changed_packages"]) == (
        1, [{"name": "openssl.x86_64", "from": "1:3.0.7-24.el9", "to": "1:3.0.7-27.el9"}])
