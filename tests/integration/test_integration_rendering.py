"""How results print, as an analyst sees them: the household survey's results
at ordinary and narrow widths, with markup-like data, and without Rich."""

import io
import itertools
import os
import re
import subprocess
import sys
from pathlib import Path

import polars as pl
import pytest

import orvan
from orvan import Design, Sample

DATA = Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv"
_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]")
_NUMBER = re.compile(r"-?\d[\d,]*\.\d+(?:e[+-]\d+)?")


@pytest.fixture(scope="module")
def sample():
    return Sample(pl.read_csv(DATA), Design(stratum="region", psu="village", wgt="weight"))


@pytest.fixture(scope="module")
def results(sample):
    g1 = sample.glm.fit("income", x=["hh_size", orvan.Cat("area")])
    ss = orvan.SampSize(stratified=True, pop_size={"A": 1000, "B": 2000}, deff=1.5)
    ss.estimate_mean(sigma={"A": 10, "B": 12}, moe=1)
    return {
        "mean": sample.estimation.mean("income", by="area", deff=True),
        "table": sample.categorical.tabulate("employment", "area"),
        "ttest": sample.categorical.ttest("income", group="area"),
        "ttest_one": sample.categorical.ttest_one_group("income", mean_h0=30000),
        "describe": sample.describe(),
        "glm": g1,
        "sampsize": ss,
        "sample": sample,
    }


def _plain(text):
    return _ANSI.sub("", text)


def _shown(text, cell):
    """How often ``cell`` shows in ``text``: whole or cut to a head and the mark."""
    return text.count(cell) + sum(text.count(cell[:k] + "\u2026") for k in range(1, len(cell)))


# Fault: numbers of the t-test and table layouts folded over two lines
# (15086.7900 printed as "15086.7" above "900"), read as two numbers.
@pytest.mark.parametrize("width", [None, "40"])
@pytest.mark.parametrize(
    "key, numbers",
    [
        ("ttest", ["15086.7900", "1168.8473", "12674.4078", "17499.1722", "-3.6820", "24.0000"]),
        ("ttest_one", ["18128.4449", "1183.6671", "15685.4761", "20571.4137", "-10.0295"]),
        ("table", ["0.4532", "0.0563", "0.1241", "0.3416", "0.5697"]),
    ],
)
def test_numbers_never_fold(console_env, results, key, numbers, width):
    if width:
        console_env.setenv("ORVAN_PRINT_WIDTH", width)
    text = _plain(str(results[key]))
    if width is None:
        for number in numbers:
            assert _shown(text, number) >= 1, (number, text)
    assert not _folded(text, numbers), text


def _folded(text, numbers):
    """Whether a number is split over two lines: its head ends a cell on one
    line and its tail ends at the same column on the next (right-justified)."""
    lines = text.splitlines()
    for upper, lower in itertools.pairwise(lines):
        for number in numbers:
            for k in range(1, len(number)):
                head, tail = number[:k], number[k:]
                for m in re.finditer(re.escape(head) + r"(?=[\s│]|$)", upper):
                    end = m.end()
                    if lower[max(0, end - len(tail)) : end] == tail and lower[
                        end - len(tail) - 1 : end - len(tail)
                    ] in (" ", ""):
                        return True
    return False


# Fault: at narrow widths Rich narrowed columns to nothing, so whole columns of
# numbers (or labels) vanished without a mark. Each column now keeps at least
# one character: a cut cell shows its head and "…", or "…" alone, and the
# result grows past the requested width only as far as that takes.
@pytest.mark.parametrize(
    "key, row, cells, grown",
    [
        ("sampsize", r"\b554\b|5\u2026", 5, 88),  # stratum, n0, n1_fpc, n2_deff, n
        ("mean", r"^\W*(rural|r\u2026)", 7, 88),  # area, est, se, lci, uci, cv, deff
        ("table", r"^\W*\S+\s+\S+\s+0\.", 7, 88),  # row, col and five numbers
        ("ttest", r"15086\.7900|1508\d*\u2026", 7, 88),  # group, level and five numbers
        ("glm", r"^\W*(_intercept_|_\w*\u2026)\s", 7, 88),
        # the summary shows every number and every name whole (the type column
        # gives way first): it grows to the width of its numeric table with
        # whole names, 118 cells
        ("describe", r"^\W*income\s+Cont\u2026\s+306\s+0\s+19088\.5\s.*\s5\.84108e\+06$", 12, 119),
    ],
)
def test_no_column_vanishes_at_narrow_widths(console_env, results, key, row, cells, grown):
    console_env.setenv("ORVAN_PRINT_WIDTH", "25")
    text = _plain(str(results[key]))
    lines = [ln.strip("│ ") for ln in text.splitlines()]
    hits = [ln for ln in lines if re.search(row, ln)]
    assert hits, text
    assert len(hits[0].split()) == cells, text
    assert max(len(ln) for ln in text.splitlines()) < grown  # grown only as far as needed


def test_sample_summary_keeps_counts_and_values_at_narrow_width(console_env, results):
    console_env.setenv("ORVAN_PRINT_WIDTH", "25")
    text = _plain(str(results["sample"]))
    assert "Number of columns: 13" in text
    for value in ("region", "village", "weight"):
        assert value in text


def test_results_keep_the_requested_width_when_they_fit(console_env, results):
    console_env.setenv("ORVAN_PRINT_WIDTH", "100")
    for key in ("mean", "table", "ttest", "glm", "sampsize", "sample"):
        widths = [len(line) for line in _plain(str(results[key])).splitlines()]
        assert max(widths) <= 102, key  # two blanks of indent for the padded forms


# Fault: a long label took the whole row and squeezed the five number columns
# of a t-test to nothing; the label now gives way and is cut with a mark.
def test_long_label_gives_way_to_numbers(console_env, sample):
    df = sample.data.with_columns(pl.col("area") + "_" + "x" * 150)
    long = Sample(df, Design(stratum="region", psu="village", wgt="weight"))
    for result in (
        long.categorical.ttest("income", group="area"),
        long.categorical.tabulate("employment", "area"),
        long.estimation.mean("income", by="area"),
    ):
        text = _plain(str(result))
        assert "\u2026" in text
        assert max(len(line) for line in text.splitlines()) <= 122
        for number in _NUMBER.findall(_plain(str(result))):
            assert _shown(text, number) >= 1


_NO_RICH = r"""
import sys, re
sys.modules["rich"] = None
import polars as pl, orvan
from orvan import Design, Sample
s = Sample(pl.read_csv(sys.argv[1]), Design(stratum="region", psu="village", wgt="weight"))
g1 = s.glm.fit("income", x=["hh_size"])
g2 = s.glm.fit("income", x=["hh_size", orvan.Cat("area")])
ss = orvan.SampSize(); ss.estimate_prop(p=0.3, moe=0.05)
kinds = {
    "compare": lambda: g1.compare(g2),
    "estimate": lambda: s.estimation.mean("income", by="area"),
    "table": lambda: s.categorical.tabulate("employment", "area"),
    "ttest": lambda: s.categorical.ttest("income", group="area"),
    "describe": lambda: s.describe(),
    "glm": lambda: g1,
    "sampsize": lambda: ss,
    "sample": lambda: s,
    "design": lambda: s.design,
}
for name, make in kinds.items():
    text = str(make())
    assert "\x1b[" not in text, name
    print(name, "ok", text.splitlines()[0] if text else "")
"""


# Fault: comparing models imported Rich when its module loaded, so without Rich
# `GLM.compare` failed; every result falls back to a plain form of its own.
def test_every_result_prints_without_rich(console_env):
    run = subprocess.run([sys.executable, "-c", _NO_RICH, str(DATA)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert [line.split()[0] for line in lines] == [
        "compare",
        "estimate",
        "table",
        "ttest",
        "describe",
        "glm",
        "sampsize",
        "sample",
        "design",
    ]
    assert lines[0].split() == ["compare", "ok", "Term", "Current", "Model", "1"]


class _Terminal(io.StringIO):
    """A text stream that says it is a terminal."""

    def isatty(self):
        return True


# Fault: the text form of every result was rendered on a console forced to be a
# terminal, so `str(result)`, and `print(result)` into a file or a pipe, carried
# colour codes (and NO_COLOR left the bold ones).
@pytest.mark.parametrize("force", [None, "FORCE_COLOR", "NO_COLOR"])
def test_text_forms_are_plain(console_env, results, sample, force):
    if force:
        console_env.setenv(force, "1")
    shown = {**results, "design": sample.design, "compare": results["glm"].compare(results["glm"])}
    for name, result in shown.items():
        text = str(result)
        assert "\x1b" not in text, name
        assert text.strip(), name


def _show(result, stream, monkeypatch, *, no_colour=False):
    with monkeypatch.context() as patch:
        if no_colour:
            patch.setenv("NO_COLOR", "1")
        patch.setattr(sys, "stdout", stream)
        result.show()
    return stream.getvalue()


def test_show_colours_a_terminal_only(console_env, results):
    for name in ("table", "ttest_one"):
        tty = _show(results[name], _Terminal(), console_env)
        pipe = _show(results[name], io.StringIO(), console_env)
        no_colour = _show(results[name], _Terminal(), console_env, no_colour=True)
        assert "\x1b[" in tty, name  # colour on a terminal
        assert "\x1b" not in pipe and "\x1b" not in no_colour, name  # not even bold
        # the layout is the same with or without colour
        assert _plain(tty) == pipe == no_colour, name


_PIPED = r"""
import sys
import polars as pl
from orvan import Design, Sample
s = Sample(pl.read_csv(sys.argv[1]), Design(stratum="region", psu="village", wgt="weight"))
print(s.estimation.mean("income", by="area", deff=True))
print(s.categorical.tabulate("employment", "area"))
print(s.categorical.ttest("income", group="area"))
print(s.glm.fit("income", x=["hh_size"]))
print(s)
"""


def test_printing_into_a_pipe_is_plain(console_env):
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "NO_COLOR")}
    env["TERM"] = "xterm-256color"
    run = subprocess.run(
        [sys.executable, "-c", _PIPED, str(DATA)], capture_output=True, text=True, timeout=300, env=env
    )
    assert run.returncode == 0, run.stderr
    assert "MEAN" in run.stdout and "GLM" in run.stdout and "Table" in run.stdout
    assert "\x1b" not in run.stdout
