"""Requests that cannot be met refuse before any work, naming the argument; doubtful ones warn and go on."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

import orvan.utils.checks
from orvan import Design, Sample
from orvan.errors import MethodError


def _survey() -> Sample:
    frame = pl.DataFrame(
        {
            "region": ["Coast", "Hill"] * 10,
            "psu": [i // 2 for i in range(20)],
            "y": [float(i) for i in range(20)],
            "w": [1.0 + (i % 3) for i in range(20)],
        }
    )
    return Sample(frame, Design(stratum="region", psu="psu", wgt="w"))


@pytest.fixture
def little_memory(monkeypatch):
    """A system that has 1 GiB left."""
    monkeypatch.setattr(orvan.utils.checks, "available_memory", lambda: 2**30)


@pytest.mark.parametrize(
    "call, exc, shown",
    [
        (
            lambda s: s.weighting.rake(factors={"region": {"Coast": 1e-320, "Hill": 1.0}}),
            ValueError,
            "below the smallest normal number",
        ),
        (
            lambda s: s.weighting.rake(factors={"region": {"Coast": float("nan"), "Hill": 1.0}}),
            ValueError,
            "'Coast' must be a finite number of 0 or more; got nan",
        ),
        (
            lambda s: s.weighting.create_bs_wgts(10**7),
            ValueError,
            "n_reps=10000000 asks for 10000000 replicate weights for each of 20 rows",
        ),
        (
            lambda s: s.estimation.total("y", fay_coef=1.5),
            MethodError,
            "fay_coef must be a number from 0 up to, not including, 1; got 1.5",
        ),
        (lambda s: s.estimation.mean("y", fay_coef=float("nan")), MethodError, "got nan"),
        (lambda s: s.estimation.ratio("y", "w", fay_coef=-0.5), MethodError, "got -0.5"),
        (
            lambda s: s.estimation.prop("region", fay_coef="0.5"),
            MethodError,
            "fay_coef must be a number; got the text '0.5'",
        ),
    ],
)
def test_requests_that_cannot_be_met_are_refused_first(little_memory, call, exc, shown):
    s = _survey()
    before = s.data.clone()
    with pytest.raises(exc) as info:
        call(s)
    assert shown in str(info.value)
    assert s.data.equals(before)  # nothing done


def test_what_the_memory_allows_still_runs(little_memory):
    s = _survey()
    assert s.clone().weighting.create_bs_wgts(50, rstate=1).data.width == s.data.width + 50
    assert (
        s.clone().sampling.srs(1_000, wr=True, rstate=1).data["orvan_number_of_hits"].sum() == 2_000
    )  # 1 000 in each stratum


def _normalized_by_region(s: Sample) -> Sample:
    s = Sample(
        s.data.drop("orvan_row_index").with_columns(
            w=pl.when(pl.col("region") == "Hill").then(0.0).otherwise(pl.col("w"))
        ),
        Design(wgt="w"),
    )
    return s.weighting.normalize(by="region")


@pytest.mark.parametrize(
    "call, shown, check",
    [
        (
            lambda s: s.estimation.total("y", fay_coef=0.5),
            "a Fay coefficient applies to BRR replicate variances only; the Taylor variance",
            lambda out, s: out.estimates[0].se == s.estimation.total("y").estimates[0].se,
        ),
        (
            _normalized_by_region,
            "the domain(s) 'Hill' are all 0",
            lambda out, s: (
                out.data.group_by("region")
                .agg(pl.col("orvan_normalized_w").sum())
                .sort("region")["orvan_normalized_w"]
                .to_list()
                == [10.0, 0.0]
            ),
        ),
        (
            lambda s: s.sampling.srs({"Coast": 5}, by="region", rstate=1),
            "n gives no count for 'Hill': no row is drawn there",
            lambda out, s: out.data["region"].to_list() == ["Coast"] * 5,
        ),
        (
            lambda s: s.wrangling.top_code({"w": 2.0}, replace=True),
            "'w' is the design's weight, now coded in place",
            lambda out, s: out.data["w"].max() == 2.0,
        ),
        (
            lambda s: s.wrangling.bottom_and_top_code({"w": (1.5, 2.0)}, replace=True),
            "'w' is the design's weight",
            lambda out, s: out.data["w"].min() == 1.5,
        ),
    ],
)
def test_doubtful_requests_warn_and_go_on(call, shown, check):
    with pytest.warns(UserWarning) as caught:
        out = call(_survey())
    assert any(shown in str(w.message) for w in caught), [str(w.message) for w in caught]
    assert check(out, _survey())


def test_zero_counts_given_and_new_columns_do_not_warn():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = _survey().sampling.srs({"Coast": 5, "Hill": 0}, by="region", rstate=1)
        _survey().wrangling.top_code({"w": 2.0})
        _survey().estimation.total("y", fay_coef=0.0)
    assert s.data.height == 5 and np.all(s.data["region"].to_numpy() == "Coast")
