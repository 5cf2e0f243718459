"""Reading, scanning and writing data files, and samples made from them.

CSV and Parquet files go straight to Polars; SPSS, Stata and SAS files go
through the engines of :mod:`orvan.engine.io`, which carry the files'
variable and value labels. Every operation runs through :func:`_wrap_io_op`,
which names, logs and times it, checks an input file before a read and turns
the engine's failures into :class:`~orvan.errors.io_errors.IoError`.

The functions live in modules by format (:mod:`orvan.io.csv_files`,
:mod:`orvan.io.parquet_files`, :mod:`orvan.io.stat_files`), with the
operation frame in :mod:`orvan.io.frame` and the samples made from files in
:mod:`orvan.io.samples`; every name stays importable here.
"""

from __future__ import annotations

import polars as pl

from orvan.core.sample import Sample
from orvan.core.types import ColumnsArg
from orvan.engine.io import _read_sas, _read_spss, _read_stata, _write_sas, _write_spss, _write_stata
from orvan.errors.io_errors import IoError, map_os_error
from orvan.io.csv_files import (
    _CSV_PARSE_FAULT,
    _CSV_ROW_OPTS,
    _HEADER_BYTES,
    _NUL_BESIDE,
    _NUL_STEP,
    _csv_header_names,
    _csv_marks,
    _csv_names_in,
    _csv_quote,
    _fault_row,
    _file_start,
    _lone_header_quotes,
    _lone_quote_at,
    _mapped_holds_nul,
    _name_of,
    _NulSearch,
    _odd_quotes,
    _plain_header,
    _quote_end,
    _quoted_header,
    _quoted_names,
    _read_csv_engine,
    _read_csv_frame,
    _record_fields,
    _refuse_lone_quote,
    _refuse_nul_bytes,
    _refuse_nul_text,
    _refuse_unclosed_header_quote,
    _scan_csv_engine,
    _source_holds_nul,
    _unclosed_header_quote,
    read_csv,
    scan_csv,
    write_csv,
)
from orvan.io.frame import (
    _EXPECTED_EXTS,
    _READ_WHOLE,
    _ROOM_FAILURES,
    _SECRET_OPTS,
    _SHORT_OF_MEMORY,
    _UNLOGGED_OPTS,
    _URL_SCHEME,
    _WRITER_NAMES,
    CsvOpenQuoteError,
    CsvQuoteError,
    _atomic_local_write,
    _attach_labels,
    _check_keywords,
    _cleaned,
    _collect_labels,
    _failure_of,
    _frame_of,
    _is_panic,
    _is_url,
    _key_columns,
    _loggable_opts,
    _memory_failure,
    _message_cleaner,
    _name_room_failure,
    _out_of_memory,
    _panic_failure,
    _preflight_read,
    _preflight_write,
    _raise_mapped,
    _refuse_secret_address,
    _suffix_of,
    _summarize_df,
    _type_name,
    _wrap_io_op,
    log,
)
from orvan.io.parquet_files import (
    _PARQUET_LABELS_KEY,
    _check_parquet_rows,
    _labels_in,
    _parquet_labels,
    _read_parquet_labelled,
    read_parquet,
    read_parquet_with_labels,
    scan_parquet,
    write_parquet,
)
from orvan.io.samples import (
    _create_sample_generic,
    create_from_csv,
    create_from_dta,
    create_from_parquet,
    create_from_sas,
    create_from_sav,
    create_from_spss,
    create_from_stata,
)
from orvan.io.stat_files import (
    _DECLARED,
    _FORMAT_NAMES,
    _KEEP_MISSING,
    _LABEL_BYTES,
    _MISSING_DECLARED,
    _PYREADSTAT_CALLS,
    _SET_HERE,
    _STATS_READER_NAMES,
    _check_stats_keywords,
    _cut,
    _fit_labels,
    _stats_frame,
    _stats_keywords,
    _too_long,
    _write_stats,
    read_dta,
    read_sas,
    read_sas_with_labels,
    read_sav,
    read_spss,
    read_spss_with_labels,
    read_stata,
    read_stata_with_labels,
    write_dta,
    write_sas,
    write_sav,
    write_spss,
    write_stata,
)
from orvan.questionnaire.labels import Label
from orvan_io import DamagedFileError
