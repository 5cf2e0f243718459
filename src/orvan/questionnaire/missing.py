"""``MissingSpec``: which codes of a variable stand for which kind of missing answer."""

from __future__ import annotations

import logging
import math
from typing import Any

import numpy as np

from orvan.core.types import Category

log = logging.getLogger(__name__)

__all__ = ["MissingSpec"]

_KINDS: tuple[str, ...] = (
    "dont_know",
    "refusal",
    "skipped",
    "system_missing",
    "not_applicable",
    "prefer_not_to_answer",
    "missing_by_design",
)


def _is_nan(x: Any) -> bool:
    """True for a float or NumPy floating NaN; never raises."""
    try:
        return bool(math.isnan(x))
    except Exception:  # noqa: BLE001 - never raises: anything that is no float is no NaN
        return False


def _is_float_nan(x: Any) -> bool:
    """A floating-point code (plain, subclass or NumPy floating of any width) holding NaN."""
    return isinstance(x, (float, np.floating)) and _is_nan(x)


class MissingSpec:
    """Missing-value codes of a variable under seven fixed kinds; NaN-tolerant.

    Parameters
    ----------
    dont_know, refusal, skipped, system_missing, not_applicable, prefer_not_to_answer, missing_by_design : list or None, default None
        The codes of each kind: texts, integers or floats (NaN included);
        None declares none. Booleans are refused.

    Raises
    ------
    TypeError
        A code that is not a text, an integer or a float.

    Examples
    --------
    >>> from orvan.questionnaire import MissingSpec
    >>> spec = MissingSpec(dont_know=[98], refusal=[99])
    >>> spec.refusal, spec.is_missing_code(98), spec.is_missing_code(1)
    ([99], True, False)
    """

    __slots__ = ("_data", "_has_nan_code")

    def __init__(
        self,
        dont_know: list[Category] | None = None,
        refusal: list[Category] | None = None,
        skipped: list[Category] | None = None,
        system_missing: list[Category] | None = None,
        not_applicable: list[Category] | None = None,
        prefer_not_to_answer: list[Category] | None = None,
        missing_by_design: list[Category] | None = None,
    ) -> None:
        args = (
            dont_know,
            refusal,
            skipped,
            system_missing,
            not_applicable,
            prefer_not_to_answer,
            missing_by_design,
        )
        data: dict[str, Any] = {}
        for kind, codes in zip(_KINDS, args):
            data[kind] = codes if codes is not None else []
        has_nan = False
        for kind in _KINDS:
            for code in data[kind]:
                if isinstance(code, bool):
                    raise TypeError(
                        f"'{kind}' must be a list of strings, integers, or floats (including NaN); bool is not allowed."
                    )
                if not isinstance(code, (str, int, float, np.integer, np.floating)):
                    raise TypeError(f"'{kind}' must be a list of strings, integers, or floats (including NaN).")
                if _is_float_nan(code):
                    has_nan = True
        self._data = data
        self._has_nan_code = has_nan

    # -- accessors --------------------------------------------------------

    @property
    def dont_know(self) -> list[Category]:
        """Codes of the answer "don't know"."""
        return self._data["dont_know"]

    @property
    def refusal(self) -> list[Category]:
        """Codes of a refusal to answer."""
        return self._data["refusal"]

    @property
    def skipped(self) -> list[Category]:
        """Codes of a question skipped by the routing."""
        return self._data["skipped"]

    @property
    def system_missing(self) -> list[Category]:
        """Codes of a value missing from the file itself (system missing)."""
        return self._data["system_missing"]

    @property
    def not_applicable(self) -> list[Category]:
        """Codes of a question that does not apply to the respondent."""
        return self._data["not_applicable"]

    @property
    def prefer_not_to_answer(self) -> list[Category]:
        """Codes of the answer "prefer not to answer"."""
        return self._data["prefer_not_to_answer"]

    @property
    def missing_by_design(self) -> list[Category]:
        """Codes of a question not asked by design (a split sample, a rotating module)."""
        return self._data["missing_by_design"]

    # -- queries ----------------------------------------------------------

    def get_all_missing_codes(self) -> set[Category]:
        """Every declared code of all kinds, NaN left out."""
        out: set[Category] = set()
        for kind in _KINDS:
            for code in self._data[kind]:
                if not _is_float_nan(code):
                    out.add(code)
        return out

    def is_missing_code(self, value: Category) -> bool:
        """Whether ``value`` is a declared code; a NaN counts when a NaN was declared.

        Parameters
        ----------
        value : str, int or float
            The value to look up.

        Returns
        -------
        bool
            True for a code of any of the seven kinds.
        """
        if _is_float_nan(value):
            return self._has_nan_code
        return value in self.get_all_missing_codes()

    # -- printing and equality -------------------------------------------

    def __str__(self) -> str:
        inner = ", ".join(f"{kind}={self._data[kind]!r}" for kind in _KINDS)
        return f"MissingSpec({inner})"

    __repr__ = __str__

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MissingSpec):
            return NotImplemented
        for kind in _KINDS:
            a = self._data[kind]
            b = other._data[kind]
            if len(a) != len(b):
                return False
            for x, y in zip(a, b):
                if _is_float_nan(x) and _is_float_nan(y):
                    continue
                if not x == y:
                    return False
        return True

    def __ne__(self, other: object) -> bool:
        eq = self.__eq__(other)
        if eq is NotImplemented:
            return NotImplemented
        return not eq

    __hash__ = None  # type: ignore[assignment]
