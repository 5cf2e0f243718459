"""Time the Taylor engine by domain on synthetic stratified, clustered samples.

Usage:  python benchmarks/bench_taylor.py [n_rows ...]      (default: 1e6 and 1e7)

For each size: 200 strata with 20 PSUs each (PSU labels 0..19 repeated in every
stratum, so the kernel nests them), 10 domains, weights, y, x and a 0/1 variable;
rows in random order. The engine reads the int64 columns as a user gives them;
the kernel reads domain and category codes as int32, the one code type of the
core, as a sample hands them to it (an int64 column would be narrowed by a
copy on every call).
Timed: a stratified mean, total, ratio and proportion by domain through the
compiled kernel that the estimation front end calls (``orvan._native.taylor_domain``,
dense integer codes and the sample's design index in: one int32 unit id per
row) and through the engine's entry point ``_estimate_taylor`` (label coding,
rows and records included), on one thread, each beside one pass over exactly
the columns it reads (a sum of each; the engine reads stratum and PSU codes
in place of the unit ids). Each figure is the best of a few runs. For the
kernel calls the extra peak resident memory of one call is printed as a
multiple of the size of the input columns it reads (Linux: /proc/self/status,
peak reset through /proc/self/clear_refs; omitted elsewhere).

A second table times the requests of the whole sample and by domain (the
median with its standard error and limits, mean, total, ratio, a proportion of
five categories, the mean by 10 domains, and the mean, total and proportion by
500 domains) on one thread (ORVAN_NUM_THREADS=1) and on every core the process
may use, through the compiled kernel and through the engine's entry point.
Each time is printed beside a pass over exactly the columns the kernel reads
(value, weight, unit id, domain code) on the same number of threads (the
columns split in stretches summed on that many threads); ratios are decimals,
and the machine's load is printed with them.
"""

from __future__ import annotations

import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from orvan import _native
from orvan.core.enumerations import PopParam, QuantileMethod
from orvan.engine.estimation.taylor import _design_units, _estimate_taylor

N_STRATA, PSU_PER_STRATUM, N_DOMAINS = 200, 20, 10


def make_data(n: int, seed: int = 12345) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    stratum = rng.integers(0, N_STRATA, n, dtype=np.int64)
    psu = rng.integers(0, PSU_PER_STRATUM, n, dtype=np.int64)
    domain = rng.integers(0, N_DOMAINS, n, dtype=np.int64)
    w = rng.uniform(1.0, 5.0, n)
    y = rng.normal(50.0, 10.0, n) + stratum * 0.1
    x = rng.uniform(10.0, 20.0, n)
    b = (rng.random(n) < 0.4).astype(np.int64)
    c5 = rng.integers(0, 5, n, dtype=np.int64)
    domain500 = rng.integers(0, 500, n, dtype=np.int64)
    d = dict(stratum=stratum, psu=psu, domain=domain, domain500=domain500, w=w, y=y, x=x, b=b, c5=c5)
    for name in CODED:
        d[name + "_codes"] = d[name].astype(np.int32)
    return d


# Columns the kernel reads as int32 codes ("<name>_codes").
CODED = ("domain", "domain500", "b", "c5")


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def pass_over(cols: list[np.ndarray], threads: int = 1) -> float:
    """One pass over the columns: a sum of each, on `threads` threads (each
    column split in as many stretches; NumPy releases the GIL while it sums)."""
    if threads <= 1:
        return sum(float(a.sum()) for a in cols)
    parts = [a[k * a.shape[0] // threads : (k + 1) * a.shape[0] // threads] for a in cols for k in range(threads)]
    with ThreadPoolExecutor(threads) as pool:
        return sum(pool.map(lambda a: float(a.sum()), parts))


# Columns the engine's entry point reads for each request (the design as
# stratum and PSU codes, the domain codes).
ENGINE_COLUMNS = {
    "mean": ("y", "w", "stratum", "psu", "domain"),
    "total": ("y", "w", "stratum", "psu", "domain"),
    "ratio": ("y", "x", "w", "stratum", "psu", "domain"),
    "proportion": ("b", "w", "stratum", "psu", "domain"),
}


def kernel_calls(d: dict[str, np.ndarray]) -> dict[str, object]:
    # As the engine calls it: the between-PSU part as score rows, then one
    # matrix product for the full covariance; the sample's design index.
    design: dict[str, object] = dict(domain=d["domain_codes"], n_domains=N_DOMAINS, n_strata=N_STRATA, want_z=True)
    design.update(units(d))

    def run(kind: str, **kw: object) -> np.ndarray:
        out = _native.taylor_domain(kind, d["w"], **kw, **design)
        z = out.z
        return out.cov + z.T @ z

    return {
        "mean": lambda: run("mean", y=d["y"]),
        "total": lambda: run("total", y=d["y"]),
        "ratio": lambda: run("ratio", y=d["y"], x=d["x"]),
        "proportion": lambda: run("share", cat=d["b_codes"], n_cat=2),
    }


def engine_calls(d: dict[str, np.ndarray]) -> dict[str, object]:
    common = dict(wgt=d["w"], stratum=d["stratum"], psu=d["psu"], by=d["domain"], by_name="domain")
    return {
        "mean": lambda: _estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", **common),
        "total": lambda: _estimate_taylor(param=PopParam.TOTAL, y=d["y"], y_name="y", **common),
        "ratio": lambda: _estimate_taylor(param=PopParam.RATIO, y=d["y"], y_name="y", x=d["x"], x_name="x", **common),
        "proportion": lambda: _estimate_taylor(param=PopParam.PROP, y=d["b"], y_name="b", **common),
    }


def _status_kib(field: str) -> int | None:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def extra_peak_bytes(fn) -> int | None:
    """Peak resident memory of one call above the resident memory before it."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError:
        return None
    before = _status_kib("VmRSS")
    result = fn()
    peak = _status_kib("VmHWM")
    del result
    if before is None or peak is None:
        return None
    return max(peak - before, 0) * 1024


# Columns each kernel call reads (with the design index, the unit ids in
# place of the stratum and PSU codes).
KERNEL_COLUMNS = {
    "mean": ("y", "w", "unit", "domain_codes"),
    "total": ("y", "w", "unit", "domain_codes"),
    "ratio": ("y", "x", "w", "unit", "domain_codes"),
    "proportion": ("b_codes", "w", "unit", "domain_codes"),
}


def run(n: int) -> None:
    d = make_data(n)
    units(d)
    repeat = 5 if n <= 2_000_000 else 3
    print(f"\nrows: {n:,}  ({N_STRATA} strata x {PSU_PER_STRATUM} PSUs, {N_DOMAINS} domains)")
    print("  each call beside one pass over exactly the columns it reads (one thread each)")
    for label, calls in (("kernel", kernel_calls(d)), ("engine", engine_calls(d))):
        for name, fn in calls.items():
            fn()  # warm up
            t = with_threads("1", lambda: best_of(fn, repeat))
            cols = [d[c] for c in (KERNEL_COLUMNS if label == "kernel" else ENGINE_COLUMNS)[name]]
            base = best_of(lambda: pass_over(cols), repeat)
            line = f"  {label} {name:<11} {t * 1e3:9.1f} ms   {t / base:5.2f} x its pass ({base * 1e3:.1f} ms)"
            extra = extra_peak_bytes(fn) if label == "kernel" else None
            if extra is not None:
                inputs = sum(a.nbytes for a in cols)
                line += f"   extra memory {extra / 2**20:7.1f} MiB = {extra / inputs:.2f} x inputs"
            print(line)
    run_requests(n, d, repeat)


def units(d: dict[str, np.ndarray]) -> dict[str, object]:
    """The design index a sample builds once: one int32 unit id per row."""
    if "unit" not in d:
        d["unit"], d["unit_stratum"] = _design_units(d["stratum"], N_STRATA, d["psu"], PSU_PER_STRATUM)
    return dict(unit=d["unit"], n_units=d["unit_stratum"].shape[0], unit_stratum=d["unit_stratum"])


def request_calls(d: dict[str, np.ndarray]) -> dict[str, tuple[object, object, tuple[str, ...]]]:
    """Per request: the kernel call, the engine call and the columns the
    kernel reads (every kernel call reads the sample's design index)."""
    design = dict(n_strata=N_STRATA, want_z=True, **units(d))
    whole = dict(design, whole_sample=True)
    by = dict(design, domain=d["domain_codes"], n_domains=N_DOMAINS)
    by500 = dict(design, domain=d["domain500_codes"], n_domains=500)
    mdesign = dict(n_strata=N_STRATA, **units(d))
    common = dict(wgt=d["w"], stratum=d["stratum"], psu=d["psu"])
    t = _estimate_taylor
    return {
        "median": (
            lambda: _native.median_taylor(d["y"], d["w"], 1, 1.96, 1.96, **mdesign),
            lambda: t(param=PopParam.MEDIAN, y=d["y"], y_name="y", q_method=QuantileMethod.HIGHER, **common),
            ("y", "w", "unit"),
        ),
        "mean": (
            lambda: _native.taylor_domain("mean", d["w"], y=d["y"], **whole),
            lambda: t(param=PopParam.MEAN, y=d["y"], y_name="y", **common),
            ("y", "w", "unit"),
        ),
        "total": (
            lambda: _native.taylor_domain("total", d["w"], y=d["y"], **whole),
            lambda: t(param=PopParam.TOTAL, y=d["y"], y_name="y", **common),
            ("y", "w", "unit"),
        ),
        "ratio": (
            lambda: _native.taylor_domain("ratio", d["w"], y=d["y"], x=d["x"], **whole),
            lambda: t(param=PopParam.RATIO, y=d["y"], y_name="y", x=d["x"], x_name="x", **common),
            ("y", "x", "w", "unit"),
        ),
        "prop, 5 categories": (
            lambda: _native.taylor_domain("share", d["w"], cat=d["c5_codes"], n_cat=5, **whole),
            lambda: t(param=PopParam.PROP, y=d["c5"], y_name="c", **common),
            ("c5_codes", "w", "unit"),
        ),
        "mean by 10 domains": (
            lambda: _native.taylor_domain("mean", d["w"], y=d["y"], **by),
            lambda: t(param=PopParam.MEAN, y=d["y"], y_name="y", by=d["domain"], by_name="d", **common),
            ("y", "w", "unit", "domain_codes"),
        ),
        "mean by 500 domains": (
            lambda: _native.taylor_domain("mean", d["w"], y=d["y"], **by500),
            lambda: t(param=PopParam.MEAN, y=d["y"], y_name="y", by=d["domain500"], by_name="d", **common),
            ("y", "w", "unit", "domain500_codes"),
        ),
        "total by 500 domains": (
            lambda: _native.taylor_domain("total", d["w"], y=d["y"], **by500),
            lambda: t(param=PopParam.TOTAL, y=d["y"], y_name="y", by=d["domain500"], by_name="d", **common),
            ("y", "w", "unit", "domain500_codes"),
        ),
        "prop by 500 domains": (
            lambda: _native.taylor_domain("share", d["w"], cat=d["b_codes"], n_cat=2, **by500),
            lambda: t(param=PopParam.PROP, y=d["b"], y_name="b", by=d["domain500"], by_name="d", **common),
            ("b_codes", "w", "unit", "domain500_codes"),
        ),
    }


def with_threads(value: str | None, fn):
    old = os.environ.get("ORVAN_NUM_THREADS")
    if value is None:
        os.environ.pop("ORVAN_NUM_THREADS", None)
    else:
        os.environ["ORVAN_NUM_THREADS"] = value
    try:
        return fn()
    finally:
        if old is None:
            os.environ.pop("ORVAN_NUM_THREADS", None)
        else:
            os.environ["ORVAN_NUM_THREADS"] = old


def run_requests(n: int, d: dict[str, np.ndarray], repeat: int) -> None:  # noqa: ARG001 - every runner takes the size
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    load_text = f", load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}" if load else ""
    print(f"\n  requests, 1 thread and all {cores} cores{load_text}")
    print(
        f"  {'request':<20} {'pass 1t':>8} {'pass all':>8} {'kernel 1t':>10} {'x':>6} {'kernel all':>11} {'x':>6}"
        f" {'1t/all':>7}"
        f" {'engine 1t':>10} {'x':>6} {'engine all':>11} {'x':>6}"
    )
    for name, (kernel, engine, cols) in request_calls(d).items():
        cols_d = [d[c] for c in cols]
        single = best_of(lambda: pass_over(cols_d), repeat)
        every = best_of(lambda: pass_over(cols_d, cores or 1), repeat)
        row = {}
        for label, fn in (("kernel", kernel), ("engine", engine)):
            for threads in ("1", None):
                with_threads(threads, fn)  # warm up
                row[label, threads] = with_threads(threads, lambda: best_of(fn, repeat))
        k1, ka, e1, ea = row["kernel", "1"], row["kernel", None], row["engine", "1"], row["engine", None]
        print(
            f"  {name:<20} {single * 1e3:6.1f}ms {every * 1e3:6.1f}ms {k1 * 1e3:8.1f}ms {k1 / single:6.2f}"
            f" {ka * 1e3:9.1f}ms {ka / every:6.2f} {k1 / ka:7.2f} {e1 * 1e3:8.1f}ms {e1 / single:6.2f}"
            f" {ea * 1e3:9.1f}ms {ea / every:6.2f}"
        )


def main(argv: list[str]) -> None:
    sizes = [int(float(a)) for a in argv] or [1_000_000, 10_000_000]
    for n in sizes:
        run(n)


if __name__ == "__main__":
    main(sys.argv[1:])
