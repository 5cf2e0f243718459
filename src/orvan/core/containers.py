from __future__ import annotations

from typing import ClassVar

import msgspec

from orvan.core.types import Number


def _number(x: object) -> str:
    """A statistic or a degree of freedom as a test line shows it: a whole
    number without decimals, another with four (0.4840, 39.0381)."""
    if isinstance(x, (int, float)) and not isinstance(x, bool):
        f = float(x)
        if f.is_integer() and abs(f) < 1e15:
            return str(int(f))
        return f"{f:.4f}"
    return str(x)


def _p(x: object) -> str:
    return f"{x:.4g}" if isinstance(x, (int, float)) else str(x)


def _shown_as_line(self: object, p: object, cycle: bool) -> None:  # noqa: ARG001 - IPython's signature
    """IPython's display hook: the test's line."""
    p.text(str(self))  # type: ignore[attr-defined]


class _OneDfTest(msgspec.Struct, frozen=True):
    """A statistic of one number of degrees of freedom, its p-value, and the
    name it is shown under (``_NAME``)."""

    df: Number
    value: Number
    p_value: Number

    _NAME: ClassVar[str] = ""

    def __str__(self) -> str:
        return f"{self._NAME} = {_number(self.value)} on {_number(self.df)} df, p = {_p(self.p_value)}"

    _repr_pretty_ = _shown_as_line


class ChiSquare(_OneDfTest, frozen=True):
    """A chi-square test result.

    Parameters
    ----------
    df : number
        Degrees of freedom of the chi-square distribution.
    value : number
        The chi-square statistic.
    p_value : number
        Its p-value.
    """

    _NAME = "Chi-square"


class FDist(msgspec.Struct, frozen=True):
    """An F test result (the Rao-Scott corrected tests of tables).

    Parameters
    ----------
    df_num : number
        Numerator degrees of freedom.
    df_den : number
        Denominator degrees of freedom.
    value : number
        The statistic.
    p_value : number
        Its p-value.
    """

    df_num: Number
    df_den: Number
    value: Number
    p_value: Number

    def __str__(self) -> str:
        return (
            f"F = {_number(self.value)} on {_number(self.df_num)} and {_number(self.df_den)} df, p = {_p(self.p_value)}"
        )

    _repr_pretty_ = _shown_as_line


class TDist(_OneDfTest, frozen=True):
    """A t test result.

    Parameters
    ----------
    df : number
        Degrees of freedom of the t distribution.
    value : number
        The t statistic.
    p_value : number
        Its p-value.
    """

    _NAME = "t"
