"""Which variance the t-tests use: the replicate variance on a replicate design
(checked against R's survey package), the first stage with its correction on a
Taylor design (the estimation road's standard error), and the errors of
unknown columns."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

ROOT = Path(__file__).resolve().parents[2]
REF = json.loads((ROOT / "tests" / "reference" / "ttest_replicate_reference.json").read_text())


@pytest.fixture(scope="module")
def household() -> pl.DataFrame:
    return pl.read_csv(ROOT / "examples" / "household_survey.csv")


@pytest.fixture(scope="module")
def rep(household) -> Sample:
    """The household design's stratified jackknife, replicate weights only (no strata or PSUs)."""
    taylor = Sample(household, Design(stratum="region", psu="village", wgt="weight"))
    jk = taylor.clone()
    jk.weighting.create_jk_wgts(rep_prefix="jk_")
    return Sample(jk.data.drop("orvan_row_index"), Design(wgt="weight", rep_wgts=jk.design.rep_wgts))


def _close(got, want, scale):
    np.testing.assert_allclose(
        np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-9, atol=1e-9 * scale
    )


def test_two_group_and_one_sample_tests_take_the_replicate_variance(rep):
    ref = REF["two_group"]
    test = rep.categorical.ttest("income", group="area")[0]
    assert test.groups.levels == tuple(ref["levels"])
    _close([e.est for e in test.estimates], ref["est"], 1e4)
    _close([e.se for e in test.estimates], ref["se"], 1e4)
    # orvan: first level minus second (R reports the opposite sign); df the replicate design's
    _close(test.stats.equal_var.value, ref["t"], 1)
    assert abs(test.stats.equal_var.value) == pytest.approx(ref["r_t"], rel=1e-9)
    assert test.stats.equal_var.df == REF["degf"] == 24

    ref1 = REF["one_group"]
    for one in (
        rep.categorical.ttest("income", mean_h0=ref1["mean_h0"])[0],
        rep.categorical.ttest_one_group("income", mean_h0=ref1["mean_h0"]),
    ):
        _close([one.estimates[0].est, one.estimates[0].se], [ref1["est"], ref1["se"]], 1e4)
        _close(one.stats.value, ref1["t"], 1)
        assert one.stats.df == 24


def test_tests_by_domain_take_the_replicate_variance(rep):
    ref = REF["one_group_by"]
    tests = rep.categorical.ttest("income", mean_h0=ref["mean_h0"], by="region")
    assert [t.estimates[0].group_level for t in tests] == ref["domains"]
    _close([t.estimates[0].se for t in tests], ref["se"], 1e4)
    _close([t.stats.value for t in tests], ref["t"], 1)
    assert {t.stats.df for t in tests} == {24.0}

    ref2 = REF["two_group_by"]
    with pytest.warns(RuntimeWarning, match="no replicate variance") as caught:
        tests = rep.categorical.ttest("income", group="area", by="region")
    assert [t.estimates[0].by_level for t in tests] == ref2["domains"]
    # the warning names the domains with a cell that some replicate leaves without rows, and only those
    gaps = [t.estimates[0].by_level for t in tests if any(np.isnan(e.se) for e in t.estimates)]
    named = [d for d in ref2["domains"] if f"region={d!r}" in str(caught[0].message)]
    assert len(caught) == 1 and named == gaps and gaps
    with pytest.warns(UserWarning, match=r"4 estimate\(s\) have no replicate variance"):
        cells = rep.estimation.mean("income", by=["region", "area"]).estimates
    for t, want in zip(tests, ref2["tests"]):
        _close([e.est for e in t.estimates], want["est"], 1e4)
        # one SE per quantity: the estimation road's for the same cells
        mine = [c.se for c in cells if c.by_level[0] == t.estimates[0].by_level]
        np.testing.assert_allclose([e.se for e in t.estimates], mine, rtol=1e-12)
        if min(want["se"]) > 1:
            # R drops the replicates in which a cell has no rows (with a warning), where
            # orvan's cell has no replicate SE; the others match R
            _close([e.se for e in t.estimates], want["se"], 1e4)
            _close(t.stats.equal_var.value, want["t"], 1)


def test_rows_dropped_and_paired_tests_on_a_replicate_design(rep):
    """The general road (rows dropped, a paired difference) reads the replicate variance too."""
    data = rep.data.with_columns(
        pl.when(pl.col("hh_size") == 1).then(None).otherwise(pl.col("income")).alias("inc"),
        pl.lit(0.0).alias("zero"),
    )
    s = Sample(data, rep.design)
    kept = Sample(data.filter(pl.col("inc").is_not_null()), rep.design)
    got = s.categorical.ttest("inc", group="area", drop_nulls=True)[0]
    want = kept.estimation.mean("inc", by="area")
    _close([e.se for e in got.estimates], [e.se for e in want.estimates], 1e4)
    paired = s.categorical.ttest("income", y_pair="zero")[0]
    assert paired.estimates[0].se == pytest.approx(s.estimation.mean("income").estimates[0].se, rel=1e-12)


def _first_stage_se(d: pl.DataFrame, y: str, in_domain: np.ndarray) -> float:
    """SE of a domain mean: first stage only, (1 - n_h/N_h) n_h/(n_h - 1), two passes."""
    w = d["w"].to_numpy()
    yv = d[y].to_numpy()
    m = in_domain.astype(float)
    wd = w * m
    mean = (wd * yv).sum() / wd.sum()
    z = wd * (yv - mean) / wd.sum()
    frame = pl.DataFrame({"st": d["st"], "psu": d["psu"], "z": z, "N": d["N"]})
    var = 0.0
    for (_st,), g in frame.group_by(["st"]):
        t = g.group_by("psu").agg(pl.col("z").sum())["z"].to_numpy()
        n_h = t.shape[0]
        f = 1 - n_h / float(g["N"][0])
        var += f * n_h / (n_h - 1) * ((t - t.mean()) ** 2).sum()
    return float(np.sqrt(var))


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_second_stage_and_its_correction_add_nothing_to_the_t_tests(monkeypatch, threads):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(44)
    n = 120
    d = pl.DataFrame(
        {
            "st": np.repeat([1, 2], 60),
            "psu": np.repeat(np.arange(12), 10),
            "ssu": np.repeat(np.arange(40), 3),
            "w": rng.uniform(1, 3, n),
            "y": rng.normal(5, 2, n) + 1e9,
            "g": rng.choice(["a", "b"], n),
            "N": np.repeat([30, 40], 60),
        }
    )
    d = d.sample(fraction=1.0, shuffle=True, seed=3)  # rows in no order
    s = Sample(d, Design(stratum="st", psu="psu", ssu="ssu", wgt="w", pop_size="N"))
    whole = _first_stage_se(d, "y", np.ones(n, dtype=bool))
    assert s.estimation.mean("y").estimates[0].se == pytest.approx(whole, rel=1e-6)
    assert s.categorical.ttest("y", mean_h0=5).items[0].estimates[0].se == pytest.approx(whole, rel=1e-6)
    assert s.categorical.ttest_one_group("y", mean_h0=5).estimates[0].se == pytest.approx(whole, rel=1e-6)
    two = s.categorical.ttest("y", group="g")[0]
    by = s.categorical.ttest("y", mean_h0=5, by="g")
    for level, e_two, t_by in zip(("a", "b"), two.estimates, by):
        want = _first_stage_se(d, "y", (d["g"] == level).to_numpy())
        assert e_two.se == pytest.approx(want, rel=1e-6)
        assert t_by.estimates[0].se == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize(
    ("kwargs", "name"),
    [
        ({"y": "nope"}, "nope"),
        ({"y": "y", "group": "grp"}, "grp"),
        ({"y": "y", "by": "dom"}, "dom"),
        ({"y": "y", "y_pair": "other"}, "other"),
    ],
)
def test_unknown_columns_raise_a_key_error_naming_them(kwargs, name):
    s = Sample(pl.DataFrame({"y": [1.0, 2.0, 3.0], "g": ["a", "b", "a"]}))
    with pytest.raises(KeyError, match=repr(name)):
        s.categorical.ttest(**kwargs)
    if set(kwargs) == {"y"}:
        with pytest.raises(KeyError, match=repr(name)):
            s.categorical.ttest_one_group(kwargs["y"], mean_h0=0)
