"""Hadamard matrices for balanced repeated replication.

``hadamard(n)`` serves every power of two (Sylvester construction, integer
entries) and the orders 12, 20, 24 and 28 (64-bit floats). Every matrix is
normalised: row 0 and column 0 hold only +1, so every other column sums to 0,
which is the balance BRR relies on. Other multiples of 4 (36, 40, 44, 48, ...)
are not served; ``next_hadamard_order(n)`` gives the smallest order at least
``n`` that is.
"""

from __future__ import annotations

import logging
import math

import numpy as np

from orvan.utils.lazy import lazy_module

# SciPy's linear algebra, loaded on first use (``scipy.linalg``)
scipy = lazy_module("scipy")

log = logging.getLogger(__name__)

_FIXED_ORDERS = (12, 20, 24, 28)


def _paley_first_kind(q: int) -> np.ndarray:
    """Paley construction of the first kind over the prime field GF(q), q = 3 (mod 4)."""
    squares = {(k * k) % q for k in range(1, q)}
    n = q + 1
    h = np.ones((n, n), dtype=np.float64)
    for i in range(1, n):
        for j in range(1, n):
            if i == j or ((j - i) % q) not in squares:
                h[i, j] = -1.0
    return h


def _normalise(h: np.ndarray) -> np.ndarray:
    """Flip signs of rows, then columns, so that row 0 and column 0 are all +1."""
    h = h * h[:, :1]
    return h * h[:1, :]


def _hadamard12() -> np.ndarray:
    return _paley_first_kind(11)


def _hadamard20() -> np.ndarray:
    return _paley_first_kind(19)


def _hadamard24() -> np.ndarray:
    h12 = _hadamard12()
    return np.block([[h12, h12], [h12, -h12]])


def _hadamard28() -> np.ndarray:
    # Paley construction of the second kind over GF(13), then normalised.
    q = 13
    squares = {(k * k) % q for k in range(1, q)}

    def chi(d: int) -> int:
        d %= q
        if d == 0:
            return 0
        return 1 if d in squares else -1

    m = q + 1
    c = np.zeros((m, m), dtype=np.float64)
    c[0, 1:] = 1.0
    c[1:, 0] = 1.0
    for a in range(1, m):
        for b in range(1, m):
            c[a, b] = chi(b - a)
    a_blk = np.array([[1.0, 1.0], [1.0, -1.0]])
    b_blk = np.array([[1.0, -1.0], [-1.0, -1.0]])
    h = np.kron(c, a_blk) + np.kron(np.eye(m), b_blk)
    return _normalise(h)


_CONSTRUCTIONS = {12: _hadamard12, 20: _hadamard20, 24: _hadamard24, 28: _hadamard28}


def _is_power_of_two(n: int) -> bool:
    return n >= 1 and (n & (n - 1)) == 0


def next_hadamard_order(n: int) -> int:
    """Smallest order ``>= n`` that ``hadamard`` serves (at least 1)."""
    n = max(int(n), 1)
    if n <= 2:
        return n
    if n <= 28:
        return -(-n // 4) * 4
    return 1 << (n - 1).bit_length()


def hadamard(n: int) -> np.ndarray:
    """Normalised Hadamard matrix of order ``n`` (H @ H.T == n * I).

    Orders: powers of two (integer entries, from SciPy) and 12, 20, 24, 28
    (float entries). Other orders raise ValueError; see ``next_hadamard_order``.
    """
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"Hadamard order must be an integer; got {type(n).__name__}")
    n = int(n)
    if n <= 0:
        raise ValueError(f"Hadamard order must be positive; got {n}")
    k = int(math.log(n, 2))
    if math.pow(2, k) == n or _is_power_of_two(n):
        return np.asarray(scipy.linalg.hadamard(n))
    if n % 4 == 0:
        build = _CONSTRUCTIONS.get(n)
        if build is None:
            raise ValueError(
                f"No Hadamard matrix of order {n} is available: orders served are "
                f"powers of two and 12, 20, 24, 28; the next order served is "
                f"{next_hadamard_order(n)}."
            )
        return np.asarray(build())
    raise ValueError("n is not valid!")
