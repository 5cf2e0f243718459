from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from textwrap import indent as _indent
from typing import Any, ClassVar

from orvan.ui import shims as _shims
from orvan.ui.safe_text import escaped

_ELLIPSIS = "…"


def _cut(s: str, threshold: int) -> str:
    """Cut ``s`` to ``threshold - 3`` characters plus an ellipsis when longer than ``threshold``."""
    if len(s) > threshold:
        return s[: threshold - 3] + _ELLIPSIS
    return s


def _rebuild_error(cls: type, args: tuple, state: Mapping[str, Any]) -> OrvanError:
    """Recreate an error from its pickled state without running any initialiser."""
    obj = cls.__new__(cls, *args)
    obj.__dict__.update(state)
    return obj


@dataclass(eq=False, repr=False)
class OrvanError(Exception):
    """Base orvan error with rich context + multiple renderers.

    Keep `title` short; put specifics in `detail`. Every error the library raises on purpose is an `OrvanError` (or a
    standard exception such as ValueError): catch it to handle any of them.
    It prints as a short report (title, detail, where, argument, hint) and
    converts with ``to_dict()``.

    Parameters
    ----------
    title : str
        Short title of the problem.
    detail : str
        What went wrong, with the specifics.
    code : str, default "ORVAN_ERROR"
        Stable code for programs (each error family sets its own default).
    where : str or None, default None
        The operation that refused, for instance "Estimation.mean".
    param : str or None, default None
        The argument concerned, as the caller wrote it.
    got, expected : object, default None
        What was given and what would have been accepted.
    hint : str or None, default None
        What to do about it.
    docs_url : str or None, default None
        Link to documentation.
    extra : dict or None, default None
        Further facts.
    http_status : int, default 400
        Status for web services that pass the error on.

    Examples
    --------
    >>> from orvan import OrvanError
    >>> err = OrvanError(title="Bad input", detail="alpha must be in (0, 1)", param="alpha")
    >>> err.code, err.param
    ('ORVAN_ERROR', 'alpha')
    """

    title: str
    detail: str
    code: str = "ORVAN_ERROR"
    where: str | None = None
    param: str | None = None
    got: Any = None
    expected: Any = None
    hint: str | None = None
    docs_url: str | None = None
    extra: dict[str, Any] | None = None
    http_status: int = 400
    _PANEL_BORDER: str | None = None
    _HEADER_STYLE: str | None = None
    _TITLE_STYLE: str | None = None
    # the code an error of the family takes where none is given
    _FAMILY_CODE: ClassVar[str] = "ORVAN_ERROR"

    def __post_init__(self) -> None:
        if self.code == "ORVAN_ERROR":
            self.code = self._FAMILY_CODE

    # ------------------------------------------------------------------ pickling
    def __reduce__(self):
        # Errors are built by keyword, so ``args`` says nothing about the fields:
        # carry the whole instance dictionary and restore it as is.
        return (_rebuild_error, (type(self), tuple(self.args), dict(self.__dict__)))

    # ------------------------------------------------------------------ helpers
    @staticmethod
    def _short(x: Any, limit: int = 120) -> str:
        s = str(x)
        if len(s) <= limit:
            return s
        return s[: limit - 1] + _ELLIPSIS

    @staticmethod
    def _escape(x: Any) -> str:
        if x is None:
            return ""
        return (
            escaped(x, lines=True)
            .replace("&", "&amp;")
            .replace("<", "&lt;")
            .replace(">", "&gt;")
            .replace('"', "&quot;")
        )

    def _shown(self) -> dict[str, str]:
        """The fields as every form shows them: their text with control
        characters escaped (they may hold names and labels from the data)."""
        return {
            name: escaped(getattr(self, name), lines=True)
            for name in ("title", "detail", "code", "where", "param", "expected", "got", "hint", "docs_url")
        }

    # ------------------------------------------------------------------ plain text
    def text(self, *, indent: int = 2, surround: bool = True) -> str:
        """The error as plain text: title and code, detail, context lines, hint.

        This is what ``str(error)`` shows.

        Parameters
        ----------
        indent : int, default 2
            Spaces before every line; 0 for none.
        surround : bool, default True
            Put an empty line before and after the text.

        Returns
        -------
        str
            The report.
        """
        f = self._shown()
        parts: list[str] = [f"❌ {f['title']} [{f['code']}]", f"{f['detail']}"]
        ctx: list[str] = []
        if self.where:
            ctx.append(f"- where: {f['where']}")
        if self.param:
            ctx.append(f"- param: {f['param']}")
        if self.expected is not None:
            ctx.append(f"- expected: {f['expected']}")
        if self.got is not None:
            ctx.append(f"- got: {_cut(f['got'], 120)}")
        if ctx:
            parts.append("\n".join(ctx))
        if self.hint:
            parts.append(f"Hint: {f['hint']}")
        if self.docs_url:
            parts.append(f"Docs: {f['docs_url']}")
        body = "\n".join(parts)
        if indent > 0:
            body = _indent(body, " " * indent)
        return f"\n{body}\n" if surround else body

    def __str__(self) -> str:
        return self.text()

    # ------------------------------------------------------------------ repr
    def __repr__(self) -> str:
        entries: list[str] = []

        def add(name: str, value: Any, always: bool, limit: int) -> None:
            if value is None and not always:
                return
            s = repr(value)
            if len(s) > limit:
                s = s[: limit - 1] + _ELLIPSIS
            entries.append(f"{name}={s}")

        add("title", self.title, True, 80)
        add("detail", self.detail, True, 120)
        add("code", self.code, True, 40)
        add("where", self.where, False, 80)
        add("param", self.param, False, 60)
        add("expected", self.expected, False, 80)
        add("got", self.got, False, 80)
        add("hint", self.hint, False, 100)
        add("docs_url", self.docs_url, False, 100)
        if self.extra:
            s = repr(self.extra)
            if len(s) <= 200:
                entries.append(f"extra={s}")
        status = getattr(self, "http_status", 400)
        if status != 400:
            entries.append(f"http_status={status!r}")
        return f"{type(self).__name__}({', '.join(entries)})"

    # ------------------------------------------------------------------ one line
    def summary(self) -> str:
        """The error on one line: code, title and detail, then the context in brackets.

        Returns
        -------
        str
            One line, for logs.
        """
        f = self._shown()
        parts: list[str] = [f"{f['code']}: {f['title']} — {f['detail']}"]
        if self.where:
            parts.append(f"[at {f['where']}]")
        if self.param:
            parts.append(f"[param {f['param']}]")
        if self.expected is not None:
            parts.append(f"[expected {f['expected']}]")
        if self.got is not None:
            parts.append(f"[got {_cut(f['got'], 120)}]")
        if self.hint:
            parts.append(f"→ {f['hint']}")
        return " ".join(parts)

    # ------------------------------------------------------------------ ANSI
    def ansi(self) -> str:
        """The error as text coloured with ANSI escape codes, for a terminal.

        Returns
        -------
        str
            The report with colour codes.
        """
        bold, green, yellow, dim, reset = "\x1b[1m", "\x1b[32m", "\x1b[33m", "\x1b[2m", "\x1b[0m"
        f = self._shown()
        line1 = f"{bold}❌ {f['title']}{reset}  {dim}[{f['code']}]{reset}"
        line2 = f"{f['detail']}"
        items: list[str] = []
        if self.where:
            items.append(f"{dim}at{reset} {f['where']}")
        if self.param:
            items.append(f"{dim}param{reset} {f['param']}")
        if self.expected is not None:
            items.append(f"{dim}expected{reset} {f['expected']}")
        if self.got is not None:
            items.append(f"{dim}got{reset} {_cut(f['got'], 80)}")
        line3 = " · ".join(items)
        line4 = f"{green}Hint:{reset} {f['hint']}" if self.hint else ""
        line5 = f"{yellow}Docs:{reset} {f['docs_url']}" if self.docs_url else ""
        return "\n".join([line1, line2, line3, line4, line5]).strip()

    # ------------------------------------------------------------------ Markdown
    def markdown(self) -> str:
        """The error as Markdown: the title in bold, the context as a list.

        Returns
        -------
        str
            The report in Markdown.
        """
        f = self._shown()
        lines: list[str] = [f"**❌ {f['title']}** `[{f['code']}]`", f"{f['detail']}"]
        if self.where:
            lines.append(f"- **where**: `{f['where']}`")
        if self.param:
            lines.append(f"- **param**: `{f['param']}`")
        if self.expected is not None:
            lines.append(f"- **expected**: `{f['expected']}`")
        if self.got is not None:
            lines.append(f"- **got**: `{self._short(f['got'])}`")
        if self.hint:
            lines.append(f"> 💡 **Hint:** {f['hint']}")
        if self.docs_url:
            lines.append(f"[Docs]({f['docs_url']})")
        return "\n".join(lines)

    # ------------------------------------------------------------------ HTML
    def html(self) -> str:
        """The error as an HTML fragment (a ``div`` with the role "alert"); every field is escaped.

        Returns
        -------
        str
            The fragment.
        """
        e = self._escape

        def li(label: str, value: str) -> str:
            return f'<li><span class="text-slate-500">{label}:</span> {value}</li>'

        where_item = li("Where", e(self.where)) if self.where else ""
        param_item = li("Param", e(self.param)) if self.param else ""
        expected_item = li("Expected", e(self.expected)) if self.expected is not None else ""
        got_item = li("Got", e(self._short(self.got))) if self.got is not None else ""
        hint_item = (
            f'<p class="text-sm mt-2"><span class="font-semibold text-teal-700">Hint:</span> {e(self.hint)}</p>'
            if self.hint
            else ""
        )
        docs_item = (
            f'<a href="{e(self.docs_url)}" class="text-sm text-blue-700 underline mt-2 inline-block">Docs</a>'
            if self.docs_url
            else ""
        )
        pieces = [
            '\n<div role="alert" class="rounded-xl border border-rose-200 bg-white p-4 text-rose-800 shadow-sm">'
            '\n  <div class="flex items-start gap-3">\n    <div class="mt-1">❌</div>'
            '\n    <div class="flex-1">\n      <p class="font-semibold">',
            e(self.title),
            ' <span class="text-slate-500">[',
            e(self.code),
            ']</span></p>\n      <p class="text-sm mt-1">',
            e(self.detail),
            '</p>\n      <ul class="text-sm text-slate-700 mt-2 space-y-1">\n        ',
            where_item,
            "\n        ",
            param_item,
            "\n        ",
            expected_item,
            "\n        ",
            got_item,
            "\n      </ul>\n      ",
            hint_item,
            "\n      ",
            docs_item,
            "\n    </div>\n  </div>\n</div>\n",
        ]
        return "".join(pieces).strip()

    # ------------------------------------------------------------------ mapping
    def to_dict(self) -> dict[str, Any]:
        """The error's fields as a dictionary under the key "error", for JSON.

        Returns
        -------
        dict
            ``{"error": {"code", "title", "detail", "where", "param",
            "expected", "got", "hint", "docs_url", "extra"}}``; ``got`` is
            shortened to 120 characters.
        """
        return {
            "error": {
                "code": self.code,
                "title": self.title,
                "detail": self.detail,
                "where": self.where,
                "param": self.param,
                "expected": self.expected,
                "got": None if self.got is None else self._short(self.got),
                "hint": self.hint,
                "docs_url": self.docs_url,
                "extra": dict(self.extra) if self.extra else None,
            }
        }

    # ------------------------------------------------------------------ Rich
    def __rich_console__(self, console: Any, options: Any):
        try:
            from rich.style import Style
            from rich.table import Table
            from rich.text import Text

            ui = _shims.ui_module()  # None when the toolkit cannot load: plain form below
            s = ui.styles(self, kind="error")
            f = self._shown()
            header = Text()
            header.append("❌ ", style=s["title"])
            # a title that is not text fails here: the plain text stands in
            header.append(f["title"] if isinstance(self.title, str) else self.title, style=s["title"])
            header.append(f" [{f['code']}]", style="dim")

            body = Text(f["detail"])

            grid = Table.grid(padding=(0, 1), expand=False)

            def row(label: str, value: Any, style: Any = "") -> None:
                if value is None:
                    return
                t = escaped(value, lines=True)
                if not t:
                    return
                grid.add_row(Text(label, style="dim"), Text(t, style=style))

            row("where", self.where)
            row("param", self.param)
            row("expected", self.expected)
            if self.got is not None:
                row("got", _cut(f["got"], 120))
            if self.hint:
                row("hint", self.hint, "green")
            if self.docs_url:
                row("docs", self.docs_url, Style(link=str(self.docs_url)))

            content = Table.grid()
            content.add_row(header)
            content.add_row(body)
            if grid.row_count:
                content.add_row(grid)

            panel = ui.make_panel([content], title="", obj=self, kind="error")
        except Exception:  # noqa: BLE001 - an error always shows: the plain text stands in
            yield self._plain_renderable()
            return
        yield panel

    def _plain_renderable(self) -> Any:
        # The plain text goes to Rich as a Text object, never as markup, so
        # brackets in titles, details or values are shown as written.
        fallback = self.text()
        try:
            from rich.text import Text

            return Text(fallback)
        except Exception:  # noqa: BLE001 - an error always shows: the plain text stands in
            return fallback
