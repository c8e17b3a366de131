"""Whole update runs in the node sandbox against the dev services: the records from the first to
the last, the exit status, standard output, and what every service and fake saw."""

import datetime
import json
import signal

from sandbox import fixtures

from e2e.node import (CERTNAME, CLOSED_WINDOW, CUSTOMER_ID, DEVSERVICES, KERNEL, PY, requests,
                      streamed_lines)

START = ("INFO", "starting tavrin-system-update script")
ACTIVE = ("INFO", "service window is active, going ahead")
NOOP_OK = ("INFO", "everything is fine with puppet agent run, let's continue.")
DISABLED = ("INFO", "successfully disabled puppet")
CLEANUP = [("INFO", "successfully enabled puppet"), ("INFO", "ending tavrin-system-update script")]
CLOSED = ("INFO", "service window is closed now for this respective node")
DISABLE_MESSAGE = "puppet has been disabled by the tavrin-system-update script."
# dpkg keeps configuration files changed on the node; the words of every apt-get command that
# installs, upgrades or removes packages.
KEEP_CONFFILES = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
UPGRADE_ARGS = ["--with-new-pkgs", "upgrade", "-y", *KEEP_CONFFILES.split()]

PREPARED = [
    START, ACTIVE,
    ("ERROR", "failed to determine if ca-certificates is installed"),
    ("INFO", "running puppet agent"), NOOP_OK, DISABLED,
]


def debian_node(node):
    # The check reports a missing package, so the certificates get installed.
    node.sandbox.fake("dpkg-query").on(["-W", "ca-certificates", "openssl"], exit=1)
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS,
                                    stdout="Reading package lists...\n0 upgraded.\n")
    node.sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: noop run\n")
    return node


def test_open_window_runs_the_whole_update(node):
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == PREPARED + [
        ("INFO", "running apt update/upgrade/autoremove"), CLOSED] + CLEANUP
    assert r.other_stderr_lines == []
    assert r.stdout_text == "Notice: noop run\nReading package lists...\n0 upgraded.\n"

    assert r.call_lines == [
        "apt update",
        "dpkg-query -W ca-certificates openssl",
        "apt install -y ca-certificates",
        "puppet agent -t --noop --detailed-exitcodes",
        f"puppet agent --disable '{DISABLE_MESSAGE}'",
        "apt-get update",
        "apt-get --with-new-pkgs upgrade -y " + KEEP_CONFFILES,
        "apt-get autoremove -y " + KEEP_CONFFILES,
        "uname -r",
        "puppet agent --enable",
    ]
    disable = r.calls_to("puppet")[1]
    assert disable.args == ["agent", "--disable", DISABLE_MESSAGE]  # one argument
    run_path = {"PATH": "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin"}
    upgrade = r.calls_to("apt-get")[1]
    assert upgrade.env == {**run_path, "DEBIAN_FRONTEND": "noninteractive"}
    # The preparation's apt commands ask no question either; the commands between keep the
    # environment they had.
    assert [c.env for c in r.calls_to("apt")] == [{**run_path, "DEBIAN_FRONTEND": "noninteractive"}] * 2
    assert [c.env for c in r.calls_to("dpkg-query") + r.calls_to("puppet")[:2]] == [run_path] * 3

    # The lock-file report: one line, from stdout, under the node certname.
    assert streamed_lines(r) == [([CERTNAME], "lock file not found", "stdout")]

    fetch, close = requests(r)
    assert (fetch["method"], fetch["path"]) == ("GET", "/api/window/now")
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    assert close["method"] == "PUT"
    assert close["raw_path"] == (f"/api/window/close/customer/{CUSTOMER_ID}/certname/{CERTNAME}"
                                 f"/date/{today}/type/maintenance")
    assert close["body"] == '{"comments": "server has been updated"}'
    headers = {k.lower(): v for k, v in close["headers"]}
    assert headers["content-type"] == "application/json"
    assert headers["content-length"] == "39"
    assert close["client_cn"] == CERTNAME
    assert close["alpn_offered"] is None
    assert r.services["exporter"]["requests"][0]["path"] == "/total_number_of_packages_with_update"


def test_closed_window_ends_the_run(node):
    node.window = CLOSED_WINDOW
    r = node.run()
    assert r.exit_status == 0
    assert r.messages == [START, ("WARN", "exiting, service window is inactive")]
    assert r.calls == []
    assert [q["path"] for q in requests(r)] == ["/api/window/now"]


def test_window_fetch_failures_and_their_record_chains(node):
    node.window_status = 500
    node.window_body = "internal error"
    r = node.run()
    assert r.exit_status == 0 and r.calls == []
    assert r.messages == [START, ("ERROR", "unexpected"),
                          ("ERROR", "unable to get service window status")]
    assert r.attributes(r.records[1]) == {"status_code": 500, "response": "internal error"}
    assert r.attributes(r.records[2]) == {
        "error": "unexpected non-200 HTTP status code received: 500"}

    node.window_status = 200
    node.window_body = '{"data": {"is_window_open": "true"}}'
    r = node.run()
    assert r.exit_status == 0 and r.calls == []
    assert [m for _, m in r.messages] == [
        START[1], "failed to parse service window JSON", "unable to determine the service window",
        "unable to get service window status"]


def test_members_that_fill_no_field_may_hold_any_valid_json(node):
    # A number beyond a double and a lone surrogate escape, where no field is filled from them:
    # the window is open, and the whole update runs and closes it.
    node.window_body = ('{"data": {"is_window_open": true, "window_type": "maintenance", '
                        '"timezone": "UTC", "seq": 1e999, "note": "\\ud800"}, "meta": -2E400}')
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == PREPARED + [
        ("INFO", "running apt update/upgrade/autoremove"), CLOSED] + CLEANUP
    assert requests(r)[1]["raw_path"].endswith("/type/maintenance")


def test_noop_failure_stops_before_the_agent_is_disabled(node):
    node.sandbox.fake("puppet").on(prefix=["agent", "-t"], exit=1)
    r = node.run()
    assert r.exit_status == 0
    assert r.messages[-3:] == [("ERROR", "puppet run failed"), ("ERROR", "puppet failed, aborting."),
                               ("ERROR", "unable to run puppet-agent")]
    assert r.attributes(r.records[-2]) == {"exit_code": 1}
    assert not any(c.args[:2] == ["agent", "--disable"] for c in r.calls_to("puppet"))
    assert not any(c.args[:2] == ["agent", "--enable"] for c in r.calls_to("puppet"))


def test_noop_exit_two_counts_as_success(node):
    node.sandbox.fake("puppet").on(prefix=["agent", "-t"], exit=2)
    r = node.run()
    assert r.exit_status == 0
    assert ("ERROR", "puppet run failed") in r.messages
    assert NOOP_OK in r.messages and DISABLED in r.messages
    assert r.messages[-2:] == CLEANUP


def test_newer_kernel_reboots_after_cleaning_up(node):
    node.sandbox.write("/boot/vmlinuz-6.1.0-20-amd64")
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages[-6:] == [CLOSED] + CLEANUP + [
        ("INFO", "looks like newer kernel is installed, so going ahead with reboot now")] + CLEANUP
    assert [c.args for c in r.calls_to("reboot")] == [["--force"]]


def test_reboot_off_leaves_the_node_running(node):
    node.sandbox.write("/boot/vmlinuz-6.1.0-20-amd64")
    r = debian_node(node).run("--reboot=false")
    assert r.exit_status == 0
    assert r.messages[-3:] == [CLOSED] + CLEANUP
    assert r.calls_to("reboot") == []


def test_exporter_failure_does_not_stop_the_close(node):
    node.exporter = ["--status", "500", "--body", '{"output": "E: lock", "error": "exit status 100"}']
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages[-4:] == [
        ("ERROR",
         "failed to get response from security exporter for number of package updates endpoint"),
        CLOSED] + CLEANUP
    assert r.attributes(r.records[-4]) == {"error": "exit status 100"}
    assert len(requests(r, "PUT")) == 1


def test_failed_upgrade_keeps_the_window_open(node):
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, exit=100,
                                    stdout="E: broken packages\n")
    r = node.run()
    assert r.exit_status == 0
    assert r.messages[-6:] == [
        ("INFO", "running apt update/upgrade/autoremove"),
        ("ERROR", "failed to upgrade all packages"), ("ERROR", "exiting, apt update failed"),
        ("ERROR", "unable to update system")] + CLEANUP
    assert r.attributes(r.records[-3]) == {
        "error": " apt-get update and upgrade failed: exit status 100"}
    assert requests(r, "PUT") == []
    assert r.stdout_text.endswith("E: broken packages\n")


def test_termination_during_the_upgrade_reenables_the_agent(node):
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS,
                                    signal_parent=signal.SIGTERM, sleep=2)
    r = node.run()
    assert r.exit_status == 1
    assert r.messages[-3:] == [("ERROR", "received termination signal, re-enabling puppet agent")
                               ] + CLEANUP
    assert r.attributes(r.records[-3]) == {"signal": "SIGTERM"}
    assert requests(r, "PUT") == []


def test_exporter_not_listening_still_closes_the_window(node):
    node.exporter = None
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages[-4:] == [
        ("ERROR",
         "failed to get response from security exporter for number of package updates endpoint"),
        CLOSED] + CLEANUP
    assert len(requests(r, "PUT")) == 1


def test_exporter_redirect_is_a_failed_query_and_is_not_followed(node):
    # Whoever answers on the exporter's unprivileged port must not steer this root process to a
    # service of its choosing: here a second listener that would answer well.
    node.exporter = ["--status", "302", "--location",
                     "http://127.0.0.1:63397/total_number_of_packages_with_update"]
    node.sandbox.service("elsewhere", [PY, "-I", str(DEVSERVICES / "exporter.py"),
                                       "--port", "63397"], wait_ready_file=True)
    r = debian_node(node).run("--debug")
    assert r.exit_status == 0
    url = "http://127.0.0.1:63396/total_number_of_packages_with_update"
    failure = next(rec for rec in r.records
                   if rec["msg"] == "failed to get response from exporter's endpoint")
    assert r.attributes(failure) == {"error": f"GET {url}: redirect (status 302) not followed"}
    assert [m for m in r.messages if m[0] != "DEBUG"][-4:] == [
        ("ERROR",
         "failed to get response from security exporter for number of package updates endpoint"),
        CLOSED] + CLEANUP
    assert len(r.services["exporter"]["requests"]) == 1
    assert r.services["elsewhere"]["requests"] == []
    assert len(requests(r, "PUT")) == 1


def fake_proc(node, boot_fs="ext4", mounts=()):
    """A mount table in which "/" and "/boot" are physical file systems, and then `mounts`,
    through HOST_PROC."""
    node.sandbox.write("/opt/proc/1/mountinfo",
                       "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                       f"23 22 8:2 / /boot rw,relatime - {boot_fs} /dev/sda2 rw\n"
                       + "".join(line + "\n" for line in mounts))
    node.sandbox.write("/opt/proc/filesystems", "nodev\ttmpfs\n\text4\n")
    node.sandbox.env["HOST_PROC"] = "/opt/proc"


def test_boot_without_room_blocks_the_reboot(node):
    fake_proc(node)
    node.sandbox.tmpfs["/boot"] = "mode=755,size=4m"  # less than the 10000000 bytes /boot keeps
    node.sandbox.write("/boot/vmlinuz-6.1.0-20-amd64")
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert [m for _, m in r.messages[-6:]] == [
        "service window is closed now for this respective node", "disk space is low",
        "unable to check disk size", "unable to check kernel and reboot",
        "successfully enabled puppet", "ending tavrin-system-update script"]
    assert r.attributes(r.records[-5])["error"].startswith("/boot has ")
    assert r.calls_to("reboot") == []


def test_no_kernel_image_gives_the_warning_only(node):
    node.sandbox.remove(f"/boot/vmlinuz-{KERNEL}")
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages[-4:] == [CLOSED, ("WARN", "looks like no kernel is installed on the node")
                               ] + CLEANUP
    assert r.calls_to("uname") == [] and r.calls_to("reboot") == []


def test_kernel_versions_compare_in_version_order(node):
    node.sandbox.remove(f"/boot/vmlinuz-{KERNEL}")
    node.sandbox.write("/boot/vmlinuz-5.10.0-9-amd64")
    node.sandbox.write("/boot/vmlinuz-5.10.0-10-amd64")
    node.running_kernel = "5.10.0-10-amd64"
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages[-3:] == [CLOSED] + CLEANUP  # the newest, 10, is already running
    assert r.calls_to("reboot") == []


def test_sles_and_rhel_use_their_own_tools(node):
    # The installed packages, asked before and after the upgrade.
    listing = "rpm -qa --qf '%{NAME}.%{ARCH} %{EPOCH}:%{VERSION}-%{RELEASE}\\n'"
    for os_id, lines in [
        ("sles", ["zypper refresh", "rpm -q ca-certificates openssl ca-certificates-cacert "
                  "ca-certificates-mozilla", listing, "zypper refresh", "zypper update -y",
                  listing, "zypper needs-rebooting"]),
        ("rhel", ["yum repolist", "rpm -q ca-certificates openssl", listing, "yum repolist",
                  "yum update -y", listing, "needs-restarting -r"]),
    ]:
        node.sandbox.os_release = fixtures.os_release(id=os_id)
        r = node.run()
        assert r.exit_status == 0, r.stderr
        tools = [line for line in r.call_lines if not line.startswith(("puppet", "uname"))]
        assert tools == lines
        assert all("DEBIAN_FRONTEND" not in c.env for c in r.calls)
        assert r.messages[-3:] == [CLOSED] + CLEANUP


def test_replaced_kernel_image_kept_beside_the_running_one_does_not_reboot(node):
    # installkernel keeps the image it replaces as ".old"; dpkg and rpm leave their own copies.
    for suffix in (".old", ".dpkg-old", ".rpmsave"):
        node.sandbox.write(f"/boot/vmlinuz-{KERNEL}{suffix}")
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert r.messages[-3:] == [CLOSED] + CLEANUP
    assert r.calls_to("reboot") == []


def test_a_mount_that_cannot_be_queried_does_not_block_the_reboot(node):
    fake_proc(node, mounts=["20 1 8:3 / /srv/data\\040(deleted) rw - ext4 /dev/sdb1 rw"])
    node.sandbox.write("/boot/vmlinuz-6.1.0-20-amd64")
    r = debian_node(node).run()
    assert r.exit_status == 0
    assert "unable to check disk size" not in [m for _, m in r.messages]
    assert [c.args for c in r.calls_to("reboot")] == [["--force"]]
