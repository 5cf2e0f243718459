"""Timings of sample.categorical.tabulate beside sample.estimation.prop over the same cells.

One-way tables of a five-level variable and two-way tables with a
three-level variable, of text and of integer columns, on 1e6 and 1e7 rows
(50 strata x 20 PSUs), end to end from a built `Sample`. The one-way table
estimates the proportions that `estimation.prop` of the variable estimates;
the two-way table those that `estimation.prop` of a column holding the
combined cell estimates. Printed per table:

- steady: the best of ``--repeat`` calls on a sample that has already made
  the table, and its ratio to the steady `prop` over the same cells;
- first: the first table on a fresh sample (its design codes and the
  variables' coding included), and its ratio to the steady table; beside it
  the first `prop` on a fresh sample, which codes its variable the same way
  (the coding is shared: after either request, both are steady).

Run:  .venv/bin/python benchmarks/bench_tables.py [--sizes 1e6,1e7] [--repeat 5]
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import polars as pl

from orvan import Design, Sample

DESIGN = Design(stratum="st", psu="psu", wgt="w")


def make_frame(n: int, seed: int = 2) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    a = rng.choice(list("uvxyz"), n)
    c = rng.choice(list("pqr"), n)
    ai = rng.integers(1, 6, n)
    ci = rng.integers(1, 4, n)
    return pl.DataFrame(
        {
            "st": rng.integers(0, 50, n),
            "psu": rng.integers(0, 20, n),
            "w": rng.uniform(1.0, 3.0, n),
            "a": a,
            "c": c,
            "ac": np.char.add(a, c),
            "ai": ai,
            "ci": ci,
            "aci": ai * 10 + ci,
        }
    )


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def first_call(frame: pl.DataFrame, fn, repeat: int) -> float:
    """The best over ``repeat`` fresh samples of the first call of ``fn``."""
    times = []
    for _ in range(repeat):
        s = Sample(frame, DESIGN)
        t0 = time.perf_counter()
        fn(s)
        times.append(time.perf_counter() - t0)
    return min(times)


CASES = [
    # (label, table variables, prop variable over the same cells)
    ("text one-way", ("a",), "a"),
    ("text two-way", ("a", "c"), "ac"),
    ("int one-way", ("ai",), "ai"),
    ("int two-way", ("ai", "ci"), "aci"),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6,1e7")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = os.environ.get("ORVAN_NUM_THREADS", "all cores")
    load = os.getloadavg()
    print(f"threads: {threads}, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    header = (
        f"{'rows':>11}  {'table':<13} {'prop ms':>8} {'steady ms':>10} {'x prop':>7} "
        f"{'first ms':>9} {'x steady':>9} {'prop first ms':>14}"
    )
    print(header)
    for size in args.sizes.split(","):
        n = int(float(size))
        frame = make_frame(n)
        s = Sample(frame, DESIGN)
        for label, cols, pvar in CASES:
            s.estimation.prop(pvar)
            s.categorical.tabulate(*cols)
            prop = best(lambda: s.estimation.prop(pvar), args.repeat)
            steady = best(lambda: s.categorical.tabulate(*cols), args.repeat)
            first = first_call(frame, lambda t: t.categorical.tabulate(*cols), max(2, args.repeat // 2))
            prop_first = first_call(frame, lambda t: t.estimation.prop(pvar), max(2, args.repeat // 2))
            print(
                f"{n:>11,}  {label:<13} {prop * 1e3:8.1f} {steady * 1e3:10.1f} {steady / prop:7.2f} "
                f"{first * 1e3:9.1f} {first / steady:9.2f} {prop_first * 1e3:14.1f}"
            )


if __name__ == "__main__":
    main()
