#!/usr/bin/env bash
# Set up (first run) and build the package together with the C++ unit tests of
# the native engines (warnings are errors unless ORVAN_WERROR=OFF), run the
# quality gate (scripts/lint.sh), the C++ unit tests, then the Python test
# suite; arguments go to pytest.
export ORVAN_BUILD_TESTS=ON
export ORVAN_WERROR="${ORVAN_WERROR:-ON}"
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

# Quality gate first: ruff (lint and format), mypy, clang-format, lizard.
bash "$ROOT/scripts/lint.sh"

# The package build (env.sh) built the unit tests in its build folder,
# build/<wheel tag>: the one whose CMake cache names this interpreter.
EXE="$("$PY" -c 'import sys; print(sys.executable)')"
NATIVE_TESTS=""
for cache in "$ROOT"/build/*/CMakeCache.txt; do
    [ -f "$cache" ] && grep -qxF "Python_EXECUTABLE:PATH=$EXE" "$cache" || continue
    candidate="$(dirname "$cache")/orvan_native_tests"
    if [ -x "$candidate" ] && { [ -z "$NATIVE_TESTS" ] || [ "$candidate" -nt "$NATIVE_TESTS" ]; }; then
        NATIVE_TESTS="$candidate"
    fi
done
if [ -z "$NATIVE_TESTS" ]; then
    echo "test.sh: the package build made no orvan_native_tests under $ROOT/build" >&2
    exit 1
fi
"$NATIVE_TESTS"

exec "$PY" -m pytest -q "$@"
