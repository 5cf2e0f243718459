"""Estimate records: one estimate (``ParamEst``) and the result of one estimation call (``Estimate``)."""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from typing import Any, ClassVar

import numpy as np
import polars as pl

from orvan.core.enumerations import EstMethod, PopParam, QuantileMethod
from orvan.core.types import Number, RandomState
from orvan.engine.estimation.records import ParamEst
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.printing import make_panel, render_rich_to_str, resolve_width
from orvan.ui.safe_text import data_text

log = logging.getLogger(__name__)

_DECIMAL_KEYS = ("est", "se", "lci", "uci", "cv", "deff")
_DEFAULT_DECIMALS = {"cv": 2, "est": 4, "se": 4, "lci": 4, "uci": 4, "deff": 4}
_LAYOUTS = ("auto", "horizontal", "vertical")

# Estimates whose text form is being rendered: the renderer answers a failure
# with the object's text form, which must then be the short repr, once.
_RENDERING: set[int] = set()


class Estimate(ShownAsPrinted):
    """Result of one estimation request: its estimates, covariance and design facts.

    Built by the `Estimation` requests. It prints as a Rich table (width from
    `set_print_width` or ``ORVAN_PRINT_WIDTH``) and converts with
    ``to_polars()`` and ``to_dicts()``.

    Parameters
    ----------
    param : PopParam
        The estimated parameter (mean, total, proportion, ratio, median).
    alpha : float, default 0.05
        Confidence level 1 - alpha of the limits.
    rstate : int, numpy.random.Generator or None, default None
        Unused; kept for callers that pass it.

    Attributes
    ----------
    estimates : list of ParamEst
        One estimate per domain and level.
    covariance : numpy.ndarray
        Covariance of the estimates (diagonal for plug-in results).
    method : EstMethod
        The variance method used.
    degrees_freedom : number
        Design degrees of freedom of the limits.
    n_strata, n_psus : int
        Numbers of strata and PSUs of the design.
    """

    __slots__ = (
        "param",
        "q_method",
        "alpha",
        "estimates",
        "_covariance",
        "strata",
        "singletons",
        "domains",
        "method",
        "n_strata",
        "n_psus",
        "degrees_freedom",
        "as_factor",
        "_decimals",
        "_layout",
        "_print_width",
    )

    PRINT_WIDTH: ClassVar[int | None] = None
    DECIMALS: ClassVar[int | dict[str, int] | None] = None
    _covariance: Any

    def __init__(self, param: PopParam, *, alpha: float = 0.05, rstate: RandomState = None) -> None:  # noqa: ARG002 - public: accepted for the replicate estimates
        self.param = param
        self.alpha = alpha
        self.estimates: list[ParamEst] = []
        self.covariance = np.zeros((0, 0))
        self.strata: list = []
        self.singletons: list = []
        self.domains: list = []
        self.method = EstMethod.TAYLOR
        self.n_strata = 0
        self.n_psus = 0
        self.degrees_freedom: Number = 0
        self.as_factor = False
        self.q_method = QuantileMethod.LINEAR
        self._decimals: int | dict[str, int] | None = None
        self._layout = "auto"
        self._print_width: int | None = None

    # ------------------------------------------------------------ covariance

    @property
    def covariance(self) -> np.ndarray:
        """Covariance matrix of the estimates (formed on first read when the
        engine handed back its PSU score totals)."""
        cov = self._covariance
        if not isinstance(cov, np.ndarray):
            cov = np.asarray(cov, dtype=np.float64)
            self._covariance = cov
        return cov

    @covariance.setter
    def covariance(self, value: Any) -> None:
        self._covariance = value

    # ------------------------------------------------------------ settings

    def set_print_width(self, width: int | None) -> Estimate:
        """Set the print width of this result.

        Parameters
        ----------
        width : int or None
            Width in characters; None returns to the class or environment default.

        Returns
        -------
        Estimate
            This result.
        """
        return _shims.set_print_width(self, width)

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        """Set the print width of every `Estimate`.

        Parameters
        ----------
        width : int or None
            Width in characters; None returns to the environment default.
        """
        _shims.set_default_print_width(cls, width)

    print_width = _shims.print_width_property(
        "Width of the printed results in characters; None follows the default "
        "(`set_default_print_width`, then ``ORVAN_PRINT_WIDTH``). Assigning calls `set_print_width`."
    )

    @property
    def decimals(self) -> int | dict[str, int] | None:
        """Decimals of the printed numbers: an int, a dictionary by column ("est", "se", ...), or None for the default."""
        return self._decimals

    @decimals.setter
    def decimals(self, value: int | dict[str, int] | None) -> None:
        if value is None or isinstance(value, int):
            self._decimals = value
            return
        if isinstance(value, Mapping):
            for key in value:
                if key not in _DECIMAL_KEYS:
                    raise ValueError(f"Unknown decimals key; allowed: {_DECIMAL_KEYS}")
            self._decimals = dict(value)
            return
        raise TypeError("decimals must be int | dict[str,int] | None")

    @property
    def layout(self) -> str:
        """Printed layout: "auto", "horizontal" or "vertical"."""
        return self._layout

    @layout.setter
    def layout(self, value: str) -> None:
        if value not in _LAYOUTS:
            raise ValueError("layout must be 'auto', 'horizontal', or 'vertical'")
        self._layout = value

    # ------------------------------------------------------------ conversions

    def to_dicts(self) -> list[dict[str, object]]:
        """The estimates as a list of dictionaries, one per `ParamEst`."""
        return [e.to_dict() for e in self.estimates]

    def to_polars(self) -> pl.DataFrame:
        """The estimates as a Polars frame, one row per `ParamEst` (empty without estimates).

        The domain levels (``by_level``) of several domain columns form a list
        column; where those columns' values are of different types (a text
        column beside a number column), a list holds one type only, so the
        levels are given as their text there.
        """
        rows = self.to_dicts()
        if not rows:
            return pl.DataFrame()
        if _mixed_level_types(rows):
            rows = [{**r, "by_level": _level_texts(r.get("by_level"))} for r in rows]
        return pl.DataFrame(rows, infer_schema_length=None)

    def to_polars_printable(self) -> pl.DataFrame:
        """The estimates as a Polars frame laid out as printed: domain and level
        columns first, then est, se, lci, uci, cv and deff.

        Returns
        -------
        polars.DataFrame
            One row per estimate (empty without estimates).
        """
        return self._printable(self.estimates)

    def _printable(self, records: Sequence[ParamEst]) -> pl.DataFrame:
        """``records`` laid out as printed (see `to_polars_printable`)."""
        if not records:
            return pl.DataFrame()
        first = records[0]
        by_cols = list(first.by) if first.by else []
        if isinstance(first.by, str):
            by_cols = [first.by]
        cat_col = first.y
        show_cat = self.param == PopParam.PROP or bool(self.as_factor)
        rows: list[dict[str, object]] = []
        for rec in records:
            row: dict[str, object] = {}
            if by_cols:
                raw: object = rec.by_level
                levels: Sequence[object]
                if raw is None or (isinstance(raw, tuple) and len(raw) == 0):
                    levels = (None,) * len(by_cols)
                elif isinstance(raw, (tuple, list)):
                    levels = raw
                else:
                    levels = (raw,)
                for i, name in enumerate(by_cols):
                    row[name] = str(levels[i]) if i < len(levels) else None
            if show_cat:
                row[cat_col] = str(rec.y_level)
            for key in _DECIMAL_KEYS:
                v = getattr(rec, key)
                if v is not None:
                    row[key] = v
            rows.append(row)
        return pl.DataFrame(rows, infer_schema_length=None)

    # ------------------------------------------------------------ rendering

    def _get_precision(self, col: str) -> int:
        conf = self._decimals if self._decimals else type(self).DECIMALS
        if conf is None:
            return _DEFAULT_DECIMALS.get(col, 4)
        if isinstance(conf, int):
            return int(conf)
        return conf.get(col, _DEFAULT_DECIMALS.get(col, 4))

    def _format_val(self, col: str, v: Any) -> str:
        if v is None:
            return ""
        if isinstance(v, (int, np.integer)):
            return format(int(v), ",")
        if isinstance(v, (float, np.floating)):
            p = self._get_precision(col)
            f = float(v)
            if col == "cv":
                return format(f * 100, f".{p}f")
            if col in ("est", "se", "lci", "uci"):
                return format(f, f",.{p}f")
            return format(f, f".{p}f")
        return str(v)

    def __rich_console__(self, console: Any, options: Any):
        from rich.text import Text

        # a long result shows its first and last rows, as Polars does
        head, tail, left_out = _shims.elided_items(list(self.estimates))
        df = self._printable(head + tail)
        if df.height == 0:
            yield Text("<no estimates>", style="italic dim")
            return
        table = _shims.rule_table(heavy=True)
        for col in df.columns:
            header = col + " (%)" if col == "cv" else col
            table.add_column(data_text(header), justify="right" if col in _DECIMAL_KEYS else "left")
        for i, row in enumerate(df.iter_rows()):
            if left_out and i == len(head):
                table.add_row(*(Text("…") for _ in df.columns))
            table.add_row(*(data_text(self._format_val(col, v)) for col, v in zip(df.columns, row)))
        below = [Text(_shims.left_out_line(left_out, len(self.estimates)), style="dim")] if left_out else []
        title = "Estimate: [bold]" + self.param.name + "[/bold] (" + self.method.name + ")"
        yield make_panel([table, *below], title=title, obj=self, kind="estimate")

    def __str__(self) -> str:
        key = id(self)
        if key in _RENDERING:
            return self.__repr__()
        _RENDERING.add(key)
        try:
            return render_rich_to_str(self, width=resolve_width(self))
        except Exception:  # noqa: BLE001 - printing never fails: the plain repr stands in
            return self.__repr__()
        finally:
            _RENDERING.discard(key)

    def __repr__(self) -> str:
        levels = len(self.estimates) if self.estimates else 0
        return f"Estimate(param={self.param}, levels={levels}, df={self.degrees_freedom})"


def _mixed_level_types(rows: list[dict[str, object]]) -> bool:
    """True when the domain levels of the rows mix value types that one list column cannot hold."""
    kinds: set[type] = set()
    for r in rows:
        level = r.get("by_level")
        if isinstance(level, (tuple, list)):
            kinds.update(type(v) for v in level if v is not None)
    numbers = {int, float}
    return len(kinds) > 1 and not kinds <= numbers


def _level_texts(level: object) -> object:
    if isinstance(level, (tuple, list)):
        return [None if v is None else str(v) for v in level]
    return level
