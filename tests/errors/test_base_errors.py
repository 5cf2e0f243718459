import importlib
import io
import sys

import pytest

from orvan.errors.base_errors import OrvanError

# ---------------------------------------------------------------------------
# Fixtures: three errors that together exercise every presence rule.
# ---------------------------------------------------------------------------


def full_error() -> OrvanError:
    return OrvanError(
        title="Bad value",
        detail="Value out of range.",
        code="BAD",
        where="sample.show_data",
        param="n",
        got=5,
        expected="n <= 3",
        hint="Use a smaller n.",
        docs_url="https://x.org/d",
        extra={"k": 1},
        http_status=422,
    )


def minimal_error() -> OrvanError:
    return OrvanError("T", "D")


def falsy_error() -> OrvanError:
    # empty where is hidden, got=0 is shown, a hint without any context
    return OrvanError(title="T", detail="D", where="", got=0, hint="H")


def hint_only_error() -> OrvanError:
    return OrvanError(title="T", detail="D", hint="H")


B, G, Y, DIM, R = "\x1b[1m", "\x1b[32m", "\x1b[33m", "\x1b[2m", "\x1b[0m"

GOLDEN = {
    ("full", "text"): (
        "\n  ❌ Bad value [BAD]\n  Value out of range.\n  - where: sample.show_data\n"
        "  - param: n\n  - expected: n <= 3\n  - got: 5\n  Hint: Use a smaller n.\n"
        "  Docs: https://x.org/d\n"
    ),
    ("full", "summary"): (
        "BAD: Bad value — Value out of range. [at sample.show_data] [param n] "
        "[expected n <= 3] [got 5] → Use a smaller n."
    ),
    ("full", "ansi"): (
        f"{B}❌ Bad value{R}  {DIM}[BAD]{R}\nValue out of range.\n"
        f"{DIM}at{R} sample.show_data · {DIM}param{R} n · {DIM}expected{R} n <= 3 · {DIM}got{R} 5\n"
        f"{G}Hint:{R} Use a smaller n.\n{Y}Docs:{R} https://x.org/d"
    ),
    ("full", "markdown"): (
        "**❌ Bad value** `[BAD]`\nValue out of range.\n- **where**: `sample.show_data`\n"
        "- **param**: `n`\n- **expected**: `n <= 3`\n- **got**: `5`\n"
        "> 💡 **Hint:** Use a smaller n.\n[Docs](https://x.org/d)"
    ),
    ("full", "repr"): (
        "OrvanError(title='Bad value', detail='Value out of range.', code='BAD', "
        "where='sample.show_data', param='n', expected='n <= 3', got=5, "
        "hint='Use a smaller n.', docs_url='https://x.org/d', extra={'k': 1}, http_status=422)"
    ),
    ("minimal", "text"): "\n  ❌ T [ORVAN_ERROR]\n  D\n",
    ("minimal", "summary"): "ORVAN_ERROR: T — D",
    ("minimal", "ansi"): f"{B}❌ T{R}  {DIM}[ORVAN_ERROR]{R}\nD",
    ("minimal", "markdown"): "**❌ T** `[ORVAN_ERROR]`\nD",
    ("minimal", "repr"): "OrvanError(title='T', detail='D', code='ORVAN_ERROR')",
    ("falsy", "text"): "\n  ❌ T [ORVAN_ERROR]\n  D\n  - got: 0\n  Hint: H\n",
    ("falsy", "summary"): "ORVAN_ERROR: T — D [got 0] → H",
    ("falsy", "ansi"): f"{B}❌ T{R}  {DIM}[ORVAN_ERROR]{R}\nD\n{DIM}got{R} 0\n{G}Hint:{R} H",
    ("falsy", "markdown"): "**❌ T** `[ORVAN_ERROR]`\nD\n- **got**: `0`\n> 💡 **Hint:** H",
    ("falsy", "repr"): "OrvanError(title='T', detail='D', code='ORVAN_ERROR', where='', got=0, hint='H')",
    ("hint_only", "ansi"): f"{B}❌ T{R}  {DIM}[ORVAN_ERROR]{R}\nD\n\n{G}Hint:{R} H",
}

FIXTURES = {
    "full": full_error,
    "minimal": minimal_error,
    "falsy": falsy_error,
    "hint_only": hint_only_error,
}

RENDER = {
    "text": lambda e: e.text(),
    "summary": lambda e: e.summary(),
    "ansi": lambda e: e.ansi(),
    "markdown": lambda e: e.markdown(),
    "repr": repr,
}


@pytest.mark.parametrize(("fixture", "form"), sorted(GOLDEN))
def test_golden_renderings(fixture, form):
    assert RENDER[form](FIXTURES[fixture]()) == GOLDEN[(fixture, form)]


def test_str_is_text_with_defaults():
    e = full_error()
    assert str(e) == e.text() == e.text(indent=2, surround=True)


def test_text_indent_and_surround_options():
    e = OrvanError(title="T", detail="line one\n\n  \nline two")
    assert e.text(indent=0, surround=False) == "❌ T [ORVAN_ERROR]\nline one\n\n  \nline two"
    # blank and white-space-only lines are not indented
    assert e.text(indent=4) == "\n    ❌ T [ORVAN_ERROR]\n    line one\n\n  \n    line two\n"
    assert e.text(indent=-3, surround=False) == e.text(indent=0, surround=False)
    with pytest.raises(TypeError):
        e.text(indent="2")


def test_html_full_card():
    expected = (
        '<div role="alert" class="rounded-xl border border-rose-200 bg-white p-4 text-rose-800 shadow-sm">\n'
        '  <div class="flex items-start gap-3">\n'
        '    <div class="mt-1">❌</div>\n'
        '    <div class="flex-1">\n'
        '      <p class="font-semibold">Bad value <span class="text-slate-500">[BAD]</span></p>\n'
        '      <p class="text-sm mt-1">Value out of range.</p>\n'
        '      <ul class="text-sm text-slate-700 mt-2 space-y-1">\n'
        '        <li><span class="text-slate-500">Where:</span> sample.show_data</li>\n'
        '        <li><span class="text-slate-500">Param:</span> n</li>\n'
        '        <li><span class="text-slate-500">Expected:</span> n &lt;= 3</li>\n'
        '        <li><span class="text-slate-500">Got:</span> 5</li>\n'
        "      </ul>\n"
        '      <p class="text-sm mt-2"><span class="font-semibold text-teal-700">Hint:</span> Use a smaller n.</p>\n'
        '      <a href="https://x.org/d" class="text-sm text-blue-700 underline mt-2 inline-block">Docs</a>\n'
        "    </div>\n"
        "  </div>\n"
        "</div>"
    )
    assert full_error().html() == expected


def test_html_minimal_card_keeps_list_and_separators():
    expected = (
        '<div role="alert" class="rounded-xl border border-rose-200 bg-white p-4 text-rose-800 shadow-sm">\n'
        '  <div class="flex items-start gap-3">\n'
        '    <div class="mt-1">❌</div>\n'
        '    <div class="flex-1">\n'
        '      <p class="font-semibold">T <span class="text-slate-500">[ORVAN_ERROR]</span></p>\n'
        '      <p class="text-sm mt-1">D</p>\n'
        '      <ul class="text-sm text-slate-700 mt-2 space-y-1">\n'
        "        \n        \n        \n        \n"
        "      </ul>\n"
        "      \n      \n"
        "    </div>\n"
        "  </div>\n"
        "</div>"
    )
    assert minimal_error().html() == expected


def test_html_escapes_every_shown_value():
    e = OrvanError(title="a<b & \"c\" 'd'", detail="x>y", code="<C>", got="<g>")
    html = e.html()
    assert "a&lt;b &amp; &quot;c&quot; 'd'" in html
    assert "[&lt;C&gt;]" in html and "x&gt;y" in html and "&lt;g&gt;" in html
    assert OrvanError._escape(None) == ""
    assert e._escape("&<") == "&amp;&lt;"


def test_to_dict_all_keys_and_values():
    assert full_error().to_dict() == {
        "error": {
            "code": "BAD",
            "title": "Bad value",
            "detail": "Value out of range.",
            "where": "sample.show_data",
            "param": "n",
            "expected": "n <= 3",
            "got": "5",
            "hint": "Use a smaller n.",
            "docs_url": "https://x.org/d",
            "extra": {"k": 1},
        }
    }
    inner = minimal_error().to_dict()["error"]
    assert list(inner) == [
        "code",
        "title",
        "detail",
        "where",
        "param",
        "expected",
        "got",
        "hint",
        "docs_url",
        "extra",
    ]
    assert [k for k, v in inner.items() if v is None] == [
        "where",
        "param",
        "expected",
        "got",
        "hint",
        "docs_url",
        "extra",
    ]
    # empty extra gives none; the copy is not the error's own mapping
    assert OrvanError("T", "D", extra={}).to_dict()["error"]["extra"] is None
    src = {"a": 1}
    e = OrvanError("T", "D", extra=src)
    e.to_dict()["error"]["extra"]["b"] = 2
    assert src == {"a": 1}


@pytest.mark.parametrize(
    ("length", "plain", "ansi", "short"),
    [
        (80, 80, 80, 80),
        (81, 81, 78, 81),
        (120, 120, 78, 120),
        (121, 118, 78, 120),
    ],
)
def test_got_shortening_thresholds(length, plain, ansi, short):
    got = "x" * length
    e = OrvanError("T", "D", got=got)

    def shown(s, prefix):
        line = next(ln for ln in s.splitlines() if prefix in ln)
        return line.split(prefix, 1)[1]

    assert len(shown(e.text(), "- got: ")) == plain
    assert len(e.summary().split("[got ", 1)[1][:-1]) == plain
    assert len(shown(e.ansi(), f"{DIM}got{R} ")) == ansi
    assert len(e.to_dict()["error"]["got"]) == short
    assert len(shown(e.markdown(), "- **got**: `")[:-1]) == short
    if length == 121:
        assert shown(e.text(), "- got: ") == "x" * 117 + "…"
        assert e.to_dict()["error"]["got"] == "x" * 119 + "…"


def test_short_helper():
    assert OrvanError._short("abc", 40) == "abc"
    assert OrvanError._short("a" * 41, 40) == "a" * 39 + "…"
    assert len(OrvanError._short("a" * 500)) == 120


def test_repr_limits_and_optional_entries():
    title = "t" * 79  # repr with quotes has 81 characters
    e = OrvanError(title=title, detail="D", extra={"k": "v" * 300})
    r = repr(e)
    assert r.startswith("OrvanError(title='" + "t" * 78 + "…, detail='D'")
    assert "extra" not in r  # too long: left out, not shortened
    assert "http_status" not in repr(OrvanError("T", "D", http_status=400))
    assert repr(OrvanError("T", "D", http_status=404)).endswith(", http_status=404)")
    assert repr(OrvanError("T", "D", http_status=None)).endswith(", http_status=None)")
    # the long extra still reaches the mapping
    assert e.to_dict()["error"]["extra"] == {"k": "v" * 300}


def test_subclass_shows_own_name_and_identity_equality():
    class MyError(OrvanError):
        pass

    a, b = MyError("T", "D"), MyError("T", "D")
    assert repr(a) == "MyError(title='T', detail='D', code='ORVAN_ERROR')"
    assert a != b and a == a
    assert len({a, b}) == 2


def test_fields_stored_unchanged_and_positional_order():
    marker = object()
    e = OrvanError("t", "d", "C", "w", "p", marker, [1], "h", "u", {"x": 1}, 500, "b1", "h1", "t1")
    assert (e.got, e.expected, e.http_status) == (marker, [1], 500)
    assert (e._PANEL_BORDER, e._HEADER_STYLE, e._TITLE_STYLE) == ("b1", "h1", "t1")
    with pytest.raises(TypeError):
        OrvanError(title="only title")


def test_got_empty_text_is_shown():
    e = OrvanError("T", "D", got="")
    assert "  - got: \n" in e.text()
    assert e.summary() == "ORVAN_ERROR: T — D [got ]"
    assert e.to_dict()["error"]["got"] == ""


# ---------------------------------------------------------------------------
# Rich rendering
# ---------------------------------------------------------------------------


@pytest.fixture
def plain_env(monkeypatch):
    for name in ("FORCE_COLOR", "ORVAN_USE_RICH", "ORVAN_PRINT_WIDTH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setenv("TERM", "dumb")
    monkeypatch.setenv("COLUMNS", "100")


def render(obj, *, color=False, width=100):
    from rich.console import Console

    buf = io.StringIO()
    console = Console(
        file=buf,
        width=width,
        force_terminal=color,
        color_system="standard" if color else None,
        no_color=not color,
    )
    console.print(obj)
    return buf.getvalue()


def test_rich_fallback_without_console_toolkit(monkeypatch, plain_env):
    monkeypatch.setitem(sys.modules, "orvan.ui.printing", None)  # import fails
    e = OrvanError(title="T [bold]x[/bold]", detail="D", where="w")
    out = render(e)
    # exactly the plain text, brackets not taken as markup
    assert out == e.text() + "\n"


def test_rich_fallback_when_title_is_not_text(plain_env):
    importlib.import_module("orvan.ui.printing")  # the panel needs the console toolkit
    e = OrvanError(title=123, detail="D")
    assert render(e) == e.text() + "\n"


def test_rich_panel(plain_env):
    importlib.import_module("orvan.ui.printing")  # the panel needs the console toolkit
    e = OrvanError(
        title="Bad [value]",
        detail="Something broke.",
        code="BAD",
        where="sample.show_data",
        param="",
        got="x" * 130,
        expected=0,
        hint="Fix it.",
        docs_url="https://x.org/d",
    )
    out = render(e, width=200)
    lines = out.splitlines()
    assert lines[0].startswith("╭") and lines[-1].startswith("╰")
    assert "❌ Bad [value] [BAD]" in out
    assert "Something broke." in out
    body = {ln.strip("│ ").split(" ", 1)[0]: ln for ln in lines[1:-1]}
    assert "where" in body and "sample.show_data" in body["where"]
    assert "param" not in body  # empty value text: no row
    assert "expected" in body and " 0" in body["expected"]
    assert "x" * 117 + "…" in body["got"] and "x" * 118 not in body["got"]
    assert "Fix it." in body["hint"] and "https://x.org/d" in body["docs"]


def test_rich_panel_without_context_has_two_rows(plain_env):
    importlib.import_module("orvan.ui.printing")  # the panel needs the console toolkit
    out = render(OrvanError("T", "D"), width=60)
    inner = [ln for ln in out.splitlines()[1:-1]]
    assert len(inner) == 2
    assert "❌ T [ORVAN_ERROR]" in inner[0] and "D" in inner[1]


def test_rich_panel_style_overrides(monkeypatch):
    importlib.import_module("orvan.ui.printing")  # the panel needs the console toolkit
    monkeypatch.delenv("NO_COLOR", raising=False)
    e = OrvanError("T", "D", _PANEL_BORDER="green", _TITLE_STYLE="bold blue")
    out = render(e, color=True, width=60)
    first = out.splitlines()[0]
    assert "\x1b[32m" in first  # green border
    assert "\x1b[1;34m❌ " in out  # title style
    default = render(OrvanError("T", "D"), color=True, width=60)
    assert "\x1b[31m" in default.splitlines()[0]  # theme's red error border
