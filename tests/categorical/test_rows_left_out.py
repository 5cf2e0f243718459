"""Tables and t-tests with ``drop_nulls=True`` read every row of the sample
with the mask of the rows kept: their numbers are those of the rows kept
read apart, and nothing a row left out holds is read."""

from __future__ import annotations

import math
import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.enumerations import TableUnits

N = 240


def _frame() -> pl.DataFrame:
    rng = np.random.default_rng(5)
    y = rng.normal(10.0, 3.0, N)
    y_holes = rng.random(N) < 0.15
    grp = rng.choice(["a", "b"], N).astype(object)
    grp[rng.random(N) < 0.1] = None
    # a third group, and a row level, found only in rows left out
    grp[np.flatnonzero(y_holes)[:3]] = "z"
    col = rng.integers(1, 4, N).astype(float)
    col[rng.random(N) < 0.1] = np.nan
    row = rng.choice(["p", "q", "r", "s"], N).astype(object)
    row[np.isnan(col)] = "t"
    y[3] = math.inf  # an infinity is left out as a null is
    w = rng.uniform(1.0, 4.0, N)
    w[rng.random(N) < 0.08] = 0.0
    dom = rng.integers(0, 3, N)
    dom[np.flatnonzero(y_holes)[:2]] = 9  # a domain of rows left out alone
    return pl.DataFrame(
        {
            "st": rng.integers(0, 3, N),
            "psu": rng.integers(0, 4, N),
            "w": w,
            "y": pl.Series(y).set(pl.Series(y_holes), None),
            "y2": y + rng.normal(0.0, 1.0, N),
            "grp": pl.Series(grp.tolist(), dtype=pl.String),
            "row": pl.Series(row.tolist(), dtype=pl.String),
            "col": pl.Series(col).fill_nan(None).cast(pl.Int32),
            "one": pl.Series(["all"] * N),
            "dom": dom,
        }
    )


FRAME = _frame()
# every row weighs: the rows kept are read by the pass of a sample known to hold no weight 0
WEIGHED = FRAME.with_columns(pl.when(pl.col("w") == 0).then(1.5).otherwise(pl.col("w")).alias("w"))
FRAMES = {"weight 0": FRAME, "all weigh": WEIGHED}
DESIGNS = {
    "clustered": Design(stratum="st", psu="psu", wgt="w"),
    "strata": Design(stratum="st", wgt="w"),
    "weights": Design(wgt="w"),
}


def _cells(table) -> dict:
    return {(c.rowvar, c.colvar): (c.est, c.se, c.lci, c.uci) for c in table.estimates}


def _close(a, b) -> None:
    np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=1e-12, atol=0)


@pytest.mark.parametrize("frame", list(FRAMES))
@pytest.mark.parametrize("design", list(DESIGNS))
@pytest.mark.parametrize(
    ("colvar", "units"),
    [
        (None, TableUnits.PROPORTION),
        (None, TableUnits.COUNT),
        ("col", TableUnits.PROPORTION),
        ("col", TableUnits.PERCENT),
    ],
)
def test_a_table_reads_the_rows_kept_as_when_they_are_read_apart(frame, design, colvar, units):
    data = FRAMES[frame]
    sample = Sample(data, DESIGNS[design])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = sample.categorical.tabulate("row", colvar, units=units, drop_nulls=True)
        # a categorical column is read apart (the rows kept filtered first)
        apart = Sample(data.with_columns(pl.col("row").cast(pl.Categorical)), DESIGNS[design])
        ref = apart.categorical.tabulate("row", colvar, units=units, drop_nulls=True)
    a, b = _cells(got), _cells(ref)
    assert a.keys() == b.keys()
    _close([a[k] for k in sorted(a)], [b[k] for k in sorted(a)])
    # "t" is found only where col is null: a level of the one-way table, none of the two-way one
    assert ("t" in got.rowvals) == (colvar is None)
    assert sorted(got.rowvals) == sorted(ref.rowvals) and got.colvals == ref.colvals
    if colvar is not None:
        for name in ("pearson_unadj", "pearson_adj", "lr_unadj", "lr_adj"):
            x, y = getattr(got.stats, name), getattr(ref.stats, name)
            _close(
                [x.value, x.p_value, x.df_num if hasattr(x, "df_num") else x.df],
                [y.value, y.p_value, y.df_num if hasattr(y, "df_num") else y.df],
            )


def _test_numbers(test) -> list[float]:
    out = [v for e in test.estimates for v in (e.est, e.se, e.lci, e.uci)]
    stats = [test.stats] if hasattr(test.stats, "value") else [test.stats.equal_var, test.stats.unequal_var]
    for s in stats:
        out += [s.value, s.df, s.p_value.not_equal, s.p_value.less_than]
    return out


@pytest.mark.parametrize("frame", list(FRAMES))
@pytest.mark.parametrize("design", list(DESIGNS))
@pytest.mark.parametrize("kind", ["one group", "two groups", "paired"])
def test_a_t_test_reads_the_rows_kept_as_when_they_are_read_apart(frame, design, kind):
    args = {"one group": {}, "two groups": {"group": "grp"}, "paired": {"y_pair": "y2"}}[kind]
    sample = Sample(FRAMES[frame], DESIGNS[design])
    (got,) = sample.categorical.ttest("y", **args, drop_nulls=True)
    # one domain holding every row: the rows kept are filtered before the test
    (ref,) = sample.categorical.ttest("y", **args, by="one", drop_nulls=True)
    _close(_test_numbers(got), _test_numbers(ref))
    if kind == "two groups":
        # "z" is found only in rows left out, as are the nulls of the groups
        assert got.groups.levels == ("a", "b")
    if kind == "one group":
        one = sample.categorical.ttest_one_group("y", mean_h0=0, drop_nulls=True)
        assert _test_numbers(one) == _test_numbers(got)


@pytest.mark.parametrize("design", list(DESIGNS))
def test_a_t_test_by_domain_reads_the_rows_kept(design):
    sample = Sample(FRAME, DESIGNS[design])
    tests = sample.categorical.ttest("y", mean_h0=10, by="dom", drop_nulls=True)
    assert [t.estimates[0].group_level for t in tests] == [0, 1, 2]
    # each domain's mean and its standard error are those estimation gives
    with pytest.warns(UserWarning, match="dom=9"):  # estimation lists the domain of rows left out alone
        ref = {e.by_level[0]: e for e in sample.estimation.mean("y", by="dom", drop_nulls=True).estimates}
    _close([(t.estimates[0].est, t.estimates[0].se) for t in tests], [(ref[d].est, ref[d].se) for d in (0, 1, 2)])
    # each domain's df: its PSUs less strata, over its rows kept of non-zero weight
    kept = FRAME.filter(pl.col("y").is_finite() & (pl.col("w") != 0))
    unit = {"clustered": ["st", "psu"], "strata": ["st", "row_id"], "weights": ["row_id"]}[design]
    kept = kept.with_row_index("row_id")
    want = []
    for d in (0, 1, 2):
        rows = kept.filter(pl.col("dom") == d)
        strata = rows.get_column("st").n_unique() if design != "weights" else 1
        want.append(rows.select(unit).unique().height - strata)
    assert [t.stats.df for t in tests] == want


@pytest.mark.parametrize("kind", ["two groups", "two groups by domain", "table"])
def test_what_the_rows_left_out_hold_is_never_read(kind):
    # the same rows kept; the rows left out hold other values (and levels)
    other = FRAME.with_columns(
        # left out for their group, null
        pl.when(pl.col("grp").is_null()).then(1e300).otherwise(pl.col("y")).alias("y"),
        pl.when(pl.col("grp").is_null()).then(pl.lit("never")).otherwise(pl.col("row")).alias("row"),
        # left out for y (the test only), null
        pl.when(pl.col("y").is_null() & pl.col("grp").is_not_null())
        .then(pl.lit("b"))
        .otherwise(pl.col("grp"))
        .alias("grp"),
    )

    def run(frame: pl.DataFrame):
        s = Sample(frame, DESIGNS["clustered"])
        if kind == "table":
            t = s.categorical.tabulate("row", "grp", drop_nulls=True)
            return t.rowvals, sorted(_cells(t).items()), t.stats.pearson_adj.value
        by = "dom" if kind == "two groups by domain" else None
        return [_test_numbers(t) for t in s.categorical.ttest("y", group="grp", by=by, drop_nulls=True)]

    if kind == "table":
        # the table reads no y: its rows left out are those of a null group alone
        other = other.with_columns(FRAME.get_column("grp"))
    assert run(FRAME) == run(other)


def test_a_group_whose_values_are_all_missing_is_no_group():
    # group "c" holds values in no row: the test compares a and b
    frame = FRAME.with_columns(
        pl.when(pl.int_range(N) % 7 == 0).then(pl.lit("c")).otherwise(pl.col("grp")).alias("grp"),
        pl.when(pl.int_range(N) % 7 == 0).then(None).otherwise(pl.col("y")).alias("y"),
    )
    s = Sample(frame, DESIGNS["clustered"])
    (got,) = s.categorical.ttest("y", group="grp", drop_nulls=True)
    (ref,) = s.categorical.ttest("y", group="grp", by="one", drop_nulls=True)
    assert got.groups.levels == ("a", "b")
    _close(_test_numbers(got), _test_numbers(ref))


def test_a_group_whose_rows_kept_lie_in_one_psu_reads_no_variance_of_its_own():
    # f's rows kept lie in PSU 1; its rows in PSU 2 are left out
    frame = pl.DataFrame(
        {
            "p": [1, 1, 2, 2, 3, 3, 4, 4],
            "y": [1.0, 2.0, None, None, 5.0, 6.0, 4.0, 8.0],
            "grp": ["f", "f", "f", "f", "m", "m", "m", "m"],
        }
    )
    with pytest.warns(RuntimeWarning, match="no variance of its own") as record:
        (test,) = Sample(frame, Design(psu="p")).categorical.ttest("y", group="grp", drop_nulls=True)
    assert "grp='f'" in str(record[0].message)
    assert math.isnan(test.estimates[0].lci) and math.isfinite(test.estimates[1].lci)


def _with_slots(values: np.ndarray, valid: np.ndarray) -> pl.Series:
    """A Float64 column whose nulls' slots hold ``values`` as they stand."""
    import pyarrow as pa

    bits = pa.py_buffer(np.packbits(valid, bitorder="little").tobytes())
    return pl.Series(pl.from_arrow(pa.Array.from_buffers(pa.float64(), valid.size, [bits, pa.py_buffer(values)])))


@pytest.mark.parametrize("design", list(DESIGNS))
def test_what_the_nulls_slots_hold_is_never_read(design):
    # y's rows left out hold NaN, infinities and huge numbers where the column keeps its nulls
    valid = WEIGHED.get_column("y").is_not_null().to_numpy()
    y = WEIGHED.get_column("y").fill_null(0.0).to_numpy().copy()
    junk = np.array([math.nan, math.inf, -math.inf, 1e308])
    y[~valid] = junk[np.arange(int((~valid).sum())) % 4]
    other = WEIGHED.with_columns(_with_slots(y, valid).alias("y"))
    assert other.get_column("y").null_count() == FRAME.get_column("y").null_count()

    def run(frame: pl.DataFrame) -> list[list[float]]:
        s = Sample(frame, DESIGNS[design])
        tests = [
            *s.categorical.ttest("y", drop_nulls=True),
            *s.categorical.ttest("y", y_pair="y2", drop_nulls=True),
            *s.categorical.ttest("y", group="grp", drop_nulls=True),
            *s.categorical.ttest("y", group="grp", by="dom", drop_nulls=True),
        ]
        return [_test_numbers(t) for t in tests]

    assert run(other) == run(WEIGHED)


@pytest.mark.parametrize("colvar", [None, "c"])
def test_a_cell_met_once_late_in_the_rows_kept_is_a_cell_of_the_table(colvar):
    # the cells held are read until every cell a row kept may hold is met:
    # one row far into the sample holds the only "late" level (and its pair)
    n = 300_000
    rng = np.random.default_rng(8)
    r = rng.choice(["a", "b"], n).astype(object)
    c = rng.choice(["u", "x"], n).astype(object)
    r[rng.random(n) < 0.1] = None
    c[rng.random(n) < 0.1] = None
    r[250_001], c[250_001] = "late", "x"
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 5, n),
            "psu": rng.integers(0, 10, n),
            "w": rng.uniform(1.0, 3.0, n),
            "r": pl.Series(r.tolist(), dtype=pl.String),
            "c": pl.Series(c.tolist(), dtype=pl.String),
        }
    )
    design = Design(stratum="st", psu="psu", wgt="w")
    got = Sample(frame, design).categorical.tabulate("r", colvar, drop_nulls=True)
    kept = frame.drop_nulls(["r"] + ([colvar] if colvar else []))
    ref = Sample(kept, design).categorical.tabulate("r", colvar, drop_nulls=True)
    assert "late" in got.rowvals
    assert got.rowvals == ref.rowvals and got.colvals == ref.colvals
    assert set(_cells(got)) == set(_cells(ref))
