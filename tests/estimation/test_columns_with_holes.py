"""Requests that leave out the rows of missing values read the columns where
they lie: the rows kept read off the columns' validity (chunked, sliced,
of any type), the float values without a filled copy, the domain and
category codes of the whole sample, and each number is that of the same
domain request written over complete columns."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.engine.estimation.frame_columns import float_column, rows_with_values

N = 600


def _frame(seed: int = 5) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    holes = rng.random(N) < 0.15
    by_holes = rng.random(N) < 0.05
    y = rng.normal(10.0, 3.0, N)
    return pl.DataFrame(
        {
            "st": np.repeat(np.arange(6), N // 6),
            "psu": np.tile(np.arange(10), N // 10),
            "w": rng.uniform(1.0, 3.0, N),
            "x": rng.uniform(1.0, 2.0, N),
            "y": pl.Series(y).set(pl.Series(holes), None),
            "y0": np.where(holes, 0.0, y),
            "c": pl.Series(rng.choice(["a", "b", "c"], N)).set(pl.Series(holes), None),
            "d": pl.Series(rng.integers(3, 7, N)).set(pl.Series(by_holes), None),
            "e": rng.integers(0, 2, N),
        }
    )


DESIGNS = {
    "clustered": Design(stratum="st", psu="psu", wgt="w"),
    "strata": Design(stratum="st", wgt="w"),
    "weights": Design(wgt="w"),
}


def _pairs(est: Any) -> dict[tuple[Any, Any], tuple[float, float]]:
    return {(p.by_level, p.y_level): (p.est, p.se) for p in est.estimates}


def _same(got: tuple[float, float], want: tuple[float, float]) -> None:
    assert got == pytest.approx(want, rel=1e-9, abs=1e-12)


def _domain_columns(frame: pl.DataFrame, read: list[str]) -> pl.DataFrame:
    """Complete columns whose ratios and totals over the whole sample are the
    domain estimates of the rows kept (those with a value in every column of
    ``read``): per domain level v, the indicator ``k_v`` of its rows kept and
    ``y_v``, ``x_v``, ``c<level>_v`` the values (category indicators) there."""
    kept = pl.all_horizontal([pl.col(c).is_not_null() for c in read])
    out = frame.with_columns(k_all=kept.cast(pl.Float64), y_all=pl.col("y").fill_null(0.0) * kept)
    out = out.with_columns(
        **{f"c{c}_all": ((pl.col("c") == c).fill_null(False) & kept).cast(pl.Float64) for c in "abc"}
    )
    for v in range(3, 7):
        at = kept & (pl.col("d") == v).fill_null(False)
        out = out.with_columns(
            **{
                f"k_{v}": at.cast(pl.Float64),
                f"y_{v}": pl.when(at).then(pl.col("y")).otherwise(0.0),
                f"x_{v}": pl.when(at).then(pl.col("x")).otherwise(0.0),
                **{f"c{c}_{v}": (at & (pl.col("c") == c).fill_null(False)).cast(pl.Float64) for c in "abc"},
            }
        )
    return out


def _one(est: Any) -> tuple[float, float]:
    (p,) = est.estimates
    return p.est, p.se


# ---------------------------------------------------------------- the rows kept


def _layouts() -> dict[str, pl.DataFrame]:
    a = pl.DataFrame({"f": [1.0, None, float("nan"), 4.0], "i": [1, None, 3, 4], "s": ["a", "b", None, "d"]})
    b = pl.DataFrame({"f": [None, 6.0, 7.0], "i": [5, 6, None], "s": [None, "x", "y"]})
    both = pl.concat([a, b], rechunk=False)
    return {
        "one part": both.rechunk(),
        "chunked": both,
        "sliced": both.slice(1, 5),
        "chunked slice": both.slice(2, 4),
        "float32": both.with_columns(pl.col("f").cast(pl.Float32)),
        "categorical": both.with_columns(pl.col("s").cast(pl.Categorical)),
        "enum": both.with_columns(pl.col("s").cast(pl.Enum(["a", "b", "d", "x", "y"]))),
        "all null": both.with_columns(pl.lit(None).alias("i"), pl.lit(None, dtype=pl.Float64).alias("f")),
    }


@pytest.mark.parametrize("layout", list(_layouts()))
@pytest.mark.parametrize("nan", [(), ("f",)])
def test_the_rows_kept_are_those_polars_finds(layout, nan):
    frame = _layouts()[layout]
    for cols in (["f"], ["i"], ["s"], ["f", "i", "s"]):
        exprs = [pl.col(c).is_not_null() for c in cols] + [pl.col(c).is_not_nan() for c in nan if c in cols]
        want = frame.select(pl.all_horizontal(exprs).fill_null(False)).to_series().to_list()
        got = rows_with_values(frame, cols, [c for c in nan if c in cols])
        assert got.dtype == np.bool_ and got.tolist() == want, (layout, cols)


@pytest.mark.parametrize("layout", ["one part", "chunked", "sliced", "chunked slice", "float32"])
def test_float_values_read_with_their_holes_hold_each_value_in_its_row(layout):
    s = _layouts()[layout].get_column("f")
    got = float_column(s.to_frame(), "f", "value", check_nan=False, nulls=True)
    want = s.cast(pl.Float64).to_numpy()
    valid = s.is_not_null().to_numpy()
    assert got.shape == (s.len(),)
    np.testing.assert_array_equal(got[valid], want[valid])


# ---------------------------------------------------------------- the requests


@pytest.mark.parametrize("design", list(DESIGNS))
def test_requests_leaving_rows_out_are_their_domain_estimates(design):
    frame = _frame()
    ns = Sample(frame, DESIGNS[design]).estimation
    by_y = Sample(_domain_columns(frame, ["y", "d"]), DESIGNS[design]).estimation
    by_yx = Sample(_domain_columns(frame, ["y", "x", "d"]), DESIGNS[design]).estimation
    by_c = Sample(_domain_columns(frame, ["c", "d"]), DESIGNS[design]).estimation
    mean = _pairs(ns.mean("y", by="d", drop_nulls=True))
    ratio = _pairs(ns.ratio("y", "x", by="d", drop_nulls=True))
    prop = _pairs(ns.prop("c", by="d", drop_nulls=True))
    counts = _pairs(ns.total("c", by="d", as_factor=True, drop_nulls=True))
    assert sorted({level for level, _ in mean}) == [(v,) for v in range(3, 7)]
    for v in range(3, 7):
        _same(mean[(v,), None], _one(by_y.ratio(f"y_{v}", f"k_{v}")))
        _same(ratio[(v,), None], _one(by_yx.ratio(f"y_{v}", f"x_{v}")))
        for c in "abc":
            _same(prop[(v,), c], _one(by_c.ratio(f"c{c}_{v}", f"k_{v}")))
            _same(counts[(v,), c], _one(by_c.total(f"c{c}_{v}")))
    whole = Sample(_domain_columns(frame, ["y"]), DESIGNS[design]).estimation
    _same(_one(ns.total("y", drop_nulls=True)), _one(whole.total("y_all")))
    _same(_one(ns.mean("y", drop_nulls=True)), _one(whole.ratio("y_all", "k_all")))


def test_levels_without_a_row_kept_are_those_of_the_rows_kept():
    # domain 6 loses every value of y; category "z" lies only in rows without a domain
    frame = _frame().with_columns(
        y=pl.when(pl.col("d") == 6).then(None).otherwise(pl.col("y")),
        c=pl.when(pl.col("d").is_null() & (pl.col("psu") == 3)).then(pl.lit("z")).otherwise(pl.col("c")),
    )
    ns = Sample(frame, DESIGNS["clustered"]).estimation
    by_y = Sample(_domain_columns(frame, ["y", "d"]), DESIGNS["clustered"]).estimation
    with pytest.warns(UserWarning, match="6"):
        mean = ns.mean("y", by="d", drop_nulls=True)
    got = _pairs(mean)
    assert list(got) == [((v,), None) for v in range(3, 7)]
    assert all(math.isnan(u) for u in got[(6,), None])
    for v in range(3, 6):
        _same(got[(v,), None], _one(by_y.ratio(f"y_{v}", f"k_{v}")))
    prop = ns.prop("c", by="d", drop_nulls=True)
    assert {p.y_level for p in prop.estimates} == {"a", "b", "c"}
    # the whole column's categories where every one keeps a row
    assert {p.y_level for p in ns.prop("c", drop_nulls=True).estimates} == {"a", "b", "c", "z"}


def test_domains_of_two_columns_with_missing_labels():
    frame = _frame().with_columns(e=pl.when(pl.col("psu") == 2).then(None).otherwise(pl.col("e")))
    ns = Sample(frame, DESIGNS["strata"]).estimation
    got = _pairs(ns.mean("y", by=["d", "e"], drop_nulls=True))
    assert sorted(got) == [((v, e), None) for v in range(3, 7) for e in (0, 1)]
    for v in range(3, 7):
        for e in (0, 1):
            at = frame.with_columns(d=pl.when(pl.col("e") == e).then(pl.col("d")).otherwise(None))
            ref = Sample(_domain_columns(at, ["y", "d", "e"]), DESIGNS["strata"]).estimation
            _same(got[(v, e), None], _one(ref.ratio(f"y_{v}", f"k_{v}")))


def test_infinities_are_refused_in_rows_kept_and_not_read_in_rows_left_out():
    frame = _frame()
    inf = float("inf")
    left_out = frame.with_columns(y=pl.when(pl.col("d").is_null()).then(inf).otherwise(pl.col("y")))
    ns = Sample(left_out, DESIGNS["clustered"]).estimation
    want = Sample(frame, DESIGNS["clustered"]).estimation.mean("y", by="d", drop_nulls=True)
    assert _pairs(ns.mean("y", by="d", drop_nulls=True)) == _pairs(want)
    kept = frame.with_columns(y=pl.when(pl.col("psu") == 4).then(inf).otherwise(pl.col("y")))
    for call in (
        lambda s: s.mean("y", by="d", drop_nulls=True),
        lambda s: s.total("y", drop_nulls=True),
        lambda s: s.ratio("x", "y", drop_nulls=True),
    ):
        with pytest.raises(ValueError, match="'y' holds infinite values"):
            call(Sample(kept, DESIGNS["clustered"]).estimation)


def test_nan_values_are_left_out_as_nulls_are():
    frame = _frame()
    nan = frame.with_columns(y=pl.when(pl.col("y").is_null()).then(float("nan")).otherwise(pl.col("y")))
    for call in (lambda s: s.mean("y", by="d", drop_nulls=True), lambda s: s.ratio("x", "y", drop_nulls=True)):
        got = call(Sample(nan, DESIGNS["strata"]).estimation)
        assert _pairs(got) == _pairs(call(Sample(frame, DESIGNS["strata"]).estimation))


@pytest.mark.parametrize("dtype", [pl.Float32, pl.Int64, pl.Int32])
def test_values_of_other_types_with_holes(dtype):
    frame = _frame().with_columns(y=pl.col("y").round(0).cast(dtype))
    ns = Sample(frame, DESIGNS["strata"]).estimation
    whole = Sample(_domain_columns(frame, ["y"]), DESIGNS["strata"]).estimation
    _same(_one(ns.mean("y", drop_nulls=True)), _one(whole.ratio("y_all", "k_all")))
    _same(_one(ns.total("y", drop_nulls=True)), _one(whole.total("y_all")))


def test_chunked_and_sliced_frames_give_the_same_numbers():
    frame = _frame()
    wide = pl.concat([frame.slice(500, 100), frame, frame.slice(0, 50)], rechunk=False)
    frames = [
        pl.concat([frame.slice(0, 250), frame.slice(250, 350)], rechunk=False),
        wide.slice(60, N),  # across parts, from an offset
        wide.rechunk().slice(37, N),  # one part, from an offset
    ]
    requests = [
        lambda s: s.mean("y", by="d", drop_nulls=True),
        lambda s: s.ratio("y", "x", drop_nulls=True),
        lambda s: s.prop("c", by="d", drop_nulls=True),
    ]
    for other in frames:
        fresh = pl.DataFrame(other.to_dict(as_series=False), schema=other.schema)
        for call in requests:
            want = _pairs(call(Sample(fresh, DESIGNS["clustered"]).estimation))
            assert _pairs(call(Sample(other, DESIGNS["clustered"]).estimation)) == want


def test_a_column_of_nulls_alone_leaves_no_rows():
    frame = _frame().with_columns(y=pl.lit(None, dtype=pl.Float64), c=pl.lit(None, dtype=pl.String))
    ns = Sample(frame, DESIGNS["weights"]).estimation
    for call in (lambda: ns.mean("y", drop_nulls=True), lambda: ns.prop("c", by="d", drop_nulls=True)):
        with pytest.raises(ValueError, match="No rows to estimate from"):
            call()
