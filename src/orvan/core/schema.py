"""Per-column measurement schema of a Polars data frame.

``Schema.infer`` derives one ``Measurement`` per column from the frame's data
types (reading data only for Categorical columns); the schema's editing
methods change its mapping in place and keep it in step with a changed frame.
"""

from __future__ import annotations

import io
import logging
from collections.abc import Sequence
from typing import Any, cast

import msgspec
import polars as pl

from orvan.core.enumerations import MeasurementType
from orvan.ui.safe_text import data_text, escaped
from orvan.utils._columns import plain_series, select_names

log = logging.getLogger(__name__)

__all__ = ["Categories", "Measurement", "Schema"]

Categories = Sequence[Any]

_CAT_PREVIEW_MAX = 6
_MAX_INFERRED_LEVELS = 2000

_CATEGORICAL_TYPES = (MeasurementType.NOMINAL, MeasurementType.ORDINAL, MeasurementType.BOOLEAN)

_MTYPE_LABELS: dict[MeasurementType, str] = {
    MeasurementType.CONTINUOUS: "num/cont",
    MeasurementType.DISCRETE: "num/disc",
    MeasurementType.NOMINAL: "cat",
    MeasurementType.ORDINAL: "ord",
    MeasurementType.STRING: "str",
    MeasurementType.BOOLEAN: "bool",
    MeasurementType.DATETIME: "datetime",
}


class Measurement(msgspec.Struct, frozen=True):
    """How one column is measured: type, levels, unit, notes, NA-as-level flag."""

    mtype: MeasurementType
    categories: Categories | None = None
    unit: str | None = None
    notes: str | None = None
    na_as_level: bool = False


def _infer_type_from_polars(dt: Any) -> MeasurementType:
    """Measurement type of a Polars data type (class or parameterised instance)."""
    base = dt.base_type()
    if base.is_float():
        return MeasurementType.CONTINUOUS
    if base.is_integer():
        return MeasurementType.DISCRETE
    if base == pl.Boolean:
        return MeasurementType.BOOLEAN
    if base == pl.String:
        return MeasurementType.STRING
    if base == pl.Categorical or base == pl.Enum:
        return MeasurementType.NOMINAL
    if base.is_temporal():
        return MeasurementType.DATETIME
    return MeasurementType.STRING


def _fmt_mtype(mt: Any) -> str:
    """Short label of a measurement type ("num/cont", "cat", ...)."""
    try:
        return _MTYPE_LABELS[mt]
    except (KeyError, TypeError):
        return str(mt)


def _fmt_categories(cats: Any) -> str:
    """Preview of at most six categories: "[a, b, c] (n=3)"."""
    if cats is None:
        return "—"
    try:
        n = len(cats)
    except Exception:  # noqa: BLE001 - categories of any kind: no length shows as an ellipsis
        return "…"
    if n == 0:
        return "[]"
    shown = ", ".join(str(c) for c in cats[:_CAT_PREVIEW_MAX])
    if n > _CAT_PREVIEW_MAX:
        shown += ", …"
    return escaped(f"[{shown}] (n={n})")


def _unit_notes(m: Measurement, notes_sep: str) -> str:
    parts = []
    if m.unit:
        parts.append(m.unit)
    if m.notes:
        parts.append(notes_sep + str(m.notes))
    return escaped(" ".join(parts))


class Schema(msgspec.Struct):
    """Mutable mapping of column name to ``Measurement``, in column order."""

    measurements: dict[str, Measurement]

    # -- inference --------------------------------------------------------

    @classmethod
    def infer(cls, df: pl.DataFrame) -> Schema:
        """Schema of a frame from its data types; levels for Enum, Boolean and Categorical."""
        measurements: dict[str, Measurement] = {}
        for name, dt in df.schema.items():
            mtype = _infer_type_from_polars(dt)
            categories: list[Any] | None = None
            if dt.base_type() == pl.Enum:
                try:
                    categories = list(cast(pl.Enum, dt).categories)
                except Exception:  # noqa: BLE001 - the schema is inferred as far as the column allows
                    categories = None
            elif mtype in _CATEGORICAL_TYPES:
                if mtype == MeasurementType.BOOLEAN:
                    categories = [False, True]
                else:
                    try:
                        n = df.get_column(name).n_unique()
                        if n <= _MAX_INFERRED_LEVELS:
                            categories = plain_series(df.get_column(name)).unique(maintain_order=True).to_list()
                    except Exception:  # noqa: BLE001 - the schema is inferred as far as the column allows
                        categories = None
            measurements[name] = Measurement(mtype=mtype, categories=categories)
        return cls(measurements=measurements)

    # -- editing ----------------------------------------------------------

    def get(self, col: str) -> Measurement | None:
        """The column's measurement, or None."""
        return self.measurements.get(col)

    def _require(self, col: str) -> Measurement:
        m = self.get(col)
        if m is None:
            raise KeyError(f"Schema has no entry for column {col!r}")
        return m

    def set(self, col: str, m: Measurement) -> None:
        """Store ``m`` under ``col`` (added or replaced)."""
        self.measurements[col] = m

    def set_type(self, col: str, mtype: MeasurementType, *, keep_meta: bool = True) -> None:
        """Give a column a new measurement type, keeping its metadata unless told not to."""
        current = self.get(col)
        if keep_meta and current is not None:
            cats = current.categories if mtype in _CATEGORICAL_TYPES else None
            self.measurements[col] = Measurement(
                mtype=mtype,
                categories=cats,
                unit=current.unit,
                notes=current.notes,
                na_as_level=current.na_as_level,
            )
        else:
            self.measurements[col] = Measurement(mtype=mtype)

    def set_categories(self, col: str, categories: Categories, *, ordered: bool | None = None) -> None:
        """Replace a column's levels; ``ordered`` True/False makes it ordinal/nominal."""
        current = self._require(col)
        if ordered is True:
            mtype = MeasurementType.ORDINAL
        elif ordered is False:
            mtype = MeasurementType.NOMINAL
        elif current.mtype in _CATEGORICAL_TYPES:
            mtype = current.mtype
        else:
            mtype = MeasurementType.NOMINAL
        cats = list(categories)
        self.measurements[col] = msgspec.structs.replace(current, mtype=mtype, categories=cats)

    def set_na_as_level(self, col: str, flag: bool) -> None:
        current = self._require(col)
        self.measurements[col] = msgspec.structs.replace(current, na_as_level=flag)

    def set_unit(self, col: str, unit: str | None) -> None:
        current = self._require(col)
        self.measurements[col] = msgspec.structs.replace(current, unit=unit)

    def set_notes(self, col: str, notes: str | None) -> None:
        current = self._require(col)
        self.measurements[col] = msgspec.structs.replace(current, notes=notes)

    def align_to_dataframe(self, df: pl.DataFrame) -> None:
        """Drop entries of vanished columns and infer entries for new ones (in frame order)."""
        frame_cols = df.columns
        frame_set = set(frame_cols)
        for name in [n for n in self.measurements if n not in frame_set]:
            del self.measurements[name]
        new_cols = [c for c in frame_cols if c not in self.measurements]
        if not new_cols:
            return
        inferred = Schema.infer(select_names(df, new_cols))
        self.measurements.update(inferred.measurements)

    # -- printing ---------------------------------------------------------

    def __repr__(self) -> str:
        names = list(self.measurements)
        shown = ", ".join(f"{escaped(n)}: {_fmt_mtype(self.measurements[n].mtype)}" for n in names[:6])
        if len(names) > 6:
            shown += f", ... (+{len(names) - 6} more)"
        return f"Schema(n={len(names)}, {{{shown}}})"

    def __str__(self) -> str:
        try:
            return self._repr_rich()
        except ImportError:
            return self._repr_text()

    def _repr_rich(self) -> str:
        from rich.console import Console
        from rich.table import Table
        from rich.text import Text

        buf = io.StringIO()
        console = Console(file=buf, force_terminal=False, color_system=None, force_jupyter=False, width=120, height=25)
        table = Table(show_header=True, header_style="bold", pad_edge=False, box=None)
        table.add_column("Column", style="bold cyan")
        table.add_column("Type", style="green")
        table.add_column("Categories")
        table.add_column("NA", justify="center")
        table.add_column("Unit / Notes", style="dim")
        # Names, levels, units and notes are data: plain Text, never markup.
        for name, m in self.measurements.items():
            table.add_row(
                data_text(name),
                Text(_fmt_mtype(m.mtype)),
                Text(_fmt_categories(m.categories)),
                Text("✓" if m.na_as_level else "—"),
                Text(_unit_notes(m, "— ")),
            )
        console.print(f"[bold]Schema[/bold] (columns={len(self.measurements)})")
        console.print(table)
        return buf.getvalue().rstrip()

    def _repr_text(self) -> str:
        items = list(self.measurements.items())
        name_w = max((len(escaped(n)) for n, _ in items), default=6)
        type_w = max((len(_fmt_mtype(m.mtype)) for _, m in items), default=4)
        header = (
            "Column".ljust(name_w)
            + "  "
            + "Type".ljust(type_w)
            + "  "
            + "Categories".ljust(33)
            + "NA"
            + "  "
            + "Unit/Notes"
        )
        lines = [f"Schema (columns={len(items)})", header, "-" * len(header)]
        for name, m in items:
            un = _unit_notes(m, "-- ") or "—"
            lines.append(
                escaped(name).ljust(name_w)
                + "  "
                + _fmt_mtype(m.mtype).ljust(type_w)
                + "  "
                + _fmt_categories(m.categories).ljust(32)
                + "  "
                + ("Y" if m.na_as_level else "N")
                + "  "
                + un
            )
        return "\n".join(lines)
