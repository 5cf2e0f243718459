"""Replicate-weight creation: BRR, jackknife and bootstrap columns and design records."""

from __future__ import annotations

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
    assert sample.design.rep_wgts == rw  # an existing record is kept
    assert "f16" in sample.data.columns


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
    assert str(err.value) == "BRR requires exactly 2 PSUs per stratum; violations found: {'st': [1], '_n_psu': [3]}"
    assert s.design.rep_wgts is None and s.data.columns == Sample(df, Design(stratum="st", psu="psu", wgt="w")).data.columns
    s = Sample(frame(), Design(stratum="st", psu="psu", wgt="w"))
    with pytest.raises(ValueError, match=r"Fay coefficient must be in \[0, 1\)\."):
        s.weighting.create_brr_wgts(fay_coef=1.0)
    assert s.design.rep_wgts is None


def test_jackknife(sample):
    sample.weighting.create_jk_wgts()
    rw = sample.design.rep_wgts
    assert (rw.method, rw.prefix, rw.n_reps, rw.df, rw.fay_coef) == (EstMethod.JACKKNIFE, "orvan_jnk_wgt", 4, 3, 0.0)
    c = _coefs(sample)
    # Replicate 1 drops PSU 1 (stratum 1): PSU 2 doubles, stratum 2 keeps its weights.
    np.testing.assert_allclose(c[:, 0], [0, 0, 2, 2, 1, 1, 1, 1])
    unstrat = Sample(frame(), Design(psu="psu", wgt="w"))
    unstrat.weighting.create_jk_wgts(rep_prefix="")
    rw = unstrat.design.rep_wgts
    assert (rw.n_reps, rw.df, rw.prefix) == (4, 3, "orvan_jnk_wgt")
    np.testing.assert_allclose(_coefs(unstrat)[:, 0], [0, 0] + [4 / 3] * 6)


def test_jackknife_keeps_existing_record(sample):
    sample.weighting.create_brr_wgts()
    brr = sample.design.rep_wgts
    sample.weighting.create_jk_wgts()
    assert sample.design.rep_wgts == brr and "orvan_jnk_wgt4" in sample.data.columns


def test_bootstrap(sample):
    sample.weighting.create_bs_wgts(rstate=3)
    rw = sample.design.rep_wgts
    assert (rw.method, rw.n_reps, rw.df) == (EstMethod.BOOTSTRAP, 500, 499)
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
    assert (rw.method, rw.prefix, rw.n_reps, rw.fay_coef) == (EstMethod.BOOTSTRAP, "orvan_boot_wgt", 10, 0.3)
    s.weighting.create_bs_wgts(10, rstate=1)  # same names taken: a free prefix, and the record follows
    assert s.design.rep_wgts.prefix != "orvan_boot_wgt" and all(c in s.data.columns for c in s.design.rep_wgts.columns)
    s = Sample(frame(), Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match="Bootstrap requires at least psu; stratum optional."):
        s.weighting.create_bs_wgts(None)
    s = Sample(frame(), Design(psu="psu", wgt="w"))
    with pytest.raises(ValueError, match="n_reps must be specified for Bootstrap."):
        s.weighting.create_bs_wgts(None)
    with pytest.raises(ValueError, match="n_reps must be >= 2. Got 1."):
        s.weighting.create_bs_wgts(1)
    with pytest.raises(ValueError, match="RepWeights 'prefix' cannot be empty or whitespace."):
        s.weighting.create_bs_wgts(5, rep_prefix="  ")
    assert s.design.rep_wgts is None and not any(c.startswith("orvan_boot") for c in s.data.columns)
    s = Sample(frame(), Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match="Jackknife requires at least psu; stratum optional."):
        s.weighting.create_jk_wgts()


def test_missing_keys_and_drop_nulls():
    df = frame().with_columns(
        pl.Series("psu", [1, 1, 2, None, 3, 3, 4, 4]),
        pl.Series("w", [1.0, 2.0, 3.0, 4.0, None, None, 7.0, 8.0]),
    )
    s = Sample(df, Design(psu="psu", wgt="w"))
    s.weighting.create_jk_wgts()
    d = s.data
    assert d.height == 8 and s.design.rep_wgts.n_reps == 4
    row3 = d.row(3, named=True)
    assert all(row3[c] is None for c in s.design.rep_wgts.columns)  # missing PSU: missing factors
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
