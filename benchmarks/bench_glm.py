"""Timings of survey GLM fits beside a single-pass floor.

A logistic fit with 10 covariates on 1e6 rows (50 strata x 20 PSUs, random
weights), end to end from a built `Sample` to the fitted `GLM`, and the same
design with a Gaussian fit. The floor is one NumPy sum over every column the
fit reads (response, covariates, weight, stratum, PSU): the cost of touching
the data once. Everything runs on one core: BLAS, OpenMP and Polars threads
are pinned to 1 before NumPy and Polars are imported.

Run:  .venv/bin/python benchmarks/bench_glm.py [--sizes 1e6] [--covariates 10] [--repeat 3]
"""

from __future__ import annotations

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "POLARS_MAX_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402

from orvan import Design, Sample  # noqa: E402


def make_frame(n: int, p: int, seed: int = 0) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    eta = -0.3 + X @ rng.normal(scale=0.3, size=p)
    return pl.DataFrame(
        {
            "y": (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),
            "yc": eta + rng.normal(size=n),
            **{f"x{i}": X[:, i] for i in range(p)},
            "st": rng.integers(0, 50, n),
            "psu": rng.integers(0, 20, n),
            "w": rng.uniform(1, 5, n),
        }
    )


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


def report(label: str, t: float, f: float, iterations: int | None) -> None:
    it = f"{iterations} iterations" if iterations is not None else ""
    print(f"  {label:<30} {t * 1e3:9.1f} ms   floor {f * 1e3:7.1f} ms   ratio {t / f:6.1f}   {it}")


def run(n: int, p: int, repeat: int) -> None:
    frame = make_frame(n, p)
    t0 = time.perf_counter()
    sample = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    print(f"\nGLM, {n:,} rows, {p} covariates, 50 strata x 20 PSUs (Sample built in {time.perf_counter() - t0:.2f} s)")
    x = [f"x{i}" for i in range(p)]
    base = x + ["w", "st", "psu"]
    for label, y, family in (
        ("logistic (binomial, logit)", "y", "binomial"),
        ("linear (gaussian, identity)", "yc", "gaussian"),
    ):
        t = best(lambda y=y, family=family: sample.glm.fit(y, x=x, family=family), repeat)
        report(label, t, floor(frame, [y] + base, repeat), sample.glm.fit(y, x=x, family=family).stats.iterations)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6", help="row counts, comma-separated")
    parser.add_argument("--covariates", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for size in args.sizes.split(","):
        run(int(float(size)), args.covariates, args.repeat)


if __name__ == "__main__":
    main()
