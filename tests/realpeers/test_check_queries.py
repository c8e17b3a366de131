"""tavrin-system-update-check with the real package tools: apt-get's simulation and dpkg's status
in a Debian root, zypper's list of updates and dnf's check from its cache on rpm nodes, with holds
and locks set by the real tools. Each node is checked twice; the second check, with nothing
prepared, must leave the node's files as the first one left them."""

import hashlib
import json
import os
from pathlib import Path

import pytest

from realpeers import debs, rpms
from realpeers.test_rpm import rpm_node, rpm_repo  # noqa: F401 (a fixture)
from sandbox import program_path


SANDBOX = Path(__file__).resolve().parents[1] / "sandbox"


def check_program():
    return program_path().parent / "tavrin-system-update-check"


def tree(top, skip=()):
    """Path -> (size, sha256) of every file under `top` (the sandbox writes its fixture files anew
    for every run, so their times change)."""
    out = {}
    for dirpath, _, files in os.walk(top):
        for name in files:
            path = os.path.join(dirpath, name)
            if any(s in path for s in skip) or os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            out[path] = (len(data), hashlib.sha256(data).hexdigest())
    return out


def run_check(node, report, title):
    node.sandbox.program = check_program()
    r = report.run(title, node.run("--json"))
    assert r.exit_status in (0, 1, 2), r.stdout_text + r.stderr
    return r, json.loads(r.stdout_text)


def by_name(doc):
    return {p["name"]: (p["from"], p["to"]) for p in doc["pending"]}


def test_apt_simulation_and_dpkg_holds(debian_node, report):
    node = debian_node
    node.sandbox.prepare += [["apt-get", "update", "-q"], ["apt-mark", "hold", "tavrin-hold"]]
    r, doc = run_check(node, report, "first check")
    checks = {c["name"]: c for c in doc["checks"]}
    assert checks["pending"]["status"] == "ok", checks["pending"]
    pending = by_name(doc)
    assert pending["tavrin-demo"] == ("1.0", "2.0")
    assert pending["tavrin-kernel"] == ("1.0", "2.0")
    assert pending[f"tavrin-kernel-image-{debs.NEW_KERNEL}"] == ("", "1.0")
    assert "tavrin-hold" not in pending
    assert doc["held"] == ["tavrin-hold"] and doc["held_pending"] == ["tavrin-hold"]
    assert checks["held"]["status"] == "warn"
    assert checks["metadata"]["status"] == "ok", checks["metadata"]
    assert doc["kernel"] == {"running": debs.OLD_KERNEL, "newest": debs.OLD_KERNEL}
    # The check's own commands; apt-get asks dpkg for the architectures itself.
    assert [c.line for c in r.calls if c.name in ("apt-get", "apt", "dpkg-query")] == [
        "dpkg-query -W ca-certificates openssl",
        "apt-get -s -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= --with-new-pkgs "
        "upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"]
    report.note("pending: " + ", ".join(f"{n} {f or '-'} -> {t}" for n, (f, t) in pending.items()))

    upper = node.sandbox.workdir / "root-upper"
    # The sandbox lays its fakes and the node's fixture kernel image anew before each run.
    fakes = ("/opt/puppetlabs/puppet/bin/", f"/boot/vmlinuz-{debs.OLD_KERNEL}")
    before = tree(upper, skip=fakes)
    node.sandbox.prepare = []
    again, doc2 = run_check(node, report, "second check, nothing prepared")
    assert by_name(doc2) == pending
    after = tree(upper, skip=fakes)
    assert sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p)) == []


@pytest.mark.parametrize("tool", ["zypper", "yum"])
def test_rpm_tools_from_their_cache_with_locks(certs, tmp_path, rpm_repo, report, tool):
    os_id, repo_file = {"zypper": ("sles", "/etc/zypp/repos.d/tavrin.repo"),
                        "yum": ("rhel", "/etc/yum.repos.d/tavrin.repo")}[tool]
    node = rpm_node(certs, tmp_path, rpm_repo, os_id, tool, repo_file)
    node.sandbox.drop_service("inspect")
    node.sandbox.service("tree", ["/usr/bin/python3", "-I", str(SANDBOX / "tree_recorder.py"),
                                  "/var", "/etc", "/root", "/opt"], wait_ready_file=True)
    if tool == "zypper":
        node.sandbox.prepare += [["zypper", "--non-interactive", "refresh"],
                                 ["zypper", "--non-interactive", "addlock", "tavrin-rpm-hold"]]
    else:
        node.sandbox.write("/etc/dnf/dnf.conf", "[main]\nexclude=tavrin-rpm-hold\n")
        node.sandbox.prepare += [["dnf", "-q", "makecache"]]
    r, doc = run_check(node, report, f"check with the real {tool}")
    checks = {c["name"]: c for c in doc["checks"]}
    assert checks["pending"]["status"] == "ok", checks["pending"]
    pending = by_name(doc)
    assert pending["tavrin-rpm-demo"] == ("1.0-1", "2.0-1"), pending
    assert doc["held"] == ["tavrin-rpm-hold"]
    assert checks["metadata"]["status"] == "ok", checks["metadata"]
    query = {"zypper": "zypper --non-interactive --no-refresh list-updates",
             "yum": "yum -C --setopt=exit_on_lock=1 check-update"}[tool]
    assert query in [c.line for c in r.calls]
    report.note(f"{tool}: {checks['pending']['detail']}; held: {doc['held']}")

    # Everything the tools could write, watched from inside the namespace around the check.
    changed = r.services["tree"]["changed"]
    report.note(f"changed by the check: {changed}")
    # What the tools write on every call, read-only ones too: their own logs, sqlite's
    # shared-memory index beside rpm's database (the database itself is unchanged), and the
    # entries of their temporary files in /var/tmp and of dnf's lock file in /var/cache/dnf.
    tool_own = [p for p in changed if p.startswith("/var/log/") or p in (
        "/var/tmp", "/var/cache/dnf", "/root/.rpmdb/rpmdb.sqlite-shm")]
    assert changed == tool_own, changed


@pytest.mark.parametrize("tool", ["zypper", "yum"])
def test_rpm_tool_locked_by_another_install_is_reported_not_waited_for(
        certs, tmp_path, rpm_repo, report, tool):
    os_id, repo_file = {"zypper": ("sles", "/etc/zypp/repos.d/tavrin.repo"),
                        "yum": ("rhel", "/etc/yum.repos.d/tavrin.repo")}[tool]
    node = rpm_node(certs, tmp_path, rpm_repo, os_id, tool, repo_file)
    node.sandbox.drop_service("inspect")
    node.sandbox.prepare += [["zypper", "--non-interactive", "refresh"] if tool == "zypper"
                             else ["dnf", "-q", "makecache"]]
    hold = rpm_repo[2][("tavrin-rpm-hold", "1.0")]
    real = "/opt/tavrin-sandbox-real"
    install = {"zypper": f"{real}/zypper --non-interactive --no-gpg-checks install {hold}",
               "yum": f"{real}/yum -y install {hold}"}[tool]
    # Another install whose %post keeps the transaction (and the tool's lock) open until the
    # service is stopped after the check.
    rpms.hold_rpm_lock(node.sandbox, install)
    r, doc = run_check(node, report, f"check while another {tool} holds the lock")
    checks = {c["name"]: c for c in doc["checks"]}
    report.note(f"pending: {checks['pending']}")
    assert r.services["other_tool"]["status"] == 0
    if tool == "zypper":
        # zypper locks the whole system management: told not to wait, it says so at once.
        assert checks["pending"]["status"] == "warn", checks["pending"]
        assert checks["pending"]["detail"] == "zypper is locked by another process"
        assert doc["pending"] is None
    else:
        # dnf's check from its cache takes none of the locks that the install holds.
        assert checks["pending"]["status"] == "ok", checks["pending"]
        assert by_name(doc)["tavrin-rpm-demo"] == ("1.0-1", "2.0-1")
    assert r.duration < 10, r.duration


def test_apt_simulation_while_another_apt_get_holds_dpkg(debian_node, report):
    """apt-get's simulation takes no lock: another apt-get in the middle of an install neither
    holds the check up nor makes its dpkg journal look like an interrupted dpkg."""
    node = debian_node
    node.sandbox.prepare += [["apt-get", "update", "-q"]]
    debs.hold_dpkg_lock(node.sandbox, refresh=False)
    r, doc = run_check(node, report, "check while another apt-get holds dpkg's lock")
    checks = {c["name"]: c for c in doc["checks"]}
    assert checks["pending"]["status"] == "ok", checks["pending"]
    assert by_name(doc)["tavrin-demo"] == ("1.0", "2.0")
    assert checks["dpkg"] == {"name": "dpkg", "status": "ok", "detail": "not interrupted"}
    assert r.duration < 10, r.duration
    assert r.services["other_apt"] == {"status": 0}  # the other install was not harmed
