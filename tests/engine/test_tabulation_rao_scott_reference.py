"""Rao-Scott tests with empty cells, tables on replicate weights and on a two-stage
design, against R's survey package (stored numbers).

tests/reference/tabulate_rao_scott_reference.R generated
tabulate_rao_scott_reference.json and tabulate_two_stage_data.csv (survey 4.1.1).
"""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, TableUnits

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "tabulate_rao_scott_reference.json").read_text())
HH = pl.read_csv(Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv")
TAYLOR = Design(stratum="region", psu="village", wgt="weight")
RTOL = 1e-7


def _f_matches(got, want):
    np.testing.assert_allclose(
        [got.value, got.df_num, got.df_den, got.p_value],
        [want["value"], want["df_num"], want["df_den"], want["p_value"]],
        rtol=RTOL,
    )


URBAN = pl.col("area") == "urban"
EMPTY = {
    # (urban, unemployed) never occurs
    "empty_one": pl.when(URBAN & (pl.col("employment") == "unemployed")).then(pl.lit("employed")),
    # every urban household employed: two empty cells
    "empty_two": pl.when(URBAN).then(pl.lit("employed")),
}


@pytest.mark.parametrize("name", list(EMPTY))
def test_empty_cells_keep_the_test_of_independence(name):
    data = HH.with_columns(employment=EMPTY[name].otherwise(pl.col("employment")))
    st = Sample(data, TAYLOR).categorical.tabulate("employment", "area").stats
    _f_matches(st.pearson_adj, REF[name])
    # the likelihood ratio is corrected by the same design-effect matrix
    assert (st.lr_adj.df_num, st.lr_adj.df_den) == (st.pearson_adj.df_num, st.pearson_adj.df_den)
    assert st.lr_adj.value / st.lr_unadj.value == pytest.approx(st.pearson_adj.value / st.pearson_unadj.value)


@pytest.fixture(scope="module")
def replicate_sample():
    jk = Sample(HH, TAYLOR)
    jk.weighting.create_jk_wgts(rep_prefix="jk_")
    return Sample(jk.data.drop("orvan_row_index"), Design(wgt="weight", rep_wgts=jk.design.rep_wgts))


def test_replicate_design_cells_and_test(replicate_sample):
    ref = REF["jkn"]
    cat = replicate_sample.categorical
    one = cat.tabulate("employment")
    np.testing.assert_allclose([c.est for c in one.estimates], ref["one_way"]["est"], rtol=RTOL)
    np.testing.assert_allclose([c.se for c in one.estimates], ref["one_way"]["se"], rtol=RTOL)
    # the same numbers as the proportions of the estimation requests
    props = replicate_sample.estimation.prop("employment").estimates
    np.testing.assert_allclose([c.se for c in one.estimates], [p.se for p in props], rtol=1e-12)
    np.testing.assert_allclose([c.lci for c in one.estimates], [p.lci for p in props], rtol=1e-12)

    two = cat.tabulate("employment", "area")
    keys = [f"{c.rowvar}__by__{c.colvar}" for c in two.estimates]
    assert keys == ref["two_way"]["cells"]
    np.testing.assert_allclose([c.se for c in two.estimates], ref["two_way"]["se"], rtol=RTOL)
    _f_matches(two.stats.pearson_adj, ref["pearson_adj"])
    # percentages are the proportions times 100, with the same test
    pct = cat.tabulate("employment", "area", units=TableUnits.PERCENT)
    np.testing.assert_allclose([c.se for c in pct.estimates], 100 * np.asarray(ref["two_way"]["se"]), rtol=RTOL)
    assert pct.stats == two.stats


def test_replicate_counts_take_the_replicate_totals(replicate_sample):
    counts = replicate_sample.categorical.tabulate("employment", units=TableUnits.COUNT).estimates
    totals = replicate_sample.estimation.total("weight", by="employment").estimates
    # a count of a level is the total of ones over its rows: the replicate
    # variance of the level's weighted count
    ones = replicate_sample.data.with_columns(one=pl.lit(1.0))
    ref = Sample(ones, replicate_sample.design).estimation.total("one", by="employment").estimates
    assert len(totals) == 3
    np.testing.assert_allclose([c.est for c in counts], [r.est for r in ref], rtol=1e-12)
    np.testing.assert_allclose([c.se for c in counts], [r.se for r in ref], rtol=1e-10)


def test_two_stage_design_takes_the_first_stage_as_estimation_does():
    data = pl.read_csv(REF_DIR / "tabulate_two_stage_data.csv")
    s = Sample(data, Design(stratum="st", psu="psu", ssu="ssu", wgt="w", pop_size="N"))
    cells = s.categorical.tabulate("g").estimates
    np.testing.assert_allclose([c.est for c in cells], REF["two_stage"]["est"], rtol=RTOL)
    np.testing.assert_allclose([c.se for c in cells], REF["two_stage"]["se"], rtol=RTOL)
    np.testing.assert_allclose([c.se for c in cells], [p.se for p in s.estimation.prop("g").estimates], rtol=1e-12)


# Fault: the p-values were 1 - CDF, so this table's p-value was 0.0.
# tests/reference/tabulate_tail_reference.R generated the data and R's test.
def test_a_test_far_in_its_tail_keeps_its_p_value():
    data = pl.read_csv(REF_DIR / "tabulate_tail_data.csv")
    want = json.loads((REF_DIR / "tabulate_tail_reference.json").read_text())["pearson_adj"]
    st = Sample(data, Design(stratum="st", psu="psu", wgt="w")).categorical.tabulate("x", "y").stats
    _f_matches(st.pearson_adj, want)
    assert f"{st.pearson_adj.p_value:.5e}" == f"{want['p_value']:.5e}" == "8.73211e-53"  # 6 digits
    # the uncorrected chi-square's tail (1.7e-279) is a double too; the likelihood ratio's is below them all
    for test in (st.pearson_unadj, st.lr_adj):
        assert 0.0 < test.p_value < 1e-50
