"""Every number of the median beside another build: each rule, road and design, with and without missing values.

Medians under the five quantile rules of four columns (values of few ties and
of many, each complete and with 10 % or 50 % of its values missing, the
latter read with ``drop_nulls=True``) at 2,000 rows (every row sorted),
60,000 and 400,000 rows (the bucketed reads), on five designs (weights
alone, strata alone, strata and PSUs, strata and PSUs with weights of 0, and
a jackknife of replicate weights). With ``--vs PYTHON`` the same script runs
under another interpreter (another build's environment) and the numbers
(estimate, standard error, limits, degrees of freedom) are compared bit for
bit; the cases that differ are listed.

Run:  .venv/bin/python benchmarks/compare_medians.py --vs ../other/.venv/bin/python
      .venv/bin/python benchmarks/compare_medians.py --vs .venv/bin/python --threads 1 --vs-threads 8
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from typing import Any

SIZES = (2_000, 60_000, 400_000)


def results() -> dict[str, Any]:
    import warnings

    import numpy as np
    import polars as pl

    from orvan import Design, Sample
    from orvan.core.design import RepWeights
    from orvan.core.enumerations import EstMethod, QuantileMethod

    warnings.simplefilter("ignore")
    out: dict[str, Any] = {}
    for n in SIZES:
        rng = np.random.default_rng(n)
        y = rng.normal(50.0, 10.0, n)
        tied = np.round(y)
        w = rng.gamma(2.7, 100.0, n)
        w0 = np.where(rng.random(n) < 0.05, 0.0, w)
        frame = pl.DataFrame(
            {
                "st": rng.integers(0, 20, n),
                "psu": rng.integers(0, 10, n),
                "w": w,
                "w0": w0,
                "y": y,
                "tied": tied,
                "y_m": pl.Series(np.where(rng.random(n) < 0.1, np.nan, y)).fill_nan(None),
                "tied_m": pl.Series(np.where(rng.random(n) < 0.5, np.nan, tied)).fill_nan(None),
                **{f"rw{r}": w * rng.uniform(0.5, 1.5, n) for r in (1, 2, 3)},
            }
        )
        designs = {
            "weights": Design(wgt="w"),
            "strata": Design(stratum="st", wgt="w"),
            "clustered": Design(stratum="st", psu="psu", wgt="w"),
            "clustered, weights of 0": Design(stratum="st", psu="psu", wgt="w0"),
            "jackknife": Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, prefix="rw", n_reps=3, df=2)),
        }
        for name, design in designs.items():
            sample = Sample(frame, design)
            for col in ("y", "tied", "y_m", "tied_m"):
                for rule in QuantileMethod:
                    key = f"{n} rows, {name}, {col}, {rule.name}"
                    try:
                        est = sample.estimation.median(col, q_method=rule, drop_nulls=col.endswith("_m"))
                    except (ValueError, NotImplementedError) as exc:  # a refusal is part of the result
                        out[key] = f"{type(exc).__name__}: {exc}"
                        continue
                    (p,) = est.estimates
                    out[key] = [float(v).hex() for v in (p.est, p.se, p.lci, p.uci, est.degrees_freedom)]
    return out


def run(python: str, threads: str | None) -> dict[str, Any]:
    env = dict(os.environ)
    if threads:
        env["ORVAN_NUM_THREADS"] = threads
    else:
        env.pop("ORVAN_NUM_THREADS", None)
    done = subprocess.run(
        [python, os.path.abspath(__file__), "--child"], env=env, capture_output=True, text=True, check=True
    )
    return dict(json.loads(done.stdout))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vs", help="another build's interpreter")
    ap.add_argument("--threads", help="ORVAN_NUM_THREADS of this side")
    ap.add_argument("--vs-threads", help="ORVAN_NUM_THREADS of the other side")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(results()))
        return
    mine = run(sys.executable, args.threads)
    if not args.vs:
        for key, value in mine.items():
            print(key, value)
        return
    other = run(args.vs, args.vs_threads)
    differ = [k for k in mine if mine[k] != other.get(k)]
    for k in differ:
        print(f"differs: {k}: {mine[k]} | {other.get(k)}")
    print(f"{len(mine) - len(differ)} of {len(mine)} medians equal in every bit")


if __name__ == "__main__":
    main()
