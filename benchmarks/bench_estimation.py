"""Timings of sample.estimation requests beside a single-pass floor.

Taylor: mean, proportion and ratio by 10 and by 500 domains on 1e6 and 1e7
rows (200 strata x 20 PSUs), end to end from a built `Sample` to the
`Estimate`. Replicate weights: the mean by 10 domains with 80 replicate
columns on 1e6 rows; and the mean (whole sample and by 10 domains) of
bootstrap designs with 500, 2,000 and 4,000 replicate columns on 306 and
1e5 rows, where a request's cost should grow with its replicates, not with
their square. The floor of each request is one NumPy sum over every
input column it reads (values, weight, design codes, domains, replicates):
the cost of touching the data once.

Run:  .venv/bin/python benchmarks/bench_estimation.py [--sizes 1e6,1e7] [--domains 10,500] [--repeat 3]
          [--many-reps 500,2000,4000] [--many-rep-rows 306,1e5]
(4,000 replicates on 1e5 rows hold 3.2 GB of weights.)
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import polars as pl

from orvan import Design, EstMethod, RepWeights, Sample


def make_frame(n: int, n_reps: int = 0, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    st = rng.integers(0, 200, n)
    cols = {
        "st": st,
        "psu": rng.integers(0, 20, n),
        "w": rng.uniform(1.0, 5.0, n),
        "y": rng.normal(50.0, 10.0, n),
        "x": rng.uniform(10.0, 30.0, n),
        "cat": rng.integers(0, 2, n),
        "d10": rng.integers(0, 10, n),
        "d500": rng.integers(0, 500, n),
    }
    for r in range(1, n_reps + 1):
        cols[f"rw{r}"] = cols["w"] * rng.uniform(0.0, 2.0, n)
    return pl.DataFrame(cols)


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def floor(frame: pl.DataFrame, cols: list[str], repeat: int) -> float:
    arrays = [frame.get_column(c).to_numpy() for c in cols]
    return best(lambda: [a.sum() for a in arrays], repeat)


def report(label: str, t: float, f: float) -> None:
    print(f"  {label:<34} {t * 1e3:10.1f} ms   floor {f * 1e3:8.1f} ms   ratio {t / f:7.1f}")


def run_taylor(n: int, repeat: int, domains: list[str]) -> None:
    frame = make_frame(n)
    t0 = time.perf_counter()
    sample = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    print(f"\nTaylor, {n:,} rows, 200 strata x 20 PSUs (Sample built in {time.perf_counter() - t0:.2f} s)")
    for dom in domains:
        g = dom[1:]
        base = ["w", "st", "psu", dom]
        cases = [
            (f"mean by {g} domains", lambda d=dom: sample.estimation.mean("y", by=d), ["y"]),
            (f"prop by {g} domains", lambda d=dom: sample.estimation.prop("cat", by=d), ["cat"]),
            (f"ratio by {g} domains", lambda d=dom: sample.estimation.ratio("y", "x", by=d), ["y", "x"]),
        ]
        for label, fn, cols in cases:
            report(label, best(fn, repeat), floor(frame, cols + base, repeat))


def run_replicate(n: int, n_reps: int, repeat: int) -> None:
    frame = make_frame(n, n_reps)
    rep = RepWeights(EstMethod.BRR, "rw", n_reps)
    t0 = time.perf_counter()
    sample = Sample(frame, Design(wgt="w", rep_wgts=rep))
    print(
        f"\nReplicate (BRR), {n:,} rows, {n_reps} replicate columns (Sample built in {time.perf_counter() - t0:.2f} s)"
    )
    cols = ["y", "w", "d10"] + rep.columns
    report(
        "mean by 10 domains", best(lambda: sample.estimation.mean("y", by="d10"), repeat), floor(frame, cols, repeat)
    )
    report(
        "mean, whole sample",
        best(lambda: sample.estimation.mean("y"), repeat),
        floor(frame, ["y", "w"] + rep.columns, repeat),
    )


def make_bootstrap_frame(n: int, n_reps: int, seed: int = 1) -> pl.DataFrame:
    """Weight, value, 10 domains and ``n_reps`` bootstrap replicate columns (w x Poisson(1) draws)."""
    rng = np.random.default_rng(seed)
    w = rng.uniform(1.0, 5.0, n)
    series = [
        pl.Series("w", w),
        pl.Series("y", rng.normal(50.0, 10.0, n)),
        pl.Series("d10", rng.integers(0, 10, n)),
    ]
    series += [pl.Series(f"bs{r}", w * rng.poisson(1.0, n)) for r in range(1, n_reps + 1)]
    return pl.DataFrame(series)


def run_many_replicates(n: int, n_reps: int, repeat: int) -> None:
    frame = make_bootstrap_frame(n, n_reps)
    rep = RepWeights(EstMethod.BOOTSTRAP, "bs", n_reps)
    t0 = time.perf_counter()
    sample = Sample(frame, Design(wgt="w", rep_wgts=rep))
    built = time.perf_counter() - t0
    print(f"\nReplicate (bootstrap), {n:,} rows, {n_reps:,} replicate columns (Sample built in {built:.2f} s)")
    cols = ["y", "w"] + rep.columns
    report("mean, whole sample", best(lambda: sample.estimation.mean("y"), repeat), floor(frame, cols, repeat))
    report(
        "mean by 10 domains",
        best(lambda: sample.estimation.mean("y", by="d10"), repeat),
        floor(frame, [*cols, "d10"], repeat),
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="Taylor row counts, comma-separated ('' skips)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rep-rows", default="1e6", help="rows of the 80-replicate design ('' skips)")
    parser.add_argument("--domains", default="10,500", help="numbers of domains: 10 and/or 500")
    parser.add_argument("--many-reps", default="500,2000,4000", help="bootstrap replicate counts ('' skips)")
    parser.add_argument("--many-rep-rows", default="306,1e5", help="row counts of the bootstrap designs")
    args = parser.parse_args()
    for size in args.sizes.split(",") if args.sizes else []:
        run_taylor(int(float(size)), args.repeat, [f"d{g}" for g in args.domains.split(",")])
    if args.rep_rows:
        run_replicate(int(float(args.rep_rows)), 80, args.repeat)
    for rows in args.many_rep_rows.split(",") if args.many_reps else []:
        for n_reps in args.many_reps.split(","):
            run_many_replicates(int(float(rows)), int(n_reps), args.repeat)


if __name__ == "__main__":
    main()
