import os
import shutil

import pytest

from sandbox import Sandbox


@pytest.fixture
def sandbox(tmp_path):
    """A fresh node sandbox for the built program (see tests/sandbox/sandbox.py)."""
    if os.geteuid() != 0:
        pytest.fail("the node sandbox needs root (it makes namespaces and mounts)")
    for tool in ("/usr/bin/unshare", "/usr/bin/mount"):
        if not os.access(tool, os.X_OK):
            pytest.fail(f"the node sandbox needs {tool} (util-linux)")
    if shutil.which("ip", path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
        pytest.fail("the node sandbox needs ip (iproute2)")
    return Sandbox(tmp_path / "sandbox")
