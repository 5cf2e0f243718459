"""Drawing from a sample: srs and the five PPS methods, columns and design."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.constants import ORVAN_HIT, ORVAN_PHASE_WEIGHT, ORVAN_PROB, ORVAN_ROW_INDEX, ORVAN_WEIGHT


@pytest.fixture
def frame():
    return pl.DataFrame(
        {
            "st": [1] * 5 + [2] * 8,
            "g": ["a", "b"] * 6 + ["a"],
            "m": [float(i % 4 + 1) for i in range(13)],
            "y": [float(i) for i in range(13)],
        }
    )


def _rows(s):
    return sorted(s._data[ORVAN_ROW_INDEX].to_list())


# ---------------------------------------------------------------------------
# srs
# ---------------------------------------------------------------------------


class TestSrs:
    def test_first_selection(self):
        s = Sample(pl.DataFrame({"y": range(10)}))
        out = s.sampling.srs(3, rstate=1)
        assert out is s
        d = s.data
        assert d.height == 3
        assert d[ORVAN_PROB].to_list() == pytest.approx([0.3] * 3)
        assert d[ORVAN_WEIGHT].to_list() == pytest.approx([1 / 0.3] * 3)
        assert d[ORVAN_HIT].to_list() == [1, 1, 1] and d[ORVAN_HIT].dtype == pl.Int64
        des = s.design
        assert (des.prob, des.wgt, des.hit, des.wr) == (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT, False)

    def test_with_replacement_then_without(self):
        s = Sample(pl.DataFrame({"y": range(4)}))
        s.sampling.srs(9, wr=True, rstate=2)
        d = s.data
        assert d[ORVAN_HIT].sum() == 9 and d[ORVAN_HIT].max() > 1
        p = 1 - (1 - 1 / 4) ** 9
        assert d[ORVAN_PROB].to_list() == pytest.approx([p] * d.height)
        assert d[ORVAN_WEIGHT].to_list() == pytest.approx([1 / p] * d.height)
        assert s.design.wr is True
        with pytest.warns(UserWarning, match="Columns of an earlier draw kept"):
            s.sampling.srs(1, rstate=2)
        assert s.design.wr is False and s.data.height == 1

    def test_zero_and_too_many(self):
        s = Sample(pl.DataFrame({"y": range(4)}))
        before = s._data.clone()
        with pytest.raises(ValueError, match="Cannot sample more than population size"):
            s.sampling.srs(5)
        assert s._data.equals(before) and s.design.prob is None
        s.sampling.srs(0)
        assert s.data.height == 0 and "y" in s.data.columns and s.design.prob == ORVAN_PROB

    def test_second_stage_multiplies(self):
        s = Sample(pl.DataFrame({"y": range(10)}))
        s.sampling.srs(6, rstate=3)
        with pytest.warns(UserWarning, match="Columns of an earlier draw kept"):
            s.sampling.srs(3, rstate=4)
        d = s.data
        assert d[ORVAN_PROB].to_list() == pytest.approx([0.6 * 0.5] * 3)
        assert d[ORVAN_WEIGHT].to_list() == pytest.approx([1 / 0.3] * 3)
        # the first phase's columns are kept, numbered
        assert d[f"{ORVAN_PROB}_phase1"].to_list() == pytest.approx([0.6] * 3)
        assert d[f"{ORVAN_WEIGHT}_phase1"].to_list() == pytest.approx([1 / 0.6] * 3)

    def test_named_probability_and_weight_columns(self):
        df = pl.DataFrame({"y": range(4), "p1": [0.5] * 4, "w": [9.0] * 4})
        s = Sample(df, Design(prob="p1", wgt="w"))
        s.sampling.srs(2, rstate=0)
        d = s.data
        # The caller's columns keep their values; the draw writes its own, and the
        # design's weight is the earlier weight times 1 / p of this draw.
        assert d["p1"].to_list() == [0.5, 0.5] and d["w"].to_list() == [9.0, 9.0]
        assert d[ORVAN_PROB].to_list() == pytest.approx([0.25, 0.25])
        assert d[ORVAN_WEIGHT].to_list() == pytest.approx([4.0, 4.0])
        assert d[ORVAN_PHASE_WEIGHT].to_list() == pytest.approx([18.0, 18.0])
        assert (s.design.prob, s.design.wgt) == (ORVAN_PROB, ORVAN_PHASE_WEIGHT)

    def test_stratified_sizes(self, frame):
        s = Sample(frame, Design(stratum="st"))
        s.sampling.srs(2, rstate=5)
        d = s.data.sort("st")
        assert d["st"].to_list() == [1, 1, 2, 2]
        assert d[ORVAN_PROB].to_list() == pytest.approx([0.4, 0.4, 0.25, 0.25])
        # Horvitz-Thompson count of each stratum is exact under srs
        assert d.group_by("st").agg(pl.col(ORVAN_WEIGHT).sum()).sort("st")[ORVAN_WEIGHT].to_list() == pytest.approx(
            [5, 8]
        )

    def test_by_levels_with_stratum(self, frame):
        s = Sample(frame, Design(stratum="st"))
        with pytest.warns(UserWarning, match="n gives no count for 'b': no row is drawn there"):
            s.sampling.srs({"a": 2}, by="g", rstate=6)
        d = s.data
        assert d["g"].to_list() == ["a"] * 4
        assert sorted(d["st"].to_list()) == [1, 1, 2, 2]
        # stratum 1 has 3 rows of level a, stratum 2 has 4
        probs = dict(zip(d["st"].to_list(), d[ORVAN_PROB].to_list()))
        assert probs[1] == pytest.approx(2 / 3) and probs[2] == pytest.approx(0.5)

    def test_missing_values(self):
        df = pl.DataFrame({"y": range(5), "w": [1.0, None, 1.0, float("inf"), 1.0]})
        s = Sample(df, Design(wgt="w"))
        with pytest.raises(ValueError, match=r"Affected: w \(NULL\)"):
            s.sampling.srs(2)
        s.sampling.srs(3, drop_nulls=True, rstate=0)
        d = s.data
        assert sorted(d["y"].to_list()) == [0, 2, 4]
        assert d[ORVAN_PROB].to_list() == pytest.approx([1.0] * 3)  # 3 of the 3 rows left

    def test_shuffle_reproducible(self):
        df = pl.DataFrame({"y": range(30)})
        picks = []
        for _ in range(2):
            s = Sample(df)
            s.sampling.srs(5, shuffle=True, rstate=42)
            picks.append(_rows(s))
        assert picks[0] == picks[1]

    def test_missing_by_column_and_bad_wr(self, frame):
        s = Sample(frame)
        with pytest.raises(KeyError, match=r"missing columns \['nope'\]; available: \["):
            s.sampling.srs(1, by="nope")
        with pytest.raises(TypeError, match="'wr' must be bool, got int"):
            s.sampling.srs(1, wr=1)
        assert s.data.height == 13

    def test_estimation_after_selection(self):
        s = Sample(pl.DataFrame({"y": [float(i) for i in range(20)]}))
        s.sampling.srs(8, rstate=9)
        est = s.estimation.total("y")
        assert est.estimates[0].est == pytest.approx(sum(s.data["y"].to_list()) * 20 / 8)


# ---------------------------------------------------------------------------
# PPS
# ---------------------------------------------------------------------------


class TestPps:
    @pytest.mark.parametrize("method", ["pps_sys", "pps_wr", "pps_brewer", "pps_murphy", "pps_rs"])
    def test_first_stage_columns(self, frame, method):
        s = Sample(frame, Design(stratum="st", mos="m"))
        getattr(s.sampling, method)(2, rstate=3)
        d = s.data
        assert d[ORVAN_HIT].sum() == 4
        assert d[ORVAN_ROW_INDEX].dtype == pl.Int64
        np.testing.assert_allclose(d[ORVAN_WEIGHT].to_numpy(), 1 / d[ORVAN_PROB].to_numpy())
        des = s.design
        assert (des.prob, des.wgt, des.hit, des.wr) == (ORVAN_PROB, ORVAN_WEIGHT, ORVAN_HIT, method == "pps_wr")
        # within-stratum probabilities
        totals = frame.group_by("st").agg(pl.col("m").sum())
        tot = dict(zip(totals["st"].to_list(), totals["m"].to_list()))
        share = d["m"].to_numpy() / np.array([tot[k] for k in d["st"].to_list()])
        if method in ("pps_sys", "pps_brewer", "pps_rs"):
            np.testing.assert_allclose(d[ORVAN_PROB].to_numpy(), np.minimum(1, 2 * share))
        elif method == "pps_wr":
            np.testing.assert_allclose(d[ORVAN_PROB].to_numpy(), 1 - (1 - share) ** 2)

    def test_wr_repeats_and_flag(self):
        s = Sample(pl.DataFrame({"m": [1.0, 2.0]}), Design(mos="m"))
        s.sampling.pps_wr(6, rstate=0)
        d = s.data
        assert d[ORVAN_HIT].sum() == 6 and s.design.wr is True
        np.testing.assert_allclose(d[ORVAN_WEIGHT].to_numpy(), 1 / d[ORVAN_PROB].to_numpy())
        with pytest.warns(UserWarning, match="Columns of an earlier draw kept"):
            s.sampling.pps_brewer(1, rstate=0)
        assert s.design.wr is False

    def test_missing_mos(self):
        s = Sample(pl.DataFrame({"m": [1.0, None]}), Design(wgt="m"))
        with pytest.raises(ValueError, match="Missing or invalid values"):
            s.sampling.pps_sys(1)
        s2 = Sample(pl.DataFrame({"m": [1.0, 2.0]}))
        with pytest.raises(ValueError, match=r"^Missing mandatory MOS for PPS sampling\. Please update the design!$"):
            s2.sampling.pps_sys(1)

    def test_null_mos_dropped(self):
        s = Sample(pl.DataFrame({"m": [1.0, None, 3.0, float("inf")]}), Design(mos="m"))
        s.sampling.pps_sys(2, drop_nulls=True, rstate=0)
        assert _rows(s) == [0, 2]

    def test_negative_mos_refused(self):
        s = Sample(pl.DataFrame({"m": [1.0, -2.0, 3.0]}), Design(mos="m"))
        with pytest.raises(ValueError, match="All MOS values must be non-negative"):
            s.sampling.pps_brewer(1, rstate=0)

    def test_second_stage_and_named_prob(self):
        s = Sample(pl.DataFrame({"m": [1.0] * 8}), Design(mos="m"))
        s.sampling.pps_sys(4, rstate=1)
        with pytest.warns(UserWarning, match="Columns of an earlier draw kept"):
            s.sampling.pps_sys(2, rstate=1)
        d = s.data
        assert d[ORVAN_PROB].to_list() == pytest.approx([0.25, 0.25])
        assert d[f"{ORVAN_PROB}_phase1"].to_list() == pytest.approx([0.5, 0.5])
        assert d[ORVAN_WEIGHT].to_list() == pytest.approx([4.0, 4.0])
        df = pl.DataFrame({"m": [1.0] * 4, "p1": [0.5] * 4})
        s = Sample(df, Design(mos="m", prob="p1"))
        s.sampling.pps_rs(2, rstate=0)
        d = s.data
        assert d[ORVAN_PROB].to_list() == pytest.approx([0.25, 0.25])
        assert d["p1"].to_list() == [0.5, 0.5] and s.design.prob == ORVAN_PROB

    def test_sort_by(self):
        df = pl.DataFrame({"m": [1.0, 1.0, 1.0, 1.0], "k": [4, 3, 2, 1]})
        s = Sample(df, Design(mos="m", wgt="k"))
        s.sampling.pps_sys(2, sort_by="k", rstate=0)
        assert _rows(s) in ([0, 2], [1, 3])
        # a sort column outside the design orders the frame just the same
        s = Sample(df, Design(mos="m"))
        s.sampling.pps_sys(2, sort_by="k", rstate=0)
        assert _rows(s) in ([0, 2], [1, 3])
        for shuffle in (False, True):
            picks = []
            for design in (Design(mos="m", wgt="k"), Design(mos="m")):
                s = Sample(pl.DataFrame({"m": [1.0] * 12, "k": [3, 1, 2] * 4}), design)
                s.sampling.pps_sys(3, sort_by="k", shuffle=shuffle, rstate=5)
                picks.append(_rows(s))
            assert picks[0] == picks[1]

    def test_sort_with_shuffled_ties_is_seeded(self):
        df = pl.DataFrame({"m": [1.0] * 12, "k": [1, 2, 3] * 4})
        picks = []
        for _ in range(2):
            s = Sample(df, Design(mos="m", stratum="k"))
            s.sampling.pps_sys(2, sort_by="k", shuffle=True, rstate=8)
            picks.append(_rows(s))
        assert picks[0] == picks[1] and len(picks[0]) == 6

    def test_murphy_by_groups_and_zero(self, frame):
        s = Sample(frame, Design(mos="m"))
        s.sampling.pps_murphy(2, by="g", rstate=0)
        assert s.data.group_by("g").len().sort("g")["len"].to_list() == [2, 2]
        s = Sample(frame, Design(mos="m"))
        with pytest.raises(ValueError, match="Murphy PPS requires n == 2"):
            s.sampling.pps_murphy({"a": 2, "b": 0}, by="g", rstate=0)

    def test_zero_size_empties_frame(self, frame):
        s = Sample(frame, Design(mos="m"))
        s.sampling.pps_brewer(0)
        assert s.data.height == 0 and s.design.hit == ORVAN_HIT

    def test_string_row_index_fails_before_write(self):
        df = pl.DataFrame({"rid": ["a", "b", "c"], "m": [1.0, 2.0, 3.0]})
        s = Sample(df, Design(mos="m", row_index="rid"))
        before = s._data.clone()
        with pytest.raises(pl.exceptions.InvalidOperationError):
            s.sampling.pps_sys(1, rstate=0)
        assert s._data.equals(before) and s.design.prob is None

    def test_reproducible(self, frame):
        picks = []
        for _ in range(2):
            s = Sample(frame, Design(stratum="st", mos="m"))
            with pytest.warns(UserWarning, match=r"n = 3 exceeds the 2 units of group '1__by__b'"):
                s.sampling.pps_rs(3, by="g", rstate=np.random.SeedSequence(4))
            picks.append(_rows(s))
        assert picks[0] == picks[1]


class TestTakeAllWarning:
    _TINY = pl.DataFrame({"m": [1.0, 2, 3, 4, 5, 6, 7], "st": ["a"] * 3 + ["b"] * 4})

    @pytest.mark.parametrize("method", ["pps_sys", "pps_brewer", "pps_rs"])
    @pytest.mark.parametrize(
        "design, n, by, expected",
        [
            (dict(), 10, None, ["n = 10 exceeds the 7 units of the frame; all 7 taken with probability 1"]),
            (dict(stratum="st"), 4, None, ["n = 4 exceeds the 3 units of stratum 'a'; all 3 taken with probability 1"]),
            (
                dict(stratum="st"),
                {"a": 5, "b": 6},
                None,
                [
                    "n = 5 exceeds the 3 units of stratum 'a'; all 3 taken with probability 1",
                    "n = 6 exceeds the 4 units of stratum 'b'; all 4 taken with probability 1",
                ],
            ),
            (dict(), 4, "st", ["n = 4 exceeds the 3 units of group 'a'; all 3 taken with probability 1"]),
        ],
    )
    def test_group_taken_whole_is_reported(self, method, design, n, by, expected):
        s = Sample(self._TINY, Design(mos="m", **design))
        with pytest.warns(UserWarning) as caught:
            getattr(s.sampling, method)(n, by=by, rstate=1)
        assert [str(w.message) for w in caught] == expected
        stored = s.warnings.list()
        assert [w.detail for w in stored] == expected and {w.code for w in stored} == {"PPS_TAKE_ALL"}
        assert {w.where for w in stored} == {f"Sample.sampling.{method}"}  # the method the user called
        assert s.data.filter(pl.col(ORVAN_PROB) == 1.0).height >= 3  # the take-all itself stays

    @pytest.mark.parametrize("method", ["pps_sys", "pps_brewer", "pps_rs"])
    def test_n_equal_to_the_units_is_not_reported(self, method):
        import warnings

        s = Sample(self._TINY, Design(mos="m", stratum="st"))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            getattr(s.sampling, method)({"a": 3, "b": 2}, rstate=1)
        assert s.warnings.list() == [] and s.data.height == 5


def test_derived_state_follows_the_cut_frame(frame):
    s = Sample(frame, Design(stratum="st", psu="y"))
    assert not s._singletons
    s.sampling.srs(1, rstate=0)
    assert s._singletons  # one PSU left per stratum
    assert ORVAN_PROB in s.schema.measurements


@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("method", ["pps_sys", "pps_wr", "pps_brewer", "pps_rs"])
def test_measures_of_size_whose_sum_overflows_are_refused_plainly(method):
    s = Sample(pl.DataFrame({"m": [1e308, 1e308, 1.0, 2.0]}), Design(mos="m"))
    with pytest.raises(ValueError, match="^the sum of the measures of size is not finite"):
        getattr(s.sampling, method)(n=2, rstate=1)
    assert s.data.columns == [ORVAN_ROW_INDEX, "m"]


# ---------------------------------------------------------------------------
# A draw from a weighted sample; sizes and sort columns refused by name
# ---------------------------------------------------------------------------


@pytest.fixture
def households():
    return pl.read_csv("examples/household_survey.csv")


@pytest.mark.parametrize(
    "draw",
    [
        lambda sel: sel.srs(100, rstate=1),
        lambda sel: sel.srs(10, by="area", rstate=1),
        lambda sel: sel.pps_sys(100, rstate=1),
        lambda sel: sel.pps_brewer(100, rstate=1),
        lambda sel: sel.pps_wr(100, rstate=1),
    ],
)
def test_draw_from_a_weighted_sample_keeps_its_weight(households, draw):
    s = Sample(households.with_columns(m=pl.col("hh_size").cast(pl.Float64)), Design(wgt="weight", mos="m"))
    draw(s.sampling)
    d = s.data
    kept = d.join(households.select("household", pl.col("weight").alias("w0")), on="household")
    assert d["weight"].to_list() == kept["w0"].to_list()
    assert s.design.wgt == ORVAN_PHASE_WEIGHT and s.design.prob == ORVAN_PROB
    np.testing.assert_allclose(d[ORVAN_WEIGHT], 1.0 / d[ORVAN_PROB])
    np.testing.assert_allclose(d[ORVAN_PHASE_WEIGHT], d["weight"] / d[ORVAN_PROB])


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"n": True}, TypeError, "n must be a whole number of 0 or more (or a mapping of them); got True."),
        ({"n": 2.5}, ValueError, "got 2.5."),
        ({"n": -1}, ValueError, "got -1."),
        (
            {"n": {"Coast": 2.5, "Delta": 2}, "by": "region"},
            ValueError,
            "n must map each group to a whole number of 0 or more; got 'Coast': 2.5.",
        ),
        (
            {"n": {"Coast": 50, "Delta": 2, "Plains": 40}, "by": "region"},
            ValueError,
            "n = 50 exceeds the 42 units of group 'Coast'; n = 40 exceeds the 39 units of group 'Plains'.",
        ),
    ],
)
def test_srs_sizes_refused_naming_them(households, kwargs, exc, message):
    s = Sample(households, Design(wgt="weight"))
    before = s.data
    with pytest.raises(exc) as err:
        s.sampling.srs(rstate=1, **kwargs)
    assert message in str(err.value)
    assert s.data.equals(before)


def test_pps_sys_unknown_sort_column_named(households):
    s = Sample(households.with_columns(m=pl.col("hh_size").cast(pl.Float64)), Design(mos="m"))
    with pytest.raises(KeyError, match=r"sort_by: column 'nope' not found"):
        s.sampling.pps_sys(10, sort_by="nope")
    with pytest.raises(KeyError, match=r"sort_by: columns 'x', 'y' not found"):
        s.sampling.pps_sys(10, sort_by=["region", "x", "y"])
