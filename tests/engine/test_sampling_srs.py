"""Simple random selection engine: sizes, hits, probabilities, strata, seeds."""

import numpy as np
import pytest

from orvan.engine.sampling.srs import _select_srs, _select_srs_stratified, _select_srs_unstratified


def _gen_state(g):
    return g.bit_generator.state["state"]["state"]


class TestUnstratified:
    def test_without_replacement_basics(self):
        sel, hits, probs = _select_srs(np.arange(10), 3, stratum=None, rstate=1)
        assert sel.size == 3 and np.all(np.diff(sel) > 0)  # distinct, frame order
        assert hits.dtype == np.int64 and probs.dtype == np.float64
        assert hits.tolist() == [1, 1, 1]
        assert probs.tolist() == pytest.approx([0.3] * 3)

    def test_take_all(self):
        frame = np.array(["c", "a", "b"])
        sel, hits, probs = _select_srs(frame, 3, stratum=None, rstate=0)
        assert sel.tolist() == ["c", "a", "b"] and sel.dtype == frame.dtype
        assert hits.tolist() == [1, 1, 1] and probs.tolist() == [1.0, 1.0, 1.0]

    def test_zero_draws_nothing_and_leaves_generator(self):
        g = np.random.default_rng(3)
        before = _gen_state(g)
        sel, hits, probs = _select_srs(np.arange(5.0), 0, stratum=None, rstate=g)
        assert (sel.size, hits.size, probs.size) == (0, 0, 0)
        assert (sel.dtype, hits.dtype, probs.dtype) == (np.float64, np.int64, np.float64)
        assert _gen_state(g) == before

    @pytest.mark.parametrize("N,n", [(4, 2), (1, 5), (3, 10)])
    def test_with_replacement(self, N, n):
        sel, hits, probs = _select_srs(np.arange(N), n, stratum=None, wr=True, rstate=5)
        assert hits.sum() == n and np.all(hits >= 1)
        assert np.unique(sel).size == sel.size
        assert probs == pytest.approx(np.full(sel.size, 1.0 - (1.0 - 1.0 / N) ** n))
        if N == 4:
            assert probs[0] == pytest.approx(0.4375)
        if N == 1:
            assert hits.tolist() == [5] and probs.tolist() == [1.0]

    def test_seed_reproducible_and_generator_advances(self):
        a = _select_srs(np.arange(50), 7, stratum=None, rstate=11)
        b = _select_srs(np.arange(50), 7, stratum=None, rstate=11)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
        g = np.random.default_rng(2)
        first = _select_srs(np.arange(50), 7, stratum=None, rstate=g)[0]
        second = _select_srs(np.arange(50), 7, stratum=None, rstate=g)[0]
        assert not np.array_equal(first, second)

    @pytest.mark.parametrize("wr", [False, True])
    def test_inclusion_frequencies(self, wr):
        N, n, reps = 5, 2, 3000
        g = np.random.default_rng(123)
        counts = np.zeros(N)
        for _ in range(reps):
            sel, _, probs = _select_srs_unstratified(np.arange(N), n, wr=wr, rstate=g)
            counts[sel] += 1
        expected = 1 - (1 - 1 / N) ** n if wr else n / N
        assert probs[0] == pytest.approx(expected)
        np.testing.assert_allclose(counts / reps, expected, atol=0.04)


class TestStratified:
    def test_strata_in_ascending_order(self):
        frame = np.array([10, 11, 12, 13, 14])
        sel, hits, probs = _select_srs(frame, 1, stratum=[2, 1, 2, 1, 3], rstate=4)
        assert sel[0] in (11, 13) and sel[1] in (10, 12) and sel[2] == 14
        assert hits.tolist() == [1, 1, 1]
        assert probs.tolist() == [0.5, 0.5, 1.0]

    def test_float_size_truncates(self):
        sel, _, probs = _select_srs(np.arange(10), 2.7, stratum=[0] * 5 + [1] * 5, rstate=0)
        assert sel.size == 4 and probs.tolist() == [0.4] * 4

    def test_mapping_sizes(self):
        strat = np.array(["a", "b", "a", "b", "a"])
        sel, _, probs = _select_srs(np.arange(5), {"a": 2, "b": 0, "zz": 9}, stratum=strat, rstate=0)
        assert set(sel.tolist()) <= {0, 2, 4} and sel.size == 2
        assert probs.tolist() == pytest.approx([2 / 3, 2 / 3])
        with pytest.raises(KeyError):
            _select_srs(np.arange(5), {"a": 1}, stratum=strat, rstate=0)

    def test_with_replacement_per_stratum(self):
        sel, hits, probs = _select_srs(np.arange(6), 3, stratum=[0, 0, 1, 1, 1, 1], wr=True, rstate=8)
        assert hits.sum() == 6
        strata = np.where(sel < 2, 0, 1)
        np.testing.assert_allclose(probs, np.where(strata == 0, 1 - 0.5**3, 1 - 0.75**3))

    def test_empty_frame_and_strata(self):
        sel, hits, probs = _select_srs(np.array([], dtype=np.int32), 3, stratum=np.array([]), rstate=0)
        assert (sel.dtype, hits.dtype, probs.dtype) == (np.int32, np.int64, np.float64)
        assert sel.size == 0

    def test_generator_only_read_and_strata_independent(self):
        g = np.random.default_rng(9)
        before = _gen_state(g)
        frame = np.arange(40)
        strat = np.repeat([1, 2], 20)
        a = _select_srs(frame, 5, stratum=strat, rstate=g)
        b = _select_srs(frame, 5, stratum=strat, rstate=g)
        assert _gen_state(g) == before
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
        # A stratum's draw does not depend on the other strata's sizes.
        c = _select_srs(frame, {1: 5, 2: 9}, stratum=strat, rstate=g)
        np.testing.assert_array_equal(a[0][:5], c[0][:5])

    def test_many_strata_match_mask_split(self):
        rng = np.random.default_rng(0)
        strat = rng.integers(0, 40, size=500)
        frame = np.arange(500) * 3
        sel, _, probs = _select_srs_stratified(frame, 2, stratum=strat, rstate=7)
        counts = np.bincount(strat, minlength=40)
        expected_probs = np.repeat(2 / counts[np.unique(strat)], 2)
        np.testing.assert_allclose(probs, expected_probs)
        picked_strata = strat[sel // 3]
        np.testing.assert_array_equal(picked_strata, np.repeat(np.unique(strat), 2))


@pytest.mark.parametrize(
    "call,exc,msg",
    [
        (lambda: _select_srs(np.array([]), 0, stratum=None), ValueError, "Cannot sample from an empty frame."),
        (lambda: _select_srs(np.arange(3), -1, stratum=None), ValueError, "'n' must be non-negative."),
        (
            lambda: _select_srs(np.arange(3), 4, stratum=None),
            ValueError,
            "Cannot sample more than population size without replacement.",
        ),
        (lambda: _select_srs(np.arange(3), -1, stratum=[0, 0, 1]), ValueError, "'n' must be non-negative"),
        (
            lambda: _select_srs(np.arange(3), {0: 1, 1: 2}, stratum=[0, 0, 1]),
            ValueError,
            "Cannot sample more than population size without replacement.",
        ),
        (lambda: _select_srs(np.zeros((2, 3)), 1, stratum=[0, 1]), ValueError, "'frame' must be 1-D; got shape (2, 3)"),
        (lambda: _select_srs(np.arange(3), 1, stratum=[0, 1]), ValueError, "Length mismatch: frame=3 vs stratum=2"),
        (
            lambda: _select_srs(np.arange(3), np.int64(1), stratum=None),
            AssertionError,
            "n must be an integer when stratum is None",
        ),
        (lambda: _select_srs(np.arange(3), {0: 1}, stratum=None), AssertionError, "n must be an integer"),
    ],
)
def test_errors(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == msg or (exc is AssertionError and msg in str(info.value))
    if msg.endswith("non-negative") and exc is ValueError:
        assert str(info.value) == msg  # the stratified message has no full stop


@pytest.mark.parametrize("units", [1, 5, 8, 301])
@pytest.mark.parametrize("sized", [False, True], ids=["equal", "by size"])
def test_draws_with_replacement_counted_in_blocks_are_those_of_one_call(monkeypatch, units, sized):
    """Hits are counted block by block (memory by the units); a seed draws what one call for all draws would."""
    from orvan.engine.sampling import _hits

    monkeypatch.setattr(_hits, "_DRAWS_AT_ONCE", 8)  # many blocks, of an odd number of units' size too
    p = np.random.default_rng(0).random(units) if sized else None
    p = p / p.sum() if sized else None
    for draws in (1, 9, 1001):
        one, blocks = np.random.default_rng(4), np.random.default_rng(4)
        expected = np.bincount(one.choice(units, size=draws, replace=True, p=p), minlength=units)
        got = _hits.hits_with_replacement(blocks, units, draws, p)
        assert got.dtype == np.int64 and got.tolist() == expected.tolist()
        assert one.random() == blocks.random()  # the generator goes on from the same place
