"""Peak memory and time of a Gaussian and a logistic survey GLM fit on the same covariates.

Each fit runs in a fresh process of its own: the frame (n rows, p covariates,
50 strata x 20 PSUs, random weights) and the `Sample` are built, one fit of
the same model builds the design index and warms the code, then the peak
resident memory is reset and the fit is taken ``--repeat`` times. Printed per
fit: the least and the median time, and the peak resident memory the fit adds
over what the process held before it (MiB), and that of the first fit (which
also builds the sample's design index). Target: the Gaussian fit adds at
most what the logistic fit adds, and takes no longer.

``--python`` runs the children with another interpreter (say the virtual
environment of an earlier build), to set two builds side by side; the runs of
the builds alternate, so that the load of the machine falls on both.

``--missing`` leaves that share of the responses missing (their rows are
outside the fit). ``--weights-only`` drops the strata and PSUs from the
design: every row is then a unit of its own, whose score totals the
variance reads (n rows of them).

Run:  .venv/bin/python benchmarks/bench_glm_memory.py [--size 1e7] [--covariates 5] [--repeat 3]
      [--rounds 3] [--python /other/venv/bin/python] [--threads 1] [--missing 0.1] [--weights-only]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

# run as a script, so the folder of the GLM benchmark is on the path
from bench_glm import _reset_peak, _rss, covariates


def child(n: int, p: int, repeat: int, family: str, missing: float, weights_only: bool) -> None:
    import time

    import numpy as np
    import polars as pl

    from orvan import Design, Sample

    rng = np.random.default_rng(0)
    cols, eta = covariates(rng, n, p)
    y = (
        (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
        if family == "binomial"
        else eta + rng.normal(size=n)
    )
    frame = pl.DataFrame(
        {"y": y, **cols, "st": rng.integers(0, 50, n), "psu": rng.integers(0, 20, n), "w": rng.uniform(1, 5, n)}
    )
    del cols, eta, y
    if missing > 0:
        # A share of the responses missing: their rows are outside the fit.
        frame = frame.with_columns(
            y=pl.when(pl.Series(rng.uniform(size=n) < missing)).then(None).otherwise(pl.col("y"))
        )
    design = Design(wgt="w") if weights_only else Design(stratum="st", psu="psu", wgt="w")
    sample = Sample(frame, design)
    x = [f"x{i}" for i in range(p)]
    reset = _reset_peak()
    before, _ = _rss()
    sample.glm.fit("y", x=x, family=family)
    _, peak = _rss()
    first = peak - before if reset else -1
    times = []
    extra = 0
    for _ in range(repeat):
        reset = _reset_peak()
        before, _ = _rss()
        t0 = time.perf_counter()
        sample.glm.fit("y", x=x, family=family)
        times.append(time.perf_counter() - t0)
        _, peak = _rss()
        extra = max(extra, peak - before) if reset else -1
    print(json.dumps({"times": times, "extra": extra, "first": first}))


def _run(
    python: str, n: int, p: int, repeat: int, family: str, threads: int | None, missing: float, weights_only: bool
) -> dict:
    env = dict(os.environ)
    if threads is not None:
        for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = "1"
        env["POLARS_MAX_THREADS"] = str(threads)
        env["ORVAN_NUM_THREADS"] = str(threads)
    proc = subprocess.run(
        [
            python,
            os.path.abspath(__file__),
            "--child",
            str(n),
            str(p),
            str(repeat),
            family,
            str(missing),
            str(int(weights_only)),
        ],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    )
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        n, p, repeat = (int(v) for v in sys.argv[2:5])
        child(n, p, repeat, sys.argv[5], float(sys.argv[6]), sys.argv[7] == "1")
        return
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--size", default="1e7")
    parser.add_argument("--covariates", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=1, help="processes per fit and build, alternating")
    parser.add_argument("--python", default=None, help="interpreter of a second build to set beside this one")
    parser.add_argument("--threads", type=int, default=None, help="threads of the core, Polars and BLAS")
    parser.add_argument("--missing", type=float, default=0.0, help="share of the responses missing")
    parser.add_argument("--weights-only", action="store_true", help="a design of weights alone (no strata, PSUs)")
    args = parser.parse_args()
    n, p = int(float(args.size)), args.covariates
    builds = {"this": sys.executable}
    if args.python:
        builds["other"] = args.python
    runs: dict[tuple[str, str], list[dict]] = {}
    for _ in range(args.rounds):
        for family in ("binomial", "gaussian"):
            for label, python in builds.items():
                runs.setdefault((label, family), []).append(
                    _run(python, n, p, args.repeat, family, args.threads, args.missing, args.weights_only)
                )
    threads = args.threads if args.threads is not None else "all"
    print(
        f"\nGLM fit, {n:,} rows, {p} covariates, {'weights alone' if args.weights_only else '50 strata x 20 PSUs'}, "
        f"{args.missing:.0%} of the responses "
        f"missing; threads: {threads}"
    )
    for label, python in builds.items():
        print(f"  {label}: {python}")
    print(f"  {'build':<7}{'fit':<10}{'best ms':>10}{'median ms':>11}{'peak extra MiB':>16}{'first fit MiB':>15}")
    for (label, family), rs in sorted(runs.items()):
        times = [t for r in rs for t in r["times"]]
        extra = max(r["extra"] for r in rs)
        first = max(r["first"] for r in rs)
        name = "logistic" if family == "binomial" else "gaussian"
        mib = [f"{v / 2**20:{k},.0f}" if v >= 0 else f"{'n/a':>{k}}" for v, k in ((extra, 16), (first, 15))]
        print(f"  {label:<7}{name:<10}{min(times) * 1e3:10.1f}{statistics.median(times) * 1e3:11.1f}{''.join(mib)}")
    print("  target: the gaussian fit's peak extra at most the logistic fit's, its time no worse")


if __name__ == "__main__":
    main()
