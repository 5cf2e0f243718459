"""What every weight adjustment shares: names of new columns, grouping terms,
weight arrays, and the base of the :class:`~orvan.weighting.core.Weighting`
namespace with its one write-back.

The adjustment families live in sibling modules (``_replicates``,
``_nonresponse``, ``_normalize``, ``_poststratify``, ``_raking``,
``_calibration``), each as a mixin over :class:`_WeightingBase`;
``orvan.weighting.core`` puts them together. Domain keys are grouped once per
adjustment (:func:`_domain_codes`, :func:`_margin_codes`), straight from the
frame's columns.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np
import polars as pl

from orvan.core.design import Design
from orvan.core.terms import Cat, Cross, Feature
from orvan.engine.label_codes import DomainCodes, frame_keys, frames_keys, missing_label_message, missing_labels
from orvan.errors import MethodError
from orvan.utils.warn import warn_user

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample

_NO_DOMAIN = object()


def _warn_and_keep(
    sample: Sample, detail: str, *, code: str, title: str, where: str, param: str, hint: str | None = None
) -> None:
    """Warn the caller now (a RuntimeWarning) and keep the same warning in the sample's record."""
    warn_user(detail, RuntimeWarning)
    sample.warn(code=code, title=title, detail=detail, where=where, param=param, hint=hint)


def _name_rep_cols(prefix: str, n_reps: int) -> list[str]:
    """Replicate column names: ``prefix`` followed by 1 .. ``n_reps``."""
    return [f"{prefix}{i}" for i in range(1, int(n_reps) + 1)]


# ---------------------------------------------------------------------------
# Names and grouping terms
# ---------------------------------------------------------------------------


def _unique_name(base: str, existing: set[str]) -> str:
    """``base``, or ``base_k`` with the smallest k >= 1, whichever is not in ``existing``."""
    if base not in existing:
        return base
    k = 1
    while f"{base}_{k}" in existing:
        k += 1
    return f"{base}_{k}"


def _free_prefix(base: str, existing: set[str], n_reps: int) -> str:
    """A prefix whose replicate names (prefix + 1 .. n_reps) are all free: ``base`` when
    possible, else ``base_k_`` with the smallest k >= 1 that works."""
    if not any(name in existing for name in _name_rep_cols(base, n_reps)):
        return base
    k = 1
    while True:
        cand = f"{base}_{k}_"
        if not any(name in existing for name in _name_rep_cols(cand, n_reps)):
            return cand
        k += 1


def _extract_cols_from_term(term: Feature) -> list[str]:
    """The raw columns of a grouping feature, left to right."""
    if isinstance(term, str):
        return [term]
    if isinstance(term, Cat):
        return [term.name]
    if isinstance(term, Cross):
        return _extract_cols_from_term(term.left) + _extract_cols_from_term(term.right)
    raise TypeError(f"Unsupported term type for grouping: {type(term)}")


def _column_values(series: pl.Series) -> np.ndarray:
    """A column as a NumPy array; nulls become None (never a silent NaN)."""
    if series.null_count():
        return np.array(series.to_list(), dtype=object)
    return series.to_numpy()


def _by_columns(df: pl.DataFrame, by: Feature, param_name: str) -> list[str]:
    """The raw columns of a ``by`` feature, checked against the frame."""
    if isinstance(by, (list, tuple)):
        raise TypeError(
            f"`{param_name}` must be a single Feature (str, Cat, Cross). Lists are not allowed; "
            "use Cross() for interactions."
        )
    cols = _extract_cols_from_term(by)
    missing = [c for c in cols if c not in df.columns]
    if missing:
        raise TypeError(f"`{param_name}` term refers to columns not present in data: {missing}")
    return cols


def _names_null(key: Any) -> bool:
    """Whether a level or key is the missing level (None), or a tuple holding it."""
    return key is None or (isinstance(key, tuple) and any(k is None for k in key))


def _refuse_missing_domains(df: pl.DataFrame, by: Feature, given: Any, role: str) -> None:
    """Refuse a null or NaN label of a ``by`` column, naming the column and its
    rows, unless the totals (or factors) ``given`` name the missing level (None)
    themselves: a missing label is no group to adjust."""
    missing = missing_labels(df, _by_columns(df, by, "by"))
    if missing and not (isinstance(given, Mapping) and any(_names_null(k) for k in given)):
        raise ValueError(
            missing_label_message(
                role,
                missing,
                f"fill them, drop those rows, or give the total of the missing {role.lower()} under None.",
            )
        )


def _normalize_by_term(
    df: pl.DataFrame, by: Feature | None, *, param_name: str = "by"
) -> tuple[list[str] | None, np.ndarray | None]:
    """(grouping columns, per-row domain keys) of a ``by`` feature, or (None, None)."""
    if by is None:
        return None, None
    cols = _by_columns(df, by, param_name)
    if len(cols) == 1:
        return cols, _column_values(df.get_column(cols[0]))
    lists = [df.get_column(c).to_list() for c in cols]
    keys = np.fromiter(zip(*lists), dtype=object, count=df.height)
    return cols, keys


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------


def _weight_array(df: pl.DataFrame, name: str, what: str = "Weight column") -> np.ndarray:
    """A weight column as float64; missing values are refused."""
    s = df.get_column(name)
    if s.null_count():
        raise ValueError(f"{what} {name!r} contains missing values.")
    return s.cast(pl.Float64).to_numpy()


def _rep_columns(design: Design, df: pl.DataFrame) -> list[str]:
    rep = design.rep_wgts
    cols = list(rep.columns) if rep is not None else []
    present = set(df.columns)  # once: the column list is built afresh on every read
    missing = [c for c in cols if c not in present]
    if missing:
        raise KeyError(f"Replicate weight columns not found in data: {missing}")
    return cols


def _check_positive_targets(values: Any, what: str, domain_word: str) -> None:
    """Refuse a number, or a mapping's values, that is not finite or is 0 or below.
    Values that are no numbers are left to the kernel's own conversion error."""
    if values is None:
        return
    items = values.items() if isinstance(values, Mapping) else [(_NO_DOMAIN, values)]
    for key, value in items:
        try:
            x = float(value)
        except (TypeError, ValueError):
            continue
        if not math.isfinite(x) or x <= 0:
            at = "" if key is _NO_DOMAIN else f" for {domain_word} {key!r}"
            raise ValueError(f"{what}{at} must be finite and above 0; got {value!r}.")
        if x < _TINY:
            # A subnormal number has lost most of its digits: weights scaled to it
            # come out as (nearly) 0.
            at = "" if key is _NO_DOMAIN else f" for {domain_word} {key!r}"
            raise ValueError(f"{what}{at} must be a normal positive number (at least {_TINY:.6g}); got {value!r}.")


def _given_text(value: Any) -> str:
    """What a caller gave, in a few words: "a list of 2 pairs", "a Polars DataFrame
    with columns ['area', 'Freq']", "the text 'x'", "a set"."""
    kind = type(value)
    if isinstance(value, (list, tuple)):
        pairs = all(isinstance(v, (list, tuple)) and len(v) == 2 for v in value) and len(value) > 0
        what = "list" if isinstance(value, list) else "tuple"
        return f"a {what} of {len(value)} pair{'s' if len(value) != 1 else ''}" if pairs else f"a {what}"
    if isinstance(value, str):
        return f"the text {value!r}"
    columns = getattr(value, "columns", None)
    package = kind.__module__.split(".")[0]
    name = kind.__name__ if package == "builtins" else f"{_PACKAGES.get(package, package)} {kind.__name__}"
    article = "an" if name[:1].lower() in "aeiou" else "a"
    if isinstance(columns, Sequence) and not isinstance(columns, str):
        return f"{article} {name} with columns {list(columns)}"
    return f"{article} {name}"


_PACKAGES = {"numpy": "NumPy", "polars": "Polars", "pyarrow": "Arrow"}


def _refuse_control_shape(value: Any, *, param: str, method: str, shape: str, number: bool) -> None:
    """Refuse totals or factors given in a shape the method does not take (a
    list of pairs, a frame of levels and totals), naming the argument, what was
    given and the shape expected: a mapping (``shape``), or with ``number`` also
    one number (then only collections are refused here). None passes."""
    if value is None or isinstance(value, Mapping):
        return
    # where one number serves, anything but a collection goes to the number's own conversion
    collection = isinstance(value, (list, tuple, set, frozenset, pl.Series)) or hasattr(value, "columns")
    if number and not (collection or (isinstance(value, np.ndarray) and value.ndim > 0)):
        return
    got = _given_text(value)
    expected = ("a number or " if number else "") + shape
    if isinstance(value, (list, tuple)) and got.endswith(("pair", "pairs")):
        hint = f"Pass dict({param}) to make a mapping of the pairs."
    elif isinstance(getattr(value, "columns", None), Sequence) and len(value.columns) == 2:
        level, total = value.columns
        hint = f"Make a mapping of the levels and totals: dict({param}.select({level!r}, {total!r}).iter_rows())."
    else:
        hint = f"Give {param} as {expected}."
    raise MethodError(
        title="Totals of the wrong shape",
        detail=f"{method}: `{param}` takes {expected}; got {got}.",
        code="CONTROLS_SHAPE",
        where=f"Sample.weighting.{method}",
        param=param,
        expected=expected,
        got=got,
        hint=hint,
    )


_TINY = float(np.finfo(np.float64).tiny)
_SMALL_TOTAL = 1e-290


def _subnormal_entries(spec: Any, path: tuple[Any, ...] = ()) -> list[tuple[tuple[Any, ...], float]]:
    """(keys leading to it, value) of every number of ``spec`` (a number, or a
    mapping or sequence of them, nested) that is not 0 and of subnormal size."""
    if isinstance(spec, Mapping):
        return [hit for key, value in spec.items() for hit in _subnormal_entries(value, (*path, key))]
    if isinstance(spec, (list, tuple, np.ndarray)):
        return [hit for i, value in enumerate(spec) for hit in _subnormal_entries(value, (*path, i))]
    try:
        x = float(spec)
    except (TypeError, ValueError):
        return []
    return [(path, x)] if x != 0 and abs(x) < _TINY else []


def _refuse_subnormal_controls(control: Any, labels: Sequence[Any] | None = None, *, by: bool = False) -> None:
    """Refuse control totals that are not 0 and of subnormal size, naming the first
    by its label (``labels``: one per column of the totals) and, ``by`` domain, its
    domain: such a number has lost most of its digits, and weights adjusted to it
    come out as (nearly) 0."""
    found = _subnormal_entries(control)
    if not found:
        return
    path, value = found[0]
    domain, rest = (path[0], path[1:]) if by and path else (_NO_DOMAIN, path)
    at = ""
    if rest:
        key = rest[-1]
        if labels is not None and isinstance(key, int) and 0 <= key < len(labels):
            key = labels[key]
        at = f" for {key!r}" if isinstance(key, str) or labels is not None else f" for column {key!r}"
    if domain is not _NO_DOMAIN:
        at += f" in domain {domain!r}"
    raise ValueError(f"Control total{at} must be 0 or a normal number (at least {_TINY:.6g} in size); got {value!r}.")


def _check_result_weights(method: str, names: Sequence[str], arrays: Sequence[np.ndarray]) -> None:
    """Refuse adjusted weights that are not finite, or not 0 and below the smallest
    normal number, naming the column: weights of extreme scale (subnormal input
    weights, whose totals divide a control into an infinity) give no usable weight."""
    for name, a in zip(names, arrays):
        v = np.asarray(a, dtype=np.float64)
        # One sum per column: it is finite only when every weight is, and of normal
        # size unless the weights are of subnormal scale; only then are they looked at.
        total = float(v.sum())
        if math.isfinite(total) and (total == 0.0 or abs(total) >= _SMALL_TOTAL):
            continue
        bad_inf = ~np.isfinite(v)
        bad_tiny = (v != 0) & (np.abs(v) < _TINY)
        if bad_inf.any() or bad_tiny.any():
            kind = "not finite" if bad_inf.any() else "subnormal (nonzero and below the smallest normal number)"
            count = int(np.count_nonzero(bad_inf | bad_tiny))
            raise ValueError(
                f"{method}: the adjusted {name} would hold {count} weight{'s' if count != 1 else ''} that "
                f"{'are' if count != 1 else 'is'} {kind}; the input weights or the totals are of too extreme a "
                "scale. Rescale the weights (multiply them by a power of 10) and retry."
            )


def _domain_codes(df: pl.DataFrame, by: Feature | None) -> DomainCodes | None:
    """The domains of a ``by`` feature grouped once, straight from the frame's columns
    (keys as for :func:`_normalize_by_term`: a value, or a tuple of values for several
    columns), or None without ``by``. Every kernel call of one adjustment shares them."""
    if by is None:
        return None
    return frame_keys(df, _by_columns(df, by, "by"))


def _margin_codes(df: pl.DataFrame, keys: Sequence[str]) -> list[DomainCodes]:
    """The levels of each one-column margin of ``keys``, grouped together (a column
    named twice is coded once)."""
    return frames_keys(df, [[key] for key in keys])


# Texts that the docstrings of the weighting methods share. A docstring line
# that holds only "<name>" (indented as the section it stands in) is replaced
# by the text of that name, indented alike, by `shared_docs`.
_SHARED_DOCS: dict[str, str] = {
    "new weight": """wgt_name : str or None, default None
    Name of the new weight column; {none} gives
    "{new}" followed by the current weight's name.
replace : bool, default False
    Overwrite the design's weight column instead of adding one; not
    together with ``wgt_name``.
rep_wgts_prefix : str or None, default None
    Prefix of the adjusted replicate-weight columns; None prefixes the
    current replicate prefix with "{rep}".
ignore_reps : bool, default False
    Leave the replicate weights alone.""",
    "update design": """update_design_wgts : bool, default True
    Point the design at the new weight (and replicate) columns.""",
    "missing weight": """TypeError
    The design has no weight column (``Design(wgt=...)``).
KeyError
    The weight column, a ``by`` column or a replicate column missing from
    the data.""",
    "in place": """Changes this sample in place and returns it: the new weight column is
added to the data and, with ``update_design_wgts``, becomes the design's
weight, so a later adjustment starts from it. Call `Sample.clone` first
to keep the sample as it was. A refused call leaves the sample unchanged.""",
}

_F = TypeVar("_F", bound=Callable[..., Any])


def shared_docs(**values: str) -> Callable[[_F], _F]:
    """Put the shared texts in place of their markers in the decorated
    function's docstring, with ``values`` filled in ("{new}", "{rep}",
    "{none}"; "{none}" is 'None (or "")' unless given)."""
    fill = {"none": 'None (or "")', **values}

    def wrap(fn: _F) -> _F:
        lines: list[str] = []
        for line in (fn.__doc__ or "").split("\n"):
            name = line.strip()
            if name.startswith("<") and name.endswith(">") and name[1:-1] in _SHARED_DOCS:
                indent = line[: len(line) - len(line.lstrip())]
                text = _SHARED_DOCS[name[1:-1]].format(**fill)
                lines.extend(indent + t for t in text.split("\n"))
            else:
                lines.append(line)
        fn.__doc__ = "\n".join(lines)
        return fn

    return wrap


class _WeightingBase:
    """The sample a weighting namespace is bound to, and the steps its adjustments share."""

    _sample: Sample

    def __init__(self, sample: Sample) -> None:
        self._sample = sample

    # ------------------------------------------------------------------
    # Weight adjustments sharing one write-back
    # ------------------------------------------------------------------

    def _check_weight(self, df: pl.DataFrame, design: Design, method: str) -> str:
        if design.wgt is None:
            raise TypeError(f"Sample weight is None! Set design.wgt before calling {method}().")
        if design.wgt not in df.columns:
            raise KeyError(f"Weight column {design.wgt!r} not found in data.")
        return design.wgt

    def _write_back(
        self,
        *,
        df: pl.DataFrame,
        design: Design,
        wgt: str,
        new_w: np.ndarray,
        target_base: str | None,
        replace: bool,
        update_design_wgts: bool,
        rep_cols: list[str],
        rep_values: list[np.ndarray],
        rep_names: list[str],
        rep_prefix: str | None,
    ) -> Sample:
        """Store the new weight (and replicate) columns and the updated design at once."""
        sample = self._sample
        if replace:
            target = wgt
        else:
            target = _unique_name(target_base or wgt, set(df.columns))
        frame = df.with_columns(pl.Series(target, np.asarray(new_w, dtype=np.float64), dtype=pl.Float64))
        new_design = design.update(wgt=target) if update_design_wgts else design
        if rep_cols:
            frame = frame.with_columns(
                [pl.Series(n, np.asarray(v, dtype=np.float64), dtype=pl.Float64) for n, v in zip(rep_names, rep_values)]
            )
            if update_design_wgts:
                old = design.rep_wgts
                assert old is not None and rep_prefix is not None
                new_design = new_design.update_rep_weights(
                    method=old.method, prefix=rep_prefix, n_reps=len(rep_cols), fay_coef=old.fay_coef, df=old.df
                )
        with sample._lock:  # one change: no request sees part of it
            sample._data = frame
            sample._design = new_design
        return sample

    def _simple_adjustment(
        self,
        *,
        method: str,
        kernel: Callable[[list[np.ndarray], DomainCodes | None], list[np.ndarray]],
        by: Feature | None,
        wgt_name: str | None,
        replace: bool,
        rep_wgts_prefix: str | None,
        ignore_reps: bool,
        update_design_wgts: bool,
        prefix: str,
        rep_prefix: str,
        conflict_exc: type[Exception],
    ) -> Sample:
        df: pl.DataFrame = self._sample._data
        design: Design = self._sample._design
        wgt = self._check_weight(df, design, method)
        if replace and wgt_name is not None:
            raise conflict_exc("Pass either replace=True or wgt_name=..., not both.")
        by_arr = _domain_codes(df, by)
        w = _weight_array(df, wgt)

        rep_cols: list[str] = []
        rep_arrays: list[np.ndarray] = []
        new_prefix = None
        if not ignore_reps and design.rep_wgts is not None:
            rep_cols = _rep_columns(design, df)
            new_prefix = rep_wgts_prefix if rep_wgts_prefix is not None else rep_prefix + design.rep_wgts.prefix
            rep_arrays = [_weight_array(df, c, "Replicate weight column") for c in rep_cols]
        # One kernel call over the weight and every replicate column: one grouping, one pass each.
        new_w, *rep_values = kernel([w, *rep_arrays], by_arr)
        _check_result_weights(
            method, [f"weight {wgt!r}", *(f"replicate {c!r}" for c in rep_cols)], [new_w, *rep_values]
        )
        base = wgt_name if isinstance(wgt_name, str) and wgt_name else prefix + wgt
        return self._write_back(
            df=df,
            design=design,
            wgt=wgt,
            new_w=new_w,
            target_base=base,
            replace=replace,
            update_design_wgts=update_design_wgts,
            rep_cols=rep_cols,
            rep_values=rep_values,
            rep_names=_name_rep_cols(new_prefix or "", len(rep_cols)),
            rep_prefix=new_prefix,
        )
