# Sourced by the example and test scripts: create or reuse .venv and install orvan into it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVAN_VENV:-$ROOT/.venv}"

pick_python() {
    if [ -n "${ORVAN_PYTHON:-}" ]; then echo "$ORVAN_PYTHON"; return; fi
    if command -v pyenv >/dev/null 2>&1; then
        local p
        p="$(ls -d "$(pyenv root)"/versions/3.12.* 2>/dev/null | sort -V | tail -n 1 || true)"
        if [ -n "$p" ] && [ -x "$p/bin/python" ]; then echo "$p/bin/python"; return; fi
    fi
    if command -v python3.12 >/dev/null 2>&1; then echo python3.12; return; fi
    echo python3
}

if [ ! -x "$VENV/bin/python" ]; then
    "$(pick_python)" -m venv "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
"$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10,<2" "nanobind>=2.4,<4" cmake ninja
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation -e "$ROOT[test]"
