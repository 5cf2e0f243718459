"""Dense codes of label columns (strata, PSUs, domains, categories): the one
label coding of the package.

A column of labels becomes int32 codes 0..K-1 and its K labels: integer
columns of a modest range through a lookup table (one pass over the rows; a
column of 32-bit labels 0..K-1 is its own codes), text columns by the compiled
core straight from the column's Arrow buffers (no object per row),
categorical columns through their physical keys, floats through the compiled
core, other types by hashing their distinct values. The labels come in one
of three orders, each for its readers:

- category order (``group_codes``, ``group_labels``, ``text_codes`` with
  ``ordered``, ``integer_levels``; ``category_sort_key``): numbers by value, then texts, each text
  a level of its own; the levels of domains and categories;
- grouping ids (``column_codes``, ``frame_codes``): an order fixed by the
  values alone, nulls a value of their own; the ids of the design index,
  whose labels are read from each id's first row;
- ascending order of a NumPy label array (``array_codes``): the engines'
  array functions.

On these rest the codings of a request's columns: domains of one or several
columns (``domain_codes``, ``domain_keys``), and the raw keys of a categorical
variable with the map to its categories (``raw_category_keys``,
``category_keys``), whose order and labels are the Taylor engine's
(``_category_keys``: values equal as numbers are one category, a text is a
category of its own).

The keys of the weighting adjustments (``key_codes``, ``frame_keys``,
``frames_keys``, ``DomainCodes``: keys ascending, nulls first, a tuple per
key for several columns) are coded here too, on the same native coders, and
the keys of the totals and factors the adjustments are given are matched to
those levels by one rule (``match_level_keys``: which spellings of a value
name a level, and when that is refused as ambiguous).

The Polars plug-in, the design index, the tables and the engines code their
labels here.
"""

from __future__ import annotations

import math
import re
from collections.abc import Sequence
from typing import Any, NamedTuple, cast

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.types import CODE_DTYPE, Array, Category
from orvan.engine.estimation.taylor_request import code_array, refuse_code_count
from orvan.utils._columns import name_col, plain_series
from orvan.utils.checks import first_seen_codes, to_stringnumber

__all__ = [
    "NATIVE_INTS",
    "NO_KEY",
    "DomainCodes",
    "LevelKeys",
    "array_codes",
    "category_codes",
    "category_keys",
    "category_sort_key",
    "codes_from_keys",
    "column_codes",
    "column_keys",
    "combine",
    "cross_keys",
    "dense_cap",
    "design_codes",
    "domain_codes",
    "domain_keys",
    "first_rows",
    "frame_codes",
    "frame_keys",
    "frames_keys",
    "group_codes",
    "group_labels",
    "int_codes",
    "int_keys",
    "integer_levels",
    "is_categorical_dtype",
    "is_integer_dtype",
    "is_wide_unsigned",
    "key_codes",
    "label_codes",
    "level_reading",
    "missing_label_message",
    "match_level_keys",
    "missing_labels",
    "null_message",
    "pair_codes",
    "plain_value",
    "raw_category_keys",
    "refuse_absent_levels",
    "rows_as_tuples",
    "sort_keys",
    "text_codes",
]


# The NumPy type of each Polars integer type, as the compiled core reads it.
NATIVE_INTS: dict[Any, Any] = {
    pl.Int8: np.int8,
    pl.Int16: np.int16,
    pl.Int32: np.int32,
    pl.Int64: np.int64,
    pl.UInt8: np.uint8,
    pl.UInt16: np.uint16,
    pl.UInt32: np.uint32,
    pl.UInt64: np.uint64,
}


# A text that reads as one decimal number ("1", "-2.50", ".5").
NUMBER_TEXT = re.compile(r"^[+-]?(?:\d+(?:\.\d+)?|\.\d+)$")


def category_sort_key(value: object) -> tuple[int, object]:
    """Order of categories and labels: numbers by value, then numeric texts by
    value, then other texts by code point (booleans as their text)."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        # exact, at any size (an int compares exactly with a double)
        return (0, int(value))
    if isinstance(value, (float, np.floating)):
        return (0, float(value))
    text = str(value)
    if NUMBER_TEXT.fullmatch(text.strip()):
        return (1, float(text.strip()))
    return (2, text)


def is_integer_dtype(dtype: pl.DataType) -> bool:
    return dtype.is_integer()


def is_wide_unsigned(s: pl.Series) -> bool:
    """Whether a column holds unsigned 64-bit values beyond the signed 64-bit
    range (no int64 key holds them: such a column is coded by its values)."""
    s = plain_series(s)
    return s.dtype == pl.UInt64 and s.len() > s.null_count() and int(cast(int, s.max())) >= 1 << 63


def is_categorical_dtype(dtype: pl.DataType) -> bool:
    return dtype == pl.Categorical or isinstance(dtype, pl.Enum)


def codes_from_keys(keys: np.ndarray, level_keys: np.ndarray) -> np.ndarray:
    """Codes of integer `keys` given the integer key of each level (level order = code order).

    A lookup table when the keys span a modest range (one pass over the rows),
    else a sorted search.
    """
    k = level_keys.size
    refuse_code_count(k, "levels")
    if keys.size == 0 or k == 0:
        return np.zeros(keys.size, dtype=CODE_DTYPE)
    lo = int(level_keys.min())
    span = int(level_keys.max()) - lo + 1
    if span <= max(1 << 20, 4 * k):
        lut = np.zeros(span, dtype=CODE_DTYPE)
        lut[level_keys - lo] = np.arange(k, dtype=CODE_DTYPE)
        codes: np.ndarray = lut[keys - lo] if lo else lut[keys]
        return codes
    order = np.argsort(level_keys, kind="stable").astype(CODE_DTYPE)
    pos = np.searchsorted(level_keys[order], keys)
    return order[pos]


def int_keys(s: pl.Series) -> np.ndarray:
    """An integer column without nulls as 32- or 64-bit NumPy values: the
    column itself when it is Int32 or Int64 (no copy), narrow columns as
    int32, other widths as int64 (through Polars). Unsigned 64-bit values
    beyond the int64 range (`is_wide_unsigned`) have no such key."""
    s = plain_series(s)
    if s.dtype in (pl.Int32, pl.Int64):
        return s.to_numpy()
    if s.dtype in (pl.Int8, pl.Int16, pl.UInt8, pl.UInt16):
        return s.cast(pl.Int32).to_numpy()
    return s.cast(pl.Int64).to_numpy()


def text_codes(s: pl.Series, *, ordered: bool = False) -> tuple[np.ndarray, list[Any], int]:
    """Codes of a text column, read by the compiled core from the column's
    Arrow buffers (on several threads for long columns): (int32 codes, the
    texts, null rows). The texts come in order of first appearance, or with
    ``ordered`` in category order (numbers first, then texts); a null row
    gets the code after the last text. The rows are coded in one pass, and
    numbered in one more unless that pass already gave the final numbers."""
    # ordered: the texts of the first rows numbered in byte order, which is
    # often the category order already (the codes then need no renumbering)
    s = plain_series(s)
    coding = _native.factorize_text(s.__arrow_c_stream__(), byte_order=ordered)
    first = coding.first
    texts = plain_series(s).gather(pl.Series(first, dtype=pl.Int64)).to_list() if first.size else []
    if not ordered:
        return coding.codes(), texts, int(coding.n_null)
    # texts of one category key in order of first appearance
    rows = first.tolist()
    order = sorted(range(len(texts)), key=lambda i: (category_sort_key(texts[i]), rows[i]))
    if order == list(range(len(texts))):
        return coding.codes(), texts, int(coding.n_null)
    rank = np.empty(len(texts) + 1, dtype=CODE_DTYPE)
    rank[np.asarray(order, dtype=np.int64)] = np.arange(len(texts), dtype=CODE_DTYPE)
    rank[len(texts)] = len(texts)
    return coding.codes(rank), [texts[i] for i in order], int(coding.n_null)


def _recoded(keys: np.ndarray, lo: int, lut: np.ndarray) -> np.ndarray:
    """lut[keys - lo] as int32 codes (one native pass on several threads)."""
    return _native.recode_codes(keys, lo, np.ascontiguousarray(lut, dtype=CODE_DTYPE))


def dense_cap(n: int) -> int:
    """The widest range of integer labels coded through a table of that size."""
    return max(1 << 20, 4 * n)


def int_codes(keys: np.ndarray, lo: int, hi: int) -> tuple[np.ndarray, np.ndarray] | None:
    """Dense codes in ascending order of small-range integer keys (the shifted keys
    themselves when they fill their range), or None when the range is too wide."""
    span = hi - lo + 1
    if span > max(1 << 20, 4 * keys.size):
        return None
    shifted = keys - lo if lo else keys
    present = np.zeros(span, dtype=bool)
    present[shifted] = True
    uniq = np.flatnonzero(present)
    if uniq.size == span:
        return shifted, uniq + lo
    lut = np.cumsum(present, dtype=np.int64) - 1
    return lut[shifted], uniq + lo


def integer_levels(s: pl.Series) -> tuple[np.ndarray, list[Any]]:
    """Dense int32 codes of an integer column in ascending order of value and
    the value of each code (a null last, as None): one native pass."""
    s = plain_series(s)
    has_null = s.null_count() > 0
    mask = s.is_null().to_numpy().view(np.uint8) if has_null else None
    values = s.fill_null(0).to_numpy() if has_null else s.to_numpy()
    codes, _, distinct = _native.factorize_levels(np.ascontiguousarray(values, dtype=NATIVE_INTS[s.dtype]), mask)
    levels: list[Any] = distinct.tolist()
    if has_null:
        levels.append(None)
    return codes, levels


def _text_group_codes(s: pl.Series, ordered: bool) -> tuple[np.ndarray, list[Any]]:
    """``group_codes`` of a text column: the texts in order of first appearance,
    or sorted; a null last."""
    s = plain_series(s)
    codes, texts, n_null = text_codes(s, ordered=ordered)
    return codes, texts + ([None] if n_null else [])


def _small_int_codes(
    keys: np.ndarray, n: int, *, offset: bool = False
) -> tuple[tuple[np.ndarray, int, list[Any]] | None, int, int]:
    """``group_labels`` of integer keys that all lie in 0..dense_cap(n)-1, from
    one native pass (with the int32 copy of 64-bit keys), else None; with the
    keys' range either way. With ``offset``, keys whose values fill their
    range lo..hi are their own codes less lo (no codes written)."""
    narrowed: np.ndarray | None = keys
    if keys.dtype == np.int64:
        lo, hi, present, narrowed = _native.narrow_levels(keys, dense_cap(n))
    else:
        lo, hi, present = _native.int_levels(keys, dense_cap(n))
    if present is None or narrowed is None:
        return None, lo, hi
    uniq = np.flatnonzero(present)
    if uniq.size == hi + 1:
        return (narrowed, 0, uniq.tolist()), lo, hi
    if offset and uniq.size == hi - lo + 1:
        return (narrowed, lo, uniq.tolist()), lo, hi
    lut = np.cumsum(present, dtype=np.int64) - 1
    return (_recoded(narrowed, 0, lut), 0, uniq.tolist()), lo, hi


def group_labels(s: pl.Series, *, ordered: bool = True) -> tuple[np.ndarray, int, list[Any]]:
    """`group_codes` whose codes may be read off the column's own values:
    (keys, lo, labels), the code of row i being keys[i] - lo.

    A column of integers without nulls whose values fill a modest range
    lo..hi (every value between occurs) is its own keys, as int32 (the column
    itself when it is Int32), and lo its smallest value: no column of codes is
    written. Any other column gives the codes of `group_codes` and lo 0. The
    labels are those of `group_codes` either way.
    """
    s = plain_series(s)
    return _group_labels(s, ordered=ordered, offset=True)


def group_codes(s: pl.Series, *, ordered: bool = True) -> tuple[np.ndarray, list[Any]]:
    """Dense int32 codes 0..K-1 of a label column (strata, PSUs, domains) and its K labels.

    A null is one label of its own, placed last. With ``ordered`` the labels are
    numbers first (by value), then texts; otherwise their order is fixed by the
    data alone (only the grouping matters), the same on every run. Labels keep the column's own type. Integer
    columns of a modest range are coded with a lookup table (one pass over the
    rows); other columns by hashing their distinct values.
    """
    s = plain_series(s)
    codes, _lo, labels = _group_labels(s, ordered=ordered, offset=False)
    return codes, labels


def _group_labels(s: pl.Series, *, ordered: bool, offset: bool) -> tuple[np.ndarray, int, list[Any]]:
    """`group_labels`, the keys less lo being the codes (lo 0 unless ``offset``)."""
    s = plain_series(s)
    n = s.len()
    has_null = s.null_count() > 0
    dtype = s.dtype
    if s.null_count() == n:  # empty, or only nulls
        return np.zeros(n, dtype=CODE_DTYPE), 0, [None] if has_null else []
    wide = is_wide_unsigned(s)
    coded: tuple[np.ndarray, int, list[Any]] | None = None
    if is_integer_dtype(dtype) and not has_null and not wide:
        coded = _plain_int_labels(s, offset)
    elif (is_integer_dtype(dtype) and not wide) or dtype == pl.Boolean:
        coded = _nullable_int_labels(s)
    if coded is not None:
        return coded
    if dtype == pl.String:
        codes, levels = _text_group_codes(s, ordered)
        return codes, 0, levels
    if is_categorical_dtype(dtype):
        return _categorical_labels(s, ordered)
    if dtype.is_float():
        return _float_labels(s)
    return _hashed_labels(s, ordered)


def _plain_int_labels(s: pl.Series, offset: bool) -> tuple[np.ndarray, int, list[Any]] | None:
    """Labels of an integer column without nulls: one native pass gives the range
    and, for labels in 0..cap-1, which occur; a wider range of modest span
    through a table; None when the span is too wide for one."""
    keys = int_keys(s)
    small, lo, hi = _small_int_codes(keys, s.len(), offset=offset)
    if small is not None:
        return small
    coded = int_codes(keys, lo, hi) if hi - lo < 1 << 62 else None
    if coded is None:
        return None
    codes, uniq = coded
    return codes.astype(CODE_DTYPE), 0, uniq.tolist()


def _with_null_last(codes: np.ndarray, levels: list[Any], s: pl.Series) -> tuple[np.ndarray, int, list[Any]]:
    """The codes and levels of a column's values, its null rows given the code after them."""
    if s.null_count():
        codes[s.is_null().to_numpy()] = len(levels)
        levels.append(None)
    return codes, 0, levels


def _nullable_int_labels(s: pl.Series) -> tuple[np.ndarray, int, list[Any]] | None:
    """Labels of an integer column with nulls, or of a boolean column, through a
    table over their range; None when the span is too wide for one."""
    has_null = s.null_count() > 0
    ints = s.cast(pl.Int8) if s.dtype == pl.Boolean else s
    # a column with a value: its extremes are integers
    lo, hi = int(cast(int, ints.min())), int(cast(int, ints.max()))
    keys = (ints.fill_null(lo) if has_null else ints).cast(pl.Int64).to_numpy()
    coded = int_codes(keys, lo, hi) if hi - lo < 1 << 62 else None
    if coded is None:
        return None
    codes, uniq = coded
    levels: list[Any] = uniq.tolist()
    if s.dtype == pl.Boolean:
        levels = [bool(v) for v in levels]
    return _with_null_last(codes.astype(CODE_DTYPE), levels, s)


def _categorical_labels(s: pl.Series, ordered: bool) -> tuple[np.ndarray, int, list[Any]]:
    """Labels of a categorical column through its physical keys."""
    # in order of first appearance: a hashed unique's order may change from run to run
    uniq_s = s.unique(maintain_order=True).drop_nulls()
    levels = uniq_s.to_list()
    level_keys = uniq_s.to_physical().cast(pl.Int64).to_numpy()
    if ordered:
        # an Enum's levels in its own order (its physical keys), a
        # categorical's as every other text's (Polars sorts them so)
        if isinstance(s.dtype, pl.Enum):
            order = sorted(range(len(levels)), key=lambda i: int(level_keys[i]))
        else:
            order = sorted(range(len(levels)), key=lambda i: category_sort_key(levels[i]))
        levels = [levels[i] for i in order]
        level_keys = level_keys[np.asarray(order, dtype=np.int64)]
    phys = s.to_physical()
    keys = (phys.fill_null(int(level_keys[0])) if s.null_count() else phys).cast(pl.Int64).to_numpy()
    return _with_null_last(codes_from_keys(keys, level_keys), levels, s)


def _float_labels(s: pl.Series) -> tuple[np.ndarray, int, list[Any]]:
    """Labels of a float column, coded by the native core."""
    valid = s.drop_nulls()
    values = s.fill_null(valid[0]).cast(pl.Float64).to_numpy() if s.null_count() else s.cast(pl.Float64).to_numpy()
    codes, uniques, _first = _native.factorize_float(np.ascontiguousarray(values))
    return _with_null_last(codes, [float(u) for u in np.asarray(uniques)], s)


def _hashed_labels(s: pl.Series, ordered: bool) -> tuple[np.ndarray, int, list[Any]]:
    """Labels of any other type (dates, decimals, wide integers, ...): its distinct values hashed."""
    uniq_values = s.unique(maintain_order=True).drop_nulls().to_list()
    if ordered:
        uniq_values.sort(key=category_sort_key)
    levels = list(uniq_values) + ([None] if s.null_count() else [])
    code_s = s.replace_strict(
        old=pl.Series(uniq_values, dtype=s.dtype),
        new=pl.Series(np.arange(len(uniq_values), dtype=np.int64)),
        default=len(uniq_values),
        return_dtype=pl.Int32,
    )
    return code_s.to_numpy(), 0, levels


# --------------------------------------------------------------------------- grouping ids


def _null_mask(s: pl.Series) -> np.ndarray | None:
    s = plain_series(s)
    if not s.null_count():
        return None
    return s.is_null().to_numpy().view(np.uint8)


def column_codes(s: pl.Series) -> tuple[np.ndarray, int]:
    """Dense int32 codes of one column (nulls one code of their own) and their number."""
    s = plain_series(s)
    dtype: Any = s.dtype
    if dtype == pl.Float32:
        s = s.cast(pl.Float64)
        dtype = pl.Float64
    if dtype == pl.Float64:
        mask = _null_mask(s)
        # NaN counts as null, as everywhere in a sample
        nan = s.is_nan().fill_null(False)
        if nan.any():
            m = nan.to_numpy() if mask is None else (nan.to_numpy() | mask.astype(bool))
            mask = m.view(np.uint8) if m.dtype == np.bool_ else m.astype(np.uint8)
        values = s.fill_null(0.0).fill_nan(0.0).to_numpy() if mask is not None else s.to_numpy()
        codes, k = _native.factorize(np.ascontiguousarray(values, dtype=np.float64), mask)
        return codes, int(k)
    if dtype == pl.Boolean:
        s = s.cast(pl.UInt8)
        dtype = pl.UInt8
    elif dtype == pl.String:
        # texts numbered in order of first appearance (a null last), whatever
        # the frame library's own string ids
        codes, texts, n_null = text_codes(s)
        return codes, len(texts) + (1 if n_null else 0)
    if dtype == pl.Categorical:
        return _first_appearance(*column_codes(s.to_physical()), has_null=bool(s.null_count()))
    if isinstance(dtype, pl.Enum) or dtype.is_temporal():
        s = s.to_physical()
        dtype = s.dtype
    np_type = NATIVE_INTS.get(dtype)
    if np_type is None:
        # any other orderable type: its dense rank (nulls stay null)
        s = s.rank("dense")
        np_type = np.uint32 if s.dtype == pl.UInt32 else np.uint64
        s = s.cast(pl.UInt32 if np_type is np.uint32 else pl.UInt64)
    mask = _null_mask(s)
    values = s.fill_null(0).to_numpy() if mask is not None else s.to_numpy()
    codes, k = _native.factorize(np.ascontiguousarray(values, dtype=np_type), mask)
    return codes, int(k)


def _first_appearance(codes: np.ndarray, k: int, *, has_null: bool) -> tuple[np.ndarray, int]:
    """``codes`` renumbered in order of first appearance (a null's code, the
    last, stays last): the codes of a categorical column then depend on its
    values alone, not on the ids the frame library gave its strings (shared by
    the whole process, so they follow what was read before)."""
    if k < 2:
        return codes, k
    _, first = first_rows(codes, k)
    m = k - 1 if has_null else k
    lut = np.empty(k, dtype=CODE_DTYPE)
    lut[np.argsort(first[:m], kind="stable")] = np.arange(m, dtype=CODE_DTYPE)
    if has_null:
        lut[m] = m
    if np.array_equal(lut, np.arange(k, dtype=CODE_DTYPE)):
        return codes, k
    return _native.recode_codes(codes, 0, lut), k


def combine(a: np.ndarray, na: int, b: np.ndarray, nb: int) -> tuple[np.ndarray, int, np.ndarray]:
    """Dense codes of the pairs (a, b) and, per new code, its a code."""
    codes, k, pa, _ = _native.combine_codes(a, na, b, nb)
    return codes, int(k), pa


def frame_codes(frame: pl.DataFrame, cols: Sequence[str]) -> tuple[np.ndarray, int]:
    """Dense int32 codes of the value combinations of ``cols`` (nulls are values)."""
    codes, k = column_codes(frame.get_column(cols[0]))
    for c in cols[1:]:
        c_codes, c_k = column_codes(frame.get_column(c))
        codes, k, _ = combine(codes, k, c_codes, c_k)
    return codes, k


def first_rows(codes: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """(rows of each code, first row of each code)."""
    return _native.code_counts(codes, k)


# --------------------------------------------------------------------------- label arrays


def rows_as_tuples(a: np.ndarray) -> np.ndarray:
    out = np.empty(a.shape[0], dtype=object)
    for i, row in enumerate(a.tolist()):
        out[i] = tuple(row)
    return out


def array_codes(arr: Any) -> tuple[np.ndarray, np.ndarray]:
    """Dense codes (`CODE_DTYPE`) of a label array in ascending label order, and the
    distinct labels (the rows of a 2-D array are one label each, as tuples)."""
    a = np.asarray(arr)
    if a.ndim == 0:
        a = a.reshape(1)
    if a.ndim > 1:
        if a.ndim == 2 and a.dtype.kind in "biuf":
            uniq, inv = np.unique(a, axis=0, return_inverse=True)
            out = np.empty(uniq.shape[0], dtype=object)
            for i, row in enumerate(uniq.tolist()):
                out[i] = tuple(row)
            return np.ascontiguousarray(inv.reshape(-1), dtype=CODE_DTYPE), out
        a = rows_as_tuples(a.reshape(a.shape[0], -1))
    kind = a.dtype.kind
    if (kind == "i" or (kind == "u" and a.dtype.itemsize < 8)) and a.size:
        # Small non-negative integers (codes already, or nearly): one pass of the
        # core marks the values present.
        a64 = np.ascontiguousarray(a, dtype=np.int64)
        _, hi, flags = _native.int_levels(a64, 4 * a.size + 1024)
        if flags is not None:
            uniq = np.flatnonzero(flags)
            refuse_code_count(uniq.size, "labels")
            if uniq.size == hi + 1:
                return np.ascontiguousarray(a, dtype=CODE_DTYPE), uniq.astype(a.dtype)
            lut = np.cumsum(flags.astype(bool), dtype=CODE_DTYPE) - 1
            return lut[a64], uniq.astype(a.dtype)
    elif kind == "u" and a.size:
        hi = int(a.max())
        if hi < 4 * a.size + 1024:
            present = np.bincount(a.astype(np.intp, copy=False), minlength=hi + 1) > 0
            uniq = np.flatnonzero(present)
            refuse_code_count(uniq.size, "labels")
            if uniq.size == hi + 1:
                return np.ascontiguousarray(a, dtype=CODE_DTYPE), uniq.astype(a.dtype)
            lut = np.cumsum(present, dtype=CODE_DTYPE) - 1
            return lut[a], uniq.astype(a.dtype)
    if kind in "bi" or (kind == "u" and a.dtype.itemsize < 8):
        codes, uniq, _ = _native.factorize_int(np.ascontiguousarray(a, dtype=np.int64))
        return code_array(codes, uniq.size, "labels"), uniq.astype(a.dtype)
    if kind == "f":
        codes, uniq, _ = _native.factorize_float(np.ascontiguousarray(a, dtype=np.float64))
        return code_array(codes, uniq.size, "labels"), uniq.astype(a.dtype)
    uniq, inv = np.unique(a, return_inverse=True)
    refuse_code_count(uniq.size, "labels")
    return np.ascontiguousarray(inv.reshape(-1), dtype=CODE_DTYPE), uniq


# --------------------------------------------------------------------------- categories


def _raw_distinct(a: np.ndarray) -> tuple[np.ndarray, list[Any], list[int]]:
    """Raw distinct values of a 1-D array: the code of each row, the values and
    the first row of each."""
    kind = a.dtype.kind
    if kind in "iuf":
        # Numbers normalise to numbers, ordered by value: first appearances
        # never decide an order here, so the plain ascending coding serves.
        raw_codes, uniq = array_codes(a)
        return raw_codes, [v.item() for v in uniq], list(range(len(uniq)))
    if kind == "b":
        raw_codes, uniq, first_rows = _native.factorize_int(np.ascontiguousarray(a, dtype=np.int64))
        return raw_codes, uniq.astype(bool).tolist(), first_rows.tolist()
    try:
        uniq, first_arr, inv = np.unique(a, return_index=True, return_inverse=True)
        refuse_code_count(len(uniq), "categories")
        return inv.reshape(-1).astype(CODE_DTYPE), uniq.tolist(), first_arr.tolist()
    except TypeError:
        return _raw_distinct_objects(a)


def _raw_distinct_objects(a: np.ndarray) -> tuple[np.ndarray, list[Any], list[int]]:
    """As `_raw_distinct` for values that do not sort together (mixed types):
    distinct by type and value in order of appearance, every NaN one value."""
    seen: dict[Any, Any] = {}
    raw: list[Any] = []
    first: list[int] = []
    raw_codes = np.empty(a.shape[0], dtype=CODE_DTYPE)
    nan_code = -1
    for i, v in enumerate(a.tolist()):
        if isinstance(v, float) and v != v:
            if nan_code < 0:
                nan_code = len(raw)
                raw.append(v)
                first.append(i)
            raw_codes[i] = nan_code
            continue
        key = (type(v), v)
        c = seen.get(key)
        if c is None:
            c = len(raw)
            seen[key] = c
            raw.append(v)
            first.append(i)
        raw_codes[i] = c
    return raw_codes, raw, first


def _text_of(value: object) -> str:
    """The text of a text category (the tie-break of texts that read as one number), else ""."""
    return value if isinstance(value, str) else ""


def _category_keys(
    y: Array, prop_positive: Category, ensure_positive_first: bool
) -> tuple[np.ndarray, np.ndarray, list[Any]]:
    """A raw key per row (the values themselves when they are small
    non-negative integers), the category code of each key and the categories
    in the engine's category order: the kernel maps each row as it reads it."""
    a = np.asarray(y)
    if a.ndim == 0:
        a = a.reshape(1)
    a = a.reshape(-1) if a.ndim > 1 and a.size == a.shape[0] else a
    n = a.shape[0]
    if n == 0:
        return np.empty(0, dtype=CODE_DTYPE), np.empty(0, dtype=CODE_DTYPE), []
    raw_codes, raw, first = _raw_distinct(a)

    def eq_key(v: object) -> tuple[object, ...]:
        if isinstance(v, float) and v != v:
            return ("nan",)
        if isinstance(v, (bool, int, float)):
            return ("n", v)
        return ("s", v)

    # Merge raw values that normalise to equal categories (1 and 1.0); keep the
    # first seen. A text is its own category: "1", "01" and "1.0", or "a" and
    # " a", are distinct values of a text column and stay apart.
    seen_order = sorted(range(len(raw)), key=lambda j: first[j])
    values = [raw[j] if isinstance(raw[j], str) else to_stringnumber(token=raw[j]) for j in seen_order]
    firsts, merged = first_seen_codes([eq_key(v) for v in values])
    reps = [values[p] for p in firsts]
    lut = np.empty(len(raw), dtype=np.int64)
    lut[np.asarray(seen_order, dtype=np.int64)] = merged

    # texts that read as one number ("01", "1") in the order of their characters
    order = sorted(range(len(reps)), key=lambda m: (category_sort_key(reps[m]), _text_of(reps[m])))
    cats = [reps[m] for m in order]
    if ensure_positive_first:
        pos = to_stringnumber(token=prop_positive)
        pk = eq_key(pos)
        for idx, m in enumerate(order):
            # the positive category: the number, or a text written as it
            is_text = isinstance(reps[m], str)
            if (is_text and reps[m] == str(pos)) or (not is_text and eq_key(reps[m]) == pk):
                order.insert(0, order.pop(idx))
                cats = [reps[mm] for mm in order]
                if not is_text:
                    cats[0] = pos
                break
    position = np.empty(len(reps), dtype=CODE_DTYPE)
    position[np.asarray(order, dtype=np.int64)] = np.arange(len(order))
    return code_array(raw_codes, len(raw), "categories"), position[lut], cats


def _category_codes(y: Array, prop_positive: Category, ensure_positive_first: bool) -> tuple[np.ndarray, list[Any]]:
    """Category code per row and the categories in the engine's category order."""
    keys, cat_map, cats = _category_keys(y, prop_positive, ensure_positive_first)
    return np.ascontiguousarray(cat_map[keys], dtype=CODE_DTYPE), cats


# --------------------------------------------------------------------------- columns of a frame


def null_message(name: str, role: str, count: int) -> str:
    """The refusal of a column's null values."""
    return f"{role} column '{name}' has {count} null value(s); drop or impute them before estimating."


def missing_labels(frame: pl.DataFrame, cols: Sequence[str]) -> list[tuple[str, int]]:
    """(column, rows) of every label column of ``cols`` that holds a missing
    label: a null, or a NaN in a float column (NaN is no value to group by)."""
    out = []
    for c in dict.fromkeys(cols):
        s = plain_series(frame.get_column(c))
        count = s.null_count()
        if s.dtype.is_float():
            count += int(s.is_nan().sum() or 0)
        if count:
            out.append((c, count))
    return out


def missing_label_message(role: str, found: Sequence[tuple[str, int]], remedy: str) -> str:
    """The refusal of missing labels: every column at fault with its count of rows, and the remedy."""
    listed = ", ".join(f"'{c}' ({k} row{'s' if k != 1 else ''})" for c, k in found)
    plural = "s hold" if len(found) > 1 else " holds"
    return f"{role} column{plural} missing values (null or NaN): {listed}; {remedy}"


def design_codes(s: pl.Series) -> tuple[np.ndarray, int, list[Any] | None]:
    """Codes of a stratum or PSU column, for grouping only: (codes, K, labels).

    A column of non-negative integers of a modest range serves as its own
    codes (K = largest value + 1, labels None: a code is its own label); codes
    need not all be used. Any other column is coded densely by `group_codes`.
    """
    s = plain_series(s)
    n = s.len()
    if is_integer_dtype(s.dtype) and n and not s.null_count() and not is_wide_unsigned(s):
        keys = int_keys(s)
        _lo, hi, present = _native.int_levels(keys, dense_cap(n))
        if present is not None and hi < np.iinfo(CODE_DTYPE).max:
            return keys.astype(CODE_DTYPE, copy=False), hi + 1, None
    codes, labels = group_codes(s, ordered=False)
    return codes.astype(CODE_DTYPE, copy=False), len(labels), labels


def label_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any]]:
    """Dense codes of a label column in label order (numbers by value, then texts, null last)."""
    return group_codes(frame.get_column(name), ordered=True)


def pair_codes(first: np.ndarray, second: np.ndarray, n_second: int) -> tuple[np.ndarray, int]:
    """Dense int32 codes of (first, second) code pairs, in the order of the pairs."""
    combined = first.astype(np.int64) * max(n_second, 1) + second
    if combined.size == 0:
        return np.zeros(0, dtype=CODE_DTYPE), 0
    top = int(combined.max()) + 1
    if top <= max(1 << 20, 4 * combined.size):
        present = np.zeros(top, dtype=bool)
        present[combined] = True
        uniq = np.flatnonzero(present)
    else:
        uniq = np.unique(combined)
    return codes_from_keys(combined, uniq), int(uniq.size)


def domain_codes(frame: pl.DataFrame, by_cols: Sequence[str]) -> tuple[np.ndarray | None, list[tuple[Any, ...]]]:
    """Domain codes (int32) of one or several domain columns, in label order.

    Several columns give one domain per distinct combination of their values,
    ordered column by column; each domain's label is the tuple of its values.
    No text key is built, so different combinations never share a domain.
    """
    if not by_cols:
        return None, []
    codes, levels = label_codes(frame, by_cols[0])
    tuples: list[tuple[Any, ...]] = [(v,) for v in levels]
    for name in by_cols[1:]:
        c2, l2 = label_codes(frame, name)
        combined, k = pair_codes(codes, c2, len(l2))
        # decode the present pairs back to their labels, in pair order
        first_code = np.zeros(k, dtype=np.int64)
        second_code = np.zeros(k, dtype=np.int64)
        first_code[combined] = codes
        second_code[combined] = c2
        tuples = [tuples[a] + (l2[b],) for a, b in zip(first_code.tolist(), second_code.tolist())]
        codes = combined
    return codes, tuples


def domain_keys(frame: pl.DataFrame, by_cols: Sequence[str]) -> tuple[np.ndarray | None, int, list[tuple[Any, ...]]]:
    """`domain_codes` whose codes may be read off the domain column itself:
    (keys, lo, labels), the domain of row i being keys[i] - lo.

    One column of integers whose values fill their range lo..hi is its own
    keys (`group_labels`: no column of codes written); otherwise lo is 0 and
    the keys are the codes of `domain_codes`. The labels are the same either way.
    """
    if len(by_cols) != 1:
        codes, labels = domain_codes(frame, by_cols)
        return codes, 0, labels
    keys, lo, levels = group_labels(frame.get_column(by_cols[0]), ordered=True)
    return keys, lo, [(v,) for v in levels]


def _categorical_keys(s: pl.Series) -> tuple[np.ndarray, int, list[Any], np.ndarray] | None:
    """Keys of a categorical column without nulls: the ids the frame library
    gives its distinct values, read as int32 (no copy). Returns (keys, number
    of keys, the value of each id that occurs, those ids), or None when the ids
    are not 32-bit or span too wide a range."""
    s = plain_series(s)
    phys = np.ascontiguousarray(s.to_physical().to_numpy())
    if phys.dtype != np.uint32 or not phys.size:
        return None
    hi = int(phys.max())
    if hi >= min(dense_cap(phys.size), 1 << 31):
        return None
    ids = phys.view(CODE_DTYPE)
    counts, first = _native.code_counts(ids, hi + 1)
    present = np.flatnonzero(counts)
    raw = plain_series(s).gather(pl.Series(first[present], dtype=pl.Int64)).to_list()
    return ids, hi + 1, raw, present


def raw_category_keys(
    frame: pl.DataFrame, name: str, *, nulls: bool = False
) -> tuple[np.ndarray, int, list[Any], np.ndarray | None]:
    """The raw keys of a categorical variable: (key per row, number of keys,
    the distinct values of the column, the key of each of them or None when
    value j has key j).

    Keys are the column itself when it holds small non-negative integers (no
    copy), the frame library's ids of a text column's values, else dense
    codes. Nulls and NaN values are refused. Proportions (``category_keys``)
    and tables order and label the distinct values from here; the coding of
    the rows is done once.

    With ``nulls`` a column with nulls is coded too, for a caller that leaves
    their rows out: each null row holds the key of a value of another row
    (never to be read), and the distinct values are those of the other rows.
    A column of nulls alone is still refused.
    """
    s = plain_series(frame.get_column(name))
    if nulls and s.null_count() and s.null_count() < s.len():
        # the value of a neighbouring row: no key of its own for the nulls
        s = s.fill_null(strategy="forward").fill_null(strategy="backward")
    if s.null_count():
        raise ValueError(null_message(name, "value", s.null_count()))
    if s.dtype in (pl.Float32, pl.Float64) and s.is_nan().any():
        raise ValueError(f"value column '{name}' holds NaN values; drop or impute them before estimating.")
    n = s.len()
    if is_integer_dtype(s.dtype) and n and not is_wide_unsigned(s):
        # Small non-negative integers are their own keys (one native pass finds
        # which occur); 64-bit ones are narrowed to int32 once, for the kernel.
        ints = int_keys(s)
        if ints.dtype == np.int64:
            _lo, hi, present, narrowed = _native.narrow_levels(ints, dense_cap(n))
        else:
            _lo, hi, present = _native.int_levels(ints, dense_cap(n))
            narrowed = ints if ints.dtype == CODE_DTYPE else None
        if present is not None:
            raw_index = np.flatnonzero(present)
            if narrowed is None:
                narrowed = _native.recode_codes(ints, 0, np.arange(hi + 1, dtype=CODE_DTYPE))
            return narrowed, hi + 1, raw_index.tolist(), raw_index
    if s.dtype == pl.String and n:
        keys, texts, _ = text_codes(s)
        return keys, len(texts), texts, None
    if s.dtype == pl.Categorical and n:
        cat = _categorical_keys(s)
        if cat is not None:
            return cat
    keys, raw = group_codes(s, ordered=False)
    return keys, len(raw), raw, None


def _category_order(values: list[Any], enum: pl.Enum | None = None) -> tuple[list[Any], list[int]]:
    """Order distinct raw values as domains are ordered: numbers by value (0
    before 1), then texts; an Enum's values in its own order.

    Returns the category list and, for each raw value, the index of its category.
    """
    if not values:
        return [], []
    if enum is not None:
        rank = {v: i for i, v in enumerate(enum.categories.to_list())}
        cats = sorted(values, key=lambda v: rank.get(v, len(rank)))
        where = {v: i for i, v in enumerate(cats)}
        return cats, [where[v] for v in values]
    # the code of every value, without a values x categories matrix of dummies
    codes, cats = _category_codes(np.array(values, dtype=object), 1, False)
    return list(cats), codes.tolist()


def category_keys(
    frame: pl.DataFrame, name: str, *, raw_keys: tuple[Any, ...] | None = None
) -> tuple[np.ndarray, np.ndarray, list[Any], list[Any]]:
    """Raw keys of a proportion's variable and the map from key to category code
    (categories in the order of domains: numbers by value, an Enum's own order).

    Returns (keys, cat_map, cats, first_raw): `keys` holds one key 0..len(cat_map)-1
    per row (the column itself when it holds small non-negative integers, no
    copy), `cat_map[key]` the code of the key's category in the Taylor engine's
    category order, `cats` the normalised categories and, per category, a raw
    value of the column's own type for labelling. Categories are ordered once
    over the distinct values; no code is rewritten per row. ``raw_keys`` is
    what ``raw_category_keys`` gives for the column, when the caller holds it.
    """
    keys, n_keys, raw, raw_index = raw_keys if raw_keys is not None else raw_category_keys(frame, name)
    dtype = frame.schema[name]
    cats, cat_of_raw = _category_order(raw, dtype if isinstance(dtype, pl.Enum) else None)
    first_raw: list[Any] = [None] * len(cats)
    for value, c in zip(raw, cat_of_raw):
        if first_raw[c] is None:
            first_raw[c] = value
    cat_map = np.zeros(max(n_keys, 0), dtype=CODE_DTYPE)
    if raw:
        idx = raw_index if raw_index is not None else np.arange(len(raw), dtype=np.int64)
        cat_map[idx] = np.asarray(cat_of_raw, dtype=CODE_DTYPE)
    return keys, cat_map, cats, first_raw


def _mapped_codes(keys: np.ndarray, cat_map: np.ndarray, n_cats: int) -> np.ndarray:
    """The category code of each row from its raw key (the keys themselves when
    there is no category), as the core's codes: the key -> category map is
    narrowed (one entry per key), then read at every row's key."""
    return code_array(cat_map, n_cats, "categories")[keys] if n_cats else code_array(keys, 1, "categories")


def category_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any], list[Any]]:
    """Category codes of a proportion's variable, in the Taylor engine's category order.

    Returns the codes, the normalised categories and, per category, a raw value
    of the column's own type for labelling.
    """
    keys, cat_map, cats, first_raw = category_keys(frame, name)
    return _mapped_codes(keys, cat_map, len(cats)), cats, first_raw


# --------------------------------------------------------------------------- keys of the weighting adjustments
#
# The weighting adjustments group their units by keys: a domain, an adjustment
# class, a margin's level. Keys come in ascending order (nulls first; a tuple
# of values per key for several columns; keys that do not compare with each
# other in a fixed fallback order) with each unit's int32 code among them. A
# call codes its key columns once, straight from the frame, and hands the
# codes (`DomainCodes`) to every kernel call: the weight and every replicate
# column share one coding.


def plain_value(value: Any) -> Any:
    """A NumPy scalar as the matching plain value (a tuple element by element)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, tuple):
        return tuple(plain_value(v) for v in value)
    return value


def _fallback_sort_key(value: Any) -> tuple[Any, ...]:
    """Total order over keys that do not compare with each other (nulls, mixed types)."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return (0, "", 0)
    if isinstance(value, (bool, int, float, np.integer, np.floating, np.bool_)):
        return (1, "", float(value))
    if isinstance(value, str):
        return (2, "", value)
    if isinstance(value, tuple):
        return (3, "", tuple(_fallback_sort_key(v) for v in value))
    return (4, type(value).__name__, str(value))


def sort_keys(keys: list[Any]) -> list[Any]:
    """Keys in ascending order; keys that cannot be compared take the fallback order."""
    try:
        return sorted(keys)
    except TypeError:
        return sorted(keys, key=_fallback_sort_key)


# --------------------------------------------------------------------------- keys of totals naming levels
#
# The one rule by which the keys of a mapping of totals or factors (raking
# margins, post-strata, normalisation domains, the levels and the domains of a
# calibration) name the levels of the data:
#
# 1. A key names the level it equals as a value (Python's equality: 1, 1.0 and
#    True are one value; a tuple element by element).
# 2. A level that no key equals may be named by a key written otherwise that
#    reads as the same value (``level_reading``): a number by its value however
#    it is written ("2", "02", " 2 ", "2.0", 2 and 2.0 all read as 2), the texts
#    "true" and "false" (any letter case) as booleans, a tuple element by
#    element or by its printed text ("(2, 'b')"). Any other text reads as
#    itself, a null and NaN only as themselves, other values as their printed
#    text.
# 3. Such a reading is taken only when it is unambiguous: exactly one level of
#    the data reads as that value, no key names it already, and exactly one key
#    left reads as it. Otherwise the keys are refused, naming them and the
#    levels: levels that read alike ("2" and "02" of a text column) are each
#    given as the data write them, and a level is given once (not as 1 and
#    "1" together).
#
# Keys that name no level and levels that no key names are the caller's to
# refuse or to pass over, each as its method says.

NO_KEY: Any = object()  # the key of a level that no key names


class LevelKeys(NamedTuple):
    """How the keys of a mapping name the levels of the data (``match_level_keys``)."""

    keys: list[Any]  # the key naming each level, in level order; NO_KEY where none does
    unnamed: list[Any]  # the levels no key names, in level order
    unused: list[Any]  # the keys that name no level, in the mapping's order


def level_reading(value: Any) -> tuple[Any, ...]:
    """The value a level or a key reads as, tagged by its kind, for rule 2 above:
    ("num", 2) for 2, 2.0, "2", "02" and " 2.0 "; ("bool", True) for True and "True";
    ("text", "a") for "a"; a tuple element by element; ("null",) and ("nan",)."""
    if value is None:
        return ("null",)
    if isinstance(value, tuple):
        return ("tuple", tuple(level_reading(v) for v in value))
    if isinstance(value, (bool, np.bool_)):
        return ("bool", bool(value))
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return ("nan",)
    if isinstance(value, str) and value.strip().lower() in ("true", "false"):
        return ("bool", value.strip().lower() == "true")
    read = to_stringnumber(token=value)
    if isinstance(read, (int, float)) and not isinstance(read, bool):
        return ("nan",) if read != read else ("num", read)
    return ("text", str(read))


def _level_readings(level: Any) -> list[tuple[Any, ...]]:
    """The readings that name ``level``: its own, and a tuple's printed text."""
    own = level_reading(level)
    return [own, ("text", str(level))] if isinstance(level, tuple) else [own]


def _reading_text(reading: tuple[Any, ...]) -> str:
    """A reading as the messages show it: the value (2, True, 'a', None, nan)."""
    kind = reading[0]
    if kind == "tuple":
        return "(" + ", ".join(_reading_text(r) for r in reading[1]) + ("," if len(reading[1]) == 1 else "") + ")"
    if kind == "null":
        return "None"
    if kind == "nan":
        return "nan"
    return repr(reading[1])


def _listed(values: Sequence[Any]) -> str:
    shown = [repr(v) for v in values]
    return shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1]


def match_level_keys(levels: Sequence[Any], keys: Sequence[Any], what: str) -> LevelKeys:
    """The key that names each level of the data, by the rule above.

    ``levels`` are the data's distinct levels (plain values, tuples for several
    columns), ``keys`` the keys of the caller's mapping; ``what`` names the
    mapping in the refusal of ambiguous keys ("Control totals of margin 'g'").
    Raises ValueError when a key could name several levels, or a level would be
    named twice.
    """
    keys = list(keys)
    index: dict[Any, int] = {}
    for j, k in enumerate(keys):
        index.setdefault(k, j)
    named: list[Any] = [NO_KEY] * len(levels)
    used = [False] * len(keys)
    for i, level in enumerate(levels):
        try:
            at = index.get(level)
        except TypeError:  # a level that cannot be a key is named by its reading alone
            at = None
        if at is None:
            continue
        if used[at]:
            same = [lv for lv, k in zip(levels, named) if k is keys[at]] + [level]
            raise ValueError(
                f"{what}: the key {keys[at]!r} names the levels {_listed(same)} of the data, which are one value; "
                "give each level once."
            )
        named[i], used[at] = keys[at], True
    if not all(used):
        _match_readings(levels, keys, named, used, what)
    return LevelKeys(
        named,
        [lv for lv, k in zip(levels, named) if k is NO_KEY],
        [k for k, u in zip(keys, used) if not u],
    )


def refuse_absent_levels(what: str, absent: Sequence[Any]) -> None:
    """Refuse control keys that name no level of the data (``LevelKeys.unused``).

    No weight can reach the total of a level that no row holds: leaving the
    key out would leave the adjusted weights short of the population while the
    call reports success. ``what`` names the controls ("Raking margin 'g'").
    """
    if absent:
        raise ValueError(
            f"{what}: keys in control but missing in data: {sort_keys(list(absent))}. "
            "Drop these levels from the controls (and their totals from the population) or "
            "collapse them with a level the sample has."
        )


def _match_readings(levels: Sequence[Any], keys: list[Any], named: list[Any], used: list[bool], what: str) -> None:
    """Rules 2 and 3: the keys left name the levels that read as they do, when
    unambiguous; ``named`` and ``used`` are updated in place."""
    level_at: dict[tuple[Any, ...], list[int]] = {}
    for i, level in enumerate(levels):
        for reading in _level_readings(level):
            level_at.setdefault(reading, []).append(i)
    key_at: dict[tuple[Any, ...], list[int]] = {}
    for j, k in enumerate(keys):
        if not used[j]:
            key_at.setdefault(level_reading(k), []).append(j)
    for reading, js in key_at.items():
        at = level_at.get(reading)
        if not at:
            continue  # names no level
        free = [i for i in at if named[i] is NO_KEY]
        if len(at) == 1 and len(free) == 1 and len(js) == 1:
            named[at[0]], used[js[0]] = keys[js[0]], True
            continue
        given = [i for i in at if named[i] is not NO_KEY]
        raise ValueError(
            f"{what}: the key{'s' if len(js) > 1 else ''} {_listed([keys[j] for j in js])} "
            f"{('both read' if len(js) == 2 else 'all read') if len(js) > 1 else 'reads'} as "
            f"{_reading_text(reading)}, the value of the "
            f"level{'s' if len(at) > 1 else ''} {_listed(sort_keys([levels[i] for i in at]))} of the data"
            + (f", given already under {_listed([named[i] for i in given])}" if given else "")
            + "; give each level once, under its own value as the data write it."
        )


class DomainCodes:
    """Keys already grouped: the sorted distinct keys and each unit's int32 code among them.

    The weighting front end groups its key columns once per call (straight from
    the frame, without a Python object per row) and hands this to every kernel
    call, so that the main weight and every replicate column share one grouping.
    Codes of another integer type are checked to lie in range and taken as int32.
    """

    __slots__ = ("keys", "codes", "_counts")

    def __init__(self, keys: list[Any], codes: np.ndarray, counts: np.ndarray | None = None) -> None:
        self.keys = list(keys)
        self.codes = code_array(codes, len(self.keys), "domains")
        self._counts: np.ndarray | None = None if counts is None else np.asarray(counts, dtype=np.float64)

    @property
    def counts(self) -> np.ndarray:
        """Units per key (counted once)."""
        if self._counts is None:
            self._counts = np.bincount(self.codes, minlength=len(self.keys)).astype(np.float64)
        return self._counts

    @property
    def shape(self) -> tuple[int]:
        return (len(self.codes),)

    @property
    def ndim(self) -> int:
        return 1

    def __len__(self) -> int:
        return len(self.codes)


# Codes of column keys: (keys ascending, int32 codes, rows per key or None).
ColumnKeys = tuple[list[Any], np.ndarray, np.ndarray | None]

_FAST_KEY_DTYPES = (pl.String, pl.Int64, pl.Float64, pl.Boolean)


def _object_key_codes(values: list[Any]) -> tuple[list[Any], np.ndarray] | None:
    """Sorted keys and codes of texts, numbers or booleans (or tuples of them) through
    Polars, when every position holds one plain type and no null; else None."""
    if not values:
        return None
    first = values[0]
    if isinstance(first, tuple):
        width = len(first)
        if width == 0 or not all(type(v) is tuple and len(v) == width for v in values):
            return None
        cols: list[Any] = list(zip(*values))
    else:
        cols = [values]
    try:
        series = [pl.Series(f"k{j}", list(c), strict=True) for j, c in enumerate(cols)]
    except Exception:  # noqa: BLE001 - keys of mixed types are not coded here; the caller takes the slow road
        return None
    for ser in series:
        if ser.dtype not in _FAST_KEY_DTYPES or ser.null_count() or (ser.dtype == pl.Float64 and ser.is_nan().any()):
            return None
    frame = pl.DataFrame(series)
    names = frame.columns
    uniq = frame.unique().sort(names)
    refuse_code_count(uniq.height, "keys")
    keyed = uniq.with_row_index("__orvan__code")
    codes = (
        frame.join(keyed, on=names, how="left", maintain_order="left")
        .get_column("__orvan__code")
        .cast(pl.Int32)
        .to_numpy()
    )
    keys = uniq.rows() if isinstance(first, tuple) else uniq.to_series(0).to_list()
    return keys, np.ascontiguousarray(codes, dtype=CODE_DTYPE)


def _number_key_codes(a: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Keys ascending and int32 codes of a one-dimensional array of numbers or
    booleans, in one native pass: -0.0 and 0.0 one key, every NaN one key, last."""
    values = a.view(np.uint8) if a.dtype.kind == "b" else a
    mask = None
    if a.dtype.kind == "f":
        values = np.ascontiguousarray(a, dtype=np.float64)
        nan = np.isnan(values)
        if nan.any():
            mask = nan.view(np.uint8)
            values = np.where(nan, 0.0, values)
    codes, k = _native.factorize(np.ascontiguousarray(values), mask)
    _, first = _native.code_counts(codes, int(k))
    return a[first].tolist(), codes


def _pair_keys(
    first: tuple[list[Any], np.ndarray], second: tuple[list[Any], np.ndarray], *, start: bool
) -> tuple[list[Any], np.ndarray]:
    """The keys of two codings crossed, as tuples in ascending order (``start``:
    the first coding's keys are single values, not tuples yet)."""
    (k1, c1), (k2, c2) = first, second
    codes, k, pa, pb = _native.combine_codes(c1, len(k1), c2, len(k2))
    head = [(v,) for v in k1] if start else k1
    keys = [head[a] + (k2[b],) for a, b in zip(pa.tolist(), pb.tolist())]
    assert len(keys) == int(k)
    return keys, codes


def key_codes(by_arr: Any) -> tuple[list[Any], np.ndarray]:
    """Sorted distinct keys of a domain array and each unit's int32 code among them.

    A two-dimensional array gives one key per distinct row, a tuple of plain
    values; a one-dimensional array one key per distinct value, NumPy scalars
    turned into plain values. Keys that cannot be ordered against each other
    (nulls among texts, mixed types) are still grouped, in a fixed fallback order.
    Keys already grouped (:class:`DomainCodes`) are returned as they are.
    """
    if isinstance(by_arr, DomainCodes):
        return by_arr.keys, by_arr.codes
    arr = by_arr if isinstance(by_arr, np.ndarray) else np.asarray(by_arr)
    if arr.ndim > 1:
        if arr.dtype.kind in "biuf" and arr.ndim == 2 and arr.shape[1] > 0 and arr.shape[0] > 0:
            coded = key_codes(np.ascontiguousarray(arr[:, 0]))
            for j in range(1, arr.shape[1]):
                coded = _pair_keys(coded, key_codes(np.ascontiguousarray(arr[:, j])), start=j == 1)
            if arr.shape[1] == 1:
                return [(v,) for v in coded[0]], coded[1]
            return coded
        if arr.dtype != object:
            uniq, inv = np.unique(arr, axis=0, return_inverse=True)
            refuse_code_count(len(uniq), "keys")
            keys = [tuple(plain_value(v) for v in row) for row in uniq]
            return keys, np.asarray(inv, dtype=CODE_DTYPE).reshape(-1)
        arr = rows_as_tuples(arr)
    if arr.ndim == 1 and arr.dtype.kind in "biuf" and arr.size:
        return _number_key_codes(arr)
    if arr.dtype == object and arr.ndim == 1:
        fast = _object_key_codes(arr.tolist())
        if fast is not None:
            return fast
    try:
        uniq, inv = np.unique(arr, return_inverse=True)
    except TypeError:
        values = [plain_value(v) for v in arr.tolist()]
        index: dict[Any, int] = {}
        for v in values:
            if v not in index:
                index[v] = len(index)
        refuse_code_count(len(index), "keys")
        keys = sort_keys(list(index))
        pos = {k: i for i, k in enumerate(keys)}
        remap = np.array([pos[k] for k in index], dtype=CODE_DTYPE)
        raw = np.fromiter((index[v] for v in values), dtype=CODE_DTYPE, count=len(values))
        return keys, remap[raw] if len(values) else raw
    refuse_code_count(len(uniq), "keys")
    keys = [plain_value(v) for v in uniq.tolist()]
    return keys, np.asarray(inv, dtype=CODE_DTYPE).reshape(-1)


_KEY_INT_DTYPES = (pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32)


def _ascending_text_codes(s: pl.Series) -> tuple[list[Any], np.ndarray]:
    """Texts of a column without nulls in ascending order (by code point, as Python
    and the frame library sort them) and each row's int32 code: the rows coded
    once by the compiled core from the column's Arrow buffers, then renumbered
    in one pass unless that pass already gave the sorted order."""
    s = plain_series(s)
    coding = _native.factorize_text(s.__arrow_c_stream__(), byte_order=True)
    first = coding.first
    texts = plain_series(s).gather(pl.Series(first, dtype=pl.Int64)).to_list() if first.size else []
    order = sorted(range(len(texts)), key=texts.__getitem__)
    if order == list(range(len(texts))):
        return texts, coding.codes()
    rank = np.empty(len(texts) + 1, dtype=CODE_DTYPE)
    rank[np.asarray(order, dtype=np.int64)] = np.arange(len(texts), dtype=CODE_DTYPE)
    rank[len(texts)] = len(texts)
    return [texts[i] for i in order], coding.codes(rank)


def column_keys(frame: pl.DataFrame, cols: list[str]) -> dict[str, ColumnKeys]:
    """Sorted distinct values, each row's int32 code among them and (where found
    on the way) the rows per value, for the columns of ``cols`` that hold texts or
    integers without nulls (other columns are left out).

    Integers are counted in the native core over their range when it is small
    (one pass when they lie within 256 of the first), else looked up among their
    sorted distinct values. Texts (categorical levels by their text) are coded by
    the native core from the column's buffers.
    """
    out: dict[str, ColumnKeys] = {}
    for c in dict.fromkeys(cols):
        col = plain_series(frame.get_column(c))
        if col.null_count():
            continue
        dt = col.dtype
        if dt == pl.String or isinstance(dt, (pl.Categorical, pl.Enum)):
            texts, codes = _ascending_text_codes(col if dt == pl.String else col.cast(pl.String))
            out[c] = (texts, codes, None)
        elif dt in _KEY_INT_DTYPES:
            values = np.ascontiguousarray(col.cast(pl.Int64).to_numpy(), dtype=np.int64)
            found = _native.factor_ints(values)
            if found is not None:
                keys, codes, counts, _ = found
                out[c] = (keys.tolist(), codes, counts)
            else:
                key_s = col.unique().sort().cast(pl.Int64)
                codes = _native.codes_of_keys(values, np.ascontiguousarray(key_s.to_numpy(), dtype=np.int64))
                out[c] = (key_s.to_list(), codes, None)
    return out


def cross_keys(parts: list[ColumnKeys], n: int) -> DomainCodes | None:
    """The groups of several columns already coded one by one: the codes combined
    in mixed radix (first column most significant, so the tuples keep their
    ascending order) and renumbered over the combinations present. None when the
    combinations are too many to count in a table."""
    sizes = [len(p[0]) for p in parts]
    span = 1
    for g in sizes:
        span *= max(g, 1)
    if span > 4 * n + 1024:
        return None
    codes, cells, counts = _native.cross_codes([p[1] for p in parts], np.array(sizes, dtype=np.int64))
    digits = np.unravel_index(cells, sizes) if cells.size else [np.zeros(0, dtype=np.int64)] * len(sizes)
    keys = [tuple(parts[j][0][int(d)] for j, d in enumerate(row)) for row in zip(*digits)]
    return DomainCodes(keys, codes, counts)


def frame_keys(frame: pl.DataFrame, cols: list[str]) -> DomainCodes:
    """Group the rows of ``frame`` by the columns ``cols`` (in that order) in one pass:
    keys ascending (a tuple of values per key for several columns, nulls first),
    int32 codes 0 .. G-1 per row."""
    return frames_keys(frame, [cols])[0]


def frames_keys(frame: pl.DataFrame, specs: list[list[str]]) -> list[DomainCodes]:
    """:func:`frame_keys` of every list of columns in ``specs``, the text and
    integer columns of them all coded together (a column is coded once)."""
    coded = column_keys(frame, [c for cols in specs for c in cols])
    return [_frame_keys_from(frame, cols, coded) for cols in specs]


def _frame_keys_from(frame: pl.DataFrame, cols: list[str], coded: dict[str, ColumnKeys]) -> DomainCodes:
    if all(c in coded for c in cols):
        parts = [coded[c] for c in cols]
        if len(cols) == 1:
            return DomainCodes(*parts[0])
        crossed = cross_keys(parts, frame.height)
        if crossed is not None:
            return crossed
    names = [f"__orvan__k{j}" for j in range(len(cols))]
    exprs = []
    for c, nm in zip(cols, names):
        # Categorical levels are grouped and ordered by their text, as a NumPy array of them would be.
        dt = frame.schema[c]
        e = name_col(c).cast(pl.String) if isinstance(dt, (pl.Categorical, pl.Enum)) else name_col(c)
        exprs.append(e.alias(nm))
    keyed = frame.select(exprs)
    uniq = keyed.unique().sort(names, nulls_last=False)
    refuse_code_count(uniq.height, "keys")
    codes = (
        keyed.join(uniq.with_row_index("__orvan__code"), on=names, how="left", maintain_order="left", nulls_equal=True)
        .get_column("__orvan__code")
        .cast(pl.Int32)
        .to_numpy()
    )
    keys = uniq.rows() if len(cols) > 1 else uniq.to_series(0).to_list()
    return DomainCodes(keys, codes)
