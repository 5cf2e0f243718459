"""Names and labels from the data cannot drive the terminal.

A level, a column name or a label holding control characters (an escape
sequence that sets the window title, clears the screen and recolours what
follows; a NUL) is shown with each such character written as its escape
(``\\x1b``, ``\\x00``) in every form a result takes: its text form, its Rich
rendering on a terminal, a notebook's display, Markdown and HTML, and the
warnings that name it. Ordinary names and labels show as they are.
"""

from __future__ import annotations

import io
import sys
import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Cat, Design, Sample
from orvan.errors import MethodError
from orvan.ui.notebook import shown_text
from orvan.ui.safe_text import data_text, escaped

# sets the window title (the BEL ends it), clears the screen, turns the rest red
HOSTILE = "\x1b]0;title\x07\x1b[2J\x1b[31m"
LEVEL = HOSTILE + "z\x00q"  # a level, with a NUL
NAME = "x" + HOSTILE  # a column name
SHOWN_LEVEL = "\\x1b]0;title\\x07\\x1b[2J\\x1b[31mz\\x00q"
SHOWN_NAME = "x\\x1b]0;title\\x07\\x1b[2J\\x1b[31m"

_N = 60


def _frame() -> pl.DataFrame:
    rng = np.random.default_rng(5)
    idx = np.arange(_N)
    return pl.DataFrame(
        {
            "y": rng.normal(size=_N),
            "w": rng.uniform(1.0, 2.0, _N),
            "d": [("a", LEVEL)[i % 2] for i in range(_N)],
            "g": np.array(["u", "v"])[(idx // 2) % 2],
            "psu": idx % 10,
            NAME: rng.normal(size=_N),
        }
    )


def _sample() -> Sample:
    return Sample(_frame(), Design(psu="psu", wgt="w"))


def _design_sample() -> Sample:
    """A design whose stratum column carries the hostile name."""
    frame = pl.DataFrame({NAME: np.arange(_N) % 2, "psu": np.arange(_N) % 10, "w": np.ones(_N)})
    return Sample(frame, Design(stratum=NAME, psu="psu", wgt="w"))


# result type -> (the result, the escaped text its forms must show)
_RESULTS = {
    "estimate by domain": (lambda s: s.estimation.mean("y", by="d"), SHOWN_LEVEL),
    "prop": (lambda s: s.estimation.prop("d"), SHOWN_LEVEL),
    "tabulate one-way": (lambda s: s.categorical.tabulate("d"), SHOWN_LEVEL),
    "tabulate two-way": (lambda s: s.categorical.tabulate("d", "g"), SHOWN_LEVEL),
    "ttest": (lambda s: s.categorical.ttest("y", group="d"), SHOWN_LEVEL),
    "GLM coefficients": (lambda s: s.glm.fit("y", x=[NAME, Cat("d")]), SHOWN_NAME),
    "GLM level": (lambda s: s.glm.fit("y", x=[NAME, Cat("d", ref="a")]).fitted, SHOWN_LEVEL),
    "describe": (lambda s: s.describe(), SHOWN_NAME),
    "schema": (lambda s: s.schema, SHOWN_NAME),
    "sample": (lambda s: _design_sample(), SHOWN_NAME),
    "design": (lambda s: _design_sample()._design, SHOWN_NAME),
    "model term": (lambda s: Cat(NAME, ref=LEVEL), SHOWN_NAME),
    "error": (
        lambda s: MethodError(title="Bad level", detail=f"level {LEVEL} of {NAME}", got=LEVEL, param=NAME),
        SHOWN_LEVEL,
    ),
}


# results whose plain form (without Rich) names no level or column: a one-line summary
_PLAIN_WITHOUT_LABELS = {"estimate by domain", "prop", "GLM coefficients", "GLM level", "describe"}


def _terminal(obj) -> str:
    """What a colour terminal receives when the result is printed on it."""
    from rich.console import Console

    console = Console(file=io.StringIO(), force_terminal=True, color_system="truecolor", width=300)
    console.print(obj)
    return console.file.getvalue()


def _without_rich(obj) -> str:
    """The text form where Rich cannot be imported: the plain form."""
    with pytest.MonkeyPatch.context() as mp:
        for name in ("rich", "rich.console", "rich.table", "rich.text", "rich.panel"):
            mp.setitem(sys.modules, name, None)
        return str(obj)


def _forms(obj) -> dict[str, str]:
    out = {"text": str(obj), "terminal": _terminal(obj), "notebook": shown_text(obj), "plain": _without_rich(obj)}
    if isinstance(obj, MethodError):
        out |= {"markdown": obj.markdown(), "html": obj.html(), "ansi": obj.ansi(), "summary": obj.summary()}
    if type(obj).__name__ in ("TTestResults",):
        from orvan.categorical.ttest import ttest_to_markdown

        out["markdown"] = "\n".join(ttest_to_markdown(t) for t in obj)
    return out


@pytest.mark.parametrize("kind", list(_RESULTS))
def test_names_and_labels_show_escaped_in_every_form(monkeypatch, strip_ansi, kind):
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "300")  # room for the escaped labels whole
    make, shown = _RESULTS[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the warnings' own text is held below
        obj = make(_sample())
    for form, text in _forms(obj).items():
        # nothing of the sequence reaches the screen: no title, no clearing, no NUL
        for raw in ("\x1b]0;", "\x07", "\x1b[2J", "\x00"):
            assert raw not in text, (kind, form, raw)
        if form != "terminal" and form != "ansi":  # the styles' own escapes aside, no ESC at all
            assert "\x1b" not in text, (kind, form)
        if form == "plain" and kind in _PLAIN_WITHOUT_LABELS:
            continue
        assert shown in strip_ansi(text).replace("\n", ""), (kind, form)


def test_warnings_naming_labels_show_them_escaped():
    # a level of a model term without a row of positive weight is named in a warning
    frame = _frame().with_columns(pl.when(pl.col("d") == LEVEL).then(0.0).otherwise(pl.col("w")).alias("w"))
    with pytest.warns(UserWarning) as caught:
        Sample(frame, Design(wgt="w")).glm.fit("y", x=[Cat("d"), NAME])
    messages = [str(w.message) for w in caught]
    assert any(SHOWN_LEVEL in m for m in messages), messages
    assert all("\x1b" not in m and "\x00" not in m for m in messages)
    s = _sample()
    s.warn(code="LABEL", title=f"level {LEVEL}", detail=f"in {NAME}", where="test")
    store = str(s.warnings)
    assert SHOWN_LEVEL in store and SHOWN_NAME in store and "\x1b" not in store


@pytest.mark.parametrize(
    ("raw", "shown", "shown_as_lines"),
    [
        ("region", "region", "region"),
        ("C:\\data", "C:\\data", "C:\\data"),  # backslashes and ordinary text stay
        ("Zürich 東京 ü", "Zürich 東京 ü", "Zürich 東京 ü"),
        ("a\x00b", "a\\x00b", "a\\x00b"),
        ("\x1b[2J", "\\x1b[2J", "\\x1b[2J"),
        ("a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"),
        ("\x7f\x9b\x85", "\\x7f\\x9b\\x85", "\\x7f\\x9b\\x85"),  # DEL and the C1 controls
        ("abc\u202edef\u2066", "abc\\u202edef\\u2066", "abc\\u202edef\\u2066"),  # reordering
        (None, "", ""),
        (3.5, "3.5", "3.5"),
    ],
)
def test_escaped_writes_control_characters_as_escapes(raw, shown, shown_as_lines):
    assert escaped(raw) == shown
    assert escaped(raw, lines=True) == shown_as_lines
    text = data_text(raw, "bold")
    assert text.plain == shown and str(text.style) == "bold" and not text.spans
