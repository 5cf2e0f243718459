"""Timings of Rao-Sampford selection at high sampling fractions.

Sizes drawn uniformly from [1, 2]; for every (n, N) the script prints the
median time of one `sample.sampling.pps_rs(n)` call from a built `Sample`,
and the mean number of Poisson attempts per sample of the engine's draw.

Run:  .venv/bin/python benchmarks/bench_pps_rs.py [--repeat 5]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import polars as pl

import orvan.engine.sampling.pps as pps
from orvan import Design, Sample

CASES = [(60, 100), (35, 50), (90, 100), (1_000, 2_000), (10_000, 20_000)]


def attempts(n: int, N: int, reps: int = 50) -> float:
    """Mean attempts per sample, counted through the generator the draw uses."""
    mos = np.random.default_rng(0).uniform(1, 2, N)
    pi = n * mos / mos.sum()
    calls = 0

    class Counting:
        def __init__(self, g: np.random.Generator) -> None:
            self.g = g

        def random(self, size=None):
            nonlocal calls
            if size is not None:
                calls += 1
            return self.g.random(size)

    g = Counting(np.random.default_rng(1))
    for _ in range(reps):
        pps._sampford_draw(pi, n, g)  # type: ignore[arg-type]
    return calls / reps


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    print(f"{'n':>7} {'N':>7} {'median s':>10} {'attempts':>9}")
    for n, N in CASES:
        frame = pl.DataFrame({"m": np.random.default_rng(0).uniform(1, 2, N)})
        times = []
        for r in range(args.repeat):
            s = Sample(frame, Design(mos="m"))
            t0 = time.perf_counter()
            s.sampling.pps_rs(n, rstate=r)
            times.append(time.perf_counter() - t0)
            assert s.data.height == n
        print(f"{n:>7} {N:>7} {np.median(times):>10.4f} {attempts(n, N):>9.1f}")


if __name__ == "__main__":
    main()
