"""SAS, SPSS and Stata engines over a recording stand-in of the statistics-file package."""

from __future__ import annotations

import logging
from pathlib import Path
from types import SimpleNamespace

import polars as pl
import pytest

from orvan.engine.io import sas, spss, stata
from orvan.questionnaire import Label

READERS = [
    (sas, "_read_sas", "read_sas", ""),
    (spss, "_read_spss", "read_spss", ""),
    (stata, "_read_stata", "read_stata", " from engine"),
]

FRAME = pl.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": [0.5, 1.5]})
META = {"variables": {"a": {"label": "A", "values": {1: "one"}}, "b": {"label": "B"}}}


class FakeSio:
    def __init__(self, result=None):
        self.result = result
        self.calls: list = []

    def __getattr__(self, op):
        def call(*args, **kwargs):
            self.calls.append((op, args, kwargs))
            return self.result

        return call


@pytest.fixture
def fake(monkeypatch):
    f = FakeSio()
    for mod in (sas, spss, stata):
        monkeypatch.setattr(mod, "sio", f)
    return f


@pytest.mark.parametrize("mod, fn, op, _tail", READERS)
@pytest.mark.parametrize(
    "result, info",
    [
        ((FRAME, META), {}),
        ((FRAME, META, {"rows": 2}, "ignored"), {"rows": 2}),
        ({"data": FRAME, "metadata": META, "file_info": {"k": 1}}, {"k": 1}),
    ],
)
def test_reader_result_shapes(fake, mod, fn, op, _tail, result, info):
    fake.result = result
    df, labels, got_info = getattr(mod, fn)(Path("f.x"))
    assert df is FRAME
    assert got_info == info
    assert labels["a"] == Label(label="A", categories={1: "one"})
    name, args, kwargs = fake.calls[0]
    assert name == op and args == ("f.x",)
    assert kwargs == ({} if mod is stata else {"encoding": None})


@pytest.mark.parametrize("mod, fn, op, tail", READERS)
def test_reader_bad_results(fake, mod, fn, op, tail):
    reader = getattr(mod, fn)
    for bad, n in (((FRAME,), 1), ((), 0)):
        fake.result = bad
        with pytest.raises(ValueError) as ei:
            reader("f")
        assert str(ei.value) == f"Unexpected tuple length{tail}: {n}"
    fake.result = [FRAME, META]
    with pytest.raises(TypeError) as ei:
        reader("f")
    assert str(ei.value) == f"Unexpected return type{tail}: <class 'list'>"
    fake.result = {"metadata": META}
    with pytest.raises(KeyError):
        reader("f")
    fake.result = {"data": FRAME}
    _df, labels, info = reader("f")
    assert labels == {} and info == {}


def test_reader_columns_and_options(fake):
    fake.result = (FRAME, META)
    df, labels, _ = sas._read_sas("f", columns=["c", "a"], encoding="latin1", row_limit=5)
    assert df.columns == ["c", "a"]
    assert set(labels) == {"a", "b"}  # labels are not narrowed
    assert fake.calls[0][2] == {"encoding": "latin1", "row_limit": 5}
    df, _, _ = spss._read_spss("f", columns=[])
    assert df.width == 0
    df, _, _ = spss._read_spss("f", columns=("b",))
    assert df.columns == ["b"]


def test_stata_reader_ignores_encoding(fake, caplog):
    fake.result = (FRAME, META)
    caplog.set_level(logging.WARNING, logger="orvan.engine.io.stata")
    stata._read_stata("f.dta", encoding="latin1", convert_categoricals=False)
    assert [r.getMessage() for r in caplog.records] == ["Stata engine does not support 'encoding'. It will be ignored."]
    assert fake.calls[0] == ("read_stata", ("f.dta",), {"convert_categoricals": False})


LABELS = {
    "a": Label(label="A", categories={1: "one"}),
    "b": Label(label="", categories=None),
    "zzz": Label(label="not a column"),
}


@pytest.mark.parametrize("mod, fn, op", [(sas, "_write_sas", "write_sas"), (spss, "_write_spss", "write_spss")])
def test_sas_spss_writers(fake, mod, fn, op):
    fake.result = "ignored"
    assert getattr(mod, fn)(FRAME, LABELS, Path("out.file"), encoding=None, extra=1) is None
    name, args, kwargs = fake.calls[0]
    assert name == op and args == (FRAME, "out.file")
    assert kwargs["metadata"] == {
        "variables": {
            "a": {"label": "A", "values": {1: "one"}, "missing": []},
            "b": {"label": "", "values": {}, "missing": []},
            "c": {"label": None, "values": {}, "missing": []},
        }
    }
    assert kwargs["encoding"] is None and kwargs["extra"] == 1
    assert ("format" in kwargs) == (mod is sas)
    if mod is sas:
        assert kwargs["format"] is None
    with pytest.raises(TypeError):
        getattr(mod, fn)(FRAME, LABELS, "p", metadata={})


def test_stata_writer(fake, caplog):
    caplog.set_level(logging.WARNING, logger="orvan.engine.io.stata")
    assert stata._write_stata(FRAME, LABELS, "o.dta") is None
    _, args, kwargs = fake.calls[-1]
    assert args == (FRAME, "o.dta")
    assert kwargs == {"var_labels": {"a": "A"}, "value_labels": {"a": {1: "one"}}, "version": 15}
    assert caplog.records == []

    stata._write_stata(FRAME, {}, "o.dta", version=0, encoding="utf-8")
    assert fake.calls[-1][2] == {"var_labels": None, "value_labels": None, "version": 0}
    assert [r.getMessage() for r in caplog.records] == ["Stata engine does not support 'encoding'. It will be ignored."]
    # objects without the label attributes are skipped, not an error
    stata._write_stata(FRAME, {"a": SimpleNamespace(label="Only text")}, "o.dta")
    assert fake.calls[-1][2]["var_labels"] == {"a": "Only text"}
    with pytest.raises(AttributeError):
        stata._write_stata(FRAME, [], "o.dta")
