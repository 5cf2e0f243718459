"""Replicate-weight creation: BRR, jackknife and bootstrap columns and design records."""

from __future__ import annotations

import re

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.design import RepWeights
from orvan.core.enumerations import EstMethod
from orvan.weighting.core import _canonical_psu_table, _name_rep_cols

from .conftest import frame


def _coefs(s: Sample) -> np.ndarray:
    """Replicate factors per row: replicate weights over the sampling weight."""
    d = s.data
    return d.select(s.design.rep_wgts.columns).to_numpy() / d["w"].to_numpy()[:, None]


def test_helpers():
    assert _name_rep_cols("w", 3) == ["w1", "w2", "w3"] and _name_rep_cols("w", 0) == []
    df = pl.DataFrame({"s": [2, 1, 2, 1], "p": ["b", "a", "b", "c"]})
    assert _canonical_psu_table(df, ["s", "p"]).rows() == [(1, "a"), (1, "c"), (2, "b")]


def test_brr_columns_and_record(sample):
    out = sample.weighting.create_brr_wgts()
    assert out is sample
    rw = sample.design.rep_wgts
    assert (rw.method, rw.prefix, rw.n_reps, rw.df, rw.fay_coef) == (EstMethod.BRR, "orvan_brr_wgt", 4, 2, 0.0)
    c = _coefs(sample)
    assert set(np.unique(c)) == {0.0, 2.0}
    # Rows of one PSU share their factors; the two PSUs of a stratum are complementary.
    np.testing.assert_allclose(c[0], c[1])
    np.testing.assert_allclose(c[0] + c[2], 2.0)
    sample.weighting.create_brr_wgts(16, rep_prefix="f", fay_coef=0.5)
    # The new call's record replaces the old one: it names the columns just written.
    rw2 = sample.design.rep_wgts
    assert (rw2.method, rw2.prefix, rw2.n_reps, rw2.df, rw2.fay_coef) == (EstMethod.BRR, "f", 16, 2, 0.5)
    assert "f16" in sample.data.columns and "orvan_brr_wgt4" in sample.data.columns


@pytest.mark.parametrize("n_strata", [32, 40])
def test_brr_many_strata(n_strata):
    """More than 31 strata need a Hadamard order above 32 that exists (64)."""
    psu = np.arange(2 * n_strata).repeat(2)
    df = pl.DataFrame({"st": psu // 2, "psu": psu, "w": np.full(len(psu), 2.0), "y": np.arange(len(psu), dtype=float)})
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_brr_wgts()
    assert s.design.rep_wgts.n_reps == 64
    c = _coefs(s)
    assert np.all((c == 0.0).sum(axis=1) == 32)


def test_brr_requirements():
    s = Sample(frame(), Design(psu="psu", wgt="w"))
    with pytest.raises(ValueError, match=r"BRR requires `stratum` in Design \(got stratum=None\)\."):
        s.weighting.create_brr_wgts()
    s = Sample(frame(), Design(wgt="w"))
    with pytest.raises(ValueError, match="BRR requires `stratum`"):
        s.weighting.create_brr_wgts()
    s = Sample(frame(), Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match=r"BRR requires `psu` in Design \(got psu=None\)\."):
        s.weighting.create_brr_wgts()
    df = frame().with_columns(pl.Series("psu", [1, 1, 2, 5, 3, 3, 4, 4]))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError) as err:
        s.weighting.create_brr_wgts()
    assert str(err.value) == "BRR needs exactly 2 PSUs in every stratum; strata with a PSU count other than 2: 1 (3)."
    assert (
        s.design.rep_wgts is None
        and s.data.columns == Sample(df, Design(stratum="st", psu="psu", wgt="w")).data.columns
    )
    s = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match=r"Fay coefficient must be in \[0, 1\)\."):
        s.weighting.create_brr_wgts(fay_coef=1.0)
    assert s.design.rep_wgts is None


def test_jackknife(sample):
    sample.weighting.create_jk_wgts()
    rw = sample.design.rep_wgts
    # df: 4 PSUs minus 2 strata.
    assert (rw.method, rw.prefix, rw.n_reps, rw.df, rw.fay_coef) == (EstMethod.JACKKNIFE, "orvan_jnk_wgt", 4, 2, 0.0)
    c = _coefs(sample)
    # Replicate 1 drops PSU 1 (stratum 1): PSU 2 doubles, stratum 2 keeps its weights.
    np.testing.assert_allclose(c[:, 0], [0, 0, 2, 2, 1, 1, 1, 1])
    unstrat = Sample(frame(), Design(psu="psu", wgt="w"))
    unstrat.weighting.create_jk_wgts(rep_prefix="")
    rw = unstrat.design.rep_wgts
    assert (rw.n_reps, rw.df, rw.prefix) == (4, 3, "orvan_jnk_wgt")
    np.testing.assert_allclose(_coefs(unstrat)[:, 0], [0, 0] + [4 / 3] * 6)


def test_jackknife_replaces_existing_record(sample):
    sample.weighting.create_brr_wgts(fay_coef=0.3)
    sample.weighting.create_jk_wgts()
    rw = sample.design.rep_wgts
    assert (rw.method, rw.prefix, rw.n_reps, rw.fay_coef, rw.df) == (EstMethod.JACKKNIFE, "orvan_jnk_wgt", 4, 0.0, 2)
    assert "orvan_jnk_wgt4" in sample.data.columns and "orvan_brr_wgt4" in sample.data.columns
    with pytest.warns(UserWarning, match="prefix 'orvan_jnk_wgt' exist already"):
        sample.weighting.create_jk_wgts()  # a second jackknife: the record follows the new columns
    assert all(c in sample.data.columns for c in sample.design.rep_wgts.columns)
    assert sample.design.rep_wgts.prefix != "orvan_jnk_wgt"


def test_bootstrap(sample):
    sample.weighting.create_bs_wgts(rstate=3)
    rw = sample.design.rep_wgts
    # df: 4 PSUs minus 2 strata, however many replicates.
    assert (rw.method, rw.n_reps, rw.df) == (EstMethod.BOOTSTRAP, 500, 2)
    cols = sample.data.columns
    assert "orvan_boot_wgt1" in cols and "orvan_boot_wgt500" in cols and "orvan_boot_wgt001" not in cols
    c = _coefs(sample)
    assert set(np.unique(c)) <= {0.0, 2.0, 4.0}  # 2 PSUs per stratum, one drawn: 2 x count
    a = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    a.weighting.create_bs_wgts(20, rstate=3)
    b = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    b.weighting.create_bs_wgts(20, rstate=3)
    assert a.data.equals(b.data)
    b2 = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    b2.weighting.create_bs_wgts(20)
    b3 = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    b3.weighting.create_bs_wgts(20)
    assert not b2.data.equals(b3.data)


def test_bootstrap_record_and_errors():
    rw = RepWeights(method=EstMethod.BRR, prefix="r", n_reps=2, fay_coef=0.3)
    df = frame().with_columns(pl.col("w").alias("r1"), pl.col("w").alias("r2"))
    s = Sample(df, Design(stratum="st", psu="psu", wgt="w", rep_wgts=rw))
    s.weighting.create_bs_wgts(10, rstate=1)
    rw = s.design.rep_wgts
    assert (rw.method, rw.prefix, rw.n_reps, rw.fay_coef) == (EstMethod.BOOTSTRAP, "orvan_boot_wgt", 10, 0.0)
    with pytest.warns(
        UserWarning, match="prefix 'orvan_boot_wgt' exist already; .* 'orvan_boot_wgt_1_1' .. 'orvan_boot_wgt_1_10'"
    ):
        s.weighting.create_bs_wgts(10, rstate=1)  # same names taken: a free prefix, and the record follows
    assert s.warnings.list(code="REP_PREFIX_CHANGED")
    assert s.design.rep_wgts.prefix != "orvan_boot_wgt" and all(c in s.data.columns for c in s.design.rep_wgts.columns)
    s = Sample(frame(), Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match="Bootstrap requires at least psu; stratum optional."):
        s.weighting.create_bs_wgts(None)
    s = Sample(frame(), Design(psu="psu", wgt="w"))
    with pytest.raises(ValueError, match="n_reps must be specified for Bootstrap."):
        s.weighting.create_bs_wgts(None)
    with pytest.raises(ValueError, match="n_reps must be a whole number of 2 or more; got 1."):
        s.weighting.create_bs_wgts(1)
    with pytest.raises(ValueError, match="RepWeights 'prefix' cannot be empty or whitespace."):
        s.weighting.create_bs_wgts(5, rep_prefix="  ")
    assert s.design.rep_wgts is None and not any(c.startswith("orvan_boot") for c in s.data.columns)
    s = Sample(frame(), Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match="Jackknife requires at least psu; stratum optional."):
        s.weighting.create_jk_wgts()


def _grid(n_strata: int, n_psus: int) -> pl.DataFrame:
    """n_strata strata of n_psus PSUs, two rows per PSU."""
    n = 2 * n_strata * n_psus
    return pl.DataFrame(
        {
            "st": np.repeat(np.arange(1, n_strata + 1), 2 * n_psus),
            "psu": np.repeat(np.arange(1, n_strata * n_psus + 1), 2),
            "w": np.full(n, 2.0),
            "y": np.random.default_rng(1).normal(10, 2, n),
        }
    )


@pytest.mark.parametrize(
    "grid, stratified, call, df",
    [
        ((5, 2), True, lambda w: w.create_brr_wgts(), 5),  # 8 replicates, 5 strata
        ((3, 2), True, lambda w: w.create_brr_wgts(), 3),  # 4 replicates, 3 strata
        ((5, 2), True, lambda w: w.create_brr_wgts(fay_coef=0.5), 5),
        ((5, 2), True, lambda w: w.create_brr_wgts(20), 5),
        ((5, 3), True, lambda w: w.create_jk_wgts(), 10),  # 15 PSUs minus 5 strata
        ((5, 3), False, lambda w: w.create_jk_wgts(), 14),  # 15 PSUs, no strata
        ((2, 2), True, lambda w: w.create_bs_wgts(500, rstate=1), 2),  # 4 PSUs minus 2 strata
        ((5, 3), True, lambda w: w.create_bs_wgts(6, rstate=1), 5),  # R - 1 below PSUs - strata
    ],
)
def test_degrees_of_freedom_per_method(grid, stratified, call, df):
    design = Design(stratum="st", psu="psu", wgt="w") if stratified else Design(psu="psu", wgt="w")
    s = Sample(_grid(*grid), design)
    call(s.weighting)
    assert s.design.rep_wgts.df == df
    # An independent route: the rank of the replicate-weight matrix, minus 1.
    assert np.linalg.matrix_rank(s.data.select(s.design.rep_wgts.columns).to_numpy()) - 1 == df


@pytest.mark.parametrize(
    "grid, call, limits",
    [
        ((5, 2), lambda w: w.create_brr_wgts(), (9.3503, 10.7996)),  # t with 5 df
        ((5, 3), lambda w: w.create_jk_wgts(), (8.9703, 10.7653)),  # t with 10 df
    ],
)
def test_confidence_limits_use_the_replicate_df(grid, call, limits):
    s = Sample(_grid(*grid), Design(stratum="st", psu="psu", wgt="w"))
    call(s.weighting)
    assert s.estimation.mean("y").to_polars().select("lci", "uci").row(0) == pytest.approx(limits, abs=1e-4)


def test_every_creation_call_records_its_own_columns():
    s = Sample(_grid(5, 2), Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    s.weighting.create_brr_wgts()
    rw = s.design.rep_wgts
    assert (rw.method, rw.prefix, rw.n_reps, rw.fay_coef, rw.df) == (EstMethod.BRR, "orvan_brr_wgt", 8, 0.0, 5)
    assert "orvan_jnk_wgt10" in s.data.columns  # earlier columns stay
    s = Sample(_grid(5, 2), Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_brr_wgts(fay_coef=0.5)
    s.weighting.create_bs_wgts(40, rstate=1)
    rw = s.design.rep_wgts
    assert (rw.method, rw.prefix, rw.n_reps, rw.fay_coef, rw.df, rw.rep_coefs) == (
        EstMethod.BOOTSTRAP,
        "orvan_boot_wgt",
        40,
        0.0,
        5,
        None,
    )


@pytest.mark.design_warnings
def test_missing_keys_and_drop_nulls():
    df = frame().with_columns(
        pl.Series("psu", [1, 1, 2, None, 3, 3, 4, 4]),
        pl.Series("w", [1.0, 2.0, 3.0, 4.0, None, None, 7.0, 8.0]),
    )
    s = Sample(df, Design(psu="psu", wgt="w"))
    # a missing PSU is refused, naming the column and its rows, unless drop_nulls leaves the row out
    with pytest.raises(ValueError, match=r"'psu' \(1 row\); pass drop_nulls=True"):
        s.weighting.create_jk_wgts()
    s = Sample(df.with_columns(pl.Series("psu", [1, 1, 2, 2, 3, 3, 4, 4])), Design(psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    d = s.data
    assert d.height == 8 and s.design.rep_wgts.n_reps == 4
    row4 = d.row(4, named=True)
    assert all(row4[c] is None for c in s.design.rep_wgts.columns)  # missing weight: missing replicate weight
    s = Sample(df, Design(psu="psu", wgt="w"))
    s.weighting.create_jk_wgts(drop_nulls=True)
    assert s.design.rep_wgts.n_reps == 3  # PSU 3 has no row with a weight
    assert s.data.row(0, named=True)["orvan_jnk_wgt1"] == 0.0


def test_psu_of_several_columns():
    df = frame().with_columns(pl.Series("half", ["x", "x", "y", "y", "x", "x", "y", "y"]))
    s = Sample(df, Design(stratum="st", psu=("st", "half"), wgt="w"))
    s.weighting.create_jk_wgts()
    np.testing.assert_allclose(_coefs(s)[:, 0], [0, 0, 2, 2, 1, 1, 1, 1])


# ---------------------------------------------------------------------------
# Refusals that name what to fix; the finite population correction
# ---------------------------------------------------------------------------


@pytest.fixture
def one_psu_coast() -> pl.DataFrame:
    hh = pl.read_csv("examples/household_survey.csv")
    first = hh.filter(pl.col("region") == "Coast")["village"][0]
    return hh.filter((pl.col("region") != "Coast") | (pl.col("village") == first))


@pytest.mark.design_warnings
@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda w: w.create_jk_wgts(),
            "Jackknife weights need at least 2 PSUs in every stratum; strata with one PSU: 'Coast' (1).",
        ),
        (
            lambda w: w.create_bs_wgts(20, rstate=1),
            "Bootstrap weights need at least 2 PSUs in every stratum; strata with one PSU: 'Coast' (1).",
        ),
        (lambda w: w.create_brr_wgts(), "strata with a PSU count other than 2: 'Coast' (1), "),
    ],
)
def test_a_stratum_with_one_psu_is_named_by_its_label(one_psu_coast, call, message):
    s = Sample(one_psu_coast, Design(stratum="region", psu="village", wgt="weight"))
    before = s.data.columns
    with pytest.raises(ValueError) as err:
        call(s.weighting)
    assert message in str(err.value)
    assert s.data.columns == before and s.design.rep_wgts is None


@pytest.mark.parametrize(
    "n_reps, exc",
    [
        (2.5, ValueError),
        (5.5, ValueError),
        (float("nan"), ValueError),
        (True, TypeError),
        ("5", TypeError),
        (1.0, ValueError),  # a whole float below 2 is below 2 all the same
        (0, ValueError),
        (1, ValueError),
    ],
)
def test_bootstrap_replicate_count_refused(sample, n_reps, exc):
    with pytest.raises(exc, match=re.escape(f"n_reps must be a whole number of 2 or more; got {n_reps!r}.")):
        sample.weighting.create_bs_wgts(n_reps, rstate=1)
    assert sample.design.rep_wgts is None


@pytest.mark.parametrize("n_reps", [5.0, np.float64(5.0), np.int16(5)])
def test_bootstrap_replicate_count_of_whole_value_is_taken_as_it_is(sample, n_reps):
    # as sample sizes take 3.0 for 3: the same replicates as n_reps=5
    same = sample.clone().weighting.create_bs_wgts(5, rstate=1)
    sample.weighting.create_bs_wgts(n_reps, rstate=1)
    rep = sample.design.rep_wgts
    assert rep.n_reps == 5 and type(rep.n_reps) is int
    assert sample.data.select(rep.columns).equals(same.data.select(same.design.rep_wgts.columns))


def test_replicate_df_needs_no_blas_thread_pool(monkeypatch):
    # The rank behind the degrees of freedom is computed in the native core on the
    # caller's thread: NumPy's threaded BLAS (a pool ORVAN_NUM_THREADS does not
    # bound) is never asked.
    def refuse(*args, **kwargs):
        raise AssertionError("numpy.linalg.matrix_rank called")

    monkeypatch.setattr(np.linalg, "matrix_rank", refuse)
    s = Sample(_grid(6, 4), Design(stratum="st", psu="psu", wgt="w"))
    s.weighting.create_bs_wgts(30, rstate=1)
    assert s.design.rep_wgts.df == 18  # min(R - 1, PSUs - strata)
