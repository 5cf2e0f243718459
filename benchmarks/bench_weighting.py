"""Timings of sample.weighting adjustments with replicate weights beside a floor.

The frame: 1e6 rows, 100 strata x 20 PSU codes, a weight and 20 replicate-weight
columns, and three margins a, b and c with 5, 4 and 10 levels, as integers and
again as text. Each call is timed end to end from a built `Sample` (the sample is
rebuilt outside the timing before every run, since the calls add columns to it).
The floor is one NumPy sum over each of the 21 weight columns: the cost of
touching the weights once. For `rake` the ratio per sweep is printed too, the
sweep count being that of the main weight.

The weighting passes share the columns among threads (ORVAN_NUM_THREADS, else
every core); the load average of the machine is printed before and after.

Run:  .venv/bin/python benchmarks/bench_weighting.py [--rows 1e6] [--reps 20] [--repeat 2]
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import polars as pl

from orvan import Cross, Design, EstMethod, RepWeights, Sample
from orvan.engine.weighting.adj_raking import _pack_margins, _prepare_margins, _rake_prepared


def make_frame(n: int, n_reps: int, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    cols: dict[str, np.ndarray] = {
        "st": rng.integers(0, 100, n),
        "psu": rng.integers(0, 20, n),
        "w": rng.uniform(1.0, 5.0, n),
        "a": rng.integers(0, 5, n),
        "b": rng.integers(0, 4, n),
        "c": rng.integers(0, 10, n),
    }
    for m in ("a", "b", "c"):
        cols[f"{m}_txt"] = np.char.add("lvl", cols[m].astype(str)).astype(object)
    for r in range(1, n_reps + 1):
        cols[f"rw{r}"] = cols["w"] * rng.uniform(0.0, 2.0, n)
    return pl.DataFrame(cols)


def make_sample(frame: pl.DataFrame, n_reps: int) -> Sample:
    rw = RepWeights(method=EstMethod.BOOTSTRAP, prefix="rw", n_reps=n_reps, df=n_reps - 1)
    return Sample(frame, Design(stratum="st", psu="psu", wgt="w", rep_wgts=rw))


def best(frame: pl.DataFrame, n_reps: int, call, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        s = make_sample(frame, n_reps)
        t0 = time.perf_counter()
        call(s)
        times.append(time.perf_counter() - t0)
    return min(times)


def controls(frame: pl.DataFrame, names: list[str]) -> dict:
    """Raking totals from the weight itself (levels times 1.1 / 0.9 alternately,
    each margin scaled to the same total)."""
    out = {}
    total = float(frame["w"].sum())
    for name in names:
        t = frame.group_by(name).agg(pl.col("w").sum()).sort(name)
        vals = t["w"].to_numpy() * np.where(np.arange(t.height) % 2 == 0, 1.1, 0.9)
        vals = vals * total / vals.sum()
        out[name] = dict(zip(t[name].to_list(), vals.tolist()))
    return out


def sweeps(frame: pl.DataFrame, ctrl: dict) -> int:
    w = frame["w"].to_numpy()
    margins = {k: frame[k].to_numpy() for k in ctrl}
    packed = _pack_margins(len(w), _prepare_margins(len(w), margins, ctrl))
    return _rake_prepared(wgt=w, packed=packed).iterations


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=float, default=1e6)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    n, n_reps, repeat = int(args.rows), args.reps, args.repeat

    frame = make_frame(n, n_reps)
    weights = [frame["w"].to_numpy()] + [frame[f"rw{r}"].to_numpy() for r in range(1, n_reps + 1)]
    floor = min(
        (lambda: (t0 := time.perf_counter(), [a.sum() for a in weights], time.perf_counter() - t0)[2])()
        for _ in range(max(repeat, 3))
    )
    print(
        f"{n:,} rows, {n_reps} replicate columns; floor (one sum over each of {n_reps + 1} weight columns) "
        f"{floor * 1e3:.1f} ms"
    )
    threads = os.environ.get("ORVAN_NUM_THREADS") or f"all {len(os.sched_getaffinity(0))} cores"
    print(f"  threads: {threads}; load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    def report(label: str, t: float, per_sweep: int | None = None) -> None:
        line = f"  {label:<44} {t * 1e3:9.1f} ms   ratio {t / floor:7.1f}"
        if per_sweep:
            line += f"   {per_sweep} sweeps, ratio per sweep {t / floor / per_sweep:6.2f}"
        print(line)

    text = controls(frame, ["a_txt", "b_txt", "c_txt"])
    ints = controls(frame, ["a", "b", "c"])
    report(
        "rake, 3 text margins",
        best(frame, n_reps, lambda s: s.weighting.rake(controls=text), repeat),
        sweeps(frame, text),
    )
    report(
        "rake, 3 integer margins",
        best(frame, n_reps, lambda s: s.weighting.rake(controls=ints), repeat),
        sweeps(frame, ints),
    )
    report(
        'normalize(by=Cross("a", "c"))',
        best(frame, n_reps, lambda s: s.weighting.normalize(by=Cross("a", "c")), repeat),
    )
    report(
        'normalize(by=Cross("a_txt", "c_txt"))',
        best(frame, n_reps, lambda s: s.weighting.normalize(by=Cross("a_txt", "c_txt")), repeat),
    )
    report(
        "normalize(by=<text column, 5 levels>)",
        best(frame, n_reps, lambda s: s.weighting.normalize(by="a_txt"), repeat),
    )
    report('normalize(by="a")', best(frame, n_reps, lambda s: s.weighting.normalize(by="a"), repeat))
    report("normalize() without by", best(frame, n_reps, lambda s: s.weighting.normalize(), repeat))
    ps = {k: v * 2 for k, v in ints["a"].items()}
    report('poststratify(by="a")', best(frame, n_reps, lambda s: s.weighting.poststratify(ps, by="a"), repeat))
    ps_txt = {k: v * 2 for k, v in text["a_txt"].items()}
    report(
        "poststratify(by=<text column>)",
        best(frame, n_reps, lambda s: s.weighting.poststratify(ps_txt, by="a_txt"), repeat),
    )
    report(
        "poststratify(factors=1.1) without by",
        best(frame, n_reps, lambda s: s.weighting.poststratify(factors=1.1), repeat),
    )
    print(f"  load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
