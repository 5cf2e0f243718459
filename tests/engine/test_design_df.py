"""The one decision of a request's degrees of freedom: the count over rows of
non-zero weight, the floor of 1 where it is 0 over several PSUs (the
``DF_FLOOR`` word), and no limits where the rows of weight lie in one PSU."""

from __future__ import annotations

import numpy as np
import pytest

from orvan.engine.estimation.design_df import DesignDf, decide, domain_dfs, kept_design_df
from orvan.engine.estimation.taylor_request import TaylorDesign

# 3 strata x 2 PSUs x 2 rows
STRATUM = np.repeat(np.arange(3, dtype=np.int32), 4)
PSU = np.tile(np.repeat(np.arange(2, dtype=np.int32), 2), 3)
UNIT = (STRATUM * 2 + PSU).astype(np.int32)  # one id per (stratum, PSU)
DESIGN = TaylorDesign.from_codes(
    12, {"unit": UNIT, "unit_stratum": np.repeat(np.arange(3, dtype=np.int32), 2), "n_strata": 3}
)
CODES = TaylorDesign.from_codes(12, {"stratum": STRATUM, "n_strata": 3, "psu": PSU, "n_psu": 2})
# the second PSU of each stratum weighs 0: one PSU of weight per stratum
FLOOR_W = np.where(PSU == 1, 0.0, 1.5)


@pytest.mark.parametrize(
    ("counted", "df", "floored", "one_psu"),
    [
        (DesignDf(3, 6, 3), 3, False, False),
        (DesignDf(0, 3, 3), 1, True, False),  # one PSU in each of three strata: read at 1, said
        (DesignDf(0, 1, 1), 0, False, True),  # one PSU in all: no limits, no floor said
        (DesignDf(0, 0, 0), 0, False, False),  # no rows of weight
    ],
)
def test_the_floor_is_read_only_over_several_psus(counted, df, floored, one_psu):
    decision = decide(DESIGN, np.ones(12), counted=counted)
    assert (decision.df, decision.floored, decision.any_one_psu) == (df, floored, one_psu)
    assert counted.used == max(counted.count, 1)


@pytest.mark.parametrize("design", [DESIGN, CODES], ids=["unit ids", "stratum and PSU codes"])
def test_weight_zero_psus_bring_the_count_to_the_floor(design):
    decision = decide(design, FLOOR_W)
    assert (decision.counted.count, decision.counted.n_psus, decision.counted.n_strata) == (0, 3, 3)
    assert decision.df == 1 and decision.floored and not decision.any_one_psu
    # every PSU of weight: 6 - 3, read as it stands
    plain = decide(design, np.ones(12))
    assert (plain.df, plain.floored) == (3, False)


def test_rows_left_out_bring_the_count_to_the_floor_as_weights_of_zero_do():
    kept = PSU == 0
    by_mask = decide(DESIGN, np.ones(12), kept)
    by_kept_weights = decide(DESIGN, np.ones(int(kept.sum())), kept)
    for decision in (by_mask, by_kept_weights):
        assert (decision.df, decision.floored) == (1, True)
    # a kept row of weight 0 adds no PSU: stratum 0's second PSU kept at weight 0
    kept_more = kept | (np.arange(12) == 2)
    w_kept = np.where(np.arange(12) == 2, 0.0, 1.0)[kept_more]
    assert kept_design_df(DESIGN, kept_more, w_kept).count == 0
    assert decide(DESIGN, w_kept, kept_more).floored


def test_a_domain_in_one_psu_reads_no_limits_while_the_request_keeps_its_df():
    # domain 1: stratum 2's first PSU only (its rows elsewhere weigh 0)
    domains = np.where((STRATUM == 2) & (PSU == 0), 1, 0).astype(np.int32)
    w = np.ones(12)
    decision = decide(DESIGN, w, domains=domains, n_domains=2)
    assert decision.one_psu == (False, True) and decision.df == 3 and not decision.floored


def test_domain_dfs_floor_each_domain_on_its_own():
    # domain 0: one PSU of weight in each stratum (df 0 over three PSUs: the
    # floor); domain 1: both PSUs of stratum 0 (df 1); domain 2: one PSU of
    # weight (its rows in stratum 2 weigh 0)
    domains = np.array([0, 1, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2], dtype=np.int32)
    w = np.array([1.0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0])
    dfs = domain_dfs(UNIT, STRATUM, domains, 3, w)
    assert dfs.count.tolist() == [0, 1, 0]
    assert dfs.units.tolist() == [3, 2, 1]
    assert dfs.floored.tolist() == [True, False, False]
    assert dfs.used.tolist() == [1.0, 1.0, 1.0]
    assert dfs.one_psu.tolist() == [False, False, True]
    # counted with the rows of weight 0, domain 2 would take a second PSU
    assert domain_dfs(UNIT, STRATUM, domains, 3).units.tolist() == [3, 2, 2]
