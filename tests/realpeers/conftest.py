"""Fixtures of the real-peer layer: the cached Debian node root, the local repositories, the test
certificates, and the report of each scenario (its time and the commands the real tools ran),
printed at the end of the session."""

import os
import time

import pytest

from e2e import node as node_module
from sandbox import Sandbox, program_path

from realpeers import debs, root

REPORT = []
HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_collection_modifyitems(config, items):
    """The layer takes minutes and runs in a stage of its own: only with TAVRIN_REALPEERS=1."""
    if os.environ.get("TAVRIN_REALPEERS") == "1":
        return
    skip = pytest.mark.skip(reason="real-peer layer: set TAVRIN_REALPEERS=1 to run it")
    for item in items:
        if str(item.path).startswith(HERE + os.sep):
            item.add_marker(skip)


def pytest_terminal_summary(terminalreporter):
    if not REPORT:
        return
    terminalreporter.section("real peers: what each scenario ran")
    for line in REPORT:
        terminalreporter.write_line(line)


class Reporter:
    """Collects one scenario's report: its runs, each with its time and the calls made."""

    def __init__(self, name):
        self.name = name
        self.started = time.monotonic()
        self.lines = []

    def run(self, title, result, calls=True, skip=("uname",)):
        self.lines.append(f"  {title}: exit {result.exit_status} in {result.duration:.1f} s")
        if calls:
            for c in result.calls:
                if c.name not in skip:
                    self.lines.append(f"    $ {c.line}")
        return result

    def note(self, text):
        self.lines.append(f"  {text}")

    def finish(self, outcome):
        REPORT.append(f"{self.name}: {outcome} in {time.monotonic() - self.started:.1f} s")
        REPORT.extend(self.lines)


@pytest.fixture
def report(request):
    reporter = Reporter(request.node.name)
    yield reporter
    failed = getattr(request.node, "rep_call", None)
    reporter.finish("failed" if failed is not None and failed.failed else "passed")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call":
        item.rep_call = rep


def _require_root():
    if os.geteuid() != 0:
        pytest.fail("the real-peer tests need root (namespaces, mounts, chroot)")


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return node_module.make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="session")
def debian_root():
    """The cached minimal Debian root (built with mmdebstrap when missing or outdated)."""
    _require_root()
    program = program_path()
    if not program.is_file():
        pytest.fail(f"{program} does not exist: build the program first")
    return root.ensure_root(program.parent, program)


@pytest.fixture(scope="session")
def deb_repos(tmp_path_factory):
    return debs.build_repositories(tmp_path_factory.mktemp("debs"))


@pytest.fixture
def debian_node(debian_root, deb_repos, certs, tmp_path):
    """A managed Debian node in the real root with version 1.0 of the test packages installed,
    apt pointed at the local repository with 2.0, and the dev services of the e2e scenarios."""
    node_root = root.NodeRoot(path=debian_root.path, marker=debian_root.marker,
                              binds=[(deb_repos, debs.REPO_IN_ROOT)])
    sandbox = Sandbox(tmp_path / "sandbox", root=node_root)
    sandbox.timeout = 180
    sandbox.passwd = (debian_root.path / "etc/passwd").read_text()
    for name in ("apt-get", "apt", "dpkg-query", "dpkg"):
        sandbox.real(name)
    sandbox.write("/etc/apt/sources.list.d/tavrin.list", debs.SOURCES)
    sandbox.prepare = debs.install_old_versions()
    node = node_module.Node(sandbox, certs, tmp_path / "node")
    (tmp_path / "node").mkdir()
    node.running_kernel = debs.OLD_KERNEL
    # "/" and "/boot" as the disk guard sees them on a real node.
    sandbox.write("/opt/proc/1/mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                                           "23 22 8:2 / /boot rw,relatime - ext4 /dev/sda2 rw\n")
    sandbox.write("/opt/proc/filesystems", "nodev\ttmpfs\n\text4\n")
    sandbox.env["HOST_PROC"] = "/opt/proc"
    sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: noop run\n")
    return node
