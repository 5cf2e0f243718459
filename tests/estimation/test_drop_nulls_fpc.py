"""Requests that drop rows with missing values on designs with a population size.

With ``drop_nulls=True`` a request equals the same request on a sample of the
complete rows: each stratum's finite population correction is taken over the
PSUs (rows without PSUs) those rows hold. R's numbers come from
``tests/reference/drop_nulls_fpc_reference.R`` (designs built from the
complete rows); R's ``na.rm=TRUE``, a domain estimate that keeps every PSU, is
stored there for contrast only.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.enumerations import TableUnits

_REF = json.loads((Path(__file__).resolve().parents[1] / "reference" / "drop_nulls_fpc_reference.json").read_text())
_FAMILIES = ["strata_rows", "strata_psus", "clusters", "srs"]
_DESIGNS = {
    "strata_rows": Design(stratum="st", wgt="w", pop_size="N"),
    "strata_psus": Design(stratum="st", psu="psu", wgt="w", pop_size="N"),
    "clusters": Design(psu="psu", wgt="w", pop_size="N"),
    "srs": Design(wgt="w", pop_size="N"),
}


def _frame(family: str) -> pl.DataFrame:
    data = _REF[family]["data"]
    return pl.DataFrame(
        {k: pl.Series(k, v, dtype=pl.String if k in ("st", "g", "cy") else pl.Float64) for k, v in data.items()}
    )


def _sample(family: str) -> Sample:
    return Sample(_frame(family), _DESIGNS[family])


def _close(got, want, rtol=1e-9, atol=1e-12):
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=rtol, atol=atol)


def _ses(est):
    return [e.se for e in est.estimates]


@pytest.mark.parametrize("family", _FAMILIES)
def test_estimates_match_r_on_the_complete_rows(family):
    ref = _REF[family]
    ns = _sample(family).estimation
    mean = ns.mean("y", drop_nulls=True)
    _close([mean.estimates[0].est, mean.estimates[0].se], [ref["mean"], ref["mean_se"]])
    assert mean.degrees_freedom == ref["degf"]
    total = ns.total("y", drop_nulls=True).estimates[0]
    _close([total.est, total.se], [ref["total"], ref["total_se"]])
    ratio = ns.ratio("y", "x", drop_nulls=True).estimates[0]
    _close([ratio.est, ratio.se], [ref["ratio"], ref["ratio_se"]])
    by = ns.mean("y", by="g", drop_nulls=True)
    assert [e.by_level[0] for e in by.estimates] == ref["by_g"]
    _close([e.est for e in by.estimates], ref["by_g_mean"])
    _close(_ses(by), ref["by_g_se"])
    prop = ns.prop("cy", drop_nulls=True)
    assert [e.y_level for e in prop.estimates] == ref["prop_levels"]
    _close([e.est for e in prop.estimates], ref["prop"])
    _close(_ses(prop), ref["prop_se"])
    # the in-process road reads the same correction
    _close(_ses(ns._taylor_mean("y", drop_nulls=True)), [ref["mean_se"]])
    _close(_ses(ns._taylor_ratio("y", "x", drop_nulls=True)), [ref["ratio_se"]])
    # R's na.rm keeps every PSU: a different number, which orvan does not follow
    assert abs(mean.estimates[0].se - ref["mean_se_na_rm"]) > 1e-3


@pytest.mark.parametrize("family", _FAMILIES)
def test_ttests_match_r_on_the_complete_rows(family):
    ref = _REF[family]
    cat = _sample(family).categorical
    one = cat.ttest_one_group("y", mean_h0=4, drop_nulls=True)
    _close(one.estimates[0].se, ref["mean_se"])
    _close(one.stats.value, (ref["mean"] - 4) / ref["mean_se"])
    two = cat.ttest("y", group="g", drop_nulls=True)[0]
    _close([e.se for e in two.estimates], ref["by_g_se"])
    by = cat.ttest("y", mean_h0=4, by="g", drop_nulls=True)
    _close([t.estimates[0].se for t in by], ref["by_g_se"])


@pytest.mark.parametrize("family", _FAMILIES)
def test_tables_match_r_on_the_complete_rows(family):
    ref = _REF[family]
    cat = _sample(family).categorical
    want = dict(zip(ref["cell_labels"], zip(ref["cell"], ref["cell_se"], ref["count"], ref["count_se"])))
    table = cat.tabulate("cy", "g", drop_nulls=True)
    counts = cat.tabulate("cy", "g", units=TableUnits.COUNT, drop_nulls=True)
    for c, n in zip(table.estimates, counts.estimates):
        p, p_se, total, total_se = want[f"{c.rowvar}|{c.colvar}"]
        _close([c.est, c.se, n.est, n.se], [p, p_se, total, total_se])
    f = table.stats.pearson_adj
    _close(
        [f.value, f.df_num, f.df_den, f.p_value], [ref["chisq_f"], 1, ref["chisq_df_den"], ref["chisq_p"]], rtol=1e-7
    )
    one_way = cat.tabulate("cy", drop_nulls=True)
    _close(_ses(one_way), ref["prop_se"])


def test_kept_rows_of_every_unit_change_nothing():
    """Nulls that leave every PSU some rows keep each stratum's correction."""
    frame = _frame("strata_psus")
    # null y only in rows whose PSU keeps another row
    y = frame["y"].fill_null(5.0).to_list()
    y[0] = None
    s = Sample(frame.with_columns(pl.Series("y", y)), _DESIGNS["strata_psus"])
    design = s._design_index()
    mask = np.array([v is not None for v in y])
    assert design.units_per_stratum(mask).tolist() == design.units_per_stratum().tolist() == [4, 4]
    assert design.kept_fpc(s._fpc, mask) == s._fpc


def test_design_index_counts_the_units_of_a_row_mask():
    s = _sample("strata_psus")
    index = s._design_index()
    mask = s._data["y"].is_not_null().to_numpy()
    # stratum a loses its PSU 3 entirely; stratum b keeps all four
    assert index.psus_per_stratum().tolist() == [4, 4]
    assert index.psus_per_stratum(mask).tolist() == [3, 4]
    kept = index.kept_fpc(s._fpc, mask)
    assert kept == pytest.approx({k: 1 - n / big for k, n, big in zip(("a", "b"), (3, 4), (6, 5))})
    assert index.kept_fpc(s._fpc, None) is s._fpc
    assert _sample("srs")._design_index().units_per_stratum(mask[:10]).tolist() == [int(mask[:10].sum())]
    with pytest.raises(ValueError, match="row mask"):
        index.units_per_stratum(mask[:3])


def test_taylor_design_counts_units_of_a_mask_in_both_forms():
    """Per-row (stratum, PSU) codes and unit ids count the same units; a PSU
    label shared by two strata is two units."""
    from orvan.engine.estimation.taylor_request import TaylorDesign

    stratum = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    psu = np.array([0, 0, 1, 1, 0, 1, 1, 2])
    unit = np.array([0, 0, 1, 1, 2, 3, 3, 4], dtype=np.int32)
    fpc = np.array([0.5, 0.25])
    by_codes = TaylorDesign(n_rows=8, n_strata=2, stratum=stratum, psu=psu, n_psu=3, fpc=fpc)
    by_units = TaylorDesign(n_rows=8, n_strata=2, unit=unit, unit_stratum=np.array([0, 0, 1, 1, 1]), fpc=fpc)
    rows = TaylorDesign(n_rows=8, n_strata=2, stratum=stratum, fpc=fpc)
    mask = np.array([True, False, False, False, True, True, False, False])
    for d in (by_codes, by_units):
        assert d.units_per_stratum().tolist() == [2, 3]
        assert d.units_per_stratum(mask).tolist() == [1, 2]
        # 1 - m/N with N = n / (1 - f): stratum 0 has N = 4, stratum 1 has N = 4
        np.testing.assert_allclose(d.take(mask).fpc, [1 - 1 / 4, 1 - 2 / 4])
    assert rows.units_per_stratum(mask).tolist() == [1, 2]
    np.testing.assert_allclose(rows.kept_fpc(mask), [1 - 0.5 * 1 / 4, 1 - 0.75 * 2 / 4])
    assert by_codes.kept_fpc(None) is fpc and by_codes.take(np.ones(8, dtype=bool)).fpc.tolist() == fpc.tolist()
