"""T-tests by domain test every domain they can: a domain lacking a group, or
whose rows lie in one PSU, gets NaN statistics and one warning names all such
domains, while the others match R's survey package. A replicate weight that
is not a number is refused by every request, drop_nulls or not."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, RepWeights, Sample, _native
from orvan.categorical.ttest import TTestOneGroup, TTestTwoGroups
from orvan.core.design_index import sample_kernel_design
from orvan.engine.categorical import ttesting as E
from orvan.errors import ModelError

ROOT = Path(__file__).resolve().parents[2]
REF = json.loads((ROOT / "tests" / "reference" / "factor_requests_reference.json").read_text())


@pytest.fixture(scope="module")
def samples(household_designs) -> dict[str, Sample]:
    """The household design with a group column that "Coast" lacks a level of
    ("rural") and a domain column in which village 1 of "Delta" is a domain of
    its own ("Solo", one PSU); and its stratified jackknife."""
    return household_designs(
        lambda hh: hh.with_columns(
            pl.when(pl.col("region") == "Coast").then(pl.lit("urban")).otherwise(pl.col("area")).alias("grp"),
            pl.when((pl.col("region") == "Delta") & (pl.col("village") == 1))
            .then(pl.lit("Solo"))
            .otherwise(pl.col("region"))
            .alias("dom"),
        )
    )


def _close(got, want, scale):
    np.testing.assert_allclose(
        np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-9, atol=1e-9 * scale
    )


def _nan_stats(st) -> bool:
    p = st.p_value
    return all(math.isnan(v) for v in (st.value, st.df, p.less_than, p.greater_than, p.not_equal))


@pytest.mark.parametrize("design", ["taylor", "jackknife"])
def test_two_group_tests_by_domain_skip_only_the_domains_they_cannot_test(samples, design):
    s, ref = samples[design], REF[design]["ttest"]
    with pytest.warns(RuntimeWarning) as caught:
        tests = s.categorical.ttest("income", group="grp", by="dom")
    assert len(caught) == 1
    text = str(caught[0].message)
    by_domain = {t.estimates[0].by_level: t for t in tests}
    # on the jackknife, a domain with a cell that some replicate leaves without rows is named too
    gaps = [
        d for d, t in by_domain.items() if d not in ("Coast", "Solo") and any(math.isnan(e.se) for e in t.estimates)
    ]
    assert bool(gaps) == (design == "jackknife")
    assert f"{2 + len(gaps)} domains of 'dom'" in text
    assert "dom='Coast' (no rows of grp='rural')" in text and "dom='Solo' (no rows of grp='urban')" in text
    assert all(f"dom={d!r} (a replicate weighs none of its rows: no replicate variance)" in text for d in gaps)

    assert list(by_domain) == ["Coast", "Delta", "Highlands", "Lakes", "Plains", "Solo", "Valley"]
    for dom, absent in (("Coast", 0), ("Solo", 1)):
        t = by_domain[dom]
        assert isinstance(t, TTestTwoGroups) and t.groups.levels == ("rural", "urban")
        assert _nan_stats(t.stats.equal_var) and _nan_stats(t.stats.unequal_var)
        # the group present keeps its mean; the absent one has none
        assert math.isnan(t.estimates[absent].est) and math.isfinite(t.estimates[1 - absent].est)
        str(t)  # prints
    for dom, want in zip(ref["domains"], ref["two_group"]):
        t = by_domain[dom]
        _close([e.est for e in t.estimates], want["est"], 1e4)
        if min(want["se"]) > 1 or design == "taylor":
            # R drops the replicates in which a cell has no rows (with a warning)
            _close([e.se for e in t.estimates], want["se"], 1e4)
            _close(t.stats.equal_var.value, want["t"], 1)


def test_one_group_tests_by_domain_leave_out_a_domain_of_one_psu(samples):
    ref = REF["taylor"]["ttest"]["one_group"]
    with pytest.warns(
        RuntimeWarning, match=r"1 domain of 'dom'.*dom='Solo' \(one PSU: no degrees of freedom, no limits\)"
    ):
        tests = samples["taylor"].categorical.ttest("income", mean_h0=ref["mean_h0"], by="dom")
    assert [t.estimates[0].group_level for t in tests] == ref["domains"]
    _close([t.estimates[0].est for t in tests], ref["est"], 1e4)
    for t, want_t in zip(tests, ref["t"]):
        if t.estimates[0].group_level == "Solo":
            # its one PSU gives no limits either, as its mean in the estimation requests
            assert _nan_stats(t.stats) and math.isnan(t.estimates[0].lci) and math.isnan(t.estimates[0].uci)
        else:
            _close(t.stats.value, want_t, 1)
    # on the replicate design the df is the replicates': every domain is tested
    ref = REF["jackknife"]["ttest"]["one_group"]
    with pytest.warns(RuntimeWarning, match=r"1 domain of 'dom'.*dom='Solo' \(a replicate weighs none of its rows"):
        tests = samples["jackknife"].categorical.ttest("income", mean_h0=ref["mean_h0"], by="dom")
    _close(
        [t.stats.value for t in tests if t.estimates[0].group_level != "Solo"],
        [v for d, v in zip(ref["domains"], ref["t"]) if d != "Solo"],
        1,
    )


# Two strata; domain "one" holds both groups but lies in one PSU.
SMALL = pl.DataFrame(
    {
        "st": [1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2],
        "psu": [1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6],
        "w": [1.0, 2.0, 1.5, 1.0, 2.0, 1.0, 1.0, 3.0, 2.0, 1.0, 1.0, 2.0],
        "y": [3.0, 5.0, 4.0, 7.0, 6.0, 2.0, 8.0, 1.0, 9.0, 4.0, 5.0, 6.0],
        "g": ["a", "b", "a", "b", "a", "b", "a", "b", "a", "b", "a", "b"],
        "d": ["one", "one", "two", "two", "two", "two", "two", "two", "two", "two", "two", "two"],
    }
)


def test_a_domain_of_one_psu_with_both_groups_is_not_tested():
    s = Sample(SMALL, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.warns(RuntimeWarning, match=r"1 domain of 'd'.*d='one' \(one PSU") as caught:
        one, two = s.categorical.ttest("y", group="g", by="d")
    assert len(caught) == 1
    assert _nan_stats(one.stats.equal_var) and all(math.isfinite(e.est) for e in one.estimates)
    # the other domain is the test of its rows as a domain of the whole sample
    with pytest.warns(RuntimeWarning, match="d='one'.*lie in one PSU"):  # and its limits are NaN there
        cells = s.estimation.mean("y", by=["d", "g"]).estimates
    assert [e.est for e in two.estimates] == pytest.approx([c.est for c in cells[2:]], rel=1e-12)
    # PSUs 2 to 6 in two strata
    assert two.stats.equal_var.df == 3.0 and math.isfinite(two.stats.equal_var.value)


def test_the_engine_tests_the_domains_it_can():
    # the array engine follows the same rule as the namespace
    with pytest.warns(RuntimeWarning, match=r"2 domains of 'd'") as caught:
        res = E._ttest_by(
            y=SMALL["y"].to_numpy(),
            y_name="y",
            mean_h0=0,
            group=np.where(SMALL["psu"].to_numpy() == 6, "a", SMALL["g"].to_numpy()).astype(object),
            group_name="g",
            wgt=SMALL["w"].to_numpy(),
            stratum=SMALL["st"].to_numpy(),
            psu=SMALL["psu"].to_numpy(),
            ssu=None,
            by=np.where(SMALL["psu"].to_numpy() == 6, "three", SMALL["d"].to_numpy()).astype(object),
            by_name="d",
        )
    assert "d='one' (one PSU" in str(caught[0].message)
    assert "d='three' (no rows of g='b')" in str(caught[0].message)
    by = {t.estimates[0].by_level: t for t in res}
    assert _nan_stats(by["one"].stats.equal_var) and _nan_stats(by["three"].stats.equal_var)
    assert math.isfinite(by["two"].stats.equal_var.value)
    with pytest.warns(RuntimeWarning, match=r"d='one' \(one PSU"):
        res = E._ttest_by(
            y=SMALL["y"].to_numpy(),
            y_name="y",
            mean_h0=0,
            group=None,
            group_name=None,
            wgt=SMALL["w"].to_numpy(),
            stratum=SMALL["st"].to_numpy(),
            psu=SMALL["psu"].to_numpy(),
            ssu=None,
            by=SMALL["d"].to_numpy().astype(object),
            by_name="d",
        )
    assert isinstance(res[0], TTestOneGroup) and _nan_stats(res[0].stats) and math.isfinite(res[1].stats.value)


REPS = SMALL.with_columns(
    (pl.col("w") * pl.Series([0.0 if i < 2 else 1.5 for i in range(12)])).alias("rw1"),
    (pl.col("w") * pl.Series([1.5 if i < 2 else 0.9 for i in range(12)])).alias("rw2"),
)
REP_DESIGN = Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", 2))


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("drop_nulls", [False, True])
@pytest.mark.parametrize(
    "call",
    [
        lambda s, dn: s.estimation.mean("y", drop_nulls=dn),
        lambda s, dn: s.categorical.ttest("y", group="g", drop_nulls=dn),
        lambda s, dn: s.categorical.ttest("y", by="d", drop_nulls=dn),
        lambda s, dn: s.categorical.ttest_one_group("y", 4, drop_nulls=dn),
        lambda s, dn: s.categorical.tabulate("g", drop_nulls=dn),
    ],
    ids=["mean", "ttest_group", "ttest_by", "ttest_one_group", "tabulate"],
)
def test_a_replicate_weight_that_is_no_number_is_refused_drop_nulls_or_not(bad, drop_nulls, call):
    rw2 = REPS["rw2"].to_numpy().copy()
    rw2[5] = bad
    s = Sample(REPS.with_columns(pl.Series("rw2", rw2)), REP_DESIGN)
    with pytest.raises(ValueError, match=r"(?i)^replicate weight column 'rw2' (holds|has) ") as err:
        call(s, drop_nulls)
    assert "set drop_nulls=True" not in str(err.value)


def test_a_glm_refuses_a_replicate_weight_that_is_no_number():
    rw2 = REPS["rw2"].to_numpy().copy()
    rw2[5] = math.nan
    s = Sample(REPS.with_columns(pl.Series("rw2", rw2)), REP_DESIGN)
    for drop_nulls in (False, True):
        with pytest.raises(ModelError, match="Replicate weight column 'rw2' has 1 missing or non-finite value"):
            s.glm.fit("y", x=["w"], drop_nulls=drop_nulls)


def _ttest_frame(n: int = 3_000, seed: int = 9) -> pl.DataFrame:
    # 12 strata of 4 PSUs (PSU labels reused across strata), a domain that
    # lies in two strata only, some rows of weight 0, one domain of 0 weights
    rng = np.random.default_rng(seed)
    st = rng.integers(0, 12, n)
    dom = rng.integers(0, 5, n)
    dom[st < 2] = 5
    w = rng.uniform(1.0, 3.0, n)
    w[rng.uniform(size=n) < 0.05] = 0.0
    w[dom == 4] = 0.0
    return pl.DataFrame(
        {
            "st": st,
            "psu": rng.integers(0, 4, n),
            "w": w,
            "y": rng.normal(10.0, 2.0, n),
            "g": rng.choice(["a", "b"], n),
            "d": dom,
        }
    )


_DESIGNS = {
    "clustered": Design(stratum="st", psu="psu", wgt="w"),
    "strata alone": Design(stratum="st", wgt="w"),
    "weights alone": Design(wgt="w"),
}


def _numbers(tests) -> list[float]:
    out = []
    for t in tests:
        st = t.stats if isinstance(t, TTestOneGroup) else t.stats.equal_var
        out += [x for e in t.estimates for x in (e.est, e.se)] + [st.value, st.df]
    return out


@pytest.mark.parametrize("group", [None, "g"])
@pytest.mark.parametrize("name", list(_DESIGNS))
def test_tests_by_domain_read_their_counts_from_the_means_pass(monkeypatch, name, group):
    # Over every row, the means, their covariance, the rows of each cell and
    # the domains' degrees of freedom and PSUs come from one pass of the core;
    # the same tests over kept rows (a row of missing y left out, staying in
    # the design outside every cell) take the road that counts them apart,
    # and give the same numbers as that row put in a domain of its own.
    frame = _ttest_frame()
    extra = frame.head(1).with_columns(pl.lit(None, dtype=pl.Float64).alias("y"))
    extra = pl.concat([extra, frame.tail(1).with_columns(pl.lit(None, dtype=pl.Float64).alias("y"))])
    # the domain of 0 weights has no mean, and says so
    no_mean = r"d=4 \(weights totalling 0: no mean\)"
    with pytest.warns(RuntimeWarning, match=no_mean):
        kept = Sample(pl.concat([frame, extra]), _DESIGNS[name]).categorical.ttest(
            "y", mean_h0=10, group=group, by="d", drop_nulls=True
        )
    # (two rows, so that the domain of its own is tested too, in every design)
    apart = pl.concat([frame.head(1), frame.tail(1)]).with_columns(pl.lit(99, dtype=frame.schema["d"]).alias("d"))
    calls = []
    monkeypatch.setattr(_native, "taylor_domain", _counting(_native.taylor_domain, calls))

    def no_count(*args, **kwargs):
        raise AssertionError("the domains' degrees of freedom were counted apart")

    monkeypatch.setattr("orvan.categorical.base.domain_dfs", no_count)
    with pytest.warns(RuntimeWarning, match=no_mean):
        Sample(frame, _DESIGNS[name]).categorical.ttest("y", mean_h0=10, group=group, by="d")
    assert calls == [1]
    with pytest.warns(RuntimeWarning, match=no_mean):
        tests = Sample(pl.concat([frame, apart]), _DESIGNS[name]).categorical.ttest(
            "y", mean_h0=10, group=group, by="d"
        )
    assert len(calls) == 2
    assert _numbers(tests[:-1]) == pytest.approx(_numbers(kept), rel=1e-12, nan_ok=True)


@pytest.mark.parametrize(
    "kwargs",
    [{"mean_h0": 10}, {"group": "g"}, {"y_pair": "y2"}],
    ids=["one group", "two groups", "paired"],
)
@pytest.mark.parametrize("name", list(_DESIGNS))
def test_whole_sample_tests_take_the_design_df_and_one_pass(monkeypatch, name, kwargs):
    # Over every row the design's degrees of freedom are the index's (the
    # rows count as PSUs where the design names none): no pass over the rows
    # counts them again, the means take one pass of the core, and the numbers
    # equal those of the same test by a domain holding every row, whose
    # degrees of freedom are counted apart.
    frame = _ttest_frame().with_columns(y2=pl.col("y") * 0.5 + 4.0)
    kept = Sample(frame.with_columns(every=pl.lit(1)), _DESIGNS[name]).categorical.ttest("y", by="every", **kwargs)
    calls = []
    monkeypatch.setattr(_native, "taylor_domain", _counting(_native.taylor_domain, calls))

    def no_count(*args, **kwargs):
        raise AssertionError("the design's degrees of freedom were counted again")

    monkeypatch.setattr("orvan.categorical.base.domain_dfs", no_count)
    sample = Sample(frame, _DESIGNS[name])
    sample.estimation.total("w")  # the design index, built once per sample
    calls.clear()
    tests = sample.categorical.ttest("y", **kwargs)
    assert calls == [1]
    assert _numbers(tests) == pytest.approx(_numbers(kept), rel=1e-12)
    if "mean_h0" in kwargs:
        one = sample.categorical.ttest_one_group("y", mean_h0=10)
        assert _numbers([one]) == _numbers(tests)


def _counting(kernel, calls):
    def counted(*args, **kwargs):
        res = kernel(*args, **kwargs)
        calls.append(res.passes)
        return res

    return counted


@pytest.mark.parametrize("name", list(_DESIGNS))
def test_the_kernel_counts_each_tested_domain_as_the_row_count_does(name):
    # the tested groups' degrees of freedom and PSUs equal those counted from
    # the codes of the rows of non-zero weight (a row of weight 0 adds no
    # PSU), PSU labels reused across strata
    frame = _ttest_frame()
    kd = sample_kernel_design(Sample(frame, _DESIGNS[name]))
    dom = frame["d"].to_numpy().astype(np.int32)
    cells = (dom * 2 + (frame["g"] == "b").to_numpy()).astype(np.int32)
    res = _native.taylor_domain(
        "mean",
        frame["w"].to_numpy(),
        y=frame["y"].to_numpy(),
        domain=cells,
        n_domains=12,
        want_z=True,
        tested=(np.arange(12) // 2).astype(np.int32),
        n_tested=6,
        **kd.taylor().kernel_args(),
    )
    held = frame["w"].to_numpy() != 0
    unit, stratum = (None if c is None else c[held] for c in (kd.unit, kd.index_stratum))
    dfs, units = E.domain_df_units(unit, stratum, dom[held], 6)
    assert res.tested_df.tolist() == dfs.tolist()
    assert res.tested_units.tolist() == units.tolist()


@pytest.mark.parametrize("name", ["clustered", "strata alone"])
def test_tests_by_domain_give_the_same_bits_on_any_number_of_threads(monkeypatch, name):
    frame = pl.concat([_ttest_frame(seed=s) for s in range(40)])  # several blocks of rows
    runs = []
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        with pytest.warns(RuntimeWarning, match=r"d=4 \(weights totalling 0: no mean\)"):
            runs.append(_numbers(Sample(frame, _DESIGNS[name]).categorical.ttest("y", group="g", by="d")))
    assert np.array_equal(np.array(runs[0]), np.array(runs[1]), equal_nan=True)


# Fault: t-tests listed integer domains in text order (1, 10, 11, 12, 2, ...)
# where mean(by=) lists them 1, 2, 3, ...
@pytest.mark.parametrize(
    ("kind", "dom"),
    [
        ("integers", pl.col("k")),
        ("negative integers", pl.col("k") - 6),
        ("floats", pl.col("k") / 2),
        ("numbers as text", pl.col("k").cast(pl.String)),
        ("numbers and words", pl.when(pl.col("k") > 9).then(pl.lit("x")).otherwise(pl.col("k").cast(pl.String))),
    ],
)
def test_domains_come_in_the_order_of_mean_by(kind, dom):
    rng = np.random.default_rng(7)
    n = 480
    frame = pl.DataFrame(
        {
            "st": np.repeat(np.arange(8), 60),
            "psu": np.repeat(np.arange(48), 10),
            "w": rng.uniform(1.0, 2.0, n),
            "y": rng.normal(size=n),
            "g": np.tile([0, 1], n // 2),
            "k": rng.permutation(np.arange(n) % 12 + 1),  # domains 1..12, every one in many PSUs
        }
    ).with_columns(dom.alias("dom"))
    s = Sample(frame, Design(stratum="st", psu="psu", wgt="w"))
    means = [e.by_level[0] for e in s.estimation.mean("y", by="dom").estimates]
    assert len(means) >= 10, kind
    for tests in (s.categorical.ttest("y", group="g", by="dom"), s.categorical.ttest("y", mean_h0=0, by="dom")):
        levels = [
            t.estimates[0].by_level if isinstance(t, TTestTwoGroups) else t.estimates[0].group_level for t in tests
        ]
        assert levels == means, kind


@pytest.mark.parametrize("dtype", [pl.Enum(["low", "mid", "high"]), pl.Categorical, pl.String])
def test_domains_of_a_t_test_come_in_the_order_of_the_means_by_domain(dtype):
    # an Enum (bins) in its own order, not its texts': "low" first, as mean(by=) lists them
    rng = np.random.default_rng(5)
    frame = pl.DataFrame(
        {
            "p": np.repeat(np.arange(12), 5),
            "w": rng.uniform(1, 2, 60),
            "y": rng.normal(5, 1, 60),
            "g": ["f", "m"] * 30,
            "b": ["high", "low", "mid"] * 20,
        }
    ).with_columns(pl.col("b").cast(dtype))
    s = Sample(frame, Design(psu="p", wgt="w"))
    means = s.estimation.mean("y", by="b").estimates
    order = [e.by_level[0] for e in means]
    if isinstance(dtype, pl.Enum):
        assert order == ["low", "mid", "high"]
    one = s.categorical.ttest("y", by="b")
    assert [t.estimates[0].group_level for t in one] == order
    assert [t.estimates[0].est for t in one] == pytest.approx([e.est for e in means], rel=1e-12)
    two = s.categorical.ttest("y", by="b", group="g")
    assert [t.estimates[0].by_level for t in two] == order
    kept = s.categorical.ttest("y", by="b", drop_nulls=True)
    assert [t.estimates[0].group_level for t in kept] == order
