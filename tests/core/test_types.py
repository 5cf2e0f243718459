import copy
import pickle

import numpy as np
import polars as pl
import pytest

from orvan.core import types as t


def test_missing_sentinel():
    m = t._MISSING
    assert repr(m) == str(m) == format(m) == "<MISSING>"
    assert bool(m) and m == m and m != None  # noqa: E711
    with pytest.raises(AttributeError):
        m.x = 1
    assert t._is_MissingType(m)
    for other in (None, t._MissingType(), copy.copy(m), copy.deepcopy(m), pickle.loads(pickle.dumps(m)), "<MISSING>"):
        assert not t._is_MissingType(other)


@pytest.mark.parametrize(
    ("value", "is_number"),
    [(1, True), (1.5, True), (True, True), (np.float64(1.0), True), (np.int64(1), False), ("1", False)],
)
def test_number_works_in_instance_tests(value, is_number):
    assert isinstance(value, t.Number) is is_number


def test_has_expr_is_structural():
    class Holder:
        _e = None

    assert isinstance(Holder(), t.HasExpr)
    assert not isinstance(pl.col("a"), t.HasExpr)
    assert t.HasExpr.__doc__ == "Minimal protocol for orvan Expr wrappers (must expose a ._e pl.Expr)."


def test_annotations_and_type_variable():
    aliases = [n for n, a in t.__annotations__.items() if a == "TypeAlias"]
    assert aliases[:3] == ["Number", "Category", "DF"] and aliases[-1] == "DescendingArg"
    assert len(aliases) == 21
    assert t.__annotations__["_MISSING"] == "Final[_MissingType]"
    assert t.DT.__name__ == "DT" and t.DT.__bound__ is np.generic
