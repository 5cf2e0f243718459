"""What this machine's memory costs, beside the passes the other benchmarks compare with.

The ratios that bench_requests.py and bench_tables.py print divide a request's
time by a pass over its input columns, or a first request's time by the
steady one's. A first request or a `Sample()` also has to move memory that a
pass does not touch, and on some machines (virtual ones above all) fresh
memory costs more than the pass itself. This script times, with NumPy alone
(no orvan), the floors of that work at the chosen row count:

- a pass over the design columns (int32 strata and PSUs, float64 weights), the
  floor of the `Sample()` target, and over the inputs of a mean by 500
  domains;
- writing a fresh int32 column (memory the process has not touched yet: what
  coding a text column gives the sample's cache), on one thread and on every
  core, beside the same write into memory already touched;
- copying the numeric columns of bench_requests.py's frame, which a sample
  must own (a frame built from NumPy arrays shares them with the caller);
- reading the 16-byte views of a text column of as many rows (the column a
  first request by texts codes), on one thread and on every core;
- adding the weights and the weighted values of every row into a table of
  (PSU, domain) cells with np.bincount: 4000 PSUs x 10 domains (in the
  core's cache) and x 500 domains (beyond it), the one sweep that the
  covariance of estimates by domain needs, and the difference of the two:
  what cells beyond the cache add to the same sweep.

Threads run NumPy's copies and sums on slices (NumPy lets go of the GIL in
them). Every figure is the best of --repeat runs, fresh memory allocated anew
for each.

Run:  .venv/bin/python benchmarks/bench_memory_floors.py [--rows 1e7] [--repeat 5]
"""

from __future__ import annotations

import argparse
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from bench_requests import best, make_frame  # this folder: the frame bench_requests.py times


def slices(n: int, parts: int) -> list[slice]:
    return [slice(n * k // parts, n * (k + 1) // parts) for k in range(parts)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1e7")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n = int(float(args.rows))
    rep = args.repeat
    cores = os.cpu_count() or 1
    pool = ThreadPoolExecutor(cores)

    frame = make_frame(n)
    col = {c: frame.get_column(c).to_numpy() for c in frame.columns if frame.schema[c].is_numeric()}
    design = [col["st"], col["psu"], col["w"]]
    d500 = [col["y"], col["dom500"], col["st"], col["psu"], col["w"]]
    pass_design = best(lambda: [a.sum() for a in design], rep)
    pass_d500 = best(lambda: [a.sum() for a in d500], rep)

    def fresh_write(threads: int) -> None:
        out = np.empty(n, dtype=np.int32)
        if threads == 1:
            out.fill(1)
        else:
            list(pool.map(lambda s: out[s].fill(1), slices(n, threads)))

    touched = np.zeros(n, dtype=np.int32)

    def touched_write(threads: int) -> None:
        if threads == 1:
            touched.fill(1)
        else:
            list(pool.map(lambda s: touched[s].fill(1), slices(n, threads)))

    views = np.ones(2 * n, dtype=np.int64)  # n views of 16 bytes

    def read_views(threads: int) -> None:
        if threads == 1:
            views.sum()
        else:
            list(pool.map(lambda s: views[s].sum(), slices(2 * n, threads)))

    copies = best(lambda: [a.copy() for a in col.values()], rep)
    copied_mb = sum(a.nbytes for a in col.values()) / 1e6

    unit = (col["st"].astype(np.int64) * 20 + col["psu"]).astype(np.int64)
    wy = col["w"] * col["y"]

    def scatter(domains: np.ndarray, g: int) -> None:
        cell = unit * g + domains
        np.bincount(cell, weights=wy, minlength=4000 * g)
        np.bincount(cell, weights=col["w"], minlength=4000 * g)

    # the cell index alone, to take out of the scatter's time
    cells_only = best(lambda: unit * 500 + col["dom500"], rep)
    scatter10 = best(lambda: scatter(col["dom"], 10), rep) - cells_only
    scatter500 = best(lambda: scatter(col["dom500"], 500), rep) - cells_only

    rows = [
        ("pass over the design columns (st, psu, w)", pass_design, pass_design),
        ("pass over y, dom500, st, psu, w", pass_d500, pass_design),
        ("fresh int32 column written, 1 thread", best(lambda: fresh_write(1), rep), pass_design),
        (f"fresh int32 column written, {cores} threads", best(lambda: fresh_write(cores), rep), pass_design),
        ("the same into touched memory, 1 thread", best(lambda: touched_write(1), rep), pass_design),
        (f"the same into touched memory, {cores} threads", best(lambda: touched_write(cores), rep), pass_design),
        (f"copies of the frame's numeric columns ({copied_mb:.0f} MB)", copies, pass_design),
        ("16-byte text views read, 1 thread", best(lambda: read_views(1), rep), pass_design),
        (f"16-byte text views read, {cores} threads", best(lambda: read_views(cores), rep), pass_design),
        ("(PSU, domain) cells, 4000 x 10 (2 sweeps of bincount)", scatter10, pass_d500),
        ("(PSU, domain) cells, 4000 x 500 (2 sweeps of bincount)", scatter500, pass_d500),
        ("cells beyond the cache: 4000 x 500 less 4000 x 10", scatter500 - scatter10, pass_d500),
    ]
    load = os.getloadavg()
    print(f"rows: {n:,}, cores: {cores}, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print()
    print("| work | ms | x its pass |")
    print("|---|---:|---:|")
    for label, t, base in rows:
        which = "design" if base is pass_design else "500"
        print(f"| {label} | {t * 1e3:.1f} | {t / base:.2f} ({which}) |")
    pool.shutdown()


if __name__ == "__main__":
    main()
