"""Reboot reasons beside the kernel: the distribution's own signal (Debian's /run/reboot-required
and its package list, needs-restarting -r, zypper needs-rebooting) in the state, the textfile and
the status command. Only the kernel decides the reboot."""

import pytest

from sandbox import fixtures

from e2e.node import CLOSED_WINDOW
from e2e.test_last_run import TEXTFILE_DIR, status
from e2e.test_whole_run import UPGRADE_ARGS, debian_node

NEEDS_RESTARTING = ("Core libraries or services have been updated since boot-up:\n"
                    "  * glibc\n  * systemd\n\n"
                    "Reboot is required to fully utilize these updates.\n"
                    "More information: https://access.redhat.com/solutions/27943\n")


def prom(node):
    return (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()


def test_debians_file_is_read_on_every_run_and_after_the_upgrade(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.sandbox.tmpfs["/run"] = "mode=755,size=1m"  # a /run of the namespace's own
    node.sandbox.write("/run/reboot-required", "*** System restart required ***\n")
    node.sandbox.write("/run/reboot-required.pkgs", "libc6\nlibssl3\nlibc6\n")
    node.window = CLOSED_WINDOW
    r = node.run()
    assert (r.exit_status, r.calls) == (0, [])
    s = r.state
    assert (s["distribution_reboot_required"], s["distribution_reboot_reasons"]) == (
        True, ["libc6", "libssl3"])
    assert "tavrin_system_update_distribution_reboot_required 1\n" in prom(node)
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert "the distribution asks for a reboot: libc6, libssl3" in answer["details"]

    # The upgrade itself asks for it; the kernel is the running one, so nothing reboots.
    node.sandbox.remove("/run/reboot-required")
    node.sandbox.remove("/run/reboot-required.pkgs")
    node.window = {"data": {"is_window_open": True, "window_type": "maintenance",
                            "timezone": "UTC"}}
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, stdout="1 upgraded.\n", spawn=[
        ["/bin/sh", "-c", "echo systemd > /run/reboot-required.pkgs; touch /run/reboot-required"]])
    debian_node(node)
    r = node.run()
    assert r.exit_status == 0, r.stderr
    s = r.state
    assert (s["distribution_reboot_required"], s["distribution_reboot_reasons"],
            s["reboot_required"], s["outcome"]) == (True, ["systemd"], False, "updated")
    assert r.calls_to("reboot") == []


@pytest.mark.parametrize("os_id, tool, args, answer, required, reasons", [
    ("rhel", "needs-restarting", ["-r"], dict(exit=1, stdout=NEEDS_RESTARTING), True,
     ["glibc", "systemd"]),
    ("rhel", "needs-restarting", ["-r"], dict(exit=0, stdout="No core libraries or services "
                                                         "have been updated since boot-up.\n"),
     False, []),
    # A tool that fails otherwise says nothing.
    ("rhel", "needs-restarting", ["-r"], dict(exit=2), None, []),
    ("sles", "zypper", ["needs-rebooting"], dict(exit=102), True, []),
    ("sles", "zypper", ["needs-rebooting"], dict(exit=0), False, []),
], ids=["rhel-required", "rhel-not", "rhel-fails", "sles-required", "sles-not"])
def test_rpm_distributions_are_asked_in_the_kernel_check(node, os_id, tool, args, answer,
                                                          required, reasons):
    node.sandbox.os_release = fixtures.os_release(id=os_id)
    node.sandbox.fake(tool).on(args, **answer)
    r = node.run()
    assert r.exit_status == 0, r.stderr
    assert [c.args for c in r.calls_to(tool)][-1] == args
    s = r.state
    assert (s["distribution_reboot_required"], s["distribution_reboot_reasons"]) == (
        required, reasons)
    assert (s["reboot_required"], s["outcome"]) == (False, "updated")
    assert r.calls_to("reboot") == []
