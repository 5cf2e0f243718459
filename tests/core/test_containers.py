import math

import msgspec
import numpy as np
import pytest

from orvan.core.containers import ChiSquare, FDist, TDist


def test_fields_order_and_conversion():
    assert msgspec.to_builtins(TDist(value=2.0, df=3, p_value=0.1)) == {"df": 3, "value": 2.0, "p_value": 0.1}
    assert list(msgspec.to_builtins(FDist(1, 2, 3.0, 0.5))) == ["df_num", "df_den", "value", "p_value"]
    assert repr(ChiSquare(1, 2.5, 0.1)) == "ChiSquare(df=1, value=2.5, p_value=0.1)"


def test_frozen_equal_and_hashable():
    a, b = ChiSquare(1, 2.0, 0.5), ChiSquare(df=1, value=2.0, p_value=0.5)
    assert a == b and hash(a) == hash(b)
    assert ChiSquare(1, 2.0, 0.5) != TDist(1, 2.0, 0.5)
    with pytest.raises(AttributeError):
        a.value = 3.0


def test_values_are_stored_unchecked():
    rec = TDist(np.int64(4), float("nan"), "not checked")
    assert rec.df == 4 and math.isnan(rec.value) and rec.p_value == "not checked"


@pytest.mark.parametrize(
    "build",
    [lambda: ChiSquare(1, 2.0), lambda: FDist(1, 2, 3.0), lambda: TDist(df=1, value=2.0, p_value=0.1, extra=1)],
)
def test_missing_or_unknown_fields_are_refused(build):
    with pytest.raises(TypeError):
        build()
