import builtins
import sys
import types

import pytest

from orvan.ui import shims


@pytest.fixture
def no_toolkit(monkeypatch):
    monkeypatch.setattr(shims, "ui_module", lambda: None)


@pytest.fixture
def fake_main(monkeypatch):
    main = types.ModuleType("__main__")
    monkeypatch.setitem(sys.modules, "__main__", main)
    return main


@pytest.fixture
def result_module(monkeypatch):
    mod = types.ModuleType("orvan_test_result_mod")
    monkeypatch.setitem(sys.modules, mod.__name__, mod)

    class Result:
        PRINT_WIDTH = None

        def __init__(self):
            self._print_width = None

    Result.__module__ = mod.__name__
    mod.Result = Result
    return mod


def test_ui_module_soft_import(monkeypatch):
    from orvan.ui import printing

    assert shims.ui_module() is printing
    import orvan.ui

    monkeypatch.delattr(orvan.ui, "printing")
    monkeypatch.setitem(sys.modules, "orvan.ui.printing", None)  # import fails
    assert shims.ui_module() is None


def test_full_resolver_with_toolkit(result_module):
    r = result_module.Result()
    assert shims.resolve_width_for(r, 88) == 88
    assert shims.resolve_width_for(r, 88, keyword="obj") == 88
    assert shims.resolve_width_for(r, 15) == 120  # calls (a) and (b) give 15; (c) gives 120
    result_module.ORVAN_PRINT_WIDTH = "100"
    assert shims.resolve_width_for(r, 88) == 100


def test_full_resolver_falsy_owner_vs_obj(result_module):
    class Results:
        def __len__(self):
            return 0

    Results.__module__ = result_module.__name__
    result_module.ORVAN_PRINT_WIDTH = 100
    assert shims.resolve_width_for(Results(), 88, keyword="owner") == 88
    assert shims.resolve_width_for(Results(), 88, keyword="obj") == 100


def test_full_resolver_fallback_chain(no_toolkit, result_module, fake_main, clean_env):
    r = result_module.Result()
    assert shims.resolve_width_for(r, 88) == 88
    clean_env.setenv("COLUMNS", "150")
    assert shims.resolve_width_for(r, 88) == 150  # terminal step
    clean_env.setenv("COLUMNS", "10")
    assert shims.resolve_width_for(r, 88) == 88
    fake_main.ORVAN_PRINT_WIDTH = 150
    assert shims.resolve_width_for(r, 88) == 150
    result_module.ORVAN_PRINT_WIDTH = "100"
    assert shims.resolve_width_for(r, 88) == 100
    r._print_width = 100.9
    assert shims.resolve_width_for(r, 88) == 100  # converted in the full form
    assert shims.sample_resolve_width(r, 65) == 100  # from the module, float skipped


def test_short_resolver(no_toolkit, result_module):
    r = result_module.Result()
    shims.set_print_width(r, 100)
    assert shims.resolve_width_short(r, 88) == 88  # no toolkit: default only


def test_short_resolver_with_toolkit(result_module):
    r = result_module.Result()
    shims.set_print_width(r, 100)
    assert shims.resolve_width_short(r, 88) == 100
    assert shims.resolve_width_short(result_module.Result(), 10) == 10  # no bound test


def test_sample_resolver(fake_main, clean_env, monkeypatch):
    assert shims.sample_resolve_width() == 65
    mod = types.ModuleType("orvan_test_sample_mod")
    mod.ORVAN_PRINT_WIDTH = "70"
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    assert shims.sample_resolve_width(module_name=mod.__name__) == 70
    monkeypatch.setattr(builtins, "ORVAN_PRINT_WIDTH", 75, raising=False)
    assert shims.sample_resolve_width() == 75
    clean_env.setenv("COLUMNS", "200")
    monkeypatch.delattr(builtins, "ORVAN_PRINT_WIDTH")
    assert shims.sample_resolve_width() == 65  # no terminal step


def test_panel_settings_for(clean_env):
    class SampSize:
        _PRINT_PANEL = True
        _PANEL_TITLE = "Sample Size"
        _PANEL_BORDER = "cyan"

    assert shims.panel_settings_for(SampSize()) == (True, "Sample Size", "cyan")
    clean_env.setenv("ORVAN_PRINT_PANEL", "OFF")
    assert shims.panel_settings_for(SampSize())[0] is False
    SampSize._PRINT_PANEL = False
    for value in ("", " off"):
        clean_env.setenv("ORVAN_PRINT_PANEL", value)
        assert shims.panel_settings_for(SampSize())[0] is True
    clean_env.delenv("ORVAN_PRINT_PANEL")
    # toolkit's panel_enabled (True) replaces the class switch when no env is set
    assert shims.panel_settings_for(SampSize())[0] is True


def test_panel_settings_for_without_toolkit(no_toolkit):
    class Plain:
        _PRINT_PANEL = False

    assert shims.panel_settings_for(Plain(), title_hint="T", border_fallback="red") == (False, "T", "red")


def test_panel_settings(clean_env):
    assert shims.panel_settings("ttest.results", title_hint="T") == (True, "T", "cyan")
    clean_env.setenv("ORVAN_PRINT_PANEL", "no")
    assert shims.panel_settings("ttest.results", title_hint="T", border_fallback="")[0:3] == (False, "T", "cyan")


class _Printable(shims.PrintWidthMixin):
    __slots__ = ("_print_width",)
    PRINT_WIDTH = None
    print_width = shims.print_width_property()

    def __init__(self):
        self._print_width = None


@pytest.mark.parametrize(
    "value, stored, error",
    [
        ("30", 30, None),
        (None, None, None),
        (20, None, (ValueError, "print width must be > 20 characters.")),
        (True, None, (ValueError, "print width must be > 20 characters.")),
        ("wide", None, (TypeError, "print width must be int or None; got 'wide'")),
    ],
)
def test_set_print_width(value, stored, error):
    p = _Printable()
    if error is None:
        assert p.set_print_width(value) is p
        assert p._print_width == stored
    else:
        with pytest.raises(error[0]) as exc:
            p.set_print_width(value)
        assert str(exc.value) == error[1]
        assert p._print_width is None


def test_set_default_print_width_per_class():
    class Sub(_Printable):
        __slots__ = ()

    try:
        Sub.set_default_print_width(100)
        assert Sub.PRINT_WIDTH == 100 and _Printable.PRINT_WIDTH is None
        with pytest.raises(ValueError, match="^class print width must be > 20 characters.$"):
            Sub.set_default_print_width(5)
        with pytest.raises(TypeError, match="^class print width must be int or None; got 'x'$") as exc:
            Sub.set_default_print_width("x")
        assert isinstance(exc.value.__cause__, ValueError)
        assert Sub.PRINT_WIDTH == 100
        from orvan.ui.printing import resolve_width

        assert resolve_width(Sub()) == 100
        Sub.set_default_print_width(None)
        assert resolve_width(Sub()) == 120
    finally:
        Sub.PRINT_WIDTH = None


def test_print_width_property():
    p = _Printable()
    p.print_width = 50
    assert p.print_width == 50
    with pytest.raises(ValueError):
        p.print_width = 10


def test_table_print_width_property():
    class Table:
        __slots__ = ("_print_width",)
        print_width = shims.table_print_width_property()

        def __init__(self):
            object.__setattr__(self, "_print_width", None)

        def __setattr__(self, name, value):
            if name == "print_width":
                return object.__setattr__(self, name, value)
            raise AttributeError("read-only")

    t = Table()
    t.print_width = "40"
    assert t.print_width == 40
    with pytest.raises(ValueError, match="^print_width must be > 20 or None$"):
        t.print_width = 20
    with pytest.raises(ValueError):
        t.print_width = "abc"  # int() error propagates as raised
    t.print_width = None
    assert t.print_width is None
    assert "overrides class/env" in Table.print_width.__doc__


def test_text_forms_record_to_buffer_in_notebook(monkeypatch, strip_ansi):
    # In a notebook Rich would divert printing to the display and leave the
    # recording empty, so every text form came back as "".
    import polars as pl
    import rich.console as rc

    from orvan.categorical.ttest import TTestResults
    from orvan.core.design import Design
    from orvan.core.sample import Sample

    monkeypatch.setattr(rc, "_is_jupyter", lambda: True)
    assert strip_ansi(shims.record("in a notebook", width=40)) == "in a notebook"
    df = pl.DataFrame(
        {
            "g": ["a", "b"] * 10,
            "h": ["x"] * 10 + ["y"] * 10,
            "y": [float(i) for i in range(20)],
            "b": [0, 1] * 10,
            "w": [1.0] * 20,
        }
    )
    smp = Sample(df, Design(wgt="w"))
    model = smp.glm.fit("y", x=["b"])
    texts = {
        "Design": str(Design(wgt="w")),
        "t-test results": str(TTestResults()),
        "Survey Data:": str(Sample(pl.DataFrame({"y": [1.0, 2.0]}))),
        "Type=One-Way": str(smp.categorical.tabulate("g")),
        "Type=Two-Way": str(smp.categorical.tabulate("g", "h")),
        "GLM: Gaussian": str(model),
        "Modeling: y": str(model.fitted),
    }
    for title, text in texts.items():
        plain = strip_ansi(text)
        assert title in plain and "\u2500" in plain  # rendered by Rich, not the plain fallback
