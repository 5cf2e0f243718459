"""Argument checks for engines and namespaces.

Array checks (``as_1d``, ``as_float64_1d``, ``check_same_length``,
``check_weights_finite_positive``, ``validate_xyw``), the canonical form of a
category token (``to_stringnumber``, and ``to_stringnumber_column`` for whole
columns), missing-value screening (``drop_missing``, ``assert_no_missing``),
numbers given as arguments (``check_number``, ``check_positive_total``), the
level of confidence limits (``check_alpha``), the arguments requests share
(``check_request``: one column name, a True-or-False flag, the variance
method, the error rate of the limits) and seed normalisation
(``check_random_state``). Failures raise ``ValueError``,
``TypeError`` or ``KeyError`` with a one-sentence message.
"""

from __future__ import annotations

import functools
import inspect
import math
import os
import weakref
from collections.abc import Callable, Collection, Iterable, Iterator, Sequence
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, TypeVar, cast, overload

import numpy as np
import polars as pl
import polars.selectors as cs

from orvan.core.enumerations import EstMethod
from orvan.core.types import Category, RandomState
from orvan.errors import MethodError, NotEnoughMemoryError
from orvan.utils._columns import name_col, text_not_numbers
from orvan.utils.warn import warn_user

_UINT32_BOUNDS = (0, 4294967296)
_F = TypeVar("_F", bound=Callable[..., Any])
_FLOAT_DTYPES = (pl.Float32, pl.Float64)


_SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)


def _what_it_is(value: object) -> str:
    """How a value that is no number is named in a message: "the text '0.05'"."""
    if isinstance(value, str):
        return f"the text {value!r}"
    if isinstance(value, (bool, np.bool_)):
        return f"the boolean {value!r}"
    if value is None:
        return "None"
    if isinstance(value, (int, np.integer)):
        return f"the integer {value!r}"
    return f"{value!r} of type {type(value).__name__}"


def check_number(value: object, *, param: str, where: str, hint: str | None = None) -> float:
    """``value`` as a float when it is a number (an int, a float or a NumPy
    number, never a boolean); anything else (a text such as "0.05", a boolean,
    None) raises ``MethodError`` (code ``INVALID_TYPE``) saying so:
    "alpha must be a number; got the text '0.05'." The range is the caller's."""
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        return float(value)
    raise MethodError(
        title="Invalid type",
        detail=f"{param} must be a number; got {_what_it_is(value)}.",
        code="INVALID_TYPE",
        where=where,
        param=param,
        expected="a number",
        got=value,
        hint=hint,
    )


def check_positive_total(value: object, *, param: str, where: str, hint: str | None = None) -> float:
    """``value`` as a float when it is a finite number of normal size above 0;
    a subnormal number (below 2.2e-308) has lost most of its digits and is
    refused with the rest (``MethodError``, code ``INVALID_RANGE``)."""
    x = check_number(value, param=param, where=where, hint=hint)
    if not (math.isfinite(x) and x >= _SMALLEST_NORMAL):
        kind = "of normal size " if 0.0 < x < _SMALLEST_NORMAL else ""
        raise MethodError(
            title="Invalid numeric range",
            detail=f"{param} must be a finite number {kind}above 0 (at least {_SMALLEST_NORMAL:.6g}); got {value!r}.",
            code="INVALID_RANGE",
            where=where,
            param=param,
            expected=f"{_SMALLEST_NORMAL:.6g} <= {param} < inf",
            got=value,
            hint=hint,
        )
    return x


def check_alpha(alpha: object, *, where: str) -> float:
    """``alpha`` as a float strictly between 0 and 1, or ``MethodError.invalid_range``.

    0, 1, negative values, values above 1 and NaN are all refused: none of
    them gives confidence limits. Anything that is not a number (a text such
    as "0.05", a boolean) is refused as such by :func:`check_number`.
    """
    hint = "Alpha is a probability; try something like 0.05."
    a = check_number(alpha, param="alpha", where=where, hint=hint)
    if not (0.0 < a < 1.0):
        raise MethodError.invalid_range(
            where=where,
            param="alpha",
            got=alpha,
            min_=0.0,
            max_=1.0,
            hint=hint,
        )
    return a


def check_column_name(value: object, *, param: str, where: str) -> None:
    """Refuse a list, tuple, set or mapping where one column name is expected
    (``MethodError``, code ``INVALID_TYPE``): "y takes one column name; call
    once per variable"; and any other value that is no text (a column's
    number, as R takes one): columns are named. None is left to the request."""
    if isinstance(value, (list, tuple, set, frozenset, dict)):
        names = list(value)
        raise MethodError(
            title="One column expected",
            detail=f"{param} takes one column name; call once per variable (got {names!r}).",
            code="INVALID_TYPE",
            where=where,
            param=param,
            expected="one column name (str)",
            got=value,
            hint=f"Call {where.rsplit('.', 1)[-1]}() once for each of {names!r}.",
        )
    if value is not None and not isinstance(value, str):
        numbered = isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))
        raise MethodError(
            title="Column name expected",
            detail=f"{param} takes a column name (text); got {_what_it_is(value)}.",
            code="INVALID_TYPE",
            where=where,
            param=param,
            expected="one column name (str)",
            got=value,
            hint=(
                f"Columns are named, not numbered: sample.data.columns[{value}] is the name of column {value}."
                if numbered
                else "Give the column's name as text."
            ),
        )


def check_flag(value: object, *, param: str, where: str) -> bool:
    """``value`` as a bool when it is True or False (a NumPy boolean too);
    anything else (a text such as "replace", a number) raises ``MethodError``
    (code ``INVALID_TYPE``): a text is true, so taking it as given would
    silently switch the option on."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise MethodError(
        title="Invalid type",
        detail=f"{param} takes True or False; got {_what_it_is(value)}.",
        code="INVALID_TYPE",
        where=where,
        param=param,
        expected="True or False",
        got=value,
        hint=f"{param}=True asks for it, {param}=False leaves it out.",
    )


def check_method(method: object, *, where: str) -> EstMethod | None:
    """The variance method asked for: None (the design's own), an `EstMethod`,
    or its value or name as text in any letter case ("taylor", "JACKKNIFE");
    anything else raises ``MethodError.invalid_choice`` listing the values."""
    if method is None or isinstance(method, EstMethod):
        return method
    if isinstance(method, str):
        key = method.strip().casefold()
        for m in EstMethod:
            if key in (m.value.casefold(), m.name.casefold()):
                return m
    return _refuse_method(method, where)


def _refuse_method(method: object, where: str) -> EstMethod:
    values = [m.value for m in EstMethod]
    raise MethodError(
        title="Invalid option",
        detail=f"method must be one of {values} (any letter case) or an EstMethod; got {method!r}.",
        code="INVALID_CHOICE",
        where=where,
        param="method",
        expected=values,
        got=method,
        hint="Leave method out for the design's own: Taylor, or its replicate weights' method.",
    )


def numbers_read_hint(s: pl.Series) -> str:
    """For a text column that must hold numbers: the sentence that names the
    text in it that is no number ("NA", ".", "N/A") and how a file's marks
    for missing values become nulls (``null_values=``); the empty text for a
    column of another type, or of words (text none of which is a number)."""
    return text_not_numbers(s)


# A file's mark for a missing value where R's write.csv writes one
_NA_TEXT = "NA"


def _holds_na_text(s: pl.Series) -> bool:
    if isinstance(s.dtype, pl.Enum) and _NA_TEXT not in s.dtype.categories.to_list():
        return False
    if s.dtype == pl.String or isinstance(s.dtype, (pl.Categorical, pl.Enum)):
        # a categorical column is compared by its codes, without a copy as text
        return bool((s == _NA_TEXT).any())
    return False


# Per data frame (frames do not change), whether each of its text columns
# holds "NA": a column is searched once however many requests read it.
_NA_FOUND: dict[int, dict[str, bool]] = {}


def _na_found(frame: pl.DataFrame) -> dict[str, bool]:
    key = id(frame)
    found = _NA_FOUND.get(key)
    if found is None:
        found = _NA_FOUND[key] = {}
        weakref.finalize(frame, _NA_FOUND.pop, key, None)
    return found


def warn_na_levels(data: pl.DataFrame | pl.LazyFrame, cols: Iterable[str | None], *, where: str) -> None:
    """Warn once when columns read as levels (domains, categories, a table's
    rows and columns) hold the text "NA": R's ``write.csv`` writes it for a
    missing value, and read as text it would be a level of its own. Names
    each such column and ``null_values=``. Columns the data do not hold are
    left to the request."""
    names = [c for c in dict.fromkeys(cols) if isinstance(c, str)]
    schema = data.collect_schema() if isinstance(data, pl.LazyFrame) else data.schema
    texts = [
        c for c in names if c in schema and (schema[c] == pl.String or isinstance(schema[c], (pl.Categorical, pl.Enum)))
    ]
    if not texts:
        return
    if isinstance(data, pl.LazyFrame):
        frame = data.select(cs.by_name(texts)).collect()
        found = [c for c in texts if _holds_na_text(frame.get_column(c))]
    else:
        seen = _na_found(data)
        for c in texts:
            if c not in seen:
                seen[c] = _holds_na_text(data.get_column(c))
        found = [c for c in texts if seen[c]]
    if not found:
        return
    listed = ", ".join(repr(c) for c in found)
    holds = "holds" if len(found) == 1 else "hold"
    warn_user(
        f"{where}: column{'s' if len(found) > 1 else ''} {listed} {holds} the text 'NA', taken here as a level "
        "of its own. Where it marks missing values (R's write.csv writes NA for them), read the file with "
        "null_values='NA' (pl.read_csv(path, null_values='NA')) to make them nulls, then drop_nulls=True "
        "leaves those rows out.",
        UserWarning,
    )


class FormulaGivenError(MethodError, KeyError):
    """A formula given where column names belong (code ``FORMULA_GIVEN``).

    A `MethodError` and a ``KeyError``: the text names no column.
    """


def _formula_terms(text: str) -> list[str]:
    return [t.strip() for t in text.split("+") if t.strip() not in ("", "0", "1", "-1", ".")]


def formula_parts(value: object, columns: Collection[str]) -> tuple[list[str], list[str], list[str]] | None:
    """The left names, right names and conditioning names (after "|") of a
    text that reads as an R formula and is no column: one that holds "~"
    ("income ~ area", "~area", "~income | area"), or names columns joined by
    "+" ("area+region"). None for anything else."""
    if not isinstance(value, str) or value in columns:
        return None
    if "~" in value:
        lhs, _, rhs = value.partition("~")
        rhs, _, cond = rhs.replace("~", "+").partition("|")
        return _formula_terms(lhs), _formula_terms(rhs), _formula_terms(cond.replace("|", "+"))
    parts = _formula_terms(value)
    if "+" in value and len(parts) > 1 and all(p in columns for p in parts):
        return [], parts, []
    return None


class _Shown:
    """A name shown in a call as a term: ``Cat("area")``."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


class _FormulaRoles:
    """How a request's column arguments take a formula's names (see `check_formulas`)."""

    def __init__(self, first: str | None, rest_to: str | None, fills: Sequence[str], by: str | None) -> None:
        self.first, self.rest_to, self.fills, self.by = first, rest_to, tuple(fills), by


def _fill(
    fixed: dict[str, list[Any]], param: str, parts: tuple[list[str], list[str], list[str]], roles: _FormulaRoles
) -> None:
    """Give a formula's names, found in argument ``param``, to the arguments they stand for."""
    lhs, rhs, cond = parts
    if param != roles.first:
        fixed[param] += lhs + rhs + cond
        return
    if lhs:
        fixed[param] += lhs
        fixed.setdefault(roles.rest_to or param, []).extend(rhs)
    else:
        # one side, or names joined by "+": the request's variables, in turn
        fills = roles.fills or (param,)
        for i, name in enumerate(rhs):
            fixed.setdefault(fills[min(i, len(fills) - 1)], []).append(name)
    fixed.setdefault(roles.by or roles.rest_to or param, []).extend(cond)


def _calls(fixed: dict[str, list[Any]], many: Collection[str], lists: Collection[str]) -> list[list[tuple[str, Any]]]:
    """The calls that ask what the names of ``fixed`` ask: a list for an
    argument that takes several names, else one call per name (every pair
    of them where two arguments each hold several)."""
    calls: list[list[tuple[str, Any]]] = [[]]
    for param, names in fixed.items():
        if not names:
            continue
        if param in many or param in lists or len(names) == 1:
            value = names if param in many or (param in lists and len(names) > 1) else names[0]
            calls = [[*c, (param, value)] for c in calls]
        else:
            calls = [[*c, (param, n)] for c in calls for n in names]
    return calls


def check_formulas(
    where: str,
    columns: Collection[str],
    named: dict[str, Any],
    *,
    rest_to: str | None = None,
    fills: Sequence[str] = (),
    by: str | None = None,
    many: Collection[str] = (),
    lists: Collection[str] = (),
    term: Callable[[str], str] | None = None,
    call: str | None = None,
    also: Sequence[tuple[str, Any]] = (),
) -> None:
    """Refuse an R formula given for a column name (`formula_parts`), with
    the calls written with column names in its place (`FormulaGivenError`).

    ``named`` holds the request's column arguments in call order, the first
    shown by position. A two-sided formula in the first argument gives its
    left names to that argument and its right names to ``rest_to``; a
    one-sided formula there, or names joined by "+", are the request's
    variables, as R reads them: they fill the arguments of ``fills`` in turn
    (default: the first argument alone), the last taking the rest. Names
    after "|" go to ``by`` (default ``rest_to``). A formula in any other
    argument gives it all its names. ``many`` lists the arguments that take
    a list whatever the number of names, ``lists`` those that take one name
    or a list of several; any other argument given several names is
    answered with one call per name. ``term`` writes a
    name as the call should hold it (a text column as ``Cat("area")`` in a
    model); ``call`` is how the request is reached ("sample.glm.fit"; by
    default the last part of ``where``); ``also`` the other arguments the
    calls must carry to run, as (name, value).
    """
    found: list[tuple[str, Any]] = []
    fixed: dict[str, list[Any]] = {p: [] for p in named}
    roles = _FormulaRoles(next(iter(named), None), rest_to, fills, by)
    for param, value in named.items():
        for v in value if isinstance(value, list) else [value]:
            parts = formula_parts(v, columns)
            if parts is None:
                if v is not None:
                    fixed[param].append(v)
                continue
            found.append((param, v))
            _fill(fixed, param, parts, roles)
    if not found:
        return
    if term is not None:
        fixed = {p: [_Shown(term(n)) if p in many and isinstance(n, str) else n for n in v] for p, v in fixed.items()}
    name = call or where.rsplit(".", 1)[-1]
    shown = [
        f"{name}({', '.join(repr(v) if p == roles.first else f'{p}={v!r}' for p, v in [*c, *also])})"
        for c in _calls(fixed, many, lists)
    ]
    written = (
        f"Here is your call written that way: {shown[0]}."
        if len(shown) == 1
        else f"Here are your calls written that way, one request each: {'; '.join(shown)}."
    )
    param, value = found[0]
    raise FormulaGivenError(
        title="A formula where column names belong",
        detail=(
            f"{param}={value!r} reads as an R formula: orvan takes the names of columns, "
            f"one argument for each role, not a formula. {written}"
        ),
        code="FORMULA_GIVEN",
        where=where,
        param=param,
        got=value,
        hint="Name each column by its own argument: the variable first, then by=, group=, x= as the request takes.",
    )


# Set while a request runs the requests it makes for itself: they do not warn
# about its alpha a second time.
_ALPHA_WARNED: ContextVar[bool] = ContextVar("orvan_alpha_warned", default=False)


@contextmanager
def alpha_warned() -> Iterator[None]:
    """Within the block, :func:`check_request` does not warn about alpha (the
    request that runs the block has checked it)."""
    token = _ALPHA_WARNED.set(True)
    try:
        yield
    finally:
        _ALPHA_WARNED.reset(token)


def check_request(
    where: str, *, alpha: object = 0.05, method: object = None, deff: object = False, **columns: object
) -> EstMethod | None:
    """The arguments that requests share, checked before any data is read.

    Each of ``columns`` (keyword = the argument's name) is one column name
    (:func:`check_column_name`); ``deff`` is True or False
    (:func:`check_flag`); ``alpha`` lies in (0, 1) (:func:`check_alpha`), and
    above 0.5 it warns that alpha is the error rate of the limits, not their
    level. Returns ``method`` as an `EstMethod`, or None when not given
    (:func:`check_method`).
    """
    for param, value in columns.items():
        check_column_name(value, param=param, where=where)
    check_flag(deff, param="deff", where=where)
    a = check_alpha(alpha, where=where)
    if a > 0.5 and not _ALPHA_WARNED.get():
        warn_user(
            f"{where}: alpha={alpha!r} gives {100 * (1 - a):.4g}% confidence limits. alpha is the error "
            f"rate (0.05 for 95% limits), not the level: for {100 * a:.4g}% limits give alpha={1 - a:.4g}.",
            UserWarning,
        )
    return check_method(method, where=where)


# where the kernel tells this process's memory: replaced by tests
_PROC = "/proc"
_CGROUP_ROOT = "/sys/fs/cgroup"
# a version 1 memory limit at or above this is no limit
_NO_LIMIT = 2**60


def _read_number(path: str) -> int | None:
    try:
        with open(path, encoding="ascii") as fh:
            text = fh.read().strip()
    except (OSError, UnicodeDecodeError):
        return None
    return int(text) if text.isdigit() else None


def _field_kib(path: str, key: str) -> int | None:
    """The value of ``key`` (in kiB, as bytes) in a "Key: value kB" file such as /proc/meminfo."""
    try:
        with open(path, encoding="ascii") as fh:
            for line in fh:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError, UnicodeDecodeError):
        pass
    return None


def _stat_value(path: str, key: str) -> int:
    """The value of ``key`` in a cgroup's memory.stat (0 when absent)."""
    try:
        with open(path, encoding="ascii") as fh:
            for line in fh:
                name, _, value = line.partition(" ")
                if name == key:
                    return int(value)
    except (OSError, ValueError, UnicodeDecodeError):
        pass
    return 0


def _cgroup_rooms(mount: str, path: str, files: tuple[str, str, str]) -> list[int]:
    """The room left by the memory limit of the cgroup at ``path`` under ``mount`` and of each cgroup above it.

    Room is the limit less the memory used, the page cache that can be given
    back (``inactive_file``) not counted as used. Where the mount shows only
    the process's own cgroup (a container), its top is that cgroup.
    """
    limit_file, usage_file, cache_key = files
    if not os.path.isdir(mount):
        return []
    here = os.path.join(mount, path.strip("/"))
    if not os.path.isdir(here):
        here = mount
    rooms = []
    while True:
        limit = _read_number(os.path.join(here, limit_file))
        usage = _read_number(os.path.join(here, usage_file))
        if limit is not None and usage is not None and limit < _NO_LIMIT:
            used = max(usage - _stat_value(os.path.join(here, "memory.stat"), cache_key), 0)
            rooms.append(max(limit - used, 0))
        if os.path.samefile(here, mount):
            return rooms
        here = os.path.dirname(here)


def _cgroup_room() -> int | None:
    """Bytes the memory limits of this process's control group (version 2 or 1) and its parents still allow; None without a limit."""
    try:
        with open(os.path.join(_PROC, "self", "cgroup"), encoding="utf-8") as fh:
            lines = fh.read().splitlines()
    except OSError:
        return None
    rooms: list[int] = []
    for line in lines:
        hierarchy, _, rest = line.partition(":")
        controllers, _, path = rest.partition(":")
        if hierarchy == "0" and not controllers:
            for mount in (_CGROUP_ROOT, os.path.join(_CGROUP_ROOT, "unified")):
                rooms += _cgroup_rooms(mount, path, ("memory.max", "memory.current", "inactive_file"))
        elif "memory" in controllers.split(","):
            mount = os.path.join(_CGROUP_ROOT, "memory")
            rooms += _cgroup_rooms(
                mount, path, ("memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")
            )
    return min(rooms, default=None)


def _address_space_room() -> int | None:
    """Bytes the process's address-space and data-size limits still allow (their size now taken off); None without one."""
    try:
        import resource
    except ImportError:  # not on Windows
        return None
    rooms = []
    status = os.path.join(_PROC, "self", "status")
    for name, used_key in (("RLIMIT_AS", "VmSize"), ("RLIMIT_DATA", "VmData")):
        which = getattr(resource, name, None)
        if which is None:
            continue
        soft = resource.getrlimit(which)[0]
        if soft == resource.RLIM_INFINITY:
            continue
        used = _field_kib(status, used_key)
        rooms.append(max(soft - (used or 0), 0))
    return min(rooms, default=None)


def available_memory() -> int | None:
    """Bytes of memory this process can still take, or None where the system does not say.

    The smallest of what the system has available (``MemAvailable`` of
    /proc/meminfo), what the memory limit of the process's control group
    leaves (``memory.max`` less ``memory.current``, or the version 1 files,
    for the group and every group above it), and what the address-space and
    data-size limits (``ulimit -v``, ``ulimit -d``) leave beside the process's
    present size.
    """
    system = _field_kib(os.path.join(_PROC, "meminfo"), "MemAvailable")
    if system is None:
        try:
            system = int(os.sysconf("SC_AVPHYS_PAGES")) * int(os.sysconf("SC_PAGE_SIZE"))
        except (AttributeError, OSError, ValueError):
            system = None
    rooms = [r for r in (system, _cgroup_room(), _address_space_room()) if r is not None]
    return min(rooms, default=None)


def _gib(n: float) -> str:
    return f"{n / 2**30:.3g} GiB"


def _refusal(
    *, param: str, value: object, what: str, needed: float | None, have: int | None, failed: str = ""
) -> NotEnoughMemoryError:
    need = f"about {_gib(needed)} of memory" if needed is not None else "more memory than there is"
    left = f", more than the {_gib(have)} this process has left" if have is not None else ""
    return NotEnoughMemoryError(
        title="Not enough memory",
        detail=f"{param}={value!r} asks for {what}: {need}{left}.{failed} Ask for less.",
        code="INSUFFICIENT_MEMORY",
        param=param,
        got=value,
        hint="Memory left is the least of the system's available memory, the control group's limit and ulimit -v.",
    )


def check_fits_memory(needed: float, *, param: str, value: object, what: str) -> None:
    """Refuse (`NotEnoughMemoryError`, naming ``param``) a request whose working memory exceeds what the process has left.

    ``needed`` is the request's estimated size in bytes, ``what`` what it
    would build ("10000000 replicate weights for each of 100 rows"); the
    memory left is :func:`available_memory`.
    """
    have = available_memory()
    if have is None or needed <= have:
        return
    raise _refusal(param=param, value=value, what=what, needed=needed, have=have)


@contextmanager
def memory_refusal(*, param: str, value: object, what: str, needed: float | None = None) -> Iterator[None]:
    """Within the block, a MemoryError becomes a `NotEnoughMemoryError` naming the request and what failed."""
    try:
        yield
    except MemoryError as exc:
        failed = f" (the allocation that failed: {exc})" if str(exc) else ""
        raise _refusal(
            param=param, value=value, what=what, needed=needed, have=available_memory(), failed=failed
        ) from exc


def refuses_memory_error(param: str, what: str) -> Callable[[_F], _F]:
    """Decorate a method so that a MemoryError inside it becomes a `NotEnoughMemoryError` naming ``param``, its value and ``what`` it asked for."""

    def wrap(fn: _F) -> _F:
        signature = inspect.signature(fn)

        @functools.wraps(fn)
        def call(*args: Any, **kwargs: Any) -> Any:
            given = signature.bind_partial(*args, **kwargs).arguments
            value = given.get(param, signature.parameters[param].default)
            with memory_refusal(param=param, value=value, what=f"{value} {what}"):
                return fn(*args, **kwargs)

        return cast(_F, call)

    return wrap


def as_1d(*, a: np.ndarray, name: str) -> np.ndarray:
    """Ensure array is 1-D."""
    if isinstance(a, np.ndarray):
        if a.ndim == 1:
            return a
        raise ValueError(f"{name} must be 1-D.")
    arr = np.asarray(a)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D.")
    return arr


def as_float64_1d(*, a: np.ndarray, name: str) -> np.ndarray:
    """Ensure array is 1-D and float64."""
    arr = np.asarray(a)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D.")
    return arr.astype(np.float64, copy=False)


def check_same_length(*pairs: tuple[np.ndarray, str]) -> None:
    """Verify all provided arrays have the same first dimension."""
    if not pairs:
        return
    n = pairs[0][0].shape[0]
    for arr, _name in pairs[1:]:
        if arr.shape[0] != n:
            items = ", ".join(f"{nm}={a.shape[0]}" for a, nm in pairs)
            raise ValueError(f"Arrays must share the same length: {items}")


def check_weights_finite_positive(*, w: np.ndarray) -> None:
    """Verify weights are finite and sum > 0."""
    msg = "Weights must be finite and sum to a positive value."
    if w.size > 0 and np.min(w) < 0:
        raise ValueError(msg)
    if not np.all(np.isfinite(w)) or not (np.sum(w) > 0):
        raise ValueError(msg)


def validate_xyw(
    *,
    y: np.ndarray,
    w: np.ndarray,
    x: np.ndarray | None = None,
    require_x: bool = False,
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """Standardize and validate target, weight, and auxiliary variables."""
    y = as_float64_1d(a=y, name="y")
    w = as_float64_1d(a=w, name="samp_weight")
    check_same_length((y, "y"), (w, "samp_weight"))
    check_weights_finite_positive(w=w)
    if x is None:
        if require_x:
            raise ValueError("Parameter x must be provided.")
    else:
        x = as_float64_1d(a=x, name="x")
        check_same_length((y, "y"), (x, "x"))
    return y, w, x


# Longest digit run converted in one step (below CPython's default limit on
# integer text conversion, which guards single conversions, not this one).
_DIGIT_CHUNK = 4000


def _decimal_int(text: str) -> int:
    """The integer spelled by a text of decimal digits, of any length."""
    if len(text) <= _DIGIT_CHUNK:
        return int(text)
    value = 0
    for start in range(0, len(text), _DIGIT_CHUNK):
        chunk = text[start : start + _DIGIT_CHUNK]
        value = value * 10 ** len(chunk) + int(chunk)
    return value


def _text_level(text: str) -> Category:
    # Every character a decimal digit: superscripts and circled numbers are
    # digits to str.isdigit but spell no integer, so they stay texts.
    if text and text.isdecimal():
        return _decimal_int(text)
    try:
        f = float(text)
    except ValueError:
        return text
    if math.isfinite(f):
        return int(f) if f.is_integer() else f
    return text


def to_stringnumber(*, token: object) -> Category:
    """Canonical level of one category token.

    Whole numbers become integers (1, 1.0, "1", "01", " 1 ", b"1" all give 1),
    fractions floats, other texts stay texts, booleans stay booleans, anything
    else gives its text form.
    """
    if isinstance(token, bool):
        return token
    if isinstance(token, (float, np.floating)):
        f = float(token)
        if math.isfinite(f) and f.is_integer():
            return int(f)
        return f
    if isinstance(token, (int, np.integer)):
        return int(token)
    if isinstance(token, str):
        return _text_level(token)
    if isinstance(token, (bytes, bytearray)):
        return _text_level(bytes(token).decode("utf-8"))
    return str(token)


class _NanKey:
    """One dictionary key standing for every float NaN level."""

    __slots__ = ()


_NAN_KEY = _NanKey()


def _level_key(level: Category) -> object:
    if isinstance(level, float) and math.isnan(level):
        return _NAN_KEY
    return level


def first_seen_codes(keys: Sequence[object]) -> tuple[list[int], np.ndarray]:
    """Equal keys grouped, the groups numbered in the order they first appear:
    the position of each group's first key, and each key's group (int64)."""
    index: dict[object, int] = {}
    firsts: list[int] = []
    codes = np.empty(len(keys), dtype=np.int64)
    for i, key in enumerate(keys):
        j = index.setdefault(key, len(firsts))
        if j == len(firsts):
            firsts.append(i)
        codes[i] = j
    return firsts, codes


def _merge_levels(raw_values: Sequence[object]) -> tuple[list[Category], np.ndarray]:
    """Normalise distinct raw values; map each to the index of its level."""
    normalised = [to_stringnumber(token=raw) for raw in raw_values]
    firsts, lut = first_seen_codes([_level_key(level) for level in normalised])
    return [normalised[i] for i in firsts], lut


def to_stringnumber_column(values: object) -> tuple[list[Category], np.ndarray]:
    """Normalise a whole column of category tokens.

    Returns ``(levels, codes)``: ``levels`` are the distinct canonical levels in
    order of first appearance and ``codes`` (int64, one per row) index them, so
    ``levels[codes[i]] == to_stringnumber(token=values[i])``. The column is
    factorised first and ``to_stringnumber`` runs once per distinct value, so
    the cost of normalising grows with the number of levels, not rows. Raw values
    that normalise alike ("1", "01", "1.0") share one level. Accepts a Polars
    series, a NumPy array or any sequence; nulls give the level "None".
    """
    if isinstance(values, np.ndarray) and values.ndim == 1 and values.dtype.kind in "biuf":
        if values.size == 0:
            return [], np.empty(0, dtype=np.int64)
        uniq, first, inverse = np.unique(values, return_index=True, return_inverse=True)
        order = np.argsort(first, kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(order.size)
        raw = [uniq[k] for k in order]
        levels, lut = _merge_levels(raw)
        return levels, lut[rank[inverse.ravel()]]

    series: pl.Series | None
    if isinstance(values, pl.Series):
        series = values
    else:
        try:
            series = pl.Series("v", values if isinstance(values, np.ndarray) else list(cast("Iterable[Any]", values)))
        except Exception:  # noqa: BLE001 - values Polars cannot hold take the slow road below
            series = None
    if series is not None and series.dtype != pl.Object:
        if series.len() == 0:
            return [], np.empty(0, dtype=np.int64)
        try:
            frame = pl.DataFrame({"v": series}).with_row_index("row")
            # dense codes in order of first appearance
            firsts = frame.group_by("v", maintain_order=True).agg(pl.col("row").first()).with_row_index("code")
            raw = firsts.get_column("v").to_list()
            codes = frame.join(
                firsts.select("v", "code"), on="v", how="left", nulls_equal=True, maintain_order="left"
            ).get_column("code")
            if codes.null_count() == 0 and codes.len() == series.len():
                levels, lut = _merge_levels(raw)
                return levels, lut[codes.cast(pl.Int64).to_numpy()]
        except Exception:  # noqa: BLE001, S110 - values the fast coding cannot take take the slow road below
            pass

    # Generic path (mixed or object values): one dictionary look-up per row,
    # one normalisation per distinct value.
    seq = list(values.to_list() if isinstance(values, pl.Series) else cast("Iterable[Any]", values))
    seen: dict[object, int] = {}
    raw_values: list[object] = []
    raw_codes = np.empty(len(seq), dtype=np.int64)
    nan_code = -1
    for i, v in enumerate(seq):
        if isinstance(v, float) and v != v:
            if nan_code < 0:
                nan_code = len(raw_values)
                raw_values.append(v)
            raw_codes[i] = nan_code
            continue
        try:
            key: object = (type(v), v)
            c = seen.get(key)
        except TypeError:
            key = (type(v), repr(v))
            c = seen.get(key)
        if c is None:
            c = len(raw_values)
            seen[key] = c
            raw_values.append(v)
        raw_codes[i] = c
    levels, lut = _merge_levels(raw_values)
    return levels, lut[raw_codes] if len(seq) else np.empty(0, dtype=np.int64)


def drop_missing(
    *,
    df: pl.DataFrame,
    cols: Sequence[str],
    treat_infinite_as_missing: bool = False,
    streaming: bool = False,
) -> pl.DataFrame:
    """Drop rows with nulls (and NaN, optionally infinities) in the given columns."""
    if not cols:
        return df
    schema = df.schema if isinstance(df, pl.DataFrame) else df.collect_schema()
    absent = [c for c in cols if c not in schema]
    if absent:
        raise KeyError(f"Columns not found: {absent}")
    q = df.lazy().drop_nulls(subset=cs.by_name(list(cols)))
    float_cols = [c for c in cols if schema[c] in _FLOAT_DTYPES]
    if float_cols:
        q = q.drop_nans(subset=cs.by_name(float_cols))
        if treat_infinite_as_missing:
            q = q.filter(pl.all_horizontal([name_col(c).is_finite() for c in float_cols]))
    if streaming:
        return q.collect(engine="streaming")
    return q.collect()


def assert_no_missing(*, df: pl.DataFrame, subset: Sequence[str]) -> None:
    """Raise ValueError when the given columns hold nulls, NaN or infinities."""
    if not subset or df.is_empty():
        return
    schema = df.schema
    float_cols = [c for c in subset if schema[c] in _FLOAT_DTYPES]
    # quick pass: null counts are kept with the columns, and a float column's
    # sum is finite only when every value is (a NaN or an infinity carries
    # through; an overflow only sends it to the detailed pass below)
    with np.errstate(over="ignore", invalid="ignore"):
        if not any(df.get_column(c).null_count() for c in subset) and all(
            np.isfinite(np.sum(df.get_column(c).to_numpy())) for c in float_cols
        ):
            return
    # each kind counted (the rows a caller would lose with drop_nulls=True)
    exprs = [name_col(c).is_null().sum().alias(f"{c}_null") for c in subset]
    for c in float_cols:
        exprs.append(name_col(c).is_nan().sum().alias(f"{c}_nan"))
        exprs.append(name_col(c).is_infinite().sum().alias(f"{c}_inf"))
    counts = df.select(exprs).row(0, named=True)

    def rows(k: Any) -> str:
        return f"{k} row{'s' if k != 1 else ''}"

    affected = [f"{c} (NULL) in {rows(counts[f'{c}_null'])}" for c in subset if counts[f"{c}_null"]]
    for c in float_cols:
        if counts[f"{c}_nan"]:
            affected.append(f"{c} (NaN) in {rows(counts[f'{c}_nan'])}")
        if counts[f"{c}_inf"]:
            affected.append(f"{c} (±∞) in {rows(counts[f'{c}_inf'])}")
    if affected:
        raise ValueError(
            "Missing or invalid values found in required columns; set drop_nulls=True "
            "to automatically drop them. Affected: " + ", ".join(affected)
        )
    return


@overload
def check_random_state() -> np.random.Generator: ...
@overload
def check_random_state(rstate: None) -> np.random.Generator: ...
@overload
def check_random_state(rstate: int) -> np.random.Generator: ...
@overload
def check_random_state(rstate: np.random.RandomState) -> np.random.Generator: ...
@overload
def check_random_state(rstate: np.random.Generator) -> np.random.Generator: ...


def check_random_state(rstate: RandomState = None) -> np.random.Generator:
    """Normalize various seeds / RNGs to a numpy Generator."""
    if rstate is None:
        return np.random.default_rng()
    if isinstance(rstate, np.random.Generator):
        return rstate
    if isinstance(rstate, (int, np.integer)):
        return np.random.default_rng(int(rstate))
    if isinstance(rstate, np.random.RandomState):
        seed = rstate.randint(_UINT32_BOUNDS[0], _UINT32_BOUNDS[1], dtype=np.uint32)
        return np.random.default_rng(int(seed))
    raise TypeError(f"Unsupported random state type: {type(rstate)!r}")
