"""Records of the t-test engine: estimates, test statistics and the one- and
two-group tests, with their validation and their text and Rich layouts.

The categorical namespace hands these records to the user and re-exports them
from ``orvan.categorical.ttest``.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex, cast, overload

import msgspec
from msgspec import field

from orvan.core.types import Category, Number
from orvan.engine.estimation.records import ParamEst
from orvan.errors import DimensionError, MethodError
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import escaped
from orvan.utils.checks import check_alpha
from orvan.utils.formats import _fmt_fixed

if TYPE_CHECKING:  # pragma: no cover
    from rich.console import Console, ConsoleOptions, RenderableType, RenderResult
    from rich.measure import Measurement
    from rich.table import Table

log = logging.getLogger(__name__)

__all__ = [
    "ComparisonProb",
    "GroupLevels",
    "TTestOneGroup",
    "TTestResults",
    "TTestStats",
    "TTestTwoGroups",
    "TtestEst",
    "TwoVarianceStats",
]


# --------------------------------------------------------------------------- #
# Print settings
# --------------------------------------------------------------------------- #


def _ui_module() -> Any:
    """Return orvan.ui.printing if available, else None."""
    return _shims.ui_module()


def _resolve_width_for(obj: object, default: int = 88) -> int:
    """Width resolution that defers to orvan.ui.printing.resolve_width(owner=obj, default=…)
    when available; otherwise uses a robust fallback chain."""
    return _shims.resolve_width_for(obj, default, keyword="owner", find_ui=_ui_module)


def _panel_settings(key: str, *, title_hint: str, border_fallback: str = "cyan") -> tuple[bool, str, str]:
    """Resolve (enabled, title, border_color) for a panel using central UI if available.
    Defaults to enabled=True, title=title_hint, border=border_fallback."""
    return _shims.panel_settings(key, title_hint=title_hint, border_fallback=border_fallback, find_ui=_ui_module)


_UI_KEY_RESULTS = "ttest.results"


# --------------------------------------------------------------------------- #
# Records
# --------------------------------------------------------------------------- #


class TtestEst(msgspec.Struct):
    """Estimate for a (y, group) cell in a t-test context."""

    by: str | None
    by_level: Category | None
    group: str | None
    group_level: Category | None
    y: str
    y_level: Category | None
    est: Number
    se: Number
    cv: Number
    lci: Number
    uci: Number

    @classmethod
    def from_param(cls, param_est: ParamEst) -> TtestEst:
        return cls(
            by=None,
            by_level=None,
            # The rows tested here come from whole-sample estimates (no domain)
            # or carry one group column and its level as plain values.
            group=cast("str | None", param_est.by),
            group_level=cast("Category | None", param_est.by_level),
            y=param_est.y,
            y_level=param_est.y_level,
            est=param_est.est,
            se=param_est.se,
            cv=param_est.cv,
            lci=param_est.lci,
            uci=param_est.uci,
        )


class ComparisonProb(msgspec.Struct, frozen=True):
    """The three p-values of a t statistic.

    Parameters
    ----------
    less_than : float
        P-value of the alternative "less than".
    greater_than : float
        P-value of the alternative "greater than".
    not_equal : float
        Two-sided p-value.
    """

    less_than: float
    greater_than: float
    not_equal: float


class TTestStats(msgspec.Struct, frozen=True):
    """Core t-test outputs."""

    df: Number
    value: float
    p_value: ComparisonProb


class GroupLevels(msgspec.Struct, frozen=True):
    """Two-group comparison specification."""

    var: str
    levels: tuple[Category, Category]


def _sorted_safe(values: Iterable[Any]) -> list[Any]:
    vals = list(values)
    try:
        return sorted(vals)
    except TypeError:
        return sorted(vals, key=repr)


def _check_alpha(tt: TTestOneGroup | TTestTwoGroups, where: str) -> None:
    check_alpha(tt.alpha, where=where)


def _validate_one_sample(tt: TTestOneGroup) -> None:
    _check_alpha(tt, "TTestOneGroup")
    if not tt.estimates:
        raise DimensionError.empty_estimates(where="TTestOneGroup", param="estimates")


def _validate_two_sample(tt: TTestTwoGroups) -> None:
    where = "TTestTwoGroups"
    _check_alpha(tt, where)
    levels = getattr(tt.groups, "levels", None)
    if not tt.groups or not isinstance(levels, tuple) or len(levels) != 2:
        raise MethodError.invalid_choice(
            where=where,
            param="groups.levels",
            got=levels,
            allowed=["tuple of length 2"],
            hint="Provide exactly two group levels for a two-sample t-test.",
        )
    if not tt.estimates:
        raise DimensionError.empty_estimates(where=where, param="estimates")
    gvar = tt.groups.var
    expected = set(tt.groups.levels)
    seen = {e.group_level for e in tt.estimates if e.group == gvar}
    others = {e.group for e in tt.estimates if e.group and e.group != gvar}
    if others:
        raise MethodError.not_applicable(
            where=where,
            method="estimates",
            param="estimates",
            reason=(f"found estimates for other group variables {_sorted_safe(others)}; expected only '{gvar}'"),
        )
    if not seen <= expected:
        raise DimensionError.group_levels_mismatch(
            where=where,
            var=gvar,
            expected_levels=_sorted_safe(expected),
            got_levels=_sorted_safe(seen),
        )


class TwoVarianceStats(msgspec.Struct, frozen=True):
    """Tests of a two-group comparison under two variance assumptions.

    Parameters
    ----------
    equal_var : TTestStats or None, default None
        The test assuming equal variances.
    unequal_var : TTestStats or None, default None
        The test without that assumption.
    """

    equal_var: TTestStats | None = None
    unequal_var: TTestStats | None = None


# --- shared pieces of the Rich layouts ------------------------------------- #

_TEXT_HEADERS = ("Group", "Level", "y_level", "Assumption")


def _label(v: object) -> str:
    # Only a missing level is blank: 0, False and other falsy levels are data.
    return "" if v is None else escaped(v)


def _rich_table(headers: Sequence[str]) -> Table:
    table = cast("Table", _shims.rule_table())
    for h in headers:
        if h in _TEXT_HEADERS:
            # Labels give way first when the table is too wide (a long label is
            # cut with a mark), so that the number columns keep their room.
            table.add_column(h, justify="left", no_wrap=False, overflow="ellipsis")
        else:
            # Numbers never fold over two lines: cut, they carry a mark.
            table.add_column(h, justify="right", no_wrap=True, overflow="ellipsis")
    return table


def _rich_estimates_table(ests: Sequence[TtestEst]) -> Table:
    from rich.text import Text

    show_group = any(e.group is not None for e in ests)
    show_level = any(e.group_level is not None for e in ests)
    show_ylevel = any(e.y_level is not None for e in ests)
    headers = []
    if show_group:
        headers.append("Group")
    if show_level:
        headers.append("Level")
    if show_ylevel:
        headers.append("y_level")
    headers += ["Estimate", "Std Err", "CV", "Lower", "Upper"]
    table = _rich_table(headers)
    for e in ests:
        cells = []
        if show_group:
            cells.append(_label(e.group))
        if show_level:
            cells.append(_label(e.group_level))
        if show_ylevel:
            cells.append(_label(e.y_level))
        cells += [_fmt_fixed(v, dec=4) for v in (e.est, e.se, e.cv, e.lci, e.uci)]
        # Data-derived text: plain Text, never markup.
        table.add_row(*(Text(c) for c in cells))
    return table


def _stats_cells(st: TTestStats) -> list[str]:
    p = st.p_value
    return [
        _fmt_fixed(st.value, dec=4),
        _fmt_fixed(st.df, dec=4),
        _fmt_p(p.less_than),
        _fmt_p(p.greater_than),
        _fmt_p(p.not_equal),
    ]


def _common_domain(ests: Sequence[TtestEst] | None) -> tuple[str, Category | None] | None:
    """(by, by_level) shared by every estimate when they carry a domain, else None."""
    if not ests:
        return None
    first = ests[0]
    if first.by is None:
        return None
    for e in ests[1:]:
        if e.by != first.by or e.by_level != first.by_level:
            return None
    return first.by, first.by_level


def _render_to_str(obj: object) -> str:
    return _shims.record(obj, width=_resolve_width_for(obj))


class _TTestRecord(ShownAsPrinted, msgspec.Struct, frozen=True, kw_only=True):
    """What the one- and two-group tests share: their check and their printing."""

    def _validate(self) -> None:
        raise NotImplementedError

    def _plain(self) -> str:
        raise NotImplementedError

    def __rich_console__(self, console: Console, options: ConsoleOptions) -> RenderResult:
        raise NotImplementedError

    def __rich_measure__(self, console: Console, options: ConsoleOptions) -> Measurement:
        """Width of the test's layout, so that an enclosing panel fits its content."""
        from rich.measure import Measurement

        layout = next(iter(self.__rich_console__(console, options)))
        return Measurement.get(console, options, cast("RenderableType", layout))

    def __str__(self) -> str:
        """The test's text form: validated, rendered, or in plain text when Rich fails."""
        self._validate()
        try:
            return _render_to_str(self)
        except Exception:  # noqa: BLE001 - printing never fails: the plain text stands in
            return self._plain()

    def show(self, *, use_rich: bool = True) -> None:
        """Print the test to standard output.

        Parameters
        ----------
        use_rich : bool, default True
            Print with Rich (tables and colour) when it can; False prints plain
            text.
        """
        self._validate()
        if use_rich:
            try:
                console = _shims.stream_console(width=_resolve_width_for(self), soft_wrap=True)
                console.print(self)
                return
            except Exception:  # noqa: BLE001, S110 - printing never fails: the plain text stands in
                pass
        print(str(self))


class TTestOneGroup(_TTestRecord, frozen=True, kw_only=True, tag="one", tag_field="kind"):
    """One-sample (or paired) design-based t-test: H0 mean(y) = mean_h0.

    Parameters
    ----------
    y : str
        The tested column (for a paired test, the name of the difference).
    mean_h0 : number, default 0.0
        The mean under the null hypothesis.
    estimates : list, default []
        The estimated mean(s) with standard errors and limits.
    stats : TTestStats or None, default None
        ``value`` (t), ``df`` and ``p_value`` (a `ComparisonProb`).
    alpha : float, default 0.05
        Confidence level 1 - alpha.
    """

    y: str
    mean_h0: Number = 0.0
    estimates: list[TtestEst] = field(default_factory=list)
    stats: TTestStats | None = None
    alpha: float = 0.05

    def __rich_console__(self, console: Console, options: ConsoleOptions) -> RenderResult:
        from rich.console import Group
        from rich.text import Text

        children: list[RenderableType] = [
            Text("One-sample t-test", style="bold"),
            Text("Y = " + repr(self.y)),
            Text("H\u2080: \u03bc = " + _fmt_fixed(self.mean_h0, dec=4)),
            Text(""),
        ]
        ests = self.estimates or []
        children.append(_rich_estimates_table(ests))
        if self.stats is not None:
            st_table = _rich_table(["t", "df", "p(<)", "p(>)", "p(\u2260)"])
            st_table.add_row(*(Text(c) for c in _stats_cells(self.stats)))
            children += [Text(""), Text("Test statistic", style="bold"), st_table]
        yield Group(*children)

    def __repr__(self) -> str:
        df = self.stats.df if self.stats is not None else None
        return f"TTestOneGroup(y={self.y!r}, mean_h0={self.mean_h0!r}, levels={len(self.estimates)}, df={df})"

    def _validate(self) -> None:
        _validate_one_sample(self)

    def _plain(self) -> str:
        return _plain_one_sample(self)


class TTestTwoGroups(_TTestRecord, frozen=True, kw_only=True, tag="two", tag_field="kind"):
    """Two-group design-based t-test comparing the means of two levels of a group.

    Parameters
    ----------
    y : str
        The tested column.
    paired : bool, default False
        Whether the comparison is paired.
    groups : GroupLevels
        The group variable and its two levels.
    estimates : list, default []
        The mean of each group with standard errors and limits.
    stats : TwoVarianceStats or None, default None
        Tests under equal and unequal variances.
    alpha : float, default 0.05
        Confidence level 1 - alpha.
    """

    y: str
    paired: bool = False
    groups: GroupLevels
    estimates: list[TtestEst] = field(default_factory=list)
    stats: TwoVarianceStats | None = None
    alpha: float = 0.05

    def __rich_console__(self, console: Console, options: ConsoleOptions) -> RenderResult:
        from rich.console import Group
        from rich.text import Text

        _validate_two_sample(self)
        gvar = self.groups.var
        g1, g2 = self.groups.levels
        children: list[RenderableType] = [
            Text("Two-sample t-test (" + ("paired" if self.paired else "unpaired") + ")", style="bold"),
            Text("Y = " + repr(self.y)),
            Text(f"Groups: {escaped(gvar)} = [{g1!r} vs {g2!r}]"),
        ]
        dom = _common_domain(self.estimates)
        if dom is not None:
            children.append(Text(f"Domain: {escaped(dom[0])} = {dom[1]!r}"))
        children.append(Text(""))
        ests = list(_iter_estimates_sorted(self.estimates, gvar, (g1, g2)))
        children.append(_rich_estimates_table(ests))
        st = self.stats
        if st is not None and (st.equal_var or st.unequal_var):
            st_table = _rich_table(["Assumption", "t", "df", "p(<)", "p(>)", "p(\u2260)"])
            if st.equal_var is not None:
                st_table.add_row(*(Text(c) for c in ["equal var", *_stats_cells(st.equal_var)]))
            if st.unequal_var is not None:
                st_table.add_row(*(Text(c) for c in ["unequal var", *_stats_cells(st.unequal_var)]))
            children += [Text(""), Text("Test statistic(s)", style="bold"), st_table]
        yield Group(*children)

    def __repr__(self) -> str:
        st = self.stats
        test = None if st is None else (st.equal_var or st.unequal_var)
        df = test.df if test is not None else None
        var, levels = (self.groups.var, self.groups.levels) if self.groups else (None, None)
        return f"TTestTwoGroups(y={self.y!r}, group={var!r}, levels={levels!r}, df={df})"

    def _validate(self) -> None:
        _validate_two_sample(self)

    def _plain(self) -> str:
        return _plain_two_sample(self)


class TTestResults(ShownAsPrinted, msgspec.Struct, frozen=True):
    """Printable sequence of t-tests returned by `Categorical.ttest`.

    Parameters
    ----------
    items : tuple of TTestOneGroup or TTestTwoGroups, default ()
        The tests, one per domain when ``by`` was given.
    """

    items: tuple[TTestOneGroup | TTestTwoGroups, ...] = ()

    def __iter__(self) -> Iterator[TTestOneGroup | TTestTwoGroups]:
        return iter(self.items)

    def __len__(self) -> int:
        return len(self.items)

    @overload
    def __getitem__(self, i: SupportsIndex) -> TTestOneGroup | TTestTwoGroups: ...

    @overload
    def __getitem__(self, i: slice) -> tuple[TTestOneGroup | TTestTwoGroups, ...]: ...

    def __getitem__(
        self, i: SupportsIndex | slice
    ) -> TTestOneGroup | TTestTwoGroups | tuple[TTestOneGroup | TTestTwoGroups, ...]:
        return self.items[i]

    def __str__(self) -> str:
        try:
            return _render_to_str(self)
        except Exception:  # noqa: BLE001 - printing never fails: the plain text stands in
            return "\n\n".join(str(item) for item in self.items)

    def __repr__(self) -> str:
        ys = list(dict.fromkeys(item.y for item in self.items))
        y = ys[0] if len(ys) == 1 else ys
        return f"TTestResults(tests={len(self.items)}, y={y!r})"

    def __rich_console__(self, console: Console, options: ConsoleOptions) -> RenderResult:
        from rich.padding import Padding
        from rich.text import Text

        parts: list[RenderableType] = []
        last = len(self.items) - 1
        for i, item in enumerate(self.items):
            parts.append(Padding(item, (0, 0, 0, 2)))
            if i < last:
                parts.append(Text(""))
        content: Any
        try:
            from rich.console import Group
        except ImportError:
            content = parts
        else:
            content = Group(*parts)
        P = _ui_module()
        if P is not None:
            yield P.make_panel([content], title="t-test results", obj=self, kind="ttest")
        else:
            from rich.panel import Panel

            yield Panel(content, title="t-test results", border_style="cyan")


# --------------------------------------------------------------------------- #
# Plain text
# --------------------------------------------------------------------------- #

_PLAIN_HEADERS = ("Group", "Level", "y_level", "Estimate", "Std Err", "CV", "Lower", "Upper")


def _rows_for_plain(tt: TTestOneGroup | TTestTwoGroups, *, dec: int = 4) -> Iterator[list[str]]:
    def fmt_e(e: TtestEst) -> list[str]:
        return [
            _label(e.group),
            _label(e.group_level),
            _label(e.y_level),
            _fmt_fixed(e.est, dec=dec),
            _fmt_fixed(e.se, dec=dec),
            _fmt_fixed(e.cv, dec=dec),
            _fmt_fixed(e.lci, dec=dec),
            _fmt_fixed(e.uci, dec=dec),
        ]

    if isinstance(tt, TTestOneGroup):
        ests: Iterable[TtestEst] = tt.estimates or []
    else:
        ests = _iter_estimates_sorted(tt.estimates, tt.groups.var, tt.groups.levels)
    for e in ests:
        yield fmt_e(e)


def _plain_one_sample(tt: TTestOneGroup) -> str:
    title = f"One-sample t-test · y='{escaped(tt.y)}' · H0: μ = {tt.mean_h0} · α={tt.alpha}"
    return _plain_test(title, tt)


def _plain_two_sample(tt: TTestTwoGroups) -> str:
    g1, g2 = tt.groups.levels
    pairing = "paired" if tt.paired else "unpaired"
    dom = _common_domain(tt.estimates)
    dom_txt = f" · {escaped(dom[0])}={dom[1]!r}" if dom is not None else ""
    title = f"Two-sample t-test ({pairing}) · y='{escaped(tt.y)}' · {escaped(tt.groups.var)}=[{g1!r} vs {g2!r}]{dom_txt} · α={tt.alpha}"
    return _plain_test(title, tt)


def _plain_test(title: str, tt: TTestOneGroup | TTestTwoGroups) -> str:
    """A test as plain text: its title, the table of its estimates, and its statistics' line where it has one."""
    out = title + "\n" + _render_plain_table(list(_PLAIN_HEADERS), _rows_for_plain(tt))
    stats = _stats_summary_line(tt)
    return out + "\n" + stats if stats else out


def _render_plain_table(headers: Sequence[str], rows: Iterable[Sequence[str]]) -> str:
    all_rows = [list(r) for r in rows]
    ncol = len(headers)
    widths = []
    for i, h in enumerate(headers):
        w = len(h)
        for r in all_rows:
            if i < len(r):
                w = max(w, len(r[i]))
        widths.append(w)

    def fmt_row(r: Sequence[str]) -> str:
        cells = []
        for i in range(ncol):
            c = r[i] if i < len(r) else ""
            cells.append(c.ljust(widths[i]))
        return " | ".join(cells)

    lines = [fmt_row(headers), "-+-".join("-" * w for w in widths)]
    lines += [fmt_row(r) for r in all_rows]
    return "\n".join(lines)


def _stats_summary_line(tt: TTestOneGroup | TTestTwoGroups) -> str | None:
    if isinstance(tt, TTestOneGroup):
        st = tt.stats
        if st is None:
            return None
        return (
            f"t={_fmt_fixed(st.value, dec=4)}, df={_fmt_fixed(st.df, dec=4)}, "
            f"p(two-sided)={_fmt_p(st.p_value.not_equal)}, "
            f"p(<)={_fmt_p(st.p_value.less_than)}, p(>)={_fmt_p(st.p_value.greater_than)}"
        )
    st2 = tt.stats
    if st2 is None or (st2.equal_var is None and st2.unequal_var is None):
        return None
    parts = []
    for label, s in (("equal-var", st2.equal_var), ("unequal-var", st2.unequal_var)):
        if s is not None:
            parts.append(
                f"{label}: t={_fmt_fixed(s.value, dec=4)}, df={_fmt_fixed(s.df, dec=4)}, "
                f"p(two-sided)={_fmt_p(s.p_value.not_equal)}"
            )
    return " | ".join(parts)


def _fmt_p(p: float, *, small: float = 0.0001) -> str:
    try:
        if p < small:
            return f"<{small:g}"
        return _fmt_fixed(p, dec=4)
    except Exception:  # noqa: BLE001 - a p-value that is no number is shown as given
        return str(p)


def _iter_estimates_sorted(
    ests: Sequence[TtestEst] | None, group_var: str, order: tuple[Category, Category]
) -> Iterator[TtestEst]:
    """Yield estimates in a consistent (group level) order, then by y_level."""
    if not ests:
        return
    g1, g2 = order
    first: list[TtestEst] = []
    second: list[TtestEst] = []
    rest: list[TtestEst] = []
    for e in ests:
        if e.group == group_var and e.group_level == g1:
            first.append(e)
        elif e.group == group_var and e.group_level == g2:
            second.append(e)
        else:
            rest.append(e)

    def key(e: TtestEst) -> tuple[str, str, str]:
        return (str(e.y_level), _label(e.group), _label(e.group_level))

    yield from sorted(first, key=key)
    yield from sorted(second, key=key)
    yield from sorted(rest, key=key)
