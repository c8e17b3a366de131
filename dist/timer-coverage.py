#!/usr/bin/env python3
"""How often a node's timer misses a service window: a simulation of the timer's runs.

    dist/timer-coverage.py [--windows N] [--seed S]

The model is how systemd schedules an OnCalendar= timer:
  - the next elapse is the first calendar point after the previous trigger (not after the previous
    calendar point), so a trigger that a delay pushed past the next point skips that point;
  - RandomizedDelaySec=R adds a delay drawn afresh, uniformly from [0, R), to every elapse;
  - AccuracySec=A lets the event loop wake up to A later (a per-boot point inside that span;
    drawn uniformly here).
A window of W minutes starting at a random time is hit when a run starts inside it. Prints, for
each timer set-up, the share of windows missed, how many runs a window sees, the largest gap
between two runs, the share of calendar points skipped and the runs (= GET /api/window/now) per
node and hour. Not a test: it shows the arithmetic behind dist/tavrin-system-update.timer.
"""

import argparse
import bisect
import random

SETUPS = [
    # name, calendar period P, RandomizedDelaySec R, AccuracySec A (minutes)
    ("before: hourly, 45min delay", 60, 45, 1),
    ("every 30min, 30min delay (R+A > P)", 30, 30, 1),
    ("chosen: *:0/20, 15min delay, 1min accuracy", 20, 15, 1),
    ("chosen, systemd without RandomizedDelaySec", 20, 0, 1),
]
WINDOW = 60.0
HORIZON = 60.0 * 24 * 365  # a year of runs, in minutes


def runs(period, delay, accuracy, rng):
    """Trigger times (minutes) of one node over the horizon, and how many calendar points the
    delays made it skip."""
    out, skipped, last = [], 0, -1.0
    while True:
        point = (int(last // period) + 1) * period  # first calendar point after the last trigger
        if out:
            skipped += int(point // period) - int(previous_point // period) - 1
        t = point + rng.uniform(0, delay) + rng.uniform(0, accuracy)
        if t > HORIZON:
            return out, skipped
        out.append(t)
        last, previous_point = t, point


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--windows", type=int, default=200_000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    print(f"{'timer':44} {'missed':>8} {'1 run':>7} {'2+ runs':>8} {'max gap':>8} "
          f"{'skipped':>8} {'runs/h':>7}")
    for name, period, delay, accuracy in SETUPS:
        times, skipped = runs(period, delay, accuracy, rng)
        gaps = [b - a for a, b in zip(times, times[1:])]
        missed = one = 0
        for _ in range(args.windows):
            w = rng.uniform(WINDOW, HORIZON - 2 * WINDOW)
            n = bisect.bisect_left(times, w + WINDOW) - bisect.bisect_left(times, w)
            missed += n == 0
            one += n == 1
        share = lambda n: f"{100.0 * n / args.windows:.2f}%"
        print(f"{name:44} {share(missed):>8} {share(one):>7} "
              f"{share(args.windows - missed - one):>8} {max(gaps):>6.1f}m "
              f"{100.0 * skipped / (HORIZON / period):>7.2f}% {60.0 * len(times) / HORIZON:>7.2f}")


if __name__ == "__main__":
    main()
