"""Term expansion, the auxiliary matrix and its template, and calibration."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.terms import RE, Cat, Cross
from orvan.errors import DimensionError, MethodError
from orvan.weighting.core import _expand_term, _match_term_targets

from .conftest import frame

W = "Sample.weighting.build_aux_matrix"


def _eval(df: pl.DataFrame, term) -> tuple[np.ndarray, list]:
    exprs, labels = _expand_term(term, df, W)
    return df.select(exprs).to_numpy(), labels


# ---------------------------------------------------------------------------
# Term expansion
# ---------------------------------------------------------------------------


def test_expand_numeric_and_cat():
    df = pl.DataFrame({"age": [30.0, None, 50.0], "sex": ["M", "F", "M"], "g": [1, 2, None]})
    m, labels = _eval(df.with_columns(pl.col("age").fill_null(40.0)), "age")
    assert labels == ["age"] and m[:, 0].tolist() == [30.0, 40.0, 50.0]
    with pytest.raises(DimensionError) as err:  # a null is refused, never taken as 0
        _expand_term("age", df, W)
    assert (err.value.code, err.value.param) == ("AUX_NA", "age") and "1 null value" in err.value.detail
    m, labels = _eval(df, Cat("sex"))
    assert labels == ["F", "M"] and np.all(m.sum(axis=1) == 1.0)
    exprs, labels = _expand_term(Cat("sex", ref="F"), df, W)
    assert labels == ["M"] and df.select(exprs).columns == ["_tmp_cat_sex_0"]
    m, labels = _eval(df, Cat("g"))
    assert labels == [None, 1, 2]  # the missing level first
    np.testing.assert_array_equal(m, [[0, 1, 0], [0, 0, 1], [1, 0, 0]])
    assert _eval(df, Cat("g", ref=1.0))[1] == [None, 2]
    with pytest.raises(ValueError, match=rf"^{W}: Reference level ''1'' not found in 'g'\.$"):
        _expand_term(Cat("g", ref="1"), df, W)
    assert _expand_term(Cat("sex", ref="F"), df.filter(pl.col("sex") == "F"), W) == ([], [])


def test_expand_cross():
    df = pl.DataFrame({"a": ["p", "q", "p"], "b": ["u", "v", "w"], "age": [1.0, 2.0, 3.0], "sex": ["F", "M", "M"]})
    exprs, labels = _expand_term(Cross(Cat("a"), Cat("b")), df, W)
    assert labels == [("p", "u"), ("p", "v"), ("p", "w"), ("q", "u"), ("q", "v"), ("q", "w")]
    assert df.select(exprs).columns == [f"_tmp_cross_{i}" for i in range(6)]
    m, labels = _eval(df, Cross("age", Cat("sex")))
    assert labels == [("age", "F"), ("age", "M")]
    np.testing.assert_array_equal(m, [[1, 0], [0, 2], [0, 3]])
    assert _eval(df, Cross("age", "age"))[1] == [("age", "age")]
    left = _eval(df, Cross(Cross(Cat("a"), Cat("b")), Cat("sex")))
    right = _eval(df, Cross(Cat("a"), Cross(Cat("b"), Cat("sex"))))
    assert left[1] == right[1] and np.array_equal(left[0], right[0])


def test_expand_errors():
    df = pl.DataFrame({"a": [1]})
    with pytest.raises(KeyError, match=f"{W}: Continuous term 'z' not found in data."):
        _expand_term("z", df, W)
    with pytest.raises(KeyError, match=f"{W}: Cat variable 'z' not found."):
        _expand_term(Cat("z"), df, W)
    with pytest.raises(TypeError, match="Unsupported term type: "):
        _expand_term(RE("a"), df, W)


def test_match_term_targets():
    # a key naming a level without a column (the reference) is passed over; one naming no level is refused
    assert _match_term_targets(["M"], {"F": 1, "M": 2}, "Cat('sex')", tuple, ("F",)) == [2.0]
    with pytest.raises(
        ValueError, match=r"Targets for term 'Cat\('sex'\)': keys in control but missing in data: \['X'\]"
    ):
        _match_term_targets(["F", "M"], {"F": 1, "M": 2, "X": 9}, "Cat('sex')")
    assert _match_term_targets(["x"], True, "x") == [1.0]
    assert _match_term_targets([], {}, "c") == []
    with pytest.raises(ValueError, match=r"Scalar target provided for term 'c' which expanded to 0 columns\."):
        _match_term_targets([], 3, "c")
    with pytest.raises(ValueError, match=r"Missing targets for term 'g': \[None\]"):
        _match_term_targets([None, 1], {1: 2}, "g")
    with pytest.raises(TypeError, match="Target for 'g':'F' must be numeric."):
        _match_term_targets(["F"], {"F": "1"}, "g")
    with pytest.raises(TypeError, match="Unsupported target specification type for 'g': <class 'list'>"):
        _match_term_targets(["F", "M"], [1, 2], "g")


# ---------------------------------------------------------------------------
# Auxiliary matrix
# ---------------------------------------------------------------------------


def test_build_aux_matrix_global(sample):
    X, tmpl = sample.weighting.build_aux_matrix(x=["y", Cat("sex")])
    assert X.shape == (8, 3) and list(tmpl) == ["y", "F", "M"]
    assert all(math.isnan(v) for v in tmpl.values())
    np.testing.assert_array_equal(X[:, 0], frame()["y"].to_numpy())
    X, tmpl = sample.weighting.build_aux_matrix(x=[Cat("region"), Cat("sex")], by_na="bogus")
    assert X.shape[1] == 4 and list(tmpl) == ["N", "S", "F", "M"]
    X, tmpl = sample.weighting.build_aux_matrix(x=[Cat("st"), Cat("st")])
    assert X.shape[1] == 4 and list(tmpl) == [1, 2]  # shared labels collapse in the template


def test_build_aux_matrix_by(sample):
    _X, tmpl = sample.weighting.build_aux_matrix(x=["y"], by="region")
    assert list(tmpl) == ["N", "S"]
    tmpl["N"]["y"] = 1.0
    assert math.isnan(tmpl["S"]["y"])
    assert list(sample.weighting.control_aux_template(x=["y"], by=Cross("region", "sex"))) == [
        ("N", "F"),
        ("N", "M"),
        ("S", "F"),
        ("S", "M"),
    ]
    assert list(sample.weighting.control_aux_template(x=["y"], by=Cat("region", ref="N"))) == ["N", "S"]


def test_build_aux_matrix_by_nulls():
    df = frame().with_columns(pl.Series("grp", ["a", None, "b", "a", None, "b", "c", "a"]))
    ns = Sample(df, Design(stratum="st", psu="psu", wgt="w")).weighting
    with pytest.raises(DimensionError) as err:
        ns.build_aux_matrix(x=["y"], by="grp")
    assert err.value.code == "BY_NA" and err.value.detail == "Nulls found in ['grp']: 'grp' (2 rows)."
    X, tmpl = ns.build_aux_matrix(x=["y"], by="grp", by_na="level")
    assert X.shape[0] == 8 and list(tmpl) == ["__NA__", "a", "b", "c"]
    X, tmpl = ns.build_aux_matrix(x=[Cat("grp")], by="grp", by_na="drop")
    assert X.shape == (6, 4) and list(tmpl) == ["a", "b", "c"]
    with pytest.raises(ValueError, match="by_na must be 'error', 'level', or 'drop'."):
        ns.build_aux_matrix(x=["y"], by="grp", by_na="bogus")


@pytest.mark.parametrize(
    "x, reason",
    [([], "No terms specified."), (None, "No terms specified."), ([Cat("st", ref=1), Cat("st", ref=2)], None)],
)
def test_build_aux_matrix_no_columns(sample, x, reason):
    if reason is None:
        df = frame().filter(pl.col("st") == 1)
        sample = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
        x, reason = [Cat("st", ref=1)], "Terms produced no columns."
    with pytest.raises(MethodError) as err:
        sample.weighting.build_aux_matrix(x=x, by_na="bogus")
    assert (
        err.value.code == "METHOD_NOT_APPLICABLE"
        and err.value.detail == f"'aux builder' cannot be used here: {reason}."
    )


# ---------------------------------------------------------------------------
# Calibration
# ---------------------------------------------------------------------------


def test_calibrate_by_terms(sample):
    out = sample.weighting.calibrate(controls={"y": 150.0, Cat("sex"): {"M": 25, "F": 15}})
    assert out is sample and sample.design.wgt == "calib_wgt"
    d = sample.data
    assert d.columns[-1] == "calib_wgt" and "stratum_orvan_internal_cols_concatenated" in sample._data.columns
    assert (d["calib_wgt"] * d["y"]).sum() == pytest.approx(150)
    assert dict(d.group_by("sex").agg(pl.col("calib_wgt").sum()).iter_rows()) == pytest.approx({"F": 15, "M": 25})
    with pytest.raises(MethodError) as err:
        sample.weighting.calibrate(controls={"y": 150.0})
    assert err.value.param == "wgt_name" and err.value.code == "INVALID_CHOICE"
    sample.weighting.calibrate(controls={"y": 100.0}, wgt_name="c2", replace=True)
    assert sample.design.wgt == "c2" and "w" in sample.data.columns  # replace overwrites nothing
    sample.weighting.calibrate(controls={"y": 100.0}, wgt_name="c3", replace=True, update_design_wgts=False)
    assert sample.design.wgt == "c2"
    sample.weighting.calibrate(controls={"y": 100.0}, wgt_name="c4", update_design_wgts=False)
    assert sample.design.wgt == "c2"


@pytest.mark.parametrize(
    "call, method",
    [
        (lambda ns: ns.calibrate(controls={"zz": 1.0}), "calibrate"),
        (lambda ns: ns.control_aux_template(x=["zz"]), "control_aux_template"),
        (lambda ns: ns.build_aux_matrix(x=["zz"]), "build_aux_matrix"),
    ],
)
def test_unknown_term_is_refused_in_the_name_of_the_method_called(sample, call, method):
    with pytest.raises(KeyError, match=f"Sample.weighting.{method}: Continuous term 'zz' not found in data."):
        call(sample.weighting)


@pytest.mark.parametrize("replace", [False, True])
def test_calibrate_default_switches_design(replace):
    df = pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2, 3, 4, 5, 6, 7, 8],
            "x": [1.0, 2, 3, 4, 5, 6, 7, 8],
        }
    )
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.calibrate(controls={"x": 300.0}, replace=replace)
    assert s.design.wgt == "calib_wgt" and s.data["w"].sum() == 36.0
    assert s.estimation.total("x").to_polars()["est"][0] == pytest.approx(300.0)


def test_calibrate_additive_factors_never_become_the_weight(sample):
    sample.weighting.calibrate(controls={"y": 150.0}, additive=True)
    assert sample.design.wgt == "w" and "calib_wgt" in sample.data.columns


def test_calibrate_cross_terms(sample):
    ctrl = {Cross(Cat("region"), Cat("sex")): {("N", "F"): 5, ("N", "M"): 6, ("S", "F"): 7, ("S", "M"): 8}}
    sample.weighting.calibrate(controls=ctrl)
    d = sample.data
    got = {(r, s): v for r, s, v in d.group_by("region", "sex").agg(pl.col("calib_wgt").sum()).rows()}
    assert got == pytest.approx({("N", "F"): 5, ("N", "M"): 6, ("S", "F"): 7, ("S", "M"): 8})


def test_calibrate_by_domain(sample):
    ctrl = {"N": {"y": 60.0, Cat("sex"): {"F": 8, "M": 4}}, "S": {"y": 50.0, Cat("sex"): {"F": 3, "M": 9}}}
    sample.weighting.calibrate(controls=ctrl, by="region")
    d = sample.data
    for dom, spec in ctrl.items():
        part = d.filter(pl.col("region") == dom)
        assert (part["calib_wgt"] * part["y"]).sum() == pytest.approx(spec["y"])


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"controls": {}}, MethodError, "'calibrate' cannot be used here: `controls` must be a non-empty dictionary.."),
        ({"controls": [("y", 1)]}, MethodError, "'calibrate' cannot be used here"),
        (
            {"controls": {"N": 1}, "by": "region"},
            TypeError,
            "When `by` is used, `controls` values must be dictionaries of targets. Got <class 'int'>.",
        ),
        (
            {"controls": {"N": {"y": 1}}, "by": "region"},
            ValueError,
            "Domain mismatch in controls. Missing={'S'}, Extra=set()",
        ),
        (
            {"controls": {"N": {"y": 1}, "S": {"x": 1}}, "by": "region"},
            ValueError,
            "Missing specification for term 'y' in domain 'S'.",
        ),
        ({"controls": {Cat("st"): {1: 2}}}, ValueError, "Missing targets for term 'Cat('st')': [2]"),
        ({"controls": {"y": 1}, "bounded": True}, NotImplementedError, "bounded=True is not implemented"),
        ({"controls": {"region": 8}}, TypeError, "auxiliaries must be numeric; 'region' is text, use Cat('region')."),
    ],
)
def test_calibrate_errors(sample, kwargs, exc, message):
    with pytest.raises(exc) as err:
        sample.weighting.calibrate(**kwargs)
    text = getattr(err.value, "detail", None) if isinstance(err.value, MethodError) else str(err.value)
    assert message in text
    assert "calib_wgt" not in sample.data.columns


def test_calibrate_shared_labels_alignment(sample):
    """Two Cat terms with common levels: each term's targets follow its own labels."""
    ctrl = {Cat("st"): {1: 4, 2: 4}, Cat("psu"): {1: 2, 2: 2, 3: 2, 4: 2}}
    sample.weighting.calibrate(controls=ctrl, wgt_name="c1")
    d = sample.data
    assert dict(d.group_by("st").agg(pl.col("c1").sum()).iter_rows()) == pytest.approx({1: 4.0, 2: 4.0})
    assert dict(d.group_by("psu").agg(pl.col("c1").sum()).iter_rows()) == pytest.approx({1: 2, 2: 2, 3: 2, 4: 2})
    sample.weighting.calibrate(controls={"N": ctrl, "S": ctrl}, by="region", wgt_name="c2")
    d = sample.data
    for dom in ("N", "S"):
        part = d.filter(pl.col("region") == dom)
        assert dict(part.group_by("psu").agg(pl.col("c2").sum()).iter_rows()) == pytest.approx({1: 2, 2: 2, 3: 2, 4: 2})


def test_calibrate_dummy_coded_terms():
    # Two 0/1 variables: the labels 0 and 1 occur in both terms.
    cc = _cd().with_columns(d1=pl.Series([0, 1] * 4), d2=pl.Series([1, 1, 0, 0, 1, 0, 1, 0]))
    s = Sample(cc, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.calibrate(controls={Cat("d1"): {0: 18, 1: 18}, Cat("d2", ref=0): {1: 16}})
    d = s.data
    g = d["calib_wgt"].to_numpy()
    np.testing.assert_allclose(g, [1.1062, 1.6195, 3.6195, 3.6401, 5.531, 5.4602, 7.7434, 7.2802], atol=1e-4)
    d1, d2 = d["d1"].to_numpy(), d["d2"].to_numpy()
    np.testing.assert_allclose([g[d1 == 0].sum(), g[d1 == 1].sum(), g[d2 == 1].sum()], [18, 18, 16])
    # A target given for the wrong term's level is still refused by that term.
    with pytest.raises(ValueError, match=r"Missing targets for term 'Cat\('d2', ref=0\)': \[1\]"):
        Sample(cc, Design(stratum="st", psu="psu", wgt="w")).weighting.calibrate(
            controls={Cat("d1"): {0: 18, 1: 18}, Cat("d2", ref=0): {0: 16}}
        )


def test_calibrate_matrix(sample):
    n = 8
    X = np.column_stack([np.ones(n), frame()["y"].to_numpy()])
    out = sample.weighting.calibrate_matrix(
        aux_vars=X, control={"y": 150.0, "n": 40.0}, labels=["n", "y"], weights_only=True
    )
    np.testing.assert_allclose(X.T @ out, [40, 150])
    assert "calib_wgt" not in sample.data.columns
    g = sample.weighting.calibrate_matrix(aux_vars=X, control=[40.0, 150.0], additive=True, weights_only=True)
    np.testing.assert_allclose(g * frame()["w"].to_numpy(), out)
    with pytest.raises(ValueError, match=r"Control keys mismatch\. Missing: \['y'\], Extra: \['z'\]"):
        sample.weighting.calibrate_matrix(aux_vars=X, control={"n": 1, "z": 2}, labels=["n", "y"])
    with pytest.raises(DimensionError) as err:
        sample.weighting.calibrate_matrix(aux_vars=X[:6], control=[1, 2], bounded=True)
    e = err.value
    assert (e.code, e.detail, e.expected, e.got) == (
        "SHAPE_MISMATCH",
        "aux_vars has 6 rows; data has 8.",
        "(n,2) with n=8",
        "(n=6,2)",
    )
    with pytest.raises(NotImplementedError):
        sample.weighting.calibrate_matrix(aux_vars=X, control=[1, 2], bounded=True)
    res = sample.weighting.calibrate_matrix(aux_vars=X[:, 0], control={"N": 10, "S": 30}, by="region")
    assert res is sample
    assert dict(sample.data.group_by("region").agg(pl.col("calib_wgt").sum()).iter_rows()) == pytest.approx(
        {"N": 10, "S": 30}
    )


def _cd() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2, 3, 4, 5, 6, 7, 8],
            "x": [1.0, 2, 3, 4, 5, 6, 7, 8],
            "reg": list("NNSSNSNS"),
        }
    )


def test_calibrate_matrix_domain_controls_matched_by_label():
    x = _cd()["x"].to_numpy()
    X = np.column_stack([np.ones(8), x])
    s = Sample(_cd(), Design(stratum="st", psu="psu", wgt="w"))
    g = s.weighting.calibrate_matrix(
        aux_vars=X,
        by="reg",
        labels=["one", "x"],
        weights_only=True,
        control={"N": {"x": 60.0, "one": 20.0}, "S": {"one": 20.0, "x": 100.0}},
    )
    n = _cd()["reg"].to_numpy() == "N"
    np.testing.assert_allclose([g[n].sum(), (g * x)[n].sum()], [20.0, 60.0])
    np.testing.assert_allclose([g[~n].sum(), (g * x)[~n].sum()], [20.0, 100.0])
    with pytest.raises(ValueError, match=r"Control keys mismatch in domain 'S'\. Missing: \['x'\], Extra: \['z'\]"):
        s.weighting.calibrate_matrix(
            aux_vars=X,
            by="reg",
            labels=["one", "x"],
            control={"N": {"x": 60.0, "one": 20.0}, "S": {"one": 20.0, "z": 1.0}},
        )
    assert "calib_wgt" not in s.data.columns


def test_calibrate_matrix_unreachable_totals_leave_sample_unchanged():
    x = _cd()["x"].to_numpy()
    X2 = np.column_stack([x, 2 * x])
    s = Sample(_cd(), Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match=r"'x': asked 200, reached 160; 'x2': asked 300, reached 320"):
        s.weighting.calibrate_matrix(aux_vars=X2, control=[200.0, 300.0], labels=["x", "x2"])
    with pytest.raises(ValueError, match=r"'x' in domain 'N': asked 10, reached .*'x2' in domain 'N'"):
        s.weighting.calibrate_matrix(
            aux_vars=X2,
            by="reg",
            labels=["x", "x2"],
            control={"N": {"x": 10.0, "x2": 10.0}, "S": {"x": 10.0, "x2": 20.0}},
        )
    assert "calib_wgt" not in s.data.columns and s.design.wgt == "w"


def test_calibrate_replicate_missing_a_total_warns():
    # Domain A lives in PSU 1 alone: the jackknife replicate that drops PSU 1 cannot reach A's total.
    df = _cd().with_columns(dom=pl.Series(list("AABBBBBB")))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    with pytest.warns(RuntimeWarning, match=r"orvan_jnk_wgt1 'one' in domain 'A': asked 5, reached 0"):
        s.weighting.calibrate_matrix(
            aux_vars=np.ones(8), by="dom", labels=["one"], control={"A": {"one": 5.0}, "B": {"one": 40.0}}
        )
    assert s.design.wgt == "calib_wgt"
    assert len(s.warnings.list(code="CALIBRATION_TOTALS_UNMET")) == 1


def test_calibrate_matrix_refuses_zero_scale():
    s = Sample(_cd(), Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match="scale must be positive and finite; 1 of 8 entry is not"):
        s.weighting.calibrate_matrix(
            aux_vars=_cd()["x"].to_numpy(), control=[200.0], scale=np.array([1, 1, 1, 0, 1, 1, 1, 1.0])
        )
    assert "calib_wgt" not in s.data.columns and s.design.wgt == "w"


@pytest.mark.parametrize(
    "controls",
    [
        {"xn": 300.0},
        {"x": 200.0, Cross("xn", Cat("reg")): {("xn", "N"): 100.0, ("xn", "S"): 150.0}},
    ],
)
def test_calibrate_refuses_nulls_in_numeric_terms(controls):
    df = _cd().with_columns(xn=pl.Series([1.0, None, 3, 4, 5, float("nan"), 7, 8]))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(DimensionError) as err:
        s.weighting.calibrate(controls=controls)
    assert err.value.code == "AUX_NA" and "'xn' holds 2 null values" in err.value.detail
    assert "calib_wgt" not in s.data.columns and s.design.wgt == "w"


def test_calibrate_matrix_design_weight_errors():
    s = Sample(frame(), Design(stratum="st", psu="psu"))
    with pytest.raises(MethodError) as err:
        s.weighting.calibrate_matrix(aux_vars=np.ones(8), control=8)
    assert err.value.param == "design.wgt" and err.value.hint == "Design must reference an existing weight column."


def test_calibrate_keeps_replicates(rep_sample):
    before = rep_sample.design.rep_wgts
    rep_sample.weighting.calibrate(controls={"y": 100.0}, update_design_wgts=False)
    assert rep_sample.design.rep_wgts == before and rep_sample.design.wgt == "w" and "r1" in rep_sample.data.columns


def test_calibrate_default_calibrates_replicates(rep_sample):
    before = rep_sample.design.rep_wgts
    rep_sample.weighting.calibrate(controls={"y": 100.0})
    rw = rep_sample.design.rep_wgts
    assert rep_sample.design.wgt == "calib_wgt"
    assert (rw.prefix, rw.n_reps, rw.method, rw.df) == ("calib_r", 3, before.method, before.df)
    d = rep_sample.data
    for c in rw.columns:  # every replicate reaches the total of y, like the weight
        assert (d[c] * d["y"]).sum() == pytest.approx(100.0)
    # One column, unit scale: r (1 + y lam) with lam = (100 - sum r y) / sum r y^2.
    r1, y = d["r1"].to_numpy(), d["y"].to_numpy()
    lam = (100.0 - (r1 * y).sum()) / (r1 * y * y).sum()
    np.testing.assert_allclose(d["calib_r1"], r1 * (1 + y * lam))


def _hostile_frame(n: int = 3000) -> pl.DataFrame:
    rng = np.random.default_rng(11)
    t = np.array(["a", "b", "c", "02", "2"], dtype=object)[rng.integers(0, 5, n)]
    t[rng.random(n) < 0.05] = None
    return pl.DataFrame(
        {
            "c": rng.integers(3, 8, n),  # small integers, read as their own keys
            "c32": rng.integers(0, 4, n).astype(np.int32),
            "t": pl.Series(t.tolist(), dtype=pl.String),
            "y": 1e9 + rng.normal(0.0, 3.0, n),
            "z": rng.uniform(-2.0, 2.0, n),
            "d": rng.integers(0, 3, n),
            "w": rng.uniform(1.0, 5.0, n),
        }
    )


@pytest.mark.parametrize(
    "terms",
    [
        [Cat("c"), "z"],
        [Cat("t", ref="b"), Cross(Cat("c"), "z"), "y"],
        [Cross(Cat("c32"), Cat("t")), Cross("y", "z"), Cross(Cross("z", Cat("c")), "z")],
    ],
    ids=["cat and number", "reference level, cat by number", "interactions"],
)
@pytest.mark.parametrize("by", [None, "d"])
@pytest.mark.parametrize("scaled", [False, True])
def test_calibrate_from_terms_gives_the_dense_matrix_weights_bit_for_bit(terms, by, scaled):
    # calibrate reads the rows from the terms (no matrix); calibrate_matrix of the
    # matrix build_aux_matrix forms must give the same bits, rows in any order
    df = _hostile_frame()
    if by is None:
        df = df.reverse()
    s = Sample(df, Design(wgt="w"))
    scale = df["z"].to_numpy() ** 2 + 0.5 if scaled else 1.0
    X, template = s.weighting.build_aux_matrix(x=terms, by=by)
    w = df["w"].to_numpy()

    def targets(rows: np.ndarray) -> np.ndarray:
        return (w[rows] @ X[rows]) * (1.0 + 0.01 * np.cos(np.arange(X.shape[1])))

    def by_term(tot: np.ndarray) -> dict:
        out, j = {}, 0
        for term in terms:
            labels = _expand_term(term, s.data, W)[1]
            out[term] = tot[j] if isinstance(term, str) else dict(zip(labels, tot[j : j + len(labels)]))
            j += len(labels)
        return out

    if by is None:
        tot = targets(np.arange(df.height))
        controls, matrix_control = by_term(tot), tot
    else:
        dom = df["d"].to_numpy()
        tots = {k: targets(np.flatnonzero(dom == k)) for k in template}
        controls = {k: by_term(v) for k, v in tots.items()}
        matrix_control = {k: dict(enumerate(v)) for k, v in tots.items()}
    got = s.clone().weighting.calibrate(controls=controls, by=by, scale=scale).data["calib_wgt"].to_numpy()
    want = s.weighting.calibrate_matrix(aux_vars=X, control=matrix_control, by=by, scale=scale, weights_only=True)
    assert got.tobytes() == want.tobytes()
