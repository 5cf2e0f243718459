"""load_dataset against a local example-dataset service on 127.0.0.1."""

from __future__ import annotations

import io
import json
import logging
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

import polars as pl
import pytest

import orvan
import orvan.datasets
from orvan.datasets import base

DATA = pl.DataFrame(
    {
        "id": [1, 2, 3, 4],
        "region": ["North", "South", "North", "East"],
        "age": [10, 30, 50, 18],
    }
)


def _parquet_bytes(df: pl.DataFrame) -> bytes:
    buf = io.BytesIO()
    df.write_parquet(buf)
    return buf.getvalue()


class Service:
    """Routes: path -> (status, body bytes, content type) or a callable(handler)."""

    def __init__(self):
        self.routes: dict = {}
        self.requests: list[tuple[str, list[tuple[str, str]], str]] = []
        self.lines: list[str] = []
        svc = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                svc.lines.append(self.requestline)
                path, _, query = self.path.partition("?")
                svc.requests.append((path, parse_qsl(query), query))
                route = svc.routes.get(path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if callable(route):
                    route(self)
                    return
                status, body, ctype = route
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def preview(self, name, payload, status=200):
        self.routes[f"/api/data/examples/by-name/{name}/preview"] = (
            status,
            json.dumps(payload).encode(),
            "application/json",
        )

    def download(self, name, body, status=200):
        self.routes[f"/api/data/examples/by-name/{name}/download"] = (
            status,
            body,
            "application/octet-stream",
        )

    def paths(self):
        return [p for p, _, _ in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service(tmp_path, monkeypatch):
    svc = Service()
    monkeypatch.setattr(base, "BASE_URL", svc.url)
    monkeypatch.setattr(base, "CACHE_DIR", tmp_path / "home" / ".orvan" / "datasets")
    yield svc
    svc.close()


PREVIEW = "/api/data/examples/by-name/demo/preview"
DOWNLOAD = "/api/data/examples/by-name/demo/download"


def test_names_and_settings():
    assert orvan.load_dataset is orvan.datasets.load_dataset is base.load_dataset
    assert orvan.datasets.__all__ == ["load_dataset"]
    import orvan.datasets.api as api

    assert [n for n in vars(api) if not n.startswith("__")] == []
    assert base.CACHE_DIR.parts[-2:] == (".orvan", "datasets")


def test_preview_default(service):
    service.preview("demo", [{"id": 1, "x": None}, {"id": 2, "x": "late"}])
    df = base.load_dataset("demo")
    assert df.to_dicts() == [{"id": 1, "x": None}, {"id": 2, "x": "late"}]
    assert service.requests == [(PREVIEW, [("n", "100")], "n=100")]
    assert not base.CACHE_DIR.exists()


def test_preview_query_parameters(service):
    service.preview("demo", {"id": [3], "age": [50]})
    where = {"region": "Nörth", "age": [">=", 18]}
    df = base.load_dataset(
        "demo",
        limit="5",
        where=where,
        select=["id", "age"],
        order_by=["age", "id"],
        descending=[True, False],
    )
    assert df.to_dict(as_series=False) == {"id": [3], "age": [50]}
    _, params, _ = service.requests[0]
    assert params == [
        ("n", "5"),
        ("where", '{"region":"N\\u00f6rth","age":[">=",18]}'),
        ("select", "id,age"),
        ("order_by", "age,id"),
        ("desc", "true,false"),
    ]
    base.load_dataset("demo", limit=2.9, where={}, order_by=["a", "b"], descending=True)
    assert service.requests[1][1] == [
        ("n", "2"),
        ("where", "{}"),
        ("order_by", "a,b"),
        ("desc", "true,true"),
    ]


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"limit": "many"}, ValueError),
        ({"where": {"d": object()}}, TypeError),
        ({"where": {"region": ()}}, ValueError),
        ({"where": {"and": []}}, ValueError),
        ({"where": {"and": [{"sex": "F"}], "region": "North"}}, ValueError),
        ({"select": [1]}, TypeError),
        ({"order_by": ["a", "b"], "descending": [True]}, ValueError),
        ({"order_by": ["a"], "descending": 1}, TypeError),
    ],
)
def test_preview_argument_errors_send_nothing(service, kwargs, exc):
    with pytest.raises(exc):
        base.load_dataset("demo", **kwargs)
    assert service.requests == []


def test_preview_failure_falls_back_to_download(service, caplog):
    service.preview("demo", {"error": "nope"}, status=404)
    service.download("demo", _parquet_bytes(DATA))
    caplog.set_level(logging.INFO, logger="orvan.datasets.base")
    with pytest.warns(UserWarning, match="^Preview failed") as seen:
        df = base.load_dataset("demo", limit=1, where={"region": "North"}, select=["id"])
    assert df["id"].to_list() == [1]  # the first `limit` matching rows, as the preview gives
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and len(seen) == 1 and str(seen[0].message) == warnings[0]
    assert warnings[0].startswith("Preview failed (") and warnings[0].endswith(
        "), falling back to full download: the first 1 matching rows of the downloaded dataset "
        "are returned (limit=None returns them all)."
    )
    assert service.paths() == [PREVIEW, DOWNLOAD]
    cached = base.CACHE_DIR / "demo.parquet"
    assert pl.read_parquet(cached).equals(DATA)
    assert sorted(p.name for p in base.CACHE_DIR.iterdir()) == ["demo.parquet"]


def test_preview_not_json_reaches_caller(service):
    service.routes[PREVIEW] = (200, b"<!doctype html><html>Sign in</html>", "text/html")
    service.download("demo", _parquet_bytes(DATA))
    with pytest.raises(ValueError) as info:
        base.load_dataset("demo")
    assert service.paths() == [PREVIEW]
    text = str(info.value)
    assert "'demo'" in text and "text/html, not JSON" in text and "<!doctype html>" in text
    assert "TAMSEL_BASE_URL" in text and service.url in text


def test_local_path_filters_selects_sorts(service, caplog):
    service.download("demo", _parquet_bytes(DATA))
    df = base.load_dataset(
        "demo",
        limit=None,
        where={"or": [{"region": "North"}, {"age": ("<", 20)}]},
        select=["age", "id"],
        order_by=["age"],
        descending=True,
    )
    assert df.to_dict(as_series=False) == {"age": [50, 18, 10], "id": [3, 4, 1]}
    assert service.paths() == [DOWNLOAD]

    caplog.set_level(logging.INFO, logger="orvan.datasets.base")
    df = base.load_dataset("demo", force_local=True, where={})
    assert df.equals(DATA)  # all rows, not 100; empty where applies no filter
    assert service.paths() == [DOWNLOAD]  # cache hit: no request
    path = base.CACHE_DIR / "demo.parquet"
    assert f"Loading cached dataset from: {path}" in caplog.text


def test_local_path_errors(service):
    service.download("demo", _parquet_bytes(DATA))
    with pytest.raises(TypeError, match="Invalid where spec"):
        base.load_dataset("demo", limit=None, where=[{"id": 1}])
    with pytest.raises(ValueError, match="Length of `descending` must match `order_by`."):
        base.load_dataset("demo", limit=None, order_by=["id", "age"], descending=[True])
    assert (base.CACHE_DIR / "demo.parquet").exists()
    with pytest.raises(pl.exceptions.PolarsError):
        base.load_dataset("demo", limit=None, select=["id"], order_by=["age"])
    # `descending` is not looked at without sort keys
    assert base.load_dataset("demo", limit=None, descending=[True]).height == 4


def test_forced_download_replaces_and_failures_keep_cache(service):
    service.download("demo", _parquet_bytes(DATA))
    base.load_dataset("demo", limit=None)
    cached = base.CACHE_DIR / "demo.parquet"
    shared = base.CACHE_DIR.parent / "shared.parquet"  # the user's second name of the cached copy
    os.link(cached, shared)
    os.chmod(cached, 0o640)
    newer = DATA.head(2)
    service.download("demo", _parquet_bytes(newer))
    assert base.load_dataset("demo", limit=None).equals(DATA)  # cached
    assert base.load_dataset("demo", limit=None, force_download=True).equals(newer)
    # written by the package's one writer: the copy keeps its names and its mode
    assert pl.read_parquet(shared).equals(newer) and os.stat(cached).st_nlink == 2
    assert os.stat(cached).st_mode & 0o777 == 0o640

    def broken(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", "100000")
        handler.end_headers()
        handler.wfile.write(b"PAR1" + b"x" * 100)
        handler.wfile.flush()
        handler.close_connection = True

    for route in (broken, (500, b"server error", "text/plain"), (200, b"<html>", "text/html")):
        service.routes[DOWNLOAD] = route
        with pytest.raises(RuntimeError, match="^Failed to download dataset: ") as ei:
            base.load_dataset("demo", limit=None, force_download=True)
        assert ei.value.__cause__ is not None
        assert sorted(p.name for p in base.CACHE_DIR.iterdir()) == ["demo.parquet"]
        assert pl.read_parquet(base.CACHE_DIR / "demo.parquet").equals(newer)


def test_download_of_unknown_dataset_caches_nothing(service):
    with pytest.raises(RuntimeError, match="404"):
        base.load_dataset("nothing", force_local=True)
    assert list(base.CACHE_DIR.iterdir()) == []


@pytest.mark.parametrize(
    "name",
    ["../evil", "a/b", "a\\b", "..", ".hidden", "", "x?n=1", "x#y", "a b", "x" * 300, None, 5],
)
def test_unsafe_names_are_refused(service, name):
    with pytest.raises(ValueError, match="Invalid dataset name"):
        base.load_dataset(name)
    with pytest.raises(ValueError, match="Invalid dataset name"):
        base._download_parquet_cached(service.url + "/x", name)
    assert service.requests == []


def test_base_url_is_taken_unchanged(service, monkeypatch):
    monkeypatch.setattr(base, "BASE_URL", service.url + "/")
    service.preview("demo", [])
    assert base.load_dataset("demo").height == 0
    assert service.lines == ["GET //api/data/examples/by-name/demo/preview?n=100 HTTP/1.1"]


# ---------------------------------------------------------------------------
# Filters, limits, time limits and secrets
# ---------------------------------------------------------------------------

DEMO = pl.DataFrame(
    {
        "id": range(300),
        "region": [["North", "South", "N", "o"][i % 4] for i in range(300)],
        "name": [["axb", "a.b", "(x", "zzz"][i % 4] for i in range(300)],
    }
)


@pytest.fixture
def demo(service):
    service.preview("demo", {}, status=503)  # the preview fails ...
    service.download("demo", _parquet_bytes(DEMO))  # ... the download works
    return service


@pytest.mark.parametrize(
    "where, values",
    [
        ({"region": ("in", "North")}, ["North"]),
        ({"region": ("iin", "north")}, ["North"]),
        ({"region": ("in", ["N", "o"])}, ["N", "o"]),
        ({"name": ("ilike", "a.b")}, ["a.b"]),
        ({"name": ("ilike", "(%")}, ["(x"]),
        ({"name": ("ilike", "A%B")}, ["axb", "a.b"]),
        ({"name": ("ilike", "Z")}, ["zzz"]),
    ],
)
def test_in_and_ilike_match_literally(demo, where, values):
    df = base.load_dataset("demo", limit=None, where=where)
    column = next(iter(where))
    expected = DEMO.filter(pl.col(column).is_in(values))
    assert df.equals(expected)


def test_text_operand_of_in_is_sent_as_one_value(demo):
    demo.preview("demo", [{"id": 0}])
    base.load_dataset("demo", where={"or": [{"region": ("in", "North")}, {"name": ["iin", "AXB"]}]})
    sent = dict(demo.requests[-1][1])["where"]
    assert json.loads(sent) == {"or": [{"region": ["in", ["North"]]}, {"name": ["iin", ["AXB"]]}]}


def test_failed_preview_returns_limit_rows(demo):
    with pytest.warns(UserWarning, match="limit=None returns them all"):
        df = base.load_dataset("demo", limit=10)
    assert df.equals(DEMO.head(10))
    with pytest.warns(UserWarning):
        df = base.load_dataset(
            "demo", limit=3, where={"region": "South"}, select=["id"], order_by=["id"], descending=True
        )
    assert df["id"].to_list() == [297, 293, 289]
    assert base.load_dataset("demo", limit=10, force_local=True).height == 300


def test_corrupt_cached_copy_is_downloaded_again(demo, caplog):
    base.CACHE_DIR.mkdir(parents=True)
    (base.CACHE_DIR / "demo.parquet").write_bytes(b"not parquet at all")
    caplog.set_level(logging.WARNING, logger="orvan.datasets.base")
    assert base.load_dataset("demo", limit=None).equals(DEMO)
    assert "not a valid Parquet file" in caplog.text
    assert pl.read_parquet(base.CACHE_DIR / "demo.parquet").equals(DEMO)


@pytest.mark.parametrize(
    "kwargs, missing",
    [
        ({"where": {"regoin": "North"}}, "'regoin'"),
        ({"where": {"or": [{"id": 1}, {"nme": "x"}]}}, "'nme'"),
        ({"select": ["id", "zz"]}, "'zz'"),
        ({"order_by": ["nope"]}, "'nope'"),
    ],
)
def test_unknown_columns_are_named(demo, kwargs, missing):
    with pytest.raises(ValueError) as info:
        base.load_dataset("demo", limit=None, **kwargs)
    assert missing in str(info.value) and "id, region, name" in str(info.value)


def test_password_of_the_service_address_stays_hidden(service, monkeypatch, caplog):
    seen_auth = []
    service.routes[DOWNLOAD] = lambda h: (seen_auth.append(h.headers.get("Authorization")), h.send_error(404))
    monkeypatch.setattr(base, "BASE_URL", service.url.replace("http://", "http://user:s3cretpw@"))
    caplog.set_level(logging.DEBUG)
    with pytest.warns(UserWarning) as seen, pytest.raises(RuntimeError) as info:
        base.load_dataset("demo", limit=5)
    assert "s3cretpw" not in str(info.value) and "user:***@" not in str(info.value)
    assert "TAMSEL_BASE_URL" in str(info.value) and service.url in str(info.value)
    assert all("s3cretpw" not in str(w.message) for w in seen)
    assert all("s3cretpw" not in r.getMessage() for r in caplog.records)
    assert seen_auth and seen_auth[0].startswith("Basic ")  # the user part goes as authentication


@pytest.mark.parametrize("session", ["Qs3cret", "ab'(Qs3cret)", 'a b"<Qs3cret>'])
def test_query_values_of_the_service_address_stay_hidden(service, monkeypatch, caplog, session):
    import traceback

    secret = "Qs3cret"
    service.routes[DOWNLOAD] = (404, b"", "text/plain")
    # a gateway that takes a session in the query: every request carries it
    monkeypatch.setattr(base, "BASE_URL", f"{service.url}/gw?session={session}&jwt={secret}")
    caplog.set_level(logging.DEBUG)
    with pytest.warns(UserWarning) as seen, pytest.raises(RuntimeError) as info:
        base.load_dataset("demo", limit=5)
    assert any(secret in query for _, _, query in service.requests)  # it was sent
    chain, todo = [], [info.value]
    while todo:
        e = todo.pop()
        if e is not None and all(e is not c for c in chain):
            chain.append(e)
            todo += [e.__cause__, e.__context__]
    assert len(chain) >= 2  # the download's own failure rides along as the cause
    shown = [str(w.message) for w in seen] + [r.getMessage() for r in caplog.records]
    shown += [str(e) + "".join(traceback.format_exception(e)) for e in chain]
    assert all(secret not in text for text in shown)
    assert any(r.name == "httpx" and "session=***" in r.getMessage() for r in caplog.records)
    assert f"{service.url}/gw?session=***" in str(info.value)


def test_no_service_names_the_address_and_the_variable(service, monkeypatch):
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    monkeypatch.setattr(base, "BASE_URL", f"http://user:pw@127.0.0.1:{port}")
    with pytest.raises(RuntimeError) as info:
        base.load_dataset("demo", force_local=True)
    text = str(info.value)
    assert f"http://127.0.0.1:{port}/api/data/examples/by-name/demo/download" in text
    assert "TAMSEL_BASE_URL" in text and ":pw@" not in text


def test_stalled_service_gives_up_within_the_time_limits(tmp_path, monkeypatch):
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)  # accepts connections (the kernel does) and never answers
    try:
        monkeypatch.setattr(base, "BASE_URL", f"http://127.0.0.1:{listener.getsockname()[1]}")
        monkeypatch.setattr(base, "CACHE_DIR", tmp_path / "cache")
        monkeypatch.setattr(base, "CONNECT_TIMEOUT", 0.5)
        monkeypatch.setattr(base, "READ_TIMEOUT", 0.5)
        with pytest.warns(UserWarning, match="^Preview failed"), pytest.raises(RuntimeError, match="timed out"):
            base.load_dataset("demo")
    finally:
        listener.close()
    assert list((tmp_path / "cache").iterdir()) == []


def test_time_limits_are_module_settings():
    assert (base.CONNECT_TIMEOUT, base.READ_TIMEOUT) == (10.0, 30.0)
    timeout = base._timeout()
    assert (timeout.connect, timeout.read) == (10.0, 30.0)


def test_download_with_progress_display_gives_the_same_file(demo, monkeypatch, capsys):
    monkeypatch.setattr(base, "SHOW_PROGRESS", True)
    assert base.load_dataset("demo", limit=None).equals(DEMO)
    err = capsys.readouterr().err
    assert "Downloading 'demo':" in err and " of " in err  # the service sends a length
    monkeypatch.setattr(base, "SHOW_PROGRESS", None)  # not a terminal here: nothing shown
    base.load_dataset("demo", limit=None, force_download=True)
    assert capsys.readouterr().err == ""
