"""Reading, scanning and writing data files, and samples made from them.

CSV and Parquet files go straight to Polars; SPSS, Stata and SAS files go
through the engines of :mod:`orvan.engine.io`, which carry the files'
variable and value labels. Every operation runs through :func:`_wrap_io_op`,
which names, logs and times it, checks an input file before a read and turns
the engine's failures into :class:`~orvan.errors.io_errors.IoError`.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import inspect
import json
import logging
import mmap
import os
import re
import threading
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NoReturn

import polars as pl

from orvan.core.sample import Sample
from orvan.core.types import ColumnsArg
from orvan.core.warnings import Severity
from orvan.engine.io import (
    _read_sas,
    _read_spss,
    _read_stata,
    _write_sas,
    _write_spss,
    _write_stata,
)
from orvan.engine.io.core import _py_scalar
from orvan.errors import MethodError
from orvan.errors.io_errors import IoError, map_os_error
from orvan.questionnaire.labels import Label
from orvan.utils._columns import name_col
from orvan.utils.arguments import check_reader_keywords
from orvan.utils.redact import (
    MASK,
    redact_exception,
    redact_url_secrets,
    shorten_message,
    url_redactor,
    url_secret_parts,
)
from orvan.utils.warn import warn_user
from orvan_io import DamagedFileError
from orvan_io.files import atomic_write, reading, room_errno

log = logging.getLogger(__name__)

_EXPECTED_EXTS: dict[str, tuple[str, ...]] = {
    "spss": (".sav", ".zsav"),
    "stata": (".dta",),
    "sas": (".sas7bdat", ".xpt"),
    "csv": (".csv", ".tsv", ".txt"),
    "parquet": (".parquet", ".pqt"),
}

# formats whose local files are read whole through the locked descriptor and
# handed to the engine as bytes: the engine neither opens the path again
# (which another program may have replaced) nor maps the file (which another
# program may cut, stopping the process)
_READ_WHOLE = ("csv", "parquet")

_UNLOGGED_OPTS = ("labels_by_var", "df", "write", "check")
# options whose values are secrets: logged as "***" (the keys of
# ``storage_options`` stay visible)
_SECRET_OPTS = ("credential_provider",)

_URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")


def _is_url(path: Any) -> bool:
    return isinstance(path, str) and bool(_URL_SCHEME.match(path))


def _loggable_opts(kwargs: Mapping[str, Any], clean: Callable[[Any], str]) -> dict[str, Any]:
    """The options of an operation as logged: no frame, no labels, no secrets."""
    out: dict[str, Any] = {}
    for key, value in kwargs.items():
        if key in _UNLOGGED_OPTS:
            continue
        if key == "storage_options" and isinstance(value, Mapping):
            value = {k: MASK for k in value}
        elif key in _SECRET_OPTS and value is not None:
            value = MASK
        elif isinstance(value, str):
            value = clean(value)
        elif isinstance(value, (list, tuple)):
            value = [clean(v) if isinstance(v, str) else v for v in value]
        out[key] = value
    return out


def _check_keywords(where: str, kwargs: Mapping[str, Any], engine: Callable[..., Any]) -> None:
    """Refuse a keyword that the Polars reader or writer ``engine`` does not take, naming the one it takes (``sep=`` is ``separator=``)."""
    if kwargs:
        taken = [n for n in inspect.signature(engine).parameters if n not in ("source", "file", "self")]
        check_reader_keywords(where, kwargs, taken, _WRITER_NAMES if where.startswith("write") else None)


# the names other programs give the options of the file functions, with the
# name taken here and what to know about it
_KEEP_MISSING = ("user_missing", "user_missing=True keeps the values the file declares missing as values, not null")
_DECLARED = (
    "",
    "the file declares its missing values itself, and they are read as null (user_missing=True keeps them as values)",
)
_STATS_READER_NAMES: dict[str, tuple[str, str]] = {
    **dict.fromkeys(("user_na", "use_missings", "use.missings", "convert_missing"), _KEEP_MISSING),
    **dict.fromkeys(("na.strings", "na_strings", "na_values", "null_values"), _DECLARED),
    "col_select": ("columns", "columns names the columns read"),
    "usecols": ("columns", "columns names the columns read"),
    "n_max": ("row_limit", "row_limit reads at most so many rows"),
    "nrows": ("row_limit", "row_limit reads at most so many rows"),
}
_WRITER_NAMES: dict[str, tuple[str, str]] = {
    "na": ("null_value", "null_value is the text written for a missing value"),
    "na_rep": ("null_value", "null_value is the text written for a missing value"),
    "sep": ("separator", "separator takes the character between fields"),
    "col_names": ("include_header", "include_header=False writes no header line"),
    "header": ("include_header", "include_header=False writes no header line"),
    "row.names": ("", "the file holds the frame's columns; a sample's row index is one of them"),
    "index": ("", "the file holds the frame's columns; a sample's row index is one of them"),
}
_MISSING_DECLARED = {
    "spss": ("missing_ranges", "missing_ranges={column: [values]} declares a column's missing values"),
    "stata": ("missing_user_values", "missing_user_values={column: [codes]} declares a column's missing codes"),
    "sas": ("", "a SAS transport file declares no missing values"),
}
# the options a statistics-file function sets itself, never the caller
_SET_HERE = frozenset(
    ("path", "table", "metadata", "var_labels", "value_labels", "df", "labels_by_var", "filename_path",
     "output_format", "dst_path", "column_labels", "variable_value_labels")
)  # fmt: skip
_PYREADSTAT_CALLS = {
    ("read", "spss"): ("read_sav",),
    ("read", "stata"): ("read_dta",),
    ("read", "sas"): ("read_sas7bdat", "read_xport"),
    ("write", "spss"): ("write_sav",),
    ("write", "stata"): ("write_dta",),
    ("write", "sas"): ("write_xport",),
}


@functools.cache
def _stats_keywords(op: str, fmt: str) -> tuple[str, ...]:
    """The keywords a statistics-file reader or writer takes: its own, its engine's and those of the file library."""
    import pyreadstat

    import orvan_io

    engines: dict[str, dict[str, Callable[..., Any]]] = {
        "read": {"spss": _read_spss, "stata": _read_stata, "sas": _read_sas},
        "write": {"spss": _write_spss, "stata": _write_stata, "sas": _write_sas},
    }
    calls = [engines[op][fmt], getattr(orvan_io, f"{op}_{fmt}")]
    calls += [getattr(pyreadstat, name) for name in _PYREADSTAT_CALLS[op, fmt]]
    names = ["columns"] if op == "read" else ["big_integers_as_text"]
    skipped = (inspect.Parameter.VAR_KEYWORD, inspect.Parameter.VAR_POSITIONAL)
    for call in calls:
        for name, param in inspect.signature(call).parameters.items():
            if param.kind not in skipped and name not in _SET_HERE and name not in names:
                names.append(name)
    return tuple(names)


def _check_stats_keywords(op: str, fmt: str, kwargs: Mapping[str, Any], where: str | None = None) -> None:
    """Refuse, before any work, a keyword the statistics-file reader or writer does not take, naming its own."""
    if not kwargs:
        return
    if op == "read":
        names = _STATS_READER_NAMES
    else:
        names = dict.fromkeys(("user_missing", "user_na", "missing_values", "na_values"), _MISSING_DECLARED[fmt])
    check_reader_keywords(where or f"{op}_{fmt}", kwargs, _stats_keywords(op, fmt), names)


# ---------------------------------------------------------------------------
# Operation frame
# ---------------------------------------------------------------------------


def _suffix_of(p: Path) -> str:
    """The final component's text from its last dot on ('' for '.x' or 'x.')."""
    name = p.name
    dot = name.rfind(".")
    if dot <= 0 or dot == len(name) - 1:
        return ""
    return name[dot:]


def _preflight_read(path: str | Path, *, where: str, fmt: str) -> None:
    """Check that ``path`` is an existing regular file; warn on an odd extension."""
    p = Path(path)
    if not p.exists():
        raise IoError.not_found(where=where, path=p)
    if not p.is_file():
        raise IoError.not_a_file(where=where, path=p)
    expected = _EXPECTED_EXTS.get(fmt)
    if expected:
        suffix = _suffix_of(p)
        if suffix.lower() not in expected:
            log.warning(
                "File extension '%s' may not match format '%s' (expected %s)",
                suffix,
                fmt,
                expected,
            )


def _message_cleaner(path: Any) -> Callable[[Any], str]:
    """What every text of an operation on ``path`` goes through before a log or an error shows it.

    The secrets of the address (``path`` as given, and any URL in the text)
    are masked, and long runs (a field of the file repeated whole) are cut.
    """
    redact = url_redactor(path)
    return lambda text: shorten_message(redact(text))


def _cleaned(err: IoError, clean: Callable[[Any], str]) -> IoError:
    """``err`` with its texts cleaned."""
    if err.detail:
        err.detail = clean(err.detail)
    extra = getattr(err, "extra", None)
    if isinstance(extra, dict):
        for key in ("path", "engine_msg"):
            if isinstance(extra.get(key), str):
                extra[key] = clean(extra[key])
    return err


def _raise_mapped(err: Any, exc: BaseException, clean: Callable[[Any], str]) -> NoReturn:
    """Raise ``err`` (its texts cleaned) for the engine's ``exc``.

    ``exc`` becomes the cause; where a text of it, its causes or its contexts
    shows a URL secret or a long run, a cleaned copy takes its place. Called
    outside the handler that caught ``exc``, so that the original does not
    ride along as the context either.
    """
    raise _cleaned(err, clean) from redact_exception(exc, clean)


def _preflight_write(path: str | Path, *, where: str) -> None:
    """Check a local target before anything is written.

    The target is the file that ``path`` names once symbolic links are
    followed. Its folder must exist, and an existing file must be writable by
    the caller: a file made read-only is refused, never replaced.
    """
    target = Path(os.path.realpath(path))
    folder = target.parent
    if os.fspath(path).endswith(("/", os.sep)) and not target.is_dir():
        raise IoError(
            title="Folder not found",
            detail=f"The path {path} ends in a separator, so it names a folder, and no folder {target} exists.",
            code="FILE_NOT_FOUND",
            where=where,
            hint="Give a file name after the folder, or drop the trailing separator.",
            extra={"path": str(path)},
        )
    if not folder.is_dir():
        raise IoError(
            title="Folder not found",
            detail=f"The folder {folder} does not exist.",
            code="FILE_NOT_FOUND",
            where=where,
            extra={"path": str(path)},
        )
    if target.is_file() and not os.access(target, os.W_OK):
        raise IoError.permission_denied(
            where=where,
            path=path,
            hint=f"The file {target} is read-only: make it writable or write to another file.",
        )


def _check_parquet_rows(path: str, expected: int) -> None:
    """Check that a written Parquet file is complete and holds ``expected`` rows (from its footer)."""
    try:
        rows = pl.scan_parquet(path).select(pl.len()).collect().item()
    except Exception as exc:
        raise OSError(f"the written file cannot be read back: {exc}") from exc
    if rows != expected:
        raise OSError(f"the written file holds {rows} of {expected} rows")


def _atomic_local_write(
    write: Callable[..., Any],
    file: Any,
    check: Callable[[str], None] | None = None,
    **kwargs: Any,
) -> None:
    """Run ``write(tmp, **kwargs)`` on a temporary file beside ``file``, then move it into place.

    The temporary file has a random name in the folder of the file that
    ``file`` names (a symbolic link is written through, not replaced); it is
    synced to disk before it replaces the target, so the target is either the
    old file or the complete new one, with the old file's permission bits. A
    read-only file is refused. On any failure the temporary file is removed
    and the old file stays as it was. ``check``, when given, inspects the
    temporary file before the move and raises when it is not complete. A
    target given as a URL (``s3://``, ``https://``, ...) or as an open file
    object goes to ``write`` unchanged.
    """
    if _is_url(file) or not isinstance(file, (str, os.PathLike)):
        write(file, **kwargs)
        return
    atomic_write(os.fspath(file), lambda tmp: write(tmp, **kwargs), check)


# the titles and hints of a write that ran out of room, by errno
_ROOM_FAILURES = {
    errno.ENOSPC: ("Disk full", "Free space on that disk, or write the file to another one."),
    errno.EDQUOT: ("Disk quota exceeded", "Free space within your quota, or write the file elsewhere."),
    errno.EFBIG: (
        "File too large",
        "Raise the file-size limit (ulimit -f), write to a file system that holds larger files, "
        "or write fewer rows or columns.",
    ),
}


def _name_room_failure(err: IoError, exc: BaseException) -> None:
    """Title ``err`` by the full disk, the spent quota or the size limit behind ``exc``, when one is."""
    code = room_errno(exc)
    if code in _ROOM_FAILURES:
        err.title, err.hint = _ROOM_FAILURES[code]


def _is_panic(exc: BaseException) -> bool:
    """True for the error by which a native engine (Polars) reports a fault of its own: not an ``Exception``."""
    return type(exc).__name__ == "PanicException"


def _panic_failure(where: str, p: Any, said: str, is_write: bool) -> IoError:
    """The error of an engine that stopped on a fault of its own: a damaged file, or one changed under the read."""
    if is_write:
        return IoError.write_failed(where=where, path=p, reason=f"The file writer stopped on an internal error: {said}")
    return IoError.read_failed(
        where=where,
        path=p,
        reason=f"The file reader stopped on an internal error: {said}",
        hint="The file may be damaged, or another program wrote it while it was read.",
    )


# what an engine says when the memory or the threads it asked for were refused
_SHORT_OF_MEMORY = re.compile(
    r"can't start new thread|cannot allocate memory|out of memory|memory allocation of \d+ bytes failed"
    r"|failed to allocate|\[Errno 12\]",
    re.I,
)


def _out_of_memory(exc: BaseException) -> bool:
    """Whether ``exc``, or an error it was raised from, is the system refusing memory (or a thread's stack).

    A file the statistics-file package finds damaged (its header asking for
    more than any memory holds) is damaged, not short of memory.
    """
    if isinstance(exc, DamagedFileError):
        return False
    if _SHORT_OF_MEMORY.search(str(exc)):
        return True
    seen: BaseException | None = exc
    for _ in range(8):
        if seen is None:
            break
        if isinstance(seen, MemoryError) or (isinstance(seen, OSError) and seen.errno == errno.ENOMEM):
            return True
        seen = seen.__cause__ or seen.__context__
    return False


def _memory_failure(where: str, path: Any, p: Any, kwargs: Mapping[str, Any], exc: BaseException) -> Any:
    """The error of a file operation that ran out of memory, naming the file's (or the frame's) size and the memory left."""
    from orvan.errors.memory_errors import NotEnoughMemoryError
    from orvan.utils.checks import available_memory

    def size(n: float) -> str:
        return f"{n / 2**20:.1f} MiB"

    frame = kwargs.get("df")
    if frame is None and callable(getattr(kwargs.get("write"), "__self__", None)):
        frame = kwargs["write"].__self__
    what = ""
    if frame is not None and hasattr(frame, "estimated_size"):
        what = f"the data written hold about {size(frame.estimated_size())}"
    elif not _is_url(path):
        with contextlib.suppress(OSError, TypeError, ValueError):
            what = f"the file holds {size(os.stat(path).st_size)}"
    left = available_memory()
    told = [t for t in (what, f"this process has {size(left)} of memory left" if left is not None else "") if t]
    said = str(exc) or type(exc).__name__
    return NotEnoughMemoryError(
        title="Not enough memory",
        detail=f"{where} ran out of memory ({said})" + (": " + " and ".join(told) if told else "") + ".",
        code="INSUFFICIENT_MEMORY",
        where=where,
        hint=(
            "A read holds the file and the frame made of it in memory at once. Free memory (or raise the "
            "process's limit), read fewer columns or rows (columns=, n_rows=), or scan the file lazily."
        ),
        extra={"path": str(p)},
    )


def _summarize_df(df: Any) -> tuple[Any, Any]:
    """(rows, columns) of a frame-like result, ("?", "?") when unknown."""
    try:
        if hasattr(df, "height") and hasattr(df, "columns"):
            return df.height, len(df.columns)
    except Exception:  # noqa: BLE001, S110 - any frame-like result; its size shows as unknown
        pass
    return "?", "?"


def _failure_of(
    exc: BaseException,
    where: str,
    fmt: str,
    path: Any,
    p: Any,
    kwargs: Mapping[str, Any],
    is_write: bool,
    clean: Callable[[Any], str],
) -> Any:
    """The system's error for the engine's failure ``exc`` (logged here at debug level)."""
    if _is_panic(exc):
        log.debug("%s stopped: %s", where, clean(exc))
        return _panic_failure(where, p, clean(exc), is_write)
    if isinstance(exc, (FileNotFoundError, IsADirectoryError, PermissionError)):
        log.debug("%s os error: %s", where, clean(exc))
        err = map_os_error(exc, where=where, path=p)
        if isinstance(exc, PermissionError) and is_write and exc.filename2:
            # the folder refused the file that is written first beside the target
            err.hint = (
                f"The folder {exc.filename2} does not let this program create files in it: the data go "
                "to a new file there first. Make the folder writable or write elsewhere."
            )
        return err
    if _out_of_memory(exc):
        log.debug("%s out of memory: %s", where, clean(exc))
        return _memory_failure(where, path, p, kwargs, exc)
    if isinstance(exc, RuntimeError):
        log.debug("%s parse failed: %s", where, clean(exc))
        err = IoError.parse_failed(where=where, fmt=fmt, path=p, engine_msg=clean(exc))
        if isinstance(exc, CsvQuoteError):
            err.code = exc.code
            err.hint = "The file's quotes do not pair up as CSV quotes do."
        return err
    log.debug("%s failed: %s", where, clean(exc), exc_info=redact_exception(exc, clean))
    reason = clean(exc)
    if is_write:
        err = IoError.write_failed(where=where, path=p, reason=reason)
        _name_room_failure(err, exc)
        return err
    return IoError.read_failed(where=where, path=p, reason=reason)


def _wrap_io_op(
    op_name: str,
    fmt: str,
    path: str | Path,
    engine_fn: Callable[..., Any],
    **kwargs: Any,
) -> Any:
    """Generic wrapper to handle logging, timing, and error mapping uniformly."""
    where = f"io.{op_name}_{fmt}"
    clean = _message_cleaner(path)
    shown = clean(path)
    # a URL keeps its "//" in messages (a path object would fold it)
    p: Any = shown if _is_url(path) else Path(path)
    log.debug("%s: path=%s, opts=%s", where, shown, _loggable_opts(kwargs, clean))
    is_read = str(op_name).startswith("read")
    is_write = str(op_name).startswith("write")
    if is_read and not _is_url(path):
        _preflight_read(Path(path), where=where, fmt=fmt)
    elif is_write and not _is_url(path):
        _preflight_write(path, where=where)

    start = time.perf_counter()
    failure: tuple[Any, BaseException] | None = None
    try:
        with reading(path) if not is_write else contextlib.nullcontext() as held:
            if held is not None and is_read and fmt in _READ_WHOLE and kwargs.get("source") is path:
                # the engine reads the bytes of the file locked and checked, never the path again
                kwargs["source"] = held.read(text=fmt == "csv")
            if "source" in kwargs or "file" in kwargs or "path" in kwargs:
                result = engine_fn(**kwargs)
            elif is_read:
                result = engine_fn(path, **kwargs)
            else:
                result = engine_fn(path=path, **kwargs)
    except BaseException as exc:
        if not isinstance(exc, Exception) and not _is_panic(exc):
            raise  # an interrupt, a request to exit
        failure = _failure_of(exc, where, fmt, path, p, kwargs, is_write, clean), exc
    if failure is not None:
        _raise_mapped(*failure, clean)
    elapsed_ms = (time.perf_counter() - start) * 1000.0

    if is_read:
        described = result[0] if isinstance(result, tuple) else result
        rows, cols = _summarize_df(described)
        log.debug("%s ok: rows=%s, cols=%s, elapsed=%.1f ms", where, rows, cols, elapsed_ms)
    else:
        log.debug("%s done in %.1f ms", where, elapsed_ms)
    return result


# ---------------------------------------------------------------------------
# Labels between samples and statistics files
# ---------------------------------------------------------------------------


def _attach_labels(sample: Any, labels_by_var: Mapping[str, Label]) -> None:
    """Merge labels read from a file into the sample's labels."""
    current = getattr(sample, "labels", None)
    if current is not None and hasattr(current, "update"):
        current.update(labels_by_var)
    else:
        sample._labels = labels_by_var


def _collect_labels(sample: Any) -> Any:
    """The sample's labels by column, for a writer (none when it has none)."""
    current = getattr(sample, "labels", None)
    if current is not None and hasattr(current, "as_dict"):
        return current.as_dict()
    if current is not None and isinstance(current, dict):
        return current
    return getattr(sample, "_labels", {})


# ---------------------------------------------------------------------------
# CSV and Parquet
# ---------------------------------------------------------------------------


def _key_columns(sample: Any) -> list[str]:
    """The internal design-key columns of a sample's frame: bookkeeping every read rebuilds."""
    internal = getattr(sample, "_internal_design", None) or {}
    frame = sample._data
    return [
        internal[group]
        for group in ("stratum", "psu", "ssu")
        if isinstance(internal.get(group), str) and internal[group] in frame.columns
    ]


def _frame_of(sample: Any, fmt: str) -> Any:
    """The frame a CSV or Parquet writer hands over: a sample's frame without its design-key columns, or the frame given.

    Anything that cannot write itself in ``fmt`` (a result, a lazy frame, a
    pandas frame) is refused with a TypeError naming what it is and how to
    make a frame of it.
    """
    if isinstance(sample, Sample):
        keys = _key_columns(sample)
        return sample._data.drop(keys) if keys else sample._data
    if hasattr(sample, f"write_{fmt}"):
        return sample
    if isinstance(sample, pl.LazyFrame):
        fix = f"collect it first (orvan.write_{fmt}(lazy.collect(), path)), or write it with lazy.sink_{fmt}(path)"
    elif callable(getattr(sample, "to_polars", None)):
        fix = f"a result converts to a frame with .to_polars(): orvan.write_{fmt}(result.to_polars(), path)"
    elif type(sample).__module__.split(".")[0] == "pandas":
        fix = f"convert it first: orvan.write_{fmt}(pl.from_pandas(frame), path)"
    else:
        fix = f"make a frame of it first: orvan.write_{fmt}(pl.DataFrame(...), path)"
    raise TypeError(f"write_{fmt} expects a Sample or a Polars DataFrame; got {_type_name(sample)}: {fix}.")


# the options that shape the rows of a CSV file: a second reading of one
# column, to find the row of a value that did not parse, keeps them
_CSV_ROW_OPTS = (
    "separator", "quote_char", "has_header", "skip_rows", "skip_rows_after_header", "skip_lines",
    "comment_prefix", "eol_char", "encoding", "truncate_ragged_lines", "new_columns", "raise_if_empty",
    "missing_utf8_is_empty_string", "decimal_comma",
)  # fmt: skip
_CSV_PARSE_FAULT = re.compile(
    r"could not parse `(?P<value>.*?)` as dtype `[^`]*` at column '(?P<column>.*?)' \(column number \d+\)", re.S
)


def _csv_quote(kwargs: Mapping[str, Any]) -> str | None:
    """The quote character of a CSV file whose header names Polars leaves escaped, None when it has no header names."""
    if not kwargs.get("has_header", True) or kwargs.get("new_columns"):
        return None
    quote = kwargs.get("quote_char", '"')
    return quote if isinstance(quote, str) and quote else None


# the start of a file searched for its header's names
_HEADER_BYTES = 1 << 20


def _file_start(source: Any) -> bytes | None:
    """The first bytes of a local CSV file or of bytes given; None for a URL or an open file."""
    if isinstance(source, bytes):
        return source[:_HEADER_BYTES]
    if not isinstance(source, (str, os.PathLike)) or _is_url(source):
        return None
    try:
        with open(source, "rb") as fh:
            return fh.read(_HEADER_BYTES)
    except OSError:
        return None


def _quoted_names(known: list[str], kwargs: Mapping[str, Any]) -> set[str] | None:
    """Which of the names ``known`` (as Polars knows them) the file's header quotes; None where that cannot be told.

    Polars keeps a quote doubled, as the file escapes it, in a quoted name
    (``"c""d"`` is known as ``c""d``), and an unquoted name as it stands
    (``a""b``). A name is taken as quoted when it first stands in the file
    as a whole quoted field, between separators or line ends, rather than as
    a bare one.
    """
    start = _file_start(kwargs.get("source"))
    quote = _csv_quote(kwargs)
    if start is None or quote is None:
        return None
    sep = str(kwargs.get("separator", ",")).encode()
    eol = str(kwargs.get("eol_char", "\n")).encode()
    q = quote.encode()
    ends = (sep, eol, b"\r")
    out = set()
    for name in known:
        raw = name.encode("utf-8", "surrogateescape")
        first = {}
        for form, text in (("quoted", q + raw + q), ("bare", raw)):
            at = start.find(text)
            while at != -1:
                before = start[at - 1 : at] if at else b""
                after = start[at + len(text) : at + len(text) + 1]
                if (not before or before in ends) and (not after or after in ends):
                    first[form] = at
                    break
                at = start.find(text, at + 1)
        if "quoted" in first and first["quoted"] < first.get("bare", len(start) + 1):
            out.add(name)
    return out


def _csv_names_in(kwargs: dict[str, Any]) -> dict[str, Any]:
    """``kwargs`` with the column names it gives (``columns``, ``schema_overrides``) as Polars knows them.

    Polars keeps a quote doubled, as the file escapes it, in a quoted name of
    the header (``c,"d`` is known as ``c,""d``): a name given by the caller
    that the header quotes is escaped the same way, so that it finds its
    column; an unquoted one stays as given.
    """
    quote = _csv_quote(kwargs)
    if quote is None:
        return kwargs
    cols = kwargs.get("columns")
    given = [c for c in cols if isinstance(c, str)] if isinstance(cols, (list, tuple)) else []
    for key in ("schema_overrides", "dtypes"):
        if isinstance(kwargs.get(key), Mapping):
            given += [k for k in kwargs[key] if isinstance(k, str)]
    escaped = {name: name.replace(quote, quote * 2) for name in given if quote in name}
    if not escaped:
        return kwargs
    quoted = _quoted_names(list(escaped.values()), kwargs)

    def find(name: Any) -> Any:
        if name not in escaped:
            return name
        return escaped[name] if quoted is None or escaped[name] in quoted else name

    out = dict(kwargs)
    if isinstance(cols, (list, tuple)):
        out["columns"] = [find(c) for c in cols]
    for key in ("schema_overrides", "dtypes"):
        if isinstance(kwargs.get(key), Mapping):
            out[key] = {find(k): v for k, v in kwargs[key].items()}
    return out


def _csv_header_names(names: list[str], kwargs: Mapping[str, Any]) -> dict[str, str]:
    """The renames that give the quoted names of the header as the file means them: an escaped (doubled) quote once.

    Only a name the file quotes is changed: an unquoted ``a""b`` stays
    ``a""b``, as Polars and Python's csv module read it. Where the file's
    start cannot be read again (a URL, an open file), every name is taken as
    quoted, as the writers of this package quote a name holding the quote.
    """
    quote = _csv_quote(kwargs)
    doubled = [n for n in names if quote is not None and quote * 2 in n]
    if quote is None or not doubled:
        return {}
    quoted = _quoted_names(doubled, kwargs)
    renames = {n: n.replace(quote * 2, quote) for n in doubled if quoted is None or n in quoted}
    if len(set(names) - set(renames) | set(renames.values())) != len(names):
        return {}  # two names would become one: left as Polars read them
    return renames


def _fault_row(source: Any, kwargs: Mapping[str, Any], column: str, value: str) -> int | None:
    """The data row (from 1) of a local CSV file, or of its bytes, where ``column`` first holds ``value``, None where it cannot be told."""
    if not isinstance(source, (str, os.PathLike, bytes)) or _is_url(source):
        return None
    opts = {k: kwargs[k] for k in _CSV_ROW_OPTS if k in kwargs}
    try:
        if isinstance(source, bytes):
            lazy = pl.read_csv(source, infer_schema=False, **opts).lazy()
        else:
            lazy = pl.scan_csv(os.fspath(source), infer_schema=False, **opts)
        hit = (
            lazy.select(name_col(column).alias("value"))
            .with_row_index("row")
            .filter(pl.col("value") == value)
            .head(1)
            .collect()
        )
    except Exception:  # noqa: BLE001 - the row is told where it can be found; the engine's error stands either way
        return None
    return int(hit["row"][0]) + 1 if hit.height else None


# files from this size on are searched for NUL bytes on a thread of their
# own while Polars reads them, in steps of _NUL_STEP bytes
_NUL_BESIDE = 1 << 22
_NUL_STEP = 1 << 23


def _mapped_holds_nul(data: bytes | mmap.mmap, stop: threading.Event) -> bool | None:
    """Whether the bytes (or the mapped file) hold a NUL byte, searched in steps that let go of the interpreter (None when stopped).

    NumPy's search runs without the interpreter lock, so the thread that
    reads the file meanwhile is not held up.
    """
    import numpy as np

    whole = np.frombuffer(data, np.uint8)
    try:
        for at in range(0, len(whole), _NUL_STEP):
            if stop.is_set():
                return None
            if np.min(whole[at : at + _NUL_STEP]) == 0:
                return True
        return False
    finally:
        del whole


def _source_holds_nul(source: Any, stop: threading.Event | None = None) -> bool | None:
    """Whether the CSV source holds a NUL byte anywhere: a local file or bytes; None where that cannot be told (a URL, an open file, a search stopped)."""
    if isinstance(source, bytes):
        return b"\x00" in source if stop is None else _mapped_holds_nul(source, stop)
    if not isinstance(source, (str, os.PathLike)) or _is_url(source):
        return None
    try:
        with open(source, "rb") as fh:
            size = os.fstat(fh.fileno()).st_size
            if size == 0:
                return False
            with mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as data:
                if stop is None:
                    return data.find(b"\x00") != -1
                return _mapped_holds_nul(data, stop)
    except (OSError, ValueError):
        return None


class _NulSearch:
    """The search of a CSV source for NUL bytes: beside the read for a large local file (or its bytes), after it otherwise.

    The file is searched on a thread of its own while Polars parses it, so
    the search adds little to the time of the read where a core is free.
    """

    def __init__(self, source: Any) -> None:
        self.source = source
        self.found: bool | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        try:
            if isinstance(source, bytes):
                large = len(source) >= _NUL_BESIDE
            else:
                large = isinstance(source, (str, os.PathLike)) and not _is_url(source)
                large = large and os.path.getsize(source) >= _NUL_BESIDE
        except (OSError, TypeError, ValueError):
            large = False
        if large:
            self._thread = threading.Thread(target=self._run, name="orvan-nul-search", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        self.found = _source_holds_nul(self.source, self._stop)

    def stop(self) -> None:
        """End the search: its answer is not needed."""
        if self._thread is not None:
            self._stop.set()
            self._thread.join()

    def holds_nul(self) -> bool | None:
        """Whether the source holds a NUL byte; None where that cannot be told."""
        if self._thread is None:
            return _source_holds_nul(self.source)
        self._thread.join()
        return self.found


def _refuse_nul_bytes(frame: pl.DataFrame, kwargs: Mapping[str, Any], search: _NulSearch) -> None:
    """Refuse a frame read from a CSV file whose names or text fields hold NUL bytes: no text file holds them.

    A file cut off by a crash, or padded by a file system, can end in a run
    of NUL bytes, which would be read as one more row of text. Only text
    columns can hold them (no number parses with one); the file itself is
    searched first, and its rows only where it holds one.
    """
    bad_names = [n for n in frame.columns if "\x00" in n]
    texts = [n for n, t in frame.schema.items() if t == pl.String]
    if bad_names or not texts:
        search.stop()
    if bad_names:
        raise DamagedFileError(
            f"the file is damaged: its header holds NUL bytes (in {len(bad_names)} column name(s)); "
            "a CSV file holds none"
        )
    if not texts or search.holds_nul() is False:
        return
    nul = frame.select(pl.col(pl.String).str.contains("\x00", literal=True).arg_true().first())
    first = {name: nul[name][0] for name in texts if nul[name][0] is not None}
    if not first:
        return
    column = min(first, key=lambda name: first[name])
    row = first[column] + 1 + int(kwargs.get("skip_rows_after_header") or 0)
    raise DamagedFileError(
        f"the file is damaged: data row {row} holds NUL bytes in column {column!r} (a CSV field holds none: "
        "the file may be cut off or padded after a crash, or not a text file)"
    )


def _refuse_nul_text(frame: Any, path: Any) -> None:
    """Refuse to write a text holding a NUL character to a CSV file: the readers take such a file for a damaged one."""
    if not isinstance(frame, pl.DataFrame):
        return
    texts = [n for n, t in frame.schema.items() if t == pl.String or isinstance(t, (pl.Categorical, pl.Enum))]
    if not texts:
        return
    first = frame.select(pl.col(texts).cast(pl.String).str.contains("\x00", literal=True).arg_true().first())
    hits = {name: first[name][0] for name in texts if first[name][0] is not None}
    if not hits:
        return
    column = min(hits, key=lambda name: hits[name])
    raise IoError.write_failed(
        where="io.write_csv",
        path=_message_cleaner(path)(path) if _is_url(path) else path,
        reason=(
            f"column {column!r} holds a NUL character in row {hits[column] + 1}: a CSV file holds none (a reader "
            "takes one for a file cut off or padded after a crash), so the file is not written"
        ),
        hint="Remove it first, for instance with pl.col(name).str.replace_all('\\x00', '').",
    )


def _read_csv_frame(kwargs: dict[str, Any]) -> pl.DataFrame:
    """Polars' ``read_csv``, with a value that does not parse placed in its data row."""
    try:
        return pl.read_csv(**kwargs)
    except Exception as exc:
        text = str(exc)
        m = _CSV_PARSE_FAULT.search(text)
        row = _fault_row(kwargs.get("source"), kwargs, m.group("column"), m.group("value")) if m else None
        if m is None or row is None:
            raise
        told = f"{text[: m.end()]} in data row {row}{text[m.end() :]}"
        try:
            new = type(exc)(told)
        except Exception:  # noqa: BLE001 - an error type that will not take one text
            new = pl.exceptions.ComputeError(told)
        raise new from exc


class CsvQuoteError(RuntimeError):
    """A CSV field holding a quote character that opens no quoted field, or opens one that never ends, which the reader cannot place."""

    code = "CSV_LONE_QUOTE"


class CsvOpenQuoteError(CsvQuoteError):
    """A header name whose opening quote does not close before its line ends."""

    code = "CSV_UNCLOSED_QUOTE"


def _record_fields(
    data: bytes, at: int, sep: bytes, quote: bytes, eol: bytes
) -> tuple[list[tuple[int, bytes, bool]], int] | None:
    """The fields of the CSV record that starts at ``at``, and where it ends (its line end, or the end of ``data``).

    Each field comes as (its start, its text as Python's csv module reads
    it, whether it holds a lone quote: one inside a field that does not
    start with a quote). None where a quoted field does not end within
    ``data``.
    """
    fields = []
    i = at
    n = len(data)
    while True:
        start = i
        if data.startswith(quote, i):
            j = i + len(quote)
            while True:
                k = data.find(quote, j)
                if k == -1:
                    return None
                if data.startswith(quote, k + len(quote)):
                    j = k + 2 * len(quote)
                    continue
                break
            text = data[i + len(quote) : k].replace(quote * 2, quote)
            i = k + len(quote)
            lone = False
        else:
            text, lone = b"", False
        ends = [e for e in (data.find(sep, i), data.find(eol, i)) if e != -1]
        end = min(ends) if ends else n
        rest = data[i:end]
        if not data.startswith(quote, start):
            lone = quote in rest
        text += rest
        fields.append((start, text, lone))
        if end >= n or data.startswith(eol, end):
            return fields, end
        i = end + len(sep)


def _csv_marks(kwargs: Mapping[str, Any]) -> tuple[bytes, bytes, bytes] | None:
    """The separator, quote and line end of a CSV read, as bytes; None where fields are not quoted."""
    quote = kwargs.get("quote_char", '"')
    if not isinstance(quote, str) or not quote:
        return None
    return str(kwargs.get("separator", ",")).encode(), quote.encode(), str(kwargs.get("eol_char", "\n")).encode()


def _name_of(text: bytes) -> str:
    return text.rstrip(b"\r").decode("utf-8", "replace")


def _plain_header(kwargs: Mapping[str, Any]) -> bool:
    """Whether the file's first line is its header, as read with these options."""
    skipped = any(kwargs.get(k) for k in ("skip_rows", "skip_lines", "comment_prefix"))
    return bool(kwargs.get("has_header", True)) and not skipped


def _lone_header_quotes(data: bytes, kwargs: Mapping[str, Any]) -> tuple[list[tuple[int, bytes, bool]], int] | None:
    """The header's fields and end where a name holds a lone quote (``id,Screen 15" model,w``); None otherwise."""
    marks = _csv_marks(kwargs)
    if marks is None or not _plain_header(kwargs) or marks[1] not in data[:_HEADER_BYTES]:
        return None
    found = _record_fields(data[:_HEADER_BYTES], 0, *marks)
    if found is None or not _odd_quotes(found[0], marks[1]):
        return None
    return found


def _quote_end(data: bytes, at: int, quote: bytes) -> int:
    """Where the quoted field opened at ``at`` closes (its closing quote), -1 where it does not."""
    j = at + len(quote)
    while True:
        k = data.find(quote, j)
        if k == -1 or not data.startswith(quote, k + len(quote)):
            return k
        j = k + 2 * len(quote)


def _unclosed_header_quote(data: bytes, kwargs: Mapping[str, Any]) -> tuple[int, str] | None:
    """The column (from 1) and text of a header name whose opening quote does not close before the line ends; None otherwise.

    A name that goes on over further lines and closes where a field may end
    (before a separator or a line end) is a name holding a line end, and
    read as such.
    """
    marks = _csv_marks(kwargs)
    if marks is None or not _plain_header(kwargs):
        return None
    sep, quote, eol = marks
    line_end = data.find(eol)
    line_end = len(data) if line_end == -1 else line_end
    if quote not in data[:line_end]:
        return None
    i, column = 0, 1
    while i <= line_end:
        if data.startswith(quote, i):
            close = _quote_end(data, i, quote)
            if close == -1 or close >= line_end:
                after = data[close + len(quote) : close + len(quote) + len(sep)] if close != -1 else b"?"
                if close != -1 and (not after or after == sep or after.startswith((eol, b"\r"))):
                    return None  # a name holding a line end
                return column, _name_of(data[i:line_end])
            i = close + len(quote)
        nxt = data.find(sep, i, line_end)
        if nxt == -1:
            return None
        i, column = nxt + len(sep), column + 1
    return None


def _refuse_unclosed_header_quote(data: bytes | None, kwargs: Mapping[str, Any]) -> None:
    """Raise :class:`CsvOpenQuoteError` for a header name whose opening quote does not close before its line ends."""
    found = _unclosed_header_quote(data, kwargs) if data else None
    if found is None:
        return
    column, text = found
    quote = str(kwargs.get("quote_char", '"'))
    raise CsvOpenQuoteError(
        f"the header opens a quote ({quote}) in column {column}, {text!r}, that does not close before the line "
        "ends: the reader would take the rest of the file for that one name and read no rows. Close the quote "
        f"where the name ends in the file (for instance {quote}name{quote}), or read the file with "
        "quote_char=None if it quotes no field."
    )


def _odd_quotes(fields: list[tuple[int, bytes, bool]], quote: bytes) -> bool:
    """Whether the unquoted fields of a record hold an odd number of quotes in all, which leaves the engine inside a quoted field.

    An even number (``a""b``, or ``x"y`` beside ``z"w``) reads as written.
    """
    return sum(text.count(quote) for _, text, lone in fields if lone) % 2 == 1


def _quoted_header(data: bytes, kwargs: dict[str, Any]) -> bytes:
    """``data`` with each header name that holds a lone quote quoted, so that it reads as Python's csv module reads it.

    A quote inside an unquoted name is part of the name (``Screen 15"``), as
    Python's csv module reads it; the CSV engine would take it for the start
    of a quoted field and read no rows at all. Such a name is written quoted,
    its quote doubled, and the rows follow unchanged.
    """
    found = _lone_header_quotes(data, kwargs)
    if found is None:
        return data
    sep, quote, _ = _csv_marks(kwargs)  # type: ignore[misc]
    fields, end = found
    parts = []
    for i, (start, text, lone) in enumerate(fields):
        stop = fields[i + 1][0] - len(sep) if i + 1 < len(fields) else end
        raw = data[start:stop]
        if lone:
            cr = b"\r" if raw.endswith(b"\r") else b""
            raw = quote + text.rstrip(b"\r").replace(quote, quote * 2) + quote + cr
        parts.append(raw)
    return sep.join(parts) + data[end:]


def _lone_quote_at(data: bytes, kwargs: Mapping[str, Any]) -> tuple[int, str] | None:
    """The data row (from 1) and the column of the first field holding a lone quote; None where there is none.

    Only the quote characters of ``data`` are visited: one at the start of a
    field opens a quoted field, which the next single quote closes; any
    other is a lone quote.
    """
    marks = _csv_marks(kwargs)
    if marks is None:
        return None
    sep, quote, eol = marks
    header = _record_fields(data, 0, sep, quote, eol) if kwargs.get("has_header", True) else None
    names = [_name_of(t) for _, t, _ in header[0]] if header else []
    body = header[1] + len(eol) if header else 0
    inside = 0  # line ends within the quoted fields passed so far
    span = (-1, -1)
    k = data.find(quote, body)
    while k != -1:
        if k == 0 or data[k - 1 : k] in (sep[-1:], eol[-1:]):
            close = k + len(quote)
            while True:
                close = data.find(quote, close)
                if close == -1:
                    return None
                if not data.startswith(quote, close + len(quote)):
                    break
                close += 2 * len(quote)
            inside += data.count(eol, k, close)
            span = (k, close)
            k = data.find(quote, close + len(quote))
            continue
        line = data.rfind(eol, body, k)
        if span[0] < line < span[1]:
            line = data.rfind(eol, body, span[0])
        start = line + len(eol) if line != -1 else body
        fields = _record_fields(data, start, sep, quote, eol)
        if fields is None:
            return None
        if not _odd_quotes(fields[0], quote):  # read as written: on to the next record
            k = data.find(quote, fields[1])
            continue
        before = inside - (data.count(eol, span[0], span[1]) if span[0] >= start else 0)
        row = data.count(eol, body, start) - before + 1
        column = next(i for i, (_, text, lone) in enumerate(fields[0]) if lone and text.count(quote) % 2)
        name = names[column] if column < len(names) else f"column {column + 1}"
        return row, name
    return None


def _refuse_lone_quote(exc: Exception, data: Any, kwargs: Mapping[str, Any]) -> None:
    """Raise :class:`CsvQuoteError` naming the row and the column when a lone quote explains the engine's ``exc``."""
    if not isinstance(data, bytes) or "malformed" not in str(exc).lower():
        return
    found = _lone_quote_at(data, kwargs)
    if found is None:
        return
    row, column = found
    quote = kwargs.get("quote_char", '"')
    raise CsvQuoteError(
        f"data row {row} holds a lone quote ({quote}) in column {column!r}: the field does not start with "
        "a quote, so the quote opens no quoted field, and the reader cannot tell where the rows end. If the "
        "file quotes no field, read it with quote_char=None, which reads every quote as written; else quote "
        "that field in the file, its quotes doubled."
    ) from exc


def _read_csv_engine(**kwargs: Any) -> pl.DataFrame:
    """Polars' ``read_csv``, with a value that does not parse placed in its data row, fields holding NUL bytes refused and the header's names unescaped.

    The bytes of a local file have a header name holding a lone quote quoted
    first; a lone quote in a data field is refused naming its row and column.
    """
    source = kwargs.get("source")
    if isinstance(source, bytes):
        _refuse_unclosed_header_quote(source[:_HEADER_BYTES], kwargs)
        kwargs["source"] = _quoted_header(source, kwargs)
    kwargs = _csv_names_in(kwargs)
    search = _NulSearch(kwargs.get("source"))
    try:
        try:
            frame = _read_csv_frame(kwargs)
        except Exception as exc:
            _refuse_lone_quote(exc, kwargs.get("source"), kwargs)
            raise
        _refuse_nul_bytes(frame, kwargs, search)
    finally:
        search.stop()  # the file is not looked at once the read is over
    renames = _csv_header_names(frame.columns, kwargs)
    return frame.rename(renames) if renames else frame


def _scan_csv_engine(**kwargs: Any) -> pl.LazyFrame:
    """Polars' ``scan_csv``, with the header's names of a local file unescaped (a remote one is not read before it is collected).

    A header name holding a lone quote is refused, naming it: the scan would
    read no rows.
    """
    start = _file_start(kwargs.get("source"))
    _refuse_unclosed_header_quote(start, kwargs)
    found = _lone_header_quotes(start, kwargs) if start is not None else None
    if found is not None:
        quote = _csv_marks(kwargs)[1]  # type: ignore[index]
        lone_names = ", ".join(repr(_name_of(t)) for _, t, lone in found[0] if lone and t.count(quote) % 2)
        raise CsvQuoteError(
            f"the header holds a lone quote in the name(s) {lone_names}: the quote opens no quoted field, and a "
            "scan would read no rows. Read the file with orvan.read_csv, which reads such names as written, "
            "or scan it with quote_char=None if it quotes no field."
        )
    kwargs = _csv_names_in(kwargs)
    lazy = pl.scan_csv(**kwargs)
    if _csv_quote(kwargs) is None or _is_url(kwargs.get("source")):
        return lazy
    try:
        names = lazy.collect_schema().names()
    except Exception:  # noqa: BLE001 - a file the scan cannot read fails when it is collected, as it would unrenamed
        return lazy
    renames = _csv_header_names(names, kwargs)
    return lazy.rename(renames) if renames else lazy


def _refuse_secret_address(path: Any, fmt: str) -> None:
    """Refuse to scan a URL that holds a user part, a query, path parameters or a fragment.

    A lazy frame keeps its address in its plan, and Polars shows it whole
    when the plan is printed or fails while it is collected, out of the
    package's hands: a secret there would reach the screen and the logs. The
    package cannot tell a secret value from another one, so every such part
    is refused.
    """
    sources = path if isinstance(path, (list, tuple)) else [path]
    for source in sources:
        if not _is_url(source) or not url_secret_parts(source):
            continue
        shown = redact_url_secrets(source)
        raise IoError(
            title="Address holds secrets",
            detail=(
                f"scan_{fmt} keeps its address in the lazy frame it returns, where Polars shows it whole "
                f"when the frame is printed or fails to collect; {shown} holds a user part, a query, path "
                "parameters or a fragment, which may be secrets, so it is not scanned."
            ),
            code="URL_HOLDS_SECRETS",
            where=f"io.scan_{fmt}",
            param="path",
            hint=(
                "Give the credentials through storage_options (for s3://, gs:// or az:// the provider's keys, "
                "such as aws_access_key_id and aws_secret_access_key) or credential_provider, with an address "
                f"without them; or read the file at once with orvan.read_{fmt}(url), which masks them in "
                "every message."
            ),
            extra={"path": shown},
        )


def read_csv(path: str | Path, **kwargs: Any) -> pl.DataFrame:
    """Read a CSV file into a Polars frame.

    A local file is read under a shared lock on it, so a read waits while
    orvan overwrites the file in place (a file with further hard links, see
    `write_csv`); a read held up more than a second by a lock says so once
    in the log. The file is read whole through the descriptor that holds the
    lock, into memory (as many bytes as the file holds, for the time of the
    read), and the parser reads those bytes: never the path again, which
    another program may have replaced, nor a mapping of the file, which a
    program cutting it would turn into a fatal signal. A file that another
    program changes during the read fails with an `IoError` instead of giving
    part of it. A file whose fields hold NUL bytes (cut off or padded after
    a crash, or not a text file) is refused as damaged, naming the first such
    row. A header name the file quotes has its doubled quotes read once
    (``"c""d"`` is ``c"d``); an unquoted one is kept as written (``a""b``,
    ``Screen 15" model``), as Python's csv module reads it. A lone quote in
    a data field (one that does not start the field) is refused, naming its
    row and column: ``quote_char=None`` reads a file that quotes no field.

    Parameters
    ----------
    path : str or pathlib.Path
        The CSV file (``.csv``).
    **kwargs
        Options of ``polars.read_csv`` (``separator``, ``columns``, ...).

    Returns
    -------
    polars.DataFrame
        The file's columns; variable and value labels are not kept (use
        ``create_from_csv`` to keep them).

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_keywords("read_csv", kwargs, pl.read_csv)
    return _wrap_io_op("read", "csv", path, _read_csv_engine, source=path, **kwargs)


def scan_csv(path: str | Path, **kwargs: Any) -> pl.LazyFrame:
    """Scan a CSV file lazily.

    The lazy frame reads the file when it is collected, out of this
    function's hands: a local file is then read without the lock of
    `read_csv`, so collect it while no write of the file is under way. A
    URL that holds a user part, a query, path parameters or a fragment is
    refused (code ``URL_HOLDS_SECRETS``): the frame would keep the address in
    its plan, and Polars shows it whole when the plan is printed or fails.
    Give credentials through ``storage_options`` (for ``s3://``, ``gs://``
    or ``az://``, the provider's keys) or ``credential_provider``, or read
    the file at once with `read_csv`, which masks them in every message. A
    header name holding a lone quote (``Screen 15" model``), with which the
    scan would read no rows, is refused naming it: `read_csv` reads it.

    Parameters
    ----------
    path : str or pathlib.Path
        The CSV file.
    **kwargs
        Options of ``polars.scan_csv``.

    Returns
    -------
    polars.LazyFrame
        A lazy frame over the file.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_keywords("scan_csv", kwargs, pl.scan_csv)
    _refuse_secret_address(path, "csv")
    return _wrap_io_op("scan", "csv", path, _scan_csv_engine, source=path, **kwargs)


def write_csv(sample: Sample | pl.DataFrame, path: str | Path, **kwargs: Any) -> None:
    """Write a sample's data, or a Polars frame, to a CSV file.

    A CSV file holds text only: an Enum column (ordered categories) is
    written as its text and read back as text, without its order (give
    ``schema_overrides={name: pl.Enum([...])}`` to `read_csv` to have it
    again). A text holding a NUL character is refused, naming its column and
    row, since the readers take such a file for a damaged one.

    A sample's file holds its columns and its row index (a sample read back
    takes its row numbers from it), not the design-key columns that every
    sample rebuilds. The data are written to a temporary file first and
    reach the target only once complete, so a failed write leaves an existing
    target as it was. The target is written as what it is: a new file, or an
    ordinary file with one name, is replaced whole (keeping its permission
    bits); a file with further hard links is overwritten in place, so its
    names stay one file: that copy holds an exclusive lock on the file, so
    concurrent writers take turns, and reserves the new size first, so a
    full disk fails with the old content whole, but a write killed during
    the copy has lost the old data and leaves a file that fails to read (its
    first bytes are marked invalid until the copy ends; the first such write
    warns in the log). orvan's readers take a shared lock on the file, so
    they wait for such a copy to end; another program that reads the file
    during the copy without that lock (a lazy frame collected meanwhile
    included) may find it failing to read, or shorter or longer than either
    version, and one that maps the file into memory may be stopped by the
    system (SIGBUS) when the file shrinks under it; a named pipe, a character device (``/dev/null``) or
    a socket gets the data as a stream; ``/dev/stdout`` and ``/dev/stderr``
    write to the program's own stream where it stands (a redirected log
    keeps its earlier lines). A symbolic link is written through, a
    read-only file is refused, not replaced, and the temporary file of a
    write that was killed is removed by the next write of the same file. A
    full disk, a spent quota and the process's file-size limit are named as
    such (title "Disk full", "Disk quota exceeded" or "File too large").

    Parameters
    ----------
    sample : Sample or polars.DataFrame
        What to write.
    path : str or pathlib.Path
        The file to write.
    **kwargs
        Options of ``polars.DataFrame.write_csv``.

    Returns
    -------
    None

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A folder that does not
        exist or cannot be written, an existing file that is read-only (code
        ``PERMISSION_DENIED``), or a failed write; an existing file is left
        as it was.
    TypeError
        ``sample`` is neither a `Sample` nor a frame: a result converts with
        ``to_polars()``, a lazy frame with ``collect()``.
    """
    _check_keywords("write_csv", kwargs, pl.DataFrame.write_csv)
    frame = _frame_of(sample, "csv")
    _refuse_nul_text(frame, path)
    engine = frame.write_csv
    _wrap_io_op("write", "csv", path, _atomic_local_write, write=engine, file=path, **kwargs)
    return


# the key of a Parquet file's key-value metadata that holds a sample's
# variable and value labels, as JSON: {"columns": {name: {"label": text,
# "categories": [[code, text], ...] or null}}} (codes keep their JSON type)
_PARQUET_LABELS_KEY = "orvan.labels"


def _parquet_labels(frame: pl.DataFrame, labels: Mapping[str, Any]) -> str | None:
    """The labels of the columns of ``frame`` as the text a Parquet file keeps, None without any.

    A column whose value codes JSON cannot hold (a date, say) keeps its
    variable label only, with a warning.
    """
    columns: dict[str, Any] = {}
    lost = []
    for name in frame.columns:
        lab = labels.get(name)
        if not isinstance(lab, Label):
            continue
        cats = lab.categories if isinstance(lab.categories, Mapping) else None
        pairs = None
        if cats is not None:
            pairs = [[_py_scalar(code), text] for code, text in cats.items()]
            if not all(isinstance(c, (str, int, float, bool)) for c, _ in pairs):
                lost.append(name)
                pairs = None
        columns[name] = {"label": lab.label, "categories": pairs}
    if lost:
        warn_user(
            f"The Parquet file keeps the variable labels of {', '.join(map(repr, lost))} but not their value "
            "labels: their codes are not numbers or texts.",
            UserWarning,
        )
    return json.dumps({"columns": columns}, ensure_ascii=False) if columns else None


def _labels_in(meta: Mapping[str, str]) -> dict[str, Label]:
    """The labels a Parquet file's key-value metadata holds (none where it holds none, or none it can read)."""
    raw = meta.get(_PARQUET_LABELS_KEY)
    if not raw:
        return {}
    try:
        columns = json.loads(raw)["columns"]
        return {
            str(name): Label(
                label=str(entry.get("label") or ""),
                categories={code: str(text) for code, text in entry["categories"]} if entry.get("categories") else None,
            )
            for name, entry in columns.items()
        }
    except (ValueError, TypeError, KeyError, AttributeError, RecursionError, MemoryError) as exc:
        log.warning("The labels kept in the Parquet file cannot be read (%s); the data are read without them", exc)
        return {}


def _read_parquet_labelled(source: Any, **kwargs: Any) -> tuple[pl.DataFrame, dict[str, Label], None]:
    """Polars' ``read_parquet`` of ``source``, and the labels its metadata keeps (read from the same bytes)."""
    frame = pl.read_parquet(source, **kwargs)
    if not isinstance(source, (bytes, str, os.PathLike)):
        return frame, {}, None
    opts = {k: kwargs[k] for k in ("storage_options", "credential_provider") if k in kwargs}
    where = source if isinstance(source, bytes) else os.fspath(source)
    return frame, _labels_in(pl.read_parquet_metadata(where, **opts)), None


def read_parquet_with_labels(path: str | Path, **kwargs: Any) -> tuple[pl.DataFrame, dict[str, Label], None]:
    """Read a Parquet file with the variable and value labels that `write_parquet` keeps in it.

    Parameters
    ----------
    path : str or pathlib.Path
        The Parquet file.
    **kwargs
        Options of ``polars.read_parquet``.

    Returns
    -------
    tuple
        ``(frame, labels, None)``: the Polars frame and a dictionary from
        column to `Label` (empty for a file that keeps none).

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_keywords("read_parquet", kwargs, pl.read_parquet)
    return _wrap_io_op("read", "parquet", path, _read_parquet_labelled, source=path, **kwargs)


def read_parquet(path: str | Path, **kwargs: Any) -> pl.DataFrame:
    """Read a Parquet file into a Polars frame.

    A local file is read under a shared lock on it, whole, through the
    locked descriptor, as by `read_csv`: a read waits while orvan overwrites
    the file in place, reads the old file or the new one whole while orvan
    replaces it, and a file changed by another program during the read, or
    one the reader stops on, fails with an `IoError`.

    Parameters
    ----------
    path : str or pathlib.Path
        The Parquet file (``.parquet``).
    **kwargs
        Options of ``polars.read_parquet`` (``columns``, ...).

    Returns
    -------
    polars.DataFrame
        The file's columns; variable and value labels are not kept (use
        ``create_from_parquet`` to keep them).

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_keywords("read_parquet", kwargs, pl.read_parquet)
    return _wrap_io_op("read", "parquet", path, pl.read_parquet, source=path, **kwargs)


def scan_parquet(path: str | Path, **kwargs: Any) -> pl.LazyFrame:
    """Scan a Parquet file lazily.

    The lazy frame reads the file when it is collected, out of this
    function's hands: a local file is then read without the lock of
    `read_parquet`, so collect it while no write of the file is under way. A
    URL that holds a user part, a query, path parameters or a fragment is
    refused (code ``URL_HOLDS_SECRETS``): the frame would keep the address in
    its plan, and Polars shows it whole when the plan is printed or fails.
    Give credentials through ``storage_options`` (for ``s3://``, ``gs://``
    or ``az://``, the provider's keys) or ``credential_provider``, or read
    the file at once with `read_parquet`, which masks them in every message.

    Parameters
    ----------
    path : str or pathlib.Path
        The Parquet file.
    **kwargs
        Options of ``polars.scan_parquet``.

    Returns
    -------
    polars.LazyFrame
        A lazy frame over the file.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_keywords("scan_parquet", kwargs, pl.scan_parquet)
    _refuse_secret_address(path, "parquet")
    return _wrap_io_op("scan", "parquet", path, pl.scan_parquet, source=path, **kwargs)


def write_parquet(sample: Sample | pl.DataFrame, path: str | Path, **kwargs: Any) -> None:
    """Write a sample's data, or a Polars frame, to a Parquet file.

    The columns are those of `write_csv`. A sample's variable and value
    labels are kept in the file's key-value metadata (key ``orvan.labels``,
    beside any ``metadata`` given as a mapping), where `create_from_parquet`
    finds them; value labels whose codes are neither numbers nor texts are
    left out with a warning. A local target is written as by
    `write_csv`: complete before it reaches the target, through a symbolic
    link, in place where the file has further hard links, as a stream to a
    pipe, a device or ``/dev/stdout``, keeping the permission bits of a file
    it replaces, and never over a read-only file.

    Parameters
    ----------
    sample : Sample or polars.DataFrame
        What to write.
    path : str or pathlib.Path
        The file to write.
    **kwargs
        Options of ``polars.DataFrame.write_parquet``.

    Returns
    -------
    None

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A folder that does not
        exist or cannot be written, an existing file that is read-only (code
        ``PERMISSION_DENIED``), or a failed write; an existing file is left
        as it was.
    TypeError
        ``sample`` is neither a `Sample` nor a frame: a result converts with
        ``to_polars()``, a lazy frame with ``collect()``.
    """
    _check_keywords("write_parquet", kwargs, pl.DataFrame.write_parquet)
    frame = _frame_of(sample, "parquet")
    kept = _parquet_labels(frame, _collect_labels(sample) or {}) if isinstance(sample, Sample) else None
    if kept is not None:
        given = kwargs.get("metadata")
        if given is None or isinstance(given, Mapping):
            kwargs["metadata"] = {**(given or {}), _PARQUET_LABELS_KEY: kept}
        else:
            warn_user(
                "write_parquet keeps the sample's labels only beside metadata given as a mapping; "
                "with the metadata given, the file holds no labels.",
                UserWarning,
            )

    def check(tmp: str) -> None:
        _check_parquet_rows(tmp, frame.height)

    _wrap_io_op(
        "write", "parquet", path, _atomic_local_write, write=frame.write_parquet, check=check, file=path, **kwargs
    )
    return


# ---------------------------------------------------------------------------
# SPSS, Stata and SAS
# ---------------------------------------------------------------------------


def _type_name(obj: Any) -> str:
    cls = type(obj)
    module = cls.__module__.split(".")[0]
    return cls.__qualname__ if module == "builtins" else f"{module} {cls.__qualname__}"


def _stats_frame(sample: Sample, *, fixed_length_names: bool = False) -> pl.DataFrame:  # noqa: ARG001 - callers name it; the statistics frame has fixed names
    """The frame a statistics writer hands over: the sample's frame without its design-key columns."""
    frame = sample._data
    keys = _key_columns(sample)
    return frame.drop(keys) if keys else frame


# UTF-8 bytes of a variable label and of a value label that a format holds;
# longer labels are cut (at a character boundary) with a notice
_LABEL_BYTES: dict[str, tuple[int | None, int | None]] = {"spss": (256, 120), "stata": (None, 32000)}
_FORMAT_NAMES = {"spss": "SPSS", "stata": "Stata", "sas": "SAS"}


def _cut(text: str, limit: int) -> str:
    return text.encode("utf-8")[:limit].decode("utf-8", errors="ignore")


def _too_long(text: Any, limit: int | None) -> bool:
    return limit is not None and isinstance(text, str) and len(text.encode("utf-8")) > limit


def _fit_labels(fmt: str, columns: list[str], labels: Mapping[str, Any]) -> tuple[Mapping[str, Any], dict[str, str]]:
    """The labels cut to what the format holds, and what was cut, by column."""
    var_limit, value_limit = _LABEL_BYTES.get(fmt, (None, None))
    fitted: dict[str, Any] | None = None
    cut: dict[str, str] = {}
    for name in columns:
        lab = labels.get(name)
        if not isinstance(lab, Label):
            continue
        what = []
        text = lab.label
        if _too_long(text, var_limit):
            text = _cut(text, var_limit)  # type: ignore[arg-type]
            what.append(f"the variable label (limit {var_limit} bytes)")
        cats = lab.categories
        if isinstance(cats, Mapping):
            long_codes = [code for code, t in cats.items() if _too_long(t, value_limit)]
            if long_codes:
                cats = {code: _cut(t, value_limit) if code in long_codes else t for code, t in cats.items()}  # type: ignore[arg-type]
                codes = ", ".join(map(repr, long_codes[:5])) + (", ..." if len(long_codes) > 5 else "")
                what.append(f"the value labels for codes {codes} (limit {value_limit} bytes)")
        if what:
            if fitted is None:
                fitted = dict(labels)
            fitted[name] = lab.clone(label=text, categories=cats)
            cut[name] = " and ".join(what)
    return (labels if fitted is None else fitted), cut


def _write_stats(
    op_fmt: str,
    engine: Callable[..., Any],
    sample: Sample,
    path: str | Path,
    *,
    big_integers_as_text: bool = False,
    **kwargs: Any,
) -> None:
    if not isinstance(sample, Sample):
        raise TypeError(
            f"write_{op_fmt} expects a Sample (its data and labels are written); got {_type_name(sample)}. "
            f"To write a data frame, use orvan_io.write_{op_fmt}(frame, path, ...): the writers of "
            "orvan_io take frames (or make a sample of it first: orvan.Sample(frame))."
        )
    if big_integers_as_text:
        kwargs["big_integers_as_text"] = True
    df = _stats_frame(sample)
    labels = _collect_labels(sample)
    if labels is None:
        labels = {}
    labels, cut = _fit_labels(op_fmt, df.columns, labels)
    _wrap_io_op("write", op_fmt, path, engine, df=df, labels_by_var=labels, **kwargs)
    fmt = _FORMAT_NAMES.get(op_fmt, op_fmt)
    for name, what in cut.items():
        sample.warn(
            code="LABEL_CUT",
            title="Label cut to the file format's limit",
            detail=f"The {fmt} file holds {what} of {name!r} cut to the limit; the sample keeps them whole.",
            where=f"io.write_{op_fmt}",
            level=Severity.INFO,
            param="labels",
            var=name,
            hint="Shorten the label with sample.wrangling.apply_labels to choose the text the file holds.",
        )
    if cut:
        # the notices above are the record; the writer says so once, where the call is
        shown = ", ".join(repr(name) for name in cut)
        warn_user(
            f"The {fmt} file holds labels of {shown} cut to the format's limits; the sample keeps them whole "
            "(see sample.warnings, code LABEL_CUT).",
            UserWarning,
        )
    return


def read_spss_with_labels(
    path: str | Path, *, columns: ColumnsArg = None, **kwargs: Any
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """Read an SPSS file with its labels.

    Parameters
    ----------
    path : str or pathlib.Path
        The SPSS file.
    columns : str, list of str or None, default None
        Read only these columns.
    **kwargs
        Further reader options.

    Returns
    -------
    tuple
        ``(frame, labels, info)``: the Polars frame, a dictionary from column
        to `Label`, and the file information.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_stats_keywords("read", "spss", kwargs, "read_spss_with_labels")
    return _wrap_io_op("read", "spss", path, _read_spss, columns=columns, **kwargs)


def read_spss(path: str | Path, *, columns: ColumnsArg = None, **kwargs: Any) -> pl.DataFrame:
    """Read an SPSS file into a Polars frame.

    Parameters
    ----------
    path : str or pathlib.Path
        The SPSS file (``.sav``, ``.zsav``).
    columns : str, list of str or None, default None
        Read only these columns; None reads all.
    **kwargs
        Further options of the file reader.

    Returns
    -------
    polars.DataFrame
        The file's columns; variable and value labels are not kept (use
        ``create_from_spss`` to keep them).

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_stats_keywords("read", "spss", kwargs, "read_spss")
    df, _labels, _info = _wrap_io_op("read", "spss", path, _read_spss, columns=columns, **kwargs)
    return df


def write_spss(sample: Sample, path: str | Path, *, big_integers_as_text: bool = False, **kwargs: Any) -> None:
    """Write a sample's data and labels to an SPSS file.

    An Enum column (ordered categories, as ``categorize`` makes them) is
    written as integer codes 1, 2, ... in the order of its categories, with
    the categories as value labels, and `read_spss` brings back the same
    Enum. A text holding a NUL character, which the format would cut there,
    is refused, naming its column and row.

    The file holds the sample's columns and row index (not its design-key
    columns), with variable and value labels. SPSS numbers are doubles:
    integer columns come back as Float64, booleans as 1.0/0.0, value-label
    codes as 1.0, 2.0, ...; a null text is written as "", declared a
    missing value of each text variable that held nulls, so that it comes
    back as null (``null_text_as_missing=False`` declares none: it then
    comes back as "", and an empty text of such a column comes back as null
    otherwise). A double holds
    integers exactly only up to 2**53: a column holding larger values is
    refused, naming it, unless ``big_integers_as_text`` writes it as text.
    Names are limited to 64 bytes and may not be words SPSS reserves (``BY``,
    ``AND``, ...); nested columns (lists, arrays, structs) are refused.
    Variable labels over 256 bytes and value labels over 120 bytes are cut,
    with a notice (code ``LABEL_CUT``) in `Sample.warnings`. The design is
    not stored.

    Parameters
    ----------
    sample : Sample
        The sample whose data and labels are written.
    path : str or pathlib.Path
        The file to write, written as `write_csv` says (an existing file is
        replaced; links, pipes, devices, permissions, read-only files).
    big_integers_as_text : bool, default False
        Write integer columns holding values beyond 2**53, which the
        format's doubles cannot hold exactly, as text. By default such
        columns are refused.
    **kwargs
        Further options of the file writer.

    Returns
    -------
    None

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A folder that does not
        exist or cannot be written, an existing file that is read-only (code
        ``PERMISSION_DENIED``), or a failed write; an existing file is left
        as it was.
    TypeError
        ``sample`` is not a `Sample` (a data frame, say): the writers of
        ``orvan_io`` take frames.
    """
    _check_stats_keywords("write", "spss", kwargs)
    return _write_stats("spss", _write_spss, sample, path, big_integers_as_text=big_integers_as_text, **kwargs)


def read_stata_with_labels(
    path: str | Path, *, columns: ColumnsArg = None, **kwargs: Any
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """Read an Stata file with its labels.

    Parameters
    ----------
    path : str or pathlib.Path
        The Stata file.
    columns : str, list of str or None, default None
        Read only these columns.
    **kwargs
        Further reader options.

    Returns
    -------
    tuple
        ``(frame, labels, info)``: the Polars frame, a dictionary from column
        to `Label`, and the file information.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_stats_keywords("read", "stata", kwargs, "read_stata_with_labels")
    return _wrap_io_op("read", "stata", path, _read_stata, columns=columns, **kwargs)


def read_stata(path: str | Path, *, columns: ColumnsArg = None, **kwargs: Any) -> pl.DataFrame:
    """Read a Stata file into a Polars frame.

    Parameters
    ----------
    path : str or pathlib.Path
        The Stata file (``.dta``).
    columns : str, list of str or None, default None
        Read only these columns; None reads all.
    **kwargs
        Further options of the file reader. The empty text of a text column,
        Stata's missing text, is read as null; ``keep_empty_text=True`` keeps it
        as "".

    Returns
    -------
    polars.DataFrame
        The file's columns; variable and value labels are not kept (use
        ``create_from_stata`` to keep them).

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.

    Examples
    --------
    >>> import os, tempfile
    >>> import polars as pl
    >>> import orvan
    >>> s = orvan.Sample(pl.DataFrame({"sex": [1, 2, 2], "age": [34, 51, 27]}))
    >>> _ = s.wrangling.apply_labels("sex", "Sex of respondent", {1: "Male", 2: "Female"})
    >>> path = os.path.join(tempfile.mkdtemp(), "people.dta")
    >>> orvan.write_stata(s, path)
    >>> orvan.create_from_stata(path).labels["sex"]
    Label(label='Sex of respondent', categories={1: 'Male', 2: 'Female'})
    >>> orvan.read_stata(path, columns=["age"])["age"].to_list()
    [34, 51, 27]
    """
    _check_stats_keywords("read", "stata", kwargs, "read_stata")
    df, _labels, _info = _wrap_io_op("read", "stata", path, _read_stata, columns=columns, **kwargs)
    return df


def write_stata(sample: Sample, path: str | Path, *, big_integers_as_text: bool = False, **kwargs: Any) -> None:
    """Write a sample's data and labels to a Stata file.

    An Enum column (ordered categories, as ``categorize`` makes them) is
    written as integer codes 1, 2, ... in the order of its categories, with
    the categories as value labels, and `read_stata` brings back the same
    Enum. A text holding a NUL character, which the format would cut there,
    is refused, naming its column and row.

    The file holds the sample's columns and row index (not its design-key
    columns), with variable and value labels. Integer columns whose values fit
    a Stata ``long`` stay integers; wider ones become doubles, which hold
    integers exactly only up to 2**53 (9007199254740992): a column holding
    larger values (an 18-digit identifier, say) is refused, naming it, unless
    ``big_integers_as_text`` writes it as text. Booleans come back as 1/0; a
    null text is written as "", Stata's missing text, which `read_stata`
    reads as null. Names are limited to 32 characters and may not be
    words Stata reserves (``if``, ``in``, ``long``, ...); infinite values,
    variable labels over 80 characters and nested columns are refused, naming
    the columns. Value labels over 32000 bytes are cut, with a notice (code
    ``LABEL_CUT``) in `Sample.warnings`. The design is not stored.

    Parameters
    ----------
    sample : Sample
        The sample whose data and labels are written.
    path : str or pathlib.Path
        The file to write, written as `write_csv` says (an existing file is
        replaced; links, pipes, devices, permissions, read-only files).
    big_integers_as_text : bool, default False
        Write integer columns holding values beyond 2**53, which the
        format's doubles cannot hold exactly, as text. By default such
        columns are refused.
    **kwargs
        Further options of the file writer.

    Returns
    -------
    None

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A folder that does not
        exist or cannot be written, an existing file that is read-only (code
        ``PERMISSION_DENIED``), or a failed write; an existing file is left
        as it was.
    TypeError
        ``sample`` is not a `Sample` (a data frame, say): the writers of
        ``orvan_io`` take frames.

    Examples
    --------
    >>> import os, tempfile
    >>> import polars as pl
    >>> import orvan
    >>> s = orvan.Sample(pl.DataFrame({"sex": [1, 2, 2], "age": [34, 51, 27]}))
    >>> _ = s.wrangling.apply_labels("sex", "Sex of respondent", {1: "Male", 2: "Female"})
    >>> path = os.path.join(tempfile.mkdtemp(), "people.dta")
    >>> orvan.write_stata(s, path)
    >>> orvan.create_from_stata(path).labels["sex"]
    Label(label='Sex of respondent', categories={1: 'Male', 2: 'Female'})
    >>> orvan.read_stata(path, columns=["age"])["age"].to_list()
    [34, 51, 27]
    """
    _check_stats_keywords("write", "stata", kwargs)
    return _write_stats("stata", _write_stata, sample, path, big_integers_as_text=big_integers_as_text, **kwargs)


def read_sas_with_labels(
    path: str | Path, *, columns: ColumnsArg = None, **kwargs: Any
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """Read an SAS file with its labels.

    Parameters
    ----------
    path : str or pathlib.Path
        The SAS file.
    columns : str, list of str or None, default None
        Read only these columns.
    **kwargs
        Further reader options.

    Returns
    -------
    tuple
        ``(frame, labels, info)``: the Polars frame, a dictionary from column
        to `Label`, and the file information.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_stats_keywords("read", "sas", kwargs, "read_sas_with_labels")
    return _wrap_io_op("read", "sas", path, _read_sas, columns=columns, **kwargs)


def read_sas(path: str | Path, *, columns: ColumnsArg = None, **kwargs: Any) -> pl.DataFrame:
    """Read a SAS file into a Polars frame.

    Parameters
    ----------
    path : str or pathlib.Path
        The SAS file (``.sas7bdat``, ``.xpt``).
    columns : str, list of str or None, default None
        Read only these columns; None reads all.
    **kwargs
        Further options of the file reader. The empty text of a text column,
        SAS's missing text, is read as null; ``keep_empty_text=True`` keeps it
        as "".

    Returns
    -------
    polars.DataFrame
        The file's columns; variable and value labels are not kept (use
        ``create_from_sas`` to keep them).

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    """
    _check_stats_keywords("read", "sas", kwargs, "read_sas")
    df, _labels, _info = _wrap_io_op("read", "sas", path, _read_sas, columns=columns, **kwargs)
    return df


def write_sas(sample: Sample, path: str | Path, *, big_integers_as_text: bool = False, **kwargs: Any) -> None:
    """Write a sample's data and variable labels to a SAS transport file (``.xpt``).

    The file holds the sample's columns and row index (not its design-key
    columns) with variable labels, but no value labels: the transport format
    has none. Numbers are doubles: integer columns come back as Float64 and
    booleans as 1.0/0.0; a null text is written as "", SAS's missing text,
    which `read_sas` reads as null. A double holds
    integers exactly only up to 2**53: a column holding larger values is
    refused, naming it, unless ``big_integers_as_text`` writes it as text.
    The file stores numbers in IBM floating point: every number of magnitude
    from about 5.4e-79 to 9.05e74 (and 0) is kept exactly, while a column
    holding a number outside that range or an infinite one is refused,
    naming it (it would come back as 0 or as infinity). NaN is written as a
    missing value. Names are limited to 32 characters (8 in a version 5
    file); nested columns are refused. SAS7BDAT files are not written.
    The format cannot hold ordered categories: an Enum column is written as
    its text and comes back as text, without its order. A text holding a NUL
    character is refused, naming its column and row.

    Parameters
    ----------
    sample : Sample
        The sample whose data and labels are written.
    path : str or pathlib.Path
        The file to write, written as `write_csv` says (an existing file is
        replaced; links, pipes, devices, permissions, read-only files).
    big_integers_as_text : bool, default False
        Write integer columns holding values beyond 2**53, which the
        format's doubles cannot hold exactly, as text. By default such
        columns are refused.
    **kwargs
        Further options of the file writer.

    Returns
    -------
    None

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A folder that does not
        exist or cannot be written, an existing file that is read-only (code
        ``PERMISSION_DENIED``), or a failed write; an existing file is left
        as it was.
    TypeError
        ``sample`` is not a `Sample` (a data frame, say): the writers of
        ``orvan_io`` take frames.
    """
    _check_stats_keywords("write", "sas", kwargs)
    return _write_stats("sas", _write_sas, sample, path, big_integers_as_text=big_integers_as_text, **kwargs)


# ---------------------------------------------------------------------------
# Samples from files
# ---------------------------------------------------------------------------


def _create_sample_generic(
    path: str | Path,
    reader_fn: Callable[..., Any],
    name: str | None = None,
    has_labels: bool = False,
    **kwargs: Any,
) -> Sample:
    if "design" in kwargs:
        made_by = reader_fn.__name__.replace("_with_labels", "").replace("read_", "create_from_")
        raise MethodError(
            title="Unexpected argument",
            detail=f"{made_by}() takes no design=: it reads the file into a sample without design.",
            code="INVALID_ARGUMENT",
            where=f"io.{made_by}",
            param="design",
            hint=(
                f"Set the design afterwards: sample = orvan.{made_by}(path); sample.set_design(Design(...)); "
                f"or build orvan.Sample(orvan.{reader_fn.__name__.replace('_with_labels', '')}(path), Design(...))."
            ),
        )
    if has_labels:
        df, labels, _info = reader_fn(path, **kwargs)
    else:
        df = reader_fn(path, **kwargs)
        labels = {}
    sample = Sample(data=df)
    # A file read with a column selection still describes all its columns;
    # the sample takes the labels of the columns it holds, so that a column
    # later given the name of one left out does not inherit its labels.
    labels = {name: lab for name, lab in labels.items() if name in df.columns}
    if labels:
        _attach_labels(sample, labels)
    if name:
        sample.name = name  # type: ignore[attr-defined]
    return sample


def create_from_csv(path: str | Path, name: str | None = None, **kwargs: Any) -> Sample:
    """Create a sample without design from a CSV file.

    The file holds no labels. Give the design afterwards with `Sample.set_design`, or build
    ``Sample(frame, Design(...))`` from `read_csv`.

    Parameters
    ----------
    path : str or pathlib.Path
        The CSV file.
    name : str or None, default None
        A name stored on the sample as ``sample.name``.
    **kwargs
        Options of `read_csv` (for instance ``columns=``).

    Returns
    -------
    Sample
        A sample over the file's data, without design.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    MethodError
        A ``design=`` given: the sample is made without design (set it
        afterwards with `Sample.set_design`).
    """
    _check_keywords("create_from_csv", {k: v for k, v in kwargs.items() if k != "design"}, pl.read_csv)
    return _create_sample_generic(path, read_csv, name=name, has_labels=False, **kwargs)


def create_from_parquet(path: str | Path, name: str | None = None, **kwargs: Any) -> Sample:
    """Create a sample without design from a Parquet file.

    The sample carries the variable and value labels that `write_parquet`
    keeps in the file (`Sample.labels`) for the columns it holds. Give the design afterwards with `Sample.set_design`, or build
    ``Sample(frame, Design(...))`` from `read_parquet`.

    Parameters
    ----------
    path : str or pathlib.Path
        The Parquet file.
    name : str or None, default None
        A name stored on the sample as ``sample.name``.
    **kwargs
        Options of `read_parquet` (for instance ``columns=``).

    Returns
    -------
    Sample
        A sample over the file's data, without design.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    MethodError
        A ``design=`` given: the sample is made without design (set it
        afterwards with `Sample.set_design`).
    """
    _check_keywords("create_from_parquet", {k: v for k, v in kwargs.items() if k != "design"}, pl.read_parquet)
    return _create_sample_generic(path, read_parquet_with_labels, name=name, has_labels=True, **kwargs)


def create_from_spss(path: str | Path, name: str | None = None, **kwargs: Any) -> Sample:
    """Create a sample without design from a SPSS file.

    The sample carries the file's variable and value labels
    (`Sample.labels`) for the columns it holds. Give the design afterwards with `Sample.set_design`, or build
    ``Sample(frame, Design(...))`` from `read_spss`.

    Parameters
    ----------
    path : str or pathlib.Path
        The SPSS file.
    name : str or None, default None
        A name stored on the sample as ``sample.name``.
    **kwargs
        Options of `read_spss` (for instance ``columns=``).

    Returns
    -------
    Sample
        A sample over the file's data, without design.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    MethodError
        A ``design=`` given: the sample is made without design (set it
        afterwards with `Sample.set_design`).
    """
    _check_stats_keywords("read", "spss", {k: v for k, v in kwargs.items() if k != "design"}, "create_from_spss")
    return _create_sample_generic(path, read_spss_with_labels, name=name, has_labels=True, **kwargs)


def create_from_stata(path: str | Path, name: str | None = None, **kwargs: Any) -> Sample:
    """Create a sample without design from a Stata file.

    The sample carries the file's variable and value labels
    (`Sample.labels`) for the columns it holds. Give the design afterwards with `Sample.set_design`, or build
    ``Sample(frame, Design(...))`` from `read_stata`.

    Parameters
    ----------
    path : str or pathlib.Path
        The Stata file.
    name : str or None, default None
        A name stored on the sample as ``sample.name``.
    **kwargs
        Options of `read_stata` (for instance ``columns=``).

    Returns
    -------
    Sample
        A sample over the file's data, without design.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    MethodError
        A ``design=`` given: the sample is made without design (set it
        afterwards with `Sample.set_design`).

    Examples
    --------
    >>> import os, tempfile
    >>> import polars as pl
    >>> import orvan
    >>> s = orvan.Sample(pl.DataFrame({"sex": [1, 2, 2], "age": [34, 51, 27]}))
    >>> _ = s.wrangling.apply_labels("sex", "Sex of respondent", {1: "Male", 2: "Female"})
    >>> path = os.path.join(tempfile.mkdtemp(), "people.dta")
    >>> orvan.write_stata(s, path)
    >>> orvan.create_from_stata(path).labels["sex"]
    Label(label='Sex of respondent', categories={1: 'Male', 2: 'Female'})
    >>> orvan.read_stata(path, columns=["age"])["age"].to_list()
    [34, 51, 27]
    """
    _check_stats_keywords("read", "stata", {k: v for k, v in kwargs.items() if k != "design"}, "create_from_stata")
    return _create_sample_generic(path, read_stata_with_labels, name=name, has_labels=True, **kwargs)


def create_from_sas(path: str | Path, name: str | None = None, **kwargs: Any) -> Sample:
    """Create a sample without design from a SAS file.

    The sample carries the file's variable and value labels
    (`Sample.labels`) for the columns it holds. Give the design afterwards with `Sample.set_design`, or build
    ``Sample(frame, Design(...))`` from `read_sas`.

    Parameters
    ----------
    path : str or pathlib.Path
        The SAS file.
    name : str or None, default None
        A name stored on the sample as ``sample.name``.
    **kwargs
        Options of `read_sas` (for instance ``columns=``).

    Returns
    -------
    Sample
        A sample over the file's data, without design.

    Raises
    ------
    IoError
        (``orvan.errors.IoError``, an `OrvanError`) A missing or unreadable
        file, a wrong extension, or a file the reader cannot parse.
    MethodError
        A ``design=`` given: the sample is made without design (set it
        afterwards with `Sample.set_design`).
    """
    _check_stats_keywords("read", "sas", {k: v for k, v in kwargs.items() if k != "design"}, "create_from_sas")
    return _create_sample_generic(path, read_sas_with_labels, name=name, has_labels=True, **kwargs)


create_from_sav = create_from_spss
read_sav = read_spss
write_sav = write_spss
create_from_dta = create_from_stata
read_dta = read_stata
write_dta = write_stata
