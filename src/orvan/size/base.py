from __future__ import annotations

import copy
import logging
import math
import numbers
import re
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Self

import msgspec
import numpy as np

from orvan.core.enumerations import OnePropSizeMethod, PopParam, PropVarMode, TwoPropsSizeMethod
from orvan.core.types import DomainScalarMap, Number
from orvan.engine.size_and_power.size import (
    _apply_design,
    _apply_design_pair,
    _apply_fpc_srswor,
    _apply_fpc_srswor_pair,
    _apply_nonresponse,
    _apply_nonresponse_pair,
    _fleiss_sample_size_prop,
    _wald_sample_size_mean,
    _wald_sample_size_prop,
    _wald_sample_size_two_props,
)
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.ui.safe_text import data_text, escaped
from orvan.utils.arguments import answers_r_names
from orvan.utils.helpers import _get_keys_from_maps
from orvan.utils.warn import warn_user

log = logging.getLogger(__name__)

_CHUNK_RE = re.compile(r"(\d+)")


# ---------------------------------------------------------------------------
# Console settings
# ---------------------------------------------------------------------------


def _ui_module() -> Any:
    return _shims.ui_module()


def _resolve_width_for(obj: Any, default: int = 88) -> int:
    return _shims.resolve_width_for(obj, default, keyword="owner", find_ui=_ui_module)


def _panel_settings_for(
    obj: Any,
    *,
    title_hint: str = "Sample Size",
    border_fallback: str = "cyan",
    feature_key: str = "sampsize.results",
) -> tuple[bool, str, str]:
    return _shims.panel_settings_for(
        obj,
        title_hint=title_hint,
        border_fallback=border_fallback,
        feature_key=feature_key,
        find_ui=_ui_module,
    )


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


class SampSizeConfigs(msgspec.Struct):
    """Settings of a `SampSize` calculator, as checked and spread by stratum.

    Parameters
    ----------
    stratified : bool, default False
        Whether sizes are computed per stratum.
    pop_size : number, dict or None, default None
        Population size (by stratum when stratified); None or 0 applies no
        finite population correction.
    deff : number or dict, default 1.0
        Design effect: the design's variance over that of simple random
        sampling. It multiplies the size before the finite population
        correction.
    resp_rate : number or dict, default 1.0
        Expected response rate in (0, 1]; the size is divided by it.
    alloc_unit : number or dict, default 1
        Allocation unit; only 1 is supported.
    """

    stratified: bool = False
    pop_size: Number | DomainScalarMap | None = None
    deff: Number | DomainScalarMap = 1.0
    resp_rate: Number | DomainScalarMap = 1.0
    alloc_unit: Number | DomainScalarMap = 1


class TargetProp(msgspec.Struct, frozen=True, tag="prop"):
    """Target of a one-proportion size request.

    Parameters
    ----------
    p : number
        Expected proportion, in [0, 1].
    moe : number
        Margin of error (half-width of the confidence interval), > 0.
    alpha : number, default 0.05
        Significance level; the interval has level 1 - alpha.
    """

    p: Number
    moe: Number
    alpha: Number = 0.05


class TargetMean(msgspec.Struct, frozen=True, tag="mean"):
    """Target of a one-mean size request.

    Parameters
    ----------
    sigma : number
        Expected population standard deviation, > 0.
    moe : number
        Margin of error (half-width of the confidence interval), > 0.
    alpha : number, default 0.05
        Significance level; the interval has level 1 - alpha.
    """

    sigma: Number
    moe: Number
    alpha: Number = 0.05


class TargetTwoProps(msgspec.Struct, frozen=True, tag="two_prop"):
    """Target of a size request comparing two proportions.

    Parameters
    ----------
    p1, p2 : number
        Expected proportions of the two groups, in [0, 1].
    alloc_ratio : number, default 1.0
        Size of the first group over the size of the second (n1 / n2).
    alpha : number, default 0.05
        Significance level of the test.
    power : number, default 0.8
        Wanted power of the test, in (0, 1).
    """

    p1: Number
    p2: Number
    alloc_ratio: Number = 1.0
    alpha: Number = 0.05
    power: Number = 0.8


class TargetTwoMeans(msgspec.Struct, frozen=True, tag="two_mean"):
    """Target of a size request comparing two means.

    Parameters
    ----------
    mu1, mu2 : number
        Expected means of the two groups.
    alloc_ratio : number, default 1.0
        Size of the first group over the size of the second (n1 / n2).
    alpha : number, default 0.05
        Significance level of the test.
    power : number, default 0.8
        Wanted power of the test, in (0, 1).
    """

    mu1: Number
    mu2: Number
    alloc_ratio: Number = 1.0
    alpha: Number = 0.05
    power: Number = 0.8


Target = TargetProp | TargetMean | TargetTwoProps | TargetTwoMeans


class Size(msgspec.Struct, frozen=True, tag="size"):
    """Sample sizes of one request (one stratum), step by step.

    Parameters
    ----------
    stratum : str or None, default None
        The stratum (None when the calculator is not stratified).
    n0 : number or pair of numbers
        Size under simple random sampling with replacement; a pair (one per
        group) for two-group comparisons.
    n1_fpc : number, pair or None
        ``n0`` after the finite population correction, the size under simple
        random sampling without replacement (``n0`` when no population size
        is set).
    n2_deff : number, pair or None
        The size under the design: the design effect multiplies the variance,
        so ``n0`` times the design effect is corrected for the finite
        population, deff*n0 / (1 + (deff*n0 - 1)/N).
    n : number or pair of numbers
        The final size: ``n2_deff`` divided by the response rate, rounded up,
        and never more than the population size.
    """

    stratum: str | None = None
    n0: Number | tuple[Number, Number] = 0
    n1_fpc: Number | tuple[Number, Number] | None = None
    n2_deff: Number | tuple[Number, Number] | None = None
    n: Number | tuple[Number, Number] = 0


# ---------------------------------------------------------------------------
# Calculator
# ---------------------------------------------------------------------------

_SIZE_COLS = ("n0", "n1_fpc", "n2_deff", "n")
_TEXT_COLS = ("stratum", "group")
_OVERALL_LABELS = ("", "overall", "all", "national")


def _is_spreadable(v: Any) -> bool:
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)


def _is_scalar(v: Any) -> bool:
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


def _as_python_number(v: Any) -> Any:
    """A NumPy number scalar as the Python number of the same value; anything else unchanged."""
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, np.floating):
        return float(v)
    return v


def _check_n_strata(n_strata: Any) -> None:
    """``n_strata`` of a stratified calculator whose settings are all numbers: a whole number > 0."""
    if isinstance(n_strata, (bool, np.bool_)) or not isinstance(n_strata, (int, np.integer)):
        if n_strata is None:
            raise ValueError(
                "n_strata must be a positive integer when stratified=True and all other parameters are scalar"
            )
        raise TypeError(f"n_strata must be a positive integer; got {type(n_strata).__name__} {n_strata!r}")
    if n_strata <= 0:
        raise ValueError(
            "n_strata must be a positive integer when stratified=True and all other parameters are scalar; "
            f"got {n_strata!r}"
        )


def _is_seq(v: Any) -> bool:
    return isinstance(v, Iterable) and not isinstance(v, (str, bytes))


def _row_label(obj: Any) -> str:
    # Only a missing value counts as unset: a stratum keyed 0 or "" keeps its key.
    label = getattr(obj, "stratum", None)
    if label is None:
        label = getattr(obj, "domain", None)
    if label is None:
        label = "overall"
    return str(label)


def _group_length(objs: list[Any]) -> int | None:
    """The number of groups of a comparison's sizes (tuples), None for plain sizes;
    the lengths must agree within and across strata."""
    group_len: int | None = None
    for o in objs:
        lengths = {c: (len(tuple(getattr(o, c))) if _is_seq(getattr(o, c)) else None) for c in _SIZE_COLS}
        seq_lens = [v for v in lengths.values() if v is not None]
        if seq_lens:
            l0 = seq_lens[0]
            if any(v != l0 for v in seq_lens[1:]):
                raise ValueError(f"Inconsistent tuple lengths within a Size: {lengths}")
            if group_len is None:
                group_len = l0
            elif group_len != l0:
                raise ValueError(f"Inconsistent tuple lengths across strata: expected {group_len}, got {l0}")
    return group_len


def _size_rows(
    objs: list[Any], include_stratum: bool, group_len: int | None, group_labels: list[str] | None
) -> tuple[list[dict[str, Any]], list[str]]:
    """The rows of ``to_polars`` (one per stratum, and group) and its columns."""
    rows: list[dict[str, Any]] = []
    if group_len is None:
        for o in objs:
            row: dict[str, Any] = {}
            if include_stratum:
                row["stratum"] = _row_label(o)
            for c in _SIZE_COLS:
                row[c] = float(getattr(o, c))
            rows.append(row)
        return rows, (["stratum"] if include_stratum else []) + list(_SIZE_COLS)
    labels = list(group_labels) if group_labels else [f"g{i + 1}" for i in range(group_len)]
    if len(labels) != group_len:
        raise ValueError(f"group_labels length {len(labels)} != {group_len}")
    for o in objs:
        fields = {c: tuple(getattr(o, c)) for c in _SIZE_COLS}
        label = _row_label(o) if include_stratum else None
        for i in range(group_len):
            row = {}
            if include_stratum:
                row["stratum"] = label
            row["group"] = labels[i]
            for c in _SIZE_COLS:
                row[c] = float(fields[c][i])
            rows.append(row)
    return rows, (["stratum"] if include_stratum else []) + ["group"] + list(_SIZE_COLS)


def _label_prefix(e: Any) -> Any:
    """A label without its digits: the first key of the natural order."""
    return e.str.replace_all(r"\d+", "")


def _label_number(e: Any) -> Any:
    """The first number of a label (0 without one): the second key of the natural order."""
    import polars as pl

    return e.str.extract(r"(\d+)", 1).cast(pl.Int64, strict=False).fill_null(0)


def _sort_by_stratum(df: Any, desc: bool, natural: bool, overall_first: bool) -> Any:
    import polars as pl

    if not natural:
        return df.sort("stratum", descending=desc, maintain_order=True)
    low = pl.col("stratum").cast(pl.String).str.to_lowercase()
    ov = low.is_in(list(_OVERALL_LABELS)).cast(pl.Int8)
    if overall_first:
        ov = (pl.lit(1, dtype=pl.Int8) - ov).cast(pl.Int8)
    return (
        df.with_columns(_overall=ov, _prefix=_label_prefix(low), _num=_label_number(low))
        .sort(["_overall", "_prefix", "_num"], descending=desc, maintain_order=True)
        .drop(["_overall", "_prefix", "_num"])
    )


def _sort_by_group(df: Any, desc: bool, natural: bool) -> Any:
    import polars as pl

    if not natural:
        return df.sort("group", descending=desc, maintain_order=True)
    low = pl.col("group").str.to_lowercase()
    return (
        df.with_columns(_gpre=_label_prefix(low), _gnum=_label_number(low))
        .sort(["_gpre", "_gnum"], descending=desc, maintain_order=True)
        .drop(["_gpre", "_gnum"])
    )


def _sorted_sizes(
    df: Any, order_by: str | None, ascending: bool, natural: bool, overall_first: bool, include_stratum: bool
) -> Any:
    """The frame of ``to_polars`` in the order asked for."""
    import polars as pl

    if order_by is None:
        order_by = "stratum" if include_stratum else ("group" if "group" in df.columns else "n")
    desc = not ascending
    if order_by == "stratum" and include_stratum and "stratum" in df.columns:
        df = _sort_by_stratum(df, desc, natural, overall_first)
    elif order_by == "group" and "group" in df.columns:
        df = _sort_by_group(df, desc, natural)
    elif order_by in _SIZE_COLS:
        df = df.sort(order_by, descending=desc, maintain_order=True)

    if include_stratum and "group" in df.columns and order_by in ("stratum", "group"):
        slow = pl.col("stratum").cast(pl.String).str.to_lowercase()
        glow = pl.col("group").str.to_lowercase()
        tmp = ["_spre", "_snum", "_gpre2", "_gnum2"]
        df = (
            df.with_columns(
                _spre=_label_prefix(slow),
                _snum=_label_number(slow),
                _gpre2=_label_prefix(glow),
                _gnum2=_label_number(glow),
            )
            .sort(tmp, maintain_order=True)
            .drop(tmp)
        )
    return df


def _is_real(v: Any) -> bool:
    return isinstance(v, numbers.Real)


def _where(stratum: Any) -> str:
    return "" if stratum is _NO_STRATUM else f" for stratum {stratum!r}"


_NO_STRATUM = object()


def _entries(value: Any) -> list[tuple[Any, Any]]:
    """(stratum, value) pairs of a setting or input: one pair for a single value."""
    if isinstance(value, dict):
        return list(value.items())
    return [(_NO_STRATUM, value)]


# Rules of the request inputs: the accepted range as text, and its test on a float.
_INPUT_RULES: dict[str, tuple[str, Callable[[float], bool]]] = {
    "p": ("in [0, 1]", lambda x: 0.0 <= x <= 1.0),
    "p1": ("in [0, 1]", lambda x: 0.0 <= x <= 1.0),
    "p2": ("in [0, 1]", lambda x: 0.0 <= x <= 1.0),
    "moe": ("a finite number > 0", lambda x: 0.0 < x < math.inf),
    "sigma": ("a finite number > 0", lambda x: 0.0 < x < math.inf),
    "alloc_ratio": ("a finite number > 0", lambda x: 0.0 < x < math.inf),
    "power": ("in (0, 1)", lambda x: 0.0 < x < 1.0),
    "alpha": ("in (0,1)", lambda x: 0.0 < x < 1.0),
    "delta": ("a finite number", math.isfinite),
}


# The margin of error of a proportion is on the scale of the proportion.
_PROP_MOE_RULE: dict[str, tuple[str, Callable[[float], bool]]] = {
    "moe": ("in (0, 1) for a proportion", lambda x: 0.0 < x < 1.0),
}


def _check_request(
    inputs: dict[str, Any],
    stratified: bool,
    rules: Mapping[str, tuple[str, Callable[[float], bool]]] | None = None,
) -> None:
    """Refuse request inputs that no size formula can use, before any formula runs.

    Each input is one number or, on a stratified calculator, a dictionary of
    numbers by stratum. A value outside its range (NaN and infinities included)
    raises ValueError naming the input, the stratum, the range and the value;
    a value that is not a number (a boolean included) raises TypeError naming
    the input. ``rules`` replaces the ranges of some inputs.
    """
    for name, value in inputs.items():
        rule = (rules or {}).get(name) or _INPUT_RULES.get(name)
        if rule is None:
            continue
        text, ok = rule
        if not isinstance(value, dict) and (stratified or not _is_real(value)):
            # On a stratified calculator every number has been spread over the
            # strata: what is left (a boolean, None, a text) is not an input.
            raise TypeError(
                f"{name} must be a number or a dictionary of numbers by stratum; got {type(value).__name__} {value!r}"
            )
        for stratum, v in _entries(value):
            if isinstance(v, (bool, np.bool_)) or not _is_real(v):
                raise TypeError(f"{name}{_where(stratum)} must be a number; got {type(v).__name__} {v!r}")
            if not ok(float(v)):
                raise ValueError(f"{name}{_where(stratum)} must be {text}; got {v!r}")


def _check_margin_reachable(p1: Any, p2: Any, delta: Any, two_sides: bool) -> None:
    """Refuse a test that no finite size brings to its power.

    A margin equal to the expected difference needs an infinite size. A
    one-sided test with a margin rejects p2 - p1 <= -delta: an expected
    difference at or below -delta lies in the hypothesis it rejects. A
    two-sided test with a margin (equivalence) rejects |p2 - p1| >= delta:
    an expected difference outside the margin lies in that hypothesis too.
    """
    if isinstance(p1, dict):
        pairs = [(k, p1[k], p2[k], delta[k] if isinstance(delta, dict) else delta) for k in p1]
    else:
        pairs = [(_NO_STRATUM, p1, p2, delta)]
    for stratum, a, b, d in pairs:
        signed = float(b) - float(a)
        if not two_sides and float(d) != 0.0:
            if signed + float(d) <= 1e-12:
                raise ValueError(
                    f"No finite sample size reaches the power{_where(stratum)}: a one-sided test with the margin "
                    f"delta ({d!r}) needs the expected difference p2 - p1 ({signed:.12g}) above -delta "
                    f"({-float(d):.12g})"
                )
            continue
        diff = abs(signed)
        if abs(float(d) - diff) <= 1e-12:
            raise ValueError(
                f"No finite sample size reaches the power{_where(stratum)}: the margin delta ({d!r}) equals "
                f"the expected difference |p2 - p1| ({diff:.12g})"
            )
        if float(d) != 0.0 and diff > float(d):
            raise ValueError(
                f"No sample size reaches the power{_where(stratum)}: a two-sided test with the margin delta "
                f"({d!r}) is an equivalence test, |p2 - p1| < delta, and the expected difference |p2 - p1| "
                f"({diff:.12g}) is not inside the margin (its power falls towards 0 as the size grows); give a delta above "
                f"{diff:.12g}, or delta=0 to test for a difference"
            )


def _check_settings(configs: SampSizeConfigs) -> None:
    """Refuse calculator settings that the adjustments could not apply."""
    for stratum, v in _entries(configs.deff):
        if isinstance(v, bool) or not _is_real(v) or not (0.0 < float(v) < math.inf):
            raise ValueError(f"deff{_where(stratum)} must be a finite number > 0; got {v!r}")
    for stratum, v in _entries(configs.resp_rate):
        if isinstance(v, bool) or not _is_real(v) or not (0.0 < float(v) <= 1.0):
            raise ValueError(f"resp_rate{_where(stratum)} must be in (0, 1]; got {v!r}")
    for stratum, v in _entries(configs.pop_size):
        if v is None:
            continue
        if isinstance(v, bool) or not _is_real(v) or not (float(v) == 0.0 or 0.0 < float(v) < math.inf):
            raise ValueError(f"pop_size{_where(stratum)} must be None, 0 or a finite number > 0; got {v!r}")
    for stratum, v in _entries(configs.alloc_unit):
        if isinstance(v, bool) or not _is_real(v) or float(v) != 1.0:
            raise NotImplementedError(
                f"alloc_unit{_where(stratum)} = {v!r} is not applied by any computation yet; only 1 is accepted"
            )


def _strata_origin(configs: SampSizeConfigs) -> str:
    """The calculator's stratum keys and where they came from, for error messages."""
    keys = list(configs.deff) if isinstance(configs.deff, dict) else []
    from_n = (
        keys == list(range(len(keys)))
        and isinstance(configs.pop_size, dict)
        and all(v is None for v in configs.pop_size.values())
        and all(
            isinstance(m, dict) and len({repr(x) for x in m.values()}) <= 1
            for m in (configs.deff, configs.resp_rate, configs.alloc_unit)
        )
    )
    where = f"from n_strata={len(keys)}" if from_n else "from the keys of its setting dictionaries"
    shown = ", ".join(repr(k) for k in keys)
    return f"The calculator's strata are {shown} ({where}); the request's dictionaries must use these keys."


def _warn_wald_without_variance(p: Any) -> None:
    """A proportion of 0 or 1 has no variance: its Wald size is 0 units."""
    for stratum, v in _entries(p):
        if float(v) in (0.0, 1.0):
            warn_user(
                f"p{_where(stratum)} is {v!r}: the Wald size of a proportion of 0 or 1 is 0, since its variance "
                "p(1 - p) is 0. For a proportion near 0 or 1 use method=OnePropSizeMethod.FLEISS, which sizes "
                "the interval of a small proportion."
            )


def _population_cap(pop_size: Any) -> float | None:
    """The most units a population holds, None without a population size."""
    if pop_size is None or not float(pop_size) > 0.0:
        return None
    return float(math.floor(float(pop_size)))


def _capped_at_population(n1: Any, n2: Any, n: Any, pop_size: Any, where: str) -> tuple[Any, Any, Any]:
    """The sizes of one stratum (pairs: of each group) never above the population size.

    A final size that reaches the population size warns that the whole
    population is needed; one that would pass it is set to it.
    """
    cap = _population_cap(pop_size)
    if cap is None:
        return n1, n2, n
    if isinstance(n, tuple):
        groups = [
            _capped_at_population(a, b, c, pop_size, f" for group {i + 1}{where.replace(' for', ' of', 1)}")
            for i, (a, b, c) in enumerate(zip(n1, n2, n))
        ]
        first, second = groups
        return (first[0], second[0]), (first[1], second[1]), (first[2], second[2])
    if n >= cap:
        more = f" ({n:g} units were asked for; the size is set to {cap:g})" if n > cap else ""
        warn_user(
            f"The sample size{where} reaches the population size ({float(pop_size):g}): the whole population "
            f"is needed{more}."
        )
    return min(n1, cap), min(n2, cap), min(n, cap)


def _mapping_value(value: Any, key: Any) -> Any:
    return value.get(key) if isinstance(value, Mapping) else value


def _none_as_zero(pop_size: Any) -> Any:
    """Per-stratum population sizes for the pair correction: an unset stratum counts as 0."""
    if isinstance(pop_size, Mapping):
        return {k: (0.0 if v is None else v) for k, v in pop_size.items()}
    return pop_size


class SampSize(ShownAsPrinted):
    """Sample-size calculator: design settings once, then size requests.

    Build the calculator with the design settings, then call one request
    (`estimate_prop`, `estimate_mean` or `compare_props`); each request stores
    its result in `size` and returns the calculator, which prints the sizes as a
    table and converts them with `to_polars`.

    The size under simple random sampling with replacement (``n0``) becomes
    the size without replacement from a population of N units (``n1_fpc``).
    The design effect multiplies the variance that must reach the margin, so
    the size under the design is deff*n0 / (1 + (deff*n0 - 1)/N)
    (``n2_deff``, deff*n0 without a population size), and the response rate
    divides it (``n``). Each step rounds its exact value up once (a design
    effect of 1.1 on 100 units asks for 110). No size passes the population
    size: a size that reaches it warns that the whole population is needed,
    and one that would pass it is set to it.

    Parameters
    ----------
    pop_size : number, dict or None, default None
        Population size; with ``stratified=True`` a dictionary by stratum.
        None or 0 applies no finite population correction; otherwise a finite
        number > 0.
    deff : number or dict, default 1.0
        Design effect, a finite number > 0 (values below 1 are allowed).
    resp_rate : number or dict, default 1.0
        Expected response rate, in (0, 1].
    alloc_unit : number or dict, default 1
        Allocation unit. Only 1 is supported; any other value raises
        NotImplementedError.
    stratified : bool, default False
        Compute one size per stratum. The strata are the keys of the settings
        given as dictionaries, or ``0 .. n_strata - 1`` when all settings are
        numbers.
    n_strata : int or None, default None
        Number of strata when ``stratified=True`` and no setting is a
        dictionary.

    Raises
    ------
    ValueError
        A dictionary setting without ``stratified=True``; ``stratified=True``
        with only numbers and no positive ``n_strata``; a setting out of range;
        dictionaries whose keys differ.
    NotImplementedError
        An ``alloc_unit`` other than 1.

    Notes
    -----
    Settings are checked when the calculator is built; a request checks its
    own inputs before any formula runs, and a failed request keeps the previous
    result. Stratified results list the strata in the calculator's key order.

    Examples
    --------
    >>> from orvan import SampSize
    >>> calc = SampSize(deff=1.8, resp_rate=0.85).estimate_prop(p=0.3, moe=0.03)
    >>> calc.size.n0, calc.size.n
    (897.0, 1900.0)
    >>> strat = SampSize(pop_size={"north": 5000, "south": 8000}, stratified=True)
    >>> strat.estimate_mean(sigma=10, moe={"north": 2, "south": 1.5}).to_polars()["n"].to_list()
    [96.0, 168.0]
    """

    __slots__ = ("_configs", "_param", "_target", "_size")

    _PRINT_PANEL: bool = True
    _PANEL_TITLE: str = "Sample Size"
    _PANEL_BORDER: str = "cyan"
    PRINT_WIDTH: int | None = None

    @answers_r_names("SampSize")
    def __init__(
        self,
        pop_size: Number | DomainScalarMap | None = None,
        deff: Number | DomainScalarMap = 1.0,
        resp_rate: Number | DomainScalarMap = 1.0,
        alloc_unit: Number | DomainScalarMap = 1,
        stratified: bool = False,
        n_strata: Number | None = None,
    ) -> None:
        settings: dict[str, Any] = {
            "pop_size": pop_size,
            "deff": deff,
            "resp_rate": resp_rate,
            "alloc_unit": alloc_unit,
        }
        at_least_one_dict = any(isinstance(v, dict) for v in settings.values())
        if not stratified:
            if at_least_one_dict:
                raise ValueError("pop_size, deff, resp_rate, and alloc_unit must be scalar when stratified=False")
            configs = SampSizeConfigs(stratified=False, **settings)
        else:
            if not at_least_one_dict:
                _check_n_strata(n_strata)
            if at_least_one_dict:
                keys = _get_keys_from_maps(**settings)
                spread = {name: ({k: v for k in keys} if isinstance(v, Number) else v) for name, v in settings.items()}
            else:
                keys = list(range(int(n_strata)))  # type: ignore[arg-type]
                spread = {name: {k: v for k in keys} for name, v in settings.items()}
            configs = SampSizeConfigs(stratified=True, **spread)
        _check_settings(configs)
        self._configs = configs
        self._param: PopParam | None = None
        self._target: Target | None = None
        self._size: Size | list[Size] | None = None

    # -- properties ---------------------------------------------------------

    @property
    def configs(self) -> SampSizeConfigs:
        """The checked settings of the calculator (a `SampSizeConfigs`)."""
        return self._configs

    @property
    def target(self) -> Target | None:
        """The target record (`TargetProp`, ...) of the calculator; the requests set none, so it is None."""
        return self._target

    @property
    def size(self) -> Size | list[Size] | None:
        """The sizes of the last request: a `Size`, a list of `Size` (one per stratum)
        or None before any request.
        """
        return self._size

    @property
    def param(self) -> PopParam | None:
        """The parameter of the last request (`PopParam.PROP` or `PopParam.MEAN`), or None."""
        return copy.copy(self._param)

    # -- request preparation and adjustment pipeline -------------------------

    def _prepare(self, inputs: dict[str, Any], scalar_names: tuple[str, ...], no_map_msg: str) -> dict[str, Any]:
        has_map = any(isinstance(v, dict) for v in inputs.values())
        if self._configs.stratified:
            if not has_map:
                raise ValueError(no_map_msg)
            keys = _get_keys_from_maps(**inputs)
            spread = {name: ({k: v for k in keys} if _is_spreadable(v) else v) for name, v in inputs.items()}
            return {
                name: ({k: _as_python_number(x) for k, x in v.items()} if isinstance(v, dict) else v)
                for name, v in spread.items()
            }
        for name in scalar_names:
            v = inputs[name]
            if isinstance(v, (bool, np.bool_)):
                raise TypeError(f"{name} must be a number, not a boolean; got {v!r}")
            if isinstance(v, dict):
                raise TypeError(
                    f"{name} is a dictionary by stratum, but the calculator has no strata: "
                    "give one number, or build the calculator with stratified=True"
                )
            if not _is_scalar(v):
                raise TypeError(f"{name} must be a number; got {type(v).__name__} {v!r}")
        return {name: _as_python_number(v) for name, v in inputs.items()}

    def _by_method(self, method: Any, inputs: dict[str, Any], run: Callable[[Any, dict[str, Any]], Any]) -> Any:
        """Run ``run(method, inputs)``; a per-stratum method runs once per method on its strata."""
        if not (self._configs.stratified and isinstance(method, dict)):
            return run(method, inputs)
        groups: dict[Any, list[Any]] = {}
        for k, m in method.items():
            groups.setdefault(m, []).append(k)
        out: dict[Any, Any] = {}
        for m, ks in groups.items():
            sub = {name: ({k: v[k] for k in ks} if isinstance(v, dict) else v) for name, v in inputs.items()}
            out.update(run(m, sub))
        return out

    def _finish(self, n0: Any, *, pair: bool, param: PopParam) -> None:
        """Adjust the base sizes and store them with the request's parameter (both only on success)."""
        cfg = self._configs
        # sizes: one number, a pair, or a mapping by stratum of either
        n1: Any
        n2: Any
        n: Any
        fpc: Callable[..., Any]
        design: Callable[..., Any]
        nonresp: Callable[..., Any]
        if pair:
            fpc, design, nonresp = _apply_fpc_srswor_pair, _apply_design_pair, _apply_nonresponse_pair
        else:
            fpc, design, nonresp = _apply_fpc_srswor, _apply_design, _apply_nonresponse
        try:
            if cfg.pop_size:
                pop_size = _none_as_zero(cfg.pop_size) if pair else cfg.pop_size
                n1 = fpc(n0=n0, pop_size=pop_size)
            else:
                pop_size = 0.0
                n1 = n0
            # the design effect scales the variance, before the population's correction
            n2 = design(n0=n0, deff=cfg.deff, pop_size=pop_size)
            n = nonresp(n=n2, resp_rate=cfg.resp_rate)
        except ValueError as exc:
            if cfg.stratified and str(exc).startswith("Domain key mismatch"):
                raise ValueError(f"{exc}. {_strata_origin(cfg)}") from exc
            raise
        if cfg.stratified:
            # The strata in the calculator's own key order, whatever order the formulas used.
            # stratum labels as the caller keyed them
            order: list[Any] = [k for k in cfg.deff if k in n0] if isinstance(cfg.deff, dict) else []
            order += [k for k in n0 if k not in set(order)]
            records = []
            for k in order:
                n1k, n2k, nk = _capped_at_population(n1[k], n2[k], n[k], _mapping_value(cfg.pop_size, k), _where(k))
                records.append(Size(stratum=k, n0=n0[k], n1_fpc=n1k, n2_deff=n2k, n=nk))
            self._size = records
        else:
            n1, n2, n = _capped_at_population(n1, n2, n, cfg.pop_size, "")
            self._size = Size(stratum=None, n0=n0, n1_fpc=n1, n2_deff=n2, n=n)
        self._param = param

    # -- computing operations --------------------------------------------------

    @answers_r_names("SampSize.estimate_prop")
    def estimate_prop(
        self,
        p: Number | DomainScalarMap,
        moe: Number | DomainScalarMap,
        *,
        method: OnePropSizeMethod | DomainScalarMap = OnePropSizeMethod.WALD,
        alpha: Number | DomainScalarMap = 0.05,
    ) -> Self:
        """Size needed to estimate a proportion with a given margin of error.

        Parameters
        ----------
        p : number or dict
            Expected proportion, in [0, 1]; a dictionary by stratum when the
            calculator is stratified.
        moe : number or dict
            Margin of error (half-width of the confidence interval) on the
            scale of the proportion, in (0, 1).
        method : OnePropSizeMethod or dict, default OnePropSizeMethod.WALD
            ``WALD`` (normal approximation) or ``FLEISS`` (Fleiss' formula);
            a dictionary may choose one per stratum.
        alpha : number or dict, default 0.05
            Significance level, in (0, 1).

        Returns
        -------
        SampSize
            This calculator, with `size` and `param` set.

        Raises
        ------
        ValueError
            An input out of range; no dictionary among the inputs of a stratified
            calculator; strata that differ from the calculator's.
        TypeError
            An input that is not a number (a boolean, a text, None), or a
            dictionary given to a calculator that is not stratified.

        Warns
        -----
        UserWarning
            A proportion of 0 or 1 with the Wald method, whose size is 0; the
            Fleiss method sizes proportions near 0 and 1.

        Notes
        -----
        Changes this calculator in place and returns it; a refused request
        leaves `size` and `param` as they were. NumPy number scalars count as
        numbers.

        Examples
        --------
        >>> from orvan import SampSize
        >>> SampSize().estimate_prop(p=0.5, moe=0.05).size.n
        385.0
        """
        inp = self._prepare(
            {"p": p, "moe": moe, "method": method, "alpha": alpha},
            ("p", "moe", "alpha"),
            "At least one of p, moe, method, or alpha must be a dictionary when stratified sampling is used.",
        )
        _check_request({k: inp[k] for k in ("p", "moe", "alpha")}, self._configs.stratified, _PROP_MOE_RULE)

        def run(m: Any, i: dict[str, Any]) -> Any:
            if m == OnePropSizeMethod.WALD:
                _warn_wald_without_variance(i["p"])
                return _wald_sample_size_prop(target=i["p"], half_ci=i["moe"], alpha=i["alpha"])
            if m == OnePropSizeMethod.FLEISS:
                return _fleiss_sample_size_prop(target=i["p"], half_ci=i["moe"], alpha=i["alpha"])
            raise ValueError(f"Invalid method: {m}")

        n0 = self._by_method(inp["method"], inp, run)
        self._finish(n0, pair=False, param=PopParam.PROP)
        return self

    @answers_r_names("SampSize.estimate_mean")
    def estimate_mean(
        self,
        sigma: Number | DomainScalarMap,
        moe: Number | DomainScalarMap,
        *,
        method: OnePropSizeMethod | DomainScalarMap = OnePropSizeMethod.WALD,
        alpha: Number = 0.05,
    ) -> Self:
        """Size needed to estimate a mean with a given margin of error.

        Parameters
        ----------
        sigma : number or dict
            Expected population standard deviation, > 0; a dictionary by stratum
            when the calculator is stratified.
        moe : number or dict
            Margin of error (half-width of the confidence interval), > 0.
        method : OnePropSizeMethod or dict, default OnePropSizeMethod.WALD
            Only ``WALD`` is available for a mean.
        alpha : number, default 0.05
            Significance level, in (0, 1).

        Returns
        -------
        SampSize
            This calculator, with `size` and `param` set.

        Raises
        ------
        ValueError
            An input out of range; no dictionary among the inputs of a stratified
            calculator.
        TypeError
            An input that is not a number (a boolean, a text, None), or a
            dictionary given to a calculator that is not stratified.
        NotImplementedError
            ``method=OnePropSizeMethod.FLEISS``.

        Notes
        -----
        Changes this calculator in place and returns it; a refused request
        leaves `size` and `param` as they were.

        Examples
        --------
        >>> from orvan import SampSize
        >>> SampSize(deff=1.5).estimate_mean(sigma=12, moe=2).size.n
        209.0
        """
        inp = self._prepare(
            {"sigma": sigma, "moe": moe, "method": method, "alpha": alpha},
            ("sigma", "moe", "alpha"),
            "At least one of sigma, moe, method, or alpha must be a dictionary when stratified sampling is used.",
        )
        _check_request({k: inp[k] for k in ("sigma", "moe", "alpha")}, self._configs.stratified)

        def run(m: Any, i: dict[str, Any]) -> Any:
            if m == OnePropSizeMethod.WALD:
                return _wald_sample_size_mean(half_ci=i["moe"], sigma=i["sigma"], alpha=i["alpha"])
            if m == OnePropSizeMethod.FLEISS:
                raise NotImplementedError("Fleiss method is not implemented for the mean.")
            raise ValueError(f"Invalid method: {m}")

        n0 = self._by_method(inp["method"], inp, run)
        self._finish(n0, pair=False, param=PopParam.MEAN)
        return self

    @answers_r_names("SampSize.compare_means")
    def compare_means(
        self,
        mu1: Number,
        mu2: Number,
        *,
        method: OnePropSizeMethod | DomainScalarMap = OnePropSizeMethod.WALD,
        alloc_ratio: Number = 1.0,
        alpha: Number = 0.05,
        power: Number = 0.8,
    ) -> Self:
        """Size for comparing two means: not available.

        Parameters
        ----------
        mu1, mu2 : number
            Expected means of the two groups.
        method : OnePropSizeMethod or dict, default OnePropSizeMethod.WALD
            Size method.
        alloc_ratio : number, default 1.0
            Size of the first group over the size of the second (n1 / n2).
        alpha : number, default 0.05
            Significance level.
        power : number, default 0.8
            Wanted power.

        Raises
        ------
        NotImplementedError
            Always: sizes for comparing two means need the standard deviations of
            both groups, which these arguments do not carry. `param` and `size`
            keep their former values.
        """
        raise NotImplementedError(
            "compare_means is not implemented: sizes for comparing two means need the standard deviations "
            "of both groups"
        )

    @answers_r_names("SampSize.compare_props")
    def compare_props(
        self,
        p1: Number | DomainScalarMap,
        p2: Number | DomainScalarMap,
        *,
        two_sides: bool = True,
        delta: Number | DomainScalarMap = 0.0,
        alloc_ratio: Number = 1.0,
        method: TwoPropsSizeMethod = TwoPropsSizeMethod.WALD,
        alpha: Number | DomainScalarMap = 0.05,
        power: Number | DomainScalarMap = 0.8,
        var_mode: PropVarMode = PropVarMode.ALT_PROPS,
    ) -> Self:
        """Sizes needed to detect a difference between two proportions.

        Parameters
        ----------
        p1, p2 : number or dict
            Expected proportions of the two groups, in [0, 1]; dictionaries by
            stratum when the calculator is stratified.
        two_sides : bool, default True
            Two-sided test; False for a one-sided test.
        delta : number or dict, default 0.0
            Margin. 0 tests equality (in the direction of the expected
            difference when one-sided). Two-sided with a margin, an
            equivalence test: |p2 - p1| < delta. One-sided with a margin, the
            test rejects p2 - p1 <= -delta for p2 - p1 > -delta, keeping the
            sign of the difference: a positive delta protects against group 2
            being worse than group 1 by more than delta (non-inferiority, larger
            proportions being better), a negative delta asks group 2 to be
            better by more than -delta (superiority). Where smaller proportions
            are better, swap the groups.
        alloc_ratio : number, default 1.0
            Size of the first group over the size of the second (n1 / n2), > 0.
        method : TwoPropsSizeMethod, default TwoPropsSizeMethod.WALD
            Only ``WALD`` is available.
        alpha : number or dict, default 0.05
            Significance level, in (0, 1).
        power : number or dict, default 0.8
            Wanted power, in (0, 1).
        var_mode : PropVarMode, default PropVarMode.ALT_PROPS
            Variance of the difference: from the two proportions (``ALT_PROPS``),
            from their pooled proportion (``POOLED_PROP``) or the largest
            possible variance (``MAX_VAR``).

        Returns
        -------
        SampSize
            This calculator; `size` holds a pair of sizes (one per group) in each
            field.

        Raises
        ------
        ValueError
            An input out of range, a margin ``delta`` equal to the expected
            difference ``|p2 - p1|``, an equivalence test (two-sided, with a
            margin) whose expected difference ``|p2 - p1|`` is not below
            ``delta``, or a one-sided test with a margin whose expected
            difference ``p2 - p1`` is not above ``-delta`` (no finite size
            reaches the power).
        TypeError
            An input that is not a number (a boolean, a text, None), or a
            dictionary given to a calculator that is not stratified.
        NotImplementedError
            A method other than ``WALD``.

        Notes
        -----
        Changes this calculator in place and returns it; a refused request
        leaves `size` and `param` as they were.

        Examples
        --------
        >>> from orvan import SampSize
        >>> SampSize().compare_props(0.3, 0.4).size.n
        (354.0, 354.0)
        """
        names = ("p1", "p2", "delta", "alloc_ratio", "alpha", "power")
        inp = self._prepare(
            {"p1": p1, "p2": p2, "delta": delta, "alloc_ratio": alloc_ratio, "alpha": alpha, "power": power},
            names,
            "At least one of p1, p2, delta, alloc_ratio, alpha, or power must be a dictionary "
            "when stratified sampling is used.",
        )
        _check_request({k: inp[k] for k in names}, self._configs.stratified)
        p1, p2 = inp["p1"], inp["p2"]
        _check_margin_reachable(p1, p2, inp["delta"], two_sides)
        if self._configs.stratified:
            epsilon: Any = {k: p2[k] - p1[k] for k in p1}  # type: ignore[index,union-attr]
        else:
            epsilon = p2 - p1  # type: ignore[operator]
        if method == TwoPropsSizeMethod.WALD:
            n0 = _wald_sample_size_two_props(
                two_sides=two_sides,
                epsilon=epsilon,
                prop_1=p1,
                prop_2=p2,
                delta=inp["delta"],
                kappa=inp["alloc_ratio"],
                alpha=inp["alpha"],
                power=inp["power"],
                var_mode=var_mode,
            )
        elif method == TwoPropsSizeMethod.MIETTINEN_NURMINEN:
            raise NotImplementedError("MIETTINEN_NURMINEN method is not implemented yet.")
        elif method == TwoPropsSizeMethod.NEWCOMBE:
            raise NotImplementedError("NEWCOMBE method is not implemented yet.")
        elif method == TwoPropsSizeMethod.FARRINGTON_MANNING:
            raise NotImplementedError("FARRINGTON_MANNING method is not implemented yet.")
        else:
            raise ValueError(f"Invalid method: {method}")
        self._finish(n0, pair=True, param=PopParam.PROP)
        return self

    # -- iteration, number text, natural order ---------------------------------

    @staticmethod
    def _is_size_obj(obj: Any) -> bool:
        return all(hasattr(obj, a) for a in _SIZE_COLS)

    def _iter_sizes(self) -> list[Any]:
        sizes = getattr(self, "size", None)
        if sizes is None:
            sizes = getattr(self, "_size", None)
        if sizes is None:
            return []
        if self._is_size_obj(sizes):
            return [sizes]
        if isinstance(sizes, Mapping):
            out: list[Any] = []
            for v in sizes.values():
                if self._is_size_obj(v):
                    out.append(v)
                elif _is_seq(v):
                    out.extend(x for x in v if self._is_size_obj(x))
            return out
        if _is_seq(sizes):
            return [x for x in sizes if self._is_size_obj(x)]
        return []

    @staticmethod
    def _fmt_num(x: Any) -> str:
        try:
            xf = float(x)
            xi = round(xf)
        except Exception:  # noqa: BLE001 - a value that is no number is shown as its text
            return str(x)
        if abs(xf - xi) < 1e-09:
            return f"{xi:.0f}"
        return f"{xf:.1f}"

    @staticmethod
    def _nat_key(label: object) -> tuple[int, list[Any]]:
        if label is None:
            return (0, [""])
        s = str(label).strip().lower()
        rank = 0 if s in _OVERALL_LABELS else 1
        pieces: list[Any] = [int(p) if i % 2 else p for i, p in enumerate(_CHUNK_RE.split(s))]
        return (rank, pieces)

    # -- frame -------------------------------------------------------------------

    def to_polars(
        self,
        order_by: str | None = None,
        ascending: bool = True,
        natural: bool = True,
        overall_first: bool = True,
        group_labels: list[str] | None = None,
        include_stratum: bool | None = None,
    ) -> Any:
        """The sizes as a Polars frame: one row per stratum (and group).

        Parameters
        ----------
        order_by : str or None, default None
            Column to sort by: "stratum", "group" or one of the size columns; None
            sorts by stratum when there are strata, else by group.
        ascending : bool, default True
            Sort order.
        natural : bool, default True
            Sort labels in natural order ("s2" before "s10").
        overall_first : bool, default True
            Put an overall row ("overall", "all", "national" or empty) first.
        group_labels : list of str or None, default None
            Names of the two groups of a comparison; "g1", "g2" when None.
        include_stratum : bool or None, default None
            Add the "stratum" column; None adds it when the calculator is
            stratified.

        Returns
        -------
        polars.DataFrame
            Columns "stratum" (when included), "group" (comparisons), "n0",
            "n1_fpc", "n2_deff" and "n" (Float64). Empty before any request.

        Raises
        ------
        ValueError
            ``group_labels`` of the wrong length.
        """
        try:
            import polars as pl
        except Exception as exc:
            raise ImportError("to_polars() requires the 'polars' package") from exc

        if include_stratum is None:
            cfg = getattr(self, "_configs", None)
            include_stratum = bool(cfg.stratified) if cfg is not None else False

        objs = self._iter_sizes()
        if not objs:
            schema: dict[str, Any] = {"stratum": pl.String} if include_stratum else {}
            schema.update({c: pl.Float64 for c in _SIZE_COLS})
            return pl.DataFrame(schema=schema)

        group_len = _group_length(objs)
        rows, columns = _size_rows(objs, include_stratum, group_len, group_labels)
        df = pl.DataFrame(rows, infer_schema_length=None).select(columns)
        df = df.with_columns([pl.col(c).cast(pl.Float64) for c in _SIZE_COLS])
        return _sorted_sizes(df, order_by, ascending, natural, overall_first, include_stratum)

    # -- Rich rendering ------------------------------------------------------------

    def to_rich_table(self, title: str | None = None) -> Any:
        """The sizes as a Rich table.

        Parameters
        ----------
        title : str or None, default None
            Title of the table.

        Returns
        -------
        rich.table.Table
            One row per stratum (and group), sizes written as whole numbers.
        """
        try:
            from rich import box
            from rich.table import Table
        except Exception as exc:
            raise ImportError("`rich` is required for to_rich_table(). `pip install rich`") from exc
        try:
            df = self.to_polars()
            columns = df.columns
            cells = [tuple(v if c in _TEXT_COLS else self._fmt_num(v) for c, v in zip(columns, r)) for r in df.rows()]
        except Exception:  # noqa: BLE001 - printing never fails: a plain note stands in
            from rich.text import Text

            fallback = Table(title=title, box=box.SIMPLE)
            fallback.add_column("output")
            fallback.add_row(Text(self._format_table_ascii()))
            return fallback
        from rich.text import Text

        table = Table(title=title, box=box.SIMPLE, show_header=True, header_style="bold", pad_edge=False)
        for c in columns:
            if c in _TEXT_COLS:
                table.add_column(c, justify="left", overflow="fold")
            else:
                # Numbers never fold over two lines: cut, they carry a mark.
                table.add_column(c, justify="right", no_wrap=True, overflow="ellipsis")
        for r in cells:
            table.add_row(*(data_text(v) if c in _TEXT_COLS else str(v) for c, v in zip(columns, r)))
        return table

    def __rich_console__(self, console: Any, options: Any) -> Any:
        try:
            from rich.console import Group
            from rich.padding import Padding
            from rich.panel import Panel

            table = self.to_rich_table()
            content = Group(Padding(table, (0, 0, 0, 2)))
            cls = type(self)
            show, title, border = _panel_settings_for(
                self,
                title_hint=getattr(cls, "_PANEL_TITLE", "Sample Size"),
                border_fallback=getattr(cls, "_PANEL_BORDER", "cyan"),
                feature_key="sampsize.results",
            )
            renderable: Any = Panel(content, title=title, border_style=border) if show else content
        except Exception:  # noqa: BLE001 - printing never fails: a plain note stands in
            from rich.text import Text

            renderable = Text(str(self))
        yield renderable

    # -- plain text ------------------------------------------------------------------

    def _format_table_ascii(self) -> str:
        """ASCII fallback that hides 'stratum' when not stratified."""
        objs = self._iter_sizes()
        if not objs:
            return "<no sizes>"
        cfg = getattr(self, "_configs", None)
        stratified = bool(cfg.stratified) if cfg is not None else False
        pairs = any(_is_seq(o.n) for o in objs)

        headers: list[str] = (["stratum"] if stratified else []) + (["group"] if pairs else []) + list(_SIZE_COLS)
        rows: list[list[Any]] = []
        for o in objs:
            lead = [_row_label(o)] if stratified else []
            if pairs:
                for i in range(len(tuple(o.n))):
                    rows.append(lead + [f"g{i + 1}", o.n0[i], o.n1_fpc[i], o.n2_deff[i], o.n[i]])
            else:
                rows.append(lead + [o.n0, o.n1_fpc, o.n2_deff, o.n])

        nk = self._nat_key
        if pairs and stratified:
            rows.sort(key=lambda r: (nk(r[0]), nk(r[1])))
        elif pairs or stratified:
            rows.sort(key=lambda r: nk(r[0]))

        n_keep = len(headers) - 4
        formatted = [[escaped(c) for c in r[:n_keep]] + [str(self._fmt_num(c)) for c in r[n_keep:]] for r in rows]
        widths = [max([len(h)] + [len(r[j]) for r in formatted]) for j, h in enumerate(headers)]

        def _line(cells: list[str]) -> str:
            return "  ".join(c.ljust(w) if h in _TEXT_COLS else c.rjust(w) for c, w, h in zip(cells, widths, headers))

        lines = [_line(headers), "  ".join("-" * w for w in widths)]
        lines.extend(_line(r) for r in formatted)
        return "\n".join(lines)

    @staticmethod
    def _pad_and_surround(text: str, *, indent: int = 2, surround: bool = False) -> str:
        return _shims.pad(text, indent=indent, surround=surround)

    def __str__(self) -> str:
        try:
            df = self.to_polars()
        except Exception:  # noqa: BLE001 - printing never fails: the plain table stands in
            return self._pad_and_surround(self._format_table_ascii(), indent=2, surround=False)
        try:
            from rich.console import Group
            from rich.padding import Padding
            from rich.panel import Panel

            width = _resolve_width_for(self)
            table = _shims.rule_table(heavy=True)
            table.highlight = True
            columns = df.columns
            numeric_cols = set(_SIZE_COLS)
            n_numeric = sum(1 for c in columns if c in numeric_cols)
            n_text = len(columns) - n_numeric
            per_num = 12
            reserved = 6 + n_numeric * per_num
            avail_for_text = max(16, width - reserved)
            per_text = max(10, avail_for_text // max(1, n_text))
            for c in columns:
                if c in _TEXT_COLS:
                    table.add_column(c, justify="left", no_wrap=False, overflow="fold", max_width=per_text)
                else:
                    table.add_column(c, justify="right", no_wrap=True)
            for r in df.rows():
                cells: list[Any] = []
                for c, v in zip(columns, r):
                    if c in numeric_cols:
                        cells.append(self._fmt_num(v))
                    else:
                        cells.append(data_text(v))
                table.add_row(*cells)
            content = Group(Padding(table, (0, 0, 0, 2)))
            cls = type(self)
            show_panel, panel_title, border = _panel_settings_for(
                self,
                title_hint=getattr(cls, "_PANEL_TITLE", "Sample Size"),
                border_fallback=getattr(cls, "_PANEL_BORDER", "cyan"),
                feature_key="sampsize.results",
            )
            shown = Panel(content, title=panel_title, border_style=border) if show_panel else content
            console = _shims.recording_console(_shims.fitting_width(shown, width, soft_wrap=True), soft_wrap=True)
            console.print(shown, end="")
            rendered = console.file.getvalue().rstrip("\r\n")
            return self._pad_and_surround(rendered, indent=2, surround=False)
        except ImportError:
            return self._pad_and_surround(self._format_table_ascii(), indent=2, surround=False)

    def __repr__(self) -> str:
        # A representation never raises: a failing Rich rendering (for example
        # a border style that Rich does not know) falls back to the plain table.
        try:
            return self.__str__()
        except Exception:  # noqa: BLE001 - repr never fails: the plain table stands in
            try:
                return self._pad_and_surround(self._format_table_ascii(), indent=2, surround=False)
            except Exception:  # noqa: BLE001 - repr never fails: the object's own repr stands in
                return object.__repr__(self)
