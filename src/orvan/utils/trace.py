"""Timing of internal steps in the debug log."""

from __future__ import annotations

import logging
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from typing import Any

log = logging.getLogger(__name__)


def _kv(items: Iterable[tuple[str, Any]]) -> str:
    parts = []
    for key, value in items:
        try:
            text = str(value)
        except Exception:  # noqa: BLE001 - any value's str() may fail; a trace line never does
            text = "<unrepr>"
        if len(text) > 120:
            text = text[:117] + "…"
        parts.append(f"{key}={text}")
    return " ".join(parts)


@contextmanager
def log_step(logger: logging.Logger, msg: str, /, **fields: Any) -> Iterator[None]:
    """Log the start and end of a step with its elapsed time.

    At DEBUG: "<msg> start <fields>" on entry and "<msg> done ms=<elapsed>
    <fields>" on success; on an exception, "<msg> failed <fields>" at ERROR with
    the traceback, and the exception is re-raised unchanged.
    Very low overhead when DEBUG is off.
    """
    start = time.perf_counter()
    debug = logger.isEnabledFor(logging.DEBUG)
    if debug:
        logger.debug("%s start %s", msg, _kv(fields.items()))
    try:
        yield None
    except Exception:
        logger.exception("%s failed %s", msg, _kv(fields.items()))
        raise
    if debug:
        elapsed = (time.perf_counter() - start) * 1000.0
        logger.debug("%s done ms=%.1f %s", msg, elapsed, _kv(fields.items()))
