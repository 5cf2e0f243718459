"""The type stub of the compiled core states what the compiled core binds.

Each bound function's nanobind signature (parameter names, their order, the
positional-only and keyword-only markers and the default values) is held
against the stub ``orvan/_native.pyi``, so a binding changed without its stub
fails here rather than in a user's type checker.
"""

import ast
import enum
import inspect
from pathlib import Path

import pytest

import orvan
from orvan import _native

STUB = Path(orvan.__file__).with_name("_native.pyi")
_MISSING = object()  # a parameter without a default


def _split_top_level(text: str) -> list[str]:
    parts, depth, quote, start = [], 0, "", 0
    for i, ch in enumerate(text):
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return [*parts, tail] if tail else parts


def _bound_params(signature: str, defaults) -> tuple:
    """(name, default) pairs of one nanobind signature, '*' and '/' kept as markers."""
    head = signature.index("(")
    depth = 0
    for end in range(head, len(signature)):
        depth += signature[end] in "([{"
        depth -= signature[end] in ")]}"
        if depth == 0:
            break
    params = []
    for part in _split_top_level(signature[head + 1 : end]):
        if part in ("*", "/"):
            params.append((part, _MISSING))
            continue
        name = part.split(":", 1)[0].split("=", 1)[0].strip()
        default = _MISSING
        if " = \\" in part:
            default = defaults[int(part.rsplit(" = \\", 1)[1])]
        params.append((name, default))
    # A default before a required positional parameter can be reached by keyword
    # only; Python (and so the stub) cannot state it and shows none.
    positional = [i for i, (n, _) in enumerate(params) if n not in ("*", "/")]
    stop = params.index(("*", _MISSING)) if ("*", _MISSING) in params else len(params)
    required = [i for i in positional if i < stop and params[i][1] is _MISSING]
    for i in positional:
        if required and i < required[-1]:
            params[i] = (params[i][0], _MISSING)
    return tuple(params)


def _stub_params(node: ast.FunctionDef) -> tuple:
    args = node.args
    positional = [*args.posonlyargs, *args.args]
    padded = [_MISSING] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for i, (arg, default) in enumerate(zip(positional, padded)):
        params.append((arg.arg, default))
        if args.posonlyargs and i == len(args.posonlyargs) - 1:
            params.append(("/", _MISSING))
    if args.vararg:
        params.append(("*" + args.vararg.arg, _MISSING))
    elif args.kwonlyargs:
        params.append(("*", _MISSING))
    params += [(a.arg, _MISSING if d is None else d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append(("**" + args.kwarg.arg, _MISSING))
    return tuple((name, d if d is _MISSING else ast.literal_eval(d)) for name, d in params)


def _comparable(params: tuple) -> tuple:
    # repr keeps True apart from 1 and 1.0 apart from 1
    return tuple((name, "required" if d is _MISSING else repr(d)) for name, d in params)


def _stub_tree() -> dict:
    """Top-level names of the stub: functions to their signatures, classes to their body nodes."""
    functions: dict[str, set] = {}
    classes: dict[str, ast.ClassDef] = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, set()).add(_comparable(_stub_params(node)))
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
    return {"functions": functions, "classes": classes}


def _bound_signatures(obj) -> set:
    return {_comparable(_bound_params(sig, defaults or ())) for sig, _doc, defaults in obj.__nb_signature__}


STUBBED = _stub_tree()
BOUND_FUNCTIONS = sorted(n for n in dir(_native) if hasattr(getattr(_native, n), "__nb_signature__"))
BOUND_CLASSES = sorted(n for n in dir(_native) if not n.startswith("_") and inspect.isclass(getattr(_native, n)))


def test_the_stub_names_exactly_the_bound_functions_and_classes():
    assert sorted(STUBBED["functions"]) == BOUND_FUNCTIONS
    assert sorted(STUBBED["classes"]) == BOUND_CLASSES


@pytest.mark.parametrize("name", BOUND_FUNCTIONS)
def test_each_function_has_the_parameters_and_defaults_of_its_binding(name):
    # every overload of the binding shows one of the stub's signatures, and the reverse
    assert _bound_signatures(getattr(_native, name)) == STUBBED["functions"].get(name)


@pytest.mark.parametrize("name", BOUND_CLASSES)
def test_each_class_has_the_members_of_its_binding(name):
    cls = getattr(_native, name)
    node = STUBBED["classes"][name]
    if issubclass(cls, enum.Enum):
        stubbed = {t.id: ast.literal_eval(s.value) for s in node.body if isinstance(s, ast.Assign) for t in s.targets}
        assert stubbed == {m.name: m.value for m in cls}
        return
    stub_members = {s.name: s for s in node.body if isinstance(s, ast.FunctionDef)}
    bound = {m: v for m, v in vars(cls).items() if not m.startswith("__")}
    assert sorted(stub_members) == sorted(bound)
    for member, value in bound.items():
        decorators = {ast.unparse(d) for d in stub_members[member].decorator_list}
        if isinstance(value, property):
            assert decorators == {"property"}, member
        else:
            assert "property" not in decorators, member
            assert _bound_signatures(value) == {_comparable(_stub_params(stub_members[member]))}, member


def test_the_stub_names_exactly_the_bound_constants_with_their_types():
    stubbed = {
        node.target.id: ast.unparse(node.annotation)
        for node in ast.parse(STUB.read_text()).body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
    }
    bound = {
        n: type(v).__name__
        for n, v in vars(_native).items()
        if not n.startswith("_") and not inspect.isclass(v) and not hasattr(v, "__nb_signature__")
    }
    assert stubbed == bound
