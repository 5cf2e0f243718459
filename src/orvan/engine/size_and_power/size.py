"""Closed-form sample sizes and their adjustments.

Sizes for one proportion (Wald, Fleiss, Wilson), one mean (precision- and
test-based), two means and two proportions (Wald), each as a family of a
dispatcher, a scalar variant and a per-domain variant; and the finite
population, design-effect and nonresponse adjustments for one group and for
two-group pairs. Every size is rounded up with the integer ceiling, once per
step and of the exact value: sizes, design effects, response rates, population
sizes and allocation ratios are read as the decimals they are written as, so
that a design effect of 1.1 on 100 units asks for 110 units, not the 111 that
the binary product 110.00000000000001 would give.

The design effect enters the variance that must reach the margin: with a
finite population of N units the size is deff*n0 / (1 + (deff*n0 - 1)/N),
which never passes N.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from fractions import Fraction
from typing import Any, TypeGuard, cast

import numpy as np

from orvan.core.enumerations import MeanVarMode, PropVarMode
from orvan.core.types import Array, Category, DomainScalarMap, FloatArray, Number
from orvan.engine.distributions import normal as norm

_EPS: float = 1e-12


# ---------------------------------------------------------------------------
# Shared helpers
# ---------------------------------------------------------------------------


def _fmt_keyset(keys: set[Any]) -> str:
    return str(keys) if keys else "{}"


def _ceil_exact(rule: Callable[..., Any], *values: Any) -> float:
    """The integer ceiling of ``rule(*values)`` as a float, computed exactly.

    Each value is taken as the shortest decimal that reads back as the same
    float (1.1 is 11/10), and the rule runs on those fractions, so the ceiling
    sees the exact value and not its binary rounding. A value that is not
    finite goes through the rule as a float: an infinite result then raises
    OverflowError and a NaN ValueError, the integer ceiling's own errors.
    """
    floats = [float(v) for v in values]
    if all(math.isfinite(v) for v in floats):
        return float(math.ceil(rule(*(Fraction(repr(v)) for v in floats))))
    return float(math.ceil(rule(*floats)))


def _mapping_at(x: Any, k: Any) -> Any:
    return x[k] if isinstance(x, Mapping) else x


def _domain_keys(s: Any, adjustments: Mapping[str, Any], size_name: str) -> list[Any] | None:
    """The domains of an adjustment: None when no argument is a mapping.

    The keys are the size argument's, in its order, when it is a mapping, else
    those of the first adjustment that is one; every other mapping must carry
    the same key set.
    """
    maps = [(name, a) for name, a in adjustments.items() if isinstance(a, Mapping)]
    if isinstance(s, Mapping):
        ref_name, ref = size_name, s
    elif maps:
        (ref_name, ref), maps = maps[0], maps[1:]
    else:
        return None
    ref_keys = set(ref.keys())
    for name, a in maps:
        a_keys = set(a.keys())
        if a_keys != ref_keys:
            raise ValueError(
                f"Domain key mismatch: missing in {name}={_fmt_keyset(ref_keys - a_keys)}"
                f", missing in {ref_name}={_fmt_keyset(a_keys - ref_keys)}"
            )
    return list(ref.keys())


def _domain_apply(
    s: Any,
    rule: Callable[..., float],
    *,
    size_name: str,
    **adjustments: Any,
) -> Number | DomainScalarMap:
    """Apply ``rule(size, *adjustments)`` to single values or to every domain."""
    keys = _domain_keys(s, adjustments, size_name)
    if keys is None:
        return rule(s, *adjustments.values())
    return {k: rule(_mapping_at(s, k), *(_mapping_at(a, k) for a in adjustments.values())) for k in keys}


def _nonresponse_rule(strict: bool, message: str) -> Callable[[Any, Any], float]:
    """Size over response rate, rounded up; an invalid rate leaves the size (or raises with ``strict``)."""

    def _adj(nv: Any, rv: Any) -> float:
        n_ = float(nv)
        r = float(rv)
        if math.isfinite(r) and r > 0.0 and r <= 1.0:
            return _ceil_exact(lambda a, b: a / b, n_, r)
        if strict:
            raise ValueError(f"Invalid response rate: {rv} {message}")
        return float(math.ceil(n_))

    return _adj


def _deff_rule(n_val: Any, d_val: Any) -> float:
    """Size times design effect, rounded up; a design effect that is not above 0 leaves the size."""
    n_ = float(n_val)
    d = float(d_val)
    if not d > 0.0:
        return float(math.ceil(n_))
    return _ceil_exact(lambda a, b: a * b, d, n_)


def _fpc_rule(n0_val: Any, N_val: Any) -> float:
    """Size for sampling without replacement from N units: N*n0 / (N + n0 - 1), rounded up."""
    return _design_rule(n0_val, 1.0, N_val)


def _design_rule(n0_val: Any, d_val: Any, N_val: Any) -> float:
    """Size under a design effect and a finite population, rounded up.

    The design effect multiplies the variance that must reach the margin, so
    it scales the base size before the finite population correction:
    m = deff*n0, then N*m / (N + m - 1). That is never more than N (N >= 1).
    No population size (None, 0 or below) leaves m; a design effect that is
    not above 0 leaves n0.
    """
    n0_ = float(n0_val)
    d = float(d_val)
    N = 0.0 if N_val is None else float(N_val)
    if not d > 0.0:
        d = 1.0
    if N <= 0.0 or (N + d * n0_) - 1.0 <= 0.0:
        return _ceil_exact(lambda a, b: a * b, d, n0_)

    def _kish(dv: Any, nv: Any, Nv: Any) -> Any:
        m = dv * nv
        return (Nv * m) / ((Nv + m) - 1)

    return _ceil_exact(_kish, d, n0_, N)


def _apply_nonresponse(
    *, n: Number | DomainScalarMap, resp_rate: Number | DomainScalarMap, strict: bool = False
) -> Number | DomainScalarMap:
    """Size over the response rate, rounded up, for one group or every domain."""
    rule = _nonresponse_rule(strict, "(must be in (0,1]).")
    return _domain_apply(n, rule, size_name="n", resp_rate=resp_rate)


def _apply_deff(*, n: Number | DomainScalarMap, deff: Number | DomainScalarMap) -> Number | DomainScalarMap:
    """Size times the design effect, rounded up, for one group or every domain (no finite population)."""
    return _domain_apply(n, _deff_rule, size_name="n", deff=deff)


def _apply_fpc_srswor(
    *, n0: Number | DomainScalarMap, pop_size: Number | DomainScalarMap | None
) -> Number | DomainScalarMap:
    """Size for simple random sampling without replacement, rounded up, for one group or every domain."""
    return _domain_apply(n0, _fpc_rule, size_name="n0", pop_size=pop_size)


def _apply_design(
    *,
    n0: Number | DomainScalarMap,
    deff: Number | DomainScalarMap,
    pop_size: Number | DomainScalarMap | None,
) -> Number | DomainScalarMap:
    """Size under a design effect and a finite population, for one group or every domain.

    deff*n0 / (1 + (deff*n0 - 1)/N), rounded up: the size whose variance under
    the design reaches the margin of the base size ``n0``. A population size of
    None or 0 leaves deff*n0.
    """
    return _domain_apply(n0, _design_rule, size_name="n0", deff=deff, pop_size=pop_size)


def _as_float(x: Any) -> float:
    return float(x)


def _as_f64(a: Any) -> FloatArray:
    return np.asarray(a, dtype=np.float64)


def _as_like(x: Any, ref: Array) -> FloatArray:
    if _is_number(x):
        return np.full(ref.shape, float(x), dtype=np.float64)
    arr = np.asarray(x, dtype=np.float64)
    if arr.shape == ref.shape:
        return arr
    return np.broadcast_to(arr, ref.shape).astype(np.float64, copy=False)


def _zcrit(alpha: float, two_sides: bool) -> float:
    if not (0.0 < alpha < 1.0):
        raise ValueError("alpha must be in (0,1)")
    prob = 1 - alpha / 2.0 if two_sides else 1 - alpha
    return float(norm.ppf(prob))


def _zcrit_from_type(alpha: Number | Array, ttype: str) -> float | FloatArray:
    two_sides = ttype == "two-sided"
    if _is_number(alpha):
        return _zcrit(float(alpha), two_sides)
    a = _as_f64(alpha)
    z = norm.ppf(1 - a / 2.0) if two_sides else norm.ppf(1 - a)
    return cast(FloatArray, np.asarray(z, dtype=np.float64))


def _ensure_same_keys(*maps: Any) -> set[Any]:
    sets = [set(m.keys()) for m in maps if m is not None]
    if not sets:
        return set()
    first = sets[0]
    for s in sets[1:]:
        if s != first:
            raise KeyError("All provided maps must share identical keys")
    return first


def _is_number(x: Any) -> TypeGuard[Number]:
    return isinstance(x, (int, float))


def _is_array(x: Any) -> bool:
    return isinstance(x, np.ndarray)


def _is_map(x: Any) -> TypeGuard[dict[Any, Any]]:
    return isinstance(x, dict)


def _at(x: Any, k: Any) -> Any:
    return x[k] if _is_map(x) else x


# ---------------------------------------------------------------------------
# One proportion
# ---------------------------------------------------------------------------


def _wald_sample_size_prop(
    *, target: Number | DomainScalarMap, half_ci: Number | DomainScalarMap, alpha: Number | DomainScalarMap = 0.05
) -> Number | DomainScalarMap:
    if _is_number(target) and _is_number(half_ci) and _is_number(alpha):
        return _wald_sample_size_prop_scalar(target=target, half_ci=half_ci, alpha=alpha)
    if _is_map(target) and _is_map(half_ci) and _is_map(alpha):
        return _wald_sample_size_prop_map(target=target, half_ci=half_ci, alpha=alpha)
    raise TypeError(f"Unsupported type for target: {type(target)}")


def _wald_sample_size_prop_scalar(*, target: Number, half_ci: Number, alpha: Number) -> float:
    p = _as_float(target)
    d = max(_EPS, _as_float(half_ci))
    z = _zcrit(_as_float(alpha), True)
    n = ((z * z) * p * (1 - p)) / (d * d)
    return float(math.ceil(n))


def _prop_map(scalar: Any, target: Any, half_ci: Any, alpha: Any) -> dict[Category, float]:
    keys = _ensure_same_keys(target, half_ci)
    out: dict[Category, float] = {}
    for k in keys:
        out[k] = scalar(target=target[k], half_ci=half_ci[k], alpha=_at(alpha, k))
    return out


def _wald_sample_size_prop_map(
    *, target: DomainScalarMap, half_ci: DomainScalarMap, alpha: Number | DomainScalarMap
) -> dict[Category, float]:
    return _prop_map(_wald_sample_size_prop_scalar, target, half_ci, alpha)


def _fleiss_factor_scalar(*, p: float, d: float) -> float:
    if (0 <= p < d) or (1 - d < p <= 1):
        return 8 * d * (1 - 2 * d)
    if d <= p < 0.3:
        return 4 * (p + d) * (1 - p - d)
    if 0.7 < p <= 1 - d:
        return 4 * (p - d) * (1 - p + d)
    if 0.3 <= p <= 0.7:
        return 1.0
    raise ValueError("Invalid (p, d) for Fleiss factor.")


def _fleiss_sample_size_prop(
    *, target: Number | DomainScalarMap, half_ci: Number | DomainScalarMap, alpha: Number | DomainScalarMap = 0.05
) -> Number | DomainScalarMap:
    if _is_number(target) and _is_number(half_ci) and _is_number(alpha):
        return _fleiss_sample_size_prop_scalar(target=target, half_ci=half_ci, alpha=alpha)
    if _is_map(target) and _is_map(half_ci) and _is_map(alpha):
        return _fleiss_sample_size_prop_map(target=target, half_ci=half_ci, alpha=alpha)
    raise ValueError("Invalid input type for Fleiss prop.")


def _fleiss_sample_size_prop_scalar(*, target: Number, half_ci: Number, alpha: Number) -> float:
    p = _as_float(target)
    d = max(_EPS, _as_float(half_ci))
    z = _zcrit(_as_float(alpha), True)
    f = _fleiss_factor_scalar(p=p, d=d)
    n = (((f * (z * z)) / ((4 * d) * d) + 1 / d) - (2 * z) * z) + (z + 2) / f
    return float(math.ceil(n))


def _fleiss_sample_size_prop_map(
    *, target: DomainScalarMap, half_ci: DomainScalarMap, alpha: Number | DomainScalarMap
) -> dict[Category, float]:
    return _prop_map(_fleiss_sample_size_prop_scalar, target, half_ci, alpha)


def _wilson_sample_size_prop(
    *, target: Number | DomainScalarMap, half_ci: Number | DomainScalarMap, alpha: Number | DomainScalarMap = 0.05
) -> Number | DomainScalarMap:
    if _is_number(target) and _is_number(half_ci) and _is_number(alpha):
        return _wilson_sample_size_prop_scalar(target=target, half_ci=half_ci, alpha=alpha)
    if _is_map(target) and _is_map(half_ci) and _is_map(alpha):
        return _wilson_sample_size_prop_map(target=target, half_ci=half_ci, alpha=alpha)
    raise TypeError(f"Unsupported type for target: {type(target)}")


def _wilson_sample_size_prop_scalar(target: Number, half_ci: Number, alpha: Number) -> float:
    p = _as_float(target)
    d = max(_EPS, _as_float(half_ci))
    if not (0 < d < 0.5):
        raise ValueError("Wilson requires 0 < half_ci < 0.5 for a proportion.")
    z = _zcrit(_as_float(alpha), True)
    pq = p * (1 - p)
    num = -((2 * d) * d - pq) - math.sqrt(((d * d) * (1 - 2 * p) ** 2) + pq * pq)
    denom = (2 * (z * z)) * ((d * d) - 0.25)
    u = num / denom
    if u <= 0 or not math.isfinite(u):
        u = _EPS
    n = 1 / u
    return float(math.ceil(n))


def _wilson_sample_size_prop_map(
    *, target: DomainScalarMap, half_ci: DomainScalarMap, alpha: Number | DomainScalarMap
) -> dict[Category, float]:
    return _prop_map(_wilson_sample_size_prop_scalar, target, half_ci, alpha)


# ---------------------------------------------------------------------------
# One mean
# ---------------------------------------------------------------------------


def _wald_sample_size_mean(
    *, half_ci: Number | DomainScalarMap, sigma: Number | DomainScalarMap, alpha: Number | DomainScalarMap = 0.05
) -> Number | DomainScalarMap:
    if _is_number(half_ci) and _is_number(sigma) and _is_number(alpha):
        return _wald_sample_size_mean_scalar(half_ci=half_ci, sigma=sigma, alpha=alpha)
    if _is_map(half_ci) and _is_map(sigma) and _is_map(alpha):
        return _wald_sample_size_mean_map(half_ci=half_ci, sigma=sigma, alpha=alpha)
    raise ValueError("Invalid input types")


def _wald_sample_size_mean_scalar(*, half_ci: Number, sigma: Number, alpha: Number) -> float:
    d = max(_EPS, _as_float(half_ci))
    s2 = max(_EPS, _as_float(sigma)) ** 2
    z = _zcrit(_as_float(alpha), True)
    z2 = z * z
    n = (z2 * s2) / (d * d)
    return float(math.ceil(n))


def _wald_sample_size_mean_map(
    *, half_ci: DomainScalarMap, sigma: DomainScalarMap, alpha: Number | DomainScalarMap
) -> dict[Category, float]:
    keys = _ensure_same_keys(half_ci, sigma)
    out: dict[Category, float] = {}
    for k in keys:
        out[k] = _wald_sample_size_mean_scalar(half_ci=half_ci[k], sigma=sigma[k], alpha=_at(alpha, k))
    return out


def _wald_sample_size_one_mean(
    *,
    two_sides: bool,
    epsilon: Number | DomainScalarMap,
    delta: Number | DomainScalarMap,
    sigma: Number | DomainScalarMap,
    alpha: Number | DomainScalarMap,
    power: Number | DomainScalarMap,
) -> Number | DomainScalarMap:
    if (
        _is_number(two_sides)
        and _is_number(epsilon)
        and _is_number(delta)
        and _is_number(sigma)
        and _is_number(alpha)
        and _is_number(power)
    ):
        return _wald_sample_size_one_mean_scalar(
            two_sides=two_sides, epsilon=epsilon, delta=delta, sigma=sigma, alpha=alpha, power=power
        )
    if _is_map(epsilon) and _is_map(delta) and _is_map(sigma) and _is_map(alpha) and _is_map(power):
        return _wald_sample_size_one_mean_map(
            two_sides=two_sides, epsilon=epsilon, delta=delta, sigma=sigma, alpha=alpha, power=power
        )
    raise ValueError("Invalid input types")


def _wald_sample_size_one_mean_scalar(
    *, two_sides: bool, epsilon: Number, delta: Number, sigma: Number, alpha: Number, power: Number
) -> float:
    d0 = _as_float(delta)
    s = max(_EPS, _as_float(sigma))
    a = _as_float(alpha)
    b = _as_float(power)
    z_a, z_b = _zcrit_pair(two_sides=two_sides, alpha=a, power=b, delta=d0)
    # The distance enters squared. A margin equal to the difference needs an
    # infinite size, refused as in the two-group forms.
    denom = abs(_margin_denominator(two_sides=two_sides, epsilon=_as_float(epsilon), delta=d0))
    if not denom > _EPS:
        raise OverflowError("no finite sample size: the margin delta equals the difference |epsilon|")
    n = (((z_a + z_b) * s) / denom) ** 2
    return float(math.ceil(n))


def _wald_sample_size_one_mean_map(
    *,
    two_sides: bool,
    epsilon: DomainScalarMap,
    delta: DomainScalarMap,
    sigma: DomainScalarMap,
    alpha: Number | DomainScalarMap,
    power: Number | DomainScalarMap,
) -> dict[Category, float]:
    keys = _ensure_same_keys(
        epsilon,
        delta,
        sigma,
        alpha if _is_map(alpha) else None,
        power if _is_map(power) else None,
    )
    out: dict[Category, float] = {}
    for k in keys:
        out[k] = _wald_sample_size_one_mean_scalar(
            two_sides=two_sides,
            epsilon=epsilon[k],
            delta=delta[k],
            sigma=sigma[k],
            alpha=_at(alpha, k),
            power=_at(power, k),
        )
    return out


# ---------------------------------------------------------------------------
# Two-group pairs: adjustments
# ---------------------------------------------------------------------------


def _pair_to_pair(x: Any) -> tuple[float, float]:
    if isinstance(x, tuple):
        if len(x) != 2:
            raise ValueError(f"Expected a 2-tuple, got length {len(x)}.")
        return (float(x[0]), float(x[1]))
    xf = float(x)
    return (xf, xf)


def _pair_domain_apply(
    s: Any,
    pair_fn: Callable[..., tuple[float, float]],
    *,
    size_name: str,
    **adjustments: Any,
) -> tuple[Number, Number] | dict[Category, tuple[Number, Number]]:
    """Apply ``pair_fn(size pair, *adjustment pairs)`` to one pair or to every domain.

    Adjustment values are made pairs before any size is read; sizes given by
    domain must be pairs.
    """
    keys = _domain_keys(s, adjustments, size_name)
    if keys is None:
        sp = _pair_to_pair(s)
        return pair_fn(sp, *(_pair_to_pair(a) for a in adjustments.values()))
    adj_maps: list[dict[Any, tuple[float, float]]] = []
    for a in adjustments.values():
        if isinstance(a, Mapping):
            adj_maps.append({k: _pair_to_pair(a[k]) for k in keys})
        else:
            ap = _pair_to_pair(a)
            adj_maps.append({k: ap for k in keys})
    if isinstance(s, Mapping):
        size_map = s
    else:
        sp = _pair_to_pair(s)
        size_map = {k: sp for k in keys}
    for k, v in size_map.items():
        if not isinstance(v, tuple) or len(v) != 2:
            raise TypeError(f"{size_name}[{k!r}] must be a 2-tuple, got {type(v)} with value {v!r}")
    return {k: pair_fn(size_map[k], *(m[k] for m in adj_maps)) for k in keys}


def _pairwise(scalar_fn: Callable[..., float]) -> Callable[..., tuple[float, float]]:
    """A function of pairs applying ``scalar_fn`` to their first, then their second members."""

    def _pair(left: Any, *rights: Any) -> tuple[float, float]:
        first = scalar_fn(left[0], *(r[0] for r in rights))
        return (first, scalar_fn(left[1], *(r[1] for r in rights)))

    return _pair


def _apply_nonresponse_pair(
    *,
    n: tuple[Number, Number] | Mapping[Category, tuple[Number, Number]],
    resp_rate: Number | tuple[Number, Number] | Mapping[Category, Number | tuple[Number, Number]],
    strict: bool = False,
) -> tuple[Number, Number] | dict[Category, tuple[Number, Number]]:
    """Each group's size over its response rate, rounded up, for one pair or every domain."""
    rule = _nonresponse_rule(strict, "(must be finite and in (0, 1]).")
    return _pair_domain_apply(n, _pairwise(rule), size_name="n", resp_rate=resp_rate)


def _apply_deff_pair(
    *,
    n: tuple[Number, Number] | Mapping[Category, tuple[Number, Number]],
    deff: Number | tuple[Number, Number] | Mapping[Category, Number | tuple[Number, Number]],
) -> tuple[Number, Number] | dict[Category, tuple[Number, Number]]:
    """Each group's size times its design effect, rounded up (no finite population)."""
    return _pair_domain_apply(n, _pairwise(_deff_rule), size_name="n", deff=deff)


def _apply_fpc_srswor_pair(
    *,
    n0: tuple[Number, Number] | Mapping[Category, tuple[Number, Number]],
    pop_size: Number | tuple[Number, Number] | Mapping[Category, Number | tuple[Number, Number]],
) -> tuple[Number, Number] | dict[Category, tuple[Number, Number]]:
    """Each group's size for sampling without replacement from its population, rounded up."""
    return _pair_domain_apply(n0, _pairwise(_fpc_rule), size_name="n0", pop_size=pop_size)


def _apply_design_pair(
    *,
    n0: tuple[Number, Number] | Mapping[Category, tuple[Number, Number]],
    deff: Number | tuple[Number, Number] | Mapping[Category, Number | tuple[Number, Number]],
    pop_size: Number | tuple[Number, Number] | Mapping[Category, Number | tuple[Number, Number]],
) -> tuple[Number, Number] | dict[Category, tuple[Number, Number]]:
    """Each group's size under its design effect and finite population (see `_apply_design`)."""
    return _pair_domain_apply(n0, _pairwise(_design_rule), size_name="n0", deff=deff, pop_size=pop_size)


# ---------------------------------------------------------------------------
# Two groups: sizes
# ---------------------------------------------------------------------------


def _zcrit_pair(*, two_sides: bool, alpha: float, power: float, delta: float) -> tuple[float, float]:
    if two_sides and delta == 0.0:
        z_a = _zcrit(alpha, True)
        z_b = norm.ppf(power)
    elif two_sides:
        z_a = _zcrit(alpha, False)
        z_b = norm.ppf((1.0 + power) / 2.0)
    else:
        z_a = _zcrit(alpha, False)
        z_b = norm.ppf(power)
    return z_a, float(z_b)


def _margin_denominator(*, two_sides: bool, epsilon: float, delta: float) -> float:
    """The distance between the expected difference and the hypothesis the test rejects.

    ``epsilon`` is the expected difference (group 2 minus group 1, or the mean
    minus its reference value) and ``delta`` the margin. A test of equality
    (``delta`` 0) and a two-sided equivalence test (|epsilon| < delta) read the
    difference's magnitude: delta - |epsilon|, squared by the sizes.

    A one-sided test with a margin keeps the sign of the difference: it
    rejects epsilon <= -delta in favour of epsilon > -delta. A positive
    ``delta`` is a non-inferiority margin (group 2 is no worse than group 1 by
    more than ``delta``, larger values being better); a negative one asks for
    superiority by at least -delta. The distance is epsilon + delta; an
    expected difference below -delta lies inside the hypothesis to reject, and
    no size reaches the power (ValueError).
    """
    if two_sides or delta == 0.0:
        return delta - abs(epsilon)
    gap = epsilon + delta
    if gap < -_EPS:
        raise ValueError(
            f"No sample size reaches the power: the expected difference ({epsilon:.12g}) is below -delta "
            f"({-delta:.12g}), inside the hypothesis the one-sided test must reject"
        )
    return gap


def _wald_n2_from_varfactor(*, var_factor: float, denom: float, z_a: float, z_b: float) -> int:
    if abs(denom) > _EPS:
        n2 = var_factor * ((z_a + z_b) / denom) ** 2
    else:
        n2 = math.inf
    return math.ceil(n2)


def _prob_clip(p: float) -> float:
    return min(max(p, _EPS), 1.0 - _EPS)


def _choose_kappa(user_kappa: Number | None, default_kappa: float) -> float:
    if user_kappa is None:
        return max(_EPS, default_kappa)
    return max(_EPS, float(user_kappa))


def _wald_two_group_sizes(
    *,
    v1: float,
    v2: float,
    kappa: float,
    denom: float,
    two_sides: bool,
    alpha: float,
    power: float,
    delta: float,
) -> tuple[int, int]:
    z_a, z_b = _zcrit_pair(two_sides=two_sides, alpha=alpha, power=power, delta=delta)
    var_factor = v1 / kappa + v2
    n2 = _wald_n2_from_varfactor(var_factor=var_factor, denom=denom, z_a=z_a, z_b=z_b)
    n1 = int(_ceil_exact(lambda k, n: k * n, kappa, n2))
    return (n1, n2)


def _mean_var_mode_of(flag: Any) -> MeanVarMode:
    """The variance mode selected by an ``equal_var`` value (a flag or a mode)."""
    if isinstance(flag, str):
        for member in MeanVarMode:
            if flag == member:
                return member
        raise ValueError(f"Invalid var_mode: {flag}")
    return MeanVarMode.EQUAL_VAR if flag else MeanVarMode.UNEQUAL_VAR


def _wald_sample_size_two_means(
    *,
    two_sides: bool,
    epsilon: Number | DomainScalarMap,
    delta: Number | DomainScalarMap,
    sigma_1: Number | DomainScalarMap,
    sigma_2: Number | DomainScalarMap | None,
    equal_var: bool | DomainScalarMap,
    alloc_ratio: Number | DomainScalarMap | None,
    alpha: Number | DomainScalarMap,
    power: Number | DomainScalarMap,
) -> tuple[int, int] | dict[Category, tuple[int, int]]:
    if (
        _is_number(two_sides)
        and _is_number(epsilon)
        and _is_number(delta)
        and _is_number(sigma_1)
        and (sigma_2 is None or _is_number(sigma_2))
        and (alloc_ratio is None or _is_number(alloc_ratio))
        and _is_number(alpha)
        and _is_number(power)
    ):
        if _is_map(equal_var):
            raise ValueError("Invalid input types")
        return _wald_sample_size_two_means_scalar(
            two_sides=two_sides,
            epsilon=epsilon,
            delta=delta,
            sigma_1=sigma_1,
            sigma_2=sigma_2,
            kappa=alloc_ratio,
            alpha=alpha,
            power=power,
            var_mode=_mean_var_mode_of(equal_var),
        )
    if _is_map(epsilon) and _is_map(alpha) and _is_map(power):
        common: dict[str, Any] = dict(
            two_sides=two_sides,
            epsilon=epsilon,
            delta=delta,
            sigma_1=sigma_1,
            sigma_2=sigma_2,
            kappa=alloc_ratio,
            alpha=alpha,
            power=power,
        )
        if not _is_map(equal_var):
            return _wald_sample_size_two_means_map(**common, var_mode=_mean_var_mode_of(equal_var))
        # One variance mode per domain: every domain runs with its own mode.
        keys = _ensure_same_keys(epsilon, delta, sigma_1, alloc_ratio, sigma_2 if _is_map(sigma_2) else None, equal_var)
        modes = {k: _mean_var_mode_of(equal_var[k]) for k in keys}
        out: dict[Category, tuple[int, int]] = {}
        for mode in MeanVarMode:
            sub = [k for k in keys if modes[k] == mode]
            if not sub:
                continue

            def _cut(x: Any) -> Any:
                return {k: x[k] for k in sub} if _is_map(x) else x  # noqa: B023 (called at once)

            out.update(
                _wald_sample_size_two_means_map(**{name: _cut(val) for name, val in common.items()}, var_mode=mode)
            )
        return out
    raise ValueError("Invalid input types")


def _var_mode_error(var_mode: Any) -> ValueError:
    return ValueError(f"Invalid var_mode: {var_mode}")


def _wald_sample_size_two_means_scalar(
    *,
    two_sides: bool,
    epsilon: Number,
    delta: Number,
    sigma_1: Number,
    sigma_2: Number | None = None,
    kappa: Number | None = None,
    alpha: Number,
    power: Number,
    var_mode: MeanVarMode = MeanVarMode.EQUAL_VAR,
) -> tuple[int, int]:
    d0 = float(delta)
    s1 = max(_EPS, float(sigma_1))
    s2 = max(_EPS, s1 if sigma_2 is None else float(sigma_2))
    a = float(alpha)
    b = float(power)
    denom = _margin_denominator(two_sides=two_sides, epsilon=float(epsilon), delta=d0)
    if var_mode == MeanVarMode.EQUAL_VAR:
        v1 = v2 = s1 * s1
        k = _choose_kappa(kappa, 1.0)
    elif var_mode == MeanVarMode.UNEQUAL_VAR:
        v1 = s1 * s1
        v2 = s2 * s2
        k_opt = s1 / s2
        k = _choose_kappa(kappa, k_opt)
    else:
        raise _var_mode_error(var_mode)
    return _wald_two_group_sizes(v1=v1, v2=v2, kappa=k, denom=denom, two_sides=two_sides, alpha=a, power=b, delta=d0)


def _wald_sample_size_two_means_map(
    *,
    two_sides: bool,
    epsilon: DomainScalarMap,
    delta: DomainScalarMap,
    sigma_1: DomainScalarMap,
    sigma_2: DomainScalarMap | None,
    kappa: Number | dict[Category, Number | None] | None,
    alpha: Number | DomainScalarMap,
    power: Number | DomainScalarMap,
    var_mode: MeanVarMode = MeanVarMode.EQUAL_VAR,
) -> dict[Category, tuple[int, int]]:
    # An allocation ratio or a second sigma may be one value for every domain.
    keys = _ensure_same_keys(epsilon, delta, sigma_1, kappa if _is_map(kappa) else None, sigma_2)
    out: dict[Category, tuple[int, int]] = {}
    for k in keys:
        a = _at(alpha, k)
        b = _at(power, k)
        s2 = sigma_2[k] if _is_map(sigma_2) else None
        out[k] = _wald_sample_size_two_means_scalar(
            two_sides=two_sides,
            epsilon=epsilon[k],
            delta=delta[k],
            sigma_1=sigma_1[k],
            sigma_2=s2,
            kappa=_at(kappa, k),
            alpha=a,
            power=b,
            var_mode=var_mode,
        )
    return out


def _wald_sample_size_two_props(
    *,
    two_sides: bool,
    epsilon: Number | DomainScalarMap,
    prop_1: Number | DomainScalarMap,
    prop_2: Number | DomainScalarMap,
    delta: Number | DomainScalarMap,
    kappa: Number | DomainScalarMap | None,
    alpha: Number | DomainScalarMap,
    power: Number | DomainScalarMap,
    var_mode: PropVarMode = PropVarMode.ALT_PROPS,
) -> tuple[int, int] | dict[Category, tuple[int, int]]:
    if (
        _is_number(two_sides)
        and _is_number(epsilon)
        and _is_number(delta)
        and _is_number(prop_1)
        and _is_number(prop_2)
        and (kappa is None or _is_number(kappa))
        and _is_number(alpha)
        and _is_number(power)
    ):
        return _wald_sample_size_two_props_scalar(
            two_sides=two_sides,
            epsilon=epsilon,
            p1=prop_1,
            p2=prop_2,
            delta=delta,
            alpha=alpha,
            power=power,
            kappa=kappa,
            var_mode=var_mode,
        )
    if (
        _is_map(epsilon)
        and _is_map(delta)
        and _is_map(prop_1)
        and _is_map(prop_2)
        and _is_map(kappa)
        and _is_map(alpha)
        and _is_map(power)
    ):
        return _wald_sample_size_two_props_map(
            two_sides=two_sides,
            epsilon=epsilon,
            p1=prop_1,
            p2=prop_2,
            delta=delta,
            kappa=kappa,
            alpha=alpha,
            power=power,
            var_mode=var_mode,
        )
    raise ValueError("Invalid input types")


def _wald_sample_size_two_props_scalar(
    *,
    two_sides: bool,
    epsilon: Number,
    p1: Number,
    p2: Number,
    delta: Number,
    alpha: Number,
    power: Number,
    kappa: Number | None = None,
    var_mode: PropVarMode = PropVarMode.ALT_PROPS,
) -> tuple[int, int]:
    d0 = float(delta)
    pa = _prob_clip(float(p1))
    pb = _prob_clip(float(p2))
    a = float(alpha)
    b = float(power)
    denom = _margin_denominator(two_sides=two_sides, epsilon=float(epsilon), delta=d0)
    if var_mode == PropVarMode.POOLED_PROP:
        k = _choose_kappa(kappa, 1.0)
        ppool = (k * pa + pb) / (1.0 + k)
        v1 = v2 = ppool * (1 - ppool)
    elif var_mode == PropVarMode.ALT_PROPS:
        v1 = pa * (1 - pa)
        v2 = pb * (1 - pb)
        k_opt = math.sqrt(v1 / v2) if v2 > 0 else 1.0
        k = _choose_kappa(kappa, k_opt)
    elif var_mode == PropVarMode.MAX_VAR:
        v1 = v2 = 0.25
        k = _choose_kappa(kappa, 1.0)
    else:
        raise _var_mode_error(var_mode)
    return _wald_two_group_sizes(v1=v1, v2=v2, kappa=k, denom=denom, two_sides=two_sides, alpha=a, power=b, delta=d0)


def _wald_sample_size_two_props_map(
    *,
    two_sides: bool,
    epsilon: DomainScalarMap,
    p1: DomainScalarMap,
    p2: DomainScalarMap,
    delta: DomainScalarMap,
    kappa: dict[Category, Number | None],
    alpha: Number | DomainScalarMap,
    power: Number | DomainScalarMap,
    var_mode: PropVarMode = PropVarMode.ALT_PROPS,
) -> dict[Category, tuple[int, int]]:
    keys = _ensure_same_keys(
        epsilon,
        p1,
        p2,
        delta,
        kappa,
        alpha if _is_map(alpha) else None,
        power if _is_map(power) else None,
    )
    out: dict[Category, tuple[int, int]] = {}
    for k in keys:
        out[k] = _wald_sample_size_two_props_scalar(
            two_sides=two_sides,
            epsilon=epsilon[k],
            p1=p1[k],
            p2=p2[k],
            delta=delta[k],
            kappa=kappa[k],
            alpha=_at(alpha, k),
            power=_at(power, k),
            var_mode=var_mode,
        )
    return out
