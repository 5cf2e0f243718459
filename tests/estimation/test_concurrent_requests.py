"""Requests on one sample from several threads give the serial results and never raise.

The race is made reproducible: the threads start together at a barrier, the
interpreter switches threads every microsecond, and a fresh sample (empty
caches) is raced a bounded number of times.
"""

import pickle
import sys
import threading

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core._stores import BoundedStore, StoreBudget

N_THREADS = 8
TRIALS = 40
N_DOMAIN_COLS = 12  # more domain sets than the store keeps: entries are evicted while others read


def _frame() -> pl.DataFrame:
    rng = np.random.default_rng(5)
    n = 600
    cols = {
        "st": np.repeat(np.arange(6), 100),
        "psu": np.tile(np.repeat(np.arange(4), 25), 6),
        "w": rng.uniform(1, 3, n),
        "y": rng.normal(50, 5, n),
        "c": rng.integers(0, 3, n),
    }
    for j in range(N_DOMAIN_COLS):
        cols[f"d{j}"] = rng.integers(0, 2 + j % 3, n)
    return pl.DataFrame(cols)


def _requests(s: Sample, worker: int) -> list:
    """The requests of one worker: a table and a two-way table (they read the
    design's row codes, made on first read), then domain means over every
    domain set, twice (the domain store evicts while other threads read it)."""
    out = []
    if worker % 2:
        table = s.categorical.tabulate("c", "d0")
        out.append(("table", [(c.rowvar, c.colvar, c.est, c.se) for c in table.estimates]))
    else:
        out.append(("ttest", s.categorical.ttest_one_group("y", mean_h0=50.0).stats.value))
    for j in range(2 * N_DOMAIN_COLS):
        by = f"d{(j + worker) % N_DOMAIN_COLS}"
        res = s.estimation.mean("y", by=by)
        out.append((by, [(e.by_level, e.est, e.se) for e in res.estimates]))
    out.append(("prop", [(e.y_level, e.est, e.se) for e in s.estimation.prop("c").estimates]))
    return out


def _by_key(results: list) -> dict:
    return dict(results)


def test_concurrent_requests_on_one_sample_match_the_serial_ones(race):
    df = _frame()
    design = Design(stratum="st", psu="psu", wgt="w")
    serial = {**_by_key(_requests(Sample(df, design), 0)), **_by_key(_requests(Sample(df, design), 1))}
    for _ in range(TRIALS):
        s = Sample(df, design)
        results: list = [None] * N_THREADS

        def work(i: int, s: Sample = s, results: list = results) -> None:
            results[i] = _by_key(_requests(s, i))

        errors = race(N_THREADS, work)
        assert not errors, errors[0]
        for got in results:
            assert got == {k: serial[k] for k in got}


def test_store_evicts_under_threads_and_stays_bounded():
    store = BoundedStore(max_bytes=10 * 8000, max_items=100)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    barrier = threading.Barrier(N_THREADS)
    errors: list = []

    def work(i: int) -> None:
        try:
            barrier.wait()
            for k in range(200):
                key = (i * 7 + k) % 40
                got = store.get_or_make(key, lambda key=key: np.full(1000, key, dtype=np.int64))
                assert got[0] == key
        except BaseException as exc:  # noqa: BLE001 - every failure of a thread is reported below
            errors.append(exc)

    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(N_THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors[0]
    assert store.bytes_held <= store.max_bytes
    assert len(store) <= 10


@pytest.mark.parametrize("n_cols", [1, 3])
def test_domain_code_cache_is_bounded_beside_the_frame(n_cols):
    rng = np.random.default_rng(2)
    n = 400_000
    df = pl.DataFrame(
        {
            "st": rng.integers(0, 10, n),
            "psu": rng.integers(0, 20, n),
            "y": rng.normal(size=n),
            **{f"d{j}": rng.integers(0, 5, n).astype(np.int8) for j in range(12)},
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu"))
    want = {}
    for j in range(12):
        by = [f"d{(j + k) % 12}" for k in range(n_cols)]
        want[j] = [(e.est, e.se) for e in s.estimation.mean("y", by=by).estimates]
    fact = s.estimation._get_factorized_design()
    store = fact["domains"]
    assert store.bytes_held <= max(0.25 * s.data.estimated_size(), 4 << 20)
    # codes kept as int32, and a request read off the store gives the numbers of a fresh sample
    codes, *_ = store.get(tuple(f"d{(11 + k) % 12}" for k in range(n_cols)))
    assert codes.dtype == np.int32
    by = [f"d{(11 + k) % 12}" for k in range(n_cols)]
    again = [(e.est, e.se) for e in s.estimation.mean("y", by=by).estimates]
    assert again == want[11]


def test_stores_sharing_a_budget_evict_across_stores_under_threads():
    budget = StoreBudget(10 * 8000)
    stores = [BoundedStore(0, 100, budget) for _ in range(3)]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    barrier = threading.Barrier(N_THREADS)
    errors: list = []

    def work(i: int) -> None:
        try:
            barrier.wait()
            for k in range(150):
                key = (i * 7 + k) % 20
                store = stores[(i + k) % 3]
                got = store.get_or_make(key, lambda key=key: np.full(1000, key, dtype=np.int64))
                assert got[0] == key
        except BaseException as exc:  # noqa: BLE001 - every failure of a worker thread is reported below
            errors.append(exc)

    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(N_THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors[0]
    held = [s.bytes_held for s in stores]
    assert sum(held) == budget.bytes <= budget.max_bytes
    assert sum(len(s) for s in stores) <= 10
    # a copy keeps the shared budget: the oldest entry of any store makes room
    copies = pickle.loads(pickle.dumps(stores))
    assert copies[0].budget is copies[1].budget is copies[2].budget
    for k in range(10):
        copies[k % 3].put(("new", k), np.zeros(1000, dtype=np.int64))
    assert [len(c) for c in copies] == [4, 3, 3]
    assert sum(c.bytes_held for c in copies) == copies[0].budget.bytes == 10 * 8000


def test_request_caches_of_a_sample_share_one_budget():
    # each store alone would stay under a quarter of the frame; together they may not
    rng = np.random.default_rng(2)
    n = 600_000
    df = pl.DataFrame(
        {
            "st": rng.integers(0, 10, n),
            "psu": rng.integers(0, 20, n),
            "y": rng.normal(size=n),
            **{f"d{j}": rng.integers(0, 5, n).astype(np.int8) for j in range(4)},
            **{f"c{j}": rng.integers(0, 3, n).astype(np.int8) for j in range(4)},
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu"))
    want = []
    for j in range(4):
        want.append([(e.est, e.se) for e in s.estimation.mean("y", by=f"d{j}").estimates])
        s.estimation.prop(f"c{j}")
    fact = s.estimation._get_factorized_design()
    held = sum(v.bytes_held for v in fact.values() if isinstance(v, BoundedStore))
    assert held <= max(0.25 * s.data.estimated_size(), 4 << 20)
    # an evicted entry is made again with the same numbers
    assert [(e.est, e.se) for e in s.estimation.mean("y", by="d0").estimates] == want[0]
