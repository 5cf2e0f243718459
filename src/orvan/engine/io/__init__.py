"""File engines: conversions and the SAS, SPSS and Stata readers and writers."""

from orvan.core.enumerations import MissingKind
from orvan.engine.io.core import (
    Label,
    build_metadata_from_labels,
    labels_from_orvanio_meta,
    sio,
    to_polars,
    to_writer_table,
)
from orvan.engine.io.sas import _read_sas, _write_sas
from orvan.engine.io.spss import _read_spss, _write_spss
from orvan.engine.io.stata import _read_stata, _write_stata
from orvan.questionnaire.labels import CategoryScheme

__all__ = [
    "sio",
    "Label",
    "CategoryScheme",
    "MissingKind",
    "to_polars",
    "to_writer_table",
    "labels_from_orvanio_meta",
    "build_metadata_from_labels",
    "_read_spss",
    "_write_spss",
    "_read_stata",
    "_write_stata",
    "_read_sas",
    "_write_sas",
]
