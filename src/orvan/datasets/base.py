"""Example datasets from the example-dataset service, with a local cache.

``load_dataset`` asks the service for a filtered preview (JSON) or downloads
the whole dataset once as a Parquet file into ``~/.orvan/datasets`` and
filters it locally. Row filters are where-specs: mappings of column to
condition, operator tuples such as ``(">=", 18)`` and ``{"and": [...]}`` /
``{"or": [...]}`` groups; they travel to the service as JSON data.
"""

from __future__ import annotations

import json
import logging
import os
import re
import sys
import threading
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any
from urllib.parse import quote

import httpx
import polars as pl

from orvan.utils._columns import name_col
from orvan.utils.redact import redact_exception, redact_url_passwords, split_url_credentials
from orvan.utils.warn import warn_user

log = logging.getLogger(__name__)

BASE_URL: str = os.environ.get("TAMSEL_BASE_URL", "http://127.0.0.1:8000")
CACHE_DIR: Path = Path.home() / ".orvan" / "datasets"

# Time limits (seconds) of the preview and of the download: to connect, and
# without receiving any data. A service that stops answering is given up
# after READ_TIMEOUT; raise these for a slow link.
CONNECT_TIMEOUT: float = 10.0
READ_TIMEOUT: float = 30.0
# Progress display of downloads on the standard error stream: None shows it
# when that stream is a terminal, True always, False never.
SHOW_PROGRESS: bool | None = None

_CHUNK_SIZE = 131072
_PARQUET_MAGIC = b"PAR1"
_ENV_VAR = "TAMSEL_BASE_URL"


class _MaskRequestLines(logging.Filter):
    """Masks the URL secrets in httpx's request lines logged while this module fetches a dataset.

    httpx logs every request with its full address, query included. The
    filter acts only on the thread that is inside :func:`_masked_http_logs`;
    httpx's lines for other callers pass unchanged.
    """

    def __init__(self) -> None:
        super().__init__()
        self.state = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(self.state, "on", False):
            record.msg = redact_url_passwords(record.getMessage())
            record.args = None
        return True


_REQUEST_LINES = _MaskRequestLines()
logging.getLogger("httpx").addFilter(_REQUEST_LINES)


@contextmanager
def _masked_http_logs() -> Iterator[None]:
    before = getattr(_REQUEST_LINES.state, "on", False)
    _REQUEST_LINES.state.on = True
    try:
        yield
    finally:
        _REQUEST_LINES.state.on = before


def _timeout() -> httpx.Timeout:
    return httpx.Timeout(READ_TIMEOUT, connect=CONNECT_TIMEOUT)


def _service() -> tuple[str, httpx.BasicAuth | None]:
    """The base address without its user part, and that user part as httpx authentication.

    httpx logs every request with the address it is given: a password in the
    address would reach the logs.
    """
    url, creds = split_url_credentials(BASE_URL)
    return url, (httpx.BasicAuth(*creds) if creds is not None else None)


# A dataset name is a plain file name: letters, digits, "_", "-" and "."
# (not leading), so it can change neither the service address nor the
# cache location.
_NAME_RE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.\-]{0,199}")


def _check_name(name: Any) -> str:
    if not isinstance(name, str) or not _NAME_RE.fullmatch(name):
        raise ValueError(f"Invalid dataset name: {name!r}. Use letters, digits, '_', '-' and '.' only (not leading).")
    return name


def _cache_path(cache_dir: Path, slug: str) -> Path:
    target = cache_dir / f"{_check_name(slug)}.parquet"
    if target.resolve().parent != cache_dir.resolve():
        raise ValueError(f"Invalid dataset name: {slug!r}.")
    return target


# ---------------------------------------------------------------------------
# Filter language
# ---------------------------------------------------------------------------


_REGEX_META = frozenset("\\.+*?()|[]{}^$#&-~")


def _like_pattern(text: str) -> str:
    """A regular expression for an "ilike" pattern: every character literal except "%" (any run)."""
    escaped = ["".join(f"\\{ch}" if ch in _REGEX_META else ch for ch in part) for part in text.split("%")]
    return "(?s)" + ".*".join(escaped)


def _operand_values(operand: Any) -> list[Any]:
    """The values of an "in" operand: one text is one value, not its letters."""
    if isinstance(operand, str):
        return [operand]
    return list(operand)


def _normalised_where(where: Any) -> Any:
    """The where-spec with every text operand of "in" and "iin" made a one-value list.

    The filter sent to the service then means what the local filter does.
    Anything else is returned as it is.
    """
    if isinstance(where, Mapping):
        if "and" in where or "or" in where:
            return {
                k: [_normalised_where(item) for item in v] if k in ("and", "or") and isinstance(v, (list, tuple)) else v
                for k, v in where.items()
            }
        out: dict[Any, Any] = {}
        for name, cond in where.items():
            if (
                isinstance(cond, (list, tuple))
                and len(cond) >= 2
                and cond[0] in ("in", "iin")
                and isinstance(cond[1], str)
            ):
                cond = [cond[0], [cond[1]], *cond[2:]]
            out[name] = cond
        return out
    return where


def _joining_key(where: Mapping[Any, Any]) -> str | None:
    """The key ("and" or "or") of a mapping that joins conditions, None for a
    mapping of column conditions. A mapping that holds "and" or "or" beside
    any other key is refused, naming the keys: it would read as conditions
    joined two ways at once."""
    joins = [k for k in ("and", "or") if k in where]
    if not joins:
        return None
    if len(where) > 1:
        others = ", ".join(repr(k) for k in where if k != joins[0])
        raise ValueError(
            f"Invalid where spec: {joins[0]!r} stands beside {others} in one mapping; a mapping holds either "
            f"one 'and' or 'or' with its list of conditions, or column conditions: put each condition in the "
            f"list, e.g. {{'and': [..., {{column: value}}]}}"
        )
    return joins[0]


def _where_columns(where: Any) -> list[Any]:
    """The column names a where-spec refers to."""
    out: list[Any] = []
    if isinstance(where, Mapping):
        key = _joining_key(where)
        if key is not None:
            for item in where[key]:
                out.extend(_where_columns(item))
        else:
            out.extend(where)
    return out


# Operators of the where-spec and the number of operands each takes.
_OPERANDS: dict[str, int] = {
    **dict.fromkeys(("in", "iin", "==", "eq", "eqi", "contains", "ilike"), 1),
    **dict.fromkeys((">=", "ge", ">", "gt", "<=", "le", "<", "lt", "!=", "ne"), 1),
    "between": 2,
}


def _check_condition(name: Any, cond: Any) -> None:
    """Refuse a condition that names no column or lacks its operands."""
    if not isinstance(name, str):
        raise TypeError(f"Invalid where spec: column names are texts, got {name!r}")
    if not isinstance(cond, (tuple, list)):
        return
    if not cond:
        raise ValueError(
            f"Invalid where spec: the condition on {name!r} is empty; give a value, or an operator "
            'and its operands such as ("in", [...]) or (">=", 18)'
        )
    op = cond[0]
    wanted = _OPERANDS.get(op) if isinstance(op, str) else None
    if wanted is not None and len(cond) <= wanted:
        shown = "a value" if wanted == 1 else f"{wanted} values"
        raise ValueError(f"Invalid where spec: {op!r} on {name!r} takes {shown}; got {tuple(cond[1:])!r}")


def _condition_expr(name: Any, cond: Any) -> pl.Expr:
    _check_condition(name, cond)
    column = name_col(name)
    text = column.cast(pl.Utf8, strict=False)

    def equal(value: Any) -> pl.Expr:
        return text == value if isinstance(value, str) else column == value

    if not isinstance(cond, (tuple, list)):
        return equal(cond)
    op = cond[0]
    if op == "in":
        values = _operand_values(cond[1])
        if all(isinstance(v, str) for v in values):
            return text.is_in(values)
        return column.is_in(values)
    if op == "iin":
        values = [str(v).lower() for v in _operand_values(cond[1])]
        return text.str.to_lowercase().is_in(values)
    if op in ("==", "eq"):
        return equal(cond[1])
    if op == "eqi":
        return text.str.to_lowercase() == str(cond[1]).lower()
    if op == "contains":
        return text.str.contains(str(cond[1]))
    if op == "ilike":
        return text.str.to_lowercase().str.contains(_like_pattern(str(cond[1]).lower()))
    if op == "between":
        low, high = cond[1], cond[2]
        return (column >= low) & (column <= high)
    if op in (">=", "ge"):
        return column >= cond[1]
    if op in (">", "gt"):
        return column > cond[1]
    if op in ("<=", "le"):
        return column <= cond[1]
    if op in ("<", "lt"):
        return column < cond[1]
    if op in ("!=", "ne"):
        return column != cond[1]
    raise ValueError(f"Unsupported operator: {op!r}")


def _to_polars_expr(where: Any) -> pl.Expr:
    """Translate a where-spec into one Polars boolean expression."""
    key = _joining_key(where) if isinstance(where, Mapping) else None
    if key is not None:
        items = where[key]
        if not isinstance(items, (list, tuple)):
            raise TypeError(f"Invalid where spec: {key!r} takes a list of conditions; got {items!r}")
        if not items:
            raise ValueError(f"Invalid where spec: {key!r} takes at least one condition; got an empty list")
        parts = [_to_polars_expr(item) for item in items]
        expr = parts[0]
        for part in parts[1:]:
            expr = expr & part if key == "and" else expr | part
        return expr
    if isinstance(where, Mapping):
        if not where:
            raise ValueError("Invalid where spec: an empty mapping holds no condition; give at least one column")
        conds = [_condition_expr(name, cond) for name, cond in where.items()]
        expr = conds[0]
        for part in conds[1:]:
            expr = expr & part
        return expr
    raise TypeError(f"Invalid where spec: {where!r}")


# ---------------------------------------------------------------------------
# Service client and cache
# ---------------------------------------------------------------------------


def _desc_flags(desc: Any, n: int) -> list[Any]:
    if type(desc) is bool:
        return [desc] * n
    flags = list(desc)
    if len(flags) != n:
        raise ValueError("Length of `descending` must match `order_by`.")
    return flags


def _is_parquet(path: Path) -> bool:
    size = path.stat().st_size
    if size < 2 * len(_PARQUET_MAGIC):
        return False
    with open(path, "rb") as fh:
        head = fh.read(len(_PARQUET_MAGIC))
        fh.seek(-len(_PARQUET_MAGIC), os.SEEK_END)
        tail = fh.read(len(_PARQUET_MAGIC))
    return head == _PARQUET_MAGIC and tail == _PARQUET_MAGIC


def _progress_wanted() -> bool:
    if SHOW_PROGRESS is not None:
        return bool(SHOW_PROGRESS)
    try:
        return sys.stderr.isatty()
    except Exception:  # noqa: BLE001 - a replaced stderr without isatty shows no progress
        return False


def _show_progress(slug: str, received: int, total: int | None, *, done: bool = False) -> None:
    mib = received / 1048576
    of = f" of {total / 1048576:.1f} MiB" if total else ""
    end = "\n" if done else ""
    sys.stderr.write(f"\rDownloading '{slug}': {mib:.1f} MiB{of}{end}")
    sys.stderr.flush()


def _download_parquet_cached(url: str, slug: str, force: bool = False, *, auth: httpx.Auth | None = None) -> str:
    """Path (text) of the cached Parquet copy of ``slug``, downloaded when needed.

    The body goes to a temporary file in the cache directory, which is moved
    onto the cached copy only once it is complete and looks like Parquet. A
    cached copy that does not look like Parquet is downloaded again.
    """
    cache_dir = Path(CACHE_DIR)
    cache_dir.mkdir(parents=True, exist_ok=True)
    target = _cache_path(cache_dir, slug)
    if target.exists() and not force:
        if _is_parquet(target):
            log.info("Loading cached dataset from: %s", target)
            return str(target)
        log.warning("Cached dataset %s is not a valid Parquet file; downloading it again.", target)

    shown = redact_url_passwords(url)
    log.info("Downloading dataset '%s' to %s ...", slug, target)
    progress = _progress_wanted()

    def download(tmp: str) -> None:
        with (
            _masked_http_logs(),
            httpx.Client(timeout=_timeout(), auth=auth) as client,
            client.stream("GET", url) as response,
        ):
            response.raise_for_status()
            try:
                total: int | None = int(response.headers.get("Content-Length", ""))
            except ValueError:
                total = None
            received = 0
            with open(tmp, "wb") as fh:
                for chunk in response.iter_bytes(chunk_size=_CHUNK_SIZE):
                    fh.write(chunk)
                    received += len(chunk)
                    if progress:
                        _show_progress(slug, received, total)
            if progress:
                _show_progress(slug, received, total, done=True)

    def check(tmp: str) -> None:
        if not _is_parquet(Path(tmp)):
            raise ValueError("the service did not send a Parquet file")

    failure: BaseException | None = None
    try:
        # the package's one writer: the cached copy is replaced only by a
        # complete download, and keeps its links and permissions
        from orvan_io.files import atomic_write  # the package's one writer (loaded with the file functions)

        atomic_write(str(target), download, check)
        log.info("Download complete.")
    except Exception as exc:  # noqa: BLE001 - every failure of the download is told as one RuntimeError naming the address
        failure = exc
    if failure is not None:
        # raised outside the handler, with a cause whose texts show no URL secret
        raise RuntimeError(
            f"Failed to download dataset: {redact_url_passwords(failure)} (address tried: {shown}; "
            f"the service address is set by the environment variable {_ENV_VAR})"
        ) from redact_exception(failure)
    return str(target)


def _preview_json(response: httpx.Response, name: str, root: str) -> Any:
    """The preview's JSON body; any other answer (an HTML page, say) is refused with a ValueError saying so."""
    try:
        return response.json()
    except ValueError as exc:
        kind = response.headers.get("Content-Type") or "no content type"
        head = response.text[:60].strip()
        raise ValueError(
            f"The example-dataset service at {redact_url_passwords(root)} answered the preview of {name!r} "
            f"with {kind}, not JSON (it begins {head!r}); check that the environment variable {_ENV_VAR} "
            "gives the address of the service."
        ) from exc


def load_dataset(
    name: str,
    *,
    limit: int | None = 100,
    where: Mapping[str, Any] | Sequence[Any] | None = None,
    select: Sequence[str] | None = None,
    order_by: Sequence[str] | None = None,
    descending: bool | Sequence[bool] = False,
    force_local: bool = False,
    force_download: bool = False,
) -> pl.DataFrame:
    """Load an example dataset by name as a Polars frame.

    The datasets come from the example-dataset service whose address is the
    environment variable ``TAMSEL_BASE_URL``; no service is bundled. With a
    ``limit`` (the default, 100 rows) the service filters, selects, orders and
    limits the rows itself. With ``limit=None`` or ``force_local=True`` the
    whole dataset is downloaded once into the cache (``~/.orvan/datasets``)
    and filtered, selected and sorted locally; all matching rows are returned.
    When the preview request fails, the dataset is downloaded likewise (with a
    warning) and the first ``limit`` matching rows are returned.

    Parameters
    ----------
    name : str
        Dataset name (letters, digits, "-" and "_").
    limit : int or None, default 100
        Maximum number of rows; None returns every matching row.
    where : dict or None, default None
        Row filter: a dictionary from column to a value (equality) or to an
        operator form such as ``("in", [..])``, ``("between", low, high)``,
        ``(">=", x)``, ``("contains", text)``; ``{"and": [...]}`` and
        ``{"or": [...]}`` combine filters.
    select : sequence of str or None, default None
        Columns to return; None returns all.
    order_by : sequence of str or None, default None
        Columns to sort by.
    descending : bool or sequence of bool, default False
        Sort order, one flag for all ``order_by`` columns or one per column.
    force_local : bool, default False
        Download the whole dataset and filter it locally.
    force_download : bool, default False
        Download again even when the dataset is in the cache.

    Returns
    -------
    polars.DataFrame
        The selected rows and columns.

    Raises
    ------
    ValueError
        An invalid name, an unknown operator, an unknown column in ``where``,
        ``select`` or ``order_by``, ``descending`` of the wrong length, or a
        preview answered with something other than JSON (an HTML page, say).
    TypeError
        A ``where`` that is not a dictionary.
    RuntimeError
        A download that fails (the message names the address tried).

    Notes
    -----
    The module settings ``CONNECT_TIMEOUT`` and ``READ_TIMEOUT`` bound how
    long a request waits to connect and for data; ``SHOW_PROGRESS`` controls
    the progress display of downloads.

    Examples
    --------
    >>> from orvan import load_dataset
    >>> df = load_dataset("nhanes", limit=10, select=["age", "sex"])  # doctest: +SKIP
    """
    root, auth = _service()
    base = f"{root}/api/data/examples/by-name/{quote(_check_name(name), safe='')}"
    if where:
        _to_polars_expr(where)  # a where-spec that no service or local filter could read is refused first
    preview_url = f"{base}/preview"
    download_url = f"{base}/download"

    keep: int | None = None
    if limit is not None and not force_local:
        n = int(limit)
        params: list[tuple[str, str | int | float | bool | None]] = [("n", str(n))]
        if where is not None:
            params.append(("where", json.dumps(_normalised_where(where), separators=(",", ":"))))
        if select:
            params.append(("select", ",".join(select)))
        if order_by:
            params.append(("order_by", ",".join(order_by)))
            flags = _desc_flags(descending, len(order_by))
            params.append(("desc", ",".join("true" if f else "false" for f in flags)))
        try:
            with _masked_http_logs(), httpx.Client(timeout=_timeout(), auth=auth) as client:
                response = client.get(preview_url, params=params)
                response.raise_for_status()
                payload = _preview_json(response, name, root)
            return pl.DataFrame(payload, infer_schema_length=None)
        except httpx.HTTPError as exc:
            text = (
                f"Preview failed ({redact_url_passwords(exc)}), falling back to full download: "
                f"the first {n} matching rows of the downloaded dataset are returned "
                "(limit=None returns them all)."
            )
            log.warning(text)
            warn_user(text, UserWarning)
            keep = n

    path = _download_parquet_cached(download_url, name, force=force_download, auth=auth)
    lf = pl.scan_parquet(path)
    columns = lf.collect_schema().names()
    asked = [*_where_columns(where), *(select or ()), *(order_by or ())]
    unknown = [c for c in dict.fromkeys(asked) if isinstance(c, str) and c not in columns]
    if unknown:
        raise ValueError(
            f"Dataset {name!r} has no column {', '.join(map(repr, unknown))}; its columns are: {', '.join(columns)}."
        )
    if where:
        lf = lf.filter(_to_polars_expr(where))
    if select:
        lf = lf.select([name_col(c) for c in select])
    if order_by:
        lf = lf.sort(list(order_by), descending=_desc_flags(descending, len(order_by)))
    if keep is not None:
        lf = lf.head(max(keep, 0))
    return lf.collect()
