"""Selection namespace set-up: row index, group keys and sizes per group."""

import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.constants import ORVAN_ROW_INDEX
from orvan.selection import Selection

norm = Selection._normalize_n_for_groups


def _sel(df, **design):
    return Sample(df, Design(**design) if design else None).sampling


def test_sampling_property_gives_fresh_namespace():
    s = Sample(pl.DataFrame({"x": [1, 2]}))
    a, b = s.sampling, s.sampling
    assert isinstance(a, Selection) and a is not b and a._sample is s


def test_ensure_row_index():
    s = Sample(pl.DataFrame({"rid": [9, 8, 7], "x": [5, 6, 7]}), Design(row_index="rid"))
    s._data = s._data.drop(ORVAN_ROW_INDEX)
    s.sampling._ensure_row_index()
    assert s._data.columns[0] == ORVAN_ROW_INDEX
    assert s._data[ORVAN_ROW_INDEX].to_list() == [0, 1, 2]
    assert s._design.row_index == "rid"  # a named row index is kept
    s._design = Design()
    s.sampling._ensure_row_index()
    assert s._design.row_index == ORVAN_ROW_INDEX


def test_unique_as_str():
    assert Selection._unique_as_str([1, "1", 1.0, 2, 1]) == ["1", "1.0", "2"]


@pytest.mark.design_warnings
class TestGroupKeys:
    df = pl.DataFrame({"st": [1, 1, 2, 2, None], "g": ["a", "b", "a", None, "b"], "x": range(5)})

    def test_no_groups(self):
        sel = _sel(self.df)
        out = sel._build_group_keys(self.df, stratum_col=None, by_cols=[], suffix="_k")
        assert out[:5] == (None, None, [], [], [])
        assert out[5] is self.df

    def test_stratum_and_by(self):
        s = Sample(self.df, Design(stratum="st"))
        internal = s._internal_design
        col, arr, G, B, S, data = s.sampling._build_group_keys(
            s._data, stratum_col=internal["stratum"], by_cols=["g"], suffix=internal["suffix"]
        )
        assert col == "stratum_by" + internal["suffix"]
        assert "only_by" + internal["suffix"] in data.columns
        assert arr.tolist() == ["1__by__a", "1__by__b", "2__by__a", "2__by____Null__", "__Null____by__b"]
        assert sorted(S) == ["1", "2", "__Null__"] and sorted(B) == ["__Null__", "a", "b"]
        assert set(G) == set(arr.tolist())

    def test_multi_column_stratum_keeps_levels_joinable(self):
        df = pl.DataFrame({"r": ["n", "n", "s"], "u": [1, 2, 1], "g": ["a", "b", "a"]})
        s = Sample(df, Design(stratum=("r", "u")))
        internal = s._internal_design
        _, _arr, G, B, S, _ = s.sampling._build_group_keys(
            s._data, stratum_col=internal["stratum"], by_cols=["g"], suffix=internal["suffix"]
        )
        assert set(G) == {f"{st}__by__{b}" for st, b in zip(["n__by__1", "n__by__2", "s__by__1"], ["a", "b", "a"])}
        assert all(g.split("__by__")[-1] in B for g in G)
        assert set(S) == {"n__by__1", "n__by__2", "s__by__1"}


class TestNormalizeN:
    G = ["s1__by__a", "s1__by__b", "s2__by__a", "s2__by__b"]
    B = ["a", "b"]
    S = ["s1", "s2"]

    @pytest.mark.parametrize(
        "n,expected",
        [
            (7.9, 7),
            (-0.5, 0),
            (True, 1),
            ({"a": 2.9, "b": 3}, 5),
            ({}, 0),
        ],
    )
    def test_without_groups(self, n, expected):
        assert norm(n, G=[], B=[], S=[]) == expected

    def test_scalar_broadcast(self):
        assert norm(2, G=self.G, B=self.B, S=self.S) == dict.fromkeys(self.G, 2)

    def test_combined_keys(self):
        full = dict.fromkeys(self.G, 1)
        assert norm(full, G=self.G, B=self.B, S=self.S) == full
        part = norm({"s1__by__a": 3}, G=self.G, B=self.B, S=self.S)
        assert part == {"s1__by__a": 3, "s1__by__b": 0, "s2__by__a": 0, "s2__by__b": 0}
        assert norm({}, G=self.G, B=self.B, S=self.S) == dict.fromkeys(self.G, 0)

    def test_by_levels_broadcast_within_strata(self):
        out = norm({"a": 2}, G=self.G, B=self.B, S=self.S)
        assert out == {"s1__by__a": 2, "s1__by__b": 0, "s2__by__a": 2, "s2__by__b": 0}
        assert norm({"a": 2}, G=["a", "b"], B=["a", "b"], S=[]) == {"a": 2, "b": 0}

    def test_strata_broadcast_across_by(self):
        out = norm({"s2": 4}, G=self.G, B=self.B, S=self.S)
        assert out == {"s1__by__a": 0, "s1__by__b": 0, "s2__by__a": 4, "s2__by__b": 4}
        assert norm({1: 3, "2": 1}, G=["1", "2"], B=[], S=["1", "2"]) == {"1": 3, "2": 1}

    def test_unknown_keys(self):
        with pytest.raises(ValueError) as info:
            norm({"zz": 1, "a": 2}, G=self.G, B=self.B, S=self.S)
        msg = str(info.value)
        assert msg.startswith("The keys of `n` must match either the combined groups (stratum×by)")
        assert msg.endswith(
            "Got keys=['a', 'zz'], combined=['s1__by__a', 's1__by__b', 's2__by__a', 's2__by__b'], "
            "by=['a', 'b'], stratum=['s1', 's2']."
        )
