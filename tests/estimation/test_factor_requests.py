"""The mean and total of a variable taken as a factor: the share and the
weighted count of each category, on the Taylor and the replicate roads, for
text and number columns, whole sample and by domain (checked against R's
survey package), equal to the proportions and to a table in counts."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.enumerations import PopParam, TableUnits

ROOT = Path(__file__).resolve().parents[2]
REF = json.loads((ROOT / "tests" / "reference" / "factor_requests_reference.json").read_text())


@pytest.fixture(scope="module")
def samples(household_designs) -> dict[str, Sample]:
    # the jackknife as replicate weights only, as R's replicate design reads them
    return household_designs()


def _close(got, want, scale):
    np.testing.assert_allclose(
        np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-9, atol=1e-9 * scale
    )


def _levels(est) -> list[str]:
    return [str(e.y_level) for e in est.estimates]


@pytest.mark.parametrize("design", ["taylor", "jackknife"])
@pytest.mark.parametrize("var", ["employment", "hh_size"])
def test_mean_and_total_of_a_factor_match_r(samples, design, var):
    s, ref = samples[design], REF[design][var]
    mean = s.estimation.mean(var, as_factor=True)
    total = s.estimation.total(var, as_factor=True)
    for est in (mean, total):
        assert _levels(est) == ref["levels"]
        assert est.as_factor
        # a number column's levels stay numbers
        assert all(isinstance(e.y_level, str if var == "employment" else int) for e in est.estimates)
    assert mean.param == PopParam.MEAN and total.param == PopParam.TOTAL
    _close([e.est for e in mean.estimates], ref["share"]["est"], 1)
    _close([e.se for e in mean.estimates], ref["share"]["se"], 1)
    _close([e.est for e in total.estimates], ref["count"]["est"], 1e4)
    _close([e.se for e in total.estimates], ref["count"]["se"], 1e4)
    # a count's limits are symmetric (R's confint with the design df), as a table's counts
    _close([e.lci for e in total.estimates], ref["count"]["lci"], 1e4)
    _close([e.uci for e in total.estimates], ref["count"]["uci"], 1e4)

    for est, key in (
        (s.estimation.mean(var, as_factor=True, by="area"), "share_by"),
        (s.estimation.total(var, as_factor=True, by="area"), "count_by"),
    ):
        want = ref[key]
        k = len(ref["levels"])
        assert [e.by_level for e in est.estimates] == [(d,) for d in want["domains"] for _ in range(k)]
        assert _levels(est) == ref["levels"] * len(want["domains"])
        scale = 1 if key == "share_by" else 1e4
        _close([e.est for e in est.estimates], want["est"], scale)
        _close([e.se for e in est.estimates], want["se"], scale)


@pytest.mark.parametrize("design", ["taylor", "jackknife"])
@pytest.mark.parametrize("var", ["employment", "hh_size"])
@pytest.mark.parametrize("by", [None, "area"])
def test_shares_equal_prop_and_counts_equal_a_table_in_counts(samples, design, var, by):
    s = samples[design]
    mean = s.estimation.mean(var, as_factor=True, by=by)
    prop = s.estimation.prop(var, by=by)
    fields = ("by_level", "y_level", "est", "se", "lci", "uci", "cv")
    assert [[getattr(e, f) for f in fields] for e in mean.estimates] == [
        [getattr(e, f) for f in fields] for e in prop.estimates
    ]
    np.testing.assert_array_equal(mean.covariance, prop.covariance)
    if by is None:
        total = s.estimation.total(var, as_factor=True)
        cells = s.categorical.tabulate(var, units=TableUnits.COUNT).estimates
        assert [c.rowvar for c in cells] == _levels(total)
        for f in ("est", "se", "lci", "uci"):
            np.testing.assert_allclose(
                [getattr(e, f) for e in total.estimates], [getattr(c, f) for c in cells], rtol=1e-12
            )


def test_total_of_a_factor_with_domains_adds_up_to_the_domain_totals(samples):
    # the counts of a domain's categories add up to its weighted count, on either road
    for s in samples.values():
        counts = s.estimation.total("employment", as_factor=True, by="region").estimates
        ones = s.data.with_columns(pl.lit(1.0).alias("one"))
        sizes = Sample(ones, s.design).estimation.total("one", by="region").estimates
        for size in sizes:
            mine = [e.est for e in counts if e.by_level == size.by_level]
            assert sum(mine) == pytest.approx(size.est, rel=1e-12)


@pytest.mark.design_warnings  # negative weights on purpose
@pytest.mark.parametrize("threads", ["1", "8"])
def test_counts_and_shares_of_a_factor_on_hostile_rows_match_an_exact_reference(monkeypatch, threads):
    """Weights of both signs around 1e9, rows shuffled, a domain that starts
    late: the counts and shares equal sums in exact fractions, and their
    standard errors a two-pass sum (every row its own PSU, no strata)."""
    from fractions import Fraction

    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(7)
    n = 2000
    w = 1e9 + rng.integers(-500, 500, n) * 0.25
    w[::7] *= -1
    cat = rng.choice(["02", "2", "b"], n)
    dom = np.where(np.arange(n) < 1500, "early", "late")
    order = rng.permutation(n)
    frame = pl.DataFrame({"w": w[order], "c": cat[order], "d": dom[order], "id": np.arange(n)})
    s = Sample(frame, Design(psu="id", wgt="w"))
    totals = s.estimation.total("c", as_factor=True, by="d").estimates
    shares = s.estimation.mean("c", as_factor=True, by="d").estimates
    assert [(e.by_level[0], e.y_level) for e in totals] == [(d, c) for d in ("early", "late") for c in ("02", "2", "b")]
    wf, cf, df_ = frame["w"].to_list(), frame["c"].to_list(), frame["d"].to_list()
    for t, sh in zip(totals, shares):
        d, c = t.by_level[0], t.y_level
        count = sum((Fraction(x) for x, ci, di in zip(wf, cf, df_) if ci == c and di == d), Fraction(0))
        size = sum((Fraction(x) for x, di in zip(wf, df_) if di == d), Fraction(0))
        assert t.est == pytest.approx(float(count), rel=1e-13)
        assert sh.est == pytest.approx(float(count / size), rel=1e-12)
        # the count's linearised values, summed in two passes
        z = np.array([x if (ci == c and di == d) else 0.0 for x, ci, di in zip(wf, cf, df_)])
        se = np.sqrt(n / (n - 1) * np.sum((z - z.mean()) ** 2))
        assert t.se == pytest.approx(se, rel=1e-9)
