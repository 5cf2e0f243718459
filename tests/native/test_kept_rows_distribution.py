"""The distribution of the rows kept, read through their mask, gives the very
numbers of the reads of those rows gathered: quantiles on every road, NumPy's
sums and the windows of the limits."""

import numpy as np
import pytest

from orvan import _native

SHARES = np.array([0.5, 0.5, 0.0, 1.0, 0.498, 0.502, 0.3, 0.9999, 0.001])
RULES = np.array([1, 4, 0, 1, 0, 1, 2, 3, 4])


def _case(n, kind, seed):
    rng = np.random.default_rng(seed)
    y = rng.normal(50.0, 10.0, n)
    w = rng.gamma(2.7, 100.0, n)
    keep = rng.random(n) >= 0.3
    if kind == "ties":  # few values, weights of several sizes: ties straddle the rows left out
        y = rng.integers(0, 6, n).astype(np.float64)
        w = rng.choice([1.0, 2.0, 3.5], n)
    elif kind == "weight 0":  # rows kept of weight 0: no points of the distribution
        w[rng.random(n) < 0.2] = 0.0
    elif kind == "huge weights":  # a total beyond the doubles' range: read scaled
        w = w * 1e302
    elif kind == "one row kept":
        keep[:] = False
        keep[n // 2] = True
    elif kind == "none kept":
        keep[:] = False
    elif kind == "stretches":  # runs of 64 rows that keep almost none, some, most or all of their rows
        share = rng.choice([0.02, 0.2, 0.5, 0.9, 1.0], n // 64 + 1).repeat(64)[:n]
        keep = rng.random(n) < share
    # what the rows left out hold is never read
    left = ~keep
    y[left] = rng.choice([np.nan, np.inf, -1e300, 1e300], int(left.sum()))
    w[left] = rng.choice([np.nan, -5.0, 1e308], int(left.sum()))
    return y, w, keep


def _bits(a):
    return np.asarray(a, dtype=np.float64).tobytes()


# sizes on both sides of the road that sorts every row (2**15 rows), and of the sampled bucket map
@pytest.mark.parametrize(
    ("n", "kind"),
    [
        (1000, "plain"),
        (1000, "ties"),
        (200_000, "plain"),
        (200_000, "ties"),
        (200_000, "weight 0"),
        (200_000, "huge weights"),
        (200_000, "one row kept"),
        (200_000, "stretches"),
        (50, "none kept"),
        (600_001, "plain"),
    ],
)
@pytest.mark.parametrize("threads", ["1", "8"])  # one pass; subtrees of NumPy's order summed apart
def test_reads_through_the_mask_are_those_of_the_rows_kept_gathered(monkeypatch, threads, n, kind):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    y, w, keep = _case(n, kind, n)
    yk, wk = y[keep], w[keep]
    dist = _native.kept_rows_distribution(y, w, keep)
    assert dist.count == yk.size
    if yk.size:
        # twice, and other shares in between: buckets read for one call serve the next alike
        for ps, rules in [(SHARES, RULES), (SHARES[::-1], RULES[::-1]), (SHARES, RULES)]:
            ps, rules = np.ascontiguousarray(ps), np.ascontiguousarray(rules)
            assert _bits(dist.quantiles(ps, rules)) == _bits(_native.weighted_quantiles(yk, wk, ps, rules))
    else:
        assert np.isnan(dist.quantiles(SHARES, RULES)).all()
    centre = float(np.median(yk)) if yk.size else 0.0
    qs = dist.quantiles(np.array([0.5, 0.49, 0.51]), np.array([4, 0, 1])) if yk.size else [0.0] * 3
    for q in [centre, qs[0], -np.inf, np.inf]:
        total, below = dist.weight_sums(float(q))
        with np.errstate(over="ignore"):
            want = [np.sum(wk), np.sum(_native.weights_below(yk, wk, float(q)))]
        assert _bits([total, below]) == _bits(want)
        # each column of the scores, at the rows kept (a column read before the next call writes over it)
        a, b = _native.share_scores(yk, float(q), float(q), 0.375)
        assert _bits(dist.share_score(True, float(q), 0.375)[keep]) == _bits(a)
        assert _bits(dist.share_score(False, float(q), 0.375)[keep]) == _bits(b)
    ends = [(qs[1], qs[2]), (centre, centre), (centre + 5.0, centre - 5.0)]
    lows, highs = np.array([e[0] for e in ends]), np.array([e[1] for e in ends])
    for (lo, hi), (y_in, w_in, under, under_rows, over) in zip(ends, dist.windows(lows, highs)):
        want = _native.window_rows(yk, wk, float(lo), float(hi))
        assert (_bits(y_in), _bits(w_in)) == (_bits(want[0]), _bits(want[1]))
        with np.errstate(over="ignore"):
            under_sum = np.sum(want[2])
        assert (_bits([under]), under_rows, over) == (_bits([under_sum]), want[2].size, want[3])


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("m", [0, 1, 7, 8, 9, 127, 128, 129, 136, 1000, 8193, 100_003, 300_007])
def test_sums_add_as_numpy_adds(monkeypatch, threads, m):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    # NumPy's pairwise order: runs of 8 running sums up to 128 values, halves rounded to a multiple of 8
    rng = np.random.default_rng(m)
    w = rng.gamma(2.0, 1.0, m + 50) * rng.choice([1e-8, 1.0, 1e8], m + 50)
    keep = np.zeros(m + 50, dtype=bool)
    keep[rng.choice(m + 50, m, replace=False)] = True
    total, below = _native.kept_rows_distribution(w, w, keep).weight_sums(np.inf)
    assert _bits([total, below]) == _bits([np.sum(w[keep])] * 2)


def test_mismatched_lengths_are_refused():
    with pytest.raises(ValueError, match="kept"):
        _native.kept_rows_distribution(np.zeros(3), np.ones(3), np.ones(2, dtype=bool))
    dist = _native.kept_rows_distribution(np.zeros(3), np.ones(3), np.ones(3, dtype=bool))
    with pytest.raises(ValueError, match="rule must be"):
        dist.quantiles(np.array([0.5]), np.array([5]))
    with pytest.raises(ValueError, match="hi"):
        dist.windows(np.zeros(2), np.zeros(1))


@pytest.mark.parametrize("n", [10, 600_001])
def test_finite_check_reads_the_rows_kept_alone(n):
    y, w, keep = np.zeros(n), np.ones(n), np.ones(n, dtype=bool)
    keep[1::2] = False
    y[1], w[3] = np.nan, np.inf  # rows left out: not read
    assert _native.kept_finite(y, w, keep)
    last = n - 1 - (n - 1) % 2  # the last row kept
    for arr, bad in [(y, np.nan), (y, -np.inf), (w, np.inf), (w, np.nan)]:
        arr[last] = bad
        assert not _native.kept_finite(y, w, keep)
        arr[last] = 0.0 if arr is y else 1.0
