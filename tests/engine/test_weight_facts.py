"""The weight facts a sample finds once, and each domain's PSUs of weight as the kernel counts them."""

from __future__ import annotations

import math
import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, _native
from orvan.core.design_index import sample_kernel_design
from orvan.core.sample_caches import design_cache, float_weights
from orvan.engine.estimation.design_df import design_df, weighted_rows
from orvan.engine.estimation.weight_facts import WeightFacts, facts_of


def test_facts_count_rows_of_weight_0_and_negative_and_describe_their_array_only():
    w = np.array([0.0, -1.5, 2.0, -0.0, np.nan, 3.0])
    facts = WeightFacts(w)
    assert (facts.zero, facts.negative, facts.any_zero) == (2, 1, True)
    np.testing.assert_array_equal(facts.carries(), w != 0.0)
    assert facts.describes(facts.w) and not facts.describes(facts.w.copy())
    whole = WeightFacts(np.ones(4))
    assert whole.carries() is None and not whole.any_zero


@pytest.mark.parametrize("kept", [None, np.array([True, False, True, True, False, True])])
def test_rows_of_weight_read_from_facts_as_found_in_the_weights(kept):
    for w in (np.array([1.0, 0.0, 2.0, 3.0, 0.0, 4.0]), np.arange(1.0, 7.0)):
        facts = WeightFacts(w)
        plain = weighted_rows(w, kept)
        read = weighted_rows(facts.w, kept, facts)
        assert (plain is None) == (read is None)
        if plain is not None:
            np.testing.assert_array_equal(read, plain)


def _frame(w: list[float]) -> pl.DataFrame:
    # domain "a" lies in PSUs 1 and 2 of stratum 0 only; PSU 1 holds a row of
    # weight 1 and one of weight -1 in it
    return pl.DataFrame(
        {
            "st": [0, 0, 0, 0, 1, 1, 1, 1],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": w,
            "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
            "d": ["a", "a", "a", "b", "b", "b", "b", "b"],
        }
    )


def test_the_sample_reads_its_weights_through_facts_found_once():
    sample = Sample(_frame([1.0, 0.0, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0]), Design(stratum="st", psu="psu", wgt="w"))
    kd = sample_kernel_design(sample)
    facts = kd.weights
    assert facts is not None and (facts.zero, facts.negative) == (1, 0)
    w = float_weights(design_cache(sample))
    assert facts_of(kd.taylor(), w) is facts
    assert design_df(kd.taylor(), w) == design_df(kd.taylor(), w.copy())
    assert sample_kernel_design(sample).weights is facts


def test_a_domain_whose_weights_cancel_in_a_psu_still_counts_that_psu():
    """The kernel's count reads the PSUs' weight totals; with weights of both
    signs the rows are counted instead, so a PSU whose weights add to 0 in
    a domain still holds weight there."""
    frame = _frame([1.0, -1.0, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # negative weights are said
        sample = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
        est = sample.estimation.mean("y", by="d")
    kd = sample_kernel_design(sample)
    codes = np.array([0, 0, 0, 1, 1, 1, 1, 1], dtype=np.int32)
    w = frame["w"].to_numpy()
    counted = _native.taylor_domain(
        "mean", w, y=frame["y"].to_numpy(), domain=codes, n_domains=2, want_z=True, **kd.taylor().kernel_args()
    )
    assert counted.domain_units.tolist() == [1, 2]  # the cell totals: PSU 1 of "a" adds to 0
    assert _native.units_of_weight(kd.unit, w, domain=codes, n_domains=2).tolist() == [2, 2]
    assert all(math.isfinite(p.lci) and math.isfinite(p.uci) for p in est.estimates)


@pytest.mark.parametrize(
    "design",
    [Design(stratum="st", psu="psu", wgt="w"), Design(stratum="st", wgt="w"), Design(wgt="w")],
    ids=["clustered", "strata", "weights"],
)
def test_a_domain_of_weight_in_one_psu_has_no_limits_on_every_road(design):
    # domain "a": its only row of weight is row 0 (rows 1 and 2 weigh 0)
    frame = _frame([1.0, 0.0, 0.0, 2.0, 1.0, 1.0, 1.0, 1.0])
    sample = Sample(frame, design)
    with pytest.warns(RuntimeWarning, match="one PSU"):
        est = sample.estimation.mean("y", by="d")
    a, b = est.estimates
    assert math.isnan(a.lci) and math.isnan(a.uci)
    assert math.isfinite(b.lci) and math.isfinite(b.uci)
