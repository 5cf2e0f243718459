"""Normalisers for column specifications, per-stratum mappings and table units."""

from __future__ import annotations

import logging
from collections import deque
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from orvan.core.enumerations import TableUnits
from orvan.core.types import DF, Category
from orvan.errors import MethodError
from orvan.errors.dimension_errors import _sorted_distinct

log = logging.getLogger(__name__)

_BYTES = (bytes, bytearray)


def _normalize_name_seq(names: str | Sequence[str] | None, *, param: str, where: str) -> list[str] | None:
    """A name or a flat sequence of names as a list (none and empty names skipped)."""
    if names is None:
        return None
    if isinstance(names, str):
        return [names]
    if isinstance(names, Sequence) and not isinstance(names, _BYTES):
        out: list[str] = []
        for i, item in enumerate(names):
            if item is None or (isinstance(item, str) and item == ""):
                continue
            if not isinstance(item, str):
                raise MethodError.invalid_type(
                    where=where,
                    param=f"{param}[{i}]",
                    got=item,
                    expected="str",
                    hint=f"Item at index {i} must be a string column name.",
                )
            out.append(item)
        return out
    raise MethodError.invalid_type(
        where=where,
        param=param,
        got=names,
        expected="str | Sequence[str] | None",
        hint="Pass a column name or a list/tuple of names.",
    )


def _colspec_to_list(spec: str | Sequence[Any] | None) -> list[str]:
    """Flatten a column specification (names nested to any depth) into a list."""
    if spec is None:
        return []
    if isinstance(spec, str):
        return [spec]
    if not isinstance(spec, Sequence) or isinstance(spec, _BYTES):
        raise TypeError(f"Column spec must be str or Sequence[str], got {type(spec).__name__}")
    queue: deque[Any] = deque(spec)
    out: list[str] = []
    while queue:
        item = queue.popleft()
        if item is None or (isinstance(item, str) and item == ""):
            continue
        if isinstance(item, str):
            out.append(item)
        elif isinstance(item, Sequence) and not isinstance(item, _BYTES):
            queue.extendleft(reversed(item))
        else:
            raise TypeError(f"Column names must be strings; got {type(item).__name__}")
    return out


def _normalize_columns_arg(data: DF, columns: str | Sequence[str] | None) -> list:
    """Resolve a column selection; none or "*" selects every column."""
    if columns is None or (isinstance(columns, str) and columns == "*"):
        return list(data.columns)
    if isinstance(columns, str):
        return [columns]
    if isinstance(columns, Sequence) and not isinstance(columns, _BYTES):
        return list(columns)
    raise TypeError(f"columns must be str | Sequence[str] | None, got {type(columns).__name__}")


def _get_keys_from_maps(**kwargs: Mapping) -> list[Category]:
    """Check that every mapping argument has the same key set; return its keys."""
    maps = [(name, val) for name, val in kwargs.items() if isinstance(val, Mapping)]
    if not maps:
        raise ValueError("No dict-like arguments were provided.")
    ref_name, ref = maps[0]
    if len(ref) == 0:
        raise ValueError(f"Argument '{ref_name}' is an empty mapping.")
    ref_keys = list(ref.keys())
    ref_set = set(ref_keys)
    for name, m in maps[1:]:
        keys = set(m.keys())
        if keys != ref_set:
            parts = []
            missing = _sorted_distinct(ref_set - keys)
            extra = _sorted_distinct(keys - ref_set)
            if missing:
                parts.append(f"missing: {missing}")
            if extra:
                parts.append(f"extra: {extra}")
            raise ValueError(f"Keys of '{name}' do not match '{ref_name}'. " + "; ".join(parts))
    return ref_keys


def _to_map(keys: Sequence[Category], val: Any) -> dict[Category, Any]:
    """A copy of a mapping ``val``, or ``val`` broadcast over ``keys``."""
    if isinstance(val, Mapping):
        return dict(val.items())
    return {k: val for k in keys}


def _scale_weights_for_units(
    w: np.ndarray,
    *,
    units: TableUnits,
    count_total: float | int | None,
) -> np.ndarray:
    """Scale weights for the display units of a table (or to ``count_total``)."""
    if units is TableUnits.COUNT and count_total is None:
        return w
    with np.errstate(over="ignore"):  # a total beyond the doubles' range is infinite
        total = float(w.sum())
    if total == 0:
        return w
    if count_total is not None:
        return w * (float(count_total) / total)
    if units is TableUnits.PROPORTION:
        return w / total
    if units is TableUnits.PERCENT:
        return w * (100.0 / total)
    if units is TableUnits.COUNT:
        return w
    raise ValueError("Unsupported unit type: " + str(units))
