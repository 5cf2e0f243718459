"""Conversions between the statistics-file package and orvan's frames and labels.

The package ``orvan_io`` hands data over as a table of its own choosing and
labels as a metadata mapping; orvan keeps data as Polars frames and labels
as one :class:`~orvan.questionnaire.Label` per column. The functions here
convert between the two.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import polars as pl

from orvan.questionnaire.labels import Label

try:
    import orvan_io as sio
except Exception as _exc:  # any failure of the import stops the engines
    raise ImportError(
        "orvan.engine.io requires 'orvan-io' to read and write SAS, SPSS and Stata "
        "files (install the 'orvan-io' distribution, e.g. `pip install orvan-io`)"
    ) from _exc

__all__ = [
    "sio",
    "to_polars",
    "to_writer_table",
    "labels_from_orvanio_meta",
    "build_metadata_from_labels",
    "Label",
]


def _py_scalar(x: Any) -> Any:
    """A plain Python value for a NumPy or Arrow scalar; anything else unchanged."""
    try:
        import numpy as np

        if isinstance(x, np.generic):
            return x.item()
    except Exception:  # noqa: BLE001, S110 - NumPy may be absent or the value foreign; it is kept as it is
        pass
    if hasattr(x, "as_py"):
        try:
            return x.as_py()
        except Exception:  # noqa: BLE001, S110 - a foreign scalar whose conversion fails is kept as it is
            pass
    return x


def to_polars(df_like: Any) -> pl.DataFrame:
    """Turn a table returned by the statistics-file package into a Polars frame."""
    if isinstance(df_like, pl.DataFrame):
        return df_like
    try:
        import pyarrow as pa

        if isinstance(df_like, pa.Table):
            return pl.from_arrow(df_like)  # type: ignore[return-value]
    except Exception:  # noqa: BLE001, S110 - pyarrow may be absent or broken; the next reader is tried
        pass
    try:
        return pl.from_dataframe(df_like)
    except Exception:  # noqa: BLE001, S110 - the interchange protocol may be missing or fail; the next reader is tried
        pass
    try:
        return pl.DataFrame(df_like, infer_schema_length=None)
    except Exception as exc:
        raise TypeError("orvan-io returned an unsupported table type.") from exc


def to_writer_table(df: Any) -> Any:
    """The table form handed to the package's writers (a Polars frame as is)."""
    try:
        _ = df.schema
        return df
    except Exception:  # noqa: BLE001, S110 - any frame-like object: the next form is tried
        pass
    try:
        return df.to_arrow()
    except Exception:  # noqa: BLE001, S110 - any frame-like object: the next form is tried
        pass
    return df.to_pandas()


def _label_of(text: Any, values: Any) -> Label:
    return Label(label=text or "", categories=dict(values) if values else None)


def labels_from_orvanio_meta(meta: Mapping[str, Any]) -> dict[str, Label]:
    """Labels by variable from reader metadata, per-variable or label-set layout."""
    out: dict[str, Label] = {}
    variables = meta.get("variables")
    if isinstance(variables, dict) and variables:
        for name, entry in variables.items():
            out[name] = _label_of(entry.get("label"), entry.get("values"))
        return out

    var_entries = meta.get("vars") or []
    set_entries = meta.get("value_labels") or []
    if not var_entries and not set_entries:
        return out
    sets: dict[Any, Any] = {}
    for entry in set_entries:
        sets[entry.get("set_name")] = entry.get("mapping") or {}
    for entry in var_entries:
        name = entry.get("name")
        if not name:
            continue
        mapping = sets.get(entry.get("label_set"))
        out[name] = _label_of(entry.get("label"), mapping)
    return out


def _label_maps(
    df: Any, labels_by_var: Mapping[str, Label], values: Any
) -> tuple[dict[str, str], dict[str, dict[Any, Any]]]:
    """Variable labels and value labels (each mapping made by ``values``) of the columns of ``df``."""
    var_labels: dict[str, str] = {}
    value_labels: dict[str, dict[Any, Any]] = {}
    for name in df.columns:
        entry = labels_by_var.get(name)
        if entry is None:
            continue
        text = getattr(entry, "label", None)
        if text:
            var_labels[name] = str(text)
        cats = getattr(entry, "categories", None)
        if isinstance(cats, Mapping) and cats:
            value_labels[name] = values(cats)
    return var_labels, value_labels


def build_metadata_from_labels(df: pl.DataFrame, labels_by_var: Mapping[str, Label]) -> dict[str, dict[str, Any]]:
    """Writer metadata (variable and value labels) for the columns of ``df``."""
    var_labels, value_labels = _label_maps(
        df,
        labels_by_var,
        lambda cats: {_py_scalar(code): "" if lab is None else str(lab) for code, lab in cats.items()},
    )
    return {"var_labels": var_labels, "value_labels": value_labels}


def _unpack_read_result(result: Any, *, from_engine: bool = False) -> tuple[Any, Any, Any]:
    """Split a package reader's result into (data, metadata, file information)."""
    tail = " from engine" if from_engine else ""
    if isinstance(result, tuple):
        if len(result) == 2:
            data, meta = result
            return data, meta, {}
        if len(result) >= 3:
            return result[0], result[1], result[2]
        raise ValueError(f"Unexpected tuple length{tail}: {len(result)}")
    if isinstance(result, dict):
        data = result["data"]
        return data, result.get("metadata", {}), result.get("file_info", {})
    raise TypeError(f"Unexpected return type{tail}: {type(result)}")


def _finish_read(result: Any, columns: Any, *, from_engine: bool = False) -> tuple[pl.DataFrame, dict[str, Label], Any]:
    data, meta, info = _unpack_read_result(result, from_engine=from_engine)
    frame = to_polars(data)
    if columns is not None:
        frame = frame.select(list(columns))
    labels = labels_from_orvanio_meta(meta)
    return frame, labels, info


def _sas_spss_metadata(df: Any, labels_by_var: Any) -> dict[str, dict[str, Any]]:
    variables: dict[str, Any] = {}
    for name in df.columns:
        lab = labels_by_var.get(name)
        entry: dict[str, Any] = {"label": None, "values": {}, "missing": []}
        if lab is not None:
            entry["label"] = getattr(lab, "label", None)
            cats = getattr(lab, "categories", None)
            if isinstance(cats, Mapping) and cats:
                entry["values"] = dict(cats)
        variables[name] = entry
    return {"variables": variables}


def _write_sas_spss(writer: Any, df: Any, labels_by_var: Any, path: Any, **kwargs: Any) -> None:
    """Hand ``df`` and its label metadata to a SAS or SPSS ``writer`` of the package."""
    metadata = _sas_spss_metadata(df, labels_by_var)
    table = to_writer_table(df)
    writer(table, str(path), metadata=metadata, **kwargs)
