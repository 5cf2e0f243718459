"""A sample whose weights are of subnormal size (not 0, below the smallest
normal float64) says so when it is built: such weights have lost their digits,
and a total of them once came out with a standard error and cv of exactly 0."""

import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

_DATA = pl.DataFrame({"st": [1, 1, 2, 2, 2], "w": [1.0, 2.0, 1.5, 3.0, 2.5], "y": [1.0, 4.0, 2.0, 8.0, 5.0]})


@pytest.mark.parametrize(
    "weights, n",
    [
        ([1e-320, 2e-320, 1.5e-320, 3e-320, 2.5e-320], 5),  # the whole column scaled down
        ([1.0, 5e-324, 1.5, 0.0, 2.5], 1),  # one among normal weights and a 0
    ],
)
def test_subnormal_weights_warn_at_construction(weights, n):
    data = _DATA.with_columns(pl.Series("w", weights))
    with pytest.warns(UserWarning, match=rf"Weights of subnormal size: {n} row\(s\) of 'w'"):
        s = Sample(data, Design(stratum="st", wgt="w"))
    (rec,) = s.warnings.list(code="SUBNORMAL_WEIGHT")
    assert rec.var == "w" and rec.extra == {"n": n} and "power of 10" in rec.hint


def test_negative_subnormal_weights_warn_as_both():
    data = _DATA.with_columns(pl.Series("w", [1.0, -1e-310, 1.5, 3.0, 2.5]))
    with pytest.warns(UserWarning) as got:
        s = Sample(data, Design(stratum="st", wgt="w"))
    assert sorted(str(w.message).split(":")[0] for w in got) == ["Negative weights", "Weights of subnormal size"]
    assert len(s.warnings.list(code="SUBNORMAL_WEIGHT")) == 1


def test_weights_of_normal_size_and_zeros_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for weights in ([1e-300, 2.0, 1.5, 3.0, 2.5], [0.0, 2.0, 0.0, 3.0, 2.5], [1e300] * 5):
            s = Sample(_DATA.with_columns(pl.Series("w", weights)), Design(stratum="st", wgt="w"))
            assert not s.warnings.list(code="SUBNORMAL_WEIGHT")


def test_new_data_of_subnormal_weights_warn():
    s = Sample(_DATA, Design(stratum="st", wgt="w"))
    with pytest.warns(UserWarning, match="Weights of subnormal size"):
        s.set_data(_DATA.with_columns(pl.col("w") * 1e-320))
    assert len(s.warnings.list(code="SUBNORMAL_WEIGHT")) == 1


def test_float32_weights_are_read_as_float64():
    # float32's own subnormals are normal float64 numbers: nothing to say
    data = _DATA.with_columns(pl.Series("w", np.array([1e-40, 2.0, 1.5, 3.0, 2.5], dtype=np.float32)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not Sample(data, Design(stratum="st", wgt="w")).warnings.list(code="SUBNORMAL_WEIGHT")
