"""Python warnings shown at the caller's line."""

from __future__ import annotations

import os
import sys
import warnings

from orvan.ui.safe_text import escaped

# The folders of this package and of its two companions (the Polars plug-in
# and the file readers): frames inside them are not the caller's code.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_PACKAGE_DIRS = tuple(os.path.join(_ROOT, name) + os.sep for name in ("orvan", "polars_orvan", "orvan_io"))


def warn_user(message: str, category: type[Warning] = UserWarning) -> None:
    """Raise a Python warning pointed at the first frame outside this package.

    The caller's line is then what Python shows, however deep in the package
    the cause was found: the level is counted, never fixed. Names and labels
    from the data in the message show with their control characters escaped.
    """
    level = 2  # warn_user's caller
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIRS):
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(escaped(message, lines=True), category, stacklevel=level)
