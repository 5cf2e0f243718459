"""Proportions whose covariance cannot fit in the machine's memory are refused before the kernel runs.

The memory of the machine is patched small so that the samples stay small and fast.
"""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.engine.estimation import taylor_request as TR
from orvan.errors import DimensionError, NotEnoughMemoryError


@pytest.fixture(autouse=True)
def _every_need_weighed(monkeypatch):
    # small needs are not weighed against the memory left: here every one is
    monkeypatch.setattr(TR, "_ALWAYS_FITS", 0)


N = 5000
IDS = pl.DataFrame(
    {
        "u": [f"id{x:05d}" for x in np.random.default_rng(5).permutation(N)],
        "d": np.arange(N) % 3,
        "psu": np.arange(N) // 2,
        "w": np.linspace(1.0, 2.0, N),
    }
)


@pytest.mark.parametrize(
    "design, by, shape",
    [
        (Design(wgt="w"), None, "covariance of 5,000 categories"),
        (Design(wgt="w", psu="psu"), "d", "15,000 estimates (3 domains x 5,000 categories)"),
    ],
    ids=["rows-as-psus", "psus-by-domain"],
)
def test_prop_of_id_like_categories_is_refused_naming_its_size(monkeypatch, design, by, shape):
    monkeypatch.setattr(TR, "_machine_bytes", lambda: 64 << 20)
    with pytest.raises(DimensionError) as info:
        Sample(IDS, design).estimation.prop("u", by=by)
    err = info.value
    assert err.code == "TOO_LARGE_FOR_MEMORY"
    assert isinstance(err, NotEnoughMemoryError)  # the class every memory refusal shares
    assert shape in str(err) and "the 64.0 MiB of memory" in str(err) and "collapse" in err.hint


@pytest.mark.parametrize("by", [None, "d"])
def test_prop_just_inside_the_limit_is_computed_unchanged(monkeypatch, by):
    frame = IDS.head(60).with_columns(u=pl.col("u").str.slice(0, 6))  # a few categories
    want = Sample(frame, Design(wgt="w", psu="psu")).estimation.prop("u", by=by)
    monkeypatch.setattr(TR, "_machine_bytes", lambda: 16)
    with pytest.raises(DimensionError) as info:
        Sample(frame, Design(wgt="w", psu="psu")).estimation.prop("u", by=by)
    need = info.value.extra["bytes_needed"]
    # the C x C covariance and the C centred totals of each of the 30 PSUs, in doubles
    c = frame["u"].n_unique() * (frame["d"].n_unique() if by else 1)
    assert need == 8 * (c * c + frame["psu"].n_unique() * c)
    monkeypatch.setattr(TR, "_machine_bytes", lambda: need)
    got = Sample(frame, Design(wgt="w", psu="psu")).estimation.prop("u", by=by)
    assert got.estimates == want.estimates
    monkeypatch.setattr(TR, "_machine_bytes", lambda: need - 1)
    with pytest.raises(DimensionError):
        Sample(frame, Design(wgt="w", psu="psu")).estimation.prop("u", by=by)


def _many_strata(n_strata: int, levels: int, per: int = 3) -> pl.DataFrame:
    rng = np.random.default_rng(2)
    n = n_strata * per
    return pl.DataFrame(
        {
            "st": np.repeat(np.arange(n_strata), per),
            "w": rng.uniform(1.0, 2.0, n),
            "a": rng.integers(0, levels, n),
            "b": rng.integers(0, levels, n),
        }
    )


def test_many_strata_without_psus_are_weighed_as_the_rows_road_holds_them(monkeypatch):
    # 3,000 strata, 900 cells: a block of the cells' products per stratum
    # would need 8 x 3,000 x 900^2 bytes (19 GiB); the road holds a few
    # doubles per stratum and cell beside the covariance
    monkeypatch.setattr(TR, "_machine_bytes", lambda: 256 << 20)
    s = Sample(_many_strata(3000, 30), Design(stratum="st", wgt="w"))
    table = s.categorical.tabulate("a", "b")
    assert len(table.to_polars()) == 900
    need = TR.kernel_bytes("share", domains=1, categories=1000, units=0, strata=2000, psus=False)
    assert need < 256 << 20
    assert TR.kernel_bytes("ratio_share", domains=1, categories=1000, units=0, strata=2000, psus=False) > 8 << 30


def test_an_allocation_the_core_cannot_make_is_refused_naming_the_request(monkeypatch):
    def refuse(*args, **kwargs):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(TR._native, "taylor_domain", refuse)
    with pytest.raises(NotEnoughMemoryError) as info:
        Sample(_many_strata(50, 20), Design(stratum="st", wgt="w")).estimation.prop("a")
    err = info.value
    assert err.code == "INSUFFICIENT_MEMORY"
    assert "kind='share'" in str(err) and "20 categories" in str(err) and "GiB of memory" in str(err)
    assert "std::bad_alloc" in str(err)
