"""Requests read one state of a sample while other threads replace its data."""

import sys
import threading
import time

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

DESIGN = Design(stratum="st", psu="psu", wgt="w")


def _frame(seed: int, n: int = 600) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    return pl.DataFrame(
        {
            "st": rng.integers(0, 4, n),
            "psu": rng.integers(0, 12, n),
            "w": rng.uniform(1, 5, n),
            "y": rng.normal(10 * seed, 1 + seed, n),
        }
    )


def _numbers(s: Sample) -> tuple[float, float]:
    e = s.estimation.mean("y").estimates[0]
    return (e.est, e.se)


@pytest.fixture
def narrow_switch_interval():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads switch often: the race shows in a short loop
    try:
        yield
    finally:
        sys.setswitchinterval(old)


# Neither side runs for a fixed time: each reader makes at least READS
# requests and the swapper swaps at least SWAPS times while they read, so a
# loaded machine makes the run longer, never a failure; LIMIT only stops a
# side that never gets its turn.
READS, SWAPS, LIMIT = 15, 20, 240.0


def test_requests_racing_set_data_return_one_data_sets_numbers(narrow_switch_interval):
    frames = [_frame(1, 600), _frame(2, 400)]  # a mix of both fails outright or gives other numbers
    expected = {_numbers(Sample(f, DESIGN)) for f in frames}
    assert len(expected) == 2
    s = Sample(frames[0], DESIGN)
    n_readers, deadline = 7, time.monotonic() + LIMIT
    start = threading.Barrier(n_readers + 1)
    done = threading.Event()
    got: list[object] = []
    swaps = [0]

    def read() -> None:
        start.wait()
        made = 0
        while (made < READS or swaps[0] < SWAPS) and time.monotonic() < deadline:
            try:
                got.append(_numbers(s))
            except Exception as exc:  # noqa: BLE001 - a mixed state may fail outright: that is a fault too
                got.append(exc)
            made += 1

    def swap() -> None:
        start.wait()
        while not done.is_set() and time.monotonic() < deadline:
            swaps[0] += 1
            s.set_data(frames[swaps[0] % 2])

    readers = [threading.Thread(target=read) for _ in range(n_readers)]
    swapper = threading.Thread(target=swap)
    for t in [*readers, swapper]:
        t.start()
    for t in readers:
        t.join()
    done.set()
    swapper.join()
    wrong = [g for g in got if g not in expected]
    # what is promised: every request returns the numbers of one data set,
    # while the data were swapped under the requests
    assert wrong == [], f"{len(wrong)} of {len(got)} requests returned numbers of neither data set: {wrong[:3]}"
    assert len(got) >= n_readers * READS and swaps[0] >= SWAPS, (len(got), swaps[0])


def test_a_snapshot_reads_one_state_until_it_ends():
    frames = [_frame(1, 50), _frame(2, 80)]
    s = Sample(frames[0], DESIGN)
    with s._snapshot():
        mine = (s._data, s._design_index(), s._fpc)
        swapper = threading.Thread(target=s.set_data, args=(frames[1],))
        swapper.start()
        swapper.join()
        assert all(a is b for a, b in zip((s._data, s._design_index(), s._fpc), mine))
        assert s._data.height == 50 and s._design_index().n_rows == 50
        assert _numbers(s) == _numbers(Sample(frames[0], DESIGN))  # a request inside keeps the outer snapshot
    assert s._data.height == 80 and s._design_index().n_rows == 80
    assert _numbers(s) == _numbers(Sample(frames[1], DESIGN))
