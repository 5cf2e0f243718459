"""What the rules of weight 0 read of a sample's weights, found once per sample.

A row of weight 0 adds no PSU to a request's degrees of freedom (see
``design_df``); a request asks whether any row weighs 0, and which rows carry
weight. The sample's weights do not change between its requests, so its
design index finds these facts once, in one threaded pass of the core
(``_native.weight_facts``), and keeps them with the float64 weights they
describe. A request reads them where it reads those very weights; any other
weights (a request's own, the kept rows' gathered weights) are looked at
afresh.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvan import _native


class WeightFacts:
    """The rows of weight 0 and of negative weight of the float64 weights ``w``
    (read only), and the rows that carry weight (made on first read)."""

    __slots__ = ("w", "zero", "negative", "_carries")

    def __init__(self, w: np.ndarray) -> None:
        w = np.ascontiguousarray(w, dtype=np.float64)
        self.w = w
        self.zero, self.negative = (int(v) for v in _native.weight_facts(w))
        self._carries: np.ndarray | None = None

    def describes(self, w: Any) -> bool:
        """Whether ``w`` is the very array these facts were found on."""
        return w is self.w

    @property
    def any_zero(self) -> bool:
        """Whether some row weighs 0."""
        return self.zero > 0

    def carries(self) -> np.ndarray | None:
        """The rows of non-zero weight (None: every row), made once."""
        if self.zero == 0:
            return None
        if self._carries is None:
            self._carries = self.w != 0.0
        return self._carries


def facts_of(design: Any, w: Any) -> WeightFacts | None:
    """The weight facts ``design`` (a ``TaylorDesign`` or ``KernelDesign``)
    carries when they describe ``w`` itself, else None."""
    return described(getattr(design, "weights", None), w)


def described(facts: WeightFacts | None, w: Any) -> WeightFacts | None:
    """``facts`` where they describe ``w`` itself, else None."""
    return facts if facts is not None and facts.describes(w) else None
