"""Every door on five shapes of rows of weight 0, with the rows left out by
``drop_nulls`` in their place too, against R's survey package.

tests/reference/one_psu_rule_reference.R generated one_psu_rule_data.csv and
one_psu_rule_reference.json (survey 4.1.1). The shapes: every row of weight
in one PSU ("one_psu": limits, t and p NaN, with a word); one PSU of weight
in each stratum ("floor": R's degf 0, read as 1 with a word; R's
``confint(df = 0)`` is NaN, so the limits are held to R's at 1 df); a PSU of
weight 0 ("zero_psu"); rows of weight 0 scattered ("scattered"); each
group's rows of weight in a PSU of its own ("apart"). Estimates and standard
errors are R's on every shape.
"""

from __future__ import annotations

import json
import logging
import math
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample

REF_DIR = Path(__file__).resolve().parents[1] / "reference"
REF = json.loads((REF_DIR / "one_psu_rule_reference.json").read_text())
DATA = pl.read_csv(REF_DIR / "one_psu_rule_data.csv")
STRATIFIED = {"one_psu": False, "floor": True, "zero_psu": True, "scattered": True, "apart": False}
RTOL = 1e-8


def _sample(shape: str, drop: bool) -> Sample:
    """The shape's rows of weight 0 as weights of 0 or, with ``drop``, as rows
    of full weight whose y, g and h are missing."""
    weight = pl.col(f"w_{shape}")
    if drop:
        lost = weight == 0
        frame = DATA.with_columns(
            w=pl.col("wf"), **{c: pl.when(lost).then(None).otherwise(pl.col(c)) for c in ("y", "g", "h")}
        )
    else:
        frame = DATA.with_columns(w=weight)
    design = Design(stratum="st", psu="p", wgt="w") if STRATIFIED[shape] else Design(psu="p", wgt="w")
    return Sample(frame, design)


def _num(v: Any) -> float:
    return math.nan if v is None else float(v)


def _list(v: Any) -> list[float]:
    return [_num(x) for x in (v if isinstance(v, list) else [v])]


def _close(got: Any, want: Any, *, scale: float = 1.0) -> None:
    """Equal to R's within RTOL, NaN where R's is; a value R reads as a
    rounding residue of 0 (an SE of 1e-15) matches the exact 0."""
    got, want = _list(got), _list(want)
    assert len(got) == len(want)
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=1e-12 * scale, equal_nan=True)


def _limits(ref: dict[str, Any], one_psu: list[bool]) -> tuple[list[float], list[float]]:
    """R's limits as the system reads them: NaN where the estimate's rows of
    weight lie in one PSU, R's at 1 df where R's degf is 0, else R's."""
    at = "1" if ref["df"] == 0 else ""
    lo, hi = _list(ref[f"lci{at}"]), _list(ref[f"uci{at}"])
    return [math.nan if o else v for v, o in zip(lo, one_psu)], [math.nan if o else v for v, o in zip(hi, one_psu)]


def _estimates_match(got: list[Any], ref: dict[str, Any], psus: Any = None) -> None:
    psus = _list(ref["psus"] if psus is None else psus)
    one = [p == 1 for p in psus] * (len(got) // len(psus))
    _close([e.est for e in got], ref["est"])
    scale = max(abs(e.est) for e in got)
    _close([e.se for e in got], ref["se"], scale=scale)
    lci, uci = _limits(ref, one)
    _close([e.lci for e in got], lci, scale=scale)
    _close([e.uci for e in got], uci, scale=scale)


def _test_matches(t: float, df: float, p: float, ref: dict[str, Any], untested: bool, degf: int) -> None:
    if untested:
        assert math.isnan(t) and math.isnan(p)
        return
    _close(t, ref["t"])
    assert df == max(degf, 1)
    _close(p, ref["p1"] if degf == 0 else ref["p"])


def _estimation(door: str) -> Callable[[Sample, bool], None]:
    call = {
        "mean": lambda e, d: e.mean("y", drop_nulls=d),
        "total": lambda e, d: e.total("y", drop_nulls=d),
        "ratio": lambda e, d: e.ratio("y", "x", drop_nulls=d),
        "prop": lambda e, d: e.prop("g", drop_nulls=d),
        "factor_total": lambda e, d: e.total("g", as_factor=True, drop_nulls=d),
        "by": lambda e, d: e.mean("y", by="d", drop_nulls=d),
    }[door]

    def check(s: Sample, drop: bool, shape: str) -> None:
        ref = REF[shape][door]
        _estimates_match(call(s.estimation, drop).estimates, ref, ref.get("domain_psus"))

    return check


def _one_way(s: Sample, drop: bool, shape: str) -> None:
    _estimates_match(s.categorical.tabulate("g", drop_nulls=drop).estimates, REF[shape]["one_way"])


def _two_way(s: Sample, drop: bool, shape: str) -> None:
    ref = REF[shape]["two_way"]
    table = s.categorical.tabulate("g", "h", drop_nulls=drop)
    at = {c: i for i, c in enumerate(ref["cells"])}
    picked = [at[f"{c.rowvar}__by__{c.colvar}"] for c in table.estimates]
    _estimates_match(table.estimates, {k: _pick(v, picked) for k, v in ref.items() if k not in ("cells", "chi")})
    degf = ref["df"]
    for got, want in ((table.stats.pearson_adj, ref["chi"]["pearson"]), (table.stats.lr_adj, ref["chi"]["lr"])):
        numbers = [got.value, got.df_num, got.df_den, got.p_value]
        if ref["psus"] == 1:
            # no variance between PSUs: 0 / 0, never an F of 0
            assert all(math.isnan(v) for v in numbers)
            continue
        # the test's ddf is the df its cells read (the floor where they read it)
        ddf = want["df_num"] * max(degf, 1)
        _close(numbers, [want["value"], want["df_num"], ddf, want["p1"] if degf == 0 else want["p"]])


def _pick(v: Any, at: list[int]) -> Any:
    return [v[i] for i in at] if isinstance(v, list) else v


def _ttest_one(s: Sample, drop: bool, shape: str) -> None:
    ref = REF[shape]["ttest_one"]
    t = s.categorical.ttest_one_group("y", 10, drop_nulls=drop)
    _estimates_match(t.estimates, REF[shape]["mean"])  # the mean and its limits
    _test_matches(t.stats.value, t.stats.df, t.stats.p_value.not_equal, ref, ref["psus"] == 1, ref["df"])


def _ttest_two(s: Sample, drop: bool, shape: str) -> None:
    ref = REF[shape]["ttest_two"]
    (t,) = s.categorical.ttest("y", group="grp", drop_nulls=drop)
    _close([e.est for e in t.estimates], ref["est"])
    _close([e.se for e in t.estimates], ref["se"], scale=20)
    one = [p == 1 for p in ref["group_psus"]]
    assert [math.isnan(e.lci) for e in t.estimates] == one
    st = t.stats.equal_var
    _test_matches(st.value, st.df, st.p_value.not_equal, ref, all(one), ref["df"])


def _ttest_paired(s: Sample, drop: bool, shape: str) -> None:
    ref = REF[shape]["ttest_paired"]
    (t,) = s.categorical.ttest("y", y_pair="y0", drop_nulls=drop)
    (e,) = t.estimates
    _close([e.est, e.se], [ref["est"], ref["se"]], scale=20)
    assert math.isnan(e.lci) == (ref["psus"] == 1)
    _test_matches(t.stats.value, t.stats.df, t.stats.p_value.not_equal, ref, ref["psus"] == 1, ref["df"])


def _ttest_by(s: Sample, drop: bool, shape: str) -> None:
    ref = REF[shape]["ttest_by"]
    tests = s.categorical.ttest("y", mean_h0=10, by="d", drop_nulls=drop)
    # each domain's limits, t and p read its own df, here the design's
    assert ref["df"] == [REF[shape]["by"]["df"]] * 2
    _estimates_match([t.estimates[0] for t in tests], REF[shape]["by"], ref["domain_psus"])
    for k, t in enumerate(tests):
        one = {key: (v[k] if isinstance(v, list) else v) for key, v in ref.items()}
        _test_matches(t.stats.value, t.stats.df, t.stats.p_value.not_equal, one, one["domain_psus"] == 1, one["df"])


DOORS: dict[str, Callable[[Sample, bool, str], None]] = {
    **{d: _estimation(d) for d in ("mean", "total", "ratio", "prop", "factor_total", "by")},
    "one_way": _one_way,
    "two_way": _two_way,
    "ttest_one": _ttest_one,
    "ttest_two": _ttest_two,
    "ttest_paired": _ttest_paired,
    "ttest_by": _ttest_by,
}

# what each shape says, whatever the door: a word per rule read, and nothing
# on the shapes whose rows of weight leave every door its limits
WORDS = {"one_psu": "one PSU", "floor": "raised to 1"}


@pytest.mark.parametrize("drop", [False, True], ids=["zero weights", "drop_nulls"])
@pytest.mark.parametrize("shape", list(STRATIFIED))
@pytest.mark.parametrize("door", list(DOORS))
def test_every_door_reads_rows_of_weight_as_r_does(door, shape, drop, caplog):
    s = _sample(shape, drop)
    with warnings.catch_warnings(record=True) as record, caplog.at_level(logging.WARNING, logger="orvan"):
        warnings.simplefilter("always")
        DOORS[door](s, drop, shape)
    said = [str(w.message) for w in record]
    assert len(set(said)) == len(said), said  # each word once
    logged = [r.getMessage() for r in caplog.records]
    assert len(set(logged)) == len(logged) == len(s.warnings), logged
    if shape in WORDS:
        assert said and all(WORDS[shape] in m or "not formed" in m for m in said), said
    elif shape == "apart" and door == "ttest_two":
        (m,) = said
        assert "each group of 'grp' lie in one PSU" in m
    else:
        assert not said
    assert all("orvan_" not in m for m in said)
    if shape == "floor":
        assert "DF_FLOOR" in [w.code for w in s.warnings]


def test_a_table_whose_kept_row_of_weight_zero_sits_in_its_own_psu():
    # R's degf of the kept rows is 2: the kept row of PSU 4 weighs 0 and adds
    # no degree of freedom (counted, the table's ddf and p move)
    ref = REF["kept_zero"]
    s = Sample(pl.DataFrame(ref["data"]), Design(psu="p", wgt="w"))
    table = s.categorical.tabulate("g", "h", drop_nulls=True)
    assert [f"{c.rowvar}__by__{c.colvar}" for c in table.estimates] == ref["cells"]
    _close([c.est for c in table.estimates], ref["est"])
    _close([c.se for c in table.estimates], ref["se"])
    want = ref["pearson"]
    st = table.stats.pearson_adj
    _close([st.value, st.df_num, st.df_den, st.p_value], [want["value"], want["df_num"], want["df_den"], want["p"]])
    (a, _) = s.estimation.prop("g", drop_nulls=True).estimates
    share = ref["share_a"]
    _close([a.est, a.se, a.lci, a.uci], [share["est"], share["se"], share["lci"], share["uci"]])
