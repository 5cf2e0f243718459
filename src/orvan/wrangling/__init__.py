"""Wrangling namespace of a sample."""

from orvan.wrangling.base import Wrangling

__all__ = ["Wrangling"]
