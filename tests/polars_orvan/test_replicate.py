"""Replicate-weight estimates checked against R's survey package (svrepdesign)."""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import polars_orvan as ps

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "replicate_reference.json").read_text())
REP_COLS = [f"rw{r}" for r in range(1, REF["meta"]["n_reps"] + 1)]

# name in the reference file -> (method, Fay coefficient, centre)
DESIGNS = {
    "BRR": ("BRR", 0.0, "rep_mean"),
    "BRR_estimate": ("BRR", 0.0, "estimate"),
    "Fay": ("BRR", 0.3, "rep_mean"),
    "Jackknife": ("Jackknife", 0.0, "rep_mean"),
    "Bootstrap": ("Bootstrap", 0.0, "rep_mean"),
    "SDR": ("SDR", 0.0, "rep_mean"),
}


@pytest.fixture(scope="module")
def data():
    return pl.read_csv(REF_DIR / "replicate_data.csv")


def _kw(design):
    method, fay, center = DESIGNS[design]
    return dict(weight_col="w", rep_weight_cols=REP_COLS, method=method, fay_coef=fay, center=center)


def _close(got, want):
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-8)


@pytest.mark.parametrize("design", list(DESIGNS))
def test_whole_sample_estimates_match_r(data, design):
    ref = REF[design]
    for fn, key in ((ps.replicate_mean, "mean"), (ps.replicate_total, "total")):
        out = fn(data, value_col="y", **_kw(design))
        _close(out["est"], [ref[key]["est"]])
        _close(out["se"], [ref[key]["se"]])
    out = ps.replicate_ratio(data, numerator_col="y", denominator_col="x", **_kw(design))
    _close(out["est"], [ref["ratio"]["est"]])
    _close(out["se"], [ref["ratio"]["se"]])
    out = ps.replicate_prop(data, value_col="cat", **_kw(design))
    assert out["level"].to_list() == [1, 2, 3]
    _close(out["est"], ref["prop"]["est"])
    _close(out["se"], ref["prop"]["se"])


@pytest.mark.parametrize("design", list(DESIGNS))
def test_domain_estimates_match_r(data, design):
    ref = REF[design]
    for fn, key in ((ps.replicate_mean, "mean_by"), (ps.replicate_total, "total_by")):
        out = fn(data, value_col="y", by_col="dom", **_kw(design))
        assert out["dom"].to_list() == ref[key]["domains"]
        _close(out["est"], ref[key]["est"])
        _close(out["se"], ref[key]["se"])
    out = ps.replicate_ratio(data, numerator_col="y", denominator_col="x", by_col="dom", **_kw(design))
    _close(out["est"], ref["ratio_by"]["est"])
    _close(out["se"], ref["ratio_by"]["se"])
    out = ps.replicate_prop(data, value_col="cat", by_col="dom", **_kw(design))
    assert out["dom"].to_list() == [d for d in ref["prop_by"]["domains"] for _ in range(3)]
    # R lists the shares category by category; rows here go domain by domain
    _close(out["est"], np.reshape(np.ravel(ref["prop_by"]["est"]), (3, -1)).T.ravel())
    _close(out["se"], np.ravel(ref["prop_by"]["se"]))


def test_covariance_is_full_and_matches_variances(data):
    out, cov = ps.replicate_prop(data, value_col="cat", by_col="dom", return_cov=True, **_kw("BRR"))
    assert cov.shape == (out.height, out.height)
    np.testing.assert_allclose(np.diag(cov), out["var"].to_numpy())
    np.testing.assert_allclose(cov, cov.T)
    # shares of one domain sum to one in every replicate, so their covariances cancel
    np.testing.assert_allclose(cov[:3, :3].sum(axis=1), 0.0, atol=1e-12)


def test_degrees_of_freedom_default_and_override(data):
    out = ps.replicate_mean(data, value_col="y", **_kw("BRR"))
    assert out["df"].to_list() == [len(REP_COLS) - 1]
    out = ps.replicate_mean(data, value_col="y", degrees_of_freedom=0, **_kw("BRR"))
    assert out["df"].to_list() == [1]


def test_proportion_keeps_variable_type():
    df = pl.DataFrame(
        {"v": [1.5, 2.5, 1.5, 1.7], "w": [1.0] * 4, "r1": [1.0, 2.0, 1.0, 1.0], "r2": [2.0, 1.0, 1.0, 1.0]}
    )
    out = ps.replicate_prop(df, value_col="v", weight_col="w", rep_weight_cols=["r1", "r2"], method="BRR")
    assert out["level"].dtype == pl.Float64
    assert out["level"].to_list() == [1.5, 1.7, 2.5]
    np.testing.assert_allclose(out["est"], [0.5, 0.25, 0.25])
    text = df.with_columns(pl.Series("v", ["no", "yes", "no", "no"]))
    out = ps.replicate_prop(text, value_col="v", weight_col="w", rep_weight_cols=["r1", "r2"], method="SDR")
    assert out["level"].to_list() == ["no", "yes"]


def test_null_domain_is_a_label_of_its_own():
    df = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.0],
            "d": ["a", None, "a", None],
            "w": [1.0] * 4,
            "r1": [1.0, 2.0, 1.0, 1.0],
            "r2": [2.0, 1.0, 1.0, 1.0],
        }
    )
    with pytest.warns(UserWarning, match=r"'d' \(2 rows\); their rows form a domain of their own"):
        out = ps.replicate_mean(
            df, value_col="y", weight_col="w", rep_weight_cols=["r1", "r2"], method="Jackknife", by_col="d"
        )
    assert out["d"].to_list() == ["a", None]
    np.testing.assert_allclose(out["est"], [2.0, 3.0])


@pytest.mark.parametrize(
    "change, kwargs, error, message",
    [
        (lambda d: d.with_columns(pl.lit(None, dtype=pl.Float64).alias("y")), {}, ValueError, "value column 'y'"),
        (
            lambda d: d.with_columns(pl.when(pl.col("w") > 2).then(None).otherwise(pl.col("w")).alias("w")),
            {},
            ValueError,
            "weight column 'w'",
        ),
        (
            lambda d: d.with_columns(pl.when(pl.col("rw3") > 2).then(None).otherwise(pl.col("rw3")).alias("rw3")),
            {},
            ValueError,
            "replicate weight column 'rw3'",
        ),
        (lambda d: d.drop("rw2"), {}, KeyError, "rw2"),
        (lambda d: d, {"method": "Taylor"}, ValueError, "Unknown replication method"),
        (lambda d: d, {"center": "median"}, ValueError, "center must be"),
        (lambda d: d, {"rep_weight_cols": []}, ValueError, "At least one replicate"),
    ],
)
def test_bad_input_is_refused(data, change, kwargs, error, message):
    kw = {**_kw("BRR"), **kwargs}
    with pytest.raises(error, match=message):
        ps.replicate_mean(change(data), value_col="y", **kw)


def test_ratio_without_denominator_is_refused(data):
    with pytest.raises(TypeError, match="denominator column"):
        ps.replicate_ratio(data, numerator_col="y", denominator_col=None, **_kw("BRR"))


@pytest.mark.parametrize("center", ["rep_mean", "estimate"])
def test_per_replicate_coefficients_replace_the_methods(data, center):
    """With rep_coefs the variance is sum_r c_r (theta_r - centre)^2, whatever the method;
    successive difference replication is centred on the full-sample estimate."""
    coefs = np.linspace(0.5, 0.9, len(REP_COLS))
    w = data["w"].to_numpy()
    y = data["y"].to_numpy()
    reps = data.select(REP_COLS).to_numpy()
    theta = (y @ reps) / reps.sum(axis=0)
    full = float(y @ w / w.sum())
    centre = theta.mean() if center == "rep_mean" else full
    want = np.sum(coefs * (theta - centre) ** 2)
    for method in ("Jackknife", "BRR", "SDR"):
        out = ps.replicate_mean(
            data, value_col="y", weight_col="w", rep_weight_cols=REP_COLS, method=method, center=center, rep_coefs=coefs
        )
        _close(out["var"], [np.sum(coefs * (theta - full) ** 2) if method == "SDR" else want])
    # Uniform coefficients given per replicate give the method's own jackknife variance.
    uniform = ps.replicate_mean(
        data, value_col="y", **_kw("Jackknife"), rep_coefs=[(len(REP_COLS) - 1) / len(REP_COLS)] * len(REP_COLS)
    )
    _close(uniform["se"], [REF["Jackknife"]["mean"]["se"]])


@pytest.mark.parametrize("bad", [[1.0, 2.0], [0.5] * 7 + [0.0], [0.5] * 7 + [np.nan], [[0.5] * 8]])
def test_per_replicate_coefficients_are_checked(data, bad):
    with pytest.raises(ValueError, match="rep_coefs"):
        ps.replicate_total(data, value_col="y", **_kw("Jackknife"), rep_coefs=bad)


@pytest.mark.parametrize(
    "nan_col, by, message",
    [
        ("r2", None, "replicate weight column 'r2' holds NaN"),
        ("r1", "d", "replicate weight column 'r1' holds NaN"),
        ("y", "d", "value column 'y' holds NaN"),
        ("w", None, "weight column 'w' holds NaN"),
    ],
)
def test_nan_values_are_refused_after_the_totals(nan_col, by, message):
    df = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.0],
            "w": [1.0] * 4,
            "r1": [0.5, 1.5, 1.0, 1.0],
            "r2": [1.5, 0.5, 1.0, 1.0],
            "d": [0, 0, 1, 1],
        }
    )
    df = df.with_columns(
        pl.when(pl.int_range(pl.len()) == 2).then(float("nan")).otherwise(pl.col(nan_col)).alias(nan_col)
    )
    with pytest.raises(ValueError, match=message):
        ps.replicate_mean(df, value_col="y", weight_col="w", rep_weight_cols=["r1", "r2"], method="BRR", by_col=by)
