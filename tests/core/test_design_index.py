"""The design index: dense int32 ids of strata, PSUs and SSUs, kept in step with the sample."""

from __future__ import annotations

import random

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.core.constants import ORVAN_ROW_INDEX
from orvan.core.design_index import DesignIndex, frame_codes

# Samples with singleton strata, null design values or negative weights are built here on purpose.
pytestmark = pytest.mark.design_warnings


def _groups_equal(codes: np.ndarray, rows: list[tuple]) -> None:
    """Equal ids exactly for equal value tuples."""
    by_code: dict[int, tuple] = {}
    by_value: dict[tuple, int] = {}
    for c, r in zip(codes.tolist(), rows):
        assert by_code.setdefault(c, r) == r
        assert by_value.setdefault(r, c) == c
    assert sorted(by_code) == list(range(len(by_code)))


@pytest.mark.parametrize(
    "schema, rows",
    [
        (
            {"a": pl.String, "b": pl.String},
            [
                ("x__by__y", "z"),
                ("x", "y__by__z"),
                (None, "a"),
                ("__Null__", "a"),
                ("a", None),
                ("a", "__Null__"),
                ("", "__by__"),
                ("__by__", ""),
            ],
        ),
        (
            {"a": pl.Int64, "b": pl.Int32},
            [(1, 2), (2, 1), (None, 1), (1, None), (None, None), (-(2**62), 5), (2**62, 5)],
        ),
        (
            {"a": pl.Float64, "b": pl.Boolean},
            [(0.5, True), (0.5, False), (None, True), (1e300, None), (-1e-300, False)],
        ),
        ({"a": pl.UInt64, "b": pl.Float32}, [(2**63 + 5, 1.5), (3, 1.5), (3, None)]),
    ],
)
def test_ids_collision_free(schema, rows):
    rows = rows * 3
    df = pl.DataFrame({k: [r[i] for r in rows] for i, k in enumerate(schema)}, schema=schema)
    codes, k = frame_codes(df, list(schema))
    assert codes.dtype == np.int32 and k == len(set(rows))
    _groups_equal(codes, rows)


def test_ids_collision_free_on_random_tricky_values():
    rng = random.Random(11)
    alphabet = ["_", "b", "y", "N", "u", "l", "\\", "a"]
    vals = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6))) for _ in range(60)]
    vals += ["__Null__", "__by__", "_", "__", "__N", None]
    rows = [(rng.choice(vals), rng.choice(vals), rng.choice([1, 2, None])) for _ in range(4000)]
    df = pl.DataFrame(
        {"a": [r[0] for r in rows], "b": [r[1] for r in rows], "c": [r[2] for r in rows]},
        schema={"a": pl.String, "b": pl.String, "c": pl.Int16},
    )
    s = Sample(df, Design(stratum=("a", "b"), psu="c"))
    ix = s._design_index()
    _groups_equal(ix.stratum.codes, [r[:2] for r in rows])
    _groups_equal(ix.psu.codes, rows)  # PSU ids are unique across strata
    # the text keys stay one per combination
    keys = s._data[s._internal_design["stratum"]].cast(pl.String).to_list()
    assert len(set(keys)) == len({r[:2] for r in rows})
    _groups_equal(np.asarray(ix.stratum.codes), [(k,) for k in keys])


def test_wide_ranges_and_many_values():
    vals = np.array([10**15, -(10**15), 7, 7, 10**15], dtype=np.int64)
    codes, k = frame_codes(pl.DataFrame({"a": vals}), ["a"])
    assert k == 3 and codes.tolist() == [2, 0, 1, 1, 2]  # ascending order of value
    a = np.arange(3000) % 1500
    b = np.arange(3000) % 1400  # pairs beyond a dense table of the product
    idx = DesignIndex(pl.DataFrame({"a": a, "b": b * 1000}), ["a"], ["b"], [])
    assert idx.psu.n == len(set(zip(a.tolist(), b.tolist())))
    assert (idx.psu.parent[idx.psu.codes] == idx.stratum.codes).all()


def test_zero_and_negative_zero_share_an_id():
    df = pl.DataFrame({"st": [0.0, -0.0, 1.0, -0.0], "p": [1, 2, 3, 4], "w": [1.0] * 4})
    s = Sample(df, Design(stratum="st", psu="p", wgt="w"))
    ix = s._design_index()
    assert ix.n_strata == 2 and ix.stratum.codes.tolist() == [0, 0, 1, 0]
    assert s._data[s._internal_design["stratum"]].cast(pl.String).to_list() == ["0.0", "0.0", "1.0", "0.0"]
    assert s.n_strata == 2 or s.n_strata == 3  # the distinct-value view follows Polars' own equality


def test_null_keys_are_one_group_of_their_own():
    df = pl.DataFrame({"st": ["A", None, "A", None, "__Null__"], "p": [1, 1, None, None, 1], "w": [1.0] * 5})
    s = Sample(df, Design(stratum="st", psu="p", wgt="w"))
    ix = s._design_index()
    assert ix.n_strata == 3
    _groups_equal(ix.psu.codes, list(zip(df["st"].to_list(), df["p"].to_list())))
    keys = s._data[s._internal_design["stratum"]].cast(pl.String).to_list()
    assert keys[1] == keys[3] == "__Null__" and keys[4] != "__Null__"


def test_psu_ids_unique_across_strata_and_counts():
    df = pl.DataFrame({"st": [1, 1, 1, 2, 2, 2], "p": [1, 1, 2, 1, 1, 1], "s": [1, 2, 1, 1, 1, 2], "w": [1.0] * 6})
    ix = Sample(df, Design(stratum="st", psu="p", ssu="s", wgt="w"))._design_index()
    assert ix.stratum.codes.tolist() == [0, 0, 0, 1, 1, 1]
    assert ix.psu.codes.tolist() == [0, 0, 1, 2, 2, 2] and ix.n_psus == 3
    assert ix.psu.counts.tolist() == [2, 1, 3]
    assert ix.psus_per_stratum().tolist() == [2, 1]
    assert ix.ssu.codes.tolist() == [0, 1, 2, 3, 3, 4] and ix.ssu.parent.tolist() == [0, 0, 1, 2, 2]
    bare = Sample(df, Design(wgt="w"))._design_index()
    assert bare.n_psus == 6 and bare.psu_ids().tolist() == list(range(6)) and bare.stratum is None


def _fresh(df):
    return Sample(df, Design(stratum="st", psu="p", wgt="w"))


@pytest.fixture
def frame():
    return pl.DataFrame(
        {
            "st": [1, 1, 2, 2, 3, 3],
            "p": [1, 2, 3, 4, 5, 5],
            "w": [1.0, 2.0, 1.0, 2.0, 1.0, 2.0],
            "y": [1.0, 2, 3, 4, 5, 6],
        }
    )


def _check_in_step(s: Sample) -> None:
    """The index the sample hands out codes the sample's current rows and design."""
    ix = s._design_index()
    d = s._design
    expected = DesignIndex(s._data, Sample._to_cols(d.stratum), Sample._to_cols(d.psu), Sample._to_cols(d.ssu))
    for g in ("stratum", "psu", "ssu"):
        a, b = ix.group(g), expected.group(g)
        assert (a is None) == (b is None)
        if a is not None:
            assert a.codes.tolist() == b.codes.tolist() and a.n == b.n


@pytest.mark.parametrize(
    "change",
    [
        lambda s: s.clone(data=s.data.filter(pl.col("st") != 1)),
        lambda s: s.clone(design=Design(stratum="p", wgt="w")),
        lambda s: s.set_data(s.data.with_columns(pl.col("p") % 2)),
        lambda s: s.set_design(Design(psu="st", wgt="w")),
        lambda s: s.wrangling.filter_records(pl.col("y") > 2),
        lambda s: s.wrangling.mutate({"st": pl.col("st") * 0}),
        lambda s: s.weighting.normalize(),
        lambda s: s.wrangling.filter_records(pl.col("st") < 3).weighting.create_jk_wgts(),
    ],
    ids=["clone-data", "clone-design", "set_data", "set_design", "filter", "mutate", "normalize", "jk"],
)
def test_index_follows_every_change(frame, change):
    s = _fresh(frame)
    s._design_index()
    out = change(s)
    _check_in_step(out if isinstance(out, Sample) else s)
    _check_in_step(s)


def test_singletons_and_fpc_from_the_index(frame):
    df = frame.with_columns(pl.Series("N", [4, 4, 10, 10, 3, 3]))
    s = Sample(df, Design(stratum="st", psu="p", wgt="w", pop_size="N"))
    assert s._singletons == [{"stratum_orvan_internal_cols_concatenated": "3"}]
    assert s.fpc == {"1": 0.5, "2": 0.8, "3": 1 - 1 / 3}


def test_key_column_schema_from_the_index():
    df = pl.DataFrame({"st": ["b", "a", "b", None], "p": [2, 1, 1, 2], "w": [1.0] * 4})
    s = Sample(df, Design(stratum="st", psu="p", wgt="w"))
    from orvan.core.schema import Schema

    assert s.schema == Schema.infer(s._data)  # as a scan of the frame gives


def test_integer_fast_path_matches_the_general_coding():
    rng = np.random.default_rng(5)
    st, p = rng.integers(-5, 40, 3000), rng.integers(100, 130, 3000)
    ints = pl.DataFrame({"st": st.astype(np.int32), "p": p.astype(np.int32), "q": rng.integers(0, 3, 3000)})
    floats = ints.with_columns(pl.col("st", "p").cast(pl.Float64))
    a = DesignIndex(ints, ["st"], ["p"], ["q"])
    b = DesignIndex(floats, ["st"], ["p"], ["q"])
    for g in ("stratum", "psu", "ssu"):
        ga, gb = a.group(g), b.group(g)
        assert ga.codes.tolist() == gb.codes.tolist() and ga.counts.tolist() == gb.counts.tolist()
        assert ga.first.tolist() == gb.first.tolist()
    assert a.psu.parent.tolist() == b.psu.parent.tolist()


def test_eager_key_columns_match_the_text_expression():
    rng = random.Random(3)
    vals = ["a", "__by__", "__Null__", "_", "x\\y", "", None, "∅", "a_"]
    rows = [(rng.choice(vals), rng.choice([1.5, -0.0, 0.0, None]), rng.choice([True, False, None])) for _ in range(300)]
    df = pl.DataFrame(
        {"a": [r[0] for r in rows], "f": [r[1] for r in rows], "b": [r[2] for r in rows]},
        schema={"a": pl.String, "f": pl.Float64, "b": pl.Boolean},
    )
    s = Sample(df)
    for kw in ({}, {"null_token": "__Null__"}, {"categorical": False}):
        eager = s._concatenate_cols(df, g=["a", "f", "b"], h=["f"], **kw)
        lazy = s._concatenate_cols(df.lazy(), g=["a", "f", "b"], h=["f"], **kw).collect()
        for c in ("g_key", "h_key"):
            assert eager.schema[c] == lazy.schema[c]
            assert eager[c].cast(pl.String).to_list() == lazy[c].cast(pl.String).to_list()


@pytest.mark.parametrize("n_psu_values", [20, 30_000], ids=["few-psus", "many-psus"])
def test_pair_ids_same_whatever_the_threads(monkeypatch, n_psu_values):
    """The fused integer pass gives the same ids, counts and first rows on one
    thread and on many, and the ones of the general coding (per-block count
    tables with few PSUs, one count pass after the ids with many)."""
    from orvan import _native

    rng = np.random.default_rng(11)
    n = 300_000
    st = rng.integers(-3, 37, n).astype(np.int32)
    p = rng.integers(0, n_psu_values, n).astype(np.int32)
    out = {}
    for t in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", t)
        out[t] = _native.pair_ids(st, p)
    for a, b in zip(out["1"], out["8"]):
        assert np.array_equal(a, b)
    general = DesignIndex(pl.DataFrame({"st": st.astype(np.float64), "p": p.astype(np.float64)}), ["st"], ["p"], [])
    st_codes, psu_codes, parent, st_counts, st_first, p_counts, p_first = out["1"]
    assert np.array_equal(st_codes, general.stratum.codes) and np.array_equal(psu_codes, general.psu.codes)
    assert np.array_equal(parent, general.psu.parent)
    assert np.array_equal(p_counts, general.psu.counts) and np.array_equal(p_first, general.psu.first)
    assert np.array_equal(st_counts, general.stratum.counts) and np.array_equal(st_first, general.stratum.first)


def _pairs_by_numpy(st: np.ndarray, p: np.ndarray) -> list[np.ndarray]:
    """Stratum ids, pair ids in (stratum, PSU) order, stratum of each pair, and
    rows and first row of each stratum and pair, by sorting."""
    n = st.shape[0]
    st_values, st_codes = np.unique(st, return_inverse=True)
    pairs, p_codes = np.unique(np.stack([st, p], axis=1), axis=0, return_inverse=True)
    p_codes = p_codes.reshape(-1)
    parent = np.searchsorted(st_values, pairs[:, 0]).astype(np.int32)

    def first(codes: np.ndarray, k: int) -> np.ndarray:
        out = np.full(k, n, dtype=np.int64)
        np.minimum.at(out, codes, np.arange(n, dtype=np.int64))
        return out

    k_st, k_p = st_values.shape[0], pairs.shape[0]
    return [
        st_codes.astype(np.int32),
        p_codes.astype(np.int32),
        parent,
        np.bincount(st_codes, minlength=k_st).astype(np.int64),
        first(st_codes, k_st),
        np.bincount(p_codes, minlength=k_p).astype(np.int64),
        first(p_codes, k_p),
    ]


def _hostile_pairs() -> dict[str, tuple[np.ndarray, np.ndarray, bool]]:
    """(stratum, PSU, whether the fused pass takes them) of hostile columns."""
    rng = np.random.default_rng(23)
    n = 120_000
    big = np.iinfo(np.int64)
    return {
        "one row": (np.array([7]), np.array([-3]), True),
        "negative ids, shuffled": (rng.integers(-60, -1, n), rng.integers(-1_000_005, -1_000_000, n), True),
        "sparse strata": (rng.integers(0, 4, n) * 9_999, rng.integers(0, 6, n), True),
        "many PSUs": (rng.integers(0, 3, n), rng.integers(0, 50_000, n), True),
        "late stratum": (np.r_[np.zeros(n - 1, np.int64), 1], np.r_[rng.integers(0, 9, n - 1), 3], True),
        "int64 extremes": (np.array([big.max, big.max - 2, big.max] * 3), np.array([big.min] * 9), True),
        "range too wide": (np.array([big.min, 0, big.max, 0]), np.array([0, 1, 0, 1]), False),
        "grid too wide": (rng.integers(0, 3, 500), rng.integers(0, 2, 500) * (1 << 40), False),
    }


@pytest.mark.parametrize(
    "case, dtype",
    [
        (case, dtype)
        for case, (st, p, _) in _hostile_pairs().items()
        for dtype in (np.int32, np.int64)
        if dtype is np.int64 or max(abs(int(v)) for v in (st.min(), st.max(), p.min(), p.max())) < 2**31
    ],
)
def test_pair_ids_of_hostile_columns_on_1_and_8_threads_and_the_index_built_from_them(monkeypatch, case, dtype):
    """The fused pass against ids found by sorting (or refused, for ranges too
    wide for a table), and the design index built from the columns (through
    the fused pass or the coding column by column) equal to them."""
    from orvan import _native

    st, p, fused = _hostile_pairs()[case]
    st, p = st.astype(dtype), p.astype(dtype)
    want = _pairs_by_numpy(st, p)
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        got = _native.pair_ids(st, p)
        assert (got is not None) == fused
        if got is not None:
            for g, w in zip(got, want):
                assert g.dtype == w.dtype and np.array_equal(g, w)
        # bounds as a copy finds them, wider ones, and ones that leave rows outside
        lo_s, hi_s, lo_p, hi_p = (int(v) for v in (st.min(), st.max(), p.min(), p.max()))
        info = np.iinfo(dtype)
        for bounds in ((lo_s, hi_s, lo_p, hi_p), (lo_s, hi_s, max(lo_p - 1, info.min), hi_p), (hi_s, hi_s, hi_p, hi_p)):
            with_bounds = _native.pair_ids(st, p, bounds=bounds)
            assert (with_bounds is None) == (got is None)
            if got is not None:
                assert all(np.array_equal(g, w) for g, w in zip(with_bounds, want))
        index = DesignIndex(pl.DataFrame({"st": st, "p": p}), ["st"], ["p"], [])
        built = [index.stratum.codes, index.psu.codes, index.psu.parent, index.stratum.counts, index.stratum.first]
        for g, w in zip([*built, index.psu.counts, index.psu.first], want):
            assert np.array_equal(g, w)


def test_pair_ids_refuse_bounds_out_of_order_or_past_the_type():
    from orvan import _native

    st = np.array([1, 2], dtype=np.int32)
    with pytest.raises(ValueError, match="bounds must be"):
        _native.pair_ids(st, st, bounds=(2, 1, 1, 2))
    with pytest.raises(ValueError, match="outside the columns' type"):
        _native.pair_ids(st, st, bounds=(1, 2**40, 1, 2))


def test_a_sample_of_int32_and_int64_design_columns_codes_them_as_sorting_does():
    rng = np.random.default_rng(4)
    for dtype in (np.int32, np.int64):
        st, p = rng.integers(-9, 9, 5000).astype(dtype), rng.integers(-(10**6), -(10**6) + 50, 5000).astype(dtype)
        s = Sample(pl.DataFrame({"st": st, "p": p, "y": rng.normal(size=5000)}), Design(stratum="st", psu="p"))
        index = s._design_index()
        want = _pairs_by_numpy(st, p)
        assert np.array_equal(index.stratum.codes, want[0]) and np.array_equal(index.psu.codes, want[1])
        assert np.array_equal(index.psu.first, want[6])


def test_design_may_key_the_row_index_it_adds():
    df = pl.DataFrame({"st": [1, 1, 2, 2], "w": [1.0, 2.0, 3.0, 4.0]})
    s = Sample(df, Design(stratum="st", psu=ORVAN_ROW_INDEX, wgt="w"))
    assert s._data.columns[0] == ORVAN_ROW_INDEX and s._data[ORVAN_ROW_INDEX].to_list() == [0, 1, 2, 3]
    assert s._data[s._internal_design["psu"]].cast(pl.String).to_list() == ["0", "1", "2", "3"]
    assert s.n_psus == 4


def test_given_row_index_column_is_still_checked():
    df = pl.DataFrame({ORVAN_ROW_INDEX: [0, 0, 1], "st": [1, 1, 2], "w": [1.0, 1.0, 1.0]})
    with pytest.raises(ValueError, match="row_index must be unique"):
        Sample(df, Design(stratum="st", wgt="w"))
    s = Sample(df.with_columns(pl.Series(ORVAN_ROW_INDEX, [0, 1, 2])), Design(stratum="st", wgt="w"))
    with pytest.raises(ValueError, match="row_index must be unique"):
        s.set_data(df)


def test_integer_coding_and_cell_keys_same_whatever_the_threads(monkeypatch):
    from orvan import _native

    rng = np.random.default_rng(2)
    n = 200_000
    v = rng.integers(-50, 950, n).astype(np.int64)
    null = (rng.uniform(size=n) < 0.01).astype(np.uint8)
    b = rng.integers(0, 3, n).astype(np.int32)
    out = {}
    for t in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", t)
        codes, k, levels = _native.factorize_levels(v, null)
        keys, counts = _native.pair_keys(codes, k, b, 3)
        out[t] = (codes, k, levels, keys, counts)
    for x, y in zip(out["1"], out["8"]):
        assert np.array_equal(x, y)
    codes, k, levels, keys, counts = out["1"]
    uniq, inv = np.unique(v[null == 0], return_inverse=True)
    assert np.array_equal(levels, uniq) and k == uniq.size + 1
    assert np.array_equal(codes[null == 0], inv) and (codes[null == 1] == uniq.size).all()
    assert np.array_equal(keys, codes.astype(np.int64) * 3 + b)
    assert np.array_equal(counts, np.bincount(keys, minlength=k * 3))
    with pytest.raises(ValueError):
        _native.pair_keys(codes, k - 1, b, 3)  # a code out of range is refused


def test_fpc_from_the_index_on_every_road():
    """One road for the correction: the sample's own index, an index coded for
    new rows (a derived column), the certainty repair (its stratum takes 1 even
    with more repaired rows than its population size), a mapping per stratum,
    PSUs without strata and rows as units."""
    df = pl.DataFrame(
        {
            "region": ["A", "A", "A", "C", "C", "C", "C"],
            "psu": [1, 1, 2, 7, 7, 7, 7],
            "w": [1.0] * 7,
            "y": [1.0, 2, 3, 4, 5, 6, 7],
            "N": [20, 20, 20, 3, 3, 3, 3],
        }
    )
    s = Sample(df, Design(stratum="region", psu="psu", wgt="w", pop_size="N"))
    assert s.fpc == {"A": 0.9, "C": pytest.approx(2 / 3)}
    repaired = s.singleton.certainty()
    assert repaired.fpc == {"A": 0.9, "C": 1.0}
    derived = repaired.wrangling.mutate({"z": pl.col("y") * 2})
    assert derived.fpc == {"A": 0.9, "C": 1.0} and repaired.clone().fpc == repaired.fpc
    plain = Sample(df, Design(stratum="region", psu="psu"))
    assert plain._calculate_fpc({"A": 10, "C": 4}) == {"A": 0.8, "C": 0.75}
    assert plain._calculate_fpc(10) == {"A": 0.8, "C": 0.9}
    assert Sample(df, Design(psu="psu"))._calculate_fpc(30) == pytest.approx(0.9)
    rows = Sample(df.with_columns(pl.lit(10).alias("N")), Design(stratum="region", pop_size="N")).fpc
    assert rows == {"A": pytest.approx(0.7), "C": pytest.approx(0.6)}
    with pytest.raises(ValueError, match="no entry for stratum 'C'"):
        plain._calculate_fpc({"A": 10})
    with pytest.raises(ValueError, match="smaller than the number of sampled PSUs"):
        Sample(df, Design(stratum="region", pop_size="N"))  # 4 rows of C, population 3


def test_text_ids_follow_the_values_not_the_frame_librarys_string_ids():
    # The frame library numbers strings process-wide: "b" met first gets the
    # lower id, so a later column holding "a" first would order its strata by
    # what the process read before. Ids follow first appearance instead, and
    # the variance of the same data has the same bits either way.
    texts = ["a", "b", "a", "c", None, "b"]
    interned = pl.Series(["c", "b"]).cast(pl.Categorical)  # held: its ids stay while it lives
    fresh = pl.Series("st", ["a", "b", "c", None], dtype=pl.Categorical)[[0, 1, 0, 2, 3, 1]]
    for s in (pl.Series("st", texts), pl.Series("st", texts, dtype=pl.Categorical), fresh):
        codes, k = frame_codes(s.to_frame(), ["st"])
        assert (codes.tolist(), k) == ([0, 1, 0, 2, 3, 1], 4), s.dtype
    assert interned.len() == 2

    rng = np.random.default_rng(5)
    n = 3_000
    labels = np.array([f"s{i}" for i in range(40)])
    frame = pl.DataFrame(
        {"st": labels[rng.integers(0, 40, n)], "y": rng.normal(1e6, 1.0, n), "w": rng.uniform(1, 3, n)}
    )
    interned = pl.Series(labels[::-1]).cast(pl.Categorical)  # the process meets the labels in another order
    ses = [
        Sample(frame.with_columns(pl.col("st").cast(dt)), Design(stratum="st", wgt="w")).estimation.mean("y")
        for dt in (pl.String, pl.Categorical)
    ]
    assert ses[0].estimates[0].se.hex() == ses[1].estimates[0].se.hex()
    assert interned.len() == 40
