"""CSV files: reading, scanning and writing, with the checks of the CSV dialect (quotes in names and fields, NUL bytes, values that do not parse)."""

from __future__ import annotations

import mmap
import os
import re
import threading
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import polars as pl

from orvan.core.sample import Sample
from orvan.errors.io_errors import IoError
from orvan.io.frame import (
    CsvOpenQuoteError,
    CsvQuoteError,
    _atomic_local_write,
    _check_keywords,
    _frame_of,
    _is_url,
    _message_cleaner,
    _refuse_secret_address,
    _wrap_io_op,
)
from orvan.utils._columns import name_col
from orvan_io import DamagedFileError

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
