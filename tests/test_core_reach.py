"""CI's list of the tests that reach the compiled core (scripts/core_reach.py),
which the sanitizer run then runs alone: a small suite is recorded and
selected in fresh interpreters."""

import os
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

SUITE = {
    "pytest.ini": """
        [pytest]
        """,  # the suite's own root, wherever it is made
    "test_reach.py": """
        from concurrent.futures import ThreadPoolExecutor

        import numpy as np
        import pytest

        from orvan import _native


        @pytest.fixture(scope="module")
        def total():
            return _native.column_sum(np.ones(3))


        def test_calls_the_core():
            assert _native.column_sum(np.ones(2)) == 2.0


        def test_sets_up_a_fixture_that_calls_the_core(total):
            assert total == 3.0


        def test_reads_what_the_fixture_made_for_the_test_before(total):
            assert total == 3.0


        def test_calls_the_core_from_a_thread():
            with ThreadPoolExecutor(1) as pool:
                assert pool.submit(_native.column_sum, np.ones(4)).result() == 4.0


        def test_python_alone():
            assert sum([1, 2]) == 3


        def test_looks_at_the_core_without_calling_it():
            assert callable(_native.column_sum)
        """,
    "test_import_time.py": """
        import numpy as np

        from orvan import _native

        TOTAL = _native.column_sum(np.ones(5))


        def test_reads_a_value_made_at_import():
            assert TOTAL == 5.0
        """,
}

REACHED = [
    "test_import_time.py::test_reads_a_value_made_at_import",
    "test_reach.py::test_calls_the_core",
    "test_reach.py::test_calls_the_core_from_a_thread",
    "test_reach.py::test_reads_what_the_fixture_made_for_the_test_before",
    "test_reach.py::test_sets_up_a_fixture_that_calls_the_core",
]


def _pytest(suite: Path, *options: str) -> list[str]:
    return ["-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "scripts.core_reach", *options, str(suite)]


def test_the_record_names_the_tests_that_reach_the_core_and_the_selection_runs_them(tmp_path, interpreters):
    suite = tmp_path / "suite"
    suite.mkdir()
    for name, text in SUITE.items():
        (suite / name).write_text(textwrap.dedent(text))
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    env.pop("PYTEST_ADDOPTS", None)
    listing = tmp_path / "reach.txt"

    done = interpreters.run(_pytest(suite, f"--core-reach-record={listing}"), env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(listing.read_text().splitlines()) == REACHED

    lost = tmp_path / "lost.txt"
    lost.write_text(listing.read_text() + "test_reach.py::test_renamed\n")
    selected = interpreters.start(_pytest(suite, f"--core-reach-select={listing}", "-rA"), env)
    refused = interpreters.start(_pytest(suite, f"--core-reach-select={lost}"), env)

    done = selected.result()
    assert done.returncode == 0, done.stdout + done.stderr
    ran = sorted(line.rsplit("/", 1)[-1] for line in done.stdout.splitlines() if line.startswith("PASSED "))
    assert ran == REACHED
    assert "5 passed, 2 deselected" in done.stdout

    done = refused.result()
    assert done.returncode == 4, done.stdout + done.stderr
    assert "1 tests listed to run were not collected under their ids" in done.stderr
    assert "test_reach.py::test_renamed" in done.stderr
