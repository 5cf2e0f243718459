"""Every compiled function refuses, with a ValueError that names the argument,
what it cannot read safely: arrays of another type (never converted with a
loss), codes and unit ids out of range, counts the rows do not justify,
correction factors below zero or NaN, NaN where a median or quantile sorts.

The table of bad inputs below also runs under the sanitizer build
(scripts/test-sanitize.sh), where a read or write outside an array ends the run.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

from orvan import _native as N

N_ROWS = 8
W = np.linspace(1.0, 2.0, N_ROWS)
Y = np.arange(N_ROWS, dtype=np.float64)
ST = np.array([0, 0, 0, 0, 1, 1, 1, 1], dtype=np.int64)
PSU = np.array([0, 0, 1, 1, 0, 0, 1, 1], dtype=np.int64)
UNIT = np.array([0, 0, 1, 1, 2, 2, 3, 3], dtype=np.int32)
UNIT_ST = np.array([0, 0, 1, 1], dtype=np.int32)
DOM = np.array([0, 1, 0, 1, 0, 1, 0, 1], dtype=np.int64)
CAT = np.array([0, 1, 2, 0, 1, 2, 0, 1], dtype=np.int64)
# the same codes as the kernels that read int32 codes only take them
ST32, PSU32, DOM32, CAT32 = (a.astype(np.int32) for a in (ST, PSU, DOM, CAT))

# (function, valid keyword arguments, {array argument: count it is coded against or None})
BASELINES = {
    "taylor_domain mean by units": (
        N.taylor_domain,
        dict(
            kind="mean",
            w=W,
            y=Y,
            domain=DOM32,
            n_domains=2,
            unit=UNIT,
            n_units=4,
            unit_stratum=UNIT_ST,
            n_strata=2,
            want_z=True,
            fpc=np.array([0.5, 0.5]),
            tested=np.array([0, 0], np.int32),
            n_tested=1,
        ),
        {"w": None, "y": None, "domain": 2, "unit": 4, "unit_stratum": 2, "fpc": None},
    ),
    "taylor_domain share two passes": (
        N.taylor_domain,
        dict(
            kind="share",
            w=W,
            cat=CAT32,
            n_cat=3,
            stratum=ST32,
            n_strata=2,
            psu=PSU32,
            n_psu=2,
            fpc=np.array([0.2, 0.3]),
            want_srs=True,
        ),
        {"w": None, "cat": 3, "stratum": 2, "psu": 2, "fpc": None},
    ),
    "taylor_domain ratio with second stage": (
        N.taylor_domain,
        dict(
            kind="ratio",
            w=W,
            y=Y,
            x=W,
            stratum=ST32,
            n_strata=2,
            psu=PSU32,
            n_psu=2,
            ssu=np.arange(N_ROWS, dtype=np.int32) % 2,
            n_ssu=2,
            fpc2=np.array([0.1, 0.2]),
        ),
        {"x": None, "ssu": 2, "fpc2": None},
    ),
    "taylor_cov": (
        N.taylor_cov,
        dict(scores=Y, stratum=ST32, n_strata=2, psu=PSU32, n_psu=2, fpc=np.array([0.5, 0.5])),
        {"scores": None, "stratum": 2, "psu": 2, "fpc": None},
    ),
    "median_taylor by units": (
        N.median_taylor,
        dict(y=Y, w=W, rule=4, zcrit=1.96, tcrit=2.0, unit=UNIT, n_units=4, unit_stratum=UNIT_ST, n_strata=2),
        {"y": None, "w": None, "unit": 4, "unit_stratum": 2},
    ),
    "median_taylor two passes": (
        N.median_taylor,
        dict(y=Y, w=W, rule=4, zcrit=1.96, tcrit=2.0, stratum=ST32, n_strata=2, psu=PSU32, n_psu=2),
        {"stratum": 2, "psu": 2},
    ),
    "weighted_quantile": (N.weighted_quantile, dict(y=Y, w=W, p=0.5, rule=0), {"y": None, "w": None}),
    "design_df": (N.design_df, dict(n=N_ROWS, stratum=ST32, n_strata=2, psu=PSU32, n_psu=2), {"stratum": 2, "psu": 2}),
    "group_sum": (
        N.group_sum,
        dict(values=Y, codes=DOM32, n_groups=2, weights=W),
        {"values": None, "codes": 2, "weights": None},
    ),
    "column_sum": (N.column_sum, dict(values=Y), {"values": None}),
    "ttest_domain_df": (
        N.ttest_domain_df,
        dict(psu=PSU32, stratum=ST32, domain=DOM32, n_domains=2),
        {"psu": None, "stratum": None, "domain": 2},
    ),
    "ttest_domain_units": (
        N.ttest_domain_units,
        dict(psu=PSU32, stratum=ST32, domain=DOM32, n_domains=2),
        {"psu": None, "stratum": None, "domain": 2},
    ),
    "units_of_weight": (
        N.units_of_weight,
        dict(unit=UNIT, w=W, domain=DOM32, n_domains=2),
        {"unit": None, "w": None, "domain": 2},
    ),
    "replicate_totals": (
        N.replicate_totals,
        dict(columns=[W, W], y=Y, domain=DOM32, n_domains=2, category=CAT32, n_categories=3),
        {"y": None, "domain": 2, "category": 3},
    ),
    "code_counts": (N.code_counts, dict(codes=UNIT, k=4), {"codes": 4}),
    "combine_codes": (N.combine_codes, dict(a=UNIT, na=4, b=UNIT, nb=4), {"a": 4, "b": 4}),
    "pair_keys": (N.pair_keys, dict(a=UNIT, na=4, b=UNIT, nb=4), {"a": 4, "b": 4}),
    "recode_codes": (N.recode_codes, dict(values=UNIT, lo=0, lut=UNIT_ST), {"values": 4, "lut": None}),
    "factorize_int": (N.factorize_int, dict(values=DOM), {"values": None}),
    "select_group_order": (N.select_group_order, dict(codes=DOM32, n_groups=2), {"codes": 2}),
    "select_inclusion_probs": (N.select_inclusion_probs, dict(mos=W, total=12.0, n_sample=2, kind="wr"), {"mos": None}),
    "select_systematic_hits": (
        N.select_systematic_hits,
        dict(mos=W, n_points=3, start=0.5, interval=3.0),
        {"mos": None},
    ),
    "glm_crossprod": (N.glm_crossprod, dict(X=np.c_[W, Y], w=W, z=Y), {"X": None, "w": None, "z": None}),
    "glm_influence": (
        N.glm_influence,
        dict(totals=np.c_[W, Y], R=np.array([[1.0, 0.5], [0.0, 1.0]]), d=np.array([1.0, 2.0]), T=np.eye(2)),
        {"totals": None, "R": None, "d": None, "T": None},
    ),
    "glm_influence_of_rows": (
        N.glm_influence_of_rows,
        dict(
            columns=[W, Y],
            row_scores=Y,
            R=np.array([[1.0, 0.5], [0.0, 1.0]]),
            d=np.array([1.0, 2.0]),
            T=np.eye(2),
            centre=np.zeros(2),
            scale=np.ones(2),
        ),
        {"row_scores": None, "R": None, "d": None, "T": None, "centre": None, "scale": None},
    ),
    "glm_score_totals": (
        N.glm_score_totals,
        dict(X=np.c_[W, Y], r=Y, group=DOM32, n_groups=2),
        {"X": None, "r": None, "group": None},
    ),
    "calib_crossprod": (
        N.calib_crossprod,
        dict(x=np.c_[W, Y], w=W, s=W, codes=DOM32, n_groups=2),
        {"x": None, "w": None, "s": None, "codes": 2},
    ),
    "calib_system": (
        N.calib_system,
        dict(x=np.c_[W, Y], w=W, s=W, codes=DOM32, n_groups=2),
        {"w": None, "s": None, "codes": 2},
    ),
    "count_subnormal": (N.count_subnormal, dict(w=W), {"w": None}),
    "scale_by_group": (
        N.scale_by_group,
        dict(x=Y, codes=DOM32, factors=np.array([1.0, 2.0])),
        {"x": None, "codes": 2, "factors": None},
    ),
    "expand_rep_rows": (
        N.expand_rep_rows,
        dict(coef=np.ones((4, 3)), idx=UNIT, w=W),
        {"coef": None, "w": None},
    ),
    "boot_counts": (N.boot_counts, dict(draws=np.array([[0, 3, 3], [1, 2, 0]], np.int32), n=4), {"draws": 4}),
    "rake_weights": (
        N.rake_weights,
        dict(
            w=W,
            codes=np.stack([DOM32, CAT32]),
            n_groups=np.array([2, 3]),
            targets=np.array([6.0, 6.0, 4.0, 4.0, 4.0]),
            tol=1e-6,
            max_iter=20,
        ),
        {"w": None, "targets": None},
    ),
    "rake_columns": (
        N.rake_columns,
        dict(
            ws=[W, W],
            codes=np.stack([DOM32, CAT32]),
            n_groups=np.array([2, 3]),
            targets=np.array([6.0, 6.0, 4.0, 4.0, 4.0]),
            tol=1e-6,
            max_iter=20,
        ),
        {"targets": None},
    ),
    "normalize_columns": (
        N.normalize_columns,
        dict(cols=[W, Y], codes=DOM32, n_groups=2, targets=np.array([[5.0, 7.0], [1.0, 2.0]])),
        {"codes": 2},
    ),
    "calib_factors": (
        N.calib_factors,
        dict(x=np.c_[W, Y], lambdas=np.zeros((2, 2)), s=W, codes=DOM32),
        {"x": None, "s": None, "codes": 2},
    ),
    "calib_weights": (
        N.calib_weights,
        dict(
            x=np.c_[W, Y],
            w=W,
            s=None,
            codes=DOM32,
            lambdas=np.zeros((2, 2)),
            active=np.ones(2, np.uint8),
            factors_only=False,
        ),
        {"w": None, "codes": 2},
    ),
    "factorize_levels of floats": (N.factorize_levels, dict(values=Y, is_null=np.zeros(N_ROWS, np.uint8)), {}),
}

COUNT_OF = {
    "domain": "n_domains",
    "cat": "n_cat",
    "stratum": "n_strata",
    "psu": "n_psu",
    "ssu": "n_ssu",
    "unit": "n_units",
    "codes": "n_groups",
    "category": "n_categories",
    "a": "na",
    "b": "nb",
}


def _is_int(a) -> bool:
    return np.asarray(a).dtype.kind in "iu"


def _mutations(kwargs, arrays):
    """(label, argument named in the error, bad keyword arguments) for every array argument."""
    for name, coded in arrays.items():
        a = kwargs[name]
        yield f"{name} as 3-D", name, {**kwargs, name: np.asarray(a).reshape(-1, 1, 1)}
        if _is_int(a):
            yield f"{name} as float", name, {**kwargs, name: np.asarray(a, dtype=np.float64) + 0.5}
            big = np.array(a, dtype=np.int64)
            big[-1] = 2**40
            if a.dtype == np.int32:
                yield f"{name} beyond int32", name, {**kwargs, name: big}
            if coded is not None:
                bad = np.array(a)
                bad[len(bad) // 2] = coded
                yield f"{name} code out of range", name, {**kwargs, name: bad}
                bad = np.array(a)
                bad[-1] = -1
                yield f"{name} code negative", name, {**kwargs, name: bad}
        else:
            yield f"{name} as complex", name, {**kwargs, name: np.asarray(a, dtype=np.complex128)}
            yield f"{name} beyond 2**53 as int", name, {**kwargs, name: np.full(len(a), 2**60, dtype=np.int64)}
        if coded is not None and COUNT_OF.get(name) in kwargs:
            count = COUNT_OF[name]
            yield f"{count} huge", count, {**kwargs, count: 2**31 - 1}
            yield f"{count} negative", count, {**kwargs, count: -1}
            # no code is in range of a count of 0: refused (never read past a table of
            # no entries), naming the count, the codes or an array sized by the count
            yield f"{count} zero", "(?:" + "|".join(kwargs) + ")", {**kwargs, count: 0}


FUZZ = [
    pytest.param(fn, label, named, bad, id=f"{case}: {label}")
    for case, (fn, kwargs, arrays) in BASELINES.items()
    for label, named, bad in _mutations(kwargs, arrays)
]


@pytest.mark.parametrize("case", list(BASELINES))
def test_baselines_run(case):
    fn, kwargs, _ = BASELINES[case]
    fn(**kwargs)


@pytest.mark.parametrize(("fn", "label", "named", "bad"), FUZZ)
def test_bad_input_is_refused_naming_the_argument(fn, label, named, bad):
    with pytest.raises(ValueError, match=rf"\b{named}\b"):
        fn(**bad)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        # what each road once read past its arrays
        (
            lambda: N.taylor_domain(
                "mean",
                W,
                y=Y,
                unit=np.array([0, 0, 1, 1, 2, 2, 3, 9], np.int32),
                n_units=4,
                unit_stratum=UNIT_ST,
                n_strata=2,
            ),
            "unit code 9 at row 7 is outside 0..3.",
        ),
        (
            lambda: N.taylor_domain(
                "mean", W, y=Y, domain=DOM32, n_domains=2, tested=np.array([0, 2], np.int32), n_tested=2
            ),
            "tested code 2 at row 1 is outside 0..1.",
        ),
        (
            lambda: N.taylor_domain(
                "share",
                W,
                cat=CAT32,
                n_cat=3,
                unit=np.zeros(N_ROWS, np.int32),
                n_units=0,
                unit_stratum=np.zeros(0, np.int32),
            ),
            "unit code 0 at row 0 is outside 0..(none).",
        ),
        (
            lambda: N.median_taylor(Y, W, 4, 1.96, 2.0, unit=UNIT + 4, n_units=4, unit_stratum=UNIT_ST, n_strata=2),
            "unit code 4 at row 0 is outside 0..3.",
        ),
        # int64 ids (which could wrap to valid int32 ids) are not read at all
        (
            lambda: N.taylor_domain(
                "mean", W, y=Y, unit=UNIT.astype(np.int64) + 2**32, n_units=4, unit_stratum=UNIT_ST, n_strata=2
            ),
            "unit has dtype int64 where int32 is needed.",
        ),
        (lambda: N.code_counts(UNIT, 2**31 - 1), "k is 2147483647, more than the 8 rows allow"),
        # a count of 0 with rows once wrote into a table of no entries
        (lambda: N.pair_keys(UNIT, 0, UNIT, 3), "na is 0 while a holds 8 rows; it must be 1 or more."),
        (lambda: N.pair_keys(UNIT, 4, UNIT, 0), "nb is 0 while b holds 8 rows; it must be 1 or more."),
        # points far beyond the sizes once ran a loop without end
        (
            lambda: N.select_systematic_hits(np.ones(4), 2**40, 0.5, 1.0),
            "n_points is 1099511627776; the sizes allow at most 5 points",
        ),
        (lambda: N.select_systematic_hits(np.ones(4), 2**31 + 5, 0.0, 1e-300), "the sizes allow at most 2147483647"),
        # tables of groups the rows do not justify once failed their allocation unnamed
        (
            lambda: N.calib_system(np.c_[W, Y], W, None, DOM32, 2**31 - 1),
            "n_groups is 2147483647, more than the 8 rows allow",
        ),
        (
            lambda: N.calib_system(np.ones((N_ROWS, 4096)), W, None, DOM32, 2**24),
            "n_groups asks for a table larger than the memory of this machine.",
        ),
        (
            lambda: N.calib_crossprod(np.ones((N_ROWS, 4096)), W, None, DOM32, 2**24),
            "n_groups asks for a table larger than the memory of this machine.",
        ),
        (lambda: N.boot_counts(np.zeros((1, 3), np.int32), 2**40), "n asks for a table larger than the memory"),
        (lambda: N.boot_counts(np.zeros((1, 3), np.int32), 2**62), "n asks for a table larger than the memory"),
        (lambda: N.boot_counts(np.zeros((0, 3), np.int32), 2**62), "n asks for a table larger than the memory"),
        (
            lambda: N.expand_rep_rows(np.ones((4, 3)), np.array([0, 1, 4, -1], np.int32)),
            "idx holds 4 at row 2, outside 0..3.",
        ),
        (lambda: N.factorize_levels(np.array([1 + 2j, 3j])), "values has dtype complex128 where float64 is needed."),
        (lambda: N.taylor_cov(Y, psu=PSU32, n_psu=2, fpc=np.array([-0.5])), "fpc holds -0.500000 at 0"),
        (
            lambda: N.taylor_domain(
                "mean", W, y=Y, psu=PSU32, n_psu=2, ssu=PSU32, n_ssu=2, fpc2=np.array([0.1, np.nan])
            ),
            "fpc2 holds nan at 1",
        ),
        (lambda: N.median_taylor(np.where(Y == 3, np.nan, Y), W, 4, 1.96, 2.0), "y holds NaN at row 3."),
        (lambda: N.median_taylor(Y, np.where(Y == 2, np.nan, W), 4, 1.96, 2.0), "w holds NaN at row 2."),
        (lambda: N.weighted_quantile(np.where(Y == 5, np.nan, Y), W, 0.5, 0), "y holds NaN at row 5."),
        (lambda: N.weighted_quantile(Y, np.where(Y == 0, np.nan, W), 0.5, 0), "w holds NaN at row 0."),
        (lambda: N.taylor_domain("mean", W, y=Y[:-1]), "y has length 7, expected 8."),
        (
            lambda: N.taylor_domain("mean", W, y=Y, domain=np.zeros(N_ROWS, np.int32), n_domains=2**24),
            "n_domains asks for a table larger than the memory of this machine.",
        ),
    ],
)
def test_each_unsafe_input_has_its_own_message(call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        call()


@pytest.mark.parametrize(
    ("values", "codes"),
    [
        (np.array([0.5, 0.7, 1.2], np.float32), [0, 1, 2]),
        (np.array([3, 1, 3, 2], np.int8), [2, 0, 2, 1]),
        (np.array([2**40, 5, 2**40], np.int64), [1, 0, 1]),
        (np.array([True, False, True]), [1, 0, 1]),
    ],
)
def test_factorize_reads_each_type_as_it_stands(values, codes):
    got, k = N.factorize(values)
    assert got.tolist() == codes
    assert k == len(set(codes))
    got, k, levels = N.factorize_levels(values)
    assert got.tolist() == codes
    assert k == len(set(codes))
    assert levels.tolist() == sorted(set(np.asarray(values).tolist()))


def test_exact_conversions_give_the_same_numbers():
    # integer weights and values of a narrower type are read exactly
    want = N.taylor_domain("mean", W * 0 + 2, y=Y, domain=DOM32, n_domains=2, psu=PSU32, n_psu=2)
    got = N.taylor_domain(
        "mean",
        np.full(N_ROWS, 2, np.int16),
        y=Y.astype(np.float32),
        domain=DOM32,
        n_domains=2,
        psu=PSU32,
        n_psu=2,
    )
    assert np.array_equal(want.est, got.est)
    assert np.array_equal(want.cov, got.cov)
    # a strided view reads the same values as its copy
    wide = np.repeat(Y, 2)[::2]
    assert N.weighted_quantile(wide, W, 0.5, 4) == N.weighted_quantile(Y, W, 0.5, 4)


def test_thread_count_from_the_environment_is_clamped():
    code = (
        "import numpy as np; from orvan import _native as N; n = 200_000; "
        "r = N.taylor_domain('mean', np.ones(n), y=np.arange(n, dtype=float),"
        " psu=(np.arange(n) % 50).astype(np.int32), n_psu=50,"
        " want_z=True); print(r.est[0, 0])"
    )
    for value in (str(2**61), str(2**63 + 5), "99999999999999999999999"):
        env = {**os.environ, "ORVAN_NUM_THREADS": value}
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert float(out.stdout) == pytest.approx(99999.5, rel=1e-13)


# The code arguments read as int32 only: valid codes of another integer type
# are refused by name, never narrowed (or widened) in the binding.
INT32_ONLY = {
    "group_sum": ("codes",),
    "ttest_domain_df": ("psu", "stratum", "domain"),
    "ttest_domain_units": ("psu", "stratum", "domain"),
    "units_of_weight": ("unit", "domain"),
    "replicate_totals": ("domain", "category"),
    "glm_score_totals": ("group",),
    "taylor_domain mean by units": ("domain", "unit", "unit_stratum", "tested"),
    "taylor_domain share two passes": ("cat", "stratum", "psu"),
    "taylor_domain ratio with second stage": ("ssu",),
    "taylor_cov": ("stratum", "psu"),
    "median_taylor by units": ("unit", "unit_stratum"),
    "median_taylor two passes": ("stratum", "psu"),
    "design_df": ("stratum", "psu"),
    "select_group_order": ("codes",),
    "calib_crossprod": ("codes",),
    "calib_system": ("codes",),
    "calib_factors": ("codes",),
    "calib_weights": ("codes",),
    "scale_by_group": ("codes",),
    "normalize_columns": ("codes",),
    "rake_weights": ("codes",),
    "rake_columns": ("codes",),
    "expand_rep_rows": ("idx",),
    "boot_counts": ("draws",),
}


@pytest.mark.parametrize(
    ("case", "name", "dtype"),
    [(c, a, t) for c, names in INT32_ONLY.items() for a in names for t in ("int64", "int16", "uint32")],
)
def test_codes_of_another_integer_type_are_refused(case, name, dtype):
    fn, kwargs, _ = BASELINES[case]
    with pytest.raises(ValueError, match=rf"^{name} has dtype {dtype} where int32 is needed\.$"):
        fn(**{**kwargs, name: kwargs[name].astype(dtype)})
