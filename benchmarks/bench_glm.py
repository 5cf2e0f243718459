"""Timings and memory of survey GLM fits beside a single pass over their columns.

A logistic and a Gaussian fit with 10 covariates (50 strata x 20 PSUs, random
weights), end to end from a built `Sample` to the fitted `GLM`. The floor is
one NumPy sum over every column the fit is given (response, covariates,
weight, stratum, PSU), taken in the same run: the cost of touching the data
once. Beside it, "pass" is one NumPy sum over exactly the columns each IRLS
pass reads (response, the intercept's column of ones, covariates, weight; the
design's unit codes are read once, by the last pass), for the comparison of
one iteration with one pass over its own data.
Each thread count runs in a process of its own, with the compiled core, BLAS
and Polars pinned to it before anything is imported.

Printed per fit: the time per IRLS iteration over the floor (target at most 5
on one thread), the speed-up of all cores over one (target at least 3), and
the peak memory the fit adds over the model matrix n x (p + 1) doubles
(target at most 2).

Run:  .venv/bin/python benchmarks/bench_glm.py [--sizes 1e7] [--covariates 10] [--repeat 3]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys


def _pin(threads: int) -> None:
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    os.environ["POLARS_MAX_THREADS"] = str(threads)
    os.environ["ORVAN_NUM_THREADS"] = str(threads)


def _rss() -> tuple[int, int]:
    """(current, peak) resident memory of this process in bytes."""
    cur = peak = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                cur = int(line.split()[1]) * 1024
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1]) * 1024
    return cur, peak


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def covariates(rng, n: int, p: int):  # numpy is imported after the threads are pinned
    """p standard normal covariates x0, x1, ... and the linear predictor
    -0.3 + x'beta, beta drawn first (normal, spread 0.3)."""
    import numpy as np

    beta = rng.normal(scale=0.3, size=p)
    cols = {}
    eta = np.full(n, -0.3)
    for i in range(p):
        c = rng.normal(size=n)
        eta += beta[i] * c
        cols[f"x{i}"] = c
    return cols, eta


def child(n: int, p: int, repeat: int, threads: int) -> None:
    _pin(threads)
    import time

    import numpy as np
    import polars as pl

    from orvan import Design, Sample

    rng = np.random.default_rng(0)
    cols, eta = covariates(rng, n, p)
    frame = pl.DataFrame(
        {
            "y": (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),
            "yc": eta + rng.normal(size=n),
            **cols,
            "st": rng.integers(0, 50, n),
            "psu": rng.integers(0, 20, n),
            "w": rng.uniform(1, 5, n),
        }
    )
    del cols, eta
    sample = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    x = [f"x{i}" for i in range(p)]
    sample.glm.fit("yc", x=x)  # the design index, built once per sample
    out = {}
    for label, y, family in (("logistic", "y", "binomial"), ("gaussian", "yc", "gaussian")):
        floor = _floor([frame.get_column(c).to_numpy() for c in [y, *x, "w", "st", "psu"]], repeat, time)
        pass_floor = _floor([frame.get_column(c).to_numpy() for c in [y, *x, "w"]] + [np.ones(n)], repeat, time)
        best = float("inf")
        iterations = 0
        extra = 0
        for _ in range(repeat):
            reset = _reset_peak()
            before, _ = _rss()
            t0 = time.perf_counter()
            m = sample.glm.fit(y, x=x, family=family)
            best = min(best, time.perf_counter() - t0)
            _, peak = _rss()
            extra = max(extra, peak - before) if reset else -1
            iterations = m.stats.iterations or 1
        out[label] = {"time": best, "floor": floor, "pass": pass_floor, "iterations": iterations, "extra": extra}
    print(json.dumps(out))


def _floor(arrays, repeat, time) -> float:
    """The least time of one NumPy sum over each of the arrays."""
    return min(_timed(lambda: [a.sum() for a in arrays], time) for _ in range(repeat))


def _timed(fn, time) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def run(n: int, p: int, repeat: int) -> None:
    cores = os.cpu_count() or 1
    results = {}
    for threads in (1, cores):
        proc = subprocess.run(
            [sys.executable, __file__, "--child", str(n), str(p), str(repeat), str(threads)],
            capture_output=True,
            text=True,
            check=True,
        )
        results[threads] = json.loads(proc.stdout.strip().splitlines()[-1])
    matrix = n * (p + 1) * 8
    print(f"\nGLM, {n:,} rows, {p} covariates, 50 strata x 20 PSUs; model matrix {matrix / 2**20:,.0f} MiB")
    print(
        f"  {'fit':<10}{'threads':>8}{'fit ms':>10}{'iter':>6}{'ms/iter':>9}{'floor ms':>10}"
        f"{'iter/floor':>11}{'pass ms':>9}{'iter/pass':>10}{'extra MiB':>11}{'extra/matrix':>13}"
    )
    for label in ("logistic", "gaussian"):
        for threads, res in results.items():
            r = res[label]
            per_iter = r["time"] / r["iterations"]
            extra = r["extra"]
            extra_txt = f"{extra / 2**20:11,.0f}{extra / matrix:13.2f}" if extra >= 0 else f"{'n/a':>11}{'n/a':>13}"
            print(
                f"  {label:<10}{threads:>8}{r['time'] * 1e3:10.1f}{r['iterations']:>6}{per_iter * 1e3:9.1f}"
                f"{r['floor'] * 1e3:10.1f}{per_iter / r['floor']:11.2f}{r['pass'] * 1e3:9.1f}{per_iter / r['pass']:10.2f}"
                f"{extra_txt}"
            )
        one, all_ = results[1][label]["time"], results[cores][label]["time"]
        print(f"  {label:<10}all {cores} cores {one / all_:.2f}x faster than one (target >= 3)")
    print("  targets: iter/floor <= 5 on one thread; extra/matrix <= 2")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        n, p, repeat, threads = (int(v) for v in sys.argv[2:6])
        child(n, p, repeat, threads)
        return
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--sizes", default="1e7", help="row counts, comma-separated")
    parser.add_argument("--covariates", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for size in args.sizes.split(","):
        run(int(float(size)), args.covariates, args.repeat)


if __name__ == "__main__":
    main()
