"""The bindings check lengths and codes before a kernel reads a row.

The C++ engines take bare pointers; the lengths and codes that reach them are
checked in the bindings, so bad input gets a clear ValueError, never a read
past an array. (The engines themselves are covered by native/tests.)
"""

import numpy as np
import pytest

from orvan import _native as N

ONES = np.ones(3)
X = np.ones((3, 2))

CASES = [
    # replicate totals
    (lambda: N.replicate_totals([ONES, np.ones(2)]), "weight column 1 has length 2, expected 3."),
    (lambda: N.replicate_totals([ONES], y=np.ones(2)), "y has length 2, expected 3."),
    (lambda: N.replicate_totals([ONES], x=np.ones(4)), "x has length 4, expected 3."),
    (
        lambda: N.replicate_totals([ONES], domain=np.array([0, 1, 2], dtype=np.int32), n_domains=2),
        "domain holds 2 at row 2, outside 0..1.",
    ),
    (
        lambda: N.replicate_totals([ONES], category=np.array([0, -1, 0], dtype=np.int32), n_categories=2),
        "category holds -1 at row 1, outside 0..1.",
    ),
    (
        lambda: N.replicate_totals([ONES], domain=np.array([0, 1, 0]), n_domains=2),
        "domain has dtype int64 where int32 is needed.",
    ),
    (lambda: N.replicate_totals([ONES], n_domains=2), "n_domains must be 1 without domain codes."),
    (lambda: N.replicate_totals([]), "at least one weight column is required."),
    # weighting
    (
        lambda: N.rake_weights(ONES, np.array([[0, 1, 2]], np.int32), np.array([2]), np.ones(2), 1e-6, 10),
        "margin code 2 at row 2 is outside 0..1.",
    ),
    (
        lambda: N.rake_weights(ONES, np.array([[0, 1, 1]], np.uint8), np.array([2]), np.ones(2), 1e-6, 10),
        "codes has dtype uint8 where int32 is needed.",
    ),
    (
        lambda: N.rake_weights(ONES, np.array([[0, 1, 1]], np.int32), np.array([2]), np.ones(3), 1e-6, 10),
        "targets has length 3, expected 2.",
    ),
    (
        lambda: N.rake_weights(ONES, np.array([[0, 1]], np.int32), np.array([2]), np.ones(2), 1e-6, 10),
        "codes has 2 columns, expected 3.",
    ),
    (lambda: N.calib_crossprod(X, np.ones(2)), "w has length 2, expected 3."),
    (
        lambda: N.calib_crossprod(X, ONES, codes=np.array([0, 3, 0], np.int32), n_groups=2),
        "codes holds 3 at row 1, outside 0..1.",
    ),
    (
        lambda: N.calib_factors(X, codes=np.array([0, 1], np.int32), lambdas=np.ones((2, 2))),
        "codes has length 2, expected 3.",
    ),
    (
        lambda: N.calib_factors(X, lambdas=np.ones((2, 3))),
        "lambdas must have one column per column of x.",
    ),
    (
        lambda: N.expand_rep_rows(np.ones((2, 3)), np.array([0, 2, 1], np.int32)),
        "idx holds 2 at row 1, outside 0..1.",
    ),
    (lambda: N.boot_counts(np.array([[0, 4]], np.int32), 4), "draws holds 4 at row 1, outside 0..3."),
    # selection
    (lambda: N.select_group_order(np.array([0, 2], np.int32), 2), "codes holds 2 at row 1, outside 0..1."),
    (lambda: N.select_group_order(np.array([0, 1]), 2), "codes has dtype int64 where int32 is needed."),
    (
        lambda: N.select_brewer_weights(ONES, np.ones(2, dtype=np.uint8), 2, 0.0, 1),
        "avail has length 2, expected 3.",
    ),
    *[
        (
            lambda v=v: N.select_brewer_weights(np.array([0.5, v, 0.5]), np.ones(3, dtype=np.uint8), 2, 0.0, 1),
            f"pi holds {shown} at row 1; inclusion probabilities lie in [0, 1].",
        )
        for v, shown in [(np.nan, "nan"), (-0.25, "-0.25"), (1.5, "1.5"), (np.inf, "inf")]
    ],
    (
        lambda: N.select_brewer_weights(np.full(3, 0.5), np.ones(3, dtype=np.uint8), 2, 2.5, 2),
        "a is 2.5; the inclusion probabilities of the units drawn sum to 0..m.",
    ),
    (
        lambda: N.select_systematic_hits(np.array([1.0, np.nan]), 1, 0.5, 1.0),
        "mos must hold finite non-negative values.",
    ),
]


@pytest.mark.parametrize(("call", "message"), CASES, ids=[m for _, m in CASES])
def test_bad_lengths_and_codes_raise_before_any_row_is_read(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


def test_kernels_leave_their_inputs_untouched():
    rng = np.random.default_rng(3)
    w = rng.uniform(1, 2, 50)
    y = rng.normal(size=50)
    dom = rng.integers(0, 3, 50)
    dom32 = dom.astype(np.int32)
    keep = (w.copy(), y.copy(), dom.copy(), dom32.copy())
    N.replicate_totals([w, w * 2], y=y, domain=dom32, n_domains=3)
    N.group_sum(y, dom32, 3, weights=w)
    N.rake_weights(w, dom32[None, :], np.array([3]), np.array([10.0, 20.0, 30.0]), 1e-8, 20)
    for before, after in zip(keep, (w, y, dom, dom32)):
        np.testing.assert_array_equal(before, after)
