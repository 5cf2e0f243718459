"""The core's reads of columns where they lie give what Polars and NumPy give:
the rows holding a value of several columns in parts and from offsets that
cross the blocks of a pass, and which keys the rows kept hold."""

import itertools

import numpy as np
import polars as pl
import pytest

from orvan import _native
from orvan.core.types import CODE_DTYPE


def _column(rng, n, dtype, share):
    values = pl.Series(rng.normal(size=n)).set(pl.Series(rng.random(n) < share), None)
    values = values.set(pl.Series(rng.random(n) < 0.02), float("nan"))
    return values.cast(dtype)


# parts of odd lengths across the 65 536 rows of a block, read from odd offsets
@pytest.mark.parametrize("cuts", [(), (70_001,), (1, 65_535, 140_000), (3, 5, 7)])
@pytest.mark.parametrize("offset", [0, 3, 65_541])
def test_the_rows_kept_of_long_columns_in_parts(cuts, offset):
    rng = np.random.default_rng(len(cuts) + offset)
    n = 200_000
    frame = pl.DataFrame(
        {
            "f": _column(rng, n + offset, pl.Float64, 0.1),
            "g": _column(rng, n + offset, pl.Float32, 0.3),
            "i": _column(rng, n + offset, pl.Float64, 0.05).fill_nan(0.0).cast(pl.Int64, strict=False),
        }
    )
    bounds = [0, *cuts, n + offset]
    frame = pl.concat([frame.slice(a, b - a) for a, b in itertools.pairwise(bounds)], rechunk=False).slice(offset, n)
    got = _native.kept_rows([frame.get_column(c).__arrow_c_stream__() for c in "fgi"], [True, True, False], n)
    want = frame.select(
        pl.all_horizontal(
            pl.col("f").is_not_null() & pl.col("f").is_not_nan(),
            pl.col("g").is_not_null() & pl.col("g").is_not_nan(),
            pl.col("i").is_not_null(),
        ).fill_null(False)
    ).to_series()
    np.testing.assert_array_equal(got, want.to_numpy())
    values = _native.float_values(frame.get_column("f").__arrow_c_stream__())
    valid = frame.get_column("f").is_not_null().to_numpy()
    np.testing.assert_array_equal(values[valid], frame.get_column("f").to_numpy()[valid])
    assert _native.float_values(frame.get_column("g").__arrow_c_stream__()) is None


@pytest.mark.parametrize("k", [0, 1, 10, 63, 64, 1000])
@pytest.mark.parametrize(
    "layout", ["random", "sorted", "one missing", "first only", "units by strata", "many units by strata"]
)
def test_the_keys_the_rows_kept_hold(k, layout):
    rng = np.random.default_rng(k)
    n = 300_000
    keys = rng.integers(0, max(k, 1), n).astype(CODE_DTYPE) + 7
    keep = rng.random(n) < 0.9
    if layout == "sorted":
        keys.sort()
    elif layout == "one missing":
        keep &= keys != 7 + k // 2
    elif layout == "first only":
        keep[:] = False
        keep[-1] = True  # the last row of the last block alone
    elif layout.endswith("units by strata"):
        # strata in order, their 20 (or 90) units in any order: short (or
        # longer) spans of keys, half the rows kept, one unit with no row kept
        m = 90 if layout.startswith("many") else 20
        units = np.sort(rng.integers(0, max(k, 1), n)) // m * m + rng.integers(0, m, n)
        keys = np.minimum(units, max(k - 1, 0)).astype(CODE_DTYPE) + 7
        keep = rng.random(n) < 0.5
        keep &= keys != 7 + k // 3
    held = _native.kept_keys_held(keep, keys, 7, k)
    want = np.bincount(keys[keep] - 7, minlength=max(k, 1))[:k] > 0
    np.testing.assert_array_equal(held, want)
    # a range shifted by one: the keys past its end are no keys of it
    np.testing.assert_array_equal(_native.kept_keys_held(keep, keys, 8, k), np.r_[want[1:], False][:k])
