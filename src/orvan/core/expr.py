from __future__ import annotations

import logging
import math
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import polars as pl

from orvan.utils._columns import name_col

if TYPE_CHECKING:
    from polars._typing import ClosedInterval

log = logging.getLogger(__name__)

_PROBES = ("to_polars", "to_pl", "as_pl", "expr", "_e")


def to_polars_expr(x: Any) -> pl.Expr:
    """Convert a host object, a raw Polars expression or a wrapped ``Expr``
    into a canonical Polars expression."""
    if isinstance(x, pl.Expr):
        return x
    if isinstance(x, Expr):
        return x._e
    for attr in _PROBES:
        if hasattr(x, attr):
            value = getattr(x, attr)
            if callable(value):
                value = value()
            if isinstance(value, pl.Expr):
                return value
    if type(x).__name__ == "_Then":
        raise TypeError(
            "Incomplete conditional expression: call .otherwise(...) to finalize your when(...).then(...) expression."
        )
    raise TypeError(f"Unsupported expression type: {type(x).__name__!r}")


def _compile_to_polars(e: Any) -> pl.Expr:
    """Safely compile/extract Expr wrapper into pl.Expr."""
    if isinstance(e, Expr):
        return e._e
    if isinstance(e, pl.Expr):
        return e
    raise TypeError(f"Unsupported expression type: {type(e)!r}")


def _box(x: Any) -> pl.Expr:
    """Converts scalars or wrapped Expr into a pl.Expr."""
    if isinstance(x, (Expr, pl.Expr)):
        return _compile_to_polars(x)
    return pl.lit(x)


@dataclass(frozen=True)
class Expr:
    _e: pl.Expr

    def __neg__(self) -> Expr:
        return self.__mul__(-1)

    def __invert__(self) -> Expr:
        """Boolean NOT operation (~Expr)"""
        return Expr(~self._e)

    def __abs__(self) -> Expr:
        """Absolute value (abs(Expr))"""
        return Expr(self._e.abs())

    def __add__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e + _box(o))

    def __sub__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e - _box(o))

    def __mul__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e * _box(o))

    def __truediv__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e / _box(o))

    def __pow__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e ** _box(o))

    def __radd__(self, o: Any) -> Expr:
        return Expr(_box(o) + self._e)

    def __rsub__(self, o: Any) -> Expr:
        return Expr(_box(o) - self._e)

    def __rmul__(self, o: Any) -> Expr:
        return Expr(_box(o) * self._e)

    def __rtruediv__(self, o: Any) -> Expr:
        return Expr(_box(o) / self._e)

    def __rpow__(self, o: Any) -> Expr:
        return Expr(_box(o) ** self._e)

    def __lt__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e < _box(o))

    def __le__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e <= _box(o))

    def __gt__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e > _box(o))

    def __ge__(self, o: Any) -> Expr:
        e = self._e
        return Expr(e >= _box(o))

    def __eq__(self, o: Any) -> Expr:  # type: ignore[override]
        e = self._e
        return Expr(e == _box(o))

    def __ne__(self, o: Any) -> Expr:  # type: ignore[override]
        e = self._e
        return Expr(e != _box(o))

    def __and__(self, o: Any) -> Expr:
        """Element-wise logical AND"""
        e = self._e
        return Expr(e & to_polars_expr(o))

    def __or__(self, o: Any) -> Expr:
        """Element-wise logical OR"""
        e = self._e
        return Expr(e | to_polars_expr(o))

    def alias(self, name: str) -> Expr:
        return Expr(self._e.alias(name))

    def fill_null(self, x: Any) -> Expr:
        return Expr(self._e.fill_null(x))

    def log(self) -> Expr:
        return Expr(self._e.log())

    def exp(self) -> Expr:
        return Expr(self._e.exp())

    def round(self, n: int = 0) -> Expr:
        return Expr(self._e.round(n))

    def cast(self, dtype: Any) -> Expr:
        return Expr(self._e.cast(dtype))

    def clip(self, min: Any = None, max: Any = None) -> Expr:
        return Expr(self._e.clip(min, max))

    def is_in(self, values: Iterable[Any]) -> Expr:
        return Expr(self._e.is_in(list(values)))

    isin = is_in

    def is_null(self) -> Expr:
        return Expr(self._e.is_null())

    def is_not_null(self) -> Expr:
        return Expr(~self._e.is_null())

    def between(self, low: Any, high: Any, closed: str = "both") -> Expr:
        return Expr(self._e.is_between(_box(low), _box(high), closed=cast("ClosedInterval", closed)))

    def contains(self, pat: str) -> Expr:
        return Expr(_text_test(self._e, lambda t: t.contains(pat)))

    def startswith(self, pref: str) -> Expr:
        return Expr(_text_test(self._e, lambda t: t.starts_with(pref)))

    def endswith(self, suff: str) -> Expr:
        return Expr(_text_test(self._e, lambda t: t.ends_with(suff)))


def _text_test(e: pl.Expr, test: Any) -> pl.Expr:
    """A test of text values, given the column's text namespace; a categorical
    or enumerated column (binned values, for one) is tested on its levels' text."""

    def run(s: pl.Series) -> pl.Series:
        if isinstance(s.dtype, (pl.Categorical, pl.Enum)):
            s = s.cast(pl.String)
        return cast("pl.Series", test(s.str))

    return e.map_batches(run, return_dtype=pl.Boolean, is_elementwise=True)


def col(name: str) -> Expr:
    """A column expression, for filters and derived columns.

    Parameters
    ----------
    name : str
        The column, read as a name whatever characters it holds (``"^x$"``
        and ``"*"`` name columns so called, not patterns).

    Returns
    -------
    Expr
        An expression that supports arithmetic, comparisons and ``&``, ``|``
        and ``~``; Polars expressions are accepted wherever it is.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Sample, col
    >>> s = Sample(pl.DataFrame({"income": [10.0, 25.0, 40.0]}))
    >>> s.show_records(col("income") > 20, columns=["income"])["income"].to_list()
    [25.0, 40.0]
    """
    return Expr(name_col(name))


def lit(value: Any) -> Expr:
    """A literal value expression.

    Parameters
    ----------
    value : object
        The value (number, text, bool, None).

    Returns
    -------
    Expr
        An expression holding the value.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Sample, lit
    >>> s = Sample(pl.DataFrame({"x": [1, 2]}))
    >>> s.wrangling.mutate({"one": lit(1)}).data["one"].to_list()
    [1, 1]
    """
    return Expr(pl.lit(value))


def when(condition: Expr | pl.Expr) -> Any:
    """A conditional expression: ``when(condition).then(value).otherwise(value)``.

    Parameters
    ----------
    condition : Expr or polars.Expr
        The condition.

    Returns
    -------
    object
        A builder whose ``then`` and ``otherwise`` complete the expression; an
        expression without ``otherwise`` is refused where it is used.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Sample, col, when
    >>> s = Sample(pl.DataFrame({"age": [15, 40]}))
    >>> out = s.wrangling.mutate({"adult": when(col("age") >= 18).then(1).otherwise(0)})
    >>> out.data["adult"].to_list()
    [0, 1]
    """

    class _When:
        def __init__(self, cond: pl.Expr) -> None:
            self._cond = cond

        def then(self, x: Any) -> _Then:
            return _Then(pl.when(self._cond).then(_box(x)))

    class _Then:
        def __init__(self, w: Any) -> None:
            self._w = w

        def otherwise(self, x: Any) -> Expr:
            return Expr(self._w.otherwise(_box(x)))

    return _When(to_polars_expr(condition))


def _safe_log(x: Any) -> Any:
    return x.log() if isinstance(x, Expr) else math.log(x)


def _safe_exp(x: Any) -> Any:
    return x.exp() if isinstance(x, Expr) else math.exp(x)


SAFE_FUNCS: Mapping[str, Any] = {
    "abs": abs,
    "min": min,
    "max": max,
    "log": _safe_log,
    "exp": _safe_exp,
    "col": col,
    "lit": lit,
    "when": when,
}
