"""One design and one variance step per sample.

Every request of a sample reads its design index's kernel design (coded once
per sample) and takes its variance from the variance step that the design
chooses (replicate weights when it has them, else Taylor): one quantity has
one standard error whichever request gives it.
"""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Callable
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Cat, Design, Sample, TableUnits, _native
from orvan.core.design_index import DesignIndex
from orvan.engine.categorical import tabulation
from orvan.engine.estimation import taylor as taylor_engine
from orvan.engine.estimation.variance import ReplicateRule, design_variance
from orvan.engine.regression import glm as glm_engine
from orvan.estimation import base as estimation_base

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def household() -> pl.DataFrame:
    return pl.read_csv(ROOT / "examples" / "household_survey.csv")


def _taylor(hh: pl.DataFrame) -> Sample:
    return Sample(hh, Design(stratum="region", psu="village", wgt="weight"))


def _replicate(hh: pl.DataFrame) -> Sample:
    jk = _taylor(hh).clone()
    jk.weighting.create_jk_wgts(rep_prefix="jk_")
    return Sample(jk.data.drop("orvan_row_index"), Design(wgt="weight", rep_wgts=jk.design.rep_wgts))


SAMPLES = {"taylor": _taylor, "replicate": _replicate}

# Requests that read the sample's design; other request families join this table.
REQUESTS: dict[str, Callable[[Sample], object]] = {
    "mean": lambda s: s.estimation.mean("income"),
    "mean by": lambda s: s.estimation.mean("income", by="area"),
    "total by": lambda s: s.estimation.total("income", by="region"),
    "prop": lambda s: s.estimation.prop("employment"),
    "ratio": lambda s: s.estimation.ratio("income", "hh_size"),
    "ttest two groups": lambda s: s.categorical.ttest("income", group="area"),
    "ttest one group": lambda s: s.categorical.ttest_one_group("income", mean_h0=20000),
    "ttest by": lambda s: s.categorical.ttest("income", mean_h0=20000, by="region"),
    "ttest two groups by": lambda s: s.categorical.ttest("income", group="owns_home", by="area"),
    "ttest paired": lambda s: s.categorical.ttest("income", y_pair="expenditure"),
    "table one way": lambda s: s.categorical.tabulate("employment"),
    "table two way": lambda s: s.categorical.tabulate("employment", "area"),
    "table counts": lambda s: s.categorical.tabulate("employment", "area", units=TableUnits.COUNT),
    "glm gaussian": lambda s: s.glm.fit("income", x=["hh_size", Cat("area")]),
    "glm binomial": lambda s: s.glm.fit("owns_home", x=["hh_size"], family="binomial"),
    "glm intercept only": lambda s: s.glm.fit("income"),
    "median": lambda s: s.estimation.median("income"),
}


# Coders of the design columns other than the design index: none of them may run
# for a request of a sample (module, function name).
# A function imported by name is spied on where it is used.
OTHER_CODERS = [
    (taylor_engine, "_design_units"),
    (taylor_engine, "_design_kwargs"),
    (tabulation, "_design_codes_from_labels"),
    (tabulation, "_design_kwargs"),
    (glm_engine, "_design_codes"),
    (glm_engine, "_design_units"),
    (glm_engine, "_pair_codes"),
]


@pytest.fixture
def codings(monkeypatch) -> Counter:
    """Counts, per design index, the codings of the design for the kernels,
    and every call of the older per-request coders."""
    seen: Counter = Counter()
    build = DesignIndex._build_kernel_design

    def counted(self, *args, **kwargs):
        seen[("kernel design", id(self))] += 1
        return build(self, *args, **kwargs)

    monkeypatch.setattr(DesignIndex, "_build_kernel_design", counted)
    for module, name in OTHER_CODERS:
        original = getattr(module, name)

        def spy(*args, _name=name, _original=original, **kwargs):
            seen[(_name, None)] += 1
            return _original(*args, **kwargs)

        monkeypatch.setattr(module, name, spy)
    return seen


@pytest.mark.parametrize("kind", sorted(SAMPLES))
def test_every_request_reads_one_design_coding_per_sample(household, codings, kind):
    s = SAMPLES[kind](household)
    for request in list(REQUESTS.values()) * 2:  # twice: nothing is coded again
        request(s)
    built = {k: v for k, v in codings.items() if k[0] == "kernel design"}
    assert list(built.values()) == [1]
    assert set(codings) == set(built), f"coded again per request: {dict(codings)}"


# The median's samples: PSUs named, or the rows acting as PSUs.
MEDIAN_SAMPLES: dict[str, Callable[[pl.DataFrame], Sample]] = {
    "strata and PSUs": _taylor,
    "no PSUs": lambda hh: Sample(hh, Design(stratum="region", wgt="weight", pop_size="N")),
}
# What an older road of the median ran: coders of label columns, the degrees
# of freedom and levels counted from codes, the median of label arrays.
MEDIAN_CODERS = [
    (taylor_engine, "_design_codes"),
    (taylor_engine, "_stratum_factors"),
    (taylor_engine, "_median_whole_sample"),
    (estimation_base.Estimation, "_prepare_data_and_design"),
    (_native, "design_df"),
    (_native, "int_levels"),
]


@pytest.mark.parametrize("kind", sorted(MEDIAN_SAMPLES))
def test_every_median_reads_one_design_coding_per_sample(household, codings, monkeypatch, kind):
    for module, name in MEDIAN_CODERS:
        original = getattr(module, name)

        def spy(*args, _name=name, _original=original, **kwargs):
            codings[(_name, None)] += 1
            return _original(*args, **kwargs)

        monkeypatch.setattr(module, name, spy)
    hh = household.with_columns(
        gaps=pl.when(pl.int_range(pl.len()) % 7 == 3).then(None).otherwise(pl.col("income")),
        N=pl.lit(1000),
    )
    # a median by domain is refused before anything is read or coded
    with pytest.raises(NotImplementedError, match="whole sample only"):
        MEDIAN_SAMPLES[kind](hh).estimation.median("income", by="area")
    assert not codings
    s = MEDIAN_SAMPLES[kind](hh)
    for _ in range(2):  # twice: nothing is coded again
        s.estimation.median("income")
        s.estimation.median("gaps", drop_nulls=True)
        with pytest.raises(NotImplementedError, match="whole sample only"):
            s.estimation.median("income", by="area")
    built = {k: v for k, v in codings.items() if k[0] == "kernel design"}
    assert list(built.values()) == [1]
    assert set(codings) == set(built), f"coded again per request: {dict(codings)}"


@pytest.mark.parametrize("kind", sorted(SAMPLES))
def test_a_proportion_a_mean_and_a_difference_of_means_have_one_se(household, kind):
    s = SAMPLES[kind](household)
    # a proportion: estimation and the cells of a one-way table
    prop = s.estimation.prop("employment").estimates
    cells = s.categorical.tabulate("employment").estimates
    assert [c.est for c in cells] == pytest.approx([e.est for e in prop], rel=1e-12)
    assert [c.se for c in cells] == pytest.approx([e.se for e in prop], rel=1e-12)

    # a mean: estimation, the one-sample t-tests and the GLM of y on an intercept alone
    est = s.estimation.mean("income")
    mean = est.estimates[0].se
    assert s.categorical.ttest_one_group("income", mean_h0=0).estimates[0].se == pytest.approx(mean, rel=1e-12)
    assert s.categorical.ttest("income", mean_h0=0)[0].estimates[0].se == pytest.approx(mean, rel=1e-12)
    (intercept,) = s.glm.fit("income").coefs
    assert intercept.est == pytest.approx(est.estimates[0].est, rel=1e-12)
    assert intercept.se == pytest.approx(mean, rel=1e-9)

    # a difference of means: estimation's covariance, the two-group t-test and
    # the GLM of y on a group indicator (intercept: the first group's mean)
    by = s.estimation.mean("income", by="area")
    cov = np.asarray(by.covariance)
    diff_se = math.sqrt(cov[0, 0] + cov[1, 1] - 2 * cov[0, 1])
    two = s.categorical.ttest("income", group="area")[0]
    assert [e.se for e in two.estimates] == pytest.approx([e.se for e in by.estimates], rel=1e-12)
    diff = two.estimates[0].est - two.estimates[1].est
    assert diff / two.stats.equal_var.value == pytest.approx(diff_se, rel=1e-12)
    first, urban = s.glm.fit("income", x=Cat("area")).coefs
    assert urban.est == pytest.approx(-diff, rel=1e-9)
    assert (first.se, urban.se) == pytest.approx((by.estimates[0].se, diff_se), rel=1e-9)

    # one df: the replicate record's (24, not its 30 replicates less one), or PSUs less strata (24)
    assert est.degrees_freedom == two.stats.equal_var.df == urban.wald.df == 24
    # the general road (rows of a domain) gives the same numbers
    in_domain = s.categorical.ttest("income", group="area", by="owns_home")
    cells = s.estimation.mean("income", by=["owns_home", "area"]).estimates
    assert [e.se for t in in_domain for e in t.estimates] == pytest.approx([c.se for c in cells], rel=1e-12)


@pytest.mark.parametrize("kind", sorted(SAMPLES))
def test_a_table_over_the_rows_kept_follows_estimation(household, kind):
    # every row of one village misses the variable: its PSU leaves the kept rows
    first = (pl.col("region") == pl.col("region").first()) & (pl.col("village") == 1)
    s = SAMPLES[kind](household)
    s = Sample(
        s.data.drop("orvan_row_index").with_columns(
            pl.when(first).then(None).otherwise(pl.col("employment")).alias("employment")
        ),
        s.design,
    )
    prop = s.estimation.prop("employment", drop_nulls=True).estimates
    cells = s.categorical.tabulate("employment", drop_nulls=True).estimates
    for got, want in zip(cells, prop, strict=True):
        assert (got.est, got.se, got.lci, got.uci) == pytest.approx((want.est, want.se, want.lci, want.uci), rel=1e-12)


def test_the_design_is_coded_again_when_the_correction_or_replicates_change(household, codings):
    s = _taylor(household)
    s.estimation.mean("income")
    s.estimation.mean("income")
    s._fpc = 0.5
    half = s.estimation.mean("income").estimates[0].se
    s._fpc = 1
    full = s.estimation.mean("income").estimates[0].se
    assert half == pytest.approx(full * math.sqrt(0.5), rel=1e-12)
    assert sum(v for k, v in codings.items() if k[0] == "kernel design") == 3


# ---------------------------------------------------------------- domain totals without weight


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("rep", [False, True], ids=["taylor", "replicate"])
def test_a_domain_whose_rows_weigh_zero_totals_zero(monkeypatch, rep, threads):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(3)
    n = 4800
    dom = np.repeat(["a", "b", "c", "d"], n // 4)
    w = rng.uniform(1, 3, n)
    w[dom == "b"] = 0.0  # a domain that starts late and weighs nothing
    data = pl.DataFrame(
        {
            "st": np.repeat([1, 2], n // 2),
            "psu": np.repeat(np.arange(16), n // 16),
            "w": w,
            "y": rng.normal(5, 2, n) + 1e9,
            "x": rng.uniform(1, 2, n),
            "k": rng.choice(["u", "v"], n),
            "d": dom,
        }
    )
    s = Sample(data, Design(stratum="st", psu="psu", wgt="w"))
    if rep:
        s.weighting.create_jk_wgts(rep_prefix="jk_")
    total = {e.by_level: (e.est, e.se) for e in s.estimation.total("y", by="d").estimates}
    assert total[("b",)] == (0.0, 0.0)
    assert all(math.isfinite(e) and se > 0 for k, (e, se) in total.items() if k != ("b",))
    for ask in (
        lambda e: e.mean("y", by="d"),
        lambda e: e.ratio("y", "x", by="d"),
        lambda e: e.prop("k", by="d"),
    ):
        # a mean, ratio or share there divides by 0, and says so
        with pytest.warns(UserWarning, match=r"Estimates not defined: .* in d='b'"):
            est = ask(s.estimation)
        empty = [e for e in est.estimates if e.by_level == ("b",)]
        assert empty and all(math.isnan(e.est) and math.isnan(e.se) for e in empty)


# ---------------------------------------------------------------- the variance step


def _unit_totals(kd, scores: np.ndarray) -> np.ndarray:
    """Per-row linearised values summed per variance unit of the kernel design."""
    unit, unit_stratum = kd.variance_units()
    values = scores.reshape(scores.shape[0], -1)
    totals = np.zeros((unit_stratum.shape[0], values.shape[1]))
    np.add.at(totals, unit, values)
    return totals


@pytest.mark.design_warnings
def test_the_variance_step_on_linearised_values_matches_a_two_pass_reference():
    rng = np.random.default_rng(11)
    n = 90
    st = np.repeat([3, 1, 2], 30)  # strata not in order
    psu = np.repeat(np.arange(18), 5)
    w = rng.uniform(-1, 3, n)  # weights of both signs
    y = 1e9 + rng.normal(0, 1, n)
    order = rng.permutation(n)
    data = pl.DataFrame({"st": st, "psu": psu, "w": w, "y": y, "N": np.repeat([40, 20, 30], 30)})[order]
    s = Sample(data, Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    kd = s.estimation._kernel_design()
    scores = np.column_stack([data["w"].to_numpy() * (data["y"].to_numpy() - 1e9), data["w"].to_numpy()])
    got = design_variance(kd, totals=_unit_totals(kd, scores))

    want = np.zeros((2, 2))
    frame = pl.DataFrame({"st": data["st"], "psu": data["psu"], "a": scores[:, 0], "b": scores[:, 1], "N": data["N"]})
    for (_st,), g in frame.group_by(["st"]):
        t = g.group_by("psu").agg(pl.col("a").sum(), pl.col("b").sum()).select("a", "b").to_numpy()
        m = t.shape[0]
        dev = t - t.mean(axis=0)
        want += (1 - m / float(g["N"][0])) * m / (m - 1) * dev.T @ dev
    np.testing.assert_allclose(got.cov, want, rtol=1e-10)
    assert got.df == 18 - 3 and got.method == "Taylor"
    # the total of y through the variance step is the estimation road's
    total = s.estimation.total("y").estimates[0].se
    one = design_variance(kd, totals=_unit_totals(kd, data["w"].to_numpy() * data["y"].to_numpy()))
    assert math.sqrt(one.cov[0, 0]) == pytest.approx(total, rel=1e-9)


def _lone_psu_sample(with_psu: bool) -> tuple[pl.DataFrame, Sample]:
    """Strata out of order, one of them a single PSU, rows shuffled, a
    correction per stratum, values 1e9 + a small spread."""
    rng = np.random.default_rng(5)
    n = 96
    st = np.repeat([3, 1, 4, 2], 24)  # stratum 4 holds a single PSU
    psu = np.concatenate(
        [np.repeat(np.arange(4), 6), np.repeat(np.arange(4, 7), 8), np.full(24, 7), np.repeat(8 + np.arange(6), 4)]
    )
    data = pl.DataFrame(
        {
            "st": st,
            "psu": psu,
            "w": rng.uniform(1, 4, n),
            "y": 1e9 + rng.normal(0, 3, n),
            "g": rng.choice(["a", "b"], n),
            "N": np.repeat([40, 30, 60, 50], 24),
        }
    )[rng.permutation(n)]
    design = Design(stratum="st", psu="psu" if with_psu else None, wgt="w", pop_size="N")
    return data, Sample(data, design)


@pytest.mark.design_warnings
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("with_psu", [True, False], ids=["psus", "rows as psus"])
def test_unit_totals_give_the_variance_of_their_rows(monkeypatch, threads, with_psu):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    data, s = _lone_psu_sample(with_psu)
    kd = s.estimation._kernel_design()
    unit, unit_stratum = kd.variance_units()
    w, y = data["w"].to_numpy(), data["y"].to_numpy() - 1e9
    scores = np.column_stack([w * y, w])
    totals = np.zeros((unit_stratum.shape[0], 2))
    np.add.at(totals, unit, scores)
    got = design_variance(kd, totals=totals)
    assert (got.df, got.method) == (kd.df, "Taylor")

    # two-pass reference: PSU totals within strata, each stratum's part times
    # 1 - PSUs / N; the rows of a stratum holding one PSU (or of a design
    # without PSUs) act as its PSUs
    want = np.zeros((2, 2))
    ids = data["psu"].to_numpy() if with_psu else np.arange(data.height)
    for h in np.unique(data["st"].to_numpy()):
        rows = data["st"].to_numpy() == h
        psus = np.unique(ids[rows])
        parts = [scores[rows][ids[rows] == p].sum(axis=0) for p in psus] if psus.size > 1 else list(scores[rows])
        t = np.asarray(parts)
        m = t.shape[0]
        dev = t - t.mean(axis=0)
        want += (1 - psus.size / data["N"].to_numpy()[rows][0]) * m / (m - 1) * dev.T @ dev
    np.testing.assert_allclose(got.cov, want, rtol=1e-9)
    # the GLM reads the same units: its intercept is the mean, its group
    # indicator the difference of the group means
    mean = s.estimation.mean("y")
    (intercept,) = s.glm.fit("y").coefs
    assert intercept.se == pytest.approx(mean.estimates[0].se, rel=1e-8)
    by = s.estimation.mean("y", by="g")
    cov = np.asarray(by.covariance)
    _, b = s.glm.fit("y", x=Cat("g")).coefs
    assert b.se == pytest.approx(math.sqrt(cov[0, 0] + cov[1, 1] - 2 * cov[0, 1]), rel=1e-8)
    assert b.wald.df == mean.degrees_freedom
    with pytest.raises(ValueError, match="unit totals"):
        design_variance(kd, totals=totals[1:])


def test_the_variance_step_on_replicate_estimates_follows_the_rule():
    theta = np.array([2.0, 5.0])
    reps = np.array([[1.0, 3.0, 2.5], [5.0, 4.0, 6.5]])
    rule = ReplicateRule.of("bootstrap", ["r1", "r2", "r3"])
    s = Sample(pl.DataFrame({"y": [1.0, 2.0]}))
    kd = s.estimation._kernel_design()
    got = design_variance(kd, estimate=theta, replicates=reps, rule=rule)
    dev = reps - reps.mean(axis=1, keepdims=True)
    np.testing.assert_allclose(got.cov, dev @ dev.T / 3)
    assert got.df == 2 and got.method == "Bootstrap"
    centred = design_variance(kd, estimate=theta, replicates=reps, rule=rule.with_center("estimate"))
    dev = reps - theta[:, None]
    np.testing.assert_allclose(centred.cov, dev @ dev.T / 3)
    with pytest.raises(ValueError, match="replicate estimates"):
        design_variance(kd, estimate=theta, replicates=reps[:, :2], rule=rule)
    with pytest.raises(ValueError, match="linearised values"):
        design_variance(kd)


@pytest.mark.parametrize(
    "request_",
    [
        lambda s: s.estimation.mean("y"),
        lambda s: s.estimation.median("y"),
        lambda s: s.estimation.median("y_na", drop_nulls=True),
        lambda s: s.estimation._taylor_mean("y_na", drop_nulls=True),
        lambda s: s.categorical.ttest("y", group="g")[0],
        lambda s: s.categorical.ttest("y_na", mean_h0=5, by="g", drop_nulls=True)[1],
    ],
    ids=["mean", "median", "median rows dropped", "in-process mean", "two groups", "in a domain"],
)
def test_a_second_stage_changes_no_standard_error(request_):
    rng = np.random.default_rng(44)
    n = 120
    y = rng.normal(5, 2, n)
    data = pl.DataFrame(
        {
            "st": np.repeat([1, 2], 60),
            "psu": np.repeat(np.arange(12), 10),
            "ssu": np.repeat(np.arange(40), 3),
            "w": rng.uniform(1, 3, n),
            "y": y,
            "y_na": np.where(np.arange(n) % 7 == 3, np.nan, y),
            "g": rng.choice(["a", "b"], n),
            "N": np.repeat([30, 40], 60),
        }
    ).with_columns(pl.col("y_na").fill_nan(None))
    two = Sample(data, Design(stratum="st", psu="psu", ssu="ssu", wgt="w", pop_size="N"))
    one = Sample(data, Design(stratum="st", psu="psu", wgt="w", pop_size="N"))
    got, want = request_(two), request_(one)
    assert [e.se for e in got.estimates] == pytest.approx([e.se for e in want.estimates], rel=1e-12)
