"""Turning Polars columns into the arrays and dense codes the native core reads."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import polars as pl


def require_columns(frame: pl.DataFrame, names: Sequence[str | None]) -> None:
    missing = [n for n in names if n is not None and n not in frame.columns]
    if missing:
        raise KeyError(f"Columns not found in frame: {', '.join(missing)}.")


def float_column(frame: pl.DataFrame, name: str, role: str) -> np.ndarray:
    """The column as a float64 NumPy array; a view when it is Float64 without nulls.

    Nulls are refused: they would otherwise turn every estimate into NaN.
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
    if np.isnan(arr).any():
        raise ValueError(f"{role} column '{name}' holds NaN values; drop or impute them before estimating.")
    return arr


def _category_order(values: list[Any]) -> tuple[list[Any], list[int]]:
    """Order distinct raw values as the Taylor engine orders categories.

    Returns the category list and, for each raw value, the index of its category.
    """
    from orvan.engine.estimation.taylor import _get_dummies_and_categories

    if not values:
        return [], []
    dummies, cats = _get_dummies_and_categories(y=np.array(values, dtype=object))
    return list(cats), [int(i) for i in np.asarray(dummies).argmax(axis=1)]


def _sort_key(value: Any) -> tuple[int, Any]:
    import re

    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        return (0, float(value))
    text = str(value)
    if re.fullmatch(r"[+-]?(?:\d+(?:\.\d+)?|\.\d+)", text.strip()):
        return (1, float(text))
    return (2, text)


def label_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any]]:
    """Dense codes of a label column (strata, PSUs, domains).

    Labels are ordered numbers first (by value), then texts; a null is one label
    of its own, placed last. Cost grows with the number of distinct labels for
    the ordering and is one hash lookup per row for the codes.
    """
    s = frame.get_column(name)
    uniq = s.unique().drop_nulls().to_list()
    uniq.sort(key=_sort_key)
    has_null = s.null_count() > 0
    levels: list[Any] = list(uniq) + ([None] if has_null else [])
    if not uniq:
        return np.zeros(s.len(), dtype=np.int64), levels
    codes = s.replace_strict(
        old=pl.Series(uniq, dtype=s.dtype),
        new=pl.Series(np.arange(len(uniq), dtype=np.int64)),
        default=len(uniq),
        return_dtype=pl.Int64,
    )
    return codes.to_numpy(), levels


def pair_codes(first: np.ndarray, second: np.ndarray, n_second: int) -> tuple[np.ndarray, int]:
    """Dense codes of (first, second) code pairs, in the order of the pairs."""
    combined = first.astype(np.int64) * max(n_second, 1) + second
    uniq, inverse = np.unique(combined, return_inverse=True)
    return inverse.astype(np.int64), int(uniq.size)


def category_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any], list[Any]]:
    """Category codes of a proportion's variable, in the Taylor engine's category order.

    Returns the codes, the normalised categories and, per category, a raw value
    of the column's own type for labelling.
    """
    s = frame.get_column(name)
    if s.null_count():
        raise ValueError(
            f"value column '{name}' has {s.null_count()} null value(s); "
            "drop or impute them before estimating."
        )
    uniq = s.unique(maintain_order=True)
    if s.dtype in (pl.Float32, pl.Float64) and uniq.is_nan().any():
        raise ValueError(f"value column '{name}' holds NaN values; drop or impute them before estimating.")
    raw = uniq.to_list()
    cats, cat_of_raw = _category_order(raw)
    first_raw: list[Any] = [None] * len(cats)
    for value, c in zip(raw, cat_of_raw):
        if first_raw[c] is None:
            first_raw[c] = value
    codes = s.replace_strict(
        old=uniq,
        new=pl.Series(cat_of_raw, dtype=pl.Int64),
        return_dtype=pl.Int64,
    ).to_numpy()
    return codes, cats, first_raw
