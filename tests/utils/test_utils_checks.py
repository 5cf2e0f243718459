import math

import numpy as np
import polars as pl
import pytest

from orvan.utils.checks import (
    as_1d,
    as_float64_1d,
    assert_no_missing,
    check_random_state,
    check_same_length,
    check_weights_finite_positive,
    drop_missing,
    to_stringnumber,
    to_stringnumber_column,
    validate_xyw,
)

# ---------------------------------------------------------------- arrays


def test_as_1d_and_float64_identity():
    a = np.arange(3)
    assert as_1d(a=a, name="a") is a and a.dtype.kind == "i"
    f = np.arange(3.0)
    assert as_float64_1d(a=f, name="f") is f
    g = as_float64_1d(a=a, name="a")
    assert g.dtype == np.float64 and g is not a
    assert as_1d(a=[], name="e").shape == (0,)
    assert as_1d(a=pl.Series([1, 2]), name="s").tolist() == [1, 2]


@pytest.mark.parametrize("fn", [as_1d, as_float64_1d])
@pytest.mark.parametrize("bad", [np.float64(3.0), np.zeros((3, 1)), [[1, 2]]])
def test_not_1d(fn, bad):
    with pytest.raises(ValueError, match=r"^weights must be 1-D\.$"):
        fn(a=bad, name="weights")


def test_check_same_length():
    a3, a4, a5 = np.zeros(3), np.zeros(4), np.zeros(5)
    assert check_same_length() is None
    assert check_same_length((a3, "a")) is None
    with pytest.raises(ValueError) as exc:
        check_same_length((a3, "a"), (a3, "b"), (a4, "c"))
    assert str(exc.value) == "Arrays must share the same length: a=3, b=3, c=4"
    with pytest.raises(ValueError) as exc:
        check_same_length((a3, "a"), (a4, "b"), (a5, "c"))
    assert str(exc.value) == "Arrays must share the same length: a=3, b=4, c=5"


@pytest.mark.parametrize("w", [[0, 0], [], [1, -1, 5], [1, np.nan], [1, np.inf]])
def test_weights_rejected(w):
    with pytest.raises(ValueError, match=r"^Weights must be finite and sum to a positive value\.$"):
        check_weights_finite_positive(w=np.asarray(w, dtype=float))


def test_weights_zero_allowed():
    assert check_weights_finite_positive(w=np.array([0.0, 0.0, 1.0])) is None


def test_validate_xyw():
    y, w, x = validate_xyw(y=[1, 2], w=np.array([1, 1]))
    assert y.dtype == w.dtype == np.float64 and x is None
    with pytest.raises(ValueError, match="y=5, samp_weight=4$"):
        validate_xyw(y=np.ones(5), w=np.ones(4))
    with pytest.raises(ValueError, match="y=5, x=4$"):
        validate_xyw(y=np.ones(5), w=np.ones(5), x=np.ones(4))
    with pytest.raises(ValueError, match=r"^Parameter x must be provided\.$"):
        validate_xyw(y=np.ones(2), w=np.ones(2), require_x=True)
    with pytest.raises(ValueError, match="^Weights"):  # weights checked before x
        validate_xyw(y=np.ones(2), w=np.zeros(2), require_x=True)
    y, w, x = validate_xyw(y=[np.nan, 1], w=[1, 1], x=[np.inf, 2])
    assert math.isnan(y[0]) and math.isinf(x[0])


# ---------------------------------------------------------------- random state


def test_check_random_state():
    a, b = check_random_state(7), check_random_state(7)
    assert a.integers(0, 1000, 5).tolist() == b.integers(0, 1000, 5).tolist()
    assert check_random_state(True).random() == np.random.default_rng(1).random()
    g = np.random.default_rng(3)
    assert check_random_state(g) is g
    assert check_random_state(np.int32(7)).random() == np.random.default_rng(7).random()
    assert isinstance(check_random_state(), np.random.Generator)
    r1, r2 = np.random.RandomState(5), np.random.RandomState(5)
    assert check_random_state(r1).random() == check_random_state(r2).random()
    assert r1.random_sample() == r2.random_sample() != np.random.RandomState(5).random_sample()
    with pytest.raises(TypeError) as exc:
        check_random_state(3.5)
    assert str(exc.value) == "Unsupported random state type: <class 'float'>"
    with pytest.raises(TypeError):
        check_random_state(np.random.SeedSequence(1))


# ---------------------------------------------------------------- tokens


@pytest.mark.parametrize(
    "token, expected",
    [
        (True, True),
        (3, 3),
        (np.int64(3), 3),
        (np.uint8(3), 3),
        (3.0, 3),
        (-0.0, 0),
        (2.5, 2.5),
        (np.float32(2.5), 2.5),
        ("007", 7),
        ("3.0", 3),
        (" 12 ", 12),
        ("1e3", 1000),
        ("1_000", 1000),
        ("-4", -4),
        ("+5", 5),
        ("2.50", 2.5),
        (".5", 0.5),
        ("nan", "nan"),
        ("inf", "inf"),
        ("-Infinity", "-Infinity"),
        ("abc", "abc"),
        ("1,5", "1,5"),
        ("0x10", "0x10"),
        ("", ""),
        (b"12", 12),
        (bytearray(b"x"), "x"),
        (None, "None"),
        (np.True_, "True"),
        ((1, 2), "(1, 2)"),
        ("123456789012345678901234567890", 123456789012345678901234567890),
        # digits that are not decimal digits spell no integer: they stay texts
        ("²", "²"),
        ("③", "③"),
        ("②", "②"),
        (b"\xc2\xb2", "²"),
        ("١٢", 12),
        ("٣", 3),
        pytest.param("1" * 5000, (10**5000 - 1) // 9, id="5000-decimal-digits"),
    ],
)
def test_to_stringnumber(token, expected):
    got = to_stringnumber(token=token)
    assert got == expected
    assert type(got) is type(expected)


def test_to_stringnumber_nonfinite_floats():
    assert math.isnan(to_stringnumber(token=float("nan")))
    assert to_stringnumber(token=float("-inf")) == float("-inf")
    with pytest.raises(UnicodeDecodeError):
        to_stringnumber(token=b"\xff")


@pytest.mark.parametrize(
    "values",
    [
        pl.Series(["01", "1", "a", None, "1.0", "2.5", "a", None]),
        pl.Series([3.0, None, float("nan"), 1.0, 3.0, float("nan"), -0.0, 0.0]),
        pl.Series([True, None, False, True]),
        pl.Series(["x", "y", "x"], dtype=pl.Categorical),
        np.array([3.0, np.nan, 1.5, np.nan, 3.0]),
        np.array([5, 1, 5, 2], dtype=np.int16),
        np.array([True, False, True]),
        np.array(["1", "01", "b"], dtype=object),
        [1, "1", 1.0, None, b"x", (1, 2), float("nan"), float("nan")],
    ],
)
def test_to_stringnumber_column_matches_per_value(values):
    levels, codes = to_stringnumber_column(values)
    raw = values.to_list() if isinstance(values, pl.Series) else list(values)
    assert codes.dtype == np.int64 and len(codes) == len(raw)
    expected = [to_stringnumber(token=v) for v in raw]
    got = [levels[c] for c in codes]
    for e, g in zip(expected, got):
        assert (isinstance(e, float) and math.isnan(e) and math.isnan(g)) or e == g
    # distinct levels only
    keys = ["nan" if isinstance(x, float) and math.isnan(x) else x for x in levels]
    assert len(keys) == len(set(keys))


def test_to_stringnumber_column_merges_and_orders():
    levels, codes = to_stringnumber_column(pl.Series(["b", "01", "1", "1.0", "b"]))
    assert levels == ["b", 1]
    assert codes.tolist() == [0, 1, 1, 1, 0]
    assert to_stringnumber_column(pl.Series([], dtype=pl.Utf8))[0] == []


def test_to_stringnumber_column_normalises_per_level(monkeypatch):
    import orvan.utils.checks as checks

    calls = []
    real = checks.to_stringnumber

    def counting(*, token):
        calls.append(token)
        return real(token=token)

    monkeypatch.setattr(checks, "to_stringnumber", counting)
    s = pl.Series([str(i % 7) for i in range(10_000)])
    levels, codes = checks.to_stringnumber_column(s)
    assert len(calls) == 7 and sorted(levels) == list(range(7))
    assert codes.shape == (10_000,)


# ---------------------------------------------------------------- missing values


@pytest.fixture
def frame():
    return pl.DataFrame(
        {
            "i": [1, None, 3, 4, 5],
            "f": [1.0, 2.0, float("nan"), float("inf"), float("-inf")],
            "g": [float("nan"), 1.0, 1.0, 1.0, 1.0],
            "s": ["a", "b", "c", "d", None],
        }
    )


def test_drop_missing(frame):
    assert drop_missing(df=frame, cols=[]) is frame
    out = drop_missing(df=frame, cols=["i", "f"])
    assert out["i"].to_list() == [1, 4, 5]  # null and NaN rows dropped, infinities kept
    out = drop_missing(df=frame, cols=["i", "f"], treat_infinite_as_missing=True)
    assert out["i"].to_list() == [1]  # g is not screened
    streamed = drop_missing(df=frame, cols=["i", "f"], streaming=True)
    assert streamed.equals(drop_missing(df=frame, cols=["i", "f"]))
    lazy_out = drop_missing(df=frame.lazy(), cols=["s"])
    assert isinstance(lazy_out, pl.DataFrame) and lazy_out.height == 4


def test_drop_missing_absent_columns(frame):
    with pytest.raises(KeyError) as exc:
        drop_missing(df=frame, cols=["age", "i", "region"])
    assert exc.value.args[0] == "Columns not found: ['age', 'region']"


def test_assert_no_missing(frame):
    assert assert_no_missing(df=frame, subset=[]) is None
    assert assert_no_missing(df=frame.clear(), subset=["nope"]) is None
    df = pl.DataFrame({"a": [None, float("nan"), 1.0], "b": [float("inf"), 1.0, 1.0]})
    with pytest.raises(ValueError) as exc:
        assert_no_missing(df=df, subset=["b", "a"])
    assert str(exc.value) == (
        "Missing or invalid values found in required columns; set drop_nulls=True to "
        "automatically drop them. Affected: a (NULL) in 1 row, b (±∞) in 1 row, a (NaN) in 1 row"
    )
    with pytest.raises(ValueError, match=rf"Affected: i \(NULL\) in {frame['i'].null_count()} rows?$"):
        assert_no_missing(df=frame, subset=["i"])
    with pytest.raises(KeyError):
        assert_no_missing(df=frame, subset=["nope"])
