"""An undefined standard error gives undefined limits, on the logit scale as on the plain one."""

from __future__ import annotations

import math

import polars as pl
import pytest

from orvan import Design, RepWeights, Sample
from orvan.core.enumerations import EstMethod
from orvan.engine.estimation.intervals import confidence_limits


def _sample() -> Sample:
    # the rows of domain d2 have no weight in replicate r2: its replicate
    # estimates, and so its variances, are undefined
    frame = pl.DataFrame(
        {
            "c": ["x", "y", "x", "y", "x", "y"],
            "d": ["d1", "d1", "d1", "d1", "d2", "d2"],
            "g": ["u", "u", "v", "v", "u", "v"],
            "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
            "w": [1.0] * 6,
            "r1": [2.0, 0.0, 2.0, 0.0, 2.0, 2.0],
            "r2": [0.0, 2.0, 0.0, 2.0, 0.0, 0.0],
        }
    )
    return Sample(frame, Design(wgt="w", rep_wgts=RepWeights(EstMethod.BRR, prefix="r", n_reps=2)))


@pytest.mark.parametrize(
    "request_",
    [
        lambda ns: ns.prop("c", by="d"),
        lambda ns: ns.mean("c_num", by="d"),
        lambda ns: ns.mean("y", by="d", as_factor=False),
    ],
    ids=["prop", "mean_of_share", "mean"],
)
def test_domain_without_replicate_weight_has_undefined_limits(request_):
    s = _sample()
    s = Sample(s.data.with_columns((pl.col("c") == "x").cast(pl.Float64).alias("c_num")), s.design)
    with pytest.warns(UserWarning, match=r"no replicate variance: in replicate\(s\) r2 .*d='d2'") as record:
        rows = request_(s.estimation).estimates
    assert "d='d1'" not in str(record[0].message)
    d2 = [e for e in rows if e.by_level == ("d2",)]
    assert d2 and all(math.isfinite(e.est) and math.isnan(e.se) for e in d2)
    assert all(math.isnan(e.lci) and math.isnan(e.uci) for e in d2)
    d1 = [e for e in rows if e.by_level == ("d1",)]
    assert all(e.lci < e.est < e.uci for e in d1)


@pytest.mark.parametrize(
    "est, se, logit, want",
    [
        (0.5, math.nan, True, (math.nan, math.nan)),
        (0.0, math.nan, True, (math.nan, math.nan)),
        (1.0, math.nan, True, (math.nan, math.nan)),
        (0.5, math.nan, False, (math.nan, math.nan)),
        (math.nan, 0.1, True, (math.nan, math.nan)),
        # a known precision keeps its limits
        (0.5, 0.0, True, (0.5, 0.5)),
        (0.0, 0.1, True, (0.0, 0.0)),
        (1.0, 0.0, True, (1.0, 1.0)),
    ],
)
def test_confidence_limits(est, se, logit, want):
    got = confidence_limits(est, se, 2.0, logit=logit)
    assert [math.isnan(g) for g in got] == [math.isnan(w) for w in want]
    assert [g for g in got if not math.isnan(g)] == [w for w in want if not math.isnan(w)]


def _no_rows_in_r2() -> Sample:
    # replicate r2 weighs only the rows whose values are missing: once they are
    # left out it weighs no row at all
    frame = pl.DataFrame(
        {
            "y": [None, None, 1.0, 2.0, 3.0, 4.0],
            "c": [None, None, "x", "y", "x", "y"],
            "g": ["u", "v", "u", "v", "u", "v"],
            "w": [1.0] * 6,
            "r1": [0.0, 0.0, 2.0, 2.0, 2.0, 2.0],
            "r2": [3.0, 3.0, 0.0, 0.0, 0.0, 0.0],
        }
    )
    return Sample(frame, Design(wgt="w", rep_wgts=RepWeights(EstMethod.BOOTSTRAP, prefix="r", n_reps=2)))


# Every door names the estimates (or domains) whose replicate variance is NaN
# because a replicate weighs none of their rows, and only those.
@pytest.mark.parametrize(
    ("make", "request_", "names"),
    [
        (_sample, lambda s: s.estimation.mean("y", by="d"), ["mean of 'y' in d='d2'"]),
        (_sample, lambda s: s.estimation.ratio("y", "w", by="d"), ["ratio of 'y' to 'w' in d='d2'"]),
        (_sample, lambda s: s.estimation.mean("c", by="d", as_factor=True), ["'c'='x' in d='d2'", "'c'='y' in d='d2'"]),
        (_sample, lambda s: s.categorical.ttest("y", by="d"), ["d='d2' (a replicate weighs none of its rows"]),
        (_sample, lambda s: s.categorical.ttest("y", group="g", by="d"), ["d='d2' (a replicate weighs none"]),
        (_no_rows_in_r2, lambda s: s.estimation.mean("y", drop_nulls=True), ["r2 ", "mean of 'y'"]),
        (_no_rows_in_r2, lambda s: s.estimation.median("y", drop_nulls=True), ["r2 ", "median of 'y'"]),
        (_no_rows_in_r2, lambda s: s.categorical.tabulate("c", "g", drop_nulls=True), ["cell of 'c'='x' in g='u'"]),
        (_no_rows_in_r2, lambda s: s.categorical.ttest("y", drop_nulls=True), ["r2 ", "mean of 'y'"]),
        (_no_rows_in_r2, lambda s: s.categorical.ttest("y", group="g", drop_nulls=True), ["mean of 'y' in g='v'"]),
    ],
    ids=[
        "mean by",
        "ratio by",
        "shares by",
        "ttest by",
        "ttest two groups by",
        "mean",
        "median",
        "table",
        "ttest",
        "ttest two groups",
    ],
)
def test_every_door_names_the_estimates_a_replicate_leaves_without_variance(make, request_, names):
    s = make()
    with pytest.warns(Warning) as record:
        result = request_(s)
    messages = [str(w.message) for w in record]
    assert len(messages) == 1, messages
    assert all(name in messages[0] for name in names), messages[0]
    assert "d='d1'" not in messages[0]
    assert result is not None
