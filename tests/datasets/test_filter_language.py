"""Where-specs of example datasets translated into Polars filters."""

from __future__ import annotations

import polars as pl
import pytest

from orvan.datasets.base import _to_polars_expr

DF = pl.DataFrame(
    {
        "id": [1, 2, 3, 4, 5],
        "region": ["North", "South", "north", "East", None],
        "age": [10, 30, 50, 18, 5],
        "code": [11, 22, 33, 44, 55],
        "sex": ["F", "M", "F", "F", "M"],
    }
)


def ids(where):
    return DF.filter(_to_polars_expr(where))["id"].to_list()


@pytest.mark.parametrize(
    "where, expected",
    [
        ({"region": "North"}, [1]),
        ({"code": "22"}, [2]),  # a text compares with the column's text form
        ({"age": 30}, [2]),
        ({"age": (">=", 18), "sex": "F"}, [3, 4]),
        ({"or": [{"age": 10}, {"age": 50}]}, [1, 3]),
        ({"and": [{"or": [{"id": 1}, {"id": 2}]}, {"sex": "F"}]}, [1]),
        ({"id": ("in", [1, 2])}, [1, 2]),
        ({"code": ("in", ["11", "33"])}, [1, 3]),
        ({"id": ("in", [])}, []),
        ({"region": ("iin", ["NORTH"])}, [1, 3]),
        ({"region": ("==", "South")}, [2]),
        ({"age": ["eq", 5]}, [5]),
        ({"region": ("eqi", "NoRtH")}, [1, 3]),
        ({"region": ("contains", "th")}, [1, 2, 3]),
        ({"region": ("contains", "^N")}, [1]),
        ({"region": ("ilike", "NOR%")}, [1, 3]),
        ({"region": ("ilike", "%ou%")}, [2]),
        ({"region": ("ilike", "o.t")}, []),  # "." is a dot, not any character
        ({"region": ("ilike", "or%h")}, [1, 3]),
        ({"region": ("in", "North")}, [1]),  # one text is one value, not its letters
        ({"region": ("iin", "north")}, [1, 3]),
        ({"age": ("between", 5, 18)}, [1, 4, 5]),
        ({"age": (">", 18)}, [2, 3]),
        ({"age": ("gt", 18, "ignored")}, [2, 3]),
        ({"age": ("<=", 10)}, [1, 5]),
        ({"age": ("lt", 10)}, [5]),
        ({"sex": ("!=", "F")}, [2, 5]),
        ({"sex": ("ne", "F")}, [2, 5]),
        pytest.param(
            {"region": None},
            [],
            marks=pytest.mark.filterwarnings("ignore:Comparisons with None"),
        ),
    ],
)
def test_translation(where, expected):
    assert ids(where) == expected


@pytest.mark.parametrize(
    "where, exc, message",
    [
        ([{"a": 1}], TypeError, "Invalid where spec: [{'a': 1}]"),
        ("x", TypeError, "Invalid where spec: 'x'"),
        (None, TypeError, "Invalid where spec: None"),
        ({"or": [{"a": 1}, 3]}, TypeError, "Invalid where spec: 3"),
        ({"region": ["North", "South"]}, ValueError, "Unsupported operator: 'North'"),
        ({"id": ("IN", [1])}, ValueError, "Unsupported operator: 'IN'"),
        ({"id": (5, 1)}, ValueError, "Unsupported operator: 5"),
    ],
)
def test_refusals(where, exc, message):
    with pytest.raises(exc) as ei:
        _to_polars_expr(where)
    assert str(ei.value) == message


@pytest.mark.parametrize(
    "where, exc, message",
    [
        ({"id": ()}, ValueError, "the condition on 'id' is empty"),
        ({"id": ("in",)}, ValueError, "'in' on 'id' takes a value; got ()"),
        ({"id": ("between", 1)}, ValueError, "'between' on 'id' takes 2 values; got (1,)"),
        ({}, ValueError, "an empty mapping holds no condition"),
        ({"and": []}, ValueError, "'and' takes at least one condition"),
        ({"or": [{"id": 1}, {}]}, ValueError, "an empty mapping holds no condition"),
        ({"and": 5}, TypeError, "'and' takes a list of conditions; got 5"),
        # a join beside other keys would drop them or the other join without a word
        ({"and": [{"sex": "F"}], "age": 10}, ValueError, "'and' stands beside 'age' in one mapping"),
        ({"region": "North", "or": [{"age": 10}], "sex": "F"}, ValueError, "'or' stands beside 'region', 'sex'"),
        ({"and": [{"sex": "M"}], "or": [{"age": 10}]}, ValueError, "'and' stands beside 'or' in one mapping"),
        ({"or": [{"and": [{"id": 1}], "id": 2}]}, ValueError, "'and' stands beside 'id'"),
    ],
)
def test_incomplete_specs_are_refused_saying_what_is_missing(where, exc, message):
    with pytest.raises(exc) as ei:
        _to_polars_expr(where)
    assert str(ei.value).startswith("Invalid where spec: ")
    assert message in str(ei.value)


def test_translation_is_lazy():
    expr = _to_polars_expr({"no_such_column": ("contains", "(")})
    assert isinstance(expr, pl.Expr)
    with pytest.raises(pl.exceptions.PolarsError):
        DF.lazy().filter(expr).collect()
