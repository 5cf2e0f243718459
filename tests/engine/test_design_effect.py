"""Design effects over arrays: total effects checked against R's svymean/svytotal
(deff = TRUE; tests/reference/replication_reference.R), and the weighting,
clustering and stratification components."""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan.core.enumerations import PopParam
from orvan.engine.estimation.design_effect import (
    _deff_c,
    _deff_s,
    _deff_scalar,
    _deff_t,
    _deff_w,
    _n_star,
    _rho,
    _srs_variance_wor,
    _weighted_s2_vectorized,
)
from orvan.engine.estimation.taylor import _estimate_taylor
from orvan.estimation.estimate import ParamEst

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "replication_reference.json").read_text())


@pytest.fixture(scope="module")
def d():
    df = pl.read_csv(REF_DIR / "replication_data.csv")
    return {
        "y": df["y"].to_numpy(),
        "w": df["w"].to_numpy(),
        "st": df["st"].to_numpy(),
        "psu": (df["st"] + "-" + df["psu"].cast(pl.String)).to_numpy(),
        "dom": df["dom"].to_numpy(),
        "cat": df["cat"].to_numpy(),
        "bin": (df["cat"] == 1).cast(pl.Int64).to_numpy(),
    }


def test_total_design_effects_match_r(d):
    kw = dict(wgt=d["w"], stratum=d["st"], psu=d["psu"])
    assert _deff_t(param=PopParam.MEAN, y=d["y"], **kw) == pytest.approx(REF["mean"], rel=1e-10)
    assert _deff_t(param=PopParam.TOTAL, y=d["y"], **kw) == pytest.approx(REF["total"], rel=1e-10)
    assert _deff_t(param=PopParam.PROP, y=d["bin"], **kw) == pytest.approx(REF["bin"], rel=1e-10)
    # Several categories: the first row's category (1) against its own indicator.
    assert _deff_t(param=PopParam.PROP, y=d["cat"], **kw) == pytest.approx(REF["prop_cat"][0], rel=1e-10)
    for param, y, key in (
        (PopParam.MEAN, d["y"], "mean_by"),
        (PopParam.TOTAL, d["y"], "total_by"),
        (PopParam.PROP, d["bin"], "bin_by"),
    ):
        got = _deff_t(param=param, y=y, by=d["dom"], **kw)
        assert list(got) == REF[key]["domains"]
        np.testing.assert_allclose(list(got.values()), REF[key]["deff"], rtol=1e-10)


def test_deff_scalar_uses_the_given_standard_error(d):
    rows, _ = _estimate_taylor(param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], stratum=d["st"], psu=d["psu"])
    got = _deff_scalar(est=rows[0], param=PopParam.MEAN, y=d["y"], wgt=d["w"], psu=None)
    assert isinstance(got, float) and got == pytest.approx(REF["mean"], rel=1e-10)
    # A domain row against its own domain's comparator, as the total design effect has it.
    rows, _ = _estimate_taylor(
        param=PopParam.MEAN, y=d["y"], y_name="y", wgt=d["w"], stratum=d["st"], psu=d["psu"], by=d["dom"]
    )
    want = dict(zip(REF["mean_by"]["domains"], REF["mean_by"]["deff"]))
    for row in rows:
        got = _deff_scalar(est=row, param=PopParam.MEAN, y=d["y"], wgt=d["w"], psu=None, by=d["dom"])
        assert got == pytest.approx(want[row.by_level], rel=1e-10)
    rows, _ = _estimate_taylor(param=PopParam.PROP, y=d["cat"], y_name="cat", wgt=d["w"], stratum=d["st"], psu=d["psu"])
    for row, want in zip(rows, REF["prop_cat"]):
        got = _deff_scalar(est=row, param=PopParam.PROP, y=d["cat"], wgt=d["w"], psu=None)
        assert got == pytest.approx(want, rel=1e-10)
    assert np.isnan(_deff_scalar(est=rows[0], param=PopParam.MEAN, y=[1.0, 2.0], wgt=[0.0, 0.0], psu=None))
    # Unit weights: no sampling fraction left, so the comparator is 0.
    assert np.isnan(_deff_scalar(est=rows[0], param=PopParam.MEAN, y=[1.0, 2.0], wgt=[1.0, 1.0], psu=None))


def test_deff_t_undefined_cases():
    y = np.array([1.0, 2.0, 4.0, 3.0])
    w = np.ones(4)
    assert np.isnan(_deff_t(param=PopParam.MEAN, y=y, wgt=w, psu=None))
    with np.errstate(divide="ignore", invalid="ignore"):
        by_dom = _deff_t(param=PopParam.MEAN, y=y, wgt=w, psu=None, by=np.array(["a", "a", "b", "b"]))
    assert all(np.isinf(v) or np.isnan(v) for v in by_dom.values())
    # A domain with one unit has no comparator: NaN.
    got = _deff_t(param=PopParam.MEAN, y=y, wgt=np.full(4, 3.0), psu=None, by=np.array([1, 1, 1, 2]))
    assert np.isnan(got[2]) and np.isfinite(got[1])
    with pytest.raises(ValueError, match="^Unsupported PopParam: Median$"):
        _srs_variance_wor(param=PopParam.MEDIAN, y=y)
    with pytest.raises(ValueError, match="^x must be provided for RATIO$"):
        _srs_variance_wor(param=PopParam.RATIO, y=y)


def test_weighted_element_variance_and_comparators():
    y = np.array([1.0, 2.0, 3.0, 4.0, 7.0, 5.0])
    g = np.array([0, 0, 0, 0, 1, 2])
    w = np.array([1.0, 1.0, 1.0, 1.0, 2.0, 0.0])
    s2 = _weighted_s2_vectorized(y, w, g, 3)
    np.testing.assert_allclose(s2, [np.var(y[:4], ddof=1), 0.0, 0.0])
    w2 = np.array([1.0, 2.0, 3.0, 4.0, 1.0, 1.0])
    mu = np.average(y[:4], weights=w2[:4])
    assert _weighted_s2_vectorized(y, w2, g, 3)[0] == pytest.approx(4 / 3 * np.sum(w2[:4] * (y[:4] - mu) ** 2) / 10)

    assert _srs_variance_wor(param=PopParam.MEAN, y=[1, 2, 3, 4]) == pytest.approx((5 / 3) / 4)
    assert _srs_variance_wor(param=PopParam.TOTAL, y=[1, 2, 3, 4], wgt=[2.0] * 4) == pytest.approx(64 / 4 * (5 / 3))
    by = _srs_variance_wor(param=PopParam.MEAN, y=y, by=np.array(["b", "b", "b", "a", "c", "b"]))
    assert list(by) == ["a", "b", "c"] and by["a"] == 0.0 and by["c"] == 0.0
    # A ratio whose denominator averages zero in a group is NaN there.
    r = _srs_variance_wor(param=PopParam.RATIO, y=y, x=np.array([1.0, 2, 1, 2, 0, 3]), by=g)
    assert np.isnan(r[1]) and r[2] == 0.0 and r[0] > 0


def test_components():
    assert _deff_w(wgt=np.full(5, 3.0)) == pytest.approx(1.0)
    assert _deff_w(wgt=np.array([1.0, 3.0])) == pytest.approx(1.25)
    assert np.isnan(_deff_w(wgt=np.zeros(3)))
    dw = _deff_w(wgt=np.array([1.0, 3.0, 2.0, 2.0]), by=np.array(["a", "a", "b", "b"]))
    assert dw == pytest.approx({"a": 1.25, "b": 1.0}) and all(type(v) is float for v in dw.values())

    w = np.ones(6)
    assert _n_star(wgt=w, psu=np.arange(6)) == pytest.approx(1.0)
    assert _n_star(wgt=w, psu=np.zeros(6)) == pytest.approx(6.0)
    assert _n_star(wgt=w, psu=None, by=np.arange(6)) == 1.0
    ns = _n_star(wgt=w, psu=np.array([1, 1, 2, 2, 3, 4]), by=np.array([0, 0, 0, 0, 1, 1]))
    assert ns == pytest.approx({0: 2.0, 1: 1.0})
    with pytest.raises(ZeroDivisionError):
        _n_star(wgt=np.zeros(3), psu=np.zeros(3))

    assert _rho(deff_t=5.0, deff_w=2.0, n_star=1.0) == 0.0
    assert _rho(deff_t=2.0, deff_w=1.0, n_star=3.0) == pytest.approx(0.5)
    assert _deff_c(n_star=3.0, rho=0.5) == pytest.approx(2.0)
    assert _deff_c(n_star=0.5, rho=0.9) == 1.0
    # Chained: deff_t = deff_w * deff_c.
    rho = _rho(deff_t=3.0, deff_w=1.5, n_star=4.0)
    assert 1.5 * _deff_c(n_star=4.0, rho=rho) == pytest.approx(3.0)
    r = _rho(deff_t={"a": 2.0, "z": 9.0}, deff_w={"a": 1.0, "b": 2.0}, n_star={"a": 3.0, "b": 2.0}, by=[1])
    assert r["a"] == pytest.approx(0.5) and list(r) == ["a", "b"] and np.isnan(r["b"])
    # A domain without a total design effect has no correlation and no clustering effect.
    r = _rho(deff_t={"a": 2.0}, deff_w={"a": 1.0, "b": 1.0}, n_star={"a": 3.0, "b": 3.0}, by=True)
    assert r["a"] == pytest.approx(0.5) and np.isnan(r["b"])
    assert np.isnan(_deff_c(n_star={"a": 3.0, "b": 3.0}, rho=r, by=True)["b"])
    assert _deff_c(n_star={"a": 3.0, "b": 1.0}, rho={"a": 0.5, "b": 0.2}, by=[1]) == {"a": 2.0, "b": 1.0}
    with pytest.raises(AttributeError):
        _rho(deff_t=2.0, deff_w=1.0, n_star=3.0, by=[1])
    with pytest.raises(KeyError):
        _deff_c(n_star={"a": 3.0}, rho={}, by=[1])


def test_stratification_effect():
    rng = np.random.default_rng(2)
    y = rng.normal(size=40)
    w = np.ones(40)
    assert _deff_s(y=y, wgt=w, stratum=np.zeros(40), stratum_name="h") == pytest.approx(1.0)
    # Equal strata with equal spread but different means: below 1.
    y2 = np.concatenate([y[:20], y[:20] + 3.0])
    st = np.repeat(["a", "b"], 20)
    assert _deff_s(y=y2, wgt=w, stratum=st, stratum_name="h") < 1.0
    assert np.isnan(_deff_s(y=y2, wgt=np.zeros(40), stratum=st, stratum_name="h"))
    by = np.where(np.arange(40) % 2 == 0, "even", "odd")
    got = _deff_s(y=y2, wgt=w, stratum=np.where(by == "even", "a", st), stratum_name="h", by=by)
    assert set(got) == {"even", "odd"} and got["even"] == pytest.approx(1.0) and got["odd"] < 1.0
    assert all(type(v) is float for v in got.values())


def test_deff_scalar_by_domain():
    rng = np.random.default_rng(1)
    n = 60
    y = rng.normal(size=n)
    w = rng.uniform(1, 5, n)
    dom = np.repeat([0, 1], 30)
    y[dom == 1] *= 5

    def row(level):
        return ParamEst(
            y="y",
            est=0.0,
            se=0.5,
            cv=None,
            lci=None,
            uci=None,
            by=("d",),
            by_level=level,
            y_level=None,
            x=None,
            x_level=None,
            deff=None,
        )

    # Domain 1's comparator by hand: the weighted element variance over n_d, and f_d = 1 - n_d / sum(w_d).
    yd, wd = y[dom == 1], w[dom == 1]
    s2 = np.sum(wd * (yd - np.average(yd, weights=wd)) ** 2) / wd.sum() * 30 / 29
    want = 0.25 / (s2 / 30 * (1 - 30 / wd.sum()))
    for by, level in ((dom, 1), (dom.astype(object), "1"), (dom.astype(str), "1")):
        got = _deff_scalar(est=row(level), param=PopParam.MEAN, y=y, wgt=w, psu=None, by=by)
        assert got == pytest.approx(want, rel=1e-12) and got == pytest.approx(0.6652, abs=1e-4)
    for level in (None, 7):
        with pytest.raises(ValueError, match=repr(level)):
            _deff_scalar(est=row(level), param=PopParam.MEAN, y=y, wgt=w, psu=None, by=dom)


@pytest.mark.parametrize(
    "by, keys",
    [
        (np.repeat([0, 1], 30), [0, 1]),
        (np.repeat([0, 1], 30).astype(object), [0, 1]),
        (np.repeat(["a", "b"], 30).astype(object), ["a", "b"]),
        (np.repeat(["a", "b"], 30), ["a", "b"]),
    ],
    ids=["int", "object-numbers", "object-text", "text"],
)
def test_deff_t_domains_keyed_alike_for_every_array_type(by, keys):
    rng = np.random.default_rng(1)
    n = 60
    y = rng.normal(size=n)
    w = rng.uniform(1, 5, n)
    got = _deff_t(param=PopParam.MEAN, y=y, wgt=w, psu=np.arange(n), by=by)
    assert list(got) == keys
    np.testing.assert_allclose(list(got.values()), [1.579, 1.393], atol=1e-3)
    ints = _deff_t(param=PopParam.MEAN, y=y, wgt=w, psu=np.arange(n), by=np.repeat([0, 1], 30))
    assert list(got.values()) == list(ints.values())


@pytest.mark.parametrize(
    "y, w, st, want",
    [
        ([1.0, 2, 3, 11, 12, 13], [1.0] * 6, [0, 0, 0, 1, 1, 1], 1 / 26),
        ([1.0, 2, 3, 11, 12, 13, 14], [1.0] * 7, [0, 0, 0, 1, 1, 1, 1], 29 / 596),
        ([1.0, 2, 3, 11, 12, 13], [1.0, 1, 1, 3, 3, 3], [0, 0, 0, 1, 1, 1], 5 / 79),
    ],
    ids=["equal-strata", "strata-3-and-4", "weights-1-and-3"],
)
def test_stratification_effect_by_hand(y, w, st, want):
    # sigma^2 = sum W_h sigma_h^2 + sum W_h (mu_h - mu)^2; deff_s = sum W_h^2 (n / n_h) sigma_h^2 / sigma^2.
    y, w, st = np.array(y), np.array(w), np.array(st)
    assert _deff_s(y=y, wgt=w, stratum=st, stratum_name="h") == pytest.approx(want, rel=1e-12)
    # The same sample twice, as two domains: each domain gives the same value.
    got = _deff_s(
        y=np.tile(y, 2), wgt=np.tile(w, 2), stratum=np.tile(st, 2), stratum_name="h", by=np.repeat(["a", "b"], len(y))
    )
    assert got == pytest.approx({"a": want, "b": want}, rel=1e-12)
