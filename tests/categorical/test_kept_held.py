"""The core's passes over the rows kept of tables and t-tests: the count, the
weights' sum in the very bits of the weights' pass it stands for, the cells
the rows kept hold, the rows kept of finite values and the differences of a
paired test, on one thread and on eight."""

import numpy as np
import pytest

from orvan import _native


def _rows(n: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    keep = rng.random(n) < 0.55
    w = rng.gamma(2.0, 100.0, n)
    w[~keep] = np.nan  # rows left out: never read
    cells = rng.integers(0, 6, n).astype(np.int32)
    cells[~keep & (rng.random(n) < 0.5)] = 40  # out of range where left out
    return keep, w, cells


# sizes across the blocks of the weights' pass (2**16 rows, at most 256 blocks)
@pytest.mark.parametrize(("n", "seed"), [(0, 0), (1, 1), (7, 2), (70_001, 3), (600_003, 4), (17_000_001, 5)])
def test_the_count_sum_and_cells_are_those_of_the_weights_pass(n, seed):
    keep, w, cells = _rows(n, seed)
    _, n_kept, _, total, _, _ = _native.kept_weights(keep, w)
    got = _native.kept_held(keep, w, cells, 7)
    assert got[0] == n_kept == int(keep.sum())
    assert got[1] == total  # every bit
    want = np.zeros(7, dtype=bool)
    want[np.unique(cells[keep])] = True
    np.testing.assert_array_equal(got[2], want)
    assert _native.kept_held(keep, None) == (n_kept, None, None)


def test_a_code_out_of_range_is_not_held_and_the_cells_are_few():
    keep = np.array([True, True, False, True])
    cells = np.array([0, 9, 2, -1], dtype=np.int32)
    np.testing.assert_array_equal(_native.kept_held(keep, None, cells, 3)[2], [True, False, False])
    with pytest.raises(ValueError, match="n_cells"):
        _native.kept_held(keep, None, cells, 64)
    with pytest.raises(ValueError, match="w"):
        _native.kept_held(keep, np.ones(3))


@pytest.mark.parametrize("n", [0, 5, 70_001, 600_003])
def test_finite_rows_and_differences_are_numpys(n):
    rng = np.random.default_rng(n)
    keep = rng.random(n) < 0.6
    a, b = rng.normal(0.0, 1e300, n), rng.normal(0.0, 1e300, n)
    a[rng.random(n) < 0.05] = np.nan
    b[rng.random(n) < 0.05] = -np.inf
    np.testing.assert_array_equal(_native.finite_kept_rows(keep, a), keep & np.isfinite(a))
    diff, infinite = _native.kept_difference(keep, a, b)
    with np.errstate(all="ignore"):
        want = np.where(keep, a - b, 0.0)
    np.testing.assert_array_equal(diff, want)  # NaN where NumPy's is
    assert infinite == bool(np.isinf(want).any())
    finite = keep & np.isfinite(a) & np.isfinite(b) & (np.abs(a - b) < 1e308 if n else keep)
    assert not _native.kept_difference(finite, a, b)[1]


_SCRIPT = """
import hashlib
import numpy as np
from orvan import _native
rng = np.random.default_rng(9)
n = 3_000_001
keep, w = rng.random(n) < 0.5, rng.uniform(0.5, 3.0, n) * 1e6
cells = rng.integers(0, 63, n).astype(np.int32)
out = _native.kept_held(keep, w, cells, 63)
w[::7] = np.inf
diff = _native.kept_difference(keep, w, cells.astype(np.float64))
made = _native.finite_kept_rows(keep, w).tobytes() + diff[0].tobytes()
print(out[0], repr(out[1]), out[2].tobytes().hex(), hashlib.sha256(made).hexdigest(), diff[1])
"""


def test_the_same_numbers_on_one_thread_and_on_eight(one_and_eight_threads):
    runs = one_and_eight_threads(_SCRIPT)
    assert runs[0] == runs[1]
