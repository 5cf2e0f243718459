"""Every road of a request reads its columns alike: the same refusals, in the
same words, naming the first column at fault in reading order (weights,
values, denominators)."""

from __future__ import annotations

import math

import polars as pl
import pytest

import polars_orvan as ps
from orvan import Design, EstMethod, RepWeights, Sample

N = 12


def frame() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "y": [float(i % 5) + 1.0 for i in range(N)],
            "x": [2.0 + (i % 3) for i in range(N)],
            "w": [1.0 + (i % 4) for i in range(N)],
            "st": [i // 6 for i in range(N)],
            "psu": [i // 2 for i in range(N)],
            **{f"rw{k}": [1.0 + ((i + k) % 3) for i in range(N)] for k in range(1, 5)},
        }
    )


TAYLOR = Design(stratum="st", psu="psu", wgt="w")
REPLICATE = Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", 4))
PLUGIN = dict(weight_col="w", strata_col="st", psu_col="psu")
REP_PLUGIN = dict(weight_col="w", rep_weight_cols=["rw1", "rw2", "rw3", "rw4"], method="Jackknife")

# road -> (call of a mean of y, call of a ratio y / x)
ROADS = {
    "namespace": (
        lambda f: Sample(f, TAYLOR).estimation.mean("y"),
        lambda f: Sample(f, TAYLOR).estimation.ratio("y", "x"),
    ),
    "in-process": (
        lambda f: Sample(f, TAYLOR).estimation._taylor_mean("y"),
        lambda f: Sample(f, TAYLOR).estimation._taylor_ratio("y", "x"),
    ),
    "median": (lambda f: Sample(f, TAYLOR).estimation.median("y"), None),
    "replicate": (
        lambda f: Sample(f, REPLICATE).estimation.mean("y"),
        lambda f: Sample(f, REPLICATE).estimation.ratio("y", "x"),
    ),
    "plug-in": (
        lambda f: ps.taylor_mean(f, value_col="y", **PLUGIN),
        lambda f: ps.taylor_ratio(f, numerator_col="y", denominator_col="x", **PLUGIN),
    ),
    "plug-in replicate": (
        lambda f: ps.replicate_mean(f, value_col="y", **REP_PLUGIN),
        lambda f: ps.replicate_ratio(f, numerator_col="y", denominator_col="x", **REP_PLUGIN),
    ),
}


def _set(column: str, row: int, value: float | None):
    return lambda f: f.with_columns(
        pl.when(pl.int_range(pl.len()) == row).then(value).otherwise(pl.col(column)).alias(column)
    )


# fault -> (change of the frame, the request it breaks, error, message)
FAULTS = {
    "missing value column": (lambda f: f.drop("y"), 0, KeyError, r"Missing columns in data: \['y'\]"),
    "null weight": (_set("w", 3, None), 0, ValueError, r"Missing values found in \['w'\]|weight column 'w' has 1 null"),
    "null weight before null value": (
        lambda f: _set("y", 1, None)(_set("w", 3, None)(f)),
        0,
        ValueError,
        r"Missing values found in \['w', 'y'\]|weight column 'w' has 1 null",
    ),
    "infinite weight": (_set("w", 5, math.inf), 0, ValueError, "weight column 'w' holds infinite values"),
    "infinite value": (_set("y", 5, -math.inf), 0, ValueError, "value column 'y' holds infinite values"),
    "infinite denominator": (_set("x", 2, math.inf), 1, ValueError, "denominator column 'x' holds infinite values"),
    "infinite weight before infinite value": (
        lambda f: _set("y", 1, math.inf)(_set("w", 7, math.inf)(f)),
        0,
        ValueError,
        "weight column 'w' holds infinite values",
    ),
}


CASES = [(road, fault) for road in ROADS for fault in FAULTS if ROADS[road][FAULTS[fault][1]] is not None]


@pytest.mark.parametrize(("road", "fault"), CASES)
def test_every_road_refuses_a_bad_column_in_the_same_words(road, fault):
    change, which, error, message = FAULTS[fault]
    with pytest.raises(error, match=message):
        ROADS[road][which](change(frame()))


@pytest.mark.parametrize("road", list(ROADS))
def test_a_clean_frame_is_read_by_every_road(road):
    for call in ROADS[road]:
        if call is not None:
            call(frame())


def test_the_namespace_says_it_can_leave_rows_with_nulls_out():
    f = _set("w", 3, None)(frame())
    with pytest.raises(
        ValueError, match=r"^Missing values found in \['w'\]\. Use drop_nulls=True to ignore\. Rows missing: 'w' 1\.$"
    ):
        Sample(f, TAYLOR).estimation.mean("y")
    kept = Sample(f, TAYLOR).estimation.mean("y", drop_nulls=True).estimates[0].est
    assert kept == pytest.approx(
        Sample(f.filter(pl.int_range(pl.len()) != 3), TAYLOR).estimation.mean("y").estimates[0].est
    )
