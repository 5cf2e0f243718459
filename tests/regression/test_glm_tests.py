"""The tests a survey GLM reports and the degrees of freedom they read: the
joint Wald test in any units and any row order, tests that cannot be formed,
design df of the fitted rows, replicate refits in which a category is absent.
R's numbers come from tests/reference/glm_tests_reference.R."""

import json
import math
import warnings
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from scipy import stats

from orvan import Cat, Design, EstMethod, RepWeights, Sample

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "glm_tests_reference.json").read_text())
DATA = pl.read_csv(REF_DIR / "glm_tests_data.csv")
DESIGN = Design(stratum="st", psu="psu", wgt="w")
X = ["x1", "x2", Cat("g")]


def _fit(frame, x=X, design=DESIGN, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return Sample(frame, design).glm.fit("y", x=x, tol=1e-12, **kw)


@pytest.mark.parametrize("factor", [1.0, 1e4, 1e-4, 1e8, 1e-9])
def test_joint_wald_test_is_free_of_units_and_row_order(factor):
    # R's regTermTest refuses x2 * 1e8 and * 1e-9 (its V is singular to
    # solve()); its F at the other units is that of x2 itself.
    ref = REF[f"wald_x2_times_{factor:g}"] if f"wald_x2_times_{factor:g}" in REF else REF["wald_x2_times_1"]
    frame = DATA.with_columns(pl.col("x2") * factor)
    rng = np.random.default_rng(7)
    for rows in (frame, frame.reverse(), frame[rng.permutation(frame.height)]):
        st = _fit(rows).stats
        assert (st.wald.df_num, st.wald.df_den) == (ref["df_num"], ref["df_den"])
        assert st.wald.value == pytest.approx(ref["F"], rel=1e-9)
        assert st.wald.p_value == pytest.approx(ref["p"], rel=1e-7)
        d, p = ref["df_den"], ref["df_num"]
        assert st.wald_adj.value == pytest.approx(ref["F"] * p * (d - p + 1) / (d * p), rel=1e-9)


def test_more_terms_than_design_df_gives_no_test():
    # 4 strata of 5 PSUs: 16 design df, 20 terms tested.
    rng = np.random.default_rng(3)
    frame = DATA.with_columns(h=pl.Series(rng.integers(0, 20, DATA.height)))
    with pytest.warns(UserWarning, match=r"20 terms tested on 16 design degrees of freedom; .* rank 16"):
        m = Sample(frame, DESIGN).glm.fit("y", x=["x1", Cat("h")])
    st = m.stats
    assert st.wald.df_num == st.wald_adj.df_num == 16.0
    for test in (st.wald, st.wald_adj):
        assert math.isnan(test.value) and math.isnan(test.p_value)
    assert st.wald_adj.df_den == 16 - 20 + 1
    # Each coefficient's own t test stands; the adjusted one has no df left.
    for c in m.coefs:
        assert c.wald.df == 16 and 0 <= c.wald.p_value <= 1
        assert c.wald_adj.df == -3 and math.isnan(c.wald_adj.p_value)


def test_design_df_leave_out_psus_whose_rows_all_weigh_zero():
    ref = REF["zero_weight"]
    m = _fit(DATA, x=["x1", "x2"], design=Design(stratum="st", psu="psu", wgt="w0"))
    np.testing.assert_allclose([c.est for c in m.coefs], ref["coef"], rtol=1e-10)
    np.testing.assert_allclose([c.se for c in m.coefs], ref["se"], rtol=1e-10)
    assert ref["degf_all"] == 16 and ref["degf"] == 9
    assert m.stats.wald.df_den == ref["degf"] and all(c.wald.df == ref["degf"] for c in m.coefs)
    np.testing.assert_allclose([c.wald.p_value for c in m.coefs], ref["p"], rtol=1e-8)
    crit = stats.t.ppf(0.975, ref["degf"])
    c = m.coefs[1]
    assert c.uci == pytest.approx(c.est + crit * c.se)
    # The same rows with a missing response count alike; without PSUs the
    # rows of positive weight are the units.
    missing = DATA.with_columns(y=pl.when(pl.col("w0") == 0).then(None).otherwise(pl.col("y")))
    assert _fit(missing, x=["x1", "x2"]).stats.wald.df_den == ref["degf"]
    rows = _fit(DATA, x=["x1", "x2"], design=Design(stratum="st", wgt="w0"))
    assert rows.stats.wald.df_den == int((DATA["w0"] > 0).sum()) - 3


def _replicate_design(**kw):
    ref = REF["replicate"]
    weights = RepWeights(
        method=EstMethod.JACKKNIFE,
        prefix="jk",
        n_reps=len(ref["rscales"]),
        rep_coefs=[c * ref["scale"] for c in ref["rscales"]],
        df=ref["df"],
    )
    return Design(wgt="w", rep_wgts=weights, **kw)


def test_replicate_without_a_category_leaves_that_term_out_of_its_refit():
    # Replicate jk1 drops the PSU that holds every row of level 2: R's glm.fit
    # gives NA there; the other terms' SEs use every replicate.
    ref = REF["replicate"]
    assert list(np.ravel(ref["absent"])) == [1] and ref["betas"][0][4] is None
    for design in (_replicate_design(), _replicate_design(stratum="st", psu="psu")):
        with pytest.warns(UserWarning, match=r"g_2 is not estimable in replicate\(s\) jk1 .* joint Wald test") as rec:
            m = Sample(DATA, design).glm.fit("y", x=X, tol=1e-12)
        assert len(rec) == 1
        np.testing.assert_allclose([c.est for c in m.coefs], ref["coef"], rtol=1e-10)
        se = [c.se for c in m.coefs]
        np.testing.assert_allclose(se[:4], ref["se"][:4], rtol=1e-9)
        g2 = m.coefs[4]
        assert math.isnan(g2.se) and math.isnan(g2.lci) and math.isnan(g2.wald.p_value)
        assert all(0 < c.wald.p_value < 1 for c in m.coefs[:4])
        assert math.isnan(m.stats.wald.value) and math.isnan(m.stats.wald_adj.value)


@pytest.mark.parametrize("family", ["binomial", "poisson"])
def test_replicate_refits_of_other_families_never_fail_on_an_absent_category(family):
    frame = DATA.with_columns(y=(pl.col("y") > 0).cast(pl.Float64))
    with pytest.warns(UserWarning, match=r"g_2 is not estimable in replicate\(s\) jk1"):
        m = Sample(frame, _replicate_design()).glm.fit("y", x=X, family=family)
    assert all(np.isfinite(c.se) and c.se > 0 for c in m.coefs[:4]) and math.isnan(m.coefs[4].se)
    # Without the category the model and its refits are whole.
    rest = frame.filter(pl.col("g") != 2)
    full = _fit(rest, design=_replicate_design())
    assert all(np.isfinite(c.se) for c in full.coefs) and np.isfinite(full.stats.wald.value)


def test_replicate_refit_that_does_not_converge_keeps_its_last_iterate():
    # x separates y but for three rows of one PSU: the full sample converges,
    # the replicate without that PSU does not (as R's glm.fit, its last
    # iterate stands, with a warning naming the replicate).
    rng = np.random.default_rng(1)
    n = 60
    st, psu = np.repeat([0, 1], 30), np.tile(np.repeat([0, 1, 2], 10), 2)
    x = rng.normal(size=n)
    y = (x > 0).astype(float)
    flip = np.flatnonzero((st == 0) & (psu == 0))[:3]
    y[flip] = 1 - y[flip]
    frame = pl.DataFrame({"st": st, "psu": psu, "w": rng.uniform(1, 2, n), "x": x, "y": y})
    s = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    full = s.glm.fit("y", x=["x"], family="binomial")
    s.weighting.create_jk_wgts()
    with pytest.warns(UserWarning, match=r"refit on replicate\(s\) orvan_jnk_wgt1 did not converge") as rec:
        m = s.glm.fit("y", x=["x"], family="binomial")
    assert len(rec) == 1
    assert "within max_iter=100 iterations: its last iterate enters the standard errors" in str(rec[0].message)
    assert [c.est for c in m.coefs] == pytest.approx([c.est for c in full.coefs], rel=1e-12)
    assert all(np.isfinite(c.se) and c.se > 0 for c in m.coefs)


def test_tiny_p_values_are_upper_tails():
    # A slope of some 37 standard errors on 80 design df: every p-value near
    # 1e-50, where 1 - CDF is 0. Each is SciPy's upper tail to its last digits.
    rng = np.random.default_rng(11)
    n = 400
    x = rng.normal(size=n)
    frame = pl.DataFrame(
        {
            "y": 1 + 2 * x + 1.1 * rng.normal(size=n),
            "x": x,
            "z": rng.normal(size=n),
            "st": np.repeat(np.arange(20), 20),
            "psu": np.tile(np.repeat(np.arange(5), 4), 20),
            "w": rng.uniform(1, 2, n),
        }
    )
    m = _fit(frame, x=["x", "z"])
    slope, st = m.coefs[1], m.stats
    d, p = st.wald.df_den, st.wald.df_num
    assert (d, p, st.wald_adj.df_den) == (80.0, 2.0, 79.0)
    tails = [
        (slope.wald.p_value, 2 * stats.t.sf(abs(slope.wald.value), d)),
        (slope.wald_adj.p_value, 2 * stats.t.sf(abs(slope.wald_adj.value), d - p + 1)),
        (st.wald.p_value, stats.f.sf(st.wald.value, p, d)),
        (st.wald_adj.p_value, stats.f.sf(st.wald_adj.value, p, d - p + 1)),
    ]
    for got, want in tails:
        assert 1e-53 < got < 1e-48 and got == pytest.approx(want, rel=1e-12)
