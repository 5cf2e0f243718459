import builtins
import sys
import types

import pytest

import orvan.ui as ui
from orvan.ui import theme
from orvan.ui.theme import Components, Theme, set_theme


@pytest.fixture
def fake_main(monkeypatch):
    main = types.ModuleType("__main__")
    monkeypatch.setitem(sys.modules, "__main__", main)
    return main


def test_package_resolve_width_chain(clean_env, fake_main, monkeypatch):
    assert ui.resolve_width() == 88  # no terminal under pytest, COLUMNS unset
    assert ui.resolve_width(default=70) == 70
    clean_env.setenv("COLUMNS", "150")
    assert ui.resolve_width() == 150  # the package follows COLUMNS
    from orvan.ui.printing import resolve_width as toolkit_width

    assert toolkit_width() == 120  # the toolkit does not
    clean_env.setenv("ORVAN_PRINT_WIDTH", "140")
    assert ui.resolve_width() == 140
    monkeypatch.setattr(builtins, "ORVAN_PRINT_WIDTH", "130", raising=False)
    assert ui.resolve_width() == 130
    fake_main.ORVAN_PRINT_WIDTH = 100
    assert ui.resolve_width() == 100

    class Falsy:
        PRINT_WIDTH = 99

        def __len__(self):
            return 0

    assert ui.resolve_width(Falsy()) == 99  # truth value plays no part here


def test_package_resolve_width_small_terminal(clean_env):
    clean_env.setenv("COLUMNS", "15")
    assert ui.resolve_width(default=60) == 60


def test_package_styles_and_theme(monkeypatch):
    assert ui.styles(None) == {"border": "cyan", "header": "bold", "title": "bold"}

    class Obj:
        _PANEL_BORDER = "red"
        _TITLE_STYLE = None

    assert ui.styles(Obj()) == {"border": "red", "header": "bold", "title": "bold"}
    set_theme(Theme(Components(panel_border="green")))
    assert ui.styles()["border"] == "green"
    monkeypatch.setattr(ui, "THEME", Theme(Components(panel_border="blue")))
    assert ui.styles()["border"] == "blue"
    monkeypatch.setattr(ui, "THEME", object())
    with pytest.raises(AttributeError):
        ui.styles()


def test_package_panel_and_table():
    from rich import box

    p = ui.make_panel(["a"], title="T")
    assert p.border_style == "cyan" and p.expand is True  # Rich defaults
    t = ui.make_table(header_names=["a", "n"], numeric={"n"})
    assert t.box is box.ROUNDED
    assert [c.justify for c in t.columns] == ["left", "right"]
    assert ui.pad("x\ny") == "  x\n  y"
    assert ui.render_rich_to_str("plain", width="wide") == "plain"


def test_package_does_not_load_toolkit_names():
    assert not hasattr(ui, "__all__")
    assert ui.THEME is not None and theme.THEME is not None
