"""The wrangling namespace of a sample: column cleaning, coding, renaming, labels, filters.

``Wrangling`` works on the one ``Sample`` it was made for and keeps that
sample's design, internal design-key columns and labels in step with the data.
Every operation except ``mutate`` changes its sample in place and returns it;
``mutate`` returns a shallow copy carrying the new frame (or, with
``inplace=True``, changes its sample too).
"""

from __future__ import annotations

import logging
import math
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, Union

import msgspec
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError

from orvan.core.constants import (
    _INTERNAL_CONCAT_SUFFIX,
    ORVAN_ROW_INDEX,
    RESERVED_COLUMNS,
    is_reserved_column,
)
from orvan.core.enumerations import CaseStyle, LetterCase
from orvan.core.expr import Expr, to_polars_expr
from orvan.core.schema import Schema
from orvan.core.types import _MISSING, _MissingType
from orvan.core.warnings import Severity, warn_user
from orvan.engine.wrangling.cleaning import (
    _bottom_and_top_code,
    _bottom_code,
    _categorize,
    _clean_names,
    _design_with_renamed_columns,
    _in_values,
    _is_text_dtype,
    _map_name_in_design,
    _map_tuple_in_design,
    _recode,
    _recoded_value_labels,
    _rename,
    _top_code,
    _update_label_keys,
)
from orvan.errors import DimensionError, LabelError, MethodError, OrvanError
from orvan.questionnaire import Label
from orvan.utils._columns import drop_names, name_col, names_read, select_names
from orvan.utils.arguments import answers_r_names
from orvan.utils.helpers import _normalize_columns_arg

if TYPE_CHECKING:
    from orvan.core.design import Design
    from orvan.core.sample import Sample
    from orvan.core.types import MutateValue, WhereArg

__all__ = ["Wrangling"]

log = logging.getLogger(__name__)

INTEGER_DTYPES = {pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64}
FLOAT_DTYPES = {pl.Float32, pl.Float64}

ExprLike = Union[Expr, str, Callable[[Mapping[str, Expr]], Expr]]  # noqa: UP007 (a runtime alias)

_KEY_GROUPS = ("stratum", "psu", "ssu")
_NAME_FIELDS = ("row_index", "wgt", "prob", "hit", "mos", "pop_size")
_NULL_TOKEN = "__Null__"

# re-exported for callers of the namespace module
_design_with_renamed_columns = _design_with_renamed_columns
_map_name_in_design = _map_name_in_design
_map_tuple_in_design = _map_tuple_in_design


def _root_names_safe(expr: pl.Expr) -> set[str]:
    try:
        return names_read(expr)
    except Exception:  # noqa: BLE001 - an expression without root names names no column
        return set()


def _compile_mutations(
    items: Iterable[tuple[str, Any]], frame: pl.DataFrame, where: str
) -> dict[str, tuple[pl.Expr | pl.Series, set[str]]]:
    """Each output of ``mutate`` as an expression or series, with the columns it reads."""
    n_rows = frame.height
    env = {name: name_col(name) for name in frame.columns}

    compiled: dict[str, tuple[pl.Expr | pl.Series, set[str]]] = {}
    for out_name, value in items:
        try:
            if callable(value):
                value = value(env)
            obj = _as_output_obj(value, out_name, n_rows)
        except Exception as exc:
            raise MethodError(
                title="Column transformation failed",
                detail=str(exc),
                code="MUTATE_COMPILE_FAILED",
                where=where,
                hint=(
                    "Check names, syntax, that array/series lengths match n_rows, "
                    "and finalize when/then with .otherwise(...)."
                ),
            ) from exc
        deps = _root_names_safe(obj) if isinstance(obj, pl.Expr) else set()
        compiled[out_name] = (obj, deps)
    return compiled


def _apply_in_dependency_order(
    frame: pl.DataFrame, compiled: dict[str, tuple[pl.Expr | pl.Series, set[str]]], where: str
) -> pl.DataFrame:
    """The frame with the outputs of ``mutate`` added in batches, each output once
    the columns it reads exist; refuses missing columns and circular outputs."""
    current_cols = set(frame.columns)
    pending = list(compiled)
    max_iters = len(compiled) + 8
    for _ in range(max_iters):
        ready = [n for n in pending if compiled[n][1] <= current_cols]
        if not ready:
            break
        batch_objs = [compiled[n][0] for n in ready]
        try:
            frame = frame.with_columns(batch_objs)
        except ColumnNotFoundError as exc:
            missing_by_out = {n: sorted(compiled[n][1] - current_cols) for n in ready if compiled[n][1] - current_cols}
            missing = [m for lst in missing_by_out.values() for m in lst]
            if not missing:
                found = re.search(r'"([^"]+)"', str(exc))
                missing = [found.group(1)] if found else []
            raise DimensionError.missing_columns(where=where, param="columns", missing=missing) from exc
        except Exception as exc:
            raise MethodError(
                title="Column transformation failed",
                detail=str(exc),
                code="MUTATE_WITH_COLUMNS_FAILED",
                where=where,
            ) from exc
        pending = [n for n in pending if n not in ready]
        current_cols.update(ready)
        if not pending:
            break

    if pending:
        unresolved = {n: sorted(compiled[n][1] - current_cols) for n in pending}
        pend = set(pending)
        missing_outside = sorted(
            {d for deps in unresolved.values() for d in deps if d not in pend and d not in current_cols}
        )
        if missing_outside:
            raise DimensionError.missing_columns(
                where=where, param="specs", missing=missing_outside, available=list(frame.columns)
            )
        raise MethodError(
            title="Dependency resolution failed",
            detail=f"Circular or mutually dependent outputs: {unresolved}",
            code="MUTATE_DEPENDENCY_ERROR",
            where=where,
            hint="Split into multiple mutate() calls or break the circular reference.",
        )
    return frame


def _check_nan_keys(mapping: Mapping[Any, Any], *, where: str, var: str | None = None) -> None:
    for k in mapping:
        if isinstance(k, float) and math.isnan(k):
            w = where if not var else f"{where} ({var})"
            raise LabelError.nan_key_forbidden(where=w)


def _split_categories(
    categories: Mapping[Any, Any] | None, where: str
) -> tuple[dict[Any, Any] | None, dict[Any, Any] | None]:
    """The value labels of ``apply_labels``, checked: (per column, for every column)."""
    per_var: dict[Any, Any] | None = None
    global_cats: dict[Any, Any] | None = None
    if categories is not None:
        if not isinstance(categories, dict):
            raise MethodError.invalid_type(
                where=where,
                param="categories",
                got=categories,
                expected="dict[Category, str] or dict[str, dict[Category, str]]",
                hint="Use {'var': {0:'No',1:'Yes'}} or {0:'No',1:'Yes'}.",
            )
        if any(isinstance(v, dict) for v in categories.values()):
            per_var = categories
            for key, value in categories.items():
                if value is None:
                    continue
                if not isinstance(value, dict):
                    raise MethodError.invalid_type(
                        where=where,
                        param=f"categories[{key}]",
                        got=value,
                        expected="dict[Category, str] or None",
                    )
                _check_nan_keys(value, where=where, var=key)
        else:
            global_cats = categories
            _check_nan_keys(categories, where=f"{where}:global")
    return per_var, global_cats


def _as_name_list(x: Any) -> list[Any]:
    return [x] if isinstance(x, str) else list(x)


def _design_columns(design: Any) -> set[str]:
    """Every column name a design refers to (replicate columns included)."""
    out: set[str] = set()
    if design is None:
        return out
    for f in (*_NAME_FIELDS, *_KEY_GROUPS):
        v = getattr(design, f, None)
        if isinstance(v, str):
            out.add(v)
        elif isinstance(v, tuple):
            out.update(n for n in v if isinstance(n, str))
    rw = getattr(design, "rep_wgts", None)
    if rw is not None:
        out.update(rw.columns)
    return out


def _group_columns(design: Any) -> set[str]:
    out: set[str] = set()
    if design is None:
        return out
    for f in _KEY_GROUPS:
        v = getattr(design, f, None)
        if isinstance(v, str):
            out.add(v)
        elif isinstance(v, tuple):
            out.update(v)
    return out


def _rekeyed_schema(schema: Any, renames: Mapping[str, str] | None = None, keep: Iterable[str] | None = None) -> Any:
    """A new schema whose entries follow a rename and/or are limited to ``keep``."""
    measurements = getattr(schema, "measurements", None)
    if not isinstance(measurements, dict):
        return schema
    keep_set = None if keep is None else set(keep)
    out: dict[str, Any] = {}
    for name, m in measurements.items():
        new = renames.get(name, name) if renames else name
        if keep_set is not None and new not in keep_set:
            continue
        out[new] = m
    return msgspec.structs.replace(schema, measurements=out)


def _values_among(frame: pl.DataFrame, name: str, recodes: Mapping[Any, Any]) -> list[Any]:
    """The new values of ``recodes`` that column ``name`` of ``frame`` holds (none of another type)."""
    dtype = frame.schema[name]
    fits = []
    for value in recodes:
        try:
            _in_values(name, dtype, [value])
        except TypeError:  # a value of another type than the column's is not held
            continue
        if value is not None:
            fits.append(value)
    if not fits:
        return []
    return frame.select(name_col(name).filter(_in_values(name, dtype, fits))).to_series().unique().to_list()


def _retyped_schema(schema: Any, before: pl.DataFrame, after: pl.DataFrame, replaced: Iterable[str]) -> Any:
    """``schema`` with a fresh entry for each ``replaced`` column whose data type changed.

    A column recoded into text or binned in place is measured as the new
    column it now is; the others keep their entries.
    """
    measurements = getattr(schema, "measurements", None)
    changed = [c for c in dict.fromkeys(replaced) if before.schema.get(c) != after.schema.get(c)]
    if not isinstance(measurements, dict) or not changed:
        return schema
    fresh = Schema.infer(select_names(after, changed)).measurements
    return msgspec.structs.replace(schema, measurements={**measurements, **fresh})


def _as_output_obj(obj: Any, out_name: str, n_rows: int) -> pl.Expr | pl.Series:
    """Normalise one derived-column value into a named expression or Series."""
    if isinstance(obj, pl.Expr):
        return obj.alias(out_name)
    if isinstance(obj, Expr):
        return to_polars_expr(obj).alias(out_name)
    if isinstance(obj, pl.Series):
        if obj.len() != n_rows:
            raise ValueError(f"Series length {obj.len()} != n_rows {n_rows} for {out_name!r}")
        return obj.rename(out_name)
    try:
        is_array = isinstance(obj, np.ndarray)
    except Exception:  # noqa: BLE001 - any object may stand here; only an array is taken as one
        is_array = False
    if is_array:
        if obj.ndim == 0:
            raise ValueError(f"Sequence length 0 != n_rows {n_rows} for {out_name!r}")
        if obj.shape[0] != n_rows:
            raise ValueError(f"Sequence length {obj.shape[0]} != n_rows {n_rows} for {out_name!r}")
        # a private copy, so the new column never shares memory with the caller's array
        return pl.Series(out_name, np.array(obj, copy=True))
    if isinstance(obj, (list, tuple)):
        values = list(obj)
        if len(values) != n_rows:
            raise ValueError(f"Sequence length {len(values)} != n_rows {n_rows} for {out_name!r}")
        return pl.Series(out_name, values)
    return to_polars_expr(obj).alias(out_name)


class Wrangling:
    """Column and row preparation of one sample, keeping its design and labels in step.

    Reached as ``sample.wrangling``. Renaming, dropping or recoding a column
    that the design names updates the design, the internal design keys, the
    labels and the column schema with it.

    Parameters
    ----------
    sample : Sample
        The sample to work on.

    Notes
    -----
    Every method except `mutate` changes the sample in place and returns it, so
    calls chain; `mutate` returns a copy unless ``inplace=True``. Call
    `Sample.clone` first to keep the original.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
    >>> s.wrangling.clean_names().wrangling.top_code({"income": 50}, replace=True).data["income"].to_list()
    [10.0, 25.0, 40.0, 50.0]
    """

    def __init__(self, sample: Sample) -> None:
        self._sample = sample

    # ------------------------------------------------------------------
    # Design bookkeeping
    # ------------------------------------------------------------------

    def _internal(self) -> dict[str, Any]:
        return dict(getattr(self._sample, "_internal_design", None) or {})

    def _required_columns(self) -> set[str]:
        """Columns that the design and the internal key columns need, among those present."""
        names: set[str] = set()
        design = getattr(self._sample, "_design", None)
        internal = self._internal()
        if design is not None:
            for f in ("row_index", "stratum", "psu", "ssu", "wgt", "prob", "hit", "mos", "pop_size"):
                v = getattr(design, f, None)
                if isinstance(v, str):
                    names.add(v)
                elif isinstance(v, tuple):
                    names.update(n for n in v if isinstance(n, str))
            rw = getattr(design, "rep_wgts", None)
            if rw is not None:
                names.update(rw.columns)
        for g in _KEY_GROUPS:
            v = internal.get(g)
            if isinstance(v, str):
                names.add(v)
        present = set(self._sample._data.columns)
        return names & present

    def _sync_internal_keys(
        self, frame: pl.DataFrame, design: Any, internal: dict[str, Any]
    ) -> tuple[pl.DataFrame, dict[str, Any]]:
        """Rebuild the internal key columns from the design's group columns.

        A group the design no longer names loses its key column.
        """
        suffix = internal.get("suffix") or _INTERNAL_CONCAT_SUFFIX
        out = dict(internal)
        out.setdefault("suffix", suffix)
        frame, (_, s_cols, p_cols, ss_cols) = self._sample._create_concatenated_cols_from_lists(
            frame, design, by=None, null_token=_NULL_TOKEN, suffix=suffix
        )
        stale: list[str] = []
        for g, cols in zip(_KEY_GROUPS, (s_cols, p_cols, ss_cols)):
            key = f"{g}{suffix}"
            if cols:
                out[g] = key
            else:
                for name in (out.get(g), key):
                    if isinstance(name, str) and name in frame.columns and name not in stale:
                        stale.append(name)
                out[g] = None
        if stale:
            frame = drop_names(frame, stale)
        return frame, out

    def _cleaned_state(self, frame: pl.DataFrame, where: str = "wrangling") -> dict[str, Any]:
        """Design, key mapping, labels and schema that fit ``frame`` after columns were dropped.

        Nothing is stored; the caller stores the returned state in one go.
        """
        sample = self._sample
        design = getattr(sample, "_design", None)
        internal = self._internal()
        labels = sample._labels
        cols = set(frame.columns)
        state: dict[str, Any] = {"frame": frame, "design": design, "internal": internal, "keys_changed": False}
        if design is not None:

            def keep_name(v: Any) -> Any:
                return v if v is None or v in cols else None

            def keep_tuple(v: Any) -> Any:
                if v is None:
                    return None
                if isinstance(v, str):
                    return v if v in cols else None
                kept = tuple(n for n in v if n in cols)
                return kept or None

            new = design.update(
                row_index=keep_name(design.row_index),
                wgt=keep_name(design.wgt),
                prob=keep_name(design.prob),
                hit=keep_name(design.hit),
                mos=keep_name(design.mos),
                pop_size=keep_name(design.pop_size),
                stratum=keep_tuple(design.stratum),
                psu=keep_tuple(design.psu),
                ssu=keep_tuple(design.ssu),
            )
            rw = design.rep_wgts
            if rw is not None:
                remaining = [c for c in rw.columns if c in cols]
                if len(remaining) < 2:
                    new = new.update(rep_wgts=None)
                    state["dropped_reps"] = ([c for c in rw.columns if c not in cols], remaining)
                elif len(remaining) < rw.n_reps:
                    # the replicate weights are the remaining columns, under
                    # their own names; no data column is renamed
                    coefs = rw.rep_coefs
                    if coefs is not None:  # per-replicate coefficients follow their columns
                        coefs = tuple(c for c, col in zip(coefs, rw.columns) if col in remaining)
                    new = new.update(
                        rep_wgts=msgspec.structs.replace(
                            rw, n_reps=len(remaining), rep_coefs=coefs, names=tuple(remaining)
                        )
                    )
            for g in _KEY_GROUPS:
                v = internal.get(g)
                if isinstance(v, str) and v not in cols:
                    internal[g] = None
            before = self._internal()
            groups_changed = any(getattr(new, g) != getattr(design, g) for g in _KEY_GROUPS)
            key_lost = any(
                getattr(new, g) is not None and isinstance(before.get(g), str) and internal.get(g) is None
                for g in _KEY_GROUPS
            )
            if groups_changed or key_lost:
                frame, internal = self._sync_internal_keys(frame, new, internal)
                state["keys_changed"] = True
            state.update(design=new, internal=internal)
        else:
            for g in _KEY_GROUPS:
                v = internal.get(g)
                if isinstance(v, str) and v not in cols:
                    internal[g] = None
        final_cols = set(frame.columns)
        if labels is not None:
            labels = {k: v for k, v in labels.items() if k in final_cols}
        state["frame"] = frame
        state["labels"] = labels
        try:
            state["fpc"] = sample._fpc_for(frame, state["design"], internal)
        except (ValueError, TypeError) as exc:
            raise MethodError(
                title="The population size does not fit the remaining data",
                detail=str(exc),
                code="DESIGN_UPDATE_FAILED",
                where=where,
            ) from exc
        return state

    def _store_state(self, state: Mapping[str, Any]) -> None:
        sample = self._sample
        with sample._lock:  # one change: no request sees part of it
            sample._data = state["frame"]
            sample._design = state["design"]
            sample._internal_design = state["internal"]
            sample._labels = state["labels"]
            sample._schema = _rekeyed_schema(sample._schema, keep=state["frame"].columns)
            if "fpc" in state:
                sample._fpc = state["fpc"]
        dropped = state.get("dropped_reps")
        if dropped:
            removed, left = dropped
            kept = f" ({', '.join(left)} stays as a data column)" if left else ""
            detail = (
                f"Replicate-weight columns removed: {', '.join(removed)}. Fewer than two remain, "
                f"so the design no longer uses replicate weights{kept}."
            )
            recorded = len(sample.warnings)
            sample.warn(
                code="REPLICATE_WEIGHTS_DROPPED", title="Replicate weights dropped", detail=detail, where="wrangling"
            )
            if len(sample.warnings) > recorded:  # the variance method changes: said once
                warn_user(f"Replicate weights dropped: {detail}")
        if state.get("keys_changed"):
            sample._check_for_singletons()

    def _auto_clean_design(self) -> None:
        """Clear from the design and the key mapping every column the data no longer holds."""
        if getattr(self._sample, "_design", None) is None:
            return
        self._store_state(self._cleaned_state(self._sample._data))

    def _warn_weight_coded(self, replaced: Iterable[str], where: str) -> None:
        """Warn when a top or bottom code overwrites the design's weight column."""
        wgt = getattr(getattr(self._sample, "_design", None), "wgt", None)
        hit = [c for c in replaced if wgt is not None and c == wgt]
        if hit:
            warn_user(
                f"{where}: {hit[0]!r} is the design's weight, now coded in place: every estimate uses the "
                "coded weights, and totals no longer add up to the population's. Code into a new column "
                "(replace=False) to keep the design's weights.",
                UserWarning,
            )

    def _store_coded(
        self,
        frame: pl.DataFrame,
        replaced: Iterable[str],
        where: str,
        labels: dict[str, Label] | None | _MissingType = _MISSING,
    ) -> None:
        """Store a frame whose columns ``replaced`` may have been overwritten.

        A column written under a name the package reserves for its own columns
        is refused first. When a design column was overwritten, the design is
        checked against the new values, and the internal key columns are
        rebuilt when a group column changed. ``labels``, when given, replaces
        the label registry in the same step.
        """
        sample = self._sample
        replaced = list(replaced)
        held = set(sample._data.columns)
        _refuse_reserved([*(c for c in frame.columns if c not in held), *replaced], where)
        schema = _retyped_schema(sample._schema, sample._data, frame, replaced)
        design = getattr(sample, "_design", None)
        touched = set(replaced) & _design_columns(design)
        if design is None or not touched:  # no design: nothing touched
            with sample._lock:
                sample._data = frame
                sample._schema = schema
                if not isinstance(labels, _MissingType):
                    sample._labels = labels
            return
        sample._validate_design_on(frame, design)
        frame = sample._rederive_weight(frame, design)
        internal = None
        if touched & _group_columns(design):
            frame, internal = self._sync_internal_keys(frame, design, self._internal())
        # a population size or group column that changed changes the correction
        fpc = sample._fpc_for(frame, design, internal)
        with sample._lock:  # one change: no request sees part of it
            sample._data = frame
            sample._fpc = fpc
            sample._schema = schema
            if not isinstance(labels, _MissingType):
                sample._labels = labels
            if internal is not None:
                sample._internal_design = internal
                sample._check_for_singletons()

    # ------------------------------------------------------------------
    # Column-name cleaning
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.clean_names")
    def clean_names(
        self,
        minimal: bool = False,
        remove: str | None = None,
        case_style: CaseStyle = CaseStyle.SNAKE,
        letter_case: LetterCase = LetterCase.LOWER,
    ) -> Sample:
        """Rewrite every column name into one naming style; labels and design follow.

        Characters other than letters, digits and underscores are removed,
        spaces and dashes become separators, and the words are joined in the
        chosen style. Two names that clean to the same text get "_1", "_2", ...;
        a name that cleans to nothing becomes "col_0", "col_1", .... The
        library's own columns (row index, selection columns, design keys) keep
        their names, and a name that cleans to one of them (such as
        "Orvan Sample Weight") gets a suffix too, with a warning, in
        `Sample.warnings` and as a Python ``UserWarning``.

        Parameters
        ----------
        minimal : bool, default False
            Only turn spaces and dashes into separators and change the case; keep
            other characters.
        remove : str or None, default None
            Regular expression matching the single characters to remove (letters,
            digits and underscores are always kept); a name that it leaves intact
            and that is already a plain word is kept as it is.
        case_style : CaseStyle, default CaseStyle.SNAKE
            ``SNAKE`` (region_name), ``CAMEL`` (regionName), ``PASCAL``
            (RegionName) or ``KEBAB`` (region-name).
        letter_case : LetterCase, default LetterCase.LOWER
            Letter case of snake and kebab names: ``LOWER``, ``UPPER``, ``TITLE``
            or ``ORIGINAL``.

        Returns
        -------
        Sample
            The same sample, with the new names.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.clean_names().data.columns[1:]
        ['region_name', 'income']
        """
        sample = self._sample
        keys = [v for g in _KEY_GROUPS if isinstance(v := self._internal().get(g), str)]
        hits: list[tuple[str, str, str]] = []
        frame, mapping = _clean_names(
            data=sample._data,
            minimal=minimal,
            remove=remove,
            case_style=case_style,
            letter_case=letter_case,
            keep=keys,
            reserved_hits=hits,
        )
        if not mapping:
            sample._data = frame
            return sample
        self._apply_renames(frame, mapping)
        if hits:
            detail = "Names that clean to a name reserved by the library were given a suffix: " + ", ".join(
                f"{old!r} -> {new!r} (not {res!r})" for old, res, new in hits
            )
            sample.warn(
                code="RESERVED_COLUMNS",
                title="Reserved column names",
                detail=detail,
                where="wrangling.clean_names",
                level=Severity.INFO,
                var=", ".join(new for _, _, new in hits),
                hint="Rename these columns if another name suits better.",
            )
            warn_user(detail, UserWarning)
        return sample

    def _apply_renames(self, frame: pl.DataFrame, renames: Mapping[str, str]) -> None:
        sample = self._sample
        design = getattr(sample, "_design", None)
        new_design: Design | None = _design_with_renamed_columns(design, renames) if design is not None else None
        labels = _update_label_keys(sample._labels, renames=renames)
        schema = _rekeyed_schema(sample._schema, renames=renames)
        with sample._lock:  # one change: no request sees part of it
            sample._data = frame
            sample._labels = labels
            if new_design is not None:
                sample._design = new_design
            sample._schema = schema

    # ------------------------------------------------------------------
    # Removing and keeping columns
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.remove_columns")
    def remove_columns(self, columns: str | Sequence[str] | None, *, force: bool = False) -> Sample:
        """Drop columns; columns the design needs are dropped only under ``force``.

        Parameters
        ----------
        columns : str, iterable of str or None
            The columns to drop, by their exact names (never read as patterns);
            None or "*" names every column ("*" names the column so called
            when the sample holds one).
        force : bool, default False
            Also drop columns that the design names (stratum, PSU, weight, ...);
            the design then forgets them.

        Returns
        -------
        Sample
            The same sample, without the columns.

        Raises
        ------
        MethodError
            A design column among ``columns`` without ``force=True``.
        DimensionError
            A column that the sample does not hold (code ``MISSING_COLUMNS``,
            naming it).

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.remove_columns("Income").data.columns[1:]
        ['Region Name']
        """
        sample = self._sample
        cols = self._named_columns(columns, where="wrangling.remove_columns")
        protected = self._required_columns()
        blocked = [c for c in cols if c in protected]
        if blocked and not force:
            raise MethodError(
                title="Cannot remove design-referenced columns",
                detail=", ".join(blocked),
                code="DROP_PROTECTED_COLUMNS",
                where="wrangling.remove_columns",
                hint="Pass force=True to drop them and automatically clean the design.",
            )
        frame = drop_names(sample._data, cols)
        self._finish_drop(frame, lost=bool(blocked), where="wrangling.remove_columns")
        return sample

    @answers_r_names("Wrangling.keep_columns")
    def keep_columns(self, columns: str | Sequence[str] | None, *, force: bool = False) -> Sample:
        """Keep only the listed columns; losing a design column needs ``force``.

        The row-index column and the internal design-key columns are the
        sample's own bookkeeping, not the caller's data: they stay without being
        listed (the row index first, the key columns last), so keeping every
        column the design names needs no ``force``.

        Parameters
        ----------
        columns : str, iterable of str or None
            The columns to keep, in the order wanted, by their exact names
            (never read as patterns); None or "*" keeps every column ("*" names
            the column so called when the sample holds one).
        force : bool, default False
            Allow dropping columns that the design names; the design then forgets
            them.

        Returns
        -------
        Sample
            The same sample, with only these columns.

        Raises
        ------
        MethodError
            A design column left out without ``force=True``.
        DimensionError
            A listed column that the sample does not hold (code
            ``MISSING_COLUMNS``, naming it).

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.
        """
        sample = self._sample
        cols = self._named_columns(columns, where="wrangling.keep_columns")
        present = sample._data.columns
        listed = set(cols)
        design = getattr(sample, "_design", None)
        row_index = getattr(design, "row_index", None) if design is not None else None
        if not isinstance(row_index, str):
            row_index = ORVAN_ROW_INDEX
        head = [row_index] if row_index in present and row_index not in listed else []
        keys = [
            v for g in _KEY_GROUPS if isinstance(v := self._internal().get(g), str) and v in present and v not in listed
        ]
        cols = [*head, *cols, *keys]
        protected = self._required_columns()
        listed = set(cols)
        lost = [c for c in sample._data.columns if c in protected and c not in listed]
        if lost and not force:
            raise MethodError(
                title="Keeping these columns would remove design-referenced columns",
                detail=", ".join(lost),
                code="KEEP_DROPS_PROTECTED",
                where="wrangling.keep_columns",
                hint="Pass force=True to proceed; the design will be cleaned automatically.",
            )
        frame = select_names(sample._data, cols)
        self._finish_drop(frame, lost=bool(lost), where="wrangling.keep_columns")
        return sample

    def _named_columns(self, columns: str | Sequence[str] | None, *, where: str) -> list[str]:
        """The listed columns, each an exact name the sample holds.

        None or "*" lists every column; "*" is a column's own name when the
        sample holds a column so called. A name is never read as a pattern, and
        one that the sample does not hold is refused, naming it.
        """
        frame = self._sample._data
        if isinstance(columns, str) and columns == "*" and "*" in frame.columns:
            return ["*"]
        cols = _normalize_columns_arg(data=frame, columns=columns)
        present = set(frame.columns)
        missing = list(dict.fromkeys(c for c in cols if not isinstance(c, str) or c not in present))
        if missing:
            raise DimensionError.missing_columns(where=where, param="columns", missing=missing)
        return cols

    def _finish_drop(self, frame: pl.DataFrame, *, lost: bool, where: str = "wrangling") -> None:
        sample = self._sample
        if lost:
            self._store_state(self._cleaned_state(frame, where=where))
            return
        cols = set(frame.columns)
        labels = sample._labels
        if labels is not None and any(k not in cols for k in labels):
            labels = {k: v for k, v in labels.items() if k in cols}
        schema = _rekeyed_schema(sample._schema, keep=frame.columns)
        with sample._lock:  # one change: no request sees part of it
            sample._data = frame
            sample._labels = labels
            sample._schema = schema

    # ------------------------------------------------------------------
    # Top and bottom coding
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.top_code")
    def top_code(
        self, top_codes: Mapping[str, float], *, replace: bool = False, into: str | Mapping[str, str] | None = None
    ) -> Sample:
        """Cap columns at upper bounds: values above the bound become the bound.

        Parameters
        ----------
        top_codes : dict
            Column name to its upper bound.
        replace : bool, default False
            Overwrite the source columns. With False each result goes into a new
            column: the name given by ``into``, else ``orvan_<column>_top_coded``.
        into : str, dict or None, default None
            Name of the output column (one source column), or a dictionary from
            source column to output name. Ignored with ``replace=True``.

        Returns
        -------
        Sample
            The same sample, with the coded columns.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            An output column that already exists (choose another ``into``).
        MethodError
            An output named as a column the package writes itself (row index,
            selection probability, weights, hits).
        TypeError
            ``into`` of another type than text, dictionary or None.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.top_code({"Income": 50}).data["orvan_Income_top_coded"].to_list()
        [10.0, 25.0, 40.0, 50.0]
        """
        frame = _top_code(self._sample._data, top_codes=top_codes, replace=replace, into=into)
        self._store_coded(frame, top_codes.keys() if (replace and top_codes) else (), "wrangling.top_code")
        if replace and top_codes:
            self._warn_weight_coded(top_codes.keys(), "wrangling.top_code")
        return self._sample

    @answers_r_names("Wrangling.bottom_code")
    def bottom_code(
        self,
        bottom_codes: Mapping[str, float],
        *,
        replace: bool = False,
        into: str | Mapping[str, str] | None = None,
    ) -> Sample:
        """Floor columns at lower bounds: values below the bound become the bound.

        Parameters
        ----------
        bottom_codes : dict
            Column name to its lower bound.
        replace : bool, default False
            Overwrite the source columns. With False each result goes into a new
            column: the name given by ``into``, else ``orvan_<column>_bottom_coded``.
        into : str, dict or None, default None
            Name of the output column (one source column), or a dictionary from
            source column to output name. Ignored with ``replace=True``.

        Returns
        -------
        Sample
            The same sample, with the coded columns.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            An output column that already exists (choose another ``into``).
        MethodError
            An output named as a column the package writes itself (row index,
            selection probability, weights, hits).
        TypeError
            ``into`` of another type than text, dictionary or None.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.bottom_code({"Income": 20}, into="income_floor").data["income_floor"].to_list()
        [20.0, 25.0, 40.0, 90.0]
        """
        frame = _bottom_code(self._sample._data, bottom_codes=bottom_codes, replace=replace, into=into)
        self._store_coded(frame, bottom_codes.keys() if (replace and bottom_codes) else (), "wrangling.bottom_code")
        if replace and bottom_codes:
            self._warn_weight_coded(bottom_codes.keys(), "wrangling.bottom_code")
        return self._sample

    @answers_r_names("Wrangling.bottom_and_top_code")
    def bottom_and_top_code(
        self,
        bottom_and_top_codes: Mapping[str, tuple[float, float] | list[float]],
        *,
        replace: bool = False,
        into: str | Mapping[str, str] | None = None,
    ) -> Sample:
        """Clamp columns into closed ranges.

        Parameters
        ----------
        bottom_and_top_codes : dict
            Column name to a pair ``(lower, upper)``.
        replace : bool, default False
            Overwrite the source columns. With False each result goes into a new
            column: the name given by ``into``, else ``orvan_<column>_bottom_and_top_coded``.
        into : str, dict or None, default None
            Name of the output column (one source column), or a dictionary from
            source column to output name. Ignored with ``replace=True``.

        Returns
        -------
        Sample
            The same sample, with the coded columns.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            An output column that already exists (choose another ``into``).
        MethodError
            An output named as a column the package writes itself (row index,
            selection probability, weights, hits).
        TypeError
            ``into`` of another type than text, dictionary or None.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.bottom_and_top_code({"Income": (20, 50)}, replace=True).data["Income"].to_list()
        [20.0, 25.0, 40.0, 50.0]
        """
        frame = _bottom_and_top_code(
            self._sample._data, bottom_and_top_codes=bottom_and_top_codes, replace=replace, into=into
        )
        self._store_coded(
            frame,
            bottom_and_top_codes.keys() if (replace and bottom_and_top_codes) else (),
            "wrangling.bottom_and_top_code",
        )
        if replace and bottom_and_top_codes:
            self._warn_weight_coded(bottom_and_top_codes.keys(), "wrangling.bottom_and_top_code")
        return self._sample

    # ------------------------------------------------------------------
    # Recoding and binning
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.recode")
    def recode(
        self,
        cols: str | list[str],
        recodes: Mapping[Any, Any],
        *,
        replace: bool = False,
        into: str | Mapping[str, str] | None = None,
    ) -> Sample:
        """Replace old values by new values in one or more columns.

        Parameters
        ----------
        cols : str or list of str
            The columns to recode.
        recodes : dict
            New value to the old value or list of old values it replaces, for
            instance ``{"low": [1, 2], "high": [3, 4]}``. Values that no entry
            names are kept; when every new value is text the output is a text
            column.
        replace : bool, default False
            Overwrite the source columns. With False each result goes into a new
            column: the name given by ``into``, else ``orvan_<column>_recoded``.
        into : str, dict or None, default None
            Name of the output column (one source column), or a dictionary from
            source column to output name. Ignored with ``replace=True``.

        Returns
        -------
        Sample
            The same sample, with the coded columns.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            An output column that already exists (choose another ``into``).
        MethodError
            An output named as a column the package writes itself (row index,
            selection probability, weights, hits).
        TypeError
            ``into`` of another type than text, dictionary or None.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        With ``replace=True`` the value labels of a column follow the recode;
        its variable label stays:

        - a code that no entry names, and that no value is recoded into,
          keeps its label;
        - a code recoded alone into a new value moves its label there (a
          reversed scale keeps each text with its meaning);
        - labels of codes merged into one value (several codes recoded into
          it, or one recoded into a value the column keeps) and of codes
          recoded to None are dropped, as is the label of a value that takes
          in other codes;
        - when the column becomes text, the codes kept are read as text
          (``2`` as ``"2"``, ``2.0`` as ``"2.0"``).

        A recode into a new column leaves the source's labels as they are and
        gives the new column none.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.recode("Region Name", {"North": "a", "South": "b"}, replace=True).data["Region Name"].to_list()
        ['North', 'North', 'South', 'South']
        """
        before = self._sample._data
        frame = _recode(before, cols=cols, recodes=recodes, replace=replace, into=into)
        replaced = _as_name_list(cols) if replace else []
        labels = self._labels_after_recode(replaced, recodes, before, frame)
        self._store_coded(frame, replaced, "wrangling.recode", labels)
        return self._sample

    def _labels_after_recode(
        self, replaced: Sequence[str], recodes: Mapping[Any, Any] | None, before: pl.DataFrame, after: pl.DataFrame
    ) -> dict[str, Label] | None | _MissingType:
        """The label registry once ``replaced`` columns were recoded in place (a missing marker: unchanged).

        Value labels follow the recode as `_recoded_value_labels` says; the
        variable label stays. ``recodes`` none: every value was replaced
        (binning), so no value label is left.
        """
        registry = self._sample._labels
        changed: dict[str, Label] = {}
        for name in dict.fromkeys(replaced):
            lab = (registry or {}).get(name)
            if lab is None or not isinstance(lab.categories, dict) or not lab.categories:
                continue
            old_type, new_type = before.schema[name], after.schema[name]
            # numbers or booleans turned into text: the codes kept are read as text
            text_from = old_type if new_type == pl.String and not _is_text_dtype(old_type) else None
            kept = (
                {}
                if recodes is None
                else _recoded_value_labels(
                    lab.categories, recodes, text_from=text_from, held=_values_among(before, name, recodes)
                )
            )
            changed[name] = lab.clone(categories=kept or None)
        if not changed:
            return _MISSING
        return {**(registry or {}), **changed}

    @answers_r_names("Wrangling.categorize")
    def categorize(
        self,
        col: str,
        bins: list[float],
        labels: list[str] | None = None,
        *,
        right: bool = True,
        replace: bool = False,
        into: str | Mapping[str, str] | None = None,
    ) -> Sample:
        """Bin a numeric column into interval labels.

        Parameters
        ----------
        col : str
            The numeric column to bin.
        bins : list of float
            The interval edges, strictly increasing; values outside every
            interval become null.
        labels : list of str or None, default None
            One label per interval; None writes the intervals, such as
            "(0, 30]". With text labels the output is a Polars ``Enum`` whose
            levels are the labels in bin order, so that estimates and tables
            list the bins as cut; it compares, filters and is written to files
            as text. A label given to two intervals is one level.
        right : bool, default True
            Intervals closed on the right, ``(a, b]``; False gives ``[a, b)``.
        replace : bool, default False
            Overwrite the source columns. With False each result goes into a new
            column: the name given by ``into``, else ``orvan_<column>_categorized``.
        into : str, dict or None, default None
            Name of the output column (one source column), or a dictionary from
            source column to output name. Ignored with ``replace=True``.

        Returns
        -------
        Sample
            The same sample, with the coded columns.

        Raises
        ------
        KeyError
            A column that the sample does not hold.
        ValueError
            Fewer than two edges, edges not increasing, a wrong number of
            labels, or an output column that already exists.
        TypeError
            ``into`` of another type than text, dictionary or None.
        MethodError
            An output named as a column the package writes itself (row index,
            selection probability, weights, hits).

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Binning in place follows the label rule of `recode`: every value is
        replaced by its interval, so the column keeps its variable label and
        loses its value labels; it is then measured as a categorical column.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.categorize("Income", [0, 30, 100], into="band").data["band"].to_list()
        ['(0, 30]', '(0, 30]', '(30, 100]', '(30, 100]']
        """
        before = self._sample._data
        frame = _categorize(
            data=before,
            varname=col,
            bins=bins,
            labels=labels,
            right=right,
            replace=replace,
            into=into,
        )
        replaced = [col] if replace else []
        self._store_coded(
            frame, replaced, "wrangling.categorize", self._labels_after_recode(replaced, None, before, frame)
        )
        return self._sample

    # ------------------------------------------------------------------
    # Renaming
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.rename_columns")
    def rename_columns(self, renames: Mapping[str, str]) -> Sample:
        """Rename columns; labels and the design follow the new names.

        Parameters
        ----------
        renames : dict
            Old name to new name. An empty mapping changes nothing.

        Returns
        -------
        Sample
            The same sample, with the new names.

        Raises
        ------
        MethodError
            A reserved column of the library (row index, selection columns) as
            source or target, or a target that already exists.
        KeyError or ValueError
            A source column that the sample does not hold, or duplicate targets.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.rename_columns({"Region Name": "region"}).data.columns[1:]
        ['region', 'Income']
        """
        sample = self._sample
        if not renames:
            return sample
        for old, new in renames.items():
            if is_reserved_column(old) or is_reserved_column(new):
                raise MethodError(
                    title="Reserved column names cannot be renamed",
                    detail=f"Forbidden: {sorted(RESERVED_COLUMNS)!r}"
                    if old in RESERVED_COLUMNS or new in RESERVED_COLUMNS
                    else f"Forbidden: an earlier draw's column <column>_phase<k>; got {old!r} -> {new!r}",
                    code="RENAME_FORBIDDEN",
                    where="wrangling.rename_columns",
                )
        keys = {v for g in _KEY_GROUPS if isinstance(v := self._internal().get(g), str)}
        touched = [n for pair in renames.items() for n in pair if n in keys]
        if touched:
            raise MethodError(
                title="Internal design-key columns cannot be renamed",
                detail=f"Forbidden: {sorted(set(touched))!r}",
                code="RENAME_FORBIDDEN",
                where="wrangling.rename_columns",
            )
        try:
            frame = _rename(sample._data, renames=renames)
        except (ValueError, KeyError):
            raise
        except Exception as exc:
            raise MethodError(
                title="Rename failed",
                detail=str(exc),
                code="RENAME_FAILED",
                where="wrangling.rename_columns",
            ) from exc
        self._apply_renames(frame, renames)
        return sample

    # ------------------------------------------------------------------
    # Labels
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.apply_labels")
    def apply_labels(
        self,
        cols: str | Iterable[str],
        labels: str | Iterable[str],
        categories: Mapping[Any, Any] | None = None,
        *,
        strict: bool = True,
        overwrite: bool = True,
    ) -> Sample:
        """Give columns a variable label and, optionally, value labels.

        Parameters
        ----------
        cols : str or iterable of str
            The labelled columns.
        labels : str or iterable of str
            One variable label per column.
        categories : dict or None, default None
            Value labels: one mapping from code to text for every column (for
            instance ``{1: "Yes", 2: "No"}``), or a mapping from column name to
            its own code-to-text mapping. None sets no value labels.
        strict : bool, default True
            Refuse columns that the sample does not hold; with False they are
            skipped.
        overwrite : bool, default True
            Replace labels that a column already has; with False existing labels
            are kept.

        Returns
        -------
        Sample
            The same sample, with the labels in `Sample.labels`.

        Raises
        ------
        MethodError
            ``cols`` and ``labels`` of different lengths, or ``categories`` that
            is not a dictionary.
        DimensionError
            A column missing from the sample (with ``strict=True``).
        LabelError
            A NaN code among the value labels.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.apply_labels("Income", "Monthly income").labels["Income"].label
        'Monthly income'
        """
        where = "wrangling.apply_labels"
        sample = self._sample

        vs = _as_name_list(cols)
        ls = _as_name_list(labels)
        if len(vs) != len(ls):
            raise MethodError(
                title="Label assignment mismatch",
                detail=f"Lengths differ: cols={len(vs)} labels={len(ls)}",
                code="LABELS_LENGTH_MISMATCH",
                where=where,
                param="labels",
                expected="len(cols) == len(labels)",
                got={"cols": len(vs), "labels": len(ls)},
                hint="Provide one label per variable name.",
            )
        available = list(sample._data.columns)
        present = set(available)
        missing = [v for v in vs if v not in present]
        if missing:
            if strict:
                raise DimensionError.missing_columns(where=where, param="cols", missing=missing, available=available)
            keep = [i for i, v in enumerate(vs) if v in present]
            vs = [vs[i] for i in keep]
            ls = [ls[i] for i in keep]
            if not vs:
                return sample

        per_var, global_cats = _split_categories(categories, where)

        # Every variable is checked before any entry is written: a refused
        # call leaves the labels as they were. Value labels are accepted on
        # columns of every measurement type (integer codes are the usual
        # carrier of value labels in statistics files).
        existing = sample._labels if sample._labels is not None else {}
        pending: dict[str, Any] = {}
        for v, lb in zip(vs, ls):
            if not overwrite and v in existing:
                raise MethodError.not_applicable(
                    where=where,
                    method="apply_labels",
                    reason=f"variable '{v}' already has labels; set overwrite=True to replace",
                    param=v,
                    hint="Pass overwrite=True to replace existing label mapping.",
                )
            if per_var is not None:
                mapping_for_v = per_var.get(v)
            else:
                mapping_for_v = global_cats
            if not mapping_for_v:
                pending[v] = Label(label=lb)
                continue
            for code, text in mapping_for_v.items():
                if not isinstance(text, str):
                    raise MethodError.invalid_type(
                        where=where,
                        param=f"categories[{v}][{code}]",
                        got=text,
                        expected="str",
                        hint="Value labels must be strings.",
                    )
            pending[v] = Label(label=lb, categories=dict(mapping_for_v.items()))
        if sample._labels is None:
            sample._labels = {}
        sample._labels.update(pending)
        return sample

    # ------------------------------------------------------------------
    # Filtering
    # ------------------------------------------------------------------

    def _compile_where_to_pl_expr(self, where: Any) -> pl.Expr | None:
        """One boolean Polars expression from a where argument, or none when it holds no condition.

        The keys of a mapping are column names, taken literally (never as
        patterns); a key that names no column of the sample is refused.
        """
        if isinstance(where, Mapping):
            schema = self._sample._data.schema
            unknown = [key for key in where if not isinstance(key, str) or key not in schema]
            if unknown:
                # raised inside the caller's guard, which makes it FILTER_FAILED
                raise ValueError(
                    f"No column named {', '.join(map(repr, unknown))} in the sample; "
                    "filter keys are exact column names."
                )
            preds: list[pl.Expr] = []
            for key, value in where.items():
                dtype = schema[key]
                if isinstance(value, (list, tuple, set)):
                    preds.append(_in_values(key, dtype, value, nulls_equal=True))
                elif value is None:
                    preds.append(name_col(key).is_null())
                elif isinstance(value, (str, int, float)) and not isinstance(value, bool):
                    preds.append(_in_values(key, dtype, [value]))
                else:
                    preds.append(name_col(key) == value)
            return _and_all(preds)
        if isinstance(where, (list, tuple)):
            if not where:
                return None
            return _and_all([to_polars_expr(e) for e in where])
        return to_polars_expr(where)

    @answers_r_names("Wrangling.filter_records")
    def filter_records(
        self,
        where: WhereArg | None = None,
        *,
        negate: bool = False,
        check_singletons: bool = False,
        on_singletons: Literal["ignore", "warn", "error"] = "ignore",
    ) -> Sample:
        """Keep the rows that satisfy ``where`` (or, with ``negate``, those that do not).

        The filtered frame, its singleton strata and its finite population
        correction are all worked out first and stored together, so a refused
        call leaves the sample as it was.

        Parameters
        ----------
        where : dict, expression, list of expressions or None, default None
            The condition. A dictionary maps a column name to a value, a list of
            values (membership) or None (missing); its entries are combined with
            "and". An expression is a Polars expression or one built with
            `orvan.col`, `orvan.lit` and `orvan.when`; a list of them is combined
            with "and". None or an empty list keeps every row.
        negate : bool, default False
            Keep the rows that do not satisfy ``where``.
        check_singletons : bool, default False
            Look for strata left with a single PSU after filtering.
        on_singletons : {"ignore", "warn", "error"}, default "ignore"
            What to do when ``check_singletons`` finds some: nothing, a warning
            (a record in `Sample.warnings` and a Python ``UserWarning``), or an
            error.

        Returns
        -------
        Sample
            The same sample, holding the kept rows.

        Raises
        ------
        MethodError
            An unknown ``on_singletons``; a condition that cannot be evaluated
            (unknown column, bad expression); singletons with
            ``on_singletons="error"``.

        Notes
        -----
        Changes this sample in place and returns it; call `Sample.clone` first
        to keep the sample as it was. A refused call leaves the sample unchanged. For a domain estimate, prefer ``by=`` in the estimation
        requests: filtering drops the other rows from the variance, as subsetting
        the data (not the design) would in R.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> s = Sample(pl.DataFrame({"Region Name": ["a", "a", "b", "b"], "Income": [10.0, 25.0, 40.0, 90.0]}))
        >>> s.wrangling.filter_records({"Region Name": "b"}).data.height
        2
        >>> from orvan import col
        >>> s.wrangling.filter_records(col("Income") > 50).data["Income"].to_list()
        [90.0]
        """
        sample = self._sample
        if on_singletons not in ("ignore", "warn", "error"):
            raise MethodError.invalid_choice(
                where="wrangling.filter_records",
                param="on_singletons",
                got=on_singletons,
                allowed=["ignore", "warn", "error"],
            )
        if where is None:
            return sample
        try:
            pred = self._compile_where_to_pl_expr(where)
            if pred is None:
                return sample
            if negate:
                pred = ~pred
            frame = sample._data.filter(pred)
            singles = sample._find_singletons(frame, self._internal())
            fpc = sample._fpc_for(frame)
        except OrvanError:
            raise
        except Exception as exc:
            raise MethodError(
                title="Filter failed",
                detail=str(exc),
                code="FILTER_FAILED",
                where="wrangling.filter_records",
            ) from exc
        if check_singletons and singles and on_singletons == "error":
            raise MethodError(
                title="Singletons detected after filtering",
                detail=f"Found {len(singles)} singleton group(s).",
                code="SINGLETONS_AFTER_FILTER",
                where="wrangling.filter_records",
                hint="Collapse strata, adjust PSUs, or handle via the singleton utilities.",
            )
        with sample._lock:  # one change: no request sees part of it
            sample._data = frame
            sample._singletons = singles
            sample._fpc = fpc
        if check_singletons and singles and on_singletons == "warn":
            sample.warn(
                code="SINGLETONS_DETECTED",
                title="Singleton PSUs/strata detected after filtering",
                detail=f"Found {len(singles)} singleton group(s).",
                where="wrangling.filter_records",
            )
            warn_user(f"Singleton PSUs/strata detected after filtering: found {len(singles)} singleton group(s).")
        return sample

    # ------------------------------------------------------------------
    # Derived columns
    # ------------------------------------------------------------------

    @answers_r_names("Wrangling.mutate")
    def mutate(self, specs: Mapping[str, MutateValue], *, inplace: bool = False) -> Sample:
        """Add or replace columns computed from expressions, functions or values.

        Outputs may read outputs of the same call: they are added in batches,
        each holding every output whose inputs are at hand.

        Parameters
        ----------
        specs : dict
            Output column name to its value: a Polars expression, an expression
            built with `orvan.col`, `orvan.lit` and `orvan.when`, a function that
            takes a dictionary of column expressions and returns one of these, or
            a Series, array, list or tuple with one value per row.
        inplace : bool, default False
            Store the new frame in this sample instead of a copy.

        Returns
        -------
        Sample
            A shallow copy of the sample carrying the new frame, or this sample
            with ``inplace=True``.

        Raises
        ------
        MethodError
            A value that cannot be turned into a column (wrong length, unknown
            column, unfinished ``when`` chain), or outputs that depend on each
            other in a circle; an output named as a column the package writes
            itself (row index, selection probability, weights, hits).

        Notes
        -----
        Unlike the other wrangling methods, `mutate` leaves this sample unchanged
        unless ``inplace=True``. A refused call leaves the sample as it was.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Sample, col
        >>> s = Sample(pl.DataFrame({"income": [10.0, 25.0], "size": [1, 5]}))
        >>> out = s.wrangling.mutate({"per_head": col("income") / col("size")})
        >>> out.data["per_head"].to_list(), "per_head" in s.data.columns
        ([10.0, 5.0], False)
        """
        where = "wrangling.mutate"
        sample = self._sample
        _refuse_reserved(specs.keys(), where)
        items = specs.items()
        frame = sample._data
        compiled = _compile_mutations(items, frame, where)
        order = list(compiled)
        frame = _apply_in_dependency_order(frame, compiled, where)

        # Outputs that overwrite design columns: the design must still hold,
        # the internal key columns must follow the new group values and the
        # finite population correction must fit the new values.
        design = getattr(sample, "_design", None)
        internal = self._internal()
        key_names = {v for g in _KEY_GROUPS if isinstance(v := internal.get(g), str)}
        touched = set(order) & (_design_columns(design) | key_names)
        new_internal = None
        fpc = sample._fpc
        if touched and design is not None:
            try:
                sample._validate_design_on(frame, design)
                frame = sample._rederive_weight(frame, design)
                if touched & (_group_columns(design) | key_names):
                    frame, new_internal = self._sync_internal_keys(frame, design, internal)
                fpc = sample._fpc_for(frame, design, new_internal if new_internal is not None else internal)
            except Exception as exc:
                raise MethodError(
                    title="Column transformation failed",
                    detail=str(exc),
                    code="MUTATE_WITH_COLUMNS_FAILED",
                    where=where,
                    hint="Derived values of design columns must still fit the design.",
                ) from exc
        if inplace:
            with sample._lock:  # one change: no request sees part of it
                sample._data = frame
                sample._fpc = fpc
                if new_internal is not None:
                    sample._internal_design = new_internal
                    sample._check_for_singletons()
            return sample
        out = sample._replace_data(frame)
        out._fpc = fpc
        if new_internal is not None:
            out._internal_design = new_internal
            out._check_for_singletons()
        return out


def _refuse_reserved(names: Iterable[Any], where: str) -> None:
    """Refuse output columns named as the package's own columns (row index,
    selection probability, weights, hits, an earlier phase's draw columns)."""
    hit = sorted({n for n in names if isinstance(n, str) and is_reserved_column(n)})
    if hit:
        raise MethodError(
            title="Reserved column names cannot be written",
            detail=f"{', '.join(map(repr, hit))}: reserved for the columns the package writes itself; "
            f"choose another name. Reserved: {sorted(RESERVED_COLUMNS)!r} and the draw columns of "
            "earlier phases ('<column>_phase<k>').",
            code="RESERVED_NAME",
            where=where,
        )


def _and_all(preds: list[pl.Expr]) -> pl.Expr | None:
    if not preds:
        return None
    acc = preds[0]
    for p in preds[1:]:
        acc = acc & p
    return acc
