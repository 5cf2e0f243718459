"""The distribution functions give SciPy's numbers to the bit, edge values
included, and each upper tail keeps its digits far out."""

import math
from itertools import product

import numpy as np
import pytest
from scipy import stats as sps

from orvan.engine import distributions as D

XS = [-np.inf, -40.0, -1.0, -0.0, 0.0, 1e-300, 0.5, 2.1, 41.7, 1e6, np.inf, np.nan]
SHAPES = [-1.0, 0.0, 0.5, 1.0, 4.0, 24.0, 380.5, 1e9, np.inf, np.nan]
QS = [-0.1, 0.0, 1e-300, 0.025, 0.5, 0.975, 0.9995, 1.0, 1.5, np.nan]

# (ours, SciPy's, points: each a tuple of arguments)
ONE_SHAPE = list(product(XS, SHAPES))
TWO_SHAPES = list(product(XS, SHAPES, SHAPES))
CASES = [
    ("chi2_cdf", D.chi2_cdf, sps.chi2.cdf, ONE_SHAPE),
    ("chi2_sf", D.chi2_sf, sps.chi2.sf, ONE_SHAPE),
    ("f_cdf", D.f_cdf, sps.f.cdf, TWO_SHAPES),
    ("f_sf", D.f_sf, sps.f.sf, TWO_SHAPES),
    ("t_cdf", D.t_cdf, sps.t.cdf, ONE_SHAPE),
    ("t_sf", D.t_sf, sps.t.sf, ONE_SHAPE),
    ("norm_cdf", D.normal.cdf, sps.norm.cdf, [(x,) for x in XS]),
    ("norm_sf", D.normal.sf, sps.norm.sf, [(x,) for x in XS]),
    ("norm_ppf", D.normal.ppf, sps.norm.ppf, [(q,) for q in QS]),
    ("norm_isf", D.normal.isf, sps.norm.isf, [(q,) for q in QS]),
]


@pytest.mark.parametrize(("name", "ours", "theirs", "points"), CASES, ids=[c[0] for c in CASES])
def test_each_function_is_scipys_to_the_bit(name, ours, theirs, points):
    got = [float(ours(*args)) for args in points]
    want = [float(theirs(*args)) for args in points]
    np.testing.assert_array_equal(got, want, err_msg=name)


# The t quantile's own road (df 1, 2 or >= 3; a tail from 1e-8 to 0.2) is
# within a few units in the last place of SciPy's; the rest is SciPy's.
T_QS = [0.5001, 0.6, 0.75, 0.8, 0.9, 0.95, 0.975, 0.99, 0.995, 0.9995, 1 - 1e-6, 1 - 1e-8]
T_DFS = [1.0, 2.0, 3.0, 4.0, 7.5, 12.0, 24.0, 39.04, 99.0, 149.0, 150.0, 151.0, 1000.0, 5000.0, 1e5, 1e7, 1e9]


def test_t_quantiles_within_a_few_ulps_of_scipys():
    worst = 0.0
    for q, df in product(T_QS, T_DFS):
        for p in (q, 1.0 - q):
            want = float(sps.t.ppf(p, df))
            got = D.t_ppf(p, df)
            worst = max(worst, abs(got - want) / np.spacing(abs(want)))
    assert worst <= 10


def test_t_quantiles_beyond_the_own_road_are_scipys_to_the_bit():
    points = list(product(QS, SHAPES)) + [(1e-9, 24.0), (0.975, 2.5), (0.975, 0.5), (1 - 1e-12, 30.0)]
    got = [D.t_ppf(*args) for args in points]
    want = [float(sps.t.ppf(*args)) for args in points]
    own = [
        i
        for i, (q, df) in enumerate(points)
        if math.isfinite(df) and (df in (1.0, 2.0) or df >= 3) and 1e-8 <= q <= 1 - 1e-8 and q != 0.5
    ]
    for i in own:
        assert got[i] == pytest.approx(want[i], rel=4e-15)
    np.testing.assert_array_equal(
        [g for i, g in enumerate(got) if i not in own], [w for i, w in enumerate(want) if i not in own]
    )


def test_a_first_confidence_limit_loads_no_scipy():
    import subprocess
    import sys

    code = (
        "import sys, polars as pl; from orvan import Design, Sample; "
        "s = Sample(pl.DataFrame({'y': [1.0, 2.0, 4.0], 'w': [1.0, 2.0, 1.0]}), Design(wgt='w')); "
        "s.estimation.mean('y'); print(sorted(m for m in sys.modules if m.startswith('scipy')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_normal_functions_take_arrays_as_scipy_does():
    x = np.array([[-3.0, 0.0], [1.5, np.nan]])
    np.testing.assert_array_equal(D.normal.cdf(x), sps.norm.cdf(x))
    np.testing.assert_array_equal(D.normal.isf(x / 10 + 0.5), sps.norm.isf(x / 10 + 0.5))


# Fault: p-values were 1 - CDF: a statistic far in the tail gave 0.0, and at
# p near 1e-12 only 5 digits were right.
@pytest.mark.parametrize(
    ("sf", "args", "scipy_sf"),
    [
        (D.f_sf, (1133.34, 1.0, 90.0), sps.f.sf),
        (D.f_sf, (90.0, 3.0, 1000.0), sps.f.sf),
        (D.chi2_sf, (240.0, 1.0), sps.chi2.sf),
        (D.chi2_sf, (290.0, 6.0), sps.chi2.sf),
        (D.t_sf, (50.0, 60.0), sps.t.sf),
        (D.t_sf, (16.0, 2000.0), sps.t.sf),
        (D.normal.sf, (14.9,), sps.norm.sf),
    ],
)
def test_upper_tails_near_1e_50_keep_their_digits(sf, args, scipy_sf):
    want = float(scipy_sf(*args))
    assert 1e-60 < want < 1e-40
    assert float(sf(*args)) == pytest.approx(want, rel=1e-13, abs=0)
