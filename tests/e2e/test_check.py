"""tavrin-system-update-check in the node sandbox against the dev services: one scenario per
verdict, each held to the read-only rule (only commands of a fixed read-only list, no PUT, no log
stream, the state folder and the node's files unchanged)."""

import datetime
import json
import re
from pathlib import Path

import pytest

from sandbox import fixtures, program_path

from e2e.test_stream_trouble import dns_server
from e2e.node import CERT_PATH, CERTNAME, CLOSED_WINDOW, KERNEL, KEY_PATH, PY, requests

SANDBOX_DIR = Path(__file__).resolve().parents[1] / "sandbox"
ENV_FILE = "/etc/default/tavrin-system-update"
FREEZE = "/etc/tavrin-system-update/freeze"
SIMULATE = ("apt-get -s -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= --with-new-pkgs "
            "upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold")
RPM_QUERY = "rpm -qa --qf '%{NAME}.%{ARCH} %|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\\n'"
# systemctl, which the sandbox's reboot fake stands for (reboot is a link to it).
TIMER_QUERY = "reboot show --property=NextElapseUSecRealtime --value tavrin-system-update.timer"
# Every command the check may start: read-only queries only.
READ_ONLY = [re.escape(c) for c in (
    "dpkg-query -W ca-certificates openssl", "rpm -q ca-certificates openssl",
    "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
    SIMULATE, "yum -C --setopt=exit_on_lock=1 check-update",
    "zypper --non-interactive --no-refresh list-updates",
    "uname -r", TIMER_QUERY)] + [re.escape(RPM_QUERY.replace("\\n", "\n")), re.escape(RPM_QUERY)]
# What the check watches for changes, besides the state folder.
WATCHED = ["/etc", "/opt", "/boot", "/var/lib/dpkg", "/var/lib/apt/lists"]
NEWER = "6.1.0-20-amd64"

APT_SIMULATION = """NOTE: This is only a simulation!
Reading package lists...
Building dependency tree...
Calculating upgrade...
The following packages have been kept back:
  openssl
The following packages will be upgraded:
  base-files linux-image-6.1.0-20-amd64
Inst base-files [12.4+deb12u4] (12.4+deb12u5 Debian:12.5/stable [amd64])
Inst linux-image-6.1.0-20-amd64 (6.1.85-1 Debian-Security:12/stable-security [amd64])
Conf base-files (12.4+deb12u5 Debian:12.5/stable [amd64])
"""
DPKG_STATUS = """Package: base-files
Status: install ok installed
Version: 12.4+deb12u4

Package: openssl
Status: hold ok installed
Version: 3.0.11-1~deb12u1

Package: old-tool
Status: deinstall ok config-files
Version: 1.0
"""


def check_program():
    return program_path().parent / "tavrin-system-update-check"


@pytest.fixture
def check(node):
    """The node set up for the check: its settings in the unit's environment file, dpkg's database
    and apt's lists of its own, a recorder of the node's files, and the check program."""
    sb = node.sandbox
    sb.program = check_program()
    del sb.env["PUPPETCERT"], sb.env["PUPPETPRIVKEY"]
    sb.write(ENV_FILE, f"PUPPETCERT={CERT_PATH}\nPUPPETPRIVKEY={KEY_PATH}\n", mode=0o600)
    sb.tmpfs.pop("/var/lib/dpkg/updates", None)
    sb.tmpfs["/var/lib/dpkg"] = "mode=755,size=8m"
    sb.tmpfs["/var/lib/apt/lists"] = "mode=755,size=8m"
    node.dpkg_status = DPKG_STATUS
    node.prepare_extra = []
    sb.service("tree", [PY, "-I", str(SANDBOX_DIR / "tree_recorder.py"), *WATCHED,
                        "/var/lib/tavrin-system-update"], wait_ready_file=True)
    return node


def run_check(node, *args, same_peer_error=True):
    """Runs the check; with --json also the human report, which must tell the same as its plugin
    line. Both runs are held to the read-only rule. Without `same_peer_error`, the two may quote
    different words of a peer that refused the connection (its TLS alert may or may not arrive
    before it closes), so only the reason up to the quoted address it failed on must agree."""
    r = run_once(node, *args)
    if "--json" in args:
        doc = json.loads(r.stdout_text)
        human = run_once(node, *[a for a in args if a != "--json"])
        assert human.exit_status == r.exit_status
        reason = doc["verdict"]["reason"]
        first, last = human.stdout_text.splitlines()[0], human.stdout_text.splitlines()[-1]
        if not same_peer_error:
            reason, first, last = (text.split('": ')[0] for text in (reason, first, last))
        assert first == f"TAVRIN-SYSTEM-UPDATE-CHECK {doc['status']} - {reason}"
        assert last == reason
    return r


def run_once(node, *args):
    sb = node.sandbox
    sb.prepare = [
        ["mkdir", "-p", "/var/lib/dpkg/updates"],
        ["sh", "-c", 'printf "%s" "$1" > /var/lib/dpkg/status', "sh", node.dpkg_status],
        ["touch", "/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease"],
        *node.prepare_extra,
    ]
    state_before = {p.name: p.read_bytes() for p in sb.state_dir.iterdir()} \
        if sb.state_dir.is_dir() else {}
    r = node.run(*args)
    # The read-only rule.
    assert r.exit_status in (0, 1, 2, 3), r.stderr
    for line in r.call_lines:
        assert any(re.fullmatch(p, line) for p in READ_ONLY), f"not read-only: {line!r}"
    assert [(q["method"], q["path"]) for q in requests(r)] in ([], [("GET", "/api/window/now")])
    assert r.services["log_stream"]["calls"] == []
    assert r.services["tree"]["changed"] == [] and r.services["tree"]["files"] > 100
    assert {p.name: p.read_bytes() for p in sb.state_dir.iterdir()} == state_before
    return r


def report(r):
    doc = json.loads(r.stdout_text)
    assert doc["format"] == 1
    assert doc["exit"] == r.exit_status
    return doc


def checks(doc):
    return {c["name"]: (c["status"], c["detail"]) for c in doc["checks"]}


def test_open_window_with_updates_and_a_newer_kernel_would_update_and_reboot(check):
    check.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    check.sandbox.fake("apt-get").on(prefix=["-s"], stdout=APT_SIMULATION)
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 1, r.stdout_text  # openssl is held with an update the run leaves out
    assert doc["verdict"] == {
        "would_update": True, "stops_at": None, "would_reboot": True,
        "reason": f"next run: would update 2 packages (1 held) and reboot into {NEWER}"}
    assert doc["pending"] == [
        {"name": "base-files", "from": "12.4+deb12u4", "to": "12.4+deb12u5"},
        {"name": "linux-image-6.1.0-20-amd64", "from": "", "to": "6.1.85-1"}]
    assert doc["held"] == ["openssl"] and doc["held_pending"] == ["openssl"]
    assert doc["kernel"] == {"running": KERNEL, "newest": NEWER}
    c = checks(doc)
    assert [x["name"] for x in doc["checks"]] == [
        "freeze", "environment", "flags", "preconditions", "identity", "certificate", "key",
        "agent-lock", "window", "log-stream", "exporter", "ca-certificates", "agent-run", "dpkg",
        "pending", "held", "metadata", "kernel-check", "last-run", "timer"]
    assert c["window"] == ("ok", "open now (type maintenance, zone UTC)")
    assert c["identity"] == ("ok", f"certname {CERTNAME}, customer id c1234")
    assert c["key"] == ("ok", "matches the certificate")
    assert c["certificate"][0] == "ok"
    assert c["log-stream"][0] == "ok", c["log-stream"]
    assert c["pending"] == ("ok", f"2 pending ({SIMULATE}), kernel: linux-image-6.1.0-20-amd64, "
                                  "kept back: openssl")
    assert c["held"][0] == "warn"
    assert c["kernel-check"] == ("ok", f"running {KERNEL}: would reboot into {NEWER}")
    assert c["metadata"] == ("ok", "0 hours old")
    assert c["last-run"] == ("skip", "no run recorded yet")
    assert r.call_lines == ["dpkg-query -W ca-certificates openssl", SIMULATE, "uname -r"]


def test_human_report_starts_with_the_plugin_line(check):
    r = run_check(check)
    lines = r.stdout_text.splitlines()
    assert r.exit_status == 0, r.stdout_text
    assert lines[0] == "TAVRIN-SYSTEM-UPDATE-CHECK OK - next run: would update 0 packages, no reboot"
    assert "OK   window: open now (type maintenance, zone UTC)" in lines
    assert lines[-1] == "next run: would update 0 packages, no reboot"
    assert r.stderr == ""  # the run's code writes its records only with --debug


@pytest.mark.parametrize("window,status,exit_status,stops,reason,window_status", [
    (CLOSED_WINDOW, 200, 0, "window", "next run: would stop at the service window (closed now)",
     "ok"),
    (None, 500, 2, "window", "next run: would stop at the service window (unreadable: "
     "unexpected non-200 HTTP status code received: 500)", "fail"),
])
def test_window_closed_or_unreadable(check, window, status, exit_status, stops, reason,
                                     window_status):
    check.window = window or CLOSED_WINDOW
    check.window_status = status
    # A last run that found the window closed, an hour ago: read, and left as it is.
    ended = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    check.sandbox.state_dir.mkdir(parents=True, exist_ok=True)
    (check.sandbox.state_dir / "last-run.json").write_text(json.dumps({
        "format": 1, "version": "1.4.13", "started": ended, "ended": ended,
        "outcome": "window-closed", "step": "window", "exit_status": 0, "first_run": ended}))
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == exit_status
    assert doc["verdict"]["stops_at"] == stops and doc["verdict"]["reason"] == reason
    assert doc["verdict"]["would_update"] is False and doc["verdict"]["would_reboot"] is False
    assert checks(doc)["window"][0] == window_status
    # The gates after the window are still reported.
    assert checks(doc)["kernel-check"][0] == "ok"
    status_, detail = checks(doc)["last-run"]
    assert status_ == "ok" and detail, detail


@pytest.mark.parametrize("lock,exit_status,status,stops", [
    ('{"disabled_message":"maintenance by ops"}', 2, "fail", "agent-lock"),
    ('{"disabled_message":"puppet has been disabled by the tavrin-system-update script."}', 1,
     "warn", None),
])
def test_agent_disabled_by_another_or_left_by_this_program(check, lock, exit_status, status, stops):
    check.sandbox.write(fixtures.AGENT_DISABLED_LOCK, lock)
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == exit_status
    assert checks(doc)["agent-lock"][0] == status
    assert doc["verdict"]["stops_at"] == stops
    assert doc["verdict"]["would_update"] is (stops is None)
    if stops:
        assert checks(doc)["agent-lock"][1] == "disabled by someone else: maintenance by ops"
        assert r.stdout_text  # the window is still asked: the only request, a GET
        assert [q["method"] for q in requests(r)] == ["GET"]


def test_freeze_file_warns_and_stops_before_everything(check):
    check.sandbox.write(FREEZE)
    r = run_check(check)
    assert r.exit_status == 1
    assert r.stdout_text.splitlines()[0] == (
        "TAVRIN-SYSTEM-UPDATE-CHECK WARNING - next run: would stop at the freeze file (present)")


@pytest.mark.parametrize("change,detail", [
    ("no-os-release", "error loading .env file (error: open /etc/os-release: no such file or "
                      "directory)"),
    ("no-cert", "PUPPETCERT env variable not set"),
    ("no-key", "PUPPETPRIVKEY env variable not set"),
    ("no-name", "NAME env variable not set"),
    ("unknown-id", "OS not supported: failed determining the os distribution: unknown "
                   "distribution"),
])
def test_each_failed_precondition_with_the_run_s_own_text(check, change, detail):
    sb = check.sandbox
    if change == "no-os-release":
        sb.os_release = None
    elif change == "no-cert":
        sb.write(ENV_FILE, f"PUPPETPRIVKEY={KEY_PATH}\n")
    elif change == "no-key":
        sb.write(ENV_FILE, f"PUPPETCERT={CERT_PATH}\n")
    elif change == "no-name":
        sb.os_release = "ID=debian\n"
    else:
        sb.os_release = fixtures.os_release(id="arch", name="Arch Linux")
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 2
    assert checks(doc)["preconditions"] == ("fail", detail)
    assert doc["verdict"]["stops_at"] == "preconditions"
    assert doc["verdict"]["reason"] == f"next run: would stop at its preconditions ({detail})"


def test_not_root_cannot_check(check):
    check.sandbox.passwd = fixtures.passwd(root_name="toor")
    r = run_check(check)
    assert r.exit_status == 3
    assert r.stdout_text.splitlines()[0] == (
        "TAVRIN-SYSTEM-UPDATE-CHECK UNKNOWN - cannot check: exiting, script needs to be run as "
        "root user, (current_user: toor)")
    assert r.call_lines == [] and requests(r) == []


def test_missing_environment_file_fails_the_unit(check):
    check.sandbox.remove(ENV_FILE)
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 2
    assert checks(doc)["environment"] == (
        "fail", f"open {ENV_FILE}: no such file or directory: the service fails before the "
                "program starts")


def expired_certificate(certs, directory):
    """A node certificate for the node's key, signed by the puppet CA, expired yesterday."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID
    key = serialization.load_pem_private_key((certs / "node.key").read_bytes(), None)
    ca_key = serialization.load_pem_private_key((certs / "puppet-ca.key").read_bytes(), None)
    ca = x509.load_pem_x509_certificate((certs / "puppet-ca.pem").read_bytes())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, CERTNAME)]))
            .issuer_name(ca.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=30))
            .not_valid_after(now - datetime.timedelta(days=1))
            .sign(ca_key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


@pytest.mark.parametrize("fault", ["expired", "other-key"])
def test_expired_certificate_or_a_key_that_does_not_match(check, certs, tmp_path, fault):
    if fault == "expired":
        check.sandbox.write(CERT_PATH, expired_certificate(certs, tmp_path))
    else:
        check.sandbox.write(KEY_PATH, (certs / "other.key").read_text(), mode=0o600)
    r = run_check(check, "--json", same_peer_error=False)
    doc = report(r)
    assert r.exit_status == 2
    c = checks(doc)
    if fault == "expired":
        assert c["certificate"] == ("fail", "expired")
        assert c["key"][0] == "ok"
    else:
        assert c["key"] == ("fail", "tls: private key does not match public key")
        assert c["certificate"][0] == "ok"
    # The management service refuses the node: the window is unreadable.
    assert doc["verdict"]["stops_at"] == "window", doc


def fake_proc(sandbox):
    sandbox.write("/opt/proc/1/mountinfo",
                  "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                  "23 22 8:2 / /boot rw,relatime - ext4 /dev/sda2 rw\n")
    sandbox.write("/opt/proc/filesystems", "nodev\ttmpfs\n\text4\n")
    sandbox.write(ENV_FILE, f"PUPPETCERT={CERT_PATH}\nPUPPETPRIVKEY={KEY_PATH}\n"
                            "HOST_PROC=/opt/proc\n")


def test_boot_short_with_a_reboot_due_blocks_it(check):
    fake_proc(check.sandbox)
    check.sandbox.tmpfs["/boot"] = "mode=755,size=4m"  # less than the 10000000 bytes /boot keeps
    check.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 2
    status, detail = checks(doc)["kernel-check"]
    assert status == "fail"
    assert re.fullmatch(f"a reboot into {NEWER} is due but blocked: disk space is low: /boot has "
                        r"\d+ bytes of space left, exiting", detail), detail
    assert doc["verdict"]["would_reboot"] is False


@pytest.mark.parametrize("flags,exit_status,would_reboot,status,detail", [
    ("--reboot=false", 0, False, "ok", 'TAVRIN_FLAGS="--reboot=false": rebooting off'),
    ("--reboot false", 1, True, "warn",
     'TAVRIN_FLAGS="--reboot false": "--reboot false" leaves --reboot true (a value goes after '
     '"=": --reboot=false); rebooting on'),
    ("--debug --reboot=0", 0, False, "ok",
     'TAVRIN_FLAGS="--debug --reboot=0": rebooting off, debug records'),
    ("--reboot=maybe", 2, False, "fail", None),
])
def test_flags_in_the_environment_file(check, flags, exit_status, would_reboot, status, detail):
    check.sandbox.write(ENV_FILE, f"PUPPETCERT={CERT_PATH}\nPUPPETPRIVKEY={KEY_PATH}\n"
                                  f'TAVRIN_FLAGS="{flags}"\n')
    check.sandbox.write(f"/boot/vmlinuz-{NEWER}")
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == exit_status, doc
    assert checks(doc)["flags"][0] == status
    if detail:
        assert checks(doc)["flags"][1] == detail
        assert doc["verdict"]["would_reboot"] is would_reboot
    else:
        assert doc["verdict"]["stops_at"] == "preconditions"
        assert checks(doc)["flags"][1].startswith('TAVRIN_FLAGS="--reboot=maybe": Error: ')


def test_interrupted_dpkg_is_reported_as_repaired_by_the_run(check):
    check.prepare_extra = [["touch", "/var/lib/dpkg/updates/0001"]]
    check.sandbox.fake("apt-get").on(prefix=["-s"], exit=100, stdout=(
        "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the "
        "problem.\n"))
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 1
    c = checks(doc)
    assert c["dpkg"] == ("warn", "interrupted: the run repairs it first with dpkg --configure -a")
    assert c["pending"][0] == "warn" and "dpkg was interrupted" in c["pending"][1]
    assert doc["pending"] is None and doc["verdict"]["would_update"] is True


def test_held_package_without_an_update_is_no_warning(check):
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 0
    assert doc["held"] == ["openssl"] and doc["held_pending"] == []
    assert checks(doc)["held"] == ("ok", "held: openssl")


def test_unreachable_exporter_and_an_old_state_are_reported(check):
    check.exporter = None
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 1
    status, detail = checks(doc)["exporter"]
    assert status == "warn" and detail.startswith("http://127.0.0.1:63396: ")


def test_hanging_package_tool_is_reported_and_the_check_ends(check):
    check.sandbox.fake("apt-get").on(prefix=["-s"], sleep=300)
    r = run_check(check)  # the human report alone: each run waits out the tool's 30 s
    lines = r.stdout_text.splitlines()
    assert r.exit_status == 1
    assert lines[0] == ("TAVRIN-SYSTEM-UPDATE-CHECK WARNING - next run: would update (pending "
                        "packages unknown), no reboot")
    assert (f'WARN pending: "{SIMULATE}" did not end within 30 s (another process may hold its '
            "lock)") in lines
    # The commands after it still run; the hung tool is ended with the check.
    assert f"OK   kernel-check: running the newest kernel {KERNEL}" in lines
    assert r.calls_to("uname") and r.left_running == []
    assert r.duration < 40


@pytest.mark.parametrize("distribution,tool,output,exit_code,pending,held_file,held", [
    ("sles", "zypper",
     "Loading repository data...\nReading installed packages...\n"
     "S | Repository | Name | Current Version | Available Version | Arch\n"
     "--+------------+------+-----------------+-------------------+-------\n"
     "v | SLE-Updates | kernel-default | 5.14.21-150500.55.39.1 | 5.14.21-150500.55.44.1 | x86_64\n",
     0, [{"name": "kernel-default", "from": "5.14.21-150500.55.39.1",
          "to": "5.14.21-150500.55.44.1"}],
     ("/etc/zypp/locks", "type: package\nmatch_type: glob\ncase_sensitive: on\n"
                         "solvable_name: vim\n"), ["vim"]),
    ("rhel", "yum",
     "Last metadata expiration check: 0:10:00 ago on Sun 03 Jan 2027.\n\n"
     "bash.x86_64        5.1.8-9.el9        baseos\n",
     100, [{"name": "bash", "from": "", "to": "5.1.8-9.el9"}],
     ("/etc/dnf/dnf.conf", "[main]\nexclude=kernel* httpd\n"), ["httpd", "kernel*"]),
])
def test_other_distributions_use_their_own_read_only_query(check, distribution, tool, output,
                                                           exit_code, pending, held_file, held):
    sb = check.sandbox
    sb.os_release = fixtures.os_release(id=distribution)
    sb.fake(tool).default(exit=exit_code, stdout=output)
    sb.write(*held_file)
    r = run_check(check, "--json")
    doc = report(r)
    assert doc["pending"] == pending
    assert doc["held"] == held
    query = {"sles": "zypper --non-interactive --no-refresh list-updates",
             "rhel": "yum -C --setopt=exit_on_lock=1 check-update"}[distribution]
    assert query in r.call_lines
    assert "dpkg" not in checks(doc)


def test_dead_name_server_is_reported_within_the_bounds(check):
    """No hosts entry for the API host and a name server that never answers: the window query and
    the log-stream connection each give up within their own limits."""
    sb = check.sandbox
    sb.hosts = "127.0.0.1\tlocalhost\n"
    dns_server(sb, "drop")
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 2
    c = checks(doc)
    assert c["window"][0] == "fail" and doc["verdict"]["stops_at"] == "window"
    assert c["log-stream"][0] == "warn"
    assert r.duration < 15 + 5 + 5, r.duration
    assert requests(r) == []


def test_log_host_that_never_completes_the_handshake(check):
    check.front = ["--grpc-fault", "no-handshake"]
    r = run_check(check, "--json")
    doc = report(r)
    assert r.exit_status == 1
    assert checks(doc)["log-stream"] == (
        "warn", "api.tavrin.example:443: no TLS connection within 5s (the run's commands go "
                "unstreamed)")
    assert checks(doc)["window"][0] == "ok"
    assert 5 <= r.duration < 9, r.duration


def test_timer_next_start_when_systemd_runs_the_node(check):
    sb = check.sandbox
    sb.run_dirs["/run/systemd/system"] = None  # what systemd makes when it is the init system
    # /usr/bin/systemctl is the reboot fake in the sandbox (reboot links to it).
    sb.fake("reboot").on(["show", "--property=NextElapseUSecRealtime", "--value",
                          "tavrin-system-update.timer"], stdout="Sun 2027-01-03 05:00:00 UTC\n")
    r = run_check(check, "--json")
    doc = report(r)
    assert checks(doc)["timer"] == ("ok", "next start Sun 2027-01-03 05:00:00 UTC")
    assert r.exit_status == 0
    assert r.call_lines[-1] == TIMER_QUERY
