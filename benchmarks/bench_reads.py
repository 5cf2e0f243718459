"""Local CSV and Parquet reads on a quiet file: time and memory.

Writes one CSV and one Parquet file of ``--rows`` rows, then times
``orvan.read_csv``, ``orvan.read_parquet`` and ``orvan.create_from_csv``
(best of ``--repeat``, in milliseconds) beside Polars' own reads of the same
paths, and measures the peak resident memory each read adds, each in a fresh
process (in MiB, over the process after the import and one small read).
Run it on two builds to compare them.

Run:  .venv/bin/python benchmarks/bench_reads.py
      .venv/bin/python benchmarks/bench_reads.py --rows 5e6 --repeat 7
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

import polars as pl
from bench_files import best, make_frame  # this folder: the file benchmark's frame and timing

READS = {
    "orvan.read_csv": "orvan.read_csv(p_csv)",
    "polars.read_csv": "pl.read_csv(p_csv)",
    "orvan.create_from_csv": "orvan.create_from_csv(p_csv)",
    "orvan.read_parquet": "orvan.read_parquet(p_pq)",
    "polars.read_parquet": "pl.read_parquet(p_pq)",
}

# the peak resident memory is read from /proc (VmHWM), reset first: the
# peak that getrusage reports is carried over from the parent process
_PEAK = """
import sys, polars as pl, orvan
def kib(key):
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) for line in fh if line.startswith(key))
p_csv, p_pq, small = sys.argv[1:4]
orvan.read_csv(small)
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = kib("VmRSS:")
out = {call}
print((kib("VmHWM:") - before) / 1024.0)
"""


def peak_mib(call: str, p_csv: str, p_pq: str, small: str) -> float:
    code = _PEAK.replace("{call}", call)
    out = subprocess.run([sys.executable, "-c", code, p_csv, p_pq, small], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main() -> None:
    import orvan

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=float, default=2e6)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    frame = make_frame(int(args.rows))
    with tempfile.TemporaryDirectory() as tmp:
        p_csv, p_pq, small = (os.path.join(tmp, f) for f in ("data.csv", "data.parquet", "small.csv"))
        frame.write_csv(p_csv)
        frame.write_parquet(p_pq)
        frame.head(10).write_csv(small)
        print(
            f"rows={int(args.rows)}  csv={os.path.getsize(p_csv) / 2**20:.1f} MiB  "
            f"parquet={os.path.getsize(p_pq) / 2**20:.1f} MiB  threads={pl.thread_pool_size()}"
        )
        scope = {"orvan": orvan, "pl": pl, "p_csv": p_csv, "p_pq": p_pq}
        print(f"{'read':<24}{'best ms':>10}{'peak MiB':>10}")
        for name, call in READS.items():
            ms = best(lambda call=call: eval(call, scope), args.repeat)
            mib = peak_mib(call, p_csv, p_pq, small)
            print(f"{name:<24}{ms:>10.1f}{mib:>10.1f}")


if __name__ == "__main__":
    main()
