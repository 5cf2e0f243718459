"""Building a Sample from messy frames and estimating right after.

Reference numbers come from R's ``survey`` package
(tests/reference/integration_sample_robustness_reference.R).
"""

from __future__ import annotations

import json
import math
import warnings
from pathlib import Path

import polars as pl
import pytest

from orvan.core.constants import ORVAN_ROW_INDEX
from orvan.core.design import Design
from orvan.core.sample import Sample

DESIGN = Design(stratum="st", psu="psu", wgt="w")

_REF = json.loads(
    (Path(__file__).resolve().parents[1] / "reference" / "integration_sample_robustness_reference.json").read_text()
)
# svyby(~y, ~d, des, svymean)
R_MEAN = [tuple(p) for p in _REF["mean_by"]]
# svymean(~c, des)
R_TAB = [tuple(p) for p in _REF["prop"]]


@pytest.fixture
def frame() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "st": ["a", "a", "a", "a", "b", "b", "b", "b"],
            "psu": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2.0, 1.5, 1.0, 2.0, 3.0, 1.0, 2.0],
            "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
            "d": ["x", "y", "x", "y", "x", "y", "x", "y"],
            "c": ["u", "v", "u", "u", "v", "v", "u", "v"],
        }
    )


def _est_se(result) -> list[tuple[float, float]]:
    return list(result.to_polars().select("est", "se").iter_rows())


def _assert_close(got, expected, tol=1e-8):
    assert len(got) == len(expected)
    for (e1, s1), (e2, s2) in zip(got, expected):
        assert e1 == pytest.approx(e2, rel=tol)
        assert s1 == pytest.approx(s2, rel=tol)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda f: f.with_columns(pl.col("st").cast(pl.Categorical)), id="stratum-categorical"),
        pytest.param(lambda f: f.with_columns(pl.col("st").cast(pl.Enum(["a", "b"]))), id="stratum-enum"),
        pytest.param(lambda f: f.with_columns(pl.col("psu").cast(pl.UInt8)), id="psu-uint8"),
        pytest.param(lambda f: f.with_columns(pl.col("psu").cast(pl.Decimal(10, 2))), id="psu-decimal"),
        pytest.param(lambda f: f.with_columns(pl.date(2020, 1, pl.col("psu")).alias("psu")), id="psu-date"),
        pytest.param(lambda f: f.with_columns(pl.col("d").cast(pl.Enum(["x", "y"]))), id="domain-enum"),
        pytest.param(lambda f: f.with_columns(pl.col("w").cast(pl.Float32)), id="weight-float32"),
        # PSU labels 1 and 2 reused in both strata: PSUs are nested in strata
        pytest.param(lambda f: f.with_columns(pl.Series("psu", [1, 1, 2, 2, 1, 1, 2, 2])), id="psu-nested"),
    ],
)
def test_column_types_do_not_change_the_numbers(frame, convert):
    s = Sample(convert(frame), DESIGN)
    _assert_close(_est_se(s.estimation.mean("y", by="d")), R_MEAN)
    _assert_close(_est_se(s.categorical.tabulate("c")), R_TAB)


def test_lazy_frame_is_read_into_an_eager_sample(frame):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no PerformanceWarning from resolving a lazy schema
        s = Sample(frame.lazy(), DESIGN)
        bare = Sample(frame.lazy())
    assert isinstance(s._data, pl.DataFrame) and isinstance(bare._data, pl.DataFrame)
    assert bare._data.columns[0] == ORVAN_ROW_INDEX
    _assert_close(_est_se(s.estimation.mean("y", by="d")), R_MEAN)
    assert bare.estimation.mean("y").to_polars()["est"].item() == pytest.approx(4.5)
    s.set_data(frame.lazy())
    assert isinstance(s._data, pl.DataFrame)


def test_population_size_column_gives_per_stratum_correction(frame):
    # svydesign(..., fpc=~N): N is 5 in stratum a and 20 in stratum b
    f = frame.with_columns(
        pl.when(pl.col("st") == "a").then(5).otherwise(20).cast(pl.UInt16).alias("N"),
        pl.col("st").cast(pl.Categorical),
    )
    s = Sample(f, Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    assert s.fpc == {"a": pytest.approx(0.6), "b": pytest.approx(0.9)}
    _assert_close(_est_se(s.estimation.mean("y", by="d")), [tuple(p) for p in _REF["mean_by_fpc"]])
    # no stratum, constant float size: one factor
    s = Sample(frame.with_columns(pl.lit(20.0).alias("N")), Design(psu="psu", wgt="w", pop_size="N"))
    assert s.fpc == pytest.approx(0.8)
    _assert_close(_est_se(s.estimation.mean("y", by="d")), [tuple(p) for p in _REF["mean_by_fpc_nostrata"]])


def test_domain_with_nulls_is_refused_or_left_out(frame):
    s = Sample(frame.with_columns(pl.Series("d", ["x", None, "x", "y", "x", "y", None, "y"])), DESIGN)
    with pytest.raises(ValueError, match=r"'d' \(2 rows\); pass drop_nulls=True"):
        s.estimation.mean("y", by="d")
    got = _est_se(s.estimation.mean("y", by="d", drop_nulls=True))
    # R (na.rm on the domain) gives these two domains
    _assert_close(got, [tuple(p) for p in _REF["mean_by_null_domain"]])


@pytest.mark.parametrize("drop_nulls", [False, True])
def test_infinite_weight_is_refused_not_turned_into_nan(frame, drop_nulls):
    s = Sample(frame.with_columns(pl.Series("w", [1.0, 2.0, math.inf, 1.0, 2.0, 3.0, 1.0, 2.0])), DESIGN)
    for call in (
        lambda: s.estimation.mean("y", by="d", drop_nulls=drop_nulls),
        lambda: s.estimation.prop("c", by="d", drop_nulls=drop_nulls),
        lambda: s.estimation.total("y", drop_nulls=drop_nulls),
    ):
        with pytest.raises(ValueError, match="weight column 'w' holds infinite values"):
            call()


def test_nan_weight_is_missing(frame):
    s = Sample(frame.with_columns(pl.Series("w", [1.0, 2.0, math.nan, 1.0, 2.0, 3.0, 1.0, 2.0])), DESIGN)
    with pytest.raises(ValueError, match=r"Missing values found in \['w'\]\. Use drop_nulls=True to ignore\."):
        s.estimation.mean("y", by="d")
    kept = _est_se(s.estimation.mean("y", by="d", drop_nulls=True))
    ref = Sample(frame.filter(pl.int_range(pl.len()) != 2), DESIGN)
    _assert_close(kept, _est_se(ref.estimation.mean("y", by="d")), tol=1e-12)


@pytest.mark.parametrize("design", [DESIGN, None], ids=["design", "no-design"])
def test_empty_frame_estimates_fail_clearly(frame, design):
    s = Sample(frame.head(0), design)
    assert s.n_records == 0
    for call in (
        lambda: s.estimation.mean("y"),
        lambda: s.estimation.mean("y", by="d"),
        lambda: s.estimation.prop("c", by="d"),
    ):
        with pytest.raises(ValueError, match="No rows to estimate from"):
            call()


@pytest.mark.design_warnings
def test_all_null_weights_dropped_leave_no_rows(frame):
    s = Sample(frame.with_columns(pl.lit(None, dtype=pl.Float64).alias("w")), DESIGN)
    with pytest.raises(ValueError, match="No rows to estimate from"):
        s.estimation.mean("y", drop_nulls=True)


def test_zero_weight_domain_has_no_estimate_and_no_precision(frame):
    f = frame.with_columns(pl.when(pl.col("d") == "x").then(0.0).otherwise(pl.col("w")).alias("w"))
    s = Sample(f, DESIGN)
    with pytest.warns(UserWarning, match=r"Estimates not defined: .*mean of 'y' in d='x'"):
        (ex, sx), (ey, sy) = _est_se(s.estimation.mean("y", by="d"))
    assert math.isnan(ex) and math.isnan(sx)
    assert (ey, sy) == pytest.approx(R_MEAN[1], rel=1e-8)
    with pytest.warns(UserWarning, match=r"Estimates not defined: .*prop of 'c'=.* in d='x'"):
        props = _est_se(s.estimation.prop("c", by="d"))
    for est, se in props[:2]:
        assert math.isnan(est) and math.isnan(se)


def test_awkward_column_names(frame):
    ren = {"st": "my st.[1]", "psu": "p.s u", "w": "wé ight", "y": "y [kg]", "d": "dom ñ", "c": "cat.1"}
    s = Sample(frame.rename(ren), Design(stratum="my st.[1]", psu="p.s u", wgt="wé ight"))
    _assert_close(_est_se(s.estimation.mean("y [kg]", by="dom ñ")), R_MEAN)
    _assert_close(_est_se(s.categorical.tabulate("cat.1")), R_TAB)


def test_duplicate_row_index_is_refused(frame):
    with pytest.raises(ValueError, match="row_index must be unique"):
        Sample(frame.with_columns(pl.Series(ORVAN_ROW_INDEX, [1, 1, 2, 3, 4, 5, 6, 7])), DESIGN)
    with pytest.raises(ValueError, match="row_index must be unique"):
        Sample(frame.with_columns(pl.Series("id", [1, 1, 2, 3, 4, 5, 6, 7])), DESIGN.update(row_index="id"))
