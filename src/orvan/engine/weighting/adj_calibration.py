"""Linear (chi-square distance) calibration of a weight vector to auxiliary totals.

The factor of row i is g_i = 1 + x_i . lambda / s_i, lambda solving
(X' diag(w/s) X) lambda = t_x - X'w for the whole sample or for each domain.
The cross-products and the factors are row loops of the native core; the
k x k systems are solved here.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np

from orvan import _native
from orvan.engine.estimation.taylor_request import code_array
from orvan.engine.label_codes import DomainCodes, key_codes


class TermColumns(NamedTuple):
    """One term of an auxiliary matrix given by its terms: row i's column is
    ``cols[codes[i] - lo]`` (``cols[0]`` without codes; codes int32, or int64 as
    an integer column holds them), none where that is -1, and its value
    ``values[i]`` (1 without values)."""

    codes: np.ndarray | None
    lo: int
    cols: np.ndarray
    values: np.ndarray | None


class AuxTerms:
    """An n x k auxiliary matrix given by its terms, each of which gives a row at
    most one nonzero column (a level of a ``Cat``, a numeric column, a cell of a
    ``Cross``); the columns of one term follow those of the term before. The
    native core reads the rows from the terms: no n x k matrix is formed, and the
    sums are those of the dense matrix, bit for bit."""

    def __init__(self, n: int, k: int, terms: list[TermColumns]) -> None:
        self.n, self.k, self.terms = n, k, terms

    @property
    def shape(self) -> tuple[int, int]:
        return (self.n, self.k)

    @property
    def ndim(self) -> int:
        return 2

    def arguments(self) -> tuple[list[Any], list[Any], np.ndarray, list[np.ndarray], list[Any], int]:
        """The terms as the native core takes them: codes of one width, 32 bits, or
        64 when a term's codes are 64-bit (the others then widened)."""
        coded = [t.codes for t in self.terms if t.codes is not None]
        wide = any(c.dtype == np.int64 for c in coded)
        codes = [
            None if t.codes is None else t.codes.astype(np.int64 if wide else np.int32, copy=False) for t in self.terms
        ]
        return (
            [None if wide else c for c in codes],
            [c if wide else None for c in codes],
            np.array([t.lo for t in self.terms], dtype=np.int64),
            [np.ascontiguousarray(t.cols, dtype=np.int32) for t in self.terms],
            [t.values for t in self.terms],
            self.k,
        )

    def dense(self) -> np.ndarray:
        """The n x k matrix itself (for a check; calibration never forms it)."""
        out = np.zeros((self.n, self.k), dtype=np.float64)
        rows = np.arange(self.n)
        for t in self.terms:
            col = t.cols[t.codes - t.lo] if t.codes is not None else np.full(self.n, t.cols[0])
            keep = col >= 0
            out[rows[keep], col[keep]] = 1.0 if t.values is None else t.values[keep]
        return out


def _ensure_2d(x: Any) -> np.ndarray:
    """``x`` as a float64 array; a one-dimensional array becomes one column."""
    arr = np.asarray(x, dtype=np.float64)
    return arr.reshape(-1, 1) if arr.ndim == 1 else arr


def _as_1d_float(x: Any) -> np.ndarray:
    """``x`` (a number, a sequence or an array) as a flat float64 array."""
    return np.asarray(x, dtype=np.float64).reshape(-1)


def _is_number(x: Any) -> bool:
    return isinstance(x, (int, float, np.integer, np.floating))


def _solve(xw: np.ndarray, a: np.ndarray, tx: np.ndarray) -> np.ndarray:
    """Lagrange multipliers from X'w, X' diag(w/s) X and the control totals."""
    if len(tx) != a.shape[0]:
        raise ValueError("x_control length must match the number of columns in X.")
    b = tx - xw
    lam: np.ndarray
    try:
        lam = np.linalg.solve(a, b)
    except np.linalg.LinAlgError:
        lam = np.linalg.pinv(a) @ b
    return lam


def _crossprod(
    w: np.ndarray,
    X: np.ndarray | AuxTerms,
    s: np.ndarray | None,
    codes: np.ndarray | None = None,
    n_groups: int = 1,
) -> tuple[np.ndarray, np.ndarray]:
    """X'w and X' diag(w/s) X per group; ``X`` is read in place (a frame's columns
    are column-major: no row-major copy of the auxiliary matrix is made), or from
    its terms."""
    w = np.ascontiguousarray(w, dtype=np.float64)
    s = None if s is None else np.ascontiguousarray(s, dtype=np.float64)
    if isinstance(X, AuxTerms):
        return _native.calib_terms_system(*X.arguments(), w, s, codes, n_groups)
    return _native.calib_system(_float_matrix(X), w, s, codes, n_groups)


def _weights(
    X: np.ndarray | AuxTerms,
    w: np.ndarray,
    s: np.ndarray | None,
    codes: np.ndarray | None,
    lambdas: np.ndarray,
    active: np.ndarray,
    additive: bool,
) -> tuple[np.ndarray, np.ndarray]:
    """The calibrated weights (factors with ``additive``) and the totals they reach per group."""
    if isinstance(X, AuxTerms):
        return _native.calib_terms_weights(*X.arguments(), w, s, codes, lambdas, active, additive)
    return _native.calib_weights(X, w, s, codes, lambdas, active, additive)


def _float_matrix(X: np.ndarray) -> np.ndarray:
    """``X`` as float64 without a copy when it is float64 already (any layout)."""
    return X if X.dtype == np.float64 else X.astype(np.float64)


def _core_matrix(*, w: np.ndarray, X: np.ndarray, s: np.ndarray, tx: np.ndarray) -> np.ndarray:
    """The k Lagrange multipliers of one group (pseudo-inverse when the system is singular)."""
    X = _ensure_2d(X)
    w = _as_1d_float(w)
    s = _as_1d_float(s)
    tx = _as_1d_float(tx)
    xw, a = _crossprod(w, X, s)
    if len(tx) != X.shape[1]:
        raise ValueError("x_control length must match the number of columns in X.")
    return _solve(xw[0], a[0], tx)


def _tx_of(control: Any) -> np.ndarray:
    if isinstance(control, Mapping):
        return np.array([float(v) for v in control.values()], dtype=np.float64)
    return _as_1d_float(control)


_TOTAL_RTOL = 1e-6


def _describe_misses(
    reached: np.ndarray, asked: np.ndarray, labels: list[Any] | None, domain: Any = None, in_domain: bool = False
) -> list[str]:
    """'x': asked 200, reached 160 for every column whose reached total misses its
    target by more than 1e-6 of max(1, |target|)."""
    miss = np.abs(reached - asked) > _TOTAL_RTOL * np.maximum(1.0, np.abs(asked))
    out = []
    for j in np.flatnonzero(miss).tolist():
        name = repr(labels[j]) if labels is not None and j < len(labels) else f"column {j}"
        where = f" in domain {domain!r}" if in_domain else ""
        out.append(f"{name}{where}: asked {asked[j]:.10g}, reached {reached[j]:.10g}")
    return out


def _scale_of(scale: Any, n: int) -> tuple[np.ndarray | None, float]:
    """(the scale of each row or None, one scale for all rows): one scale for every
    row (the usual case) is no column: the system is divided by it and the
    multipliers with it, s_i = 1 in the row passes. A scale that is not finite or
    not above 0 is refused: it would let one row absorb the whole adjustment."""
    s: np.ndarray | None
    if np.ndim(scale) == 0:
        c = float(scale)
        bad = 0 if (np.isfinite(c) and c > 0) else n
        s = None
    else:
        c = 1.0
        s = _as_1d_float(scale)
        if s.shape[0] != n:
            raise ValueError("scale must be scalar or length n.")
        bad = int(np.count_nonzero(~(np.isfinite(s) & (s > 0))))
    if bad:
        raise ValueError(
            f"scale must be positive and finite; {bad} of {n} entr{'y is' if bad == 1 else 'ies are'} not."
        )
    return s, c


def _domain_of(domain: Any, n: int) -> tuple[list[Any], np.ndarray]:
    """The sorted domain keys and each row's int32 code: from keys already grouped
    (:class:`DomainCodes`), or from n keys (a 2-D array: a tuple per row)."""
    if isinstance(domain, DomainCodes):
        if len(domain) != n:
            raise ValueError("domain must have length n.")
        keys, codes = domain.keys, domain.codes
    else:
        keys_arr = np.asarray(domain, dtype=object)
        if keys_arr.ndim == 0 or keys_arr.ndim > 2 or keys_arr.shape[0] != n:
            raise ValueError("domain must have length n.")
        keys, codes = key_codes(keys_arr)
    return keys, code_array(codes, len(keys), "domains")


def _domain_totals(control: Mapping[Any, Any], key: Any) -> np.ndarray | None:
    """The totals of one domain: a mapping's values in order, one number, or None
    (the domain keeps its weights)."""
    spec = control.get(key)
    if spec is None:
        return None
    if isinstance(spec, Mapping):
        return np.array([float(v) for v in spec.values()], dtype=np.float64)
    if _is_number(spec):
        return np.array([float(spec)], dtype=np.float64)
    raise TypeError(f"Invalid control type for domain {key}")


def _calibrate_detail(
    *,
    samp_weight: Any,
    aux_vars: Any,
    control: Any,
    domain: Any = None,
    scale: Any = 1.0,
    bounded: bool = False,
    additive: bool = False,
    labels: Any = None,
) -> tuple[np.ndarray, list[str]]:
    """The result of :func:`_calibrate` and the description of every control total
    the calibrated weights miss (an empty list when all are met). ``aux_vars`` is
    a matrix, or :class:`AuxTerms`; ``domain`` n keys, or :class:`DomainCodes`."""
    if bounded:
        raise NotImplementedError("bounded=True is not implemented in the core engine function.")
    w = _as_1d_float(samp_weight)
    X = aux_vars if isinstance(aux_vars, AuxTerms) else _ensure_2d(np.asarray(aux_vars, dtype=np.float64))
    if X.ndim != 2:
        raise ValueError("aux_vars must be one- or two-dimensional.")
    n, k = X.shape
    if w.shape[0] != n:
        raise ValueError("aux_vars must have the same number of rows as samp_weight.")
    s, c = _scale_of(scale, n)
    if not isinstance(X, AuxTerms):
        X = _float_matrix(X)
    label_list = list(labels) if labels is not None else None

    if domain is None:
        tx = _tx_of(control)
        xw, a = _crossprod(w, X, s)
        lam = _solve(xw[0], a[0] / c, tx) / c
        out, reached = _weights(X, w, s, None, lam.reshape(1, k), np.ones(1, dtype=np.uint8), additive)
        misses: list[str] = _describe_misses(reached[0], tx, label_list) if len(tx) == k else []
        return out, misses

    keys, codes = _domain_of(domain, n)
    if not isinstance(control, Mapping):
        raise TypeError("When domain is provided, 'control' must be a mapping keyed by domain.")
    n_groups = len(keys)
    xw, a = _crossprod(w, X, s, codes, n_groups)
    lambdas = np.zeros((n_groups, k), dtype=np.float64)
    active = np.zeros(n_groups, dtype=np.uint8)
    targets: dict[int, np.ndarray] = {}
    for j, key in enumerate(keys):
        totals = _domain_totals(control, key)
        if totals is None:
            continue
        lambdas[j] = _solve(xw[j], a[j] / c, totals) / c
        active[j] = 1
        targets[j] = totals
    out, reached = _weights(X, w, s, codes, lambdas, active, additive)
    misses = []
    for j, tx in targets.items():
        misses.extend(_describe_misses(reached[j], tx, label_list, keys[j], in_domain=True))
    return out, misses


def _calibrate(
    *,
    samp_weight: Any,
    aux_vars: Any,
    control: Any,
    domain: Any = None,
    scale: Any = 1.0,
    bounded: bool = False,
    additive: bool = False,
    labels: Any = None,
) -> np.ndarray:
    """Calibrated weights w_i g_i (or the factors g_i when ``additive``), in input row order.

    Without ``domain`` the control totals are k numbers (a mapping's values in its
    order, a sequence, or one number); with ``domain`` a mapping from domain key
    to such totals, a domain without an entry (or with none) keeping factor 1.

    After solving (directly, or through the pseudo-inverse for a singular system)
    the weighted totals reached are compared with the targets: a total missed by
    more than 1e-6 of max(1, |target|) raises ValueError. ``labels`` (one per
    column of ``aux_vars``) only name the columns in that message.
    """
    result, misses = _calibrate_detail(
        samp_weight=samp_weight,
        aux_vars=aux_vars,
        control=control,
        domain=domain,
        scale=scale,
        bounded=bounded,
        additive=additive,
        labels=labels,
    )
    if misses:
        raise ValueError(
            "Calibration cannot reach its control totals (linearly dependent auxiliary columns "
            "with disagreeing targets, or a domain without weight): " + "; ".join(misses) + "."
        )
    return result
