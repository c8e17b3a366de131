"""A seeded, randomized soak of whole update runs in the node sandbox.

Each run draws a node (distribution, window, package tool and agent answers, kernel, flags,
exporter, log-stream trouble, an agent run in progress, termination signals) from a random
generator seeded by (seed, index), runs the program once against the dev services and checks the
promises of README.md against what the fakes, the services and the last-run state saw. Run it
through scripts/soak; `scripts/soak one SEED INDEX` repeats one run exactly.
"""
