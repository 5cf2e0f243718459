"""Samples made from files: a sample without design over a file's data, with the labels the file carries."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import polars as pl

from orvan.core.sample import Sample
from orvan.errors import MethodError
from orvan.io.csv_files import read_csv
from orvan.io.frame import _attach_labels, _check_keywords
from orvan.io.parquet_files import read_parquet_with_labels
from orvan.io.stat_files import (
    _check_stats_keywords,
    read_sas_with_labels,
    read_spss_with_labels,
    read_stata_with_labels,
)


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


create_from_dta = create_from_stata
