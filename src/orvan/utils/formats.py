"""Number formats of printed results.

``_fmt_fixed`` writes a number with a fixed count of decimals, rounding half
away from zero on the number's shortest decimal text (2.675 with two decimals
gives 2.68). ``_fmt_num`` formats with significant digits or fixed decimals
through the ordinary number formatting.
"""

from __future__ import annotations

import logging
import math
from decimal import ROUND_HALF_UP, Decimal, InvalidOperation
from typing import Any

log = logging.getLogger(__name__)

_QUANTIZERS: dict[int, Decimal] = {d: Decimal(1).scaleb(-d) for d in range(13)}


def _fmt_fixed(x: Any, *, dec: int = 5, thousands: bool = False) -> str:
    """Fixed-point text of ``x`` with ``dec`` decimals, rounding half away from zero."""
    if x is None:
        return ""
    if not isinstance(x, (int, float, Decimal)):
        return str(x)
    if isinstance(x, float):
        if math.isnan(x) or math.isinf(x):
            return str(x)
        d = Decimal(str(x))
    else:
        d = Decimal(x)
    try:
        q = _QUANTIZERS.get(dec)
        if q is None:
            q = Decimal(1).scaleb(-dec)
        rounded = d.quantize(q, rounding=ROUND_HALF_UP)
        spec = f",.{dec}f" if thousands else f".{dec}f"
        return format(rounded, spec)
    except (InvalidOperation, ValueError):
        return format(x, f".{dec}f")


def _fmt_num(x: Any, *, sig: int | None = 7, dec: int | None = None) -> str:
    """Text of ``x`` with ``dec`` decimals, else ``sig`` significant digits."""
    if x is None:
        return ""
    if not isinstance(x, (int, float)):
        return str(x)
    if isinstance(x, float) and (math.isnan(x) or math.isinf(x)):
        return str(x)
    if dec is not None:
        return format(x, f".{dec}f")
    if sig is not None:
        return format(x, f".{sig}g")
    return str(x)
