"""Design-based t-test engine: statistics, degrees of freedom, p-values, R agreement."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest
from scipy.stats import t as student

from orvan.categorical.ttest import ComparisonProb, TTestOneGroup, TTestTwoGroups, _plain_two_sample
from orvan.engine.categorical import ttesting as E

REF_PATH = Path(__file__).resolve().parents[1] / "reference" / "ttest_reference.json"


@pytest.fixture(scope="module")
def ref():
    return json.loads(REF_PATH.read_text())


@pytest.fixture(scope="module")
def data(ref):
    d = ref["data"]
    return {
        "y": np.asarray(d["y"], dtype=float),
        "wgt": np.asarray(d["w"], dtype=float),
        "stratum": np.asarray(d["stratum"], dtype=np.int64),
        "psu": np.asarray(d["psu"], dtype=np.int64),  # numbered within strata
        "sex": np.asarray(d["sex"], dtype=object),
        "region": np.asarray(d["region"], dtype=object),
    }


def _design(data, stratified=True):
    if stratified:
        return {"stratum": data["stratum"], "psu": data["psu"]}
    return {"stratum": None, "psu": data["stratum"] * 10 + data["psu"]}


def _run(data, *, mean_h0, group=None, by=None, stratified=True):
    return E._ttest_by(
        y=data["y"],
        y_name="y",
        mean_h0=mean_h0,
        group=None if group is None else data[group],
        group_name=group,
        wgt=data["wgt"],
        ssu=None,
        by=None if by is None else data[by],
        by_name=by,
        **_design(data, stratified),
    )


# --------------------------------------------------------------------------- #
# Agreement with R's survey::svyttest
# --------------------------------------------------------------------------- #

TOL = dict(rel=1e-9, abs=1e-12)


def _check_one(res: TTestOneGroup, r: dict):
    e = res.estimates[0]
    assert e.est == pytest.approx(r["est"], **TOL)
    assert e.se == pytest.approx(r["se"], **TOL)
    assert res.mean_h0 == r["mean_h0"]
    assert res.stats.value == pytest.approx(r["t"], **TOL)
    assert res.stats.df == r["df"]
    p = res.stats.p_value
    assert p.not_equal == pytest.approx(r["p_two_sided"], rel=1e-7)
    assert p.less_than == pytest.approx(r["p_less"], rel=1e-7)
    assert p.greater_than == pytest.approx(r["p_greater"], rel=1e-6)


def _check_two(res: TTestTwoGroups, r: dict):
    assert res.groups.levels == ("F", "M")
    assert [e.group_level for e in res.estimates] == ["F", "M"]
    assert [e.est for e in res.estimates] == pytest.approx(r["est"], **TOL)
    assert [e.se for e in res.estimates] == pytest.approx(r["se"], **TOL)
    st = res.stats.equal_var
    assert res.stats.unequal_var is st
    assert st.value == pytest.approx(r["t"], **TOL)
    assert st.value == pytest.approx(r["t_svyttest"] - r["mean_h0"] / r["se_diff"], rel=1e-9)
    assert st.df == r["df"]
    assert st.p_value.not_equal == pytest.approx(r["p_two_sided"], rel=1e-7)
    assert st.p_value.less_than == pytest.approx(r["p_less"], rel=1e-7)


@pytest.mark.parametrize(
    "design, key",
    [("stratified", "one_sample"), ("stratified", "one_sample_zero"), ("clustered", "one_sample")],
)
def test_one_sample_whole_matches_r(data, ref, design, key):
    r = ref[design][key]
    [res] = _run(data, mean_h0=r["mean_h0"], stratified=design == "stratified")
    assert isinstance(res, TTestOneGroup)
    _check_one(res, r)


@pytest.mark.parametrize(
    "design, key",
    [("stratified", "two_group"), ("stratified", "two_group_h0"), ("clustered", "two_group")],
)
def test_two_group_whole_matches_r(data, ref, design, key):
    r = ref[design][key]
    [res] = _run(data, mean_h0=r["mean_h0"], group="sex", stratified=design == "stratified")
    assert isinstance(res, TTestTwoGroups)
    _check_two(res, r)


def test_one_sample_by_domain_matches_r(data, ref):
    r = ref["stratified"]["by_region_one"]
    res = _run(data, mean_h0=15, by="region")
    assert [x.estimates[0].group_level for x in res] == ["A", "B", "C"]
    for x, level in zip(res, ["A", "B", "C"]):
        e = x.estimates[0]
        assert (e.group, e.by, e.by_level) == ("region", None, None)
        _check_one(x, r[level])
    # Domain df differ from the whole sample's 10: each domain counts its own PSUs.
    assert [x.stats.df for x in res] == [2.0, 1.0, 2.0]


def test_two_group_by_domain_matches_r(data, ref):
    r = ref["stratified"]["by_region_two"]
    res = _run(data, mean_h0=0, group="sex", by="region")
    assert len(res) == 3
    for x, level in zip(res, ["A", "B", "C"]):
        assert isinstance(x, TTestTwoGroups)
        assert x.groups.var == "sex"
        assert {(e.by, e.by_level) for e in x.estimates} == {("region", level)}
        _check_two(x, r[level])
        # The domain shows in both renderings.
        assert f"Domain: region = '{level}'" in str(x)
        assert f"sex=['F' vs 'M'] · region='{level}' · α=0.05" in _plain_two_sample(x)


# --------------------------------------------------------------------------- #
# Degrees of freedom
# --------------------------------------------------------------------------- #


def test_df_counts_psus_within_strata(data):
    # PSUs numbered 1..k in every stratum: 14 (stratum, PSU) pairs over 4 strata.
    assert E._get_subpop_df(data["stratum"], data["psu"]) == 10.0
    # The same PSU label in two strata is two PSUs.
    assert E._get_subpop_df(np.array([1, 1, 2, 2, 2]), np.array([1, 2, 1, 2, 3])) == 3.0


@pytest.mark.parametrize(
    "stratum, psu, mask, expected",
    [
        (None, [0, 1, 2, 3, 4], None, 4.0),  # no strata: PSUs - 1
        (None, [7], None, 1.0),  # raised to at least 1
        ([1, 2, 3], [1, 2, 3], None, 1.0),  # as many strata as PSUs: 1, not 0
        ([1, 1, 2, 2], [1, 2, 1, 2], [False] * 4, 0.0),  # empty subpopulation
        ([1, 1, 1, 1, 2, 2], [1, 2, 3, 3, 1, 2], [1, 1, 1, 1, 0, 0], 2.0),  # one stratum, three PSUs
        (["a", "a", "b", "b"], ["x", "y", "x", "y"], None, 2.0),  # text labels
    ],
)
def test_get_subpop_df_cases(stratum, psu, mask, expected):
    m = None if mask is None else np.asarray(mask, dtype=bool)
    s = None if stratum is None else np.asarray(stratum)
    assert E._get_subpop_df(s, np.asarray(psu), m) == expected


def test_domain_df_native_matches_masks():
    rng = np.random.default_rng(3)
    n = 400
    stratum = rng.integers(0, 6, n)
    psu = rng.integers(0, 9, n)  # reused across strata
    dom = rng.integers(0, 7, n)
    codes = np.unique(dom, return_inverse=True)[1].astype(np.int64)
    got = E._domain_dfs(stratum, psu, codes, 7)
    same, units = E._domain_dfs_units(stratum, psu, codes, 7)
    assert same.tolist() == got.tolist()
    for d in range(7):
        m = dom == d
        pairs = len(set(zip(stratum[m].tolist(), psu[m].tolist())))
        strata = len(set(stratum[m].tolist()))
        assert got[d] == max(1.0, pairs - strata)
        assert got[d] == E._get_subpop_df(stratum, psu, m)
        assert units[d] == pairs  # the PSUs the domain's rows lie in
    # without PSUs every row is one: a domain's units are its rows
    assert E._domain_dfs_units(stratum, None, codes, 7)[1].tolist() == np.bincount(codes, minlength=7).tolist()


def test_native_domain_df_checks_inputs():
    from orvan import _native

    psu = np.array([0, 1, 2], dtype=np.int32)
    with pytest.raises(ValueError, match="domain holds 5 at row 1"):
        _native.ttest_domain_df(psu, domain=np.array([0, 5, 0], dtype=np.int32), n_domains=2)
    with pytest.raises(ValueError, match="stratum has length 2"):
        _native.ttest_domain_df(psu, stratum=np.array([0, 1], dtype=np.int32))
    with pytest.raises(ValueError, match="n_domains must be 1"):
        _native.ttest_domain_df(psu, n_domains=3)
    with pytest.raises(ValueError, match="psu has dtype int64 where int32 is needed"):
        _native.ttest_domain_df(psu.astype(np.int64))
    empty = _native.ttest_domain_df(np.array([], dtype=np.int32), domain=np.array([], dtype=np.int32), n_domains=2)
    assert empty.tolist() == [0.0, 0.0]


# --------------------------------------------------------------------------- #
# t statistic and p-values
# --------------------------------------------------------------------------- #


@pytest.mark.parametrize(
    "diff, se, expected",
    [
        (2.0, 0.5, 4.0),
        (1.0, 0.0, math.inf),
        (-1.0, 0.0, -math.inf),
        (0.0, 0.0, 0.0),
        (1.0, math.nan, math.nan),
        (math.nan, 1.0, math.nan),
    ],
)
def test_t_value_rule(diff, se, expected):
    got = E._t_value(diff, se)
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_p_values_rule():
    p = E._p_values(-2.0, 7.0)
    left = float(student.cdf(-2.0, 7.0))
    assert p == ComparisonProb(less_than=left, greater_than=float(student.sf(-2.0, 7.0)), not_equal=2 * left)
    # far in a tail each p-value keeps its digits (1 - CDF would give 0.0)
    far = E._p_values(40.0, 200.0)
    assert (
        far.greater_than == pytest.approx(float(student.sf(40.0, 200.0)), rel=1e-12, abs=0) and far.greater_than < 1e-90
    )
    assert far.not_equal == 2 * far.greater_than
    inf = E._p_values(math.inf, 3.0)
    assert (inf.less_than, inf.greater_than, inf.not_equal) == (1.0, 0.0, 0.0)
    nan = E._p_values(1.0, 0.0)  # empty domain: df 0
    assert all(math.isnan(v) for v in (nan.less_than, nan.greater_than, nan.not_equal))


def _constant_data():
    # y constant: standard error 0 in every path.
    n = 12
    return dict(
        y=np.full(n, 5.0),
        wgt=np.ones(n),
        stratum=np.repeat([1, 2], 6),
        psu=np.tile([1, 2, 3], 4),
        dom=np.array(["a"] * 6 + ["b"] * 6, dtype=object),
        grp=np.tile([1, 2], 6),
    )


@pytest.mark.parametrize("mean_h0, t_expected", [(4.0, math.inf), (6.0, -math.inf), (5.0, 0.0)])
def test_zero_se_same_rule_on_every_path(mean_h0, t_expected):
    d = _constant_data()
    whole = E._one_sample_one_group(
        y=d["y"], y_name="y", mean_h0=mean_h0, wgt=d["wgt"], stratum=d["stratum"], psu=d["psu"], ssu=None
    )
    by = E._ttest_by(
        y=d["y"],
        y_name="y",
        mean_h0=mean_h0,
        group=None,
        group_name=None,
        wgt=d["wgt"],
        stratum=d["stratum"],
        psu=d["psu"],
        ssu=None,
        by=d["dom"],
        by_name="dom",
    )
    for res in [whole, *by]:
        assert res.stats.value == t_expected
    if t_expected == math.inf:
        p = whole.stats.p_value
        assert (p.less_than, p.greater_than, p.not_equal) == (1.0, 0.0, 0.0)
    if t_expected == 0.0:
        assert whole.stats.p_value.not_equal == 1.0


def test_two_group_zero_se_is_infinite():
    d = _constant_data()
    y = np.where(d["grp"] == 1, 7.0, 5.0)
    res = E._one_sample_two_groups(
        y=y,
        y_name="y",
        mean_h0=0.0,
        group=d["grp"],
        group_name="g",
        wgt=d["wgt"],
        stratum=d["stratum"],
        psu=d["psu"],
        ssu=None,
    )
    assert res.groups.levels == (1, 2)
    assert res.stats.equal_var.value == math.inf
    assert res.stats.equal_var.p_value.not_equal == 0.0
    str(res)  # integer levels pass the renderers' level check


# --------------------------------------------------------------------------- #
# Dispatch and errors
# --------------------------------------------------------------------------- #


def test_dispatch_and_errors(data):
    kw = dict(y=data["y"], y_name="y", mean_h0=0, wgt=data["wgt"], stratum=data["stratum"], psu=data["psu"], ssu=None)
    with pytest.raises(ValueError, match="^group_name must be provided when group is provided$"):
        E._ttest(group=data["sex"], group_name=None, **kw)
    with pytest.raises(ValueError, match="^group_name must be provided when group is provided$"):
        E._ttest_by(group=data["sex"], group_name=None, by=data["region"], by_name="region", **kw)
    with pytest.raises(ValueError, match=r"^T-test requires exactly 2 groups, found 3\.$"):
        E._ttest(group=data["region"], group_name="region", **kw)
    with pytest.raises(ValueError, match=r"^T-test requires exactly 2 groups, found 1\.$"):
        E._ttest(group=np.array(["x"] * len(data["y"]), dtype=object), group_name="g", **kw)
    with pytest.raises(ValueError, match=r"by has length 3"):
        E._ttest_by(group=None, group_name=None, by=np.array([1, 2, 3]), by_name="b", **kw)
    res = E._ttest_by(group=None, group_name=None, **kw)
    assert len(res) == 1 and isinstance(res[0], TTestOneGroup)


def test_two_group_by_domain_missing_group_in_domain(data):
    sex = data["sex"].copy()
    sex[data["region"] == "B"] = "F"
    # the domain without the group is not tested (NaN statistics, one warning); the others are
    with pytest.warns(RuntimeWarning, match=r"1 domain of 'region'.*region='B' \(no rows of sex='M'\)"):
        res = E._ttest_by(
            y=data["y"],
            y_name="y",
            mean_h0=0,
            group=sex,
            group_name="sex",
            wgt=data["wgt"],
            stratum=data["stratum"],
            psu=data["psu"],
            ssu=None,
            by=data["region"],
            by_name="region",
        )
    by = {t.estimates[0].by_level: t for t in res}
    assert math.isnan(by["B"].stats.equal_var.value) and math.isnan(by["B"].stats.equal_var.p_value.not_equal)
    assert all(math.isfinite(t.stats.equal_var.value) for k, t in by.items() if k != "B")


def test_two_groups_text_levels_order_and_h0():
    y = np.array([1.0, 2.0, 3.0, 10.0, 11.0, 12.0])
    g = np.array(["b", "b", "b", "a", "a", "a"], dtype=object)
    res = E._one_sample_two_groups(
        y=y,
        y_name="y",
        mean_h0=1.0,
        group=g,
        group_name="g",
        wgt=np.ones(6),
        stratum=None,
        psu=np.arange(6),
        ssu=None,
    )
    assert res.groups.levels == ("a", "b")
    assert res.estimates[0].group_level == "a"
    se = res.stats.equal_var
    diff = res.estimates[0].est - res.estimates[1].est - 1.0
    assert diff == pytest.approx(8.0)
    assert se.value > 0 and se.df == 5.0
    assert res.paired is False


def test_one_taylor_call_per_request(data, monkeypatch):
    calls = []
    real = E._estimate_taylor

    def spy(**kw):
        calls.append(kw)
        return real(**kw)

    monkeypatch.setattr(E, "_estimate_taylor", spy)
    fpc = {1: 1.0, 2: 1.0, 3: 1.0, 4: 1.0}
    for group in (None, "sex"):
        calls.clear()
        res = E._ttest_by(
            y=data["y"],
            y_name="y",
            mean_h0=0,
            group=None if group is None else data[group],
            group_name=group,
            wgt=data["wgt"],
            stratum=data["stratum"],
            psu=data["psu"],
            ssu=None,
            by=data["region"],
            by_name="region",
            fpc=fpc,
            alpha=0.1,
        )
        assert len(res) == 3 and len(calls) == 1
        kw = calls[0]
        assert kw["param"] == "Mean" and kw["fpc"] is fpc and kw["alpha"] == 0.1
        assert all(x.alpha == 0.1 for x in res)


def test_rows_as_their_own_psus_count_as_a_psu_column_of_row_numbers():
    # A design without PSUs: every row a PSU of its own. The core counts the
    # rows (no row-long PSU codes) and must give what row numbers as PSU
    # codes give, with and without strata and domains, empty domains included.
    from orvan import _native

    rng = np.random.default_rng(8)
    n = 5_000
    ids = np.arange(n, dtype=np.int32)
    stratum = rng.integers(0, 4, n).astype(np.int32)
    dom = rng.integers(0, 6, n).astype(np.int32)
    dom[dom == 5] = 4  # domain 5 left empty
    for st in (None, stratum):
        for d, k in ((None, 1), (dom, 6)):
            if st is None and d is None:
                continue
            got = _native.ttest_domain_df(None, stratum=st, domain=d, n_domains=k)
            assert got.tolist() == _native.ttest_domain_df(ids, stratum=st, domain=d, n_domains=k).tolist()
    assert E.domain_df(None, None, None, n=n).tolist() == [n - 1.0]
    assert E.domain_df(None, None, None, n=1).tolist() == [1.0]
    assert E.domain_df(None, None, None, n=0).tolist() == [0.0]
    with pytest.raises(ValueError, match="psu, stratum or domain codes are needed"):
        _native.ttest_domain_df(None)


@pytest.mark.parametrize("by", [None, "d"])
@pytest.mark.parametrize("stratum", [None, "st"])
def test_ttests_without_psus_equal_those_with_a_psu_per_row(stratum, by):
    import polars as pl

    from orvan import Design, Sample

    rng = np.random.default_rng(2)
    n = 600
    frame = pl.DataFrame(
        {
            "id": np.arange(n),
            "st": rng.integers(0, 3, n),
            "d": rng.integers(0, 4, n),
            "g": rng.integers(0, 2, n),
            "y": rng.normal(10, 3, n),
            "w": rng.uniform(1, 4, n),
        }
    )
    got = Sample(frame, Design(stratum=stratum, wgt="w")).categorical.ttest("y", group="g", by=by)
    want = Sample(frame, Design(stratum=stratum, psu="id", wgt="w")).categorical.ttest("y", group="g", by=by)
    from orvan.categorical.ttest import ttest_to_records

    assert len(got) == len(want) == (4 if by else 1)
    # the design df: rows less strata, of the whole sample or of each domain
    want_df = {}
    for level, part in frame.group_by("d") if by else [((None,), frame)]:
        want_df[level[0]] = part.height - (part["st"].n_unique() if stratum else 1)
    for a, b in zip(got, want, strict=True):
        # the same numbers (the variance sums of the two roads may differ in the last bit)
        for ra, rb in zip(ttest_to_records(a), ttest_to_records(b), strict=True):
            assert ra.keys() == rb.keys()
            for k, v in ra.items():
                assert v == (pytest.approx(rb[k], rel=1e-12) if isinstance(v, float) else rb[k]), k
        for kind in ("equal_var", "unequal_var"):
            sa, sb = getattr(a.stats, kind), getattr(b.stats, kind)
            assert sa.df == sb.df == pytest.approx(want_df[a.estimates[0].by_level])
            assert (sa.value, sa.p_value.not_equal) == pytest.approx((sb.value, sb.p_value.not_equal), rel=1e-10)
