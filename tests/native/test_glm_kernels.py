"""The GLM passes of the compiled core against NumPy, and their checks."""

from fractions import Fraction

import numpy as np
import pytest

from orvan import _native
from orvan.engine.regression.glm import FAMILIES, LINKS

_RNG = np.random.default_rng(21)
_N = 1500  # several blocks of rows and a partial one
_X = np.column_stack([np.ones(_N), _RNG.normal(size=_N), _RNG.uniform(0, 1, _N)])
_W = _RNG.uniform(0.5, 2.0, _N)


def _cols():
    return [np.ascontiguousarray(_X[:, j]) for j in range(_X.shape[1])]


def _numpy_pass(y, beta, family, link):
    eta = _X @ beta
    mu = {"identity": eta, "logit": 1 / (1 + np.exp(-eta)), "log": np.exp(eta), "inverse": 1 / eta}[link]
    dev = {
        "gaussian": lambda m: (y - m) ** 2,
        "binomial": lambda m: -2 * (y * np.log(m) + (1 - y) * np.log(1 - m)),
        "poisson": lambda m: 2 * (np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / m), 0) - (y - m)),
        "gamma": lambda m: 2 * (-np.log(y / m) + (y - m) / m),
    }[family](mu)
    var = {"gaussian": 1.0, "binomial": mu * (1 - mu), "poisson": mu, "gamma": mu**2}[family]
    deriv = {"identity": 1.0, "logit": 1 / (mu * (1 - mu)), "log": 1 / mu, "inverse": -1 / mu**2}[link]
    a = _W / (var * deriv**2) * np.ones(_N)
    z = eta + (y - mu) * deriv
    return float(np.sum(_W * dev)), (_X * a[:, None]).T @ _X, _X.T @ (a * (z - eta)), mu, var, deriv


CASES = [
    ("gaussian", "identity", _X @ [1.0, 2.0, -1.0] + _RNG.normal(size=_N), [0.5, 1.0, 0.0]),
    ("binomial", "logit", (_RNG.uniform(size=_N) < 0.4).astype(float), [-0.3, 0.5, 0.2]),
    ("poisson", "log", _RNG.poisson(2.0, _N).astype(float), [0.6, 0.1, -0.2]),
    ("gamma", "inverse", _RNG.gamma(4.0, 0.5, _N), [0.4, 0.05, 0.1]),
    ("gamma", "log", _RNG.gamma(4.0, 0.5, _N), [0.6, 0.05, 0.1]),
]


@pytest.mark.parametrize("family, link, y, beta", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_irls_and_final_passes_match_numpy(family, link, y, beta):
    beta = np.asarray(beta, dtype=float)
    fam, lnk = FAMILIES.index(family), LINKS.index(link)
    dev, A, b, mu, var, deriv = _numpy_pass(y, beta, family, link)
    got_dev, _wsum, bad, got_A, got_b = _native.glm_irls_pass(_cols(), y, _W, beta, fam, lnk)
    assert bad == 0 and got_dev == pytest.approx(dev, rel=1e-12)
    np.testing.assert_allclose(got_A, A, rtol=1e-12)
    np.testing.assert_allclose(got_b, b, rtol=1e-11, atol=1e-9)
    assert _native.glm_irls_pass(_cols(), y, _W, beta, fam, lnk, False)[3:] == (None, None)
    # Without the information matrix: the same score and deviance, to the bit.
    part = _native.glm_irls_pass(_cols(), y, _W, beta, fam, lnk, information=False)
    assert part[3] is None and part[0] == got_dev and part[4].tobytes() == got_b.tobytes()

    groups = _RNG.integers(-1, 7, _N).astype(np.int32)
    y_bar = float(np.average(y, weights=_W))
    out = _native.glm_final_pass(_cols(), y, _W, beta, fam, lnk, y_bar, groups, 7)
    score = _W * (y - mu) / (var * deriv) * np.ones(_N)
    want = np.array([(_X[groups == g] * score[groups == g, None]).sum(axis=0) for g in range(7)])
    np.testing.assert_allclose(out["totals"], want, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(out["bread"], A, rtol=1e-12)
    assert out["deviance"] == pytest.approx(dev, rel=1e-12)
    r = (y - mu) / np.sqrt(var * np.ones(_N))
    assert (out["pearson_sum"], out["pearson_sq"]) == pytest.approx((np.sum(_W * r), np.sum(_W * r * r)), rel=1e-10)
    eta0 = {"identity": lambda m: m, "logit": lambda m: np.log(m / (1 - m)), "log": np.log, "inverse": lambda m: 1 / m}[
        link
    ](y_bar)
    null_dev = _numpy_pass(y, np.array([eta0, 0, 0]), family, link)[0]
    assert out["null_deviance"] == pytest.approx(null_dev, rel=1e-10)
    skipped = _native.glm_final_pass(
        _cols(), y, _W, beta, fam, lnk, y_bar, None, 0, bread=False, deviance=False, null_deviance=False, pearson=False
    )
    assert skipped["bread"] is None and skipped["deviance"] == skipped["null_deviance"] == 0.0
    assert skipped["totals"].shape == (0, 3)


def test_rows_outside_the_link_range_count_as_non_finite_and_get_no_weight():
    y = np.ones(4)
    x = [np.ones(4), np.array([0.0, 1.0, -2.0, 3.0])]
    # inverse link at eta = 0: infinite mean; inverse_squared at eta < 0: NaN mean.
    for link, beta in (("inverse", [0.0, 1.0]), ("inverse_squared", [0.0, 1.0])):
        _dev, _wsum, bad, A, b = _native.glm_irls_pass(x, y, np.ones(4), np.array(beta), 3, LINKS.index(link))
        assert bad >= 1 and np.isfinite(A).all() and np.isfinite(b).all()


def test_pass_inputs_are_checked():
    y = np.ones(3)
    with pytest.raises(ValueError, match=r"columns\[1\] has length 2, expected 3"):
        _native.glm_irls_pass([np.ones(3), np.ones(2)], y, np.ones(3), np.zeros(2), 0, 0)
    with pytest.raises(ValueError, match="w has length 2, expected 3"):
        _native.glm_irls_pass([np.ones(3)], y, np.ones(2), np.zeros(1), 0, 0)
    with pytest.raises(ValueError, match="beta has length 2, expected 1"):
        _native.glm_irls_pass([np.ones(3)], y, np.ones(3), np.zeros(2), 0, 0)
    with pytest.raises(ValueError, match="family code must lie in 0..4, got 5"):
        _native.glm_irls_pass([np.ones(3)], y, np.ones(3), np.zeros(1), 5, 0)
    with pytest.raises(ValueError, match="link code must lie in 0..4, got -1"):
        _native.glm_final_pass([np.ones(3)], y, np.ones(3), np.zeros(1), 0, -1, 1.0)
    with pytest.raises(ValueError, match="group code 3 at row 1 is outside -1..2"):
        _native.glm_final_pass([np.ones(3)], y, np.ones(3), np.zeros(1), 0, 0, 1.0, np.array([0, 3, 1], np.int32), 3)
    # group codes are int32 only: other integer types are refused, never narrowed
    with pytest.raises(ValueError, match="group has dtype int64 where int32 is needed"):
        _native.glm_final_pass([np.ones(3)], y, np.ones(3), np.zeros(1), 0, 0, 1.0, np.array([0, 1, 1]), 2)
    with pytest.raises(ValueError, match="group has dtype int64 where int32 is needed"):
        _native.glm_irls_pass([np.ones(3)], y, np.ones(3), np.zeros(1), 0, 0, group=np.array([0, 1, 1]), n_groups=2)
    # Inputs are read, never written.
    cols, w = [np.arange(3.0)], np.ones(3)
    _native.glm_final_pass(cols, y, w, np.ones(1), 0, 0, 1.0, np.array([0, 1, 1], np.int32), 2)
    assert cols[0].tolist() == [0.0, 1.0, 2.0] and w.tolist() == [1.0] * 3


@pytest.mark.parametrize("p", [1, 2, 4, 5, 7])
def test_cross_products_for_any_number_of_columns(p):
    rng = np.random.default_rng(p)
    n = 1100
    X = rng.normal(size=(n, p))
    y = X @ rng.normal(size=p) + rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, n)
    beta = rng.normal(size=p)
    _, _, _, A, b = _native.glm_irls_pass([np.ascontiguousarray(X[:, j]) for j in range(p)], y, w, beta, 0, 0)
    np.testing.assert_allclose(A, (X * w[:, None]).T @ X, rtol=1e-12)
    np.testing.assert_allclose(b, X.T @ (w * (y - X @ beta)), rtol=1e-10, atol=1e-10)


def test_weight_sums_over_the_fitted_rows_exact_and_thread_free(monkeypatch):
    # Weights of both signs, zeros, NaN and infinities (none of them fitted),
    # values near 1e9, a response with fractions; rows reversed and shuffled;
    # enough rows for several blocks on several threads.
    from fractions import Fraction

    rng = np.random.default_rng(4)
    n = 100_003
    w = 1e9 + rng.uniform(-1, 1, n)
    w[rng.choice(n, 300, replace=False)] *= -1
    w[rng.choice(n, 200, replace=False)] = 0.0
    w[rng.choice(n, 50, replace=False)] = np.nan
    w[rng.choice(n, 50, replace=False)] = np.inf
    y = np.where(rng.uniform(size=n) < 0.3, rng.uniform(size=n), rng.integers(0, 2, n)).astype(float)
    fit = np.isfinite(w) & (w > 0)
    want_w = sum(map(Fraction, w[fit]))
    want_wy = sum(Fraction(a) * Fraction(b) for a, b in zip(w[fit], y[fit]))
    want_bin = int(np.count_nonzero(fit & ((y == 0) | (y == 1))))
    got = []
    for order in (np.arange(n), np.arange(n)[::-1], rng.permutation(n)):
        for threads in ("1", "8"):
            monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
            rows, sw, swy, binary = _native.glm_weight_sums(w[order], y[order])
            assert (rows, binary) == (int(fit.sum()), want_bin)
            assert abs(Fraction(sw) - want_w) <= 1e-14 * want_w
            assert abs(Fraction(swy) - want_wy) <= 1e-14 * abs(want_wy)
            got.append((sw, swy))
    # The thread count never changes the bits (for one row order).
    assert got[0] == got[1] and got[2] == got[3] and got[4] == got[5]
    assert _native.glm_weight_sums(w)[2:] == (0.0, 0)
    with pytest.raises(ValueError):
        _native.glm_weight_sums(w, y[:-1])


@pytest.mark.parametrize("family, link", [("gaussian", "identity"), ("binomial", "logit"), ("poisson", "log")])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_column_of_one_value_reads_as_that_value_on_every_row(monkeypatch, family, link, threads):
    # The intercept passes as one value, with no row-long array behind it:
    # every number is that of the column of ones, to the bit, rows of weight
    # 0 skipped alike (rows enough for 8 threads, and a partial block).
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(5)
    n = 8 * (1 << 15) + 77
    cols = [np.ones(n), rng.normal(size=n), rng.uniform(0, 1, n)]
    eta = 0.2 + 0.3 * cols[1] - 0.4 * cols[2]
    y = {
        "gaussian": eta + rng.normal(size=n),
        "binomial": (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),
        "poisson": rng.poisson(np.exp(eta)).astype(float),
    }[family]
    w = np.where(np.arange(n) % 5 == 0, 0.0, rng.uniform(0.5, 2.0, n))
    fam, lnk = FAMILIES.index(family), LINKS.index(link)
    beta = np.array([0.1, 0.2, -0.3])
    one = [np.array([1.0])] + cols[1:]
    kw = {"centre": np.array([0.0, 0.3, 0.5]), "scale": np.array([1.0, 0.5, 2.0]), "weight_factor": 0.75}
    groups = rng.integers(-1, 7, n).astype(np.int32)
    extras = {"group": groups, "n_groups": 7, "extras": True, "pearson": True}
    whole = _native.glm_irls_pass(cols, y, w, beta, fam, lnk, **kw, **extras)
    got = _native.glm_irls_pass(one, y, w, beta, fam, lnk, **kw, **extras)
    assert got[:3] == whole[:3]
    for a, b in zip(got[3:5], whole[3:5]):
        assert a.tobytes() == b.tobytes()
    assert got[5]["totals"].tobytes() == whole[5]["totals"].tobytes()
    final = [_native.glm_final_pass(c, y, w, beta, fam, lnk, 0.4, groups, 7, **kw) for c in (cols, one)]
    for key in ("bread", "totals"):
        assert final[0][key].tobytes() == final[1][key].tobytes()
    assert all(final[0][k] == final[1][k] for k in ("deviance", "null_deviance", "pearson_sum", "pearson_sq"))
    with pytest.raises(ValueError, match=r"columns\[1\] has length 2"):
        _native.glm_irls_pass([np.array([1.0]), np.ones(2)], y, w, beta[:2], fam, lnk)


def test_influence_rows_solve_each_row_alone_on_any_number_of_threads(monkeypatch):
    # Totals of several blocks' rows through (R'R)^-1 and a map T of fewer
    # rows than columns: each row equals the dense solve, the bits are the
    # same on 1 and 8 threads and for any block of rows, and nothing given
    # is written.
    rng = np.random.default_rng(11)
    n, p = 70_001, 5
    totals = rng.normal(size=(n, p)) * 10.0 ** rng.integers(-3, 4, size=(n, 1))
    R = np.triu(rng.normal(size=(p, p))) + 3 * np.eye(p)
    d = np.linalg.norm(R, axis=0)
    Rs = R / d
    T = np.eye(p)[:4] + np.triu(rng.normal(size=(4, p)), 1) * 0.5
    kept = (totals.copy(), Rs.copy(), d.copy(), T.copy())
    want = (T @ np.linalg.solve(R.T @ R, totals.T)).T
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        got = _native.glm_influence(totals, Rs, d, T)
        assert got.shape == (n, 4)
        np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-11 * np.abs(want).max())
        runs.append(got)
    assert np.array_equal(runs[0], runs[1])
    assert np.array_equal(_native.glm_influence(totals[1000:3000], Rs, d, T), runs[0][1000:3000])
    for a, b in zip((totals, Rs, d, T), kept, strict=True):
        assert np.array_equal(a, b)
    assert _native.glm_influence(np.zeros((0, p)), Rs, d, T).shape == (0, 4)
    with pytest.raises(ValueError, match="R must be 5 x 5"):
        _native.glm_influence(totals, Rs[:4], d, T)
    with pytest.raises(ValueError, match="d has length 4, expected 5"):
        _native.glm_influence(totals, Rs, d[:4], T)
    with pytest.raises(ValueError, match="T must have 5 columns"):
        _native.glm_influence(totals, Rs, d, T[:, :4])


def _exact_influence(t, Rs, d):
    """(R'R)^-1 t in exact fractions of the given doubles (R = Rs diag(d))."""
    p = len(d)
    R = [[Fraction(v) for v in row] for row in Rs]
    dd = [Fraction(v) for v in d]
    u: list = []
    for j in range(p):
        u.append((Fraction(t[j]) / dd[j] - sum(R[k][j] * u[k] for k in range(j))) / R[j][j])
    v = [Fraction(0)] * p
    for j in reversed(range(p)):
        v[j] = (u[j] - sum(R[j][k] * v[k] for k in range(j + 1, p))) / R[j][j]
    return np.array([float(x / dd[j]) for j, x in enumerate(v)])


def test_influence_of_many_columns_keeps_the_opposition_of_nearly_collinear_ones(monkeypatch):
    # 45 columns (the solves run in steps, each a blocked product with the
    # columns already solved), two pairs of them nearly collinear: the
    # influence values of a pair are huge and opposite, their sum small. The
    # kernel gives each value to the accuracy the conditioning allows and
    # the sum of the pair to within rounding of the large values, as exact
    # arithmetic on the same doubles does; the explicit inverse loses the sum
    # (it is held to show what the test tells apart). The bits are the same
    # on 1 and 8 threads, for any cut of the rows.
    rng = np.random.default_rng(4)
    n0, p = 400, 45
    X = rng.normal(size=(n0, p))
    X[:, 0] = 1.0
    X[:, 2] = X[:, 1] + 1e-8 * rng.normal(size=n0)
    X[:, 40] = X[:, 7] - 3e-9 * rng.normal(size=n0)
    w = rng.uniform(1, 3, n0)
    R = np.linalg.qr(X * np.sqrt(w)[:, None], mode="r")
    d = np.linalg.norm(R, axis=0)
    Rs = np.ascontiguousarray(R / d)
    totals = np.ascontiguousarray(X * (w * rng.normal(size=n0))[:, None])
    got = _native.glm_influence(totals[:4], Rs, d, np.eye(p))
    want = np.array([_exact_influence(t, Rs, d) for t in totals[:4]])
    big = np.abs(want).max()
    assert big > 1e5  # the pairs' values are huge
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * big)
    inverse = totals[:4] @ np.linalg.inv(R.T @ R)
    for a, b in ((1, 2), (7, 40)):
        pair = want[:, a] + want[:, b]
        assert np.abs(pair).max() < 1e-6 * big  # the opposition
        assert np.abs(got[:, a] + got[:, b] - pair).max() < 1e-13 * big
        assert np.abs(inverse[:, a] + inverse[:, b] - pair).max() > 1e-10 * big
    many = np.ascontiguousarray(np.tile(totals, (180, 1)) * rng.uniform(0.5, 2.0, size=(180 * n0, 1)))
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        runs.append(_native.glm_influence(many, Rs, d, np.eye(p)))
    assert np.array_equal(runs[0], runs[1])
    assert np.array_equal(_native.glm_influence(many[33_001:33_070], Rs, d, np.eye(p)), runs[0][33_001:33_070])


def test_rows_as_units_give_each_row_its_own_product_on_any_number_of_threads(monkeypatch):
    # with each row its own group the totals are the rows' products, the same
    # bits as where the groups are summed (one group more, left empty); rows
    # of weight 0 and a row of NaN y (outside the fit) give totals of 0
    rng = np.random.default_rng(5)
    n = 70_000  # several blocks of rows
    cols = [np.ones(n), rng.normal(size=n), rng.normal(1e6, 1.0, n)]
    y = rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, n)
    w[::7] = 0.0
    y[3] = np.nan
    beta = np.array([0.2, -0.3, 1e-6])
    own = np.arange(n, dtype=np.int32)
    summed = _native.glm_final_pass(cols, y, w, beta, 0, 0, 0.0, own, n + 1)["totals"][:n]
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        got = _native.glm_final_pass(cols, y, w, beta, 0, 0, 0.0, own, n)["totals"]
        assert got.tobytes() == summed.tobytes()
    assert not got[3].any() and not got[7].any() and got[1].all()


@pytest.mark.parametrize("threads", ["1", "8"])
def test_rows_as_units_map_from_their_score_factors_to_the_bits_of_their_totals(monkeypatch, threads):
    # One row per group: the final pass gives each row's score factor in
    # place of the totals, and the influence formed from the columns and
    # those factors is that of the totals to the bit (rows of weight 0 and
    # outside the fit, a column of one value, a centred and scaled reading,
    # a map T of fewer rows, several blocks of rows and a partial panel).
    # Groups that are not one per row keep their totals.
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(8)
    n = 3 * (1 << 15) + 45
    cols = [np.ones(n), rng.normal(size=n), rng.normal(1e6, 1.0, n), rng.integers(0, 2, n).astype(float)]
    one = [np.array([1.0])] + cols[1:]
    p = len(cols)
    y = cols[1] - 2.0 * cols[3] + rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, n)
    w[::7] = 0.0
    y[3] = np.nan
    beta = np.array([0.2, 1.0, 1e-6, -2.0])
    kw = {"centre": np.array([0.0, 0.1, 1e6, 0.5]), "scale": np.array([1.0, 0.5, 2.0, 1.0]), "weight_factor": 0.75}
    own = np.arange(n, dtype=np.int32)
    totals = _native.glm_final_pass(cols, y, w, beta, 0, 0, 0.0, own, n, **kw)["totals"]
    by_rows = _native.glm_final_pass(one, y, w, beta, 0, 0, 0.0, own, n, **kw, row_scores=True)
    assert by_rows["totals"] is None
    scores = by_rows["row_scores"]
    assert scores.shape == (n,) and scores[3] == 0.0 and scores[7] == 0.0 and scores[1] != 0.0
    X = np.column_stack(cols)
    R = np.linalg.qr((X - kw["centre"]) * kw["scale"] * np.sqrt(w)[:, None], mode="r")
    d = np.linalg.norm(R, axis=0)
    Rs = np.ascontiguousarray(R / d)
    T = np.eye(p)[:3] + np.triu(rng.normal(size=(3, p)), 1) * 0.5
    want = _native.glm_influence(totals, Rs, d, T)
    got = _native.glm_influence_of_rows(one, scores, Rs, d, T, centre=kw["centre"], scale=kw["scale"])
    assert got.tobytes() == want.tobytes()
    groups = own.copy()
    groups[:2] = groups[1::-1]
    swapped = _native.glm_final_pass(cols, y, w, beta, 0, 0, 0.0, groups, n, **kw, row_scores=True)
    assert swapped["row_scores"] is None
    assert np.array_equal(swapped["totals"][[1, 0, 2]], totals[:3])
    with pytest.raises(ValueError, match="R must be 4 x 4"):
        _native.glm_influence_of_rows(one, scores, Rs[:3], d, T)
    with pytest.raises(ValueError, match=r"columns\[1\] has length"):
        _native.glm_influence_of_rows(one, scores[:-1], Rs, d, T)


@pytest.mark.parametrize("family, link, y, beta", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_passes_over_rows_left_out_at_random_match_numpy_on_the_rows_kept(family, link, y, beta):
    # Half the rows weigh 0, scattered, and hold NaN: both passes sum the
    # other rows alone, as NumPy does on those rows; their unit totals too.
    beta = np.asarray(beta, dtype=float)
    fam, lnk = FAMILIES.index(family), LINKS.index(link)
    rng = np.random.default_rng(4)
    out = rng.uniform(size=_N) < 0.5
    w = np.where(out, 0.0, _W)
    cols = _cols()
    cols[1] = np.where(out, np.nan, cols[1])
    y_nan = np.where(out, np.nan, y)
    keep = ~out
    _, _, _, mu, var, deriv = _numpy_pass(y, beta, family, link)
    a = _W / (var * deriv**2) * np.ones(_N)
    unit_dev = _unit_dev(y, mu, family)
    X = _X[keep]
    groups = rng.integers(-1, 7, _N).astype(np.int32)
    got = _native.glm_irls_pass(cols, y_nan, w, beta, fam, lnk, group=groups, n_groups=7, extras=True)
    assert got[2] == 0
    assert got[0] == pytest.approx(float(np.sum((_W * unit_dev)[keep])), rel=1e-12)
    np.testing.assert_allclose(got[3], (X * a[keep, None]).T @ X, rtol=1e-12)
    score = _W * (y - mu) / (var * deriv) * np.ones(_N)
    np.testing.assert_allclose(got[4], X.T @ score[keep], rtol=1e-10, atol=1e-9)
    live = keep & (groups >= 0)
    want = np.array([(_X[live & (groups == g)] * score[live & (groups == g), None]).sum(axis=0) for g in range(7)])
    np.testing.assert_allclose(got[5]["totals"], want, rtol=1e-10, atol=1e-10)
    final = _native.glm_final_pass(cols, y_nan, w, beta, fam, lnk, 0.5, groups, 7)
    np.testing.assert_allclose(final["totals"], want, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(final["bread"], got[3], rtol=1e-12)
    assert final["deviance"] == pytest.approx(got[0], rel=1e-12)


def _unit_dev(y, mu, family):
    return {
        "gaussian": lambda: (y - mu) ** 2,
        "binomial": lambda: -2 * (y * np.log(mu) + (1 - y) * np.log(1 - mu)),
        "poisson": lambda: 2 * (np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu)),
        "gamma": lambda: 2 * (-np.log(y / mu) + (y - mu) / mu),
    }[family]()
