"""A reboot that did not take: the node came back from a launched reboot on the kernel it ran
before, with the same newest image, as when the boot loader's default is an older entry. The state
is carried from run to run; the sandbox's running kernel is the machine's own, so the images are
named after it."""

import json
import re

from e2e.node import CLOSED_WINDOW, OPEN_WINDOW
from e2e.test_last_run import CRITICAL, HOST_KERNEL, HOST_NEWER, OK, TEXTFILE_DIR, status
from e2e.test_whole_run import debian_node

# Newer again, of the same flavour.
NEWEST_OF_ALL = re.sub(r"^\d+", lambda m: str(int(m[0]) + 1), HOST_NEWER)
GRUBENV = "# GRUB Environment Block\nsaved_entry=gnulinux-advanced>gnulinux-old-kernel\n"


def test_a_reboot_that_came_back_on_the_old_kernel_is_not_repeated(node):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    node.running_kernel = HOST_KERNEL
    node.sandbox.write(f"/boot/vmlinuz-{HOST_KERNEL}")
    node.sandbox.write(f"/boot/vmlinuz-{HOST_NEWER}")
    node.sandbox.write("/boot/grub/grubenv", GRUBENV)
    path = node.sandbox.state_dir / "last-run.json"
    debian_node(node)

    first = node.run()
    assert [c.args for c in first.calls_to("reboot")] == [["--force"]]
    launched = first.state["last_reboot"]
    assert (launched["running_kernel"], launched["newest_kernel"]) == (HOST_KERNEL, HOST_NEWER)

    # The node came back, on another boot, on the old kernel.
    earlier_boot = dict(launched, boot_id="an-earlier-boot")
    path.write_text(json.dumps(dict(first.state, last_reboot=earlier_boot)))
    second = node.run()
    assert second.exit_status == 0, second.stderr
    assert second.calls_to("reboot") == []
    warning = next(rec for rec in second.records if rec["msg"] ==
                   "the reboot into the newest kernel did not take, not rebooting again")
    assert warning["level"] == "WARN"
    assert second.attributes(warning) == {
        "running_kernel": HOST_KERNEL, "newest_kernel": HOST_NEWER, "launched": launched["at"],
        "boot_default": "saved_entry=gnulinux-advanced>gnulinux-old-kernel (/boot/grub/grubenv)"}
    s = second.state
    assert (s["outcome"], s["reboot_not_taken"], s["reboot_missed"], s["reboot_launched"]) == (
        "reboot-not-taken", True, False, False)
    assert "boot loader default: saved_entry=gnulinux-advanced>gnulinux-old-kernel" in s["cause"]
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_reboot_not_taken 1\n" in prom
    assert "tavrin_system_update_success 0\n" in prom
    code, answer = status(path)
    assert code == CRITICAL
    assert answer["summary"] == (f"the reboot into {HOST_NEWER} did not take: the node came back "
                                 f"on {HOST_KERNEL}")

    # A closed window in between still says so.
    node.window = CLOSED_WINDOW
    third = node.run()
    assert (third.state["outcome"], third.state["reboot_not_taken"]) == ("window-closed", True)
    assert status(path)[0] == CRITICAL

    # A newer image is worth a reboot again.
    node.window = OPEN_WINDOW
    node.sandbox.write(f"/boot/vmlinuz-{NEWEST_OF_ALL}")
    fourth = node.run()
    assert [c.args for c in fourth.calls_to("reboot")] == [["--force"]]
    s = fourth.state
    assert (s["outcome"], s["reboot_not_taken"], s["last_reboot"]["newest_kernel"]) == (
        "updated-rebooting", False, NEWEST_OF_ALL)
    assert status(path)[0] == OK
