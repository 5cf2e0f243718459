"""What the first table on a sample computes once: the screen's column sums
and the cells of two integer variables, on long hostile columns (rows in
blocks on several threads) and on 1 and 8 threads."""

import math

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample
from orvan.categorical.base import _column_sum
from orvan.engine.categorical.tabulation import _int_pair_cells

DESIGN = Design(stratum="st", psu="psu", wgt="w")
N = 300_000


def _hostile_columns():
    # long enough for several threads
    rng = np.random.default_rng(11)
    n = 2_500_003
    spread = 1e9 + rng.uniform(0.0, 1e-3, n)
    signs = rng.uniform(-1.0, 1.0, n) * 10.0 ** rng.integers(-8, 12, n)
    signs[rng.integers(0, n, 5000)] = 0.0
    return {
        "1e9 + small spread": spread,
        "reversed": spread[::-1].copy(),
        "both signs, zeros, 20 orders": signs,
        "shuffled": rng.permutation(signs),
        "a block and a bit": signs[: 8 * 8192 + 13].copy(),
        "short": signs[:129].copy(),
        "one": signs[:1].copy(),
    }


@pytest.mark.parametrize("threads", ["1", "8"])
def test_column_sum_is_numpys_sum_to_the_bit(monkeypatch, threads):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    for name, values in _hostile_columns().items():
        got, want = _column_sum(values), float(np.sum(values))
        assert got.hex() == want.hex(), name
    # other types and strides: NumPy's own sum
    x = _hostile_columns()["shuffled"]
    assert _column_sum(x[::3]) == float(np.sum(x[::3]))
    assert _column_sum(x.astype(np.float32)) == float(np.sum(x.astype(np.float32)))
    for bad in (math.nan, math.inf, -math.inf):
        y = x.copy()
        y[x.size - 7] = bad
        assert not math.isfinite(_column_sum(y))


def _frame(w):
    rng = np.random.default_rng(5)
    n = len(w)
    return pl.DataFrame(
        {
            "st": rng.integers(0, 20, n),
            "psu": rng.integers(0, 10, n),
            "w": w,
            "a": rng.integers(1, 6, n),
            "c": rng.integers(1, 4, n),
        }
    )


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.design_warnings
def test_weights_that_sum_to_zero_are_refused_on_any_number_of_threads(monkeypatch, threads):
    # NumPy's pairwise sum of these weights is exactly 0 (sums of blocks of
    # 37 500 added in order give -58): the table refuses them as it always has
    w = np.tile([1.0, 1e16, -1e16, -1.0], 550_000)
    assert np.sum(w) == 0.0
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    with pytest.raises(ZeroDivisionError, match="Sum of weights is zero"):
        Sample(_frame(w), DESIGN).categorical.tabulate("a", "c")


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("bad, shown", [(math.nan, "NULL"), (math.inf, "±∞"), (-math.inf, "±∞"), (None, "NULL")])
@pytest.mark.design_warnings
def test_a_late_bad_weight_is_refused_or_its_row_dropped(monkeypatch, threads, bad, shown):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(8)
    n = 1_100_000  # the weights added up on two threads
    frame = _frame(rng.uniform(0.5, 3.0, n))
    at = n - 12_345
    broken = frame.with_columns(pl.when(pl.int_range(n) == at).then(bad).otherwise(pl.col("w")).alias("w"))
    s = Sample(broken, DESIGN)
    with pytest.raises(ValueError, match=rf"w \({shown}\)"):
        s.categorical.tabulate("a", "c")
    kept = s.categorical.tabulate("a", "c", drop_nulls=True)
    ref = Sample(frame.filter(pl.int_range(n) != at), DESIGN).categorical.tabulate("a", "c")
    assert [(c.est, c.se) for c in kept.estimates] == [(c.est, c.se) for c in ref.estimates]


def _two_pass_keys(a, b):
    """Each row's key over the columns' value ranges, as two plain passes give it."""
    width = int(b.max() - b.min()) + 1
    return (a - a.min()) * width + (b - b.min()), (int(a.max() - a.min()) + 1) * width


def _integer_cases():
    rng = np.random.default_rng(3)
    a = rng.integers(1, 6, N)
    c = rng.integers(1, 4, N)
    rare_a, rare_c = a.copy(), c.copy()
    rare_a[N // 32 * 7 + 1000] = 40  # met by one row between the rows the first guess reads
    rare_c[N - 1] = -2
    order = np.argsort(a, kind="stable")
    return {
        "spread": (a, c),
        "rare lowest and highest": (rare_a, rare_c),
        "sorted by the row variable": (rare_a[order], rare_c[order]),
    }


@pytest.mark.parametrize("case", list(_integer_cases()))
@pytest.mark.design_warnings
def test_cells_of_two_integer_variables(monkeypatch, case):
    a, c = _integer_cases()[case]
    rng = np.random.default_rng(4)
    w = rng.uniform(-1.0, 3.0, N)
    w[rng.integers(0, N, 2000)] = 0.0
    frame = _frame(w).with_columns(pl.Series("a", a), pl.Series("c", c))
    want_keys, span = _two_pass_keys(a, c)
    tables = {}
    for threads in ("1", "8"):
        monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
        keys, present, row_of, col_of, n_keys = _int_pair_cells(frame["a"], frame["c"])
        np.testing.assert_array_equal(keys, want_keys)
        assert n_keys == span
        np.testing.assert_array_equal(present, np.unique(want_keys))
        width = int(c.max() - c.min()) + 1
        assert row_of.tolist() == [int(a.min()) + k // width for k in present.tolist()]
        assert col_of.tolist() == [int(c.min()) + k % width for k in present.tolist()]
        for name, f in (("rows", frame), ("shuffled", frame.sample(fraction=1.0, shuffle=True, seed=9))):
            tables[threads, name] = Sample(f, DESIGN).categorical.tabulate("a", "c")
    # the same table through the coding of the variables as text
    as_text = frame.with_columns(pl.col("a").cast(pl.String), pl.col("c").cast(pl.String))
    text = Sample(as_text, DESIGN).categorical.tabulate("a", "c")

    def cells(t):
        return [x for e in t.estimates for x in (e.est, e.se, e.lci, e.uci)]

    def stats(t):
        st = t.stats
        return [st.pearson_adj.value, st.pearson_adj.df_num, st.pearson_adj.df_den, st.lr_adj.value, st.lr_adj.p_value]

    ref = tables["1", "rows"]
    for got, want in ((tables["8", "rows"], ref), (tables["8", "shuffled"], tables["1", "shuffled"]), (text, ref)):
        assert cells(got) == cells(want) and stats(got) == stats(want)
    assert [(e.rowvar, e.colvar) for e in text.estimates] == [(e.rowvar, e.colvar) for e in ref.estimates]
    # shuffled rows add up in another order: the covariance's last bits move,
    # and the design-effect eigenvalues of the tests magnify them
    assert cells(tables["1", "shuffled"]) == pytest.approx(cells(ref), rel=1e-13)
    assert stats(tables["1", "shuffled"]) == pytest.approx(stats(ref), rel=1e-9)


@pytest.mark.parametrize(
    "types",
    [(pl.Int8, pl.UInt16), (pl.Int32, pl.Int64), (pl.Int16, pl.UInt32), (pl.UInt8, pl.Int32)],
    ids=lambda t: f"{t[0]} x {t[1]}",
)
def test_integer_variables_of_other_widths_give_the_same_table(types):
    rng = np.random.default_rng(6)
    n = 80_000
    frame = pl.DataFrame(
        {
            "st": rng.integers(0, 10, n),
            "psu": rng.integers(0, 8, n),
            "w": rng.uniform(0.5, 2.0, n),
            "a": rng.integers(-3, 4, n) + (types[0] in (pl.UInt8, pl.UInt16)) * 3,
            "c": rng.integers(0, 5, n) * 7,
        }
    )
    narrow = frame.with_columns(pl.col("a").cast(types[0]), pl.col("c").cast(types[1]))
    got = Sample(narrow, DESIGN).categorical.tabulate("a", "c")
    want = Sample(frame, DESIGN).categorical.tabulate("a", "c")
    assert got.estimates == want.estimates and got.stats == want.stats


def test_wide_code_grids_are_laid_out_over_the_codes_met():
    # more raw codes than an int32 key holds on the full grid: the keys span
    # the codes the rows hold, read as int32 codes or as int64 ones alike
    from orvan.engine.categorical.tabulation import _cell_keys

    rng = np.random.default_rng(2)
    row_raw = rng.integers(100, 140, 5000).astype(np.int32)
    col_raw = rng.integers(40_000, 40_020, 5000).astype(np.int32)
    row_lut = np.arange(50_000, dtype=np.int64) % 7
    col_lut = (np.arange(50_000, dtype=np.int64) * 3) % 11
    got = _cell_keys(row_raw, row_lut, col_raw, col_lut, 11)
    want = _cell_keys(row_raw.astype(np.int64), row_lut, col_raw.astype(np.int64), col_lut, 11)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    keys, cat_map, occurring = got
    cells = occurring[cat_map[keys]]
    np.testing.assert_array_equal(cells, row_lut[row_raw] * 11 + col_lut[col_raw])


# Fault: the first two-way table in a process loaded SciPy (0.2-0.5 s) for
# its tests' p-values, which the table leaves to the tests' first reading.
def test_a_first_two_way_table_loads_no_scipy_until_its_tests_are_read():
    import subprocess
    import sys

    code = (
        "import pickle, sys, polars as pl; from orvan import Design, Sample; "
        "from orvan.engine.distributions import chi2_sf, f_sf; "
        "df = pl.DataFrame({'a': [0, 1, 0, 1, 1, 0, 1, 1], 'b': [0, 0, 1, 1, 1, 0, 0, 1], "
        "'psu': [0, 1, 2, 3, 4, 5, 6, 7], 'w': [1.0, 2.0, 1.5, 1.0, 2.5, 1.0, 3.0, 1.2]}); "
        "t = Sample(df, Design(psu='psu', wgt='w')).categorical.tabulate('a', 'b'); "
        "print(any(m.startswith('scipy') for m in sys.modules)); "
        "copy = pickle.loads(pickle.dumps(t)); st = t.stats; "
        "print(st.pearson_unadj.p_value == chi2_sf(st.pearson_unadj.value, st.pearson_unadj.df), "
        "st.pearson_adj.p_value == f_sf(st.pearson_adj.value, st.pearson_adj.df_num, st.pearson_adj.df_den), "
        "copy.stats == st, t.stats is st)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "True", "True", "True", "True"]
