"""Per-column summaries computed by ``orvan.core.describe_runtime``."""

import datetime as dt
import math
from zoneinfo import ZoneInfo

import polars as pl
import pytest

from orvan.core.describe import (
    DescribeBoolean,
    DescribeContinuous,
    DescribeDatetime,
    DescribeDiscrete,
    DescribeNominal,
    DescribeOrdinal,
    DescribeString,
    Freq,
    Quantile,
)
from orvan.core.describe_runtime import (
    DEFAULT_PERCENTILES,
    _build_freqs,
    _desc_boolean,
    _desc_continuous,
    _desc_datetime,
    _desc_discrete,
    _desc_nominal_or_ordinal,
    _desc_string,
    _resolve_columns,
    run_describe,
)
from orvan.core.enumerations import MeasurementType as MT
from orvan.core.schema import Measurement, Schema

CONT = Measurement(MT.CONTINUOUS)
DISC = Measurement(MT.DISCRETE)
NOM = Measurement(MT.NOMINAL)
BOOL = Measurement(MT.BOOLEAN)
DTM = Measurement(MT.DATETIME)
STR = Measurement(MT.STRING)


def approx(x):
    return pytest.approx(x, rel=1e-12, abs=1e-12)


def levels_of(freqs):
    return [(f.level, f.count, approx(f.prop)) for f in freqs]


def cont(df, col="x", **kw):
    args = dict(weighted=False, weight_col=None, drop_nulls=True, percentiles=DEFAULT_PERCENTILES)
    args.update(kw)
    return _desc_continuous(df, col, CONT, **args)


# ---------------------------------------------------------------------------
# Numeric summaries
# ---------------------------------------------------------------------------


def test_continuous_known_figures():
    r = cont(pl.DataFrame({"x": [4.0, 1.0, 3.0, 2.0]}))
    assert isinstance(r, DescribeContinuous)
    assert (r.name, r.mtype, r.n, r.n_missing, r.weighted, r.drop_nulls) == ("x", MT.CONTINUOUS, 4, 0, False, True)
    assert r.mean == 2.5 and r.sum == 10.0
    assert r.var == approx(5 / 3) and r.std == approx(math.sqrt(5 / 3))
    assert (r.min, r.p25, r.p50, r.p75, r.max) == (1.0, 2.0, 3.0, 3.0, 4.0)
    assert r.percentiles == tuple(
        Quantile(p=p, value=v) for p, v in zip(DEFAULT_PERCENTILES, (1.0, 2.0, 3.0, 3.0, 4.0))
    )


def test_continuous_integer_column_and_nulls():
    df = pl.DataFrame({"x": [None, 7, None]})
    r = cont(df)
    assert (r.n, r.n_missing) == (3, 2)
    assert (r.mean, r.min, r.max, r.p25, r.p50, r.p75, r.sum) == (7.0,) * 7
    assert r.std is None and r.var is None
    assert all(type(v) is float for v in (r.mean, r.min, r.sum))


@pytest.mark.parametrize(
    "df",
    [pl.DataFrame({"x": [None, None]}, schema={"x": pl.Float64}), pl.DataFrame({"x": []}, schema={"x": pl.Int32})],
    ids=["all-null", "no-rows"],
)
def test_continuous_without_values(df):
    r = cont(df, percentiles=(0.1, 0.9))
    assert r.n == df.height and r.n_missing == df.height
    fields = ("mean", "std", "var", "min", "p25", "p50", "p75", "max", "sum")
    assert all(getattr(r, f) is None for f in fields)
    assert r.percentiles == (Quantile(0.1, None), Quantile(0.9, None))


def test_percentile_failures_and_conversions():
    df = pl.DataFrame({"x": [1.0, 2.0, 3.0]})
    r = cont(df, percentiles=[0, 1.5, 1, -0.1])
    assert r.percentiles == (Quantile(0.0, 1.0), Quantile(1.5, None), Quantile(1.0, 3.0), Quantile(-0.1, None))
    assert all(type(q.p) is float for q in r.percentiles)
    with pytest.raises((TypeError, ValueError)):
        cont(df, percentiles=["half"])


# Nearest rank: sorted values numbered 0..n-1, the number nearest q*(n-1),
# halfway cases going up.
@pytest.mark.parametrize(
    "values, q, expected",
    [
        ([10, 20, 30, 40], 0.5, 30),  # 1.5 -> 2: third smallest, not 25
        ([10, 20, 30, 40], 0.25, 20),  # 0.75 -> 1
        ([10, 20, 30, 40], 0.75, 30),  # 2.25 -> 2
        ([10, 20, 30, 40], 0.05, 10),  # 0.15 -> 0
        ([10, 20, 30, 40], 0.95, 40),  # 2.85 -> 3
        ([10, 20, 30], 0.25, 20),  # 0.5 -> 1 (halfway goes up)
        ([10, 20, 30], 0.2, 10),  # 0.4 -> 0
        ([40, 10, 30, 20, 50], 0.5, 30),  # unsorted input
        ([5, 1, 9, 7, 3, 2], 0.1, 2),  # 0.5 -> 1
        ([5, 1, 9, 7, 3, 2], 0.3, 3),  # 1.5 -> 2
        ([5, 1, 9, 7, 3, 2], 0.0, 1),
        ([5, 1, 9, 7, 3, 2], 1.0, 9),
        ([42], 0.37, 42),
    ],
)
def test_nearest_rank_quantile(values, q, expected):
    r = cont(pl.DataFrame({"x": values}), percentiles=(q,))
    assert r.percentiles[0].value == expected


def test_nan_is_a_value_and_sorts_last():
    r = cont(pl.DataFrame({"x": [1.0, float("nan"), 3.0, None]}))
    assert r.n_missing == 1
    assert math.isnan(r.mean) and math.isnan(r.sum) and math.isnan(r.max)
    assert r.min == 1.0 and r.p50 == 3.0
    assert math.isnan(r.percentiles[-1].value)


def test_continuous_weighted_mean_and_total():
    df = pl.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "w": [1.0, 1.0, 1.0, 3.0]})
    r = cont(df, weighted=True, weight_col="w")
    assert r.weighted is True
    assert r.mean == 3.0 and r.sum == 18.0
    unw = cont(df)
    assert (r.std, r.var, r.min, r.p25, r.p50, r.p75, r.max) == (
        unw.std,
        unw.var,
        unw.min,
        unw.p25,
        unw.p50,
        unw.p75,
        unw.max,
    )
    # the requested percentiles are those of the values, as the quartiles are
    assert r.percentiles == unw.percentiles
    assert [q.value for q in r.percentiles] == [1.0, 2.0, 3.0, 3.0, 4.0]


def test_continuous_weights_line_up_with_nulls():
    # weights of rows whose value is null leave the denominator; null weights
    # leave both the total and the denominator
    df = pl.DataFrame({"x": [1.0, None, 3.0, 5.0], "w": [2.0, 100.0, None, 1.0]})
    r = cont(df, weighted=True, weight_col="w")
    assert r.weighted and r.sum == 7.0 and r.mean == approx(7 / 3)


@pytest.mark.parametrize(
    "weights", [[0.0, 0.0, 0.0, 0.0], [1.0, -1.0, 0.0, 0.0], [None] * 4, [float("nan"), 1.0, 1.0, 1.0]]
)
@pytest.mark.parametrize("kind", ["continuous", "nominal", "ordinal", "boolean", "string"])
def test_no_usable_weight_is_not_reported_as_weighted(weights, kind):
    # every kind of summary follows one rule: weights that cannot be applied
    # leave the unweighted figures, and the record says so
    df = pl.DataFrame(
        {"x": [1.0, 2.0, 3.0, 4.0], "c": ["b", "a", "b", "b"], "b": [True, False, True, True], "w": weights},
        schema={"x": pl.Float64, "c": pl.String, "b": pl.Boolean, "w": pl.Float64},
    )
    if kind == "continuous":
        r = cont(df, weighted=True, weight_col="w")
        assert r.weighted is False
        assert r.mean == 2.5 and r.sum == 10.0
        assert [q.value for q in r.percentiles] == [1.0, 2.0, 3.0, 3.0, 4.0]
        return
    unweighted = [("b", 3.0, approx(0.75)), ("a", 1.0, approx(0.25))]
    if kind == "boolean":
        r = boolean(df, weighted=True, weight_col="w")
        assert r.weighted is False and split(r) == (3.0, approx(0.75), 1.0, approx(0.25))
    elif kind == "string":
        r = string(df, "c", weighted=True, weight_col="w")
        assert r.weighted is False and levels_of(r.top) == unweighted
    else:
        r = _desc_nominal_or_ordinal(
            df, "c", NOM, weighted=True, weight_col="w", drop_nulls=True, top_k=10, ordinal=kind == "ordinal"
        )
        assert r.weighted is False and levels_of(r.levels) == unweighted and r.mode == "b"


def test_weighted_without_weight_column_is_not_reported_as_weighted():
    df = pl.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "b": [True, False, True, None], "s": list("abca")})
    assert cont(df, weighted=True).weighted is False
    assert _desc_boolean(df, "b", BOOL, weighted=True, weight_col=None, drop_nulls=True).weighted is False
    assert _desc_string(df, "s", STR, weighted=True, weight_col=None, drop_nulls=True, top_k=5).weighted is False
    assert _desc_datetime(df, "x", DTM, weighted=True, drop_nulls=True).weighted is False


def test_missing_or_bad_weight_column():
    df = pl.DataFrame({"x": [1.0, 2.0], "k": [1, 2], "s": ["a", "b"], "t": ["u", "v"]})
    # a continuous column looks the weight up only when weighting
    assert cont(df, weight_col="nope").mean == 1.5
    with pytest.raises(KeyError, match="Weight column 'nope' not found."):
        cont(df, weighted=True, weight_col="nope")
    with pytest.raises(KeyError, match="Weight column 'nope' not found."):
        _desc_discrete(df, "k", DISC, weighted=False, weight_col="nope", drop_nulls=True, top_k=5, percentiles=())
    with pytest.raises(pl.exceptions.PolarsError):
        cont(df, weighted=True, weight_col="t")


def disc(df, col="k", **kw):
    args = dict(weighted=False, weight_col=None, drop_nulls=True, top_k=10, percentiles=DEFAULT_PERCENTILES)
    args.update(kw)
    return _desc_discrete(df, col, DISC, **args)


def test_discrete_levels_and_figures():
    df = pl.DataFrame({"k": [1, 1, 2, None]})
    r = disc(df)
    assert isinstance(r, DescribeDiscrete) and not hasattr(r, "percentiles")
    assert (r.n, r.n_missing, r.mean, r.sum) == (4, 1, approx(4 / 3), 4.0)
    assert levels_of(r.levels) == [(1, 2.0, 2 / 3), (2, 1.0, 1 / 3)]
    assert all(type(f.level) is int and type(f.count) is float for f in r.levels)

    kept = disc(df, drop_nulls=False)
    assert (kept.mean, kept.n_missing) == (r.mean, 1)
    assert levels_of(kept.levels) == [(1, 2.0, 0.5), (2, 1.0, 0.25), (None, 1.0, 0.25)]


def test_discrete_top_k_shares_use_all_values():
    df = pl.DataFrame({"k": [1, 1, 2], "w": [1.0, 1.0, 1.0]})
    assert levels_of(disc(df, top_k=1).levels) == [(1, 2.0, 2 / 3)]
    # weighted shares are over the total weight of all values, not the listed ones
    assert levels_of(disc(df, top_k=1, weighted=True, weight_col="w").levels) == [(1, 2.0, 2 / 3)]
    assert disc(df, top_k=0).levels == () and disc(df, top_k=0).mean == approx(4 / 3)


def test_discrete_weighted_levels():
    df = pl.DataFrame({"k": [1, 2, 2, 3, None], "w": [5.0, 1.0, 1.0, 3.0, 10.0]})
    r = disc(df, weighted=True, weight_col="w")
    assert r.weighted and r.mean == approx((5 + 2 + 2 + 9) / 10)
    assert levels_of(r.levels) == [(1, 5.0, 0.5), (3, 3.0, 0.3), (2, 2.0, 0.2)]
    # with nulls kept, the null rows' weight joins the total
    kept = disc(df, weighted=True, weight_col="w", drop_nulls=False)
    assert levels_of(kept.levels)[0] == (None, 10.0, 0.5)


def test_discrete_zero_weights_fall_back_to_counts():
    df = pl.DataFrame({"k": [1, 1, 2], "w": [0.0, 0.0, 0.0]})
    r = disc(df, weighted=True, weight_col="w")
    assert r.weighted is False
    assert levels_of(r.levels) == [(1, 2.0, 2 / 3), (2, 1.0, 1 / 3)]


def test_discrete_all_null():
    df = pl.DataFrame({"k": [None, None, None]}, schema={"k": pl.Int64})
    assert disc(df).levels == ()
    assert levels_of(disc(df, drop_nulls=False).levels) == [(None, 3.0, 1.0)]


# ---------------------------------------------------------------------------
# Frequencies, categories, booleans, dates, text
# ---------------------------------------------------------------------------


def test_build_freqs_ties_keep_first_appearance_and_count_is_float():
    s = pl.Series(["b", "a", "c", "a", "b"])
    assert levels_of(_build_freqs(s, weighted=False, w=None, top_k=10)) == [
        ("b", 2.0, 0.4),
        ("a", 2.0, 0.4),
        ("c", 1.0, 0.2),
    ]
    assert _build_freqs(s.clear(), weighted=True, w=None, top_k=3) == ()


def nomord(df, col="c", **kw):
    args = dict(weighted=False, weight_col=None, drop_nulls=True, top_k=10, ordinal=False)
    args.update(kw)
    return _desc_nominal_or_ordinal(df, col, NOM, **args)


def test_nominal_levels_mode_and_nulls():
    df = pl.DataFrame({"c": ["a", "b", "a", None]}).with_columns(pl.col("c").cast(pl.Categorical))
    r = nomord(df)
    assert isinstance(r, DescribeNominal) and r.mtype is MT.NOMINAL
    assert levels_of(r.levels) == [("a", 2.0, 2 / 3), ("b", 1.0, 1 / 3)]
    assert (r.n_levels, r.mode, r.n, r.n_missing, r.truncated) == (2, "a", 4, 1, False)

    kept = nomord(df, drop_nulls=False)
    assert levels_of(kept.levels) == [("a", 2.0, 0.5), ("b", 1.0, 0.25), (None, 1.0, 0.25)]
    assert kept.n_levels == 3


def test_nominal_top_k_weighted_share_matches_unweighted():
    # one level of four equal-weight values must not read 100 % weighted
    df = pl.DataFrame({"c": ["a", "a", "b", "c"], "w": [1.0] * 4})
    unw = nomord(df, top_k=1)
    wtd = nomord(df, top_k=1, weighted=True, weight_col="w")
    assert levels_of(unw.levels) == levels_of(wtd.levels) == [("a", 2.0, 0.5)]
    assert unw.n_levels == wtd.n_levels == 1
    assert unw.truncated and wtd.truncated and wtd.weighted


def test_nominal_weighted_and_edge_top_k():
    df = pl.DataFrame({"c": ["x", "y", "y", None], "w": [6.0, 1.0, 1.0, 2.0]})
    r = nomord(df, weighted=True, weight_col="w")
    assert levels_of(r.levels) == [("x", 6.0, 0.75), ("y", 2.0, 0.25)] and r.mode == "x"
    empty = nomord(df, top_k=0)
    assert (empty.levels, empty.n_levels, empty.mode, empty.truncated) == ((), 0, None, True)


def test_ordinal_orders_by_frequency_and_lists_only_seen_levels():
    df = pl.DataFrame({"c": ["high", "high", "low"]})
    m = Measurement(MT.ORDINAL, categories=["low", "mid", "high"])
    r = _desc_nominal_or_ordinal(df, "c", m, weighted=False, weight_col=None, drop_nulls=True, top_k=10, ordinal=True)
    assert isinstance(r, DescribeOrdinal) and r.mtype is MT.ORDINAL
    assert [f.level for f in r.levels] == ["high", "low"]


def boolean(df, col="b", **kw):
    args = dict(weighted=False, weight_col=None, drop_nulls=True)
    args.update(kw)
    return _desc_boolean(df, col, BOOL, **args)


def split(r):
    return (r.true.count, approx(r.true.prop), r.false.count, approx(r.false.prop))


@pytest.mark.parametrize("drop_nulls", [True, False])
def test_boolean_splits_over_non_null_values(drop_nulls):
    df = pl.DataFrame({"b": [True, False, None]})
    r = boolean(df, drop_nulls=drop_nulls)
    assert isinstance(r, DescribeBoolean) and (r.n, r.n_missing) == (3, 1)
    # nulls are missing, never counted as False
    assert split(r) == (1.0, 0.5, 1.0, 0.5)
    assert r.true.level is True and r.false.level is False


@pytest.mark.parametrize("drop_nulls", [True, False])
def test_boolean_weighted(drop_nulls):
    df = pl.DataFrame({"b": [True, False, None, True], "w": [2.0, 1.0, 50.0, 1.0]})
    r = boolean(df, weighted=True, weight_col="w", drop_nulls=drop_nulls)
    assert r.weighted and split(r) == (3.0, 0.75, 1.0, 0.25)


def test_boolean_zero_weights_and_all_null():
    df = pl.DataFrame({"b": [True, False], "w": [0.0, 0.0]})
    r = boolean(df, weighted=True, weight_col="w")
    assert split(r) == (1.0, 0.5, 1.0, 0.5) and r.weighted is False
    nulls = pl.DataFrame({"b": [None, None, None]}, schema={"b": pl.Boolean})
    for drop in (True, False):
        r = boolean(nulls, drop_nulls=drop)
        assert r.true is None and r.false is None and r.n_missing == 3


def test_boolean_from_integers_and_bad_conversion():
    r = boolean(pl.DataFrame({"b": [0, 1, 1]}))
    assert split(r) == (2.0, 2 / 3, 1.0, 1 / 3)
    with pytest.raises(pl.exceptions.PolarsError):
        boolean(pl.DataFrame({"b": [[1], [2]]}))


def test_datetime_extremes():
    zone = ZoneInfo("Europe/Paris")
    df = pl.DataFrame(
        {
            "t": [dt.datetime(2021, 5, 1, 12), None, dt.datetime(2020, 1, 1, 8)],
            "d": [dt.date(2020, 1, 2), dt.date(2019, 1, 1), None],
            "h": [dt.time(3, 4), dt.time(1, 2), None],
            "u": [dt.timedelta(days=2), None, dt.timedelta(hours=1)],
        }
    ).with_columns(pl.col("t").dt.replace_time_zone("Europe/Paris"))
    t = _desc_datetime(df, "t", DTM, weighted=False, drop_nulls=True)
    assert isinstance(t, DescribeDatetime) and (t.n, t.n_missing, t.tz) == (3, 1, None)
    assert t.min == dt.datetime(2020, 1, 1, 8, tzinfo=zone) and t.min.tzinfo is not None
    assert t.max == dt.datetime(2021, 5, 1, 12, tzinfo=zone)
    assert _desc_datetime(df, "d", DTM, weighted=False, drop_nulls=False).min == dt.date(2019, 1, 1)
    assert _desc_datetime(df, "h", DTM, weighted=False, drop_nulls=True).max == dt.time(3, 4)
    assert _desc_datetime(df, "u", DTM, weighted=False, drop_nulls=True).min == dt.timedelta(hours=1)
    empty = _desc_datetime(df.clear(), "t", DTM, weighted=False, drop_nulls=True)
    assert (empty.min, empty.max, empty.n) == (None, None, 0)


def string(df, col="s", **kw):
    args = dict(weighted=False, weight_col=None, drop_nulls=True, top_k=10)
    args.update(kw)
    return _desc_string(df, col, STR, **args)


def test_string_lengths_in_characters_and_uniques():
    df = pl.DataFrame({"s": ["é", "ab", None]})
    r = string(df)
    assert isinstance(r, DescribeString) and (r.n, r.n_missing) == (3, 1)
    assert (r.len_min, r.len_max, r.len_mean, r.len_p50) == (1, 2, 1.5, 2.0)
    assert r.n_unique == 2 and r.truncated is False
    kept = string(df, drop_nulls=False)
    assert kept.n_unique == 3 and None in [f.level for f in kept.top]
    assert (kept.len_min, kept.len_max) == (1, 2)


def test_string_top_weighted_and_truncated():
    df = pl.DataFrame({"s": ["a", "b", "b", "c"], "w": [5.0, 1.0, 1.0, 3.0]})
    r = string(df, top_k=2, weighted=True, weight_col="w")
    assert levels_of(r.top) == [("a", 5.0, 0.5), ("c", 3.0, 0.3)]
    assert r.truncated and r.n_unique == 3 and r.len_p50 == 1.0


def test_string_of_nulls_and_other_dtypes_as_text():
    nulls = pl.DataFrame({"s": [None, None]}, schema={"s": pl.String})
    r = string(nulls)
    assert r.top == () and r.len_min is r.len_max is r.len_mean is r.len_p50 is None
    nums = pl.DataFrame({"s": [10, 10, 7]})
    r = string(nums)
    assert [f.level for f in r.top] == ["10", "7"] and r.len_max == 2


def test_weight_lookup_even_when_unweighted():
    df = pl.DataFrame({"c": ["a"], "b": [True], "s": ["x"], "d": [dt.date(2020, 1, 1)]})
    for call in (
        lambda: nomord(df, weight_col="nope"),
        lambda: boolean(df, weight_col="nope"),
        lambda: string(df, weight_col="nope"),
    ):
        with pytest.raises(KeyError, match="Weight column 'nope' not found."):
            call()


def test_nested_and_object_columns_are_summarised():
    df = pl.DataFrame(
        {
            "lst": [[1, 2], [3], None, [1, 2]],
            "arr": pl.Series([[1, 2], [3, 4], [1, 2], None], dtype=pl.Array(pl.Int64, 2)),
            "st": [{"a": 1}, {"a": 2}, None, {"a": 1}],
            "bin": [b"\xff\xfe", b"ok", None, b"ok"],
            "x": [1.0, 2.0, 3.0, 4.0],
        }
    ).with_columns(pl.Series("obj", [object(), None, 3, 3], dtype=pl.Object))
    res = run_describe(df=df, schema=Schema.infer(df))
    by = {i.name: i for i in res.items}
    assert by["x"].mean == 2.5
    for name in ("lst", "arr", "st", "bin", "obj"):
        it = by[name]
        assert isinstance(it, DescribeString) and (it.n, it.n_missing) == (4, 1)
        assert it.len_min is None
    assert levels_of(by["lst"].top)[0] == ([1, 2], 2.0, 2 / 3) and by["lst"].n_unique == 2
    assert by["st"].top[0].level == {"a": 1} and by["st"].n_unique == 2
    assert by["bin"].top[0] == Freq(level=b"ok", count=2.0, prop=2 / 3)
    assert by["obj"].n_missing == 1
    # the whole result still renders
    assert "Describe" in str(res)


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------


@pytest.fixture
def mixed():
    df = pl.DataFrame(
        {
            "x": [1.0, 2.0, 3.0, 4.0],
            "k": [1, 1, 2, None],
            "c": ["a", "b", "a", None],
            "b": [True, False, None, True],
            "s": ["p", "q", "r", "s"],
            "d": [dt.date(2020, 1, 1)] * 4,
            "w": [1.0, 1.0, 1.0, 3.0],
        }
    ).with_columns(pl.col("c").cast(pl.Categorical))
    schema = Schema.infer(df)
    schema.set_type("s", MT.ORDINAL)
    return df, schema


def test_run_describe_dispatch_and_settings(mixed):
    df, schema = mixed
    before = df.clone()
    res = run_describe(df=df, schema=schema, top_k=3.0, percentiles=[0, 1])
    assert [type(i) for i in res.items] == [
        DescribeContinuous,
        DescribeDiscrete,
        DescribeNominal,
        DescribeBoolean,
        DescribeOrdinal,
        DescribeDatetime,
        DescribeContinuous,
    ]
    assert [i.name for i in res.items] == df.columns
    assert (res.weighted, res.weight_col, res.drop_nulls, res.top_k, res.notes) == (False, None, True, 3, None)
    assert type(res.top_k) is int and res.percentiles == (0.0, 1.0)
    assert res.items[0].percentiles == (Quantile(0.0, 1.0), Quantile(1.0, 4.0))
    assert res.generated_at.utcoffset() == dt.timedelta(0)
    assert abs(dt.datetime.now(dt.UTC) - res.generated_at) < dt.timedelta(minutes=1)
    assert df.equals(before)


def test_run_describe_weighted(mixed):
    df, schema = mixed
    res = run_describe(df=df, schema=schema, columns=["x", "b"], weighted=True, weight_col="w")
    x, b = res.items
    assert res.weighted and res.weight_col == "w"
    assert x.weighted and x.mean == 3.0 and b.weighted
    assert split(b) == (4.0, 0.8, 1.0, 0.2)


def test_run_describe_column_selection(mixed):
    df, schema = mixed
    res = run_describe(df=df, schema=schema, columns=["b", "x", "b"])
    assert [i.name for i in res.items] == ["b", "x", "b"]
    assert run_describe(df=df, schema=schema, columns=[]).items == ()
    assert run_describe(df=pl.DataFrame(), schema=Schema(measurements={})).items == ()
    with pytest.raises(KeyError, match="Column 'zz' not found in data."):
        run_describe(df=df, schema=schema, columns=["x", "zz"])
    assert _resolve_columns(df, None) == df.columns


def test_run_describe_schema_lookup(mixed):
    df, _schema = mixed
    with pytest.raises(AssertionError):
        run_describe(df=df, schema=Schema(measurements={"x": CONT}), columns=["x", "k"])
    # a type given by its text value is not the member: string summary
    odd = Schema(measurements={"x": Measurement("Numerical Continuous")})
    assert isinstance(run_describe(df=df, schema=odd, columns=["x"]).items[0], DescribeString)


def test_run_describe_refuses_weighting_without_weight(mixed):
    df, schema = mixed
    with pytest.raises(ValueError, match="weight_col is None"):
        run_describe(df=df, schema=schema, weighted=True)
    with pytest.raises(KeyError, match="Weight column 'nope' not found."):
        run_describe(df=df, schema=schema, columns=["c"], weight_col="nope")
    with pytest.raises(ValueError, match="top_k"):
        run_describe(df=df, schema=schema, top_k=-1)


def test_run_describe_reads_percentiles_once(mixed):
    df, schema = mixed
    res = run_describe(df=df, schema=schema, columns=["x", "k", "x"], percentiles=iter([0.5]))
    assert res.percentiles == (0.5,)
    assert res.items[2].percentiles == (Quantile(0.5, 3.0),)


def test_large_frame_figures():
    n = 300_000
    df = pl.DataFrame({"i": pl.int_range(0, n, eager=True)}).with_columns(
        x=pl.col("i").cast(pl.Float64),
        g=(pl.col("i") % 7).cast(pl.String),
        b=pl.col("i") % 4 == 0,
        w=pl.lit(2.0),
    )
    res = run_describe(df=df, schema=Schema.infer(df), weighted=True, weight_col="w", top_k=3)
    by = {i.name: i for i in res.items}
    assert by["x"].mean == approx((n - 1) / 2) and by["x"].sum == approx(2 * n * (n - 1) / 2)
    assert by["x"].p50 == n // 2  # 0.5 * (n - 1) is halfway: the higher value
    assert by["g"].n_unique == 7 and len(by["g"].top) == 3 and by["g"].truncated
    assert by["b"].true.prop == approx(0.25)
