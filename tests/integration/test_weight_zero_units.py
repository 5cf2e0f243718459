"""Units and levels of weight 0, samples that leave no second PSU, and the t
quantile at any level, against R's survey package (values stored by
tests/reference/zero_weight_reference.R)."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Cat, Design, Sample
from orvan.engine.distributions import normal, t_ppf
from orvan.engine.estimation.design_df import design_df
from orvan.engine.estimation.taylor_request import TaylorDesign, t_quantile

REF = Path(__file__).resolve().parents[1] / "reference"
R = json.loads((REF / "zero_weight_reference.json").read_text())


def _close(got, want, rtol=1e-9):
    np.testing.assert_allclose(got, want, rtol=rtol, atol=0)


@pytest.fixture(scope="module")
def cluster():
    # 4 strata x 2 PSUs; PSU 8 weighs 0, and the kept rows of y_na in PSU 5 weigh 0
    data = pl.read_csv(REF / "zero_weight_data.csv", null_values="")
    return Sample(data, Design(stratum="st", psu="psu", wgt="w"))


@pytest.mark.parametrize(
    ("request_", "key"),
    [
        (lambda e: e.mean("y"), "mean"),
        (lambda e: e.total("y"), "total"),
        (lambda e: e.ratio("y", "x"), "ratio"),
        (lambda e: e.mean("y", by="g"), None),
        (lambda e: e.mean("y_na", drop_nulls=True), "mean_kept"),
    ],
)
def test_a_psu_of_weight_zero_adds_no_degree_of_freedom(cluster, request_, key):
    est = request_(cluster.estimation)
    ref = R["cluster"]
    want_df = ref["kept_df"] if key == "mean_kept" else ref["df"]
    assert est.degrees_freedom == want_df
    if key is None:
        return
    p = est.estimates[0]
    _close([p.est, p.se, p.lci, p.uci], [ref[key][k] for k in ("est", "se", "lci", "uci")])


def test_proportions_median_tests_and_glm_read_the_same_count(cluster):
    ref = R["cluster"]
    prop = cluster.estimation.prop("b").estimates[0]  # R's I(b == 1): FALSE first
    _close([prop.est, prop.se], [ref["prop"]["est"], ref["prop"]["se"]])
    assert cluster.estimation.prop("b").degrees_freedom == ref["df"]
    assert cluster.estimation.median("y").degrees_freedom == ref["df"]
    one = cluster.categorical.ttest_one_group("y", mean_h0=0)
    two = cluster.categorical.ttest("y", group="g")[0]
    # R's svyttest reads a residual df one below the design's; the statistic is the same
    assert one.stats.df == two.stats.equal_var.df == ref["df"]
    _close([one.stats.value, abs(two.stats.equal_var.value)], [ref["ttest_one"]["t"], abs(ref["ttest_two"]["t"])])
    by = cluster.categorical.ttest("y", mean_h0=0, by="g")
    kept = cluster.categorical.ttest("y_na", mean_h0=0, drop_nulls=True)[0]
    assert kept.stats.df == ref["kept_df"]
    assert all(t.stats.df <= ref["df"] for t in by)
    assert cluster.glm.fit("y", x=["x"]).stats.wald.df_den == ref["glm_df"]


def test_a_table_level_of_weight_zero_is_left_out_of_the_tests():
    data = pl.read_csv(REF / "zero_weight_table.csv")
    sample = Sample(data, Design(wgt="w"))
    with pytest.warns(RuntimeWarning, match="g='b'"):
        table = sample.categorical.tabulate("g", "t")
    f = table.stats.pearson_adj
    ref = R["table"]
    _close([f.value, f.df_num, f.df_den, f.p_value], [ref["f"], ref["ndf"], ref["ddf"], ref["p"]], rtol=1e-8)
    assert table.stats.lr_adj.df_num == pytest.approx(1.0)
    b_cells = [c for c in table.estimates if c.rowvar == "b"]
    assert b_cells and all(c.est == 0 and c.se == 0 for c in b_cells)


def test_design_effects_count_the_rows_of_weight():
    sample = Sample(pl.read_csv(REF / "zero_weight_deff.csv"), Design(wgt="w"))
    mean = sample.estimation.mean("y", deff=True).estimates[0]
    total = sample.estimation.total("y", deff=True).estimates[0]
    _close([mean.deff, total.deff], [R["deff"]["mean"], R["deff"]["total"]])


def test_created_jackknife_counts_only_psus_of_weight():
    sample = Sample(pl.read_csv(REF / "zero_weight_jk.csv"), Design(stratum="st", psu="psu", wgt="w"))
    rep = sample.weighting.create_jk_wgts()
    est = rep.estimation.mean("y")
    ref = R["jackknife"]
    assert est.degrees_freedom == ref["df"]
    p = est.estimates[0]
    _close([p.est, p.se, p.lci, p.uci], [ref["mean"][k] for k in ("est", "se", "lci", "uci")])


ONE_PSU = pl.DataFrame(
    {
        "st": [1, 1, 1, 1, 2, 2, 2, 2],
        "psu": [1, 1, 2, 2, 3, 3, 4, 4],
        "y": [1.0, 2, None, None, None, None, None, None],
        "z": [1.0, 2, 3, None, 4, None, 6, None],
        "g": ["a", "b", "a", "b", "a", "b", "a", "b"],
        "h": ["m", "f", "m", "f", "m", "f", "m", "f"],
        "w": [1.0, 2, 1, 2, 1, 2, 1, 2],
    }
)


def test_rows_in_one_psu_give_nan_limits_and_tests_with_a_word():
    sample = Sample(ONE_PSU, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.warns(RuntimeWarning, match="one PSU"):
        mean = sample.estimation.mean("y", drop_nulls=True).estimates[0]
    assert math.isfinite(mean.se) and math.isnan(mean.lci) and math.isnan(mean.uci)
    with pytest.warns(RuntimeWarning, match="g='b'") as caught:
        by = sample.estimation.mean("z", by="g", drop_nulls=True).estimates
    assert len([w for w in caught if "one PSU" in str(w.message)]) == 1
    assert math.isfinite(by[0].lci) and math.isnan(by[1].lci)
    with pytest.warns(RuntimeWarning, match="one PSU"):
        one = sample.categorical.ttest_one_group("y", mean_h0=0, drop_nulls=True)
    assert math.isnan(one.stats.value) and math.isnan(one.stats.p_value.not_equal)
    assert math.isnan(one.estimates[0].lci)
    with pytest.warns(RuntimeWarning, match="one PSU"):
        two = sample.categorical.ttest("y", group="h", drop_nulls=True)
    st = two[0].stats.equal_var
    assert math.isnan(st.value) and math.isnan(st.p_value.not_equal)


def test_design_df_counts_units_holding_weight():
    # weights alone: each row of weight 0 left out of the count
    w = np.array([1.0, 0, 2, 0, 3, 1])
    assert design_df(TaylorDesign(n_rows=6, n_strata=0), w).count == 3
    # a stratum whose PSUs all weigh 0 adds neither PSUs nor a stratum
    design = TaylorDesign.from_codes(
        6,
        {
            "stratum": np.array([0, 0, 1, 1, 2, 2], np.int32),
            "n_strata": 3,
            "psu": np.array([0, 1, 0, 1, 0, 1], np.int32),
            "n_psu": 2,
        },
    )
    counted = design_df(design, np.array([1.0, 2, 3, 4, 0, 0]))
    assert (counted.count, counted.n_psus, counted.n_strata) == (2, 4, 2)
    kept = np.array([True, True, True, False, True, True])
    assert design_df(design, np.array([1.0, 2, 3, 4, 5, 6]), kept).count == 2


def test_t_quantile_keeps_its_digits_at_any_level_and_df():
    assert t_quantile(6, 1e-10) == pytest.approx(R["quantile"]["t6_1e10"], rel=1e-12, abs=0)
    # R's value is stored to 15 digits
    assert t_quantile(10**18, 0.05) == pytest.approx(R["quantile"]["normal_975"], rel=1e-14, abs=0)
    assert t_ppf(0.975, 1e18) == pytest.approx(float(normal.isf(0.025)), rel=1e-15, abs=0)


def test_a_group_of_weight_zero_leaves_the_t_test_as_it_leaves_the_glm():
    rng = np.random.default_rng(3)
    n = 40
    data = pl.DataFrame(
        {
            "st": np.repeat([1, 2], 20),
            "psu": np.repeat(np.arange(8), 5),
            "y": rng.normal(10, 2, n),
            "g": rng.choice(["a", "b", "c"], n),
            "d": rng.choice(["u", "v"], n),
            "w": rng.uniform(1, 3, n),
        }
    ).with_columns(w=pl.when(pl.col("g") == "c").then(0.0).otherwise(pl.col("w")))
    sample = Sample(data, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.warns(RuntimeWarning, match="g='c'"):
        test = sample.categorical.ttest("y", group="g")[0]
    assert test.groups.levels == ("a", "b")
    with pytest.warns(UserWarning, match="'c'"):
        coef = next(c for c in sample.glm.fit("y", x=[Cat("g")]).coefs if c.term == "g_b")
    _close(
        [-test.stats.equal_var.value, test.stats.equal_var.p_value.not_equal],
        [coef.wald.value, coef.wald.p_value],
        rtol=1e-9,
    )
    with pytest.warns(RuntimeWarning, match="g='c'"):
        by = sample.categorical.ttest("y", group="g", by="d")
    assert all(t.groups.levels == ("a", "b") and math.isfinite(t.stats.equal_var.value) for t in by)
