#!/usr/bin/env bash
# Set up (first run) and run the example analysis.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
exec "$PY" "$ROOT/examples/analysis.py" "$@"
