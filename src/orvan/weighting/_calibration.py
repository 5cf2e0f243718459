"""Calibration (linear method) of the weights to totals of auxiliary terms, and the
auxiliary matrix and control templates it reads."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import polars as pl

from orvan import _native
from orvan.core.terms import Cat, Cross, Feature
from orvan.core.types import Category
from orvan.engine.label_codes import (
    dense_cap,
    frame_keys,
    group_labels,
    int_keys,
    is_integer_dtype,
    is_wide_unsigned,
    match_level_keys,
    missing_label_message,
    missing_labels,
    refuse_absent_levels,
)
from orvan.engine.weighting.adj_calibration import AuxTerms, TermColumns, _calibrate, _calibrate_detail
from orvan.errors import DimensionError, MethodError
from orvan.utils._columns import name_col, plain_series
from orvan.utils.arguments import answers_r_names
from orvan.utils.checks import numbers_read_hint
from orvan.weighting._common import (
    _NO_DOMAIN,
    _by_columns,
    _domain_codes,
    _extract_cols_from_term,
    _free_prefix,
    _name_rep_cols,
    _names_null,
    _normalize_by_term,
    _refuse_subnormal_controls,
    _rep_columns,
    _warn_and_keep,
    _weight_array,
    _WeightingBase,
    shared_docs,
)

if TYPE_CHECKING:  # pragma: no cover
    from orvan.core.sample import Sample


def _is_number(x: Any) -> bool:
    return isinstance(x, (int, float, np.integer, np.floating))


def _expand_term(term: Feature, df: pl.DataFrame, where: str) -> tuple[list[pl.Expr], list[Any]]:
    """Auxiliary column expressions of one feature, with their labels."""
    if isinstance(term, str):
        _check_numeric_term(term, df, where)
        return [name_col(term).cast(pl.Float64).fill_null(0.0).alias(term)], [term]

    if isinstance(term, Cat):
        c = term.name
        _check_cat_term(term, df, where)
        levels = _kept_levels(_level_order(plain_series(df.get_column(c)).unique()).to_list(), term, where)
        exprs: list[pl.Expr] = []
        for i, lv in enumerate(levels):
            ind = name_col(c).is_null() if lv is None else name_col(c) == pl.lit(lv)
            exprs.append(ind.cast(pl.Float64).fill_null(0.0).alias(f"_tmp_cat_{c}_{i}"))
        return exprs, list(levels)

    if isinstance(term, Cross):
        l_exprs, l_labels = _expand_term(term.left, df, where)
        r_exprs, r_labels = _expand_term(term.right, df, where)
        exprs = []
        labels: list[Any] = []
        k = 0
        for le, ll in zip(l_exprs, l_labels):
            for re_, rl in zip(r_exprs, r_labels):
                exprs.append((le * re_).alias(f"_tmp_cross_{k}"))
                labels.append(_to_tuple(ll) + _to_tuple(rl))
                k += 1
        return exprs, labels

    raise TypeError(f"Unsupported term type: {type(term)}")


def _check_numeric_term(term: str, df: pl.DataFrame, where: str) -> None:
    """A column named as a numeric auxiliary: present, numeric (or boolean), without nulls."""
    if term not in df.columns:
        raise KeyError(f"{where}: Continuous term '{term}' not found in data.")
    dtype = df.schema[term]
    if not (dtype.is_numeric() or dtype == pl.Boolean):
        kind = "text" if dtype in (pl.String, pl.Categorical) or isinstance(dtype, pl.Enum) else str(dtype)
        marks = numbers_read_hint(df.get_column(term))
        fix = marks if marks else f", use Cat({term!r})."
        raise TypeError(f"{where}: auxiliaries must be numeric; {term!r} is {kind}{fix}")
    n_null = df.get_column(term).null_count()
    if n_null:
        # A null is no 0: taking it as one would calibrate to a wrong total.
        raise DimensionError(
            title="Missing values in auxiliary column",
            detail=f"Column '{term}' holds {n_null} null value{'s' if n_null != 1 else ''}.",
            code="AUX_NA",
            where=where,
            param=term,
            hint="Fill or drop the missing values, or use Cat() to give them a level of their own.",
        )


def _check_cat_term(term: Cat, df: pl.DataFrame, where: str) -> None:
    if term.name not in df.columns:
        raise KeyError(f"{where}: Cat variable '{term.name}' not found.")


def _level_order(distinct: pl.Series) -> pl.Series:
    """The levels of a ``Cat``: the column's distinct values in the frame library's
    ascending order for its type, the missing value first."""
    return distinct.sort(nulls_last=False)


def _is_ref(level: Any, term: Cat) -> bool:
    return term.ref is not None and level is not None and level == term.ref


def _kept_levels(levels: list[Any], term: Cat, where: str) -> list[Any]:
    """The levels of a ``Cat`` without its reference level (which must be one of them)."""
    if term.ref is None:
        return levels
    if not any(_is_ref(lv, term) for lv in levels):
        raise ValueError(f"{where}: Reference level '{term.ref!r}' not found in '{term.name}'.")
    return [lv for lv in levels if not _is_ref(lv, term)]


class _Part(NamedTuple):
    """A feature's auxiliary columns as the native core reads them: their labels,
    each row's code (``keys - lo``; None: every row has code 0), the column of each
    code (its label's position, -1 for none) and each row's value (None: 1).
    ``left_out``: the labels of the data's levels that have no column (a
    reference level, and the pairs of an interaction that hold one)."""

    labels: list[Any]
    keys: np.ndarray | None
    lo: int
    cols: np.ndarray
    values: np.ndarray | None
    left_out: tuple[Any, ...] = ()


def _cat_codes(s: pl.Series) -> tuple[np.ndarray, int, pl.Series, np.ndarray | None]:
    """(keys, lo, the distinct values, the position among them of each code
    ``keys - lo`` or None where code j is value j) of a ``Cat``'s column, read by
    the package's label coding: a column of small non-negative integers is its own
    keys (one pass finds the values present; nothing is written)."""
    n = s.len()
    if is_integer_dtype(s.dtype) and n and not s.null_count() and not is_wide_unsigned(s):
        keys = int_keys(s)
        _lo, hi, present = _native.int_levels(keys, dense_cap(n))
        if present is not None:
            values = np.flatnonzero(present)
            position = np.full(hi + 1, -1, dtype=np.int64)
            position[values] = np.arange(values.size)
            return keys, 0, pl.Series(values).cast(s.dtype), position
    keys, lo, labels = group_labels(s, ordered=False)
    try:
        distinct = pl.Series(labels, dtype=s.dtype)
    except Exception:  # noqa: BLE001 - a type the values cannot be rebuilt in: coded by the frame library
        distinct = pl.Series([])
    if distinct.len() != len(labels) or distinct.dtype != s.dtype:
        levels = _level_order(s.unique())
        table = pl.DataFrame({"v": levels}).with_row_index("code")
        codes = pl.DataFrame({"v": s}).join(table, on="v", how="left", nulls_equal=True, maintain_order="left")
        return codes.get_column("code").cast(pl.Int32).to_numpy(), 0, levels, None
    return keys, lo, distinct, None


def _cat_part(term: Cat, df: pl.DataFrame, where: str) -> _Part:
    """The columns of a ``Cat``: one per level but the reference, in level order."""
    _check_cat_term(term, df, where)
    keys, lo, distinct, position = _cat_codes(plain_series(df.get_column(term.name)))
    order = distinct.arg_sort(nulls_last=False).to_numpy()
    levels = distinct.gather(order).to_list()
    kept = _kept_levels(levels, term, where)
    column = np.full(len(levels), -1, dtype=np.int64)
    column[[i for i, lv in enumerate(levels) if not _is_ref(lv, term)]] = np.arange(len(kept))
    cols = np.empty(len(levels), dtype=np.int64)
    cols[order] = column  # value -> level -> column
    if position is not None:
        cols = np.where(position >= 0, cols[np.maximum(position, 0)], -1)
    return _Part(kept, keys, lo, cols, None, tuple(lv for lv in levels if _is_ref(lv, term)))


def _cross_part(left: _Part, right: _Part, n: int) -> _Part:
    """The columns of a ``Cross``: one per pair of a left and a right column, the
    right varying fastest; a row's value is the left value times the right."""
    labels = [_to_tuple(lb) + _to_tuple(rb) for lb in left.labels for rb in right.labels]
    lhs = [(lb, False) for lb in left.labels] + [(lb, True) for lb in left.left_out]
    rhs = [(rb, False) for rb in right.labels] + [(rb, True) for rb in right.left_out]
    left_out = tuple(_to_tuple(lb) + _to_tuple(rb) for lb, lout in lhs for rb, rout in rhs if lout or rout)
    width = len(right.labels)
    both = (left.cols[:, None] >= 0) & (right.cols[None, :] >= 0)
    cols = np.where(both, left.cols[:, None] * width + right.cols[None, :], -1).reshape(-1)
    if left.keys is None and right.keys is None:
        keys = None
    else:
        lcode = np.zeros(n, dtype=np.int64) if left.keys is None else left.keys.astype(np.int64) - left.lo
        rcode = 0 if right.keys is None else right.keys.astype(np.int64) - right.lo
        keys = lcode * len(right.cols) + rcode
        if len(cols) > np.iinfo(np.int32).max:
            raise ValueError("An interaction of calibration terms has too many cells to code.")
        keys = keys.astype(np.int32)
    if left.values is None or right.values is None:
        values = left.values if right.values is None else right.values
    else:
        values = left.values * right.values
    return _Part(labels, keys, 0, cols, values, left_out)


def _to_tuple(x: Any) -> tuple:
    return x if isinstance(x, tuple) else (x,)


def _term_part(term: Feature, df: pl.DataFrame, where: str) -> _Part:
    """The auxiliary columns of one feature, as ``_expand_term`` expands it (the
    same labels, checks and errors), for the native core."""
    if isinstance(term, str):
        _check_numeric_term(term, df, where)
        values = plain_series(df.get_column(term)).cast(pl.Float64).to_numpy()
        return _Part([term], None, 0, np.zeros(1, dtype=np.int64), np.ascontiguousarray(values))
    if isinstance(term, Cat):
        return _cat_part(term, df, where)
    if isinstance(term, Cross):
        return _cross_part(_term_part(term.left, df, where), _term_part(term.right, df, where), df.height)
    raise TypeError(f"Unsupported term type: {type(term)}")


def _aux_terms(frame: pl.DataFrame, parts: list[_Part]) -> AuxTerms:
    """The auxiliary matrix of the terms' parts, one after the other."""
    out = []
    start = 0
    for part in parts:
        k = len(part.labels)
        if k:
            cols = np.where(part.cols >= 0, part.cols + start, -1).astype(np.int32)
            out.append(TermColumns(part.keys, part.lo, cols, part.values))
        start += k
    return AuxTerms(frame.height, start, out)


def _refuse_missing_by(frame: pl.DataFrame, by_cols: list[str], where: str) -> None:
    """Missing values (null or NaN) in the ``by`` columns of a calibration: refused."""
    found = missing_labels(frame, by_cols)
    if found:
        raise DimensionError(
            title="Missing values in `by` columns",
            detail=f"Nulls found in {by_cols}: " + ", ".join(f"'{c}' ({k} rows)" for c, k in found) + ".",
            code="BY_NA",
            where=where,
            param="by",
            hint="Use by_na='level' or 'drop', or fix data.",
        )


def _column_name(term: Feature, label: Any) -> str:
    """The name of one auxiliary column of a term: a numeric column's own name, else
    the term followed by the label in brackets (Cat('sex')['F'])."""
    if isinstance(term, str) and label == term:
        return term
    return f"{term}[{label!r}]"


def _match_term_targets(
    labels: list[Any],
    target_spec: Any,
    term_name: str,
    missing_rows: Callable[[], Sequence[tuple[str, int]]] = tuple,
    left_out: Sequence[Any] = (),
) -> list[float]:
    """The user's targets for one term, lined up with the term's labels
    (``missing_rows``: the term's columns with missing values and their rows,
    found when a message needs them). A key may also name a level of the data
    that has no column (``left_out``: a reference level), which is passed
    over; a key that names no level of the data is refused, as `rake` and
    `poststratify` refuse it: no weight can reach its total."""
    if _is_number(target_spec):
        if len(labels) != 1:
            raise ValueError(
                f"Scalar target provided for term '{term_name}' which expanded to {len(labels)} "
                "columns. Use a dict mapping labels to values."
            )
        return [float(target_spec)]
    if isinstance(target_spec, dict):
        found = match_level_keys(labels, list(target_spec), f"Targets for term '{term_name}'")
        missing = found.unnamed
        if missing:
            rows = missing_rows() if any(_names_null(lb) for lb in missing) else ()
            if rows:
                raise ValueError(
                    missing_label_message(
                        f"Missing targets for term '{term_name}': {missing}. The term's",
                        rows,
                        "they are a level of their own (None): fill them, drop those rows, or give that "
                        "level's total under None.",
                    )
                )
            raise ValueError(f"Missing targets for term '{term_name}': {missing}")
        absent = found.unused
        if absent and left_out:
            absent = match_level_keys(list(left_out), absent, f"Targets for term '{term_name}'").unused
        refuse_absent_levels(f"Targets for term '{term_name}'", absent)
        out: list[float] = []
        for lb, key in zip(labels, found.keys):
            v = target_spec[key]
            if not _is_number(v):
                raise TypeError(f"Target for '{term_name}':{lb!r} must be numeric.")
            out.append(float(v))
        return out
    raise TypeError(f"Unsupported target specification type for '{term_name}': {type(target_spec)}")


def _missing_of(data: pl.DataFrame, term: Feature) -> Callable[[], list[tuple[str, int]]]:
    """The columns of a term that hold missing values and their rows, when asked."""
    return lambda: missing_labels(data, _extract_cols_from_term(term))


def _design_weight(sample: Sample, data: pl.DataFrame, where: str) -> np.ndarray:
    """The design's weight column, which must name a column of the data."""
    wgt = sample.design.wgt
    if not isinstance(wgt, str) or wgt not in data.columns:
        raise MethodError.invalid_choice(
            where=where,
            param="design.wgt",
            got=wgt,
            allowed=data.columns,
            hint="Design must reference an existing weight column.",
        )
    return _weight_array(data, wgt)


def _aux_of(aux_vars: Any, n_rows: int, where: str) -> np.ndarray | AuxTerms:
    """The auxiliary matrix (a vector is one column; a matrix given by its terms is
    taken as it is), one row per row of the data."""
    X = aux_vars if isinstance(aux_vars, AuxTerms) else np.asarray(aux_vars, dtype=np.float64)
    if X.ndim == 1:
        X = np.asarray(X).reshape(-1, 1)
    if X.shape[0] != n_rows:
        n_cols = X.shape[1] if X.ndim > 1 else 1
        raise DimensionError(
            title="Shape mismatch",
            detail=f"aux_vars has {X.shape[0]} rows; data has {n_rows}.",
            code="SHAPE_MISMATCH",
            where=where,
            param="aux_vars",
            expected=f"(n,{n_cols}) with n={n_rows}",
            got=f"(n={X.shape[0]},{n_cols})",
        )
    return X


def _controls_by_label(control: Any, labels: Sequence[Category] | None, domain: Any) -> Any:
    """With ``labels``, the control totals (a mapping by label, or per domain a
    mapping of such mappings) as the kernel reads them: in the order of the
    labels, every label given and no other."""
    if labels is None:
        return control
    label_list = list(labels)

    def by_label(spec: Mapping, domain_key: Any = _NO_DOMAIN) -> list[float]:
        missing = [lb for lb in label_list if lb not in spec]
        extra = [k for k in spec if k not in label_list]
        if missing or extra:
            in_domain = "" if domain_key is _NO_DOMAIN else f" in domain {domain_key!r}"
            raise ValueError(f"Control keys mismatch{in_domain}. Missing: {missing}, Extra: {extra}")
        return [float(spec[lb]) for lb in label_list]

    if domain is None and isinstance(control, dict):
        return np.array(by_label(control), dtype=np.float64)
    if domain is not None and isinstance(control, Mapping):
        # Every domain's mapping is matched by label, as the global one is;
        # the kernel then reads the values in column order.
        return {
            key: (dict(enumerate(by_label(spec, key))) if isinstance(spec, Mapping) else spec)
            for key, spec in control.items()
        }
    return control


def _calibrated_replicates(
    frame: pl.DataFrame,
    rep_cols: list[str],
    X: np.ndarray | AuxTerms,
    control: Any,
    domain: Any,
    scale: Any,
    bounded: bool,
    labels: Sequence[Category] | None,
) -> tuple[list[np.ndarray], list[str]]:
    """Each replicate column calibrated to the same totals, and the totals they
    miss: a replicate can legitimately miss one (a jackknife replicate that drops
    every unit of a domain), which is warned about, not refused."""
    values = []
    unmet: list[str] = []
    for c in rep_cols:
        rep_result, misses = _calibrate_detail(
            samp_weight=_weight_array(frame, c, "Replicate weight column"),
            aux_vars=X,
            control=control,
            domain=domain,
            scale=scale,
            bounded=bounded,
            additive=False,
            labels=labels,
        )
        values.append(rep_result)
        unmet.extend(f"{c} {m}" for m in misses)
    return values, unmet


class _Calibration(_WeightingBase):
    """``control_aux_template``, ``build_aux_matrix``, ``calibrate`` and
    ``calibrate_matrix`` of the weighting namespace."""

    def control_aux_template(
        self,
        *,
        x: Sequence[Feature],
        by: Feature | None = None,
        by_na: str = "error",
        na_label: str = "__NA__",
    ) -> dict:
        """An empty control template for `calibrate`: every auxiliary column, mapped to NaN.

        Parameters
        ----------
        x : sequence of str, Cat or Cross
            The calibration terms: numeric columns, ``Cat("col")`` for one column
            per level, ``Cross(...)`` for interactions.
        by : str, Cat, Cross or None, default None
            Calibrate separately within these domains; the template then has one
            entry per domain.
        by_na : {"error", "level", "drop"}, default "error"
            Missing values of ``by``: refuse them, make them a level, or drop
            their rows.
        na_label : str, default "__NA__"
            Label of the missing-value level.

        Returns
        -------
        dict
            Column label to NaN (per domain with ``by``).

        Raises
        ------
        MethodError
            No terms, or terms that give no column.
        DimensionError
            Missing values in ``by`` with ``by_na="error"``.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> from orvan import Cat
        >>> s.weighting.control_aux_template(x=[Cat("area"), "hh_size"])
        {'rural': nan, 'urban': nan, 'hh_size': nan}
        """
        _, template = self._aux_matrix(
            x=x, by=by, by_na=by_na, na_label=na_label, where="Sample.weighting.control_aux_template"
        )
        return template

    def build_aux_matrix(
        self,
        *,
        x: Sequence[Feature],
        by: Feature | None = None,
        by_na: str = "error",
        na_label: str = "__NA__",
    ) -> tuple[np.ndarray, dict]:
        """The auxiliary matrix of calibration terms and its empty control template.

        Parameters
        ----------
        x : sequence of str, Cat or Cross
            The calibration terms, as for `control_aux_template`.
        by : str, Cat, Cross or None, default None
            Domains of a calibration by domain.
        by_na : {"error", "level", "drop"}, default "error"
            Missing values of ``by``: refuse them, make them a level, or drop
            their rows.
        na_label : str, default "__NA__"
            Label of the missing-value level.

        Returns
        -------
        tuple of (numpy.ndarray, dict)
            The matrix (one row per unit, one column per term level) and the
            template of `control_aux_template`.

        Raises
        ------
        MethodError
            No terms, or terms that give no column.
        DimensionError
            Missing values in ``by`` with ``by_na="error"``.
        """
        return self._aux_matrix(x=x, by=by, by_na=by_na, na_label=na_label, where="Sample.weighting.build_aux_matrix")

    def _aux_matrix(
        self, *, x: Sequence[Feature], by: Feature | None, by_na: str, na_label: str, where: str
    ) -> tuple[np.ndarray, dict]:
        """The body of ``build_aux_matrix``; ``where`` names the method the caller called."""
        frame = self._sample.data
        by_cols, _ = _normalize_by_term(frame, by, param_name="by")
        if not x:
            raise MethodError.not_applicable(where=where, method="aux builder", reason="No terms specified.")
        exprs: list[pl.Expr] = []
        labels: list[Any] = []
        for term in x:
            e, lb = _expand_term(term, frame, where)
            exprs.extend(e)
            labels.extend(lb)
        if not exprs:
            raise MethodError.not_applicable(where=where, method="aux builder", reason="Terms produced no columns.")
        named = [e.alias(f"__aux_col_{i}") for i, e in enumerate(exprs)]
        label_map = {lb: float("nan") for lb in labels}
        if not by_cols:
            return frame.select(named).to_numpy(), dict(label_map)

        if by_na == "error":
            _refuse_missing_by(frame, by_cols, where)
            by_exprs = [name_col(c) for c in by_cols]
        elif by_na == "level":
            by_exprs = []
            for c in by_cols:
                s = frame.get_column(c)
                if s.null_count() and s.dtype != pl.String:
                    by_exprs.append(name_col(c).cast(pl.String).fill_null(na_label))
                else:
                    by_exprs.append(name_col(c).fill_null(na_label) if s.null_count() else name_col(c))
        elif by_na == "drop":
            frame = frame.filter(pl.all_horizontal([name_col(c).is_not_null() for c in by_cols]))
            by_exprs = [name_col(c) for c in by_cols]
        else:
            raise ValueError("by_na must be 'error', 'level', or 'drop'.")
        # Duplicate by columns (a Cross of a column with itself) need names of their own.
        by_named = [e.alias(f"__by_col_{j}") for j, e in enumerate(by_exprs)]
        sel = frame.select(named + by_named)
        n_aux = len(named)
        matrix = sel.select(sel.columns[:n_aux]).to_numpy()
        by_frame = sel.select(sel.columns[n_aux:])
        if len(by_cols) == 1:
            keys = by_frame.to_series(0).to_list()
        else:
            keys = by_frame.rows()
        distinct = list(dict.fromkeys(keys))
        try:
            distinct = sorted(distinct)
        except TypeError:
            distinct = list(set(distinct))
        template = {k: dict(label_map) for k in distinct}
        return matrix, template

    def _calibration_terms(
        self, terms: list[Any], by: Feature | None, where: str
    ) -> tuple[AuxTerms, dict[Any, _Part], list[Any] | None]:
        """The auxiliary matrix of ``calibrate``, given by its terms (never formed),
        each term's part (its labels), and the sorted domains of ``by`` (None
        without it); the checks and errors of ``build_aux_matrix`` in its order."""
        frame = self._sample.data
        by_cols = _by_columns(frame, by, "by") if by is not None else None
        if not terms:
            raise MethodError.not_applicable(where=where, method="aux builder", reason="No terms specified.")
        parts = [_term_part(term, frame, where) for term in terms]
        aux = _aux_terms(frame, parts)
        if aux.k == 0:
            raise MethodError.not_applicable(where=where, method="aux builder", reason="Terms produced no columns.")
        domains = None
        if by_cols:
            _refuse_missing_by(frame, by_cols, where)
            domains = frame_keys(frame, by_cols).keys
        return aux, dict(zip(terms, parts)), domains

    @answers_r_names("Weighting.calibrate")
    @shared_docs()
    def calibrate(
        self,
        *,
        controls: dict,
        by: Feature | None = None,
        scale: Any = 1.0,
        bounded: bool = False,
        additive: bool = False,
        wgt_name: str = "calib_wgt",
        replace: bool = False,
        update_design_wgts: bool = True,
    ) -> Sample:
        """Calibrate the weights (linear method) to known totals of auxiliary terms.

        Like R's ``calibrate(..., calfun="linear")``: the weights change as little
        as possible (chi-square distance) while the weighted totals of the terms
        meet their controls. Replicate weights are calibrated to the same totals.

        Parameters
        ----------
        controls : dict
            Without ``by``: term to target, for instance
            ``{"hh_size": 600000, Cat("area"): {"urban": 60000, "rural": 90000}}``
            (a number for a numeric term, a mapping from level to total for a
            ``Cat`` or ``Cross``). With ``by``: domain to such a mapping.
            Levels and domains are named as in `rake`: by their value, or by
            another writing of it when no other level reads alike.
        by : str, Cat, Cross or None, default None
            Calibrate separately within these domains.
        scale : number or array, default 1.0
            Scale factors of the distance (one number or one per row, > 0).
        bounded : bool, default False
            Bounded calibration; not available (raises NotImplementedError).
        additive : bool, default False
            Return adjustment factors instead of weights (not stored in the
            design).
        wgt_name : str, default "calib_wgt"
            Name of the new weight column; must not exist yet.
        replace : bool, default False
            Accepted for compatibility; the weight column is never overwritten.
        <update design>

        Returns
        -------
        Sample
            The same sample, with the calibrated weight.

        Raises
        ------
        MethodError
            Empty ``controls``, a ``wgt_name`` that exists, or no weight column.
        ValueError
            Targets that do not match the terms' levels or the domains (a key
            naming a level that no row holds among them, as `rake` and
            `poststratify` refuse it), or totals that no calibration can reach; a ``Cat`` column with missing values
            (null or NaN, a level of their own) whose level the targets do not
            name under None, naming the column and its rows.
        TypeError
            A target that is not numeric.
        NotImplementedError
            ``bounded=True``.

        Notes
        -----
        <in place>

        The Taylor standard errors that follow treat the calibrated weights as
        fixed (R's ``calibrate`` linearises the adjustment and gives smaller
        ones); replicate weights created before calibrating are calibrated with
        the weight and carry the adjustment into the replicate variance.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> cal = s.clone()
        >>> _ = cal.weighting.calibrate(controls={"hh_size": 600000})
        >>> round(cal.data.select(pl.col("calib_wgt") * pl.col("hh_size")).sum().item())
        600000
        """
        where = "Sample.weighting.calibrate"
        if not isinstance(controls, dict) or not controls:
            raise MethodError.not_applicable(
                where=where,
                method="calibrate",
                reason="`controls` must be a non-empty dictionary.",
                param="controls",
            )
        if by is None:
            terms = list(controls.keys())
        else:
            first = next(iter(controls.values()))
            if not isinstance(first, dict):
                raise TypeError(
                    f"When `by` is used, `controls` values must be dictionaries of targets. Got {type(first)}."
                )
            terms = list(first.keys())
        X, term_parts, domains = self._calibration_terms(terms, by, where)
        term_labels = {term: part.labels for term, part in term_parts.items()}
        data = self._sample.data
        # Each term's targets are matched with that term's own labels (two Cat terms
        # may share level labels): one target per matrix column. The columns are
        # named by term and label, one name each.
        term_missing = {term: _missing_of(data, term) for term in terms}
        labels = [_column_name(term, lb) for term in terms for lb in term_labels[term]]
        if len(labels) != X.shape[1]:
            raise RuntimeError("Internal error: Design matrix label alignment mismatch.")

        if by is None:
            targets: list[float] = []
            for term in terms:
                targets.extend(
                    _match_term_targets(
                        term_labels[term], controls[term], str(term), term_missing[term], term_parts[term].left_out
                    )
                )
            control: Any = np.asarray(targets, dtype=np.float64)
        else:
            assert domains is not None
            found = match_level_keys(domains, list(controls), "Controls of the domains")
            if found.unnamed or found.unused:
                raise ValueError(
                    f"Domain mismatch in controls. Missing={set(found.unnamed)}, Extra={set(found.unused)}"
                )
            domain_of = dict(zip(found.keys, domains))
            control = {}
            for dom, spec in controls.items():
                vals: list[float] = []
                for term in terms:
                    if not isinstance(spec, Mapping) or term not in spec:
                        raise ValueError(f"Missing specification for term '{term}' in domain '{dom}'.")
                    vals.extend(
                        _match_term_targets(
                            term_labels[term], spec[term], str(term), term_missing[term], term_parts[term].left_out
                        )
                    )
                control[domain_of[dom]] = dict(zip(labels, vals))
        result = self.calibrate_matrix(
            aux_vars=X,  # type: ignore[arg-type]  # the matrix given by its terms
            control=control,
            by=by,
            scale=scale,
            bounded=bounded,
            additive=additive,
            wgt_name=wgt_name,
            replace=replace,
            update_design_wgts=update_design_wgts,
            labels=labels,
            weights_only=False,
        )
        assert not isinstance(result, np.ndarray)  # weights_only=False gives the sample
        return result

    @shared_docs()
    def calibrate_matrix(
        self,
        *,
        aux_vars: np.ndarray,
        control: Any,
        by: Feature | None = None,
        scale: Any = 1.0,
        wgt_name: str = "calib_wgt",
        replace: bool = False,  # noqa: ARG002 - accepted for compatibility, documented as changing nothing
        update_design_wgts: bool = True,
        labels: Sequence[Category] | None = None,
        weights_only: bool = False,
        bounded: bool = False,
        additive: bool = False,
    ) -> Sample | np.ndarray:
        """Calibrate the weights (linear method) to totals of the columns of a matrix.

        Parameters
        ----------
        aux_vars : numpy.ndarray
            Auxiliary matrix, one row per unit (see `build_aux_matrix`).
        control : array, dict or number
            Target totals, one per column (a mapping by label with ``labels``);
            with ``by`` a mapping from domain to targets.
        by : str, Cat, Cross or None, default None
            Calibrate separately within these domains.
        scale : number or array, default 1.0
            Scale factors of the distance.
        wgt_name : str, default "calib_wgt"
            Name of the new weight column; must not exist yet.
        replace : bool, default False
            Accepted for compatibility; changes nothing.
        <update design>
        labels : sequence or None, default None
            Names of the matrix columns, to match mappings of targets.
        weights_only : bool, default False
            Return the calibrated weights (or factors) without changing the
            sample.
        bounded : bool, default False
            Bounded calibration; not available (raises NotImplementedError).
        additive : bool, default False
            Return adjustment factors instead of weights.

        Returns
        -------
        Sample or numpy.ndarray
            The same sample with the calibrated weight, or the weights (factors)
            with ``weights_only``.

        Raises
        ------
        DimensionError
            ``aux_vars`` with another number of rows than the data.
        MethodError
            No weight column, or a ``wgt_name`` that exists.
        ValueError
            Targets that do not match the columns, or that no calibration can
            reach.

        Notes
        -----
        <in place>
        With ``weights_only`` the sample is not changed.
        """
        where = "Sample.weighting.calibrate_matrix"
        sample = self._sample
        data = sample.data
        w = _design_weight(sample, data, where)
        X = _aux_of(aux_vars, data.height, where)
        domain = _domain_codes(data, by)
        control = _controls_by_label(control, labels, domain)
        _refuse_subnormal_controls(control, None if labels is None else list(labels), by=domain is not None)
        result = _calibrate(
            samp_weight=w,
            aux_vars=X,
            control=control,
            domain=domain,
            scale=scale,
            bounded=bounded,
            additive=additive,
            labels=labels,
        )
        if weights_only:
            return result
        if wgt_name in data.columns or wgt_name in sample._data.columns:
            raise MethodError.invalid_choice(
                where=where,
                param="wgt_name",
                got=wgt_name,
                allowed=[c for c in data.columns if c != wgt_name],
                hint="Choose a new column name or drop the existing one first.",
            )
        design = sample._design
        rep = design.rep_wgts
        rep_series: list[pl.Series] = []
        unmet: list[str] = []
        new_design = design
        # The design follows ``update_design_wgts``, as in every other adjustment
        # (``replace`` is kept for compatibility and changes nothing here). Factors
        # (``additive``) are no weights: the design never points at them.
        if update_design_wgts and not additive:
            new_design = design.update(wgt=wgt_name)
            # Once the design reads the calibrated weight, replicates left uncalibrated
            # would give the variance of the uncalibrated estimator: each replicate is
            # calibrated to the same totals, as the full-sample weight was.
            if rep is not None:
                rep_cols = _rep_columns(design, sample._data)
                values, unmet = _calibrated_replicates(
                    sample._data, rep_cols, X, control, domain, scale, bounded, labels
                )
                existing = set(sample._data.columns) | {wgt_name}
                new_prefix = _free_prefix("calib_" + rep.prefix, existing, len(rep_cols))
                names = _name_rep_cols(new_prefix, len(rep_cols))
                rep_series = [pl.Series(n, v, dtype=pl.Float64) for n, v in zip(names, values)]
                new_design = new_design.update_rep_weights(prefix=new_prefix)
        with sample._lock:  # one change: no request sees part of it
            sample._data = sample._data.with_columns(pl.Series(wgt_name, result, dtype=pl.Float64), *rep_series)
            sample._design = new_design
        if unmet:
            shown = "; ".join(unmet[:10]) + (f"; and {len(unmet) - 10} more" if len(unmet) > 10 else "")
            detail = f"Calibrated replicate weights miss their control totals: {shown}."
            _warn_and_keep(
                sample,
                detail,
                code="CALIBRATION_TOTALS_UNMET",
                title="Replicate calibration missed its totals",
                where=where,
                param="control",
            )
        return sample
