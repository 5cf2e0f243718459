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

The targets (--part targets, --target-rows 1e7): `calibrate` to three numeric
auxiliaries and to a categorical and a numeric one (``Cat("c") + "y"``, c of 10
levels), `rake` to three margins and `create_bs_wgts` on a design of 4000 PSUs,
each against one pass over the call's own input columns in the same run (a NumPy
sum of each, on as many threads as the call: each column cut into one part per
thread), on one thread (ORVAN_NUM_THREADS=1) and on all cores, with the peak
extra memory of the call (resident size sampled during the call, less the size
before it):

- calibrate: at most 10x a pass; peak extra at most 2x the auxiliary matrix (of
  the numeric auxiliaries);
- rake: at most 3x a pass per sweep on one thread; all cores at least 2x faster;
- create_bs_wgts: no thread pool beyond ORVAN_NUM_THREADS (BLAS included).

The raking figures (--part rake): `rake` to three integer margins (5, 4 and 10
levels) and again to the same margins as text, end to end from a built sample
without replicates, at each of --rake-rows on 1 thread and on 8
(ORVAN_NUM_THREADS), best of --repeat; the same with 20 replicate columns
(the weight and every replicate raked in one call), and `normalize(by=...)`
and `poststratify(by=...)` of the weight and its replicates.

Run:  .venv/bin/python benchmarks/bench_weighting.py [--part all|table|targets|rake]
      [--rows 1e6] [--reps 20] [--repeat 2] [--target-rows 1e7] [--rake-rows 1e6,1e7]
"""

from __future__ import annotations

import argparse
import gc
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import polars as pl

from orvan import Cat, Cross, Design, EstMethod, RepWeights, Sample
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


def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measured(call) -> tuple[float, int]:
    """(seconds, peak extra resident bytes) of one call; the size is sampled every
    half millisecond on a thread of its own (the calls release the GIL)."""
    gc.collect()
    base = _rss()
    peak = [base]
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], _rss())
            time.sleep(0.0005)

    th = threading.Thread(target=sample, daemon=True)
    th.start()
    t0 = time.perf_counter()
    call()
    t = time.perf_counter() - t0
    done.set()
    th.join()
    peak[0] = max(peak[0], _rss())
    return t, peak[0] - base


def floor_of(cols: list[np.ndarray], repeat: int = 3, threads: int = 1) -> float:
    """One pass over the given columns on ``threads`` threads: a NumPy sum of each
    column, or with several threads of each of its ``threads`` parts (NumPy lets
    go of the interpreter while it sums), best of ``repeat``."""
    parts = [c[j * len(c) // threads : (j + 1) * len(c) // threads] for c in cols for j in range(threads)]
    best_t = float("inf")
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for _ in range(repeat):
            t0 = time.perf_counter()
            if threads == 1:
                for c in parts:
                    c.sum()
            else:
                list(pool.map(np.sum, parts))
            best_t = min(best_t, time.perf_counter() - t0)
    return best_t


def with_threads(threads: str | None, call):
    """Run ``call`` with ORVAN_NUM_THREADS set to ``threads`` (None: unset)."""
    old = os.environ.get("ORVAN_NUM_THREADS")
    if threads is None:
        os.environ.pop("ORVAN_NUM_THREADS", None)
    else:
        os.environ["ORVAN_NUM_THREADS"] = threads
    try:
        return call()
    finally:
        if old is None:
            os.environ.pop("ORVAN_NUM_THREADS", None)
        else:
            os.environ["ORVAN_NUM_THREADS"] = old


def floors_of(frame: pl.DataFrame, names: list[str], cores: int) -> dict[str | None, float]:
    """The floor of a call over the columns ``names``: one pass on one thread (key
    "1") and on every core (key None), printed."""
    cols = [frame[c].to_numpy() for c in names]
    out: dict[str | None, float] = {"1": floor_of(cols), None: floor_of(cols, threads=cores)}
    print(
        f"  floor: one pass over {', '.join(names)}: {out['1'] * 1e3:.1f} ms on 1 thread, {out[None] * 1e3:.1f} ms on {cores}"
    )
    return out


def targets(n: int, repeat: int) -> None:
    rng = np.random.default_rng(7)
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 200, n),
            "psu": rng.integers(0, 20, n),
            "w": rng.uniform(1.0, 5.0, n),
            "x1": rng.normal(10.0, 2.0, n),
            "x2": rng.uniform(0.0, 1.0, n),
            "x3": rng.poisson(3.0, n).astype(np.float64),
            "a": rng.integers(0, 5, n),
            "b": rng.integers(0, 4, n),
            "c": rng.integers(0, 10, n),
            "y": rng.normal(50.0, 10.0, n),
        }
    )
    cores = len(os.sched_getaffinity(0))
    print(f"\nTargets at {n:,} rows (best of {repeat}); load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    def sample() -> Sample:
        return Sample(frame, Design(stratum="st", psu="psu", wgt="w"))

    def run(label: str, floor: float, call, threads: str | None, sweeps: int | None = None, per: float | None = None):
        best_t, best_mem = float("inf"), 0
        for _ in range(repeat):
            s = sample()
            t, mem = with_threads(threads, lambda: measured(lambda: call(s)))
            if t < best_t:
                best_t, best_mem = t, mem
        line = f"  {label:<34} {best_t * 1e3:9.1f} ms   ratio {best_t / floor:6.1f}"
        if sweeps:
            line += f"   per sweep {best_t / floor / sweeps:5.2f} ({sweeps} sweeps)"
        if per:
            line += f"   peak extra {best_mem / per:4.2f}x the auxiliary matrix"
        else:
            line += f"   peak extra {best_mem / 2**20:7.1f} MiB"
        print(line)
        return best_t

    # calibrate: the weight and three numeric auxiliary columns; the weight, a
    # categorical and a numeric auxiliary
    aux = ["x1", "x2", "x3"]
    total_w = float(frame["w"].sum())
    c_tot = frame.group_by("c").agg(pl.col("w").sum()).sort("c")
    calibrations = [
        ("3 auxiliaries", {x: float((frame["w"] * frame[x]).sum()) * 1.05 for x in aux}, aux, n * len(aux) * 8),
        (
            'Cat("c") + "y"',
            {
                Cat("c"): dict(zip(c_tot["c"].to_list(), (c_tot["w"].to_numpy() * 1.05).tolist())),
                "y": float((frame["w"] * frame["y"]).sum()) * 1.02,
            },
            ["c", "y"],
            None,
        ),
    ]
    for label, ctrl, cols, per in calibrations:
        floors = floors_of(frame, ["w", *cols], cores)
        for threads, tag in (("1", "1 thread"), (None, f"{cores} cores")):
            run(
                f"calibrate, {label}, {tag}",
                floors[threads],
                lambda s, ctrl=ctrl: s.weighting.calibrate(controls=ctrl),
                threads,
                per=per,
            )

    # rake: the weight and three margin columns
    margins = {}
    for m in ("a", "b", "c"):
        t = frame.group_by(m).agg(pl.col("w").sum()).sort(m)
        vals = t["w"].to_numpy() * np.where(np.arange(t.height) % 2 == 0, 1.1, 0.9)
        margins[m] = dict(zip(t[m].to_list(), (vals * total_w / vals.sum()).tolist()))
    floors = floors_of(frame, ["w", "a", "b", "c"], cores)
    n_sweeps = sweeps(frame, margins)
    one = run("rake, 3 margins, 1 thread", floors["1"], lambda s: s.weighting.rake(controls=margins), "1", n_sweeps)
    many = run(
        f"rake, 3 margins, {cores} cores", floors[None], lambda s: s.weighting.rake(controls=margins), None, n_sweeps
    )
    print(f"  rake: {cores} cores {one / many:.2f}x faster than 1 thread")

    # create_bs_wgts: 4000 PSUs in 200 strata, 80 replicates
    small = pl.DataFrame(
        {"st": np.repeat(np.arange(200), 100), "psu": np.repeat(np.arange(4000), 5), "w": rng.uniform(1, 5, 20000)}
    )
    floor = floor_of([small[c].to_numpy() for c in ["st", "psu", "w"]])
    print(f"  floor: one pass over st, psu, w of {small.height:,} rows {floor * 1e3:.3f} ms")
    for threads, tag in (("1", "1 thread"), (None, f"{cores} cores")):
        best_t = float("inf")
        for _ in range(max(repeat, 3)):
            s = Sample(small, Design(stratum="st", psu="psu", wgt="w"))
            t, _ = with_threads(threads, lambda: measured(lambda: s.weighting.create_bs_wgts(80, rstate=1)))
            best_t = min(best_t, t)
        print(f"  create_bs_wgts(80), 4000 PSUs, {tag:<9} {best_t * 1e3:9.1f} ms")
    print(f"  load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=["all", "table", "targets", "rake"], default="all")
    parser.add_argument("--rows", type=float, default=1e6)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--target-rows", type=float, default=1e7)
    parser.add_argument("--rake-rows", default="1e6,1e7")
    args = parser.parse_args()
    if args.part == "rake":
        for rows in args.rake_rows.split(","):
            rake_figures(int(float(rows)), max(args.repeat, 5))
        return
    n, n_reps, repeat = int(args.rows), args.reps, args.repeat
    if args.part in ("all", "table"):
        table(n, n_reps, repeat)
    if args.part in ("all", "targets"):
        targets(int(args.target_rows), repeat)


def rake_figures(n: int, repeat: int) -> None:
    """The raking figures at n rows: 1 and 8 threads, integer and text margins,
    without and with replicates; normalisation and poststratification beside them."""
    n_reps = 20
    frame = make_frame(n, n_reps)
    ints = controls(frame, ["a", "b", "c"])
    text = controls(frame, ["a_txt", "b_txt", "c_txt"])
    bare = frame.select("st", "psu", "w", "a", "b", "c", "a_txt", "b_txt", "c_txt")
    ps = {k: v * 2 for k, v in ints["a"].items()}
    print(f"\n{n:,} rows, {sweeps(frame, ints)} sweeps; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    def timed(with_reps: bool, call) -> float:
        times = []
        for _ in range(repeat):
            s = make_sample(frame, n_reps) if with_reps else Sample(bare, Design(stratum="st", psu="psu", wgt="w"))
            t0 = time.perf_counter()
            call(s)
            times.append(time.perf_counter() - t0)
        return min(times)

    cases = [
        ("rake, 3 integer margins", False, lambda s: s.weighting.rake(controls=ints)),
        ("rake, 3 text margins", False, lambda s: s.weighting.rake(controls=text)),
        (f"rake, 3 integer margins, {n_reps} replicates", True, lambda s: s.weighting.rake(controls=ints)),
        (f'normalize(by="a"), {n_reps} replicates', True, lambda s: s.weighting.normalize(by="a")),
        (f'normalize(by=Cross("a", "c")), {n_reps} reps', True, lambda s: s.weighting.normalize(by=Cross("a", "c"))),
        (f'poststratify(by="a"), {n_reps} replicates', True, lambda s: s.weighting.poststratify(ps, by="a")),
    ]
    print(f"  {'':<46} {'1 thread':>10} {'8 threads':>10}")
    for label, with_reps, call in cases:
        one = with_threads("1", lambda: timed(with_reps, call))
        eight = with_threads("8", lambda: timed(with_reps, call))
        print(f"  {label:<46} {one * 1e3:7.1f} ms {eight * 1e3:7.1f} ms")
    print(f"  load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def table(n: int, n_reps: int, repeat: int) -> None:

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
