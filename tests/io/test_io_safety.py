"""Writes that fail leave the old file alone; secrets stay out of logs and errors."""

from __future__ import annotations

import errno
import io
import logging
import os
import stat
import sys

import numpy as np
import polars as pl
import pytest

import orvan
from orvan import Design, Sample
from orvan.errors.io_errors import IoError

WRITERS = {
    "csv": ("data.csv", orvan.write_csv, orvan.read_csv),
    "parquet": ("data.parquet", orvan.write_parquet, orvan.read_parquet),
    "sas": ("data.xpt", orvan.write_sas, orvan.read_sas),
    "spss": ("data.sav", orvan.write_spss, orvan.read_spss),
    "stata": ("data.dta", orvan.write_stata, orvan.read_stata),
}


def _small() -> Sample:
    return Sample(pl.DataFrame({"a": [1.0, 2.0, 3.0]}))


def _big() -> Sample:
    n = 20_000  # random values: compressed formats stay well over the limits used here
    rng = np.random.default_rng(7)
    return Sample(pl.DataFrame({"a": rng.random(n), "b": rng.random(n)}))


def _partial_polars_writer(real):
    def write(self, file, **kwargs):
        real(self.head(3), file, **kwargs)
        with open(file, "ab") as fh:
            fh.write(b"cut off")
        raise OSError(errno.ENOSPC, "No space left on device")

    return write


def _assert_old_file_kept(tmp_path, fmt, old_bytes, read):
    name = WRITERS[fmt][0]
    assert (tmp_path / name).read_bytes() == old_bytes
    assert read(tmp_path / name).height == 3
    assert sorted(os.listdir(tmp_path)) == [name]  # no temporary file left


@pytest.mark.parametrize("fmt, method", [("csv", "write_csv"), ("parquet", "write_parquet")])
def test_failed_polars_write_keeps_the_old_file(tmp_path, monkeypatch, fmt, method):
    name, write, read = WRITERS[fmt]
    write(_small(), tmp_path / name)
    old = (tmp_path / name).read_bytes()
    monkeypatch.setattr(pl.DataFrame, method, _partial_polars_writer(getattr(pl.DataFrame, method)))
    with pytest.raises(IoError) as info:
        write(_big(), tmp_path / name)
    assert info.value.code == "IO_WRITE_FAILED"
    monkeypatch.undo()
    _assert_old_file_kept(tmp_path, fmt, old, read)


@pytest.mark.skipif(sys.platform == "win32", reason="file-size limits are POSIX")
@pytest.mark.parametrize("limit", [80 * 1250, 80 * 1000])
@pytest.mark.parametrize("fmt", list(WRITERS))
def test_write_over_a_file_size_limit_keeps_the_old_file(tmp_path, fmt, limit):
    import resource

    name, write, read = WRITERS[fmt]
    write(_small(), tmp_path / name)
    old = (tmp_path / name).read_bytes()
    big = _big()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        with pytest.raises(IoError) as info:
            write(big, tmp_path / name)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    # named as such, also by the writers that lose the system's error ("Unable to write data")
    assert info.value.code == "IO_WRITE_FAILED" and info.value.title == "File too large"
    assert f"file-size limit of {limit} bytes (ulimit -f)" in info.value.detail
    _assert_old_file_kept(tmp_path, fmt, old, read)


def test_short_transport_file_is_reported_with_row_counts(tmp_path, monkeypatch):
    import orvan_io

    def short_writer(df, path, **kwargs):
        real_write(df.head(5), path, **kwargs)

    prs = orvan_io._pyreadstat()
    real_write = prs.write_xport
    monkeypatch.setattr(prs, "write_xport", short_writer)
    with pytest.raises(IoError) as info:
        orvan.write_sas(_big(), tmp_path / "x.xpt")
    assert "the written file holds 5 of 20000 rows" in info.value.detail
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# What the writers refuse, before any file is touched
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["sas", "spss", "stata"])
@pytest.mark.parametrize(
    "column",
    [
        pl.Series("lst", [[1, 2], [3]]),
        pl.Series("st", [{"x": 1}, {"x": 2}]),
        pl.Series("arr", [[1, 2], [3, 4]], dtype=pl.Array(pl.Int64, 2)),
    ],
)
def test_nested_columns_are_refused(tmp_path, fmt, column):
    name, write, _ = WRITERS[fmt]
    with pytest.raises(IoError) as info:
        write(Sample(pl.DataFrame([column, pl.Series("ok", [1, 2])])), tmp_path / name)
    assert info.value.code == "IO_WRITE_FAILED" and repr(column.name) in info.value.detail
    assert "nested" in info.value.detail and os.listdir(tmp_path) == []


def test_stata_names_over_32_characters_are_named(tmp_path):
    long = "a_very_long_column_name_over_32_chars"
    with pytest.raises(IoError) as info:
        orvan.write_stata(Sample(pl.DataFrame({long: [1], "ok": [2]})), tmp_path / "x.dta")
    assert info.value.code == "IO_WRITE_FAILED"
    assert repr(long) in info.value.detail and "32" in info.value.detail
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fmt", list(WRITERS))
def test_write_into_a_missing_folder_names_the_folder(tmp_path, fmt):
    name, write, _ = WRITERS[fmt]
    with pytest.raises(IoError) as info:
        write(_small(), tmp_path / "nope" / name)
    assert info.value.code == "FILE_NOT_FOUND"
    assert info.value.detail == f"The folder {tmp_path / 'nope'} does not exist."


def test_stata_keeps_integer_columns_integers(tmp_path):
    frame = pl.DataFrame(
        {
            "i64": [1, 2, None],
            "u32": pl.Series([1, 2, 3], dtype=pl.UInt32),
            "big": [1, 2, 2**40],
            # a Stata long holds -2147483647..2147483620: the 32-bit values
            # beyond it are written as doubles, as 64-bit ones are
            "i32_long": pl.Series([-2_147_483_647, 2_147_483_620, None], dtype=pl.Int32),
            "i32_top": pl.Series([1, 2_147_483_621, 2**31 - 1], dtype=pl.Int32),
            "i64_top": [1, 2_147_483_621, 2**31 - 1],
            "i32_bottom": pl.Series([1, None, -(2**31)], dtype=pl.Int32),
        }
    )
    orvan.write_stata(Sample(frame), tmp_path / "x.dta")
    back = orvan.read_stata(tmp_path / "x.dta")
    assert back["i64"].dtype.is_integer() and back["i64"].to_list() == [1, 2, None]
    assert back["u32"].dtype.is_integer() and back["u32"].to_list() == [1, 2, 3]
    assert back["big"].to_list() == [1.0, 2.0, float(2**40)]  # beyond a Stata long: a double
    assert back["i32_long"].dtype.is_integer()
    assert back["i32_long"].to_list() == [-2_147_483_647, 2_147_483_620, None]
    for name in ("i32_top", "i64_top", "i32_bottom"):
        assert back[name].dtype == pl.Float64, name
        assert back[name].to_list() == frame[name].cast(pl.Float64).to_list(), name


# ---------------------------------------------------------------------------
# Secrets
# ---------------------------------------------------------------------------

SECRET = "SECRET123"
OPTIONS = {"storage_options": {"aws_secret_access_key": SECRET, "aws_region": "eu-west-1"}}


@pytest.mark.parametrize(
    "call",
    [
        lambda p: orvan.scan_parquet("s3://bucket/x.parquet", **OPTIONS),
        lambda p: orvan.scan_csv("s3://bucket/x.csv", **OPTIONS),
        lambda p: orvan.read_parquet(p / "missing.parquet", **OPTIONS),
        lambda p: orvan.write_parquet(_small(), f"s3://user:{SECRET}@bucket/x.parquet", **OPTIONS),
        lambda p: orvan.write_csv(_small(), p / "x.csv", credential_provider=SECRET),
        lambda p: orvan.read_csv(f"http://user:{SECRET}@127.0.0.1:1/x.csv"),
        lambda p: orvan.read_parquet(f"s3://user:{SECRET}@bucket/x.parquet", **OPTIONS),
    ],
)
def test_secrets_reach_no_log_record_and_no_error(tmp_path, caplog, call):
    _assert_no_secret_shown(caplog, lambda: call(tmp_path))


def _chain(exc):
    """``exc`` and every cause and context behind it, shown in a traceback or not."""
    seen, todo = [], [exc]
    while todo:
        e = todo.pop()
        if e is not None and all(e is not s for s in seen):
            seen.append(e)
            todo += [e.__cause__, e.__context__]
    return seen


def _assert_no_secret_shown(caplog, call):
    import traceback

    caplog.set_level(logging.DEBUG)
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the call itself may fail: only its texts matter here
        text = "".join(traceback.format_exception(exc))
        for e in _chain(exc):
            text += str(e) + repr(e.args) + "".join(traceback.format_exception(e))
            if isinstance(e, IoError):
                text += repr(e.to_dict())
        assert SECRET not in text
    for record in caplog.records:
        assert SECRET not in record.getMessage()
        assert SECRET not in (record.exc_text or "")


@pytest.fixture(scope="module")
def refusing_server():
    """The address of a local server that answers every request with 403."""
    import http.server
    import threading

    class Refuse(http.server.BaseHTTPRequestHandler):
        def _refuse(self):
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_HEAD = do_PUT = do_POST = _refuse

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refuse)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize(
    "call",
    [
        lambda h: orvan.read_csv(f"http://{SECRET}@{h}/x.csv"),
        lambda h: orvan.read_csv(f"http://user:p@{SECRET}@{h}/x.csv"),
        # a password that was not encoded: "/", a blank, "#", "?" in it
        lambda h: orvan.read_csv(f"http://usr:{SECRET}/x@{h}/x.csv"),
        lambda h: orvan.read_parquet(f"http://usr:a/{SECRET}@{h}/x.parquet"),
        lambda h: orvan.read_csv(f"http://u:a {SECRET}@{h}/x.csv"),
        lambda h: orvan.read_csv(f"http://u:p#{SECRET}@{h}/x.csv"),
        lambda h: orvan.read_csv(f"http://usr:Ab3:/{SECRET}@{h}/x.csv"),
        lambda h: orvan.create_from_parquet(f"http://usr:Ab3:/{SECRET}@{h}/x.parquet"),
        lambda h: orvan.read_parquet(f"http://u:{SECRET}?x@{h}/x.parquet"),
        lambda h: orvan.write_csv(_small(), f"http://u:{SECRET}/x@{h}/x.csv"),
        lambda h: orvan.read_stata(f"http://u:{SECRET}/x@{h}/x.dta"),
        lambda h: orvan.read_csv(f"http://{h}/x.csv?v=1&sig={SECRET}"),
        lambda h: orvan.scan_parquet(f"http://{h}/x.parquet?X-Amz-Credential={SECRET}"),
        lambda h: orvan.read_parquet(f"http://{h}/x.parquet?access_token={SECRET}"),
        lambda h: orvan.write_csv(_small(), f"http://{h}/x.csv?API_KEY={SECRET}"),
        lambda h: orvan.read_csv(f"http://{h}/x.csv?Signature={SECRET}", separator=";"),
        # every query value, whatever its name
        lambda h: orvan.read_csv(f"http://{h}/x.csv?pass={SECRET}"),
        lambda h: orvan.read_csv(f"http://{h}/x.csv?v=2&pw={SECRET}&n=1"),
        lambda h: orvan.read_parquet(f"http://{h}/x.parquet?session={SECRET}"),
        lambda h: orvan.scan_csv(f"http://{h}/x.csv?jwt={SECRET}"),
        lambda h: orvan.write_parquet(_small(), f"http://{h}/x.parquet?code={SECRET}"),
        lambda h: orvan.read_csv(f"http://{h}/x.csv?{SECRET}"),
        # path parameters and fragments, whatever their names
        lambda h: orvan.read_csv(f"http://{h}/x.csv;jsessionid={SECRET}"),
        lambda h: orvan.read_parquet(f"http://{h}/x.parquet;PHPSESSID={SECRET}?v=1"),
        lambda h: orvan.scan_csv(f"http://{h}/d;v={SECRET}/x.csv"),
        lambda h: orvan.scan_parquet(f"http://{h}/x.parquet#{SECRET}"),
        lambda h: orvan.write_csv(_small(), f"http://{h}/x.csv;sid={SECRET}#{SECRET}"),
        lambda h: orvan.write_parquet(_small(), f"http://{h}/x.parquet;a={SECRET}"),
        lambda h: orvan.read_spss(f"http://{h}/x.sav;jsessionid={SECRET}"),
        lambda h: orvan.read_stata(f"http://{h}/x.dta#{SECRET}"),
        lambda h: orvan.read_sas(f"http://{h}/x.xpt;jsessionid={SECRET}"),
        lambda h: orvan.write_stata(_small(), f"http://{h}/x.dta;jsessionid={SECRET}"),
        lambda h: orvan.write_spss(_small(), f"http://{h}/x.sav#{SECRET}"),
        lambda h: orvan.write_sas(_small(), f"http://{h}/x.xpt;k={SECRET}"),
        lambda h: orvan.create_from_csv(f"http://{h}/x.csv;jsessionid={SECRET}#{SECRET}"),
        # whatever a value holds: quotes, blanks, "<", brackets
        lambda h: orvan.read_csv(f"http://{h}/x.csv?token=ab'{SECRET}"),
        lambda h: orvan.read_parquet(f'http://{h}/x.parquet?token=ab"{SECRET}'),
        lambda h: orvan.scan_csv(f"http://{h}/x.csv?token=a <{SECRET}>"),
        lambda h: orvan.read_csv(f"http://{h}/x.csv?token=({SECRET})"),
        lambda h: orvan.scan_parquet(f"http://{h}/x.parquet#({SECRET})"),
        lambda h: orvan.read_csv(f"http://{h}/x.csv;jsessionid=AB({SECRET})EF"),
        lambda h: orvan.write_csv(_small(), f"http://{h}/x.csv?k=a b'{SECRET}"),
        lambda h: orvan.write_parquet(_small(), f"http://{h}/x.parquet;jsessionid=({SECRET})"),
        lambda h: orvan.read_stata(f"http://{h}/x.dta?token=ab'{SECRET}"),
        lambda h: orvan.write_spss(_small(), f"http://{h}/x.sav#({SECRET})"),
        lambda h: orvan.create_from_parquet(f"http://{h}/x.parquet?token=ab'{SECRET}"),
    ],
)
def test_url_user_parts_and_query_secrets_reach_no_log_and_no_error(caplog, refusing_server, call):
    _assert_no_secret_shown(caplog, lambda: call(refusing_server))


@pytest.mark.parametrize(
    "text, shown",
    [
        ("https://user:p@S@host/x.csv", "https://***@host/x.csv"),  # to the last "@" before the host's "/"
        ("https://S@host:8080/x", "https://***@host:8080/x"),
        ("s3:/user:S@bucket/x.parquet", "s3:/***@bucket/x.parquet"),  # as a path object folds it
        # every query and fragment value, whatever its name; scheme, host and path stay
        ("at 'https://h/x.csv?a=1&sig=S&Access_Token=S#k'", "at 'https://h/x.csv?a=***&sig=***&Access_Token=***#***"),
        (
            "https://h/me/x?design=1&X-Amz-Signature=S&sessionToken=S&apikey=S&PASSWORD=S#access_token=S",
            "https://h/me/x?design=***&X-Amz-Signature=***&sessionToken=***&apikey=***&PASSWORD=***#access_token=***",
        ),
        # a user part runs to the last "@" before the first "/" after the host, whatever it holds: a
        # password with "/", ":/", blanks, "?" or "#"
        ("https://u:S28/x@h/p", "https://***@h/p"),
        ("https://usr:Ab3:/S@host/x.csv", "https://***@host/x.csv"),
        ("see https://usr:Ab3:/S@host/x.csv (os error 2)", "see https://***@host/x.csv (os error 2)"),
        ("failed: https://usr:SEC2/x@host/x.csv (os error)", "failed: https://***@host/x.csv (os error)"),
        ("https://u:a b/c@h/x.csv?v=1", "https://***@h/x.csv?v=***"),
        ("'https://u:S@h/x@v2/x.csv' not found", "'https://***@h/x@v2/x.csv' not found"),
        # an "@" of the path is no user part: the host stays
        ("https://h/@me/x", "https://h/@me/x"),
        ("https://cdn.example.org/gh/team/repo@v2/data.csv", "https://cdn.example.org/gh/team/repo@v2/data.csv"),
        ("https://[::1]:8080/a@b/x.csv", "https://[::1]:8080/a@b/x.csv"),
        # "?" or "#" before the "@": all that follows is taken as the query
        ("https://u:p#S@h/x.csv", "https://***@***"),
        ("https://h/x.csv?to=a@b&sig=S", "https://h/x.csv?to=***&sig=***"),
        ("https://h/x.csv and https://u:S/x@h/y.csv", "https://h/x.csv and https://***@h/y.csv"),
        (
            "http://h:80/d/x.csv?pass=S&pw=S;session=S&jwt=S&code=S&S&empty=",
            "http://h:80/d/x.csv?pass=***&pw=***;session=***&jwt=***&code=***&***&empty=",
        ),
        ("http://127.0.0.1:8000/api/x?n=5", "http://127.0.0.1:8000/api/x?n=***"),
        ("failed for x.csv?v=1&state=S (os error)", "failed for x.csv?v=***&state=*** (os error)"),  # no scheme
        ("for path x.csv?S: denied", "for path x.csv?*** denied"),
        ("no file matches data_?.csv or (?i)x", "no file matches data_?.csv or (?i)x"),  # patterns
        ("headers &pw=S ;jwt=S and &rows=3", "headers &pw=*** ;jwt=*** and &rows=3"),  # lone pairs: secret names
        ("/data/user@host/x.csv?sig", "/data/user@host/x.csv?***"),  # not a URL: no user part; a query-like tail
        ("what? a=1 and b=2", "what? a=1 and b=2"),  # prose
        # path parameters and fragments: every value; scheme, host and path stay
        ("https://h/a/x.csv;jsessionid=S?x=1#S", "https://h/a/x.csv;jsessionid=***?x=***#***"),
        ("https://h/p;v=S/x.csv;PHPSESSID=S", "https://h/p;v=***;PHPSESSID=***"),
        ("location: x.csv#S", "location: x.csv#***"),
        ("location: /d/x.csv;jsessionid=S (os error 2)", "location: /d/x.csv;jsessionid=*** (os error 2)"),
        ("at 'x.parquet;any=S;b=S#k=S&S'", "at 'x.parquet;any=***;b=***#k=***&***"),
        ("C# and F# code; a=1", "C# and F# code; a=1"),
        # inside a URL a value runs to the next "&", ";" or "#", whatever it holds, the last one to the end
        ("GET https://h/x.csv?token=ab'S' failed", "GET https://h/x.csv?token=***"),
        ('GET https://h/x.csv?token=a"b<S>c d&n=1 failed', "GET https://h/x.csv?token=***&n=***"),
        ("at https://h/x.csv;jsessionid=AB(CD)EF (os error 2)", "at https://h/x.csv;jsessionid=***"),
        ("at https://h/x.csv;jsessionid=AB(CD)EF?x=(1) 2", "at https://h/x.csv;jsessionid=***?x=***"),
        ("at https://h/x.csv?token=(S) [x]", "at https://h/x.csv?token=***"),
        ("at https://h/x.csv#(S) ok", "at https://h/x.csv#***"),
        ("https://us'er:S@host/x.csv", "https://***@host/x.csv"),
        ("'https://h/x.csv' and https://h/y.csv", "'https://h/x.csv' and https://h/y.csv"),
        # outside a URL: to a blank, or to a bracket that closes one opened before the value
        ("x.csv?token=ab'S' failed", "x.csv?token=*** failed"),
        ("(see x.csv?sig=S) and more", "(see x.csv?sig=***) and more"),
        ("[x.csv?token=(S)] ok", "[x.csv?token=***] ok"),
        ("x.csv#(S) ok", "x.csv#*** ok"),
        ("location: x.csv;jsessionid=AB(CD)EF done", "location: x.csv;jsessionid=*** done"),
    ],
)
def test_url_secrets_are_masked(text, shown):
    from orvan.utils.redact import redact_url_secrets

    assert redact_url_secrets(text) == shown


@pytest.mark.parametrize(
    "scan, address",
    [
        (orvan.scan_csv, "http://{h}/x.csv?token={S}"),
        (orvan.scan_parquet, "http://{h}/x.parquet?X-Amz-Signature={S}&X-Amz-Date=1"),
        (orvan.scan_csv, "http://u:{S}@{h}/x.csv"),
        (orvan.scan_parquet, "s3://key:{S}@bucket/x.parquet"),
        (orvan.scan_parquet, "http://u:a/{S}@{h}/x.parquet"),  # a password that was not encoded
        (orvan.scan_csv, "http://usr:Ab3:/{S}@{h}/x.csv"),
        (orvan.scan_csv, "http://{h}/x.csv;jsessionid={S}"),
        (orvan.scan_parquet, "http://{h}/x.parquet#{S}"),
        (orvan.scan_csv, "http://{h}/x.csv?{S}"),
        (orvan.scan_parquet, ["http://{h}/a.parquet", "http://{h}/b.parquet?sig={S}"]),
    ],
)
def test_scans_refuse_an_address_holding_secrets_and_name_what_works(caplog, refusing_server, scan, address):
    given = [a.format(h=refusing_server, S=SECRET) for a in address] if isinstance(address, list) else None
    given = given or address.format(h=refusing_server, S=SECRET)
    with pytest.raises(IoError) as info:
        scan(given)
    assert info.value.code == "URL_HOLDS_SECRETS" and info.value.where == f"io.{scan.__name__}"
    assert "storage_options" in info.value.hint and f"read_{scan.__name__[5:]}" in info.value.hint
    _assert_no_secret_shown(caplog, lambda: scan(given))


@pytest.mark.parametrize("scan, name", [(orvan.scan_parquet, "x.parquet"), (orvan.scan_csv, "x.csv")])
def test_scans_with_credentials_in_storage_options_fail_to_collect_without_showing_them(
    caplog, refusing_server, scan, name
):
    options = {
        "aws_access_key_id": "AKIAEXAMPLE",
        "aws_secret_access_key": SECRET,
        "aws_session_token": SECRET,
        "aws_endpoint_url": f"http://{refusing_server}",
        "aws_allow_http": "true",
        "aws_region": "us-east-1",
    }
    frame = scan(f"s3://bucket/{name}", storage_options=options)
    with pytest.raises(Exception) as info:  # Polars' own error, raised out of the package's hands
        frame.collect()
    assert "403" in str(info.value)
    _assert_no_secret_shown(caplog, frame.collect)


@pytest.mark.parametrize(
    "url, parts",
    [
        ("https://usr:Ab3:/S@host/x.csv", ["usr:Ab3:/S@"]),
        ("https://u:p@S@h/x.csv", ["u:p@S@"]),
        ("https://cdn.example.org/gh/team/repo@v2/data.csv", []),
        ("https://u:S@h/gh/repo@v2/data.csv", ["u:S@"]),
        ("https://h:8080/a@b/x.csv?sig=S", ["?sig=S"]),
    ],
)
def test_the_user_part_is_one_rule_for_masking_scanning_and_splitting(url, parts):
    from orvan.utils.redact import redact_url_secrets, split_url_credentials, url_secret_parts

    assert url_secret_parts(url) == parts
    user = next((p for p in parts if p.endswith("@")), None)
    assert split_url_credentials(url) == (
        url.replace(user, "") if user else url,
        None if user is None else (user[:-1].partition(":")[0], user[:-1].partition(":")[2]),
    )
    assert redact_url_secrets(url).startswith("https://***@" if user else url.split("?")[0])


def test_an_at_sign_in_the_path_is_scanned_and_named_with_its_host(refusing_server):
    lazy = orvan.scan_csv(f"http://{refusing_server}/gh/team/repo@v2/data.csv")
    assert isinstance(lazy, pl.LazyFrame)
    with pytest.raises(IoError) as info:
        orvan.read_csv(f"http://{refusing_server}/gh/team/repo@v2/data.csv")
    assert f"http://{refusing_server}/gh/team/repo@v2/data.csv" in str(info.value)


def test_credentials_are_split_from_an_address_at_its_last_at_sign():
    from orvan.utils.redact import split_url_credentials

    assert split_url_credentials("https://usr:S/x@host:8/api") == ("https://host:8/api", ("usr", "S/x"))
    assert split_url_credentials("https://u%40x:p%2F@h/") == ("https://h/", ("u@x", "p/"))
    assert split_url_credentials("http://127.0.0.1:8000/api") == ("http://127.0.0.1:8000/api", None)


def test_exception_chains_are_cleared_of_url_secrets_without_changing_the_originals():
    import httpx

    from orvan.utils.redact import RedactedError, redact_exception

    url = f"https://h/x?session={SECRET}"
    status = httpx.HTTPStatusError(f"404 for url '{url}'", request=httpx.Request("GET", url), response=None)
    try:
        try:
            raise status
        except httpx.HTTPError as exc:
            raise OSError(2, "No such file", url) from exc
    except OSError as exc:
        original = exc
    clean = redact_exception(original)
    assert all(SECRET not in str(e) for e in _chain(clean)) and len(_chain(clean)) == 2
    assert (
        type(clean) is FileNotFoundError
        and "session=***" in str(clean)
        and clean.__traceback__ is original.__traceback__
    )
    cause = clean.__cause__
    assert isinstance(cause, RedactedError) and str(cause).startswith("httpx.HTTPStatusError: 404 for url")
    assert clean.__context__ is cause and clean.__suppress_context__
    assert SECRET in str(original) and original.__cause__ is status  # the originals are untouched
    plain = ValueError("no secret here")
    assert redact_exception(plain) is plain


def test_options_line_shows_keys_and_the_path_as_given(caplog):
    caplog.set_level(logging.DEBUG, logger="orvan.io.base")
    orvan.scan_parquet("s3://bucket/x.parquet", **OPTIONS)
    line = caplog.records[0].getMessage()
    assert line.startswith("io.scan_parquet: path=s3://bucket/x.parquet, ")
    assert "'aws_secret_access_key': '***'" in line and "'aws_region': '***'" in line


def test_key_columns_are_not_written_but_the_row_index_is(tmp_path):
    s = Sample(
        pl.DataFrame({"st": ["a", "a", "b", "b"], "psu": [1, 2, 3, 4], "y": [1.0, 2.0, 3.0, 4.0]}),
        Design(stratum="st", psu="psu"),
    )
    for fmt, (name, write, read) in WRITERS.items():
        write(s, tmp_path / name)
        cols = read(tmp_path / name).columns
        assert "orvan_row_index" in cols, fmt
        assert not [c for c in cols if c.endswith("_orvan_internal_cols_concatenated")], fmt


def test_remote_files_are_read_and_failures_show_the_address_as_given(tmp_path):
    import http.server
    import threading

    (tmp_path / "x.csv").write_text("a,b\n1,2\n3,4\n")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(tmp_path), **kwargs)

        def log_message(self, *args):
            pass

        def send_head(self):  # byte ranges, as object stores ask for them
            rng = self.headers.get("Range")
            path = self.translate_path(self.path)
            if not rng or not os.path.isfile(path):
                return super().send_head()
            with open(path, "rb") as file:
                data = file.read()
            start, _, end = rng.removeprefix("bytes=").partition("-")
            first, last = int(start or 0), min(int(end) if end else len(data) - 1, len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
            self.send_header("Content-Length", str(last - first + 1))
            self.end_headers()
            return io.BytesIO(data[first : last + 1])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}"
        assert orvan.read_csv(f"{base}/x.csv").to_dict(as_series=False) == {"a": [1, 3], "b": [2, 4]}
        assert orvan.scan_csv(f"{base}/x.csv").collect().to_dict(as_series=False) == {"a": [1, 3], "b": [2, 4]}
        with pytest.raises(IoError) as info:
            orvan.read_csv(f"http://user:{SECRET}@127.0.0.1:{server.server_address[1]}/none.csv")
    finally:
        server.shutdown()
        server.server_close()
    text = str(info.value) + repr(info.value.to_dict())
    assert SECRET not in text and "http://***@127.0.0.1" in text


# ---------------------------------------------------------------------------
# What the user protected: read-only files and folders, modes, symbolic links
# ---------------------------------------------------------------------------


def _rows(read, path) -> int:
    return read(path).height


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX modes and links")
@pytest.mark.parametrize("fmt", list(WRITERS))
def test_replaced_file_keeps_its_mode_and_links_are_written_through(tmp_path, fmt):
    name, write, read = WRITERS[fmt]
    private = tmp_path / name
    write(_small(), private)
    os.chmod(private, 0o600)
    if os.geteuid() == 0:  # root writing a user's file leaves it the user's
        os.chown(private, 65534, 65534)
    write(_big(), private)
    st = os.stat(private)
    assert stat.S_IMODE(st.st_mode) == 0o600 and _rows(read, private) == 20_000
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (65534, 65534)

    real = tmp_path / "sub" / f"real_{name}"
    real.parent.mkdir()
    write(_small(), real)
    link = tmp_path / f"link_{name}"
    link.symlink_to(real)
    write(_big(), link)
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert _rows(read, real) == 20_000
    assert sorted(os.listdir(real.parent)) == [real.name]  # the temporary file was beside the real file


_UNPRIVILEGED = r"""
import json, os, sys, tempfile
import polars as pl, pyreadstat, orvan
from orvan import Sample
from orvan.errors.io_errors import IoError

if os.geteuid() == 0:  # root writes anywhere: act as an ordinary user
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)

exts = {"csv": ".csv", "parquet": ".parquet", "sas": ".xpt", "spss": ".sav", "stata": ".dta"}
old, new = Sample(pl.DataFrame({"a": [1, 2, 3]})), Sample(pl.DataFrame({"a": [7, 8, 9, 10]}))
out = {}
for fmt, ext in exts.items():
    write, read = getattr(orvan, "write_" + fmt), getattr(orvan, "read_" + fmt)
    d = tempfile.mkdtemp()
    res = out[fmt] = {}

    def attempt(key, path):
        try:
            write(new, path)
            res[key] = {"code": None}
        except IoError as exc:
            res[key] = {"code": exc.code, "text": str(exc) + repr(exc.to_dict())}

    ro = os.path.join(d, "master" + ext)
    write(old, ro)
    os.chmod(ro, 0o444)
    attempt("file", ro)
    res["file_rows"] = read(ro).height
    res["file_mode"] = oct(os.stat(ro).st_mode & 0o777)

    folder = os.path.join(d, "locked")
    os.mkdir(folder)
    os.chmod(folder, 0o555)
    target = os.path.join(folder, "x" + ext)
    attempt("folder", target)
    res["folder_target"] = target
    res["folder_files"] = os.listdir(folder)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def unprivileged_writes():
    """The writers run as an ordinary user (root drops its rights in a child process)."""
    import json
    import subprocess

    if sys.platform == "win32":
        pytest.skip("POSIX permissions")
    run = subprocess.run([sys.executable, "-c", _UNPRIVILEGED], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("fmt", list(WRITERS))
def test_read_only_file_is_refused_and_kept(unprivileged_writes, fmt):
    res = unprivileged_writes[fmt]
    assert res["file"]["code"] == "PERMISSION_DENIED"
    assert f"master{os.path.splitext(WRITERS[fmt][0])[1]}" in res["file"]["text"]
    assert res["file_rows"] == 3 and res["file_mode"] == "0o444"


@pytest.mark.parametrize("fmt", list(WRITERS))
def test_read_only_folder_names_the_target_and_the_folder_not_a_temporary_file(unprivileged_writes, fmt):
    res = unprivileged_writes[fmt]
    assert res["folder"]["code"] == "PERMISSION_DENIED"
    assert res["folder_target"] in res["folder"]["text"] and ".part" not in res["folder"]["text"]
    assert f"The folder {os.path.dirname(res['folder_target'])} does not let" in res["folder"]["text"]
    assert res["folder_files"] == []


def _damaged_dta(folder) -> str:
    """A Stata file whose header claims 2**40 rows."""
    import struct

    path = folder / "damaged.dta"
    orvan.write_stata(_small(), path)
    data = path.read_bytes()
    at = data.index(b"<N>") + 3
    path.write_bytes(data[:at] + struct.pack("<Q", 2**40) + data[at + 8 :])
    return str(path)


@pytest.mark.parametrize(
    "call, code, shown",
    [
        # a path ending in a separator names a folder: never written as a file
        *[
            (lambda p, w=w: w(_small(), f"{p}/out/"), "FILE_NOT_FOUND", "ends in a separator")
            for _, w, _ in WRITERS.values()
        ],
        (lambda p: orvan.write_csv(_small(), f"{p}/data.csv/"), "FILE_NOT_FOUND", "ends in a separator"),
        # a column without a name
        (lambda p: orvan.write_stata(Sample(pl.DataFrame({"": [1.0]})), p / "x.dta"), "IO_WRITE_FAILED", "need a name"),
        (lambda p: orvan.write_spss(Sample(pl.DataFrame({" ": [1.0]})), p / "x.sav"), "IO_WRITE_FAILED", "need a name"),
        (lambda p: orvan.write_sas(Sample(pl.DataFrame({"": [1.0]})), p / "x.xpt"), "IO_WRITE_FAILED", "need a name"),
        # a header that claims more rows than the file holds
        (lambda p: orvan.read_stata(_damaged_dta(p)), "IO_READ_FAILED", "damaged or cut"),
    ],
)
def test_odd_paths_names_and_headers_get_a_clear_error(tmp_path, call, code, shown):
    (tmp_path / "data.csv").write_text("a\n1\n")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(IoError) as info:
        call(tmp_path)
    assert info.value.code == code and shown in str(info.value)
    assert sorted(os.listdir(tmp_path)) in (before, sorted([*before, "damaged.dta"]))  # nothing written
    assert (tmp_path / "data.csv").read_text() == "a\n1\n"


@pytest.mark.parametrize("fmt", list(WRITERS))
@pytest.mark.parametrize("stem", ["n" * 240, "\u00e9" * 120])  # up to 255 bytes with the extension
def test_names_up_to_the_longest_the_folder_allows_are_written(tmp_path, fmt, stem):
    name, write, read = WRITERS[fmt]
    ext = os.path.splitext(name)[1]
    stem = stem.encode()[: 255 - len(ext)].decode("utf-8", "ignore")
    target = tmp_path / f"{stem}{ext}"
    write(_small(), target)
    write(Sample(pl.DataFrame({"a": [4.0, 5.0]})), target)  # replaced through a temporary file beside it
    assert read(target)["a"].to_list() == [4.0, 5.0] and os.listdir(tmp_path) == [target.name]


# ---------------------------------------------------------------------------
# Integers beyond what a double holds exactly
# ---------------------------------------------------------------------------

BIG = pl.DataFrame(
    {
        "hh_id": [2**53 + 1, 12345678901234567, None],
        "u": pl.Series([2**64 - 1, 1, 2], dtype=pl.UInt64),
        "exact": [2**60, -(2**53), 2**53],  # beyond 2**53 but exact as doubles
    }
)


@pytest.mark.parametrize("fmt", ["sas", "spss", "stata"])
def test_integers_a_double_cannot_hold_are_refused_by_name(tmp_path, fmt):
    name, write, _ = WRITERS[fmt]
    with pytest.raises(IoError) as info:
        write(Sample(BIG), tmp_path / name)
    detail = info.value.detail
    assert "'hh_id'" in detail and "'u'" in detail and "'exact'" not in detail
    assert "2**53" in detail and "big_integers_as_text" in detail
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fmt", ["sas", "spss", "stata"])
def test_integers_beyond_a_double_written_as_text_on_request(tmp_path, fmt):
    name, write, read = WRITERS[fmt]
    write(Sample(BIG), tmp_path / name, big_integers_as_text=True)
    back = read(tmp_path / name)
    assert back["hh_id"].to_list()[:2] == ["9007199254740993", "12345678901234567"]
    assert back["u"].to_list() == [str(2**64 - 1), "1", "2"]
    assert [int(v) for v in back["exact"].to_list()] == [2**60, -(2**53), 2**53]


# ---------------------------------------------------------------------------
# Names, values and labels a format cannot hold
# ---------------------------------------------------------------------------


def _labelled(label: str) -> Sample:
    s = Sample(pl.DataFrame({"v": [1, 2]}))
    s.wrangling.apply_labels("v", label, {1: "one"})
    return s


@pytest.mark.parametrize(
    "fmt, sample, expected",
    [
        ("spss", lambda: Sample(pl.DataFrame({"x" * 70: [1]})), [repr("x" * 70), "limited to 64 bytes"]),
        ("spss", lambda: Sample(pl.DataFrame({"é" * 33: [1]})), ["(66 bytes)", "limited to 64 bytes"]),
        ("stata", lambda: Sample(pl.DataFrame({"x" * 70: [1]})), [repr("x" * 70), "limited to 32 characters"]),
        ("sas", lambda: Sample(pl.DataFrame({"x" * 70: [1]})), [repr("x" * 70), "limited to 32 characters"]),
        ("stata", lambda: Sample(pl.DataFrame({"if": [1], "ok": [2]})), ["reserves", "'if'"]),
        ("stata", lambda: Sample(pl.DataFrame({"str12": [1]})), ["reserves", "'str12'"]),
        ("spss", lambda: Sample(pl.DataFrame({"By": [1]})), ["reserves", "'By'"]),
        (
            "stata",
            lambda: Sample(pl.DataFrame({"v": [1.0, float("-inf")], "w": [1.0, 2.0]})),
            ["infinite", "'v' (-inf)"],
        ),
        ("stata", lambda: _labelled("L" * 81), ["labels are limited to 80 characters", "'v' (81 characters)"]),
        (
            "sas",  # IBM floating point: beyond its range a number would come back as inf or 0
            lambda: Sample(pl.DataFrame({"big": [1.0, 1e75], "tiny": [0.0, -1e-79], "ok": [2.0**249 * 0.99, 0.0]})),
            ["'big' (1e+75)", "'tiny' (-1e-79)", "5.398e-79", "9.046e+74"],
        ),
        ("sas", lambda: Sample(pl.DataFrame({"v": [1.0, float("inf")], "w": [1.0, 2.0]})), ["infinite", "'v' (inf)"]),
        ("sas", lambda: Sample(pl.DataFrame({"v": pl.Series([-float("inf")], dtype=pl.Float32)})), ["'v' (-inf)"]),
    ],
)
def test_what_a_format_cannot_hold_is_refused_naming_the_column_and_the_limit(tmp_path, fmt, sample, expected):
    name, write, _ = WRITERS[fmt]
    with pytest.raises(IoError) as info:
        write(sample(), tmp_path / name)
    assert info.value.code == "IO_WRITE_FAILED"
    for text in expected:
        assert text in info.value.detail
    assert "'ok'" not in info.value.detail and "'w'" not in info.value.detail
    assert os.listdir(tmp_path) == []


def test_sas_transport_keeps_every_number_it_accepts_and_writes_nan_as_missing(tmp_path):
    edge = [0.0, -0.0, 2.0**249 * (1 - 2.0**-53), -(16.0**-65), 16.0**-65, 0.1, 1 / 3, 123456789.125, -1e74]
    frame = pl.DataFrame({"x": edge, "f": pl.Series([1.5] * len(edge), dtype=pl.Float32)})
    orvan.write_sas(
        Sample(frame.with_columns(n=pl.Series([1.0, float("nan")] + [None] * (len(edge) - 2)))), tmp_path / "x.xpt"
    )
    back = orvan.read_sas(tmp_path / "x.xpt")
    assert back["x"].to_list() == edge and back["f"].to_list() == [1.5] * len(edge)
    assert back["n"].to_list() == [1.0] + [None] * (len(edge) - 1)  # NaN: missing, not infinity


@pytest.mark.parametrize(
    "fmt, label, value, cut_label, cut_value",
    [
        ("spss", "a" + "é" * 200, "b" + "é" * 100, 255, 119),  # cut at a character boundary
        ("spss", "short", "x" * 121, None, 120),
        ("stata", "short", "x" * 32001, None, 32000),
    ],
)
def test_labels_cut_to_a_format_limit_get_a_notice_naming_the_variable(
    tmp_path, fmt, label, value, cut_label, cut_value
):
    from orvan.io.base import read_spss_with_labels, read_stata_with_labels

    name, write, _ = WRITERS[fmt]
    s = Sample(pl.DataFrame({"v": [1, 2], "w": [1, 2]}))
    s.wrangling.apply_labels("v", label, {1: value, 2: "two"})
    s.wrangling.apply_labels("w", "fits", {1: "one"})
    with pytest.warns(UserWarning, match=r"holds labels of 'v' cut to the format's limits") as told:
        write(s, tmp_path / name)
    assert len(told) == 1 and told[0].filename == __file__  # once, at the caller's line
    read = read_spss_with_labels if fmt == "spss" else read_stata_with_labels
    back = read(tmp_path / name)[1]["v"]
    assert len(back.label.encode()) == (cut_label or len(label.encode()))
    assert len(back.categories[1].encode()) == cut_value and back.categories[2] == "two"
    notices = [w for w in s.warnings.list() if w.code == "LABEL_CUT"]
    assert [w.var for w in notices] == ["v"] and notices[0].where == f"io.write_{fmt}"
    assert "codes 1 " in notices[0].detail and ("variable label" in notices[0].detail) == (cut_label is not None)
    assert s.labels["v"].label == label and s.labels["v"].categories[1] == value  # the sample keeps them whole
