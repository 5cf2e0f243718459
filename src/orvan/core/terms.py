from __future__ import annotations

from dataclasses import dataclass
from typing import Union

Feature = Union[str, "Term"]


class Term:
    """Base class for all model terms."""


@dataclass(frozen=True)
class Cat(Term):
    """A categorical variable.

    ``ref`` is the level to drop (the reference level); with ``None`` all
    levels stay, as calibration and raking need.
    """

    name: str
    ref: str | int | float | None = None

    def __repr__(self) -> str:
        ref = f", ref={self.ref!r}" if self.ref is not None else ""
        return f"Cat('{self.name}'{ref})"


@dataclass(frozen=True)
class Cross(Term):
    """The interaction (crossing) of two variables or terms."""

    left: Feature
    right: Feature

    def __repr__(self) -> str:
        return f"Cross({self.left!r}, {self.right!r})"


@dataclass(frozen=True)
class RE(Term):
    """A random-effect term naming the grouping (area) column, as used in
    small-area estimation."""

    name: str

    def __repr__(self) -> str:
        return f"RE('{self.name}')"
