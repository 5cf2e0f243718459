from __future__ import annotations

import logging
from collections.abc import Callable, Mapping, Sequence
from typing import (
    Any,
    Final,
    Protocol,
    TypeAlias,
    TypeGuard,
    TypeVar,
    runtime_checkable,
)

import numpy as np
import polars as pl
from numpy.typing import NDArray

log = logging.getLogger(__name__)

Number: TypeAlias = int | float
Category: TypeAlias = str | int | float | bool
DF: TypeAlias = pl.DataFrame | pl.LazyFrame

Array: TypeAlias = NDArray[Any]
IntArray: TypeAlias = NDArray[np.int64]
FloatArray: TypeAlias = NDArray[np.float64]
DictStrArray: TypeAlias = dict[str, Array]
DictStrArrayFloat: TypeAlias = dict[str, FloatArray]

DomainScalarMap: TypeAlias = dict[Category, Number]
DomainCatMap: TypeAlias = dict[Category, DomainScalarMap]
ControlsType: TypeAlias = dict[str, DomainScalarMap]
ControlsLike: TypeAlias = Mapping[str, Mapping[Category, Number]]

RandomState: TypeAlias = np.random.Generator | np.random.RandomState | int | None

# The one integer type of the codes the native core reads: design unit ids and
# strata, domain, category and cell codes, and the tables that recode them.
CODE_DTYPE = np.int32

DT = TypeVar("DT", bound=np.generic)


class _MissingType:
    __slots__ = ()

    def __repr__(self) -> str:
        return "<MISSING>"


_MISSING: Final[_MissingType] = _MissingType()


def _is_MissingType(x: object) -> TypeGuard[_MissingType]:
    if not isinstance(x, _MissingType):
        return False
    return x is _MISSING


@runtime_checkable
class HasExpr(Protocol):
    """Minimal protocol for orvan Expr wrappers (must expose a ._e pl.Expr)."""

    @property
    def _e(self) -> pl.Expr:
        return None  # type: ignore[return-value]


ExprLike: TypeAlias = pl.Expr | HasExpr
ExprCallable: TypeAlias = Callable[[Mapping[str, pl.Expr]], ExprLike]
SeriesLike: TypeAlias = pl.Series | NDArray[Any] | Sequence[Any]
MutateValue: TypeAlias = ExprLike | ExprCallable | SeriesLike
WhereArg: TypeAlias = None | Mapping[str, Any] | Sequence[ExprLike] | ExprLike
ColumnsArg: TypeAlias = str | Sequence[str] | None
OrderByArg: TypeAlias = str | Sequence[str] | None
DescendingArg: TypeAlias = bool | Sequence[bool]
