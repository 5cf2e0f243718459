"""Tables too large for the machine's memory are refused before their matrices are made.

The memory of the machine is patched small so that the tables stay small and fast.
"""

import os

import numpy as np
import polars as pl
import pytest

from orvan import Design, EstMethod, RepWeights, Sample, TableUnits
from orvan.engine.categorical import tabulation as T
from orvan.engine.estimation import taylor_request as TR
from orvan.errors import DimensionError, NotEnoughMemoryError


@pytest.fixture(autouse=True)
def _every_need_weighed(monkeypatch):
    # small needs are not weighed against the memory left: here every one is
    monkeypatch.setattr(TR, "_ALWAYS_FITS", 0)


MIB = 1 << 20


def _forbid(monkeypatch):
    """Make every grid- or cell-sized step fail: a refusal must come before them."""

    def boom(*_a, **_k):
        raise AssertionError("a large table was started before its memory was checked")

    for name in ("_cell_keys", "_domain_kernel", "_replicate_cell_covariance", "_build_design_matrix_vectorized"):
        monkeypatch.setattr(T, name, boom)


def _ids(n, integer):
    # id-like values, each on one row, rows shuffled
    v = np.random.default_rng(3).permutation(n)
    return pl.Series(v.astype(np.int64) + 10**16) if integer else pl.Series([f"id{x:05d}" for x in v])


@pytest.mark.parametrize("integer", [False, True], ids=["text", "int64"])
def test_id_like_two_way_table_is_refused_naming_shape_and_memory(monkeypatch, integer):
    n = 300
    frame = pl.DataFrame({"u": _ids(n, integer), "v": _ids(n, integer).reverse(), "w": np.linspace(1.0, 2.0, n)})
    s = Sample(frame, Design(wgt="w"))
    monkeypatch.setattr(TR, "_machine_bytes", lambda: 64 * MIB)
    _forbid(monkeypatch)
    with pytest.raises(DimensionError) as info:
        s.categorical.tabulate("u", "v")
    err = info.value
    assert err.code == "TABLE_TOO_LARGE"
    assert isinstance(err, NotEnoughMemoryError)  # the class every memory refusal shares
    text = str(err)
    assert "'u' x 'v'" in text and "300 x 300 levels (90,000 cells)" in text
    assert "the 64.0 MiB of memory this process has left" in text  # as patched
    assert "collapse" in err.hint
    assert err.extra["cells"] == 90_000 and err.extra["bytes_needed"] > 8 * 90_000**2
    # the sample is left as it was: the same table on a bigger machine works later
    assert s.data.height == n


def test_one_way_table_of_many_levels_is_refused(monkeypatch):
    n = 5000
    frame = pl.DataFrame({"u": _ids(n, False), "w": np.ones(n)})
    s = Sample(frame, Design(wgt="w"))
    monkeypatch.setattr(TR, "_machine_bytes", lambda: 64 * MIB)
    _forbid(monkeypatch)
    with pytest.raises(DimensionError, match="5,000 levels") as info:
        s.categorical.tabulate("u", units=TableUnits.COUNT)
    assert info.value.extra["bytes_needed"] >= 3 * 8 * n * n  # proportions' and counts' covariances


HH = pl.DataFrame(
    {
        "st": np.repeat([1, 2, 3], 12),
        "psu": np.repeat(np.arange(9), 4),
        "w": np.linspace(1.0, 3.0, 36),
        "r": np.tile(list("abcd"), 9),
        "c": np.tile(["x", "y", "z"], 12),
        **{
            f"rw{i + 1}": np.where(np.repeat(np.arange(9), 4) == i, 0.0, 9 / 8 * np.linspace(1.0, 3.0, 36))
            for i in range(9)
        },
    }
)
TAYLOR = Design(stratum="st", psu="psu", wgt="w")
REPLICATE = Design(wgt="w", rep_wgts=RepWeights(EstMethod.JACKKNIFE, "rw", 9))


def _smallest_memory_accepted(monkeypatch, call):
    """The memory at which ``call`` stops being refused (each refusal names what it needs)."""
    mem = 16
    for _ in range(4):
        monkeypatch.setattr(TR, "_machine_bytes", lambda m=mem: m)
        try:
            return mem, call()
        except DimensionError as err:
            assert err.extra["bytes_needed"] > mem
            mem = err.extra["bytes_needed"]
    raise AssertionError("still refused")


@pytest.mark.parametrize("design", [TAYLOR, REPLICATE], ids=["taylor", "replicate"])
@pytest.mark.parametrize(
    "args, kw",
    [(("r",), {}), (("r", "c"), {}), (("r", "c"), {"units": TableUnits.COUNT})],
    ids=["one-way", "two-way", "two-way-counts"],
)
def test_table_just_inside_the_limit_is_computed_unchanged(monkeypatch, design, args, kw):
    s = Sample(HH, design)
    want = s.categorical.tabulate(*args, **kw)
    fresh = Sample(HH, design)
    mem, got = _smallest_memory_accepted(monkeypatch, lambda: fresh.categorical.tabulate(*args, **kw))
    assert mem > 16  # refused below it
    assert got.estimates == want.estimates and got.stats == want.stats
    monkeypatch.setattr(TR, "_machine_bytes", lambda: mem - 1)
    with pytest.raises(DimensionError):
        Sample(HH, design).categorical.tabulate(*args, **kw)


def test_memory_is_what_the_process_has_left_else_the_physical_memory_or_a_fixed_cap(monkeypatch):
    monkeypatch.setattr(TR, "available_memory", lambda: 123 << 20)
    assert TR._machine_bytes() == 123 << 20
    monkeypatch.setattr(TR, "available_memory", lambda: None)
    assert TR._machine_bytes() > 0

    def unknown(_name):
        raise ValueError("unknown")

    monkeypatch.setattr(os, "sysconf", unknown)
    assert TR._machine_bytes() == 16 << 30
