from __future__ import annotations

import logging

import msgspec

log = logging.getLogger(__name__)


class GLMPred(msgspec.Struct, frozen=True):
    """Container for prediction results."""
