"""Records of the tabulation engine: one cell of a table and the tests of independence."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import msgspec

from orvan.core.containers import ChiSquare, FDist
from orvan.core.types import Number
from orvan.engine.categorical.levels import _KEY_SEP, _match_key

if TYPE_CHECKING:  # pragma: no cover
    from orvan.engine.estimation.records import ParamEst

__all__ = ["CellEst", "DeferredTableStats", "TableStats"]


class CellEst(msgspec.Struct):
    """One cell of a table: its row level, column level and estimate.

    Parameters
    ----------
    rowvar : str
        The cell's level of the row variable.
    colvar : str
        The cell's level of the column variable ("" in a one-way table).
    est, se, cv, lci, uci : number
        Estimate, standard error, coefficient of variation and confidence
        limits.
    """

    rowvar: str
    colvar: str
    est: Number
    se: Number
    cv: Number
    lci: Number
    uci: Number

    @classmethod
    def from_param(cls, param_est: ParamEst) -> CellEst:
        """Cell from an estimate whose ``y_level`` is the cell key "row__by__col".

        A level that is a number or a boolean is a one-way level, labelled as
        a table labels it (3 and 3.0 give "3", 1.5 gives "1.5", 10**17 + 1 its
        exact digits, true gives "true"); a text is its own label, as a text
        column's levels are in a table ("03", "3.0" and " a" stay as they
        are), so a cell added to a table meets the table's own.

        Parameters
        ----------
        param_est : ParamEst
            The estimate of one cell.

        Returns
        -------
        CellEst
            The cell.
        """
        row, col = "", ""
        level = param_est.y_level
        if isinstance(level, str):
            parts = level.split(_KEY_SEP)
            if len(parts) == 2:
                row, col = parts
            elif len(parts) == 1:
                row = parts[0]
        elif level is not None:
            row = _match_key(level) or ""
        return cls(
            rowvar=row,
            colvar=col,
            est=param_est.est,
            se=param_est.se,
            cv=param_est.cv,
            lci=param_est.lci,
            uci=param_est.uci,
        )

    def to_dict(self) -> dict[str, Any]:
        """The cell's fields as a dictionary.

        Returns
        -------
        dict
            ``rowvar``, ``colvar``, ``est``, ``se``, ``cv``, ``lci`` and ``uci``.
        """
        return {
            "rowvar": self.rowvar,
            "colvar": self.colvar,
            "est": self.est,
            "se": self.se,
            "cv": self.cv,
            "lci": self.lci,
            "uci": self.uci,
        }


class TableStats(msgspec.Struct):
    """Tests of independence of a two-way table, unadjusted and Rao-Scott corrected.

    Parameters
    ----------
    pearson_unadj : ChiSquare
        Pearson chi-square test without correction.
    pearson_adj : FDist or None
        Pearson test with the Rao-Scott second-order correction, in F form.
    lr_unadj : ChiSquare
        Likelihood-ratio chi-square test without correction.
    lr_adj : FDist or None
        Likelihood-ratio test with the Rao-Scott correction, in F form.
    """

    pearson_unadj: ChiSquare
    pearson_adj: FDist | None
    lr_unadj: ChiSquare
    lr_adj: FDist | None

    def lines(self) -> list[tuple[str, str]]:
        """(test, its line) for each test, the Rao-Scott corrected first."""
        rows = [
            ("Pearson, Rao-Scott", self.pearson_adj),
            ("Likelihood ratio, Rao-Scott", self.lr_adj),
            ("Pearson, unadjusted", self.pearson_unadj),
            ("Likelihood ratio, unadjusted", self.lr_unadj),
        ]
        return [(name, str(test)) for name, test in rows if test is not None]

    def __str__(self) -> str:
        rows = self.lines()
        room = max(len(name) for name, _ in rows) + 1
        return "\n".join(["Tests of independence"] + [f"  {name + ':':<{room}} {line}" for name, line in rows])

    def __repr__(self) -> str:
        first = self.lines()[0]
        return f"TableStats({first[0]}: {first[1]})"

    def _repr_pretty_(self, p: Any, cycle: bool) -> None:
        """IPython's display hook: the tests' lines."""
        p.text(repr(self) if cycle else str(self))


class DeferredTableStats:
    """The tests of a two-way table whose p-values are worked out when first
    read: their statistics are known, the distribution functions (SciPy's)
    are loaded by the first reading rather than by the table."""

    __slots__ = ("_make",)

    def __init__(self, make: Callable[[], TableStats]) -> None:
        self._make = make

    def resolve(self) -> TableStats:
        """The tests, p-values included."""
        return self._make()
