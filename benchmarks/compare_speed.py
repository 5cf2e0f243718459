"""Speed of every Taylor request beside another installed build, complete columns and missing values.

Two tables:

1. Complete columns: each request's time on this build and on the other
   (``--vs PYTHON``, another build's interpreter), and their ratio, at
   ``--sizes`` rows (1e6 and 1e7 by default).
2. Missing values: each request with ``drop_nulls=True`` on columns that miss
   10 % and 50 % of their values, at ``--missing-size`` rows (5e6 by default),
   against the same request on the complete column of the same build; both
   builds' ratios are printed.

Each table is made for three designs (weights alone, 50 strata alone, 50
strata x 20 PSUs), on one thread (``ORVAN_NUM_THREADS=1``, CPU time of the
process) and on all cores (wall time). A child process builds the frame and
the `Sample`, calls each request once, then keeps the best of ``--calls``
timed calls (with ``--fresh``, the sample's stores of work done per set of
columns are emptied before each timed call, so every call does that work
anew; the design index stays). Children of the two builds run in turn, A B A B ... ``--runs``
times, and each side keeps its best, so a drift of the machine's speed hits
both alike. The load average is printed before and after each table.

Requests: mean, total, ratio, prop, median, factor totals, mean and ratio by
10 domains, a one-way table, a 10 x 2 table and a 5 x 4 table with their tests,
the one-group, two-group and paired t-tests, a GLM of 5 coefficients and
``Sample(...)`` itself (complete columns only).

Run:  .venv/bin/python benchmarks/compare_speed.py --vs ../other/.venv/bin/python
      .venv/bin/python benchmarks/compare_speed.py --vs OTHER --quick            # 1e6 rows, 1 run, 3 calls
      .venv/bin/python benchmarks/compare_speed.py --vs OTHER --tables missing --designs weights \\
          --requests mean,total --threads 1 --missing 0.1
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

DESIGNS = ("weights", "strata", "clustered")
THREADS = ("1", "all")

# name -> (call on complete columns, call with drop_nulls on the columns with holes)
# the columns read: y, x, y2 numbers; c (3 levels), e (4 levels), k (5 levels) categories;
# d (10 domains), g (2 groups); "_m" columns miss a share of their values
Request = Callable[[Any, str], object]


def _requests() -> dict[str, tuple[Request, bool]]:
    """Each request by its name, and whether it has a drop_nulls form."""

    def table(s: Any, row: str, col: str | None, dn: bool) -> object:
        t = s.categorical.tabulate(row, col, drop_nulls=dn)
        if col is not None:
            _ = t.stats  # the tests are part of the request
        return t

    def glm(s: Any, sfx: str) -> object:
        from orvan import Cat

        return s.glm.fit("y" + sfx, x=["x", Cat("c")], drop_nulls=True)

    return {
        "mean": (lambda s, m: s.estimation.mean("y" + m, drop_nulls=bool(m)), True),
        "total": (lambda s, m: s.estimation.total("y" + m, drop_nulls=bool(m)), True),
        "ratio": (lambda s, m: s.estimation.ratio("y" + m, "x", drop_nulls=bool(m)), True),
        "prop": (lambda s, m: s.estimation.prop("c" + m, drop_nulls=bool(m)), True),
        "median": (lambda s, m: s.estimation.median("y" + m, drop_nulls=bool(m)), True),
        "factor total": (lambda s, m: s.estimation.total("c" + m, as_factor=True, drop_nulls=bool(m)), True),
        "mean by 10": (lambda s, m: s.estimation.mean("y" + m, by="d", drop_nulls=bool(m)), True),
        "ratio by 10": (lambda s, m: s.estimation.ratio("y" + m, "x", by="d", drop_nulls=bool(m)), True),
        "one-way table": (lambda s, m: table(s, "c" + m, None, bool(m)), True),
        "10 x 2 table": (lambda s, m: table(s, "d", "g" + m, bool(m)), True),
        "5 x 4 table": (lambda s, m: table(s, "k" + m, "e", bool(m)), True),
        "one-group t-test": (
            lambda s, m: s.categorical.ttest_one_group("y" + m, mean_h0=50, drop_nulls=bool(m)),
            True,
        ),
        "two-group t-test": (lambda s, m: s.categorical.ttest("y" + m, group="g", drop_nulls=bool(m)), True),
        "paired t-test": (lambda s, m: s.categorical.ttest("y" + m, y_pair="y2", drop_nulls=bool(m)), True),
        "glm": (glm, True),
        "Sample(...)": (lambda _s, _m: None, False),  # timed apart: the build of the sample
    }


REQUEST_NAMES = tuple(_requests())


def make_frame(rows: int, missing: float) -> Any:
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(11)
    shape = (274.0 / 166.0) ** 2
    y = rng.normal(50.0, 10.0, rows)
    cols: dict[str, Any] = {
        "st": rng.integers(0, 50, rows, dtype=np.int32),
        "psu": rng.integers(0, 20, rows, dtype=np.int32),
        "w": rng.gamma(shape, 274.0 / shape, rows),
        "y": y,
        "x": rng.uniform(1.0, 3.0, rows),
        "y2": y + rng.normal(0.0, 1.0, rows),
        "d": rng.integers(0, 10, rows, dtype=np.int32),
        "g": rng.integers(0, 2, rows, dtype=np.int32),
        "c": pl.Series(rng.choice(["a", "b", "c"], rows)),
        "k": pl.Series(rng.choice(["k1", "k2", "k3", "k4", "k5"], rows)),
        "e": pl.Series(rng.choice(["u", "v", "w", "z"], rows)),
    }
    frame = pl.DataFrame(cols)
    if missing > 0:
        holes = pl.Series(rng.random(rows) < missing)
        frame = frame.with_columns(
            y_m=pl.when(holes).then(None).otherwise(pl.col("y")),
            c_m=pl.when(holes).then(None).otherwise(pl.col("c")),
            k_m=pl.when(holes).then(None).otherwise(pl.col("k")),
            g_m=pl.when(holes).then(None).otherwise(pl.col("g")),
        )
    return frame


def make_design(name: str) -> Any:
    from orvan import Design

    return {
        "weights": Design(wgt="w"),
        "strata": Design(stratum="st", wgt="w"),
        "clustered": Design(stratum="st", psu="psu", wgt="w"),
    }[name]


def child(spec: dict[str, Any]) -> None:
    import warnings

    from orvan import Sample

    warnings.simplefilter("ignore")
    clock = time.process_time if spec["threads"] == "1" else time.perf_counter
    frame = make_frame(spec["rows"], spec["missing"])
    design = make_design(spec["design"])
    sample = Sample(frame, design)
    requests = _requests()
    out: dict[str, float | str] = {}
    for suffix in spec["suffixes"]:
        for name in spec["requests"]:
            fn, has_missing = requests[name]
            if suffix and not has_missing:
                continue
            if name == "Sample(...)":

                def call() -> object:
                    return Sample(frame, design)
            else:

                def call(fn: Request = fn, suffix: str = suffix) -> object:
                    return fn(sample, suffix)

            try:
                call()
                best = float("inf")
                for _ in range(spec["calls"]):
                    if spec.get("fresh"):
                        empty_stores(sample)
                    t0 = clock()
                    call()
                    best = min(best, clock() - t0)
                out[suffix + name] = best
            except Exception as exc:  # noqa: BLE001 - a request the build refuses is shown, not timed
                out[suffix + name] = f"{type(exc).__name__}"
    print(json.dumps(out))


def empty_stores(sample: Any) -> None:
    """Empty the bounded stores kept with ``sample``'s design codes (codes,
    masks and counts per set of columns), and their budget."""
    from orvan.core._stores import BUDGET_KEY, BoundedStore
    from orvan.core.sample_caches import design_cache

    cache = design_cache(sample)
    for key in [k for k, v in cache.items() if isinstance(v, BoundedStore) or k == BUDGET_KEY]:
        del cache[key]


def run_child(python: str, spec: dict[str, Any]) -> dict[str, float | str]:
    env = dict(os.environ)
    if spec["threads"] == "1":
        env["ORVAN_NUM_THREADS"] = "1"
    else:
        env.pop("ORVAN_NUM_THREADS", None)
    cmd = [python, os.path.abspath(__file__), "--child", json.dumps(spec)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(res.stderr[-2000:])
        return {}
    return json.loads(res.stdout.strip().splitlines()[-1])


def best_of_runs(pythons: list[str], spec: dict[str, Any], runs: int) -> list[dict[str, float | str]]:
    """Each build's best time per request over alternating runs."""
    best: list[dict[str, float | str]] = [{} for _ in pythons]
    for _ in range(runs):
        for side, python in enumerate(pythons):
            for name, t in run_child(python, spec).items():
                old = best[side].get(name)
                if old is None or (isinstance(t, float) and (isinstance(old, str) or t < old)):
                    best[side][name] = t
    return best


FRESH = {False: "", True: " (stores emptied before each)"}


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} cores"


def ms(t: float | str | None) -> str:
    if t is None:
        return "-"
    if isinstance(t, str):
        return t[:9]
    return f"{1000 * t:.1f}"


def ratio(a: float | str | None, b: float | str | None) -> str:
    if isinstance(a, float) and isinstance(b, float) and b > 0:
        return f"{a / b:.2f}"
    return "-"


def complete_table(args: argparse.Namespace, pythons: list[str]) -> None:
    print(f"\n## Complete columns: this build against {args.vs or '(none)'}")
    print(f"ms per call, best of {args.runs} alternating runs x {args.calls} calls{FRESH[args.fresh]}; {load()}")
    names = [r for r in args.requests.split(",") if r]
    for rows in args.sizes:
        for threads in args.threads:
            clock = "CPU, 1 thread" if threads == "1" else "wall, all cores"
            for design in args.designs:
                spec = {
                    "rows": rows,
                    "missing": 0.0,
                    "suffixes": [""],
                    "design": design,
                    "threads": threads,
                    "requests": names,
                    "calls": args.calls,
                    "fresh": args.fresh,
                }
                best = best_of_runs(pythons, spec, args.runs)
                print(f"\n{rows:.0e} rows, {design}, {clock}")
                print(f"  {'request':18s} {'this':>9s} {'other':>9s} {'ratio':>6s}")
                for name in names:
                    a = best[0].get(name)
                    b = best[1].get(name) if len(best) > 1 else None
                    print(f"  {name:18s} {ms(a):>9s} {ms(b):>9s} {ratio(a, b):>6s}", flush=True)
    print(f"\n{load()}")


def missing_table(args: argparse.Namespace, pythons: list[str]) -> None:
    print(f"\n## drop_nulls=True against the complete column, {args.missing_size:.0e} rows")
    print(f"ms per call, best of {args.runs} alternating runs x {args.calls} calls{FRESH[args.fresh]}; {load()}")
    requests = _requests()
    names = [r for r in args.requests.split(",") if r and requests[r][1]]
    for share in args.missing:
        for threads in args.threads:
            clock = "CPU, 1 thread" if threads == "1" else "wall, all cores"
            for design in args.designs:
                base = {
                    "rows": args.missing_size,
                    "missing": share,
                    "design": design,
                    "threads": threads,
                    "requests": names,
                    "calls": args.calls,
                    "fresh": args.fresh,
                }
                best = best_of_runs(pythons, dict(base, suffixes=["_m", ""]), args.runs)
                print(f"\n{share:.0%} missing, {design}, {clock}")
                head = f"  {'request':18s} {'missing':>9s} {'complete':>9s} {'ratio':>6s}"
                if len(pythons) > 1:
                    head += f" | {'other: missing':>14s} {'complete':>9s} {'ratio':>6s}"
                print(head)
                for name in names:
                    line = f"  {name:18s}"
                    for side in range(len(pythons)):
                        a, b = best[side].get("_m" + name), best[side].get(name)
                        sep = " |" if side else ""
                        width = 14 if side else 9
                        line += f"{sep} {ms(a):>{width}s} {ms(b):>9s} {ratio(a, b):>6s}"
                    print(line, flush=True)
    print(f"\n{load()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vs", default=None, help="the interpreter of another build")
    parser.add_argument("--tables", default="complete,missing", help="complete, missing, or both")
    parser.add_argument("--sizes", default="1e6,1e7", help="rows of the complete-column table")
    parser.add_argument("--missing-size", default="5e6", help="rows of the missing-values table")
    parser.add_argument("--missing", default="0.1,0.5", help="shares of values missing")
    parser.add_argument("--designs", default=",".join(DESIGNS))
    parser.add_argument("--requests", default=",".join(REQUEST_NAMES))
    parser.add_argument("--threads", default=",".join(THREADS), help="1, all, or both")
    parser.add_argument("--runs", type=int, default=3, help="alternating runs of each side")
    parser.add_argument("--calls", type=int, default=3, help="timed calls per run (the best is kept)")
    parser.add_argument("--fresh", action="store_true", help="empty the sample's stores before each timed call")
    parser.add_argument("--quick", action="store_true", help="1e6 rows in both tables, one run")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.quick:
        args.sizes, args.missing_size, args.runs = "1e6", "1e6", 1
    unknown = [r for r in args.requests.split(",") if r and r not in REQUEST_NAMES]
    if unknown:
        parser.error(f"unknown requests {unknown}; known: {', '.join(REQUEST_NAMES)}")
    args.sizes = [int(float(s)) for s in args.sizes.split(",")]
    args.missing_size = int(float(args.missing_size))
    args.missing = [float(s) for s in args.missing.split(",")]
    args.designs = args.designs.split(",")
    args.threads = args.threads.split(",")
    pythons = [sys.executable] + ([args.vs] if args.vs else [])
    tables = args.tables.split(",")
    if "complete" in tables:
        complete_table(args, pythons)
    if "missing" in tables:
        missing_table(args, pythons)


if __name__ == "__main__":
    main()
