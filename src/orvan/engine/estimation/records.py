"""The record of one estimate, built by the estimation engines and read by the namespaces."""

from __future__ import annotations

import msgspec

from orvan.core.types import Category, Number


class ParamEst(msgspec.Struct, frozen=True):
    """One estimate of one parameter, for one level and one domain.

    Parameters
    ----------
    y : str
        The analysis column.
    est : number
        Point estimate.
    se : number
        Standard error.
    cv : number
        Coefficient of variation, se / est.
    lci, uci : number
        Lower and upper confidence limits.
    by : tuple of str, str, list of str or None, default None
        Domain columns: a tuple in the records of an ``Estimate``; the Taylor
        engine's own rows carry the name (or list of names) its caller passed.
    by_level : tuple, str, int, float, bool or None, default None
        The domain's values in those columns: a tuple, position for position,
        in the records of an ``Estimate``; the Taylor engine's own rows carry
        the single domain level as a plain value.
    y_level : str, int, float, bool or None, default None
        The level of ``y`` (proportions and categorical estimates).
    x : str or None, default None
        Denominator column of a ratio.
    x_level : str, int, float, bool or None, default None
        Level of ``x``.
    deff : number or None, default None
        Design effect, when asked for.
    """

    y: str
    est: Number
    se: Number
    cv: Number
    lci: Number
    uci: Number
    by: tuple[str, ...] | str | list[str] | None = None
    by_level: tuple[Category, ...] | Category | None = None
    y_level: Category | None = None
    x: str | None = None
    x_level: Category | None = None
    deff: Number | None = None

    def to_dict(self) -> dict[str, object]:
        """The fields as a dictionary, in field order."""
        return {name: getattr(self, name) for name in self.__struct_fields__}


__all__ = ["ParamEst"]
