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
import secrets
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any
from urllib.parse import quote

import httpx
import polars as pl

log = logging.getLogger(__name__)

BASE_URL: str = os.environ.get("TAMSEL_BASE_URL", "http://127.0.0.1:8000")
CACHE_DIR: Path = Path.home() / ".orvan" / "datasets"

_PREVIEW_TIMEOUT = httpx.Timeout(60.0)
# A download may be long, but a server that stops sending for five minutes
# has stalled: the download is then abandoned like any other failure.
_DOWNLOAD_TIMEOUT = httpx.Timeout(60.0, read=300.0)
_CHUNK_SIZE = 131072
_PARQUET_MAGIC = b"PAR1"

# A dataset name is a plain file name: letters, digits, "_", "-" and "."
# (not leading), so it can change neither the service address nor the
# cache location.
_NAME_RE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.\-]{0,199}")


def _check_name(name: Any) -> str:
    if not isinstance(name, str) or not _NAME_RE.fullmatch(name):
        raise ValueError(
            f"Invalid dataset name: {name!r}. Use letters, digits, '_', '-' and '.' only "
            "(not leading)."
        )
    return name


def _cache_path(cache_dir: Path, slug: str) -> Path:
    target = cache_dir / f"{_check_name(slug)}.parquet"
    if target.resolve().parent != cache_dir.resolve():
        raise ValueError(f"Invalid dataset name: {slug!r}.")
    return target


# ---------------------------------------------------------------------------
# Filter language
# ---------------------------------------------------------------------------


def _condition_expr(name: Any, cond: Any) -> pl.Expr:
    column = pl.col(name)
    text = column.cast(pl.Utf8, strict=False)

    def equal(value: Any) -> pl.Expr:
        return text == value if isinstance(value, str) else column == value

    if not isinstance(cond, (tuple, list)):
        return equal(cond)

    op = cond[0]
    if op == "in":
        values = list(cond[1])
        if all(isinstance(v, str) for v in values):
            return text.is_in(values)
        return column.is_in(values)
    if op == "iin":
        values = [str(v).lower() for v in cond[1]]
        return text.str.to_lowercase().is_in(values)
    if op in ("==", "eq"):
        return equal(cond[1])
    if op == "eqi":
        return text.str.to_lowercase() == str(cond[1]).lower()
    if op == "contains":
        return text.str.contains(str(cond[1]))
    if op == "ilike":
        pattern = str(cond[1]).replace("%", ".*").lower()
        return text.str.to_lowercase().str.contains(pattern)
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
    if isinstance(where, dict) and ("and" in where or "or" in where):
        key = "and" if "and" in where else "or"
        parts = [_to_polars_expr(item) for item in where[key]]
        expr = parts[0]
        for part in parts[1:]:
            expr = expr & part if key == "and" else expr | part
        return expr
    if isinstance(where, Mapping):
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


def _download_parquet_cached(url: str, slug: str, force: bool = False) -> str:
    """Path (text) of the cached Parquet copy of ``slug``, downloaded when needed.

    The body goes to a temporary file in the cache directory, which is moved
    onto the cached copy only once it is complete and looks like Parquet.
    """
    cache_dir = Path(CACHE_DIR)
    cache_dir.mkdir(parents=True, exist_ok=True)
    target = _cache_path(cache_dir, slug)
    if target.exists() and not force:
        log.info("Loading cached dataset from: %s", target)
        return str(target)

    log.info("Downloading dataset '%s' to %s ...", slug, target)
    tmp = cache_dir / f"{slug}.{secrets.token_hex(8)}.tmp"
    try:
        with httpx.Client(timeout=_DOWNLOAD_TIMEOUT) as client:
            with client.stream("GET", url) as response:
                response.raise_for_status()
                with open(tmp, "wb") as fh:
                    for chunk in response.iter_bytes(chunk_size=_CHUNK_SIZE):
                        fh.write(chunk)
        if not _is_parquet(tmp):
            raise ValueError("the service did not send a Parquet file")
        os.replace(tmp, target)
        log.info("Download complete.")
    except Exception as exc:
        try:
            tmp.unlink(missing_ok=True)
        except OSError:
            pass
        raise RuntimeError(f"Failed to download dataset: {exc}") from exc
    return str(target)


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

    With a ``limit`` (the default, 100 rows) the service filters, selects,
    orders and limits the rows itself and answers with JSON. With
    ``limit=None`` or ``force_local=True``, or when the preview request fails,
    the whole dataset is downloaded once into the cache (``force_download``
    downloads it again) and filtered, selected and sorted locally; all
    matching rows are returned.
    """
    base = f"{BASE_URL}/api/data/examples/by-name/{quote(_check_name(name), safe='')}"
    preview_url = f"{base}/preview"
    download_url = f"{base}/download"

    if limit is not None and not force_local:
        params: list[tuple[str, str]] = [("n", str(int(limit)))]
        if where is not None:
            params.append(("where", json.dumps(where, separators=(",", ":"))))
        if select:
            params.append(("select", ",".join(select)))
        if order_by:
            params.append(("order_by", ",".join(order_by)))
            flags = _desc_flags(descending, len(order_by))
            params.append(("desc", ",".join("true" if f else "false" for f in flags)))
        try:
            with httpx.Client(timeout=_PREVIEW_TIMEOUT) as client:
                response = client.get(preview_url, params=params)
                response.raise_for_status()
                payload = response.json()
            return pl.DataFrame(payload, infer_schema_length=None)
        except httpx.HTTPError as exc:
            log.warning("Preview failed (%s), falling back to full download.", exc)

    path = _download_parquet_cached(download_url, name, force=force_download)
    lf = pl.scan_parquet(path)
    if where:
        lf = lf.filter(_to_polars_expr(where))
    if select:
        lf = lf.select([pl.col(c) for c in select])
    if order_by:
        lf = lf.sort(list(order_by), descending=_desc_flags(descending, len(order_by)))
    return lf.collect()
