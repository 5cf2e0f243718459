"""Tabulation engine: level labels, cell order, covariance order, units and the Rao-Scott tests."""

import math

import numpy as np
import polars as pl
import pytest

from orvan.categorical.table import CellEst
from orvan.engine.categorical import tabulation as T
from orvan.errors import DimensionError
from orvan.estimation.estimate import ParamEst


def pe(level, est=0.5, se=0.1):
    return ParamEst(y="v", y_level=level, est=est, se=se, cv=se / est, lci=est - 0.1, uci=est + 0.1)


def cell(r, c, est):
    return CellEst(rowvar=r, colvar=c, est=est, se=0.0, cv=0.0, lci=0.0, uci=0.0)


# --------------------------------------------------------------------------- labels


@pytest.mark.parametrize(
    "value, label",
    [
        ("1.0", "1"),
        (" 2.50 ", "2.5"),
        ("007", "7"),
        ("-0", "0"),
        ("+3", "3"),
        (".5", "0.5"),
        ("0.00001", "1e-05"),
        ("1e3", "1e3"),
        (" Male ", "Male"),
        (3, "3"),
        (2.5, "2.5"),
        (True, "1"),
        (float("nan"), "nan"),
        (None, None),
        (2**53 + 1, str(2**53 + 1)),  # integers keep their exact digits
        (-(10**17) - 1, str(-(10**17) - 1)),
        (" -0010000000000000001.00 ", "-10000000000000001"),
        ("-0", "0"),
        (np.int64(4), "4"),
    ],
)
def test_engine_norm_label(value, label):
    assert T._norm_label(value) == label


def test_engine_sort_keys():
    levels = ["10", "9", "(10, 20]", "(0, 10]", "b", "a", ""]
    assert sorted(levels, key=T._numsort_key) == ["9", "10", "(0, 10]", "(10, 20]", "", "a", "b"]
    assert T._numsort_key("1e3") == (2, "1e3", None)
    assert T._numsort_key("(1, 2]") == T._numsort_key("[1, 2)") == (1, 1.0, 2.0)
    assert T._intervalsort_key("(5, 1]") == (5.0, 1.0)
    assert T._intervalsort_key(3) is None
    assert T._numsort_key("(a, b]") == (2, "(a, b]", None)
    assert T._numsort_key(None) == (2, "None", None)


# --------------------------------------------------------------------------- cells


def test_rows_from_est_splits_keys_and_sorts_by_level():
    two = T._rows_from_est(
        [pe("b__by__x", 0.1), pe("10__by__x", 0.2), pe("9__by__x", 0.3), pe("a__by__b__by__c", 0.4), pe("solo", 0.5)],
        True,
    )
    assert [(c.rowvar, c.colvar) for c in two] == [("9", "x"), ("10", "x"), ("", ""), ("b", "x"), ("solo", "")]
    assert all(isinstance(c.est, float) for c in two)
    one = T._rows_from_est([pe(10), pe(2.0), pe("b"), pe(None), pe(1)], False)
    assert [c.rowvar for c in one] == ["1", "2", "10", "", "b"]
    assert {c.colvar for c in one} == {""}
    # texts keep their own label: "01" and "1" are two levels
    texts = T._rows_from_est([pe("1"), pe("01"), pe(" a"), pe("1.0__by__x")], False)
    assert [c.rowvar for c in texts] == ["01", "1", " a", "1.0__by__x"]


def test_one_way_levels_in_natural_order():
    vars_ = pl.DataFrame({"v": ["b", "a", "10", "9", "a", "10"]})
    w = np.full(6, 1 / 6)
    cells, stats = T._tabulate(vars=vars_, wgt=w, stratum=None, psu=np.arange(6), ssu=None)
    assert [c.rowvar for c in cells] == ["9", "10", "a", "b"]
    assert [c.colvar for c in cells] == [""] * 4
    assert stats is None
    np.testing.assert_allclose([c.est for c in cells], [1 / 6, 2 / 6, 2 / 6, 1 / 6])


def _two_way_frame(n=120, seed=3):
    rng = np.random.default_rng(seed)
    return (
        pl.DataFrame({"r": rng.choice(["1", "2", "10"], n), "c": rng.choice(["x", "y"], n)}),
        rng.uniform(1, 3, n),
        np.repeat(np.arange(6), n // 6).astype(str),
        np.tile(np.arange(4), n // 4).astype(str),
    )


def test_covariance_follows_the_cell_order(monkeypatch):
    vars_, w, st, psu = _two_way_frame()
    seen = {}
    real = T._rao_scott_adjustments

    def spy(**kw):
        seen.update(kw)
        return real(**kw)

    monkeypatch.setattr(T, "_rao_scott_adjustments", spy)
    cells, stats = T._tabulate(vars=vars_, wgt=w / w.sum(), stratum=st, psu=psu, ssu=None)
    assert [(c.rowvar, c.colvar) for c in cells] == [(r, c) for r in ("1", "2", "10") for c in ("x", "y")]
    assert seen["cell_rows"] == cells and seen["varnames"] == ["r", "c"] and seen["n_obs"] == 120
    # The engine's own order puts '10' first; the matrix handed on is in cell order.
    np.testing.assert_allclose(np.sqrt(np.diag(seen["tbl_est_cov_prop"])), [c.se for c in cells], rtol=1e-12)
    assert stats.pearson_unadj.df == 2


def test_units_percent_and_counts_keep_proportion_tests():
    vars_, w, st, psu = _two_way_frame()
    base_cells, base_stats = T._tabulate(vars=vars_, wgt=w / w.sum(), stratum=st, psu=psu, ssu=None)
    pct_cells, pct_stats = T._tabulate(vars=vars_, wgt=w * 100 / w.sum(), stratum=st, psu=psu, ssu=None)
    cnt_cells, cnt_stats = T._tabulate(vars=vars_, wgt=w, stratum=st, psu=psu, ssu=None)
    np.testing.assert_allclose(sum(c.est for c in base_cells), 1.0)
    np.testing.assert_allclose([c.est for c in pct_cells], [100 * c.est for c in base_cells])
    np.testing.assert_allclose([c.est for c in cnt_cells], [w.sum() * c.est for c in base_cells])
    for other in (pct_stats, cnt_stats):
        np.testing.assert_allclose(other.pearson_adj.value, base_stats.pearson_adj.value, rtol=1e-10)
        np.testing.assert_allclose(other.lr_adj.p_value, base_stats.lr_adj.p_value, rtol=1e-10)


def test_absent_combination_has_no_cell_but_counts_in_df():
    vars_ = pl.DataFrame({"r": ["a", "a", "b", "b", "c", "c", "a", "b"], "c": ["x", "y", "x", "y", "x", "x", "x", "y"]})
    cells, stats = T._tabulate(vars=vars_, wgt=np.full(8, 1 / 8), stratum=None, psu=np.arange(8), ssu=None)
    assert ("c", "y") not in [(c.rowvar, c.colvar) for c in cells]
    assert len(cells) == 5 and stats.pearson_unadj.df == 2
    # Pearson's sum runs over the full 3 x 2 grid: the empty cell (c, y) adds n * e
    counts = np.array([[2, 1], [1, 2], [2, 0]], dtype=float)
    p = counts / 8
    e = np.outer(p.sum(axis=1), p.sum(axis=0))
    assert stats.pearson_unadj.value == pytest.approx(8 * np.sum((p - e) ** 2 / e))
    assert math.isfinite(stats.pearson_adj.value)


def test_level_holding_the_key_separator_does_not_break_the_tests():
    vars_ = pl.DataFrame({"r": ["a__by__b", "a__by__b", "c", "c", "d", "d"], "c": ["x", "y", "x", "y", "x", "y"]})
    cells, stats = T._tabulate(vars=vars_, wgt=np.full(6, 1 / 6), stratum=None, psu=np.arange(6), ssu=None)
    assert [(c.rowvar, c.colvar) for c in cells][:2] == [("a__by__b", "x"), ("a__by__b", "y")]
    plain = vars_.with_columns(pl.col("r").replace("a__by__b", "a"))
    _, plain_stats = T._tabulate(vars=plain, wgt=np.full(6, 1 / 6), stratum=None, psu=np.arange(6), ssu=None)
    assert stats == plain_stats and stats.pearson_unadj.df == 2


def test_table_without_rows_has_no_degrees_of_freedom():
    cells, stats = T._tabulate(
        vars=pl.DataFrame({"r": [], "c": []}, schema={"r": pl.Utf8, "c": pl.Utf8}),
        wgt=np.zeros(0),
        stratum=None,
        psu=np.arange(0),
        ssu=None,
    )
    assert cells == [] and stats.pearson_unadj.df == 0 and math.isnan(stats.pearson_unadj.p_value)


def test_zero_weights_report_the_error_of_every_request():
    with pytest.raises(DimensionError, match="Every weight of the rows read is 0"):
        T._tabulate(vars=pl.DataFrame({"v": ["a", "b"]}), wgt=np.zeros(2), stratum=None, psu=np.arange(2), ssu=None)
    # weights that total 0 without being 0: no shares
    with pytest.raises(ZeroDivisionError, match="Sum of weights is zero."):
        T._tabulate(
            vars=pl.DataFrame({"v": ["a", "b"]}), wgt=np.array([1.0, -1.0]), stratum=None, psu=np.arange(2), ssu=None
        )


# --------------------------------------------------------------------------- design matrices and tests


def test_design_matrices_reference_coding():
    pairs = [(r, c) for r in ("a", "b") for c in ("x", "y", "z")] + [("q", "x")]
    x1, x2, nr, nc = T._build_design_matrix_vectorized(pairs, ["a", "b"], ["x", "y", "z"])
    assert (nr, nc) == (2, 3)
    assert x1.shape == (6, 4) and x2.shape == (6, 2)  # the unknown pair gets no row
    np.testing.assert_array_equal(x1[:, 0], 1.0)
    np.testing.assert_array_equal(x2[:, 0], [0, 0, 0, 0, 1, 0])  # (b, y)
    np.testing.assert_array_equal(x2[:, 1], [0, 0, 0, 0, 0, 1])  # (b, z)


def _stats_2x2(p, cov, n_obs=100, stratum=None, psu=None):
    cells = [cell(r, c, v) for (r, c), v in zip([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")], p)]
    vars_str = pl.DataFrame({"r": ["a", "a", "b", "b", None], "c": ["x", "y", "x", "y", "y"]})
    psu = np.arange(n_obs) if psu is None else psu
    return T._rao_scott_adjustments(cells, cov, vars_str, ["r", "c"], n_obs, stratum, psu)


def test_two_by_two_design_effect_scales_the_statistic():
    p = np.array([0.3, 0.2, 0.1, 0.4])
    vsrs = (np.diag(p) - np.outer(p, p)) / 100
    st = _stats_2x2(p, 2.5 * vsrs)
    e = np.outer([0.5, 0.5], [0.4, 0.6]).ravel()
    chisq = 100 * np.sum((p - e) ** 2 / e)
    lr = 200 * np.sum(p * np.log(p / e))
    assert st.pearson_unadj.df == 1
    np.testing.assert_allclose([st.pearson_unadj.value, st.lr_unadj.value], [chisq, lr])
    np.testing.assert_allclose([st.pearson_adj.value, st.lr_adj.value], [chisq / 2.5, lr / 2.5])
    np.testing.assert_allclose([st.pearson_adj.df_num, st.pearson_adj.df_den], [1.0, 99.0])
    assert st.pearson_unadj.p_value == pytest.approx(1 - __import__("scipy").stats.chi2.cdf(chisq, 1))


def test_trace_guard_and_degenerate_tables():
    p = np.array([0.3, 0.2, 0.1, 0.4])
    # no variance between PSUs: 0 / 0 is no statistic (never F = 0, which reads as independence)
    notes: dict = {}
    vars_str = pl.DataFrame({"r": ["a", "a", "b", "b"], "c": ["x", "y", "x", "y"]})
    cells4 = [cell(r, c, v) for (r, c), v in zip([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")], p)]
    st = T._rao_scott_adjustments(
        cells4, np.zeros((4, 4)), vars_str, ["r", "c"], 100, None, np.arange(100), notes=notes
    )
    adjusted = (st.pearson_adj.value, st.pearson_adj.df_num, st.pearson_adj.df_den, st.lr_adj.value, st.lr_adj.df_den)
    assert all(math.isnan(v) for v in adjusted) and notes == {"untested": True}
    assert math.isnan(st.pearson_adj.p_value) and math.isnan(st.lr_adj.p_value)
    nan_cov = np.full((4, 4), np.nan)
    st = T._rao_scott_adjustments(cells4, nan_cov, vars_str, ["r", "c"], 100, None, np.arange(100))
    assert math.isnan(st.pearson_adj.value) and math.isnan(st.lr_adj.p_value)
    assert st.pearson_unadj.value > 0
    # One column level: no interaction, df 0, every p-value NaN.
    cells = [cell("a", "x", 0.4), cell("b", "x", 0.6)]
    vars_str = pl.DataFrame({"r": ["a", "b"], "c": ["x", "x"]})
    st1 = T._rao_scott_adjustments(cells, np.eye(2) * 0.01, vars_str, ["r", "c"], 10, None, np.arange(10))
    assert st1.pearson_unadj.df == 0 and math.isnan(st1.pearson_adj.value) and math.isnan(st1.pearson_adj.df_num)
    assert all(math.isnan(x.p_value) for x in (st1.pearson_unadj, st1.pearson_adj, st1.lr_unadj, st1.lr_adj))


def test_empty_cell_adds_nothing_to_the_likelihood_ratio():
    p = np.array([0.5, 0.0, 0.1, 0.4])
    vsrs = (np.diag(p) - np.outer(p, p)) / 100
    st = _stats_2x2(p, vsrs)
    e = np.outer([0.5, 0.5], [0.6, 0.4]).ravel()
    keep = p > 0
    assert st.lr_unadj.value == pytest.approx(200 * np.sum(p[keep] * np.log(p[keep] / e[keep])))


def test_design_counts_nest_psus_in_strata():
    st = np.array(["h1", "h1", "h2", "h2", "h2"], dtype=object)
    psu = np.array(["1", "2", "1", "1", "2"], dtype=object)
    assert T._design_counts(st, psu) == (2, 4)
    assert T._design_counts(None, psu) == (1, 2)
    assert T._design_counts(None, np.arange(7)) == (1, 7)
    p = np.array([0.3, 0.2, 0.1, 0.4])
    vsrs = (np.diag(p) - np.outer(p, p)) / 5
    stats = _stats_2x2(p, vsrs, n_obs=5, stratum=st, psu=psu)
    np.testing.assert_allclose(stats.pearson_adj.df_den, 2.0 * stats.pearson_adj.df_num)


def test_levels_of_the_tests_ignore_nulls_and_merge_numeric_texts():
    cells = [cell("1", "x", 0.25), cell("1", "y", 0.25), cell("2", "x", 0.25), cell("2", "y", 0.25)]
    vars_str = pl.DataFrame({"r": ["1", "1.0", "2", None], "c": ["x", "y", "x", "y"]})
    st = T._rao_scott_adjustments(cells, np.eye(4) * 1e-3, vars_str, ["r", "c"], 40, None, np.arange(40))
    assert st.pearson_unadj.df == 1
    assert st.pearson_unadj.value == pytest.approx(0.0, abs=1e-12)


def test_integer_columns_give_the_table_of_their_texts():
    """Integer variables are coded natively (int32 codes, cell keys from a map of
    the raw pairs); the table is the one of the same values as text, absent
    cells and negative values included, with the sorted values listed."""
    from orvan import Design, Sample

    rng = np.random.default_rng(4)
    n = 400
    r = rng.choice([-3, 0, 7, 12], n)
    c = rng.choice([5, 1, -2], n)
    c[r == 12] = 1  # (12, 5) and (12, -2) never occur
    df = pl.DataFrame(
        {
            "r": r.astype(np.int32),
            "c": c.astype(np.int64),
            "st": rng.integers(0, 4, n),
            "p": rng.integers(0, 6, n),
            "w": rng.uniform(1, 3, n),
        }
    )
    texts = df.with_columns(pl.col("r", "c").cast(pl.String))
    d = Design(stratum="st", psu="p", wgt="w")
    b = Sample(texts, d).categorical.tabulate("r", "c")
    # both columns int32 (one pass over the pairs), mixed widths, a range too
    # wide for a lookup table of the pairs (each column coded on its own)
    for frame in (df.with_columns(pl.col("c").cast(pl.Int32)), df, df.with_columns(pl.col("c") * 10**12)):
        a = Sample(frame, d).categorical.tabulate("r", "c")
        wide = frame["c"].max() > 10**6
        expected = [(x.rowvar, x.colvar + ("000000000000" if wide and x.colvar != "0" else "")) for x in b.estimates]
        got = [(x.rowvar, x.colvar) for x in a.estimates]
        assert sorted(got) == sorted(expected) and len(got) == len(b.estimates)
        assert ("12", "5") not in got
        if not wide:
            assert got == expected
            np.testing.assert_allclose([x.est for x in a.estimates], [x.est for x in b.estimates], rtol=1e-12)
            np.testing.assert_allclose([x.se for x in a.estimates], [x.se for x in b.estimates], rtol=1e-10)
            assert a.colvals == [-2, 1, 5]
        assert a.stats.pearson_adj.value == pytest.approx(b.stats.pearson_adj.value, rel=1e-10)
        assert a.rowvals == [-3, 0, 7, 12]

    # rows dropped for a null: the kept rows' design codes, same table as without them
    holes = df.with_columns(pl.when(pl.arange(0, n) % 7 == 0).then(None).otherwise(pl.col("c")).alias("c"))
    kept = holes.filter(pl.col("c").is_not_null())
    t1 = Sample(holes, d).categorical.tabulate("r", "c", drop_nulls=True)
    t2 = Sample(kept, d).categorical.tabulate("r", "c")
    np.testing.assert_allclose([x.se for x in t1.estimates], [x.se for x in t2.estimates], rtol=1e-10)
    assert t1.stats.pearson_adj.value == pytest.approx(t2.stats.pearson_adj.value, rel=1e-10)
    assert t1.colvals == [-2, 1, 5]
