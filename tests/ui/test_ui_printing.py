import sys
import types

import pytest

from orvan.ui import printing
from orvan.ui.printing import (
    _feature_kind_from_key,
    make_panel,
    make_table,
    pad,
    panel_enabled,
    render_rich_to_str,
    resolve_width,
    styles,
)
from orvan.ui.theme import Components, Theme, set_theme

# ---------------------------------------------------------------- widths


class _Base:
    PRINT_WIDTH = None

    def __init__(self, pw=None):
        self._print_width = pw


@pytest.fixture
def owner_module(monkeypatch):
    """A class living in its own registered module, so the module step can be used."""
    mod = types.ModuleType("orvan_test_owner_mod")
    monkeypatch.setitem(sys.modules, mod.__name__, mod)

    class Owner(_Base):
        pass

    Owner.__module__ = mod.__name__
    mod.Owner = Owner
    return mod


def test_resolve_width_default_and_threshold(clean_env):
    assert resolve_width() == 120
    assert resolve_width(None, 88) == 88
    assert resolve_width(default=10) == 10  # default is never tested
    assert resolve_width(_Base(21)) == 21
    assert resolve_width(_Base(20)) == 120
    clean_env.setenv("COLUMNS", "200")  # the terminal is never consulted
    assert resolve_width() == 120


def test_resolve_width_order(owner_module, clean_env):
    Owner = owner_module.Owner
    clean_env.setenv("ORVAN_PRINT_WIDTH", "90")
    owner_module.ORVAN_PRINT_WIDTH = 100.9
    assert resolve_width(Owner()) == 100  # module before env; floats truncated
    Owner.PRINT_WIDTH = 110
    assert resolve_width(Owner()) == 110  # class before module
    assert resolve_width(Owner(50)) == 50  # instance before class even when smaller
    Owner.PRINT_WIDTH = 20
    owner_module.ORVAN_PRINT_WIDTH = "wide"
    assert resolve_width(Owner()) == 90  # bad module value and small class value skipped


@pytest.mark.parametrize(
    "env, expected", [(" 90 ", 90), ("1_20", 120), ("abc", 77), ("", 77), ("20", 77), ("120.0", 77)]
)
def test_resolve_width_env_values(clean_env, env, expected):
    clean_env.setenv("ORVAN_PRINT_WIDTH", env)
    assert resolve_width(default=77) == expected


@pytest.mark.parametrize("value", ["100", 100.0, True])
def test_instance_width_must_be_int(value):
    assert resolve_width(_Base(value), 66) == 66


def test_resolve_width_subject_selection(owner_module):
    class Empty(_Base):
        PRINT_WIDTH = 99

        def __len__(self):
            return 0

    e = Empty()
    assert resolve_width(e, 66) == 66  # falsy owner counts as no subject
    assert resolve_width(default=66, obj=e) == 66 + 33  # under obj it is used
    assert resolve_width(_Base(40), 66, obj=_Base(50), other=1) == 40  # owner wins


def test_resolve_width_class_step_reads_type():
    class Sub(_Base):
        pass

    _Base.PRINT_WIDTH = 70
    try:
        s = Sub()
        assert resolve_width(s) == 70  # inherited class width
        s.PRINT_WIDTH = 99  # instance attribute named PRINT_WIDTH is not seen
        assert resolve_width(s) == 70
    finally:
        _Base.PRINT_WIDTH = None

    class ClassPW:
        _print_width = 44

    assert resolve_width(ClassPW()) == 44


def test_resolve_width_property_error_propagates():
    class Bad:
        @property
        def _print_width(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        resolve_width(Bad())


# ---------------------------------------------------------------- pad


@pytest.mark.parametrize(
    "text, kwargs, expected",
    [
        (None, {}, ""),
        ("", {}, ""),
        ("", {"surround": True}, "\n\n"),
        ("a\n\nb", {}, "  a\n  \n  b"),
        ("a\r\nb\rc\n\n", {"indent": 3}, "   a\n   b\n   c"),
        ("a\rb\n", {"indent": 0}, "a\rb"),
        ("x\r", {"indent": 0}, "x\r"),
        (12, {"surround": True}, "\n  12\n"),
    ],
)
def test_pad(text, kwargs, expected):
    assert pad(text, **kwargs) == expected


# ---------------------------------------------------------------- styles


@pytest.mark.parametrize(
    "key, kind",
    [
        (None, "panel"),
        ("", "panel"),
        ("Sample_Size.Results", "sample"),
        ("sampsize.results", "size"),
        ("ttest.error", "error"),
        ("categorical.table", "estimate"),
        ("ttest.results", "ttest"),
        ("size.x", "size"),
        ("whatever", "panel"),
    ],
)
def test_feature_kind_from_key(key, kind):
    assert _feature_kind_from_key(key) == kind


@pytest.mark.parametrize("kind", ["panel", "estimate", "ttest", "sample", "size", "bogus"])
def test_styles_default_theme(kind):
    assert styles(kind=kind) == {"border": "cyan", "header": "bold", "title": "bold"}


def test_styles_error_and_precedence():
    assert styles(kind="error") == {"border": "red", "header": "bold red", "title": "bold red"}
    assert styles("my.error", kind="estimate")["border"] == "red"  # text ignores kind

    class Obj:
        _PANEL_BORDER = "yellow"
        _HEADER_STYLE = ""
        _TITLE_STYLE = "italic"

    st = styles(Obj(), kind="estimate")
    assert st == {"border": "yellow", "header": "bold", "title": "italic"}
    assert styles(Obj(), border="blue")["border"] == "blue"
    assert list(st) == ["border", "header", "title"]


def test_styles_follow_set_theme():
    set_theme(Theme(Components(panel_border="green", ttest_border="magenta")))
    assert styles()["border"] == "green"
    assert styles("ttest.results")["border"] == "magenta"


def test_styles_module_theme_override_and_missing(monkeypatch):
    monkeypatch.setattr(printing, "THEME", Theme(Components(estimate_border="orange1")))
    set_theme(Theme(Components(estimate_border="green")))
    assert styles(kind="estimate")["border"] == "orange1"  # explicit module assignment wins
    monkeypatch.setattr(printing, "THEME", object())  # no components
    assert styles(kind="error", border="pink") == {"border": "pink", "header": "bold", "title": "bold"}


def test_styles_missing_component_uses_table_fallback(monkeypatch):
    monkeypatch.setattr(printing, "THEME", types.SimpleNamespace(components=types.SimpleNamespace()))
    assert styles(kind="ttest")["border"] == "green"
    assert styles(kind="size")["border"] == "magenta"
    assert styles(kind="estimate")["border"] == "blue"
    assert styles()["border"] == "white"


@pytest.mark.parametrize(
    "value, enabled",
    [
        (None, True),
        ("OFF", False),
        ("No", False),
        ("0", False),
        ("false", False),
        ("", True),
        (" off", True),
        ("yes", True),
    ],
)
def test_panel_enabled(clean_env, value, enabled):
    if value is not None:
        clean_env.setenv("ORVAN_PRINT_PANEL", value)
    assert panel_enabled("anything") is enabled


# ---------------------------------------------------------------- rendering


def test_render_rich_to_str_strips_trailing_breaks(strip_ansi):
    from rich.text import Text

    out = render_rich_to_str(Text("hello\n\n\n"), width=40)
    assert strip_ansi(out) == "hello"


def test_render_rich_to_str_falls_back_to_str():
    class NotRenderable:
        def __str__(self):
            return "plain form"

    assert render_rich_to_str(NotRenderable(), width=40) == "plain form"
    assert render_rich_to_str("x", width="wide") == "x"


def test_console_records_to_buffer_even_in_notebook(monkeypatch, strip_ansi):
    # Simulate a notebook: Rich would otherwise divert printing to the display.
    import rich.console as rc

    monkeypatch.setattr(rc, "_is_jupyter", lambda: True)
    con = printing._console(50)
    assert con.is_jupyter is False
    assert con.width == 50
    assert strip_ansi(render_rich_to_str("in a notebook", width=50)) == "in a notebook"


def test_rendered_text_is_plain_in_any_environment(clean_env, strip_ansi):
    # A string is no terminal: no colour, no bold, even where colour is forced.
    panel = make_panel(["x"], title="T", kind="error")
    plain = render_rich_to_str(panel, width=30)
    for name, value in (("FORCE_COLOR", "1"), ("NO_COLOR", "1")):
        clean_env.setenv(name, value)
        assert render_rich_to_str(panel, width=30) == plain
    assert "\x1b" not in plain and plain.splitlines()[0] == "╭─ T ─╮"


def test_make_panel_layout_and_theme(strip_ansi):
    from rich.text import Text

    panel = make_panel([Text("[bold]data[/bold]"), "b"], title="Estimate: [bold]MEAN[/bold]", kind="ttest")
    assert panel.border_style == "cyan"
    assert panel.expand is False and panel.padding == (0, 1)
    text = strip_ansi(render_rich_to_str(panel, width=60))
    lines = text.splitlines()
    assert lines[0].startswith("╭") and "Estimate: MEAN" in lines[0]
    assert "[bold]data[/bold]" in text  # Text children are not read as markup
    assert len(lines[0]) < 60  # not expanded
    set_theme(Theme(Components(ttest_border="green")))
    assert make_panel(["x"], title="t", kind="ttest").border_style == "green"
    assert make_panel(["x"], title="t", obj="size.results", kind="ttest").border_style == "cyan"


def test_make_table_variants_and_justify(strip_ansi):
    from rich import box

    t = make_table(header_names=["name", "est", "[x]"], numeric={"est"})
    assert t.box is box.ROUNDED and t.show_edge is True
    assert [c.justify for c in t.columns] == ["left", "right", "left"]
    assert [c.no_wrap for c in t.columns] == [False, True, False]
    assert all(c.overflow == "fold" for c in t.columns)
    t.add_row("a", "1.0", "z")
    out = strip_ansi(render_rich_to_str(t, width=40))
    assert "[x]" in out  # column names are not markup
    h = make_table(header_names=["a"], variant="header_only")
    assert h.show_edge is False and h.box is getattr(box, "HORIZONTALS", box.SIMPLE_HEAD)
    m = make_table(header_names=["a"], variant="minimal_head")
    assert m.show_edge is False and m.box is box.MINIMAL_HEAVY_HEAD
    other = make_table(header_names=["a"], variant="Header_Only")
    assert other.box is box.ROUNDED and other.show_edge is True
    assert [c.justify for c in make_table(header_names=["a"], numeric=set()).columns] == ["left"]


def test_render_keeps_width_on_dumb_terminal(monkeypatch, strip_ansi):
    # Rich drops a width given alone when TERM=dumb; the recording console must not.
    from rich.text import Text

    monkeypatch.setenv("TERM", "dumb")
    out = strip_ansi(render_rich_to_str(Text("x" * 150), width=120))
    assert [len(line) for line in out.splitlines()] == [120, 30]
