"""Every module imports on its own, and imports go down the layers only.

The first test imports every module of orvan, polars_orvan and orvan_io in a
fresh interpreter, in shuffled orders: an import circle held together only by
the order in which the package body happens to import its parts fails there.

The second reads every import statement (module level and inside functions,
not those under ``if TYPE_CHECKING:``) with ``ast`` and checks it against the
table of allowed directions below. Known breaches are listed in ``KNOWN``, each
with its reason; an entry that no longer occurs fails the test too, so the list
only shrinks.
"""

from __future__ import annotations

import ast
import importlib.util
import os
import pkgutil
import random
from dataclasses import dataclass
from pathlib import Path

import pytest

PACKAGES = ("orvan", "polars_orvan", "orvan_io")


def _walk(paths: list[str], prefix: str, out: dict[str, Path | None]) -> None:
    for info in pkgutil.iter_modules(paths, prefix):
        short = info.name.rpartition(".")[2]
        base = Path(info.module_finder.path)  # type: ignore[attr-defined]
        if info.ispkg:
            out[info.name] = base / short / "__init__.py"
            _walk([str(base / short)], info.name + ".", out)
        else:
            source = base / f"{short}.py"
            out[info.name] = source if source.exists() else None  # None: an extension module


def all_modules() -> dict[str, Path | None]:
    """Module name -> source file (None for compiled modules), found without importing."""
    out: dict[str, Path | None] = {}
    for top in PACKAGES:
        spec = importlib.util.find_spec(top)
        assert spec is not None and spec.submodule_search_locations, top
        out[top] = Path(spec.origin) if spec.origin else None
        _walk(list(spec.submodule_search_locations), top + ".", out)
    return out


MODULES = all_modules()

IMPORT_ALL = """
import importlib, sys, traceback
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except BaseException:
        print(f"importing {name} failed:")
        traceback.print_exc(file=sys.stdout)
        sys.exit(1)
"""


def test_module_list_is_complete():
    assert "orvan._native" in MODULES and MODULES["orvan._native"] is None
    assert {"orvan.core.sample", "orvan.engine.estimation.taylor", "polars_orvan.taylor"} <= MODULES.keys()
    assert len(MODULES) > 100


SEEDS = [0, 1, 2, 3]
_ENV = dict(os.environ)  # as the session started


def _import_all(seed: int) -> list[str]:
    names = sorted(MODULES)
    random.Random(seed).shuffle(names)
    return ["-c", IMPORT_ALL, *names]


@pytest.fixture(scope="module")
def started(interpreters):
    for seed in SEEDS:
        interpreters.start(_import_all(seed), _ENV, timeout=300)
    return interpreters


@pytest.mark.parametrize("seed", SEEDS)
def test_every_module_imports_in_a_fresh_interpreter_in_any_order(started, seed):
    run = started.run(_import_all(seed), _ENV, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


# ---------------------------------------------------------------- layers

# Layers from the bottom; a module may import its own layer and those below.
# Names are module prefixes; the longest matching prefix decides.
LAYERS: dict[str, int] = {
    # 0: stand-alone: the compiled core and the file readers import nothing of orvan.
    "orvan._native": 0,
    "orvan_io": 0,
    # 1: foundations: errors, types and enumerations, helpers, rendering, label catalogues.
    "orvan.errors": 1,
    "orvan.utils": 1,
    "orvan.ui": 1,
    "orvan.core.types": 1,
    "orvan.core.enumerations": 1,
    "orvan.core.constants": 1,
    "orvan.core.containers": 1,
    "orvan.core.terms": 1,
    "orvan.questionnaire": 1,
    # 2: engines: arrays in, arrays out.
    "orvan.engine": 2,
    # 3: the design and sample objects, and the Polars plug-in beside them.
    "orvan.core": 3,
    "polars_orvan": 3,
    # 4: the namespaces.
    "orvan.estimation": 4,
    "orvan.categorical": 4,
    "orvan.weighting": 4,
    "orvan.regression": 4,
    "orvan.evaluation": 4,
    "orvan.selection": 4,
    "orvan.size": 4,
    "orvan.wrangling": 4,
    "orvan.datasets": 4,
    "orvan.io": 4,
    "orvan.extensions": 4,
    # 5: the package body and the command line.
    "orvan": 5,
}

# Within a layer, imports between different entries of the table are refused
# unless listed here (importer prefix -> imported prefixes). The foundations
# use each other freely, and so do the engines and the sample objects.
FOUNDATIONS = {prefix for prefix, layer in LAYERS.items() if layer == 1}
SIDEWAYS: dict[str, set[str]] = {
    **{prefix: FOUNDATIONS for prefix in FOUNDATIONS},
    "orvan.engine": {"orvan.engine"},
    "orvan.core": {"orvan.core"},
    "orvan.evaluation": {"orvan.regression"},
    "orvan": {"orvan"},
}

# The namespaces' layer: one namespace uses another's public names only.
NAMESPACES = 4

# Packages beside orvan (the Polars plug-in) use the public names of its engines only.
OUTSIDE = ("polars_orvan", "orvan_io")


def layer_of(module: str) -> tuple[str, int]:
    parts = module.split(".")
    for i in range(len(parts), 0, -1):
        prefix = ".".join(parts[:i])
        if prefix in LAYERS:
            return prefix, LAYERS[prefix]
    raise KeyError(module)


@dataclass(frozen=True)
class Import:
    importer: str
    imported: str  # a module, or "module:name" for a name taken from a module
    in_function: bool
    line: int


def _is_type_checking(node: ast.If) -> bool:
    return "TYPE_CHECKING" in ast.unparse(node.test)


def read_imports(module: str, path: Path) -> list[Import]:
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found: list[Import] = []

    def visit(node: ast.AST, in_function: bool) -> None:
        for child in ast.iter_child_nodes(node):
            handle(child, in_function)

    def handle(node: ast.AST, in_function: bool) -> None:
        if isinstance(node, ast.If) and _is_type_checking(node):
            for sub in node.orelse:
                handle(sub, in_function)
            return
        if isinstance(node, ast.Import):
            found.extend(Import(module, a.name, in_function, node.lineno) for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            for alias in node.names:
                full = f"{source}.{alias.name}"
                target = full if full in MODULES else f"{source}:{alias.name}"
                found.append(Import(module, target, in_function, node.lineno))
        visit(node, in_function or isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)))

    visit(tree, False)
    return [imp for imp in found if imp.imported.split(".")[0].split(":")[0] in PACKAGES]


def breaches(imp: Import) -> list[str]:
    """What is wrong with one import, in words (empty when it is allowed)."""
    out = []
    target_module, _, name = imp.imported.partition(":")
    src_key, src_layer = layer_of(imp.importer)
    dst_key, dst_layer = layer_of(target_module)
    if dst_layer > src_layer:
        out.append(f"imports upwards ({src_key} is layer {src_layer}, {dst_key} layer {dst_layer})")
    elif dst_layer == src_layer and dst_key != src_key and dst_key not in SIDEWAYS.get(src_key, set()):
        out.append(f"imports sideways ({src_key} -> {dst_key})")
    private = name.startswith("_") and not name.startswith("__")
    private_module = any(p.startswith("_") and not p.startswith("__") for p in target_module.split(".")[2:])
    if target_module.startswith("orvan.engine") and imp.importer.startswith(OUTSIDE) and (private or private_module):
        out.append(f"reaches a private name of orvan.engine ({name or target_module})")
    if src_layer == dst_layer == NAMESPACES and src_key != dst_key and (private or private_module):
        out.append(f"reaches a private name of another namespace ({name or target_module})")
    return out


def key(imp: Import) -> tuple[str, str]:
    return imp.importer, imp.imported.partition(":")[0]


# Known breaches today: (importer, imported module) -> reason. The clean-up empties it.
KNOWN: dict[tuple[str, str], str] = {}


def collect() -> tuple[dict[tuple[str, str], list[str]], dict[tuple[str, str], Import]]:
    found: dict[tuple[str, str], list[str]] = {}
    where: dict[tuple[str, str], Import] = {}
    for module, path in sorted(MODULES.items()):
        if path is None:
            continue
        for imp in read_imports(module, path):
            problems = breaches(imp)
            if problems:
                found.setdefault(key(imp), []).extend(problems)
                where.setdefault(key(imp), imp)
    return found, where


def test_every_module_has_a_layer_of_its_own():
    # Only the package body and the command line fall back to the top entry.
    unplaced = [m for m in MODULES if layer_of(m)[0] == "orvan" and m not in ("orvan", "orvan.__main__")]
    assert not unplaced, f"add these to LAYERS: {unplaced}"


def test_imports_go_down_the_layers():
    found, where = collect()
    new = [
        f"{where[k].importer}:{where[k].line} imports {k[1]}"
        f"{' inside a function' if where[k].in_function else ''}: {'; '.join(v)}"
        for k, v in sorted(found.items())
        if k not in KNOWN
    ]
    gone = [f"{k[0]} -> {k[1]}" for k in sorted(KNOWN) if k not in found]
    assert not new, "imports against the layers:\n" + "\n".join(new)
    assert not gone, "listed as known but no longer found (remove from KNOWN):\n" + "\n".join(gone)


# ---------------------------------------------------------------- calls across namespaces

# The sample's properties that hand out a namespace, and the namespace each gives.
ACCESSORS = {
    "estimation": "orvan.estimation",
    "categorical": "orvan.categorical",
    "weighting": "orvan.weighting",
    "sampling": "orvan.selection",
    "wrangling": "orvan.wrangling",
    "glm": "orvan.regression",
}

# Known calls of another namespace's private names: (module, private name) -> reason.
KNOWN_CALLS: dict[tuple[str, str], str] = {}


def private_calls(module: str, path: Path) -> list[tuple[str, str, int]]:
    """(namespace, private name, line) of each use of another namespace's private
    name through the sample's accessors (``sample.estimation._x``, or a name
    bound to ``sample.estimation`` in the same function)."""
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    own = layer_of(module)[0]
    found: list[tuple[str, str, int]] = []

    def namespace_of(node: ast.AST, bound: dict[str, str]) -> str | None:
        if isinstance(node, ast.Attribute) and node.attr in ACCESSORS:
            return ACCESSORS[node.attr]
        if isinstance(node, ast.Name):
            return bound.get(node.id)
        return None

    scopes = [n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))] + [tree]
    for scope in scopes:
        bound: dict[str, str] = {}
        for node in ast.walk(scope):
            if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                target = namespace_of(node.value, {})
                if target is not None:
                    bound[node.targets[0].id] = target
        for node in ast.walk(scope):
            if not (isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")):
                continue
            target = namespace_of(node.value, bound)
            if target is not None and target != own:
                found.append((target, node.attr, node.lineno))
    return sorted(set(found))


def test_namespaces_call_only_public_names_of_each_other():
    found: dict[tuple[str, str], str] = {}
    for module, path in sorted(MODULES.items()):
        if path is None or layer_of(module)[1] != NAMESPACES:
            continue
        for target, name, line in private_calls(module, path):
            found.setdefault((module, name), f"{module}:{line} calls {target}'s private {name}")
    new = [text for k, text in sorted(found.items()) if k not in KNOWN_CALLS]
    gone = [f"{k[0]} -> {k[1]}" for k in sorted(KNOWN_CALLS) if k not in found]
    assert not new, "calls of another namespace's private names:\n" + "\n".join(new)
    assert not gone, "listed as known but no longer found (remove from KNOWN_CALLS):\n" + "\n".join(gone)


def test_the_call_check_sees_bound_accessors(tmp_path):
    source = tmp_path / "m.py"
    source.write_text(
        "def f(self, s):\n"
        "    s.estimation._a()\n"
        "    est = self._sample.estimation\n"
        "    est._b\n"
        "    s.categorical._own()\n"
        "    s.estimation.mean()\n",
        encoding="utf-8",
    )
    assert private_calls("orvan.categorical.base", source) == [
        ("orvan.estimation", "_a", 2),
        ("orvan.estimation", "_b", 4),
    ]
