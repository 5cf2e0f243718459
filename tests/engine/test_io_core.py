"""Label metadata and table conversions of the statistics-file engines."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import polars as pl
import pytest

import orvan.engine.io as eio
from orvan.engine.io import core
from orvan.questionnaire import Label

# ---------------------------------------------------------------------------
# Reader metadata to labels
# ---------------------------------------------------------------------------


def _as_tuples(labels):
    return {k: (v.label, v.categories) for k, v in labels.items()}


@pytest.mark.parametrize(
    "meta, expected",
    [
        # layout A wins over layout B
        (
            {
                "variables": {"a": {"label": "A", "values": {1: "x"}}},
                "vars": [{"name": "b", "label": "B"}],
                "value_labels": [],
            },
            {"a": ("A", {1: "x"})},
        ),
        # layout A: missing label, empty values, float codes kept as they are
        (
            {
                "variables": {
                    "a": {"values": {1: "one", 2: "two"}},
                    "b": {"label": "B", "values": {}},
                    "c": {"label": None, "values": {1.0: 5}},
                }
            },
            {"a": ("", {1: "one", 2: "two"}), "b": ("B", None), "c": ("", {1.0: 5})},
        ),
        # empty "variables" falls through to layout B
        (
            {
                "variables": {},
                "vars": [{"name": "a", "label": "A", "label_set": "s"}],
                "value_labels": [{"set_name": "s", "mapping": {1: "yes"}}],
            },
            {"a": ("A", {1: "yes"})},
        ),
        # layout B: unknown set, nameless variable, set without a name, later set wins
        (
            {
                "vars": [
                    {"name": "a", "label": "A", "label_set": "nope"},
                    {"label": "skipped"},
                    {"name": "", "label": "skipped too"},
                    {"name": "b"},
                    {"name": "c", "label_set": "dup"},
                    {"name": "a", "label": "A2"},
                ],
                "value_labels": [
                    {"mapping": {9: "anon"}},
                    {"set_name": "dup", "mapping": {1: "first"}},
                    {"set_name": "dup", "mapping": {1: "second"}},
                ],
            },
            {"a": ("A2", {9: "anon"}), "b": ("", {9: "anon"}), "c": ("", {1: "second"})},
        ),
        ({"vars": [], "value_labels": [{"set_name": "s", "mapping": {1: "x"}}]}, {}),
        ({}, {}),
    ],
)
def test_labels_from_meta(meta, expected):
    out = core.labels_from_orvanio_meta(meta)
    assert _as_tuples(out) == expected
    assert list(out) == list(expected)
    assert all(isinstance(v, Label) for v in out.values())


def test_labels_copy_the_value_mapping():
    values = {1: "x"}
    out = core.labels_from_orvanio_meta({"variables": {"a": {"label": "A", "values": values}}})
    values[2] = "y"
    assert out["a"].categories == {1: "x"}


def test_labels_from_bad_meta():
    with pytest.raises(AttributeError):
        core.labels_from_orvanio_meta(None)


# ---------------------------------------------------------------------------
# Labels to writer metadata
# ---------------------------------------------------------------------------


class _ArrowLike:
    def __init__(self, v):
        self.v = v

    def as_py(self):
        return self.v


def test_build_metadata_from_labels():
    df = pl.DataFrame({"a": [1], "b": [2], "c": [3], "d": [4]})
    labels = {
        "a": Label(label="A", categories={np.int64(1): "one", _ArrowLike(2): None, 3: 5}),
        "b": Label(label="", categories={1: "x"}),
        "c": Label(label="C", categories={}),
        "d": None,
        "zzz": Label(label="not a column"),
    }
    meta = core.build_metadata_from_labels(df, labels)
    assert list(meta) == ["var_labels", "value_labels"]
    assert meta["var_labels"] == {"a": "A", "c": "C"}
    assert meta["value_labels"] == {"a": {1: "one", 2: "", 3: "5"}, "b": {1: "x"}}
    assert type(next(iter(meta["value_labels"]["a"]))) is int
    assert core.build_metadata_from_labels(df, {}) == {"var_labels": {}, "value_labels": {}}


def test_build_metadata_collapses_equal_codes():
    df = pl.DataFrame({"a": [1]})
    meta = core.build_metadata_from_labels(df, {"a": Label(label="A", categories={np.int32(1): "first", 1: "second"})})
    assert meta["value_labels"] == {"a": {1: "second"}}


@pytest.mark.parametrize(
    "value, expected",
    [(np.float64(1.5), 1.5), (np.bool_(True), True), (_ArrowLike("t"), "t"), (1.0, 1.0), ("x", "x")],
)
def test_py_scalar(value, expected):
    out = core._py_scalar(value)
    assert out == expected and type(out) is type(expected)


def test_py_scalar_swallows_failures():
    class Bad:
        def as_py(self):
            raise ValueError("no")

    b = Bad()
    assert core._py_scalar(b) is b


# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------


def test_to_polars():
    df = pl.DataFrame({"a": [1, 2]})
    assert core.to_polars(df) is df
    out = core.to_polars({"a": [1, 2], "b": ["x", None]})
    assert out.equals(pl.DataFrame({"a": [1, 2], "b": ["x", None]}))
    rows = [{"a": 1}] * 150 + [{"a": None, "b": "late"}]
    assert core.to_polars(rows).columns == ["a", "b"]
    with pytest.raises(TypeError, match="orvan-io returned an unsupported table type.") as ei:
        core.to_polars(object())
    assert ei.value.__cause__ is not None


def test_to_polars_arrow():
    import pyarrow as pa  # installed by the test extra

    out = core.to_polars(pa.table({"a": [1, 2]}))
    assert isinstance(out, pl.DataFrame) and out["a"].to_list() == [1, 2]


def test_to_writer_table():
    df = pl.DataFrame({"a": [1]})
    assert core.to_writer_table(df) is df

    class ArrowOnly:
        def to_arrow(self):
            return "arrow"

    class PandasOnly:
        def to_arrow(self):
            raise ValueError

        def to_pandas(self):
            return "pandas"

    assert core.to_writer_table(ArrowOnly()) == "arrow"
    assert core.to_writer_table(PandasOnly()) == "pandas"
    with pytest.raises(AttributeError):
        core.to_writer_table(object())


# ---------------------------------------------------------------------------
# Package surface and import guard
# ---------------------------------------------------------------------------


def test_package_names():
    assert eio.__all__ == [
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
    ns: dict = {}
    exec("from orvan.engine.io import *", ns)
    assert set(eio.__all__) <= set(ns)
    assert core.__all__ == [
        "sio",
        "to_polars",
        "to_writer_table",
        "labels_from_orvanio_meta",
        "build_metadata_from_labels",
        "Label",
    ]


def test_missing_statistics_package_stops_the_import():
    code = (
        "import sys\n"
        "sys.modules['orvan_io'] = None\n"
        "try:\n"
        "    import orvan\n"
        "except ImportError as e:\n"
        "    assert str(e).startswith(\"orvan.engine.io requires 'orvan-io'\"), e\n"
        "    assert str(e).endswith(')'), e\n"
        "    assert isinstance(e.__cause__, ImportError)\n"
        "    print('stopped')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "stopped", out.stderr
