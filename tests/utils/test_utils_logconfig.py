import io
import logging
import sys

import pytest

from orvan.utils.logconfig import enable_debug, enable_logging, install_pretty_logging, temporary_log_level


@pytest.fixture
def fresh_logger():
    """Save and restore the root and "orvan" loggers (handlers, level, propagate)."""
    saved = {}
    for name in (None, "orvan", "orvan_test_logger"):
        lg = logging.getLogger(name)
        saved[name] = (list(lg.handlers), lg.level, lg.propagate)
    root = logging.getLogger()
    root.handlers.clear()
    logging.getLogger("orvan_test_logger").handlers.clear()
    yield
    for name, (handlers, level, prop) in saved.items():
        lg = logging.getLogger(name)
        lg.handlers[:] = handlers
        lg.setLevel(level)
        lg.propagate = prop


@pytest.fixture
def plain_env(clean_env):
    clean_env.setenv("ORVAN_USE_RICH", "0")
    return clean_env


def test_root_handler_added_then_reused(fresh_logger, plain_env):
    root = logging.getLogger()
    root.handlers.clear()  # drop pytest's capture handlers (restored by the fixture)
    h = enable_logging()
    assert root.level == logging.INFO and root.handlers == [h]
    assert isinstance(h, logging.StreamHandler) and root.propagate is True
    assert enable_logging(logging.DEBUG) is h
    assert root.level == logging.DEBUG and root.handlers == [h]
    assert install_pretty_logging(None) is h and root.level == logging.DEBUG
    h2 = enable_logging(replace_handlers=True)
    assert root.handlers == [h2] and h2 is not h


def test_plain_format(fresh_logger, plain_env, monkeypatch):
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stderr", buf)
    enable_logging(logger_name="orvan_test_logger")
    logging.getLogger("orvan_test_logger.sub").info("hello %s", "there")
    assert buf.getvalue() == "INFO: hello there\n"


def test_package_null_handler_does_not_count(fresh_logger, plain_env, monkeypatch):
    import orvan  # noqa: F401  (attaches the null handler)

    lg = logging.getLogger("orvan")
    assert any(isinstance(h, logging.NullHandler) for h in lg.handlers)
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stderr", buf)
    h = enable_logging(logger_name="orvan")
    assert not isinstance(h, logging.NullHandler)
    assert lg.propagate is False
    logging.getLogger("orvan.core.sample").warning("visible")
    assert buf.getvalue() == "WARNING: visible\n"
    assert enable_logging(logging.DEBUG, logger_name="orvan") is h  # reused afterwards
    assert lg.level == logging.DEBUG


def test_level_name_and_debug(fresh_logger, plain_env):
    enable_logging("DEBUG", logger_name="orvan_test_logger")
    assert logging.getLogger("orvan_test_logger").level == logging.DEBUG
    enable_debug(replace_handlers=True)
    assert logging.getLogger().level == logging.DEBUG
    assert len(logging.getLogger().handlers) == 1


def test_invalid_level(fresh_logger, plain_env):
    with pytest.raises(TypeError):
        install_pretty_logging(None, logger_name="orvan_test_logger")
    assert logging.getLogger("orvan_test_logger").handlers == []


@pytest.mark.parametrize(
    "level, exc",
    [("NOPE", ValueError), (None, TypeError), (2.5, TypeError), ("debug", ValueError)],
)
def test_failed_call_keeps_the_handlers(fresh_logger, plain_env, level, exc):
    lg = logging.getLogger("orvan_test_logger")
    kept = logging.StreamHandler(io.StringIO())
    lg.addHandler(kept)
    lg.setLevel(logging.WARNING)
    with pytest.raises(exc):
        enable_logging(level=level, replace_handlers=True, logger_name="orvan_test_logger")
    assert lg.handlers == [kept] and lg.level == logging.WARNING


def test_replaced_handlers_are_closed(fresh_logger, plain_env, tmp_path):
    lg = logging.getLogger("orvan_test_logger")
    fh = logging.FileHandler(tmp_path / "app.log")
    lg.addHandler(fh)
    h = enable_logging(logger_name="orvan_test_logger", replace_handlers=True, use_rich=False)
    assert lg.handlers == [h] and fh not in lg.handlers
    assert fh.stream is None or fh.stream.closed


@pytest.mark.parametrize("use_rich", ["false", "no", "off", "0", False])
def test_use_rich_false_texts_give_plain(fresh_logger, clean_env, use_rich):
    clean_env.setenv("ORVAN_USE_RICH", "1")
    h = enable_logging(use_rich=use_rich, logger_name="orvan_test_logger")
    assert type(h) is logging.StreamHandler


def test_use_rich_true_gives_rich_handler(fresh_logger, clean_env, monkeypatch):
    from rich.logging import RichHandler

    saved_hook = sys.excepthook
    try:
        h = enable_logging(use_rich="yes", logger_name="orvan_test_logger")
    finally:
        sys.excepthook = saved_hook
    assert isinstance(h, RichHandler)
    assert h.rich_tracebacks is True and h.markup is False


def test_use_rich_without_rich_falls_back(fresh_logger, clean_env, monkeypatch):
    monkeypatch.setitem(sys.modules, "rich.logging", None)
    h = enable_logging(use_rich=True, logger_name="orvan_test_logger")
    assert type(h) is logging.StreamHandler


def test_auto_chooses_plain_when_not_a_terminal(fresh_logger, clean_env, monkeypatch):
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    h = enable_logging(logger_name="orvan_test_logger")
    assert type(h) is logging.StreamHandler


def test_temporary_log_level(fresh_logger):
    root = logging.getLogger()
    root.setLevel(logging.WARNING)
    with temporary_log_level(logging.DEBUG):
        assert root.level == logging.DEBUG
    assert root.level == logging.WARNING
    with pytest.raises(RuntimeError), temporary_log_level(logging.DEBUG):
        raise RuntimeError("x")
    assert root.level == logging.WARNING
    named = logging.getLogger("orvan_test_logger")
    named.setLevel(0)
    with temporary_log_level("ERROR", logger_name="orvan_test_logger"):
        with temporary_log_level(logging.INFO, logger_name="orvan_test_logger"):
            assert named.level == logging.INFO
        assert named.level == logging.ERROR
    assert named.level == 0
    with pytest.raises((TypeError, ValueError)), temporary_log_level(None, logger_name="orvan_test_logger"):
        pytest.fail("block must not run")
    assert named.level == 0
