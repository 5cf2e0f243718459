#!/usr/bin/env bash
# Quality gate: lint and format checks of the Python code (ruff), types (mypy),
# the format of the C++ core (clang-format) and the complexity of the package
# and the core (lizard). Uses the tools of .venv (the `test` extra pins them);
# exits non-zero on the first failing check.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVAN_VENV:-$ROOT/.venv}"
cd "$ROOT"
PATHS=(src tests benchmarks examples scripts)

"$VENV/bin/ruff" check --quiet "${PATHS[@]}"
"$VENV/bin/ruff" format --check --quiet "${PATHS[@]}"
"$VENV/bin/mypy" --no-error-summary
mapfile -t CXX < <(git ls-files 'native/*.cpp' 'native/*.hpp' 2>/dev/null || find native -name '*.cpp' -o -name '*.hpp')
"$VENV/bin/clang-format" --dry-run --Werror "${CXX[@]}"
# Complexity ceiling: no function of the package (src/) or of the core and its
# bindings (native/) above a cyclomatic complexity of 30, one measure for both
# languages (lizard exits non-zero and names each one). Lizard counts every
# branch a reader has to follow, conditional expressions, `and`, `or` and the
# clauses of comprehensions included; ruff's mccabe check (C90) leaves those
# out, so its numbers are lower and not comparable with the C++ ones.
mapfile -t PY_SRC < <(find src -name '*.py' | sort)
if [ "${#PY_SRC[@]}" -eq 0 ] || [ "${#CXX[@]}" -eq 0 ]; then
    echo "lint: no Python or C++ sources found to measure" >&2
    exit 1
fi
"$VENV/bin/lizard" --CCN 30 --warnings_only "${PY_SRC[@]}" "${CXX[@]}"
echo "lint: ruff, mypy, clang-format and lizard are clean"
