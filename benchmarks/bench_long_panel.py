"""Time to show a long result: the panel of a mean by many domains, and of a
one-way table of many levels, as print and a notebook show them.

A panel longer than a screen shows its first and last rows and a line
saying how many it leaves out, so its cost should not grow with the number
of domains (the request itself is timed apart).

The output is a Markdown table.

Run:  .venv/bin/python benchmarks/bench_long_panel.py [--domains 1000,10000] [--repeat 3]
(the table is timed up to 2,000 levels)
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import polars as pl

from orvan import Design, Sample
from orvan.ui.notebook import shown_text

# the most levels of the one-way table timed
_TABLE_LEVELS = 2000


def _best(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--domains", default="1000,10000", help="numbers of domains, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (best kept)")
    args = parser.parse_args()
    print("| domains | request (s) | panel shown (s) | characters | table of as many levels shown (s) |")
    print("|---:|---:|---:|---:|---:|")
    rng = np.random.default_rng(2026)
    for n in (int(float(d)) for d in args.domains.split(",")):
        rows = 4 * n
        frame = pl.DataFrame({"d": np.arange(rows) % n, "y": rng.normal(size=rows), "w": np.ones(rows)})
        sample = Sample(frame, Design(wgt="w"))
        request = _best(lambda s=sample: s.estimation.mean("y", by="d"), args.repeat)
        est = sample.estimation.mean("y", by="d")
        shown = _best(lambda e=est: shown_text(e), args.repeat)
        table_shown = "-"
        if n <= _TABLE_LEVELS:  # building a table of more levels takes long itself
            table = sample.categorical.tabulate("d")
            table_shown = f"{_best(lambda t=table: shown_text(t), args.repeat):.3f}"
        print(f"| {n:,} | {request:.3f} | {shown:.3f} | {len(shown_text(est)):,} | {table_shown} |")


if __name__ == "__main__":
    main()
