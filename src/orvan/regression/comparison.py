"""Fitted GLMs side by side: coefficients and fit statistics, one column per model."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import polars as pl

from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import data_text
from orvan.utils.formats import _fmt_fixed

if TYPE_CHECKING:
    from orvan.regression.glm import GLM


class ModelComparison(ShownAsPrinted):
    """Container for model comparison results with publication-quality printing."""

    def __init__(self, coefs: pl.DataFrame, stats: pl.DataFrame, names: list[str]) -> None:
        self.coefs = coefs
        self.stats = stats
        self.names = names

    def __repr__(self) -> str:
        return f"<ModelComparison: {len(self.names)} models>"

    def __str__(self) -> str:
        """The comparison as a plain-text table: a row per term, each model's
        estimate over its standard error in parentheses, then the fit
        statistics (Rich's layout, or a plain one where Rich is missing)."""
        try:
            return _shims.record(self, width=_shims.resolve_width_short(self))
        except ImportError:
            return self._plain_text()

    def _cells(self) -> tuple[list[list[str]], list[list[str]]]:
        """The text of every cell: the coefficient rows (two lines a cell:
        estimate, then standard error) and the statistic rows."""
        coef_rows = []
        for row in self.coefs.iter_rows(named=True):
            cells = [str(row["term"])]
            for name in self.names:
                est, se = row.get(f"{name}_est"), row.get(f"{name}_se")
                cells.append("-" if est is None else f"{_fmt_fixed(est)}\n({_fmt_fixed(se)})")
            coef_rows.append(cells)
        stat_rows = []
        for row in self.stats.iter_rows(named=True):
            cells = [str(row["stat"]).replace("_", " ").title()]
            for name in self.names:
                v = row.get(name)
                if v is None:
                    cells.append("-")
                elif isinstance(v, int) or (isinstance(v, float) and v.is_integer()):
                    cells.append(str(int(v)))
                else:
                    cells.append(_fmt_fixed(v))
            stat_rows.append(cells)
        return coef_rows, stat_rows

    def _plain_text(self) -> str:
        """The table laid out in plain text, without Rich."""
        coef_rows, stat_rows = self._cells()
        header = ["Term", *self.names]
        widths = [len(h) for h in header]
        for cells in coef_rows + stat_rows:
            for j, cell in enumerate(cells):
                widths[j] = max(widths[j], *(len(part) for part in cell.split("\n")))

        def line(parts: list[str]) -> str:
            first = parts[0].ljust(widths[0])
            return "  ".join([first, *(p.center(w) for p, w in zip(parts[1:], widths[1:]))]).rstrip()

        out = [line(header)]
        for cells in coef_rows:
            split = [c.split("\n") for c in cells]
            for k in range(max(len(parts) for parts in split)):
                out.append(line([parts[k] if k < len(parts) else "" for parts in split]))
        out.append("")
        out.extend(line(cells) for cells in stat_rows)
        return "\n".join(out)

    def __rich_console__(self, console, options):
        # Rich is imported here, not when the module loads, so that comparing
        # models works (and prints its plain form) where Rich is not installed.
        from rich.table import Table as RTable
        from rich.text import Text

        table = RTable(show_header=True, header_style="bold magenta", box=None, padding=(0, 2))
        table.add_column("Term", style="bold")
        for name in self.names:
            table.add_column(data_text(name), justify="center")

        coef_rows, stat_rows = self._cells()
        for cells in coef_rows:
            row: list[Any] = [data_text(cells[0])]
            for cell in cells[1:]:
                if "\n" in cell:
                    est, se = cell.split("\n", 1)
                    row.append(Text.assemble(est, "\n", (se, "dim")))
                else:
                    row.append(cell)
            table.add_row(*row)
        table.add_section()
        for cells in stat_rows:
            table.add_row(Text(cells[0], style="italic"), *cells[1:])
        yield table


def compare_models(
    models: Sequence[GLM],
    names: Sequence[str] | None,
    metrics: Sequence[str] = ("n", "aic", "bic", "r_squared_adj"),
) -> ModelComparison:
    """Compare multiple fitted GLM models side-by-side."""
    labels = [f"Model {i + 1}" for i in range(len(models))] if names is None else list(names)
    if len(labels) != len(models):
        raise ValueError(f"Length of 'names' ({len(labels)}) must match length of 'models' ({len(models)}).")

    term_map: dict[str, dict[str, tuple[Any, Any]]] = {}
    term_order: list[str] = []
    for label, model in zip(labels, models):
        if model.fitted is None:
            continue
        for c in model.coefs:
            if c.term not in term_map:
                term_map[c.term] = {}
                term_order.append(c.term)
            term_map[c.term][label] = (c.est, c.se)

    columns: dict[str, list[Any]] = {"term": term_order}
    for label in labels:
        ests: list[Any] = []
        ses: list[Any] = []
        for term in term_order:
            pair = term_map[term].get(label)
            ests.append(None if pair is None else pair[0])
            ses.append(None if pair is None else pair[1])
        columns[f"{label}_est"] = ests
        columns[f"{label}_se"] = ses
    coefs = pl.DataFrame(columns)

    rows: list[dict[str, Any]] = []
    for metric in metrics:
        row: dict[str, Any] = {"stat": metric}
        for label, model in zip(labels, models):
            if model.fitted is None:
                row[label] = None
            else:
                row[label] = getattr(model.stats, metric, None)
        rows.append(row)
    stats = pl.DataFrame(rows, infer_schema_length=None)
    return ModelComparison(coefs, stats, list(labels))
