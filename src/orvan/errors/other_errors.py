from orvan.errors.base_errors import OrvanError


class SinglePSUError(OrvanError):
    """Only one PSU in the stratum"""


class ProbError(OrvanError):
    """Not a valid probability"""


class MethodError(OrvanError):
    """Method not applicable"""


class CertaintyError(OrvanError):
    """Method not applicable"""


class DimensionError(OrvanError):
    """Method not applicable"""
