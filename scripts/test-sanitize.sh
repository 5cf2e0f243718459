#!/usr/bin/env bash
# Build the compiled core with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own build folder (build-sanitize/) and run the kernel, engine and
# estimation tests against that build. The editable install in .venv is left
# as it is.
#
# Usage:  bash scripts/test-sanitize.sh [pytest arguments]
#
# With --core-reach-select=FILE only the tests FILE lists run: CI writes the
# list of the tests that reach the compiled core during its test run
# (--core-reach-record, scripts/core_reach.py), and runs just those here.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVAN_VENV:-$ROOT/.venv}"
BUILD="$ROOT/build-sanitize"
cd "$ROOT"

# The test environment (created on first use, as by scripts/test.sh).
if ! "$VENV/bin/python" -c "import orvan, pytest, nanobind" >/dev/null 2>&1; then
    source "$ROOT/scripts/env.sh"
fi
PY="$VENV/bin/python"

LIBASAN="$(gcc -print-file-name=libasan.so)"
if [ ! -e "$LIBASAN" ]; then
    echo "test-sanitize: libasan.so not found (gcc -print-file-name=libasan.so gave '$LIBASAN')" >&2
    exit 1
fi

SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
"$PY" -m cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=g++ \
    -DPython_EXECUTABLE="$PY" \
    -DCMAKE_MAKE_PROGRAM="$("$PY" -c 'import ninja, os; print(os.path.join(ninja.BIN_DIR, "ninja"))')" \
    -DCMAKE_CXX_FLAGS="$SAN" \
    -DCMAKE_SHARED_LINKER_FLAGS="$SAN" \
    -DCMAKE_MODULE_LINKER_FLAGS="$SAN" >"$BUILD.log" 2>&1 || { cat "$BUILD.log" >&2; exit 1; }
"$PY" -m cmake --build "$BUILD" --parallel "${ORVAN_BUILD_JOBS:-4}" >>"$BUILD.log" 2>&1 || { cat "$BUILD.log" >&2; exit 1; }

# A copy of the packages with the sanitized module inside, first on the path;
# the editable install's import hook is switched off for this run.
SITE="$BUILD/site"
rm -rf "$SITE"
mkdir -p "$SITE"
cp -r "$ROOT/src/orvan" "$ROOT/src/polars_orvan" "$ROOT/src/orvan_io" "$SITE/"
find "$SITE" -name '_native*.so' -delete
cp "$BUILD"/_native*.so "$SITE/orvan/"

cat >"$BUILD/run.py" <<'PYEOF'
import sys

# Drop the editable install's finder so that "orvan" comes from the copy.
sys.meta_path[:] = [f for f in sys.meta_path if not type(f).__module__.startswith("_editable_")]
sys.path.insert(0, sys.argv[1])
sys.path.append(sys.argv[2])  # the checkout: its scripts.core_reach plugin
import orvan._native  # noqa: E402

if not orvan._native.__file__.startswith(sys.argv[1]):
    sys.exit(f"test-sanitize: the module came from {orvan._native.__file__}, not from the sanitized build")
import pytest  # noqa: E402

sys.exit(pytest.main(sys.argv[3:]))
PYEOF

# Python itself is not built with the sanitizers: its leaks are not ours, and
# the runtime must be loaded before anything else, with the C++ runtime beside
# it (ASan's hook on C++ exceptions needs it from the start).
LIBSTDCXX="$(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export ORVAN_NUM_THREADS="${ORVAN_NUM_THREADS:-4}"
# Reports go to the terminal: pytest captures at the sys level only.
LD_PRELOAD="$LIBASAN $LIBSTDCXX" "$PY" "$BUILD/run.py" "$SITE" "$ROOT" -q -p no:cacheprovider --capture=sys \
    -p scripts.core_reach tests/native tests/engine tests/estimation "$@"
