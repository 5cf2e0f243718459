"""GLMs of many terms on designs with PSUs and without, beside the clustered fit.

A Gaussian fit of ``y ~ x1 + x2 + Cat(a)`` (a of ``--levels`` levels: with the
intercept, levels + 2 coefficients; 98 levels give 100) over a synthetic
sample of 200 strata x 20 PSUs with survey-like weights, read through three
designs: clustered (strata and PSUs), strata alone and weights alone (every
row a unit of its own). Without PSUs the covariance maps each row's score
totals through the information and sums the products of the images per
stratum, O(n p^2) work where the clustered design does it per PSU.

Printed per design and thread count: the best time of ``--repeat`` fits, its
ratio to the clustered fit at the same thread count (target: at most 2 on one
thread for 100 coefficients at 1e6 rows), and the peak memory the fit adds.
Each thread count runs in a process of its own, with the compiled core, BLAS
and Polars pinned to it before anything is imported.

Run:  .venv/bin/python benchmarks/bench_glm_terms.py [--sizes 1e6] [--levels 98] [--repeat 2]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from bench_glm import _pin, _reset_peak, _rss  # this folder: the GLM benchmark's pinning and memory reads

DESIGNS = ("clustered", "strata", "weights")


def child(n: int, levels: int, repeat: int, threads: int) -> None:
    _pin(threads)
    import time

    import numpy as np
    import polars as pl

    from orvan import Design, Sample
    from orvan.core.terms import Cat

    rng = np.random.default_rng(1)
    shape = (274.0 / 166.0) ** 2
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 200, n, dtype=np.int32),
            "psu": rng.integers(0, 20, n, dtype=np.int32),
            "w": rng.gamma(shape, 274.0 / shape, n),
            "x1": rng.normal(size=n),
            "x2": rng.normal(size=n),
            "a": rng.integers(0, levels, n, dtype=np.int32),
        }
    )
    frame = frame.with_columns(
        y=2.0 * pl.col("x1") + pl.col("x2") + (pl.col("a") % 7).cast(pl.Float64) + pl.Series(rng.normal(size=n))
    )
    designs = {
        "clustered": Design(stratum="st", psu="psu", wgt="w"),
        "strata": Design(stratum="st", wgt="w"),
        "weights": Design(wgt="w"),
    }
    out = {}
    for name in DESIGNS:
        sample = Sample(frame, designs[name])
        sample.glm.fit("y", x=["x1"])  # the design index, built once per sample
        best, extra, p = float("inf"), 0, 0
        for _ in range(repeat):
            reset = _reset_peak()
            before, _ = _rss()
            t0 = time.perf_counter()
            m = sample.glm.fit("y", x=["x1", "x2", Cat("a")])
            best = min(best, time.perf_counter() - t0)
            _, peak = _rss()
            extra = max(extra, peak - before) if reset else -1
            p = len(m.coefs)
            del m
        out[name] = {"time": best, "extra": extra, "p": p}
    print(json.dumps(out))


def run(n: int, levels: int, repeat: int) -> None:
    cores = os.cpu_count() or 1
    try:
        load = " / ".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        load = "n/a"
    print(f"\n{n:,} rows, y ~ x1 + x2 + Cat(a) of {levels} levels; cores: {cores}, load average: {load}\n")
    print("| design | threads | coefficients | time (s) | x clustered | peak extra (MB) |")
    print("|---|---:|---:|---:|---:|---:|")
    for threads in dict.fromkeys((1, cores)):
        cmd = [sys.executable, __file__, "--child", str(n), str(levels), str(repeat), str(threads)]
        res = json.loads(
            subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1]
        )
        base = res["clustered"]["time"]
        for name in DESIGNS:
            r = res[name]
            mem = "-" if r["extra"] < 0 else f"{r['extra'] / 2**20:.0f}"
            print(f"| {name} | {threads} | {r['p']} | {r['time']:.2f} | {r['time'] / base:.2f} | {mem} |")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6", help="row counts, comma-separated")
    parser.add_argument("--levels", type=int, default=98, help="levels of the categorical term")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    for size in args.sizes.split(","):
        run(int(float(size)), args.levels, args.repeat)


if __name__ == "__main__":
    main()
