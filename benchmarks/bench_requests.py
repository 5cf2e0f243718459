"""Every request of a sample, timed beside a single-pass floor, with its peak memory.

A synthetic stratified cluster sample (200 strata x 20 PSUs, integer design
codes, survey-like weights of mean 274 and spread 166, float64 values, a 0/1
indicator, domains of 10 levels (int32 labels 0..9 and 1..10, and texts) and
of 500 levels) at the chosen sizes, read through the chosen designs: the
clustered one (strata and PSUs), or the same frame without PSUs, every row a
unit of its own: strata and weights, or weights alone. For
each request the script prints the best time over the repeats, the peak extra
resident memory of one call (the process high-water mark above the memory in
use before the call; Linux only, "-" elsewhere) and the ratio of the time to a
floor measured in the same run: one NumPy pass (a native sum) over every input
column the request reads. "first" requests run on a freshly built sample,
"steady" ones on a sample that has answered once; a first request's row also
gives its ratio to the steady one ("x steady"). "passes" gives the sweeps over
the rows that each call of the Taylor kernel made in one request ("-": the
request does not call it); the kernel's one-pass roads make one. Floors run on
one thread; run with ORVAN_NUM_THREADS=1 to compare one thread with them.

The output is a Markdown table.

Run:  .venv/bin/python benchmarks/bench_requests.py                # 1e5 rows
      .venv/bin/python benchmarks/bench_requests.py --sizes 1e6,1e7 --repeat 3
      .venv/bin/python benchmarks/bench_requests.py --only sample,mean,table
      .venv/bin/python benchmarks/bench_requests.py --designs clustered,strata,weights
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time
from collections.abc import Callable

import numpy as np
import polars as pl

from orvan import Design, Sample, _native
from orvan.core.terms import Cat

# The designs the requests read, by name: (design, its columns, description).
DESIGNS: dict[str, tuple[Design, tuple[str, ...], str]] = {
    "clustered": (Design(stratum="st", psu="psu", wgt="w"), ("st", "psu", "w"), "200 strata x 20 PSUs"),
    "strata": (Design(stratum="st", wgt="w"), ("st", "w"), "200 strata, no PSUs"),
    "weights": (Design(wgt="w"), ("w",), "weights alone"),
}


def make_frame(n: int, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    st = rng.integers(0, 200, n, dtype=np.int32)
    psu = rng.integers(0, 20, n, dtype=np.int32)
    dom = rng.integers(0, 10, n, dtype=np.int32)
    z = rng.normal(0.0, 1.0, n)
    y = 20.0 + 2.0 * dom + 3.0 * z + rng.normal(0.0, 5.0, n)
    shape = (274.0 / 166.0) ** 2  # weights of mean 274 and spread 166
    return pl.DataFrame(
        {
            "st": st,
            "psu": psu,
            "w": rng.gamma(shape, 274.0 / shape, n),
            "y": y,
            "x": rng.uniform(10.0, 30.0, n),
            "z": z,
            "cat": rng.integers(0, 5, n, dtype=np.int32),
            "grp": rng.integers(0, 2, n, dtype=np.int32),
            "yb": (rng.uniform(0.0, 1.0, n) < 0.4).astype(np.int32),
            "dom": dom,
            "dom1": dom + 1,
            "domtxt": np.array([f"region {i}" for i in range(10)])[dom],
            "dom500": rng.integers(0, 500, n, dtype=np.int32),
        }
    )


def _rss_kb(field: str) -> int | None:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def peak_extra_mb(fn: Callable[[], object]) -> float | None:
    """Peak resident memory above the current one while `fn` runs (MB), or None."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as fh:  # resets the high-water mark
            fh.write("5")
    except OSError:
        return None
    before = _rss_kb("VmRSS")
    out = fn()
    peak = _rss_kb("VmHWM")
    del out
    if before is None or peak is None:
        return None
    return max(peak - before, 0) / 1024.0


class KernelPasses:
    """While open, the passes over the rows of every call to the Taylor kernel."""

    def __init__(self) -> None:
        self.seen: list[int] = []
        self._kernel = _native.taylor_domain

    def __enter__(self) -> KernelPasses:
        kernel = self._kernel

        def counted(*args: object, **kwargs: object) -> _native.TaylorDomainResult:
            res = kernel(*args, **kwargs)  # type: ignore[arg-type]
            self.seen.append(res.passes)
            return res

        _native.taylor_domain = counted  # type: ignore[assignment]
        return self

    def __exit__(self, *exc: object) -> None:
        _native.taylor_domain = self._kernel  # type: ignore[assignment]

    def text(self) -> str:
        return " + ".join(map(str, self.seen)) if self.seen else "-"


def best(fn: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def floor(frame: pl.DataFrame, cols: list[str], repeat: int) -> float:
    # a text column is read as the int32 codes the kernel reads for it
    arrays = [
        frame.get_column(c).to_numpy() if frame.schema[c].is_numeric() else np.zeros(frame.height, np.int32)
        for c in dict.fromkeys(cols)
    ]
    return best(lambda: [a.sum() for a in arrays], max(repeat, 5))


class Runner:
    def __init__(self, frame: pl.DataFrame, repeat: int, design: str = "clustered") -> None:
        self.frame = frame
        self.repeat = repeat
        self.n = frame.height
        self.rows: list[tuple[str, float, float | None, float, str]] = []
        self.progress = False
        self.design, self.design_cols, _ = DESIGNS[design]

    def fresh(self) -> Sample:
        return Sample(self.frame, self.design)

    def record(
        self,
        label: str,
        t: float,
        mem: float | None,
        cols: list[str],
        frame: pl.DataFrame | None = None,
        passes: str = "-",
    ) -> None:
        f = floor(self.frame if frame is None else frame, cols, self.repeat)
        self.rows.append((label, t, mem, t / f if f > 0 else float("nan"), passes))
        if self.progress:
            print(f"  {label}: {t * 1e3:.1f} ms", file=sys.stderr, flush=True)

    def steady(self, label: str, sample: Sample, fn: Callable[[Sample], object], cols: list[str]) -> None:
        fn(sample)  # warm: caches built, code paths loaded
        t = best(lambda: fn(sample), self.repeat)
        with KernelPasses() as passes:
            mem = peak_extra_mb(lambda: fn(sample))
        self.record(label, t, mem, cols + list(self.design_cols), passes=passes.text())

    def first(
        self,
        label: str,
        fn: Callable[[Sample], object],
        cols: list[str],
        make: Callable[[], Sample] | None = None,
        frame: pl.DataFrame | None = None,
    ) -> None:
        """`fn` on a sample built anew (untimed) before each call: first requests,
        and requests that change the sample (weighting, replicate creation)."""
        make = make or self.fresh
        times = []
        for _ in range(self.repeat):
            s = make()
            t0 = time.perf_counter()
            fn(s)
            times.append(time.perf_counter() - t0)
        s = make()
        with KernelPasses() as passes:
            mem = peak_extra_mb(lambda: fn(s))
        self.record(label, min(times), mem, cols + list(self.design_cols), frame, passes.text())


def _requests() -> dict[str, list[tuple[str, str, Callable[[Sample], object], list[str]]]]:
    """Groups of (kind, label, request, input columns); kind is 'steady' or 'first'."""
    est = lambda s: s.estimation  # noqa: E731
    out: dict[str, list[tuple[str, str, Callable[[Sample], object], list[str]]]] = {}
    taylor = []
    for by, tag in (
        (None, "0"),
        ("dom", "10"),
        ("dom1", "10 (labels 1..10)"),
        ("domtxt", "10 (texts)"),
        ("dom500", "500"),
    ):
        extra = [by] if by else []
        for what, call, cols in (
            ("mean", lambda s, b=by: est(s).mean("y", by=b), ["y"]),
            ("total", lambda s, b=by: est(s).total("y", by=b), ["y"]),
            ("ratio", lambda s, b=by: est(s).ratio("y", "x", by=b), ["y", "x"]),
            ("prop", lambda s, b=by: est(s).prop("cat", by=b), ["cat"]),
        ):
            if by in ("dom1", "domtxt") and what not in ("mean", "prop"):
                continue
            if by is None or what in ("mean", "prop"):
                taylor.append(("first", f"{what}, {tag} domains, first", call, cols + extra))
            taylor.append(("steady", f"{what}, {tag} domains", call, cols + extra))
    # a ratio to a 0/1 indicator: a mean over a subgroup, a rate per person at risk
    for by, tag in ((None, "0"), ("dom", "10")):
        taylor.append(
            (
                "steady",
                f"ratio to a 0/1 indicator, {tag} domains",
                lambda s, b=by: est(s).ratio("y", "grp", by=b),
                ["y", "grp"] + ([by] if by else []),
            )
        )
    out["mean"] = taylor
    out["median"] = [("steady", "median", lambda s: est(s).median("y"), ["y"])]
    out["table"] = [
        ("steady", "two-way table (Rao-Scott)", lambda s: s.categorical.tabulate("cat", "grp"), ["cat", "grp"]),
        # the same cells as proportions, for the table's ratio to them
        ("steady", "prop of the table's cells", lambda s: est(s).prop("cat", by="grp"), ["cat", "grp"]),
    ]
    out["ttest"] = [
        ("steady", "t-test, one sample", lambda s: s.categorical.ttest("y", mean_h0=24), ["y"]),
        ("steady", "t-test, one group", lambda s: s.categorical.ttest_one_group("y", mean_h0=24), ["y"]),
        ("steady", "t-test, two groups", lambda s: s.categorical.ttest("y", group="grp"), ["y", "grp"]),
        ("steady", "t-test, paired", lambda s: s.categorical.ttest("y", y_pair="x"), ["y", "x"]),
        (
            "steady",
            "t-test, two groups in 10 domains",
            lambda s: s.categorical.ttest("y", group="grp", by="dom"),
            ["y", "grp", "dom"],
        ),
    ]
    out["glm"] = [
        ("steady", "GLM gaussian", lambda s: s.glm.fit("y", x=["z", Cat("cat")]), ["y", "z", "cat"]),
        (
            "steady",
            "GLM logistic",
            lambda s: s.glm.fit("yb", x=["z", Cat("cat")], family="binomial"),
            ["yb", "z", "cat"],
        ),
    ]
    out["weighting"] = [
        (
            "first",
            "rake (2 margins)",
            lambda s: s.weighting.rake(controls={"cat": {i: 1000.0 for i in range(5)}, "grp": {0: 2500.0, 1: 2500.0}}),
            ["cat", "grp"],
        ),
        (
            "first",
            "calibrate (total and 5 levels)",
            lambda s: s.weighting.calibrate(
                controls={"x": 100000.0, Cat("cat"): {i: 1000.0 for i in range(5)}}, replace=True
            ),
            ["x", "cat"],
        ),
    ]
    out["replicate"] = [
        ("first", "bootstrap creation (20)", lambda s: s.weighting.create_bs_wgts(20, rstate=1), []),
    ]
    return out


def run(
    frame: pl.DataFrame, repeat: int, only: set[str] | None, progress: bool = False, design: str = "clustered"
) -> list[tuple[str, float, float | None, float, str]]:
    r = Runner(frame, repeat, design)
    r.progress = progress
    if only is None or "sample" in only:
        t = best(r.fresh, repeat)
        mem = peak_extra_mb(r.fresh)
        r.record("Sample() construction", t, mem, list(r.design_cols))
    groups = _requests()
    steady_sample = r.fresh()
    for name, items in groups.items():
        if only is not None and name not in only:
            continue
        for kind, label, fn, cols in items:
            try:
                if kind == "first":
                    r.first(label, fn, cols)
                else:
                    r.steady(label, steady_sample, fn, cols)
            except Exception as exc:  # noqa: BLE001 - a failing request is reported, the rest still run
                print(f"  {label}: failed ({type(exc).__name__}: {exc})")
    if (only is None or "replicate" in only) and design == "clustered":
        _replicate_rows(r, frame)  # designs of their own: read once
    return r.rows


def _replicate_rows(r: Runner, frame: pl.DataFrame) -> None:
    # BRR needs two PSUs per stratum: 2 PSUs in each of 20 strata (24 replicates,
    # so that the replicate columns of 1e7 rows stay within memory)
    brr_frame = frame.with_columns((pl.col("st") % 20).alias("st20"), (pl.col("psu") % 2).alias("psu2"))
    brr = Sample(brr_frame, Design(stratum="st20", psu="psu2", wgt="w"))
    # JK1: delete-one jackknife of an unstratified design of 20 PSUs
    r.first(
        "JK1 creation (20 PSUs)",
        lambda s: s.weighting.create_jk_wgts(),
        [],
        make=lambda: Sample(frame, Design(psu="psu", wgt="w")),
    )
    r.first(
        "BRR creation (20 strata x 2 PSUs)",
        lambda s: s.weighting.create_brr_wgts(),
        ["st20", "psu2"],
        make=lambda: Sample(brr_frame, Design(stratum="st20", psu="psu2", wgt="w")),
        frame=brr_frame,
    )
    with_reps = brr.weighting.create_brr_wgts()
    cols = ["y", "dom"] + list(with_reps.rep_wgts.columns)
    r.frame = with_reps.data
    r.steady("replicate mean by 10 domains (BRR)", with_reps, lambda s: s.estimation.mean("y", by="dom"), cols)
    r.steady(
        "replicate t-test, two groups in 10 domains (BRR)",
        with_reps,
        lambda s: s.categorical.ttest("y", group="grp", by="dom"),
        cols + ["grp"],
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e5", help="row counts, comma-separated (e.g. 1e5,1e6,1e7)")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument(
        "--only",
        default=None,
        help="comma-separated groups: sample, mean, median, table, ttest, glm, weighting, replicate",
    )
    parser.add_argument(
        "--designs",
        default="clustered",
        help=f"comma-separated designs the requests read: {', '.join(DESIGNS)} (one table each)",
    )
    parser.add_argument("--progress", action="store_true", help="print each timing to stderr as it comes")
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else None
    designs = args.designs.split(",")
    unknown = [d for d in designs if d not in DESIGNS]
    if unknown:
        parser.error(f"unknown designs: {', '.join(unknown)}")
    try:
        load = " / ".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        load = "n/a"
    threads = os.environ.get("ORVAN_NUM_THREADS", "all cores")
    print(f"cores: {os.cpu_count()}, threads: {threads}, load average (1/5/15 min): {load}")
    for size in args.sizes.split(","):
        n = int(float(size))
        frame = make_frame(n)
        for design in designs:
            rows = run(frame, args.repeat, only, args.progress, design)
            print(f"\n{n:,} rows, {DESIGNS[design][2]}\n")
            steady = {label: t for label, t, _mem, _ratio, _passes in rows}
            print("| request | time (ms) | peak extra (MB) | ratio to floor | x steady | passes |")
            print("|---|---:|---:|---:|---:|---:|")
            for label, t, mem, ratio, passes in rows:
                m = "-" if mem is None else f"{mem:.0f}"
                base = steady.get(label.removesuffix(", first")) if label.endswith(", first") else None
                vs = f"{t / base:.2f}" if base else ""
                print(f"| {label} | {t * 1e3:.1f} | {m} | {ratio:.2f} | {vs} | {passes} |")


if __name__ == "__main__":
    main()
