"""Reading and writing SAS, SPSS and Stata files.

A small layer over ``pyreadstat`` that speaks in Polars frames and plain
label metadata:

- the readers return ``(data, metadata, file_info)``: ``data`` a Polars
  ``DataFrame``; ``metadata`` ``{"variables": {name: {"label": text or None,
  "values": {code: text}, "missing": [...]}}}`` in file order; ``file_info`` a
  mapping of file facts (format, encoding, file label, row and column counts,
  time stamps, notes);
- the writers take a table (a Polars frame, or anything Polars can turn into
  one), the path and the label metadata of their format, and write the file
  through a temporary file that reaches the target only when complete, so a
  failed write leaves no partial file behind and an existing file untouched.
  The target is written as what it is: a new file or a file with one link
  is replaced (keeping its permission bits), a file with further hard links
  is overwritten in place (under an exclusive lock, with the new size
  reserved first, so a full disk fails with the old content whole; a write
  killed during that copy has lost the old data, which no write that keeps
  the links can avoid, and leaves a file whose first bytes are marked
  invalid, so that it fails to read, never new rows followed by old ones; the
  first such write says so in the log; this package's readers take a shared
  lock on the file and wait for the copy, while another program reading it
  meanwhile without that lock may find it failing to read or of the wrong
  length, or be stopped by the system (SIGBUS) where it maps the file and the
  file shrinks under it), a named pipe, character device or
  socket gets the bytes as a stream, and ``/dev/stdout`` writes to the program's own
  output; a symbolic link is written through and a read-only file is
  refused.

A file whose content does not match its header (a cut or damaged file) is
refused with :class:`DamagedFileError` (a ``ValueError``). A write that runs
out of room says so: a full disk, a spent quota or the process's file-size
limit, also where the underlying writer loses the system's error. What the formats
cannot hold is refused with :class:`UnsupportedFormatError` (a ``ValueError``): SAS7BDAT files can be read but not written (write a SAS
transport file, ``.xpt``, instead), and the writers produce UTF-8 only.
"""

from __future__ import annotations

import logging
import re
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from orvan_io.files import LockedFile, atomic_write, reading

__all__ = [
    "DamagedFileError",
    "UnsupportedFormatError",
    "read_sas",
    "read_spss",
    "read_stata",
    "write_sas",
    "write_spss",
    "write_stata",
]

log = logging.getLogger(__name__)

_UTF8_NAMES = frozenset({"utf-8", "utf8", "utf_8"})


class UnsupportedFormatError(ValueError):
    """A file format, variant or option that this package cannot handle."""


class DamagedFileError(ValueError):
    """A file whose content does not match what its header says (cut, or damaged)."""


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def _pyreadstat() -> Any:
    try:
        import pyreadstat
    except ImportError as exc:  # pragma: no cover - a declared dependency
        raise ImportError(
            "orvan_io needs the 'pyreadstat' package to read and write SAS, SPSS "
            "and Stata files (install it with: pip install pyreadstat)."
        ) from exc
    return pyreadstat


def _suffix(path: str) -> str:
    return Path(path).suffix.lower()


def _as_polars(table: Any) -> Any:
    import polars as pl

    if isinstance(table, pl.DataFrame):
        return table
    try:
        import pyarrow as pa

        if isinstance(table, pa.Table):
            return pl.from_arrow(table)
    except ImportError:
        pass
    try:
        return pl.from_dataframe(table)
    except Exception:  # noqa: BLE001 - the interchange protocol may be missing or fail; Polars' constructor is tried
        return pl.DataFrame(table, infer_schema_length=None)


def _check_encoding(encoding: str | None) -> None:
    if encoding is None:
        return
    if str(encoding).strip().lower() not in _UTF8_NAMES:
        raise UnsupportedFormatError(
            f"Writing with encoding {encoding!r} is not supported; files are written in UTF-8."
        )


def _check_written(read: Callable[..., Any], path: str, df: Any) -> None:
    """Read the written file back and check that it holds every row and column of ``df``.

    A writer can lose a write error (a full disk, a file-size limit) and leave
    a short file behind; the file's own header may then still claim every row,
    so the rows are counted on read-back (one column is enough).
    """
    try:
        _, meta = read(path, metadataonly=True, output_format="polars")
        names = list(getattr(meta, "column_names", None) or [])
        data, _ = read(path, usecols=names[:1] or None, output_format="polars")
    except Exception as exc:
        raise OSError(f"the written file cannot be read back: {exc}") from exc
    if len(names) != df.width:
        raise OSError(f"the written file holds {len(names)} of {df.width} columns")
    if data.height != df.height:
        raise OSError(f"the written file holds {data.height} of {df.height} rows")


def _check_no_nul(fmt: str, df: Any) -> None:
    """Refuse a text holding a NUL character, which the format would cut there, naming its column and row (from 1)."""
    import polars as pl

    for name, dtype in df.schema.items():
        if not (dtype == pl.String or isinstance(dtype, (pl.Categorical, pl.Enum))):
            continue
        hit = df.get_column(name).cast(pl.String).str.contains("\x00", literal=True).arg_true()
        if hit.len():
            raise UnsupportedFormatError(
                f"{fmt} files cut a text at a NUL character: column {name!r} holds one in row {hit[0] + 1}; "
                "remove it first (for instance with .str.replace_all('\\x00', ''))."
            )


def _check_flat(fmt: str, df: Any) -> None:
    """Refuse nested columns (lists, arrays, structs), which the format cannot hold."""
    import polars as pl

    nested = [name for name, dtype in df.schema.items() if isinstance(dtype, (pl.List, pl.Array, pl.Struct))]
    if nested:
        raise UnsupportedFormatError(
            f"{fmt} files do not support nested data (lists, arrays, structs); columns: {', '.join(map(repr, nested))}."
        )


# the largest integer span a double holds without gaps: every integer in
# [-2**53, 2**53] is exact, some beyond it are not
_EXACT_DOUBLE_INT = 2**53


def _exact_integers(fmt: str, df: Any, as_text: bool) -> Any:
    """``df`` with integers that a double cannot hold exactly refused or, with ``as_text``, made text.

    The formats store numbers as doubles: a 64-bit integer beyond 2**53 (an
    18-digit identifier, say) would be read back as a neighbouring number.
    Such columns are refused, naming them, unless ``as_text`` asks to write
    them as text; columns whose values are all exact are left alone.
    """
    import polars as pl

    wide = {pl.Int64, pl.UInt64}
    if hasattr(pl, "Int128"):
        wide.add(pl.Int128)
    inexact: dict[str, Any] = {}
    for name, dtype in df.schema.items():
        if dtype not in wide:
            continue
        col = df.get_column(name).rename("v")  # a name Polars could read as a pattern stays out of its expressions
        lo, hi = col.min(), col.max()
        if lo is None or (lo >= -_EXACT_DOUBLE_INT and hi <= _EXACT_DOUBLE_INT):
            continue
        back = col.cast(pl.Float64).cast(dtype, strict=False)
        bad = col.filter(col.is_not_null() & (back.is_null() | (back != col)).fill_null(True))
        if bad.len():
            inexact[name] = bad[0]
    if not inexact:
        return df
    if as_text:
        return df.with_columns(df.get_column(name).cast(pl.String) for name in inexact)
    raise UnsupportedFormatError(
        f"{fmt} files store numbers as doubles, which hold integers exactly only up to 2**53 "
        f"({_EXACT_DOUBLE_INT}); these columns hold larger ones that would be read back as other "
        f"numbers: {', '.join(f'{name!r} (e.g. {value})' for name, value in inexact.items())}. "
        "Write them as text with big_integers_as_text=True, or convert them first."
    )


def _metadata_from(meta: Any) -> dict[str, Any]:
    labels = dict(getattr(meta, "column_names_to_labels", None) or {})
    values = dict(getattr(meta, "variable_value_labels", None) or {})
    ranges = dict(getattr(meta, "missing_ranges", None) or {})
    user_values = dict(getattr(meta, "missing_user_values", None) or {})
    variables: dict[str, Any] = {}
    for name in getattr(meta, "column_names", None) or []:
        missing = list(ranges.get(name) or []) + list(user_values.get(name) or [])
        variables[name] = {
            "label": labels.get(name),
            "values": dict(values.get(name) or {}),
            "missing": missing,
        }
    return {"variables": variables}


def _file_info_from(meta: Any) -> dict[str, Any]:
    keys = (
        "file_format",
        "file_encoding",
        "file_label",
        "table_name",
        "number_rows",
        "number_columns",
        "creation_time",
        "modification_time",
        "notes",
    )
    return {k: getattr(meta, k, None) for k in keys}


# what the reader says when a file ends before what its header declares
_ENDS_EARLY = "Unable to read from file"


def _read(fn: Callable[..., Any], path: str, source: str, **kwargs: Any) -> tuple[Any, dict, dict]:
    """``fn`` run on ``source`` (the file ``path`` as held for the read), its failures told with ``path``."""
    prs = _pyreadstat()
    try:
        data, meta = fn(source, output_format="polars", **kwargs)
    except (IndexError, KeyError, OverflowError, MemoryError) as exc:
        # the reader trusts the header (a row count, a record length) and
        # fails inside its own bookkeeping when the content does not match it
        raise DamagedFileError(
            f"{path} cannot be read: the file is damaged or cut, its content does not match what its "
            f"header says ({type(exc).__name__}: {exc})"
        ) from exc
    except prs.ReadstatError as exc:
        said = str(exc).strip()
        if said == _ENDS_EARLY:
            raise DamagedFileError(
                f"{path} cannot be read: the file ends before what its header declares (it is cut or "
                f"damaged; the reader said: {said})"
            ) from exc
        if not said:
            raise DamagedFileError(
                f"{path} cannot be read, and the reader gave no reason: the file may be damaged or of another format"
            ) from exc
        raise
    metadata = _metadata_from(meta)
    return _enums_back(data, metadata, _enum_columns(meta)), metadata, _file_info_from(meta)


# An Enum column is written to SPSS and Stata files as integer codes 1, 2,
# ... in the order of its categories, with those categories as its value
# labels; the file marks it so that the readers bring the Enum back: an SPSS
# file by a document line of _SPSS_ENUM_NOTE and the column's name, a Stata
# file by the column's display format.
_SPSS_ENUM_NOTE = "orvan enum: "
_STATA_ENUM_FORMAT = "%-9.0g"


def _enum_codes(df: Any) -> tuple[Any, dict[str, dict[int, str]]]:
    """``df`` with each Enum column as its codes (1 for the first category), and the value labels of those columns."""
    import polars as pl

    labels: dict[str, dict[int, str]] = {}
    codes = []
    for name, dtype in df.schema.items():
        if isinstance(dtype, pl.Enum):
            labels[name] = {i + 1: str(c) for i, c in enumerate(dtype.categories.to_list())}
            codes.append((pl.nth(df.columns.index(name)).to_physical().cast(pl.Int32) + 1).alias(name))
    return (df.with_columns(codes) if codes else df), labels


def _enum_columns(meta: Any) -> list[str]:
    """The columns a file written here marks as Enum columns."""
    notes = getattr(meta, "notes", None) or []
    marked = [n[len(_SPSS_ENUM_NOTE) :] for n in notes if isinstance(n, str) and n.startswith(_SPSS_ENUM_NOTE)]
    formats = getattr(meta, "original_variable_types", None) or {}
    if getattr(meta, "file_format", None) == "dta":
        marked += [name for name, fmt in formats.items() if fmt == _STATA_ENUM_FORMAT]
    return marked


def _enums_back(data: Any, metadata: dict[str, Any], marked: list[str]) -> Any:
    """``data`` with each marked column whose values are all codes of its labels 1, 2, ... made an Enum again.

    The labels then live in the Enum, and leave the column's value labels.
    """
    import polars as pl

    fixed = []
    for name in marked:
        entry = metadata["variables"].get(name)
        if name not in data.columns or not entry or not entry.get("values"):
            continue
        values = entry["values"]
        order = sorted(values)
        if [float(c) for c in order] != [float(i) for i in range(1, len(order) + 1)]:
            continue
        column = data.get_column(name)
        if not column.dtype.is_numeric():
            continue
        kept = column.drop_nulls().cast(pl.Float64)
        if kept.len() and not kept.is_in(pl.Series([float(c) for c in order])).all():
            continue
        texts = [str(values[c]) for c in order]
        if len(set(texts)) != len(texts):
            continue
        codes = list(range(1, len(texts) + 1))
        fixed.append(column.cast(pl.Int64).replace_strict(codes, texts, return_dtype=pl.Enum(texts)).alias(name))
        entry["values"] = {}
    return data.with_columns(fixed) if fixed else data


# A SAS transport file is a series of 80-byte records. Its header records
# ("HEADER RECORD*******NAMSTV8 HEADER RECORD!!!!!!!" and 30 digits) give the
# length of a variable's description (member header, columns 75-78), the
# number of variables (descriptions header, columns 55-58) and, in a version
# 8 file, the number of rows (rows header, columns 49-63).
_XPT_RECORD = 80
_XPT_HEADER = b"HEADER RECORD*******"


def _xpt_record(mm: Any, kinds: tuple[bytes, ...]) -> int | None:
    """The offset of the first header record of one of ``kinds`` (at a record boundary), None when there is none."""
    for kind in kinds:
        at = mm.find(_XPT_HEADER + kind)
        while at != -1 and at % _XPT_RECORD:
            at = mm.find(_XPT_HEADER + kind, at + 1)
        if at != -1:
            return at
    return None


def _digits(raw: bytes) -> int | None:
    text = raw.decode("ascii", "replace").strip()
    return int(text) if text.isdigit() else None


def _xpt_damage(path: str, rows: int | None) -> str | None:
    """What shows that the transport file ``path`` is cut or damaged, None when nothing does.

    ``rows`` is the number of rows a read gave (None when the read failed):
    fewer than a version 8 header declares means a cut file. The file is
    read, not mapped: another program cutting it meanwhile cannot stop the
    process.
    """
    with open(path, "rb") as fh:
        mm = fh.read()
    size = len(mm)
    if size % _XPT_RECORD:
        return (
            f"it is cut: a transport file is made of {_XPT_RECORD}-byte records, and this one ends "
            f"{size % _XPT_RECORD} bytes into its last record"
        )
    if size == 0:
        return "it is empty"
    names = _xpt_record(mm, (b"NAMSTV8 ", b"NAMESTR "))
    member = _xpt_record(mm, (b"MEMBV8  ", b"MEMBER  "))
    if names is not None:
        count = _digits(mm[names + 54 : names + 58])
        length = _digits(mm[member + 74 : member + 78]) if member is not None else None
        room = size - names - _XPT_RECORD
        if count is not None and count * (length or 140) > room:
            return (
                f"its header is damaged: it declares {count} variables, whose descriptions take "
                f"{count * (length or 140)} bytes, more than the {room} bytes that follow it"
            )
    obs = _xpt_record(mm, (b"OBSV8   ", b"OBS     "))
    declared = _digits(mm[obs + 48 : obs + 63]) if obs is not None else None
    tail = _xpt_row_tail(mm, names, member, obs, size)
    if rows is not None and declared and rows < declared:
        return f"it is cut: it holds {rows} of the {declared} rows its header declares"
    if tail:
        return f"it is cut: its last {tail} bytes are part of a row, not the blanks that end a whole file"
    return None


def _xpt_row_tail(mm: Any, names: int | None, member: int | None, obs: int | None, size: int) -> int:
    """The bytes after the last whole row of a one-member file that are not blanks (0 when all are, or when that cannot be told).

    A writer fills the last record after the last row with blanks; a file
    cut at a record boundary ends inside a row instead.
    """
    if names is None or obs is None:
        return 0
    if mm.find(_XPT_HEADER + b"MEMB", obs) != -1:
        return 0  # a second member: its data do not end the first one's
    count = _digits(mm[names + 54 : names + 58]) or 0
    length = (_digits(mm[member + 74 : member + 78]) if member is not None else None) or 140
    row = sum(
        int.from_bytes(mm[at + 4 : at + 6], "big")
        for at in range(names + _XPT_RECORD, names + _XPT_RECORD + count * length, length)
    )
    if row <= 0:
        return 0
    rest = (size - obs - _XPT_RECORD) % row
    return rest if rest and mm[size - rest : size].strip(b" ") else 0


def _read_xpt(prs: Any, path: str, source: str, **kwargs: Any) -> tuple[Any, dict, dict]:
    """A transport file read, with a cut file or a damaged header refused as such.

    The format's records have a fixed length and carry no row count before
    version 8, so the reader takes a file cut at a record boundary for a
    shorter one: the length, the descriptions the header declares and the
    row count of a version 8 header are checked.
    """
    try:
        out = _read(prs.read_xport, path, source, **kwargs)
    except Exception as exc:
        damage = _xpt_damage(source, None)
        if damage is None:
            raise
        raise DamagedFileError(f"{path} cannot be read: {damage}") from exc
    partial = any(kwargs.get(k) for k in ("row_limit", "row_offset"))
    damage = _xpt_damage(source, None if partial else out[0].height)
    if damage is not None:
        raise DamagedFileError(f"{path} cannot be read: {damage}")
    return out


def _variables(metadata: Mapping[str, Any] | None) -> Mapping[str, Any]:
    if not metadata:
        return {}
    return metadata.get("variables") or {}


def _sas_format(path: str, fmt: str | None) -> str:
    if fmt is None:
        ext = _suffix(path)
        if ext == ".sas7bdat":
            fmt = "sas7bdat"
        else:
            fmt = "xpt"
    key = str(fmt).strip().lower()
    if key in ("xpt", "xport"):
        return "xpt"
    if key == "sas7bdat":
        raise UnsupportedFormatError(
            "Writing SAS7BDAT files is not supported: no available library writes "
            "that format. Write a SAS transport file instead (a path ending in "
            "'.xpt', or format='xpt')."
        )
    raise UnsupportedFormatError(f"Unknown SAS file format {fmt!r}; use 'xpt' (SAS transport file).")


_STATA_CODE_LIMIT = 2**31 - 1
_STATA_NAME_LIMIT = 32
# the values a Stata ``long`` holds (the largest ones code missing values)
_STATA_LONG_MIN, _STATA_LONG_MAX = -2_147_483_647, 2_147_483_620


def _stata_integers(df: Any) -> Any:
    """Integer columns whose values fit a Stata ``long`` as Int32, so they stay integers.

    Wider integer columns would otherwise be written as doubles; an Int32
    column holding values a ``long`` cannot (the largest ones code missing
    values) is written as doubles too, as an Int64 column of the same values.
    """
    import polars as pl

    wide = (pl.Int64, pl.UInt32, pl.UInt64)
    casts = []
    for name, dtype in df.schema.items():
        if dtype not in wide and dtype != pl.Int32:
            continue
        col = df.get_column(name)
        lo, hi = col.min(), col.max()
        fits = lo is None or (lo >= _STATA_LONG_MIN and hi <= _STATA_LONG_MAX)
        if dtype == pl.Int32:
            if not fits:
                casts.append(col.cast(pl.Int64))
        elif fits:
            casts.append(col.cast(pl.Int32))
    return df.with_columns(casts) if casts else df


_SPSS_NAME_BYTES = 64
_SAS_NAME_LIMITS = {5: 8, 8: 32}  # transport file version -> name length
# words a variable may not be called: SPSS compares them in any letter case
_SPSS_RESERVED = frozenset({"all", "and", "by", "eq", "ge", "gt", "le", "lt", "ne", "not", "or", "to", "with"})
_STATA_RESERVED = frozenset(
    {
        "_all", "_b", "byte", "_coef", "_cons", "double", "float", "if", "in", "int", "long",
        "_n", "_N", "_pi", "_pred", "_rc", "_skip", "strL", "using", "with",
    }
)  # fmt: skip
_STATA_STR_TYPE = re.compile(r"str[0-9]+")
_STATA_LABEL_LIMIT = 80  # characters of a variable label
# the largest magnitude a Stata double holds (larger ones code missing values)
_STATA_DOUBLE_MAX = 8.988465674311579e307


def _check_names(fmt: str, df: Any, *, limit: int, unit: str, reserved: Callable[[str], bool]) -> None:
    """Refuse empty column names, names longer than ``limit`` (characters, or UTF-8 bytes) and reserved ones."""

    def size(name: str) -> int:
        return len(name.encode("utf-8")) if unit == "bytes" else len(name)

    names = [str(n) for n in df.columns]
    blank = [n for n in names if not n.strip()]
    if blank:
        raise UnsupportedFormatError(
            f"{fmt} variables need a name; {len(blank)} column(s) have an empty or blank one "
            f"({', '.join(map(repr, blank))}). Rename these columns first."
        )
    too_long = [n for n in names if size(n) > limit]
    if too_long:
        shown = ", ".join(f"{n!r} ({size(n)} {unit})" for n in too_long)
        raise UnsupportedFormatError(
            f"{fmt} variable names are limited to {limit} {unit}; too long: {shown}. Rename these columns first."
        )
    taken = [n for n in names if reserved(n)]
    if taken:
        raise UnsupportedFormatError(
            f"{fmt} reserves these words, which cannot name a variable: {', '.join(map(repr, taken))}. "
            "Rename these columns first."
        )


def _check_stata_values(df: Any) -> None:
    """Refuse infinite values and numbers beyond a Stata double, naming the columns.

    Stata has no infinity, and its doubles end near 8.988e307 (the larger
    ones code missing values).
    """
    import polars as pl

    bad: dict[str, Any] = {}
    for name, dtype in df.schema.items():
        if dtype not in (pl.Float32, pl.Float64):
            continue
        col = df.get_column(name).rename("v").cast(pl.Float64)
        big = col.filter(col.abs() > _STATA_DOUBLE_MAX)
        if big.len():
            bad[name] = big[0]
    if bad:
        raise UnsupportedFormatError(
            "Stata files cannot hold infinite values or numbers beyond "
            f"\u00b1{_STATA_DOUBLE_MAX:.4g}; found in: {', '.join(f'{n!r} ({v})' for n, v in bad.items())}. "
            "Replace them (with null for a missing value) first."
        )


# the magnitudes a SAS transport file holds as written here (IBM hexadecimal
# floating point): from 16**-65 up to, not including, 2**249; smaller ones
# would be written as 0 and larger ones as the format's largest number, which
# reads back as infinity. Within this range every double is written exactly.
_SAS_MIN = 16.0**-65  # 5.3976e-79
_SAS_LIMIT = 2.0**249  # 9.0463e74


def _sas_values(df: Any) -> Any:
    """``df`` with NaN as missing; infinite values and numbers the format cannot hold refused, naming the columns.

    SAS has no NaN and no infinity: NaN is written as a missing value (as the
    SPSS and Stata writers do), infinity is refused. Numbers too large or too
    small (but not zero) for the IBM floating point of a transport file are
    refused too, instead of being written as another number.
    """
    import polars as pl

    bad: dict[str, Any] = {}
    nan_columns: list[str] = []
    for name, dtype in df.schema.items():
        if dtype not in (pl.Float32, pl.Float64):
            continue
        col = df.get_column(name).rename("v").cast(pl.Float64)
        size = col.abs()
        out = col.filter(col.is_not_nan() & ((size >= _SAS_LIMIT) | ((size < _SAS_MIN) & (size > 0))))
        if out.len():
            bad[name] = out[0]
        if col.is_nan().any():
            nan_columns.append(name)
    if bad:
        raise UnsupportedFormatError(
            "SAS transport files hold numbers of magnitude from "
            f"{_SAS_MIN:.4g} to just below {_SAS_LIMIT:.4g} (and 0), and no infinite values: smaller "
            "ones would be read back as 0 and larger ones as infinity; found in: "
            f"{', '.join(f'{n!r} ({v})' for n, v in bad.items())}. "
            "Replace them (with null for a missing value) or rescale these columns first."
        )
    if nan_columns:
        return df.with_columns(df.get_column(name).rename("v").fill_nan(None).rename(name) for name in nan_columns)
    return df


def _check_stata_labels(column_labels: Mapping[str, Any]) -> None:
    long = [(n, len(str(t))) for n, t in column_labels.items() if t is not None and len(str(t)) > _STATA_LABEL_LIMIT]
    if long:
        raise UnsupportedFormatError(
            f"Stata variable labels are limited to {_STATA_LABEL_LIMIT} characters; too long: "
            f"{', '.join(f'{n!r} ({k} characters)' for n, k in long)}. Shorten these labels first."
        )


def _is_number(code: Any) -> bool:
    return isinstance(code, (bool, int, float)) and not (isinstance(code, float) and code != code)


def _numeric_column(dtype: Any) -> bool:
    import polars as pl

    return dtype.is_numeric() or dtype == pl.Boolean


def _warn_dropped(fmt: str, what: str, dropped: Mapping[str, list[Any]]) -> None:
    if dropped:
        log.warning(
            "%s files hold value labels only for %s; not written for: %s",
            fmt,
            what,
            ", ".join(
                f"{name} (codes {', '.join(map(repr, codes))})" if codes else str(name)
                for name, codes in dropped.items()
            ),
        )


def _stata_value_labels(df: Any, value_labels: Mapping[str, Mapping[Any, str]] | None) -> dict[str, dict[Any, Any]]:
    """The value labels a Stata file can hold: integer codes on numeric columns.

    Stata attaches value labels to integer codes of numeric variables only.
    Labels of text columns, and the codes of a mapping that are not integral
    (text codes of a mixed scheme, 1.5), are left out with a warning in the
    log instead of failing the whole write; the other codes are written.
    """
    out: dict[str, dict[Any, Any]] = {}
    dropped: dict[str, list[Any]] = {}
    schema = df.schema
    for name, mapping in (value_labels or {}).items():
        if name not in schema or not mapping:
            continue
        if not _numeric_column(schema[name]):
            dropped[str(name)] = []
            continue
        kept: dict[Any, Any] = {}
        bad: list[Any] = []
        for code, text in mapping.items():
            value = int(code) if isinstance(code, bool) else code
            if isinstance(value, float) and value.is_integer():
                value = int(value)
            if isinstance(value, int) and abs(value) <= _STATA_CODE_LIMIT:
                kept[value] = text
            else:
                bad.append(code)
        if kept:
            out[name] = kept
        if bad:
            dropped[str(name)] = [] if not kept else bad
    _warn_dropped("Stata", "integer codes of numeric variables", dropped)
    return out


def _spss_value_labels(df: Any, variables: Mapping[str, Any]) -> dict[str, dict[Any, Any]]:
    """The value labels an SPSS file can hold: codes of the column's own kind.

    A numeric variable takes numeric codes only: the text codes of a mixed
    scheme (``{1: "Yes", "NA": "Not asked"}``) are left out with a warning in
    the log instead of failing the whole write. A null code is never written.
    """
    out: dict[str, dict[Any, Any]] = {}
    dropped: dict[str, list[Any]] = {}
    schema = df.schema
    for name, entry in variables.items():
        if name not in schema or not entry.get("values"):
            continue
        numeric = _numeric_column(schema[name])
        kept: dict[Any, Any] = {}
        bad: list[Any] = []
        for code, text in dict(entry["values"]).items():
            if code is None or (numeric and not _is_number(code)):
                bad.append(code)
            else:
                kept[int(code) if isinstance(code, bool) else code] = text
        if kept:
            out[name] = kept
        if bad:
            dropped[str(name)] = [] if not kept else bad
    _warn_dropped("SPSS", "codes of the variable's own type", dropped)
    return out


# ---------------------------------------------------------------------------
# Readers
# ---------------------------------------------------------------------------


def _source(held: LockedFile | None, path: str) -> str:
    """What a reader opens: the file held for the read where there is one, so that it reads the file checked and locked."""
    return held.source if held is not None else path


def _empty_text_as_null(out: tuple[Any, dict, dict], keep: bool) -> tuple[Any, dict, dict]:
    """The read ``out`` with the empty texts of its text columns as nulls, unless ``keep``.

    In Stata and SAS files the empty (or blank) text is the missing value of
    a text variable: a null written there comes back as "" and is read as
    null again.
    """
    import polars as pl

    data = out[0]
    texts = [name for name, dtype in data.schema.items() if dtype == pl.String]
    if keep or not texts:
        return out
    # the columns are taken by position: a name Polars could read as a pattern stays out of its expressions
    fixed = [
        pl.when(pl.nth(i) != "").then(pl.nth(i)).otherwise(None) for i, name in enumerate(data.columns) if name in texts
    ]
    return data.with_columns(fixed), out[1], out[2]


def read_sas(
    path: str, encoding: str | None = None, *, keep_empty_text: bool = False, **kwargs: Any
) -> tuple[Any, dict, dict]:
    """Read a SAS7BDAT file or a SAS transport file (``.xpt``).

    A blank text is SAS's missing text, and is read as null; ``keep_empty_text``
    keeps it as "".
    """
    prs = _pyreadstat()
    path = str(path)
    with reading(path) as held:
        if _suffix(path) == ".xpt":
            out = _read_xpt(prs, path, _source(held, path), encoding=encoding, **kwargs)
        else:
            out = _read(prs.read_sas7bdat, path, _source(held, path), encoding=encoding, **kwargs)
    return _empty_text_as_null(out, keep_empty_text)


def read_spss(path: str, encoding: str | None = None, **kwargs: Any) -> tuple[Any, dict, dict]:
    """Read an SPSS file (``.sav`` or compressed ``.zsav``).

    Values a variable declares missing (also "" of a text variable, as the
    writer declares it for a text column that held nulls) are read as null;
    ``user_missing=True`` keeps them as values.
    """
    prs = _pyreadstat()
    path = str(path)
    with reading(path) as held:
        return _read(prs.read_sav, path, _source(held, path), encoding=encoding, **kwargs)


def read_stata(path: str, *, keep_empty_text: bool = False, **kwargs: Any) -> tuple[Any, dict, dict]:
    """Read a Stata file (``.dta``).

    The empty text is Stata's missing text, and is read as null;
    ``keep_empty_text`` keeps it as "".
    """
    prs = _pyreadstat()
    path = str(path)
    with reading(path) as held:
        out = _read(prs.read_dta, path, _source(held, path), **kwargs)
    return _empty_text_as_null(out, keep_empty_text)


# ---------------------------------------------------------------------------
# Writers
# ---------------------------------------------------------------------------


def write_sas(
    table: Any,
    path: str,
    metadata: Mapping[str, Any] | None = None,
    format: str | None = None,
    encoding: str | None = None,
    *,
    big_integers_as_text: bool = False,
    **kwargs: Any,
) -> None:
    """Write a SAS transport file (``.xpt``).

    SAS transport files hold variable labels but no value labels: value
    labels in ``metadata`` are left out, with a warning in the log. Numbers
    are doubles: an integer column holding values a double cannot hold
    exactly (beyond 2**53) is refused (:class:`UnsupportedFormatError`) unless
    ``big_integers_as_text`` asks to write such columns as text. The file
    stores numbers in IBM floating point: magnitudes from about 5.4e-79 up to
    about 9.05e74 (and 0) are written exactly; a column holding a value
    outside that range, or an infinite one, is refused, naming the column.
    NaN is written as a missing value.
    """
    path = str(path)
    _sas_format(path, format)
    _check_encoding(encoding)
    prs = _pyreadstat()
    df = _as_polars(table)
    _check_flat("SAS transport", df)
    _check_no_nul("SAS transport", df)
    version = kwargs.get("file_format_version", 8)
    _check_names(
        "SAS transport",
        df,
        limit=_SAS_NAME_LIMITS.get(version, 32),
        unit="characters",
        reserved=lambda n: False,  # noqa: ARG005 - no name is reserved
    )
    df = _exact_integers("SAS transport", df, big_integers_as_text)
    df = _sas_values(df)
    variables = _variables(metadata)
    column_labels = {n: e.get("label") for n, e in variables.items() if n in df.columns}
    dropped = [n for n, e in variables.items() if e.get("values")]
    if dropped:
        log.warning(
            "SAS transport files cannot hold value labels; not written for: %s",
            ", ".join(map(str, dropped)),
        )
    atomic_write(
        path,
        lambda tmp: prs.write_xport(df, tmp, column_labels=column_labels, **kwargs),
        lambda tmp: _check_written(prs.read_xport, tmp, df),
    )


def _null_text_missing(df: Any, given: Mapping[str, Any] | None) -> dict[str, Any] | None:
    """The missing values to declare: ``given``, and "" for each text column that holds nulls.

    SPSS has no null text: a null is written as "", which the declaration
    makes the variable's missing value, so that it is read as null again.
    """
    import polars as pl

    out = {name: list(values) for name, values in (given or {}).items()}
    text = (pl.String, pl.Categorical, pl.Enum)
    for name, dtype in df.schema.items():
        if isinstance(dtype, text) or dtype in text:
            if df.get_column(name).null_count() and "" not in out.setdefault(name, []):
                out[name].append("")
    return out or None


def write_spss(
    table: Any,
    path: str,
    metadata: Mapping[str, Any] | None = None,
    encoding: str | None = None,
    *,
    big_integers_as_text: bool = False,
    null_text_as_missing: bool = True,
    **kwargs: Any,
) -> None:
    """Write an SPSS file; a path ending in ``.zsav`` gives a compressed file.

    Numbers are doubles: an integer column holding values a double cannot
    hold exactly (beyond 2**53) is refused (:class:`UnsupportedFormatError`)
    unless ``big_integers_as_text`` asks to write such columns as text.

    A null text is written as "", and "" is declared a missing value of each
    text variable that held nulls, so that the readers read it as null (an
    empty text of such a column too). With ``null_text_as_missing=False`` no
    such value is declared, and every "" is read back as "".
    """
    path = str(path)
    _check_encoding(encoding)
    prs = _pyreadstat()
    df = _as_polars(table)
    _check_flat("SPSS", df)
    _check_no_nul("SPSS", df)
    df, enums = _enum_codes(df)
    _check_names("SPSS", df, limit=_SPSS_NAME_BYTES, unit="bytes", reserved=lambda n: n.lower() in _SPSS_RESERVED)
    df = _exact_integers("SPSS", df, big_integers_as_text)
    variables = _variables(metadata)
    column_labels = {n: e.get("label") for n, e in variables.items() if n in df.columns}
    value_labels = {**_spss_value_labels(df, {k: v for k, v in variables.items() if k not in enums}), **enums}
    if enums:
        given = kwargs.get("note")
        notes = [given] if isinstance(given, str) else list(given or [])
        kwargs["note"] = notes + [_SPSS_ENUM_NOTE + name for name in enums]
        kwargs["variable_measure"] = {**dict.fromkeys(enums, "ordinal"), **(kwargs.get("variable_measure") or {})}
    if _suffix(path) == ".zsav":
        kwargs.setdefault("compress", True)
    if null_text_as_missing:
        kwargs["missing_ranges"] = _null_text_missing(df, kwargs.get("missing_ranges"))
    atomic_write(
        path,
        lambda tmp: prs.write_sav(
            df,
            tmp,
            column_labels=column_labels,
            variable_value_labels=value_labels or None,
            **kwargs,
        ),
        lambda tmp: _check_written(prs.read_sav, tmp, df),
    )


def write_stata(
    table: Any,
    path: str,
    var_labels: Mapping[str, str] | None = None,
    value_labels: Mapping[str, Mapping[Any, str]] | None = None,
    version: int = 15,
    *,
    big_integers_as_text: bool = False,
    **kwargs: Any,
) -> None:
    """Write a Stata file (``.dta``) of the given format version.

    Integer columns whose values fit a Stata ``long`` are written as
    integers, wider ones as doubles: a column holding values a double cannot
    hold exactly (beyond 2**53) is refused (:class:`UnsupportedFormatError`)
    unless ``big_integers_as_text`` asks to write such columns as text.

    Stata value labels are keyed by integers: integral float codes (as SPSS
    files give them) are written as integers; labels that Stata cannot hold
    (text codes, non-integral codes, text columns) are left out with a warning.
    """
    path = str(path)
    prs = _pyreadstat()
    df = _as_polars(table)
    _check_flat("Stata", df)
    _check_no_nul("Stata", df)
    df, enums = _enum_codes(df)
    df = _exact_integers("Stata", df, big_integers_as_text)
    _check_names(
        "Stata",
        df,
        limit=_STATA_NAME_LIMIT,
        unit="characters",
        reserved=lambda n: n in _STATA_RESERVED or bool(_STATA_STR_TYPE.fullmatch(n)),
    )
    _check_stata_values(df)
    df = _stata_integers(df)
    column_labels = {n: t for n, t in (var_labels or {}).items() if n in df.columns}
    _check_stata_labels(column_labels)
    vlabels = {**_stata_value_labels(df, {k: v for k, v in (value_labels or {}).items() if k not in enums}), **enums}
    if enums:
        given = kwargs.get("variable_format") or {}
        kwargs["variable_format"] = {**given, **dict.fromkeys(enums, _STATA_ENUM_FORMAT)}
    atomic_write(
        path,
        lambda tmp: prs.write_dta(
            df,
            tmp,
            column_labels=column_labels or None,
            variable_value_labels=vlabels or None,
            version=version,
            **kwargs,
        ),
        lambda tmp: _check_written(prs.read_dta, tmp, df),
    )
