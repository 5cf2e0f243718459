"""The README's user guide runs as it stands, block after block."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def _blocks() -> list[str]:
    return _BLOCK.findall((ROOT / "README.md").read_text(encoding="utf-8"))


def test_readme_guide_runs_in_order(console_env, monkeypatch, capsys, recwarn):
    blocks = _blocks()
    assert len(blocks) >= 8
    monkeypatch.chdir(ROOT)
    namespace: dict = {"__name__": "readme"}
    for number, code in enumerate(blocks, start=1):
        exec(compile(code, f"README.md block {number}", "exec"), namespace)
    out = capsys.readouterr().out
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
