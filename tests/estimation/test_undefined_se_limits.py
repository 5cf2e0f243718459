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
    rows = request_(s.estimation).estimates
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
