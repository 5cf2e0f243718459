"""The passes of the screen of tables and t-tests: the one that counts the
rows kept and says whether their values are all finite, read before any new
mask is made, and the cells held by the rows kept where the caller knows the
cells they may hold."""

import numpy as np
import pytest

from orvan import _native


def _rows(n: int, seed: int, bad_kept: float | None) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    keep = rng.random(n) < 0.5
    v = rng.normal(0.0, 1e300, n)
    # the rows left out hold what a null's slot may: never read as a value
    junk = np.array([np.nan, np.inf, -np.inf, 1e308])
    v[~keep] = junk[np.arange(int((~keep).sum())) % 4]
    if bad_kept is not None and keep.any():
        v[np.flatnonzero(keep)[-1]] = bad_kept  # the last row kept, in the last block
    return keep, v


# sizes across the blocks of the pass (2**16 rows, at most 256 blocks)
_CASES = [(n, bad) for n in (0, 1, 70_001, 600_003) for bad in (None, np.nan, np.inf, -np.inf)]


@pytest.mark.parametrize(("n", "bad_kept"), [*_CASES, (17_000_001, None), (17_000_001, np.inf)])
def test_the_count_and_the_flag_are_those_of_the_rows_kept(n, bad_kept):
    keep, v = _rows(n, n, bad_kept)
    count, finite = _native.kept_count_finite(keep, v)
    assert count == int(keep.sum())
    assert finite == bool(np.isfinite(v[keep]).all())
    assert finite == (bad_kept is None or n == 0 or not keep.any())


def test_lengths_are_checked():
    with pytest.raises(ValueError, match="v"):
        _native.kept_count_finite(np.ones(3, dtype=bool), np.ones(2))


@pytest.mark.parametrize("late", [0, 65_535, 65_536, 399_999])
def test_the_cells_held_stop_only_once_every_cell_that_may_be_held_is(late):
    # codes 0..3 everywhere, 4 at a single row kept (met late in its block
    # or in the last block), 5 in rows left out alone (a null's key)
    n = 400_000
    rng = np.random.default_rng(late)
    keep = rng.random(n) < 0.7
    cells = rng.integers(0, 4, n).astype(np.int32)
    cells[~keep & (rng.random(n) < 0.3)] = 5
    keep[late] = True
    cells[late] = 4
    w = rng.uniform(1.0, 2.0, n)
    may = np.array([True] * 5 + [False])
    want = _native.kept_held(keep, w, cells, 6)
    got = _native.kept_held(keep, w, cells, 6, may)
    np.testing.assert_array_equal(got[2], [True] * 5 + [False])
    assert got[:2] == want[:2]
    np.testing.assert_array_equal(got[2], want[2])
    # a cell that may be held and is not: every row read
    np.testing.assert_array_equal(
        _native.kept_held(keep, None, cells, 7, np.ones(7, dtype=bool))[2], want[2].tolist() + [False]
    )
    with pytest.raises(ValueError, match="may_hold"):
        _native.kept_held(keep, None, cells, 6, np.ones(5, dtype=bool))


def test_a_t_test_reads_the_screens_count_once_while_another_request_may_set_it():
    # The screen leaves its mask and count on the request object; a request on
    # another thread may set them between two reads. A t-test must read the
    # pair once: here every read after the first gives another mask's count
    # (on a design without PSUs the count of the rows kept gives the df).
    import polars as pl

    from orvan import Design, Sample
    from orvan.categorical import Categorical

    class Swapped(Categorical):
        @property
        def _kept_count(self):
            self._reads += 1
            return self._pair if self._reads == 1 else (self._pair[0], 1)

        @_kept_count.setter
        def _kept_count(self, pair):
            self._pair, self._reads = pair, 0

    rng = np.random.default_rng(4)
    n = 2_000
    y = rng.normal(size=n)
    y[rng.random(n) < 0.3] = np.nan
    frame = pl.DataFrame({"st": np.repeat(np.arange(4), n // 4), "w": rng.uniform(1, 2, n), "y": y})
    frame = frame.with_columns(pl.col("y").fill_nan(None))
    want = Sample(frame, Design(stratum="st", wgt="w")).categorical.ttest("y", mean_h0=0.1, drop_nulls=True)
    got = Swapped(Sample(frame, Design(stratum="st", wgt="w"))).ttest("y", mean_h0=0.1, drop_nulls=True)
    assert got.items[0].stats.df == want.items[0].stats.df == int(np.count_nonzero(~np.isnan(y))) - 4
    assert repr(got) == repr(want)
