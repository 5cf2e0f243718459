from __future__ import annotations

from dataclasses import dataclass
from typing import Union

from orvan.ui.safe_text import escaped

Feature = Union[str, "Term"]


class Term:
    """Base class for all model terms."""


@dataclass(frozen=True)
class Cat(Term):
    """A categorical variable: one indicator column per level of a column.

    ``ref`` is the level to drop (the reference level); with ``None`` all
    levels stay, as calibration and raking need.

    Parameters
    ----------
    name : str
        The column.
    ref : str, int, float or None, default None
        Reference level. `GLM.fit` leaves the reference level out of the
        model; with None it leaves out the first level in sorted order (as
        R's default contrasts), and a ``ref`` that is no level falls back to
        that with a logged warning.

    Examples
    --------
    >>> from orvan import Cat
    >>> Cat("area", ref="urban")
    Cat('area', ref='urban')
    """

    name: str
    ref: str | int | float | None = None

    def __repr__(self) -> str:
        ref = f", ref={self.ref!r}" if self.ref is not None else ""
        return f"Cat('{escaped(self.name)}'{ref})"


@dataclass(frozen=True)
class Cross(Term):
    """The interaction (crossing) of two variables or terms.

    Parameters
    ----------
    left, right : str or Term
        The crossed columns or terms (``Cat``, or another ``Cross``).

    Examples
    --------
    >>> from orvan import Cat, Cross
    >>> Cross(Cat("area"), "hh_size")
    Cross(Cat('area'), 'hh_size')
    """

    left: Feature
    right: Feature

    def __repr__(self) -> str:
        return f"Cross({self.left!r}, {self.right!r})"


@dataclass(frozen=True)
class RE(Term):
    """A random-effect term naming the grouping (area) column, as used in
    small-area estimation.

    Parameters
    ----------
    name : str
        The grouping column.

    Notes
    -----
    Neither `GLM.fit` nor calibration accepts it.
    """

    name: str

    def __repr__(self) -> str:
        return f"RE('{escaped(self.name)}')"
