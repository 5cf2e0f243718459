"""Each domain's degrees of freedom and PSUs, as the tests by domain count
them (`domain_dfs`), are those of the design counted on the domain's rows
alone (`design_df`), on every kind of design, with rows left out or of
weight 0, on one thread and on several."""

from __future__ import annotations

import numpy as np
import pytest

from orvan.engine.estimation.design_df import design_df, domain_dfs
from orvan.engine.estimation.taylor_request import TaylorDesign

N = 120_000  # enough rows for the threaded count (and a block per thread)
N_DOM = 6


def _rows(seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    stratum = rng.integers(0, 9, N).astype(np.int32)
    psu = rng.integers(0, 5, N).astype(np.int32)
    psu[stratum == 3] = 0  # a stratum of one PSU
    domain = rng.integers(0, N_DOM, N).astype(np.int32)
    w = rng.gamma(2.0, 10.0, N)
    w[rng.random(N) < 0.1] = 0.0  # rows of weight 0
    w[(domain == 4) & (stratum == 6)] = 0.0  # a domain's whole stratum of weight 0
    kept = rng.random(N) < 0.6
    kept[(stratum == 5) & (psu == 2)] = False  # a PSU wholly left out
    kept[domain == 5] = False  # a domain with no row kept
    return {"stratum": stratum, "psu": psu, "domain": domain, "w": w, "kept": kept}


def _design(kind: str, r: dict[str, np.ndarray]) -> tuple[TaylorDesign, np.ndarray | None, np.ndarray | None]:
    """The design, and the unit ids and stratum codes `domain_dfs` reads."""
    if kind == "weights alone":
        return TaylorDesign.from_codes(N, {}), None, None
    if kind == "strata alone":
        return TaylorDesign.from_codes(N, {"stratum": r["stratum"], "n_strata": 9}), None, r["stratum"]
    # unit ids: dense, or spread far apart (a table of every id would not stay small)
    step = 1 if kind == "strata x PSUs" else 1_000_003
    unit = (r["stratum"] * 5 + r["psu"]) * step
    ids, codes = np.unique(unit, return_inverse=True)
    codes = codes.astype(np.int32)
    unit_stratum = (ids // step // 5).astype(np.int32)
    design = TaylorDesign.from_codes(N, {"unit": codes, "unit_stratum": unit_stratum, "n_strata": 9})
    return design, (codes if step == 1 else unit.astype(np.int32)), r["stratum"]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("kind", ["weights alone", "strata alone", "strata x PSUs", "sparse unit ids"])
def test_each_domain_counts_as_the_design_on_its_rows(kind, threads, monkeypatch):
    monkeypatch.setenv("ORVAN_NUM_THREADS", threads)
    r = _rows(5)
    design, unit, stratum = _design(kind, r)
    w, kept, domain = r["w"], r["kept"], r["domain"]
    carries = kept & (w != 0)
    by_weight = domain_dfs(unit, stratum, domain, N_DOM, w)
    by_mask = domain_dfs(unit, stratum, domain, N_DOM, carries=carries)
    for d in range(N_DOM):
        every = design_df(design, w, domain == d)
        only_kept = design_df(design, w, (domain == d) & kept)
        assert (by_weight.count[d], by_weight.units[d]) == (every.count, every.n_psus), d
        assert (by_mask.count[d], by_mask.units[d]) == (only_kept.count, only_kept.n_psus), d
    assert by_mask.units[5] == 0 and by_mask.used[5] == 0.0  # no row kept: no df
