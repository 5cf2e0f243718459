"""Estimation: the estimate records (and the estimation namespace of a sample)."""

from orvan.estimation.base import Estimation
from orvan.estimation.estimate import Estimate, ParamEst

__all__ = ["Estimation", "Estimate", "ParamEst"]
