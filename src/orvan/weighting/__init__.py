"""The weighting namespace of a sample (``sample.weighting``)."""

from orvan.weighting.core import Weighting

__all__ = ["Weighting"]
