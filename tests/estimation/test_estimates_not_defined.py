"""Estimates a sample cannot give say so, on every request and road.

- A division by a total of 0 (a ratio over a denominator that is 0 in every
  row of a domain or of the sample, a mean or share over weights totalling 0
  in a domain): the estimate is what the division gives, its standard error
  NaN (never 0), with a warning naming the estimate, as R's ``survey`` gives
  Inf with a NaN variance.
- A whole sample of one row: every standard error NaN, with the single-unit
  record, on every design (R refuses such a design).
- Rows that all weigh 0: one refusal, the system's ``DimensionError`` with
  code ZERO_WEIGHT, on every request.
"""

from __future__ import annotations

import math
import re
import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.errors import DimensionError

FRAME = pl.DataFrame(
    {
        "w": [1.0, 2.0, 0.0, 0.0, 3.0, 4.0, 2.0, 1.0],
        "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 2.5, 3.5],
        "x": [0.0, 0.0, 1.0, 2.0, 1.0, 1.0, 2.0, 1.0],
        "g": ["a", "a", "z", "z", "b", "b", "b", "b"],
        "c": ["u", "v", "u", "v", "u", "v", "u", "v"],
        "s": [1, 1, 1, 1, 2, 2, 2, 2],
        "p": [1, 2, 3, 4, 5, 6, 7, 8],
    }
)


def _built(frame: pl.DataFrame, design: Design) -> Sample:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what the sample says of itself is tested apart
        return Sample(frame, design)


def _replicate() -> Sample:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _built(FRAME, Design(wgt="w", psu="p")).weighting.create_jk_wgts()


ROADS = {
    "taylor": lambda: _built(FRAME, Design(wgt="w")),
    "taylor, strata": lambda: _built(FRAME, Design(wgt="w", stratum="s")),
    "jackknife": _replicate,
}

# (request, the estimates not defined (by domain and category), what the warning names)
UNDEFINED = [
    (
        "ratio by domain",
        lambda e: e.ratio("y", "x", by="g"),
        {(("a",), None), (("z",), None)},
        "ratio of 'y' to 'x' in g='a'",
    ),
    ("mean by domain", lambda e: e.mean("y", by="g"), {(("z",), None)}, "mean of 'y' in g='z'"),
    ("prop by domain", lambda e: e.prop("c", by="g"), {(("z",), "u"), (("z",), "v")}, "prop of 'c'='u' in g='z'"),
]


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize(("case", "ask", "undefined", "named"), UNDEFINED, ids=[c[0] for c in UNDEFINED])
def test_a_division_by_a_total_of_zero_has_no_standard_error(road, case, ask, undefined, named):
    s = ROADS[road]()
    with pytest.warns(UserWarning, match=r"Estimates not defined: .*" + named.replace("(", r"\(").replace("'", "'")):
        rows = ask(s.estimation).estimates
    seen = set()
    for p in rows:
        if (p.by_level, p.y_level) in undefined:
            seen.add((p.by_level, p.y_level))
            assert not math.isfinite(p.est), (road, case, p)
            assert all(math.isnan(v) for v in (p.se, p.cv, p.lci, p.uci)), (road, case, p)
        else:
            assert math.isfinite(p.est) and math.isfinite(p.se) and p.se > 0, (road, case, p)
    assert seen == undefined
    assert any(w.code == "ESTIMATE_UNDEFINED" for w in s.warnings)


@pytest.mark.parametrize("road", list(ROADS))
def test_a_ratio_over_a_denominator_of_zero_in_the_whole_sample(road):
    # R: svyratio(~y, ~x) with x all 0 gives Inf and a variance of NaN
    s = ROADS[road]()
    s = Sample(s.data.with_columns(pl.lit(0.0).alias("x")), s.design)
    with pytest.warns(UserWarning, match=r"Estimates not defined: 1 estimate\(s\) divide by the weighted total of 'x'"):
        (p,) = s.estimation.ratio("y", "x").estimates
    assert p.est == math.inf and math.isnan(p.se) and math.isnan(p.lci) and math.isnan(p.uci)


def test_the_covariance_of_an_undefined_estimate_is_nan_and_the_others_keep_their_bits():
    s = ROADS["taylor"]()
    with pytest.warns(UserWarning, match="Estimates not defined"):
        est = s.estimation.ratio("y", "x", by="g")
    cov = np.asarray(est.covariance)
    levels = [p.by_level for p in est.estimates]
    a, b = levels.index(("a",)), levels.index(("b",))
    assert np.isnan(cov[a]).all() and np.isnan(cov[:, a]).all()
    assert math.isfinite(cov[b, b]) and cov[b, b] > 0
    assert cov[b, b] == pytest.approx(est.estimates[b].se ** 2, rel=1e-12)


def test_a_t_test_in_a_domain_without_weight_says_why_it_is_not_formed():
    s = ROADS["taylor"]()
    with pytest.warns(RuntimeWarning, match=r"g='z' \(weights totalling 0: no mean\)"):
        tests = s.categorical.ttest("y", by="g")
    assert len(tests.items) == 3


# ---------------------------------------------------------------------------
# A whole sample of one unit
# ---------------------------------------------------------------------------

ONE = pl.DataFrame({"w": [2.0], "y": [3.0], "x": [1.5], "c": ["a"], "s": [1], "p": [7], "n": [40.0], "one": [1.0]})

DESIGNS = {
    "weights alone": Design(wgt="w"),
    "no weights": Design(),
    "strata": Design(wgt="w", stratum="s"),
    "PSUs": Design(wgt="w", psu="p"),
    "strata and PSUs": Design(wgt="w", stratum="s", psu="p"),
    "strata and a population size": Design(wgt="w", stratum="s", pop_size="n"),
}

REQUESTS = {
    "mean": lambda s: s.estimation.mean("y").estimates[0].se,
    "total": lambda s: s.estimation.total("y").estimates[0].se,
    "prop": lambda s: s.estimation.prop("c").estimates[0].se,
    "ratio": lambda s: s.estimation.ratio("y", "x").estimates[0].se,
    "median": lambda s: s.estimation.median("y").estimates[0].se,
    "mean by domain": lambda s: s.estimation.mean("y", by="c").estimates[0].se,
    "tabulate": lambda s: s.categorical.tabulate("c").to_polars()["se"][0],
    "ttest": lambda s: s.categorical.ttest("y")[0].estimates[0].se,
    "glm": lambda s: s.glm.fit("y").coefs[0].se,
}


@pytest.mark.parametrize("request_", list(REQUESTS))
@pytest.mark.parametrize("design", list(DESIGNS))
def test_a_sample_of_one_unit_has_no_standard_error(design, request_):
    # said once: when the sample is built on a design with strata or PSUs
    # (where it used to say that the one-PSU rule applies), else by the first request
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        s = Sample(ONE, DESIGNS[design])
        se = REQUESTS[request_](s)
    assert math.isnan(se), (design, request_, se)
    said = [str(w.message) for w in shown if "A single unit" in str(w.message)]
    assert len(said) == 1 and "The sample holds a single row" in said[0], said
    assert [w.code for w in s.warnings] == ["SINGLETON_PSU"]


def test_a_unit_that_is_its_whole_population_keeps_a_variance_of_zero():
    s = Sample(ONE, Design(wgt="w", stratum="s", pop_size="one"))
    assert len(s.warnings) == 0
    assert s.estimation.mean("y").estimates[0].se == 0.0
    assert s.estimation.total("y").estimates[0].se == 0.0


def test_two_rows_keep_their_variance():
    s = Sample(
        pl.concat([ONE, ONE.with_columns(pl.lit(5.0).alias("y"), pl.lit(8, dtype=pl.Int64).alias("p"))]),
        Design(wgt="w", psu="p"),
    )
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(1.0)


# ---------------------------------------------------------------------------
# Rows that all weigh 0
# ---------------------------------------------------------------------------

ZERO = FRAME.with_columns(pl.lit(0.0).alias("w"))

ALL_REQUESTS = {
    "mean": lambda s: s.estimation.mean("y"),
    "total": lambda s: s.estimation.total("y"),
    "prop": lambda s: s.estimation.prop("c"),
    "ratio": lambda s: s.estimation.ratio("y", "x"),
    "median": lambda s: s.estimation.median("y"),
    "mean by domain": lambda s: s.estimation.mean("y", by="g"),
    "total by domain": lambda s: s.estimation.total("y", by="g"),
    "count": lambda s: s.estimation.total("c", as_factor=True),
    "tabulate": lambda s: s.categorical.tabulate("c"),
    "two-way table": lambda s: s.categorical.tabulate("c", "g"),
    "ttest": lambda s: s.categorical.ttest("y"),
    "two-group ttest": lambda s: s.categorical.ttest("y", group="s"),
    "glm": lambda s: s.glm.fit("y", x=["x"]),
}

ZERO_DESIGNS = {
    "weights alone": lambda: _built(ZERO, Design(wgt="w")),
    "strata and PSUs": lambda: _built(ZERO, Design(wgt="w", stratum="s", psu="p")),
}


@pytest.mark.parametrize("request_", list(ALL_REQUESTS))
@pytest.mark.parametrize("design", list(ZERO_DESIGNS))
def test_rows_that_all_weigh_zero_are_refused_by_every_request(design, request_):
    s = ZERO_DESIGNS[design]()
    with pytest.raises(DimensionError) as err:
        ALL_REQUESTS[request_](s)
    assert err.value.code == "ZERO_WEIGHT"
    assert "Every weight of the rows read is 0" in str(err.value)


@pytest.mark.parametrize("request_", ["mean", "total", "prop", "ratio", "mean by domain"])
def test_rows_that_all_weigh_zero_are_refused_on_the_replicate_road(request_):
    s = _replicate()
    zero = {c: pl.lit(0.0) for c in [s.design.wgt, *[c for c in s.data.columns if c.startswith("orvan_jnk")]]}
    s = _built(s.data.with_columns(**zero), s.design)
    with pytest.raises(DimensionError, match="Every weight of the rows read is 0"):
        ALL_REQUESTS[request_](s)


# domain "m": every row misses y, x is there, c is missing; the last row has no domain
HOLED = pl.DataFrame(
    {
        "w": [1.0, 2.0, 1.5, 1.0, 3.0, 4.0, 2.0, 1.0, 2.0],
        "y": [1.0, None, 3.0, None, 5.0, 6.0, 2.5, 3.5, 4.0],
        "x": [1.0, 2.0, 2.0, 1.0, 1.0, 3.0, 2.0, 1.0, 1.0],
        "g": ["a", "m", "a", "m", "z", "a", "z", "z", None],
        "c": ["u", None, "v", None, "u", "v", "v", "u", "u"],
        "s": [1, 1, 1, 1, 2, 2, 2, 2, 2],
        "p": [1, 2, 3, 4, 5, 6, 7, 8, 8],
    }
)

HOLED_ROADS = {
    "taylor": lambda: _built(HOLED, Design(wgt="w", stratum="s", psu="p")),
    "taylor, one stage": lambda: _built(HOLED, Design(wgt="w")),
    "jackknife": lambda: _built(HOLED, Design(wgt="w", psu="p")).weighting.create_jk_wgts(),
}

# (request over the rows that hold its values, the first estimate of domain "m" it names)
BY_HOLED = {
    "mean": (lambda e: e.mean("y", by="g", drop_nulls=True), "mean of 'y' in g='m'"),
    "total": (lambda e: e.total("y", by="g", drop_nulls=True), "total of 'y' in g='m'"),
    "ratio": (lambda e: e.ratio("y", "x", by="g", drop_nulls=True), "ratio of 'y' to 'x' in g='m'"),
    "prop": (lambda e: e.prop("c", by="g", drop_nulls=True), "prop of 'c'='u' in g='m'"),
}


@pytest.mark.parametrize("road", list(HOLED_ROADS))
@pytest.mark.parametrize("request_", list(BY_HOLED))
def test_a_domain_whose_rows_all_miss_the_values_stays_as_nan(road, request_):
    # R's svyby(..., na.rm=TRUE) keeps such a group too (with a mean and SE of 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = HOLED_ROADS[road]()
    ask, named = BY_HOLED[request_]
    with pytest.warns(UserWarning, match=r"Estimates not defined: .* no row holds a value of .*" + re.escape(named)):
        est = ask(s.estimation)
    # the other domains: the numbers of the request whose domain "m" is unlabelled
    unlabelled = s.data.with_columns(pl.when(pl.col("g") == "m").then(None).otherwise(pl.col("g")).alias("g"))
    want = ask(Sample(unlabelled, s.design).estimation)
    rows = est.estimates
    assert [p.by_level[0] for p in rows] == sorted(p.by_level[0] for p in rows)
    empty = [i for i, p in enumerate(rows) if p.by_level == ("m",)]
    held = [i for i, p in enumerate(rows) if p.by_level != ("m",)]
    assert [rows[i].y_level for i in empty] == [p.y_level for p in rows if p.by_level == ("a",)]
    for i in empty:
        assert all(math.isnan(v) for v in (rows[i].est, rows[i].se, rows[i].cv, rows[i].lci, rows[i].uci))

    def numbers(ps):
        return np.array([[p.est, p.se, p.lci, p.uci] for p in ps])

    assert [(rows[i].by_level, rows[i].y_level) for i in held] == [(p.by_level, p.y_level) for p in want.estimates]
    assert np.array_equal(numbers(rows[i] for i in held), numbers(want.estimates), equal_nan=True)
    cov = np.asarray(est.covariance)
    assert np.isnan(cov[empty]).all() and np.isnan(cov[:, empty]).all()
    assert np.array_equal(cov[np.ix_(held, held)], np.asarray(want.covariance), equal_nan=True)
    assert est.degrees_freedom == want.degrees_freedom
    assert any(w.code == "ESTIMATE_UNDEFINED" and "no row holds" in w.detail for w in s.warnings)
