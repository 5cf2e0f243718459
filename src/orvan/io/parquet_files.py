"""Parquet files: reading, scanning and writing, with a sample's labels kept in the file's key-value metadata."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import polars as pl

from orvan.core.sample import Sample
from orvan.engine.io.core import _py_scalar
from orvan.io.frame import (
    _atomic_local_write,
    _check_keywords,
    _collect_labels,
    _frame_of,
    _refuse_secret_address,
    _wrap_io_op,
    log,
)
from orvan.questionnaire.labels import Label
from orvan.utils.warn import warn_user


def _check_parquet_rows(path: str, expected: int) -> None:
    """Check that a written Parquet file is complete and holds ``expected`` rows (from its footer)."""
    try:
        rows = pl.scan_parquet(path).select(pl.len()).collect().item()
    except Exception as exc:
        raise OSError(f"the written file cannot be read back: {exc}") from exc
    if rows != expected:
        raise OSError(f"the written file holds {rows} of {expected} rows")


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
