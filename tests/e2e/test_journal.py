"""The program under systemd with its standard error as the journal's stream (JOURNAL_STREAM names
it): every record goes to the journal's native socket with its priority, and its message is the line
that standard error would have carried. Elsewhere standard error is written as before."""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from sandbox import old_kernel_launcher, qemu_launcher

from e2e.node import PY
from e2e.test_whole_run import UPGRADE_ARGS

HERE = Path(__file__).resolve().parent
RECORDER = HERE / "journal_recorder.py"
RUN_JOURNALD = HERE / "run_journald.py"
STREAM_LAUNCHER = HERE / "journal_stream_launcher.py"
JOURNALD = "/lib/systemd/systemd-journald"
JOURNALCTL = "/usr/bin/journalctl"
SOCKET = "/run/systemd/journal/socket"
PRIORITY = {"ERROR": "3", "WARN": "4", "INFO": "6", "DEBUG": "7"}
TIME = re.compile(r'^\{"time":"[^"]*",')


def masked(line):
    """The record line with its time member blanked: two runs differ in nothing else."""
    assert TIME.match(line), line
    return TIME.sub('{"time":"-",', line, count=1)


def failed_upgrade(node):
    node.sandbox.fake("apt-get").on(UPGRADE_ARGS, exit=100, stdout="E: broken packages\n")
    return node


def journal_recorder(sandbox):
    sandbox.run_dirs["/run/systemd/journal"] = None
    sandbox.service("journal", [PY, "-I", str(RECORDER), SOCKET], wait_ready_file=True)


def test_failed_upgrade_reaches_the_journal_with_each_records_priority(node):
    plain = failed_upgrade(node).run()
    assert plain.exit_status == 0
    assert ("ERROR", "failed to upgrade all packages") in plain.messages

    journal_recorder(node.sandbox)
    node.sandbox.journal_stream = True
    r = node.run()

    entries = r.services["journal"]["entries"]
    assert r.stderr == ""
    assert r.exit_status == plain.exit_status
    assert r.call_lines == plain.call_lines
    assert r.stdout == plain.stdout
    assert [masked(e["fields"]["MESSAGE"]) for e in entries] == [
        masked(line) for line in plain.stderr.splitlines()]
    assert [e["fields"]["PRIORITY"] for e in entries] == [
        PRIORITY[rec["level"]] for rec in plain.records]
    assert {e["fields"]["SYSLOG_IDENTIFIER"] for e in entries} == {"tavrin-system-update"}
    errors = [json.loads(e["fields"]["MESSAGE"])["msg"] for e in entries
              if e["fields"]["PRIORITY"] == "3"]
    assert errors == [msg for level, msg in plain.messages if level == "ERROR"]
    assert "failed to upgrade all packages" in errors
    assert not any(e["passed_as_file"] for e in entries)


def test_journal_stream_of_another_file_leaves_standard_error_as_it_was(node, tmp_path):
    # The operator sent standard error to a file; the variable inherited from the service still
    # names the journal's stream, which is not the program's standard error now.
    plain = failed_upgrade(node).run()
    journal_recorder(node.sandbox)
    elsewhere = os.stat(tmp_path)
    node.sandbox.env["JOURNAL_STREAM"] = f"{elsewhere.st_dev}:{elsewhere.st_ino}"
    r = node.run()
    assert r.services["journal"]["entries"] == []
    assert [masked(line) for line in r.stderr.splitlines()] == [
        masked(line) for line in plain.stderr.splitlines()]
    assert r.exit_status == plain.exit_status


MACHINE_ID = "5a1d0e4c3b2a49f8a7e6d5c4b3a29180"
JOURNALD_CONF = """\
[Journal]
Storage=volatile
ReadKMsg=no
Audit=no
RateLimitBurst=0
ForwardToSyslog=no
ForwardToWall=no
ForwardToConsole=no
"""


def journald_entries(directory, *options):
    """The entries that the program sent (not journald's own), as journalctl prints them."""
    # --all: values past 4 KiB are printed too, not as null.
    read = subprocess.run([JOURNALCTL, f"--directory={directory / MACHINE_ID}", "-o", "json",
                           "--all", "--no-pager", *options], capture_output=True, text=True)
    assert read.returncode == 0, read.stderr
    entries = [json.loads(line) for line in read.stdout.splitlines()]
    return [e for e in entries if e["_TRANSPORT"] != "driver"]


def with_journald(sandbox):
    """A real journald in the sandbox, storing its files in the host folder that each run gives
    as /run/log/journal (see journal_files)."""
    sandbox.run_dirs["/run/systemd/journal"] = None
    sandbox.write("/etc/machine-id", MACHINE_ID + "\n")
    sandbox.write("/etc/systemd/journald.conf", JOURNALD_CONF)
    sandbox.service("journald", [PY, "-I", str(RUN_JOURNALD), JOURNALD],
                    wait_ready_file=True, env={"SYSTEMD_LOG_TARGET": "console"})


def journal_files(sandbox, folder):
    folder.mkdir()
    sandbox.run_dirs["/run/log/journal"] = folder
    return folder


needs_journald = pytest.mark.skipif(
    not (os.access(JOURNALD, os.X_OK) and os.access(JOURNALCTL, os.X_OK)),
    reason="systemd's journald and journalctl are not installed")


@needs_journald
def test_real_journald_stores_the_streams_messages_with_each_records_priority(node, tmp_path):
    """The program's standard error is journald's stream, as under systemd. Without JOURNAL_STREAM
    (as before) every record is stored at info; with it, the same messages are stored with their
    priorities."""
    sandbox = failed_upgrade(node).sandbox
    with_journald(sandbox)
    launcher = tmp_path / "launcher"
    chain = [] if sandbox.launcher is None else [str(sandbox.launcher)]  # the old-kernel launcher
    launcher.write_text(f"#!/bin/sh\nexec {PY} -I {STREAM_LAUNCHER} {' '.join(chain)} \"$@\"\n")
    launcher.chmod(0o755)
    sandbox.launcher = launcher

    def run(journal_stream):
        files = journal_files(sandbox, tmp_path / f"journal-{journal_stream}")
        sandbox.journal_stream = journal_stream
        r = node.run()
        assert r.stderr == ""
        assert r.service_exit["journald"] == 0, r.service_logs["journald"]
        return r, files

    before, before_files = run(False)
    stream = journald_entries(before_files)
    assert {e["_TRANSPORT"] for e in stream} == {"stdout"}
    assert {e["PRIORITY"] for e in stream} == {"6"}
    assert journald_entries(before_files, "-p", "err") == []

    r, files = run(True)
    assert r.exit_status == before.exit_status
    native = journald_entries(files)
    assert {e["_TRANSPORT"] for e in native} == {"journal"}
    assert [masked(e["MESSAGE"]) for e in native] == [masked(e["MESSAGE"]) for e in stream]
    levels = [json.loads(e["MESSAGE"])["level"] for e in native]
    assert [e["PRIORITY"] for e in native] == [PRIORITY[level] for level in levels]
    assert {e["SYSLOG_IDENTIFIER"] for e in native} == {e["SYSLOG_IDENTIFIER"] for e in stream}

    errors = journald_entries(files, "-p", "err")
    assert [masked(e["MESSAGE"]) for e in errors] == [
        masked(e["MESSAGE"]) for e in native if e["PRIORITY"] == "3"]
    assert "failed to upgrade all packages" in [json.loads(e["MESSAGE"])["msg"] for e in errors]


@needs_journald
def test_real_journald_stores_a_record_larger_than_a_datagram_whole(node, tmp_path):
    # A proxy's error page in place of the window: the record quotes the whole body.
    node.window_status = 502
    node.window_body = "".join(f"<p>upstream {i} \u00e9 unreachable</p>\n" for i in range(12000))
    plain = node.run()
    lines = plain.stderr.splitlines()
    big = [i for i, line in enumerate(lines) if len(line) > 300 * 1024]
    assert len(big) == 1

    if qemu_launcher() is not None and node.sandbox.launcher == qemu_launcher():
        # qemu-user (7.2) returns 0 for a sendmsg without data and sends nothing, and the memory
        # file travels in such a message.
        pytest.skip("qemu-user does not pass a file in a message without data")
    with_journald(node.sandbox)
    files = journal_files(node.sandbox, tmp_path / "journal")
    node.sandbox.journal_stream = True
    r = node.run()
    assert r.exit_status == plain.exit_status
    delivered = lines
    if node.sandbox.launcher == old_kernel_launcher():
        # Before Linux 3.17 there is no memory file to pass: that record and the ones after it go to
        # standard error, as without the journal.
        delivered = lines[:big[0]]
        assert [masked(line) for line in r.stderr.splitlines()] == [
            masked(line) for line in lines[big[0]:]]
    else:
        assert r.stderr == ""
    assert [masked(e["MESSAGE"]) for e in journald_entries(files)] == [
        masked(line) for line in delivered]
    errors = journald_entries(files, "-p", "err")
    assert [masked(e["MESSAGE"]) for e in errors] == [
        masked(line) for line in delivered if json.loads(line)["level"] == "ERROR"]
