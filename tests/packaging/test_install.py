"""The install tree an operator gets from `cmake --install`: programs, systemd units, man pages and
the example environment file; units that systemd accepts, a timer that no one-hour window slips
through, and man pages dated by the source."""

import os
import re
import shutil
import subprocess
from datetime import datetime
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TAVRIN_BUILD_DIR", REPO / "build"))


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    dest = tmp_path_factory.mktemp("install")
    subprocess.run(["cmake", "--install", str(BUILD)], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(dest)})
    cache = (BUILD / "CMakeCache.txt").read_text()
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)
    return dest, dest / prefix.lstrip("/"), prefix


def test_install_tree_is_complete(tree):
    _, root, prefix = tree
    for path in ["sbin/tavrin-system-update", "bin/tavrin-system-update-status",
                 "sbin/tavrin-system-update-check", "lib/tavrin-system-update/competing-updaters"]:
        assert (root / path).is_file() and os.access(root / path, os.X_OK), path
    for path in ["lib/systemd/system/tavrin-system-update.service",
                 "lib/systemd/system/tavrin-system-update.timer",
                 "share/man/man8/tavrin-system-update.8",
                 "share/man/man1/tavrin-system-update-status.1",
                 "share/man/man8/tavrin-system-update-check.8",
                 "share/doc/tavrin-system-update/tavrin-system-update.env.example"]:
        assert (root / path).is_file(), path
    service = (root / "lib/systemd/system/tavrin-system-update.service").read_text()
    assert f"ExecStart={prefix}/sbin/tavrin-system-update $TAVRIN_FLAGS\n" in service
    assert "Type=oneshot\n" in service
    assert "StateDirectory=tavrin-system-update\n" in service
    assert "ConditionPathExists=!/etc/tavrin-system-update/freeze\n" in service
    # /etc/default is required, /etc/sysconfig optional and read second, so that it wins.
    assert re.findall(r"^EnvironmentFile=(.*)$", service, re.M) == [
        "/etc/default/tavrin-system-update", "-/etc/sysconfig/tavrin-system-update"]
    example = (root / "share/doc/tavrin-system-update/tavrin-system-update.env.example").read_text()
    for setting in ["PUPPETCERT=", "PUPPETPRIVKEY=", "#TAVRIN_FLAGS=", "#TAVRIN_TEXTFILE_DIR=",
                    "#TAVRIN_FACTS_DIR="]:
        assert f"\n{setting}" in example, setting


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not available")
def test_units_pass_systemd_verification(tree, tmp_path):
    dest, root, prefix = tree
    units = root / "lib/systemd/system"

    def verify(service_text):
        d = tmp_path / f"units{len(list(tmp_path.iterdir()))}"
        d.mkdir()
        # The program is verified where it was installed, under DESTDIR.
        (d / "tavrin-system-update.service").write_text(service_text.replace(
            f"ExecStart={prefix}/", f"ExecStart={root}/").replace(
            f"ExecStartPost={prefix}/", f"ExecStartPost={root}/"))
        shutil.copy(units / "tavrin-system-update.timer", d)
        return subprocess.run(["systemd-analyze", "verify", "--man=no",
                               str(d / "tavrin-system-update.service"),
                               str(d / "tavrin-system-update.timer")],
                              capture_output=True, text=True)

    service = (units / "tavrin-system-update.service").read_text()
    # After every run, the step that can fail the unit for a failed one.
    assert f"\nExecStartPost={prefix}/bin/tavrin-system-update-status --unit-result\n" in service
    ok = verify(service)
    assert ok.returncode == 0, ok.stderr
    assert "tavrin-system-update" not in ok.stderr, ok.stderr
    broken = verify(service.replace("Type=oneshot", "Type=oneshott"))
    assert broken.returncode != 0 or "oneshott" in broken.stderr


def minutes(span):
    """A systemd time span in minutes, as systemd-analyze reads it."""
    shown = subprocess.run(["systemd-analyze", "timespan", span], capture_output=True, text=True,
                           check=True).stdout
    return int(re.search(r"^\s*μs: (\d+)$", shown, re.M).group(1)) / 60e6


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not available")
def test_timer_leaves_no_hour_without_two_runs(tree):
    """systemd schedules the next calendar point after the last trigger, which the random delay
    and the accuracy make later: their sum must stay below the shortest gap between calendar
    points, or points are skipped. Two runs are then at most the longest gap plus that sum apart,
    and runs k and k + 2 at most two gaps plus that sum, which must fit in the one-hour window."""
    _, root, _ = tree
    timer = (root / "lib/systemd/system/tavrin-system-update.timer").read_text()
    keys = dict(re.findall(r"^(\w+)=(.*)$", timer, re.M))
    shown = subprocess.run(["systemd-analyze", "calendar", "--iterations=200",
                            keys["OnCalendar"]], capture_output=True, text=True, check=True,
                           env={**os.environ, "TZ": "UTC"}).stdout
    points = [datetime.strptime(m, "%a %Y-%m-%d %H:%M:%S")
              for m in re.findall(r"(?:Next elapse|Iter\. #\d+): (.*) UTC$", shown, re.M)]
    assert len(points) == 200
    gaps = [(b - a).total_seconds() / 60 for a, b in zip(points, points[1:])]
    spread = minutes(keys["RandomizedDelaySec"]) + minutes(keys.get("AccuracySec", "1min"))
    assert spread < min(gaps)
    assert max(gaps) + spread <= 40
    assert max(a + b for a, b in zip(gaps, gaps[1:])) + spread < 60
    assert keys["Persistent"] == "true"


MAN_PAGES = ["share/man/man8/tavrin-system-update.8", "share/man/man1/tavrin-system-update-status.1",
             "share/man/man8/tavrin-system-update-check.8"]


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff not available")
@pytest.mark.parametrize("page", MAN_PAGES)
def test_man_pages_carry_the_build_and_render_cleanly(tree, page, version, man_header, man_date):
    _, root, _ = tree
    fields = man_header((root / page).read_text())
    assert fields[2:4] == [man_date, f"tavrin-system-update {version}"]
    assert "@" not in (root / page).read_text()
    r = subprocess.run(["groff", "-man", "-z", "-ww", str(root / page)], capture_output=True,
                       text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr


def test_man_date_outside_a_git_checkout_is_source_date_epoch(tmp_path, man_header):
    """A source without its own .git (an unpacked release inside some other checkout, say) dates
    its man pages by SOURCE_DATE_EPOCH."""
    source = tmp_path / "source"
    shutil.copytree(REPO, source, symlinks=True, ignore=lambda d, names: [
        n for n in names if Path(d) == REPO and (n.startswith("build") or n.startswith("."))])
    # An enclosing checkout whose last commit is of another day.
    git = ["git", "-C", str(tmp_path), "-c", "user.name=t", "-c", "user.email=t@example.org"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "enclosing"], check=True,
                   env={**os.environ, "GIT_COMMITTER_DATE": "2001-02-03T04:05:06Z"})
    build = tmp_path / "build"
    configured = subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja"],
                                capture_output=True, text=True,
                                env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
    assert configured.returncode == 0, configured.stdout + configured.stderr
    for page in ("tavrin-system-update.8", "tavrin-system-update-status.1"):
        assert man_header((build / "dist" / page).read_text())[2] == "2023-11-14", page
