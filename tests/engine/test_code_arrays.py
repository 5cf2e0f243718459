"""Codes cross into the core as one integer type (CODE_DTYPE, int32).

The requests build their domain, category and cell codes as int32 at once;
`code_array` reads codes of another integer type only after checking every
code (a wider code never wraps into range), and a count of codes beyond the
type is refused before any code is written.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, TableUnits
from orvan.engine.categorical import ttesting
from orvan.engine.estimation import replicate_totals
from orvan.engine.estimation.taylor_request import CODE_DTYPE, code_array, refuse_code_count
from orvan.errors import DimensionError

ROOT = Path(__file__).resolve().parents[2]
INT32_MAX = int(np.iinfo(np.int32).max)


def test_int32_codes_are_read_in_place():
    codes = np.array([0, 2, 1, 2], dtype=CODE_DTYPE)
    out = code_array(codes, 3, "domains")
    assert out is codes or np.shares_memory(out, codes)
    strided = np.arange(8, dtype=CODE_DTYPE)[::2] % 3
    assert code_array(strided, 3, "domains").flags.c_contiguous


@pytest.mark.parametrize(
    ("codes", "n_codes", "error", "message"),
    [
        # 2**32 + 1 would wrap to the valid code 1
        (
            np.array([0, 2**32 + 1], dtype=np.int64),
            2,
            ValueError,
            r"domains code 4294967297 at row 1 is outside 0\.\.1",
        ),
        (np.array([0, -1, 1], dtype=np.int64), 2, ValueError, r"domains code -1 at row 1 is outside 0\.\.1"),
        (np.array([0, 5], dtype=np.uint64), 2, ValueError, r"domains code 5 at row 1"),
        (np.array([0.0, 1.0]), 2, TypeError, "domains codes must be integers, got float64"),
    ],
)
def test_other_codes_are_checked_before_they_are_narrowed(codes, n_codes, error, message):
    with pytest.raises(error, match=message):
        code_array(codes, n_codes, "domains")


def test_valid_wider_codes_are_narrowed_to_the_same_values():
    codes = np.array([3, 0, 2, 1], dtype=np.int64)
    out = code_array(codes, 4, "domains")
    assert out.dtype == CODE_DTYPE and out.tolist() == codes.tolist()
    assert code_array(np.array([], dtype=np.float64), 1, "domains").dtype == CODE_DTYPE


@pytest.mark.parametrize("n_codes", [INT32_MAX + 1, 2**40])
def test_more_codes_than_the_type_numbers_are_refused(n_codes):
    with pytest.raises(DimensionError) as info:
        refuse_code_count(n_codes, "domain and group cells")
    err = info.value
    assert err.code == "TOO_MANY_CODES" and err.got == n_codes
    assert "more than the core's int32 codes can number" in err.detail
    # the count is refused before any code is read
    with pytest.raises(DimensionError):
        code_array(np.zeros(3, dtype=np.int64), n_codes, "domains")
    refuse_code_count(INT32_MAX, "domains")  # the largest count the type numbers passes


def test_two_group_cells_beyond_the_code_type_are_refused(monkeypatch):
    # the domain x group cells are counted before their codes are formed
    monkeypatch.setattr(ttesting, "_codes", lambda arr, what="labels": (np.zeros(2, CODE_DTYPE), np.arange(2)))
    with pytest.raises(DimensionError, match="domain and group cells"):
        ttesting.ttests_from_means(
            y_name="y",
            mean_h0=0,
            means=lambda cells, k: (np.zeros(k), np.zeros((k, k))),
            df=1.0,
            alpha=0.05,
            group=np.array([0, 1]),
            group_name="g",
            domains=np.zeros(2, CODE_DTYPE),
            domain_labels=range(INT32_MAX // 2 + 1),
            by_name="d",
            domain_dfs=None,
        )


@pytest.fixture(scope="module")
def replicate_sample() -> Sample:
    hh = pl.read_csv(ROOT / "examples" / "household_survey.csv")
    jk = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    jk.weighting.create_jk_wgts(rep_prefix="jk_")
    return Sample(jk.data.drop("orvan_row_index"), Design(wgt="weight", rep_wgts=jk.design.rep_wgts))


REQUESTS = {
    "mean by": lambda s: s.estimation.mean("income", by="area"),
    "prop": lambda s: s.estimation.prop("employment"),
    "prop by": lambda s: s.estimation.prop("employment", by="region"),
    "table two way": lambda s: s.categorical.tabulate("employment", "area"),
    "table counts": lambda s: s.categorical.tabulate("employment", units=TableUnits.COUNT),
    "ttest by": lambda s: s.categorical.ttest("income", mean_h0=20000, by="region"),
    "ttest two groups by": lambda s: s.categorical.ttest("income", group="owns_home", by="area"),
}


@pytest.mark.parametrize("name", list(REQUESTS))
def test_replicate_requests_build_int32_codes_without_narrowing(monkeypatch, replicate_sample, name):
    seen: list[np.dtype] = []
    original = replicate_totals.code_array

    def spy(codes, n_codes, what):
        seen.append(np.asarray(codes).dtype)
        return original(codes, n_codes, what)

    monkeypatch.setattr(replicate_totals, "code_array", spy)
    REQUESTS[name](replicate_sample)
    assert seen and all(dt == CODE_DTYPE for dt in seen), seen
