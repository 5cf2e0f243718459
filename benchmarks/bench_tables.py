"""Timings of sample.categorical.tabulate beside sample.estimation.prop on the same sample.

One-way tables of a five-level text variable and two-way tables with a
three-level text variable, on 1e6 rows (50 strata x 20 PSUs), end to end from
a built `Sample`. The one-way table estimates the same proportions as
`estimation.prop`; the ratio of the two timings is printed beside them.

Run:  .venv/bin/python benchmarks/bench_tables.py [--sizes 1e6] [--repeat 3]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import polars as pl

from orvan import Design, Sample


def make_frame(n: int, seed: int = 2) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame(
        {
            "st": rng.integers(0, 50, n),
            "psu": rng.integers(0, 20, n),
            "w": rng.uniform(1.0, 3.0, n),
            "a": rng.choice(list("uvxyz"), n),
            "c": rng.choice(list("pqr"), n),
        }
    )


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for size in args.sizes.split(","):
        n = int(float(size))
        s = Sample(make_frame(n), Design(stratum="st", psu="psu", wgt="w"))
        s.estimation.prop("a")  # design codes built once per sample
        s.categorical.tabulate("a")
        prop = best(lambda: s.estimation.prop("a"), args.repeat)
        one = best(lambda: s.categorical.tabulate("a"), args.repeat)
        two = best(lambda: s.categorical.tabulate("a", "c"), args.repeat)
        print(f"n = {n:,}")
        print(f"  estimation.prop('a')            {prop * 1e3:9.1f} ms")
        print(f"  categorical.tabulate('a')       {one * 1e3:9.1f} ms   x {one / prop:5.2f} of prop")
        print(f"  categorical.tabulate('a', 'c')  {two * 1e3:9.1f} ms   x {two / prop:5.2f} of prop")


if __name__ == "__main__":
    main()
