"""Designs without PSUs: every row a unit of its own.

The kernel reads such a design in one pass over fixed blocks of rows: per
(stratum, domain) the sums of the rows' scores and of their products, taken
about provisional centres whose offsets are removed exactly, the pass made
again where a centre proves poor. Its numbers are held here to exact
arithmetic on data built to defeat a careless centre: values 1e9 plus a
small spread, strata whose levels lie 1e9 apart (one weight per stratum,
so that within a stratum only that spread varies), weights of both signs, a
domain whose rows all come late, a category absent from a domain; in the
given, reversed and shuffled row orders, and to the same bits on 1 and 8
threads.
"""

import math
from fractions import Fraction

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, _native

N = 6_000
N_STRATA = 12


def _hostile(n: int = N, seed: int = 11) -> dict:
    rng = np.random.default_rng(seed)
    st = (np.arange(n) * N_STRATA // n).astype(np.int32)  # strata in runs of rows
    dom = np.zeros(n, dtype=np.int32)
    dom[n // 2 :][rng.uniform(size=n - n // 2) < 0.5] = 1  # a domain that starts late
    # one weight per stratum (so that nothing but y varies within a cell),
    # of both signs, and 0 in one stratum
    w_h = rng.uniform(1.0, 3.0, N_STRATA)
    w_h[3], w_h[5] = -0.5, 0.0
    w = w_h[st]
    y = 1e9 + rng.normal(0.0, 1.0, n) + 1e9 * (st % 3)  # strata 1e9 apart, a spread of 1
    x = 2.0 + rng.uniform(0.0, 1.0, n)
    cat = rng.integers(0, 3, n).astype(np.int32)
    cat[(dom == 1) & (cat == 2)] = 0  # category 2 absent from domain 1
    return {"st": st, "dom": dom, "w": w, "y": y, "x": x, "cat": cat}


def _exact_scores(kind: str, d: dict) -> list[list[Fraction]]:
    """Per column (domain-major, then category) the exact score of every row."""
    w = [Fraction(v) for v in d["w"]]
    dom = d["dom"].tolist()
    cols = []
    for g in (0, 1):
        rows = [i for i, v in enumerate(dom) if v == g]
        W = sum(w[i] for i in rows)
        if not rows:  # a domain without rows: its scores 0
            cols += [[Fraction(0)] * len(w) for _ in range(3 if kind in ("share", "count") else 1)]
            continue
        if kind in ("share", "count"):
            cat = d["cat"].tolist()
            for c in range(3):
                P = sum(w[i] for i in rows if cat[i] == c)
                score = [Fraction(0)] * len(w)
                for i in rows:
                    one = Fraction(int(cat[i] == c))
                    score[i] = w[i] * one if kind == "count" else w[i] * (one - P / W) / W
                cols.append(score)
            continue
        y = [Fraction(v) for v in d["y"]]
        x = [Fraction(v) for v in d["x"]]
        score = [Fraction(0)] * len(w)
        if kind == "total":
            for i in rows:
                score[i] = w[i] * y[i]
        elif kind == "mean":
            m = sum(w[i] * y[i] for i in rows) / W
            for i in rows:
                score[i] = w[i] * (y[i] - m) / W
        else:
            X = sum(w[i] * x[i] for i in rows)
            R = sum(w[i] * y[i] for i in rows) / X
            for i in rows:
                score[i] = w[i] * (y[i] - R * x[i]) / X
        cols.append(score)
    return cols


def _exact_variances(scores: list[list[Fraction]], strata: np.ndarray | None) -> list[float]:
    st = strata.tolist() if strata is not None else [0] * len(scores[0])
    groups: dict[int, list[int]] = {}
    for i, h in enumerate(st):
        groups.setdefault(h, []).append(i)
    out = []
    for col in scores:
        v = Fraction(0)
        for rows in groups.values():
            m = len(rows)
            if m < 2:
                continue
            mean = sum(col[i] for i in rows) / m
            v += Fraction(m, m - 1) * sum((col[i] - mean) ** 2 for i in rows)
        out.append(float(v))
    return out


def _kernel(kind: str, d: dict, idx: np.ndarray, strata: bool) -> tuple[np.ndarray, np.ndarray, int]:
    kw: dict = {"domain": d["dom"][idx], "n_domains": 2}
    if strata:
        kw.update(stratum=d["st"][idx], n_strata=int(d["st"].max()) + 1)
    if kind in ("share", "count"):
        kw.update(cat=d["cat"][idx], n_cat=3)
    else:
        kw["y"] = d["y"][idx]
        if kind == "ratio":
            kw["x"] = d["x"][idx]
    res = _native.taylor_domain(kind, d["w"][idx], want_z=True, **kw)
    cov = res.cov + res.z.T @ res.z
    return res.est.reshape(-1), cov, res.passes


_DATA = _hostile()
_EXACT: dict = {}


@pytest.mark.parametrize("strata", [True, False], ids=["strata", "weights alone"])
@pytest.mark.parametrize("kind", ["mean", "ratio", "total", "share", "count"])
def test_rows_as_units_give_the_exact_variances_in_any_row_order(kind, strata):
    key = (kind, strata)
    if key not in _EXACT:
        _EXACT[key] = _exact_variances(_exact_scores(kind, _DATA), _DATA["st"] if strata else None)
    want = _EXACT[key]
    rng = np.random.default_rng(0)
    for order, idx in (("given", np.arange(N)), ("reversed", np.arange(N)[::-1]), ("shuffled", rng.permutation(N))):
        _, cov, _ = _kernel(kind, _DATA, idx, strata)
        got = np.diag(cov)
        for c, (g, v) in enumerate(zip(got, want, strict=True)):
            if v == 0.0:  # a category absent from its domain: every score 0
                assert g == 0.0, (order, c)
            else:
                assert g == pytest.approx(v, rel=1e-12, abs=0.0), (order, c)


def test_rows_as_units_covariances_between_domains_and_categories():
    # the off-diagonal entries: domains share strata, categories share rows
    scores = _exact_scores("share", _DATA)
    st = _DATA["st"].tolist()
    groups: dict[int, list[int]] = {}
    for i, h in enumerate(st):
        groups.setdefault(h, []).append(i)

    def cov(a: list[Fraction], b: list[Fraction]) -> float:
        v = Fraction(0)
        for rows in groups.values():
            m = len(rows)
            ma, mb = sum(a[i] for i in rows) / m, sum(b[i] for i in rows) / m
            v += Fraction(m, m - 1) * sum((a[i] - ma) * (b[i] - mb) for i in rows)
        return float(v)

    _, got, _ = _kernel("share", _DATA, np.arange(N), True)
    for a, b in ((0, 1), (0, 3), (1, 4), (3, 4)):
        sd = float(np.sqrt(got[a, a] * got[b, b]))
        assert abs(got[a, b] - cov(scores[a], scores[b])) <= 1e-12 * sd, (a, b)


@pytest.mark.parametrize("kind", ["mean", "ratio", "total", "share", "count"])
def test_rows_as_units_give_the_same_bits_on_any_number_of_threads(monkeypatch, kind):
    d = _hostile(300_000, seed=2)  # several blocks of rows
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        est, cov, _ = _kernel(kind, d, np.arange(300_000), True)
        runs.append((est.tobytes(), cov.tobytes()))
    assert runs[0] == runs[1]


def _survey(n: int, seed: int = 3) -> dict:
    rng = np.random.default_rng(seed)
    shape = (274 / 166) ** 2
    return {
        "st": rng.integers(0, 200, n, dtype=np.int32),
        "dom": rng.integers(0, 10, n, dtype=np.int32),
        "w": rng.gamma(shape, 274 / shape, n),
        "y": rng.normal(24.0, 4.0, n),
        "x": rng.uniform(10.0, 30.0, n),
        "cat": rng.integers(0, 3, n, dtype=np.int32),
    }


@pytest.mark.parametrize("order", ["given", "by stratum", "by y", "by weight"])
@pytest.mark.parametrize("kind", ["mean", "ratio", "share"])
def test_survey_data_take_one_pass_in_any_row_order(kind, order):
    d = _survey(200_000)
    idx = {
        "given": np.arange(200_000),
        "by stratum": np.argsort(d["st"], kind="stable"),
        "by y": np.argsort(d["y"]),
        "by weight": np.argsort(d["w"]),
    }[order]
    for strata in (True, False):
        _, _, passes = _kernel(kind, {**d, "dom": d["dom"] % 2}, idx, strata)
        assert passes == 1, (strata, order)


def _missed_domain(kind: str, n: int = 20_000) -> dict:
    """Domain 1 lies in rows that the sampled rows (runs of 16 rows from row
    floor(k n / 256) on) miss: its centres fall back to those of other rows,
    far from its own beside its spread. Means: its values 1e12 plus a spread
    of about 1; ratios: y = x / 2 plus a spread of 1/4 where the others have
    y = 1e4 x; shares: weights 1e6 plus a spread of 1 where the others weigh
    1 to 3."""
    rng = np.random.default_rng(4)
    sampled = np.zeros(n, dtype=bool)
    sampled[(np.arange(256) * n // 256)[:, None] + np.arange(16)] = True
    dom = np.zeros(n, dtype=np.int32)
    dom[(np.arange(n) >= n // 2) & ~sampled & (np.arange(n) % 5 != 0)] = 1
    far = dom == 1
    d = {
        "st": (np.arange(n) * 10 // n).astype(np.int32),
        "dom": dom,
        "w": rng.uniform(1.0, 3.0, n),
        "x": rng.uniform(1.0, 2.0, n),
        "cat": rng.integers(0, 3, n).astype(np.int32),
    }
    if kind == "mean":
        d["y"] = 10.0 + rng.normal(0.0, 1.0, n)
        d["y"][far] = 1e12 + rng.uniform(0.0, 1.0, far.sum())
    elif kind == "ratio":
        d["y"] = 1e4 * d["x"] + rng.normal(0.0, 1e3, n)
        d["y"][far] = 0.5 * d["x"][far] + rng.uniform(0.0, 1.0, far.sum())
    else:
        d["w"][far] = 1e6 + rng.uniform(0.0, 1.0, far.sum())
    return d


@pytest.mark.parametrize("strata", [True, False], ids=["strata", "weights alone"])
@pytest.mark.parametrize("kind", ["mean", "ratio", "share"])
def test_a_poor_centre_is_taken_again_and_the_numbers_stay_exact(kind, strata):
    d = _missed_domain(kind)
    n = d["w"].shape[0]
    want = _exact_variances(_exact_scores(kind, d), d["st"] if strata else None)
    rng = np.random.default_rng(1)
    for order, idx in (("given", np.arange(n)), ("reversed", np.arange(n)[::-1]), ("shuffled", rng.permutation(n))):
        _, cov, passes = _kernel(kind, d, idx, strata)
        if order == "given":
            assert passes >= 2
        for c, (g, v) in enumerate(zip(np.diag(cov), want, strict=True)):
            assert g == pytest.approx(v, rel=1e-12, abs=0.0), (order, c)


def test_dense_scores_two_sweeps_exact_in_any_order_and_on_any_threads(monkeypatch):
    # any scores (the GLM's, the median's): a sweep for the cells' means, a
    # second for the products of the rows' deviations from them
    rng = np.random.default_rng(8)
    n = 4_000
    st = (np.arange(n) * 7 // n).astype(np.int32)
    s = np.column_stack([1e9 + rng.normal(0, 1, n) + 1e9 * st, rng.normal(0, 1, n), 1e-3 * rng.normal(0, 1, n)])
    exact = np.zeros((3, 3))
    for h in range(7):
        rows = s[st == h]
        m = rows.shape[0]
        f = [[Fraction(v) for v in r] for r in rows]
        mean = [sum(r[k] for r in f) / m for k in range(3)]
        for a in range(3):
            for b in range(3):
                exact[a, b] += float(Fraction(m, m - 1) * sum((r[a] - mean[a]) * (r[b] - mean[b]) for r in f))
    sd = np.sqrt(np.outer(np.diag(exact), np.diag(exact)))
    for idx in (np.arange(n), np.arange(n)[::-1], rng.permutation(n)):
        got = _native.taylor_cov(np.ascontiguousarray(s[idx]), stratum=st[idx], n_strata=7)
        assert np.all(np.abs(got - exact) <= 1e-12 * sd)
    big_st = np.repeat(st, 80)
    big = np.ascontiguousarray(np.repeat(s, 80, axis=0) + rng.normal(0, 1e-3, (n * 80, 3)))
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        runs.append(_native.taylor_cov(big, stratum=big_st, n_strata=7).tobytes())
    assert runs[0] == runs[1]


def test_many_dense_scores_take_blocked_products_exact_in_any_order_and_on_any_threads(monkeypatch):
    # ten scores a row (a GLM of many terms): the second sweep takes each
    # cell's rows in panels whose products come from one blocked product,
    # cell by cell in runs of rows; the numbers of exact arithmetic in any
    # row order, a cell of more rows than one run (added to its first run's
    # table after the others), and the same bits on 1 and 8 threads
    rng = np.random.default_rng(9)
    n, k = 1_500, 10
    st = (np.arange(n) * 5 // n).astype(np.int32)
    s = rng.normal(0, 1, (n, k)) * np.logspace(-3, 2, k)
    s[:, 0] += 1e9 * (1 + st)  # cells 1e9 apart, a spread of 1e-3
    s[:, 3] = -s[:, 0] + rng.normal(0, 1, n)  # the opposite of another column, nearly
    exact = np.zeros((k, k))
    for h in range(5):
        rows = [[Fraction(v) for v in r] for r in s[st == h]]
        m = len(rows)
        mean = [sum(r[a] for r in rows) / m for a in range(k)]
        dev = [[r[a] - mean[a] for a in range(k)] for r in rows]
        for a in range(k):
            for b in range(a, k):
                exact[a, b] = exact[b, a] = exact[a, b] + float(Fraction(m, m - 1) * sum(r[a] * r[b] for r in dev))
    sd = np.sqrt(np.outer(np.diag(exact), np.diag(exact)))
    for idx in (np.arange(n), np.arange(n)[::-1], rng.permutation(n)):
        got = _native.taylor_cov(np.ascontiguousarray(s[idx]), stratum=st[idx], n_strata=5)
        assert np.all(np.abs(got - exact) <= 1e-13 * sd)
    big_st = np.concatenate([np.zeros(70_000, dtype=np.int32), np.ones(20_000, dtype=np.int32)])
    big = np.ascontiguousarray(rng.normal(0, 1, (big_st.size, k)) + 1e6 * big_st[:, None])
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        runs.append(_native.taylor_cov(big, stratum=big_st, n_strata=2))
    assert runs[0].tobytes() == runs[1].tobytes()
    want = np.zeros((k, k))
    for h in range(2):
        rows = big[big_st == h]
        dev = rows - rows.mean(axis=0)
        want += rows.shape[0] / (rows.shape[0] - 1) * (dev.T @ dev)
    np.testing.assert_allclose(runs[0], want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("kind", ["mean", "total", "count"])
def test_strata_the_sampled_rows_miss_take_their_own_centres(kind):
    # two strata of rows that the sampled rows miss, whose centres are then
    # those of all the sampled rows. Means and totals: the two strata's values
    # lie 1e9 above and below the rest (the domain's centre stays good) and
    # vary by about 1, at one weight. Counts: their rows are of one category
    # and weigh 1e6 plus about 1, the others 1 to 3.
    n = 20_000
    rng = np.random.default_rng(6)
    sampled = np.zeros(n, dtype=bool)
    sampled[(np.arange(256) * n // 256)[:, None] + np.arange(16)] = True
    st = np.zeros(n, dtype=np.int32)
    away = np.flatnonzero(~sampled & (np.arange(n) >= n // 2))
    st[away[0::2]], st[away[1::2]] = 1, 2
    d = {
        "st": st,
        "dom": np.zeros(n, dtype=np.int32),
        "w": np.full(n, 2.0),
        "x": np.ones(n),
        "y": rng.normal(0.0, 1.0, n) + np.array([0.0, 1e9, -1e9])[st],
        "cat": np.where(st > 0, 0, rng.integers(0, 3, n)).astype(np.int32),
    }
    if kind == "count":
        d["w"] = np.where(st > 0, 1e6 + rng.uniform(0.0, 1.0, n), rng.uniform(1.0, 3.0, n))
    want = _exact_variances(_exact_scores(kind, d), st)
    _, cov, passes = _kernel(kind, d, np.arange(n), True)
    assert passes == 2
    assert cov[0, 0] == pytest.approx(want[0], rel=1e-12, abs=0.0)


def _census_stratum_of_weight_zero(n: int = 20_000) -> pl.DataFrame:
    """Ten strata of rows (no PSUs), the last a census (its population its
    rows). In it domain 1's rows all weigh 0 and lie outside the sampled
    runs, so that their cell's centre falls back to the stratum's, which
    domain 0's values of 1e12 make far from 0: only the count of their rows
    of weight 0 says that the cell adds exactly nothing."""
    rng = np.random.default_rng(7)
    sampled = np.zeros(n, dtype=bool)
    sampled[(np.arange(256) * n // 256)[:, None] + np.arange(16)] = True
    st = (np.arange(n) * 10 // n).astype(np.int32)
    dom = (np.arange(n) % 2).astype(np.int32)
    census = st == 9
    dom[census & sampled] = 0
    w = rng.uniform(1.0, 3.0, n)
    w[census & (dom == 1)] = 0.0
    y = rng.normal(10.0, 1.0, n)
    far = census & (dom == 0)
    y[far] = 1e12 + rng.normal(0.0, 1.0, int(far.sum()))
    pop = np.where(census, float(census.sum()), 1e9)
    return pl.DataFrame({"st": st, "w": w, "y": y, "d": dom, "N": pop})


def test_a_cell_whose_rows_all_weigh_zero_adds_exactly_nothing_on_the_rows_road():
    frame = _census_stratum_of_weight_zero()
    s = Sample(frame, Design(stratum="st", wgt="w", pop_size="N"))
    w, y, st = (frame[c].to_numpy() for c in ("w", "y", "st"))
    mine = frame["d"].to_numpy() == 1
    wd = np.where(mine, w, 0.0)
    est = math.fsum(wd * y) / math.fsum(wd)
    # the domain's scores, and their variance stratum by stratum (the census adds nothing)
    z = wd * (y - est) / math.fsum(wd)
    var = 0.0
    for h in range(9):
        rows = st == h
        m = int(rows.sum())
        f = 1.0 - m / 1e9
        var += f * m / (m - 1) * float(np.sum((z[rows] - z[rows].mean()) ** 2))
    _, one = s.estimation.mean("y", by="d").estimates
    # a wrong count of the rows of weight 0 moves the printed mean (9.9890 to 9.9889)
    assert f"{one.est:.4f}" == f"{est:.4f}"
    assert one.est == pytest.approx(est, rel=1e-12)
    assert one.se == pytest.approx(math.sqrt(var), rel=1e-9)
    _, total = s.estimation.total("y", by="d").estimates
    assert total.est == pytest.approx(math.fsum(wd * y), rel=1e-12)
