"""The public namespaces ``orvan`` and ``orvan.core``: which names they offer,
from where, and what their ``__all__`` lists hold."""

import importlib
import logging
import os

import pytest

import orvan
import orvan.core

ROOT_ALL = [
    "Design",
    "Sample",
    "Table",
    "TableStats",
    "CellEst",
    "TTestOneGroup",
    "TTestTwoGroups",
    "ComparisonProb",
    "Categorical",
    "TTestResults",
    "TwoVarianceStats",
    "Estimation",
    "Estimate",
    "ParamEst",
    "ChiSquare",
    "FDist",
    "DescribeResult",
    "SampSize",
    "SampSizeConfigs",
    "Target",
    "TargetMean",
    "TargetProp",
    "TargetTwoMeans",
    "TargetTwoProps",
    "Selection",
    "create_from_sas",
    "read_sas",
    "write_sas",
    "create_from_spss",
    "read_spss",
    "write_spss",
    "create_from_sav",
    "read_sav",
    "write_sav",
    "create_from_stata",
    "read_stata",
    "write_stata",
    "create_from_dta",
    "read_dta",
    "write_dta",
    "create_from_csv",
    "read_csv",
    "write_csv",
    "scan_csv",
    "create_from_parquet",
    "read_parquet",
    "scan_parquet",
    "write_parquet",
    "Category",
    "DF",
    "DT",
    "Number",
    "CaseStyle",
    "FitMethod",
    "LetterCase",
    "LinkFunction",
    "MeasurementType",
    "ModelType",
    "PopParam",
    "EstMethod",
    "PPSMethod",
    "QuantileMethod",
    "RepWeights",
    "SingletonMethod",
    "OnePropSizeMethod",
    "TableType",
    "TableUnits",
    "CertaintyError",
    "DimensionError",
    "LabelError",
    "MethodError",
    "ModelError",
    "ProbError",
    "OrvanError",
    "SinglePSUError",
    "col",
    "lit",
    "when",
    "Cat",
    "Cross",
    "Feature",
    "RE",
    "enable_logging",
    "enable_debug",
    "temporary_log_level",
    "RandomState",
    "seed_from_random_state",
    "register_sample_accessor",
]

# Imported by the package body, module by module, in this order.
ROOT_IMPORTS = {
    "orvan.categorical": [
        "Categorical",
        "CellEst",
        "ComparisonProb",
        "Table",
        "TableStats",
        "TTestOneGroup",
        "TTestResults",
        "TTestTwoGroups",
        "TwoVarianceStats",
    ],
    "orvan.core": [
        "DF",
        "DT",
        "CaseStyle",
        "Cat",
        "Category",
        "ChiSquare",
        "Cross",
        "DescribeResult",
        "Design",
        "EstMethod",
        "FDist",
        "Feature",
        "FitMethod",
        "LetterCase",
        "LinkFunction",
        "MeasurementType",
        "ModelType",
        "Number",
        "OnePropSizeMethod",
        "PopParam",
        "PPSMethod",
        "QuantileMethod",
        "RE",
        "RepWeights",
        "Sample",
        "SingletonMethod",
        "TableType",
        "TableUnits",
        "col",
        "lit",
        "when",
    ],
    "orvan.datasets": ["load_dataset"],
    "orvan.errors": [
        "CertaintyError",
        "DimensionError",
        "LabelError",
        "MethodError",
        "ModelError",
        "ProbError",
        "SinglePSUError",
        "OrvanError",
    ],
    "orvan.estimation": ["Estimate", "Estimation", "ParamEst"],
    "orvan.extensions": ["register_sample_accessor"],
    "orvan.io": [
        "create_from_csv",
        "create_from_dta",
        "create_from_parquet",
        "create_from_sas",
        "create_from_sav",
        "create_from_spss",
        "create_from_stata",
        "read_csv",
        "read_dta",
        "read_parquet",
        "read_sas",
        "read_sav",
        "read_spss",
        "read_stata",
        "scan_csv",
        "scan_parquet",
        "write_csv",
        "write_dta",
        "write_parquet",
        "write_sas",
        "write_sav",
        "write_spss",
        "write_stata",
    ],
    "orvan.regression": ["GLM", "GLMFit", "GLMPred"],
    "orvan.selection": ["Selection"],
    "orvan.size": [
        "SampSize",
        "SampSizeConfigs",
        "Target",
        "TargetMean",
        "TargetProp",
        "TargetTwoMeans",
        "TargetTwoProps",
    ],
    "orvan.utils": [
        "enable_debug",
        "enable_logging",
        "temporary_log_level",
        "RandomState",
        "seed_from_random_state",
    ],
}

CORE_ALL = [
    "CaseStyle",
    "EstMethod",
    "FitMethod",
    "LetterCase",
    "LinkFunction",
    "MeasurementType",
    "ModelType",
    "OnePropSizeMethod",
    "PopParam",
    "PPSMethod",
    "QuantileMethod",
    "SingletonMethod",
    "TableType",
    "TableUnits",
    "Category",
    "ChiSquare",
    "DescribeResult",
    "Design",
    "DF",
    "DT",
    "FDist",
    "Number",
    "RepWeights",
    "Sample",
    "col",
    "lit",
    "when",
    "Cat",
    "Cross",
    "Feature",
    "RE",
]

CORE_IMPORTS = {
    "orvan.core.containers": ["ChiSquare", "FDist"],
    "orvan.core.describe": ["DescribeResult"],
    "orvan.core.design": ["Design", "RepWeights"],
    "orvan.core.enumerations": [
        "CaseStyle",
        "EstMethod",
        "FitMethod",
        "LetterCase",
        "LinkFunction",
        "MeasurementType",
        "ModelType",
        "OnePropSizeMethod",
        "PopParam",
        "PPSMethod",
        "QuantileMethod",
        "SingletonMethod",
        "TableType",
        "TableUnits",
    ],
    "orvan.core.expr": ["col", "lit", "when"],
    "orvan.core.sample": ["Sample"],
    "orvan.core.terms": ["Cat", "Cross", "RE", "Feature"],
    "orvan.core.types": ["DF", "DT", "Category", "Number"],
}

ROOT_NAMES = [n for names in ROOT_IMPORTS.values() for n in names]
CORE_NAMES = [n for names in CORE_IMPORTS.values() for n in names]
OUTSIDE_ALL = {"load_dataset", "GLM", "GLMFit", "GLMPred"}


def test_literal_lists_are_the_final_ones():
    assert len(ROOT_ALL) == 88 == len(set(ROOT_ALL))
    assert len(ROOT_NAMES) == 92 == len(set(ROOT_NAMES))
    assert set(ROOT_NAMES) - set(ROOT_ALL) == OUTSIDE_ALL
    assert set(ROOT_ALL) <= set(ROOT_NAMES)
    assert len(CORE_ALL) == 31 == len(CORE_NAMES)
    assert set(CORE_ALL) == set(CORE_NAMES) == set(ROOT_IMPORTS["orvan.core"])
    assert sorted(ROOT_ALL) != ROOT_ALL


def test_all_lists_follow_the_final_order():
    assert orvan.__all__ == ROOT_ALL
    assert orvan.core.__all__ == CORE_ALL


@pytest.mark.parametrize(
    ("namespace", "names"),
    [(orvan, ROOT_NAMES), (orvan.core, CORE_NAMES)],
    ids=["orvan", "orvan.core"],
)
def test_every_name_is_bound(namespace, names):
    assert [n for n in names if not hasattr(namespace, n)] == []


@pytest.mark.parametrize(("module", "names"), list(CORE_IMPORTS.items()))
def test_core_names_are_the_defining_objects(module, names):
    for name in names:
        obj = getattr(importlib.import_module(module), name)
        assert getattr(orvan.core, name) is obj
        assert getattr(orvan, name) is obj


def test_star_imports_bind_exactly_all():
    root: dict = {}
    exec("from orvan import *", root)
    assert set(root) - {"__builtins__"} == set(orvan.__all__)
    assert not OUTSIDE_ALL & set(root)
    core: dict = {}
    exec("from orvan.core import *", core)
    assert set(core) - {"__builtins__"} == set(orvan.core.__all__)
    assert "TDist" not in core and not hasattr(orvan.core, "TDist")


def test_package_attributes():
    assert orvan.__version__ == "0.3.0"
    # help(orvan) opens with one line saying what the package is
    assert orvan.__doc__.splitlines()[0] == "orvan: design-based analysis of complex survey samples over Polars."
    assert orvan._maybe_install_rich.__doc__ == ("Install Rich pretty printing + tracebacks if available.")
    handlers = logging.getLogger("orvan").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)


def test_platform_packages_are_importable():
    for name in ("polars_orvan", "orvan_io", "orvan._native"):
        importlib.import_module(name)


@pytest.mark.parametrize(("module", "names"), list(ROOT_IMPORTS.items()))
def test_root_names_are_the_defining_objects(module, names):
    namespace = importlib.import_module(module)
    for name in names:
        assert getattr(orvan, name) is getattr(namespace, name)
    assert orvan.GLM is importlib.import_module("orvan.regression.glm").GLM


FIRST_IMPORTS = ["polars_orvan", "orvan_io", "orvan.estimation", "orvan.core.sample"]
_CLEAN_ENV = {"ORVAN_RICH": "0", "PATH": "/usr/bin:/bin"}


def _import_first(first: str | None) -> list[str]:
    return ["-c", (f"import {first}; " if first else "") + "import orvan; print(len(orvan.__all__))"]


_HEAVY = [
    "-c",
    (
        "import sys, orvan; heavy = ('scipy.stats', 'scipy.special', 'scipy.linalg', 'pyarrow'); "
        "print(sorted(m for m in heavy if m in sys.modules))"
    ),
]
_ENV = dict(os.environ)  # as the session started


@pytest.fixture(scope="module")
def started(interpreters):
    for first in [*FIRST_IMPORTS, None]:
        interpreters.start(_import_first(first), _CLEAN_ENV)
    interpreters.start(_HEAVY, _ENV)
    return interpreters


@pytest.mark.parametrize("first", FIRST_IMPORTS)
def test_any_module_can_be_imported_first(started, first):
    done = started.run(_import_first(first), _CLEAN_ENV)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == 88


def test_fresh_import_in_a_clean_interpreter(started):
    done = started.run(_import_first(None), _CLEAN_ENV)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == len(ROOT_ALL)


# Fault: `import orvan` loaded scipy.stats (over a second) for the t and
# normal quantiles of a few requests; SciPy and PyArrow wait for a request.
def test_import_leaves_scipy_and_pyarrow_to_the_requests_that_use_them(started):
    done = started.run(_HEAVY, _ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
