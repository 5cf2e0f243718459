"""Printed form of an Estimate."""

import re

import pytest

from orvan.core.enumerations import PopParam
from orvan.estimation.estimate import Estimate, ParamEst

ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture(autouse=True)
def _plain_console(monkeypatch):
    monkeypatch.delenv("ORVAN_PRINT_WIDTH", raising=False)
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setenv("TERM", "xterm")
    monkeypatch.setattr(Estimate, "PRINT_WIDTH", None)
    monkeypatch.setattr(Estimate, "DECIMALS", None)


def text(e):
    return ANSI.sub("", str(e))


def one(**kw):
    base = dict(y="y", est=1234567.891, se=0.5, cv=0.0523, lci=1.0, uci=2.0, deff=1.23456)
    base.update(kw)
    e = Estimate(PopParam.MEAN)
    e.estimates = [ParamEst(**base)]
    return e


def test_default_formats_and_title():
    out = text(one())
    assert "1,234,567.8910" in out and "0.5000" in out and "5.23" in out and "1.2346" in out
    assert "cv (%)" in out and "Estimate: MEAN (TAYLOR)" in out


@pytest.mark.parametrize(
    "setting, where, expect",
    [
        (2, "instance", ["1,234,567.89", "0.50", "5.23", "1.23"]),
        ({"cv": 1}, "instance", ["5.2 ", "0.5000", "1,234,567.8910"]),
        (0, "instance", ["0.5000", "5.23"]),
    ],
)
def test_decimals(setting, where, expect):
    e = one()
    e.decimals = setting
    out = text(e)
    for piece in expect:
        assert piece in out


def test_class_decimals_zero_and_integers():
    Estimate.DECIMALS = 0
    assert "1,234 " in text(one(est=1234.4))
    Estimate.DECIMALS = None
    assert "1,500" in text(one(est=1500, deff=None))
    e = one(se=float("nan"))
    assert "nan" in text(e)


def test_proportion_by_domain_layout_and_missing_design_effect():
    e = Estimate(PopParam.PROP)
    e.estimates = [
        ParamEst(
            y="sex", est=0.4, se=0.05, cv=0.125, lci=0.31, uci=0.5, by=("region",), by_level=("North",), y_level=1
        ),
        ParamEst(
            y="sex",
            est=0.6,
            se=0.05,
            cv=0.083,
            lci=0.5,
            uci=0.69,
            by=("region",),
            by_level=("North",),
            y_level=0,
            deff=1.5,
        ),
    ]
    lines = text(e).splitlines()
    header = next(line for line in lines if "region" in line)
    assert header.index("region") < header.index("sex") < header.index("est") < header.index("deff")
    assert "Estimate: PROP (TAYLOR)" in lines[0]
    row1 = next(line for line in lines if "0.4000" in line)
    assert row1.rstrip(" │").endswith("12.50")  # no deff: empty last cell


def test_data_derived_text_is_not_markup():
    e = Estimate(PopParam.PROP)
    e.estimates = [
        ParamEst(
            y="[red]v[/red]",
            est=0.5,
            se=0.1,
            cv=0.2,
            lci=0.3,
            uci=0.7,
            by=("[b]g[/b]",),
            by_level=("[i]x[/i]",),
            y_level="[bold]a[/bold]",
        )
    ]
    out = text(e)
    for raw in ("[red]v[/red]", "[b]g[/b]", "[i]x[/i]", "[bold]a[/bold]"):
        assert raw in out


def test_empty_estimate_and_repr():
    assert text(Estimate(PopParam.TOTAL)) == "<no estimates>"
    assert repr(Estimate(PopParam.TOTAL)) == "Estimate(param=Total, levels=0, df=0)"
    e = one()
    e.degrees_freedom = 12
    assert repr(e) == "Estimate(param=Mean, levels=1, df=12)"


def test_failed_rendering_gives_repr_once():
    e = one()
    e._decimals = -1
    assert str(e) == repr(e)
    bad = one()
    bad.param = "Mean"
    assert str(bad) == "Estimate(param=Mean, levels=1, df=0)"
    empty = Estimate("Mean")
    assert text(empty) == "<no estimates>"


def test_width_settings(monkeypatch):
    e = one()
    e.set_print_width(30)
    Estimate.PRINT_WIDTH = 200
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "150")
    assert max(len(line) for line in text(e).splitlines()) <= 30
    e.print_width = None
    assert max(len(line) for line in text(e).splitlines()) <= 200
    e.layout = "vertical"
    assert text(e) == text(e.set_print_width(None))
