"""Every door reads one decision of its degrees of freedom: the floor of 1
said where it is read, NaN limits and tests where the rows of weight lie in
one PSU, and weight 0 counting nowhere."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.enumerations import PopParam
from orvan.engine.estimation.taylor import _estimate_taylor
from orvan.errors import MethodError


def _codes(sample: Sample) -> list[str]:
    return [w.code for w in sample.warnings]


# one PSU of weight (PSU 2 holds rows of weight 0 only)
ONE_PSU = pl.DataFrame(
    {
        "p": [1, 1, 1, 2, 2],
        "w": [1.0, 2.0, 3.0, 0.0, 0.0],
        "g": ["a", "a", "b", "a", "b"],
        "h": ["x", "y", "x", "y", "x"],
    }
)


def test_a_table_of_one_psu_follows_prop_and_tests_nothing():
    s = Sample(ONE_PSU, Design(psu="p", wgt="w"))
    with pytest.warns(RuntimeWarning, match="one PSU"):
        prop = s.estimation.prop("g")
    with pytest.warns(RuntimeWarning) as record:
        table = s.categorical.tabulate("g", "h")
    messages = " ".join(str(w.message) for w in record)
    assert "Estimates from one PSU" in messages and "Test of independence not formed" in messages
    assert all(math.isnan(c.lci) and math.isnan(c.uci) for c in table.estimates)
    assert all(math.isnan(p.lci) for p in prop.estimates)
    one_way = Sample(ONE_PSU, Design(psu="p", wgt="w"))
    with pytest.warns(RuntimeWarning, match="one PSU"):
        cells = one_way.categorical.tabulate("g").estimates
    assert [(c.est, c.se) for c in cells] == [(p.est, p.se) for p in prop.estimates]
    for adj in (table.stats.pearson_adj, table.stats.lr_adj):
        # 0 / 0 is no statistic: never an F of 0 reading as independence
        assert all(math.isnan(v) for v in (adj.value, adj.df_num, adj.df_den, adj.p_value))


def test_a_table_at_zero_df_reads_and_says_the_floor_and_its_test_reads_it_too():
    # two strata of two PSUs, one of them of weight 0 in each: df 0, floor 1
    frame = pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "p": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2.0, 0.0, 0.0, 3.0, 1.0, 0.0, 0.0],
            "g": ["a", "b", "a", "b", "a", "b", "b", "a"],
            "h": ["x", "y", "y", "x", "y", "x", "x", "y"],
        }
    )
    s = Sample(frame, Design(stratum="st", psu="p", wgt="w"))
    with pytest.warns(RuntimeWarning, match="raised to 1"):
        table = s.categorical.tabulate("g", "h")
    assert "DF_FLOOR" in _codes(s)
    adj = table.stats.pearson_adj
    if not math.isnan(adj.value):
        assert adj.df_den == pytest.approx(adj.df_num)  # ddf = 1 x the numerator df, as the cells read


def test_two_groups_each_in_one_psu_give_no_test_and_one_group_in_one_psu_is_said():
    frame = pl.DataFrame(
        {
            "p": [1, 1, 2, 2, 3, 3],
            "w": [1.0, 2, 1, 3, 0, 0],
            "y": [1.0, 2, 5, 6, 3, 4],
            "grp": ["f", "f", "m", "m", "f", "m"],
        }
    )
    with pytest.warns(RuntimeWarning, match="each group") as record:
        (test,) = Sample(frame, Design(psu="p", wgt="w")).categorical.ttest("y", group="grp")
    assert len(record) == 1
    assert math.isnan(test.stats.equal_var.value) and math.isnan(test.stats.equal_var.p_value.not_equal)
    # the same with drop_nulls: the third PSU's y missing
    missing = frame.with_columns(w=pl.lit(1.0), y=pl.Series([1.0, 2, 5, 6, None, None]))
    with pytest.warns(RuntimeWarning, match="each group"):
        (kept,) = Sample(missing, Design(psu="p", wgt="w")).categorical.ttest("y", group="grp", drop_nulls=True)
    assert math.isnan(kept.stats.equal_var.value)
    # group m over two PSUs, f in one: f's mean reads no variance of its own
    two = frame.with_columns(w=pl.Series([1.0, 2, 1, 3, 0, 2]))
    with pytest.warns(RuntimeWarning, match="no variance of its own") as record:
        (one,) = Sample(two, Design(psu="p", wgt="w")).categorical.ttest("y", group="grp")
    assert len(record) == 1 and "grp='f'" in str(record[0].message)
    assert math.isfinite(one.stats.equal_var.value)
    assert math.isnan(one.estimates[0].lci) and math.isfinite(one.estimates[1].lci)


def test_one_group_left_by_drop_nulls_is_refused_naming_it():
    frame = pl.DataFrame({"p": [1, 1, 2, 2, 3, 3], "y": [1.0, 2, 5, 6, None, None], "grp": ["f"] * 4 + ["m"] * 2})
    with pytest.raises(MethodError, match="one level of 'grp'"):
        Sample(frame, Design(psu="p")).categorical.ttest("y", group="grp", drop_nulls=True)


@pytest.mark.parametrize("kind", ["one group", "two groups", "paired", "by domain"])
def test_every_t_test_at_zero_df_says_the_floor(kind):
    frame = pl.DataFrame(
        {
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "p": [1, 1, 2, 2, 3, 3, 4, 4],
            "w": [1.0, 2.0, 0.0, 0.0, 3.0, 1.0, 0.0, 0.0],
            "y": [1.0, 2.0, 3.0, 4.0, 3.0, 5.0, 1.0, 1.0],
            "y0": [0.5, 2.0, 1.0, 1.0, 1.0, 4.0, 1.0, 1.0],
            "grp": ["f", "m", "f", "m", "f", "m", "f", "m"],
            "d": ["a"] * 8,
        }
    )
    s = Sample(frame, Design(stratum="st", psu="p", wgt="w"))
    call = {
        "one group": lambda: s.categorical.ttest_one_group("y", 0),
        "two groups": lambda: s.categorical.ttest("y", group="grp"),
        "paired": lambda: s.categorical.ttest("y", y_pair="y0"),
        "by domain": lambda: s.categorical.ttest("y", by="d"),
    }[kind]
    with pytest.warns(RuntimeWarning, match="raised to 1") as record:
        call()
    assert all("orvan_" not in str(w.message) for w in record)
    assert "DF_FLOOR" in _codes(s)


def test_a_domain_test_reads_one_df_for_its_limits_t_and_p():
    frame = pl.DataFrame(
        {"p": [1, 1, 2, 2, 3, 3, 4, 4], "w": [1.0, 2, 1, 3, 1, 1, 2, 2], "y": [1.0, 2, 5, 6, 3, 4, 2, 3]}
    ).with_columns(dom=pl.Series(["a", "a", "a", "b", "b", "b", "b", "b"]))
    tests = Sample(frame, Design(psu="p", wgt="w")).categorical.ttest("y", mean_h0=3, by="dom")
    from scipy.stats import t as student

    for test in tests:
        (e,) = test.estimates
        q = student.ppf(0.975, test.stats.df)
        assert e.uci - e.est == pytest.approx(q * e.se, rel=1e-9)
        inside = e.lci <= 3 <= e.uci
        assert inside == (test.stats.p_value.not_equal >= 0.05)


def test_a_domain_whose_one_psu_of_weight_has_zero_weight_rows_elsewhere_has_no_limits():
    # domain a: PSU 1 of weight, a row of weight 0 in PSU 2 (which a count of
    # rows of weight 0 would take for a second PSU)
    frame = pl.DataFrame(
        {
            "p": [1, 1, 2, 2, 3, 3],
            "w": [1.0, 2, 0, 1, 1, 1],
            "y": [1.0, 2, 3, 5, 4, 8],
            "dom": ["a", "a", "a", "b", "b", "b"],
        }
    )
    s = Sample(frame, Design(psu="p", wgt="w"))
    with pytest.warns(RuntimeWarning, match="dom='a'"):
        a, b = s.estimation.mean("y", by="dom").estimates
    assert math.isnan(a.lci) and math.isnan(a.uci)
    assert math.isfinite(b.lci) and b.lci < b.est < b.uci


def test_the_engine_entry_counts_the_psus_of_weight():
    # 11 PSUs, the last of weight 0: df 9, as the public requests
    rng = np.random.default_rng(3)
    psu = np.repeat(np.arange(11), 4)
    w = np.where(psu == 10, 0.0, rng.uniform(1, 2, psu.size))
    y = rng.normal(5, 1, psu.size)
    (row,), _ = _estimate_taylor(param=PopParam.MEAN, y=y, y_name="y", wgt=w, psu=psu)
    s = Sample(pl.DataFrame({"p": psu, "w": w, "y": y}), Design(psu="p", wgt="w"))
    est = s.estimation.mean("y")
    assert est.degrees_freedom == 9
    (public,) = est.estimates
    assert (row.lci, row.uci) == pytest.approx((public.lci, public.uci), rel=1e-12)
