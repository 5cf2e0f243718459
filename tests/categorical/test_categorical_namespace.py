"""The categorical namespace of a sample: tabulate and the t-test methods."""

import math

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.categorical import Categorical, TTestOneGroup, TTestResults, TTestTwoGroups
from orvan.core.enumerations import TableType, TableUnits
from orvan.engine.categorical.ttesting import _one_sample_one_group
from orvan.errors import MethodError

rng = np.random.default_rng(11)
N = 96
DATA = pl.DataFrame(
    {
        "st": np.repeat(["h1", "h2", "h3"], N // 3),
        "psu": np.tile(np.repeat([1, 2, 3, 4], 8), 3),
        "w": rng.uniform(1, 5, N),
        "region": rng.choice(["N", "S", "E"], N),
        "sex": rng.choice(["f", "m"], N),
        "age": rng.choice([10, 2, 1], N),
        "y": rng.normal(10, 2, N),
        "y2": rng.normal(9, 2, N),
    }
)
DESIGN = Design(stratum="st", psu="psu", wgt="w")


@pytest.fixture
def sample():
    return Sample(DATA, DESIGN)


def test_namespace_is_new_per_access(sample):
    a, b = sample.categorical, sample.categorical
    assert isinstance(a, Categorical) and a is not b and a._sample is sample


# --------------------------------------------------------------------------- tabulate


def test_one_way_and_two_way_tables(sample):
    one = sample.categorical.tabulate("age")
    assert one.type is TableType.ONE_WAY and one.colvar is None and one.colvals is None and one.stats is None
    assert one.rowvals == [1, 2, 10] and [c.rowvar for c in one.estimates] == ["1", "2", "10"]
    assert sum(c.est for c in one.estimates) == pytest.approx(1.0)
    two = sample.categorical.tabulate("region", "sex", alpha=0.1)
    assert two.type is TableType.TWO_WAY and two.alpha == 0.1
    assert two.rowvals == ["E", "N", "S"] and two.colvals == ["f", "m"]
    assert [(c.rowvar, c.colvar) for c in two.estimates] == [(r, s) for r in ("E", "N", "S") for s in ("f", "m")]
    assert two.stats.pearson_adj.df_den > 0


def test_units_and_count_total(sample):
    props = sample.categorical.tabulate("region")
    pct = sample.categorical.tabulate("region", units=TableUnits.PERCENT)
    cnt = sample.categorical.tabulate("region", units=TableUnits.COUNT)
    scaled = sample.categorical.tabulate("region", units=TableUnits.PERCENT, count_total=500)
    for p, q in zip(props.estimates, pct.estimates):
        np.testing.assert_allclose([q.est, q.se, q.lci, q.uci], [100 * p.est, 100 * p.se, 100 * p.lci, 100 * p.uci])
        assert q.cv == pytest.approx(p.cv)
    assert sum(c.est for c in cnt.estimates) == pytest.approx(DATA["w"].sum())
    assert sum(c.est for c in scaled.estimates) == pytest.approx(500)
    with pytest.raises(ValueError, match="Unsupported unit type: Percent"):
        sample.categorical.tabulate("region", units="Percent")
    ok = sample.categorical.tabulate("region", units="Percent", count_total=10)
    assert sum(c.est for c in ok.estimates) == pytest.approx(10)


def test_design_without_weights_or_psus():
    s = Sample(DATA, Design(stratum="st"))
    counts = s.categorical.tabulate("region", units=TableUnits.COUNT)
    expected = DATA.group_by("region").len().sort("region")
    assert [c.est for c in counts.estimates] == expected["len"].cast(pl.Float64).to_list()
    props = s.categorical.tabulate("region", "sex")
    with_ids = Sample(DATA.with_row_index("rid"), Design(stratum="st", psu="rid")).categorical.tabulate("region", "sex")
    np.testing.assert_allclose([c.se for c in props.estimates], [c.se for c in with_ids.estimates], rtol=1e-12)
    assert props.stats.pearson_adj.value == pytest.approx(with_ids.stats.pearson_adj.value)


def test_empty_colvar_is_refused_as_two_way(sample):
    with pytest.raises(MethodError) as ei:
        sample.categorical.tabulate("region", "")
    assert ei.value.code == "METHOD_NOT_APPLICABLE"


def test_table_variable_that_is_a_design_column(sample):
    t = sample.categorical.tabulate("st", "sex")
    assert t.rowvals == ["h1", "h2", "h3"] and len(t.estimates) == 6


def test_missing_values_refused_or_dropped():
    data = DATA.with_columns(
        pl.when(pl.int_range(N) == 0).then(None).otherwise(pl.col("w")).alias("w"),
        pl.when(pl.int_range(N) == 1).then(None).otherwise(pl.col("region")).alias("region"),
    )
    s = Sample(data, DESIGN)
    with pytest.raises(ValueError, match=r"region \(NULL\) in 1 row, w \(NULL\) in 1 row"):
        s.categorical.tabulate("region")
    t = s.categorical.tabulate("region", drop_nulls=True)
    kept = data.slice(2)
    ref = Sample(kept, DESIGN).categorical.tabulate("region")
    np.testing.assert_allclose([c.est for c in t.estimates], [c.est for c in ref.estimates])

    only_e = DATA.with_columns(pl.when(pl.col("region") == "E").then(pl.col("w")).otherwise(float("inf")).alias("w"))
    s2 = Sample(only_e, DESIGN)
    with pytest.raises(ValueError, match=r"w \(±∞\)"):
        s2.categorical.tabulate("region")
    t2 = s2.categorical.tabulate("region", drop_nulls=True)
    assert t2.rowvals == ["E"] and [c.rowvar for c in t2.estimates] == ["E"]


def test_missing_column(sample):
    for args in (("nope",), ("region", "nope")):
        with pytest.raises(KeyError, match="'nope'"):
            sample.categorical.tabulate(*args)


def test_reads_the_sample_afresh_and_leaves_it_alone(sample):
    ns = sample.categorical
    before = sample.data
    ns.tabulate("region", "sex")
    assert sample.data.equals(before)
    sample.set_data(DATA.filter(pl.col("region") != "S"))
    assert ns.tabulate("region").rowvals == ["E", "N"]


def test_population_correction_reaches_the_engine():
    data = DATA.with_columns(pl.lit(8).alias("Npsu"))
    with_fpc = Sample(data, Design(stratum="st", psu="psu", wgt="w", pop_size="Npsu")).categorical.tabulate("region")
    without = Sample(data, DESIGN).categorical.tabulate("region")
    ratio = [a.se / b.se for a, b in zip(with_fpc.estimates, without.estimates)]
    np.testing.assert_allclose(ratio, math.sqrt(1 - 4 / 8), rtol=1e-10)


# --------------------------------------------------------------------------- t-tests


def test_ttest_one_group_matches_the_engine(sample):
    res = sample.categorical.ttest_one_group("y", 10, alpha=0.1)
    assert isinstance(res, TTestOneGroup) and res.mean_h0 == 10 and res.alpha == 0.1
    d = DATA
    eng = _one_sample_one_group(
        y=d["y"].to_numpy(),
        y_name="y",
        mean_h0=10,
        wgt=d["w"].to_numpy(),
        stratum=d["st"].to_numpy(),
        psu=(d["st"] + "__by__" + d["psu"].cast(pl.String)).to_numpy(),
        ssu=None,
        fpc=1,
        alpha=0.1,
    )
    assert res.stats == eng.stats and res.estimates[0].est == pytest.approx(eng.estimates[0].est)
    # one test per domain is `ttest(..., by=...)`: a domain is refused, never dropped
    with pytest.raises(MethodError) as info:
        sample.categorical.ttest_one_group("y", 10, by="region")
    assert info.value.code == "METHOD_NOT_APPLICABLE" and info.value.param == "by"
    assert "ttest(" in info.value.hint


def test_ttest_modes(sample):
    one = sample.categorical.ttest("y")
    assert isinstance(one, TTestResults) and len(one) == 1 and isinstance(one[0], TTestOneGroup)
    assert one[0].mean_h0 == 0
    paired = sample.categorical.ttest("y", y_pair="y2")
    assert paired[0].y == "orvan_y_minus_y2"
    diff = (DATA["y"] - DATA["y2"]).to_numpy()
    w = DATA["w"].to_numpy()
    assert paired[0].estimates[0].est == pytest.approx(np.sum(w * diff) / np.sum(w))
    same = sample.categorical.ttest("y", y_pair="y")
    assert same[0].estimates[0].est == 0.0
    two = sample.categorical.ttest("y", group="sex")
    assert len(two) == 1 and isinstance(two[0], TTestTwoGroups)
    by = sample.categorical.ttest("y", by="region", mean_h0=10)
    assert len(by) == 3 and all(isinstance(x, TTestOneGroup) for x in by)
    nogroup = sample.categorical.ttest("y", group="", y_pair="")
    assert isinstance(nogroup[0], TTestOneGroup) and nogroup[0].y == "y"


def test_ttest_missing_values_and_errors():
    data = DATA.with_columns(pl.when(pl.int_range(N) == 3).then(None).otherwise(pl.col("sex")).alias("sex"))
    s = Sample(data, Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match=r"sex \(NULL\)"):
        s.categorical.ttest("y", group="sex")
    kept = s.categorical.ttest("y", group="sex", drop_nulls=True)
    assert isinstance(kept[0], TTestTwoGroups)
    with pytest.raises(ValueError, match="column names must not be empty strings"):
        s.categorical.ttest("y", by="")
    with pytest.raises(ValueError, match="exactly 2 groups"):
        s.categorical.ttest("y", group="region")


@pytest.mark.parametrize("col, value", [("y", math.inf), ("y", -math.inf), ("w", math.inf), ("w", -math.inf)])
@pytest.mark.parametrize("group", [None, "sex"])
@pytest.mark.design_warnings
def test_whole_sample_ttest_refuses_or_drops_an_infinite_value(col, value, group):
    # the whole-sample road reads y and the weights through one estimation
    # request: an infinite value among them is refused with the t-tests' own
    # message, or its row dropped, as in every other road
    bad = DATA.with_columns(pl.when(pl.int_range(N) == 5).then(value).otherwise(pl.col(col)).alias(col))
    s = Sample(bad, DESIGN)
    with pytest.raises(ValueError, match=rf"{col} \(±∞\)"):
        s.categorical.ttest("y", group=group)
    kept = s.categorical.ttest("y", group=group, drop_nulls=True)[0]
    ref = Sample(bad.filter(pl.int_range(N) != 5), DESIGN).categorical.ttest("y", group=group)[0]

    def numbers(t):
        st = t.stats if group is None else t.stats.equal_var
        return [x for e in t.estimates for x in (e.est, e.se)] + [st.value, st.df]

    assert numbers(kept) == pytest.approx(numbers(ref), rel=1e-10)


@pytest.mark.parametrize("col, value", [("y", math.inf), ("y", math.nan), ("w", -math.inf), ("w", math.nan)])
@pytest.mark.parametrize("design", [DESIGN, Design(stratum="st", wgt="w")])
@pytest.mark.design_warnings
def test_ttest_by_domain_refuses_or_drops_a_value_that_is_no_number(col, value, design):
    # the road over every row reads y and the weights unscreened: a NaN or an
    # infinity among them is refused as every road refuses it, or its row left
    # out as a missing value's is
    bad = DATA.with_columns(pl.when(pl.int_range(N) == 5).then(value).otherwise(pl.col(col)).alias(col))
    s = Sample(bad, design)
    with pytest.raises(ValueError, match=rf"{col} \("):
        s.categorical.ttest("y", group="sex", by="region")
    kept = s.categorical.ttest("y", group="sex", by="region", drop_nulls=True)
    holed = DATA.with_columns(pl.when(pl.int_range(N) == 5).then(None).otherwise(pl.col(col)).alias(col))
    ref = Sample(holed, design).categorical.ttest("y", group="sex", by="region", drop_nulls=True)

    def numbers(tests):
        return [x for t in tests for e in t.estimates for x in (e.est, e.se)] + [t.stats.equal_var.df for t in tests]

    assert numbers(kept) == pytest.approx(numbers(ref), rel=1e-10)


def test_missing_values_refusal_names_the_switch_that_exists():
    s = Sample(pl.DataFrame({"g": ["a", "b", None, "a"], "h": ["x", "y", "x", "y"]}))
    with pytest.raises(ValueError, match=r"set drop_nulls=True to automatically drop them"):
        s.categorical.tabulate("g", "h", drop_nulls=False)


def test_ttests_read_the_design_index_and_match_the_engine():
    import numpy as np
    import polars as pl

    from orvan import Design, Sample
    from orvan.engine.categorical.ttesting import _one_sample_one_group, _one_sample_two_groups

    rng = np.random.default_rng(4)
    n = 400
    df = pl.DataFrame(
        {
            "st": rng.choice(["b", "a", "c"], n),
            "p": rng.integers(0, 5, n),
            "w": rng.uniform(1, 2, n),
            "y": rng.normal(3, 1, n),
            "g": rng.integers(0, 2, n),
            "N": np.full(n, 40.0),
        }
    )
    s = Sample(df, Design(stratum="st", psu="p", wgt="w", pop_size="N"))
    # the engine on the sample's text keys and text-keyed correction
    keys = {g: s._data[s._internal_design[g]].cast(pl.String).to_numpy() for g in ("stratum", "psu")}
    kw = dict(wgt=df["w"].to_numpy(), stratum=keys["stratum"], psu=keys["psu"], ssu=None, fpc=s.fpc)
    one = _one_sample_one_group(y=df["y"].to_numpy(), y_name="y", mean_h0=3, **kw)
    got = s.categorical.ttest_one_group("y", 3)
    assert got.stats.df == one.stats.df
    np.testing.assert_allclose(got.stats.value, one.stats.value, rtol=1e-12)
    two = _one_sample_two_groups(
        y=df["y"].to_numpy(), y_name="y", mean_h0=0, group=df["g"].to_numpy(), group_name="g", **kw
    )
    got2 = s.categorical.ttest("y", group="g")[0]
    assert got2.stats == two.stats


def test_whole_sample_ttests_share_the_estimation_means(sample):
    """A whole-sample test's means are the estimation road's, to the last digit,
    and a test whose rows were screened out keeps to the same figures."""
    one = sample.categorical.ttest("y", mean_h0=9)[0]
    mean = sample.estimation.mean("y")
    assert one.estimates[0].est == mean.estimates[0].est and one.estimates[0].se == mean.estimates[0].se
    assert one.stats.value == (mean.estimates[0].est - 9) / mean.estimates[0].se and one.stats.df == 9
    two = sample.categorical.ttest("y", group="sex", mean_h0=0.5)[0]
    by_sex = sample.estimation.mean("y", by="sex")
    assert two.groups.levels == ("f", "m")
    assert [(e.group, e.group_level, e.est, e.se) for e in two.estimates] == [
        ("sex", p.by_level[0], p.est, p.se) for p in by_sex.estimates
    ]
    cov = np.asarray(by_sex.covariance)
    se = math.sqrt(cov[0, 0] + cov[1, 1] - 2 * cov[0, 1])
    d1, d2 = (p.est for p in by_sex.estimates)
    assert two.stats.equal_var.value == pytest.approx((d1 - d2 - 0.5) / se, rel=1e-12)
    assert sample.categorical.ttest("y", group="", y_pair="")[0] == sample.categorical.ttest("y")[0]
    # a row dropped for a missing value: the rows left give the same figures
    holed = Sample(DATA.vstack(DATA.head(1).with_columns(pl.lit(None, dtype=pl.Float64).alias("y"))), DESIGN)
    kept = holed.categorical.ttest("y", group="sex", mean_h0=0.5, drop_nulls=True)[0]
    assert kept.stats.equal_var.value == pytest.approx(two.stats.equal_var.value, rel=1e-12)
    assert kept.stats.equal_var.df == two.stats.equal_var.df
