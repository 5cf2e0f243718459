"""Reading the columns of a request into the arrays the native core reads.

Shared by the estimation namespace and the Polars plug-in: float columns,
their refusals of nulls, NaN and infinities, and the one reader of a
request's columns. Domain codes and a proportion's category keys come from
the one label coding (``orvan.engine.label_codes``).
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, NamedTuple

import numpy as np
import polars as pl

from orvan import _native
from orvan.engine.estimation.scaled_sums import beyond_range_message, estimate_name, variances_lost
from orvan.engine.estimation.taylor_request import TaylorDesign, TaylorResult, run_taylor, taylor_request
from orvan.engine.estimation.undefined import undefined_text
from orvan.engine.label_codes import _mapped_codes, category_keys, missing_label_message, missing_labels, null_message
from orvan.errors import DimensionError
from orvan.utils._columns import name_col, other_case_names, text_not_numbers
from orvan.utils.warn import warn_user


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


def warn_missing_domains(frame: pl.DataFrame, by_cols: Sequence[str]) -> None:
    """Warn that the missing labels (null or NaN) of domain columns form domains
    of their own: the plug-in groups a frame's rows as they stand, where the
    estimation namespace refuses such rows or, with ``drop_nulls``, leaves them out."""
    found = missing_labels(frame, by_cols) if by_cols else []
    if found:
        warn_user(
            missing_label_message(
                "Domain",
                found,
                "their rows form a domain of their own (labelled null or NaN); drop or fill them "
                "for estimates of the other domains alone.",
            ),
            UserWarning,
        )


# Where the plug-in's requests hand the rows of their estimates beyond the
# range of numbers, instead of warning of them (None: they warn): a namespace
# that calls them gathers the rows and warns itself, naming its own columns.
_BEYOND_RANGE_ROWS: ContextVar[list[np.ndarray] | None] = ContextVar("beyond_range_rows", default=None)


@contextmanager
def estimates_beyond_range_gathered() -> Iterator[list[np.ndarray]]:
    """Within the block, the plug-in's requests (on this thread) hand the rows
    of their estimates beyond the range of numbers (one mask per request)
    to the list this yields instead of warning of them."""
    rows: list[np.ndarray] = []
    token = _BEYOND_RANGE_ROWS.set(rows)
    try:
        yield rows
    finally:
        _BEYOND_RANGE_ROWS.reset(token)


def _beyond_range_names(
    kind: str, y: str, x: str | None, result: pl.DataFrame, out: np.ndarray, by_cols: Sequence[str]
) -> list[str]:
    """The names of the estimates of the plug-in's ``result`` flagged in ``out``,
    each with its domain and level."""
    return [
        estimate_name(
            kind,
            y,
            x=x,
            by=list(by_cols) or None,
            level=tuple(r[c] for c in by_cols) if by_cols else None,
            y_level=r.get("level"),
        )
        for r in result.filter(pl.Series(out)).to_dicts()
    ]


def warn_estimates_beyond_range(
    kind: str, y: str, x: str | None, result: pl.DataFrame, out: np.ndarray, by_cols: Sequence[str]
) -> None:
    """Warn of the estimates of the plug-in's ``result`` (its rows flagged in
    ``out``) that lie beyond the range of numbers, each named with its domain
    and level (none flagged: nothing; see `estimates_beyond_range_gathered`)."""
    if not out.any():
        return
    gathered = _BEYOND_RANGE_ROWS.get()
    if gathered is not None:
        gathered.append(out)
        return
    warn_user(beyond_range_message(_beyond_range_names(kind, y, x, result, out, by_cols)))


def warn_undefined_estimates(
    kind: str, y: str, x: str | None, result: pl.DataFrame, out: np.ndarray | None, by_cols: Sequence[str]
) -> None:
    """Warn of the estimates of the plug-in's ``result`` (its rows flagged in
    ``out``, None: none) that divide by a total of 0, each named with its
    domain and level: their standard errors are NaN."""
    if out is None or not out.any():
        return
    names = _beyond_range_names(kind, y, x, result, out, by_cols)
    title, detail = undefined_text(names, x if kind == "ratio" and x else "weights")
    warn_user(f"{title}: {detail}")


def warn_variances_beyond_range(kind: str, y: str, x: str | None, result: pl.DataFrame, by_cols: Sequence[str]) -> None:
    """Warn of the estimates of the plug-in's ``result`` whose variance (its
    "var" column) lies beyond the range of numbers (see
    ``scaled_sums.variances_lost``), each named as the estimates beyond it
    are. A namespace that gathers the rows of its estimates beyond the range
    shows no such column and is not told."""
    if _BEYOND_RANGE_ROWS.get() is not None:
        return
    out = variances_lost(result.get_column("var").to_numpy(), result.get_column("se").to_numpy())
    if out.any():
        warn_user(beyond_range_message(_beyond_range_names(kind, y, x, result, out, by_cols), variances=True))


def require_columns(frame: pl.DataFrame, names: Sequence[str | None]) -> None:
    """Refuse a request that names columns the frame does not hold (all of them named)."""
    present = set(frame.columns)  # once: a frame's column list is built afresh on every read
    missing = [n for n in dict.fromkeys(names) if n is not None and n not in present]
    if missing:
        raise KeyError(f"Missing columns in data: {missing}{other_case_names(missing, present)}")


def float_column(
    frame: pl.DataFrame, name: str, role: str, *, check_nan: bool = True, nulls: bool = False
) -> np.ndarray:
    """The column as a float64 NumPy array; a view when it is Float64 without nulls.

    Nulls are refused: they would otherwise turn every estimate into NaN. So
    are NaN values, unless `check_nan` is false: the caller then checks them
    with `refuse_nan` (a kernel's NaN results tell when a scan is needed).
    With ``nulls`` the caller leaves the rows of the nulls out itself: they
    read 0 (filled in one step, cheaper than NumPy's NaN for each null).
    """
    s = frame.get_column(name)
    if s.null_count() and not nulls:
        raise ValueError(null_message(name, role, s.null_count()))
    if s.dtype != pl.Float64:
        try:
            s = s.cast(pl.Float64)
        except Exception as exc:  # Polars raises several error types for bad casts
            raise ValueError(
                f"{role} column '{name}' cannot be read as numbers ({s.dtype}).{text_not_numbers(s)}"
            ) from exc
    if nulls and s.null_count():
        if s.dtype == pl.Float64:
            held = _native.float_values(s.__arrow_c_stream__())
            if held is not None:
                # the values where they lie, the nulls' slots as the column holds them
                if check_nan:
                    refuse_nan(held[s.is_not_null().to_numpy()], name, role)
                return np.asarray(held)
        s = s.rename("value").fill_null(0.0)  # a plain name: the step reads it as an expression
    arr = s.to_numpy()
    if check_nan:
        refuse_nan(arr, name, role)
    return arr


def rows_with_values(frame: pl.DataFrame, cols: Sequence[str], nan_cols: Sequence[str] = ()) -> np.ndarray:
    """The rows of ``frame`` where every column of ``cols`` holds a value (no
    null, and no NaN in those of ``nan_cols``), as a new bool array: one pass
    of the core over the validity of the columns that miss a value, read
    where they lie (Polars' expressions for a layout the core does not read)."""
    nan = set(nan_cols)
    read = [c for c in dict.fromkeys(cols) if c in nan or frame.get_column(c).null_count()]
    if not read:
        return np.ones(frame.height, dtype=bool)
    kept: np.ndarray | None = None
    try:
        streams = [frame.get_column(c).__arrow_c_stream__() for c in read]
    except (pl.exceptions.PolarsError, TypeError, ValueError):  # a column the frame library does not export
        streams = None
    if streams is not None:
        kept = _native.kept_rows(streams, [c in nan for c in read], frame.height)
    if kept is None:
        exprs = [name_col(c).is_not_null() for c in read] + [name_col(c).is_not_nan() for c in read if c in nan]
        kept = frame.select(pl.all_horizontal(exprs).fill_null(False)).to_series().to_numpy()
    return kept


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
        self.columns: list[tuple[np.ndarray, str, str, np.ndarray | None]] = []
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
        (domain columns), then the first null value of ``named``, then the
        missing labels (null or NaN) of ``labels``, naming each column and its
        count of rows. With ``drop_nulls`` neither is refused: returns the
        mask of the rows without a null in ``named`` nor a null or NaN in
        ``labels`` (None when every row is kept)."""
        cols = [(name, role) for name, role in named if name is not None]
        require_columns(frame, [name for name, _ in cols] + list(labels))
        missing = missing_labels(frame, labels) if labels else []
        if not drop_nulls:
            if self.offers_drop_nulls:
                with_nulls = [n for n in dict.fromkeys(n for n, _ in cols) if frame.get_column(n).null_count()]
                if with_nulls:
                    counts = ", ".join(f"'{n}' {frame.get_column(n).null_count()}" for n in with_nulls)
                    raise ValueError(
                        f"Missing values found in {with_nulls}. Use drop_nulls=True to ignore. Rows missing: {counts}."
                    )
            for name, role in cols:
                count = frame.get_column(name).null_count()
                if count:
                    raise ValueError(null_message(name, role, count))
            if missing:
                raise ValueError(
                    missing_label_message(
                        "Domain", missing, "pass drop_nulls=True to leave those rows out, or fill them."
                    )
                )
            return None
        under_test = list(dict.fromkeys([name for name, _ in cols] + list(labels)))
        if not missing and not sum(frame.get_column(c).null_count() for c in under_test):
            return None
        return rows_with_values(frame, under_test, [c for c, _ in missing if frame.schema[c].is_float()])

    @staticmethod
    def refuse_empty(frame: pl.DataFrame) -> None:
        """Refuse a frame without rows, from which no estimate exists."""
        if frame.height == 0:
            raise ValueError("No rows to estimate from: the data (after dropping missing values) are empty.")

    def add(self, arr: np.ndarray, name: str, role: str, kept: np.ndarray | None = None) -> np.ndarray:
        """Keep ``arr`` (column ``name`` in ``role``) for the NaN and infinity
        checks; returns it. ``kept``: where ``arr`` holds every row, the rows
        the request reads (the others are not checked)."""
        self.columns.append((arr, name, role, kept))
        return arr

    def refuse(self) -> None:
        """Refuse the first column read that holds a NaN or an infinite value."""
        for arr, name, role, kept in self.columns:
            if arr.dtype.kind != "f":
                continue
            if kept is not None:
                arr = arr[kept]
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
        kept: np.ndarray | None = None,
        kept_df: int | None = None,
        floats_per_row: bool = False,
        codes_per_row: bool = False,
    ) -> TaylorResult:
        """The one kernel call of a Taylor request over the columns read
        (``values``, from `request`; the domain of row i ``domain[i] -
        domain_lo``): a sample that is not estimable or a result that is not
        finite first reports a NaN or infinite value read. With ``kept`` (one
        bool per row of ``design``) the columns hold the rows kept, and the
        rows left out stay in the design outside every domain (see
        ``taylor_request``; ``kept_df`` their degrees of freedom, when counted;
        ``floats_per_row``, ``codes_per_row``: the weights and values, the
        codes, hold every row, see there)."""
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
            kept=kept,
            kept_df=kept_df,
            floats_per_row=floats_per_row,
            codes_per_row=codes_per_row,
        )
        try:
            result = run_taylor(req, deff=deff)
        except DimensionError as exc:
            if exc.code == "ZERO_WEIGHT":  # a NaN or infinity read is named first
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
        kept: np.ndarray | None = None,
    ) -> RequestValues:
        """The values (or category keys) and the denominator of a request over
        ``frame``, after its weights ``w`` (already added): the categories of a
        proportion ("prop") or of a category's weighted count ("count") come
        from ``categories(frame, value_col)`` (raw keys, the category of each
        key, the categories, their levels), by default `category_keys`. With
        ``kept`` (one bool per row of ``frame``), values and denominators are
        read over every row, nulls included, for the kernel to read at the
        rows kept alone (categories are read over ``frame`` as it stands)."""
        y = x = cat = cat_map = None
        n_cat = 1
        levels: Sequence[Any] = ()
        if kind in ("prop", "count"):
            # raw keys and a small key -> category map: the kernel maps each row as it reads it
            cat, cat_map, _cats, levels = self.read(categories or category_keys, frame, value_col)
            n_cat = max(len(levels), 1)
        else:
            y = self.read(float_column, frame, value_col, "value", check_nan=False, nulls=kept is not None)
            self.add(y, value_col, "value", kept)
        if kind == "ratio":
            if denominator_col is None:
                raise TypeError("A ratio needs a denominator column (denominator_col).")
            x = self.read(float_column, frame, denominator_col, "denominator", check_nan=False, nulls=kept is not None)
            self.add(x, denominator_col, "denominator", kept)
        return RequestValues(w, y, x, cat, cat_map, n_cat, levels)


def domain_columns(
    frame: pl.DataFrame, by_cols: Sequence[str], labels: list[tuple[Any, ...]], repeat: int = 1
) -> list[pl.Series]:
    """Result columns holding each domain's labels (each repeated `repeat` times), in the frame's types."""
    out = []
    for j, name in enumerate(by_cols):
        values = [lab[j] for lab in labels for _ in range(repeat)]
        out.append(pl.Series(name, values, dtype=frame.schema[name]))
    return out
