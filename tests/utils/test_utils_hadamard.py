import numpy as np
import pytest

from orvan.utils.hadamard import hadamard, next_hadamard_order

SERVED = [1, 2, 4, 8, 12, 16, 20, 24, 28, 32, 64, 128]


@pytest.mark.parametrize("n", SERVED)
def test_orthogonal_and_normalised(n):
    h = hadamard(n)
    assert h.shape == (n, n)
    assert set(np.unique(h).tolist()) <= {-1, 1}
    eye = n * np.eye(n)
    assert np.array_equal(h @ h.T, eye) and np.array_equal(h.T @ h, eye)
    assert (h[0] == 1).all() and (h[:, 0] == 1).all()
    if n > 1:
        assert (h[:, 1:].sum(axis=0) == 0).all()  # balance used by BRR


@pytest.mark.parametrize(
    "n, kind", [(1, "i"), (2, "i"), (8, "i"), (64, "i"), (12, "f"), (20, "f"), (24, "f"), (28, "f")]
)
def test_dtypes(n, kind):
    assert hadamard(n).dtype.kind == kind


def test_small_orders_and_fixed_rows():
    assert hadamard(1).tolist() == [[1]]
    assert hadamard(2).tolist() == [[1, 1], [1, -1]]
    assert hadamard(4).tolist() == [[1, 1, 1, 1], [1, -1, 1, -1], [1, 1, -1, -1], [1, -1, -1, 1]]
    h12 = hadamard(12)
    assert np.where(h12[1] == -1)[0].tolist() == [1, 3, 7, 8, 9, 11]
    assert np.where(h12[11] == -1)[0].tolist() == [2, 6, 7, 8, 10, 11]
    h20 = hadamard(20)
    assert np.where(h20[1] == -1)[0].tolist() == [1, 3, 4, 9, 11, 13, 14, 15, 16, 19]
    assert np.array_equal(hadamard(24), np.block([[h12, h12], [h12, -h12]]))


def test_fresh_objects():
    a, b = hadamard(12), hadamard(12)
    assert a is not b
    a[0, 0] = 99
    assert hadamard(12)[0, 0] == 1


@pytest.mark.parametrize("n", [36, 40, 44, 48, 52, 100])
def test_unserved_multiples_of_four(n):
    with pytest.raises(ValueError, match=f"order {n} is available.*next order served is {next_hadamard_order(n)}"):
        hadamard(n)


@pytest.mark.parametrize("n", [3, 5, 6, 10])
def test_invalid_orders(n):
    with pytest.raises(ValueError, match="^n is not valid!$"):
        hadamard(n)


def test_bad_arguments():
    with pytest.raises(ValueError):
        hadamard(0)
    with pytest.raises(ValueError):
        hadamard(-4)
    with pytest.raises(TypeError):
        hadamard(4.0)


@pytest.mark.parametrize(
    "n, order",
    [
        (1, 1),
        (2, 2),
        (3, 4),
        (5, 8),
        (9, 12),
        (13, 16),
        (17, 20),
        (21, 24),
        (25, 28),
        (28, 28),
        (29, 32),
        (33, 64),
        (36, 64),
        (44, 64),
        (64, 64),
        (65, 128),
    ],
)
def test_next_hadamard_order(n, order):
    assert next_hadamard_order(n) == order
    assert hadamard(order).shape == (order, order)
