"""Every distinct text of a text column is a level of its own.

Texts that read as one number ("01", "1", "1.0"; "007", "7") or differ by
blanks ("a", " a") are distinct categories in proportions, one- and two-way
tables, their tests and cross-tabs, each labelled by its own text, as in R
(``tests/reference/distinct_codes_reference.R``). Number columns keep their
labels (1 and 1.0 are one level "1").
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, RepWeights, Sample
from orvan.core.enumerations import EstMethod

_REF = json.loads((Path(__file__).resolve().parents[1] / "reference" / "distinct_codes_reference.json").read_text())
_DESIGN = Design(stratum="st", psu="psu", wgt="w")


def _sample(dtype=pl.String) -> Sample:
    frame = pl.DataFrame(_REF["data"]).with_columns(pl.col("code").cast(dtype))
    return Sample(frame, _DESIGN)


def _close(got, want, rtol=1e-9):
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=rtol, atol=1e-12)


@pytest.mark.parametrize("dtype", [pl.String, pl.Categorical])
def test_proportions_and_tables_keep_every_text(dtype):
    s = _sample(dtype)
    want = dict(zip(_REF["levels"], zip(_REF["prop"], _REF["prop_se"])))
    prop = s.estimation.prop("code")
    assert sorted(e.y_level for e in prop.estimates) == sorted(want)
    for e in prop.estimates:
        _close([e.est, e.se], want[e.y_level])
    one = s.categorical.tabulate("code")
    assert sorted(c.rowvar for c in one.estimates) == sorted(want)
    for c in one.estimates:
        _close([c.est, c.se], want[c.rowvar])
    assert dict(one.crosstab("est").rows()) == pytest.approx({k: v[0] for k, v in want.items()})
    # numbers first by value (texts of one number by their characters), then texts
    assert [c.rowvar for c in one.estimates] == ["01", "1", "1.0", "007", "7", " a", "a"]


def test_two_way_table_and_its_test_match_r():
    two = _sample().categorical.tabulate("code", "g")
    want = dict(zip(_REF["cell_labels"], zip(_REF["cell"], _REF["cell_se"])))
    assert len(two.estimates) == 14
    for c in two.estimates:
        _close([c.est, c.se], want[f"{c.rowvar}|{c.colvar}"])
    f = two.stats.pearson_adj
    _close(
        [f.value, f.df_num, f.df_den, f.p_value],
        [_REF["chisq_f"], _REF["chisq_df_num"], _REF["chisq_df_den"], _REF["chisq_p"]],
        rtol=1e-7,
    )
    assert two.stats.pearson_unadj.df == 6
    wide = two.crosstab("est")
    assert wide["code"].to_list() == two.rowvals == sorted(_REF["levels"])
    got = {(r[0], col): v for r in wide.iter_rows() for col, v in zip(wide.columns[1:], r[1:])}
    assert got == pytest.approx({tuple(k.split("|")): v[0] for k, v in want.items()})


@pytest.mark.parametrize(
    "values, labels",
    [
        # three texts of the number 1
        (["01", "1", "1.0", "01", "1", "1.0"], ["01", "1", "1.0"]),
        (["007", "7", "7"], ["007", "7"]),
        (["a", " a", "a"], [" a", "a"]),
    ],
)
def test_prop_labels_each_text_by_itself(values, labels):
    n = len(values)
    frame = pl.DataFrame({"code": values, "w": [1.0] * n, "r1": [2.0, 0.0] * (n // 2) + [1.0] * (n % 2)})
    frame = frame.with_columns((2.0 - pl.col("r1")).alias("r2"))
    for design in (Design(wgt="w"), Design(wgt="w", rep_wgts=RepWeights(EstMethod.BRR, prefix="r", n_reps=2))):
        s = Sample(frame, design)
        est = s.estimation.prop("code")
        assert [e.y_level for e in est.estimates] == labels
        assert sum(e.est for e in est.estimates) == pytest.approx(1.0)
        assert len(s.categorical.tabulate("code").estimates) == len(labels)


def test_number_columns_keep_their_labels():
    s = Sample(pl.DataFrame({"v": [1.0, 1.0, 2.5, 3.0], "k": [1, 1, 2, 3]}))
    assert [e.y_level for e in s.estimation.prop("v").estimates] == [1, 2.5, 3]
    assert [c.rowvar for c in s.categorical.tabulate("v").estimates] == ["1", "2.5", "3"]
    assert [c.rowvar for c in s.categorical.tabulate("k").estimates] == ["1", "2", "3"]
    assert dict(s.categorical.tabulate("v").crosstab("est").rows()) == pytest.approx({1.0: 0.5, 2.5: 0.25, 3.0: 0.25})
