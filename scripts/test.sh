#!/usr/bin/env bash
# Set up (first run), run the quality gate (scripts/lint.sh), build and run
# the C++ unit tests of the native engines
# (warnings are errors unless ORVAN_WERROR=OFF), then run the Python test
# suite; arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

# Quality gate first: ruff (lint and format), mypy, clang-format.
bash "$ROOT/scripts/lint.sh"

NATIVE_BUILD="$ROOT/build/native-tests"
NATIVE_LOG="$NATIVE_BUILD.log"
mkdir -p "$ROOT/build"
if ! { "$VENV/bin/cmake" -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" -DPython_EXECUTABLE="$PY" \
        -DORVAN_BUILD_TESTS=ON -DORVAN_WERROR="${ORVAN_WERROR:-ON}" \
        && "$VENV/bin/cmake" --build "$NATIVE_BUILD"; } >"$NATIVE_LOG" 2>&1; then
    cat "$NATIVE_LOG" >&2
    echo "test.sh: the native test build failed (log: $NATIVE_LOG)" >&2
    exit 1
fi
"$NATIVE_BUILD/orvan_native_tests"

exec "$PY" -m pytest -q "$@"
