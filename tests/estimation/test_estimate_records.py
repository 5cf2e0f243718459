"""ParamEst and Estimate: fields, settings and conversions."""

import msgspec
import numpy as np
import polars as pl
import pytest

import orvan.estimation
from orvan import Design, Sample
from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.estimation.estimate import Estimate, ParamEst

FIELDS = ["y", "est", "se", "cv", "lci", "uci", "by", "by_level", "y_level", "x", "x_level", "deff"]


def test_namespace_exports():
    assert orvan.estimation.Estimate is Estimate and orvan.estimation.ParamEst is ParamEst


def test_param_est_fields_order_and_defaults():
    p = ParamEst("y", 1.0, 0.1, 0.1, 0.8, 1.2)
    assert list(p.to_dict()) == FIELDS
    assert list(p.to_dict().values())[6:] == [None] * 6
    q = ParamEst("y", 1, 2, 3, 4, 5, ("r",), ("a",), "lvl", "x", "xl", 1.5)
    assert (q.by, q.y_level, q.deff) == (("r",), "lvl", 1.5)
    assert repr(p).startswith("ParamEst(y='y', est=1.0, se=0.1") and "deff=None" in repr(p)


def test_param_est_is_a_frozen_hashable_value():
    a = ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.8, uci=1.2, y_level=1)
    b = ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.8, uci=1.2, y_level=1)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.8, uci=1.2, y_level=0)
    with pytest.raises(AttributeError):
        a.est = 2.0
    assert a.est == 1.0
    assert ParamEst(y="y", est="text", se=0, cv=0, lci=0, uci=0).est == "text"
    with pytest.raises(TypeError):
        ParamEst(y="y", est=1.0)
    with pytest.raises(TypeError):
        ParamEst(y="y", est=1, se=1, cv=1, lci=1, uci=1, nope=1)
    assert isinstance(a, msgspec.Struct)


def test_new_estimate_defaults():
    e = Estimate(PopParam.MEAN, rstate=3)
    assert e.estimates == [] and e.covariance.shape == (0, 0)
    assert (e.method, e.q_method, e.alpha, e.layout, e.decimals, e.print_width) == (
        EstMethod.TAYLOR,
        QuantileMethod.LINEAR,
        0.05,
        "auto",
        None,
        None,
    )
    assert (e.strata, e.singletons, e.domains, e.n_strata, e.n_psus, e.degrees_freedom, e.as_factor) == (
        [],
        [],
        [],
        0,
        0,
        0,
        False,
    )
    assert e.to_dicts() == [] and e.to_polars().shape == (0, 0) and e.to_polars_printable().shape == (0, 0)
    with pytest.raises(AttributeError):
        e.note = 1


@pytest.mark.parametrize("value, stored", [(21, 21), (100.9, 100), ("120", 120), (None, None)])
def test_print_width_accepted(value, stored):
    e = Estimate(PopParam.MEAN)
    assert e.set_print_width(value) is e and e.print_width == stored


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (20, ValueError, "print width must be > 20 characters."),
        (True, ValueError, "print width must be > 20 characters."),
        ("wide", TypeError, "print width must be int or None; got 'wide'"),
    ],
)
def test_print_width_refused(value, exc, message):
    e = Estimate(PopParam.MEAN).set_print_width(40)
    with pytest.raises(exc, match=message):
        e.print_width = value
    assert e.print_width == 40
    with pytest.raises(exc, match="class " + message):
        Estimate.set_default_print_width(value)


def test_class_print_width_is_shared(monkeypatch):
    monkeypatch.setattr(Estimate, "PRINT_WIDTH", None)
    Estimate(PopParam.MEAN).set_default_print_width(80)
    assert Estimate.PRINT_WIDTH == 80
    Estimate.set_default_print_width(None)
    assert Estimate.PRINT_WIDTH is None


def test_decimals_and_layout_settings():
    e = Estimate(PopParam.MEAN)
    mapping = {"cv": 1}
    e.decimals = mapping
    mapping["cv"] = 5
    assert e.decimals == {"cv": 1}
    with pytest.raises(ValueError, match=r"Unknown decimals key; allowed: \('est', 'se', 'lci', 'uci', 'cv', 'deff'\)"):
        e.decimals = {"est": 2, "n": 0}
    assert e.decimals == {"cv": 1}
    with pytest.raises(TypeError, match=r"decimals must be int \| dict\[str,int\] \| None"):
        e.decimals = 2.5
    e.decimals = True
    assert e.decimals is True
    e.layout = "vertical"
    assert e.layout == "vertical"
    with pytest.raises(ValueError, match="layout must be 'auto', 'horizontal', or 'vertical'"):
        e.layout = "wide"
    assert e.layout == "vertical"


def _prop_by_region():
    e = Estimate(PopParam.PROP)
    e.estimates = [
        ParamEst(y="sex", est=0.4, se=0.05, cv=0.125, lci=0.31, uci=0.5, by=("region",), by_level=("N",), y_level=1),
        ParamEst(
            y="sex", est=0.6, se=0.05, cv=0.083, lci=0.5, uci=0.69, by=("region",), by_level=("N",), y_level=0, deff=1.2
        ),
    ]
    return e


def test_conversions():
    e = _prop_by_region()
    assert e.to_dicts() == [r.to_dict() for r in e.estimates]
    full = e.to_polars()
    assert full.columns == FIELDS and full.height == 2
    assert full["by_level"].to_list() == [["N"], ["N"]]
    shown = e.to_polars_printable()
    assert shown.columns == ["region", "sex", "est", "se", "lci", "uci", "cv", "deff"]
    assert shown["sex"].to_list() == ["1", "0"] and shown["deff"].to_list() == [None, 1.2]
    m = Estimate(PopParam.MEAN)
    m.estimates = [ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.8, uci=1.2)]
    assert m.to_polars_printable().columns == ["est", "se", "lci", "uci", "cv"]
    m.estimates = [ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.8, uci=1.2, by=("region",))]
    assert m.to_polars_printable()["region"].to_list() == ["None"]


def test_to_polars_reads_every_row_for_its_schema():
    # A design effect that first appears after row 100 must not be dropped.
    e = Estimate(PopParam.MEAN)
    e.estimates = [
        ParamEst(y="y", est=float(i), se=0.1, cv=0.1, lci=0.0, uci=1.0, by=("g",), by_level=(i,)) for i in range(150)
    ]
    e.estimates.append(ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.0, uci=1.0, by=("g",), by_level=(150,), deff=2.0))
    assert e.to_polars()["deff"].to_list()[-1] == 2.0
    shown = e.to_polars_printable()
    assert "deff" in shown.columns and shown["deff"][-1] == 2.0 and shown["deff"].null_count() == 150
    assert isinstance(e.covariance, np.ndarray)
    assert pl.DataFrame is type(shown)


def test_to_polars_gives_levels_of_columns_of_different_types_as_text():
    frame = pl.DataFrame({"y": [1.0, 2.0, 3.0, 4.0], "g": ["a", "a", "b", "b"], "h": [1, 2, 1, 2], "w": [1.0] * 4})
    s = Sample(frame, Design(wgt="w"))
    with pytest.warns(RuntimeWarning, match="one PSU"):  # a row per domain: no second PSU in any
        mixed = s.estimation.mean("y", by=["g", "h"]).to_polars()
    assert mixed["by_level"].to_list() == [["a", "1"], ["a", "2"], ["b", "1"], ["b", "2"]]
    assert mixed["est"].to_list() == [1.0, 2.0, 3.0, 4.0]
    # levels of one type keep their type
    numbers = s.estimation.mean("y", by="h").to_polars()
    assert numbers["by_level"].dtype != pl.String
