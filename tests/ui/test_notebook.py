"""Every printable result shows in IPython and Jupyter as it prints, and the
warning store prints its warnings."""

from pathlib import Path

import polars as pl
import pytest

from orvan import Design, Sample, SampSize
from orvan.core.warnings import OrvanWarning, WarningStore
from orvan.ui.notebook import ShownAsPrinted

DATA = Path(__file__).resolve().parents[2] / "examples" / "household_survey.csv"


class _Printer:
    """The part of IPython's pretty printer that a display hook calls."""

    def __init__(self) -> None:
        self.parts: list[str] = []

    def text(self, s: str) -> None:
        self.parts.append(s)


def _shown(obj, *, cycle=False) -> str:
    p = _Printer()
    obj._repr_pretty_(p, cycle)
    return "".join(p.parts)


@pytest.fixture(scope="module")
def sample():
    hh = pl.read_csv(DATA)
    return Sample(hh, Design(stratum="region", psu="village", wgt="weight"))


@pytest.fixture(scope="module")
def results(sample):
    one = sample.glm.fit("income", x=["hh_size"])
    fitted = one.fitted
    other = Sample(sample.data, sample.design).glm.fit("income", x=["hh_size", "owns_home"])
    tests = sample.categorical.ttest("income", group="area", by="owns_home")
    return {
        "estimate": sample.estimation.mean("income", by="area"),
        "table": sample.categorical.tabulate("employment", "area"),
        "t-tests": tests,
        "two-group t-test": tests[0],
        "one-group t-test": sample.categorical.ttest_one_group("income", 20000),
        "GLM": one,
        "GLM fit": fitted,
        "model comparison": one.compare([other]),
        "sample": sample,
        "design": sample.design,
        "warnings": sample.warnings,
        "description": sample.describe(["income"]),
        "sample size": SampSize(deff=1.8).estimate_prop(p=0.3, moe=0.03),
    }


KINDS = [
    "estimate",
    "table",
    "t-tests",
    "two-group t-test",
    "one-group t-test",
    "GLM",
    "GLM fit",
    "model comparison",
    "sample",
    "design",
    "warnings",
    "description",
    "sample size",
]


# Fault: the last line of a cell showed `Estimate(param=Mean, levels=1,
# df=24)`, `<orvan.core.sample.Sample object at 0x...>` and the like.
@pytest.mark.parametrize("kind", KINDS)
def test_a_result_shows_in_a_notebook_as_it_prints(results, kind):
    obj = results[kind]
    assert isinstance(obj, ShownAsPrinted)
    shown = _shown(obj)
    assert shown == str(obj)
    if kind == "model comparison":  # its table, as print shows it
        assert "hh_size" in shown and "Model 1" in shown
    assert " object at 0x" not in shown
    assert shown != repr(obj) or kind == "sample size"  # a size's repr is its panel already
    assert _shown(obj, cycle=True) == repr(obj)


def test_ipython_shows_the_printed_text(results):
    pretty = pytest.importorskip("IPython.lib.pretty", reason="IPython is not installed")
    for kind in ("estimate", "sample", "warnings"):
        assert pretty.pretty(results[kind]) == str(results[kind])


# Fault: print(sample.warnings) showed `<... WarningStore object at 0x...>`.
def test_the_warning_store_prints_its_warnings():
    store = WarningStore()
    assert str(store) == "No warnings."
    store.add(OrvanWarning(code="X", title="First", detail="what happened", where="here", hint="do this"))
    store.add(OrvanWarning(code="Y", title="Second", detail="more"))
    assert str(store).splitlines() == [
        "2 warning(s):",
        "1. [WARNING] X at here: First",
        "   what happened",
        "   Hint: do this",
        "2. [WARNING] Y: Second",
        "   more",
    ]
    assert repr(store) == "WarningStore(warnings=2, errors=0)"


# Fault: repr of a t-test result was a 1,000-character dump of its records.
def test_t_test_reprs_are_one_short_line(results):
    assert repr(results["t-tests"]) == "TTestResults(tests=2, y='income')"
    assert (
        repr(results["two-group t-test"])
        == "TTestTwoGroups(y='income', group='area', levels=('rural', 'urban'), df=24.0)"
    )
    assert repr(results["one-group t-test"]) == "TTestOneGroup(y='income', mean_h0=20000, levels=1, df=24.0)"


# Fault: table.stats printed a 422-character TableStats(...) dump with 17 digits,
# and the table's panel left its Rao-Scott test out.
def test_table_tests_show_as_short_lines(results):
    table = results["table"]
    stats = table.stats
    shown = _shown(stats)
    lines = shown.splitlines()
    assert lines[0] == "Tests of independence" and len(lines) == 5
    assert all(len(line) < 90 for line in lines)
    assert shown == str(stats)
    assert lines[1].split(":", 1)[1].strip() == str(stats.pearson_adj)
    assert str(stats.pearson_adj).startswith("F = ") and " df, p = " in str(stats.pearson_adj)
    assert f"{stats.pearson_adj.value:.4f}" in str(stats.pearson_adj)
    assert str(stats.pearson_unadj).startswith("Chi-square = ") and " on 2 df, " in str(stats.pearson_unadj)
    assert _shown(stats.pearson_adj) == str(stats.pearson_adj)
    assert len(repr(stats)) < 100 and repr(stats).startswith("TableStats(Pearson, Rao-Scott: F = ")
    assert "Rao-Scott: " + str(stats.pearson_adj) in str(table)


def test_the_sample_repr_is_one_short_line(sample):
    assert repr(sample) == "Sample(stratum='region', psu='village', wgt='weight'; 306 rows, 11 columns)"
    assert repr(Sample(pl.DataFrame({"y": [1.0]}))) == "Sample(no design; 1 row, 2 columns)"


# Fault: a mean by 10,000 domains took 18 s to show a 640,000-character panel
# (benchmarks/bench_long_panel.py times it).
def test_a_long_result_shows_its_head_and_tail():
    n = 10_000
    frame = pl.DataFrame({"d": [i % n for i in range(2 * n)], "y": [float(i % 7) for i in range(2 * n)]})
    est = Sample(frame, Design()).estimation.mean("y", by="d")
    shown = _shown(est)
    lines = shown.splitlines()
    assert len(shown) < 10_000 and len(lines) < 60
    assert "9,960 of 10,000 rows left out (to_polars() holds all)" in shown
    assert any(" 0 " in line for line in lines[:6]) and any(" 9999 " in line for line in lines[-6:])
    assert any(line.strip("│ ").startswith("…") for line in lines)
    assert est.to_polars().height == n
    short = Sample(frame.filter(pl.col("d") < 40), Design()).estimation.mean("y", by="d")
    assert "left out" not in str(short) and "…" not in str(short)
