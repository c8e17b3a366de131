"""Host preconditions of a run, in the node sandbox: each failure ends the process with status 1
before anything is contacted or changed."""

import pytest

from sandbox import fixtures

UNKNOWN = "failed determining the os distribution: unknown distribution"


def stopped(r, level, msg):
    assert r.exit_status == 1
    assert r.stdout == b""
    assert r.calls == []
    assert r.messages == [(level, msg)]
    return r.attributes(r.records[0])


def test_missing_os_release(sandbox):
    sandbox.os_release = None
    attrs = stopped(sandbox.run(), "ERROR", "error loading .env file")
    assert "/etc/os-release" in attrs["error"]
    assert attrs["error"].endswith("no such file or directory")


def test_unparsable_os_release(sandbox):
    sandbox.os_release = fixtures.os_release(extra="JUNK\nMORE=1\n")
    attrs = stopped(sandbox.run(), "ERROR", "error loading .env file")
    assert attrs["error"].startswith('unexpected character "\\n" in variable name near ')


def test_uid_zero_under_another_name_is_refused(sandbox):
    sandbox.passwd = fixtures.passwd(root_name="toor")
    attrs = stopped(sandbox.run(), "ERROR", "exiting, script needs to be run as root user,")
    assert attrs == {"current_user": "toor"}


def test_user_from_environment_without_passwd_entry(sandbox):
    sandbox.passwd = fixtures.passwd(with_uid0=False)
    sandbox.write(fixtures.AGENT_DISABLED_LOCK)  # ends a run that passed its preconditions
    r = sandbox.run()
    assert r.exit_status == 0
    assert r.messages[-1] == ("WARN", "puppet has been disabled, exiting")

    del sandbox.env["HOME"]
    r = sandbox.run()
    assert r.exit_status == 1
    assert len(r.records) == 1 and r.records[0]["level"] == "ERROR"
    assert "HOME" in r.records[0]["msg"]


def test_puppetcert_checked_before_puppetprivkey(sandbox):
    del sandbox.env["PUPPETCERT"]
    del sandbox.env["PUPPETPRIVKEY"]
    assert stopped(sandbox.run(), "ERROR", "PUPPETCERT env variable not set") == {}

    sandbox.env["PUPPETCERT"] = ""  # set, even if empty
    assert stopped(sandbox.run(), "ERROR", "PUPPETPRIVKEY env variable not set") == {}


def test_name_unset(sandbox):
    sandbox.os_release = "ID=debian\n"
    assert stopped(sandbox.run(), "ERROR", "NAME env variable not set") == {}


@pytest.mark.parametrize("os_id", ["arch", "Ubuntu", '""'])
def test_unsupported_distribution(sandbox, os_id):
    sandbox.os_release = fixtures.os_release(id=os_id, name="Some Linux")
    attrs = stopped(sandbox.run(), "ERROR", "OS not supported")
    assert attrs == {"err": UNKNOWN}


def test_distribution_from_environment_wins_over_the_file(sandbox):
    sandbox.os_release = fixtures.os_release(id="arch", name="Arch Linux")
    sandbox.env["ID"] = "debian"
    sandbox.write(fixtures.AGENT_DISABLED_LOCK)
    r = sandbox.run()
    assert r.exit_status == 0
    assert r.messages == [("INFO", "starting tavrin-system-update script"),
                          ("WARN", "puppet has been disabled, exiting")]


def test_quoted_id_selects_its_profile(sandbox):
    sandbox.os_release = 'NAME="Red Hat Enterprise Linux"\nID="rhel"\n'
    sandbox.write(fixtures.AGENT_DISABLED_LOCK)
    assert sandbox.run().exit_status == 0
    sandbox.os_release = 'NAME="Red Hat Enterprise Linux"\nID="rhel "\n'
    assert stopped(sandbox.run(), "ERROR", "OS not supported") == {"err": UNKNOWN}
