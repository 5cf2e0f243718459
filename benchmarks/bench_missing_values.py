"""Timings of requests with drop_nulls=True on designs without PSUs.

A variable missing in about 30 % of the rows, on 1e7 rows by default: weights
alone, and 200 strata of rows. Each request (mean, total, total by 10
domains, proportion, median, one-way table, one-group t-test) is timed end
to end from a built `Sample`, best of ``--repeat`` runs after one warm-up,
beside the same request on the complete column (no row left out).

Run:  .venv/bin/python benchmarks/bench_missing_values.py [--sizes 1e7] [--repeat 2]
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable

import numpy as np
import polars as pl

from orvan import Design, Sample


def make_frame(n: int, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    y = rng.normal(50.0, 10.0, n)
    holes = rng.random(n) < 0.3
    return pl.DataFrame(
        {
            "st": rng.integers(0, 200, n).astype(np.int32),
            "w": rng.uniform(1.0, 5.0, n),
            "d": rng.integers(0, 10, n).astype(np.int32),
            "y_full": y,
            "y": pl.Series(y).set(pl.Series(holes), None),
            "c": pl.Series(rng.choice(["a", "b", "c"], n)).set(pl.Series(holes), None),
            "c_full": rng.choice(["a", "b", "c"], n),
        }
    )


def best(fn: Callable[[], object], repeat: int) -> float:
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


# each request reads the column names it needs from `v` ("y": numbers, "c": categories)
REQUESTS: list[tuple[str, Callable[[Sample, dict[str, str]], object]]] = [
    ("mean", lambda s, v: s.estimation.mean(v["y"], drop_nulls=True)),
    ("total", lambda s, v: s.estimation.total(v["y"], drop_nulls=True)),
    ("total by 10 domains", lambda s, v: s.estimation.total(v["y"], by="d", drop_nulls=True)),
    ("proportion", lambda s, v: s.estimation.prop(v["c"], drop_nulls=True)),
    ("median", lambda s, v: s.estimation.median(v["y"], drop_nulls=True)),
    ("one-way table", lambda s, v: s.categorical.tabulate(v["c"], drop_nulls=True)),
    ("one-group t-test", lambda s, v: s.categorical.ttest_one_group(v["y"], mean_h0=50, drop_nulls=True)),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1e7")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    for n in (int(float(s)) for s in args.sizes.split(",")):
        frame = make_frame(n)
        for label, design in (("weights alone", Design(wgt="w")), ("200 strata", Design(stratum="st", wgt="w"))):
            sample = Sample(frame, design)
            print(f"{n:,} rows, {label}: seconds with drop_nulls (30 % left out) / complete column")
            for name, fn in REQUESTS:
                t_holed = best(lambda fn=fn: fn(sample, {"y": "y", "c": "c"}), args.repeat)
                t_full = best(lambda fn=fn: fn(sample, {"y": "y_full", "c": "c_full"}), args.repeat)
                print(f"  {name:22s} {t_holed:8.3f}  {t_full:8.3f}")


if __name__ == "__main__":
    main()
