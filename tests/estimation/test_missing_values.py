"""Requests over variables with missing values (``drop_nulls=True``).

A row missing a value that a request needs stays in the design as a row
outside the request's domain: it adds zero scores, and its stratum, its PSU
and the population size count as in the full design. The estimate is that of
the complete rows, its variance the domain variance, and the degrees of
freedom those of the complete rows. R's numbers (``na.rm=TRUE``, or
``subset()`` where a request has no ``na.rm``) come from
``tests/reference/missing_values_reference.R`` on R's API data sets.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.enumerations import TableUnits

_DIR = Path(__file__).resolve().parents[1] / "reference"
_REF = json.loads((_DIR / "missing_values_reference.json").read_text())["designs"]
_DATA = pl.read_csv(_DIR / "missing_values_data.csv", schema_overrides={"dnum": pl.Int64})
_DESIGNS = {
    "weights": Design(wgt="pw"),
    "weights_fpc": Design(wgt="pw", pop_size="fpc"),
    "strata": Design(stratum="stype", wgt="pw"),
    "strata_fpc": Design(stratum="stype", wgt="pw", pop_size="fpc"),
    "clustered": Design(psu="dnum", wgt="pw", pop_size="fpc"),
    "clustered_lost_psu": Design(psu="dnum", wgt="pw"),
}
_NAMES = list(_DESIGNS)
_RTOL = 1e-9


def _sample(name: str) -> Sample:
    return Sample(_DATA.filter(pl.col("set") == _REF[name]["set"]), _DESIGNS[name])


def _close(got, want, rtol=_RTOL):
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=rtol, atol=1e-12)


def _check(est, want, df=None):
    _close([p.est for p in est.estimates], want["est"])
    _close([p.se for p in est.estimates], want["se"])
    if df is not None:
        assert est.degrees_freedom == df


def test_the_ten_row_sample_and_the_stratified_total_are_r_s():
    frame = pl.DataFrame({"w": [10.0] * 10, "y": [5.0, 7.0, None, 6.0, None, 8.0, 5.0, None, 7.0, None]})
    total = Sample(frame, Design(wgt="w")).estimation.total("y", drop_nulls=True)
    # R: svytotal(~y, svydesign(ids = ~1, weights = ~w), na.rm = TRUE)
    _close([total.estimates[0].est, total.estimates[0].se], [380.0, 107.28984626287388], rtol=1e-12)
    assert total.degrees_freedom == 5
    strat = _sample("strata_fpc").estimation.total("y", drop_nulls=True).estimates[0]
    _close(strat.se, 3075.03670488517, rtol=1e-8)


@pytest.mark.parametrize("name", _NAMES)
def test_estimates_match_r(name):
    ref = _REF[name]
    ns = _sample(name).estimation
    _check(ns.mean("y", drop_nulls=True), ref["mean"], ref["df"])
    _check(ns.total("y", drop_nulls=True), ref["total"], ref["df"])
    _check(ns.ratio("y", "x", drop_nulls=True), ref["ratio"], ref["df_ratio"])
    prop = ns.prop("cat", drop_nulls=True)
    assert [p.y_level for p in prop.estimates] == ref["prop"]["levels"]
    _check(prop, ref["prop"], ref["df"])
    _check(ns.total("cat", as_factor=True, drop_nulls=True), ref["count"], ref["df"])
    _check(ns.mean("cat", as_factor=True, drop_nulls=True), ref["prop"], ref["df"])
    mean_by = ns.mean("y", by="d", drop_nulls=True)
    assert [p.by_level[0] for p in mean_by.estimates] == ref["by_levels"]
    _check(mean_by, ref["mean_by"], ref["df"])
    _check(ns.total("y", by="d", drop_nulls=True), ref["total_by"], ref["df"])
    _check(ns.ratio("y", "x", by="d", drop_nulls=True), ref["ratio_by"], ref["df_ratio"])
    _check(ns.prop("cat", by="d", drop_nulls=True), ref["prop_by"], ref["df"])


@pytest.mark.parametrize("name", _NAMES)
def test_median_matches_r(name):
    ref = _REF[name]["median"]
    med = _sample(name).estimation.median("ym", drop_nulls=True)
    p = med.estimates[0]
    _close([p.est, p.se], [ref["est"], ref["se"]])
    assert p.lci <= p.est <= p.uci
    assert med.degrees_freedom == _REF[name]["df"]


@pytest.mark.parametrize("name", _NAMES)
def test_tables_and_their_tests_match_r(name):
    ref = _REF[name]
    cat = _sample(name).categorical
    one = cat.tabulate("cat", drop_nulls=True)
    _close([c.est for c in one.estimates], ref["prop"]["est"])
    _close([c.se for c in one.estimates], ref["prop"]["se"])
    table = cat.tabulate("cat", "d", drop_nulls=True)
    counts = cat.tabulate("cat", "d", units=TableUnits.COUNT, drop_nulls=True)
    want = {
        label: (p, p_se, n, n_se)
        for label, p, p_se, n, n_se in zip(
            ref["cells"]["labels"],
            ref["cells"]["est"],
            ref["cells"]["se"],
            ref["cell_counts"]["est"],
            ref["cell_counts"]["se"],
        )
    }
    assert len(table.estimates) == len(want)
    for c, n in zip(table.estimates, counts.estimates):
        _close([c.est, c.se, n.est, n.se], want[f"{c.rowvar}|{c.colvar}"])
    tests = ref["tests"]
    f, lr = table.stats.pearson_adj, table.stats.lr_adj
    _close(
        [f.value, f.df_num, f.df_den, f.p_value],
        [tests["pearson_f"], tests["df_num"], tests["df_den"], tests["pearson_p"]],
    )
    _close([lr.value, lr.p_value], [tests["lr_f"], tests["lr_p"]])


@pytest.mark.parametrize("name", _NAMES)
def test_ttests_match_r(name):
    ref = _REF[name]
    cat = _sample(name).categorical
    one = cat.ttest_one_group("y", mean_h0=ref["t_one"]["mean_h0"], drop_nulls=True)
    _close([one.estimates[0].est, one.estimates[0].se], [ref["mean"]["est"], ref["mean"]["se"]])
    _close(one.stats.value, ref["t_one"]["t"])
    assert one.stats.df == ref["t_one"]["df"]
    two = cat.ttest("y", group="g", drop_nulls=True)[0]
    _close([e.est for e in two.estimates], ref["t_two"]["est"])
    _close([e.se for e in two.estimates], ref["t_two"]["se"])
    _close(two.stats.equal_var.value, ref["t_two"]["t"])
    assert two.stats.equal_var.df == ref["t_two"]["df"]
    by = cat.ttest("y", mean_h0=ref["t_by"]["mean_h0"], by="d", drop_nulls=True)
    _close([t.stats.value for t in by], ref["t_by"]["t"])
    assert [t.stats.df for t in by] == ref["t_by"]["df"]


def _with_complete_rows(frame: pl.DataFrame) -> pl.DataFrame:
    """The frame with its missing values filled (``y0``, ``x0``, ``cat0``) and
    the complete rows flagged: of y (``has_y``) and of y and x (``has_yx``)."""
    return frame.with_columns(
        y0=pl.col("y").fill_null(0.0),
        x0=pl.col("x").fill_null(1.0),
        cat0=pl.col("cat").fill_null("a"),
        has_y=pl.col("y").is_not_null(),
        has_yx=pl.col("y").is_not_null() & pl.col("x").is_not_null(),
    )


# (request with drop_nulls on the missing values, the same request on the filled
# columns by the domain of complete rows, that domain's column)
_DOORS = [
    (lambda ns, **k: ns.mean("y", **k), lambda ns, **k: ns.mean("y0", **k), "has_y"),
    (lambda ns, **k: ns.total("y", **k), lambda ns, **k: ns.total("y0", **k), "has_y"),
    (lambda ns, **k: ns.ratio("y", "x", **k), lambda ns, **k: ns.ratio("y0", "x0", **k), "has_yx"),
    (lambda ns, **k: ns.prop("cat", **k), lambda ns, **k: ns.prop("cat0", **k), "has_y"),
    (
        lambda ns, **k: ns.total("cat", as_factor=True, **k),
        lambda ns, **k: ns.total("cat0", as_factor=True, **k),
        "has_y",
    ),
]


def _domain_rows(est, by):
    """(est, se) of the rows of ``est`` in the domain of complete rows (by ``by`` beside it)."""
    return [
        (p.est, p.se, p.by_level[1:] or None, p.y_level)
        for p in est.estimates
        if p.by_level[0] is True and (by is None or len(p.by_level) == 2)
    ]


def _rows(est):
    return [(p.est, p.se, p.by_level, p.y_level) for p in est.estimates]


@pytest.mark.parametrize("name", _NAMES)
@pytest.mark.parametrize("by", [None, "d"])
def test_drop_nulls_is_the_domain_of_the_complete_rows(name, by):
    """The two doors to one question: ``drop_nulls=True``, and ``by=`` over the
    complete rows of the filled columns. On the Taylor road and on a
    replicate design (jackknife of the rows or of the PSUs)."""
    frame = _with_complete_rows(_DATA.filter(pl.col("set") == _REF[name]["set"])).with_row_index("row")
    design = _DESIGNS[name]
    taylor = Sample(frame, design)
    jk_design = design if design.psu else Design(stratum=design.stratum, psu="row", wgt="pw", pop_size=design.pop_size)
    replicate = Sample(frame, jk_design).weighting.create_jk_wgts()
    for sample in (taylor, replicate):
        ns = sample.estimation
        for dropped, filled, complete in _DOORS:
            got = _rows(dropped(ns, by=by, drop_nulls=True))
            want = _domain_rows(filled(ns, by=[complete, by] if by else complete), by)
            assert [g[2:] for g in got] == [(tuple(w[2]) if w[2] else None, w[3]) for w in want]
            _close([v for g in got for v in g[:2]], [v for w in want for v in w[:2]], rtol=1e-11)
    # a total is linear: its jackknife variance is its Taylor variance
    _close(
        replicate.estimation.total("y", drop_nulls=True).estimates[0].se,
        taylor.estimation.total("y", drop_nulls=True).estimates[0].se,
        rtol=1e-10,
    )


_SMALL = pl.DataFrame(
    {
        "w": [10.0, 12.0, 8.0, 10.0, 11.0, 9.0, 10.0, 14.0, 10.0, 7.0],
        "y": [5.0, 7.0, None, 6.0, None, 8.0, 5.0, None, 7.0, None],
        "x": [2.0, 3.0, 1.0, 2.5, 2.0, 3.5, 2.0, 1.5, 3.0, 2.5],
        "s": ["a", "a", "a", "a", "a", "b", "b", "b", "b", "b"],
        "d": ["u", "v", "u", "v", "u", "v", "u", "v", "u", "v"],
        "c": ["p", "q", None, "q", None, "p", "p", None, "q", None],
        "N": [50.0] * 5 + [40.0] * 5,
    }
)


@pytest.mark.parametrize(
    "design",
    [Design(wgt="w"), Design(stratum="s", wgt="w"), Design(stratum="s", wgt="w", pop_size="N")],
    ids=["weights", "strata", "strata, population size"],
)
@pytest.mark.parametrize(
    "request_",
    [
        lambda ns, k: ns.mean("y", **k),
        lambda ns, k: ns.total("y", by="d", **k),
        lambda ns, k: ns.ratio("y", "x", **k),
        lambda ns, k: ns.total("c", as_factor=True, **k),
    ],
    ids=["mean", "total by domain", "ratio", "counts"],
)
def test_the_limits_take_the_degrees_of_freedom_shown(design, request_):
    """Without PSUs every row is a unit: the rows kept count 6 units, all the
    design's rows 10. The df shown and the df of the limits are one number."""
    from scipy import stats

    complete = _SMALL.with_columns(y=pl.col("y").fill_null(1.0), c=pl.col("c").fill_null("p"))
    strata = 1 if design.stratum is None else 2
    for frame, kwargs, rows in ((_SMALL, {"drop_nulls": True}, 6), (complete, {}, 10)):
        est = request_(Sample(frame, design).estimation, kwargs)
        assert est.degrees_freedom == rows - strata
        t = stats.t.ppf(0.975, est.degrees_freedom)
        for p in est.estimates:
            assert p.uci - p.est == pytest.approx(t * p.se, rel=1e-12)
            assert p.est - p.lci == pytest.approx(t * p.se, rel=1e-12)


@pytest.mark.parametrize(
    "design",
    [Design(wgt="w"), Design(stratum="s", wgt="w", pop_size="N"), Design(stratum="s", psu="p", wgt="w")],
    ids=["weights", "strata, population size", "clustered"],
)
def test_the_values_of_the_rows_left_out_are_never_read(design):
    """A row left out for a missing denominator or domain may hold anything in
    the other columns (NaN, infinity): the results are bit for bit those of the
    same rows holding ordinary numbers there."""
    frame = _SMALL.with_columns(
        p=pl.Series([1, 1, 2, 2, 3, 4, 4, 5, 5, 6]),
        x=pl.Series([2.0, 3.0, 1.0, 2.5, None, 3.5, None, 1.5, 3.0, 2.5]),
        d=pl.Series(["u", "v", "u", None, "u", "v", "u", "v", "u", "v"]),
    )

    x_out, d_out = pl.col("x").is_null(), pl.col("d").is_null()

    def holding(at_x: float, at_d: float, out: list[pl.Expr]) -> pl.DataFrame:
        y = pl.when(out[0]).then(at_x)
        for more in out[1:]:
            y = y.when(more).then(at_d)
        return frame.with_columns(y=y.otherwise(pl.col("y")))

    requests = [
        ([x_out], lambda ns: ns.ratio("y", "x", drop_nulls=True)),
        ([d_out], lambda ns: ns.mean("y", by="d", drop_nulls=True)),
        ([d_out], lambda ns: ns.total("y", by="d", drop_nulls=True)),
        ([x_out, d_out], lambda ns: ns.ratio("y", "x", by="d", drop_nulls=True)),
    ]
    for out, request in requests:
        odd, plain = holding(float("inf"), float("nan"), out), holding(123.0, -4.0, out)
        got, want = (request(Sample(f, design).estimation) for f in (odd, plain))
        assert [p.est.hex() for p in got.estimates] == [p.est.hex() for p in want.estimates]
        assert [p.se.hex() for p in got.estimates] == [p.se.hex() for p in want.estimates]
        assert got.degrees_freedom == want.degrees_freedom
