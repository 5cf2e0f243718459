"""Every public name documents itself, and the documented examples run."""

import doctest
import enum
import importlib
import inspect
import pkgutil
from pathlib import Path

import polars as pl
import pytest

import orvan
from orvan import Design, Sample
from orvan.questionnaire.labels import LabellingCatalog
from orvan.size import SampSize

ROOT = Path(__file__).resolve().parents[1]
# The package as imported (the source tree, or an installed copy of it).
PACKAGE = Path(orvan.__file__).resolve().parent

# The namespaces a sample hands out, and the other classes whose methods are
# part of the user's road.
_NAMESPACES = ("estimation", "categorical", "weighting", "sampling", "wrangling", "singleton", "glm")


def _doc(obj) -> str:
    raw = obj.__dict__.get("__doc__") if inspect.isclass(obj) else getattr(obj, "__doc__", None)
    return inspect.cleandoc(raw) if isinstance(raw, str) else ""


def _takes_arguments(obj) -> bool:
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return False
    return any(name not in ("self", "cls") for name in sig.parameters)


def _problem(obj) -> str | None:
    """What is missing from the documentation of one public object, or None."""
    if isinstance(obj, property):
        return None if (obj.__doc__ or "").strip() else "no docstring"
    doc = _doc(obj)
    if not doc:
        return "no docstring"
    if inspect.isclass(obj) and issubclass(obj, enum.Enum):
        return None
    if callable(obj) and _takes_arguments(obj) and "Parameters\n----------" not in doc:
        if inspect.isclass(obj) and _inherits_documented_constructor(obj):
            return None
        return "no Parameters section"
    return None


def _inherits_documented_constructor(cls) -> bool:
    """A class that takes its constructor unchanged from a base documents its arguments there."""
    if "__init__" in cls.__dict__:
        return False
    owner = next(base for base in cls.__mro__ if "__init__" in base.__dict__)
    return owner is not object and "Parameters\n----------" in _doc(owner)


def _members(cls, prefix: str):
    for name in dir(cls):
        if name.startswith("_"):
            continue
        raw = inspect.getattr_static(cls, name)
        if isinstance(raw, (staticmethod, classmethod)):
            raw = raw.__func__
        if isinstance(raw, property) or inspect.isfunction(raw):
            yield f"{prefix}.{name}", raw


def _exported_classes() -> dict[str, type]:
    """Every class the package or one of its subpackages exports in ``__all__``."""
    modules = [orvan] + [
        importlib.import_module(f"orvan.{info.name}") for info in pkgutil.iter_modules(orvan.__path__) if info.ispkg
    ]
    found: dict[str, type] = {}
    for module in modules:
        for name in getattr(module, "__all__", ()):
            obj = getattr(module, name)
            if inspect.isclass(obj):
                found.setdefault(name, obj)
    return found


def test_the_exported_classes_are_found():
    found = _exported_classes()
    assert {"Sample", "OrvanError", "MethodError", "Questionnaire", "MissingSpec", "CellEst", "SampSize"} <= set(found)


def _public_objects():
    for name in orvan.__all__:
        obj = getattr(orvan, name)
        if inspect.isfunction(obj):  # type aliases carry no documentation
            yield name, obj
    for name, cls in _exported_classes().items():
        yield name, cls
        yield from _members(cls, name)
    sample = Sample(
        pl.DataFrame({"s": ["a", "a", "b", "b"], "p": [1, 2, 3, 4], "w": [1.0, 1.0, 1.0, 1.0]}),
        Design(stratum="s", psu="p", wgt="w"),
    )
    for attr in _NAMESPACES:
        ns = type(getattr(sample, attr))
        yield ns.__name__, ns
        yield from _members(ns, ns.__name__)
    yield from _members(Sample, "Sample")
    yield from _members(SampSize, "SampSize")
    yield "LabellingCatalog", LabellingCatalog
    yield from _members(LabellingCatalog, "LabellingCatalog")
    from orvan.engine.size_and_power import power

    for name in ("calculate_power", "power_for_one_proportion", "power_for_two_proportions", "power_for_one_mean"):
        yield name, getattr(power, name)


def test_every_public_name_has_a_numpy_docstring():
    problems = sorted({f"{name}: {why}" for name, obj in _public_objects() if (why := _problem(obj))})
    assert not problems, "undocumented public names:\n" + "\n".join(problems)


def test_in_place_methods_point_to_clone():
    sample = Sample(pl.DataFrame({"y": [1.0, 2.0]}))
    for attr in ("weighting", "wrangling", "sampling"):
        ns = type(getattr(sample, attr))
        for name, fn in _members(ns, ns.__name__):
            method = name.rsplit(".", 1)[-1]
            # Templates and the auxiliary matrix only read the sample; mutate returns a copy.
            if isinstance(fn, property) or method.endswith("template") or method in ("mutate", "build_aux_matrix"):
                continue
            doc = _doc(fn)
            assert "Changes this sample in place and returns it" in doc and "Sample.clone" in doc, name


def _modules_with_examples():
    names = ["orvan"]
    for info in pkgutil.walk_packages(orvan.__path__, "orvan."):
        if info.name != "orvan.__main__":
            names.append(info.name)
    found = []
    for name in names:
        module = importlib.import_module(name)
        tests = doctest.DocTestFinder(exclude_empty=True).find(module, name)
        if any(t.examples and t.filename and Path(t.filename).resolve().is_relative_to(PACKAGE) for t in tests):
            found.append(name)
    return found


_EXAMPLE_MODULES = _modules_with_examples()


def test_examples_are_found():
    # an empty list would parametrise the runner below into a single skip
    assert {"orvan.estimation.base", "orvan.core.sample"} <= set(_EXAMPLE_MODULES), _EXAMPLE_MODULES


@pytest.mark.parametrize("module_name", _EXAMPLE_MODULES)
@pytest.mark.design_warnings
def test_docstring_examples_run(module_name, console_env, monkeypatch, tmp_path):
    # The examples read examples/household_survey.csv from the repository's root.
    monkeypatch.chdir(ROOT)
    monkeypatch.setenv("ORVAN_PRINT_WIDTH", "100")
    module = importlib.import_module(module_name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    failures = []
    for test in finder.find(module, module_name):
        if not test.examples or not test.filename:
            continue
        if not Path(test.filename).resolve().is_relative_to(PACKAGE):
            continue  # names imported from other modules are tested where they live
        result = runner.run(test, out=failures.append)
        assert result.attempted, test.name
    assert not failures, "".join(failures)
