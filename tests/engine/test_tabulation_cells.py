"""Cells keyed by level codes, the full-grid Pearson statistic and the code path of tables."""

import math

import numpy as np
import polars as pl
import pytest
from scipy import stats as sps

from orvan import Design, Sample

# 2 x 3 table in which the cell (b, z) never occurs; 12 rows, 2 strata, 4 PSUs
T = pl.DataFrame(
    {
        "st": [1] * 6 + [2] * 6,
        "psu": [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4],
        "w": [1.0, 2, 1, 2, 1, 3, 1, 1, 2, 2, 1, 1],
        "r": list("aababaababaa"),
        "c": ["x", "y", "x", "z", "y", "x", "y", "x", "z", "y", "x", "y"],
    }
)
DESIGN = Design(stratum="st", psu="psu", wgt="w")


def tab(frame, *v, **k):
    return Sample(frame, DESIGN).categorical.tabulate(*v, **k)


def _grid_pearson(frame):
    w = frame["w"].to_numpy()
    rows, cols = sorted(set(frame["r"])), sorted(set(frame["c"]))
    p = np.zeros((len(rows), len(cols)))
    for r, c, wi in zip(frame["r"], frame["c"], w):
        p[rows.index(r), cols.index(c)] += wi
    p /= w.sum()
    e = np.outer(p.sum(axis=1), p.sum(axis=0))
    return len(w) * np.sum((p - e) ** 2 / e)


def test_pearson_sums_over_every_cell_of_the_grid():
    st = tab(T, "r", "c").stats
    x2 = _grid_pearson(T)
    assert x2 == pytest.approx(1.5560440, abs=1e-6)
    assert st.pearson_unadj.value == pytest.approx(x2) and st.pearson_unadj.df == 2
    assert st.pearson_unadj.p_value == pytest.approx(sps.chi2.sf(x2, 2)) and st.pearson_unadj.p_value == pytest.approx(
        0.4593, abs=5e-5
    )
    # R's svychisq builds its design-effect matrix on the full grid as well:
    # F 0.5195814 on (1.35026, 2.70052)
    assert st.pearson_adj.value == pytest.approx(0.5195814, abs=5e-7)
    assert st.pearson_adj.df_num == pytest.approx(1.3502612, abs=5e-7)
    # both adjusted statistics divide by the same trace of the design-effect matrix
    assert st.pearson_adj.value / st.pearson_unadj.value == pytest.approx(st.lr_adj.value / st.lr_unadj.value)


def test_zero_expected_share_adds_nothing():
    zero_b = T.with_columns(pl.when(pl.col("r") == "b").then(0.0).otherwise(pl.col("w")).alias("w"))
    # the level held only by rows of weight 0 leaves the tests, and says so:
    # they are those of the table without its rows (one row level, no test)
    with pytest.warns(RuntimeWarning, match="r='b'"):
        st = tab(zero_b, "r", "c").stats
    without = tab(T.filter(pl.col("r") == "a"), "r", "c").stats
    for got, want in ((st.pearson_unadj, without.pearson_unadj), (st.lr_unadj, without.lr_unadj)):
        assert (got.value, got.df) == (want.value, want.df) == (0.0, 0)
        assert math.isnan(got.p_value) and math.isnan(want.p_value)


@pytest.mark.parametrize(
    "var, old, new",
    [("r", "a", "a__by__q"), ("c", "x", "x__by__q"), ("r", "a", "a__by__"), ("c", "y", "__by__y")],
    ids=["row level", "column level", "at the end", "at the start"],
)
def test_level_holding_the_key_separator_changes_no_number(var, old, new):
    plain = tab(T, "r", "c")
    renamed = tab(T.with_columns(pl.col(var).replace(old, new)), "r", "c")
    pos = 0 if var == "r" else 1

    def relabel(pair):
        pair = list(pair)
        pair[pos] = new if pair[pos] == old else pair[pos]
        return tuple(pair)

    got = {(c.rowvar, c.colvar): (c.est, c.se, c.lci, c.uci) for c in renamed.estimates}
    want = {relabel((c.rowvar, c.colvar)): (c.est, c.se, c.lci, c.uci) for c in plain.estimates}
    assert got.keys() == want.keys()
    for key in got:
        assert got[key] == pytest.approx(want[key], rel=1e-12)
    for name in ("pearson_unadj", "pearson_adj", "lr_unadj", "lr_adj"):
        a, b = getattr(renamed.stats, name), getattr(plain.stats, name)
        assert (a.value, a.p_value) == pytest.approx((b.value, b.p_value), rel=1e-12)
    wide = renamed.crosstab("est")
    assert wide.height == 2 and wide.width == 4
    assert new in (wide[wide.columns[0]].to_list() if var == "r" else wide.columns)


def test_table_cells_are_the_proportions_of_the_estimation_request():
    rng = np.random.default_rng(2)
    n = 400
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 5, n),
            "psu": rng.integers(0, 4, n),
            "w": rng.uniform(1, 3, n),
            "a": rng.choice(list("uvxyz"), n),
            "k": rng.choice([3, 1, 20], n),
        }
    )
    s = Sample(frame, DESIGN)
    for var in ("a", "k"):
        props = s.estimation.prop(var).estimates
        cells = s.categorical.tabulate(var).estimates
        assert [c.rowvar for c in cells] == [str(p.y_level) for p in props]
        for c, p in zip(cells, props):
            assert (c.est, c.se, c.lci, c.uci) == pytest.approx((p.est, p.se, p.lci, p.uci), rel=1e-12, abs=1e-15)


def test_tables_sort_no_row_sized_array(monkeypatch):
    # the categories and design keys are coded once: nothing of the rows' length is sorted
    n = 240
    rng = np.random.default_rng(5)
    frame = pl.DataFrame(
        {
            "st": np.repeat([1, 2, 3], n // 3),
            "psu": np.tile([1, 2, 3, 4], n // 4),
            "w": rng.uniform(1, 2, n),
            "r": rng.choice(["p", "q"], n),
            "c": rng.choice([1.5, 2.5, 7.0], n),
        }
    )
    s = Sample(frame, DESIGN)
    s.categorical.tabulate("r", "c")  # builds the sample's design codes
    lengths = []
    for name in ("argsort", "unique", "sort", "lexsort"):
        real = getattr(np, name)

        def spy(a, *p, _real=real, **k):
            lengths.append(np.shape(a)[-1] if np.ndim(a) else 0)
            return _real(a, *p, **k)

        monkeypatch.setattr(np, name, spy)
    t = s.categorical.tabulate("r", "c")
    assert n not in lengths
    assert [c.colvar for c in t.estimates[:3]] == ["1.5", "2.5", "7"]


_I64 = np.iinfo(np.int64)


@pytest.mark.parametrize(
    "rvals, cvals, rtype, ctype",
    [
        ([3, -2, 7], [0, 1], pl.Int32, pl.Int32),  # negative values, a gap in the range
        ([1, 2, 3], [-(2**31), 2**31 - 1], pl.Int32, pl.Int32),  # range too wide: coded one by one
        ([5, 6], [200, 9, 17], pl.UInt8, pl.Int64),  # mixed widths
        ([_I64.min, 0, _I64.max], [1, 2], pl.Int64, pl.Int16),  # extreme values
        ([0, 10**9], [4, 5, 6], pl.Int64, pl.UInt32),  # row range too wide for a key table
    ],
)
def test_integer_table_variables_match_their_text(rvals, cvals, rtype, ctype):
    # two integer columns are coded from their values in native passes; the
    # same values as text take the general road: same cells, same numbers
    rng = np.random.default_rng(11)
    n = 300
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 4, n),
            "psu": rng.integers(0, 5, n),
            "w": rng.uniform(1, 3, n),
            "r": pl.Series(rng.choice(np.array(rvals, dtype=object), n).tolist(), dtype=rtype),
            "c": pl.Series(rng.choice(np.array(cvals, dtype=object), n).tolist(), dtype=ctype),
        }
    )
    frame = frame.with_columns(pl.col("r").cast(pl.String).alias("rt"), pl.col("c").cast(pl.String).alias("ct"))
    s = Sample(frame, DESIGN)
    got, want = s.categorical.tabulate("r", "c"), s.categorical.tabulate("rt", "ct")
    assert [(c.rowvar, c.colvar) for c in got.estimates] == [(c.rowvar, c.colvar) for c in want.estimates]
    for g, w in zip(got.estimates, want.estimates):
        assert (g.est, g.se, g.lci, g.uci) == pytest.approx((w.est, w.se, w.lci, w.uci), rel=1e-12, abs=1e-15)
    assert got.stats.pearson_adj.value == pytest.approx(want.stats.pearson_adj.value, rel=1e-10)
    assert got.rowvals == sorted(set(frame["r"].to_list()))
    assert got.colvals == sorted(set(frame["c"].to_list()))


def test_kept_table_codes_follow_the_sample_data():
    # a sample keeps the cells of integer table variables and its weight sum
    # between calls; new data, weights or design start them afresh
    rng = np.random.default_rng(4)
    n = 200

    def frame(seed_shift):
        r = np.random.default_rng(seed_shift)
        return pl.DataFrame(
            {
                "st": r.integers(0, 3, n),
                "psu": r.integers(0, 4, n),
                "w": r.uniform(1, 3, n),
                "r": r.integers(0, 3, n).astype(np.int32),
                "c": r.integers(5, 7, n).astype(np.int32),
            }
        )

    def numbers(t):
        return [(c.rowvar, c.colvar, c.est, c.se) for c in t.estimates], t.stats.pearson_adj.value

    a, b = frame(1), frame(2).with_columns(pl.col("r") + 1)
    s = Sample(a, DESIGN)
    first = numbers(s.categorical.tabulate("r", "c"))
    assert numbers(s.categorical.tabulate("r", "c")) == first
    s.set_data(b)
    assert numbers(s.categorical.tabulate("r", "c")) == numbers(Sample(b, DESIGN).categorical.tabulate("r", "c"))
    s.set_data(a.with_columns(pl.col("w") * rng.uniform(0.5, 2, n)))
    reweighted = numbers(Sample(s.data, DESIGN).categorical.tabulate("r", "c"))
    assert numbers(s.categorical.tabulate("r", "c")) == reweighted != first
    s.set_design(Design(stratum="st", psu="psu"))
    assert numbers(s.categorical.tabulate("r", "c")) == numbers(
        Sample(s.data, Design(stratum="st", psu="psu")).categorical.tabulate("r", "c")
    )
    # the kept arrays are read-only: nothing downstream can change them
    fresh = Sample(a, DESIGN)
    fresh.categorical.tabulate("r", "c")
    kept = fresh.estimation._get_factorized_design()["categorical_table_cells"][("r", "c")]
    assert not kept.keys.flags.writeable and not kept.cat_map.flags.writeable


# --------------------------------------------------------------------------- one coding per variable


def _text_frame(n, seed=8):
    rng = np.random.default_rng(seed)
    a = rng.choice(["u", " u", "01", "1", "x", "1e3"], n)
    a[n // 2 : n // 2 + 6] = ["1e3", "x", "1", "01", " u", "u"]  # the levels met in another order
    return pl.DataFrame(
        {
            "st": rng.integers(0, 6, n),
            "psu": rng.integers(0, 5, n),
            "w": 1e9 + rng.uniform(0, 1, n),
            "a": a,
            "c": rng.choice(["p", "q", "r"], n),
        }
    )


def _numbers(t):
    return [(c.rowvar, c.colvar, c.est, c.se) for c in t.estimates], t.stats


def test_tables_and_proportions_read_one_coding_per_variable(monkeypatch):
    import orvan.core.sample_caches as caches

    calls = []
    real = caches.raw_category_keys
    monkeypatch.setattr(caches, "raw_category_keys", lambda f, name: calls.append(name) or real(f, name))
    s = Sample(_text_frame(500), DESIGN)
    s.estimation.prop("a")
    first = _numbers(s.categorical.tabulate("a", "c"))
    s.categorical.tabulate("c")
    s.estimation.prop("c")
    assert _numbers(s.categorical.tabulate("a", "c")) == first
    assert calls == ["a", "c"]
    # new data: coded afresh
    s.set_data(s.data.reverse())
    s.categorical.tabulate("a")
    assert calls == ["a", "c", "a"]


@pytest.mark.parametrize("order", ["reversed", "shuffled"])
def test_table_does_not_depend_on_row_order_or_threads(order, monkeypatch):
    # long enough for the text coding to run on several threads
    frame = _text_frame(300_000)
    moved = frame.reverse() if order == "reversed" else frame.sample(fraction=1.0, shuffle=True, seed=3)
    results = {}
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        for name, f in (("rows", frame), ("moved", moved)):
            t = Sample(f, DESIGN).categorical.tabulate("a", "c")
            results[threads, name] = t
    ref = results["1", "rows"]
    # every distinct text a level: numbers by value, then texts
    assert [c.rowvar for c in ref.estimates][::3] == ["01", "1", " u", "1e3", "u", "x"]
    # the shares against a two-pass reference over the rows' own texts
    want = frame.group_by("a", "c").agg(pl.col("w").sum()).with_columns(pl.col("w") / pl.col("w").sum()).sort("a", "c")
    got = sorted((c.rowvar, c.colvar, c.est) for c in ref.estimates)
    assert [g[:2] for g in got] == want.select("a", "c").rows()
    np.testing.assert_allclose([g[2] for g in got], want["w"].to_numpy(), rtol=1e-12)
    for key, t in results.items():
        assert [(c.rowvar, c.colvar) for c in t.estimates] == [(c.rowvar, c.colvar) for c in ref.estimates]
        np.testing.assert_allclose([c.est for c in t.estimates], [c.est for c in ref.estimates], rtol=1e-12)
        np.testing.assert_allclose([c.se for c in t.estimates], [c.se for c in ref.estimates], rtol=1e-9)
        assert t.stats.pearson_adj.value == pytest.approx(ref.stats.pearson_adj.value, rel=1e-9)
        if key[1] == "rows":  # the same rows: the same numbers whatever the thread count
            assert _numbers(t) == _numbers(ref)
    # a categorical column gives the table of its texts
    cat = Sample(frame.with_columns(pl.col("a").cast(pl.Categorical)), DESIGN).categorical.tabulate("a", "c")
    assert _numbers(cat) == _numbers(ref)
