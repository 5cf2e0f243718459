"""Time the Taylor engine by domain on synthetic stratified, clustered samples.

Usage:  python benchmarks/bench_taylor.py [n_rows ...]      (default: 1e6 and 1e7)

For each size: 200 strata with 20 PSUs each (PSU labels 0..19 repeated in every
stratum, so the kernel nests them), 10 domains, weights, y, x and a 0/1 variable.
Timed: a stratified mean, total, ratio and proportion by domain through the
compiled kernel that the estimation front end calls (``orvan._native.taylor_domain``,
dense integer codes in), and the same four through the engine's entry point
``_estimate_taylor`` (label coding, rows and records included). The floor is one
pass over the same input arrays (y, w, x, stratum, PSU and domain codes: a sum of
each, what any estimator must at least read). Each figure is the best of a few
runs; the ratio to the floor is printed beside it. For the kernel calls the
extra peak resident memory of one call is printed as a multiple of the size of
the input columns it reads (Linux: /proc/self/status, peak reset through
/proc/self/clear_refs; omitted elsewhere).
"""

from __future__ import annotations

import sys
import time

import numpy as np

from orvan import _native
from orvan.core.enumerations import PopParam
from orvan.engine.estimation.taylor import _estimate_taylor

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
    return dict(stratum=stratum, psu=psu, domain=domain, w=w, y=y, x=x, b=b)


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def floor_pass(d: dict[str, np.ndarray]) -> float:
    return float(d["y"].sum() + d["w"].sum() + d["x"].sum() + d["stratum"].sum() + d["psu"].sum() + d["domain"].sum())


def kernel_calls(d: dict[str, np.ndarray]) -> dict[str, object]:
    design = dict(
        domain=d["domain"], n_domains=N_DOMAINS, stratum=d["stratum"], n_strata=N_STRATA,
        psu=d["psu"], n_psu=PSU_PER_STRATUM,
    )
    # As the engine calls it: the between-PSU part as score rows, then one
    # matrix product for the full covariance.
    design["want_z"] = True

    def run(kind: str, **kw: object) -> np.ndarray:
        out = _native.taylor_domain(kind, d["w"], **kw, **design)
        z = out["z"]
        return out["cov"] + z.T @ z

    return {
        "mean": lambda: run("mean", y=d["y"]),
        "total": lambda: run("total", y=d["y"]),
        "ratio": lambda: run("ratio", y=d["y"], x=d["x"]),
        "proportion": lambda: run("share", cat=d["b"], n_cat=2),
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


def run(n: int) -> None:
    d = make_data(n)
    repeat = 5 if n <= 2_000_000 else 3
    floor = best_of(lambda: floor_pass(d), repeat)
    input_bytes = {
        "mean": sum(d[k].nbytes for k in ("y", "w", "stratum", "psu", "domain")),
        "total": sum(d[k].nbytes for k in ("y", "w", "stratum", "psu", "domain")),
        "ratio": sum(d[k].nbytes for k in ("y", "x", "w", "stratum", "psu", "domain")),
        "proportion": sum(d[k].nbytes for k in ("b", "w", "stratum", "psu", "domain")),
    }
    print(f"\nrows: {n:,}  ({N_STRATA} strata x {PSU_PER_STRATUM} PSUs, {N_DOMAINS} domains)")
    print(f"  floor (one pass over y, w, x, stratum, psu, domain): {floor * 1e3:9.1f} ms")
    for label, calls in (("kernel", kernel_calls(d)), ("engine", engine_calls(d))):
        for name, fn in calls.items():
            fn()  # warm up
            t = best_of(fn, repeat)
            line = f"  {label} {name:<11} {t * 1e3:9.1f} ms   {t / floor:5.2f} x floor"
            if label == "kernel":
                extra = extra_peak_bytes(fn)
                if extra is not None:
                    line += f"   extra memory {extra / 2**20:7.1f} MiB = {extra / input_bytes[name]:.2f} x inputs"
            print(line)


def main(argv: list[str]) -> None:
    sizes = [int(float(a)) for a in argv] or [1_000_000, 10_000_000]
    for n in sizes:
        run(n)


if __name__ == "__main__":
    main(sys.argv[1:])
