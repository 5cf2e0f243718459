"""Compiled selection kernels: grouping, certainty rounds, probabilities, checks."""

import numpy as np
import pytest

from orvan import _native


def test_group_order_matches_masks():
    rng = np.random.default_rng(1)
    codes = rng.integers(0, 7, size=300).astype(np.int32)
    order, offsets = _native.select_group_order(codes, 7)
    assert offsets[0] == 0 and offsets[-1] == 300
    for g in range(7):
        np.testing.assert_array_equal(order[offsets[g] : offsets[g + 1]], np.flatnonzero(codes == g))


@pytest.mark.parametrize("codes,n_groups", [([0, 3], 3), ([-1, 0], 2), ([0], -1)])
def test_group_order_rejects_bad_codes(codes, n_groups):
    with pytest.raises(ValueError):
        _native.select_group_order(np.array(codes, dtype=np.int32), n_groups)


def test_certainty_rounds():
    cert, pi, left = _native.select_certainty_units(np.array([10.0, 5, 1, 1, 1]), 18.0, 3)
    assert cert.tolist() == [True, True, False, False, False] and left == 1
    np.testing.assert_allclose(pi, [1, 1, 1 / 3, 1 / 3, 1 / 3])
    cert, pi, left = _native.select_certainty_units(np.array([2.0, 3, 4]), 9.0, 2)
    assert not cert.any() and left == 2
    np.testing.assert_array_equal(pi, 2 * (np.array([2.0, 3, 4]) / 9.0))
    with pytest.raises(ValueError):
        _native.select_certainty_units(np.array([1.0, np.nan]), 1.0, 1)


def test_inclusion_prob_kinds():
    mos = np.array([1.0, 1, 2])
    np.testing.assert_allclose(_native.select_inclusion_probs(mos, 4.0, 2, "murphy"), [7 / 12, 7 / 12, 5 / 6])
    np.testing.assert_allclose(_native.select_inclusion_probs(mos, 4.0, 3, "wr"), 1 - (1 - mos / 4) ** 3)
    np.testing.assert_allclose(_native.select_inclusion_probs(mos, 4.0, 3, "sys"), [0.75, 0.75, 1.0])
    with pytest.raises(ValueError):
        _native.select_inclusion_probs(mos, 4.0, 3, "nope")
    with pytest.raises(ValueError):
        _native.select_inclusion_probs(mos, 0.0, 3, "wr")


def test_brewer_weights_checks_lengths():
    with pytest.raises(ValueError):
        _native.select_brewer_weights(np.ones(3) / 3, np.ones(2, dtype=np.uint8), 1, 0.0, 1)
    forced, _idx, _w = _native.select_brewer_weights(np.array([0.5, 0.5, 1.0]), np.ones(3, dtype=np.uint8), 2, 0.0, 1)
    assert forced == 2  # a denominator at or below zero: the largest unit is taken
