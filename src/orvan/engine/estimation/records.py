"""The record of one estimate, built by the estimation engines and read by the namespaces."""

from __future__ import annotations

import msgspec

from orvan.core.types import Category, Number


class ParamEst(msgspec.Struct, frozen=True):
    """One estimate of one parameter, optionally for one category and one domain."""

    y: str
    est: Number
    se: Number
    cv: Number
    lci: Number
    uci: Number
    by: tuple[str, ...] | None = None
    by_level: tuple[Category, ...] | None = None
    y_level: Category | None = None
    x: str | None = None
    x_level: Category | None = None
    deff: Number | None = None

    def to_dict(self) -> dict[str, object]:
        return {name: getattr(self, name) for name in self.__struct_fields__}


__all__ = ["ParamEst"]
