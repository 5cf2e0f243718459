"""Tables and t-tests: missing design keys, the level of the limits, and refused requests."""

import math

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, RepWeights, Sample
from orvan.errors import MethodError

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings

# Eight rows; the last row carries the missing value of each case.
N8 = pl.DataFrame(
    {
        "st": [1, 1, 1, 1, 2, 2, 2, 2],
        "psu": [1, 1, 2, 2, 3, 3, 4, 4],
        "ssu": [1, 2, 1, 2, 1, 2, 1, 2],
        "w": [1.0, 2, 1, 2, 1, 3, 1, 1],
        "rw1": [1.0, 2, 1, 2, 1, 3, 1, 1],
        "rw2": [2.0, 1, 2, 1, 3, 1, 1, 1],
        "r": list("abababab"),
        "y": [1.0, 2, 3, 4, 5, 6, 7, 8],
    }
)
DESIGN = Design(stratum="st", psu="psu", ssu="ssu", wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", 2))


def _with_null(col):
    return N8.with_columns(pl.when(pl.int_range(pl.len()) == 7).then(None).otherwise(pl.col(col)).alias(col))


CALLS = {
    "tabulate": lambda s, **k: s.categorical.tabulate("r", **k),
    "ttest": lambda s, **k: s.categorical.ttest("y", mean_h0=4, **k),
    "ttest_one_group": lambda s, **k: s.categorical.ttest_one_group("y", 4, **k),
}


def _numbers(result):
    if hasattr(result, "items"):
        result = result[0]
    return [getattr(c, "rowvar", None) for c in result.estimates], [(c.est, c.se) for c in result.estimates]


@pytest.mark.parametrize("col", ["st", "psu", "ssu", "w", "rw1"])
@pytest.mark.parametrize("call", list(CALLS))
def test_null_design_key_is_refused_or_its_row_dropped(col, call):
    s = Sample(_with_null(col), DESIGN)
    if col == "rw1":
        # a missing replicate weight (a sample keeps NaN as null) is refused, drop_nulls or not
        for drop_nulls in (False, True):
            with pytest.raises(ValueError, match=r"^Replicate weight column 'rw1' holds missing"):
                CALLS[call](s, drop_nulls=drop_nulls)
        return
    with pytest.raises(ValueError, match=rf"{col} \(NULL\)"):
        CALLS[call](s)
    dropped = CALLS[call](s, drop_nulls=True)
    first_seven = CALLS[call](Sample(N8.head(7), DESIGN))
    labels, values = _numbers(dropped)
    assert labels == _numbers(first_seven)[0]
    np.testing.assert_allclose(values, _numbers(first_seven)[1], rtol=1e-12)


def test_dropped_row_gives_the_hand_numbers():
    s = Sample(_with_null("st"), Design(stratum="st", psu="psu", wgt="w"))
    cells = s.categorical.tabulate("r", drop_nulls=True).estimates
    # weights of a: 1+1+1+1 = 4, of b: 2+2+3 = 7, out of 11
    assert [c.rowvar for c in cells] == ["a", "b"]
    assert [c.est for c in cells] == pytest.approx([4 / 11, 7 / 11])
    assert [c.se for c in cells] == pytest.approx([0.0992, 0.0992], abs=5e-5)
    est = s.categorical.ttest_one_group("y", 4, drop_nulls=True).estimates[0].est
    assert est == pytest.approx(46 / 11)


def test_table_after_the_certainty_repair():
    # stratum 2 holds one PSU: the repair makes each of its rows a PSU, its
    # PSU column is null on the other rows and is not screened
    frame = N8.with_columns(pl.Series("psu", [1, 1, 2, 2, 3, 3, 3, 3]))
    repaired = Sample(frame, Design(stratum="st", psu="psu", wgt="w")).singleton.certainty()
    t = repaired.categorical.tabulate("r")
    assert [c.est for c in t.estimates] == pytest.approx([4 / 12, 8 / 12])
    assert [c.se for c in repaired.categorical.tabulate("r", drop_nulls=True).estimates] == pytest.approx(
        [c.se for c in t.estimates]
    )
    assert repaired.categorical.ttest_one_group("y", 4).estimates[0].est == pytest.approx(54 / 12)


# --------------------------------------------------------------------------- alpha

G = pl.DataFrame(
    {
        "st": np.repeat([1, 2, 3], 16),
        "psu": np.tile(np.repeat([1, 2, 3, 4], 4), 3),
        "w": np.random.default_rng(3).uniform(1, 3, 48),
        "y": np.random.default_rng(4).normal(10, 2, 48),
        "x": np.random.default_rng(5).uniform(1, 2, 48),
        "d": np.tile(["u", "v"], 24),
        "rw1": np.random.default_rng(6).uniform(1, 3, 48),
        "rw2": np.random.default_rng(7).uniform(1, 3, 48),
    }
)
TAYLOR = Design(stratum="st", psu="psu", wgt="w")
REPLICATE = Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", 2))

OPERATIONS = {
    "Estimation.mean": lambda s, y, a: s.estimation.mean(y, alpha=a),
    "Estimation.total": lambda s, y, a: s.estimation.total(y, alpha=a),
    "Estimation.prop": lambda s, y, a: s.estimation.prop(y, alpha=a),
    "Estimation.ratio": lambda s, y, a: s.estimation.ratio(y, "x", alpha=a),
    "Estimation.median": lambda s, y, a: s.estimation.median(y, alpha=a),
    "Categorical.ttest": lambda s, y, a: s.categorical.ttest(y, mean_h0=10, alpha=a),
    "Categorical.ttest_one_group": lambda s, y, a: s.categorical.ttest_one_group(y, 10, alpha=a),
    "Categorical.tabulate": lambda s, y, a: s.categorical.tabulate(y, alpha=a),
}


@pytest.mark.parametrize("alpha", [0, 1, -0.1, 1.5, math.nan, "0.05", True, None])
@pytest.mark.parametrize("where", list(OPERATIONS))
@pytest.mark.parametrize("design", [TAYLOR, REPLICATE], ids=["taylor", "replicate"])
def test_alpha_outside_the_unit_interval_is_refused(where, alpha, design):
    s = Sample(G, design)
    # the check comes before any data is read: even a missing column gives it
    for y in ("y", "no_such_column"):
        with pytest.raises(MethodError) as info:
            OPERATIONS[where](s, y, alpha)
        err = info.value
        # a number outside (0, 1) is out of range; anything else is no number at all
        is_number = isinstance(alpha, (int, float)) and not isinstance(alpha, bool)
        assert err.code == ("INVALID_RANGE" if is_number else "INVALID_TYPE")
        assert err.param == "alpha" and err.where == where
        assert err.got is alpha and err.hint
    if isinstance(alpha, str):
        assert err.detail == "alpha must be a number; got the text '0.05'."


def test_alpha_inside_the_unit_interval_gives_ordered_limits():
    s = Sample(G, TAYLOR)
    for where, op in OPERATIONS.items():
        res = op(s, "d" if where == "Estimation.prop" else "y", 0.2)
        res = res[0] if hasattr(res, "items") else res
        for r in res.estimates:
            assert math.isfinite(r.lci) and math.isfinite(r.uci) and r.lci <= r.est <= r.uci


# --------------------------------------------------------------------------- refused requests


def test_ttest_one_group_refuses_a_domain_before_computing():
    s = Sample(G, TAYLOR)
    with pytest.raises(MethodError) as info:
        s.categorical.ttest_one_group("y", 10, by="d")
    assert info.value.param == "by" and "ttest('y', mean_h0=10, by='d')" in info.value.hint
    # the suggested call gives one test per domain
    per_domain = s.categorical.ttest("y", mean_h0=10, by="d")
    assert len(per_domain) == 2


@pytest.mark.parametrize("call", ["ttest", "ttest_one_group", "paired"])
def test_ttest_on_a_text_column_names_the_column(call):
    s = Sample(N8, Design(stratum="st", psu="psu", wgt="w"))
    run = {
        "ttest": lambda: s.categorical.ttest("r", mean_h0=1),
        "ttest_one_group": lambda: s.categorical.ttest_one_group("r", 1),
        "paired": lambda: s.categorical.ttest("y", y_pair="r"),
    }[call]
    with pytest.raises(ValueError, match=r"'r'.*numeric"):
        run()


def test_tabulate_refuses_the_same_variable_twice():
    s = Sample(N8, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match="rowvar and colvar must differ"):
        s.categorical.tabulate("r", "r")


@pytest.mark.parametrize(
    "count_total, code, detail",
    [
        (0, "INVALID_RANGE", "count_total must be a finite number above 0 (at least 2.22507e-308); got 0."),
        (-100, "INVALID_RANGE", None),
        (math.nan, "INVALID_RANGE", None),
        (math.inf, "INVALID_RANGE", None),
        # a subnormal total has lost most of its digits
        (
            1e-320,
            "INVALID_RANGE",
            "count_total must be a finite number of normal size above 0 (at least 2.22507e-308); got 1e-320.",
        ),
        ("500", "INVALID_TYPE", "count_total must be a number; got the text '500'."),
        ("2", "INVALID_TYPE", "count_total must be a number; got the text '2'."),
        (True, "INVALID_TYPE", "count_total must be a number; got the boolean True."),
    ],
)
def test_count_total_that_is_not_a_positive_number_is_refused(count_total, code, detail):
    s = Sample(G, TAYLOR)
    with pytest.raises(MethodError) as info:
        s.categorical.tabulate("d", count_total=count_total)
    assert info.value.param == "count_total" and info.value.code == code
    assert detail is None or info.value.detail == detail
    cells = s.categorical.tabulate("d", count_total=np.float32(500)).estimates
    assert sum(c.est for c in cells) == pytest.approx(500)


@pytest.mark.parametrize("call", list(CALLS))
def test_request_on_no_rows_says_so(call):
    empty = Sample(N8.head(0), DESIGN)
    with pytest.raises(ValueError, match="No rows"):
        CALLS[call](empty)
    # every row dropped for a missing value
    all_null = Sample(N8.with_columns(pl.lit(None, dtype=pl.Float64).alias("w")), DESIGN)
    with pytest.raises(ValueError, match="No rows"):
        CALLS[call](all_null, drop_nulls=True)
