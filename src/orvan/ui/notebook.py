"""Results that show in IPython and Jupyter as they print.

IPython (and a notebook's last line of a cell) shows a value through its
``_repr_pretty_`` when it has one, else through its ``repr``. Every printable
result takes :class:`ShownAsPrinted` among its bases: the cell then shows the
text that ``print`` gives (the result's panel), not a one-line ``repr``.
Loading this module needs no Rich and no IPython.
"""

from __future__ import annotations

from typing import Any

from orvan.ui import shims as _shims


class ShownAsPrinted:
    """Shows the result in IPython as ``print`` shows it: its text form, or,
    for a class whose text form is its ``repr``, its Rich rendering as text."""

    __slots__ = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        # IPython reads the classes of a value's MRO in order and takes the
        # first that defines ``_repr_pretty_`` or ``__repr__`` itself: the
        # hook goes into every class that takes this one as a base, so a
        # class's own ``__repr__`` does not come first.
        super().__init_subclass__(**kwargs)
        if "_repr_pretty_" not in cls.__dict__:
            cls._repr_pretty_ = ShownAsPrinted._repr_pretty_  # type: ignore[method-assign]

    def _repr_pretty_(self, p: Any, cycle: bool) -> None:
        """IPython's display hook: the printed text (the ``repr`` for a value met again inside itself)."""
        p.text(repr(self) if cycle else shown_text(self))


def shown_text(obj: Any) -> str:
    """What a notebook shows of ``obj``: ``str(obj)`` when its class has a text
    form of its own, else its Rich rendering at the resolved print width (the
    ``repr`` when that fails)."""
    own_str: Any = type(obj).__str__
    if own_str is not object.__str__:
        return str(obj)
    try:
        return _shims.record(obj, width=_shims.resolve_width_short(obj))
    except Exception:  # noqa: BLE001 - showing never fails: the repr stands in
        return repr(obj)
