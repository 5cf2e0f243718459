"""Turning Polars columns into the arrays and dense codes the native core reads."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import polars as pl

from orvan import _native
from orvan.engine.estimation.taylor import category_sort_key as _category_sort_key
from orvan.engine.estimation.taylor import dummies_and_categories


def by_columns(by_col: str | Sequence[str] | None) -> list[str]:
    """The domain columns named by `by_col`: none, one name or a sequence of names."""
    if by_col is None:
        return []
    if isinstance(by_col, str):
        return [by_col]
    cols = list(by_col)
    if not all(isinstance(c, str) for c in cols):
        raise TypeError("by_col must be a column name or a sequence of column names.")
    if len(set(cols)) != len(cols):
        raise ValueError(f"by_col names a column more than once: {cols}.")
    return cols


def refuse_result_names(by_cols: Sequence[str], result_names: Sequence[str]) -> None:
    """Refuse a domain column that has the name of one of the result's own columns."""
    clash = [c for c in by_cols if c in result_names]
    if clash:
        raise ValueError(
            f"Domain column {clash[0]!r} has the name of a result column "
            f"({', '.join(result_names)}); rename it before estimating."
        )


def require_columns(frame: pl.DataFrame, names: Sequence[str | None]) -> None:
    missing = [n for n in names if n is not None and n not in frame.columns]
    if missing:
        raise KeyError(f"Columns not found in frame: {', '.join(missing)}.")


def float_column(frame: pl.DataFrame, name: str, role: str, *, check_nan: bool = True) -> np.ndarray:
    """The column as a float64 NumPy array; a view when it is Float64 without nulls.

    Nulls are refused: they would otherwise turn every estimate into NaN. So
    are NaN values, unless `check_nan` is false: the caller then checks them
    with `refuse_nan` (a kernel's NaN results tell when a scan is needed).
    """
    s = frame.get_column(name)
    if s.null_count():
        raise ValueError(
            f"{role} column '{name}' has {s.null_count()} null value(s); "
            "drop or impute them before estimating."
        )
    if s.dtype != pl.Float64:
        try:
            s = s.cast(pl.Float64)
        except Exception as exc:  # Polars raises several error types for bad casts
            raise ValueError(f"{role} column '{name}' cannot be read as numbers ({s.dtype}).") from exc
    arr = s.to_numpy()
    if check_nan:
        refuse_nan(arr, name, role)
    return arr


def refuse_nan(arr: np.ndarray, name: str, role: str) -> None:
    """Refuse NaN values in a float column read by `float_column`."""
    if np.isnan(arr).any():
        raise ValueError(f"{role} column '{name}' holds NaN values; drop or impute them before estimating.")


def _category_order(values: list[Any]) -> tuple[list[Any], list[int]]:
    """Order distinct raw values as the Taylor engine orders categories.

    Returns the category list and, for each raw value, the index of its category.
    """
    if not values:
        return [], []
    dummies, cats = dummies_and_categories(y=np.array(values, dtype=object))
    return list(cats), [int(i) for i in np.asarray(dummies).argmax(axis=1)]


def _is_integer(dtype: pl.DataType) -> bool:
    return dtype.is_integer()


def _is_categorical(dtype: pl.DataType) -> bool:
    return dtype == pl.Categorical or isinstance(dtype, pl.Enum)


def _codes_from_keys(keys: np.ndarray, level_keys: np.ndarray) -> np.ndarray:
    """Codes of integer `keys` given the integer key of each level (level order = code order).

    A lookup table when the keys span a modest range (one pass over the rows),
    else a sorted search.
    """
    k = level_keys.size
    if keys.size == 0 or k == 0:
        return np.zeros(keys.size, dtype=np.int64)
    lo = int(level_keys.min())
    span = int(level_keys.max()) - lo + 1
    if span <= max(1 << 20, 4 * k):
        lut = np.zeros(span, dtype=np.int64)
        lut[level_keys - lo] = np.arange(k, dtype=np.int64)
        return lut[keys - lo] if lo else lut[keys]
    order = np.argsort(level_keys, kind="stable")
    pos = np.searchsorted(level_keys[order], keys)
    return order[pos].astype(np.int64)


def _dense_cap(n: int) -> int:
    """The widest range of integer labels coded through a table of that size."""
    return max(1 << 20, 4 * n)


def _int_codes(keys: np.ndarray, lo: int, hi: int) -> tuple[np.ndarray, np.ndarray] | None:
    """Dense codes in ascending order of small-range integer keys, or None when the range is too wide."""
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


def group_codes(s: pl.Series, *, ordered: bool = True) -> tuple[np.ndarray, list[Any]]:
    """Dense codes 0..K-1 of a label column (strata, PSUs, domains) and its K labels.

    A null is one label of its own, placed last. With ``ordered`` the labels are
    numbers first (by value), then texts; otherwise their order is unspecified
    (only the grouping matters). Labels keep the column's own type. Integer
    columns of a modest range are coded with a lookup table (one pass over the
    rows); other columns by hashing their distinct values.
    """
    n = s.len()
    has_null = s.null_count() > 0
    dtype = s.dtype
    if s.null_count() == n:  # empty, or only nulls
        return np.zeros(n, dtype=np.int64), [None] if has_null else []
    if _is_integer(dtype) and not has_null:
        # One native pass gives the range and, for labels in 0..cap-1, which occur.
        keys = s.cast(pl.Int64).to_numpy()
        lo, hi, present = _native.int_levels(keys, _dense_cap(n))
        if present is not None:
            uniq = np.flatnonzero(present)
            if uniq.size == hi + 1:
                return keys, uniq.tolist()
            lut = np.cumsum(present, dtype=np.int64) - 1
            return lut[keys], uniq.tolist()
        coded = _int_codes(keys, lo, hi) if hi - lo < 1 << 62 else None
        if coded is not None:
            codes, uniq = coded
            return codes, uniq.tolist()
    elif _is_integer(dtype) or dtype == pl.Boolean:
        ints = s.cast(pl.Int8) if dtype == pl.Boolean else s
        lo, hi = int(ints.min()), int(ints.max())
        keys = (ints.fill_null(lo) if has_null else ints).cast(pl.Int64).to_numpy()
        coded = _int_codes(keys, lo, hi) if hi - lo < 1 << 62 else None
        if coded is not None:
            codes, uniq = coded
            levels: list[Any] = uniq.tolist()
            if dtype == pl.Boolean:
                levels = [bool(v) for v in levels]
            if has_null:
                codes = np.array(codes, dtype=np.int64, copy=codes is keys)
                codes[s.is_null().to_numpy()] = len(levels)
                levels.append(None)
            return codes, levels
    if dtype == pl.String:
        s = s.cast(pl.Categorical)
        dtype = s.dtype
    if _is_categorical(dtype):
        uniq = s.unique().drop_nulls()
        levels = uniq.to_list()
        level_keys = uniq.to_physical().cast(pl.Int64).to_numpy()
        if ordered:
            order = sorted(range(len(levels)), key=lambda i: _category_sort_key(levels[i]))
            levels = [levels[i] for i in order]
            level_keys = level_keys[np.asarray(order, dtype=np.int64)]
        phys = s.to_physical()
        keys = (phys.fill_null(int(level_keys[0])) if has_null else phys).cast(pl.Int64).to_numpy()
        codes = _codes_from_keys(keys, level_keys)
        if has_null:
            codes[s.is_null().to_numpy()] = len(levels)
            levels.append(None)
        return codes, levels
    if dtype.is_float():
        valid = s.drop_nulls()
        values = s.fill_null(valid[0]).cast(pl.Float64).to_numpy() if has_null else s.cast(pl.Float64).to_numpy()
        codes, uniques, _first = _native.factorize_float(np.ascontiguousarray(values))
        codes = np.asarray(codes)
        levels = [float(u) for u in np.asarray(uniques)]
        if has_null:
            codes[s.is_null().to_numpy()] = len(levels)
            levels.append(None)
        return codes, levels
    # Any other type (dates, decimals, wide integers, ...): hash the distinct values.
    uniq_values = s.unique().drop_nulls().to_list()
    if ordered:
        uniq_values.sort(key=_category_sort_key)
    levels = list(uniq_values) + ([None] if has_null else [])
    codes = s.replace_strict(
        old=pl.Series(uniq_values, dtype=s.dtype),
        new=pl.Series(np.arange(len(uniq_values), dtype=np.int64)),
        default=len(uniq_values),
        return_dtype=pl.Int64,
    )
    return codes.to_numpy(), levels


def design_codes(s: pl.Series) -> tuple[np.ndarray, int, list[Any] | None]:
    """Codes of a stratum or PSU column, for grouping only: (codes, K, labels).

    A column of non-negative integers of a modest range serves as its own
    codes (K = largest value + 1, labels None: a code is its own label); codes
    need not all be used. Any other column is coded densely by `group_codes`.
    """
    n = s.len()
    if _is_integer(s.dtype) and n and not s.null_count():
        keys = s.cast(pl.Int64).to_numpy()
        _lo, hi, present = _native.int_levels(keys, _dense_cap(n))
        if present is not None:
            return keys, hi + 1, None
    codes, labels = group_codes(s, ordered=False)
    return codes, len(labels), labels


def label_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any]]:
    """Dense codes of a label column in label order (numbers by value, then texts, null last)."""
    return group_codes(frame.get_column(name), ordered=True)


def pair_codes(first: np.ndarray, second: np.ndarray, n_second: int) -> tuple[np.ndarray, int]:
    """Dense codes of (first, second) code pairs, in the order of the pairs."""
    combined = first.astype(np.int64) * max(n_second, 1) + second
    if combined.size == 0:
        return combined, 0
    top = int(combined.max()) + 1
    if top <= max(1 << 20, 4 * combined.size):
        present = np.zeros(top, dtype=bool)
        present[combined] = True
        uniq = np.flatnonzero(present)
    else:
        uniq = np.unique(combined)
    return _codes_from_keys(combined, uniq), int(uniq.size)


def domain_codes(
    frame: pl.DataFrame, by_cols: Sequence[str]
) -> tuple[np.ndarray | None, list[tuple[Any, ...]]]:
    """Domain codes of one or several domain columns, in label order.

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


def domain_columns(frame: pl.DataFrame, by_cols: Sequence[str], labels: list[tuple[Any, ...]],
                   repeat: int = 1) -> list[pl.Series]:
    """Result columns holding each domain's labels (each repeated `repeat` times), in the frame's types."""
    out = []
    for j, name in enumerate(by_cols):
        values = [lab[j] for lab in labels for _ in range(repeat)]
        out.append(pl.Series(name, values, dtype=frame.schema[name]))
    return out


def category_keys(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, np.ndarray, list[Any], list[Any]]:
    """Raw keys of a proportion's variable and the map from key to category code.

    Returns (keys, cat_map, cats, first_raw): `keys` holds one key 0..len(cat_map)-1
    per row (the column itself when it holds small non-negative integers, no
    copy), `cat_map[key]` the code of the key's category in the Taylor engine's
    category order, `cats` the normalised categories and, per category, a raw
    value of the column's own type for labelling. Categories are ordered once
    over the distinct values; no code is rewritten per row.
    """
    s = frame.get_column(name)
    if s.null_count():
        raise ValueError(
            f"value column '{name}' has {s.null_count()} null value(s); "
            "drop or impute them before estimating."
        )
    if s.dtype in (pl.Float32, pl.Float64) and s.is_nan().any():
        raise ValueError(f"value column '{name}' holds NaN values; drop or impute them before estimating.")
    n = s.len()
    keys: np.ndarray | None = None
    raw: list[Any] = []
    raw_index: np.ndarray | None = None
    if _is_integer(s.dtype) and n:
        # Small non-negative integers are their own keys (one native pass finds which occur).
        ints = s.cast(pl.Int64).to_numpy()
        _lo, hi, present = _native.int_levels(ints, _dense_cap(n))
        if present is not None:
            raw_index = np.flatnonzero(present)
            raw = raw_index.tolist()
            keys = ints
            n_keys = hi + 1
    if keys is None:
        keys, raw = group_codes(s, ordered=False)
        n_keys = len(raw)
    cats, cat_of_raw = _category_order(raw)
    first_raw: list[Any] = [None] * len(cats)
    for value, c in zip(raw, cat_of_raw):
        if first_raw[c] is None:
            first_raw[c] = value
    cat_map = np.zeros(max(n_keys, 0), dtype=np.int64)
    if raw:
        idx = raw_index if raw_index is not None else np.arange(len(raw), dtype=np.int64)
        cat_map[idx] = np.asarray(cat_of_raw, dtype=np.int64)
    return keys, cat_map, cats, first_raw


def category_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any], list[Any]]:
    """Category codes of a proportion's variable, in the Taylor engine's category order.

    Returns the codes, the normalised categories and, per category, a raw value
    of the column's own type for labelling.
    """
    keys, cat_map, cats, first_raw = category_keys(frame, name)
    codes = cat_map[keys] if cats else np.asarray(keys, dtype=np.int64)
    return codes, cats, first_raw
