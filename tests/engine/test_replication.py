"""Replicate-weight engine over arrays, checked against R's svrepdesign numbers
(tests/reference/replicate_reference.json) and the Polars plug-in's algebra."""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import polars_orvan as ps
from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.engine.estimation.replication import (
    _as_float1d,
    _as_float2d,
    _compute_variance_vectorized,
    _ensure_same_length,
    _estimate_replicates,
    _get_variance,
    _rep_coefs,
    _rep_point_by_domain,
    _rep_point_no_domain,
)
from orvan.estimation.estimate import ParamEst
from polars_orvan.replicate import replicate_coefficients

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "replicate_reference.json").read_text())
R = REF["meta"]["n_reps"]
REP_COLS = [f"rw{r}" for r in range(1, R + 1)]

# name in the reference file -> (method, Fay coefficient, conservative)
DESIGNS = {
    "BRR": (EstMethod.BRR, 0.0, False),
    "BRR_estimate": (EstMethod.BRR, 0.0, True),
    "Fay": (EstMethod.BRR, 0.3, False),
    "Jackknife": (EstMethod.JACKKNIFE, 0.0, False),
    "Bootstrap": (EstMethod.BOOTSTRAP, 0.0, False),
    "SDR": (EstMethod.SDR, 0.0, False),
}


@pytest.fixture(scope="module")
def arrays():
    df = pl.read_csv(REF_DIR / "replicate_data.csv")
    return {
        "frame": df,
        "y": df["y"].to_numpy(),
        "x": df["x"].to_numpy(),
        "cat": df["cat"].to_numpy(),
        "dom": df["dom"].to_numpy(),
        "w": df["w"].to_numpy(),
        "rep_w": df.select(REP_COLS).to_numpy(),
    }


def _run(a, design, param, y, **kw):
    method, fay, conservative = DESIGNS[design]
    return _estimate_replicates(
        method=method,
        param=param,
        y=y,
        y_name="y",
        wgt=a["w"],
        rep_w=a["rep_w"],
        n_reps=R,
        degrees_of_freedom=R - 1,
        fay_coef=fay,
        conservative=conservative,
        **kw,
    )


def _close(got, want):
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-8)


@pytest.mark.parametrize("design", list(DESIGNS))
def test_whole_sample_and_domains_match_r(arrays, design):
    ref = REF[design]
    for param, key in ((PopParam.MEAN, "mean"), (PopParam.TOTAL, "total")):
        (row,) = _run(arrays, design, param, arrays["y"])
        _close([row.est, row.se], [ref[key]["est"], ref[key]["se"]])
    (row,) = _run(arrays, design, PopParam.RATIO, arrays["y"], x=arrays["x"], x_name="x")
    _close([row.est, row.se], [ref["ratio"]["est"], ref["ratio"]["se"]])
    rows = _run(arrays, design, PopParam.PROP, arrays["cat"])
    assert [r.y_level for r in rows] == [1, 2, 3]
    _close([r.est for r in rows], ref["prop"]["est"])
    _close([r.se for r in rows], ref["prop"]["se"])

    for param, key, extra in (
        (PopParam.MEAN, "mean_by", {}),
        (PopParam.TOTAL, "total_by", {}),
        (PopParam.RATIO, "ratio_by", {"x": arrays["x"]}),
    ):
        rows = _run(arrays, design, param, arrays["y"], by=arrays["dom"], by_name="dom", **extra)
        order = {lvl: i for i, lvl in enumerate(ref[key]["domains"])}
        assert [r.by_level for r in rows] == sorted(order)
        _close([r.est for r in rows], [ref[key]["est"][order[r.by_level]] for r in rows])
        _close([r.se for r in rows], [ref[key]["se"][order[r.by_level]] for r in rows])

    rows = _run(arrays, design, PopParam.PROP, arrays["cat"], by=arrays["dom"], by_name=["dom"])
    # R lists the shares category by category, the standard errors domain by domain.
    est = np.reshape(np.ravel(ref["prop_by"]["est"]), (3, -1)).T
    se = np.asarray(ref["prop_by"]["se"])
    order = {lvl: i for i, lvl in enumerate(ref["prop_by"]["domains"])}
    for r in rows:
        i, j = order[r.by_level], [1, 2, 3].index(r.y_level)
        _close([r.est, r.se], [est[i, j], se[i, j]])
        assert r.by == ("dom",) and r.deff is None


@pytest.mark.parametrize("design", ["Fay", "Jackknife", "SDR"])
def test_same_numbers_as_the_polars_plugin(arrays, design):
    method, fay, conservative = DESIGNS[design]
    center = "estimate" if conservative else "rep_mean"
    out = ps.replicate_mean(
        arrays["frame"],
        value_col="y",
        weight_col="w",
        rep_weight_cols=REP_COLS,
        method=method.value,
        fay_coef=fay,
        center=center,
        by_col="dom",
    )
    rows = _run(arrays, design, PopParam.MEAN, arrays["y"], by=arrays["dom"])
    _close([r.se for r in rows], out.sort("dom")["se"].to_list())
    for m in (EstMethod.BRR, EstMethod.BOOTSTRAP, EstMethod.JACKKNIFE, EstMethod.SDR):
        _close(
            _rep_coefs(method=m, n_reps=R, fay_coef=0.3 if m == EstMethod.BRR else 0.0),
            replicate_coefficients(m.value, R, 0.3 if m == EstMethod.BRR else 0.0),
        )


def test_replicate_point_estimates():
    rng = np.random.default_rng(5)
    y, x = rng.normal(size=30), rng.uniform(1, 2, 30)
    rep_w = rng.uniform(0, 2, (30, 4))
    dom = rng.integers(0, 3, 30)
    for param in (PopParam.MEAN, PopParam.TOTAL, PopParam.RATIO):
        got = _rep_point_by_domain(param=param, y=y, rep_w=rep_w, domain_ids=dom, n_domains=4, x=x)
        D = np.zeros((30, 4))
        D[np.arange(30), dom] = 1.0
        nums = D.T @ (rep_w * y[:, None])
        dens = {PopParam.MEAN: D.T @ rep_w, PopParam.RATIO: D.T @ (rep_w * x[:, None])}.get(param)
        with np.errstate(invalid="ignore"):
            expected = nums if dens is None else nums / dens
        np.testing.assert_allclose(got, expected, rtol=1e-12)
        by_cols = _rep_point_by_domain(
            param=param, y=y, rep_w=np.asfortranarray(rep_w), domain_ids=dom, n_domains=4, x=x
        )
        np.testing.assert_allclose(by_cols, expected, rtol=1e-12)
        # Domain 3 has no units: NaN, or 0.0 for totals.
        assert (got[3] == 0).all() if param == PopParam.TOTAL else np.isnan(got[3]).all()
        whole = _rep_point_no_domain(param=param, y=y, rep_w=rep_w, x=x)
        one = _rep_point_by_domain(param=param, y=y, rep_w=rep_w, domain_ids=np.zeros(30, int), n_domains=1, x=x)
        np.testing.assert_allclose(one, whole[None, :], rtol=1e-12)
    # A replicate with zero weights: infinite or NaN, no warning.
    zw = rep_w.copy()
    zw[:, 0] = 0.0
    with np.errstate(all="raise"):
        assert np.isnan(_rep_point_no_domain(param=PopParam.MEAN, y=y, rep_w=zw, x=None)[0])
    with pytest.raises(ValueError, match="x must be provided for RATIO."):
        _rep_point_no_domain(param=PopParam.RATIO, y=y, rep_w=rep_w, x=None)
    with pytest.raises(AssertionError):
        _rep_point_by_domain(param=PopParam.RATIO, y=y, rep_w=rep_w, domain_ids=dom, n_domains=3, x=None)
    with pytest.raises(AssertionError, match="Unsupported parameter for replication estimators."):
        _rep_point_no_domain(param=PopParam.MEDIAN, y=y, rep_w=rep_w, x=None)
    with pytest.raises(ValueError):
        _rep_point_by_domain(param=PopParam.MEAN, y=y, rep_w=y, domain_ids=dom, n_domains=3, x=None)


@pytest.mark.parametrize(
    "method, n_reps, fay, expected",
    [
        (EstMethod.BOOTSTRAP, 4, 0.0, 0.25),
        (EstMethod.JACKKNIFE, 4, 0.0, 0.75),
        (EstMethod.JACKKNIFE, 1, 0.0, 0.0),
        (EstMethod.SDR, 4, 0.0, 1.0),
        (EstMethod.BRR, 4, 0.5, 1.0),
    ],
)
def test_coefficients(method, n_reps, fay, expected):
    got = _rep_coefs(method=method, n_reps=n_reps, fay_coef=fay)
    assert got.shape == (n_reps,) and np.all(got == expected)


def test_coefficient_and_coercion_errors():
    np.testing.assert_array_equal(_rep_coefs(method=EstMethod.TAYLOR, rep_coefs=0.5), [0.5])
    np.testing.assert_array_equal(
        _rep_coefs(method=EstMethod.BRR, rep_coefs=[[1, 2, 3], [4, 5, 6]]), [1, 2, 3, 4, 5, 6]
    )
    for n in (0, None):
        with pytest.raises(ValueError, match=r"Provide 'n_reps' > 0 when 'rep_coefs' is not given."):
            _rep_coefs(method=EstMethod.TAYLOR, n_reps=n)
    with pytest.raises(ValueError, match="^Unknown replication method .*Taylor.*; expected one of BRR"):
        _rep_coefs(method=EstMethod.TAYLOR, n_reps=4)
    # Fay's factor divides by (1 - rho)^2: rho = 1 is refused, not a division by zero.
    for fay in (1.0, -0.1, float("nan")):
        with pytest.raises(ValueError, match=r"fay_coef must be in \[0, 1\)"):
            _rep_coefs(method=EstMethod.BRR, n_reps=4, fay_coef=fay)
    with pytest.raises(ValueError, match=r"^'y' must be 1-D, got shape \(3, 2\).$"):
        _as_float1d(a=np.ones((3, 2)), name="y")
    with pytest.raises(ValueError, match=r"^'rep_weights' must be 2-D, got shape \(3,\).$"):
        _as_float2d(a=np.ones(3), name="rep_weights")
    with pytest.raises(ValueError, match=r"^Array #2 length 2 != 3.$"):
        _ensure_same_length(3, np.ones(3), np.ones(2))


def test_variance_formulas():
    th = np.array(2.0)
    reps = np.array([1.0, 2.5, 3.0, 1.5])
    bar = reps.mean()
    c = np.full(4, 0.25)
    var = _compute_variance_vectorized
    assert var(method=EstMethod.BRR, theta_hat=th, theta_reps=reps, rep_coefs=c) == pytest.approx(
        0.25 * np.sum((reps - bar) ** 2)
    )
    assert var(method=EstMethod.BRR, theta_hat=th, theta_reps=reps, rep_coefs=c, conservative=True) == pytest.approx(
        0.25 * np.sum((reps - 2.0) ** 2)
    )
    sdr = [
        var(method=EstMethod.SDR, theta_hat=th, theta_reps=reps, rep_coefs=np.full(4, 1.0), conservative=cons)
        for cons in (False, True)
    ]
    assert sdr[0] == sdr[1] == pytest.approx(np.sum((reps - 2.0) ** 2))
    jk = np.full(4, 0.75)
    assert var(method=EstMethod.JACKKNIFE, theta_hat=th, theta_reps=reps, rep_coefs=jk) == pytest.approx(
        0.75 * np.sum((reps - bar) ** 2)
    )
    assert var(
        method=EstMethod.JACKKNIFE, theta_hat=th, theta_reps=reps, rep_coefs=jk, conservative=True
    ) == pytest.approx(0.75 * np.sum((reps - 2.0) ** 2))
    # One coefficient weights every replicate; domains give a vector.
    assert var(method=EstMethod.BOOTSTRAP, theta_hat=th, theta_reps=reps, rep_coefs=np.array([0.05])) == pytest.approx(
        0.05 * np.sum((reps - bar) ** 2)
    )
    v = var(method=EstMethod.BRR, theta_hat=np.array([2.0, 0.0]), theta_reps=np.vstack([reps, reps]), rep_coefs=c)
    assert v.shape == (2,) and v[0] == v[1]


def test_get_variance_uses_given_estimates_and_returns_shapes(arrays):
    a = arrays
    coefs = _rep_coefs(method=EstMethod.BRR, n_reps=R)
    common = dict(method=EstMethod.BRR, wgt=a["w"], rep_w=a["rep_w"], rep_coefs=coefs, conservative=True)
    v = _get_variance(param=PopParam.MEAN, y=a["y"], **common)
    assert isinstance(v, float)
    assert _get_variance(param=PopParam.MEAN, y=a["y"], est_full=0.0, **common) != v
    vd = _get_variance(param=PopParam.MEAN, y=a["y"], by=a["dom"], **common)
    assert list(vd) == ["east", "north", "south"]
    vp = _get_variance(param=PopParam.PROP, y=a["cat"], by=a["dom"], **common)
    assert list(vp) == ["east", "north", "south"] and list(vp["east"]) == [1, 2, 3]
    with pytest.raises(ValueError, match="x must be provided for RATIO."):
        _get_variance(param=PopParam.RATIO, y=a["y"], **common)


def test_entry_rows_degrees_of_freedom_and_errors(arrays):
    a = arrays
    kw = dict(method=EstMethod.BOOTSTRAP, y_name="y", wgt=a["w"], rep_w=a["rep_w"], n_reps=R)
    (row,) = _estimate_replicates(param=PopParam.MEAN, y=a["y"], degrees_of_freedom=0, **kw)
    from scipy.stats import t

    assert isinstance(row, ParamEst)
    assert row.uci - row.est == pytest.approx(t.ppf(0.975, 1) * row.se)
    rows = _estimate_replicates(param=PopParam.MEAN, y=a["y"], degrees_of_freedom=5, by=np.array([1, 2] * 45), **kw)
    assert [r.by_level for r in rows] == [1, 2] and type(rows[0].by_level) is int
    assert rows[0].by is None
    rows = _estimate_replicates(
        param=PopParam.PROP,
        y=(a["cat"] == 1).astype(int),
        degrees_of_freedom=5,
        by=a["dom"],
        by_name=["dom", "other"],
        **kw,
    )
    assert [(r.by_level, r.y_level) for r in rows][:2] == [("east", 1), ("east", 0)]
    assert rows[0].by == ("dom", "other")
    # Shares as factor: one row per category, as for proportions.
    rows = _estimate_replicates(param=PopParam.MEAN, y=a["cat"], degrees_of_freedom=5, as_factor=True, **kw)
    prop = _estimate_replicates(param=PopParam.PROP, y=a["cat"], degrees_of_freedom=5, **kw)
    assert [(r.y_level, r.est, r.se) for r in rows] == [(r.y_level, r.est, r.se) for r in prop]
    with pytest.raises(ValueError, match="^x must be provided for ratio estimation.$"):
        _estimate_replicates(param=PopParam.RATIO, y=a["y"], degrees_of_freedom=5, **kw)
    with pytest.raises(ValueError, match="q_method required for MEDIAN."):
        _estimate_replicates(param=PopParam.MEDIAN, y=a["y"], degrees_of_freedom=5, **kw)
    with pytest.raises(AssertionError, match="Unsupported parameter"):
        _estimate_replicates(
            param=PopParam.MEDIAN, y=a["y"], degrees_of_freedom=5, q_method=QuantileMethod.LINEAR, **kw
        )
    with pytest.raises(ValueError, match=r"^Array #1 length 90 != 89.$"):
        _get_variance(
            method=EstMethod.BRR, param=PopParam.TOTAL, y=a["y"][:-1], wgt=a["w"], rep_w=a["rep_w"], rep_coefs=[1.0]
        )


def test_sdr_centres_on_the_estimate_with_coefficients_given_per_replicate():
    # Successive difference replication is centred on the full-sample estimate,
    # whether its coefficient 4/R is implied by the method or passed explicitly.
    from orvan import Design, RepWeights, Sample

    rng = np.random.default_rng(3)
    n, r = 40, 8
    y = rng.normal(size=n)
    w = rng.uniform(1, 3, n)
    rw = w[:, None] * rng.uniform(0.3, 1.7, (n, r))
    df = pl.DataFrame({"y": y, "w": w, **{f"r{i + 1}": rw[:, i] for i in range(r)}})
    est = float(np.sum(w * y) / np.sum(w))
    reps = (rw * y[:, None]).sum(axis=0) / rw.sum(axis=0)
    want = np.sqrt(4 / r * np.sum((reps - est) ** 2))
    for kw in ({}, {"rep_coefs": (4 / r,) * r}):
        rep = RepWeights(method=EstMethod.SDR, prefix="r", n_reps=r, **kw)
        se = Sample(df, Design(wgt="w", rep_wgts=rep)).estimation.mean("y").to_polars()["se"][0]
        assert se == pytest.approx(want, rel=1e-10)


def test_one_coefficient_serves_every_replicate_as_scalar_or_list(arrays):
    a = arrays
    kw = dict(
        method=EstMethod.BOOTSTRAP,
        param=PopParam.MEAN,
        y=a["y"],
        y_name="y",
        wgt=a["w"],
        rep_w=a["rep_w"],
        n_reps=R,
        degrees_of_freedom=5,
    )
    (scalar,) = _estimate_replicates(rep_coefs=0.05, **kw)
    for given in ([0.05], (0.05,), np.array([0.05])):
        (row,) = _estimate_replicates(rep_coefs=given, **kw)
        assert row.se == scalar.se


def test_ratio_without_x_raises_assertion_error_also_under_optimisation():
    import subprocess
    import sys

    code = (
        "import numpy as np\n"
        "from orvan.core.enumerations import PopParam\n"
        "from orvan.engine.estimation.replication import _rep_point_by_domain\n"
        "try:\n"
        "    _rep_point_by_domain(param=PopParam.RATIO, y=np.ones(10), rep_w=np.ones((10, 3)),\n"
        "                         domain_ids=np.zeros(10, dtype=int), n_domains=1, x=None)\n"
        "except AssertionError:\n"
        "    print('AssertionError')\n"
    )
    # Here with assertions on, then in an interpreter under -O.
    with pytest.raises(AssertionError):
        _rep_point_by_domain(
            param=PopParam.RATIO,
            y=np.ones(10),
            rep_w=np.ones((10, 3)),
            domain_ids=np.zeros(10, dtype=int),
            n_domains=1,
            x=None,
        )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "AssertionError", out.stderr


def test_one_set_of_replicate_rules_serves_every_road():
    """The plug-in, the array engine and the design record share one set of rules (no copies)."""
    import polars_orvan.replicate as plugin
    from orvan.core import design
    from orvan.engine.estimation import replicate_rules as rules

    assert plugin.replicate_coefficients is rules.replicate_coefficients
    assert plugin.check_rep_coefs is rules.check_rep_coefs
    assert plugin.replicate_deviations is rules.replicate_deviations
    assert design._check_rep_coefs is rules.rep_coef_values
    # The array engine's coefficients and the plug-in's agree, and so do their checks.
    np.testing.assert_array_equal(_rep_coefs(method=EstMethod.BRR, n_reps=4, fay_coef=0.5), np.full(4, 1.0))
    with pytest.raises(ValueError, match=r"^rep_coefs\[1\] must be finite and > 0. Got 0.0.$"):
        rules.check_rep_coefs([0.5, 0.0], 2)
