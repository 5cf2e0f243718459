"""Selection namespace of a sample: simple random and PPS selection."""

from orvan.selection.base import Selection

__all__ = ["Selection"]
