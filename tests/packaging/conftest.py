"""Where the static program and its packages are.

The tests of the static build run where TAVRIN_PACKAGE_DIR names the folder that scripts/package
filled (the static program and both packages); the static build folder is that folder's parent
unless TAVRIN_STATIC_BUILD_DIR names it. Without TAVRIN_PACKAGE_DIR they are skipped, so that the
scenario run of the development build does not need the static one.
"""

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def version():
    """The program's version, as the build sets it."""
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(\S+ VERSION (\S+)", text, re.M).group(1)


@pytest.fixture(scope="session")
def man_date():
    """The date the man pages carry: the last commit's, the source being a git checkout."""
    top = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True)
    if top.returncode != 0 or Path(top.stdout.strip()).resolve() != REPO.resolve():
        pytest.skip("the source is not a git checkout of its own")
    return subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%cs"], check=True,
                          capture_output=True, text=True).stdout.strip()


def th_fields(page_text):
    """The fields of a man page's .TH line: title, section, date, source, manual."""
    line = next(line for line in page_text.splitlines() if line.startswith(".TH "))
    return shlex.split(line)[1:]


@pytest.fixture(scope="session")
def man_header():
    return th_fields


@pytest.fixture(scope="session")
def package_dir():
    value = os.environ.get("TAVRIN_PACKAGE_DIR")
    if not value:
        pytest.skip("TAVRIN_PACKAGE_DIR is not set (scripts/package fills it)")
    path = Path(value)
    assert (path / "tavrin-system-update").is_file(), f"no static program in {path}"
    return path


@pytest.fixture(scope="session")
def static_build_dir(package_dir):
    path = Path(os.environ.get("TAVRIN_STATIC_BUILD_DIR") or package_dir.parent)
    assert (path / "tavrin-system-update").is_file(), f"no static build in {path}"
    return path
