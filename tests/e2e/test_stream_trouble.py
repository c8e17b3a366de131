"""Whole update runs whose log stream meets trouble: a log-stream server that stalls, a log host
that goes away at the TCP level, DNS servers that never answer, a streamed command that leaves a
daemon holding its output, a node whose address space is too small for every thread the stream
needs. The stream may be lost; the run must neither hang nor change its
course."""

import signal

import pytest

from e2e.node import CERTNAME, DEVSERVICES, PY, streamed_lines
from e2e.test_last_run import TEXTFILE_DIR, WARNING, status
from e2e.test_whole_run import CLEANUP, CLOSED, PREPARED, debian_node
from sandbox import qemu_launcher

HEALTHY = PREPARED + [("INFO", "running apt update/upgrade/autoremove"), CLOSED] + CLEANUP
LOCK_LINE = [([CERTNAME], "lock file not found", "stdout")]


def dns_server(sandbox, mode, name="dns", host="127.0.0.53", only=None):
    """A DNS server on HOST:53; unless it is given another name, the node's /etc/resolv.conf names
    it alone. With `only`, it knows that one name and says NXDOMAIN for every other."""
    if name == "dns":
        sandbox.write("/etc/resolv.conf", f"nameserver {host}\noptions timeout:5 attempts:3\n")
    return sandbox.service(name, [PY, "-I", str(DEVSERVICES / "launch.py"), PY, "-I",
                           str(DEVSERVICES / "dns.py"), "--mode", mode, "--host", host,
                           "--record", "{record}"] + (["--only", only] if only else []),
                           wait_ready_file=True)


STREAM_GIVEN_UP = {"failed to send", "failed to close log stream", "failed to initialize log stream"}
# Every bash reads $BASH_ENV first: this runs in the lock-file report's shell before its echo.
REPORT_SHELL = 'if [ "$BASH_EXECUTION_STRING" = "echo lock file not found" ]; then\n{}\nfi\n'


@pytest.mark.parametrize("output", ["report", "megabytes"])
@pytest.mark.parametrize("fault, front, log_stream", [
    ("the log host stops reading its socket", ["--grpc-fault", "stop-reading"], []),
    ("every packet of the connection is dropped", ["--grpc-fault", "drop"], []),
    ("the log-stream server process is frozen", [], ["--freeze-after-lines", "1"]),
    ("the TLS handshake never completes", ["--grpc-fault", "no-handshake"], []),
])
def test_a_log_host_gone_at_the_tcp_level_costs_the_run_seconds_only(
        node, output, fault, front, log_stream):
    # The lock-file report is streamed in every run. Either it waits a moment before its line, so
    # that the fault comes with the call open, or it first writes 32 MB in lines.
    if output == "report":
        node.sandbox.write("/etc/tavrin-test/bash_env", REPORT_SHELL.format("  sleep 1"))
        front = front + ["--fault-delay", "0.5"]
    else:
        node.sandbox.write("/etc/tavrin-test/bash_env", REPORT_SHELL.format(
            "  head -c 32000000 /dev/zero | tr '\\0' x | fold -w 99"))
        front = front + ["--fault-after", "8192"]
    node.sandbox.env["BASH_ENV"] = "/etc/tavrin-test/bash_env"
    node.front = front
    node.log_stream = log_stream
    node.sandbox.timeout = 90
    r = debian_node(node).run("--debug")
    assert r.exit_status == 0, r.stderr
    assert [m for m in r.messages if m[0] != "DEBUG"] == HEALTHY, fault
    assert STREAM_GIVEN_UP & {rec["msg"] for rec in r.records}, fault
    # The state says so, with the command whose output went missing.
    assert r.state["log_stream_failure"].split(": ", 2)[1] in STREAM_GIVEN_UP, fault
    assert "puppet agent --enable" in r.call_lines
    # At most the connect or write bound, the close bound and a cancel's grace on top of a run.
    assert r.duration < 30, (fault, r.duration)


@pytest.mark.parametrize("options", ["", "options timeout:5 attempts:3\n"])
def test_a_silent_first_name_server_leaves_time_for_the_second(node, options):
    # The API host is not in /etc/hosts: every channel asks DNS, the first server never answers.
    node.sandbox.hosts = "127.0.0.1\tlocalhost\n"
    node.sandbox.write("/etc/resolv.conf",
                       "nameserver 127.0.0.53\nnameserver 127.0.0.54\n" + options)
    dns_server(node.sandbox, "drop", name="silent", host="127.0.0.53")
    dns_server(node.sandbox, "answer", name="answering", host="127.0.0.54")
    node.sandbox.timeout = 90
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    # The stream connected within its bound and carried its line.
    assert streamed_lines(r) == LOCK_LINE
    assert {q["name"] for q in r.services["silent"]["queries"]} == {"api.tavrin.example"}
    assert {q["name"] for q in r.services["answering"]["queries"]} == {"api.tavrin.example"}
    assert r.duration < 20, r.duration


def test_a_silent_first_name_server_is_waited_for_once_over_a_search_list(node):
    # Four search domains, and ndots:5 so that each of them is tried before the bare name: five
    # names to ask, of which only the bare one exists. The silent first server costs the first
    # name its wait; the later names go straight to the second server.
    domains = ["one.test", "two.test", "three.test", "four.test"]
    node.sandbox.hosts = "127.0.0.1\tlocalhost\n"
    node.sandbox.write("/etc/resolv.conf", f"search {' '.join(domains)}\n"
                       "nameserver 127.0.0.53\nnameserver 127.0.0.54\noptions ndots:5\n")
    dns_server(node.sandbox, "drop", name="silent", host="127.0.0.53")
    dns_server(node.sandbox, "answer", name="answering", host="127.0.0.54",
               only="api.tavrin.example")
    node.sandbox.timeout = 90
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    assert streamed_lines(r) == LOCK_LINE
    names = [f"api.tavrin.example.{d}" for d in domains] + ["api.tavrin.example"]
    assert {q["name"] for q in r.services["silent"]["queries"]} == {names[0]}
    asked = [q["name"] for q in r.services["answering"]["queries"]]
    assert list(dict.fromkeys(asked)) == names
    assert r.duration < 20, r.duration


def test_a_stalled_log_stream_server_costs_the_run_seconds_only(node):
    # The server takes the call and then neither reads nor answers: closing the stream is given
    # up after its few seconds, at debug level, and the run goes on as a healthy one.
    node.log_stream = ["--stall"]
    node.sandbox.timeout = 45
    r = debian_node(node).run("--debug")
    assert r.exit_status == 0, r.stderr
    stream_records = [rec for rec in r.records if "log stream" in rec["msg"]]
    assert [(rec["level"], rec["msg"]) for rec in stream_records] == [
        ("DEBUG", "failed to close log stream")]
    assert r.attributes(stream_records[0]) == {
        "error": "rpc error: code = DeadlineExceeded desc = the log-stream server did not answer "
                 "within 5s"}
    assert [m for m in r.messages if m[0] != "DEBUG"] == HEALTHY
    assert r.messages.index(("DEBUG", "failed to close log stream")) < r.messages.index(
        ("INFO", "running puppet agent"))
    calls = r.services["log_stream"]["calls"]
    assert [(c["cert"], c["ended"]) for c in calls] == [([CERTNAME], "stalled")]
    assert "puppet agent --enable" in r.call_lines
    assert r.duration < 25


def test_a_dns_server_that_never_answers_does_not_delay_a_host_listed_in_etc_hosts(node):
    # /etc/hosts names the API host with IPv4 only. Both channels take that answer without asking
    # DNS for anything, so a silent DNS server changes nothing.
    dns = dns_server(node.sandbox, "drop")
    node.sandbox.timeout = 120
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    assert streamed_lines(r) == LOCK_LINE
    assert r.services["dns"]["queries"] == []
    dropped = r.duration

    # The same node with a DNS server that answers at once.
    dns.argv[dns.argv.index("drop")] = "empty"
    r = node.run()
    assert r.exit_status == 0 and r.messages == HEALTHY
    assert dropped < r.duration + 3, (dropped, r.duration)


def test_a_daemon_left_by_the_streamed_command_does_not_hold_the_run(node):
    # Every bash reads $BASH_ENV first: here the lock-file report's shell starts a daemon that
    # keeps the shell's output open, as a maintainer script starting a service might.
    node.sandbox.write("/etc/tavrin-test/bash_env", (
        'if [ "$BASH_EXECUTION_STRING" = "echo lock file not found" ]; then\n'
        "  sleep 600 &\n"
        "fi\n"))
    node.sandbox.env["BASH_ENV"] = "/etc/tavrin-test/bash_env"
    node.sandbox.timeout = 45
    r = debian_node(node).run()
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    assert streamed_lines(r) == LOCK_LINE
    assert [c["ended"] for c in r.services["log_stream"]["calls"]] == ["closed"]
    assert "puppet agent --enable" in r.call_lines
    assert r.duration < 20
    # The daemon was left running.
    assert any("sleep 600" in line for line in r.left_running), r.left_running


def test_a_node_that_refuses_new_threads_ends_the_run_before_the_agent_is_touched(node):
    # A task limit (TasksMax=, pids.max) or no memory for a thread's stack: the runner cannot start
    # the threads that read and stream the lock-file report, so that command does not start and the
    # run ends as when its pipes cannot be made.
    if node.sandbox.launcher is not None and node.sandbox.launcher == qemu_launcher():
        pytest.skip("the emulator needs threads of its own")
    node.sandbox.refuse_threads = True
    r = debian_node(node).run()
    assert r.exit_status == 1, r.stderr[-3000:]
    assert r.messages == PREPARED[:3] + [("ERROR", "failed to start command")]
    assert r.attributes(r.records[-1]) == {
        "error": "unable to start a thread: resource temporarily unavailable"}
    assert not any(line.startswith("puppet agent") for line in r.call_lines)
    assert [q["method"] for q in r.services["management"]["requests"]] == ["GET"]  # the window


@pytest.mark.parametrize("mib", [160, 512])
def test_a_node_short_of_address_space_neither_hangs_nor_stops_early(node, mib):
    # An address-space limit (ulimit -v, LimitAS=). The run's threads and allocator arenas fit in
    # 512 MiB. In 160 MiB some of the log stream library's own threads cannot start: the library
    # can then hold the streaming task for ever, which is given up, and the run goes on; or an
    # allocation inside the library fails and the library aborts the process, before the agent
    # is disabled (the lock-file report is the first streamed command). Neither hangs.
    if node.sandbox.launcher is not None and node.sandbox.launcher == qemu_launcher():
        pytest.skip("the emulator itself needs more address space than these limits")
    node.sandbox.address_space_limit = mib << 20
    node.sandbox.timeout = 90
    r = debian_node(node).run("--debug")
    messages = [m for m in r.messages if m[0] != "DEBUG"]
    if mib == 512:
        assert r.exit_status == 0, r.stderr[-3000:]
        assert messages == HEALTHY
        assert r.duration < 10, r.duration
    else:
        assert r.exit_status in (0, -signal.SIGABRT), r.stderr[-3000:]
        if r.exit_status == 0:
            assert messages == HEALTHY
        else:
            assert not any("--disable" in line for line in r.call_lines)
            # Not the runner's own failure to start a thread, which ends the run cleanly.
            assert "std::system_error" not in r.stderr, r.stderr[-3000:]
        # A stream given up costs the run its stall limit once.
        assert r.duration < 40, r.duration


@pytest.mark.parametrize("arrange, trouble", [
    # The front takes the connection, but no log-stream server is behind it.
    (lambda node: setattr(node, "front", ["--grpc", "127.0.0.1:50099"]),
     "failed to initialize log stream: "),
    # The server takes every line and then refuses the call.
    (lambda node: setattr(node, "log_stream", ["--close-status", "INTERNAL",
                                               "--close-message", "disk full"]),
     "failed to close log stream: "),
], ids=["cannot-be-opened", "refused-at-close"])
def test_a_lost_log_stream_is_said_by_the_state_and_the_status_command(node, arrange, trouble):
    node.sandbox.env["TAVRIN_TEXTFILE_DIR"] = TEXTFILE_DIR
    arrange(node)
    r = debian_node(node).run()
    # The run's own course and records are those of a healthy run.
    assert r.exit_status == 0, r.stderr
    assert r.messages == HEALTHY
    failure = r.state["log_stream_failure"]
    # The lock-file report is the one streamed command of a healthy run.
    assert failure.startswith("echo lock file not found: " + trouble), failure
    assert r.state["outcome"] == "updated"
    prom = (node.sandbox.state_dir / "textfile" / "tavrin_system_update.prom").read_text()
    assert "tavrin_system_update_log_stream_failed 1\n" in prom
    assert "tavrin_system_update_success 1\n" in prom
    code, answer = status(node.sandbox.state_dir / "last-run.json")
    assert code == WARNING
    assert answer["summary"] == ("output of the last run did not reach the log server: " +
                                 failure), answer["summary"]
