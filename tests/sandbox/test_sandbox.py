"""The sandbox itself, driven with small stand-in programs instead of the built one."""

import shutil
import os
import textwrap
import uuid

import pytest

from sandbox import PROGRAM_PATH, SandboxError, fixtures, old_kernel_launcher


def stand_in(sandbox, tmp_path, body):
    """Makes a shell script the sandbox's program."""
    script = tmp_path / f"stand-in-{uuid.uuid4().hex[:8]}"
    script.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    script.chmod(0o755)
    sandbox.program = script
    return script


def test_program_sees_the_fixture_files_and_only_the_chosen_environment(sandbox, tmp_path):
    sandbox.os_release = fixtures.os_release(id="sles")
    sandbox.passwd = fixtures.passwd(root_name="toor")
    sandbox.write("/boot/vmlinuz-6.1.0-10-amd64", "image")
    sandbox.write(fixtures.AGENT_RUN_LOCK)
    sandbox.ca_bundle = "TEST CA\n"
    sandbox.env = {"HOME": "/root", "ONLY": "this"}
    stand_in(sandbox, tmp_path, """\
        /usr/bin/env
        echo ---
        cat /etc/os-release /etc/ssl/certs/ca-certificates.crt
        /usr/bin/id -un
        /usr/bin/getent hosts api.tavrin.example
        /usr/bin/ls /boot /opt/puppetlabs/puppet/cache/state /etc/puppetlabs/puppet/ssl
        /usr/bin/findmnt -n -o FSTYPE /boot
        /usr/sbin/ip -o link show up | /usr/bin/cut -d: -f2
    """)
    r = sandbox.run()
    assert r.exit_status == 0, r.stderr
    env, rest = r.stdout_text.split("---\n")
    assert sorted(env.splitlines()) == ["HOME=/root", "ONLY=this", f"PWD=/"]
    assert rest == (
        fixtures.os_release(id="sles")
        + "TEST CA\n"
        + "toor\n"
        + "127.0.0.1       api.tavrin.example\n"
        + "/boot:\nvmlinuz-6.1.0-10-amd64\n\n"
        + "/etc/puppetlabs/puppet/ssl:\n\n"
        + "/opt/puppetlabs/puppet/cache/state:\nagent_catalog_run.lock\n"
        + "tmpfs\n"
        + " lo\n"
    )
    # Nothing of it reached the host.
    assert os.path.islink("/etc/os-release")
    assert not os.path.exists("/etc/puppetlabs")
    assert not os.path.exists(fixtures.AGENT_RUN_LOCK)
    with open(fixtures.CA_BUNDLE) as bundle:
        assert bundle.read(10) != "TEST CA\n"


def test_absent_fixture_file(sandbox, tmp_path):
    sandbox.os_release = None
    stand_in(sandbox, tmp_path, "cat /etc/os-release\n")
    r = sandbox.run()
    assert r.exit_status == 1
    assert "No such file or directory" in r.stderr


def test_fakes_answer_as_scripted_and_record_every_call_in_order(sandbox, tmp_path):
    sandbox.fake("uname").on(["-r"], stdout="6.1.0-13-amd64\n")
    sandbox.fake("puppet") \
        .on(["agent", "-t", "--noop", "--detailed-exitcodes"], exit=2, stdout="Notice: noop\n") \
        .on(prefix=["agent", "--disable"], exit=0) \
        .default(exit=1, stderr="unexpected\n")
    sandbox.fake("apt-get").on(
        ["--with-new-pkgs", "upgrade", "-y"], exit=100,
        output=[("stdout", "Reading package lists...\n", 0), ("stderr", "E: held\n", 0.05),
                ("stdout", "done\n", 0)])
    sandbox.fake("zypper").on(regex=r"refresh( -f)?", signal=15)
    stand_in(sandbox, tmp_path, f"""\
        export PATH={PROGRAM_PATH}
        exec 2>&1
        uname -r
        puppet agent -t --noop --detailed-exitcodes; echo "noop=$?"
        puppet agent --disable 'by the script.'; echo "disable=$?"
        puppet agent --enable; echo "enable=$?"
        DEBIAN_FRONTEND= apt-get update
        export DEBIAN_FRONTEND=noninteractive
        apt-get --with-new-pkgs upgrade -y; echo "upgrade=$?"
        unset PATH
        /usr/bin/apt update
        PATH=/x /usr/bin/dpkg-query -W ca-certificates
        export PATH={PROGRAM_PATH}
        zypper refresh; echo "zypper=$?"
        yum repolist; rpm -q openssl; reboot --force
    """)
    r = sandbox.run()
    assert r.exit_status == 0, r.stderr
    assert r.stdout_text == (
        "6.1.0-13-amd64\n"
        "Notice: noop\nnoop=2\n"
        "disable=0\n"
        "unexpected\nenable=1\n"
        "Reading package lists...\nE: held\ndone\nupgrade=100\n"
        "Terminated\nzypper=143\n"
    )
    assert r.call_lines == [
        "uname -r",
        "puppet agent -t --noop --detailed-exitcodes",
        "puppet agent --disable 'by the script.'",
        "puppet agent --enable",
        "apt-get update",
        "apt-get --with-new-pkgs upgrade -y",
        "apt update",
        "dpkg-query -W ca-certificates",
        "zypper refresh",
        "yum repolist",
        "rpm -q openssl",
        "reboot --force",
    ]
    envs = [c.env for c in r.calls]
    frontend = {"DEBIAN_FRONTEND": "noninteractive"}
    assert envs[:4] == [{"PATH": PROGRAM_PATH}] * 4
    assert envs[4] == {"PATH": PROGRAM_PATH, "DEBIAN_FRONTEND": ""}
    assert envs[5] == {"PATH": PROGRAM_PATH, **frontend}
    assert envs[6] == frontend
    assert envs[7] == {"PATH": "/x", **frontend}
    assert envs[8:] == [{"PATH": PROGRAM_PATH, **frontend}] * 4
    assert r.calls_to("reboot")[0].path == "/sbin/reboot"
    # Reached where the host has puppet (Debian's agent), else at the copy in the agent's bin.
    on_host = shutil.which("puppet", path="/sbin:/usr/sbin:/bin:/usr/bin")
    assert r.calls_to("puppet")[0].path == (on_host or "/opt/puppetlabs/puppet/bin/puppet")


def test_launcher_puts_the_program_and_all_it_starts_on_linux_3_10(sandbox, tmp_path):
    sandbox.launcher = old_kernel_launcher()
    sandbox.fake("uname").on(["-r"], stdout="3.10.0-1160.el7.x86_64\n")
    stand_in(sandbox, tmp_path, f"""\
        export PATH={PROGRAM_PATH}
        grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status
        uname -r
        /usr/bin/python3 -c '
        import ctypes, os
        libc = ctypes.CDLL(None, use_errno=True)
        print(libc.syscall(434, os.getpid(), 0), os.strerror(ctypes.get_errno()))  # pidfd_open
        '
    """)
    r = sandbox.run()
    assert r.exit_status == 0, r.stderr
    assert r.stdout_text == ("NoNewPrivs:\t1\nSeccomp:\t2\n3.10.0-1160.el7.x86_64\n"
                             "-1 Function not implemented\n")
    assert r.call_lines == ["uname -r"]


def test_hidden_command_resolves_nowhere(sandbox, tmp_path):
    sandbox.hide("dpkg-query")
    stand_in(sandbox, tmp_path, f"""\
        export PATH={PROGRAM_PATH}
        command -v dpkg-query || echo "no dpkg-query"
        command -v rpm
    """)
    r = sandbox.run()
    # rpm is found where the host has it (scripts/setup installs it), else at the copy in /opt.
    rpm = shutil.which("rpm", path="/sbin:/usr/sbin:/bin:/usr/bin") or \
        "/opt/puppetlabs/puppet/bin/rpm"
    assert r.stdout_text == f"no dpkg-query\n{rpm}\n"
    assert r.calls == []


def test_reboot_launched_as_the_program_ends_is_recorded(sandbox, tmp_path):
    stand_in(sandbox, tmp_path, f"""\
        export PATH={PROGRAM_PATH}
        (sleep 0.5; exec reboot --force) &
        exit 0
    """)
    r = sandbox.run()
    assert r.exit_status == 0
    assert r.call_lines == ["reboot --force"]
    assert r.left_running == []


def test_what_the_program_leaves_running_is_killed_after_the_settle_time(sandbox, tmp_path):
    sandbox.fake("reboot").default(sleep=600)
    sandbox.settle_timeout = 1
    stand_in(sandbox, tmp_path, f"""\
        export PATH={PROGRAM_PATH}
        reboot --force &
        sleep 0.2
    """)
    r = sandbox.run()
    assert r.call_lines == ["reboot --force"]
    assert len(r.left_running) == 1 and "reboot --force" in r.left_running[0]


def host_processes_with(marker):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def test_program_past_its_timeout_is_killed_with_everything_it_started(sandbox, tmp_path):
    marker = f"sandbox-timeout-{uuid.uuid4().hex}"
    sleeper = f"/usr/bin/python3 -c 'import time; time.sleep(3600)' {marker}"
    sandbox.timeout = 1
    stand_in(sandbox, tmp_path, f"""\
        {sleeper} &
        (setsid {sleeper} &)
        exec {sleeper}
    """)
    with pytest.raises(SandboxError, match="ran longer than 1 s"):
        sandbox.run()
    assert host_processes_with(marker) == []


def test_services_run_around_the_program_and_report_what_they_saw(sandbox, tmp_path):
    sandbox.connection_recorder(ports=(443, 63396))
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "index.txt").write_text("served\n")
    sandbox.service("web", ["/usr/bin/python3", "-m", "http.server", "8080", "--bind",
                            "127.0.0.1", "--directory", tmp_path / "www"], port=8080)
    stand_in(sandbox, tmp_path, f"""\
        exec /usr/bin/python3 -c '
        import socket, urllib.request
        for host, port, data in (("{fixtures.DEFAULT_API_HOST}", 443, b"hello"),
                                 ("127.0.0.1", 63396, b"GET /")):
            with socket.create_connection((host, port)) as s:
                s.sendall(data)
                s.recv(1)
        print(urllib.request.urlopen("http://127.0.0.1:8080/index.txt").read().decode(), end="")
        '
    """)
    r = sandbox.run()
    assert r.exit_status == 0, r.stderr
    assert r.stdout_text == "served\n"
    assert r.services["network"] == {"connections": [
        {"port": 443, "first_bytes_hex": b"hello".hex()},
        {"port": 63396, "first_bytes_hex": b"GET /".hex()},
    ]}
    assert r.services["web"] is None
    assert '"GET /index.txt HTTP/1.1" 200' in r.service_logs["web"]
    assert r.service_exit == {"network": -15, "web": -15}


def test_service_that_ends_before_it_is_ready_aborts_the_run(sandbox, tmp_path):
    witness = tmp_path / "program-ran"
    sandbox.service("broken", ["/bin/sh", "-c", "echo cannot bind; exit 3"], port=443)
    stand_in(sandbox, tmp_path, f"touch {witness}\n")
    with pytest.raises(SandboxError, match="service broken ended with status 3 .*\n.*cannot bind"):
        sandbox.run()
    assert not witness.exists()


def test_run_dirs_are_private_and_journal_stream_names_standard_error(sandbox, tmp_path):
    paths = ("/run/systemd/journal", "/run/systemd/journal/socket", "/run/log/journal",
             "/run/log/journal/file")
    on_host = {p: os.path.lexists(p) for p in paths}
    shared = tmp_path / "run-log-journal"
    shared.mkdir()
    sandbox.run_dirs = {"/run/systemd/journal": None, "/run/log/journal": shared}
    sandbox.journal_stream = True
    stand_in(sandbox, tmp_path, """\
        echo "$JOURNAL_STREAM"
        /usr/bin/stat -L -c %d:%i /proc/self/fd/2
        /usr/bin/findmnt -n -o FSTYPE /run/systemd/journal
        echo made > /run/systemd/journal/socket
        echo kept > /run/log/journal/file
    """)
    r = sandbox.run()
    assert r.exit_status == 0, r.stderr
    named, actual, fstype = r.stdout_text.splitlines()
    assert named == actual
    assert fstype == "tmpfs"
    assert (shared / "file").read_text() == "kept\n"
    assert {p: os.path.lexists(p) for p in paths} == on_host

    sandbox.run_dirs = {}
    with pytest.raises(SandboxError, match="journal_stream needs a private /run/systemd/journal"):
        sandbox.run()
