import pytest

from e2e import node as node_module


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """The test CA, server and node certificates, made once per test session."""
    return node_module.make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def node(sandbox, certs, tmp_path):
    """A managed Debian node with an open window and the dev services (see e2e/node.py)."""
    return node_module.Node(sandbox, certs, tmp_path)
