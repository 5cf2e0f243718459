"""SPSS, Stata and SAS files: the readers (one body for the three formats) and the writers, over the engines of :mod:`orvan.engine.io`."""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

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
from orvan.io.frame import _collect_labels, _key_columns, _type_name, _wrap_io_op
from orvan.questionnaire.labels import Label
from orvan.utils.arguments import check_reader_keywords
from orvan.utils.warn import warn_user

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


# the engine that reads each statistics-file format
_READ_ENGINES: dict[str, Callable[..., Any]] = {"spss": _read_spss, "stata": _read_stata, "sas": _read_sas}


def _read_stats(
    fmt: str, where: str, path: str | Path, columns: ColumnsArg, kwargs: dict[str, Any]
) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    """The body of every statistics-file reader: the keywords checked, then the engine of ``fmt`` run in the operation frame.

    Gives the frame, the labels by variable and the file information;
    ``where`` names the public reader in a refusal of a keyword.
    """
    _check_stats_keywords("read", fmt, kwargs, where)
    return _wrap_io_op("read", fmt, path, _READ_ENGINES[fmt], columns=columns, **kwargs)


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
    return _read_stats("spss", "read_spss_with_labels", path, columns, kwargs)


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
    df, _labels, _info = _read_stats("spss", "read_spss", path, columns, kwargs)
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
    return _read_stats("stata", "read_stata_with_labels", path, columns, kwargs)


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
    df, _labels, _info = _read_stats("stata", "read_stata", path, columns, kwargs)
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
    return _read_stats("sas", "read_sas_with_labels", path, columns, kwargs)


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
    df, _labels, _info = _read_stats("sas", "read_sas", path, columns, kwargs)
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


read_sav = read_spss


write_sav = write_spss


read_dta = read_stata


write_dta = write_stata
