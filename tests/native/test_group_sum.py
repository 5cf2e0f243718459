import numpy as np
import polars as pl
import pytest

from orvan import _native
from orvan.engine.label_codes import group_codes, int_keys


def _reference(values, codes, n_groups, weights=None):
    values = np.asarray(values, dtype=float)
    if values.ndim == 1:
        values = values[:, None]
    w = np.ones(values.shape[0]) if weights is None else np.asarray(weights, dtype=float)
    out = np.zeros((n_groups, values.shape[1]))
    np.add.at(out, codes, values * w[:, None])
    return out


@pytest.mark.parametrize("k", [1, 3])
@pytest.mark.parametrize("weighted", [False, True])
def test_matches_numpy_on_random_data(k, weighted):
    rng = np.random.default_rng(7)
    n, g = 5_000, 17
    values = rng.normal(size=(n, k)) if k > 1 else rng.normal(size=n)
    codes = rng.integers(0, g, size=n).astype(np.int32)
    weights = rng.uniform(0.5, 3.0, size=n) if weighted else None
    got = _native.group_sum(values, codes, g, weights)
    np.testing.assert_allclose(got, _reference(values, codes, g, weights), rtol=1e-12, atol=1e-12)


def test_accepts_read_only_and_strided_input_without_writing():
    values = np.arange(12.0).reshape(6, 2)[:, ::-1]
    codes = np.array([0, 1, 0, 2, 1, 0], dtype=np.int32)
    weights = np.linspace(1, 2, 12)[::2]
    for arr in (values, weights):
        arr.flags.writeable = False
    before = values.copy(), weights.copy()
    got = _native.group_sum(values, codes, 4, weights)
    np.testing.assert_allclose(got, _reference(values, codes, 4, weights))
    np.testing.assert_array_equal(values, before[0])
    np.testing.assert_array_equal(weights, before[1])
    assert got[3].tolist() == [0.0, 0.0]


def test_empty_input_gives_zero_sums():
    got = _native.group_sum(np.empty(0), np.empty(0, dtype=np.int32), 3)
    assert got.shape == (3, 1) and not got.any()
    assert _native.group_sum(np.empty((0, 2)), np.empty(0, dtype=np.int32), 0).shape == (0, 2)


@pytest.mark.parametrize(
    "codes, weights, message",
    [
        (np.array([0, 1], dtype=np.int32), None, "codes has length 2, expected 3"),
        (np.array([0, 1, 2], dtype=np.int32), [1.0, 2.0], "weights has length 2, expected 3"),
        (np.array([0, 1, 5], dtype=np.int32), None, "codes holds 5 at row 2, outside 0..1"),
        (np.array([0, -1, 1], dtype=np.int32), None, "codes holds -1 at row 1"),
        # codes are read as int32 only: valid codes of another integer type are refused, never narrowed
        (np.array([0, 1, 1], dtype=np.int64), None, "codes has dtype int64 where int32 is needed"),
        (np.array([0, 1, 1], dtype=np.uint32), None, "codes has dtype uint32 where int32 is needed"),
    ],
)
def test_bad_input_is_a_clear_value_error(codes, weights, message):
    w = None if weights is None else np.array(weights)
    with pytest.raises(ValueError, match=message):
        _native.group_sum(np.ones(3), codes, 2, w)


@pytest.mark.parametrize("n", [0, 5, 300_000])
def test_int32_labels_code_as_their_int64_selves(n):
    """Int32 label columns are read as they stand (no widening) and give the
    codes and labels of the same values held as Int64; codes are int32."""
    rng = np.random.default_rng(7)
    values = rng.integers(-(2**31), 2**31, n, dtype=np.int64).astype(np.int32)
    if n:
        values[:2] = [np.iinfo(np.int32).min, np.iinfo(np.int32).max]
    for s in (pl.Series("d", values), pl.Series("d", (values.astype(np.int64) % 7 + 1).astype(np.int32))):
        assert int_keys(s).dtype == np.int32
        codes32, labels32 = group_codes(s)
        codes64, labels64 = group_codes(s.cast(pl.Int64))
        assert codes32.dtype == codes64.dtype == np.int32
        np.testing.assert_array_equal(codes32, codes64)
        assert labels32 == labels64
