"""T-test records: construction, defaults, immutability, encoding and conversions."""

from __future__ import annotations

import msgspec
import pytest

import orvan.categorical as cat
from orvan.categorical.ttest import (
    ComparisonProb,
    GroupLevels,
    TtestEst,
    TTestOneGroup,
    TTestResults,
    TTestStats,
    TTestTwoGroups,
    TwoVarianceStats,
    ttest_to_markdown,
    ttest_to_polars,
    ttest_to_records,
)
from orvan.estimation import ParamEst


def est(group=None, level=None, y_level=None, e=1.0):
    return TtestEst(None, None, group, level, "income", y_level, e, 0.5, 0.1, 0.0, 2.0)


STATS = TTestStats(df=29, value=2.5, p_value=ComparisonProb(0.99, 0.01, 0.02))


def test_public_names():
    assert cat.__all__[-5:] == ["TTestOneGroup", "TTestTwoGroups", "ComparisonProb", "TwoVarianceStats", "TTestResults"]
    assert cat.TTestResults is TTestResults


def test_defaults_and_independent_lists():
    a, b = TTestOneGroup(y="x"), TTestOneGroup(y="x")
    assert (a.mean_h0, a.estimates, a.stats, a.alpha) == (0.0, [], None, 0.05)
    assert a == b and a.estimates is not b.estimates
    assert TwoVarianceStats() == TwoVarianceStats(None, None)
    assert TTestTwoGroups(y="x", groups=GroupLevels("g", (1, 2))).paired is False
    assert len(TTestResults()) == 0
    t = (a,)
    assert TTestResults(t) == TTestResults(items=t)


def test_construction_errors_and_frozen():
    with pytest.raises(TypeError):
        TTestOneGroup("x")
    with pytest.raises(TypeError):
        TTestTwoGroups(y="x")
    tt = TTestOneGroup(y="x")
    with pytest.raises(AttributeError):
        tt.alpha = 0.1
    e = est()
    e.est = 3.0  # TtestEst is mutable
    assert e.est == 3.0


def test_from_param_moves_domain_into_group():
    p = ParamEst(y="y", est=1.0, se=0.1, cv=0.1, lci=0.8, uci=1.2, by="region", by_level="A", y_level=None, deff=1.3)
    e = TtestEst.from_param(p)
    assert (e.by, e.by_level, e.group, e.group_level) == (None, None, "region", "A")
    assert (e.y, e.est, e.se, e.cv, e.lci, e.uci) == ("y", 1.0, 0.1, 0.1, 0.8, 1.2)


def test_encoding_is_tagged_and_roundtrips():
    two = TTestTwoGroups(
        y="income",
        groups=GroupLevels("sex", ("F", "M")),
        estimates=[est("sex", "F")],
        stats=TwoVarianceStats(STATS, STATS),
    )
    enc = msgspec.to_builtins(two)
    assert list(enc) == ["kind", "y", "paired", "groups", "estimates", "stats", "alpha"]
    assert enc["kind"] == "two"
    res = TTestResults((TTestOneGroup(y="a", estimates=[est()], stats=STATS), two))
    back = msgspec.json.decode(msgspec.json.encode(res), type=TTestResults)
    assert [type(x) for x in back] == [TTestOneGroup, TTestTwoGroups]
    assert back == res


# --------------------------------------------------------------------------- #
# Conversions
# --------------------------------------------------------------------------- #

EST_KEYS = ["y", "y_level", "group", "group_level", "by", "by_level", "est", "se", "cv", "lci", "uci"]


def test_records_keys_and_meta():
    one = TTestOneGroup(y="income", mean_h0=3, estimates=[est("region", "A")], stats=STATS)
    two = TTestTwoGroups(y="income", paired=True, groups=GroupLevels("sex", ("F", "M")), estimates=[est("sex", "F")])
    [r1] = ttest_to_records(one)
    assert list(r1) == EST_KEYS + ["kind", "alpha", "mean_h0"]
    assert (r1["group"], r1["group_level"], r1["by"], r1["kind"], r1["mean_h0"]) == ("region", "A", None, "one", 3)
    [r2] = ttest_to_records(two)
    assert list(r2) == EST_KEYS + ["kind", "alpha", "paired", "group_var"]
    assert (r2["kind"], r2["paired"], r2["group_var"]) == ("two", True, "sex")
    for tt in (one, two):
        assert list(ttest_to_records(tt, include_meta=False)[0]) == EST_KEYS
    assert ttest_to_records(TTestOneGroup(y="x")) == []


def test_polars_frame():
    one = TTestOneGroup(y="income", estimates=[est("r", "A"), est("r", "B", e=2.0)], stats=STATS)
    df = ttest_to_polars(one)
    assert df.shape == (2, 14)
    assert df.columns == EST_KEYS + ["kind", "alpha", "mean_h0"]
    assert df["est"].to_list() == [1.0, 2.0]
    assert ttest_to_polars(TTestOneGroup(y="x")).shape == (0, 0)


def test_markdown():
    two = TTestTwoGroups(
        y="income",
        groups=GroupLevels("sex", ("F", "M")),
        estimates=[est("sex", "M", e=2.0), est("sex", "F", e=1.23455)],
        stats=TwoVarianceStats(STATS, STATS),
    )
    md = ttest_to_markdown(two, dec=2)
    lines = md.split("\n")
    assert lines[0] == "| Group | Level | y_level | Estimate | Std Err | CV | Lower | Upper |"
    assert lines[1] == "| --- | --- | --- | --- | --- | --- | --- | --- |"
    assert lines[2] == "| sex | F |  | 1.23 | 0.50 | 0.10 | 0.00 | 2.00 |"
    assert lines[3].startswith("| sex | M |  | 2.00 |")
    assert lines[4] == ""
    assert lines[5] == (
        "equal-var: t=2.5000, df=29.0000, p(two-sided)=0.0200 | unequal-var: t=2.5000, df=29.0000, p(two-sided)=0.0200"
    )
    assert not md.endswith("\n")
    empty = ttest_to_markdown(TTestOneGroup(y="x"))
    assert empty.split("\n") == lines[:2]
    assert ttest_to_markdown(TTestOneGroup(y="x", stats=STATS)).split("\n")[2:] == [
        "",
        "t=2.5000, df=29.0000, p(two-sided)=0.0200, p(<)=0.9900, p(>)=0.0100",
    ]
