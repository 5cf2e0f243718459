"""The core's passes over the rows kept of a request and over the rows a
median reads give the very arrays and numbers of the NumPy steps they stand
for, on one thread and on several."""

import numpy as np
import pytest

from orvan import _native
from orvan.core.types import CODE_DTYPE


def _rows(n, seed, *, ties=False):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 7, n).astype(np.float64) if ties else rng.normal(5.0, 2.0, n)
    return y, rng.uniform(0.5, 3.0, n), rng.random(n) < 0.7


# sizes across the blocks of rows (2**18) and the sorted-all road of the quantiles (2**15 rows)
@pytest.mark.parametrize(("n", "seed"), [(0, 0), (1, 1), (1000, 2), (70_000, 3), (600_001, 4)])
def test_spread_of_the_rows_kept_is_numpys(n, seed):
    y, w, keep = _rows(n, seed)
    at = np.flatnonzero(keep)
    m = at.size
    cat = np.arange(m, dtype=CODE_DTYPE) % 5
    dom = (np.arange(m, dtype=CODE_DTYPE) % 3) + 10
    w_all, y_all, x_all, cat_all, codes = _native.spread_kept(
        keep, w[at], y=y[at], cat=cat, cat_fill=4, domain=dom, domain_shift=10, outside=3
    )
    assert x_all is None
    want_w, want_y = np.zeros(n), np.zeros(n)
    want_w[at], want_y[at] = w[at], y[at]
    want_cat, want_dom = np.full(n, 4, dtype=CODE_DTYPE), np.full(n, 3, dtype=CODE_DTYPE)
    want_cat[at], want_dom[at] = cat, dom - 10
    np.testing.assert_array_equal(w_all, want_w)
    np.testing.assert_array_equal(y_all, want_y)
    np.testing.assert_array_equal(cat_all, want_cat)
    np.testing.assert_array_equal(codes, want_dom)
    # weights and values of every row, holes included: the rows left out read
    # 0 whatever they hold, the codes placed as above, the caller's arrays untouched
    w_holed, y_holed = np.where(keep, w, np.nan), np.where(keep, y, np.inf)
    before = w_holed.tobytes() + y_holed.tobytes()
    pw, py, px, pc, pcodes = _native.spread_kept(
        keep, w_holed, y=y_holed, cat=cat, cat_fill=4, domain=dom, domain_shift=10, outside=3, floats_per_row=True
    )
    assert (pw.tobytes(), py.tobytes(), px) == (w_all.tobytes(), y_all.tobytes(), None)
    assert (pc.tobytes(), pcodes.tobytes()) == (cat_all.tobytes(), codes.tobytes())
    assert w_holed.tobytes() + y_holed.tobytes() == before
    if m != n:
        with pytest.raises(ValueError, match="w has length"):
            _native.spread_kept(keep, w[at], floats_per_row=True)
    # without domains: 0 kept, `outside` left out
    _w, _y, _x, _c, codes = _native.spread_kept(keep, w[at])
    np.testing.assert_array_equal(codes, np.logical_not(keep).astype(CODE_DTYPE))
    with pytest.raises(ValueError, match="w has length"):
        _native.spread_kept(keep, np.zeros(m + 1))
    # the values of every row at the rows kept, 0 (not NaN) at the others; the caller's array untouched
    holed = np.where(keep, w, np.nan)
    before = holed.copy()
    got = _native.kept_values(keep, holed)
    assert got.tobytes() == np.where(keep, holed, 0.0).tobytes()
    np.testing.assert_array_equal(holed, before)
    # and the values of the rows kept alone, in row order
    gathered = _native.gather_kept(keep, holed)
    assert gathered.tobytes() == holed[keep].tobytes()
    np.testing.assert_array_equal(holed, before)
    codes = np.arange(n, dtype=CODE_DTYPE) % 7
    assert _native.gather_kept_codes(keep, codes).tobytes() == codes[keep].tobytes()
    for fn in (_native.kept_values, _native.gather_kept):
        with pytest.raises(ValueError, match="a has length"):
            fn(keep, np.zeros(n + 1))


# few codes (blocks on all cores) and as many codes as rows (one pass on one thread)
@pytest.mark.parametrize(("n", "k"), [(0, 3), (1000, 7), (600_001, 40), (600_001, 600_001)])
def test_codes_of_the_rows_kept_are_counted_as_numpy_counts_them(n, k):
    _y, _w, keep = _rows(n, k)
    codes = np.random.default_rng(k).integers(0, k, n).astype(CODE_DTYPE)
    got = _native.kept_code_counts(keep, codes, k)
    np.testing.assert_array_equal(got, np.bincount(codes[keep], minlength=k))
    assert got.dtype == np.int64
    assert _native.kept_code_counts(keep, None, 1).tolist() == [int(np.count_nonzero(keep))]
    if n:
        bad = codes.copy()
        at = int(np.flatnonzero(keep)[-1])
        bad[at] = k  # out of range on a row kept: refused
        with pytest.raises(ValueError, match="outside"):
            _native.kept_code_counts(keep, bad, k)
        bad[at], bad[int(np.flatnonzero(~keep)[0])] = 0, -1  # on a row left out: not read
        assert _native.kept_code_counts(keep, bad, k).sum() == np.count_nonzero(keep)


@pytest.mark.parametrize(
    ("n", "seed", "ties"), [(50, 1, False), (5000, 2, True), (200_000, 3, False), (200_000, 4, True)]
)
def test_quantiles_read_together_are_those_read_one_by_one(n, seed, ties):
    y, w, _keep = _rows(n, seed, ties=ties)
    ps = np.array([0.5, 0.5, 0.0, 1.0, 0.498, 0.502, 0.3, 0.9999])
    rules = np.array([1, 4, 0, 1, 0, 1, 2, 3])
    got = _native.weighted_quantiles(y, w, ps, rules)
    want = [_native.weighted_quantile(y, w, float(p), int(r)) for p, r in zip(ps, rules)]
    assert got.tolist() == want
    assert np.isnan(_native.weighted_quantiles(y, np.zeros(n), ps[:1], rules[:1])[0])
    with pytest.raises(ValueError, match="rule must be"):
        _native.weighted_quantiles(y, w, ps[:1], np.array([5]))


@pytest.mark.parametrize(("n", "seed"), [(0, 0), (1000, 1), (600_001, 2)])
def test_rows_picked_by_value_and_scores_are_numpys(n, seed):
    y, w, keep = _rows(n, seed)
    y[::97] = np.nan
    lo, hi, q, share = 4.0, 6.0, 5.0, 0.375
    np.testing.assert_array_equal(_native.weights_below(y, w, q), w[y < q])
    y_in, w_in, w_under, over = _native.window_rows(y, w, lo, hi)
    inside = ~((y < lo) | (y > hi))
    np.testing.assert_array_equal(y_in, y[inside])
    np.testing.assert_array_equal(w_in, w[inside])
    np.testing.assert_array_equal(w_under, w[y < lo])
    assert over == int(np.count_nonzero(y > hi))
    with np.errstate(invalid="ignore"):
        above, below = np.where(y > q, 0.5, -0.5), (y < q).astype(np.float64) - share
    a, b = _native.share_scores(y, q, q, share)
    np.testing.assert_array_equal(a, above)
    np.testing.assert_array_equal(b, below)
    # the rows kept alone: the rows left out score as NaN does
    missing = np.where(keep, y, np.nan)
    a, b = _native.share_scores(y[keep], q, q, share, kept=keep)
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(a, np.where(missing > q, 0.5, -0.5))
        np.testing.assert_array_equal(b, (missing < q).astype(np.float64) - share)


_SCRIPT = """
import hashlib
import numpy as np
from orvan import _native
rng = np.random.default_rng(5)
n = 900_001
y, w, keep = rng.normal(size=n), rng.uniform(1, 2, n), rng.random(n) < 0.6
out = [*_native.spread_kept(keep, w[keep], y=y[keep])[:2], *_native.window_rows(y, w, -0.1, 0.2)[:3],
       *_native.share_scores(y[keep], 0.0, 0.1, 0.25, kept=keep), _native.weights_below(y, w, 0.3),
       _native.weighted_quantiles(y, w, np.array([0.5, 0.25]), np.array([1, 4])),
       _native.kept_code_counts(keep, rng.integers(0, 50, n).astype(np.int32), 50), _native.kept_values(keep, y),
       _native.gather_kept(keep, y), _native.gather_kept_codes(keep, np.arange(n, dtype=np.int32))]
print(hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest())
"""


def test_the_same_arrays_on_one_thread_and_on_eight(one_and_eight_threads):
    runs = one_and_eight_threads(_SCRIPT)
    assert runs[0] == runs[1]


@pytest.mark.parametrize("kind", ["total", "mean", "ratio"])
def test_rows_of_weight_0_cost_the_same_passes_wherever_they_lie(kind):
    # A design without PSUs, 2 strata; three rows of weight 0 (the rows a
    # request leaves out) form a domain of their own, at the start of the
    # rows (among those that give the provisional centres) or between the
    # sampled runs, where their cell takes its stratum's centre. Either way
    # they add exactly nothing and cost no pass more.
    n = 256 * 100
    rng = np.random.default_rng(2)
    y, w, x = 10 + rng.normal(0, 1, n), rng.uniform(1, 2, n), rng.uniform(1, 2, n)
    st = (np.arange(n) >= n // 2).astype(CODE_DTYPE)
    runs = []
    for at in (slice(0, 3), slice(50, 53)):
        dom = np.zeros(n, CODE_DTYPE)
        dom[at] = 1
        wz = w.copy()
        wz[at] = 0.0
        r = _native.taylor_domain(kind, wz, y=y, x=x, domain=dom, n_domains=2, stratum=st, n_strata=2)
        assert np.diag(r.cov)[1] == 0.0 or np.isnan(np.diag(r.cov)[1])
        runs.append(r.passes)
    assert runs[0] == runs[1]
