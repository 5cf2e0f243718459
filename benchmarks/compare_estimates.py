"""The numbers of every Taylor request, with and without missing values, beside another build.

Runs mean, total, ratio, proportion, median, factor totals and means, means
by domain, one- and two-way tables and the three t-tests, each with
``drop_nulls=True`` on columns that miss about 10 % of their values and on the
complete columns, on eight designs (clustered with a correction factor,
strata alone, weights alone, two stages; strata and weights alone, and
clustered, with weights of 0; clustered with weights of both signs), and
prints every number of the
results. With ``--vs PYTHON`` the same script runs under another interpreter
(another build's environment) and the two are compared: the requests whose
numbers differ in any bit are listed with the largest relative difference.

Run:  .venv/bin/python benchmarks/compare_estimates.py --vs ../other/.venv/bin/python [--rows 20000]
      .venv/bin/python benchmarks/compare_estimates.py --vs .venv/bin/python --threads 1 --vs-threads 8 --rows 300000
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import subprocess
import sys
from typing import Any


def numbers(obj: Any, depth: int = 0) -> Any:
    """Every number of a result, floats as their hex form (bit for bit)."""
    if depth > 6:
        return None
    if isinstance(obj, float):
        return obj.hex()
    if obj is None or isinstance(obj, (bool, int, str)):
        return obj
    if isinstance(obj, (list, tuple)):
        return [numbers(v, depth + 1) for v in obj]
    if isinstance(obj, dict):
        return {str(k): numbers(v, depth + 1) for k, v in obj.items()}
    try:
        import numpy as np

        if isinstance(obj, np.ndarray):
            return numbers(obj.tolist(), depth + 1)
        if isinstance(obj, np.generic):
            return numbers(obj.item(), depth + 1)
    except ImportError:
        pass
    fields = getattr(obj, "__struct_fields__", None)
    if fields is not None:
        return {f: numbers(getattr(obj, f), depth + 1) for f in fields}
    if dataclasses.is_dataclass(obj):
        return {f.name: numbers(getattr(obj, f.name), depth + 1) for f in dataclasses.fields(obj)}
    if hasattr(obj, "__dict__"):
        return {k: numbers(v, depth + 1) for k, v in vars(obj).items() if not k.startswith("_")}
    return repr(obj)


# the parts of a result compared (those it has)
_READ = ("estimates", "stats", "covariance", "degrees_freedom", "n_psus", "n_strata")


def child(rows: int) -> None:
    import warnings

    import numpy as np
    import polars as pl

    from orvan import Design, Sample
    from orvan.core.enumerations import TableUnits

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(7)
    n = rows
    holes = rng.random(n) < 0.1
    y = rng.normal(50.0, 10.0, n)
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 12, n).astype(np.int32),
            "psu": rng.integers(0, 8, n).astype(np.int32),
            "ssu": rng.integers(0, 5, n).astype(np.int32),
            "w": rng.uniform(1.0, 5.0, n),
            "d": rng.integers(0, 4, n).astype(np.int32),
            "g": rng.integers(0, 2, n).astype(np.int32),
            "y_full": y,
            "y": pl.Series(y).set(pl.Series(holes), None),
            "x": rng.uniform(1.0, 3.0, n),
            "y2": y + rng.normal(0.0, 1.0, n),
            "c_full": rng.choice(["a", "b", "c"], n),
            "c": pl.Series(rng.choice(["a", "b", "c"], n)).set(pl.Series(rng.random(n) < 0.1), None),
            "e": rng.choice(["u", "v"], n),
        }
    ).with_columns(
        N=pl.lit(40),
        # weights of 0: a whole stratum and about 5 % of the other rows
        w0=pl.when((pl.col("st") == 3) | pl.Series(rng.random(n) < 0.05)).then(0.0).otherwise(pl.col("w")),
        # a domain whose rows lie in one PSU (and one row, without PSUs: the first)
        d1=pl.when(((pl.col("st") == 0) & (pl.col("psu") == 0)) | (pl.int_range(pl.len()) == 0))
        .then(0)
        .otherwise(1 + pl.col("d") % 3),
        # weights of both signs: about 2 % negative
        wneg=pl.when(pl.Series(rng.random(n) < 0.02)).then(-pl.col("w")).otherwise(pl.col("w")),
        # two groups with the holes of c
        g_m=pl.when(pl.col("c").is_null()).then(None).otherwise(pl.col("g")),
    )
    designs = {
        "clustered+fpc": Design(stratum="st", psu="psu", wgt="w", pop_size="N"),
        "strata": Design(stratum="st", wgt="w"),
        "weights": Design(wgt="w"),
        "two stages": Design(stratum="st", psu="psu", ssu="ssu", wgt="w"),
        "strata, weights 0": Design(stratum="st", wgt="w0"),
        "weights 0": Design(wgt="w0"),
        "clustered, weights 0": Design(stratum="st", psu="psu", wgt="w0"),
        "clustered, weights of both signs": Design(stratum="st", psu="psu", wgt="wneg"),
    }
    requests = {
        "mean": lambda s, v: s.estimation.mean(v["y"], drop_nulls=True, deff=True),
        "total": lambda s, v: s.estimation.total(v["y"], drop_nulls=True, deff=True),
        "ratio": lambda s, v: s.estimation.ratio(v["y"], "x", drop_nulls=True),
        "mean by": lambda s, v: s.estimation.mean(v["y"], by="d", drop_nulls=True),
        "total by": lambda s, v: s.estimation.total(v["y"], by="d", drop_nulls=True),
        "ratio by": lambda s, v: s.estimation.ratio(v["y"], "x", by="d", drop_nulls=True),
        "mean by, a domain in one PSU": lambda s, v: s.estimation.mean(v["y"], by="d1", drop_nulls=True),
        "prop": lambda s, v: s.estimation.prop(v["c"], drop_nulls=True, deff=True),
        "prop by": lambda s, v: s.estimation.prop(v["c"], by="d", drop_nulls=True),
        "factor total": lambda s, v: s.estimation.total(v["c"], as_factor=True, drop_nulls=True),
        "factor mean": lambda s, v: s.estimation.mean(v["c"], as_factor=True, drop_nulls=True),
        "median": lambda s, v: s.estimation.median(v["y"], drop_nulls=True),
        "table": lambda s, v: s.categorical.tabulate(v["c"], drop_nulls=True),
        "table counts": lambda s, v: s.categorical.tabulate(v["c"], units=TableUnits.COUNT, drop_nulls=True),
        "two-way table": lambda s, v: s.categorical.tabulate(v["c"], "e", drop_nulls=True),
        "two-way table, stats": lambda s, v: s.categorical.tabulate(v["c"], "e", drop_nulls=True).stats,
        "one-group t-test": lambda s, v: s.categorical.ttest_one_group(v["y"], mean_h0=50, drop_nulls=True),
        "two-group t-test": lambda s, v: s.categorical.ttest(v["y"], group="g", drop_nulls=True),
        "paired t-test": lambda s, v: s.categorical.ttest(v["y"], y_pair="y2", drop_nulls=True),
        "t-test by": lambda s, v: s.categorical.ttest(v["y"], mean_h0=50, by="d", drop_nulls=True),
        "two-group t-test, groups with holes": lambda s, v: s.categorical.ttest(v["y"], group=v["g"], drop_nulls=True),
        "two-way table of integers, stats": lambda s, v: s.categorical.tabulate("d", v["g"], drop_nulls=True).stats,
        "two-way table of integers": lambda s, v: s.categorical.tabulate("d", v["g"], drop_nulls=True),
    }
    out: dict[str, Any] = {}
    for dname, design in designs.items():
        sample = Sample(frame, design)
        for rname, fn in requests.items():
            for holed, names in (
                ("missing", {"y": "y", "c": "c", "g": "g_m"}),
                ("complete", {"y": "y_full", "c": "c_full", "g": "g"}),
            ):
                key = f"{dname} | {rname} | {holed}"
                try:
                    res = fn(sample, names)
                    out[key] = {a: numbers(getattr(res, a)) for a in _READ if hasattr(res, a)} or numbers(res)
                except Exception as exc:  # noqa: BLE001 - a refusal is a result too
                    out[key] = f"{type(exc).__name__}: {exc}"
    print(json.dumps(out))


def run(python: str, rows: int, threads: str | None = None) -> dict[str, Any]:
    cmd = [python, os.path.abspath(__file__), "--child", str(rows)]
    env = dict(os.environ, ORVAN_NUM_THREADS=threads) if threads else None
    res = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env)
    return json.loads(res.stdout.strip().splitlines()[-1])


def _is_hex(s: str) -> bool:
    return s.lstrip("-").startswith("0x") or s in ("inf", "-inf", "nan")


def largest_difference(a: Any, b: Any) -> float:
    """The largest relative difference between two results' numbers (inf where their shapes differ)."""
    if isinstance(a, str) and isinstance(b, str) and _is_hex(a) and _is_hex(b):
        x, y = float.fromhex(a), float.fromhex(b)
        if x == y or (math.isnan(x) and math.isnan(y)):
            return 0.0
        return abs(x - y) / max(abs(x), abs(y)) if math.isfinite(x) and math.isfinite(y) else math.inf
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return max((largest_difference(u, v) for u, v in zip(a, b)), default=0.0)
    if isinstance(a, dict) and isinstance(b, dict) and a.keys() == b.keys():
        return max((largest_difference(a[k], b[k]) for k in a), default=0.0)
    return 0.0 if a == b else math.inf


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--vs", default=None)
    parser.add_argument("--threads", default=None, help="ORVAN_NUM_THREADS of this side")
    parser.add_argument("--vs-threads", default=None, help="ORVAN_NUM_THREADS of the other side")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(int(args.child))
        return
    mine = run(sys.executable, args.rows, args.threads)
    if not args.vs:
        print(json.dumps(mine, indent=1))
        return
    other = run(args.vs, args.rows, args.vs_threads)
    same = 0
    for key in sorted(set(mine) | set(other)):
        a, b = mine.get(key), other.get(key)
        if a == b:
            same += 1
            continue
        print(f"{key}: differs, largest relative difference {largest_difference(a, b):.3g}")
    print(f"{same} of {len(set(mine) | set(other))} results equal in every bit")


if __name__ == "__main__":
    main()
