"""One-call logging set-up for applications and notebooks."""

from __future__ import annotations

import logging
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Literal

from orvan.utils.pretty import _rich_choice, should_use_rich


def _target_logger(logger_name: str | None) -> logging.Logger:
    return logging.getLogger(logger_name) if logger_name else logging.getLogger()


def _visible_handlers(logger: logging.Logger) -> list[logging.Handler]:
    # A NullHandler (such as the one the package puts on "orvan") shows
    # nothing, so it does not count as a configured handler.
    return [h for h in logger.handlers if not isinstance(h, logging.NullHandler)]


def _plain_handler() -> logging.Handler:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(levelname)s: %(message)s"))
    return handler


def _check_level(level: object) -> None:
    """Refuse a level that ``Logger.setLevel`` would refuse, with its own message."""
    if isinstance(level, bool) or not isinstance(level, (int, str)):
        raise TypeError(f"Level not an integer or a valid string: {level!r}")
    if isinstance(level, str) and level not in logging.getLevelNamesMapping():
        raise ValueError(f"Unknown level: {level!r}")


def install_pretty_logging(
    level: int = logging.INFO,
    use_rich: bool | str = "auto",
    *,
    replace_handlers: bool = False,
    logger_name: str | None = None,
) -> logging.Handler:
    """Configure logging and return the active handler.

    Parameters
    ----------
    level : int, default logging.INFO
        Log level of the logger.
    use_rich : bool or str, default "auto"
        "auto" (environment and terminal decide), a boolean, or one of the
        texts "1"/"true"/"yes"/"on" and "0"/"false"/"off"/"no".
    replace_handlers : bool, default False
        Remove (and close) the logger's handlers first. With False an existing
        visible handler is kept: the level is set and the first such handler
        is returned, with no new handler added. Null handlers do not count.
    logger_name : str or None, default None
        The logger to configure; None is the root logger.

    Returns
    -------
    logging.Handler
        The handler active after the call.
    """
    target = _target_logger(logger_name)
    # Check the arguments before the logger changes: a failed call changes nothing.
    if level is not None or replace_handlers or not _visible_handlers(target):
        _check_level(level)  # no level is needed only to reuse a kept handler
    choice = _rich_choice(use_rich)
    if replace_handlers:
        # Removed handlers are closed, so that files they hold are released.
        for old in list(target.handlers):
            target.removeHandler(old)
            try:
                old.close()
            except Exception:  # noqa: BLE001, S110 - a handler that fails to close is still removed
                pass
    existing = _visible_handlers(target)
    if existing:
        if level is not None:
            target.setLevel(level)
        return existing[0]

    target.setLevel(level)

    want_rich = should_use_rich(sys.stderr) if choice is None else choice

    handler: logging.Handler
    if want_rich:
        try:
            from rich.logging import RichHandler
            from rich.traceback import install as install_rich_traceback

            install_rich_traceback(show_locals=False, width=120, extra_lines=1)
            handler = RichHandler(
                rich_tracebacks=True,
                markup=False,
                show_path=False,
                enable_link_path=False,
                log_time_format="[%X]",
            )
        except Exception:  # noqa: BLE001 - a Rich handler that cannot be built leaves the plain one
            handler = _plain_handler()
    else:
        handler = _plain_handler()

    target.addHandler(handler)
    if logger_name:
        target.propagate = False
    return handler


def enable_logging(
    level: int = logging.INFO,
    *,
    use_rich: bool | Literal["auto"] = "auto",
    replace_handlers: bool = False,
    logger_name: str | None = None,
) -> logging.Handler:
    """Show log messages, for scripts and notebooks.

    Parameters
    ----------
    level : int, default logging.INFO
        Log level of the logger.
    use_rich : bool or "auto", default "auto"
        Rich-formatted output; "auto" uses it when standard error is a
        terminal.
    replace_handlers : bool, default False
        Remove (and close) the logger's handlers first. With False a handler
        already in place is kept and returned, with no new one added.
    logger_name : str or None, default None
        The logger to configure, for instance "orvan"; None is the root
        logger.

    Returns
    -------
    logging.Handler
        The handler active after the call.

    Raises
    ------
    ValueError or TypeError
        An invalid level or ``use_rich`` value; the logger is then unchanged.

    Examples
    --------
    >>> import logging
    >>> from orvan import enable_logging
    >>> handler = enable_logging(logging.WARNING, logger_name="orvan")  # doctest: +SKIP
    """
    return install_pretty_logging(
        level=level,
        use_rich=use_rich,
        replace_handlers=replace_handlers,
        logger_name=logger_name,
    )


def enable_debug(
    *,
    use_rich: bool | Literal["auto"] = "auto",
    replace_handlers: bool = False,
    logger_name: str | None = None,
) -> logging.Handler:
    """Show debug log messages: `enable_logging` at ``logging.DEBUG``.

    Parameters
    ----------
    use_rich : bool or "auto", default "auto"
        Rich-formatted output; "auto" uses it when standard error is a
        terminal.
    replace_handlers : bool, default False
        Remove (and close) the logger's handlers first. With False a handler
        already in place is kept and returned, with no new one added.
    logger_name : str or None, default None
        The logger to configure, for instance "orvan"; None is the root
        logger.

    Returns
    -------
    logging.Handler
        The handler active after the call.
    """
    return enable_logging(
        level=logging.DEBUG,
        use_rich=use_rich,
        replace_handlers=replace_handlers,
        logger_name=logger_name,
    )


@contextmanager
def temporary_log_level(level: int, *, logger_name: str | None = None) -> Iterator[None]:
    """Context manager that sets a logger's level for the duration of a block.

    Parameters
    ----------
    level : int
        The level inside the block.
    logger_name : str or None, default None
        The logger; None is the root logger.

    Examples
    --------
    >>> import logging
    >>> from orvan import temporary_log_level
    >>> with temporary_log_level(logging.ERROR, logger_name="orvan"):
    ...     pass
    """
    logger = _target_logger(logger_name)
    old = logger.level
    try:
        logger.setLevel(level)
        yield None
    finally:
        logger.setLevel(old)
