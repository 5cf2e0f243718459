"""Replicate coefficients: BRR with Fay's coefficient, delete-one jackknife, rescaled bootstrap."""

from __future__ import annotations

import numpy as np
import pytest

from orvan.engine.weighting.replication import (
    _boot_psus_replicates,
    _boot_replicates,
    _brr_nb_reps,
    _brr_replicates,
    _jkn_psus_replicates,
    _jkn_replicates,
)
from orvan.utils.hadamard import hadamard


def _paired(h: int) -> tuple[np.ndarray, np.ndarray]:
    stratum = np.repeat(np.arange(h), 4)
    psu = np.tile([0, 0, 1, 1], h) + 2 * stratum
    return psu, stratum


# ---------------------------------------------------------------------------
# BRR
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "h, n_reps, expected",
    [
        (4, None, 8),
        (4, 4, 8),
        (3, 10, 12),
        (3, 28, 28),
        (3, 30, 32),
        (3, 100, 128),
        (3, 0, 4),
        (3, None, 4),
        (8, None, 12),
        (27, None, 28),
        (28, None, 32),
        (30, None, 32),
        # Multiples of 4 above 28 have no Hadamard matrix: the next order that exists is used.
        (32, None, 64),
        (33, None, 64),
        (35, None, 64),
        (40, None, 64),
        (63, None, 64),
        (64, None, 128),
        (3, 36, 64),
    ],
)
def test_brr_nb_reps(h, n_reps, expected):
    psu, stratum = _paired(h)
    assert _brr_nb_reps(n_reps=n_reps, psu=psu, stratum=stratum) == expected


def test_brr_nb_reps_unstratified_and_unpaired():
    assert _brr_nb_reps(n_reps=None, psu=np.array([1, 2, 3, 4, 5, 6, 7, 7])) == 8
    with pytest.raises(AssertionError, match="BRR requires a paired design"):
        _brr_nb_reps(n_reps=8, psu=np.array([1, 2, 3, 4, 5, 6, 7]), stratum=np.array([1, 1, 2, 2, 3, 3, 3]))


@pytest.mark.parametrize("h", [3, 12, 19, 27, 33, 40])
def test_brr_matrix_is_balanced_for_every_order(h):
    """Every order the count reaches builds, and the design is fully balanced."""
    psu, stratum = _paired(h)
    r = _brr_nb_reps(n_reps=None, psu=psu, stratum=stratum)
    m = _brr_replicates(n_reps=r, n_strata=h, fay_coef=0.0)
    assert m.shape == (2 * h, r)
    np.testing.assert_allclose(m[0::2] + m[1::2], 2.0)
    first = m[0::2] == 0.0  # first PSU dropped
    assert np.all(first.sum(axis=1) == r // 2)  # each PSU is dropped in half the replicates
    signs = np.where(first, 1.0, -1.0)
    np.testing.assert_allclose(signs @ signs.T, r * np.eye(h))  # strata orthogonal


@pytest.mark.parametrize("order", [4, 8, 12, 16, 20, 24, 28, 32, 64])
def test_hadamard_first_column_is_all_plus(order):
    """The skipped first column must be the all-plus one, else the used columns are not balanced."""
    h = np.asarray(hadamard(order), dtype=float)
    assert np.all(h[:, 0] == 1.0)
    np.testing.assert_allclose(h[:, 1:].sum(axis=0), 0.0)


def test_brr_fay_entries():
    m = _brr_replicates(n_reps=8, n_strata=3, fay_coef=0.3)
    assert set(np.round(np.unique(m), 12)) == {0.3, 1.7}
    np.testing.assert_allclose(m[0::2] + m[1::2], 2.0)
    np.testing.assert_allclose(m[0::2, 0], 0.3)  # all-plus first row: first PSUs get rho
    np.testing.assert_allclose(m[1::2, 0], 1.7)
    assert set(np.unique(_brr_replicates(n_reps=4, n_strata=2, fay_coef=0))) == {0.0, 2.0}
    assert _brr_replicates(n_reps=4, n_strata=0, fay_coef=0).shape == (0, 4)


@pytest.mark.parametrize("rho", [1.0, -0.1, float("nan")])
def test_brr_fay_out_of_range(rho):
    with pytest.raises(ValueError, match=r"Fay coefficient must be in \[0, 1\)\."):
        _brr_replicates(n_reps=4, n_strata=2, fay_coef=rho)


def test_brr_order_without_matrix_is_refused():
    with pytest.raises(ValueError, match="n is not valid!"):
        _brr_replicates(n_reps=6, n_strata=2, fay_coef=0.0)


# ---------------------------------------------------------------------------
# Jackknife
# ---------------------------------------------------------------------------


def test_jk1_blocks():
    np.testing.assert_allclose(_jkn_psus_replicates(n_psus=2), [[0, 2], [2, 0]])
    b = _jkn_psus_replicates(n_psus=4)
    assert b[0, 1] == pytest.approx(4 / 3) and np.all(np.diag(b) == 0)
    for n in (0, 1):
        with pytest.raises(ValueError, match="JK requires at least 2 PSUs for variance calculation."):
            _jkn_psus_replicates(n_psus=n)


def test_jk_unstratified():
    m = _jkn_replicates(n_reps=3, psu=np.array([3, 1, 3, 2]), stratum=None)
    assert m.shape == (3, 3) and m[0, 1] == 1.5
    with pytest.raises(ValueError, match="For unstratified JK, n_reps must equal the number of PSUs"):
        _jkn_replicates(n_reps=4, psu=np.array([3, 1, 3, 2]), stratum=None)
    with pytest.raises(ValueError, match="JK requires at least 2 PSUs"):
        _jkn_replicates(n_reps=1, psu=np.array([1, 1]), stratum=None)


def test_jk_stratified_keeps_other_strata_at_full_weight():
    psu = np.array([1, 2, 5, 6, 7, 5])
    stratum = np.array(["B", "B", "A", "A", "A", "A"])
    m = _jkn_replicates(n_reps=5, psu=psu, stratum=stratum)
    expected = np.ones((5, 5))
    expected[:3, :3] = 1.5 * (1 - np.eye(3))  # stratum A first
    expected[3:, 3:] = 2.0 * (1 - np.eye(2))
    np.testing.assert_allclose(m, expected)


def test_jk_stratified_errors():
    with pytest.raises(ValueError) as exc:
        _jkn_replicates(n_reps=3, psu=np.array([1, 2, 3]), stratum=np.array(["A", "A", "C"]))
    assert str(exc.value) == "Jackknife requires at least 2 PSUs per stratum. Stratum 'C' has only 1."
    with pytest.raises(ValueError) as exc:
        _jkn_replicates(n_reps=5, psu=np.array([1, 2, 1, 2]), stratum=np.array([1, 1, 2, 2]))
    assert str(exc.value) == ("Total number of PSUs (4) does not match expected replicates (5). Check PSU definitions.")


# ---------------------------------------------------------------------------
# Bootstrap
# ---------------------------------------------------------------------------


def test_boot_one_set_rules():
    m = _boot_psus_replicates(n_psus=3, n_reps=50, rstate=1)
    assert m.shape == (3, 50)
    assert set(np.unique(m)) <= {0.0, 1.5, 3.0}
    np.testing.assert_allclose(m.sum(axis=0), 3.0)
    m = _boot_psus_replicates(n_psus=4, n_reps=30, size_gap=0, rstate=2)
    np.testing.assert_allclose(m.sum(axis=0), 4.0)
    m = _boot_psus_replicates(n_psus=5, n_reps=40, samp_rate=0.5, rstate=3)
    lam = np.sqrt(0.5)
    counts = (m - (1 - lam)) / (lam * 5 / 4)
    np.testing.assert_allclose(counts, np.round(counts), atol=1e-12)
    assert np.isclose(m.min(), 1 - lam)  # an undrawn PSU keeps 1 - lambda
    np.testing.assert_allclose(_boot_psus_replicates(n_psus=5, n_reps=10, samp_rate=1, rstate=3), 1.0)


def test_boot_counts_follow_the_generator_draws():
    rng = np.random.default_rng(7)
    draws = rng.choice(np.arange(4, dtype=np.int64), size=(6, 3), replace=True)
    expected = np.stack([np.bincount(row, minlength=4) for row in draws], axis=1) * 4 / 3
    np.testing.assert_allclose(_boot_psus_replicates(n_psus=4, n_reps=6, rstate=7), expected)


def test_boot_errors():
    with pytest.raises(ValueError, match=r"more PSUs than size_gap \(1\) in every stratum; one has 1\."):
        _boot_psus_replicates(n_psus=1, n_reps=3)
    with pytest.raises(ZeroDivisionError):
        _boot_psus_replicates(n_psus=1, n_reps=3, size_gap=0)
    with pytest.raises(ValueError):
        _boot_psus_replicates(n_psus=3, n_reps=3, samp_rate=2)


def test_boot_reproducibility():
    psu = np.array([1, 2, 3, 4, 5])
    a = _boot_replicates(n_reps=8, psu=psu, stratum=None, rstate=11)
    np.testing.assert_array_equal(a, _boot_replicates(n_reps=8, psu=psu, stratum=None, rstate=11))
    g = np.random.default_rng(5)
    b1 = _boot_replicates(n_reps=8, psu=psu, stratum=None, rstate=g)
    assert not np.array_equal(b1, _boot_replicates(n_reps=8, psu=psu, stratum=None, rstate=g))
    st = np.array([1, 1, 2, 2, 2])
    s1 = _boot_replicates(n_reps=8, psu=psu, stratum=st, rstate=g)
    np.testing.assert_array_equal(s1, _boot_replicates(n_reps=8, psu=psu, stratum=st, rstate=g))


def test_boot_stratified_blocks():
    psu = np.array([1, 2, 5, 6, 7, 7])
    stratum = np.array(["B", "B", "A", "A", "A", "A"])
    m = _boot_replicates(n_reps=4, psu=psu, stratum=stratum, rstate=0)
    assert m.shape == (5, 4)
    np.testing.assert_allclose(m[:3].sum(axis=0), 3.0)
    np.testing.assert_allclose(m[3:].sum(axis=0), 2.0)
    empty = _boot_replicates(n_reps=4, psu=np.array([]), stratum=np.array([]), rstate=0)
    assert empty.shape == (0, 4)
    with pytest.raises(ValueError, match="one has 1"):
        _boot_replicates(n_reps=4, psu=np.array([1, 2, 3]), stratum=np.array([1, 1, 2]), rstate=0)
