"""The program against the real apt-get and dpkg of a minimal Debian root: a whole update with a
new kernel, a conffile changed on the node, a dpkg stopped half-way, and dpkg locked by another
apt-get."""

import re

from e2e.node import requests

from realpeers import debs

KEEP_CONFFILES = ["-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"]
UPGRADE = ["--with-new-pkgs", "upgrade", "-y", *KEEP_CONFFILES]
AUTOREMOVE = ["autoremove", "-y", *KEEP_CONFFILES]
CLEANUP = [("INFO", "successfully enabled puppet"), ("INFO", "ending tavrin-system-update script")]
CLOSED = ("INFO", "service window is closed now for this respective node")
REBOOT = ("INFO", "looks like newer kernel is installed, so going ahead with reboot now")
STARTED = ("INFO", "running apt update/upgrade/autoremove")


def program_calls(result, names=("apt-get", "apt", "dpkg-query", "puppet", "reboot")):
    """The command lines the program itself ran, without those apt-get made of dpkg."""
    return [c.line for c in result.calls if c.name in names]


def installed(node, result, package):
    """The version of `package` that dpkg reports after the run (from the kept root)."""
    status = (node.sandbox.workdir / "root-upper/var/lib/dpkg/status")
    text = status.read_text() if status.exists() else ""
    for block in text.split("\n\n"):
        if re.search(rf"^Package: {re.escape(package)}$", block, re.M):
            state = re.search(r"^Status: (.*)$", block, re.M).group(1)
            version = re.search(r"^Version: (.*)$", block, re.M).group(1)
            return state, version
    return None


def in_root(node, path):
    return node.sandbox.workdir / "root-upper" / path.lstrip("/")


def test_whole_update_upgrades_removes_and_reboots_into_the_new_kernel(debian_node, report):
    node = debian_node
    r = report.run("run", node.run())
    assert r.exit_status == 0, r.stderr
    assert r.messages[-7:] == [STARTED, CLOSED] + CLEANUP + [REBOOT] + CLEANUP
    calls = program_calls(r)
    assert calls[:8] == [
        "apt update", "dpkg-query -W ca-certificates openssl",
        "puppet agent -t --noop --detailed-exitcodes",
        "puppet agent --disable 'puppet has been disabled by the tavrin-system-update script.'",
        "apt-get update", "apt-get " + " ".join(UPGRADE), "apt-get " + " ".join(AUTOREMOVE),
        "puppet agent --enable"]
    # The reboot is launched and not waited for, so the armed clean-up's enable runs beside it.
    assert sorted(calls[8:]) == ["puppet agent --enable", "reboot --force"]
    # The real upgrade: 2.0 of each package, the new kernel pulled in, the old one autoremoved.
    out = r.stdout_text
    assert "The following NEW packages will be installed:" in out
    assert f"tavrin-kernel-image-{debs.NEW_KERNEL}" in out
    assert installed(node, r, "tavrin-demo") == ("install ok installed", "2.0")
    # What the run changed, as dpkg's own database says it.
    changed = {c["name"].split(":")[0]: (c["from"], c["to"]) for c in r.state["changed_packages"]}
    report.note(f"changed packages: {r.state['changed_packages']}")
    assert changed["tavrin-demo"][1] == "2.0" and changed["tavrin-demo"][0] != "2.0"
    assert changed[f"tavrin-kernel-image-{debs.NEW_KERNEL}"][0] is None
    assert r.state["changed_packages_count"] == len(changed)
    # The new kernel's maintainer script asked for the reboot in Debian's own way, too.
    assert (r.state["distribution_reboot_required"], r.state["distribution_reboot_reasons"]) == (
        True, [f"tavrin-kernel-image-{debs.NEW_KERNEL}"])
    assert installed(node, r, f"tavrin-kernel-image-{debs.NEW_KERNEL}")[0] == "install ok installed"
    assert installed(node, r, f"tavrin-kernel-image-{debs.OLD_KERNEL}") is None
    assert in_root(node, f"/boot/vmlinuz-{debs.NEW_KERNEL}").read_text() == "new kernel\n"
    assert [c.env.get("DEBIAN_FRONTEND") for c in r.calls_to("apt-get")] == ["noninteractive"] * 3
    assert len(requests(r, "PUT")) == 1
    report.note("upgrade output:\n" + "\n".join("    | " + line for line in out.splitlines()))


def test_changed_conffile_is_kept_and_the_upgrade_completes(debian_node, report):
    node = debian_node
    node.sandbox.prepare = debs.install_old_versions() + [
        ["/bin/sh", "-c", "echo 'setting = local' > /etc/tavrin-demo.conf"]]
    r = report.run("run", node.run("--reboot=false"))
    assert r.exit_status == 0, r.stderr
    assert r.messages[-4:] == [STARTED, CLOSED] + CLEANUP
    assert installed(node, r, "tavrin-demo") == ("install ok installed", "2.0")
    assert in_root(node, "/etc/tavrin-demo.conf").read_text() == "setting = local\n"
    assert in_root(node, "/etc/tavrin-demo.conf.dpkg-dist").read_text() == "setting = 2\n"
    assert "Configuration file '/etc/tavrin-demo.conf'" in r.stdout_text


def test_interrupted_dpkg_is_repaired_by_the_next_run(debian_node, report):
    node = debian_node
    node.sandbox.prepare = debs.install_old_versions() + [["touch", debs.STOP_FLAG]]
    first = report.run("first run (dpkg killed while unpacking tavrin-demo 2.0)", node.run())
    assert first.exit_status == 1, first.stderr
    assert first.messages[-3:] == [
        ("ERROR", "received termination signal, re-enabling puppet agent")] + CLEANUP
    # dpkg died before it could fold its journal into the status file: the journal says what
    # state the package was left in.
    updates = in_root(node, "/var/lib/dpkg/updates")
    journal = {p.name: p.read_text() for p in sorted(updates.iterdir()) if p.name.isdigit()}
    assert journal, "dpkg left no journal"
    states = [re.search(r"^Status: (.*)$", text, re.M).group(1) for text in journal.values()
              if re.search(r"^Package: tavrin-demo$", text, re.M)]
    assert states and states[-1] != "install ok installed", journal
    report.note(f"dpkg's journal after the first run: {sorted(journal)}, tavrin-demo: {states[-1]}")

    node.sandbox.prepare = [["rm", debs.STOP_FLAG]]
    second = report.run("second run", node.run())
    assert second.exit_status == 0, second.stderr
    warning = ("WARN", "dpkg was interrupted, running dpkg --configure -a")
    assert second.messages[second.messages.index(STARTED) + 1] == warning
    assert ("ERROR", "failed to run dpkg --configure -a") not in second.messages
    lines = second.call_lines
    assert lines.index("dpkg --configure -a") < lines.index("apt-get update")
    repair = next(c for c in second.calls if c.line == "dpkg --configure -a")
    assert repair.env.get("DEBIAN_FRONTEND") == "noninteractive"
    assert second.messages[-6:] == [CLOSED] + CLEANUP + [REBOOT] + CLEANUP
    assert installed(node, second, "tavrin-demo") == ("install ok installed", "2.0")


def test_dpkg_locked_by_another_apt_get(debian_node, report):
    node = debian_node
    real = "/opt/tavrin-sandbox-real"
    # Another apt-get (not through the fakes) upgrades tavrin-hold; its postinst holds dpkg until
    # the service is stopped after the program, then the service reports how apt-get ended.
    debs.hold_dpkg_lock(node.sandbox, record=f"""
        printf '{{"status": %d, "version": "%s"}}' $status \\
            "$({real}/dpkg-query -W -f='${{Version}}' tavrin-hold)" > "$SANDBOX_RECORD"
    """)
    r = report.run("run while another apt-get holds dpkg's lock", node.run())
    assert r.exit_status == 0, r.stderr
    assert r.messages[-6:] == [
        STARTED, ("ERROR", "failed to upgrade all packages"), ("ERROR", "exiting, apt update failed"),
        ("ERROR", "unable to update system")] + CLEANUP
    assert r.attributes(r.records[-3]) == {
        "error": " apt-get update and upgrade failed: exit status 100"}
    assert "Could not get lock /var/lib/dpkg/lock-frontend" in r.stdout_text
    # dpkg's journal of the running apt-get is no interrupted dpkg: nothing was "repaired".
    assert "dpkg --configure -a" not in r.call_lines
    assert r.duration < 60
    assert r.services["other_apt"] == {"status": 0, "version": "2.0"}
    assert requests(r, "PUT") == []

    node.sandbox.drop_service("other_apt")
    node.sandbox.prepare = []
    again = report.run("next run, lock free", node.run("--reboot=false"))
    assert again.exit_status == 0, again.stderr
    assert again.messages[-4:] == [STARTED, CLOSED] + CLEANUP
    assert installed(node, again, "tavrin-demo") == ("install ok installed", "2.0")
