"""The soak's command line (scripts/soak):

    soak.py short                          a fixed seed, a few minutes
    soak.py long [--runs N] [--seed S]     a fresh seed unless one is given
    soak.py one SEED INDEX                 repeats one run and shows what it did

Every run is a fresh node sandbox. Each broken promise is printed with the run's seed and index,
what was drawn, the invariant and the command that repeats that run; the exit status is 1 when any
run broke one or the sandbox itself failed.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from pathlib import Path

from sandbox import Sandbox, SandboxError, program_path

from e2e import node as node_module
from soak import invariants, scenario

SHORT_SEED = 245  # its 96 runs meet every class of fault the soak draws
SHORT_RUNS = 96
LONG_RUNS = 300
JOBS = 3  # sandboxes at once: the runs mostly wait, but the machine is shared


@dataclass
class Report:
    d: scenario.Draw
    violations: list = field(default_factory=list)
    error: str | None = None  # the sandbox itself failed
    duration: float = 0.0
    workdir: Path | None = None
    result: object = None


def repeat_command(seed, index):
    return f"scripts/soak one {seed} {index}"


def run_one(seed, index, certs, root, keep=False):
    d = scenario.draw(seed, index)
    work = Path(root) / f"run-{seed}-{index}"
    work.mkdir(parents=True)
    sandbox = Sandbox(work / "sandbox")
    node = node_module.Node(sandbox, certs, work)
    scenario.arrange(node, d)
    sandbox.timeout = scenario.worst_bound(d) + 5.0
    # What the program leaves behind shows unless it ends within a second; a launched reboot
    # (allowed to stay) ends at once.
    sandbox.settle_timeout = 1.0
    report = Report(d, workdir=work)
    started = time.monotonic()
    try:
        result = node.run(*scenario.args_of(d))
    except SandboxError as e:
        if "ran longer than" in str(e):
            report.violations = invariants.timed_out(d, e)
        else:
            report.error = str(e)
    else:
        report.result = result
        report.duration = result.duration
        report.violations = invariants.check(d, sandbox, result)
    if report.duration == 0.0:
        report.duration = time.monotonic() - started
    if not keep and not report.violations and report.error is None:
        shutil.rmtree(work, ignore_errors=True)
        report.workdir = None
    return report


def describe(report):
    d = report.d
    lines = [f"    drawn: {d.text()}"]
    for invariant, detail in report.violations:
        lines.append(f"    broken [{invariant}]: {detail}")
    if report.error is not None:
        lines.append("    sandbox failure: " + report.error.strip().replace("\n", "\n      "))
    if report.workdir is not None:
        lines.append(f"    files: {report.workdir}")
    lines.append(f"    repeat: {repeat_command(d.seed, d.index)}")
    return "\n".join(lines)


def soak(seed, runs, jobs, label):
    if os.geteuid() != 0:
        sys.exit("soak: the node sandbox needs root")
    program = program_path()
    if not program.is_file():
        sys.exit(f"soak: {program} does not exist: build it or set TAVRIN_BUILD_DIR")
    print(f"soak {label}: seed {seed}, {runs} runs, {jobs} at once, program {program}",
          flush=True)
    root = Path(tempfile.mkdtemp(prefix=f"tavrin-soak-{seed}-"))
    certs = node_module.make_certs(root / "certs")
    started = time.monotonic()
    reports = []
    pool = ThreadPoolExecutor(max_workers=jobs)
    futures = [pool.submit(run_one, seed, i, certs, root) for i in range(runs)]
    try:
        for done, future in enumerate(as_completed(futures), start=1):
            report = future.result()
            reports.append(report)
            d = report.d
            if report.violations:
                names = sorted({v for v, _ in report.violations})
                print(f"VIOLATION seed {d.seed} index {d.index}: {', '.join(names)}")
                print(describe(report), flush=True)
            elif report.error is not None:
                print(f"SANDBOX FAILURE seed {d.seed} index {d.index}")
                print(describe(report), flush=True)
            if done % 25 == 0 or done == runs:
                print(f"soak: {done}/{runs} runs, {time.monotonic() - started:.0f} s",
                      flush=True)
    except KeyboardInterrupt:
        print("soak: interrupted; the runs under way finish, the rest are left out", flush=True)
        pool.shutdown(wait=True, cancel_futures=True)
        seen = {r.d.index for r in reports}
        reports += [f.result() for f in futures if f.done() and not f.cancelled()
                    and f.result().d.index not in seen]
    pool.shutdown()
    return summarize(seed, reports, time.monotonic() - started, root)


def summarize(seed, reports, elapsed, root):
    broken = [r for r in reports if r.violations]
    failed = [r for r in reports if r.error is not None]
    print(f"soak: seed {seed}: {len(reports)} runs in {elapsed:.0f} s, "
          f"{len(broken)} with violations, {len(failed)} sandbox failures")
    by_invariant = {}
    for r in sorted(broken, key=lambda r: r.d.index):
        for invariant in dict(r.violations):
            by_invariant.setdefault(invariant, []).append(r.d.index)
    order = {name: i for i, name in enumerate(invariants.INVARIANTS)}
    for invariant in sorted(by_invariant, key=lambda n: (order.get(n.split(":")[0], 99), n)):
        indices = by_invariant[invariant]
        print(f"  {invariant}: {len(indices)} runs (index {', '.join(map(str, indices[:12]))}"
              f"{', ...' if len(indices) > 12 else ''}), e.g. {repeat_command(seed, indices[0])}")
    if broken or failed:
        print(f"soak: the failing runs' files are under {root}")
        return 1
    shutil.rmtree(root, ignore_errors=True)
    return 0


def one(seed, index):
    """Repeats one run and shows it whole."""
    if os.geteuid() != 0:
        sys.exit("soak: the node sandbox needs root")
    print(f"soak one: seed {seed} index {index}, program {program_path()}", flush=True)
    root = Path(tempfile.mkdtemp(prefix=f"tavrin-soak-{seed}-{index}-"))
    certs = node_module.make_certs(root / "certs")
    report = run_one(seed, index, certs, root, keep=True)
    r = report.result
    print(f"drawn: {report.d.text()}")
    print(f"arguments: {scenario.args_of(report.d)}")
    if r is not None:
        print(f"exit status {r.exit_status}, {r.duration:.1f} s")
        print("calls:\n" + "".join(f"  {line}\n" for line in r.call_lines), end="")
        print("records:\n" + "".join(f"  {level} {msg}\n" for level, msg in r.messages), end="")
        print(f"left running: {r.left_running}")
        print("state: " + json.dumps(r.state, indent=1))
    print(describe(report))
    status = "broken" if report.violations else ("sandbox failure" if report.error else "kept")
    print(f"soak one: {len(report.violations)} violations; {status}")
    return 1 if report.violations or report.error else 0


def default_termination_signals():
    """A signal this process was started with ignored (nohup, a background job of a script) would
    stay ignored in every sandboxed program, whose runs then meet no such signal: the soak's
    children start with the default action of each."""
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL if sig != signal.SIGINT else
                          signal.default_int_handler)


def main(argv):
    default_termination_signals()
    parser = argparse.ArgumentParser(prog="scripts/soak", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    short = sub.add_parser("short", help=f"seed {SHORT_SEED}, {SHORT_RUNS} runs")
    short.add_argument("--jobs", type=int, default=JOBS)
    long = sub.add_parser("long", help="many runs, a fresh seed unless given")
    long.add_argument("--runs", type=int, default=LONG_RUNS)
    long.add_argument("--seed", type=int)
    long.add_argument("--jobs", type=int, default=JOBS)
    rep = sub.add_parser("one", help="repeat one run")
    rep.add_argument("seed", type=int)
    rep.add_argument("index", type=int)
    args = parser.parse_args(argv)
    if args.mode == "one":
        return one(args.seed, args.index)
    if args.mode == "short":
        return soak(SHORT_SEED, SHORT_RUNS, args.jobs, "short")
    seed = args.seed if args.seed is not None else secrets.randbelow(10**9)
    return soak(seed, args.runs, args.jobs, "long")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
