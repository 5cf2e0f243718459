"""The t-test records handed to the user, the printable set of tests, and
their conversions to records, Polars and Markdown.

The records themselves live with the t-test engine that builds them
(`orvan.engine.categorical.ttest_records`) and are re-exported here.
"""

from __future__ import annotations

import logging

# The names this module has always offered beside the records.
import msgspec as msgspec
from msgspec import field as field

from orvan.core.types import Category as Category
from orvan.core.types import Number as Number
from orvan.engine.categorical.ttest_records import _PLAIN_HEADERS as _PLAIN_HEADERS
from orvan.engine.categorical.ttest_records import _UI_KEY_RESULTS as _UI_KEY_RESULTS
from orvan.engine.categorical.ttest_records import ComparisonProb as ComparisonProb
from orvan.engine.categorical.ttest_records import GroupLevels as GroupLevels
from orvan.engine.categorical.ttest_records import TtestEst as TtestEst
from orvan.engine.categorical.ttest_records import TTestOneGroup as TTestOneGroup
from orvan.engine.categorical.ttest_records import TTestResults as TTestResults
from orvan.engine.categorical.ttest_records import TTestStats as TTestStats
from orvan.engine.categorical.ttest_records import TTestTwoGroups as TTestTwoGroups
from orvan.engine.categorical.ttest_records import TwoVarianceStats as TwoVarianceStats
from orvan.engine.categorical.ttest_records import _fmt_p as _fmt_p
from orvan.engine.categorical.ttest_records import _iter_estimates_sorted as _iter_estimates_sorted
from orvan.engine.categorical.ttest_records import _panel_settings as _panel_settings
from orvan.engine.categorical.ttest_records import _plain_one_sample as _plain_one_sample
from orvan.engine.categorical.ttest_records import _plain_two_sample as _plain_two_sample
from orvan.engine.categorical.ttest_records import _render_plain_table as _render_plain_table
from orvan.engine.categorical.ttest_records import _resolve_width_for as _resolve_width_for
from orvan.engine.categorical.ttest_records import _rows_for_plain as _rows_for_plain
from orvan.engine.categorical.ttest_records import _stats_summary_line as _stats_summary_line
from orvan.engine.categorical.ttest_records import _ui_module as _ui_module
from orvan.engine.categorical.ttest_records import _validate_one_sample as _validate_one_sample
from orvan.engine.categorical.ttest_records import _validate_two_sample as _validate_two_sample
from orvan.engine.estimation.records import ParamEst as ParamEst
from orvan.errors import DimensionError as DimensionError
from orvan.errors import MethodError as MethodError
from orvan.utils.formats import _fmt_fixed as _fmt_fixed

log = logging.getLogger(__name__)


# --------------------------------------------------------------------------- #
# Conversions
# --------------------------------------------------------------------------- #

_EST_KEYS = ("y", "y_level", "group", "group_level", "by", "by_level", "est", "se", "cv", "lci", "uci")


def ttest_to_records(tt: TTestOneGroup | TTestTwoGroups, *, include_meta: bool = True) -> list[dict]:
    ests = tt.estimates
    if not ests:
        return []
    is_one = isinstance(tt, TTestOneGroup)
    out: list[dict] = []
    for e in ests:
        rec = {k: getattr(e, k) for k in _EST_KEYS}
        if include_meta:
            rec["kind"] = "one" if is_one else "two"
            rec["alpha"] = tt.alpha
            if isinstance(tt, TTestOneGroup):
                rec["mean_h0"] = tt.mean_h0
            else:
                rec["paired"] = tt.paired
                rec["group_var"] = tt.groups.var
        out.append(rec)
    return out


def ttest_to_polars(tt: TTestOneGroup | TTestTwoGroups):
    import polars as pl

    return pl.DataFrame(ttest_to_records(tt, include_meta=True), infer_schema_length=None)


def ttest_to_markdown(tt: TTestOneGroup | TTestTwoGroups, *, dec: int = 4) -> str:
    """Simple Markdown table of estimates; stats summarized below."""
    rows = list(_rows_for_plain(tt, dec=dec))
    lines = [
        "| " + " | ".join(_PLAIN_HEADERS) + " |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    for r in rows:
        lines.append("| " + " | ".join(r) + " |")
    summary = _stats_summary_line(tt)
    if summary:
        lines.append("")
        lines.append(summary)
    return "\n".join(lines)
