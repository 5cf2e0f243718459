"""Turning Polars columns into the arrays and dense codes the native core reads.

Shared by the estimation namespace and the Polars plug-in: float columns,
domain codes of one or several columns, and the category keys of a proportion.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.types import CODE_DTYPE
from orvan.engine.estimation.taylor import _category_codes
from orvan.engine.estimation.taylor_request import TaylorDesign, TaylorResult, code_array, run_taylor, taylor_request
from orvan.engine.label_codes import codes_from_keys as _codes_from_keys
from orvan.engine.label_codes import dense_cap as _dense_cap
from orvan.engine.label_codes import group_codes as group_codes  # read from here by the namespaces
from orvan.engine.label_codes import group_labels, int_keys, is_wide_unsigned, text_codes
from orvan.engine.label_codes import is_integer_dtype as _is_integer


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
    """Refuse a request that names columns the frame does not hold (all of them named)."""
    present = set(frame.columns)  # once: a frame's column list is built afresh on every read
    missing = [n for n in dict.fromkeys(names) if n is not None and n not in present]
    if missing:
        raise KeyError(f"Missing columns in data: {missing}")


def null_message(name: str, role: str, count: int) -> str:
    """The refusal of a column's null values."""
    return f"{role} column '{name}' has {count} null value(s); drop or impute them before estimating."


def float_column(frame: pl.DataFrame, name: str, role: str, *, check_nan: bool = True) -> np.ndarray:
    """The column as a float64 NumPy array; a view when it is Float64 without nulls.

    Nulls are refused: they would otherwise turn every estimate into NaN. So
    are NaN values, unless `check_nan` is false: the caller then checks them
    with `refuse_nan` (a kernel's NaN results tell when a scan is needed).
    """
    s = frame.get_column(name)
    if s.null_count():
        raise ValueError(null_message(name, role, s.null_count()))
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


def refuse_infinite(arr: np.ndarray, name: str, role: str) -> None:
    """Refuse infinite values in a float column: they turn every estimate they touch into NaN."""
    if np.isinf(arr).any():
        raise ValueError(f"{role} column '{name}' holds infinite values; drop or impute them before estimating.")


class RequestValues(NamedTuple):
    """The columns of one request as the kernel reads them."""

    w: np.ndarray
    y: np.ndarray | None
    x: np.ndarray | None
    cat: np.ndarray | None
    cat_map: np.ndarray | None
    n_cat: int
    levels: Sequence[Any]  # the categories of a proportion

    def category_codes(self) -> np.ndarray | None:
        """The category code of each row of a proportion (its key mapped), None for other kinds."""
        if self.cat is None or self.cat_map is None:
            return None
        return _mapped_codes(self.cat, self.cat_map, len(self.levels))


def _mapped_codes(keys: np.ndarray, cat_map: np.ndarray, n_cats: int) -> np.ndarray:
    """The category code of each row from its raw key (the keys themselves when
    there is no category), as the core's codes: the key -> category map is
    narrowed (one entry per key), then read at every row's key."""
    return code_array(cat_map, n_cats, "categories")[keys] if n_cats else code_array(keys, 1, "categories")


class ColumnReader:
    """The columns of one request: present, without nulls, and their numbers
    finite, each refusal naming the first column at fault in reading order.

    The one reader of a request's columns, for the namespaces, the plug-in and
    the in-process engine alike. ``check`` refuses missing columns and null
    values (or, with ``drop_nulls``, gives the rows to keep); ``add`` keeps
    each number column read. NaN and infinite values are looked for only when
    an estimate comes out NaN or infinite (such a value in any row read makes
    its domain's estimate so), saving a scan per column, in the order the
    columns are read (weights, values, denominators); a failing read of a
    later column first reports such a value in an earlier one. A reader that
    ``offers_drop_nulls`` (the namespaces) refuses nulls naming every column
    that holds one and the keyword that leaves their rows out.
    """

    def __init__(self, *, offers_drop_nulls: bool = False) -> None:
        self.columns: list[tuple[np.ndarray, str, str]] = []
        self.offers_drop_nulls = offers_drop_nulls

    def check(
        self,
        frame: pl.DataFrame,
        named: Sequence[tuple[str | None, str]],
        *,
        labels: Sequence[str] = (),
        drop_nulls: bool = False,
    ) -> np.ndarray | None:
        """Refuse a missing column of ``named`` ((column, role) pairs in
        reading order, None for a role the request has not) or ``labels``
        (domain columns, whose nulls are a label), then the first null value
        of ``named``. With ``drop_nulls`` the nulls are not refused: returns
        the mask of the rows without a null in ``named`` or ``labels`` (None
        when every row is kept)."""
        cols = [(name, role) for name, role in named if name is not None]
        require_columns(frame, [name for name, _ in cols] + list(labels))
        if not drop_nulls:
            if self.offers_drop_nulls:
                with_nulls = [n for n in dict.fromkeys(n for n, _ in cols) if frame.get_column(n).null_count()]
                if with_nulls:
                    raise ValueError(f"Missing values found in {with_nulls}. Use drop_nulls=True to ignore.")
            for name, role in cols:
                count = frame.get_column(name).null_count()
                if count:
                    raise ValueError(null_message(name, role, count))
            return None
        under_test = list(dict.fromkeys([name for name, _ in cols] + list(labels)))
        if not sum(frame.get_column(c).null_count() for c in under_test):
            return None
        valid = frame.select(pl.all_horizontal([pl.col(c).is_not_null() for c in under_test])).to_series()
        return valid.to_numpy()

    @staticmethod
    def refuse_empty(frame: pl.DataFrame) -> None:
        """Refuse a frame without rows, from which no estimate exists."""
        if frame.height == 0:
            raise ValueError("No rows to estimate from: the data (after dropping missing values) are empty.")

    def add(self, arr: np.ndarray, name: str, role: str) -> np.ndarray:
        """Keep ``arr`` (column ``name`` in ``role``) for the NaN and infinity checks; returns it."""
        self.columns.append((arr, name, role))
        return arr

    def refuse(self) -> None:
        """Refuse the first column read that holds a NaN or an infinite value."""
        for arr, name, role in self.columns:
            if arr.dtype.kind != "f":
                continue
            refuse_nan(arr, name, role)
            refuse_infinite(arr, name, role)

    def refuse_unless_finite(self, *results: np.ndarray) -> None:
        """`refuse` when a number of ``results`` is NaN or infinite."""
        if not all(bool(np.isfinite(r).all()) for r in results):
            self.refuse()

    def read(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """``fn(*args, **kwargs)``; a ValueError of it first reports a NaN or infinity met in the columns read before."""
        try:
            return fn(*args, **kwargs)
        except ValueError:
            self.refuse()
            raise

    def run_taylor(
        self,
        kind: str,
        values: RequestValues,
        design: TaylorDesign,
        *,
        domain: np.ndarray | None,
        n_domains: int,
        deff: bool = False,
        domain_lo: int = 0,
    ) -> TaylorResult:
        """The one kernel call of a Taylor request over the columns read
        (``values``, from `request`; the domain of row i ``domain[i] -
        domain_lo``): a sample that is not estimable or a result that is not
        finite first reports a NaN or infinite value read."""
        req = taylor_request(
            kind,
            values.w,
            design,
            y=values.y,
            x=values.x,
            cat=values.cat,
            cat_map=values.cat_map,
            n_cat=values.n_cat,
            domain=domain,
            n_domains=n_domains,
            domain_lo=domain_lo,
        )
        try:
            result = run_taylor(req, deff=deff)
        except ZeroDivisionError:
            self.refuse()
            raise
        self.refuse_unless_finite(result.est, result.var)
        return result

    def request(
        self,
        frame: pl.DataFrame,
        kind: str,
        value_col: str,
        denominator_col: str | None,
        w: np.ndarray,
        *,
        categories: Callable[[pl.DataFrame, str], tuple[Any, ...]] | None = None,
    ) -> RequestValues:
        """The values (or category keys) and the denominator of a request over
        ``frame``, after its weights ``w`` (already added): a proportion's
        categories come from ``categories(frame, value_col)`` (raw keys, the
        category of each key, the categories, their levels), by default
        `category_keys`."""
        y = x = cat = cat_map = None
        n_cat = 1
        levels: Sequence[Any] = ()
        if kind == "prop":
            # raw keys and a small key -> category map: the kernel maps each row as it reads it
            cat, cat_map, _cats, levels = self.read(categories or category_keys, frame, value_col)
            n_cat = max(len(levels), 1)
        else:
            y = self.add(self.read(float_column, frame, value_col, "value", check_nan=False), value_col, "value")
        if kind == "ratio":
            if denominator_col is None:
                raise TypeError("A ratio needs a denominator column (denominator_col).")
            x = self.read(float_column, frame, denominator_col, "denominator", check_nan=False)
            self.add(x, denominator_col, "denominator")
        return RequestValues(w, y, x, cat, cat_map, n_cat, levels)


def _category_order(values: list[Any]) -> tuple[list[Any], list[int]]:
    """Order distinct raw values as the Taylor engine orders categories.

    Returns the category list and, for each raw value, the index of its category.
    """
    if not values:
        return [], []
    # the code of every value, without a values x categories matrix of dummies
    codes, cats = _category_codes(np.array(values, dtype=object), 1, True)
    return list(cats), codes.tolist()


def design_codes(s: pl.Series) -> tuple[np.ndarray, int, list[Any] | None]:
    """Codes of a stratum or PSU column, for grouping only: (codes, K, labels).

    A column of non-negative integers of a modest range serves as its own
    codes (K = largest value + 1, labels None: a code is its own label); codes
    need not all be used. Any other column is coded densely by `group_codes`.
    """
    n = s.len()
    if _is_integer(s.dtype) and n and not s.null_count() and not is_wide_unsigned(s):
        keys = int_keys(s)
        _lo, hi, present = _native.int_levels(keys, _dense_cap(n))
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
        return combined, 0
    top = int(combined.max()) + 1
    if top <= max(1 << 20, 4 * combined.size):
        present = np.zeros(top, dtype=bool)
        present[combined] = True
        uniq = np.flatnonzero(present)
    else:
        uniq = np.unique(combined)
    return _codes_from_keys(combined, uniq).astype(CODE_DTYPE), int(uniq.size)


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


def domain_columns(
    frame: pl.DataFrame, by_cols: Sequence[str], labels: list[tuple[Any, ...]], repeat: int = 1
) -> list[pl.Series]:
    """Result columns holding each domain's labels (each repeated `repeat` times), in the frame's types."""
    out = []
    for j, name in enumerate(by_cols):
        values = [lab[j] for lab in labels for _ in range(repeat)]
        out.append(pl.Series(name, values, dtype=frame.schema[name]))
    return out


def _categorical_keys(s: pl.Series) -> tuple[np.ndarray, int, list[Any], np.ndarray] | None:
    """Keys of a categorical column without nulls: the ids the frame library
    gives its distinct values, read as int32 (no copy). Returns (keys, number
    of keys, the value of each id that occurs, those ids), or None when the ids
    are not 32-bit or span too wide a range."""
    phys = np.ascontiguousarray(s.to_physical().to_numpy())
    if phys.dtype != np.uint32 or not phys.size:
        return None
    hi = int(phys.max())
    if hi >= min(_dense_cap(phys.size), 1 << 31):
        return None
    ids = phys.view(CODE_DTYPE)
    counts, first = _native.code_counts(ids, hi + 1)
    present = np.flatnonzero(counts)
    raw = s.gather(pl.Series(first[present], dtype=pl.Int64)).to_list()
    return ids, hi + 1, raw, present


def raw_category_keys(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, int, list[Any], np.ndarray | None]:
    """The raw keys of a categorical variable: (key per row, number of keys,
    the distinct values of the column, the key of each of them or None when
    value j has key j).

    Keys are the column itself when it holds small non-negative integers (no
    copy), the frame library's ids of a text column's values, else dense
    codes. Nulls and NaN values are refused. Proportions (``category_keys``)
    and tables order and label the distinct values from here; the coding of
    the rows is done once.
    """
    s = frame.get_column(name)
    if s.null_count():
        raise ValueError(null_message(name, "value", s.null_count()))
    if s.dtype in (pl.Float32, pl.Float64) and s.is_nan().any():
        raise ValueError(f"value column '{name}' holds NaN values; drop or impute them before estimating.")
    n = s.len()
    if _is_integer(s.dtype) and n and not is_wide_unsigned(s):
        # Small non-negative integers are their own keys (one native pass finds
        # which occur); 64-bit ones are narrowed to int32 once, for the kernel.
        ints = int_keys(s)
        if ints.dtype == np.int64:
            _lo, hi, present, narrowed = _native.narrow_levels(ints, _dense_cap(n))
        else:
            _lo, hi, present = _native.int_levels(ints, _dense_cap(n))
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


def category_keys(
    frame: pl.DataFrame, name: str, *, raw_keys: tuple[Any, ...] | None = None
) -> tuple[np.ndarray, np.ndarray, list[Any], list[Any]]:
    """Raw keys of a proportion's variable and the map from key to category code.

    Returns (keys, cat_map, cats, first_raw): `keys` holds one key 0..len(cat_map)-1
    per row (the column itself when it holds small non-negative integers, no
    copy), `cat_map[key]` the code of the key's category in the Taylor engine's
    category order, `cats` the normalised categories and, per category, a raw
    value of the column's own type for labelling. Categories are ordered once
    over the distinct values; no code is rewritten per row. ``raw_keys`` is
    what ``raw_category_keys`` gives for the column, when the caller holds it.
    """
    keys, n_keys, raw, raw_index = raw_keys if raw_keys is not None else raw_category_keys(frame, name)
    cats, cat_of_raw = _category_order(raw)
    first_raw: list[Any] = [None] * len(cats)
    for value, c in zip(raw, cat_of_raw):
        if first_raw[c] is None:
            first_raw[c] = value
    cat_map = np.zeros(max(n_keys, 0), dtype=CODE_DTYPE)
    if raw:
        idx = raw_index if raw_index is not None else np.arange(len(raw), dtype=np.int64)
        cat_map[idx] = np.asarray(cat_of_raw, dtype=CODE_DTYPE)
    return keys, cat_map, cats, first_raw


def category_codes(frame: pl.DataFrame, name: str) -> tuple[np.ndarray, list[Any], list[Any]]:
    """Category codes of a proportion's variable, in the Taylor engine's category order.

    Returns the codes, the normalised categories and, per category, a raw value
    of the column's own type for labelling.
    """
    keys, cat_map, cats, first_raw = category_keys(frame, name)
    return _mapped_codes(keys, cat_map, len(cats)), cats, first_raw
