import logging

import pytest

from orvan.utils.trace import _kv, log_step


class _BadStr:
    def __str__(self):
        raise RuntimeError("no")


def test_kv():
    assert _kv([]) == ""
    assert _kv([("how", "head"), ("n", 5), ("columns", None)]) == "how=head n=5 columns=None"
    assert _kv([("v", "x" * 120)]) == "v=" + "x" * 120
    assert _kv([("v", "x" * 121)]) == "v=" + "x" * 117 + "…"
    assert _kv([("v", _BadStr()), ("w", 1)]) == "v=<unrepr> w=1"


@pytest.fixture
def logger():
    lg = logging.getLogger("orvan_test_trace")
    lg.setLevel(logging.DEBUG)
    yield lg
    lg.setLevel(logging.NOTSET)


def test_log_step_lines(logger, caplog, monkeypatch):
    ticks = iter([1.0, 1.00204])
    import types

    import orvan.utils.trace as trace

    monkeypatch.setattr(trace, "time", types.SimpleNamespace(perf_counter=lambda: next(ticks)))
    caplog.set_level(logging.DEBUG, logger=logger.name)
    with log_step(logger, "show_data", how="head", msg="m", logger="l"):
        pass
    lines = [r.getMessage() for r in caplog.records]
    assert lines == ["show_data start how=head msg=m logger=l", "show_data done ms=2.0 how=head msg=m logger=l"]


def test_log_step_no_fields(logger, caplog):
    caplog.set_level(logging.DEBUG, logger=logger.name)
    with log_step(logger, "step"):
        pass
    assert caplog.records[0].getMessage() == "step start "
    assert caplog.records[1].getMessage().endswith(" ")


def test_log_step_failure_when_debug_off(logger, caplog):
    logger.setLevel(logging.INFO)
    caplog.set_level(logging.INFO, logger=logger.name)
    with pytest.raises(KeyError) as exc, log_step(logger, "work", n=1):
        raise KeyError("k")
    assert exc.value.args == ("k",)
    assert len(caplog.records) == 1
    rec = caplog.records[0]
    assert rec.levelno == logging.ERROR and rec.getMessage() == "work failed n=1" and rec.exc_info


def test_log_step_debug_off_is_silent(logger, caplog):
    logger.setLevel(logging.INFO)
    caplog.set_level(logging.INFO, logger=logger.name)
    with log_step(logger, "quiet", v=_BadStr()):
        pass
    assert caplog.records == []


def test_log_step_interrupt_passes_without_lines(logger, caplog):
    caplog.set_level(logging.DEBUG, logger=logger.name)
    with pytest.raises(KeyboardInterrupt), log_step(logger, "x"):
        raise KeyboardInterrupt
    assert [r.getMessage() for r in caplog.records] == ["x start "]
