"""The install tree an operator gets from `cmake --install`: program, systemd units, man page and
the example environment file, and units that systemd accepts."""

import os
import re
import shutil
import subprocess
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
    program = root / "sbin" / "tavrin-system-update"
    assert program.is_file() and os.access(program, os.X_OK)
    for path in ["lib/systemd/system/tavrin-system-update.service",
                 "lib/systemd/system/tavrin-system-update.timer",
                 "share/man/man8/tavrin-system-update.8",
                 "share/doc/tavrin-system-update/tavrin-system-update.env.example"]:
        assert (root / path).is_file(), path
    service = (root / "lib/systemd/system/tavrin-system-update.service").read_text()
    assert f"ExecStart={prefix}/sbin/tavrin-system-update\n" in service
    assert "Type=oneshot\n" in service
    assert "EnvironmentFile=/etc/default/tavrin-system-update\n" in service
    timer = (root / "lib/systemd/system/tavrin-system-update.timer").read_text()
    assert re.search(r"^RandomizedDelaySec=\S+", timer, re.M)
    example = (root / "share/doc/tavrin-system-update/tavrin-system-update.env.example").read_text()
    assert "PUPPETCERT=" in example and "PUPPETPRIVKEY=" in example


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not available")
def test_units_pass_systemd_verification(tree, tmp_path):
    dest, root, prefix = tree
    units = root / "lib/systemd/system"

    def verify(service_text):
        d = tmp_path / f"units{len(list(tmp_path.iterdir()))}"
        d.mkdir()
        # The program is verified where it was installed, under DESTDIR.
        (d / "tavrin-system-update.service").write_text(service_text.replace(
            f"ExecStart={prefix}/", f"ExecStart={root}/"))
        shutil.copy(units / "tavrin-system-update.timer", d)
        return subprocess.run(["systemd-analyze", "verify", "--man=no",
                               str(d / "tavrin-system-update.service"),
                               str(d / "tavrin-system-update.timer")],
                              capture_output=True, text=True)

    service = (units / "tavrin-system-update.service").read_text()
    ok = verify(service)
    assert ok.returncode == 0, ok.stderr
    assert "tavrin-system-update" not in ok.stderr, ok.stderr
    broken = verify(service.replace("Type=oneshot", "Type=oneshott"))
    assert broken.returncode != 0 or "oneshott" in broken.stderr


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff not available")
def test_man_page_renders_without_warnings():
    r = subprocess.run(["groff", "-man", "-z", "-ww", str(REPO / "dist/tavrin-system-update.8")],
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
