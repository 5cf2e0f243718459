"""The README's user guide runs as it stands, block after block, and shows
the numbers its comments quote."""

import ast
import io
import json
import re
import tokenize
from decimal import Decimal
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# A number as a comment quotes it or a print shows it: not part of a word
# (n1_fpc, jk_1), digits grouped by commas allowed (1,626.5140).
_NUMBER = re.compile(r"(?<![\w.])-?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?(?![\w])")
# R's figures in a comment: a bracket opening with R, "(R 1377.9)".
_R_GROUP = re.compile(r"\(R\b([^)]*)\)")
R_FIGURES = json.loads((ROOT / "tests" / "reference" / "readme_reference.json").read_text(encoding="utf-8"))


def _blocks() -> list[str]:
    return _BLOCK.findall((ROOT / "README.md").read_text(encoding="utf-8"))


def _numbers(text: str) -> list[Decimal]:
    return [Decimal(n.replace(",", "")) for n in _NUMBER.findall(text)]


def _comments(code: str) -> dict[int, str]:
    tokens = tokenize.generate_tokens(io.StringIO(code).readline)
    return {t.start[0]: t.string for t in tokens if t.type == tokenize.COMMENT}


def _shown(quoted: Decimal, printed: list[Decimal]) -> bool:
    """A quoted number is shown when a printed number rounds to it at the
    quoted number of decimals (1626.5 for 1,626.5140)."""
    step = Decimal(1).scaleb(quoted.as_tuple().exponent)
    return any(p.quantize(step) == quoted for p in printed)


def check_quotes(comment: str, output: str, r_figures: list[float] | None) -> list[str]:
    """What a comment beside a print quotes that is not so: its own numbers
    against the print's output, its R figures against R's stored ones."""
    faults = []
    r_quoted = [n for group in _R_GROUP.findall(comment) for n in _numbers(group)]
    printed = _numbers(output)
    for quoted in _numbers(_R_GROUP.sub("", comment)):
        if not _shown(quoted, printed):
            faults.append(f"{quoted} is not in the output")
    if r_quoted and r_figures is None:
        faults.append("R's figures are not stored by tests/reference/readme_reference.R")
    elif r_figures is not None:
        if len(r_quoted) != len(r_figures):
            faults.append(f"R's figures quoted: {len(r_quoted)}, stored: {len(r_figures)}")
        for quoted, figure in zip(r_quoted, r_figures):
            if not _shown(quoted, [Decimal(repr(figure))]):
                faults.append(f"R gives {figure}, not {quoted}")
    return faults


def _is_print(node: ast.stmt) -> bool:
    return (
        isinstance(node, ast.Expr)
        and isinstance(node.value, ast.Call)
        and isinstance(node.value.func, ast.Name)
        and node.value.func.id == "print"
    )


def test_readme_guide_runs_in_order(console_env, monkeypatch, capsys, recwarn):
    blocks = _blocks()
    assert len(blocks) >= 8
    monkeypatch.chdir(ROOT)
    namespace: dict = {"__name__": "readme"}
    by_print = {entry["print"]: entry["figures"] for entry in R_FIGURES}
    out, faults, quoting, r_used = [], [], 0, set()
    for number, code in enumerate(blocks, start=1):
        comments = _comments(code)
        for node in ast.parse(code).body:
            name = f"README.md block {number}"
            exec(compile(ast.Module(body=[node], type_ignores=[]), name, "exec"), namespace)
            shown = capsys.readouterr().out
            out.append(shown)
            lines = range(node.lineno, (node.end_lineno or node.lineno) + 1)
            comment = " ".join(comments[n] for n in lines if n in comments)
            if not _numbers(comment):
                continue
            where = f"{name}, line {node.lineno}"
            # A quoted number sits beside the print that shows it.
            assert _is_print(node), f"{where}: a number quoted beside no print: {comment}"
            printed = ast.get_source_segment(code, node.value.args[0])
            if printed in by_print:
                r_used.add(printed)
            faults += [f"{where}: {f}" for f in check_quotes(comment, shown, by_print.get(printed))]
            quoting += 1
    assert faults == []
    assert quoting >= 6
    assert r_used == set(by_print)  # every stored R figure is quoted
    out = "".join(out)
    # The guide's requests print their results.
    for words in (
        "MEAN",
        "PROP",
        "RATIO",
        "TOTAL",
        "Table",
        "t-test",
        "GLM",
        "Sample Size",
        "Household owns its dwelling",
        "STRATUM_WITH_ONE_PSU - 1 stratum(s) of 'region' hold a single PSU (Coast)",
    ):
        assert words in out, words
    # the thin design's problem is also shown once as a Python warning
    shown = [str(w.message) for w in recwarn if str(w.message).startswith("Strata with a single PSU")]
    assert len(shown) == 1


@pytest.mark.parametrize(
    ("comment", "r_figures", "faults"),
    [
        ("# SE 1626.5 (R 1626.5 and 1303.5)", [1626.514, 1303.528], []),
        ("# SE 1626.51 (R 1626.51 and 1303.53)", [1626.514, 1303.528], []),
        ("# SE 1626.6 (R 1626.5 and 1303.5)", [1626.514, 1303.528], ["1626.6 is not in the output"]),
        (
            "# SE 1660 (R 1330 and 1303.5)",
            [1626.514, 1303.528],
            ["1660 is not in the output", "R gives 1626.514, not 1330"],
        ),
        ("# SE 1626.5 (R 1626.5)", [1626.514, 1303.528], ["R's figures quoted: 1, stored: 2"]),
        ("# SE 1626.5 (R 1626.5)", None, ["R's figures are not stored by tests/reference/readme_reference.R"]),
        ("# 24 df", None, ["24 is not in the output"]),
    ],
)
def test_a_changed_quote_is_caught(comment, r_figures, faults):
    output = "│  20,396.3958   1,626.5140   17,039.4359   23,753.3557     7.97  │"
    assert check_quotes(comment, output, r_figures) == faults
