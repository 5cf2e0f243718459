"""The units the rows kept hold, as the Taylor kernel's own pass counts them.

Over a mask of rows kept, ``taylor_domain`` gives per stratum the PSUs that
hold a row kept (the rows kept, on a design without PSUs), read off its
cells. Where every row weighs more than 0 they must be the units the rows'
keys name (``kept_keys_held``), whatever the values (0 among them), the row
order, the kind, the domains or how sparse the mask is; the estimation road
then reads its degrees of freedom from them, and elsewhere from the keys.
"""

from __future__ import annotations

import warnings

import numpy as np
import polars as pl
import pytest

from orvan import Design, Sample, _native
from orvan.engine.estimation.design_df import design_df, held_df, kept_design_df, units_held_df
from orvan.engine.estimation.taylor_request import TaylorDesign
from orvan.engine.estimation.weight_facts import WeightFacts

_N = 6000
_STRATA, _PSUS = 6, 5


def _rows(seed: int, order: str) -> dict[str, np.ndarray]:
    """Rows sorted by stratum and PSU, reversed or shuffled; every weight above 0,
    a fifth of the values 0."""
    rng = np.random.default_rng(seed)
    st = np.repeat(np.arange(_STRATA), _N // _STRATA)
    psu = rng.integers(0, _PSUS, _N)
    idx = np.lexsort((psu, st))
    st, psu = st[idx], psu[idx]
    if order == "reversed":
        st, psu = st[::-1], psu[::-1]
    elif order == "shuffled":
        p = rng.permutation(_N)
        st, psu = st[p], psu[p]
    y = rng.normal(3.0, 1.0, _N)
    y[rng.random(_N) < 0.2] = 0.0
    return {
        "stratum": np.ascontiguousarray(st, dtype=np.int32),
        "unit": np.ascontiguousarray(st * _PSUS + psu, dtype=np.int32),
        "w": rng.uniform(0.5, 4.0, _N),
        "y": y,
        "x": rng.uniform(1.0, 2.0, _N),
        "cat": rng.integers(0, 3, _N).astype(np.int32),
        "dom": rng.integers(0, 4, _N).astype(np.int32),
    }


def _mask(rows: dict[str, np.ndarray], shape: str, seed: int) -> np.ndarray:
    """Rows kept: half at random, a few (stretches listed), or nearly all
    (stretches read row by row), with unit 7 (stratum 1) wholly left out."""
    rng = np.random.default_rng(seed)
    share = {"half": 0.5, "sparse": 0.05, "dense": 0.97}[shape]
    kept = rng.random(_N) < share
    kept[rows["unit"] == 7] = False
    return kept


def _designs(rows: dict[str, np.ndarray]) -> dict[str, dict]:
    unit_stratum = np.repeat(np.arange(_STRATA, dtype=np.int32), _PSUS)
    return {
        "clustered": {
            "unit": rows["unit"],
            "n_units": _STRATA * _PSUS,
            "unit_stratum": unit_stratum,
            "n_strata": _STRATA,
        },
        "psu codes": {"stratum": rows["stratum"], "n_strata": _STRATA, "psu": rows["unit"] % _PSUS, "n_psu": _PSUS},
        "strata": {"stratum": rows["stratum"], "n_strata": _STRATA},
        "weights": {},
    }


def _expected(design: dict, kept: np.ndarray) -> np.ndarray:
    """Per stratum, the units (rows without PSUs) the kept rows' keys name."""
    if "unit" in design:
        us = design["unit_stratum"]
        return np.bincount(us[_native.kept_keys_held(kept, design["unit"], 0, len(us))], minlength=_STRATA)
    if "psu" in design:
        unit = design["stratum"] * _PSUS + design["psu"]
        held = _native.kept_keys_held(kept, np.ascontiguousarray(unit, dtype=np.int32), 0, _STRATA * _PSUS)
        return np.bincount(np.flatnonzero(held) // _PSUS, minlength=_STRATA)
    if "stratum" in design:
        return np.bincount(design["stratum"][kept], minlength=_STRATA)
    return np.array([np.count_nonzero(kept)])


_KINDS = {
    "mean": {"y": "y"},
    "total": {"y": "y"},
    "ratio": {"y": "y", "x": "x"},
    "share": {"cat": "cat", "n_cat": 3},
    "count": {"cat": "cat", "n_cat": 3},
}


@pytest.mark.parametrize("order", ["sorted", "shuffled", "reversed"])
@pytest.mark.parametrize("shape", ["half", "sparse", "dense"])
def test_the_kernel_counts_the_units_the_kept_rows_hold(order, shape):
    rows = _rows(3, order)
    kept = _mask(rows, shape, 4)
    for name, design in _designs(rows).items():
        want = _expected(design, kept)
        for kind, cols in _KINDS.items():
            args = {k: (rows[v] if isinstance(v, str) else v) for k, v in cols.items()}
            for domain in (None, rows["dom"]):
                extra = {} if domain is None else {"domain": domain, "n_domains": 4}
                r = _native.taylor_domain(
                    kind, rows["w"], kept=kept.view(np.uint8), want_z=True, **args, **design, **extra
                )
                where = (name, kind, domain is None)
                assert r.units_held is not None, where
                np.testing.assert_array_equal(r.units_held, want, err_msg=str(where))
                counted = held_df(TaylorDesign.from_codes(_N, design), rows["w"], r.units_held)
                assert counted is None  # weights whose facts are not known: not read
                # the count the road reads, from the same units
                facts_design = TaylorDesign.from_codes(_N, design)
                object.__setattr__(facts_design, "weights", WeightFacts(rows["w"]))
                assert held_df(facts_design, facts_design.weights.w, r.units_held) == design_df(
                    facts_design, rows["w"], kept
                ), where


def test_no_count_without_a_mask_or_where_rows_of_weight_0_or_of_both_signs_are_read():
    rows = _rows(5, "shuffled")
    kept = _mask(rows, "half", 6)
    design = _designs(rows)["clustered"]
    assert _native.taylor_domain("mean", rows["w"], y=rows["y"], **design).units_held is None
    for w in (np.where(np.arange(_N) % 11 == 0, 0.0, rows["w"]), np.where(np.arange(_N) % 11 == 0, -1.0, rows["w"])):
        r = _native.taylor_domain("mean", w, y=rows["y"], kept=kept.view(np.uint8), want_z=True, **design)
        d = TaylorDesign.from_codes(_N, design)
        object.__setattr__(d, "weights", WeightFacts(w))
        assert held_df(d, d.weights.w, r.units_held) is None
    d = TaylorDesign.from_codes(_N, design)
    object.__setattr__(d, "weights", WeightFacts(rows["w"]))
    r = _native.taylor_domain("mean", rows["w"], y=rows["y"], kept=kept.view(np.uint8), want_z=True, **design)
    assert held_df(d, d.weights.w, r.units_held) == units_held_df(d, kept)


def _frame(seed: int, weights: str) -> pl.DataFrame:
    """A clustered sample with half of y missing, unit (stratum 1, PSU 2)
    wholly missing, stratum 3 whose rows kept all weigh 0 (for "zero") or
    some rows of negative weight (for "negative"); rows shuffled."""
    rows = _rows(seed, "shuffled")
    rng = np.random.default_rng(seed + 1)
    y = np.where(rng.random(_N) < 0.5, np.nan, rows["y"])
    y[rows["unit"] == 7] = np.nan
    w = rows["w"].copy()
    if weights == "zero":
        w[(rows["stratum"] == 3) & ~np.isnan(y)] = 0.0
    elif weights == "negative":
        w[rng.random(_N) < 0.05] *= -1.0
    return pl.DataFrame(
        {
            "st": rows["stratum"],
            "psu": rows["unit"] % _PSUS,
            "w": w,
            "y": pl.Series(y).fill_nan(None),
            "d": rows["dom"],
        }
    )


@pytest.mark.parametrize("weights", ["positive", "zero", "negative"])
@pytest.mark.parametrize(
    "design",
    [Design(stratum="st", psu="psu", wgt="w"), Design(stratum="st", wgt="w"), Design(wgt="w")],
    ids=["clustered", "strata", "weights"],
)
def test_the_estimate_s_degrees_of_freedom_are_those_of_the_kept_rows_of_weight(design, weights):
    frame = _frame(11, weights)
    kept = frame["y"].is_not_null().to_numpy() & (frame["w"].to_numpy() != 0.0)
    st, psu = frame["st"].to_numpy(), frame["psu"].to_numpy()
    if design.psu:
        n_psus = len(set(zip(st[kept], psu[kept])))
        n_strata = len(set(st[kept]))
    elif design.stratum:
        n_psus, n_strata = int(kept.sum()), len(set(st[kept]))
    else:
        n_psus, n_strata = int(kept.sum()), 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # negative weights said so
        sample = Sample(frame, design)
    for est in (
        sample.estimation.mean("y", drop_nulls=True),
        sample.estimation.total("y", by="d", drop_nulls=True),
    ):
        assert est.degrees_freedom == n_psus - n_strata


def _reference_df(st: np.ndarray, keys: list, carries: np.ndarray) -> tuple[int, int, int]:
    """PSUs less strata, PSUs and strata of the rows ``carries``, counted with
    sets (``keys``: each row's PSU, or None where every row is one)."""
    rows = np.flatnonzero(carries).tolist()
    n_psus = len(set(rows) if keys is None else {keys[i] for i in rows})
    n_strata = len(set(st[carries].tolist()))
    return n_psus - n_strata, n_psus, n_strata


@pytest.mark.parametrize("n", [5000, 300_000])
def test_the_rows_kept_of_weight_counted_on_every_core_are_those_numpy_finds(n):
    """`kept_weighed` and the df of the rows kept that carry weight, with the
    weights one per row or one per row kept: zeros (-0.0 too), NaN and
    infinities among them, over several blocks of rows and none kept."""
    rng = np.random.default_rng(n)
    st = rng.integers(0, _STRATA, n).astype(np.int32)
    psu = rng.integers(0, _PSUS, n).astype(np.int32)
    w = rng.uniform(1.0, 2.0, n)
    w[rng.random(n) < 0.1] = 0.0
    w[rng.random(n) < 0.01] = -0.0
    w[rng.random(n) < 0.01] = np.nan
    w[rng.random(n) < 0.01] = -np.inf
    w[(st == 2) & (psu == 1)] = 0.0  # a PSU whose rows all weigh 0
    designs = {
        "clustered": {
            "unit": st * _PSUS + psu,
            "n_units": _STRATA * _PSUS,
            "unit_stratum": np.repeat(np.arange(_STRATA, dtype=np.int32), _PSUS),
            "n_strata": _STRATA,
        },
        "psu codes": {"stratum": st, "n_strata": _STRATA, "psu": psu, "n_psu": _PSUS},
        "strata": {"stratum": st, "n_strata": _STRATA},
        "weights": {},
    }
    for kept in (rng.random(n) < 0.6, np.zeros(n, dtype=bool), np.ones(n, dtype=bool)):
        want = kept & (w != 0.0)
        np.testing.assert_array_equal(_native.kept_weighed(kept, w), want)
        np.testing.assert_array_equal(_native.kept_weighed(kept, np.ascontiguousarray(w[kept])), want)
        np.testing.assert_array_equal(_native.kept_weighed(None, w), w != 0.0)
        for name, design in designs.items():
            d = TaylorDesign.from_codes(
                n,
                {
                    k: (np.ascontiguousarray(v, dtype=np.int32) if isinstance(v, np.ndarray) else v)
                    for k, v in design.items()
                },
            )
            if name == "weights":
                ref = _reference_df(np.zeros(n, np.int32), None, want)
            else:
                ref = _reference_df(st, None if name == "strata" else list(zip(st.tolist(), psu.tolist())), want)
            got = design_df(d, w, kept)
            assert (got.count, got.n_psus, got.n_strata) == ref, name
            assert kept_design_df(d, kept, w[kept]) == got, name
    with pytest.raises(ValueError, match="one weight per row"):
        _native.kept_weighed(np.ones(10, dtype=bool), np.ones(4))
