"""File writers and readers, and draws with replacement, timed on ordinary data.

For each writer (CSV, Parquet, SPSS, Stata, SAS transport) the script times a
write to a new file, a write that replaces a file, and a write over a file
with a second hard link (overwritten in place); then the CSV and Parquet
readers, a label catalogue's save, and simple random and PPS draws with
replacement of many draws from few units. Each figure is the best of the
repeats, in milliseconds; ``--check`` also prints a digest of every file
written and of the draws, to compare two builds for identical output (the
statistics files hold their time of writing, so their digest is of the data
read back).

Run:  .venv/bin/python benchmarks/bench_files.py
      .venv/bin/python benchmarks/bench_files.py --rows 1e6 --repeat 7 --check
"""

from __future__ import annotations

import argparse
import hashlib
import os
import tempfile
import time
from collections.abc import Callable

import numpy as np
import polars as pl

import orvan
from orvan import Design, Sample
from orvan.questionnaire.labels import LabellingCatalog

WRITERS = {
    "csv": (".csv", orvan.write_csv, orvan.read_csv),
    "parquet": (".parquet", orvan.write_parquet, orvan.read_parquet),
    "spss": (".sav", orvan.write_spss, orvan.read_spss),
    "stata": (".dta", orvan.write_stata, orvan.read_stata),
    "sas": (".xpt", orvan.write_sas, orvan.read_sas),
}


def make_frame(n: int, seed: int = 1) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame(
        {
            "id": np.arange(n, dtype=np.int64),
            "region": rng.integers(0, 20, n, dtype=np.int32),
            "w": rng.gamma(2.7, 100.0, n),
            "y": rng.normal(50.0, 10.0, n),
            "label": rng.choice(["north", "south", "east", "west"], n),
        }
    )


def best(call: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times) * 1000.0


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:12]


def main() -> None:
    import logging

    logging.getLogger("orvan_io").setLevel(logging.ERROR)  # the note of the first in-place write
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=float, default=2e5)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--check", action="store_true", help="print digests of the output")
    args = parser.parse_args()
    n = int(args.rows)
    frame = make_frame(n)
    sample = Sample(frame)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for fmt, (ext, write, read) in WRITERS.items():
            what = sample if fmt in ("spss", "stata", "sas") else frame
            target = os.path.join(folder, f"data{ext}")

            def new_file(write=write, what=what, target=target) -> None:
                if os.path.exists(target):
                    os.unlink(target)
                write(what, target)

            rows.append((f"write {fmt}, new file", best(new_file, args.repeat)))
            rows.append(
                (f"write {fmt}, replace", best(lambda write=write, what=what, t=target: write(what, t), args.repeat))
            )
            linked = os.path.join(folder, f"linked{ext}")
            os.link(target, linked)
            rows.append(
                (
                    f"write {fmt}, hard-linked",
                    best(lambda write=write, what=what, t=target: write(what, t), args.repeat),
                )
            )
            os.unlink(linked)
            if args.check:
                back = read(target)
                if fmt in ("csv", "parquet"):
                    with open(target, "rb") as fh:
                        data = fh.read()
                else:
                    data = back.write_csv().encode()
                print(f"digest {fmt}: {digest(data)} ({back.height} rows)")
        csv, parquet = os.path.join(folder, "data.csv"), os.path.join(folder, "data.parquet")
        rows.append(("read csv", best(lambda: orvan.read_csv(csv), args.repeat)))
        rows.append(("read parquet", best(lambda: orvan.read_parquet(parquet), args.repeat)))
        catalog = LabellingCatalog()
        for k in range(200):
            catalog.add_scheme(concept=f"c{k}", mapping={i: f"label {i}" for i in range(20)})
        saved = os.path.join(folder, "labels.json")
        rows.append(("catalogue save, 200 schemes", best(lambda: catalog.save(saved), args.repeat)))

    units = Sample(pl.DataFrame({"id": np.arange(306), "m": np.arange(1, 307, dtype=np.float64)}), Design(mos="m"))
    draws = 10**7

    def srs() -> pl.DataFrame:
        return units.clone().sampling.srs(draws, wr=True, rstate=3).data

    def pps() -> pl.DataFrame:
        return units.clone().sampling.pps_wr(draws, rstate=3).data

    rows.append((f"srs with replacement, {draws:.0e} draws of 306 units", best(srs, args.repeat)))
    rows.append((f"pps with replacement, {draws:.0e} draws of 306 units", best(pps, args.repeat)))
    if args.check:
        for name, call in (("srs", srs), ("pps", pps)):
            print(f"digest {name}: {digest(call().write_csv().encode())}")
    print(f"\n{n} rows, best of {args.repeat}\n")
    print("| operation | ms |\n|---|---:|")
    for name, ms in rows:
        print(f"| {name} | {ms:.1f} |")


if __name__ == "__main__":
    main()
