"""The pass that counts the rows kept and says whether their values are all
finite, which the tests' screen reads before it makes any new mask."""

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
