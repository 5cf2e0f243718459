"""Time to import the package, and to import it and make a first request,
beside the time to import Polars.

Each import runs in a fresh interpreter (the same Python as this script), the
two alternating, and the best of the repeats is kept. A first run with the
bytecode cache allowed comes before the timing, so the figures are those of
an installed package (compiled modules read from ``__pycache__``), not of
compiling the sources. The package's own cost is the difference: SciPy's
distributions and linear algebra and PyArrow are loaded by the requests that
use them, not on import.

The first request is a Taylor mean with its confidence limits on the
example household survey (read with Polars, as a user would): the t
quantile of its limits needs no SciPy, so the row "import orvan and a first
mean" less Polars shows what a first analysis costs beyond Polars. A first
two-way table (its cells and the statistics of its tests, whose p-values
wait for their first reading) should cost about what the first mean does;
the last row reads its tests too, which loads SciPy's distribution
functions.

The output is a Markdown table.

Run:  .venv/bin/python benchmarks/bench_import.py
      .venv/bin/python benchmarks/bench_import.py --repeat 9
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

_TIMED = "import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
_EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "household_survey.csv")
# Polars is imported and the file read before the clock starts: both are Polars' own cost
_FIRST_MEAN = (
    "import time, polars as pl; hh = pl.read_csv({path!r}); t = time.perf_counter(); "
    "from orvan import Design, Sample; "
    "Sample(hh, Design(stratum='region', psu='village', wgt='weight')).estimation.mean('income'); "
    "print(time.perf_counter() - t)"
)
_FIRST_TABLE = (
    "import time, polars as pl; hh = pl.read_csv({path!r}); t = time.perf_counter(); "
    "from orvan import Design, Sample; "
    "tb = Sample(hh, Design(stratum='region', psu='village', wgt='weight')).categorical.tabulate('area', 'owns_home'); "
    "{read}print(time.perf_counter() - t)"
)


def _env() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def _time(code: str, env: dict[str, str]) -> float:
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="fresh interpreters per module (best kept)")
    args = parser.parse_args()
    env = _env()
    subprocess.run([sys.executable, "-c", "import polars, orvan"], env=env, check=True)  # fills the bytecode cache
    codes = {
        "polars": _TIMED.format(module="polars"),
        "orvan": _TIMED.format(module="orvan"),
        "first mean": _FIRST_MEAN.format(path=_EXAMPLE),
        "first table": _FIRST_TABLE.format(path=_EXAMPLE, read=""),
        "first table, tests read": _FIRST_TABLE.format(path=_EXAMPLE, read="tb.stats; "),
    }
    best = dict.fromkeys(codes, float("inf"))
    for _ in range(args.repeat):
        for name, code in codes.items():
            best[name] = min(best[name], _time(code, env))
    print(f"| import (best of {args.repeat}) | seconds |")
    print("|---|---:|")
    print(f"| `import polars` | {best['polars']:.3f} |")
    print(f"| `import orvan` | {best['orvan']:.3f} |")
    print(f"| orvan less polars | {best['orvan'] - best['polars']:.3f} |")
    print(f"| `import orvan` and a first `mean`, Polars loaded | {best['first mean']:.3f} |")
    print(f"| `import orvan` and a first two-way `tabulate`, Polars loaded | {best['first table']:.3f} |")
    print(f"| the same, its tests read | {best['first table, tests read']:.3f} |")


if __name__ == "__main__":
    main()
