"""The estimation namespace of a sample: both roads, against R's survey package and each other."""

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from scipy import stats

import polars_orvan as ps
from orvan import Design, EstMethod, PopParam, QuantileMethod, RepWeights, Sample
from orvan.errors import MethodError
from orvan.estimation import Estimate, Estimation

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
TAYLOR = json.loads((REF_DIR / "estimation_reference.json").read_text())
REPL = json.loads((REF_DIR / "replicate_reference.json").read_text())

DESIGNS = {
    "strat_clus_fpc": dict(stratum="st", psu="psu", wgt="w", pop_size="N_h"),
    "strat_clus": dict(stratum="st", psu="psu", wgt="w"),
    "clus": dict(psu="psu_id", wgt="w"),
    "strat": dict(stratum="st", wgt="w"),
    "srs": dict(wgt="w"),
}


def _close(got, want, rtol=1e-9):
    want = np.asarray(want, dtype=float)
    atol = 1e-12 * float(np.abs(want).max()) if want.size else 0.0
    np.testing.assert_allclose(np.asarray(got, dtype=float), want, rtol=rtol, atol=atol)


@pytest.fixture(scope="module")
def data():
    return pl.read_csv(REF_DIR / "estimation_data.csv")


@pytest.fixture(scope="module")
def samples(data):
    return {name: Sample(data, Design(**kw)) for name, kw in DESIGNS.items()}


def _col(est: Estimate, field: str) -> list:
    return [getattr(p, field) for p in est.estimates]


@pytest.mark.parametrize("design", list(DESIGNS))
def test_taylor_requests_match_r(samples, design):
    ref, ns = TAYLOR[design], samples[design].estimation
    m = ns.mean("y", deff=True)
    _close(_col(m, "est"), [ref["mean"]["est"]])
    _close(_col(m, "se"), np.ravel(ref["mean"]["se"]))
    _close(_col(m, "deff"), [ref["mean"]["deff"]])
    t = stats.t.ppf(0.975, max(ref["df"], 1))
    _close(_col(m, "lci"), [ref["mean"]["est"] - t * np.ravel(ref["mean"]["se"])[0]])
    assert m.method == EstMethod.TAYLOR and m.param == PopParam.MEAN
    assert m.degrees_freedom == ref["df"]

    by = ns.mean("y", by="dom")
    assert _col(by, "by") == [("dom",)] * 3
    assert _col(by, "by_level") == [(d,) for d in ref["mean_by"]["domains"]]
    _close(_col(by, "se"), ref["mean_by"]["se"])
    _close(by.covariance, ref["mean_by"]["cov"], rtol=1e-8)  # the full covariance, not its diagonal

    r = ns.ratio("y", "x", by="dom")
    _close(_col(r, "est"), ref["ratio_by"]["est"])
    _close(_col(r, "se"), ref["ratio_by"]["se"])
    assert set(_col(r, "x")) == {"x"}

    p = ns.prop("cat")
    assert _col(p, "y_level") == [1, 2, 3]
    _close(_col(p, "se"), ref["prop"]["se"])
    _close(p.covariance, ref["prop_cov"], rtol=1e-8)
    tot = ns.total("y", by="dom")
    _close(_col(tot, "se"), ref["total_by"]["se"])


def test_two_domain_columns_give_tuples_of_their_values(samples):
    ref = TAYLOR["strat_clus_fpc"]["mean_by2"]
    est = samples["strat_clus_fpc"].estimation.mean("y", by=["dom", "sex"])
    assert {p.by for p in est.estimates} == {("dom", "sex")}
    got = {p.by_level: p.se for p in est.estimates}
    for d, s, se in zip(ref["dom"], ref["sex"], ref["se"]):
        _close([got[(d, s)]], [se])


@pytest.mark.parametrize("design", ["strat_clus_fpc", "clus", "srs"])
@pytest.mark.parametrize("by", [None, "dom", ["dom", "sex"]])
def test_plugin_and_in_process_roads_agree(samples, design, by):
    ns = samples[design].estimation
    pairs = [
        (ns._taylor_mean_polars("y", by=by), ns._taylor_mean("y", by=by)),
        (ns._taylor_total_polars("y", by=by), ns._taylor_total("y", by=by)),
        (ns._taylor_ratio_polars("y", "x", by=by), ns._taylor_ratio("y", "x", by=by)),
        (ns._taylor_prop_polars("cat", by=by), ns._taylor_mean("cat", param=PopParam.PROP, as_factor=True, by=by)),
    ]
    for plug, local in pairs:
        for field in ("by", "by_level", "y_level", "x"):
            assert _col(plug, field) == _col(local, field)
        for field in ("est", "se", "lci", "uci"):
            _close(_col(plug, field), _col(local, field), rtol=1e-9)
        _close(plug.covariance, local.covariance, rtol=1e-8)
        assert (plug.n_strata, plug.n_psus, plug.degrees_freedom) == (
            local.n_strata,
            local.n_psus,
            local.degrees_freedom,
        )


def test_psus_are_counted_within_strata():
    df = pl.DataFrame({"y": np.arange(12.0), "st": np.repeat(["a", "b", "c"], 4), "psu": [1, 1, 2, 2] * 3})
    est = Sample(df, Design(stratum="st", psu="psu")).estimation.mean("y")
    assert (est.n_strata, est.n_psus, est.degrees_freedom) == (3, 6, 3)
    assert est.strata == ["a", "b", "c"]


def test_held_namespace_notices_a_changed_frame_and_design(data):
    sample = Sample(data, Design(stratum="st", psu="psu", wgt="w"))
    ns = sample.estimation
    before = ns.mean("y").estimates[0]
    assert ns.mean("y").estimates[0] == before  # cached design reused
    # same height, new weights: the estimate must follow
    sample._data = sample._data.with_columns((pl.col("w") * pl.col("x")).alias("w"))
    moved = ns.mean("y").estimates[0]
    assert moved.est != before.est
    # a changed design (no strata) rebuilds the design codes
    sample._design = sample._design.update(stratum=None)
    assert ns.mean("y").n_strata == 0


def test_finite_population_correction_applies_on_both_taylor_roads(samples):
    ref = TAYLOR["strat_clus_fpc"]
    ns = samples["strat_clus_fpc"].estimation
    _close(_col(ns.mean("y"), "se"), np.ravel(ref["mean"]["se"]))
    _close(_col(ns._taylor_mean("y"), "se"), np.ravel(ref["mean"]["se"]))
    med = ns.median("y")
    no_fpc = samples["strat_clus"].estimation.median("y")
    assert med.estimates[0].est == no_fpc.estimates[0].est
    assert med.estimates[0].se < no_fpc.estimates[0].se


def test_median_records_the_quantile_method(samples):
    ns = samples["strat_clus"].estimation
    assert ns.median("y").q_method == QuantileMethod.HIGHER
    assert ns.median("y", q_method=QuantileMethod.LOWER).q_method == QuantileMethod.LOWER
    with pytest.raises(NotImplementedError, match="whole sample only") as err:
        ns.median("y", by="dom")
    # The refusal says what the caller can do, in the caller's own words.
    assert "whole sample only" in str(err.value) and "without by=" in str(err.value) and "by='dom'" in str(err.value)


def test_null_weight_is_refused_or_dropped(data):
    bad = data.with_columns(pl.when(pl.col("cat") == 3).then(None).otherwise(pl.col("w")).alias("w"))
    ns = Sample(bad, Design(stratum="st", psu="psu", wgt="w")).estimation
    for call in (lambda: ns.mean("y"), lambda: ns.median("y"), lambda: ns._taylor_mean("y")):
        with pytest.raises(ValueError, match=r"Missing values found in \['w'\]\. Use drop_nulls=True to ignore\."):
            call()
    # the rows of a null weight left out: a domain of the others, as a weight of 0 gives it
    zero = data.with_columns(pl.when(pl.col("cat") == 3).then(0.0).otherwise(pl.col("w")).alias("w"))
    zeroed = Sample(zero, Design(stratum="st", psu="psu", wgt="w")).estimation
    _close(_col(ns.mean("y", drop_nulls=True), "se"), _col(zeroed.mean("y"), "se"))


@pytest.mark.parametrize(
    "request_",
    [
        lambda ns: ns.mean("y", drop_nulls=True),
        lambda ns: ns.total("y", by="d", drop_nulls=True),
        lambda ns: ns.ratio("y", "x", drop_nulls=True),
        lambda ns: ns.prop("c", drop_nulls=True),
        lambda ns: ns._taylor_mean("y", drop_nulls=True),
    ],
    ids=["mean", "total by domain", "ratio", "prop", "in-process mean"],
)
def test_rows_dropped_report_the_degrees_of_freedom_their_limits_use(request_):
    # the null drops the only row of PSU 5: 6 PSUs in 2 strata are left (df 4, not 5)
    f = pl.DataFrame(
        {
            "y": [1.0, 2.0, 3.0, 4.0, None, 6.0, 7.0, 9.0],
            "x": [2.0, 1.0, 3.0, 2.0, 1.0, 4.0, 2.0, 3.0],
            "c": [1, 2, 1, 2, None, 1, 1, 2],
            "d": ["a", "b"] * 4,
            "w": [1.0, 2.0, 1.5, 1.0, 2.0, 1.0, 2.5, 1.0],
            "st": [1, 1, 1, 1, 2, 2, 2, 2],
            "psu": [1, 2, 3, 4, 5, 6, 7, 7],
        }
    )
    est = request_(Sample(f, Design(stratum="st", psu="psu", wgt="w")).estimation)
    assert est.degrees_freedom == 4
    t = stats.t.ppf(0.975, 4)
    for p in est.estimates:
        if est.param == PopParam.PROP:
            continue  # logit limits
        assert p.uci - p.est == pytest.approx(t * p.se, rel=1e-12)


def test_null_domain_is_refused_and_drop_nulls_removes_it(data):
    d = data.with_columns(pl.when(pl.col("cat") == 3).then(None).otherwise(pl.col("dom")).alias("dom"))
    ns = Sample(d, Design(stratum="st", psu="psu", wgt="w")).estimation
    count = d["dom"].null_count()
    with pytest.raises(ValueError, match=rf"'dom' \({count} rows\); pass drop_nulls=True"):
        ns.mean("y", by="dom")
    assert (None,) not in _col(ns.mean("y", by="dom", drop_nulls=True), "by_level")


def test_category_levels_are_converted_only_when_integral():
    df = pl.DataFrame({"v": [1.5, 1.7, 2.0, 1.5], "s": ["1", "3", "3", "x"], "w": [1.0, 2.0, 1.0, 1.0]})
    ns = Sample(df, Design(wgt="w")).estimation
    assert _col(ns.prop("v"), "y_level") == [1.5, 1.7, 2]
    # a text column's levels are its texts
    assert _col(ns.prop("s"), "y_level") == ["1", "3", "x"]


def test_category_texts_of_non_decimal_digits_are_levels():
    s = Sample(pl.DataFrame({"c": ["②", "a", "a", "²"], "w": [1.0] * 4}), Design(wgt="w"))
    p = s.estimation.prop("c")
    assert dict(zip(_col(p, "y_level"), _col(p, "est"))) == pytest.approx({"²": 0.25, "a": 0.5, "②": 0.25})


def test_limits_take_t_with_one_degree_of_freedom_when_none_are_left():
    # A row with 0 degrees of freedom (one PSU per stratum) takes Student's t
    # with 1 degree of freedom, as every Taylor row does, never the normal quantile.
    ns = Estimation(None)
    frame = pl.DataFrame({"est": [10.0, 0.2], "se": [1.0, 0.05], "df": [0, 0]})
    mean_row, _ = ns._polars_result_to_param_est(frame, "y", PopParam.MEAN, 0.10, False, None, False)
    t = stats.t.ppf(0.95, 1)
    _close([mean_row.lci, mean_row.uci], [10 - t, 10 + t])
    prop = ns._polars_result_to_param_est(frame[1:], "y", PopParam.PROP, 0.05, False, None, False)[0]
    logit, scale, t = np.log(0.25), 0.05 / 0.16, stats.t.ppf(0.975, 1)
    _close(
        [prop.lci, prop.uci],
        [1 / (1 + np.exp(-(logit - t * scale))), 1 / (1 + np.exp(-(logit + t * scale)))],
        rtol=1e-8,
    )


@pytest.mark.parametrize("alpha", [0.05, 0.10])
@pytest.mark.design_warnings
def test_a_design_without_degrees_of_freedom_gives_t_with_one_on_both_roads(alpha):
    # One PSU in every stratum: 0 design degrees of freedom. The namespace's
    # means, totals and proportions and the in-process engine's means take
    # Student's t with 1 degree of freedom at 1 - alpha/2; the namespace shows
    # the 1 it reads, with a warning, and so does the plug-in.
    df = pl.DataFrame(
        {
            "st": [1, 1, 2, 2, 3, 3],
            "p": [1, 1, 2, 2, 3, 3],
            "w": [1.0, 2, 1, 3, 2, 1],
            "y": [1.0, 2, 3, 4, 5, 9],
            "c": ["a", "b", "a", "a", "b", "b"],
        }
    )
    ns = Sample(df, Design(stratum="st", psu="p", wgt="w")).estimation
    t = stats.t.ppf(1 - alpha / 2, 1)
    with pytest.warns(RuntimeWarning, match="Degrees of freedom raised to 1"):
        floored = [ns.mean("y", alpha=alpha), ns.total("y", by="c", alpha=alpha)]
    in_process = ns._taylor_mean("y", alpha=alpha)
    assert [est.degrees_freedom for est in (*floored, in_process)] == [1, 1, 0]
    for est in (*floored, in_process):
        for p in est.estimates:
            _close([p.lci, p.uci], [p.est - t * p.se, p.est + t * p.se], rtol=1e-12)
    with pytest.warns(RuntimeWarning, match="Degrees of freedom raised to 1"):
        p = ns.prop("c", alpha=alpha).estimates[0]
    logit, scale = np.log(p.est / (1 - p.est)), p.se / (p.est * (1 - p.est))
    _close([p.lci, p.uci], [1 / (1 + np.exp(-(logit - t * scale))), 1 / (1 + np.exp(-(logit + t * scale)))])
    assert ps.taylor_mean(df, value_col="y", weight_col="w", strata_col="st", psu_col="p")["df"].to_list() == [1]


def test_method_resolution_and_refusals(samples):
    ns = samples["strat_clus"].estimation
    assert ns._resolve_method(None) == EstMethod.TAYLOR
    assert ns.mean("y", method="Taylor").method == EstMethod.TAYLOR
    with pytest.raises(ValueError, match="Replication weights required for replication-based estimation."):
        ns.mean("y", method=EstMethod.BRR)
    with pytest.raises(ValueError, match="^Replication weights required.$"):
        ns.total("y", method=EstMethod.BRR)
    assert ns.mean("y", method="taylor").method == EstMethod.TAYLOR  # any letter case
    with pytest.raises(MethodError, match=r"method must be one of \['Taylor', 'BRR'"):
        ns.mean("y", method="linear")
    with pytest.raises(ValueError, match="Unsupported parameter Median for replication estimation."):
        ns._replicate_estimate(EstMethod.BRR, PopParam.MEDIAN, "y")
    with pytest.raises(TypeError):
        ns.prop("cat", as_factor=True)
    assert isinstance(samples["srs"].estimation, Estimation)
    assert samples["srs"].estimation is not samples["srs"].estimation


# ------------------------------------------------------------ replicate road

REP_DESIGNS = {
    "BRR": (EstMethod.BRR, 0.0, "rep_mean"),
    "BRR_estimate": (EstMethod.BRR, 0.0, "estimate"),
    "Fay": (EstMethod.BRR, 0.3, "rep_mean"),
    "Jackknife": (EstMethod.JACKKNIFE, 0.0, "rep_mean"),
    "Bootstrap": (EstMethod.BOOTSTRAP, 0.0, "rep_mean"),
    "SDR": (EstMethod.SDR, 0.0, "rep_mean"),
}


@pytest.fixture(scope="module")
def rep_data():
    return pl.read_csv(REF_DIR / "replicate_data.csv")


@pytest.mark.parametrize("name", list(REP_DESIGNS))
def test_replicate_requests_match_r(rep_data, name):
    method, fay, center = REP_DESIGNS[name]
    n_reps = REPL["meta"]["n_reps"]
    # an unrelated column sharing the prefix must not enter the variance
    data = rep_data.with_columns(pl.lit(1.0).alias("rw_total"))
    sample = Sample(data, Design(wgt="w", rep_wgts=RepWeights(method, "rw", n_reps, fay_coef=fay)))
    ns, ref = sample.estimation, REPL[name]
    m = ns.mean("y", rep_center=center)
    assert m.method == method and m.degrees_freedom == n_reps - 1
    _close(_col(m, "se"), [ref["mean"]["se"]])
    by = ns.mean("y", by="dom", rep_center=center)
    assert _col(by, "by_level") == [(d,) for d in ref["mean_by"]["domains"]]
    _close(_col(by, "se"), ref["mean_by"]["se"])
    r = ns.ratio("y", "x", rep_center=center)
    _close(_col(r, "se"), [ref["ratio"]["se"]])
    p = ns.prop("cat", by="dom", rep_center=center)
    assert _col(p, "y_level") == [1, 2, 3] * 3
    _close(_col(p, "se"), np.ravel(ref["prop_by"]["se"]))
    assert p.covariance.shape == (9, 9) and np.count_nonzero(p.covariance - np.diag(np.diag(p.covariance)))


def test_replicate_road_takes_several_domain_columns_and_keeps_category_types(rep_data):
    data = rep_data.with_columns((pl.col("cat") / 2).alias("half"), (pl.col("y") > 45).alias("hi"))
    ns = Sample(data, Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", 8))).estimation
    two = ns.mean("y", by=["dom", "hi"])
    assert {p.by for p in two.estimates} == {("dom", "hi")}
    assert all(len(p.by_level) == 2 for p in two.estimates) and len(two.estimates) == 6
    taylor_two = ns.mean("y", by=["dom", "hi"], method=EstMethod.TAYLOR)
    assert _col(two, "by_level") == _col(taylor_two, "by_level")
    _close(_col(two, "est"), _col(taylor_two, "est"))
    assert _col(ns.prop("half"), "y_level") == [0.5, 1, 1.5]  # numbers by value, as domains


def test_missing_replicate_column_is_named(rep_data):
    sample = Sample(rep_data, Design(wgt="w", rep_wgts=RepWeights(EstMethod.BRR, "rw", 8)))
    sample._data = sample._data.drop("rw3")
    with pytest.raises(ValueError, match=r"Replicate weight columns not found in data: \['rw3'\]"):
        sample.estimation.mean("y")


@pytest.mark.parametrize("design", ["strat_clus_fpc", "clus", "srs"])
@pytest.mark.parametrize("by", [None, "dom", ["dom", "sex"]])
def test_both_taylor_roads_give_the_same_rows_to_the_bit(samples, design, by):
    # The namespace's road and the in-process engine share the preparation,
    # the kernel call and the row arithmetic: the same numbers, not close ones.
    ns = samples[design].estimation

    def rows(est):
        return [(p.est, p.se, p.cv, p.lci, p.uci, p.deff) for p in est.estimates]

    pairs = [
        (ns.mean("y", by=by, deff=True), ns._taylor_mean("y", by=by, deff=True)),
        (ns.total("y", by=by, deff=True), ns._taylor_total("y", by=by, deff=True)),
        (ns.ratio("y", "x", by=by, deff=True), ns._taylor_ratio("y", "x", by=by, deff=True)),
        (
            ns.prop("cat", by=by, alpha=0.1),
            ns._taylor_mean("cat", param=PopParam.PROP, by=by, as_factor=True, alpha=0.1),
        ),
    ]
    for road, engine in pairs:
        assert rows(road) == rows(engine)


@pytest.mark.parametrize("design", ["strat_clus", "clus", "strat", "srs"])
def test_dropped_rows_give_the_domain_of_the_complete_rows(data, design):
    # With drop_nulls the rows left out stay in the design outside the
    # request's domains: the numbers of the by= road over the complete rows
    # (the missing values filled, the rows kept a domain of their own), with
    # the degrees of freedom of the rows kept.
    holed = data.with_columns(pl.when(pl.col("x") > 20).then(None).otherwise(pl.col("y")).alias("y"))
    filled = holed.with_columns(pl.col("y").fill_null(0.0), complete=pl.col("y").is_not_null())
    full, doms = Sample(holed, Design(**DESIGNS[design])), Sample(filled, Design(**DESIGNS[design]))
    alone = Sample(holed.filter(pl.col("y").is_not_null()), Design(**DESIGNS[design]))

    def rows(est, by=None):
        out = []
        for p in est.estimates:
            level = p.by_level if by is None else p.by_level[1:]
            if by is None or p.by_level[0] is True:
                out.append((p.est, p.se, p.by_level if by is None else (level or None)))
        return out

    for by in (None, "dom"):
        by_doms = ["complete"] + ([by] if by else [])
        for req in (
            lambda ns, **k: ns.mean("y", **k),
            lambda ns, **k: ns.total("y", **k),
            lambda ns, **k: ns.ratio("y", "x", **k),
        ):
            got = req(full.estimation, by=by, drop_nulls=True)
            want = rows(req(doms.estimation, by=by_doms), by=True)
            assert [v for r in rows(got) for v in r[:2]] == pytest.approx([v for r in want for v in r[:2]], rel=1e-12)
            assert [r[2] for r in rows(got)] == [r[2] for r in want]
            assert got.degrees_freedom == alone.estimation.mean("y").degrees_freedom


@pytest.mark.parametrize("design", ["strat_clus", "clus", "srs"])
@pytest.mark.parametrize("by", [None, "dom", ["dom", "sex"]])
def test_prepared_plugin_call_gives_the_numbers_of_the_request(data, design, by):
    # the plug-in reads a frame: the rows the preparation leaves out are no
    # rows of its design, so it gives a sample of the rows kept
    holed = data.with_columns(pl.when(pl.col("x") > 20).then(None).otherwise(pl.col("y")).alias("y"))
    ns = Sample(holed, Design(**DESIGNS[design])).estimation
    alone = Sample(holed.filter(pl.col("y").is_not_null()), Design(**DESIGNS[design])).estimation
    frame, strata_col, psu_col, weight_col, by_col, by_cols = ns._prepare_polars_data("y", by=by, drop_nulls=True)
    assert by_cols == ([] if by is None else [by] if isinstance(by, str) else by)
    assert frame.height == holed.height - holed["y"].null_count() and frame.schema["y"] == pl.Float64
    result = ps.taylor_mean(
        frame, value_col="y", weight_col=weight_col, strata_col=strata_col, psu_col=psu_col, by_col=by_col
    )
    got = {row[by_col] if by_col else None: (row["est"], row["se"]) for row in result.iter_rows(named=True)}
    est = alone.mean("y", by=by)
    want = {"_".join(map(str, p.by_level)) if p.by_level else None: (p.est, p.se) for p in est.estimates}
    assert got.keys() == want.keys()
    _close([got[k] for k in want], list(want.values()))


def test_prepared_plugin_data_keys_drops_and_casts():
    frame = pl.DataFrame(
        {
            "y": [1, None, 3, 4, 5],
            "x": [1.0, 2, None, 4, 5],
            "a": ["u", "v", None, "u", "v"],
            "b": [1, None, 2, None, 1],
            "w": [1.0, 1.0, 2.0, 1.0, None],
        }
    )
    key = "_by__orvan_internal_cols_concatenated"
    # without a design weight: a null in the column w drops nothing; a null part of
    # the domain key is written "__Null__" and keeps its row
    ns = Sample(frame).estimation
    prepared, *names = ns._prepare_polars_data("y", "x", ["a", "b"], True)
    assert names == [None, None, "__unit_wgt__", key, ["a", "b"]]
    assert prepared[key].to_list() == ["u_1", "u___Null__", "v_1"]
    assert prepared.schema["y"] == prepared.schema["x"] == pl.Float64
    # with one: a null weight drops its row; cast_y_float false leaves y as it is
    ns = Sample(frame, Design(wgt="w")).estimation
    prepared, *names = ns._prepare_polars_data("y", "x", ["a", "b"], True, False)
    assert names[2] == "w" and prepared[key].to_list() == ["u_1", "u___Null__"]
    assert prepared.schema["y"] == pl.Int64
    # one integer domain column: passed under its own name as text; without
    # drop_nulls every row is kept, and the cached design frame is left whole
    prepared, *names = ns._prepare_polars_data("y", by="b")
    assert names[3:] == ["b", ["b"]] and prepared.schema["b"] == pl.String and prepared.height == 5
    assert prepared["y"].null_count() == 1
    assert ns._get_polars_design_info()["data"].schema["b"] == pl.Int64
