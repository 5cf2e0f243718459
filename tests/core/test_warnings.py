import json
import logging
from datetime import UTC, datetime, timedelta

import msgspec
import numpy as np
import polars as pl
import pytest

from orvan.core.warnings import OrvanWarning, OrvanWarningsError, Severity, WarnCode, WarningStore
from orvan.errors.base_errors import OrvanError

LOGGER = "orvan.core.warnings"
TS = datetime(2024, 5, 1, 12, 30, tzinfo=UTC)
TS_TEXT = "2024-05-01T12:30:00+00:00"


def w(code="ZERO_WEIGHT", detail="d", *, level=Severity.WARNING, **kw):
    kw.setdefault("title", "t")
    return OrvanWarning(code=code, detail=detail, level=level, **kw)


@pytest.fixture
def caplog_warn(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


def test_enums():
    assert Severity.ERROR > Severity.WARNING > Severity.INFO
    assert Severity.WARNING == 20 and issubclass(Severity, int)
    assert [m.name for m in WarnCode] == [
        "MISSING_LABELS",
        "UNKNOWN_CATEGORY",
        "ZERO_WEIGHT",
        "NEGATIVE_WEIGHT",
        "SINGLETON_PSU",
        "STRATUM_WITH_ONE_PSU",
        "COLLAPSED_STRATA",
        "POSTSTRATA_EMPTY",
        "CONTROL_MISMATCH",
        "DESIGN_INCOMPLETE",
    ]
    assert all(m.value == m.name == str(m) for m in WarnCode)


def test_record_defaults_and_immutability():
    before = datetime.now(UTC)
    r = OrvanWarning(WarnCode.ZERO_WEIGHT, "t", "d")
    after = datetime.now(UTC)
    assert r.level is Severity.WARNING
    assert (r.where, r.param, r.expected, r.got, r.hint, r.docs_url, r.extra, r.var, r.rows) == (None,) * 9
    assert r.ts.tzinfo is not None and r.ts.utcoffset() == timedelta(0) and before <= r.ts <= after
    with pytest.raises(AttributeError):
        r.title = "x"
    r2 = OrvanWarning(WarnCode.ZERO_WEIGHT, "t", "d", ts=r.ts + timedelta(seconds=1))
    assert r != r2 and r.key() == r2.key()
    assert r == OrvanWarning(WarnCode.ZERO_WEIGHT, "t", "d", ts=r.ts)


def test_keys():
    base = w(where="a", param="p", var="v")
    assert base.key() == ("ZERO_WEIGHT", "a", "p", "v", "d")
    assert w(WarnCode.ZERO_WEIGHT, where="a", param="p", var="v").key() == base.key()
    same = [
        w(where="a", param="p", var="v", title="other"),
        w(where="a", param="p", var="v", level=Severity.ERROR),
        w(where="a", param="p", var="v", hint="h", extra={"x": 1}, rows=(1,)),
    ]
    assert all(s.key() == base.key() for s in same)
    differ = [
        w(detail="e", where="a", param="p", var="v"),
        w(where="b", param="p", var="v"),
        w(where="a", param="q", var="v"),
        w(where="a", param="p", var="u"),
    ]
    assert all(d.key() != base.key() for d in differ)


def test_equivalent_error_and_renderings():
    r = w(
        where="s.f",
        param="p",
        got=3,
        expected=1,
        hint="h",
        docs_url="u",
        extra={"level": "old", "k": 1},
        var="x",
        rows=(3, 1),
        ts=TS,
    )
    e = r._as_error()
    assert type(e) is OrvanError and e.code == "ZERO_WEIGHT" and isinstance(e.code, str)
    assert e.extra == {"level": "WARNING", "k": 1, "var": "x", "rows": [3, 1], "ts": TS_TEXT}
    assert list(e.extra) == ["level", "k", "var", "rows", "ts"]
    assert r.extra == {"level": "old", "k": 1}  # record's own mapping untouched
    assert e.http_status == 400 and e._PANEL_BORDER is None
    assert r.text() == e.text()
    assert r.text(indent=4, surround=False) == e.text(indent=4, surround=False)
    assert r.ansi() == e.ansi() and r.markdown() == e.markdown() and r.html() == e.html()
    assert r.text() == (
        "\n  ❌ t [ZERO_WEIGHT]\n  d\n  - where: s.f\n  - param: p\n  - expected: 1\n  - got: 3\n  Hint: h\n  Docs: u\n"
    )


def test_to_dict_layout():
    r = w(code=WarnCode.ZERO_WEIGHT, rows=(3, 1), ts=TS, got="x" * 130)
    d = r.to_dict()
    assert list(d) == ["warning"]
    inner = d["warning"]
    assert list(inner) == [
        "code",
        "title",
        "detail",
        "where",
        "param",
        "expected",
        "got",
        "hint",
        "docs_url",
        "extra",
        "level",
        "ts",
        "var",
        "rows",
    ]
    assert inner["got"] == "x" * 119 + "…"
    assert inner["extra"] == {"level": "WARNING", "var": None, "rows": [3, 1], "ts": TS_TEXT}
    assert list(inner["extra"]) == ["level", "var", "rows", "ts"]
    assert (inner["level"], inner["ts"], inner["var"], inner["rows"]) == ("WARNING", TS_TEXT, None, [3, 1])
    plain = w(code="ZERO_WEIGHT", rows=None, ts=TS).to_dict()["warning"]
    assert plain["code"] == inner["code"] == "ZERO_WEIGHT"
    assert plain["rows"] is None and plain["extra"]["rows"] is None


def test_from_warnings_empty():
    e = OrvanWarningsError.from_warnings([])
    assert (e.title, e.detail, e.code, e.extra, e.where) == (
        "No warnings to escalate",
        "OrvanWarningsError.from_warnings called with an empty list.",
        "ORVAN_WARNINGS_ERROR",
        None,
        None,
    )


def test_from_warnings_seven():
    recs = [
        w(
            detail=f"d{i}",
            where=("s.f" if i == 0 else "" if i == 1 else None),
            ts=TS,
            level=Severity.ERROR if i == 2 else Severity.WARNING,
        )
        for i in range(7)
    ]
    e = OrvanWarningsError.from_warnings(recs, where="sample.check", code="MY_CODE")
    assert e.title == "7 warning(s) escalated"
    assert e.detail == (
        "Escalated warnings:\n"
        "- WARNING ZERO_WEIGHT at s.f: t — d0\n"
        "- WARNING ZERO_WEIGHT: t — d1\n"
        "- ERROR ZERO_WEIGHT: t — d2\n"
        "- WARNING ZERO_WEIGHT: t — d3\n"
        "- WARNING ZERO_WEIGHT: t — d4\n"
        "… and 2 more"
    )
    assert (e.where, e.code) == ("sample.check", "MY_CODE")
    assert e.extra == {"warnings": [r.to_dict()["warning"] for r in recs]}
    five = OrvanWarningsError.from_warnings(recs[:5])
    assert five.detail.count("\n") == 5 and "more" not in five.detail
    assert five.code == "ORVAN_WARNINGS_ERROR"


def test_from_warnings_subclass_and_direct_construction():
    class Sub(OrvanWarningsError):
        pass

    assert type(Sub.from_warnings([w()])) is Sub
    assert OrvanWarningsError("T", "D").code == "ORVAN_ERROR"
    assert repr(OrvanWarningsError("T", "D")) == "OrvanWarningsError(title='T', detail='D', code='ORVAN_ERROR')"
    with pytest.raises(TypeError):
        OrvanWarningsError.from_warnings(iter([w()]))


# ---------------------------------------------------------------------------
# Store: de-duplication, cap, notice
# ---------------------------------------------------------------------------


def test_store_dedupes_and_logs_once(caplog_warn):
    s = WarningStore()
    assert not s and len(s) == 0
    r = w()
    s.add(r)
    s.add(r)
    s.add(w(title="other", level=Severity.ERROR, hint="h", rows=(1,)))  # same key
    assert len(s) == 1 and list(s) == [r] and s
    assert len([rec for rec in caplog_warn.records if rec.name == LOGGER]) == 1


def test_store_without_dedupe_keeps_duplicates_up_to_cap():
    s = WarningStore(dedupe=False, max_per_code=3)
    for _ in range(5):
        s.add(w())
    assert len(s) == 3 and s._seen == set()


def test_store_cap_and_one_time_notice(caplog_warn):
    s = WarningStore()
    for i in range(150):
        s.add(w(detail=f"d{i}"))
    s.add(w(code="OTHER"))
    assert len(s.list(code="ZERO_WEIGHT")) == 100 and len(s) == 101
    assert [r.detail for r in s][:3] == ["d0", "d1", "d2"]
    notices = [rec for rec in caplog_warn.records if "Supressing" in rec.getMessage()]
    assert len(notices) == 1
    assert notices[0].getMessage() == "Supressing further warnings for code: ZERO_WEIGHT"
    assert notices[0].levelno == logging.INFO
    assert len(caplog_warn.records) == 102  # 101 kept records + 1 notice
    # a record dropped by the cap is a duplicate afterwards
    s._max_per_code = None
    s.add(w(detail="d120"))
    assert len(s) == 101
    # clear forgets keys and tallies
    s._max_per_code = 100
    s.clear()
    assert len(s) == 0 and s._seen == set() and s._per_code == {}
    s.add(w(detail="d120"))
    assert len(s) == 1 and s._per_code == {"ZERO_WEIGHT": 1}


def test_store_cap_none_and_zero(caplog_warn):
    s = WarningStore(max_per_code=None)
    for i in range(250):
        s.add(w(detail=str(i)))
    assert len(s) == 250 and s._per_code == {}
    z = WarningStore(max_per_code=0)
    caplog_warn.clear()
    for code in ("A", "A", "B"):
        z.add(w(code=code, detail=str(len(caplog_warn.records))))
    assert len(z) == 0
    assert [r.getMessage() for r in caplog_warn.records] == [
        "Supressing further warnings for code: A",
        "Supressing further warnings for code: B",
    ]


def test_store_log_levels_messages_and_extra(caplog_warn):
    s = WarningStore()
    s.add(w(detail="e", level=Severity.ERROR, var="age"))
    s.add(w(detail="w", level=Severity.WARNING))
    s.add(w(detail="i", level=Severity.INFO))
    recs = caplog_warn.records
    assert [r.levelno for r in recs] == [logging.ERROR, logging.WARNING, logging.INFO]
    assert [r.getMessage() for r in recs] == [
        "[ZERO_WEIGHT] t - e (var=age)",
        "[ZERO_WEIGHT] t - w (var=None)",
        "[ZERO_WEIGHT] t - i (var=None)",
    ]
    assert recs[0].var == "age" and recs[0].level == "ERROR" and recs[0].code == "ZERO_WEIGHT"
    assert recs[0].extra["var"] == "age" and recs[0].rows is None


# ---------------------------------------------------------------------------
# Store: filters, counts, escalation
# ---------------------------------------------------------------------------


@pytest.fixture
def filled():
    s = WarningStore()
    s.add(w(detail="1", level=Severity.INFO, where="sample.filter"))
    s.add(w(code="NEGATIVE_WEIGHT", detail="2", level=Severity.ERROR, where="weighting.adjust"))
    s.add(w(detail="3", level=Severity.WARNING))
    s.add(w(code="X", detail="4", level=Severity.ERROR, where=""))
    return s


@pytest.mark.parametrize(
    ("kwargs", "details"),
    [
        ({}, ["1", "2", "3", "4"]),
        ({"min_level": Severity.WARNING}, ["2", "3", "4"]),
        ({"code": "ZERO_WEIGHT"}, ["1", "3"]),
        ({"code": WarnCode.ZERO_WEIGHT}, ["1", "3"]),
        ({"where_contains": ""}, ["1", "2", "3", "4"]),
        ({"where_contains": "sample"}, ["1"]),
        ({"where_contains": "Sample"}, []),
        ({"min_level": Severity.ERROR, "code": "X"}, ["4"]),
    ],
)
def test_store_list_filters(filled, kwargs, details):
    assert [r.detail for r in filled.list(**kwargs)] == details


def test_store_list_hands_out_a_copy(filled):
    got = filled.list()
    assert got == filled._items and got is not filled._items
    got.append(w(detail="sneaked"))
    got.clear()
    assert len(filled) == 4


def test_store_counts(filled):
    assert filled.counts() == {"INFO": 1, "WARNING": 1, "ERROR": 2, "TOTAL": 4}
    assert list(filled.counts()) == ["INFO", "WARNING", "ERROR", "TOTAL"]
    assert WarningStore().counts() == {"INFO": 0, "WARNING": 0, "ERROR": 0, "TOTAL": 0}


def test_store_raise_if_errors_and_escalate(filled):
    with pytest.raises(OrvanWarningsError) as info:
        filled.raise_if_errors()
    e = info.value
    assert e.title == "2 warning(s) escalated" and e.code == "ORVAN_WARNINGS_ERROR" and e.where is None
    assert [m["detail"] for m in e.extra["warnings"]] == ["2", "4"]
    assert len(filled) == 4  # unchanged

    quiet = WarningStore()
    quiet.add(w(level=Severity.INFO))
    quiet.add(w(detail="x", level=Severity.WARNING))
    assert quiet.raise_if_errors() is None and quiet.escalate() is None
    assert WarningStore().escalate(min_level=Severity.INFO) is None

    many = WarningStore()
    for i in range(7):
        many.add(w(detail=str(i), level=Severity.INFO))
    with pytest.raises(OrvanWarningsError) as info:
        many.escalate(min_level=Severity.INFO)
    assert info.value.detail.endswith("\n… and 2 more")
    assert info.value.detail.count("\n- INFO ") == 5


# ---------------------------------------------------------------------------
# Store: exports
# ---------------------------------------------------------------------------


def test_store_json_export(filled):
    assert WarningStore().to_json() == b"[]"
    raw = filled.to_json()
    decoded = json.loads(raw)
    assert decoded == json.loads(json.dumps(filled.to_dicts()))
    assert [d["warning"]["detail"] for d in decoded] == ["1", "2", "3", "4"]
    assert b'"where":null' in raw and b", " not in raw  # compact


def test_store_json_rows_and_unencodable():
    s = WarningStore()
    s.add(w(rows=(2, 5), ts=TS))
    assert b'"rows":[2,5]' in s.to_json()
    s.add(w(detail="bad", expected=object()))
    with pytest.raises(TypeError):
        s.to_json()


def test_store_polars_export(filled):
    df = filled.to_polars()
    assert isinstance(df, pl.DataFrame) and df.height == 4
    assert df.columns == [
        "code",
        "title",
        "detail",
        "where",
        "param",
        "expected",
        "got",
        "hint",
        "docs_url",
        "extra",
        "level",
        "ts",
        "var",
        "rows",
    ]
    assert df["level"].to_list() == ["INFO", "ERROR", "WARNING", "ERROR"]
    assert df.schema["ts"] == pl.String and df.schema["level"] == pl.String
    assert df["extra"].struct.field("level").to_list() == df["level"].to_list()


def test_store_polars_export_reads_every_row():
    s = WarningStore(max_per_code=None)
    for i in range(120):
        s.add(w(detail=str(i), rows=None if i < 110 else (i,), var=None if i < 115 else "v"))
    df = s.to_polars()
    assert df.schema["rows"] == pl.List(pl.Int64)
    assert df["rows"].to_list()[-1] == [119] and df["var"].to_list()[-1] == "v"


@pytest.mark.parametrize(
    "first, second",
    [
        ([0, 1], "numeric"),
        ({"lo": 0}, 3),
        (3, "three"),
        (np.float64(1.5), np.int64(2)),
        (np.array([1.0, 2.5]), [1, 2]),
    ],
    ids=["list-text", "mapping-number", "number-text", "numpy-scalars", "numpy-array"],
)
def test_store_exports_values_of_different_types(first, second):
    s = WarningStore()
    s.add(w(detail="a", expected=first, extra={"n": first}, rows=(1,), var="v"))
    s.add(w(detail="b", expected=second, extra={"n": second}))
    df = s.to_polars()
    assert df.height == 2
    plain = [msgspec.to_builtins(v, enc_hook=lambda o: o.tolist()) for v in (first, second)]
    assert df["expected"].to_list() == [str(first), str(second)]
    got = df["extra"].struct.field("n").to_list()
    back = [json.loads(g) if isinstance(g, str) else g for g in got]  # mixed types: JSON text
    assert back == plain
    # the fields every export carries stay readable
    assert df["extra"].struct.field("rows").to_list() == [[1], None]
    assert df["extra"].struct.field("var").to_list() == ["v", None]
    doc = json.loads(s.to_json())
    assert [d["warning"]["expected"] for d in doc] == plain
    assert [d["warning"]["extra"]["n"] for d in doc] == plain


def test_store_polars_export_empty():
    df = WarningStore().to_polars()
    assert df.height == 0 and df.columns[0] == "code" and len(df.columns) == 14


def test_store_polars_missing(monkeypatch, filled):
    import sys

    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(RuntimeError, match="^Polars is not available$"):
        filled.to_polars()


# ---------------------------------------------------------------------------
# Store: refused records leave no trace
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "bad",
    [
        OrvanWarning("ZERO_WEIGHT", "t", "d", level=20),  # plain integer
        OrvanWarning("ZERO_WEIGHT", "t", "d", level="WARNING"),
        OrvanWarning("ZERO_WEIGHT", "t", "d", rows=5),  # not iterable
        OrvanWarning("ZERO_WEIGHT", "t", "d", ts="yesterday"),  # no isoformat
        OrvanWarning("ZERO_WEIGHT", "t", ["unhashable"]),
    ],
)
def test_store_refuses_bad_records_without_change(bad, caplog_warn):
    s = WarningStore(max_per_code=5)
    s.add(w(detail="ok"))
    caplog_warn.clear()
    with pytest.raises((TypeError, AttributeError)):
        s.add(bad)
    assert len(s) == 1 and s.counts()["TOTAL"] == 1
    assert s._seen == {w(detail="ok").key()} and s._per_code == {"ZERO_WEIGHT": 1}
    assert caplog_warn.records == []
    # the store still works and the same key can be added validly afterwards
    s.add(w())
    assert len(s) == 2


def test_store_slots_and_extend():
    s = WarningStore()
    with pytest.raises(AttributeError):
        s.other = 1
    s.extend(w(detail=str(i)) for i in range(3))
    assert [r.detail for r in s] == ["0", "1", "2"]


def test_record_round_trips_through_msgspec():
    r = w(ts=TS, rows=(1, 2))
    assert msgspec.json.decode(msgspec.json.encode(r), type=OrvanWarning) == r
