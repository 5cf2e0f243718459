"""The survey sample: the hub that binds a Polars frame to a survey design.

A :class:`Sample` owns a private copy of the data and of the design. It adds a
row-index column, one internal key column per design group (stratum, PSU, SSU),
computes the finite population correction, infers the column schema, records
the strata holding a single PSU, validates the design against the data and
hands out the analysis namespaces (``estimation``, ``categorical``,
``weighting``, ``sampling``, ``wrangling``, ``singleton``, ``glm``).

Design keys
-----------
A key column holds, per row, one text that identifies the combination of the
group's column values. Every component is written as its text, except that a
null is written ``"__Null__"`` and a value that could be confused with the
separator or the null token (it contains a backslash, the separator or the
null token, ends with a leading part of the separator, or is a leading part of
the null token) is written as its UTF-8 bytes in hexadecimal between two
backslashes. The components are joined with ``"__by__"``. Distinct value
combinations therefore always get distinct keys, while ordinary values keep a
readable key (a one-column group keys ``"North"`` as ``North``).

Finite population correction
----------------------------
When the design names a population-size column, the column holds for each row
the number of PSUs in the population of the row's stratum (of the whole
population when there are no strata; rows when there are no PSUs). The
correction is the factor ``f_h = 1 - n_h / N_h``, with ``n_h`` the number of
sampled PSUs of the stratum, stored in ``_fpc`` as a mapping from stratum key
to factor (one float when the design has no stratum); ``1`` means no
correction.
"""

from __future__ import annotations

import copy
import importlib
import logging
import math
from collections.abc import Collection, Iterable, Mapping, Sequence
from contextvars import ContextVar
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import polars as pl
import polars.selectors as cs

from orvan import _native
from orvan.core import _sample_render, _sample_views
from orvan.core import design_index as _design_index
from orvan.core._sample_keys import _KEY_SEP as _KEY_SEP
from orvan.core._sample_keys import (
    _NULL_TOKEN,
    FLOAT_DTYPES,
    INTEGER_DTYPES,
    _check_key_tokens,
    _key_expr,
)
from orvan.core._sample_keys import _key_part_expr as _key_part_expr
from orvan.core._sample_state import _PINNED, SampleLock, SampleState, Snapshot, pinned, repin
from orvan.core._weight_scale import warn_subnormal_weights
from orvan.core.constants import _INTERNAL_CONCAT_SUFFIX, ORVAN_PREFIX, ORVAN_ROW_INDEX, ORVAN_WEIGHT
from orvan.core.describe_runtime import run_describe
from orvan.core.design import Design, RepWeights
from orvan.core.design_index import DesignIndex, GroupIndex
from orvan.core.enumerations import MeasurementType
from orvan.core.one_psu import record as record_one_psu
from orvan.core.one_psu import whole_sample_records
from orvan.core.schema import _MAX_INFERRED_LEVELS, Measurement, Schema, _infer_type_from_polars
from orvan.core.types import (
    _MISSING,
    CODE_DTYPE,
    DF,
    Category,
    ColumnsArg,
    DescendingArg,
    DomainScalarMap,
    Number,
    OrderByArg,
    WhereArg,
    _MissingType,
)
from orvan.core.warnings import OrvanWarning, Severity, WarnCode, WarningStore, warn_user
from orvan.errors import MethodError
from orvan.questionnaire.labels import Label
from orvan.ui import shims as _shims
from orvan.ui.notebook import ShownAsPrinted
from orvan.utils._columns import name_col, other_case_names, plain_series, select_names, text_not_numbers
from orvan.utils.arguments import answers_r_names
from orvan.utils.helpers import _colspec_to_list

if TYPE_CHECKING:  # pragma: no cover
    from orvan.categorical import Categorical
    from orvan.core.describe import DescribeResult
    from orvan.core.singleton import Singleton
    from orvan.estimation import Estimation
    from orvan.regression import GLM
    from orvan.selection import Selection
    from orvan.weighting import Weighting
    from orvan.wrangling import Wrangling

log = logging.getLogger(__name__)


# Column added by the certainty repair of singleton strata: it names, for each
# row of a repaired stratum, the row's own PSU (its row index as text) and is
# null elsewhere. The repaired design lists it as its last PSU column, so the
# repair lives in the data and the design and survives every rebuild.
ORVAN_CERTAINTY_PSU = f"{ORVAN_PREFIX}certainty_psu"
# Stratum key a row had before singleton strata were combined: part of the PSU
# so that PSUs of merged strata which share a label stay distinct.
ORVAN_STRATUM_BEFORE_COMBINE = f"{ORVAN_PREFIX}stratum_before_combine"

_KEY_GROUPS = ("stratum", "psu", "ssu")
# Type of the row-index column (Polars' own index type, as `with_row_index` makes it).
_ROW_INDEX_DTYPE = pl.get_index_type()
_FPC_TYPE_MSG = "pop_size must be a Number or a dict[Categoryber, Number]"


# Set while `Sample.clone` builds a plain copy: its design warnings are not raised again.
_QUIET_COPY: ContextVar[bool] = ContextVar("orvan_quiet_copy", default=False)


# How Polars takes in a frame of another library, by that library's top module.
_CONVERSIONS = {"pandas": "pl.from_pandas(data)", "pyarrow": "pl.from_arrow(data)", "numpy": "pl.from_numpy(data)"}


def _check_data_type(data: Any, design: Any = None) -> None:
    if isinstance(data, (pl.DataFrame, pl.LazyFrame)):
        return
    if isinstance(data, Design):
        # the design where the frame belongs: name the order, and the swap when that is what happened
        swapped = isinstance(design, (pl.DataFrame, pl.LazyFrame))
        raise MethodError(
            title="Arguments swapped" if swapped else "Not a Polars frame",
            detail=(
                "Sample takes the data first and the design second: "
                + (
                    "here data is the Design and design the frame, the two are swapped."
                    if swapped
                    else "here data is a Design, where a Polars DataFrame or LazyFrame belongs."
                )
            ),
            code="INVALID_TYPE",
            where="Sample",
            param="data",
            expected="polars.DataFrame or polars.LazyFrame",
            got="orvan.Design",
            hint="Sample(data, design), or by name: Sample(data=frame, design=Design(...)).",
        )
    kind = type(data)
    library = kind.__module__.partition(".")[0]
    if library not in ("builtins", "polars"):
        # A frame of another library: name it, and how Polars takes it in.
        convert = _CONVERSIONS.get(library, "pl.from_dataframe(data)")
        raise MethodError(
            title="Not a Polars frame",
            detail=(
                f"data is a {library} {kind.__name__} ({kind.__module__}.{kind.__qualname__}); a Sample reads "
                f"a Polars DataFrame or LazyFrame: convert it first with {convert}."
            ),
            code="INVALID_TYPE",
            where="Sample",
            param="data",
            expected="polars.DataFrame or polars.LazyFrame",
            got=f"{kind.__module__}.{kind.__qualname__}",
            hint=f"Sample({convert}, design) with import polars as pl.",
        )
    raise TypeError(f"data must be a Polars DataFrame or LazyFrame, got {kind.__name__}")


def _row_index_not_unique(design: Design) -> str:
    """The message for a row index whose values repeat. A design written with
    positional columns (as R's ``svydesign`` takes them) puts its first column
    in ``row_index``: the message says where each value landed and shows the
    keyword form."""
    order = ("row_index", "stratum", "wgt", "prob", "hit", "mos", "psu", "ssu", "pop_size")
    given = ", ".join(f"{name}={value!r}" for name in order if (value := getattr(design, name)) is not None)
    return (
        f"row_index must be unique: the column {design.row_index!r} repeats its values, and Design's first "
        f"field is row_index. This design reads Design({given}): a column given by position lands in the "
        f"field of that position ({', '.join(order)}). Name each field: "
        'Design(stratum="...", psu="...", wgt="...").'
    )


def _reserved_key_columns(data: DF) -> list[str]:
    """Columns of ``data`` named as internal design-key columns."""
    names = data.columns if isinstance(data, pl.DataFrame) else data.collect_schema().names()
    return [c for c in (f"{g}{_INTERNAL_CONCAT_SUFFIX}" for g in _KEY_GROUPS) if c in names]


def _weight_to_fill(data: DF, design: Design) -> list[str]:
    """``[ORVAN_WEIGHT]`` when ``data`` holds a column of that name which the
    weights 1/prob of ``design`` are about to replace, else an empty list."""
    if not design.prob or design.wgt is not None:
        return []
    names = data.columns if isinstance(data, pl.DataFrame) else data.collect_schema().names()
    return [ORVAN_WEIGHT] if ORVAN_WEIGHT in names and design.prob in names else []


# the numeric types whose values a frame may share with the caller's memory
_OWNED_DTYPES = frozenset(INTEGER_DTYPES | FLOAT_DTYPES)
_FLOATS = (pl.Float32, pl.Float64)
# the types whose value range a copy finds on the way
_RANGED_DTYPES = (pl.Int32, pl.Int64, pl.Float32, pl.Float64)
# a column's copy and its (smallest, largest) value, or none
_WeightRange = tuple[np.ndarray, tuple[Any, Any]] | None


def _numeric_values(s: pl.Series) -> tuple[np.ndarray, np.ndarray | None] | None:
    """The values buffer of a numeric column in one chunk (a view, no copy) and,
    for a column with nulls, its null mask; else none.

    The values of a column with nulls are read through its buffer as well
    (whatever its null slots hold): a frame read from Arrow or from pandas'
    nullable types keeps the caller's values buffer behind its validity mask.
    """
    if s.dtype not in _OWNED_DTYPES or s.n_chunks() != 1 or s.len() == 0:
        return None
    if not s.null_count():
        return s.to_numpy(), None
    masked = s.to_numpy(masked=True, allow_copy=False)
    return np.asarray(masked.data), np.ma.getmaskarray(masked)


def _same_buffer(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether ``a`` views all of ``b``'s values (``b`` alive: no other buffer has its address)."""
    return a.ctypes.data == b.ctypes.data and a.shape == b.shape and a.dtype == b.dtype


def _owned_frame(
    data: pl.DataFrame, owned: pl.DataFrame | None = None, *, ranges_of: Collection[str] = ()
) -> tuple[pl.DataFrame, dict[str, tuple[np.ndarray, tuple[Any, Any]]]]:
    """``data`` with NaN turned into null and a private copy of every numeric
    column whose values it may share; and, for the columns of ``ranges_of``
    that were copied as they stand (int32, int64, float32 or float64, no NaN,
    no null), their copy and its (smallest, largest) value.

    A frame built from NumPy arrays without a copy reads the caller's memory,
    and so does a column read from Arrow (or pandas' nullable types) with a
    validity mask: refilling such an array would change the rows under a
    sample and its caches. Polars cannot tell whether it owns a column's
    buffer, so the values buffer of every numeric column is copied (a column
    with nulls keeps its mask over the copy), except those that already sit in
    the buffers of ``owned`` (the sample's own frame, on replacement); a column
    in several chunks is joined into one buffer of its own. The copy of a
    float column tells whether it holds a NaN; only the float columns that
    hold one are rewritten (NaN to null, from the copy), and the others not
    copied are searched for NaN apart.
    """
    mine = _buffers_of(owned)
    names, arrays, masks, joined = _shared_columns(data, mine)
    schema = data.schema
    # a range is read from a copy without nulls only (null slots hold any value)
    want = [c in ranges_of and schema[c] in _RANGED_DTYPES and m is None for c, m in zip(names, masks)]
    copies, nan, found = _native.copy_columns(arrays, want) if arrays else ([], [], [])
    copied = dict(zip(names, nan))
    ranges = {c: (a, r) for c, a, r, f in zip(names, copies, found, nan) if r is not None and not f}
    rest = [c for c, dt in schema.items() if dt in _FLOATS and c not in copied]
    with_nan = {c for c, f in copied.items() if f} | _columns_with_nan(data, rest)
    # NaN turned into null in the copy: the column with nulls made from it
    # may keep its values buffer (the copy), never the caller's
    new: list[pl.Series | pl.Expr] = []
    for c, a, m in zip(names, copies, masks):
        col = pl.Series(c, a if m is None else np.ma.MaskedArray(a, m), dtype=schema[c])
        new.append(_nan_to_null(col) if c in with_nan else col)
    new += [_nan_to_null(s) if s.name in with_nan else s for s in joined]
    joined_names = {s.name for s in joined}
    new += [name_col(c).fill_nan(None) for c in rest if c in with_nan and c not in joined_names]
    return (data.with_columns(new) if new else data.clone()), ranges


def _buffers_of(owned: pl.DataFrame | None) -> set[int]:
    """The addresses of the values buffers of ``owned``'s numeric columns."""
    mine: set[int] = set()
    if owned is not None:
        for c in owned.columns:
            found = _numeric_values(owned.get_column(c))
            if found is not None:
                mine.add(int(found[0].ctypes.data))
    return mine


def _shared_columns(
    data: pl.DataFrame, mine: set[int]
) -> tuple[list[str], list[np.ndarray], list[np.ndarray | None], list[pl.Series]]:
    """The numeric columns of ``data`` whose buffers may be shared, with their
    values and null masks (those in the buffers ``mine`` left out), and the
    numeric columns in several chunks joined into a buffer of their own."""
    names: list[str] = []
    arrays: list[np.ndarray] = []
    masks: list[np.ndarray | None] = []
    joined: list[pl.Series] = []
    schema = data.schema
    for c in data.columns:
        s = data.get_column(c)
        if schema[c] in _OWNED_DTYPES and s.n_chunks() > 1:
            joined.append(s.rechunk())  # a buffer of its own
            continue
        found = _numeric_values(s)
        if found is not None and int(found[0].ctypes.data) not in mine:
            names.append(c)
            arrays.append(found[0])
            masks.append(found[1])
    return names, arrays, masks, joined


def _columns_with_nan(data: pl.DataFrame, cols: list[str]) -> set[str]:
    """The columns of ``cols`` (float columns of ``data``) that hold a NaN, in one pass."""
    if not cols:
        return set()
    flags = data.select([name_col(c).is_nan().any().alias(c) for c in cols]).row(0)
    return {c for c, f in zip(cols, flags) if f}


def _nan_to_null(s: pl.Series) -> pl.Series:
    return plain_series(s).fill_nan(None).rename(s.name)


def _is_number(x: Any) -> bool:
    return isinstance(x, (int, float)) and not isinstance(x, complex)


def _fmt_num(x: float) -> str:
    return str(int(x)) if float(x).is_integer() else repr(float(x))


def _is_integer_dtype(dt: Any) -> bool:
    return dt in INTEGER_DTYPES


def _is_numeric_dtype(dt: Any) -> bool:
    return dt in INTEGER_DTYPES or dt in FLOAT_DTYPES


def _missing_key_columns(group: str, missing: list[str], names: set[str]) -> KeyError:
    """The refusal of a design role (``group``) that names columns the data does not hold."""
    return KeyError(
        f"group '{group}' references missing columns {missing!r}; available: {sorted(names)!r}"
        + other_case_names(missing, names)
    )


class Sample(ShownAsPrinted):
    """A survey sample: a Polars frame joined to its `Design`.

    The sample is the entry to every analysis. Its namespaces each handle one
    task: `estimation` (means, totals, proportions, ratios, medians),
    `categorical` (tables and t-tests), `glm` (survey-weighted models),
    `weighting` (weight adjustments and replicate weights), `sampling`
    (selection), `wrangling` (column and row preparation) and `singleton`
    (strata with a single PSU).

    Parameters
    ----------
    data : polars.DataFrame or polars.LazyFrame
        The data, one row per unit. It is copied (NaN turned into null) and
        given the row-index column ``orvan_row_index`` when it has none.
    design : Design or None, default None
        The design; None describes a simple random sample of the rows with
        unit weights.

    Raises
    ------
    TypeError
        ``data`` not a Polars frame, ``design`` not a `Design`, or a design
        column of the wrong type (a non-integer ``hit`` column, ...).
    KeyError or ValueError
        A design column missing from the data.
    ValueError
        A ``pop_size`` that is missing, not constant within a stratum, or
        smaller than the number of sampled PSUs; invalid probabilities; a
        row index with nulls or repeated values.

    Notes
    -----
    The weighting, wrangling and selection methods change the sample in place
    and return it (so calls chain); call `clone` first to keep the original.
    Problems that do not stop the analysis (strata with a single PSU,
    negative weights) are kept as records in `warnings`. The design's PSUs
    are taken within strata, as R's ``svydesign(..., nest=TRUE)``.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> s.n_records, s.n_strata, s.n_psus
    (306, 6, 30)
    >>> round(s.estimation.mean("income").estimates[0].est, 2)
    18128.44
    """

    __slots__ = (
        "_state",
        "_lock",
        "_warnings",
        "_print_width",
        "__dict__",
    )
    _state: SampleState
    _lock: SampleLock

    _PRINT_PANEL: bool = True
    _PANEL_TITLE: str = "Sample"
    _PANEL_BORDER: str = "cyan"
    PRINT_WIDTH: int | None = None

    # ------------------------------------------------------------------
    # What the sample holds: one state, read through this thread's snapshot
    # ------------------------------------------------------------------

    def _swap(self, **fields: Any) -> None:
        """Put a new state with ``fields`` changed in place, under the sample's lock."""
        with self._lock:
            state = self._state.replaced(**fields)
            self._state = state
        repin(self, state)

    def _snapshot(self) -> Snapshot:
        """Context in which this thread reads one state of the sample (``with s._snapshot(): ...``)."""
        return Snapshot(self)

    @property
    def _data(self) -> pl.DataFrame:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).data if pins else self._state.data

    @_data.setter
    def _data(self, value: pl.DataFrame) -> None:
        self._swap(data=value)

    @property
    def _design(self) -> Design:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).design if pins else self._state.design

    @_design.setter
    def _design(self, value: Design) -> None:
        self._swap(design=value)

    @property
    def _internal_design(self) -> dict[str, Any]:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).internal if pins else self._state.internal

    @_internal_design.setter
    def _internal_design(self, value: dict[str, Any]) -> None:
        self._swap(internal=value)

    @property
    def _fpc(self) -> float | dict[str, float]:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).fpc if pins else self._state.fpc

    @_fpc.setter
    def _fpc(self, value: float | dict[str, float]) -> None:
        self._swap(fpc=value)

    @property
    def _singletons(self) -> list[dict[str, str]] | None:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).singletons if pins else self._state.singletons

    @_singletons.setter
    def _singletons(self, value: list[dict[str, str]] | None) -> None:
        self._swap(singletons=value)

    @property
    def _schema(self) -> Schema:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).schema if pins else self._state.schema

    @_schema.setter
    def _schema(self, value: Schema) -> None:
        self._swap(schema=value)

    @property
    def _labels(self) -> dict[str, Any] | None:
        pins = _PINNED.pins
        return (pins.get(id(self)) or self._state).labels if pins else self._state.labels

    @_labels.setter
    def _labels(self, value: dict[str, Any] | None) -> None:
        self._swap(labels=value)

    # ------------------------------------------------------------------
    # Construction
    # ------------------------------------------------------------------

    @answers_r_names("Sample")
    def __init__(self, data: pl.DataFrame, design: Design | None = None) -> None:
        _check_data_type(data, design)
        if design is not None and not isinstance(design, Design):
            raise TypeError(f"design must be a Design or None, got {type(design).__name__}")
        if design is None:
            work_design = Design(row_index=ORVAN_ROW_INDEX)
        else:
            work_design = copy.deepcopy(design)
            if work_design.row_index is None:
                work_design = work_design.update(row_index=ORVAN_ROW_INDEX)
        self._state = SampleState()
        self._lock = SampleLock()
        self._fpc = 1
        reserved = _reserved_key_columns(data) + _weight_to_fill(data, work_design)
        fresh_row_index = ORVAN_ROW_INDEX not in self._schema_names(data)
        frame, internal, index, weight_range = self._prepare_frame_and_index(
            data, work_design, build_keys=design is not None
        )
        self._validate_design_on(frame, work_design, fresh_row_index=fresh_row_index)
        frame, work_design = self._weight_from_prob(frame, work_design)
        self._design = work_design
        self._internal_design = internal
        self._warnings = WarningStore()
        self._data = frame
        self._schema = self._infer_schema(frame, internal, index)
        self._labels = self._init_labels_from_schema(self._schema)
        self._print_width = None
        self._singletons = None
        self._store_index(index)
        self._check_for_singletons()
        if work_design.pop_size is not None:
            self._fpc = self._calculate_fpc(work_design.pop_size)
        self._warn_reserved_columns(reserved, internal, data)
        self._warn_design_problems(weight_range=weight_range)

    @staticmethod
    def _weight_from_prob(frame: pl.DataFrame, design: Design) -> tuple[pl.DataFrame, Design]:
        """Weights 1/prob for a design that names selection probabilities and no weight.

        The weights go into ``ORVAN_WEIGHT``, which the returned design names as
        its ``wgt``, so every analysis reads them as it reads given weights. A
        null probability gives a null weight.
        """
        prob = design.prob
        if not prob or prob not in frame.columns:
            return frame, design
        if design.wgt is not None:
            return frame, design
        frame = frame.with_columns((1.0 / name_col(prob).cast(pl.Float64)).alias(ORVAN_WEIGHT))
        return frame, design.update(wgt=ORVAN_WEIGHT)

    @staticmethod
    def _rederive_weight(frame: pl.DataFrame, design: Design) -> pl.DataFrame:
        """``frame`` with the weights derived from the probabilities computed again.

        A design whose weights were derived from ``prob`` (``wgt`` is
        ``ORVAN_WEIGHT``) keeps them in step with the probability column:
        whenever the frame is replaced or that column rewritten, 1/prob is
        taken afresh. Other frames are returned as they are.
        """
        prob = design.prob
        if not prob or design.wgt != ORVAN_WEIGHT or prob not in frame.columns:
            return frame
        return frame.with_columns((1.0 / name_col(prob).cast(pl.Float64)).alias(ORVAN_WEIGHT))

    def _prepare_frame_and_index(
        self, data: pl.DataFrame, design: Design, *, build_keys: bool
    ) -> tuple[pl.DataFrame, dict[str, Any], DesignIndex | None, _WeightRange]:
        """NaN to null, row index, design index and the key columns built from it.

        Returns (frame, internal design, index, the weights' range as their
        copy found it); the index is none without keys, the range none unless
        the weights were copied as they stand.
        """
        if isinstance(data, pl.LazyFrame):
            # A sample holds its rows: a lazy frame is read once, here.
            data = data.collect()
        lists = [self._to_cols(design.stratum), self._to_cols(design.psu), self._to_cols(design.ssu)]
        # the value ranges of a single stratum and PSU column and of the
        # weights, found by their copies
        pair = [lists[0][0], lists[1][0]] if build_keys and len(lists[0]) == len(lists[1]) == 1 else []
        weight = [design.wgt] if design.wgt else []
        frame, found = _owned_frame(data, getattr(self, "_data", None), ranges_of=[*pair, *weight])
        # The row index (first column) and the key columns are added in one
        # step, so that they are built side by side.
        added: list[pl.Expr] = []
        if ORVAN_ROW_INDEX not in frame.columns:
            added.append(pl.int_range(pl.len(), dtype=_ROW_INDEX_DTYPE).alias(ORVAN_ROW_INDEX))
        internal: dict[str, Any] = {
            "stratum": None,
            "psu": None,
            "ssu": None,
            "suffix": _INTERNAL_CONCAT_SUFFIX,
        }
        index = None
        if build_keys:
            names = self._schema_names(frame) | {ORVAN_ROW_INDEX}
            for group, cols in zip(_KEY_GROUPS, lists):
                missing = [c for c in cols if c not in names]
                if missing:
                    raise _missing_key_columns(group, missing, names)
            if added and any(ORVAN_ROW_INDEX in cols for cols in lists):
                # the design keys the row index itself: it comes first
                frame = select_names(
                    frame.with_columns(added), [ORVAN_ROW_INDEX, *(c for c in frame.columns if c != ORVAN_ROW_INDEX)]
                )
                added = []
            index = _design_index.DesignIndex(frame, *lists, ranges={c: r for c, (_, r) in found.items()})
            for group, cols in zip(_KEY_GROUPS, lists):
                if cols:
                    name = f"{group}{_INTERNAL_CONCAT_SUFFIX}"
                    internal[group] = name
                    added.append(index.key_expr(group, name))
        if added:
            frame = frame.with_columns(added)
            if ORVAN_ROW_INDEX in frame.columns and frame.columns[0] != ORVAN_ROW_INDEX:
                frame = select_names(frame, [ORVAN_ROW_INDEX, *(c for c in frame.columns if c != ORVAN_ROW_INDEX)])
        # Key columns of groups this design does not name are stale: drop them
        # so that they never leak into the visible data.
        stale = [
            f"{g}{_INTERNAL_CONCAT_SUFFIX}"
            for g in _KEY_GROUPS
            if internal[g] is None and f"{g}{_INTERNAL_CONCAT_SUFFIX}" in frame.columns
        ]
        if stale:
            frame = frame.drop(stale)
        return frame, internal, index, found.get(design.wgt) if design.wgt else None

    @staticmethod
    def _infer_schema(frame: pl.DataFrame, internal: Mapping[str, Any], index: DesignIndex | None) -> Schema:
        """The frame's schema; the key columns' levels come from the design index
        (their distinct texts in order of appearance) rather than from a scan."""
        keys = {internal[g]: g for g in _KEY_GROUPS if isinstance(internal.get(g), str)}
        keys = {k: g for k, g in keys.items() if k in frame.columns}
        if index is None or not keys or index.n_rows != frame.height:
            return Schema.infer(frame)
        rest = Schema.infer(frame.drop(list(keys)))
        out: dict[str, Any] = {}
        for c in frame.columns:
            group = keys.get(c)
            if group is None:
                out[c] = rest.measurements[c]
                continue
            texts = index.key_texts(group)
            order = np.argsort(cast(GroupIndex, index.group(group)).first, kind="stable").tolist()
            distinct = list(dict.fromkeys(texts[j] for j in order))
            cats = distinct if len(distinct) <= _MAX_INFERRED_LEVELS else None
            out[c] = Measurement(mtype=_infer_type_from_polars(frame.schema[c]), categories=cats)
        return Schema(measurements=out)

    # ------------------------------------------------------------------
    # Design index
    # ------------------------------------------------------------------

    def _index_key(self) -> tuple[Any, ...]:
        d = self._design
        return (d.stratum, d.psu, d.ssu)

    def _store_index(self, index: DesignIndex | None) -> None:
        """Keep ``index`` with the state it codes (the one this thread reads)."""
        state = pinned(self) or self._state
        if index is not None:
            index._frame = state.data
            index._design_key = self._index_key()
        state.index = index

    def _design_index(self) -> DesignIndex:
        """The sample's design coded as dense int32 ids, built once per frame and design.

        The index belongs to the frame object and the design groups it was
        built from: any new frame (rows filtered, columns derived, data set) or
        a changed design gets a new index on first use.
        """
        state = pinned(self) or self._state
        index: DesignIndex | None = state.index
        if index is not None and index._frame is state.data and index._design_key == self._index_key():
            return index
        d = state.design
        index = _design_index.DesignIndex(
            state.data, self._to_cols(d.stratum), self._to_cols(d.psu), self._to_cols(d.ssu)
        )
        self._store_index(index)
        return index

    def __hash__(self) -> int:
        cols = sorted(self._data.columns)
        rows = select_names(self._data, cols).hash_rows()
        d = hash(self._design) if self._design is not None else hash(None)
        return hash((d, *rows.to_list()))

    def _calculate_fpc(self, pop_size: Any) -> float | dict[str, float]:
        """Finite population correction factors from a population size.

        ``pop_size`` is the name of a column of the data (the population number
        of PSUs of each row's stratum, constant within a stratum), one number
        (the population size of every stratum) or a mapping from stratum key to
        population size. Returns ``1 - n_h / N_h`` per stratum as a mapping from
        stratum key to factor, or one float when the design names no stratum.
        """
        index = self._design_index() if self._design is not None else None
        return self._fpc_from(self._data, self._design, self._internal_design, pop_size, index)

    @staticmethod
    def _fpc_from(
        data: pl.DataFrame,
        design: Design,
        internal: Mapping[str, Any],
        pop_size: Any,
        index: DesignIndex | None = None,
    ) -> float | dict[str, float]:
        """The correction factors of ``data`` under ``design``, from its design index.

        Sampled units per stratum are the (stratum, PSU) ids of the index (rows
        when the design names no PSU); the population sizes are read per
        stratum id. ``index`` is used when it codes these rows with these
        groups, else the groups are coded here. The PSU column of the
        certainty repair is not a PSU column: a stratum that holds repaired
        rows takes the factor 1.
        """
        if isinstance(pop_size, str):
            if pop_size not in data.columns:
                raise ValueError(f"Population size column {pop_size!r} not found in data.")
        elif isinstance(pop_size, Mapping):
            for k, v in pop_size.items():
                if not isinstance(k, str) or not _is_number(v):
                    raise TypeError(_FPC_TYPE_MSG)
            if internal.get("stratum") is None:
                raise ValueError("pop_size is given per stratum, but the design names no stratum.")
        elif not (isinstance(pop_size, bool) or _is_number(pop_size)):
            raise TypeError(_FPC_TYPE_MSG)
        all_psu = Sample._to_cols(design.psu)
        psu_cols = [c for c in all_psu if c != ORVAN_CERTAINTY_PSU]
        has_cert = ORVAN_CERTAINTY_PSU in all_psu and ORVAN_CERTAINTY_PSU in data.columns
        st_cols = Sample._to_cols(design.stratum) if isinstance(internal.get("stratum"), str) else []
        fits = (
            index is not None
            and index.n_rows == data.height
            and (index.stratum.cols if index.stratum is not None else []) == st_cols
            and (index.psu.cols if index.psu is not None else []) == psu_cols
        )
        if not fits:
            index = _design_index.DesignIndex(data, st_cols, psu_cols, [])
        assert index is not None
        cert: np.ndarray | None = None
        if has_cert and index.stratum is not None:
            # strata that hold rows of the certainty repair
            flags = data.get_column(ORVAN_CERTAINTY_PSU).is_not_null().to_numpy()
            cert = np.bincount(index.stratum.codes, weights=flags, minlength=index.stratum.n) > 0
        elif has_cert and data.height and data.get_column(ORVAN_CERTAINTY_PSU).is_not_null().any():
            cert = np.ones(1, dtype=bool)
        return Sample._fpc_from_index(data, index, pop_size, bool(psu_cols), cert)

    @staticmethod
    def _fpc_from_index(
        data: pl.DataFrame,
        index: DesignIndex,
        pop_size: Any,
        has_psu: bool,
        cert: np.ndarray | None = None,
    ) -> float | dict[str, float]:
        """The correction factors from the design index: PSUs (or rows) per stratum
        from the index, the population sizes per stratum id; ``cert`` flags the
        strata (by id) whose factor is 1."""
        by_stratum = Sample._pop_size_by_stratum(data, index, pop_size)
        units = Sample._units_per_stratum(index, has_psu)
        if units is None:
            return 1
        n_units, keys, order, st_codes = units
        stats = Sample._pop_size_stats(data, pop_size, by_stratum, st_codes, order)
        out: dict[str, float] = {}
        for code in order:
            key = keys[code]
            where = "" if key is None else f" in stratum {key!r}"
            if by_stratum:
                if key not in pop_size:
                    raise ValueError(f"pop_size has no entry for stratum {key!r}.")
                big_n = float(pop_size[key])
            else:
                big_n = Sample._constant_pop_size(pop_size, stats[code], key, where)
            factor = Sample._stratum_fpc_factor(big_n, int(n_units[code]), cert is not None and cert[code], where)
            if key is None:
                return factor
            out[key] = factor
        return out

    @staticmethod
    def _pop_size_by_stratum(data: pl.DataFrame, index: DesignIndex, pop_size: Any) -> bool:
        """Check the form of ``pop_size``: True when it maps stratum keys to
        population sizes, False for a column name or one number."""
        if isinstance(pop_size, str):
            if pop_size not in data.columns:
                raise ValueError(f"Population size column {pop_size!r} not found in data.")
            return False
        if isinstance(pop_size, bool) or _is_number(pop_size):
            return False
        if isinstance(pop_size, Mapping):
            for k, v in pop_size.items():
                if not isinstance(k, str) or not _is_number(v):
                    raise TypeError(_FPC_TYPE_MSG)
            if index.stratum is None:
                raise ValueError("pop_size is given per stratum, but the design names no stratum.")
            return True
        raise TypeError(_FPC_TYPE_MSG)

    @staticmethod
    def _units_per_stratum(
        index: DesignIndex, has_psu: bool
    ) -> tuple[list[int], list[str | None], list[int], np.ndarray] | None:
        """Sampled units (PSUs, or rows) per stratum id, the stratum keys, the
        ids in order of appearance and the stratum id of each row; None when
        there is no stratum to correct (no rows)."""
        if index.stratum is None:
            if index.n_rows == 0:
                return None
            n_units = [index.n_psus if has_psu else index.n_rows]
            return n_units, [None], [0], np.zeros(index.n_rows, dtype=CODE_DTYPE)
        # with strata the index counts the PSUs of each
        per = cast(np.ndarray, index.psus_per_stratum()) if has_psu else index.stratum.counts
        order = np.argsort(index.stratum.first, kind="stable").tolist()  # order of appearance
        if not order:
            return None
        keys: list[str | None] = list(index.key_texts("stratum"))
        return per.tolist(), keys, order, index.stratum.codes

    @staticmethod
    def _pop_size_stats(
        data: pl.DataFrame, pop_size: Any, by_stratum: bool, st_codes: np.ndarray, order: list[int]
    ) -> dict[int, tuple[Any, Any, int]]:
        """Smallest and largest population size and the count of missing ones
        per stratum id, for a population size column or one number."""
        if isinstance(pop_size, str):
            table = (
                pl.DataFrame({"__s__": st_codes, "__N__": data.get_column(pop_size).cast(pl.Float64)})
                .group_by("__s__")
                .agg(
                    pl.col("__N__").min().alias("lo"),
                    pl.col("__N__").max().alias("hi"),
                    pl.col("__N__").null_count().alias("nulls"),
                )
            )
            return {int(r[0]): (r[1], r[2], int(r[3])) for r in table.iter_rows()}
        if not by_stratum:
            return {c: (float(pop_size), float(pop_size), 0) for c in order}
        return {}

    @staticmethod
    def _constant_pop_size(pop_size: Any, stats: tuple[Any, Any, int], key: str | None, where: str) -> float:
        """The one population size of a stratum read from a column (or a number)."""
        lo, hi, nulls = stats
        if nulls:
            raise ValueError(f"Population size column {pop_size!r} has missing values{where}.")
        if lo != hi:
            raise ValueError(
                f"Population size column {pop_size!r} must be constant within "
                f"each stratum; found {_fmt_num(lo)} and {_fmt_num(hi)}{where}."
                if key is not None
                else f"Population size column {pop_size!r} must be constant "
                f"when the design names no stratum; found {_fmt_num(lo)} and {_fmt_num(hi)}."
            )
        return float(lo)

    @staticmethod
    def _stratum_fpc_factor(big_n: float, n_h: int, certainty: bool, where: str) -> float:
        """``1 - n_h / N_h`` of one stratum (1 for a certainty stratum)."""
        if not math.isfinite(big_n) or big_n <= 0:
            raise ValueError(f"Population size must be positive; got {big_n!r}{where}.")
        if certainty:
            # Rows of a certainty stratum stand in for its units; the
            # first-stage correction does not apply to them.
            return 1.0
        if big_n < 1:
            raise ValueError(
                f"Population size {_fmt_num(big_n)}{where} is below 1: pop_size holds population counts "
                f"(the number of PSUs, or of rows without PSUs, in the population of the stratum), "
                f"not sampling fractions or rates."
            )
        if big_n < n_h:
            raise ValueError(
                f"Population size {_fmt_num(big_n)} is smaller than the number of sampled PSUs ({n_h}){where}."
            )
        return 1.0 - n_h / big_n

    def _init_labels_from_schema(self, schema: Schema) -> dict[str, Label] | None:
        cols = getattr(schema, "columns", None)
        if not cols:
            return None

        out: dict[str, Any] = {}
        for name in cols:
            entry = getattr(schema, name, None)
            if entry is None:
                continue
            dtype = getattr(entry, "dtype", None)
            mtype = getattr(entry, "mtype", None)
            is_cat = isinstance(dtype, (pl.Categorical, pl.Enum)) or mtype in (
                MeasurementType.NOMINAL,
                MeasurementType.ORDINAL,
                MeasurementType.BOOLEAN,
            )
            if not is_cat:
                continue
            levels = getattr(entry, "levels", None) or getattr(entry, "categories", None)
            cats: dict[Category, str] | None = {i: str(v) for i, v in enumerate(levels)} if levels else None
            out[name] = Label(label=name, categories=cats)
        return out or None

    def _fpc_for(
        self,
        data: pl.DataFrame,
        design: Design | None = None,
        internal: Mapping[str, Any] | None = None,
        index: DesignIndex | None = None,
    ) -> Any:
        """The finite population correction of a sample built anew from ``data``.

        ``design`` and ``internal`` default to the sample's own. Every step that
        changes the rows, a design column or the design takes its correction
        from here, so that it never keeps one computed for other data. A
        population size that no longer fits the data raises the ValueError or
        TypeError that building such a sample raises.
        """
        design = self._design if design is None else design
        internal = self._internal_design if internal is None else internal
        if design is None or design.pop_size is None:
            return 1
        return self._fpc_from(data, design, internal, design.pop_size, index)

    def _replace_data(self, data: pl.DataFrame) -> Sample:
        """Return a shallow copy of this Sample with new data.

        The copy's finite population correction is the one that fits ``data``;
        a population size that no longer fits raises before anything is made.
        """
        fpc = self._fpc_for(data)
        new = copy.copy(self)
        new._lock = SampleLock()  # the copy's own
        new._data = data
        # The copy gets metadata of its own, so that work on it (describe,
        # labelling, warnings) never rewrites the source's.
        new._schema = copy.deepcopy(self._schema)
        new._labels = copy.deepcopy(self._labels)
        new._internal_design = dict(self._internal_design)
        new._singletons = copy.deepcopy(self._singletons)
        new._fpc = fpc
        try:
            new._warnings = copy.deepcopy(self._warnings)
        except Exception:  # noqa: BLE001 - a record that cannot be copied starts the copy with no records
            new._warnings = WarningStore()
        # Accessor namespaces cached on the source are bound to the source.
        for name in [k for k in vars(new) if k.startswith("_accessor_")]:
            delattr(new, name)
        return new

    # ------------------------------------------------------------------
    # Printing
    # ------------------------------------------------------------------

    @staticmethod
    def _pad_and_surround(text: str | None, *, indent: int = 2, surround: bool = False) -> str:
        return _sample_render.pad_and_surround(text, indent=indent, surround=surround)

    @staticmethod
    def _fmt_tuple_names(x: Any) -> str:
        return _sample_render.fmt_tuple_names(x)

    @staticmethod
    def _fmt_ident(x: Any) -> str:
        return _sample_render.fmt_ident(x)

    def _design_summary(self) -> list[tuple[str, str]]:
        return _sample_render.design_summary(self)

    def __str__(self) -> str:
        return _sample_render.sample_text(self)

    def __repr__(self) -> str:
        return _sample_render.sample_repr(self)

    def set_print_width(self, width: int | None) -> Sample:
        """Set the print width of this sample.

        Parameters
        ----------
        width : int or None
            Width in characters (more than 20); None returns to the default.

        Returns
        -------
        Sample
            This sample.
        """
        _shims.set_print_width(self, width)
        return self

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        """Set the print width of every sample.

        Parameters
        ----------
        width : int or None
            Width in characters (more than 20); None returns to the default.
        """
        _shims.set_default_print_width(cls, width)

    # ------------------------------------------------------------------
    # Key columns and singleton strata
    # ------------------------------------------------------------------

    def _check_for_singletons(self) -> None:
        index = self._design_index() if self._design is not None else None
        self._singletons = self._find_singletons(self._data, self._internal_design, index)

    @staticmethod
    def _singletons_from_index(index: DesignIndex, internal: Mapping[str, Any]) -> list[dict[str, str]] | None:
        s_key, p_key = internal.get("stratum"), internal.get("psu")
        if index.stratum is not None:
            group, key, per = "stratum", s_key, index.psus_per_stratum()
        elif index.psu is not None:
            group, key, per = "psu", p_key, index.psu.counts
        else:
            return None
        codes = np.flatnonzero(per == 1)
        if codes.size == 0:
            return None
        g = cast(GroupIndex, index.group(group))  # the group tested above
        codes = codes[np.argsort(g.first[codes], kind="stable")]  # in order of appearance
        texts = index.key_texts(group)
        # the key column of a group the index holds is always named
        return [{cast(str, key): texts[c]} for c in codes.tolist()]

    @staticmethod
    def _find_singletons(
        data: pl.DataFrame,
        internal: Mapping[str, Any],
        index: DesignIndex | None = None,
    ) -> list[dict[str, str]] | None:
        if (
            index is not None
            and index.n_rows == data.height
            and isinstance(internal.get("stratum"), str) == (index.stratum is not None)
            and isinstance(internal.get("psu"), str) == (index.psu is not None)
        ):
            return Sample._singletons_from_index(index, internal)

        def as_list(v: Any) -> list[str] | None:
            if isinstance(v, str):
                return [v]
            return v if v else None

        s_cols = as_list(internal.get("stratum"))
        p_cols = as_list(internal.get("psu"))
        if s_cols and p_cols:
            grouped = (
                data.select(s_cols + p_cols)
                .unique(maintain_order=True)
                .group_by(s_cols, maintain_order=True)
                .agg(pl.len().alias("n_psus"))
            )
            key_cols = s_cols
        elif p_cols:
            grouped = (
                data.select(p_cols + [ORVAN_ROW_INDEX])
                .unique(maintain_order=True)
                .group_by(p_cols, maintain_order=True)
                .agg(pl.len().alias("n_psus"))
            )
            key_cols = p_cols
        elif s_cols:
            grouped = (
                data.select(s_cols + [ORVAN_ROW_INDEX])
                .unique(maintain_order=True)
                .group_by(s_cols, maintain_order=True)
                .agg(pl.len().alias("n_psus"))
            )
            key_cols = s_cols
        else:
            return None
        table = grouped.filter(pl.col("n_psus") == 1).select([name_col(c).cast(pl.String) for c in key_cols])
        if table.height == 0:
            return None
        return [dict(r) for r in table.iter_rows(named=True)]

    @staticmethod
    def _schema_names(data: DF) -> set[str]:
        if isinstance(data, pl.DataFrame):
            return set(data.columns)
        return set(data.collect_schema().names())

    def _clean_subset(self, data: DF, cols: Iterable[str | None] | None) -> list[str]:
        names = self._schema_names(data)
        return [c for c in (cols or []) if c and c in names]

    def _concatenate_cols(
        self,
        data: DF,
        *,
        sep: str = "__by__",
        null_token: str = "∅",
        categorical: bool = True,
        drop_original: bool = False,
        rename_suffix: str = "_key",
        **groups: Any,
    ) -> DF:
        if not groups:
            return data
        names = self._schema_names(data)
        dtypes = data.schema if isinstance(data, pl.DataFrame) else data.collect_schema()
        exprs: list[pl.Expr | pl.Series] = []
        used: list[str] = []
        for group, cols in groups.items():
            if not cols:
                continue
            cols = list(cols)
            missing = [c for c in cols if c not in names]
            if missing:
                raise _missing_key_columns(group, missing, names)
            _check_key_tokens(sep, null_token)
            alias = f"{group}{rename_suffix}"
            if isinstance(data, pl.DataFrame):
                # eager: code the columns, write the key text of each distinct
                # combination once and spread the texts by code
                exprs.append(
                    _design_index.key_column(data, cols, alias, categorical=categorical, sep=sep, null_token=null_token)
                )
            else:
                expr = _key_expr(cols, sep=sep, null_token=null_token, schema=dtypes)
                if categorical:
                    expr = expr.cast(pl.Categorical)
                exprs.append(expr.alias(alias))
            used.extend(c for c in cols if c not in used)
        out = data.with_columns(exprs)
        if drop_original and used:
            present = self._schema_names(out)
            keys = {f"{g}{rename_suffix}" for g in groups}
            to_drop = [c for c in used if c in present and c not in keys]
            if to_drop:
                out = out.drop(cs.by_name(to_drop))
        return out

    @staticmethod
    def _to_cols(spec: Any) -> list[str]:
        if spec is None:
            return []
        if isinstance(spec, str):
            if spec == "":
                raise ValueError("column names must not be empty strings")
            return [spec]
        if isinstance(spec, Sequence) and not isinstance(spec, (bytes, bytearray)):
            out: list[str] = []
            for i, item in enumerate(spec):
                if not isinstance(item, str):
                    raise TypeError(f"column names must be str; item {i} has type {type(item).__name__}")
                if item == "":
                    raise ValueError("column names must not be empty strings")
                out.append(item)
            return out
        raise TypeError(f"invalid column spec: {spec!r}")

    def _create_concatenated_cols_from_lists(
        self,
        data: DF,
        design: Design,
        *,
        by: str | tuple[str, ...] | None = None,
        null_token: str = "__Null__",
        suffix: str = _INTERNAL_CONCAT_SUFFIX,
        categorical: bool = True,
        drop_original: bool = False,
    ) -> tuple[pl.DataFrame, tuple[list[str], list[str], list[str], list[str]]]:
        by_cols = self._to_cols(by)
        stratum_cols = self._to_cols(design.stratum)
        psu_cols = self._to_cols(design.psu)
        ssu_cols = self._to_cols(design.ssu)
        out = self._concatenate_cols(
            data,
            null_token=null_token,
            categorical=categorical,
            drop_original=drop_original,
            rename_suffix=suffix,
            by=by_cols,
            stratum=stratum_cols,
            psu=psu_cols,
            ssu=ssu_cols,
        )
        if isinstance(out, pl.LazyFrame):
            out = out.collect()
        return out, (by_cols, stratum_cols, psu_cols, ssu_cols)

    @staticmethod
    def _dedup_preserve_order(cols: list[str]) -> list[str]:
        return list(dict.fromkeys(cols))

    def _design_arrays_from_concat(
        self,
        *,
        data: pl.DataFrame,
        design: Design,
        by: str | tuple[str, ...] | None = None,
        null_token: str = "__Null__",
        suffix: str = _INTERNAL_CONCAT_SUFFIX,
    ) -> tuple[pl.DataFrame, dict[str, np.ndarray | None]]:
        frame, _ = self._create_concatenated_cols_from_lists(
            data, design, by=by, null_token=null_token, suffix=suffix, categorical=True, drop_original=False
        )

        def arr(group: str) -> np.ndarray:
            return frame[f"{group}{suffix}"].cast(pl.String).to_numpy()

        out: dict[str, np.ndarray | None] = {
            "stratum": arr("stratum") if design.stratum else None,
            "psu": arr("psu") if design.psu else np.arange(frame.height),
            "ssu": arr("ssu") if design.ssu else None,
            "by": arr("by") if by is not None else None,
        }
        return frame, out

    # ------------------------------------------------------------------
    # Design problems made visible
    # ------------------------------------------------------------------

    def _warn_reserved_columns(self, reserved: Sequence[str], internal: Mapping[str, Any], source: DF) -> None:
        """A warning naming the caller's columns that carry reserved names:
        internal key names, and the weight column that 1/prob replaced.

        Where the caller's values are lost (a column dropped, or replaced by
        other values), the record is also raised once as a Python
        ``UserWarning``; not for a frame that already held the values the
        sample builds (a sample's own frame given again), nor for a copy."""
        if not reserved:
            return
        built = {internal.get(g) for g in _KEY_GROUPS}
        keys = [c for c in reserved if c != ORVAN_WEIGHT]
        replaced = [c for c in keys if c in built]
        dropped = [c for c in keys if c not in built]
        parts = []
        if replaced:
            parts.append("replaced by the design keys: " + ", ".join(repr(c) for c in replaced))
        if dropped:
            parts.append("dropped: " + ", ".join(repr(c) for c in dropped))
        texts = [f"Columns with names reserved for the internal design keys were {'; '.join(parts)}."] if parts else []
        hints = [f"names ending in {_INTERNAL_CONCAT_SUFFIX!r} are reserved"] if parts else []
        if ORVAN_WEIGHT in reserved:
            texts.append(
                f"The column {ORVAN_WEIGHT!r} was replaced by the weights 1/{self._design.prob!r} "
                "that the design derives from its selection probabilities."
            )
            hints.append(f"{ORVAN_WEIGHT!r} is reserved for the weights the library derives")
        recorded = len(self._warnings)
        self.warn(
            code="RESERVED_COLUMNS",
            title="Reserved column names",
            detail=" ".join(texts),
            where="sample.data",
            level=Severity.INFO,
            param="data",
            var=", ".join(reserved),
            hint=f"Rename such columns: {'; '.join(hints)}.",
        )
        if len(self._warnings) > recorded and not _QUIET_COPY.get() and self._values_lost(reserved, source):
            warn_user(f"Reserved column names: {' '.join(texts)} Rename such columns: {'; '.join(hints)}.")

    def _values_lost(self, reserved: Sequence[str], source: DF) -> bool:
        """Whether a column of ``reserved`` in ``source`` lost its values in this sample's frame."""
        frame = self._data
        if any(c not in frame.columns for c in reserved):
            return True  # dropped
        given = source.select(list(reserved))
        if isinstance(given, pl.LazyFrame):
            given = given.collect()
        for c in reserved:
            old, new = given.get_column(c), frame.get_column(c)
            if old.dtype != new.dtype or not old.equals(new, null_equal=True):
                return True
        return False

    def _warn_design_problems(self, *, weight_range: _WeightRange = None) -> None:
        """Record one warning per kind of design problem that the variance
        rules repair silently: strata with one PSU, a single PSU without
        strata, null design values, negative weights, no positive weight.
        Nothing changes in the data or the estimates. Each new record at
        warning level is also raised as a Python ``UserWarning``.

        ``weight_range``: the weights' copy and its (smallest, largest) value,
        read in place of a pass over the weights while the data hold that
        very copy."""
        recorded = len(self._warnings)
        for found in whole_sample_records(self._design_index(), self._fpc):
            record_one_psu(self, found)
        self._warn_null_design_values()
        self._warn_weight_problems(weight_range)
        self._announce_new_warnings(recorded)

    def _warn_null_design_values(self) -> None:
        """One record for the rows with null design values: they form a
        ``"__Null__"`` group of their own."""
        data, design = self._data, self._design
        repair_cols = {ORVAN_CERTAINTY_PSU, ORVAN_STRATUM_BEFORE_COMBINE}
        parts: list[str] = []
        any_null: pl.Expr | None = None
        null_cols: list[str] = []
        for group in _KEY_GROUPS:
            cols = [c for c in self._to_cols(getattr(design, group)) if c not in repair_cols and c in data.columns]
            # null counts are held by the columns: no scan unless some are null
            if not cols or not any(data.get_column(c).null_count() for c in cols):
                continue
            expr = pl.any_horizontal([name_col(c).is_null() for c in cols])
            n = int(data.select(expr.sum()).item())
            if n:
                label = {"stratum": "stratum", "psu": "PSU", "ssu": "SSU"}[group]
                parts.append(f"{label} {', '.join(repr(c) for c in cols)} in {n} row(s)")
                null_cols.extend(c for c in cols if c not in null_cols)
                any_null = expr if any_null is None else any_null | expr
        if any_null is None:
            return
        n_rows = int(data.select(any_null.sum()).item())
        self.warn(
            code=WarnCode.DESIGN_INCOMPLETE,
            title="Null design values",
            detail=f"{n_rows} row(s) have null design values ({'; '.join(parts)}); "
            f"they form a group {_NULL_TOKEN!r} of their own.",
            where="sample.design",
            param="design",
            var=", ".join(null_cols),
            hint="Fill or drop the null values, or see sample.singleton if such a group is a singleton.",
            extra={"n": n_rows},
        )

    def _weight_bounds(self, wgt: str, weight_range: _WeightRange) -> tuple[Any, Any]:
        """The smallest and largest weight: read off ``weight_range`` while the
        data hold that very copy of the weights, else by one pass."""
        if weight_range is not None:
            values = _numeric_values(self._data.get_column(wgt))
            if values is not None and values[1] is None and _same_buffer(values[0], weight_range[0]):
                return weight_range[1]
        w = name_col(wgt).cast(pl.Float64)
        lo, hi = self._data.select(w.min().alias("lo"), w.max().alias("hi")).row(0)
        return lo, hi

    def _warn_weight_problems(self, weight_range: _WeightRange) -> None:
        """Records for negative weights and for weights none of which is positive."""
        data, wgt = self._data, self._design.wgt
        if not wgt or wgt not in data.columns or not data.height:
            return
        lo, hi = self._weight_bounds(wgt, weight_range)
        warn_subnormal_weights(self, data, wgt, lo)
        if lo is not None and lo >= 0 and hi > 0:
            return  # counted only when the range shows a negative or no positive weight
        w = name_col(wgt).cast(pl.Float64)
        n_neg, n_pos = data.select((w < 0).sum().alias("neg"), (w > 0).sum().alias("pos")).row(0)
        if n_neg:
            self.warn(
                code=WarnCode.NEGATIVE_WEIGHT,
                title="Negative weights",
                detail=f"{n_neg} row(s) of {wgt!r} hold a negative weight; they enter the estimates as given.",
                where="sample.design",
                param="wgt",
                var=wgt,
                extra={"n": int(n_neg)},
            )
        if not n_pos:
            self.warn(
                code=WarnCode.ZERO_WEIGHT,
                title="No positive weight",
                detail=f"No row of {wgt!r} holds a positive weight: weighted estimates cannot be made.",
                where="sample.design",
                param="wgt",
                var=wgt,
                extra={"n": int(data.height)},
            )

    def _announce_new_warnings(self, recorded: int) -> None:
        """A Python ``UserWarning`` for each warning-level record added since the
        store held ``recorded`` records (none for a copy of a sample already seen)."""
        if _QUIET_COPY.get():
            return
        for w in list(self._warnings)[recorded:]:
            if w.level >= Severity.WARNING:
                warn_user(f"{w.title}: {w.detail} See sample.warnings.")

    # ------------------------------------------------------------------
    # Validation
    # ------------------------------------------------------------------

    def _validate_design(self) -> None:
        self._validate_design_on(self._data, self._design)

    @staticmethod
    def _validate_design_on(data: pl.DataFrame, design: Design, *, fresh_row_index: bool = False) -> None:
        """Check ``design`` against ``data``; ``fresh_row_index``: the column
        ``ORVAN_ROW_INDEX`` was just numbered 0, 1, ... (no null, no repeat)."""
        schema = data.schema
        ri = design.row_index
        if ri is None or not isinstance(ri, str) or ri == "":
            raise ValueError("Design.row_index must be a non-empty string.")
        if ri not in schema:
            raise ValueError(f"Design.row_index {ri!r} not found in data columns{other_case_names([ri], schema)}.")
        needed = design.specified_fields(ignore_cols=["wr"])
        missing = [c for c in needed if c not in schema]
        if missing:
            raise ValueError(
                f"Design references columns not found in data: {missing!r}{other_case_names(missing, schema)}"
            )
        Sample._check_design_column_types(data, design)
        if design.prob:
            p = name_col(design.prob).cast(pl.Float64)
            outside = data.select((p.is_not_null() & ~((p > 0) & (p <= 1))).sum()).item()
            if outside:
                raise ValueError(
                    f"'prob' column {design.prob!r} must hold probabilities in (0, 1]; {outside} value(s) are outside"
                )
        if fresh_row_index and ri == ORVAN_ROW_INDEX:
            return
        if data.get_column(ri).null_count():
            raise ValueError("row_index contains nulls.")
        if data.get_column(ri).n_unique() != data.height:
            if ri == ORVAN_ROW_INDEX:
                raise ValueError(
                    f"row_index must be unique: column {ORVAN_ROW_INDEX!r} is the reserved row-index "
                    "column, and its values repeat; rename the column, or name another row index "
                    "in the design (Design(row_index=...))."
                )
            raise ValueError(_row_index_not_unique(design))

    @staticmethod
    def _check_design_column_types(data: pl.DataFrame, design: Design) -> None:
        """The design's weight, replicate weight, probability, size, hit and
        population size columns have the types they are read as (a text
        column's message names a few of its values that are no numbers)."""
        schema = data.schema
        rw = design.rep_wgts
        if isinstance(rw, RepWeights):
            non_numeric = [c for c in rw.columns if not _is_numeric_dtype(schema[c])]
            if non_numeric:
                more = "..." if len(non_numeric) > 3 else ""
                raise TypeError(
                    f"Replicate weight columns must be numeric; got non-numeric types for: {non_numeric[:3]!r}{more}"
                )
        if design.wgt:
            if design.wgt not in schema:
                raise ValueError(f"Weight column {design.wgt!r} not found in data.")
            if not _is_numeric_dtype(schema[design.wgt]):
                raise TypeError(f"Weight column {design.wgt!r} must be numeric.{text_not_numbers(data[design.wgt])}")
        if design.prob and not _is_numeric_dtype(schema[design.prob]):
            raise TypeError(f"'prob' column {design.prob!r} must be numeric.{text_not_numbers(data[design.prob])}")
        if design.mos and not _is_numeric_dtype(schema[design.mos]):
            raise TypeError(f"'mos' column {design.mos!r} must be numeric.{text_not_numbers(data[design.mos])}")
        if design.hit and not _is_integer_dtype(schema[design.hit]):
            raise TypeError(f"'hit' column {design.hit!r} must be an integer dtype.")
        if design.pop_size and not _is_numeric_dtype(schema[design.pop_size]):
            raise TypeError(
                f"'pop_size' column {design.pop_size!r} must be numeric.{text_not_numbers(data[design.pop_size])}"
            )

    def _check_labels_against_df(self, labels: Mapping[str, Label]) -> None:
        missing = [k for k in labels if k not in self._data.columns]
        if missing:
            raise ValueError(f"Labels refer to unknown columns: {missing!r}")

    def _check_rep_wgts_against_df(self, rw: RepWeights | None) -> None:
        if rw is None:
            return
        present = set(self._data.columns)
        missing = [c for c in rw.columns if c not in present]
        if missing:
            raise ValueError(f"Replicate weight columns not in data: {missing!r}")

    def _remove_invalid_weight(
        self, *, df: pl.DataFrame | None = None, wgt_col: str | None = None
    ) -> tuple[pl.DataFrame, dict[str, int]]:
        if df is None:
            df = self._data
        if wgt_col is None:
            n = int(df.height)
            return df, {"n_in": n, "n_out": n, "n_removed": 0}
        if wgt_col not in df.columns:
            raise ValueError(f"Weight column {wgt_col!r} not found in data.")
        n_in = int(df.height)
        w = name_col(wgt_col).cast(pl.Float64, strict=False)
        kept = df.filter((w.is_finite() & (w > 0)).fill_null(False))
        n_out = int(kept.height)
        counts = {"n_in": n_in, "n_out": n_out, "n_removed": n_in - n_out}
        if counts["n_removed"] > 0:
            try:
                self.warn(
                    code="INVALID_WEIGHT_ROWS_REMOVED",
                    title="Rows removed due to invalid weights",
                    detail=f"Removed {counts['n_removed']} row(s) where {wgt_col!r} was NaN/inf/<=0.",
                    where="sample._remove_invalid_weight",
                    level=Severity.INFO,
                    param=wgt_col,
                    extra=dict(counts),
                )
            except Exception:  # noqa: BLE001, S110 - the note of removed rows never stops the removal
                pass
        return kept, counts

    # ------------------------------------------------------------------
    # Facets
    # ------------------------------------------------------------------

    def _facet(self, module: str, name: str) -> Any:
        """The facet class ``name`` of ``module`` (imported on first use), bound to this sample.

        The properties below name the class the checker cannot see through the import."""
        return getattr(importlib.import_module(module), name)(self)

    @property
    def weighting(self) -> Weighting:
        """Weighting namespace (`Weighting`): adjust weights and create replicate weights; changes this sample in place."""
        return cast("Weighting", self._facet("orvan.weighting", "Weighting"))

    @property
    def wrangling(self) -> Wrangling:
        """Wrangling namespace (`Wrangling`): clean, recode, rename, label and filter; changes this sample in place."""
        return cast("Wrangling", self._facet("orvan.wrangling", "Wrangling"))

    @property
    def sampling(self) -> Selection:
        """Selection namespace (`Selection`): draw simple random or PPS samples from this frame, in place."""
        return cast("Selection", self._facet("orvan.selection", "Selection"))

    @property
    def singleton(self) -> Singleton:
        """Singleton namespace (`Singleton`): list and repair strata with a single PSU."""
        return cast("Singleton", self._facet("orvan.core.singleton", "Singleton"))

    @property
    def estimation(self) -> Estimation:
        """Estimation namespace (`Estimation`): means, totals, proportions, ratios and medians."""
        return cast("Estimation", self._facet("orvan.estimation", "Estimation"))

    @property
    def categorical(self) -> Categorical:
        """Categorical namespace (`Categorical`): one-way and two-way tables and t-tests."""
        return cast("Categorical", self._facet("orvan.categorical", "Categorical"))

    @property
    def glm(self) -> GLM:
        """A new, unfitted `GLM` for this sample: ``sample.glm.fit(y, x=[...])``."""
        return cast("GLM", self._facet("orvan.regression", "GLM"))

    # ------------------------------------------------------------------
    # Access
    # ------------------------------------------------------------------

    @property
    def data(self) -> pl.DataFrame:
        """A copy of the data, without the internal design-key columns."""
        out = self._data.clone()
        keys = [k for k in (self._internal_design.get(g) for g in _KEY_GROUPS) if k]
        if keys:
            out = out.drop(keys)
        return out

    @property
    def design(self) -> Design:
        """A copy of the design."""
        return copy.deepcopy(self._design)

    @property
    def rep_wgts(self) -> RepWeights | None:
        """A copy of the design's replicate weights (`RepWeights`), or None."""
        rw = self._design.rep_wgts
        return None if rw is None else copy.deepcopy(rw)

    @property
    def fpc(self) -> dict[Category, Number] | Number:
        """The finite population correction 1 - n_h / N_h: a mapping from stratum to factor, or one number (1 without ``pop_size``).

        A mapping is handed out as a copy: changing it never changes the
        sample, whose correction follows its data and design alone.
        """
        # a mapping from stratum text to factor, or one factor
        if isinstance(self._fpc, Mapping):
            return cast("dict[Category, Number]", dict(self._fpc))
        return cast("Number", self._fpc)

    @property
    def labels(self) -> dict[str, Label] | None:
        """Variable and value labels: a mapping from column name to `Label`, or None."""
        return self._labels

    @property
    def n_records(self) -> int:
        """Number of rows."""
        return int(self._data.height)

    @property
    def n_columns(self) -> int:
        """Number of columns, the row index included."""
        return int(self._data.width)

    def _distinct(self, groups: Sequence[Any]) -> pl.DataFrame:
        cols: list[str] = []
        for g in groups:
            cols.extend(self._colspec(g))
        # a column may stand in several groups (PSU ids made unique by naming
        # the stratum column among the PSU columns): select it once
        cols = self._dedup_preserve_order(cols)
        return select_names(self._data, cols).unique().sort(cols)

    @staticmethod
    def _colspec(spec: Any) -> list[str]:

        return list(_colspec_to_list(spec))

    @property
    def n_strata(self) -> int | None:
        """Number of strata, or None when the design names no stratum."""
        if self._design.stratum is None:
            return None
        return int(self.strata.height)

    @property
    def n_psus(self) -> int:
        """Number of PSUs (within strata); 0 when the design names no PSU."""
        if self._design.psu is None:
            return 0
        return int(self.psus.height)

    @property
    def deff_w(self) -> DomainScalarMap | Number:
        """Kish's design effect due to unequal weights, 1 + the squared
        coefficient of variation of the weights of the rows of non-zero weight
        (a row of weight 0, such as a nonrespondent after a nonresponse
        adjustment, carries nothing of the population)."""
        wgt = self._design.wgt
        if wgt is None:
            w = np.ones(self._data.height, dtype=float)
        else:
            w = self._data[wgt].cast(pl.Float64).to_numpy()
            if not bool(np.all(w)):
                w = w[w != 0.0]
        m = np.mean(w)
        r = np.mean((w - m) ** 2 / m**2)
        return float(1.0 + r)

    @property
    def strata(self) -> pl.DataFrame:
        """The distinct strata as a frame (empty without stratum)."""
        d = self._design
        if d.stratum is None:
            return pl.DataFrame()
        return self._distinct([d.stratum])

    @property
    def psus(self) -> pl.DataFrame:
        """The distinct PSUs, with their strata, as a frame (empty without PSU)."""
        d = self._design
        if d.psu is None:
            return pl.DataFrame()
        return self._distinct([d.stratum, d.psu])

    @property
    def ssus(self) -> pl.DataFrame:
        """The distinct SSUs, with their strata and PSUs, as a frame (empty without SSU)."""
        d = self._design
        if d.ssu is None:
            return pl.DataFrame()
        return self._distinct([d.stratum, d.psu, d.ssu])

    @property
    def schema(self) -> Schema:
        """The column schema: the measurement type of every column."""
        return self._schema

    @property
    def warnings(self) -> WarningStore:
        """The sample's warning records (a `WarningStore`): single-PSU strata, negative weights, repairs.

        The design problems (strata with a single PSU, null design values,
        negative or no positive weights) are also shown as a Python
        ``UserWarning`` when they are first recorded; a plain `clone` records
        them again without showing them. A Taylor request whose rows leave
        strata with a single PSU (rows filtered out, or dropped with
        ``drop_nulls=True``) records and shows that the same way, once per
        set of strata. ``print(sample.warnings)`` lists the records.
        """
        return self._warnings

    def set_type(self, col: str, mtype: MeasurementType) -> Sample:
        """Set the measurement type of a column in the schema.

        Parameters
        ----------
        col : str
            The column.
        mtype : MeasurementType
            Its measurement type (continuous, discrete, nominal, ordinal, ...).

        Returns
        -------
        Sample
            This sample, changed in place.
        """
        self._schema.set_type(col, mtype)
        return self

    def set_categories(self, col: str, categories: Sequence[Any], *, ordered: bool | None = None) -> Sample:
        """Set the categories (levels) of a categorical column in the schema.

        Parameters
        ----------
        col : str
            The column.
        categories : sequence
            Its levels, in order.
        ordered : bool or None, default None
            Whether the levels are ordered; None keeps the current setting.

        Returns
        -------
        Sample
            This sample, changed in place.
        """
        self._schema.set_categories(col, categories, ordered=ordered)
        return self

    def set_na_as_level(self, col: str, flag: bool = True) -> Sample:
        """Count missing values of a column as a level of their own in the schema.

        Parameters
        ----------
        col : str
            The column.
        flag : bool, default True
            Whether missing values form a level.

        Returns
        -------
        Sample
            This sample, changed in place.
        """
        self._schema.set_na_as_level(col, flag)
        return self

    def _rebind(self, data: pl.DataFrame, design: Design) -> None:
        """Rebuild every derived field for new data and/or a new design.

        Everything is computed first and assigned only when the design passed
        its checks against the data, so a failure leaves the sample unchanged.
        """
        if design.row_index is None:
            design = design.update(row_index=ORVAN_ROW_INDEX)
        reserved = _reserved_key_columns(data) + _weight_to_fill(data, design)
        fresh_row_index = ORVAN_ROW_INDEX not in self._schema_names(data)
        frame, internal, index, weight_range = self._prepare_frame_and_index(data, design, build_keys=True)
        if design.prob and design.wgt == ORVAN_WEIGHT:
            # weights once derived from the probabilities: derive them for the new data
            if ORVAN_WEIGHT in frame.columns:
                frame = frame.drop(ORVAN_WEIGHT)
            design = design.update(wgt=None)
        self._validate_design_on(frame, design, fresh_row_index=fresh_row_index)
        frame, design = self._weight_from_prob(frame, design)
        singletons = self._find_singletons(frame, internal, index)
        fpc = self._fpc_for(frame, design, internal, index)
        schema = copy.deepcopy(self._schema)
        schema.align_to_dataframe(frame)
        labels = self._labels
        if labels:
            # labels follow the columns, as the schema entries do
            labels = {k: v for k, v in labels.items() if k in frame.columns} or None
        with self._lock:  # one swap: no request sees part of the change
            self._swap(
                data=frame,
                labels=labels,
                design=design,
                internal=internal,
                singletons=singletons,
                fpc=fpc,
                schema=schema,
                index=None,
            )
            self._store_index(index)
        self._warn_reserved_columns(reserved, internal, data)
        self._warn_design_problems(weight_range=weight_range)

    def _own_keys_dropped(self, frame: pl.DataFrame) -> pl.DataFrame:
        """``frame`` without this sample's key columns (they are rebuilt, not the caller's)."""
        own = [k for k in (self._internal_design.get(g) for g in _KEY_GROUPS) if k and k in frame.columns]
        return frame.drop(own) if own else frame

    def set_data(self, data: pl.DataFrame) -> Sample:
        """Replace the data, keeping the design.

        Design keys, singleton strata, the finite population correction and the
        schema are rebuilt; a failure leaves the sample unchanged.

        Parameters
        ----------
        data : polars.DataFrame or polars.LazyFrame
            The new data.

        Returns
        -------
        Sample
            This sample, changed in place.

        Raises
        ------
        TypeError
            ``data`` not a Polars frame.
        KeyError or ValueError
            A design column missing from the new data.
        """
        _check_data_type(data)
        self._rebind(data, self._design)
        return self

    def update_data(self, data: pl.DataFrame) -> Sample:
        """Replace the data, keeping the design (same as `set_data`).

        Parameters
        ----------
        data : polars.DataFrame or polars.LazyFrame
            The new data.

        Returns
        -------
        Sample
            This sample, changed in place.
        """
        return self.set_data(data)

    def set_design(self, design: Design) -> Sample:
        """Replace the design, keeping the data.

        Design keys, singleton strata, the finite population correction and the
        weights from ``prob`` are rebuilt; a failure leaves the sample unchanged.

        Parameters
        ----------
        design : Design
            The new design.

        Returns
        -------
        Sample
            This sample, changed in place.

        Raises
        ------
        TypeError
            ``design`` not a `Design`.
        KeyError or ValueError
            A design column missing from the data.
        """
        if not isinstance(design, Design):
            raise TypeError(f"design must be a Design, got {type(design).__name__}")
        self._rebind(self._own_keys_dropped(self._data), design)
        return self

    def update_design(self, design: Design) -> Sample:
        """Replace the design, keeping the data (same as `set_design`).

        Parameters
        ----------
        design : Design
            The new design.

        Returns
        -------
        Sample
            This sample, changed in place.
        """
        return self.set_design(design)

    def clone(
        self,
        *,
        data: pl.DataFrame | None | _MissingType = _MISSING,
        design: Design | None | _MissingType = _MISSING,
        rep_wgts: RepWeights | None | _MissingType = _MISSING,
        labels: Mapping[str, Label] | None | _MissingType = _MISSING,
    ) -> Sample:
        """A new, independent sample: copies of the data, design and labels.

        Use it before the methods that change a sample in place (weighting,
        wrangling, selection) to keep the original.

        Parameters
        ----------
        data : polars.DataFrame or None, optional
            Data of the copy; not given: a copy of this sample's data.
        design : Design or None, optional
            Design of the copy; not given: this sample's design; None: no design.
        rep_wgts : RepWeights or None, optional
            Replicate weights of the copy's design; not given: kept.
        labels : dict or None, optional
            Labels of the copy; not given: a copy of this sample's labels.

        Returns
        -------
        Sample
            The new sample.

        Raises
        ------
        ValueError
            Replicate-weight columns missing from the data.

        Examples
        --------
        >>> import polars as pl
        >>> from orvan import Design, Sample
        >>> hh = pl.read_csv("examples/household_survey.csv")
        >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        >>> copy = s.clone()
        >>> _ = copy.wrangling.filter_records({"area": "urban"})
        >>> copy.n_records < s.n_records
        True
        """
        src_data = self._data if isinstance(data, _MissingType) else data
        src_design = self._design if isinstance(design, _MissingType) else design
        src_labels = self._labels if isinstance(labels, _MissingType) else labels
        new_data = self._own_keys_dropped((self._data if src_data is None else src_data).clone())
        new_design = None if src_design is None else copy.deepcopy(src_design)
        if not isinstance(rep_wgts, _MissingType):
            if rep_wgts is not None:
                missing = [c for c in rep_wgts.columns if c not in new_data.columns]
                if missing:
                    raise ValueError(f"Replicate weight columns not in data: {missing!r}")
            base = new_design if new_design is not None else Design(row_index=ORVAN_ROW_INDEX)
            new_design = base.update(rep_wgts=copy.deepcopy(rep_wgts))
        # a plain copy repeats the source's design warnings in its own store, silently
        quiet = _QUIET_COPY.set(isinstance(data, _MissingType) and isinstance(design, _MissingType))
        try:
            new = type(self)(new_data, new_design)
        finally:
            _QUIET_COPY.reset(quiet)
        if src_labels is not None:
            lab = copy.deepcopy(dict(src_labels))
            new._check_labels_against_df(lab)
            new._labels = lab
        new._check_rep_wgts_against_df(new._design.rep_wgts)
        return new

    # ------------------------------------------------------------------
    # Views
    # ------------------------------------------------------------------

    def show_data(
        self,
        columns: ColumnsArg = None,
        *,
        how: str = "head",
        n: int | None = 5,
        sort_by: OrderByArg = None,
        descending: DescendingArg = False,
        nulls_last: bool = False,
        rstate: Any = None,
    ) -> pl.DataFrame:
        """A view of some rows of the data: the first, the last or a random draw.

        Parameters
        ----------
        columns : str, sequence of str or None, default None
            Columns to show; None shows all but the internal ones.
        how : {"head", "tail", "sample"}, default "head"
            Which rows.
        n : int or None, default 5
            Number of rows; None shows all.
        sort_by : str, sequence of str or None, default None
            Sort before taking the rows.
        descending : bool or sequence of bool, default False
            Sort order.
        nulls_last : bool, default False
            Put missing values last when sorting.
        rstate : int, numpy.random.Generator or None, default None
            Random state of ``how="sample"``.

        Returns
        -------
        polars.DataFrame
            The rows; the sample is not changed.

        Raises
        ------
        MethodError
            An unknown ``how``.
        DimensionError
            A negative ``n`` or an unknown column.
        """

        return _sample_views.show_data(
            self,
            columns,
            how=how,
            n=n,
            sort_by=sort_by,
            descending=descending,
            nulls_last=nulls_last,
            rstate=rstate,
        )

    def show_records(
        self,
        where: WhereArg = None,
        *,
        columns: ColumnsArg = None,
        order_by: OrderByArg = None,
        descending: DescendingArg = False,
        nulls_last: bool = False,
        n: int | None = 5,
        offset: int = 0,
    ) -> pl.DataFrame:
        """The rows that satisfy a condition, sorted and paged.

        Parameters
        ----------
        where : dict, expression, list of expressions or None, default None
            The condition, as for `Wrangling.filter_records`; None keeps all rows.
        columns : str, sequence of str or None, default None
            Columns to show; None shows all.
        order_by : str, sequence of str or None, default None
            Sort columns.
        descending : bool or sequence of bool, default False
            Sort order.
        nulls_last : bool, default False
            Put missing values last when sorting.
        n : int or None, default 5
            Number of rows; None shows all.
        offset : int, default 0
            Rows to skip first.

        Returns
        -------
        polars.DataFrame
            The rows; the sample is not changed.

        Raises
        ------
        DimensionError
            A negative ``n`` or ``offset``, or an unknown column.
        """

        return _sample_views.show_records(
            self,
            where,
            columns=columns,
            order_by=order_by,
            descending=descending,
            nulls_last=nulls_last,
            n=n,
            offset=offset,
        )

    def _hidden_columns_for_ui(self) -> set[str]:
        """Columns that should never appear in user-facing prints (describe, etc.)."""
        hidden: set[str] = set()
        cols = self._data.columns
        if ORVAN_ROW_INDEX in cols:
            hidden.add(ORVAN_ROW_INDEX)
        d = getattr(self, "_internal_design", None) or {}
        for key in _KEY_GROUPS:
            v = d.get(key)
            if isinstance(v, str) and v and v in cols:
                hidden.add(v)
        s = d.get("suffix")
        if s:
            for c in cols:
                if c.endswith(s) and c.startswith(("stratum", "psu", "ssu", "by")):
                    hidden.add(c)
        return hidden

    # ------------------------------------------------------------------
    # Summaries and warnings
    # ------------------------------------------------------------------

    def describe(
        self,
        columns: Sequence[str] | None = None,
        *,
        weighted: bool = False,
        weight_col: str | None = None,
        drop_nulls: bool = True,
        top_k: int = 10,
        percentiles: Sequence[float] = (0.05, 0.25, 0.5, 0.75, 0.95),
    ) -> DescribeResult:
        """Describe columns by their measurement type: counts, levels, summaries.

        The internal design-key columns and the row index are left out.

        Parameters
        ----------
        columns : str, sequence of str or None, default None
            Columns to describe (one name is one column); None describes all.
        weighted : bool, default False
            Weight the summaries; the weight is ``weight_col``, else the design's.
            Weighted are the counts and shares of levels, and the mean and the
            sum of numeric columns; the standard deviation, variance, minimum,
            maximum, quartiles and percentiles of numeric columns are those of
            the values alone (nearest-rank quantiles), as the panel's
            "Unweighted:" line says. The design-based median, with its
            standard error, comes from ``estimation.median``.
        weight_col : str or None, default None
            Weight column of a weighted description.
        drop_nulls : bool, default True
            Leave missing values out of the summaries.
        top_k : int, default 10
            Number of most frequent levels listed for categorical columns.
        percentiles : sequence of float, default (0.05, 0.25, 0.5, 0.75, 0.95)
            Percentiles of numeric columns (shares between 0 and 1), unweighted;
            a point outside 0 to 1 has no value (None).

        Returns
        -------
        DescribeResult
            One summary per column (``items``); prints as tables.

        Raises
        ------
        KeyError
            A column (or ``weight_col``) that the sample does not hold, all
            of them named, with the name of a column that differs in letter
            case alone.
        ValueError
            No column left to describe.
        """

        if weighted and weight_col is None:
            wgt = self._design.wgt
            weight_col = wgt if isinstance(wgt, str) else None
        hidden = self._hidden_columns_for_ui()
        data_cols = self._data.columns
        if isinstance(columns, str):  # one column named
            columns = [columns]
        named = [] if columns is None else list(columns)
        present = set(data_cols)
        missing = [c for c in dict.fromkeys([*named, weight_col]) if c is not None and c not in present]
        if missing:
            raise KeyError(f"Missing columns in data: {missing}{other_case_names(missing, data_cols)}")
        if columns is None:
            cols = [c for c in data_cols if c not in hidden]
        else:
            cols = [c for c in named if c not in hidden]
        if not cols:
            raise ValueError("No visible columns to describe after excluding internal design columns.")
        self._schema.align_to_dataframe(self._data)
        return run_describe(
            df=self._data,
            schema=self._schema,
            columns=cols,
            weighted=weighted,
            weight_col=weight_col,
            drop_nulls=drop_nulls,
            top_k=top_k,
            percentiles=percentiles,
        )

    def warn(
        self,
        *,
        code: WarnCode | str,
        title: str,
        detail: str,
        where: str,
        level: Severity = Severity.WARNING,
        param: str | None = None,
        expected: Any = None,
        got: Any = None,
        hint: str | None = None,
        docs_url: str | None = None,
        extra: Mapping[str, Any] | None = None,
        var: str | None = None,
        rows: Sequence[int] | None = None,
    ) -> OrvanWarning:
        """Add a warning record to the sample's `warnings`.

        Parameters
        ----------
        code : WarnCode or str
            Warning code.
        title : str
            Short title.
        detail : str
            What happened.
        where : str
            The operation that warns.
        level : Severity, default Severity.WARNING
            Severity.
        param : str or None, default None
            The argument concerned.
        expected, got : object, default None
            What was expected and found.
        hint : str or None, default None
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.
        extra : dict or None, default None
            Further facts.
        var : str or None, default None
            The column concerned.
        rows : sequence of int or None, default None
            The rows concerned.

        Returns
        -------
        OrvanWarning
            The record (a duplicate is stored once).
        """
        w = OrvanWarning(
            code=code,
            title=title,
            detail=detail,
            where=where,
            level=level,
            param=param,
            expected=expected,
            got=got,
            hint=hint,
            docs_url=docs_url,
            extra=dict(extra) if extra is not None else None,
            var=var,
            rows=tuple(rows) if rows is not None else None,
        )
        self._warnings.add(w)
        return w
