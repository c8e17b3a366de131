"""The resolution check that runs before every sandboxed program: on plain directories, no
namespace needed."""

import os

import pytest

from sandbox.fakes import FAKE_NAMES, FakeCheckError, check_fakes, write_script


@pytest.fixture
def dirs(tmp_path):
    """PATH "first:second" with every fake in second; returns (first, second, path)."""
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    library = os.path.dirname(os.path.abspath(__file__))
    for name in FAKE_NAMES:
        write_script(second / name, name, str(tmp_path / "unused.json"), library)
    return first, second, f"{first}:{second}"


def executable(path, text, mode=0o755):
    path.write_text(text)
    path.chmod(mode)


def all_fakes(**kinds):
    expected = {name: "fake" for name in FAKE_NAMES}
    expected.update({k.replace("_", "-"): v for k, v in kinds.items()})
    return expected


def test_every_fake_first_under_path_passes(dirs):
    first, _, path = dirs
    # A non-executable entry earlier in PATH is skipped by a PATH lookup, as it is by the program.
    executable(first / "apt", "not a program\n", mode=0o644)
    check_fakes(all_fakes(), path)


def test_hidden_name_that_resolves_nowhere_passes(dirs):
    first, second, path = dirs
    os.unlink(second / "dpkg-query")
    executable(first / "dpkg-query", "masked\n", mode=0o644)
    check_fakes(all_fakes(dpkg_query="hidden"), path)


@pytest.mark.parametrize(
    "arrange, expected_problem",
    [
        pytest.param(lambda first, second: os.unlink(second / "reboot"),
                     "reboot: does not resolve", id="missing fake"),
        pytest.param(lambda first, second: executable(first / "uname", "#!/bin/sh\nexit 0\n"),
                     "uname: resolves to {first}/uname, which is not the sandbox fake",
                     id="real program earlier in PATH"),
        pytest.param(lambda first, second: write_script(first / "rpm", "yum", "/x", "/x"),
                     "rpm: resolves to {first}/rpm, which is not the sandbox fake",
                     id="fake of another name"),
        pytest.param(lambda first, second: executable(
                         first / "puppet", "#!/bin/sh\n# tavrin-sandbox-fake: puppet\nexit 3\n"),
                     "puppet: the fake at {first}/puppet answered the probe wrongly: status 3",
                     id="fake that does not answer"),
        pytest.param(lambda first, second: None,
                     "zypper: should not resolve, but resolves to {second}/zypper",
                     id="hidden name that resolves"),
    ],
)
def test_check_names_the_command_that_does_not_resolve_to_its_fake(dirs, arrange,
                                                                   expected_problem):
    first, second, path = dirs
    arrange(first, second)
    expected = all_fakes(zypper="hidden") if "zypper" in expected_problem else all_fakes()
    with pytest.raises(FakeCheckError) as failure:
        check_fakes(expected, path)
    assert expected_problem.format(first=first, second=second) in str(failure.value)
    assert len(str(failure.value).splitlines()) == 1


def test_check_never_runs_a_program_that_is_not_a_fake(dirs, tmp_path):
    first, _, path = dirs
    witness = tmp_path / "reboot-was-run"
    executable(first / "reboot", f"#!/bin/sh\ntouch {witness}\n")
    with pytest.raises(FakeCheckError, match="reboot: resolves to .*not the sandbox fake"):
        check_fakes(all_fakes(), path)
    assert not witness.exists()
