"""Taylor-linearised estimates over Polars frames, checked against R's survey package (svydesign)."""

import json
import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import polars_orvan as ps
from orvan.errors import DimensionError

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "estimation_reference.json").read_text())

# name in the reference file -> design columns passed to the plug-in
DESIGNS = {
    "strat_clus_fpc": dict(strata_col="st", psu_col="psu", fpc="factor"),
    "strat_clus": dict(strata_col="st", psu_col="psu"),
    "clus": dict(psu_col="psu_id"),
    "strat": dict(strata_col="st"),
    "srs": dict(),
}


@pytest.fixture(scope="module")
def data():
    d = pl.read_csv(REF_DIR / "estimation_data.csv")
    # first-stage correction 1 - n_h / N_h (sampled PSUs over population PSUs)
    return d.with_columns((1 - pl.col("psu").n_unique().over("st") / pl.col("N_h")).alias("f"))


def _kw(data, design):
    kw = dict(DESIGNS[design])
    if kw.get("fpc") == "factor":
        kw["fpc"] = dict(data.select("st", "f").unique().iter_rows())
    return dict(weight_col="w", **kw)


def _close(got, want, rtol=1e-9):
    want = np.asarray(want, dtype=float)
    # zeros (covariances of domains in different strata) compare on the scale of the matrix
    atol = 1e-12 * float(np.abs(want).max()) if want.size else 0.0
    np.testing.assert_allclose(np.asarray(got, dtype=float), want, rtol=rtol, atol=atol)


@pytest.mark.parametrize("design", list(DESIGNS))
def test_whole_sample_estimates_match_r(data, design):
    ref, kw = REF[design], _kw(data, design)
    for fn, key in ((ps.taylor_mean, "mean"), (ps.taylor_total, "total")):
        out = fn(data, value_col="y", deff=True, **kw)
        _close(out["est"], [ref[key]["est"]])
        _close(out["se"], np.ravel(ref[key]["se"]))
        _close(out["deff"], [ref[key]["deff"]])
        assert out["df"].to_list() == [max(ref["df"], 1)]
    out = ps.taylor_ratio(data, numerator_col="y", denominator_col="x", **kw)
    _close(out["est"], [ref["ratio"]["est"]])
    _close(out["se"], [ref["ratio"]["se"]])
    out, cov = ps.taylor_prop(data, value_col="cat", return_cov=True, **kw)
    assert out["level"].to_list() == [1, 2, 3]
    _close(out["est"], ref["prop"]["est"])
    _close(out["se"], ref["prop"]["se"])
    _close(cov, ref["prop_cov"])


@pytest.mark.parametrize("design", list(DESIGNS))
def test_domain_estimates_and_covariance_match_r(data, design):
    ref, kw = REF[design], _kw(data, design)
    for fn, key in ((ps.taylor_mean, "mean_by"), (ps.taylor_total, "total_by")):
        out, cov = fn(data, value_col="y", by_col="dom", return_cov=True, **kw)
        assert out["dom"].to_list() == ref[key]["domains"]
        _close(out["est"], ref[key]["est"])
        _close(out["se"], ref[key]["se"])
        # domains share PSUs: the covariances between domains are not zero
        _close(cov, ref[key]["cov"], rtol=1e-8)
        assert out["df"].to_list() == [max(ref["df"], 1)] * 3
    out, cov = ps.taylor_ratio(data, numerator_col="y", denominator_col="x", by_col="dom", return_cov=True, **kw)
    _close(out["est"], ref["ratio_by"]["est"])
    _close(out["se"], ref["ratio_by"]["se"])
    _close(cov, ref["ratio_by"]["cov"], rtol=1e-8)
    out = ps.taylor_prop(data, value_col="cat", by_col="dom", **kw)
    assert out["dom"].to_list() == [d for d in ref["prop_by"]["domains"] for _ in range(3)]
    # R lists the shares category by category; rows here go domain by domain
    _close(out["est"], np.reshape(np.ravel(ref["prop_by"]["est"]), (3, 3)).T.ravel())
    _close(out["se"], np.ravel(ref["prop_by"]["se"]))


@pytest.mark.parametrize("design", ["strat_clus_fpc", "clus"])
def test_two_domain_columns_match_r(data, design):
    ref = REF[design]["mean_by2"]
    out = ps.taylor_mean(data, value_col="y", by_col=["dom", "sex"], **_kw(data, design))
    got = {(d, s): (e, se) for d, s, e, se in out.select("dom", "sex", "est", "se").iter_rows()}
    assert list(got) == sorted(got)  # domains ordered column by column
    for d, s, e, se in zip(ref["dom"], ref["sex"], ref["est"], ref["se"]):
        _close(got[(d, s)], (e, se))


def test_domain_combinations_never_merge():
    # joined as text with "_", ("a_b", "c") and ("a", "b_c") would be one domain
    df = pl.DataFrame(
        {"y": [1.0, 2.0, 3.0, 5.0], "w": [1.0] * 4, "d1": ["a_b", "a", "a_b", "a"], "d2": ["c", "b_c", "c", "b_c"]}
    )
    out = ps.taylor_mean(df, value_col="y", weight_col="w", by_col=["d1", "d2"])
    assert out.select("d1", "d2").rows() == [("a", "b_c"), ("a_b", "c")]
    _close(out["est"], [3.5, 2.0])


def test_domain_order_and_labels_keep_the_column_type():
    df = pl.DataFrame({"y": [1.0, 2.0, 3.0, 4.0, 5.0], "w": [1.0] * 5, "d": [10, 9, None, 10, 9]})
    with pytest.warns(UserWarning, match=r"'d' \(1 row\); their rows form a domain of their own"):
        out = ps.taylor_mean(df, value_col="y", weight_col="w", by_col="d")
    assert out["d"].dtype == pl.Int64
    assert out["d"].to_list() == [9, 10, None]  # numbers by value, null a label of its own, last
    _close(out["est"], [3.5, 2.5, 3.0])


def test_null_stratum_and_psu_are_labels_of_their_own(data):
    base = ps.taylor_mean(data, value_col="y", weight_col="w", strata_col="st", psu_col="psu")
    renamed = data.with_columns(pl.when(pl.col("st") == "s1").then(None).otherwise(pl.col("st")).alias("st"))
    out = ps.taylor_mean(renamed, value_col="y", weight_col="w", strata_col="st", psu_col="psu")
    _close(out["se"], base["se"])
    assert out["df"].to_list() == base["df"].to_list()


def test_psus_are_counted_within_strata():
    # PSU labels 1 and 2 in each of three strata: six PSUs, df = 6 - 3
    df = pl.DataFrame({"y": np.arange(12.0), "w": [1.0] * 12, "st": np.repeat([1, 2, 3], 4), "psu": [1, 1, 2, 2] * 3})
    out = ps.taylor_mean(df, value_col="y", weight_col="w", strata_col="st", psu_col="psu")
    assert out["df"].to_list() == [3]
    # a design with every stratum holding one PSU still has df 1 on its rows
    one = ps.taylor_mean(
        df.with_columns(pl.lit(1).alias("psu")), value_col="y", weight_col="w", strata_col="st", psu_col="psu"
    )
    assert one["df"].to_list() == [1]


def test_proportion_levels_keep_their_type_and_values():
    df = pl.DataFrame({"v": [1.5, 2.5, 1.5, 1.7], "w": [1.0] * 4})
    out = ps.taylor_prop(df, value_col="v", weight_col="w")
    assert out["level"].dtype == pl.Float64
    assert out["level"].to_list() == [1.5, 1.7, 2.5]
    _close(out["est"], [0.5, 0.25, 0.25])
    text = ps.taylor_prop(df.with_columns(pl.Series("v", ["no", "yes", "no", "no"])), value_col="v", weight_col="w")
    assert text["level"].to_list() == ["no", "yes"]


def test_fpc_scales_each_stratum(data):
    kw = dict(value_col="y", weight_col="w", strata_col="st", psu_col="psu")
    plain = ps.taylor_total(data, **kw)
    halved = ps.taylor_total(data, fpc=0.5, **kw)
    _close(halved["var"], plain["var"] * 0.5)
    # a stratum left out of the mapping is not corrected
    partial = ps.taylor_total(data, fpc={"s1": 0.0}, **kw)
    assert 0 < partial["var"][0] < plain["var"][0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(fpc=1.5), ValueError, r"fpc must be a correction factor in \[0, 1\]"),
        (dict(fpc={"s1": -0.1}), ValueError, "fpc of stratum 's1'"),
        (dict(fpc="a"), TypeError, "fpc must be a number"),
        (dict(by_col="nope"), KeyError, "nope"),
        (dict(by_col=["dom", "dom"]), ValueError, "more than once"),
    ],
)
def test_bad_arguments_are_refused(data, kwargs, error, message):
    with pytest.raises(error, match=message):
        ps.taylor_mean(data, value_col="y", weight_col="w", strata_col="st", psu_col="psu", **kwargs)


def test_ratio_without_denominator_is_refused(data):
    with pytest.raises(TypeError, match="needs a denominator column"):
        ps.taylor_ratio(data, numerator_col="y", denominator_col=None, weight_col="w", strata_col="st")


@pytest.mark.parametrize(
    "column, role",
    [("y", "value"), ("w", "weight"), ("x", "denominator")],
)
def test_nulls_in_numbers_are_refused_naming_the_column(data, column, role):
    bad = data.with_columns(pl.when(pl.col("cat") == 2).then(None).otherwise(pl.col(column)).alias(column))
    with pytest.raises(ValueError, match=f"{role} column '{column}' has"):
        ps.taylor_ratio(bad, numerator_col="y", denominator_col="x", weight_col="w")


def test_zero_weight_total_raises_like_the_engine():
    df = pl.DataFrame({"y": [1.0, 2.0], "x": [0.0, 0.0], "w": [0.0, 0.0]})
    for call in (ps.taylor_mean, ps.taylor_total):
        with pytest.raises(DimensionError, match="Every weight of the rows read is 0"):
            call(df, value_col="y", weight_col="w")
    # a denominator that totals 0: the ratio R gives (Inf), its standard error NaN, said
    with pytest.warns(UserWarning, match=r"Estimates not defined: .*ratio of 'y' to 'x'"):
        out = ps.taylor_ratio(df.with_columns(w=pl.lit(1.0)), numerator_col="y", denominator_col="x", weight_col="w")
    assert out["est"][0] == float("inf") and math.isnan(out["se"][0])


def _nan_frame():
    return pl.DataFrame(
        {
            "y": [1.0, 2.0, float("nan"), 4.0],
            "x": [1.0, 1.0, 1.0, float("nan")],
            "w": [1.0, 1.0, 2.0, 2.0],
            "d": [0, 0, 1, 1],
            "c": [1, 0, 1, None],
        }
    )


@pytest.mark.parametrize(
    "call, message",
    [
        # NaN values are found (after the kernel) in the order the columns are read
        (lambda f: ps.taylor_mean(f, value_col="y", weight_col="w", by_col="d"), "value column 'y' holds NaN"),
        (lambda f: ps.taylor_mean(f, value_col="y", weight_col="w"), "value column 'y' holds NaN"),
        (
            lambda f: ps.taylor_ratio(f, numerator_col="w", denominator_col="x", weight_col="w", by_col="d"),
            "denominator column 'x' holds NaN",
        ),
        (
            lambda f: ps.taylor_mean(f.with_columns(pl.lit(float("nan")).alias("w")), value_col="c", weight_col="w"),
            "weight column 'w' holds NaN",
        ),  # before the null of the value column
        (
            lambda f: ps.taylor_prop(f.with_columns(pl.lit(float("nan")).alias("w")), value_col="c", weight_col="w"),
            "weight column 'w' holds NaN",
        ),
        (
            lambda f: ps.taylor_mean(f.with_columns(pl.lit(0.0).alias("w")), value_col="y", weight_col="w"),
            "value column 'y' holds NaN",
        ),  # before the zero weight total
    ],
)
def test_nan_values_are_refused_in_reading_order(call, message):
    with pytest.raises(ValueError, match=message):
        call(_nan_frame())
