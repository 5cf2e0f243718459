"""CPU time of the plain `mean` and `total` on one thread, beside another build.

Each figure is the CPU time (user + system, ``time.process_time``) of a child
process's calls of one request on a built `Sample` (after one warm-up call),
on one thread (``ORVAN_NUM_THREADS=1``), per call. With ``--vs PYTHON`` the
same child runs under another interpreter (another build's environment, e.g.
``../old/.venv/bin/python``) in alternating runs, A B A B ..., and the script
prints the median of each and the median of the ratios A/B pair by pair, so a
drift of the machine's speed hits both sides alike.

The frame: 1e7 rows by default, 200 strata x 20 PSUs, weights of mean 274,
float64 values; read as the clustered design, strata alone, or weights alone.

Run:  .venv/bin/python benchmarks/bench_plain_requests.py [--rows 1e7] [--runs 5] [--calls 5]
      .venv/bin/python benchmarks/bench_plain_requests.py --vs ../old/.venv/bin/python
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

DESIGNS = ("clustered", "strata", "weights")
REQUESTS = ("mean", "total")


def child(design: str, request: str, rows: int, calls: int) -> None:
    import time
    import warnings

    import numpy as np
    import polars as pl

    from orvan import Design, Sample

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(1)
    shape = (274.0 / 166.0) ** 2
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 200, rows, dtype=np.int32),
            "psu": rng.integers(0, 20, rows, dtype=np.int32),
            "w": rng.gamma(shape, 274.0 / shape, rows),
            "y": rng.normal(50.0, 10.0, rows),
        }
    )
    des = {
        "clustered": Design(stratum="st", psu="psu", wgt="w"),
        "strata": Design(stratum="st", wgt="w"),
        "weights": Design(wgt="w"),
    }[design]
    sample = Sample(frame, des)
    call = getattr(sample.estimation, request)
    call("y")
    t0 = time.process_time()
    for _ in range(calls):
        call("y")
    print(json.dumps({"cpu": (time.process_time() - t0) / calls}))


def run_child(python: str, design: str, request: str, rows: int, calls: int) -> float:
    env = dict(os.environ, ORVAN_NUM_THREADS="1")
    cmd = [python, os.path.abspath(__file__), "--child", design, request, str(rows), str(calls)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return float(json.loads(out.stdout.strip().splitlines()[-1])["cpu"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="1e7")
    parser.add_argument("--runs", type=int, default=5, help="runs of each side")
    parser.add_argument("--calls", type=int, default=5, help="timed calls per run")
    parser.add_argument("--vs", default=None, help="the interpreter of another build")
    parser.add_argument("--designs", default=",".join(DESIGNS))
    parser.add_argument("--requests", default=",".join(REQUESTS))
    parser.add_argument("--child", nargs=4, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        design, request, rows, calls = args.child
        child(design, request, int(rows), int(calls))
        return
    rows = int(float(args.rows))
    print(f"{rows:,} rows, one thread: CPU seconds per call, median of {args.runs} runs")
    head = f"{'design':10s} {'request':8s} {'this':>8s}"
    print(head + (f" {'other':>8s} {'ratio':>6s}" if args.vs else ""))
    for design in args.designs.split(","):
        for request in args.requests.split(","):
            mine, other, ratios = [], [], []
            for _ in range(args.runs):
                a = run_child(sys.executable, design, request, rows, args.calls)
                mine.append(a)
                if args.vs:
                    b = run_child(args.vs, design, request, rows, args.calls)
                    other.append(b)
                    ratios.append(a / b)
            line = f"{design:10s} {request:8s} {statistics.median(mine):8.4f}"
            if args.vs:
                line += f" {statistics.median(other):8.4f} {statistics.median(ratios):6.3f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
