"""Modules loaded on first use.

SciPy's distributions and linear algebra serve only some
requests, and importing them costs more than the whole package: a module
that needs one binds it with ``lazy_module`` and imports it on the first
attribute read, so ``import orvan`` stays quick.
"""

from __future__ import annotations

import importlib
from typing import Any


class LazyModule:
    """Stands for the module ``name``: an attribute read imports it (once; later
    reads find it in ``sys.modules``) and gives that attribute."""

    __slots__ = ("_name",)

    def __init__(self, name: str) -> None:
        self._name = name

    def __getattr__(self, attr: str) -> Any:
        return getattr(importlib.import_module(self._name), attr)

    def __repr__(self) -> str:
        return f"<module {self._name!r}, loaded on first use>"


def lazy_module(name: str) -> Any:
    """The module ``name``, imported when one of its attributes is first read."""
    return LazyModule(name)
