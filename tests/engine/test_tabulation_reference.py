"""Tables against R's survey package on stored reference numbers.

tests/reference/tabulate_reference.R generated tests/reference/tabulate_data.csv
and tabulate_reference.json (survey 4.1.1); CI needs no R. PSU numbers restart
in every stratum (nested PSUs); the designs are stratified clustered with and
without a finite population correction, and clustered without strata. The
cells come from svymean / svyciprop (logit limits) and svytotal, the Pearson
test from chisq.test of svytable and svychisq(statistic = "F"), and the
likelihood-ratio test from the same table and svychisq's design-effect matrix.
"""

import json
from pathlib import Path

import msgspec
import numpy as np
import polars as pl
import pytest

from orvan.core.design import Design
from orvan.core.enumerations import TableUnits
from orvan.core.sample import Sample
from orvan.engine.categorical.tabulation import _tabulate

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "tabulate_reference.json").read_text())
DATA = pl.read_csv(REF_DIR / "tabulate_data.csv").with_columns((pl.col("st") * 10 + pl.col("psu")).alias("psu_id"))
RTOL = 1e-7

DESIGNS = {
    "strat": Design(stratum="st", psu="psu", wgt="w"),
    "strat_fpc": Design(stratum="st", psu="psu", wgt="w", pop_size="N"),
    "cluster": Design(psu="psu_id", wgt="w"),
}


@pytest.fixture(scope="module", params=list(DESIGNS))
def case(request):
    name = request.param
    return Sample(DATA, DESIGNS[name]), REF[name]


def _check_cells(cells, ref, *, two_way, scale=1.0):
    keys = [f"{c.rowvar}__by__{c.colvar}" if two_way else c.rowvar for c in cells]
    by_key = {r["cell"]: r for r in ref}
    assert sorted(keys) == sorted(by_key)
    for c, k in zip(cells, keys):
        r = by_key[k]
        got = [c.est, c.se, c.lci, c.uci]
        want = [scale * r[s] for s in ("est", "se", "lci", "uci")]
        np.testing.assert_allclose(got, want, rtol=RTOL, err_msg=k)
        np.testing.assert_allclose(c.cv, r["se"] / r["est"], rtol=RTOL)


def test_two_way_cells_and_tests(case):
    sample, ref = case
    tbl = sample.categorical.tabulate("region", "sex")
    _check_cells(tbl.estimates, ref["two_way_prop"], two_way=True)
    t = ref["tests"]
    st = tbl.stats
    for got, want in (
        (st.pearson_unadj, t["pearson_unadj"]),
        (st.lr_unadj, t["lr_unadj"]),
    ):
        assert got.df == want["df"] and isinstance(got.df, int)
        np.testing.assert_allclose([got.value, got.p_value], [want["value"], want["p_value"]], rtol=RTOL)
    for got, want in ((st.pearson_adj, t["pearson_adj"]), (st.lr_adj, t["lr_adj"])):
        np.testing.assert_allclose(
            [got.value, got.df_num, got.df_den, got.p_value],
            [want["value"], want["df_num"], want["df_den"], want["p_value"]],
            rtol=RTOL,
        )


def test_two_way_totals_keep_the_proportion_tests(case):
    sample, ref = case
    counts = sample.categorical.tabulate("region", "sex", units=TableUnits.COUNT)
    _check_cells(counts.estimates, ref["two_way_total"], two_way=True)
    props = sample.categorical.tabulate("region", "sex")
    for a, b in zip(msgspec.structs.astuple(counts.stats), msgspec.structs.astuple(props.stats)):
        np.testing.assert_allclose(msgspec.structs.astuple(a), msgspec.structs.astuple(b), rtol=1e-12)


def test_one_way_proportions_percent_and_totals(case):
    sample, ref = case
    props = sample.categorical.tabulate("agegrp")
    assert [c.rowvar for c in props.estimates] == ["1", "2", "10"]
    assert props.stats is None
    _check_cells(props.estimates, ref["one_way_prop"], two_way=False)
    pct = sample.categorical.tabulate("agegrp", units=TableUnits.PERCENT)
    _check_cells(pct.estimates, ref["one_way_prop"], two_way=False, scale=100.0)
    tot = sample.categorical.tabulate("agegrp", units=TableUnits.COUNT)
    _check_cells(tot.estimates, ref["one_way_total"], two_way=False)


def test_engine_direct_matches_namespace():
    """The engine called on arrays gives the namespace's numbers (no sample involved)."""
    ref = REF["strat"]
    w = DATA["w"].to_numpy()
    cells, stats = _tabulate(
        vars=DATA.select(pl.col("region"), pl.col("sex")),
        wgt=w / w.sum(),
        stratum=DATA["st"].cast(pl.String).to_numpy(),
        psu=DATA["psu"].cast(pl.String).to_numpy(),
        ssu=None,
    )
    _check_cells(cells, ref["two_way_prop"], two_way=True)
    np.testing.assert_allclose(stats.pearson_adj.value, ref["tests"]["pearson_adj"]["value"], rtol=RTOL)
