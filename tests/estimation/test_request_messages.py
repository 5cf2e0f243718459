"""What a request says when it cannot do what was asked, and what the design messages promise."""

from __future__ import annotations

import warnings

import polars as pl
import pytest

from orvan import Design, RepWeights, Sample
from orvan.core.enumerations import EstMethod

_REQUESTS = {
    "mean": lambda ns, **k: ns.mean("y", **k),
    "total": lambda ns, **k: ns.total("y", **k),
    "prop": lambda ns, **k: ns.prop("c", **k),
    "ratio": lambda ns, **k: ns.ratio("y", "x", **k),
}


def _replicate_sample(design: dict | None = None) -> Sample:
    frame = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.0],
            "x": [1.0, 1.5, 2.0, 1.0],
            "c": ["a", "b", "a", "a"],
            "w": [1.0, 2.0, 1.0, 3.0],
            "r1": [2.0, 0.0, 2.0, 0.0],
            "r2": [0.0, 2.0, 0.0, 2.0],
            "p": [1, 1, 2, 2],
            "s": ["a", "a", "a", "a"],
        }
    )
    rep = RepWeights(EstMethod.BRR, prefix="r", n_reps=2)
    return Sample(frame, Design(wgt="w", rep_wgts=rep, **(design or {})))


@pytest.mark.parametrize("name", list(_REQUESTS))
def test_deff_on_a_replicate_design_warns_once(name):
    ns = _replicate_sample().estimation
    with pytest.warns(UserWarning, match="replicate designs give no design effect") as record:
        est = _REQUESTS[name](ns, deff=True)
    assert len(record) == 1 and f"Estimation.{name}" in str(record[0].message)
    assert all(e.deff is None for e in est.estimates)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _REQUESTS[name](ns)  # no deff asked: no word
        taylor = _REQUESTS[name](ns, deff=True, method=EstMethod.TAYLOR)
    assert all(e.deff is not None for e in taylor.estimates)


# Without PSUs or strata the Taylor road would take the rows as independent
# units: the advice never points there.
@pytest.mark.parametrize(
    ("design", "advice"),
    [
        ({}, "A design effect needs the design's PSUs and strata, which this sample does not name"),
        ({"psu": "p"}, "Ask with method=EstMethod.TAYLOR for design effects."),
        ({"stratum": "s", "psu": "p"}, "Ask with method=EstMethod.TAYLOR for design effects."),
    ],
    ids=["rows only", "PSUs", "strata and PSUs"],
)
def test_deff_advice_names_a_road_that_reads_the_design(design, advice):
    with pytest.warns(UserWarning, match="replicate designs give no design effect") as record:
        _replicate_sample(design).estimation.mean("y", deff=True)
    (message,) = [str(w.message) for w in record]
    assert advice in message
    assert ("EstMethod.TAYLOR" in message) == bool(design)


@pytest.mark.parametrize("size", [0.1, 0.5])
def test_population_size_below_one_asks_for_counts(size):
    frame = pl.DataFrame({"st": ["a", "a", "b", "b"], "y": [1.0, 2.0, 3.0, 4.0], "f": [size] * 4})
    with pytest.raises(ValueError, match="below 1: pop_size holds population counts"):
        Sample(frame, Design(stratum="st", pop_size="f"))
    # a count smaller than the sample keeps its own message
    with pytest.raises(ValueError, match="smaller than the number of sampled PSUs"):
        Sample(frame.with_columns(pl.lit(1.0).alias("f")), Design(stratum="st", pop_size="f"))


@pytest.mark.design_warnings
def test_unrepaired_single_psu_stratum_lets_its_rows_act_as_psus():
    frame = pl.DataFrame(
        {
            "st": ["A"] * 4 + ["B"] * 3 + ["C"],
            "psu": [1, 1, 2, 2, 3, 3, 3, 4],
            "w": [1.0, 2.0, 1.0, 3.0, 2.0, 1.0, 2.0, 1.0],
            "y": [1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 9.0, 2.0],
        }
    )
    s = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    (record,) = s.warnings.list(code="STRATUM_WITH_ONE_PSU")
    assert "estimation lets their rows act as PSUs" in record.detail
    # rows as PSUs: the certainty repair's variance, and a stratum's own PSU ids
    # made of its rows give it too; the df count the one PSU
    rows_as_psus = Sample(
        frame.with_columns(pl.Series("psu", [1, 1, 2, 2, 30, 31, 32, 4])), Design(stratum="st", psu="psu", wgt="w")
    )
    est = s.estimation.mean("y")
    for other in (s.singleton.certainty(), rows_as_psus):
        assert est.estimates[0].se == pytest.approx(other.estimation.mean("y").estimates[0].se, rel=1e-12)
    assert est.degrees_freedom == 4 - 3
