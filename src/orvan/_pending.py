"""Public names whose defining subsystems have not landed yet.

The package is built subsystem by subsystem. While that goes on, the two
public namespaces (``orvan`` and ``orvan.core``) import their names through
``import_public``: names listed in ``NOT_YET_BUILT`` are skipped when their
module does not define them yet, or when the import stops because a public
module is missing that holds nothing but pending names (the module itself,
or one it needs, such as ``orvan.estimation`` for a partly landed
``orvan.categorical``). Every other name must import, and any other failure
(a bug inside an existing module, a missing helper module, a missing module
that holds built names) propagates unchanged.

Whoever lands a subsystem removes its names from ``NOT_YET_BUILT``; a test
fails while a listed name is in fact importable. Once the set is empty this
module and the helper go away and the namespaces become plain from-imports.
"""

from __future__ import annotations

import importlib
from typing import Any, Iterable

_IO_NAMES = (
    "create_from_csv", "create_from_dta", "create_from_parquet",
    "create_from_sas", "create_from_sav", "create_from_spss",
    "create_from_stata", "read_csv", "read_dta", "read_parquet", "read_sas",
    "read_sav", "read_spss", "read_stata", "scan_csv", "scan_parquet",
    "write_csv", "write_dta", "write_parquet", "write_sas", "write_sav",
    "write_spss", "write_stata",
)
_SIZE_NAMES = (
    "SampSize", "SampSizeConfigs", "Target", "TargetMean", "TargetProp",
    "TargetTwoMeans", "TargetTwoProps",
)

NOT_YET_BUILT: frozenset[str] = frozenset(
    {
        # orvan.regression
        "GLM", "GLMFit", "GLMPred",
    }
)

# Where the public names are defined: the public namespaces and their
# defining modules. A module here whose names are all pending may be absent.
PUBLIC_MODULES: dict[str, tuple[str, ...]] = {
    "orvan.categorical": (
        "Categorical", "CellEst", "ComparisonProb", "Table", "TableStats",
        "TTestOneGroup", "TTestResults", "TTestTwoGroups", "TwoVarianceStats",
    ),
    "orvan.categorical.base": ("Categorical",),
    "orvan.categorical.table": ("CellEst", "Table", "TableStats"),
    "orvan.categorical.ttest": (
        "ComparisonProb", "TTestOneGroup", "TTestResults", "TTestTwoGroups",
        "TwoVarianceStats",
    ),
    "orvan.core.describe": ("DescribeResult",),
    "orvan.core.design": ("Design", "RepWeights"),
    "orvan.core.sample": ("Sample",),
    "orvan.datasets": ("load_dataset",),
    "orvan.datasets.base": ("load_dataset",),
    "orvan.errors": (
        "CertaintyError", "DimensionError", "LabelError", "MethodError",
        "ModelError", "ProbError", "SinglePSUError", "OrvanError",
    ),
    "orvan.errors.base_errors": ("OrvanError",),
    "orvan.errors.dimension_errors": ("DimensionError",),
    "orvan.errors.label_errors": ("LabelError",),
    "orvan.errors.method_errors": ("MethodError",),
    "orvan.errors.model_errors": ("ModelError",),
    "orvan.errors.other_errors": ("CertaintyError", "ProbError", "SinglePSUError"),
    "orvan.estimation": ("Estimate", "Estimation", "ParamEst"),
    "orvan.estimation.estimate": ("Estimate", "ParamEst"),
    "orvan.estimation.base": ("Estimation",),
    "orvan.extensions": ("register_sample_accessor",),
    "orvan.io": _IO_NAMES,
    "orvan.io.base": _IO_NAMES,
    "orvan.regression": ("GLM", "GLMFit", "GLMPred"),
    "orvan.regression.glm": ("GLM", "GLMFit"),
    "orvan.regression.glm_pred": ("GLMPred",),
    "orvan.selection": ("Selection",),
    "orvan.selection.base": ("Selection",),
    "orvan.size": _SIZE_NAMES,
    "orvan.size.base": _SIZE_NAMES,
    "orvan.utils": (
        "enable_debug", "enable_logging", "temporary_log_level",
        "RandomState", "seed_from_random_state",
    ),
    "orvan.utils.logconfig": ("enable_debug", "enable_logging", "temporary_log_level"),
    "orvan.utils.random_state": ("RandomState", "seed_from_random_state"),
}


def _pending_module(name: str | None) -> bool:
    names = PUBLIC_MODULES.get(name or "")
    return names is not None and all(n in NOT_YET_BUILT for n in names)


def import_public(module: str, names: Iterable[str]) -> dict[str, Any]:
    """Import ``names`` from ``module``, in order, skipping only pending names.

    Returns the bound objects by name, ready for ``globals().update``.
    """
    names = tuple(names)
    try:
        mod = importlib.import_module(module)
    except ModuleNotFoundError as exc:
        all_pending = all(n in NOT_YET_BUILT for n in names)
        if not all_pending or (exc.name != module and not _pending_module(exc.name)):
            raise
        return {}
    found: dict[str, Any] = {}
    for name in names:
        try:
            found[name] = getattr(mod, name)
        except AttributeError:
            if name not in NOT_YET_BUILT:
                raise ImportError(
                    f"cannot import name {name!r} from {module!r}", name=module
                ) from None
    return found
