"""Text label columns coded by the compiled core straight from their Arrow
buffers: codes in order of first appearance whatever the chunks, offsets,
lengths (inline views up to 12 bytes, longer ones in data buffers) and
number of threads; ordered codes and labels as the category order gives them."""

import numpy as np
import polars as pl
import pytest

from orvan import _native
from orvan.engine.label_codes import category_sort_key, domain_codes, group_codes, raw_category_keys, text_codes

# texts of 0, 11, 12 and 13 bytes, multi-byte characters, texts that share
# their first 12 bytes, a number as text
TEXTS = ["", "eleven byte", "twelve bytes", "thirteen byte", "ñandú ü", "abcdefghijklmn1", "abcdefghijklmn2", "10"]


def _first_appearance(values: list) -> tuple[list[int], list]:
    seen: dict = {}
    codes = []
    for v in values:
        if v is None:
            codes.append(None)
            continue
        codes.append(seen.setdefault(v, len(seen)))
    return [len(seen) if c is None else c for c in codes], list(seen)


def _column(n: int, seed: int, *, nulls: bool, chunks: int) -> pl.Series:
    rng = np.random.default_rng(seed)
    values: list = [TEXTS[i] for i in rng.integers(0, len(TEXTS), n)]
    if nulls:
        for i in rng.integers(0, n, max(n // 50, 1)):
            values[i] = None
    parts = np.array_split(np.arange(n), chunks)
    s = pl.concat([pl.Series("t", [values[i] for i in p], dtype=pl.String) for p in parts], rechunk=False)
    assert s.n_chunks() == chunks
    return s


@pytest.mark.parametrize(
    ("n", "nulls", "chunks", "threads"),
    [(40, True, 3, "8"), (300_000, False, 1, "1"), (300_000, True, 5, "1"), (300_000, True, 5, "8")],
)
def test_codes_follow_first_appearance(monkeypatch, n, nulls, chunks, threads):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    s = _column(n, n + chunks, nulls=nulls, chunks=chunks)
    codes, texts, n_null = text_codes(s)
    want_codes, want_texts = _first_appearance(s.to_list())
    assert codes.dtype == np.int32
    np.testing.assert_array_equal(codes, want_codes)
    assert texts == want_texts
    assert n_null == s.null_count()


def test_offsets_slices_and_large_texts():
    s = _column(500, 3, nulls=True, chunks=2)
    for col in (s.slice(7, 300), s.cast(pl.Categorical).cast(pl.String), s.slice(0, 0)):
        codes, texts, _ = text_codes(col)
        want_codes, want_texts = _first_appearance(col.to_list())
        np.testing.assert_array_equal(codes, want_codes)
        assert texts == want_texts


def test_refuses_what_is_not_text_and_codes_taken_twice():
    with pytest.raises(ValueError, match="not a text column"):
        _native.factorize_text(pl.Series([1, 2]).__arrow_c_stream__())
    with pytest.raises(ValueError, match="Arrow array stream"):
        _native.factorize_text(object())
    coding = _native.factorize_text(pl.Series(["b", None, "a"]).__arrow_c_stream__())
    with pytest.raises(ValueError, match="rank has length 2, expected 3"):
        coding.codes(np.array([1, 0], dtype=np.int32))
    np.testing.assert_array_equal(coding.codes(np.array([1, 0, 7], dtype=np.int32)), [1, 7, 0])
    with pytest.raises(ValueError, match="already taken"):
        coding.codes()


# short texts that differ in one byte only, in either half of their view:
# NUL bytes inside and at the end, lengths 0..12, multi-byte characters
NEAR = [
    "",
    "\x00",
    "a",
    "a\x00",
    "a\x00\x00",
    "\x00a",
    "abcdefgh",
    "abcdefgi",
    "abcdefghijkl",
    "abcdefghijkm",
    "ß",
    "ñandú",
    "日本語",
    "abcdefghijk\x00",
    "region 9",
    "region 10",
]


@pytest.mark.parametrize("distinct", [3, 63, 64, 65, 300, 20_000])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_many_short_texts_and_near_misses(monkeypatch, distinct, threads):
    """Short texts are looked up by their 16-byte views: however many there
    are (a few, about as many as the lookup keeps, far more), texts that differ
    in one byte or only by NUL bytes stay apart, and long texts, nulls and
    texts first met late are coded as before."""
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    rng = np.random.default_rng(distinct)
    pool = NEAR + [f"t{j}" for j in range(distinct)] + ["a text of more than twelve bytes", "abcdefghijklm"]
    picks = rng.integers(0, len(pool), 300_000)
    picks[: len(NEAR)] = np.arange(len(NEAR))[::-1]
    values: list = [pool[i] for i in picks]
    values[-5] = "met only at the end"
    values[-3] = "late"
    for i in rng.integers(0, len(values), 3000):
        values[i] = None
    s = pl.concat([pl.Series("t", values[:100_001]), pl.Series("t", values[100_001:])], rechunk=False)
    codes, texts, n_null = text_codes(s)
    want_codes, want_texts = _first_appearance(values)
    np.testing.assert_array_equal(codes, want_codes)
    assert texts == want_texts
    assert n_null == s.null_count()


@pytest.mark.parametrize(("n", "threads"), [(2_000, "8"), (300_000, "1"), (300_000, "8")])
def test_ordered_codes_and_labels(monkeypatch, n, threads):
    """Domains of a text column: numbers first, then texts, a null last; the
    codes are int32 whatever the column."""
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    s = _column(n, 5, nulls=True, chunks=2)
    codes, levels = group_codes(s, ordered=True)
    values = s.to_list()
    want = sorted({v for v in values if v is not None}, key=category_sort_key)
    assert levels == [*want, None]
    index = {v: i for i, v in enumerate(want)}
    np.testing.assert_array_equal(codes, [len(want) if v is None else index[v] for v in values])
    dom, labels = domain_codes(pl.DataFrame({"t": s, "i": pl.Series(np.arange(n) % 3 + 1, dtype=pl.Int64)}), ["i"])
    assert dom is not None and dom.dtype == np.int32 and [lab[0] for lab in labels] == [1, 2, 3]


ORDER_CASES = {
    # byte order is the category order: no renumbering
    "plain texts": (["region 3", "region 1", "b", "ab", "abc", "ab\x00", "é", "z", "日本"], None),
    # numbers by value, equal keys in order of first appearance
    "numeric texts": (["10", "9", "1.5", " 2", "2", "1", "1.0", "x"], None),
    # a text met only after the first rows, sorting first
    "late first text": (["m", "n", "o"], "a"),
    "late numeric text": (["m", "n", "o"], "7"),
}


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("nulls", [False, True])
@pytest.mark.parametrize("case", ORDER_CASES)
def test_ordered_codes_whether_the_first_rows_guess_the_order(monkeypatch, case, nulls, threads):
    """Ordered text codes number the texts of the first rows in byte order
    first and renumber only when the category order differs: the codes and
    labels are those of sorting the texts in order of first appearance."""
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    pool, late = ORDER_CASES[case]
    rng = np.random.default_rng(len(pool))
    n = 200_000
    values: list = [pool[i] for i in rng.integers(0, len(pool), n)]
    if late is not None:
        values[150_000] = late
    if nulls:
        for i in rng.integers(0, n, 100):
            values[i] = None
    s = pl.concat([pl.Series("t", values[:70_000]), pl.Series("t", values[70_000:])], rechunk=False)
    codes, texts, n_null = text_codes(s, ordered=True)
    _, seen = _first_appearance(values)
    want = sorted(seen, key=category_sort_key)  # stable: equal keys in order of first appearance
    assert texts == want
    index = {v: i for i, v in enumerate(want)}
    np.testing.assert_array_equal(codes, [len(want) if v is None else index[v] for v in values])
    assert n_null == s.null_count()
    # unordered codes keep the order of first appearance
    np.testing.assert_array_equal(text_codes(s)[0], _first_appearance(values)[0])


@pytest.mark.parametrize("dtype", [pl.Categorical, pl.Date])
def test_unordered_labels_follow_first_appearance(dtype):
    """Strata and PSUs of a categorical (or any hashed) column are numbered in
    the order the rows first show them, not in the order of a hashed unique,
    which may change from run to run and with it the low bits of a variance
    summed stratum by stratum."""
    rng = np.random.default_rng(5)
    order = rng.permutation(3000)
    rows = np.concatenate([order, rng.integers(0, 3000, 20_000)])
    if dtype == pl.Date:
        s = pl.Series("s", rows, dtype=pl.Int32).cast(pl.Date)
    else:
        s = pl.Series("s", [f"k{v}" for v in rows], dtype=pl.String).cast(pl.Categorical)
    s = s.scatter([5, 7000], None)
    codes, levels = group_codes(s, ordered=False)
    values = s.to_list()
    assert levels == [*dict.fromkeys(v for v in values if v is not None), None]
    index = {v: i for i, v in enumerate(levels)}
    np.testing.assert_array_equal(codes, [index[v] for v in values])


@pytest.mark.parametrize("dtype", [pl.Int8, pl.UInt16, pl.Int32, pl.Int64])
def test_category_keys_are_int32_as_the_kernel_reads_them(dtype):
    frame = pl.DataFrame({"c": pl.Series([3, 1, 3, 0, 1], dtype=dtype), "t": ["b", "a", "b", "c", "a"]})
    keys, n_keys, values, _index = raw_category_keys(frame, "c")
    assert keys.dtype == np.int32 and n_keys == 4 and values == [0, 1, 3]
    np.testing.assert_array_equal(keys, [3, 1, 3, 0, 1])
    keys, n_keys, values, index = raw_category_keys(frame, "t")
    assert keys.dtype == np.int32 and index is None and values == ["b", "a", "c"]
    np.testing.assert_array_equal(keys, [0, 1, 0, 2, 1])
