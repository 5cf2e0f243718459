"""Normalisation of a weight vector to a control total, overall or by domain.

Also holds the grouping helpers shared by the other weighting kernels: the
sorted distinct keys of a domain array with each unit's key index, and the
conversion of NumPy scalars to plain values.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.types import ControlsType, DomainScalarMap, Number
from orvan.engine.estimation.taylor_request import code_array
from orvan.utils.checks import to_stringnumber


def _plain(value: Any) -> Any:
    """A NumPy scalar as the matching plain value (a tuple element by element)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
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


def _sort_keys(keys: list[Any]) -> list[Any]:
    """Keys in ascending order; keys that cannot be compared take the fallback order."""
    try:
        return sorted(keys)
    except TypeError:
        return sorted(keys, key=_fallback_sort_key)


def _row_tuples(arr: np.ndarray) -> np.ndarray:
    """One-dimensional object array of the rows of a two-dimensional array, as tuples."""
    rows = arr.tolist()
    return np.fromiter((tuple(r) for r in rows), dtype=object, count=len(rows))


_FAST_DTYPES = (pl.String, pl.Int64, pl.Float64, pl.Boolean)


def _factorize_objects(values: list[Any]) -> tuple[list[Any], np.ndarray] | None:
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
        if ser.dtype not in _FAST_DTYPES or ser.null_count() or (ser.dtype == pl.Float64 and ser.is_nan().any()):
            return None
    frame = pl.DataFrame(series)
    names = frame.columns
    uniq = frame.unique().sort(names)
    keyed = uniq.with_row_index("__orvan__code")
    codes = (
        frame.join(keyed, on=names, how="left", maintain_order="left")
        .get_column("__orvan__code")
        .cast(pl.Int64)
        .to_numpy()
    )
    keys = uniq.rows() if isinstance(first, tuple) else uniq.to_series(0).to_list()
    return keys, np.ascontiguousarray(codes, dtype=np.int64)


class DomainCodes:
    """Domain keys already grouped: the sorted distinct keys and each unit's key index.

    The front end groups its key columns once per call (straight from the
    frame, without a Python object per row) and hands this to every kernel
    call, so that the main weight and every replicate column share one grouping.
    """

    __slots__ = ("keys", "codes", "_counts")

    def __init__(self, keys: list[Any], codes: np.ndarray, counts: np.ndarray | None = None) -> None:
        self.keys = list(keys)
        self.codes = np.ascontiguousarray(codes, dtype=np.int64)
        self._counts: np.ndarray | None = None if counts is None else np.asarray(counts, dtype=np.float64)

    @classmethod
    def narrow(cls, keys: list[Any], codes: np.ndarray, counts: np.ndarray | None = None) -> DomainCodes:
        """Keys already grouped whose codes keep their (narrow) integer type: raking
        copies them once into its int32 table of margins (other kernels take them
        through `code_array`)."""
        out = cls.__new__(cls)
        out.keys = list(keys)
        out.codes = np.ascontiguousarray(codes)
        out._counts = None if counts is None else np.asarray(counts, dtype=np.float64)
        return out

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


_INT_DTYPES = (pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32)


def _columns_codes(
    frame: pl.DataFrame, cols: list[str], *, narrow: bool = False
) -> dict[str, tuple[list[Any], np.ndarray, np.ndarray | None]]:
    """Sorted distinct values, each row's index among them and (where found on the
    way) the rows per value, for the columns of ``cols`` that hold texts or
    integers without nulls (other columns are left out).

    Integers are counted in the native core over their range when it is small,
    else looked up among their sorted distinct values. Texts are coded through an
    Enum of their sorted distinct texts, every text column in one query for the
    distinct texts and one for the codes. With ``narrow`` the codes keep the
    narrowest integer type that holds them (uint8, uint16, int32) instead of int64.
    """
    out: dict[str, tuple[list[Any], np.ndarray, np.ndarray | None]] = {}
    text: list[str] = []
    for c in dict.fromkeys(cols):
        col = frame.get_column(c)
        if col.null_count():
            continue
        dt = col.dtype
        if dt == pl.String or isinstance(dt, (pl.Categorical, pl.Enum)):
            text.append(c)
        elif dt in _INT_DTYPES:
            values = np.ascontiguousarray(col.cast(pl.Int64).to_numpy(), dtype=np.int64)
            if narrow:
                small = _native.factor_ints_narrow(values)
                if small is not None:
                    out[c] = (small[0].tolist(), small[1], small[2])
                    continue
            found = _native.factor_ints(values)
            if found is not None:
                keys, codes, counts, _ = found
                out[c] = (keys.tolist(), codes, counts)
            else:
                key_s = col.unique().sort().cast(pl.Int64)
                codes = _native.codes_of_keys(values, np.ascontiguousarray(key_s.to_numpy(), dtype=np.int64))
                out[c] = (key_s.to_list(), codes, None)
    if not text:
        return out
    as_text = [pl.col(c).cast(pl.String) for c in text]
    uniq = frame.select([e.unique().sort().implode() for e in as_text])
    text_keys = {c: uniq.get_column(c)[0] for c in text}
    coded = frame.select([e.cast(pl.Enum(text_keys[c])).to_physical() for c, e in zip(text, as_text)])
    for c in text:
        phys = coded.get_column(c).to_numpy()
        if narrow and phys.dtype in (np.uint8, np.uint16):
            out[c] = (text_keys[c].to_list(), np.ascontiguousarray(phys), None)
            continue
        out[c] = (text_keys[c].to_list(), np.ascontiguousarray(phys, dtype=np.int64), None)
    return out


def _cross_codes(parts: list[tuple[list[Any], np.ndarray, np.ndarray | None]], n: int) -> DomainCodes | None:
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
    codes, cells, counts = _native.cross_codes(
        [np.ascontiguousarray(p[1], dtype=np.int64) for p in parts], np.array(sizes, dtype=np.int64)
    )
    digits = np.unravel_index(cells, sizes) if cells.size else [np.zeros(0, dtype=np.int64)] * len(sizes)
    keys = [tuple(parts[j][0][int(d)] for j, d in enumerate(row)) for row in zip(*digits)]
    return DomainCodes(keys, codes, counts)


def _frame_codes(frame: pl.DataFrame, cols: list[str]) -> DomainCodes:
    """Group the rows of ``frame`` by the columns ``cols`` (in that order) in one pass:
    keys ascending (a tuple of values per key for several columns, nulls first),
    codes 0 .. G-1 per row."""
    return _frames_codes(frame, [cols])[0]


def _frames_codes(frame: pl.DataFrame, specs: list[list[str]], *, narrow: bool = False) -> list[DomainCodes]:
    """:func:`_frame_codes` of every list of columns in ``specs``, the text and
    integer columns of them all coded together; with ``narrow`` the codes of a
    one-column spec keep their narrow integer type (`DomainCodes.narrow`)."""
    coded = _columns_codes(frame, [c for cols in specs for c in cols], narrow=narrow)
    out = []
    for cols in specs:
        if narrow and len(cols) == 1 and cols[0] in coded and coded[cols[0]][1].dtype != np.int64:
            out.append(DomainCodes.narrow(*coded[cols[0]]))
        else:
            out.append(_frame_codes_from(frame, cols, coded))
    return out


def _frame_codes_from(
    frame: pl.DataFrame, cols: list[str], coded: dict[str, tuple[list[Any], np.ndarray, np.ndarray | None]]
) -> DomainCodes:
    if all(c in coded for c in cols):
        parts = [coded[c] for c in cols]
        if len(cols) == 1:
            return DomainCodes(*parts[0])
        crossed = _cross_codes(parts, frame.height)
        if crossed is not None:
            return crossed
    names = [f"__orvan__k{j}" for j in range(len(cols))]
    exprs = []
    for c, nm in zip(cols, names):
        # Categorical levels are grouped and ordered by their text, as a NumPy array of them would be.
        dt = frame.schema[c]
        e = pl.col(c).cast(pl.String) if isinstance(dt, (pl.Categorical, pl.Enum)) else pl.col(c)
        exprs.append(e.alias(nm))
    keyed = frame.select(exprs)
    uniq = keyed.unique().sort(names, nulls_last=False)
    codes = (
        keyed.join(uniq.with_row_index("__orvan__code"), on=names, how="left", maintain_order="left", nulls_equal=True)
        .get_column("__orvan__code")
        .cast(pl.Int64)
        .to_numpy()
    )
    keys = uniq.rows() if len(cols) > 1 else uniq.to_series(0).to_list()
    return DomainCodes(keys, codes)


def _factorize_keys(by_arr: Any) -> tuple[list[Any], np.ndarray]:
    """Sorted distinct keys of a domain array and each unit's key index (int64).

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
        if arr.dtype != object:
            uniq, inv = np.unique(arr, axis=0, return_inverse=True)
            keys = [tuple(_plain(v) for v in row) for row in uniq]
            return keys, np.asarray(inv, dtype=np.int64).reshape(-1)
        arr = _row_tuples(arr)
    if arr.dtype == object and arr.ndim == 1:
        fast = _factorize_objects(arr.tolist())
        if fast is not None:
            return fast
    try:
        uniq, inv = np.unique(arr, return_inverse=True)
    except TypeError:
        values = [_plain(v) for v in arr.tolist()]
        index: dict[Any, int] = {}
        for v in values:
            if v not in index:
                index[v] = len(index)
        keys = _sort_keys(list(index))
        pos = {k: i for i, k in enumerate(keys)}
        remap = np.array([pos[k] for k in index], dtype=np.int64)
        raw = np.fromiter((index[v] for v in values), dtype=np.int64, count=len(values))
        return keys, remap[raw] if len(values) else raw
    keys = [_plain(v) for v in uniq.tolist()]
    return keys, np.asarray(inv, dtype=np.int64).reshape(-1)


def _group_totals(w: np.ndarray, codes: np.ndarray, n_groups: int) -> np.ndarray:
    """Sum of ``w`` (n or n x C) per group code; length n_groups (or n_groups x C)."""
    if len(codes) != w.shape[0]:
        raise ValueError(f"Weights and domain array differ in length ({w.shape[0]} and {len(codes)}).")
    out = _native.group_sum(
        np.ascontiguousarray(w, dtype=np.float64), code_array(codes, int(n_groups), "domains"), int(n_groups)
    )
    return out[:, 0] if w.ndim == 1 else out


def _safe_factors(targets: np.ndarray, totals: np.ndarray) -> np.ndarray:
    """targets / totals; a zero total gives 1 when its target is 0 and 0 otherwise."""
    with np.errstate(divide="ignore", invalid="ignore"):
        factors: np.ndarray = targets / totals
    zero = totals == 0
    if np.any(zero):
        factors = np.where(zero, np.where(targets == 0, 1.0, 0.0), factors)
    return factors


def _normalize(
    *,
    wgt: np.ndarray,
    control: DomainScalarMap | Number | None = None,
    by_arr: np.ndarray | None = None,
) -> tuple[np.ndarray, Any, Any]:
    """Scale ``wgt`` so that it totals ``control`` (the unit count by default).

    Without ``by_arr`` returns (weights, factor, target); with it, every domain is
    scaled to its own target and the factor and target come back as mappings
    from domain key to float, in ascending key order.
    """
    w = np.asarray(wgt, dtype=np.float64)
    if by_arr is None:
        total = float(w.sum())
        target = float(len(w)) if control is None else float(control)  # type: ignore[arg-type]
        if total == 0:
            factor = 1.0 if target == 0 else 0.0
        else:
            factor = target / total
        return w * factor, factor, target

    keys, codes = _factorize_keys(by_arr)
    n_groups = len(keys)
    totals = _group_totals(w, codes, n_groups)
    if control is None:
        if isinstance(by_arr, DomainCodes):
            targets = by_arr.counts
        else:
            targets = np.bincount(codes, minlength=n_groups).astype(np.float64)
    elif isinstance(control, dict):
        targets = np.empty(n_groups, dtype=np.float64)
        for j, key in enumerate(keys):
            if key not in control:
                raise KeyError(f"Control mapping is missing key for domain: {key}")
            targets[j] = float(control[key])
    else:
        targets = np.full(n_groups, float(control), dtype=np.float64)
    factors = _safe_factors(targets, totals)
    new_w = _native.scale_by_group(
        np.ascontiguousarray(w), code_array(codes, n_groups, "domains"), np.ascontiguousarray(factors)
    )
    factor_map = {key: float(factors[j]) for j, key in enumerate(keys)}
    target_map = {key: float(targets[j]) for j, key in enumerate(keys)}
    return new_w, factor_map, target_map


def _domain_targets(keys: list[Any], counts: Any, control: Any) -> np.ndarray:
    """One target per domain key: the unit count (control none), the control's
    entry (a dict, every key required) or the one number for every domain."""
    n_groups = len(keys)
    if control is None:
        return np.asarray(counts(), dtype=np.float64)
    if isinstance(control, dict):
        targets = np.empty(n_groups, dtype=np.float64)
        for j, key in enumerate(keys):
            if key not in control:
                raise KeyError(f"Control mapping is missing key for domain: {key}")
            targets[j] = float(control[key])
        return targets
    return np.full(n_groups, float(control), dtype=np.float64)


def _scale_columns(
    wgts: list[np.ndarray], keys: list[Any], codes: np.ndarray, targets: np.ndarray, *, shares: bool = False
) -> list[np.ndarray]:
    """Every column scaled so that each domain reaches its target (one row of targets
    for all columns, or with ``shares`` one row of shares of each column's own
    total), in one native call: one pass for the sums and one for the scaling per column."""
    cols = [np.ascontiguousarray(w, dtype=np.float64) for w in wgts]
    for w in cols:
        if w.shape[0] != len(codes):
            raise ValueError(f"Weights and domain array differ in length ({w.shape[0]} and {len(codes)}).")
    t = np.asarray(targets, dtype=np.float64).reshape(1, -1)
    tmat = t if shares else np.repeat(t, len(cols), axis=0)
    out, _ = _native.normalize_columns(
        cols, code_array(codes, len(keys), "domains"), len(keys), np.ascontiguousarray(tmat), shares
    )
    return list(out)


def _normalize_many(
    wgts: list[np.ndarray], control: DomainScalarMap | Number | None = None, by_arr: Any = None
) -> list[np.ndarray]:
    """:func:`_normalize`'s new weights for several weight columns at once (the
    weight and its replicates), each to the same targets, the domains grouped once."""
    if by_arr is None:
        # The factor of each column from its own total (as _normalize finds it), the
        # columns then scaled together in the native core.
        cols = [np.ascontiguousarray(w, dtype=np.float64) for w in wgts]
        factors = np.empty(len(cols), dtype=np.float64)
        for c, w in enumerate(cols):
            total = float(w.sum())
            target = float(len(w)) if control is None else float(control)  # type: ignore[arg-type]
            factors[c] = (1.0 if target == 0 else 0.0) if total == 0 else target / total
        return list(_native.scale_columns(cols, factors))
    keys, codes = _factorize_keys(by_arr)
    if isinstance(by_arr, DomainCodes):
        counts = lambda: by_arr.counts  # noqa: E731
    else:
        counts = lambda: np.bincount(codes, minlength=len(keys))  # noqa: E731
    targets = _domain_targets(keys, counts, control)
    return _scale_columns(wgts, keys, codes, targets)


def _normalize_controls_like(x: ControlsType | None) -> ControlsType | None:
    """Controls or factors per margin in canonical form: levels through
    ``to_stringnumber``, values as floats; empty margins dropped, none when none is left."""
    if x is None:
        return None
    out: dict[str, dict[Any, float]] = {}
    for margin, inner in x.items():
        if not isinstance(inner, Mapping):
            raise TypeError(f"Control mapping for '{margin}' must be a dictionary of (value: control_target).")
        canon: dict[Any, float] = {}
        for level, value in inner.items():
            if isinstance(value, Mapping):
                raise TypeError(f"Invalid nested mapping for margin '{margin}'. Control/factor values must be numeric.")
            canon[to_stringnumber(token=level)] = float(value)
        if canon:
            out[margin] = canon
    return out or None
