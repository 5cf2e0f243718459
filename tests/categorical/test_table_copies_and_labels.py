"""Tables survive pickling and copying; numeric levels keep their labels everywhere."""

import copy
import pickle

import polars as pl
import pytest

from orvan import CellEst, Design, ParamEst, Sample
from orvan.categorical import Table

T = pl.DataFrame(
    {
        "st": [1] * 6 + [2] * 6,
        "psu": [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4],
        "w": [1.0, 2, 1, 2, 1, 3, 1, 1, 2, 2, 1, 1],
        "r": list("aababaababaa"),
        "c": ["x", "y", "x", "z", "y", "x", "y", "x", "z", "y", "x", "y"],
        "n": [3, 3, 1, 2, 1, 3, 3, 1, 2, 2, 1, 3],
    }
)


def tab(*v, **k):
    return Sample(T, Design(stratum="st", psu="psu", wgt="w")).categorical.tabulate(*v, **k)


@pytest.mark.parametrize(
    "clone",
    [lambda t: pickle.loads(pickle.dumps(t)), copy.deepcopy, copy.copy],
    ids=["pickle", "deepcopy", "copy"],
)
def test_table_round_trips(clone):
    t = tab("r", "c", alpha=0.1)
    t.set_decimals(2, cv=3)
    t.print_width = 61
    u = clone(t)
    assert type(u) is Table and u is not t
    for name in ("type", "rowvar", "colvar", "alpha", "rowvals", "colvals", "estimates", "stats"):
        assert getattr(u, name) == getattr(t, name), name
    assert u.decimals == t.decimals and u.print_width == 61
    assert str(u) == str(t)
    with pytest.raises(AttributeError, match="Table is frozen"):
        u.alpha = 0.2
    with pytest.raises(AttributeError, match="Table is frozen"):
        del u.stats


def test_numeric_param_levels_take_the_table_label():
    one_way = tab("n")
    labels = [c.rowvar for c in one_way.estimates]
    assert labels == ["1", "2", "3"]
    added = one_way.add_param(ParamEst(y="n", y_level=3, est=0.25, se=0.01, cv=0.04, lci=0.2, uci=0.3))
    assert added.estimates[-1].rowvar == "3" and added.estimates[-1].colvar == ""
    more = one_way.extend_params(
        [ParamEst(y="n", y_level=v, est=0.25, se=0.01, cv=0.04, lci=0.2, uci=0.3) for v in (2.0, 2.5)]
    )
    assert [c.rowvar for c in more.estimates[-2:]] == ["2", "2.5"]
    cell = CellEst.from_param(ParamEst(y="age", y_level=3, est=0.25, se=0.01, cv=0.04, lci=0.2, uci=0.3))
    assert (cell.rowvar, cell.colvar) == ("3", "")


def test_crosstab_finds_a_level_written_with_an_exponent():
    v = pl.DataFrame(
        {"psu": [1, 2, 3, 4, 5, 6], "w": [1.0, 2, 1, 2, 1, 3], "v": ["1e3", "2.50", "1e3", "2.50", "1e3", "x"]}
    )
    t = Sample(v, Design(psu="psu", wgt="w")).categorical.tabulate("v")
    got = dict(t.crosstab("est").rows())
    assert got == pytest.approx({"1e3": 0.3, "2.50": 0.4, "x": 0.3})
