"""No test turns a broken import of the package's own code into a skip or a pass.

An import of orvan, polars_orvan or orvan_io that fails is a failure: a test
must not catch its ImportError (and return, ``continue`` or skip), nor
``importorskip`` it. Only optional third-party packages may be skipped, with a
reason.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
OWN = ("orvan", "polars_orvan", "orvan_io")
# Handlers that catch an ImportError: by name, or through one of its bases.
IMPORT_ERRORS = {"ImportError", "ModuleNotFoundError", "Exception", "BaseException"}


def _own(module: str) -> bool:
    return module.split(".")[0] in OWN


def _called_name(call: ast.Call) -> str:
    func = call.func
    return func.attr if isinstance(func, ast.Attribute) else func.id if isinstance(func, ast.Name) else ""


def _own_text(node: ast.expr | None) -> bool:
    return isinstance(node, ast.Constant) and isinstance(node.value, str) and _own(node.value)


def _imports_anything(body: list[ast.stmt]) -> bool:
    return any(isinstance(n, (ast.Import, ast.ImportFrom)) for stmt in body for n in ast.walk(stmt))


def _imports_own_code(body: list[ast.stmt]) -> bool:
    for node in (n for stmt in body for n in ast.walk(stmt)):
        if isinstance(node, ast.Import) and any(_own(alias.name) for alias in node.names):
            return True
        if isinstance(node, ast.ImportFrom) and (node.level or (node.module and _own(node.module))):
            return True
        if isinstance(node, ast.Call) and _called_name(node) in ("import_module", "__import__"):
            if node.args and _own_text(node.args[0]):
                return True
    return False


def _caught(handler: ast.ExceptHandler) -> set[str]:
    if handler.type is None:
        return {"BaseException"}
    kinds = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
    return {k.attr if isinstance(k, ast.Attribute) else getattr(k, "id", "") for k in kinds}


def guards(source: str) -> list[int]:
    """Line numbers of the guards around the package's own imports in `source`."""
    found = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Try):
            caught = set().union(*(_caught(h) for h in node.handlers))
            # an own import caught, or an ImportError caught from code that imports
            # nothing itself (it reaches the package's modules indirectly)
            if (caught & IMPORT_ERRORS and _imports_own_code(node.body)) or (
                caught & {"ImportError", "ModuleNotFoundError"} and not _imports_anything(node.body)
            ):
                found.append(node.lineno)
        elif isinstance(node, ast.Call) and _called_name(node) == "importorskip":
            first = node.args[0] if node.args else next((k.value for k in node.keywords if k.arg == "modname"), None)
            if _own_text(first):
                found.append(node.lineno)
    return sorted(found)


@pytest.mark.parametrize(
    ("source", "lines"),
    [
        ("try:\n    from orvan.core import sample\nexcept ImportError:\n    pass\n", [1]),
        ("try:\n    import polars_orvan\nexcept (ValueError, ModuleNotFoundError):\n    x = 1\n", [1]),
        ("for n in ns:\n    try:\n        import orvan_io.x\n    except Exception:\n        continue\n", [2]),
        ("try:\n    importlib.import_module('orvan.ui.printing')\nexcept:\n    pass\n", [1]),
        (
            "for n in names:\n    try:\n        ns = getattr(sample, n)\n    except ImportError:\n        continue\n",
            [2],
        ),
        ("def f():\n    t = pytest.importorskip('orvan.engine.estimation.taylor')\n", [2]),
        ("importorskip(modname='polars_orvan')\n", [1]),
        # optional third-party packages, and other errors around own imports, are fine
        ("pa = pytest.importorskip('pyarrow')\ntry:\n    import rich\nexcept ImportError:\n    pass\n", []),
        ("try:\n    from orvan import Sample\nexcept KeyError:\n    pass\n", []),
        ("s = 'try:\\n    import orvan\\nexcept ImportError:\\n    pass'\n", []),
    ],
)
def test_the_scan_finds_each_kind_of_guard(source, lines):
    assert guards(source) == lines


def test_no_test_guards_the_packages_own_imports():
    found = [
        f"{path.relative_to(TESTS)}:{line}"
        for path in sorted(TESTS.rglob("*.py"))
        for line in guards(path.read_text(encoding="utf-8"))
    ]
    assert not found, "imports of the package's own code guarded against failure: " + ", ".join(found)
