"""Time to import the package, beside the time to import Polars.

Each import runs in a fresh interpreter (the same Python as this script), the
two alternating, and the best of the repeats is kept. A first run with the
bytecode cache allowed comes before the timing, so the figures are those of
an installed package (compiled modules read from ``__pycache__``), not of
compiling the sources. The package's own cost is the difference: SciPy's
distributions and linear algebra and PyArrow are loaded by the requests that
use them, not on import.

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


def _env() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def _time(module: str, env: dict[str, str]) -> float:
    out = subprocess.run(
        [sys.executable, "-c", _TIMED.format(module=module)], env=env, capture_output=True, text=True, check=True
    )
    return float(out.stdout.strip())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="fresh interpreters per module (best kept)")
    args = parser.parse_args()
    env = _env()
    subprocess.run([sys.executable, "-c", "import polars, orvan"], env=env, check=True)  # fills the bytecode cache
    best = {"polars": float("inf"), "orvan": float("inf")}
    for _ in range(args.repeat):
        for module in best:
            best[module] = min(best[module], _time(module, env))
    print(f"| import (best of {args.repeat}) | seconds |")
    print("|---|---:|")
    for module, seconds in best.items():
        print(f"| `import {module}` | {seconds:.3f} |")
    print(f"| orvan less polars | {best['orvan'] - best['polars']:.3f} |")


if __name__ == "__main__":
    main()
