"""Cleaning engine: column coding, recoding, binning, renaming and name cleaning.

Every function here works on a Polars frame (and, for labels, on a plain
mapping) and knows nothing of samples or designs beyond the design-remapping
helpers at the top. Frames are never changed in place: each function returns a
new frame (or the very frame it was given when there is nothing to do). All row
work is done by Polars expressions.
"""

from __future__ import annotations

import itertools
import re
from collections.abc import Iterable, Mapping
from typing import Any

import msgspec
import numpy as np
import polars as pl

from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX, RESERVED_COLUMNS
from orvan.core.enumerations import CaseStyle, LetterCase
from orvan.utils._columns import name_col

__all__: list[str] = []

_AUTO_PREFIX = "orvan_"

# ---------------------------------------------------------------------------
# Design remapping through a rename mapping
# ---------------------------------------------------------------------------

_NAME_FIELDS = ("wgt", "prob", "hit", "mos", "pop_size", "row_index")
_GROUP_FIELDS = ("stratum", "psu", "ssu")


def _map_name_in_design(design_field: Any, renames: Mapping[str, str]) -> Any:
    """A single design column name mapped through ``renames`` (non-text passes unchanged)."""
    if not isinstance(design_field, str):
        return design_field
    return renames.get(design_field, design_field)


def _map_tuple_in_design(design_field: Any, renames: Mapping[str, str]) -> Any:
    """A design group (none, one name or a tuple of names) mapped through ``renames``."""
    if design_field is None or isinstance(design_field, str):
        return _map_name_in_design(design_field, renames)
    return tuple(renames.get(name, name) for name in design_field)


def _renamed_rep_weights(rep_wgts: Any, renames: Mapping[str, str]) -> Any:
    """Replicate weights after a rename of (some of) their columns.

    The replicate columns are always ``prefix1 .. prefixN``; a rename that keeps
    that form under a new prefix gives the same replicate weights over the new
    prefix. Any other rename of replicate columns cannot be described and is
    refused with a ValueError.
    """
    if rep_wgts is None:
        return None
    old = list(rep_wgts.columns)
    new = [renames.get(c, c) for c in old]
    if new == old:
        return rep_wgts
    first = new[0]
    prefix = first[:-1] if isinstance(first, str) and first.endswith("1") else None
    if prefix and prefix.strip() and all(n == f"{prefix}{i}" for i, n in enumerate(new, start=1)):
        return msgspec.structs.replace(rep_wgts, prefix=prefix, names=None)
    if getattr(rep_wgts, "names", None) is not None:
        # replicate weights listed by name follow any rename of their columns
        return msgspec.structs.replace(rep_wgts, names=tuple(new))
    raise ValueError(
        "Replicate-weight columns must keep the form <prefix>1..<prefix>"
        f"{rep_wgts.n_reps} under one prefix; the rename would give {new!r}."
    )


def _design_with_renamed_columns(design: Any, renames: Mapping[str, str]) -> Any:
    """A new design whose column references follow ``renames``.

    An empty mapping returns ``design`` itself. Replicate weights follow a
    rename of their columns when the new names keep the numbered form.
    """
    if not renames:
        return design
    mapped: dict[str, Any] = {f: _map_name_in_design(getattr(design, f), renames) for f in _NAME_FIELDS}
    for f in _GROUP_FIELDS:
        mapped[f] = _map_tuple_in_design(getattr(design, f), renames)
    mapped["rep_wgts"] = _renamed_rep_weights(getattr(design, "rep_wgts", None), renames)
    return design.update(**mapped)


# ---------------------------------------------------------------------------
# Output columns
# ---------------------------------------------------------------------------


def _normalize_into(into: Any, cols: list[Any]) -> dict[Any, Any] | None:
    """Normalise the ``into`` argument to a source-to-output mapping, or none."""
    if into is None:
        return None
    if isinstance(into, str):
        if len(cols) != 1:
            raise ValueError("into as a string is only valid when a single input column is provided.")
        return {cols[0]: into}
    if isinstance(into, Mapping):
        return {k: v for k, v in into.items() if v}
    raise TypeError("into must be a string, a mapping, or None.")


def _target_name(
    *,
    data: pl.DataFrame,
    src_col: str,
    replace: Any,
    into_map: Mapping[Any, Any] | None,
    auto_suffix: str,
) -> str:
    """The output column of one transformed source column."""
    if replace:
        return src_col
    candidate: str
    if into_map and src_col in into_map and into_map[src_col]:
        candidate = into_map[src_col]
    else:
        candidate = f"{_AUTO_PREFIX}{src_col}_{auto_suffix}"
    if candidate in data.columns:
        raise ValueError(f"Output column {candidate!r} already exists. Choose a different name via into=.")
    return candidate


def _as_iterable(x: Any) -> Iterable[Any]:
    """Old values of one recode entry: text is one value, other iterables their items."""
    if isinstance(x, (str, bytes, bytearray)):
        return (x,)
    if isinstance(x, Iterable):
        return x
    return (x,)


# ---------------------------------------------------------------------------
# Top and bottom coding
# ---------------------------------------------------------------------------


def _code_columns(
    data: pl.DataFrame,
    codes: Mapping[str, Any],
    *,
    replace: Any,
    into: Any,
    missing_msg: str,
    suffix: str,
    build: Any,
) -> pl.DataFrame:
    if not codes:
        return data
    into_map = _normalize_into(into, list(codes.keys()))
    out = data
    for name, bound in codes.items():
        if name not in out.columns:
            raise KeyError(f"{missing_msg}{name!r}")
        expr = build(name, bound)
        target = _target_name(data=out, src_col=name, replace=replace, into_map=into_map, auto_suffix=suffix)
        out = out.with_columns(expr.alias(target))
    return out


def _top_code(
    data: pl.DataFrame, top_codes: Mapping[str, Any], *, replace: Any = False, into: Any = None
) -> pl.DataFrame:
    """Cap each column at its upper bound."""

    def build(name: str, bound: Any) -> pl.Expr:
        c = name_col(name)
        return pl.when(c >= bound).then(pl.lit(bound)).otherwise(c)

    return _code_columns(
        data,
        top_codes,
        replace=replace,
        into=into,
        missing_msg="Column not found for top-code: ",
        suffix="top_coded",
        build=build,
    )


def _bottom_code(
    data: pl.DataFrame, bottom_codes: Mapping[str, Any], *, replace: Any = False, into: Any = None
) -> pl.DataFrame:
    """Floor each column at its lower bound."""

    def build(name: str, bound: Any) -> pl.Expr:
        c = name_col(name)
        return pl.when(c <= bound).then(pl.lit(bound)).otherwise(c)

    return _code_columns(
        data,
        bottom_codes,
        replace=replace,
        into=into,
        missing_msg="Column not found for bottom-code: ",
        suffix="bottom_coded",
        build=build,
    )


def _clamp_bounds(name: str, bounds: Any) -> tuple[Any, Any]:
    if not isinstance(bounds, (tuple, list)) or len(bounds) != 2:
        raise ValueError(f"Bounds for {name!r} must be a tuple or list of length 2 (bottom, top).")
    bottom, top = bounds
    if bottom is None or top is None:
        raise ValueError(f"Both bottom and top values must be provided for {name!r}.")
    if float(bottom) > float(top):
        raise ValueError("bottom must not be > top")
    return bottom, top


def _bottom_and_top_code(
    data: pl.DataFrame,
    bottom_and_top_codes: Mapping[str, Any],
    *,
    replace: Any = False,
    into: Any = None,
) -> pl.DataFrame:
    """Clamp each column into its closed range (bottom, top)."""

    def build(name: str, bounds: Any) -> pl.Expr:
        bottom, top = _clamp_bounds(name, bounds)
        c = name_col(name)
        r = pl.when(c < bottom).then(pl.lit(bottom)).otherwise(c)
        return pl.when(r > top).then(pl.lit(top)).otherwise(r)

    return _code_columns(
        data,
        bottom_and_top_codes,
        replace=replace,
        into=into,
        missing_msg="Column not found for clamp: ",
        suffix="bottom_and_top_coded",
        build=build,
    )


# ---------------------------------------------------------------------------
# Recoding and binning
# ---------------------------------------------------------------------------


def _is_number_value(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _is_text_dtype(dtype: Any) -> bool:
    return dtype == pl.String or isinstance(dtype, (pl.Categorical, pl.Enum))


def _in_values(name: str, dtype: Any, values: Iterable[Any], *, nulls_equal: bool = False) -> pl.Expr:
    """A membership test of column ``name`` (of type ``dtype``) in ``values``.

    Numbers match by value across integer and float types: on a float column
    the code 1 matches 1.0; on an integer column 1.0 matches 1 and 1.5 matches
    nothing. Numbers against a text column, and text against a numeric column,
    are refused with a TypeError that names the column, its type and the
    offending values. Other pairs go to Polars as given.
    """
    values = list(values)
    present = [v for v in values if v is not None]
    has_null = len(present) != len(values)
    col = name_col(name)
    if dtype == pl.Boolean:
        bad = [v for v in present if not isinstance(v, (bool, np.bool_))]
        if bad:
            raise TypeError(f"Column {name!r} is Boolean; only True, False or None can match it, not {bad!r}")
    elif dtype.is_numeric():
        bad = [v for v in present if isinstance(v, str)]
        if bad:
            raise TypeError(f"Column {name!r} is numeric ({dtype}); text values cannot match it: {bad!r}")
        if all(_is_number_value(v) for v in present):
            if dtype.is_integer():
                ints = [
                    int(v)
                    for v in present
                    if (isinstance(v, int) or (isinstance(v, float) and v.is_integer())) and -(2**127) <= v < 2**127
                ]
                expr = (
                    col.cast(pl.Int128).is_in(pl.Series(ints, dtype=pl.Int128).implode())
                    if ints
                    else pl.when(col.is_null()).then(None).otherwise(False)
                )
            else:
                floats = [float(v) for v in present]
                expr = (
                    col.cast(pl.Float64).is_in(pl.Series(floats, dtype=pl.Float64).implode())
                    if floats
                    else pl.when(col.is_null()).then(None).otherwise(False)
                )
            if nulls_equal:  # as Polars' own test: a null row matches a None among the values
                expr = expr.fill_null(False)
                if has_null:
                    expr = expr | col.is_null()
            return expr
    elif _is_text_dtype(dtype):
        bad = [v for v in present if _is_number_value(v)]
        if bad:
            raise TypeError(f"Column {name!r} holds text ({dtype}); numbers cannot match it: {bad!r}")
    return col.is_in(values, nulls_equal=nulls_equal)


def _as_name_list(x: Any) -> list[Any]:
    return [x] if isinstance(x, str) else list(x)


def _recode(
    data: pl.DataFrame,
    varnames: Any = None,
    recodes: Mapping[Any, Any] | None = None,
    *,
    replace: Any = False,
    into: Any = None,
    cols: Any = None,
) -> pl.DataFrame:
    """Replace old values by new values, one output column per source column.

    When every new value is text and the source column is not text, the source
    values that no entry names are kept in their text form, so the output is a
    text column.
    """
    if cols is not None:
        names = _as_name_list(cols)
    elif varnames is not None:
        names = _as_name_list(varnames)
    else:
        raise ValueError("You must provide either `varnames` or `cols`.")
    pairs = _recode_pairs(recodes)
    new_vals = [p[0] for p in pairs]
    only_string_targets = bool(pairs) and all(isinstance(v, str) for v in new_vals)
    into_map = _normalize_into(into, names)

    out = data
    for name in names:
        if name not in out.columns:
            raise KeyError(f"recode: {name!r}")
        is_text = out.schema[name] == pl.String
        target = _target_name(data=out, src_col=name, replace=replace, into_map=into_map, auto_suffix="recoded")
        src = name_col(name)
        expr: pl.Expr = src.cast(pl.String) if (only_string_targets and not is_text) else src
        # one branch per entry; the latest entry is outermost, so it wins
        dtype = out.schema[name]
        for new, olds in pairs:
            expr = pl.when(_in_values(name, dtype, olds)).then(pl.lit(new)).otherwise(expr)
        out = out.with_columns(expr.alias(target))
    return out


def _recode_pairs(recodes: Mapping[Any, Any] | None) -> list[tuple[Any, list[Any]]]:
    """(new value, old values) per entry of ``recodes``, in the mapping's order."""
    return [(new, list(_as_iterable(olds))) for new, olds in (recodes or {}).items()]


def _text_code(code: Any, dtype: Any) -> Any:
    """``code`` as a value of a ``dtype`` column reads once the column is text; none when it cannot."""
    try:
        return pl.Series([code]).cast(dtype).cast(pl.String).item()
    except (pl.exceptions.PolarsError, TypeError, ValueError, OverflowError):
        return None


def _recoded_value_labels(
    categories: Mapping[Any, str],
    recodes: Mapping[Any, Any] | None,
    *,
    text_from: Any = None,
    held: Iterable[Any] = (),
) -> dict[Any, str]:
    """Value labels of a column recoded in place by ``recodes`` (new value to old values).

    A labelled code that no entry names and that receives no recoded value
    keeps its label. A code recoded into a value that gathers only it (a move,
    as when a scale is reversed) hands its label to that value. Labels of codes
    merged into one value (several codes recoded into it, or a code recoded
    into a value that stays in the column: a labelled code, or one of ``held``,
    the new values the column held before), and of codes turned into null, are
    dropped. ``text_from`` is the column's type when the recode turned it into
    text: kept codes then take their text form.
    """
    inv: dict[Any, Any] = {}
    for new, olds in _recode_pairs(recodes):
        for old in olds:
            try:
                inv[old] = new
            except TypeError:  # an unhashable old value names no labelled code
                continue
    gathered: dict[Any, list[Any]] = {}
    for old, new in inv.items():
        gathered.setdefault(new, []).append(old)
    out: dict[Any, str] = {}
    for code, text in categories.items():
        if code in inv or code in gathered:
            continue
        key = code if text_from is None else _text_code(code, text_from)
        if key is not None:
            out[key] = text
    stays = set(held)
    for new, olds in gathered.items():
        kept_in_place = new not in inv and (new in categories or new in stays)
        if new is None or kept_in_place or len(olds) != 1 or olds[0] not in categories:
            continue
        out[new] = categories[olds[0]]
    return out


def _edge_text(edge: Any) -> str:
    return str(edge)


def _categorize(
    data: pl.DataFrame,
    varname: Any = None,
    bins: Any = None,
    labels: Any = None,
    *,
    right: Any = True,
    replace: Any = False,
    into: Any = None,
    col: Any = None,
) -> pl.DataFrame:
    """Bin one numeric column into interval labels; values outside every interval become null.

    With text labels (the ones given, or the interval text such as "(0, 18]")
    the output is an ``Enum`` whose levels are the labels in bin order, so that
    every table of it lists the bins as they were cut; a label given to two
    bins is one level, placed where it first appears. Labels that are not all
    text give a column of their own type.
    """
    source = col if col is not None else varname
    if source is None:
        raise ValueError("You must provide `col` (preferred) or `varname`).")
    if source not in data.columns:
        raise KeyError(f"Column not found for categorize: {source!r}")
    if bins is None or len(bins) < 2:
        raise ValueError("Bins must contain at least two edges.")
    bins = list(bins)
    if labels is not None and len(labels) != len(bins) - 1:
        raise ValueError("Labels must be one fewer than number of bin edges.")
    for prev, cur in itertools.pairwise(bins):
        if cur <= prev:
            raise ValueError("Bin edges must be strictly increasing.")
    into_map = _normalize_into(into, [source])
    target = _target_name(data=data, src_col=source, replace=replace, into_map=into_map, auto_suffix="categorized")

    c = name_col(source)
    chain: Any = None
    names: list[Any] = []
    for k in range(len(bins) - 1):
        lo, hi = bins[k], bins[k + 1]
        if right:
            cond = (c > lo) & (c <= hi)
            auto = f"({_edge_text(lo)}, {_edge_text(hi)}]"
        else:
            cond = (c >= lo) & (c < hi)
            auto = f"[{_edge_text(lo)}, {_edge_text(hi)})"
        names.append(labels[k] if labels is not None else auto)
        value = pl.lit(names[-1])
        chain = pl.when(cond).then(value) if chain is None else chain.when(cond).then(value)
    expr = chain.otherwise(pl.lit(None))
    if all(isinstance(n, str) for n in names):
        expr = expr.cast(pl.Enum(list(dict.fromkeys(names))))
    return data.with_columns(expr.alias(target))


# ---------------------------------------------------------------------------
# Renaming
# ---------------------------------------------------------------------------


def _rename(data: pl.DataFrame, renames: Mapping[str, str]) -> pl.DataFrame:
    """Rename columns after refusing duplicate sources, duplicate targets and unknown sources."""
    if not renames:
        return data
    keys = list(renames)
    if len(keys) != len(set(keys)):
        raise ValueError("Duplicate source column in renames mapping")
    new_names = [renames[k] for k in keys]
    if len(new_names) != len(set(new_names)):
        raise ValueError(f"Duplicate destination names in renames: {new_names!r}")
    present = set(data.columns)
    missing = [k for k in keys if k not in present]
    if missing:
        raise KeyError(f"Columns not found: {missing!r}")
    return data.rename(dict(renames))


def _update_label_keys(labels: Mapping[str, Any] | None, renames: Mapping[str, str]) -> dict[str, Any] | None:
    """Re-key a label mapping after a rename; the ``Label`` values are carried over."""
    if labels is None:
        return None
    if not renames or not labels:
        return dict(labels)
    out: dict[str, Any] = {}
    for key, lab in labels.items():
        out[renames.get(key, key)] = lab
    return out


# ---------------------------------------------------------------------------
# Column-name cleaning
# ---------------------------------------------------------------------------

# the package's reserved columns, and the short forms older versions used
_EXEMPT_NAMES = RESERVED_COLUMNS | {"orvan_prob", "orvan_weight", "orvan_hit"}
# names a cleaned name never takes: those above and the internal design-key columns
_RESERVED_TARGETS = _EXEMPT_NAMES | {f"{g}{_INTERNAL_CONCAT_SUFFIX}" for g in ("stratum", "psu", "ssu")}
_RE_NON_WORD = re.compile(r"[^\w\s]")
_RE_SPACE_DASH = re.compile(r"[\s\-]+")
_RE_WORDS = re.compile(r"[A-Za-z0-9]+")
_RE_ASCII_WORD = re.compile(r"[A-Za-z0-9_]+")


def _cap_first_alpha(s: str) -> str:
    """Upper-case the first alphabetic character."""
    for i, ch in enumerate(s):
        if ch.isalpha():
            return s[:i] + ch.upper() + s[i + 1 :]
    return s


def _lower_rest_after_first_alpha(s: str) -> str:
    """Lower-case every alphabetic character after the first one."""
    out: list[str] = []
    seen = False
    for ch in s:
        if ch.isalpha():
            out.append(ch.lower() if seen else ch)
            seen = True
        else:
            out.append(ch)
    return "".join(out)


def _to_case(words: list[str], style: Any) -> str:
    """Join words in a case style."""
    words = [w for w in words if w]
    if not words:
        return ""
    if style == CaseStyle.SNAKE:
        return "_".join(words)
    if style == CaseStyle.KEBAB:
        return "-".join(words)
    if style == CaseStyle.CAMEL:
        rest = [_cap_first_alpha(_lower_rest_after_first_alpha(w.lower())) for w in words[1:]]
        return words[0].lower() + "".join(rest)
    if style == CaseStyle.PASCAL:
        return "".join(_cap_first_alpha(_lower_rest_after_first_alpha(w.lower())) for w in words)
    raise ValueError(f"Unsupported case style: {style}")


def _apply_letter_case(name: str, casing: Any) -> str:
    """Apply a letter case to a joined name."""
    if casing == LetterCase.LOWER:
        return name.lower()
    if casing == LetterCase.UPPER:
        return name.upper()
    if casing == LetterCase.TITLE:
        out: list[str] = []
        buf: list[str] = []

        def flush() -> None:
            if not buf:
                return
            seg = "".join(buf).lower()
            out.append(_cap_first_alpha(_lower_rest_after_first_alpha(seg)))
            buf.clear()

        for ch in name:
            if ch in "_-":
                flush()
                out.append(ch)
            else:
                buf.append(ch)
        flush()
        return "".join(out)
    if casing == LetterCase.ORIGINAL:
        return name
    raise ValueError(f"Unsupported letter case: {casing}")


def _clean_names(
    data: pl.DataFrame,
    minimal: Any = False,
    remove: str | None = None,
    case_style: Any = CaseStyle.SNAKE,
    letter_case: Any = LetterCase.LOWER,
    *,
    keep: Iterable[str] = (),
    reserved_hits: list[tuple[str, str, str]] | None = None,
) -> tuple[pl.DataFrame, dict[str, str]]:
    """Clean every column name; returns the renamed frame and the old-to-new mapping.

    Names in the exempt set and in ``keep`` are left untouched and keep their
    names in the uniqueness pass (a cleaned name never takes them). A name that
    cleans to a reserved name gets a suffix ("_1", "_2", ...) instead; each
    such case is appended to ``reserved_hits`` as (old name, reserved name,
    name given) when a list is passed.
    """
    exempt = set(_EXEMPT_NAMES) | set(keep)
    compiled: list[re.Pattern[str]] = []

    def _pattern() -> re.Pattern[str]:
        if not compiled:
            compiled.append(re.compile(remove))  # type: ignore[arg-type]
        return compiled[0]

    def _remove_non_alnum(name: str, pat: re.Pattern[str]) -> str:
        return "".join(ch for ch in name if ch.isalnum() or ch == "_" or not pat.fullmatch(ch))

    def normalize(name: str) -> str:
        if name in exempt:
            return name
        incoming = name
        if remove:
            name = _remove_non_alnum(name, _pattern()) if name else name
            if name == incoming and _RE_ASCII_WORD.fullmatch(name):
                return name
        elif not minimal:
            name = _RE_NON_WORD.sub("", name)
        name = _RE_SPACE_DASH.sub("_", name)
        words = _RE_WORDS.findall(name)
        joined = _to_case(words, case_style)
        if case_style == CaseStyle.SNAKE or case_style == CaseStyle.KEBAB:
            joined = _apply_letter_case(joined, letter_case)
        return joined

    columns = list(data.columns)
    normalized = [normalize(c) for c in columns]
    assigned: set[str] = {c for c in columns if c in exempt}
    finals: list[str] = []
    blank = 0
    for col, cand in zip(columns, normalized):
        if col in exempt:
            finals.append(col)
            continue
        if cand == "":
            cand = f"col_{blank}"
            blank += 1
        if cand in assigned or cand in _RESERVED_TARGETS:
            k = 1
            while f"{cand}_{k}" in assigned or f"{cand}_{k}" in _RESERVED_TARGETS:
                k += 1
            if cand in _RESERVED_TARGETS and reserved_hits is not None:
                reserved_hits.append((col, cand, f"{cand}_{k}"))
            cand = f"{cand}_{k}"
        assigned.add(cand)
        finals.append(cand)
    mapping = {old: new for old, new in zip(columns, finals) if old != new}
    if not mapping:
        return data, {}
    return data.rename(mapping), mapping
