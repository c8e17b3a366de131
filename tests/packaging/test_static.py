"""The static program: a static-pie executable with nothing to load, and running in a root that has
no library at all, only the files the program reads."""

import json
import os
import re
import shutil
import subprocess
from datetime import datetime, timezone

import pytest

NAME = "tavrin-system-update"
STATUS = f"{NAME}-status"
CHECK = f"{NAME}-check"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


@pytest.mark.parametrize("name", [NAME, STATUS, CHECK])
@pytest.mark.parametrize("which", ["unstripped", "packaged"])
def test_program_is_static_pie(which, name, static_build_dir, package_dir, arch):
    program = static_build_dir / name if which == "unstripped" else package_dir / name
    described = run(["file", "-b", str(program)]).stdout
    assert "static-pie linked" in described and f", {arch.file_machine}," in described, described
    header = run(["readelf", "-h", "-W", str(program)]).stdout
    assert re.search(r"^\s+Type:\s+DYN ", header, re.M), header
    assert re.search(rf"^\s+Machine:\s+{re.escape(arch.elf_machine)}$", header, re.M), header
    headers = run(["readelf", "-l", "-d", "-W", str(program)])
    assert headers.returncode == 0, headers.stderr
    assert "INTERP" not in headers.stdout
    assert "(NEEDED)" not in headers.stdout
    assert "(TEXTREL)" not in headers.stdout and "TEXTREL" not in flags(headers.stdout)


def flags(dynamic_section):
    """The words of the FLAGS and FLAGS_1 entries of `readelf -d`."""
    return {word for line in dynamic_section.splitlines() if re.search(r"\(FLAGS(_1)?\)", line)
            for word in line.split(")", 1)[1].replace("Flags:", "").split()}


@pytest.fixture
def empty_root(tmp_path, package_dir):
    """A root holding the program and what it reads: /etc/hosts, /etc/passwd, /etc/os-release and
    the CA bundle. No /lib, /lib64, /usr/lib, no loader, no NSS modules."""
    root = tmp_path / "root"
    for rel, text in [("etc/hosts", "127.0.0.1 localhost api.tavrin.example\n"),
                      ("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"),
                      ("etc/os-release", 'NAME="Red Hat Enterprise Linux"\nID="rhel"\n')]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    bundle = root / "etc/ssl/certs/ca-certificates.crt"
    bundle.parent.mkdir(parents=True)
    shutil.copy("/etc/ssl/certs/ca-certificates.crt", bundle)
    (root / "usr/sbin").mkdir(parents=True)
    (root / "usr/bin").mkdir(parents=True)
    shutil.copy(package_dir / NAME, root / "usr/sbin" / NAME)
    shutil.copy(package_dir / STATUS, root / "usr/bin" / STATUS)
    shutil.copy(package_dir / CHECK, root / "usr/sbin" / CHECK)
    shutil.copy("/bin/true", root / "usr/sbin/dynamic-true")
    for path in ("lib", "lib64", "usr/lib", "usr/lib64", "lib32", "libx32"):
        assert not (root / path).exists()
    return root


@pytest.fixture
def in_root(host_argv):
    def run_in(root, *argv):
        """Runs argv inside `root` in a mount namespace of its own, with an empty environment."""
        return run(host_argv(["/usr/bin/unshare", "--mount", "--propagation", "private", "--fork",
                              "/usr/sbin/chroot", str(root), *argv]), env={})
    return run_in


@pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root")
def test_runs_in_a_root_without_libraries(empty_root, in_root, version):
    # The root really has nothing to load: an ordinary dynamic program of this machine cannot start
    # in it (the file is there, its loader is not).
    dynamic = in_root(empty_root, "/usr/sbin/dynamic-true")
    assert dynamic.returncode == 127
    assert "/usr/sbin/dynamic-true': No such file or directory" in dynamic.stderr

    shown = in_root(empty_root, f"/usr/sbin/{NAME}", "--version")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == ""
    record = json.loads(shown.stderr)
    assert (record["level"], record["msg"], record["version"]) == ("INFO", NAME, version)

    usage = in_root(empty_root, f"/usr/sbin/{NAME}", "--help")
    assert usage.returncode == 0, usage.stderr
    assert usage.stdout.startswith("Usage:\n  tavrin-system-update [flags]\n")
    assert "  -v, --version           Print version and exit\n" in usage.stdout

    bad = in_root(empty_root, f"/usr/sbin/{NAME}", "--nope")
    assert bad.returncode == 1
    assert bad.stderr.startswith("Error: unknown flag: --nope\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root")
def test_status_command_runs_in_a_root_without_libraries(empty_root, in_root, version):
    status = f"/usr/bin/{STATUS}"
    shown = in_root(empty_root, status, "--version")
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{STATUS} {version}\n", "")
    usage = in_root(empty_root, status, "--help")
    assert usage.returncode == 0 and usage.stdout.startswith(f"Usage:\n  {STATUS} [flags]\n")
    bad = in_root(empty_root, status, "--nope")
    assert bad.returncode == 3 and bad.stderr.startswith("Error: unknown flag: --nope\n")

    missing = in_root(empty_root, status)
    assert missing.returncode == 3
    assert missing.stdout.startswith("TAVRIN-SYSTEM-UPDATE UNKNOWN - no readable last-run state: ")

    # A state written just now by a run that found the window closed, read from the default place.
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    state = empty_root / "var/lib" / NAME / "last-run.json"
    state.parent.mkdir(parents=True)
    state.write_text(json.dumps({"format": 1, "version": version, "started": now, "ended": now,
                                 "outcome": "window-closed", "step": "window",
                                 "first_run": now, "future_member": [1]}))
    ok = in_root(empty_root, status, "--json")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    answer = json.loads(ok.stdout)
    assert (answer["status"], answer["exit"]) == ("OK", 0)
    assert answer["state"]["outcome"] == "window-closed"


@pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root")
def test_check_command_starts_in_a_root_without_libraries(empty_root, in_root, version):
    """Only what never checks a node outside the sandbox: the version, the help, a bad flag."""
    check = f"/usr/sbin/{CHECK}"
    shown = in_root(empty_root, check, "--version")
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{CHECK} {version}\n", "")
    usage = in_root(empty_root, check, "--help")
    assert usage.returncode == 0 and f"Usage:\n  {CHECK} [flags]\n" in usage.stdout
    bad = in_root(empty_root, check, "--nope")
    assert bad.returncode == 3 and bad.stderr.startswith("Error: unknown flag: --nope\n")


NAME_SERVICE = {"getaddrinfo", "gethostbyname", "gethostbyname_r", "gethostbyname2_r",
                "gethostbyaddr", "gethostbyaddr_r", "getnameinfo", "getservbyname",
                "getservbyname_r", "getpwnam", "getpwnam_r", "getpwuid", "getpwuid_r",
                "getgrnam", "getgrgid", "dlopen"}


def symbols(nm, path, *options):
    r = run([nm, *options, str(path)])
    assert r.returncode == 0, r.stderr
    return {line.split()[-1] for line in r.stdout.splitlines() if line.strip() and ":" not in line}


def test_own_code_and_libcurl_use_no_name_service_or_dlopen(static_build_dir, arch):
    # The program's code and the lean libcurl look names up through c-ares and read the
    # passwd file themselves; what remains in the binary comes from gRPC's native resolver and
    # OpenSSL's BIO and DSO code, which no path of the program calls.
    nm = f"{arch.triplet}-nm"
    for archive in (static_build_dir / "libtavrin_core.a",
                    static_build_dir / "curl-static/lib/libcurl.a"):
        assert symbols(nm, archive, "-u") & NAME_SERVICE == set(), archive
    linked = symbols(nm, static_build_dir / NAME, "--defined-only")
    assert {"getpwnam", "getpwnam_r", "getpwuid", "getpwuid_r"} & linked == set()
    assert "ares_getaddrinfo" in linked
