"""The distribution functions give SciPy's numbers to the bit, edge values
included, and each upper tail keeps its digits far out."""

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
    ("t_ppf", D.t_ppf, sps.t.ppf, list(product(QS, SHAPES))),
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
