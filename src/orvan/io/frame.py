"""The frame of every file operation: its name, log lines, checks of the path, timing, and the mapping of its failures to the system's errors.

Every reader, scanner and writer of :mod:`orvan.io` hands its engine call to
:func:`_wrap_io_op`. The module also moves labels between samples and the
statistics-file functions, and refuses keywords an operation does not take.
Its log lines go to the logger "orvan.io.base", as they always have.
"""

from __future__ import annotations

import contextlib
import errno
import inspect
import logging
import os
import re
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NoReturn

import polars as pl

from orvan.core.sample import Sample
from orvan.errors.io_errors import IoError, map_os_error
from orvan.questionnaire.labels import Label
from orvan.utils.arguments import check_reader_keywords
from orvan.utils.redact import (
    MASK,
    redact_exception,
    redact_url_secrets,
    shorten_message,
    url_redactor,
    url_secret_parts,
)
from orvan_io import DamagedFileError
from orvan_io.files import atomic_write, reading, room_errno

log = logging.getLogger("orvan.io.base")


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


_WRITER_NAMES: dict[str, tuple[str, str]] = {
    "na": ("null_value", "null_value is the text written for a missing value"),
    "na_rep": ("null_value", "null_value is the text written for a missing value"),
    "sep": ("separator", "separator takes the character between fields"),
    "col_names": ("include_header", "include_header=False writes no header line"),
    "header": ("include_header", "include_header=False writes no header line"),
    "row.names": ("", "the file holds the frame's columns; a sample's row index is one of them"),
    "index": ("", "the file holds the frame's columns; a sample's row index is one of them"),
}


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


class CsvQuoteError(RuntimeError):
    """A CSV field holding a quote character that opens no quoted field, or opens one that never ends, which the reader cannot place."""

    code = "CSV_LONE_QUOTE"


class CsvOpenQuoteError(CsvQuoteError):
    """A header name whose opening quote does not close before its line ends."""

    code = "CSV_UNCLOSED_QUOTE"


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


def _type_name(obj: Any) -> str:
    cls = type(obj)
    module = cls.__module__.split(".")[0]
    return cls.__qualname__ if module == "builtins" else f"{module} {cls.__qualname__}"
