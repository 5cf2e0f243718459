import json
import os
import re
import subprocess
import sys
import threading
from concurrent.futures import Future, ThreadPoolExecutor

import pytest

# Environment that decides colour, width and panels of rendered output.
_CONSOLE_ENV = (
    "ORVAN_PRINT_WIDTH",
    "ORVAN_PRINT_PANEL",
    "ORVAN_USE_RICH",
    "COLUMNS",
    "LINES",
    "CI",
    "NO_COLOR",
    "FORCE_COLOR",
    "TERM",
    "COLORTERM",
)

_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]")


@pytest.fixture
def console_env(monkeypatch):
    """A fixed console environment: no width or colour settings, an xterm terminal."""
    for name in _CONSOLE_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    return monkeypatch


@pytest.fixture
def strip_ansi():
    return lambda text: _ANSI.sub("", text)


# The Python warnings a sample raises for the design problems it records
# (singleton strata, null design values, negative or no positive weights).
DESIGN_WARNINGS = (
    "ignore:(Strata with a single PSU|A single PSU|Null design values|Negative weights|No positive weight):UserWarning"
)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "design_warnings: the tests build designs with such problems on purpose; their warnings are expected"
    )


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("design_warnings") is not None:
            item.add_marker(pytest.mark.filterwarnings(DESIGN_WARNINGS))


@pytest.fixture
def race():
    """``race(n, work)`` runs ``work(i)`` for i in 0..n-1 on n threads released
    together at a barrier and returns what the threads raised; while the test
    runs the interpreter switches threads as often as it can, so that races show."""

    def run(n_threads, work):
        barrier = threading.Barrier(n_threads)
        raised: list[BaseException] = []

        def start(i):
            try:
                barrier.wait()
                work(i)
            except BaseException as exc:  # noqa: BLE001 - every failure of a thread is handed to the test
                raised.append(exc)

        threads = [threading.Thread(target=start, args=(i,)) for i in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return raised

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield run
    sys.setswitchinterval(interval)


@pytest.fixture
def one_and_eight_threads():
    """``one_and_eight_threads(script)`` runs a Python script in a fresh
    interpreter on one thread and on eight and returns the two outputs."""

    def run(script):
        return [
            subprocess.run(
                [sys.executable, "-c", script],
                env={**os.environ, "ORVAN_NUM_THREADS": threads},
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            for threads in ("1", "8")
        ]

    return run


@pytest.fixture(scope="session")
def household_designs():
    """A maker of the household example's two designs: the stratified
    cluster design (regions, villages, weights) and a design of its
    stratified jackknife replicate weights alone (as R's replicate design
    reads them); the frame first changed by `change` where given."""
    from pathlib import Path

    import polars as pl

    from orvan import Design, Sample

    path = Path(__file__).resolve().parents[1] / "examples" / "household_survey.csv"

    def make(change=None):
        hh = pl.read_csv(path)
        if change is not None:
            hh = change(hh)
        taylor = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
        jk = taylor.clone()
        jk.weighting.create_jk_wgts(rep_prefix="jk_")
        rep = Sample(jk.data.drop("orvan_row_index"), Design(wgt="weight", rep_wgts=jk.design.rep_wgts))
        return {"taylor": taylor, "jackknife": rep}

    return make


class Interpreters:
    """Fresh interpreters for a module's cases, run several at once (as many as
    the process has cores): a module starts every case's interpreter at its
    first test, and each test then waits for its own case's."""

    def __init__(self) -> None:
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        self._pool = ThreadPoolExecutor(max_workers=max(2, cores or 2))
        self._started: dict[str, Future] = {}

    def start(self, args: list[str], env: dict, timeout: float = 600) -> Future:
        """``python *args`` with exactly `env`, started once for the same arguments.

        The timeout stops only an interpreter that hangs: on a loaded machine
        several of them starting at once may take minutes."""
        key = json.dumps([args, env, timeout], sort_keys=True)
        if key not in self._started:
            command = [sys.executable, *args]
            self._started[key] = self._pool.submit(
                subprocess.run, command, env=env, capture_output=True, text=True, timeout=timeout
            )
        return self._started[key]

    def run(self, args: list[str], env: dict, timeout: float = 600) -> subprocess.CompletedProcess:
        return self.start(args, env, timeout).result()

    def close(self) -> None:
        self._pool.shutdown(wait=True, cancel_futures=True)


@pytest.fixture(scope="module")
def interpreters():
    """A module's `Interpreters`."""
    started = Interpreters()
    yield started
    started.close()
