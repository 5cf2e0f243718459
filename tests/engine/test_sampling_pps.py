"""PPS engine: dispatch, stratification and the five algorithms."""

import itertools

import numpy as np
import pytest

from orvan import _native
from orvan.core.enumerations import PPSMethod
from orvan.engine.sampling.pps import (
    _select_pps,
    _select_pps_brewer,
    _select_pps_murphy,
    _select_pps_rs,
    _select_pps_sys,
    _select_pps_wr,
)
from orvan.utils.random_state import spawn_child_rngs

ALGOS = {
    "wr": _select_pps_wr,
    "sys": _select_pps_sys,
    "brewer": _select_pps_brewer,
    "murphy": _select_pps_murphy,
    "rs": _select_pps_rs,
}


def _state(g):
    return g.bit_generator.state["state"]["state"]


def _frequencies(fn, mos, n, reps, seed=2024):
    g = np.random.default_rng(seed)
    mos = np.asarray(mos, dtype=float)
    counts = np.zeros(mos.size)
    reported = np.full(mos.size, np.nan)
    for _ in range(reps):
        sel, _, probs = fn(frame=np.arange(mos.size), n=n, mos=mos, rstate=g)
        counts[sel] += 1
        reported[sel] = probs
    return counts / reps, reported


# ---------------------------------------------------------------------------
# Dispatch and strata
# ---------------------------------------------------------------------------


class TestDispatch:
    def test_strata_ascending_order(self):
        sel, _hits, probs = _select_pps(
            frame=np.array([1, 2, 3, 4]),
            n=1,
            mos=[1, 1, 1, 1],
            stratum=np.array(["b", "a", "b", "a"]),
            method=PPSMethod.SYS,
            rstate=0,
        )
        assert sel[0] in (2, 4) and sel[1] in (1, 3)
        assert probs.tolist() == [0.5, 0.5]

    def test_single_stratum_uses_child_generator(self):
        frame, mos = np.arange(30), np.arange(1.0, 31.0)
        strat = np.zeros(30, dtype=int)
        a = _select_pps(frame=frame, n=3, mos=mos, stratum=strat, method=PPSMethod.BREWER, rstate=5)
        b = _select_pps(frame=frame, n=3, mos=mos, stratum=strat, method=PPSMethod.BREWER, rstate=5)
        c = _select_pps(frame=frame, n=3, mos=mos, stratum=None, method=PPSMethod.BREWER, rstate=5)
        np.testing.assert_array_equal(a[0], b[0])
        child = spawn_child_rngs(np.random.default_rng(5), np.unique(strat))[0]
        d = _select_pps(frame=frame, n=3, mos=mos, stratum=None, method=PPSMethod.BREWER, rstate=child)
        np.testing.assert_array_equal(a[0], d[0])
        assert c[0].size == 3
        g = np.random.default_rng(5)
        before = _state(g)
        _select_pps(frame=frame, n=3, mos=mos, stratum=strat, method=PPSMethod.WR, rstate=g)
        assert _state(g) == before
        _select_pps(frame=frame, n=3, mos=mos, stratum=None, method=PPSMethod.WR, rstate=g)
        assert _state(g) != before

    def test_sizes(self):
        strat = np.repeat([1, 2], 5)
        sel, _, _ = _select_pps(
            frame=np.arange(10), n=2.9, mos=np.ones(10), stratum=strat, method=PPSMethod.RS, rstate=1
        )
        assert sel.size == 4
        sel, _, _ = _select_pps(
            frame=np.arange(10), n={1: 1, 2: 3, 7: 4}, mos=np.ones(10), stratum=strat, method=PPSMethod.RS, rstate=1
        )
        assert (sel < 5).sum() == 1 and (sel >= 5).sum() == 3
        with pytest.raises(KeyError):
            _select_pps(frame=np.arange(10), n={1: 1}, mos=np.ones(10), stratum=strat, method=PPSMethod.RS)
        with pytest.raises(ValueError, match=r"^Sample size for stratum (np\.int64\()?2\)? must be non-negative$"):
            _select_pps(frame=np.arange(10), n={1: 1, 2: -1}, mos=np.ones(10), stratum=strat, method=PPSMethod.RS)
        with pytest.raises(ValueError, match=r"^'n' must be non-negative$"):
            _select_pps(frame=np.arange(10), n=-1, mos=np.ones(10), stratum=strat, method=PPSMethod.RS)

    def test_empty_and_bad_method(self):
        sel, hits, probs = _select_pps(
            frame=np.array([], dtype="U3"), n=2, mos=[], stratum=np.array([]), method=PPSMethod.SYS
        )
        assert (sel.dtype, hits.dtype, probs.dtype) == (np.dtype("U3"), np.int64, np.float64)
        with pytest.raises(ValueError, match=r"^Unknown PPS method: 'PPS Systematic'$"):
            _select_pps(frame=[1, 2], n=1, mos=[1, 1], stratum=None, method="PPS Systematic")
        for bad_n in (np.int64(1), {0: 1}):
            with pytest.raises(AssertionError):
                _select_pps(frame=[1, 2], n=bad_n, mos=[1, 1], stratum=None, method=PPSMethod.SYS)

    def test_length_mismatch_is_refused(self):
        with pytest.raises(ValueError, match="Length mismatch: frame=3 vs stratum=2"):
            _select_pps(frame=[1, 2, 3], n=1, mos=[1, 1, 1], stratum=[0, 1], method=PPSMethod.SYS)
        with pytest.raises(ValueError, match="Length mismatch: frame=3 vs mos=4"):
            _select_pps(frame=[1, 2, 3], n=1, mos=[1, 1, 1, 1], stratum=[0, 1, 1], method=PPSMethod.SYS)

    @pytest.mark.parametrize("method", list(PPSMethod))
    def test_seed_reproducible(self, method):
        n = 2 if method is PPSMethod.MURPHY else 4
        kw = dict(frame=np.arange(40), n=n, mos=np.arange(1.0, 41.0), stratum=np.arange(40) % 3, method=method)
        a, b = _select_pps(rstate=77, **kw), _select_pps(rstate=77, **kw)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------------------
# Checks shared by the algorithms
# ---------------------------------------------------------------------------


OVERFLOW = (
    "the sum of the measures of size is not finite: they must be finite numbers whose sum a double can hold; "
    "rescale them (for example divide by 1e6), which changes no probability"
)


@pytest.mark.parametrize(
    "name,kwargs,msg",
    [
        ("wr", dict(frame=np.zeros((2, 3)), n=1, mos=[1]), "'frame' must be 1-D; got shape (2, 3)"),
        ("rs", dict(frame=np.zeros((2, 3)), n=1, mos=[1]), "'frame' must be 1-D; got (2, 3)"),
        ("brewer", dict(frame=[1, 2], n=1, mos=np.ones((2, 1))), "'mos' must be 1-D; got shape (2, 1)"),
        ("sys", dict(frame=[1, 2], n=1, mos=[1, 2, 3]), "Length mismatch: frame=2 vs mos=3"),
        ("wr", dict(frame=[1, 2], n=-1, mos=[-1, 1]), "'n' must be non-negative"),
        ("sys", dict(frame=[1, 2], n=-1, mos=[1, 1]), "Sample size must be non-negative"),
        ("sys", dict(frame=[1, 2], n=0, mos=[-1, 1]), "All MOS values must be non-negative"),
        ("brewer", dict(frame=[1, 2], n=0, mos=[-1, 1]), "All MOS values must be non-negative"),
        ("rs", dict(frame=[1, 2], n=1, mos=[-1, 1]), "All MOS values must be non-negative"),
        ("wr", dict(frame=[1, 2], n=1, mos=[np.nan, 1]), "sum(MOS) must be > 0"),
        ("wr", dict(frame=[1, 2], n=1, mos=[np.inf, 1]), "sum(MOS) must be > 0"),
        ("sys", dict(frame=[1, 2], n=1, mos=[0, 0]), "sum(MOS) must be > 0"),
        ("sys", dict(frame=[1, 2], n=1, mos=[np.inf, 1]), "sum(MOS) must be > 0"),
        ("brewer", dict(frame=[1, 2, 3], n=1, mos=[0, 0, 0]), "sum(MOS) must be > 0"),
        ("rs", dict(frame=[1, 2, 3], n=5, mos=[0, 0, 0]), "sum(MOS) must be > 0"),
        ("murphy", dict(frame=[1, 2, 3], n=3, mos=[1, 1, 1]), "Murphy PPS requires n == 2"),
        ("murphy", dict(frame=[1], n=2, mos=[1]), "Murphy PPS requires at least 2 population units"),
        (
            "murphy",
            dict(frame=[1, 2, 3], n=2, mos=[0, 0, 1]),
            "Murphy PPS requires at least two units with positive MOS",
        ),
        ("murphy", dict(frame=[1, 2, 3], n=2, mos=[np.nan, 1, 1]), "sum(MOS) must be > 0"),
        *(
            (name, dict(frame=[1, 2, 3], n=2, mos=[1e308, 1e308, 1.0]), OVERFLOW)
            for name in ("wr", "sys", "brewer", "rs", "murphy")
        ),
        (
            "brewer",
            dict(frame=[1, 2, 3, 4], n=3, mos=[1, 1, 0, 0]),
            "Not enough units with positive MOS to select n units",
        ),
    ],
)
@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_algorithm_errors(name, kwargs, msg):
    with pytest.raises(ValueError) as info:
        ALGOS[name](**kwargs)
    assert str(info.value) == msg


@pytest.mark.parametrize("name", ["wr", "sys", "brewer", "rs"])
def test_nothing_to_select(name):
    for frame, n, mos in [(np.array([1.5, 2.5]), 0, [-1, -1]), (np.array([], dtype=np.int16), 3, [])]:
        if name in ("sys", "brewer") and min(mos, default=0) < 0:
            continue  # these check the MOS sign first
        sel, hits, probs = ALGOS[name](frame=frame, n=n, mos=mos)
        assert sel.size == 0 and (sel.dtype, hits.dtype, probs.dtype) == (frame.dtype, np.int64, np.float64)


@pytest.mark.parametrize("name", ["sys", "brewer", "rs"])
def test_take_all(name):
    frame = np.array(["x", "y", "z"])
    sel, hits, probs = ALGOS[name](frame=frame, n=5, mos=[0, 2, 2], rstate=0)
    assert sel.tolist() == ["x", "y", "z"] and hits.tolist() == [1, 1, 1] and probs.tolist() == [1.0] * 3
    assert sel is not frame


# ---------------------------------------------------------------------------
# With replacement
# ---------------------------------------------------------------------------


class TestWithReplacement:
    def test_single_positive_unit(self):
        sel, hits, probs = _select_pps_wr(frame=["a", "b", "c"], n=4, mos=[0, 3, 0], rstate=1)
        assert sel.tolist() == ["b"] and hits.tolist() == [4] and probs.tolist() == [1.0]

    def test_hits_and_probabilities(self):
        mos = np.array([1.0, 2, 3, 0, 4])
        sel, hits, probs = _select_pps_wr(frame=np.arange(5), n=7, mos=mos, rstate=3)
        assert hits.sum() == 7 and np.all(np.diff(sel) > 0) and 3 not in sel
        np.testing.assert_allclose(probs, 1 - (1 - mos[sel] / 10) ** 7)
        sel, _, probs = _select_pps_wr(frame=np.arange(5), n=1, mos=mos, rstate=3)
        np.testing.assert_allclose(probs, mos[sel] / 10)

    def test_inclusion_frequencies(self):
        mos = np.array([1.0, 2, 3, 4])
        freq, reported = _frequencies(_select_pps_wr, mos, 2, 3000)
        exact = 1 - (1 - mos / mos.sum()) ** 2
        np.testing.assert_allclose(reported, exact)
        np.testing.assert_allclose(freq, exact, atol=0.035)


# ---------------------------------------------------------------------------
# Systematic
# ---------------------------------------------------------------------------


class TestSystematic:
    def test_equal_sizes(self):
        for seed in range(10):
            sel, hits, probs = _select_pps_sys(frame=np.arange(4), n=2, mos=[1, 1, 1, 1], rstate=seed)
            assert sel.tolist() in ([0, 2], [1, 3])
            assert hits.tolist() == [1, 1] and probs.tolist() == [0.5, 0.5]

    def test_large_unit_gets_several_hits(self):
        seen = set()
        for seed in range(60):
            sel, hits, probs = _select_pps_sys(frame=np.arange(4), n=2, mos=[5, 1, 1, 1], rstate=seed)
            assert sel[0] == 0 and probs[0] == 1.0 and hits.sum() == 2
            if sel.size == 1:
                assert hits.tolist() == [2]
            else:
                assert hits.tolist() == [1, 1] and probs[1] == pytest.approx(0.25)
            seen.add(sel.size)
        assert seen == {1, 2}

    def test_zero_size_never_hit(self):
        for seed in range(20):
            sel, _, probs = _select_pps_sys(frame=np.arange(3), n=1, mos=[0, 2, 2], rstate=seed)
            assert sel.tolist() in ([1], [2]) and probs.tolist() == [0.5]

    def test_kernel_edges(self):
        # a point at 0 falls on the first unit of positive size
        hits = _native.select_systematic_hits(np.array([0.0, 2, 2]), 1, 0.0, 4.0)
        assert hits.tolist() == [0, 1, 0]
        # a point past the last edge (rounding) goes to the last unit of positive size
        hits = _native.select_systematic_hits(np.array([1.0, 1, 0]), 2, 1.0, 1.0 + 1e-9)
        assert hits.tolist() == [0, 2, 0]
        with pytest.raises(ValueError):
            _native.select_systematic_hits(np.array([1.0, -1]), 1, 0.0, 1.0)

    def test_order_matters_and_frequencies(self):
        mos = np.array([1.0, 2, 3, 4, 10])
        freq, reported = _frequencies(_select_pps_sys, mos, 2, 3000)
        exact = np.minimum(1, 2 * mos / mos.sum())
        np.testing.assert_allclose(reported, exact)
        np.testing.assert_allclose(freq, exact, atol=0.035)


# ---------------------------------------------------------------------------
# Brewer
# ---------------------------------------------------------------------------


def _brewer_exact_inclusion(pi):
    """Inclusion probabilities of Brewer's draw sequence, enumerated exactly."""
    n = round(pi.sum())
    incl = np.zeros(pi.size)

    def walk(avail, a, step, prob, chosen):
        if step > n:
            incl[list(chosen)] += prob
            return
        forced, idx, w = _native.select_brewer_weights(pi, avail, n, a, step)
        assert forced == -1
        for k, wk in zip(idx, w):
            if wk == 0:
                continue
            nxt = avail.copy()
            nxt[k] = 0
            walk(nxt, a + pi[k], step + 1, prob * wk, chosen + [k])

    walk(np.ones(pi.size, dtype=np.uint8), 0.0, 1, 1.0, [])
    return incl


class TestBrewer:
    @pytest.mark.parametrize(
        "mos,n", [([1, 2, 3, 4, 5, 6], 3), ([1, 1, 2, 5, 7, 0, 3], 2), ([3, 1, 2, 4, 4, 1, 3, 2], 4), ([2, 3, 5, 9], 2)]
    )
    def test_exact_inclusion_probabilities(self, mos, n):
        mos = np.asarray(mos, dtype=float)
        pi = n * mos / mos.sum()
        np.testing.assert_allclose(_brewer_exact_inclusion(pi), pi, atol=1e-12)

    def test_certainty_unit_and_rescaled_others(self):
        for seed in range(10):
            sel, hits, probs = _select_pps_brewer(frame=np.arange(4), n=2, mos=[10, 1, 1, 1], rstate=seed)
            assert sel[0] == 0 and sel.size == 2 and hits.tolist() == [1, 1]
            assert probs.tolist() == pytest.approx([1.0, 1 / 3])

    def test_certainty_in_rounds(self):
        # 3 * 10/18 >= 1; then 2 * 5/8 >= 1 among the units left
        sel, _, probs = _select_pps_brewer(frame=np.arange(5), n=3, mos=[10, 5, 1, 1, 1], rstate=0)
        assert sel[:2].tolist() == [0, 1] and sel.size == 3
        assert probs.tolist() == pytest.approx([1, 1, 1 / 3])

    def test_frequencies_and_zero_sizes(self):
        mos = np.array([1.0, 0, 2, 3, 4, 5])
        freq, reported = _frequencies(_select_pps_brewer, mos, 3, 2000)
        exact = 3 * mos / mos.sum()
        assert freq[1] == 0
        np.testing.assert_allclose(reported[mos > 0], exact[mos > 0])
        np.testing.assert_allclose(freq, exact, atol=0.04)

    def test_generator_advances_once_per_random_draw(self):
        g = np.random.default_rng(1)
        ref = np.random.default_rng(1)
        _select_pps_brewer(frame=np.arange(4), n=2, mos=[10, 1, 1, 1], rstate=g)
        ref.choice(3)  # one random pick, whatever its population
        assert _state(g) == _state(ref)


# ---------------------------------------------------------------------------
# Murphy
# ---------------------------------------------------------------------------


class TestMurphy:
    def test_exact_probabilities(self):
        sel, hits, probs = _select_pps_murphy(frame=np.arange(3), n=2, mos=[1, 1, 2], rstate=0)
        full = dict(zip(sel.tolist(), probs.tolist()))
        expected = {0: 7 / 12, 1: 7 / 12, 2: 5 / 6}
        assert all(full[k] == pytest.approx(expected[k]) for k in full)
        assert hits.tolist() == [1, 1] and sel.size == 2 and sel[0] < sel[1]

    def test_two_units(self):
        sel, _, probs = _select_pps_murphy(frame=["a", "b"], n=2, mos=[1, 3], rstate=0)
        assert sel.tolist() == ["a", "b"] and probs == pytest.approx([1.0, 1.0])

    def test_frequencies(self):
        mos = np.array([1.0, 0, 2, 3, 4])
        freq, reported = _frequencies(_select_pps_murphy, mos, 2, 3000)
        p = mos / mos.sum()
        exact = p * (1 + (p / (1 - p)).sum() - p / (1 - p))
        assert freq[1] == 0
        np.testing.assert_allclose(reported[mos > 0], exact[mos > 0])
        np.testing.assert_allclose(freq, exact, atol=0.035)

    def test_base_probability_at_one(self):
        with pytest.raises(RuntimeError, match=r"^Invalid state: some base probability equals 1\.$"):
            _select_pps_murphy(frame=np.arange(3), n=2, mos=[1, 1e-17, 1e-17], rstate=0)


# ---------------------------------------------------------------------------
# Rao-Sampford
# ---------------------------------------------------------------------------


def _sampford_design_inclusion(p, n):
    """Inclusion probabilities of Sampford's rejective design, by enumeration."""
    q = p / (1 - n * p)
    incl = np.zeros(p.size)
    total = 0.0
    for s in itertools.combinations(range(p.size), n):
        ps = sum(p[f] * np.prod([q[j] for j in s if j != f]) for f in s)
        total += ps
        incl[list(s)] += ps
    return incl / total


class TestRaoSampford:
    def test_design_formula_gives_n_p(self):
        p = np.array([1.0, 2, 3, 4, 5, 6]) / 21
        np.testing.assert_allclose(_sampford_design_inclusion(p, 3), 3 * p, atol=1e-12)

    def test_certainty_unit(self):
        for seed in range(10):
            sel, hits, probs = _select_pps_rs(frame=np.arange(5), n=2, mos=[6, 1, 1, 1, 1], rstate=seed)
            assert sel[0] == 0 and sel.size == 2 and hits.tolist() == [1, 1]
            assert probs.tolist() == pytest.approx([1.0, 0.25])

    @pytest.mark.parametrize(
        "mos, n",
        [
            ([1.0, 1.0, 1.0 - 1e-13], 2),
            ([1.0, 1.0, 1.0 + 1e-13], 2),
            ([1.0, 1.0, 1.0], 3),
            ([1.0, 1.0, 1.0, 1e-13], 3),
            ([5.0, 5.0, 5.0 - 1e-12, 1e-12], 3),
            ([1e6, 1e6 - 1e-6, 1.0, 1.0], 2),
            ([3.0, 1.0, 1.0, 1.0], 2),
        ],
    )
    def test_certainty_step_never_leaves_more_certainties_than_n(self, mos, n):
        # n m / total sums to n, so at most n units can reach the certainty level
        mos = np.asarray(mos)
        cert, _, left = _native.select_certainty_units(mos, float(mos.sum()), n)
        assert left >= 0 and int(np.count_nonzero(cert)) <= n
        sel, hits, _probs = _select_pps_rs(frame=np.arange(mos.size), n=n, mos=mos, rstate=0)
        assert sel.size == min(n, mos.size) and np.unique(sel).size == sel.size and hits.tolist() == [1] * sel.size

    def test_first_certainties_keeps_the_first_n(self):
        from orvan.engine.sampling.pps import _first_certainties

        sel, hits, probs = _first_certainties(np.array(["a", "b", "c"]), np.array([True, True, True]), 2)
        assert sel.tolist() == ["a", "b"] and hits.tolist() == [1, 1] and probs.tolist() == [1.0, 1.0]

    def test_frequencies(self):
        mos = np.array([1.0, 2, 3, 4, 5, 0])
        freq, reported = _frequencies(_select_pps_rs, mos, 3, 2000)
        exact = 3 * mos / mos.sum()
        assert freq[5] == 0
        np.testing.assert_allclose(reported[:5], exact[:5])
        np.testing.assert_allclose(freq, exact, atol=0.04)

    def test_distinct_units(self):
        for seed in range(20):
            sel, hits, _ = _select_pps_rs(frame=np.arange(8), n=4, mos=[1, 1, 2, 2, 3, 3, 4, 4], rstate=seed)
            assert np.unique(sel).size == 4 and np.all(np.diff(sel) > 0) and hits.tolist() == [1] * 4


_U = lambda N, seed=0: np.random.default_rng(seed).uniform(1, 2, N)  # noqa: E731


class TestRaoSampfordHighFractions:
    @pytest.mark.parametrize(
        "n, mos",
        [
            (60, _U(100)),
            (35, _U(50)),
            (30, _U(50)),
            (45, _U(100)),
            (90, 1.0 + 1e-3 * _U(100)),  # nearly equal sizes
            (10_000, _U(20_000)),
            (6, np.array([40.0, 30.0, 1, 1, 1, 1, 1, 1, 1, 1])),  # skewed: two certainty units
        ],
        ids=["60of100", "35of50", "30of50", "45of100", "90of100-equal", "10000of20000", "skewed-certainty"],
    )
    def test_distinct_units_and_unchanged_probabilities(self, n, mos):
        cert, pi, _ = _native.select_certainty_units(mos, float(mos.sum()), n)
        for seed in range(3):
            sel, hits, probs = _select_pps_rs(frame=np.arange(mos.size), n=n, mos=mos, rstate=seed)
            assert sel.size == n and np.unique(sel).size == n and (hits == 1).all()
            np.testing.assert_array_equal(probs, pi[sel])
            assert cert[cert].size == 0 or set(np.flatnonzero(cert)) <= set(sel.tolist())

    def test_certainty_units_in_skewed_frame(self):
        mos = np.array([40.0, 30.0, 1, 1, 1, 1, 1, 1, 1, 1])
        sel, _, probs = _select_pps_rs(frame=np.arange(10), n=6, mos=mos, rstate=3)
        assert sel[:2].tolist() == [0, 1] and probs[:2].tolist() == [1.0, 1.0]
        assert probs[2:] == pytest.approx([0.5] * 4)  # 4 draws left over 8 equal units

    @pytest.mark.parametrize("n, N, reps", [(60, 100, 3000), (35, 50, 3000)])
    def test_inclusion_frequencies_match_reported_probabilities(self, n, N, reps):
        freq, reported = _frequencies(_select_pps_rs, _U(N), n, reps)
        np.testing.assert_allclose(freq, reported, atol=0.04)

    def test_sample_frequencies_follow_sampfords_design(self):
        # p(s) proportional to (n - sum_s pi) prod_s pi / (1 - pi), by enumeration
        mos = np.array([1.0, 2, 3, 4, 5, 6])
        n = 3
        pi = n * mos / mos.sum()
        design = {}
        for s in itertools.combinations(range(mos.size), n):
            design[s] = (n - pi[list(s)].sum()) * np.prod(pi[list(s)] / (1 - pi[list(s)]))
        total = sum(design.values())
        g = np.random.default_rng(11)
        counts = dict.fromkeys(design, 0)
        reps = 10_000
        for _ in range(reps):
            sel, _, _ = _select_pps_rs(frame=np.arange(mos.size), n=n, mos=mos, rstate=g)
            counts[tuple(sel.tolist())] += 1
        got = np.array([counts[s] / reps for s in design])
        want = np.array([design[s] / total for s in design])
        np.testing.assert_allclose(got, want, atol=0.01)

    def test_guard_message_names_the_limit(self, monkeypatch):
        import orvan.engine.sampling.pps as pps

        monkeypatch.setattr(pps, "_RS_MIN_ATTEMPTS", 1)
        monkeypatch.setattr(pps, "_RS_GUARD_FACTOR", 0)
        mos = _U(1000)
        with pytest.raises(
            RuntimeError,
            match=r"n'=500 distinct units among N=1000 units \(largest inclusion "
            r"probability 0\.\d+\) in 1 attempts; use PPSMethod\.BREWER",
        ):
            for seed in range(50):  # one attempt succeeds only rarely
                _select_pps_rs(frame=np.arange(1000), n=500, mos=mos, rstate=seed)


def test_murphy_refuses_shares_that_underflow():
    with pytest.raises(ValueError, match="^Murphy PPS requires at least two units with positive MOS$"):
        _select_pps_murphy(frame=np.arange(3), n=2, mos=[1e300, 1e-300, 1e-300], rstate=1)
