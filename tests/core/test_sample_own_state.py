"""A sample owns its rows, keeps derived weights in step with their source,
and hands out its correction without letting callers change it."""

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample


def _arrays():
    st = np.repeat(np.arange(4), 6)
    psu = np.tile(np.repeat(np.arange(2), 3), 4)
    y = np.linspace(1.0, 24.0, 24) ** 1.5
    dom = np.tile([0, 1], 12)
    return st, psu, y, dom


def _numbers(s: Sample) -> list:
    return [
        (e.by_level, e.est, e.se)
        for r in (s.estimation.mean("y"), s.estimation.mean("y", by="dom"))
        for e in r.estimates
    ]


def test_refilling_the_callers_arrays_changes_nothing_in_the_sample():
    st, psu, y, dom = _arrays()
    frame = pl.DataFrame({"st": st, "psu": psu, "y": y, "dom": dom})  # Polars reads the arrays in place
    s = Sample(frame, Design(stratum="st", psu="psu"))
    before = _numbers(s)
    shown = s.data.clone()
    st[:] = 0
    psu[:] = 1
    y[:] = 0.0
    dom[:3] = 7
    assert _numbers(s) == before
    assert s.data.equals(shown)
    # what the sample shows is what it estimates from
    assert (
        _numbers(
            Sample(s.data.drop([c for c in s.data.columns if c.startswith("__")]), Design(stratum="st", psu="psu"))
        )
        == before
    )


def test_replaced_data_is_owned_too():
    st, psu, y, dom = _arrays()
    s = Sample(pl.DataFrame({"st": st, "psu": psu, "y": y, "dom": dom}), Design(stratum="st", psu="psu"))
    y2 = y.copy()
    s.set_data(s.data.with_columns(y=pl.Series(y2)))
    before = _numbers(s)
    y2[:] = -1.0
    assert _numbers(s) == before


def _prob_frame() -> pl.DataFrame:
    rng = np.random.default_rng(0)
    return pl.DataFrame({"y": rng.normal(10, 1, 20), "p": np.full(20, 0.02), "k": np.arange(20)})


def _total(s: Sample) -> float:
    return s.estimation.total("y").estimates[0].est


@pytest.mark.parametrize(
    "change",
    [
        lambda s: s.wrangling.mutate({"p": pl.col("p") / 2}),
        lambda s: s.wrangling.mutate({"p": pl.col("p") / 2}, inplace=True),
        lambda s: s.wrangling.top_code({"p": 0.01}, replace=True),
        lambda s: (
            s.wrangling.bottom_code({"p": 0.01 + 1e-9}, replace=True)
            and s.wrangling.top_code({"p": 0.01}, replace=True)
        ),
        lambda s: s.set_data(s.data.with_columns(p=pl.col("p") / 2)),
    ],
    ids=["mutate", "mutate in place", "top_code", "bottom and top code", "set_data"],
)
def test_weights_derived_from_probabilities_follow_them(change):
    s = Sample(_prob_frame(), Design(prob="p"))
    assert _total(s) == pytest.approx(20 * 10 / 0.02, rel=0.05)
    out = change(s)
    fresh = Sample(_prob_frame().with_columns(p=pl.lit(0.01)), Design(prob="p"))
    assert _total(out) == pytest.approx(_total(fresh), rel=1e-12)


def test_correction_handed_out_cannot_change_the_sample():
    df = pl.DataFrame(
        {"st": ["a"] * 6 + ["b"] * 6, "psu": list(range(12)), "y": np.arange(12.0) ** 2, "N": [60] * 6 + [90] * 6}
    )
    for build_first in (False, True):
        s = Sample(df, Design(stratum="st", psu="psu", pop_size="N"))
        if build_first:
            s.estimation.mean("y")
        before = s.estimation.mean("y").estimates[0].se
        fpc = s.fpc
        assert fpc == {"a": pytest.approx(0.9), "b": pytest.approx(1 - 6 / 90)}
        fpc["a"] = 0.0
        assert s.fpc["a"] == pytest.approx(0.9)
        assert s.estimation.mean("y").estimates[0].se == before


_WIDTHS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64]


def _frames_from_arrays() -> dict[str, tuple[pl.DataFrame, list[np.ndarray]]]:
    """Frames that read NumPy arrays in place, and the arrays they read."""
    n = 48
    cols = {f"v_{np.dtype(t).name}": ((np.arange(n) * 7) % 11 + 1).astype(t) for t in _WIDTHS}
    st, psu = np.repeat(np.arange(4, dtype=np.int32), 12), np.tile(np.arange(3, dtype=np.int32), 16)
    whole = {"st": st, "psu": psu, **cols}
    out = {"every width": (pl.DataFrame(whole), [st, psu, *cols.values()])}
    out["sliced"] = (pl.DataFrame(whole)[5:40], [st, psu, *cols.values()])
    halves = [{k: v[:20].copy() for k, v in whole.items()}, {k: v[20:].copy() for k, v in whole.items()}]
    chunked = pl.concat([pl.DataFrame(h) for h in halves], rechunk=False)
    assert chunked.get_column("v_float64").n_chunks() == 2
    out["chunked"] = (chunked, [a for h in halves for a in h.values()])
    # a column with nulls next to columns read in place
    y = np.linspace(1.0, 5.0, n)
    nulls = pl.DataFrame({"st": st, "psu": psu, "y": y}).with_columns(
        g=pl.when(pl.int_range(pl.len()) % 5 == 0).then(None).otherwise(pl.lit(np.arange(n)))
    )
    out["with nulls"] = (nulls, [st, psu, y])
    return out


@pytest.mark.parametrize("case", ["every width", "sliced", "chunked", "with nulls"])
def test_numeric_columns_of_every_width_stay_as_built_when_the_arrays_are_refilled(case):
    frame, arrays = _frames_from_arrays()[case]
    s = Sample(frame, Design(stratum="st", psu="psu"))
    shown = s.data.rows()  # the values, not the buffers
    value_cols = [c for c in frame.columns if c not in ("st", "psu")]
    before = [(c, s.estimation.mean(c, drop_nulls=True).estimates[0].est) for c in value_cols]
    for a in arrays:
        a[:] = 0
    assert s.data.rows() == shown
    assert [(c, s.estimation.mean(c, drop_nulls=True).estimates[0].est) for c in value_cols] == before
    assert s.n_strata == 4


def _arrow_with_nulls() -> tuple[pl.DataFrame, list[np.ndarray]]:
    """A frame whose columns with nulls read NumPy arrays in place through Arrow validity masks."""
    pa = pytest.importorskip("pyarrow")
    n = 60
    st = np.repeat(np.arange(4, dtype=np.int64), n // 4)
    y = np.linspace(1.0, 9.0, n) ** 1.3
    w = 1.0 + (np.arange(n) % 5) / 2
    g = (np.arange(n) % 3).astype(np.int32)
    y_nulls, g_nulls = np.arange(n) % 7 == 0, np.arange(n) % 11 == 3
    frame = pl.DataFrame(
        {
            "st": st,
            "w": w,
            "y": pl.Series(pa.array(y, mask=y_nulls)),
            "g": pl.Series(pa.array(g, mask=g_nulls)),
        }
    )
    # the frame reads the arrays themselves: refilling them would reach it
    assert frame["y"].to_arrow().buffers()[1].address == y.ctypes.data
    return frame, [y, g, w]


def _domain_numbers(s: Sample) -> list:
    return [
        (e.by_level, e.est, e.se)
        for r in (s.estimation.mean("y", drop_nulls=True), s.estimation.total("y", by="g", drop_nulls=True))
        for e in r.estimates
    ]


def test_columns_with_nulls_read_in_place_are_the_samples_own():
    frame, arrays = _arrow_with_nulls()
    s = Sample(frame, Design(stratum="st", wgt="w"))
    shown = s.data.rows()
    before = _domain_numbers(s)
    for a in arrays:
        a[:] = 0 if a.dtype.kind == "i" else 1e6
    assert s.data.rows() == shown
    assert _domain_numbers(s) == before
    # the numbers are those of a sample built from the values as they were
    fresh = Sample(pl.DataFrame(shown, schema=s.data.schema, orient="row"), Design(stratum="st", wgt="w"))
    got = _domain_numbers(fresh)
    assert [k for k, _, _ in got] == [k for k, _, _ in before]
    assert [v for _, *v in got] == [pytest.approx(v, rel=1e-12) for _, *v in before]


def test_a_zero_length_frame_of_arrays_builds_a_sample():
    frame = pl.DataFrame({"st": np.array([], np.int32), "y": np.array([], np.float64)})
    s = Sample(frame, Design(stratum="st"))
    assert s.data.height == 0 and s.data.schema["y"] == pl.Float64


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_nan_in_a_float_column_read_in_place_becomes_null_and_the_array_keeps_it(dtype):
    y = np.array([1.0, np.nan, 3.0, 4.0, np.nan, 6.0], dtype=dtype)
    z = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], dtype=dtype)
    s = Sample(pl.DataFrame({"y": y, "z": z}))
    assert s.data["y"].to_list() == [1.0, None, 3.0, 4.0, None, 6.0]
    assert s.data["z"].null_count() == 0 and s.data["y"].dtype == s.data["z"].dtype == pl.Series(y).dtype
    assert np.isnan(y[[1, 4]]).all()  # the caller's array is never written
    z[:] = -1.0
    y[:] = -1.0  # the column made of y's values, NaN turned into null, is the sample's own too
    assert s.data["z"].to_list() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert s.data["y"].to_list() == [1.0, None, 3.0, 4.0, None, 6.0]


def test_native_copies_find_nan_and_ranges_and_refuse_what_they_cannot_copy():
    from orvan import _native

    a = np.arange(10, dtype=np.int16)
    st = np.array([5, -7, 3], dtype=np.int32)
    big = np.array([2**40, -(2**62)], dtype=np.int64)
    f = np.array([1.0, np.nan], dtype=np.float32)
    g = np.array([np.nan, 2.5, -0.0, np.nan, -1e300], dtype=np.float64)
    cols = [a, st, big, f, np.array([], np.int64), g, np.full(3, np.nan)]
    copies, nan, ranges = _native.copy_columns(cols, [False, True, True, True, True, True, True])
    assert [c.dtype for c in copies] == [c.dtype for c in cols]
    assert all(np.array_equal(c, x, equal_nan=True) for c, x in zip(copies, cols))
    assert copies[0].ctypes.data != a.ctypes.data
    assert nan == [False, False, False, True, False, True, True]
    # ranges leave NaN out; a column of NaN or of no value has none
    assert ranges == [None, (-7, 5), (-(2**62), 2**40), (1.0, 1.0), None, (-1e300, 2.5), None]
    # long columns (whole steps of several values and a tail), NaN anywhere
    rng = np.random.default_rng(8)
    for dtype in (np.float32, np.float64, np.int32, np.int64):
        for n in (1, 37, 1001, 300_001):
            v = (rng.normal(0, 1e6, n) if np.dtype(dtype).kind == "f" else rng.integers(-(10**9), 10**9, n)).astype(
                dtype
            )
            if np.dtype(dtype).kind == "f" and n > 1:
                v[rng.integers(0, n, 3)] = np.nan
            (c,), (has_nan,), (r,) = _native.copy_columns([v], [True])
            assert np.array_equal(c, v, equal_nan=True) and has_nan == bool(
                np.isnan(v).any() if v.dtype.kind == "f" else False
            )
            want = (np.nanmin(v), np.nanmax(v)) if not np.isnan(v.astype(np.float64)).all() else None
            assert r == (None if want is None else tuple(x.item() for x in want))
    with pytest.raises(ValueError, match="columns\\[1\\] is not contiguous"):
        _native.copy_columns([a, np.arange(10.0)[::2]])
    with pytest.raises(ValueError, match="columns\\[0\\] has a dtype other than an integer or float"):
        _native.copy_columns([np.ones(3, dtype=bool)])
    with pytest.raises(ValueError, match="columns\\[0\\]: a range is found for float32, float64, int32 and int64"):
        _native.copy_columns([a], [True])
    with pytest.raises(ValueError, match="ranges has 2 entries for 1 columns"):
        _native.copy_columns([a], [False, False])
    with pytest.raises(TypeError):
        _native.copy_columns([np.ones((2, 2))])
    assert _native.copy_columns([]) == ([], [], [])


@pytest.mark.design_warnings
@pytest.mark.parametrize(
    "weights, warned",
    [
        (np.array([1.0, 2.0, 0.0, 3.0]), set()),
        (np.array([1.0, -2.0, 0.0, 3.0]), {"NEGATIVE_WEIGHT"}),
        (np.array([0.0, -0.0, 0.0, 0.0]), {"ZERO_WEIGHT"}),
        (np.array([-1.0, 0.0, -0.5, 0.0], dtype=np.float32), {"NEGATIVE_WEIGHT", "ZERO_WEIGHT"}),
        (np.array([2, -3, 1, 1], dtype=np.int32), {"NEGATIVE_WEIGHT"}),
        (np.array([0, 0, 0, 0], dtype=np.int64), {"ZERO_WEIGHT"}),
        (np.array([-1, 0, 0, 0], dtype=np.int16), {"NEGATIVE_WEIGHT", "ZERO_WEIGHT"}),
        (np.array([np.nan, -1.0, 2.0, 1.0]), {"NEGATIVE_WEIGHT"}),
        (np.array([np.nan, 0.0, np.nan, 0.0]), {"ZERO_WEIGHT"}),
    ],
)
def test_weight_warnings_of_weights_read_in_place_and_of_replaced_ones(weights, warned):
    """The weights' range found by their copy decides the warnings as a pass
    over them does (NaN weights are null, and read apart); a frame set later
    is judged on its own weights."""
    s = Sample(pl.DataFrame({"w": weights, "y": np.arange(4.0)}), Design(wgt="w"))
    assert {str(r.code) for r in s.warnings} == warned
    again = weights.copy()
    weights[:] = 1  # the caller's array refilled: the sample keeps its weights
    rebuilt = Sample(pl.DataFrame({"w": s.data["w"], "y": np.arange(4.0)}), Design(wgt="w"))
    assert {str(r.code) for r in rebuilt.warnings} == warned
    positive = Sample(pl.DataFrame({"w": np.ones(4), "y": np.arange(4.0)}), Design(wgt="w"))
    positive.set_data(pl.DataFrame({"w": again, "y": np.arange(4.0)}))
    assert {str(r.code) for r in positive.warnings} == warned
