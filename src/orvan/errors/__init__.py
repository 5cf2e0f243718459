from orvan.errors.base_errors import OrvanError
from orvan.errors.dimension_errors import DimensionError
from orvan.errors.label_errors import LabelError
from orvan.errors.memory_errors import NotEnoughMemoryError
from orvan.errors.method_errors import MethodError
from orvan.errors.model_errors import ModelError
from orvan.errors.other_errors import CertaintyError, ProbError, SinglePSUError

__all__ = [
    "CertaintyError",
    "DimensionError",
    "LabelError",
    "MethodError",
    "ModelError",
    "NotEnoughMemoryError",
    "ProbError",
    "SinglePSUError",
    "OrvanError",
]
