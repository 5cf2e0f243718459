from __future__ import annotations

import msgspec

from orvan.core.types import Number


class ChiSquare(msgspec.Struct, frozen=True):
    """A chi-square test result.

    Parameters
    ----------
    df : number
        Degrees of freedom.
    value : number
        The statistic.
    p_value : number
        Its p-value.
    """

    df: Number
    value: Number
    p_value: Number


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


class TDist(msgspec.Struct, frozen=True):
    """A t test result.

    Parameters
    ----------
    df : number
        Degrees of freedom.
    value : number
        The statistic.
    p_value : number
        Its p-value.
    """

    df: Number
    value: Number
    p_value: Number
