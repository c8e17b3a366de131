"""Whole-program scenarios of the command line and the run driver, in the node sandbox."""

from sandbox import fixtures

HEAD = ["time", "level", "source", "msg"]


def assert_well_formed(result):
    """Every standard-error line is a record whose members begin with time, level, source, msg."""
    assert result.other_stderr_lines == []
    for record in result.records:
        assert list(record)[:4] == HEAD, record
        assert set(record["source"]) <= {"function", "file", "line"}


def test_version_prints_one_record_and_runs_nothing(sandbox):
    r = sandbox.run("--version")
    assert r.exit_status == 0
    assert r.stdout == b""
    assert_well_formed(r)
    assert r.messages == [("INFO", "tavrin-system-update")]
    assert r.attributes(r.records[0]) == {"version": "1.4.13"}
    assert r.calls == []


def test_disabled_agent_ends_the_run_before_anything_is_contacted(sandbox):
    sandbox.write(fixtures.AGENT_DISABLED_LOCK)
    sandbox.connection_recorder(ports=(443, 63396))
    r = sandbox.run()
    assert r.exit_status == 0
    assert r.stdout == b""
    assert_well_formed(r)
    assert r.messages == [
        ("INFO", "starting tavrin-system-update script"),
        ("WARN", "puppet has been disabled, exiting"),
    ]
    assert [r.attributes(rec) for rec in r.records] == [{}, {}]
    assert r.calls == []
    assert r.services["network"] == {"connections": []}
