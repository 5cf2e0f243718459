#!/usr/bin/env bash
# Quality gate: lint and format checks of the Python code (ruff), types (mypy)
# and the format and complexity of the C++ core (clang-format, lizard). Uses
# the tools of .venv (the `test` extra pins them); exits non-zero on the first
# failing check.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVAN_VENV:-$ROOT/.venv}"
cd "$ROOT"
PATHS=(src tests benchmarks examples)

"$VENV/bin/ruff" check --quiet "${PATHS[@]}"
"$VENV/bin/ruff" format --check --quiet "${PATHS[@]}"
"$VENV/bin/mypy" --no-error-summary
mapfile -t CXX < <(git ls-files 'native/*.cpp' 'native/*.hpp' 2>/dev/null || find native -name '*.cpp' -o -name '*.hpp')
"$VENV/bin/clang-format" --dry-run --Werror "${CXX[@]}"
# C++ complexity ceiling: no function of the core or its bindings above a
# cyclomatic complexity of 30 (lizard exits non-zero and names each one).
"$VENV/bin/lizard" --CCN 30 --warnings_only "${CXX[@]}"
echo "lint: ruff, mypy, clang-format and lizard are clean"
