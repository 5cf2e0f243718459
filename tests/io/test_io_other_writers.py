"""Reads beside other writers: another program rewriting the file, orvan replacing it, a lock held elsewhere."""

from __future__ import annotations

import fcntl
import json
import logging
import os
import subprocess
import sys
import threading
import time

import numpy as np
import polars as pl
import pytest

import orvan
from orvan.errors.io_errors import IoError

SIZES = (10, 100_000)
# the rewritten files: the large one several pieces of the writer long
REWRITTEN = (10, 300_000)

# Another program that rewrites two files in place, the way shutil.copyfile,
# a pandas export or R's write.csv do: the file is cut to nothing, then
# written anew in pieces of 1 MiB, pausing between them, without any lock.
# It runs for a fixed time, then leaves a mark.
_REWRITER = r"""
import os, random, sys, time
done, seconds, pairs = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
end = time.monotonic() + seconds
turn = 0
while time.monotonic() < end:
    for i in range(0, len(pairs), 3):
        target, small, large = pairs[i : i + 3]
        with open(small if turn % 2 else large, "rb") as fh:
            data = fh.read()
        fd = os.open(target, os.O_WRONLY | os.O_TRUNC)
        try:
            for at in range(0, len(data), 1 << 20):
                os.write(fd, data[at : at + (1 << 20)])
                time.sleep(random.uniform(0.0, 0.03))
        finally:
            os.close(fd)
    turn += 1
open(done, "w").close()
"""

# A reader that reads both files until the rewriter is done: every read gives
# orvan's error (the file changed meanwhile, is being written, or held nothing
# readable when it was opened) or the file as it stood, never a signal, a
# panic, a mix of two versions or a value cut short. A Parquet file is whole
# or refused (its footer ends it); a CSV file may be found where a writer
# stalled at a line's end, unchanged all through the read: no reader can tell
# that from a file that ends there, so its rows must each be one of the
# file's first rows, the last one included.
_READER = r"""
import json, os, sys, time
import orvan
from orvan.errors.io_errors import IoError
done, csv_path, parquet_path = sys.argv[1:4]
SIZES = (10, 300_000)
out = {"whole": 0, "refused": 0, "first_rows": 0, "bad": []}
limit = time.monotonic() + 300
while (not os.path.exists(done) or out["whole"] == 0) and time.monotonic() < limit:
    for read, path in ((orvan.read_csv, csv_path), (orvan.read_parquet, parquet_path)):
        try:
            frame = read(path)
        except IoError:
            out["refused"] += 1
            continue
        n = frame.height
        rows = frame["a"].to_list() == [i + 0.25 for i in range(n)] and frame["b"].to_list() == [i % 7 for i in range(n)]
        if rows and n in SIZES:
            out["whole"] += 1
        elif rows and read is orvan.read_csv:
            out["first_rows"] += 1
        else:
            out["bad"].append(f"{read.__name__}: {n} rows, last {frame.tail(1).rows()}")
print(json.dumps(out))
"""


def _frame(n: int) -> pl.DataFrame:
    return pl.DataFrame({"a": np.arange(n, dtype=float) + 0.25, "b": np.arange(n) % 7})


def test_a_reader_beside_another_program_that_cuts_and_rewrites_the_file_never_gets_a_cut_value(tmp_path):
    pairs = []
    for ext, write in ((".csv", pl.DataFrame.write_csv), (".parquet", pl.DataFrame.write_parquet)):
        small, large, target = (tmp_path / f"{name}{ext}" for name in ("small", "large", "data"))
        write(_frame(REWRITTEN[0]), small)
        write(_frame(REWRITTEN[1]), large)
        write(_frame(REWRITTEN[1]), target)
        pairs += [str(target), str(small), str(large)]
    done = tmp_path / "rewriter-done"
    reader = subprocess.Popen(
        [sys.executable, "-c", _READER, str(done), pairs[0], pairs[3]],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    rewriter = subprocess.run([sys.executable, "-c", _REWRITER, str(done), "10", *pairs], timeout=120)
    assert rewriter.returncode == 0
    out, err = reader.communicate(timeout=400)
    # a SIGBUS gives -7, a panic an uncaught exception
    assert reader.returncode == 0, (reader.returncode, err.decode()[-2000:])
    got = json.loads(out)
    assert got["bad"] == [] and got["whole"] >= 1 and got["refused"] >= 1, got


def test_reader_threads_beside_a_replaced_parquet_file_read_the_old_or_the_new_file_whole(tmp_path):
    path = tmp_path / "data.parquet"
    frames = [_frame(n) for n in SIZES]
    orvan.write_parquet(frames[1], path)
    stop = threading.Event()
    seen: dict[str, list] = {"whole": [], "bad": []}

    def read_until_stopped() -> None:
        while not stop.is_set() or not seen["whole"]:
            try:
                frame = orvan.read_parquet(path)
            except Exception as exc:  # noqa: BLE001 - every failure is what the test looks for
                seen["bad"].append(f"{type(exc).__name__}: {exc}"[:300])
                continue
            whole = frame.height in SIZES and frame["a"].to_list() == [i + 0.25 for i in range(frame.height)]
            seen["whole" if whole else "bad"].append(frame.height)

    readers = [threading.Thread(target=read_until_stopped) for _ in range(3)]
    for t in readers:
        t.start()
    try:
        for i in range(40):
            orvan.write_parquet(frames[i % 2], path)
    finally:
        stop.set()
        for t in readers:
            t.join(120)
    assert seen["bad"] == [] and seen["whole"], seen["bad"][:5]


def test_a_file_cut_under_the_read_is_refused_as_changed_never_taken_for_the_whole(tmp_path, monkeypatch):
    import orvan_io.files

    path = tmp_path / "data.csv"
    _frame(SIZES[1]).write_csv(path)
    real = orvan_io.files.read_whole

    def cut_meanwhile(fd: int, size: int) -> bytes:
        os.truncate(path, size // 2)  # another program, which takes no lock
        return real(fd, size)

    monkeypatch.setattr(orvan_io.files, "read_whole", cut_meanwhile)
    with pytest.raises(IoError, match="changed while it was read"):
        orvan.read_csv(path)


def test_a_read_held_up_by_another_programs_lock_says_so_once_in_the_log(tmp_path, caplog):
    path = tmp_path / "data.csv"
    _frame(5).write_csv(path)
    got: list[int] = []
    with caplog.at_level(logging.WARNING, logger="orvan_io"), open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # "flock data.csv -c job"
        reader = threading.Thread(target=lambda: got.append(orvan.read_csv(path).height))
        reader.start()
        deadline = time.monotonic() + 60
        while not any("waits for a lock" in r.getMessage() for r in caplog.records):
            assert time.monotonic() < deadline and reader.is_alive() and got == []
            time.sleep(0.05)
        fcntl.flock(held, fcntl.LOCK_UN)
        reader.join(60)
    assert got == [5]
    assert sum("waits for a lock" in r.getMessage() for r in caplog.records) == 1
    quick = caplog.records[:]
    orvan.read_csv(path)  # no lock held: nothing more is said
    assert caplog.records == quick


# Readers in a loop on a file with two names, which orvan overwrites in place:
# three processes of two reading threads each, each read holding the file's
# shared lock a while (as a slow parse does), so the file is never free of
# shared locks, and the write still gets its turn. The writer's wait is the
# figure: it is bounded by the reads under way when it asks, whatever follows
# them. The readers stop after a minute in any case, or once it has written.
_READ_LOOP = r"""
import os, sys, threading, time
import orvan
from orvan_io.files import reading
path, done, ready = sys.argv[1:4]
end = time.monotonic() + 60
def loop():
    while not os.path.exists(done) and time.monotonic() < end:
        with reading(path) as held:
            held.read(text=True)
            time.sleep(0.02)
threads = [threading.Thread(target=loop) for _ in range(2)]
for t in threads:
    t.start()
    time.sleep(0.01)
open(ready, "w").close()
for t in threads:
    t.join()
"""


def test_the_in_place_writer_gets_its_turn_under_readers_in_a_loop(tmp_path):
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    frame = pl.DataFrame({"a": np.arange(50_000, dtype=float)})
    frame.write_csv(first)
    os.link(first, second)
    done = tmp_path / "written"
    ready = [tmp_path / f"reading-{i}" for i in range(3)]
    readers = [
        subprocess.Popen([sys.executable, "-c", _READ_LOOP, str(second), str(done), str(r)], stderr=subprocess.PIPE)
        for r in ready
    ]
    try:
        limit = time.monotonic() + 120
        while not all(r.exists() for r in ready) and time.monotonic() < limit:
            time.sleep(0.05)
        time.sleep(0.2)  # the readers are under way
        start = time.monotonic()
        orvan.write_csv(frame.with_columns(pl.col("a") + 1), first)
        waited = time.monotonic() - start
    finally:
        done.touch()
        errors = [p.communicate(timeout=120)[1] for p in readers]
    assert all(p.returncode == 0 for p in readers), [e.decode()[-1000:] for e in errors]
    # without turns the writer waits until the reads happen to leave a gap
    # (seconds to a minute); with them, for the reads under way (hundredths
    # of a second): a generous bound on a loaded machine
    assert waited < 5, waited
    assert orvan.read_csv(second)["a"][0] == 1.0
