"""Tables and shares of many categories on designs without PSUs, beside the clustered design.

Cases at ``--rows`` rows (default 1e6), each timed end to end on a built
`Sample` (best of ``--repeat`` calls after one warm call), with the extra
peak memory of the process over the first call (resident set, Linux only):

- a 30 x 30 `tabulate` on 200 strata without PSUs, beside the same table on
  200 strata x 20 PSUs (the ratio is the figure to watch: at most about 3);
- a 20 x 20 `tabulate` on 2,000 strata without PSUs;
- `prop` of a 1,000-level column on 2,000 strata without PSUs;
- on 2,000 strata x 20 PSUs (40,000 PSUs, a national survey's size), a
  40 x 40 and a 30 x 30 `tabulate` and `prop` of 1,000 levels, each beside
  the same request on the strata alone (``ctable40``, ``ctable30``,
  ``cprop1000``; not run by default: they take minutes on a build whose
  clustered tables cost the square of the cells per PSU).

The thread count is the environment's (``ORVAN_NUM_THREADS``). Keep runs short
on a shared machine: ``--cases`` picks some of them.

Run:  .venv/bin/python benchmarks/bench_rows_tables.py [--rows 1e6] [--repeat 2] [--cases table30,table20,prop1000,ctable40,ctable30,cprop1000]
"""

from __future__ import annotations

import argparse
import resource
import time

import numpy as np
import polars as pl

from orvan import Design, Sample


def make_frame(n: int, strata: int, levels: tuple[int, int], seed: int = 4) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame(
        {
            "st": rng.integers(0, strata, n),
            "psu": rng.integers(0, 20, n),
            "w": rng.uniform(1.0, 3.0, n),
            "a": rng.integers(0, levels[0], n),
            "b": rng.integers(0, levels[1], n),
        }
    )


def peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def timed(fn, repeat: int) -> tuple[float, int]:
    before = peak_kib()
    fn()
    grew = peak_kib() - before
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best, grew


def report(label: str, seconds: float, grew_kib: int, beside: float | None = None) -> None:
    ratio = f"  ({seconds / beside:.2f}x the clustered)" if beside else ""
    print(f"{label:<46} {seconds:8.3f} s   peak +{grew_kib / 1024:7.1f} MiB{ratio}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=float, default=1e6)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--cases", default="table30,table20,prop1000")
    args = ap.parse_args()
    n = int(args.rows)
    cases = set(args.cases.split(","))
    if "table30" in cases:
        df = make_frame(n, 200, (30, 30))
        clustered = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
        rows = Sample(df, Design(stratum="st", wgt="w"))
        t_c, m_c = timed(lambda: clustered.categorical.tabulate("a", "b"), args.repeat)
        report("30 x 30 table, 200 strata x 20 PSUs", t_c, m_c)
        t_r, m_r = timed(lambda: rows.categorical.tabulate("a", "b"), args.repeat)
        report("30 x 30 table, 200 strata without PSUs", t_r, m_r, t_c)
    if "table20" in cases:
        rows = Sample(make_frame(n, 2000, (20, 20)), Design(stratum="st", wgt="w"))
        t, m = timed(lambda: rows.categorical.tabulate("a", "b"), args.repeat)
        report("20 x 20 table, 2,000 strata without PSUs", t, m)
    if "prop1000" in cases:
        rows = Sample(make_frame(n, 2000, (1000, 2)), Design(stratum="st", wgt="w"))
        t, m = timed(lambda: rows.estimation.prop("a"), args.repeat)
        report("prop of 1,000 levels, 2,000 strata", t, m)
    clustered_cases = {
        "ctable40": ("40 x 40 table", (40, 40), lambda s: s.categorical.tabulate("a", "b")),
        "ctable30": ("30 x 30 table", (30, 30), lambda s: s.categorical.tabulate("a", "b")),
        "cprop1000": ("prop of 1,000 levels", (1000, 2), lambda s: s.estimation.prop("a")),
    }
    for key, (label, levels, request) in clustered_cases.items():
        if key not in cases:
            continue
        df = make_frame(n, 2000, levels)
        clustered = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
        t_c, m_c = timed(lambda s=clustered, r=request: r(s), args.repeat)
        report(f"{label}, 2,000 strata x 20 PSUs", t_c, m_c)
        strata = Sample(df, Design(stratum="st", wgt="w"))
        t_r, m_r = timed(lambda s=strata, r=request: r(s), args.repeat)
        report(f"{label}, 2,000 strata without PSUs", t_r, m_r, t_c)


if __name__ == "__main__":
    main()
