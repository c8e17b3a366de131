#!/usr/bin/python3
"""One whole update run of a simulated node in the node sandbox, against the dev services.

    demo.py [--distro debian|ubuntu|sles|rhel|centos] [--window open|closed]

The node has a newer kernel installed, so an open window ends in a (sandboxed) reboot. Prints the
run's records and its standard output, then what each outside party saw, and exits non-zero when
the run did not go as the scenario expects.
"""

import argparse
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from e2e import node as nodes  # noqa: E402
from sandbox import Sandbox, fixtures  # noqa: E402
from sandbox.sandbox import program_argv, program_path  # noqa: E402

UPGRADE = {
    "debian": ("apt-get", ["--with-new-pkgs", "upgrade", "-y", "-o",
                           "Dpkg::Options::=--force-confdef", "-o",
                           "Dpkg::Options::=--force-confold"]),
    "ubuntu": ("apt-get", ["--with-new-pkgs", "upgrade", "-y", "-o",
                           "Dpkg::Options::=--force-confdef", "-o",
                           "Dpkg::Options::=--force-confold"]),
    "sles": ("zypper", ["update", "-y"]),
    "rhel": ("yum", ["update", "-y"]),
    "centos": ("yum", ["update", "-y"]),
}
NEW_KERNEL = "6.1.0-20-amd64"
LEVEL_COLOURS = {"DEBUG": "2", "INFO": "32", "WARN": "33", "ERROR": "31"}


def colour(code, text):
    return f"\033[{code}m{text}\033[0m" if sys.stdout.isatty() else text


def show_records(records):
    for rec in records:
        attrs = {k: v for k, v in rec.items() if k not in ("time", "level", "source", "msg")}
        extra = "  " + json.dumps(attrs) if attrs else ""
        level = colour(LEVEL_COLOURS.get(rec["level"], "0"), f"{rec['level']:<5}")
        print(f"  {rec['time'][11:23]:<12} {level} {rec['msg']}{extra}")


class Tail:
    """The complete lines added to a file since the last call."""

    def __init__(self, path):
        self.path, self.offset, self.partial = path, 0, b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.partial + data
        *complete, self.partial = data.split(b"\n")
        return [line.decode(errors="replace") for line in complete]


def show_line(stream, line):
    if stream == "stdout":
        print("  | " + line, flush=True)
        return
    try:
        show_records([json.loads(line)])
    except ValueError:
        print("  ! " + line)
    sys.stdout.flush()


def run_showing_output(node, rundir):
    """Runs the node once and prints the program's records and output while it runs."""
    result = {}
    runner = threading.Thread(target=lambda: result.update(r=node.run()))
    runner.start()
    tails = {"stderr": Tail(rundir / "stderr"), "stdout": Tail(rundir / "stdout")}
    while True:
        alive = runner.is_alive()
        for stream, tail in tails.items():
            for line in tail.lines():
                show_line(stream, line)
        if not alive:
            break
        time.sleep(0.05)
    runner.join()
    if "r" not in result:
        raise SystemExit("the sandboxed run failed to start")
    return result["r"]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--distro", choices=sorted(UPGRADE), default="debian")
    parser.add_argument("--window", choices=["open", "closed"], default="open")
    args = parser.parse_args(argv)

    work = Path(tempfile.mkdtemp(prefix="tavrin-demo-"))
    sandbox = Sandbox(work / "sandbox")
    sandbox.os_release = fixtures.os_release(id=args.distro)
    print(f"== making test certificates in {work / 'certs'}")
    node = nodes.Node(sandbox, nodes.make_certs(work / "certs"), work)
    if args.window == "closed":
        node.window = nodes.CLOSED_WINDOW
    sandbox.write(f"/boot/vmlinuz-{NEW_KERNEL}")
    tool, upgrade = UPGRADE[args.distro]
    sandbox.fake(tool).on(upgrade, output=[
        ("stdout", "Reading package lists...\n", 0.1),
        ("stdout", "The following packages will be upgraded:\n  linux-image-amd64 openssl\n", 0.2),
        ("stdout", "2 upgraded, 0 newly installed, 0 to remove.\n", 0.2)])
    sandbox.fake("puppet").on(prefix=["agent", "-t"], stdout="Notice: Applied catalog (noop)\n")

    print(f"== update run of a {args.distro} node, service window {args.window}, "
          f"running kernel {nodes.KERNEL}, installed {NEW_KERNEL}")
    print("-- as it happens: log records, and '|' for the program's standard output")
    r = run_showing_output(node, work / "sandbox" / "run1")

    print("\n-- what the outside parties saw")
    for q in nodes.requests(r):
        print(f"  management service: {q['method']} {q['raw_path']} (client {q['client_cn']})")
    for cert, line, pipe in nodes.streamed_lines(r):
        print(f"  log-stream server: {pipe}: {line!r} (corlith-cert {cert[0] if cert else None})")
    for q in r.services.get("exporter", {}).get("requests", []):
        print(f"  security exporter: GET {q['path']}")
    for call in r.calls:
        if call.name in ("puppet", "reboot") or call.name == tool:
            print(f"  command: {call.line}")
    print(f"  exit status: {r.exit_status}")

    print("\n-- what the operator sees: tavrin-system-update-status on the last-run state")
    state_file = sandbox.state_dir / "last-run.json"
    shown = subprocess.run(program_argv(program_path().parent / "tavrin-system-update-status",
                                        "--state", str(state_file)), capture_output=True, text=True)
    for line in (shown.stdout + shown.stderr).splitlines():
        print("  " + line)
    print(f"  (exit status {shown.returncode})")

    problems = check(args, r, tool)
    want = "window-closed" if args.window == "closed" else "updated-rebooting"
    if r.state is None or r.state["outcome"] != want:
        problems.append(f"last-run state {r.state and r.state['outcome']}, expected {want}")
    if shown.returncode != 0:
        problems.append(f"the status command exited {shown.returncode}, expected 0 (OK)")
    if problems:
        print("\n== the run did not go as expected:")
        for p in problems:
            print("  - " + p)
        return 1
    print("\n== the run went as expected")
    return 0


def check(args, r, tool):
    problems = []
    messages = [m for _, m in r.messages]
    if r.exit_status != 0:
        problems.append(f"exit status {r.exit_status}, expected 0")
    if args.window == "closed":
        if messages != ["starting tavrin-system-update script",
                        "exiting, service window is inactive"]:
            problems.append(f"records {messages}")
        if r.calls:
            problems.append("commands ran although the window is closed")
        return problems
    expected_tail = ["service window is closed now for this respective node",
                     "successfully enabled puppet", "ending tavrin-system-update script",
                     "looks like newer kernel is installed, so going ahead with reboot now",
                     "successfully enabled puppet", "ending tavrin-system-update script"]
    if messages[-len(expected_tail):] != expected_tail:
        problems.append(f"the run ended with {messages[-3:]}")
    if [c.args for c in r.calls_to("reboot")] != [["--force"]]:
        problems.append("no sandboxed reboot was launched")
    if not r.calls_to(tool):
        problems.append(f"{tool} was not called")
    puts = nodes.requests(r, "PUT")
    if len(puts) != 1 or "/window/close/" not in puts[0]["raw_path"]:
        problems.append("the window was not closed")
    if not nodes.streamed_lines(r):
        problems.append("the log-stream server received nothing")
    return problems


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
