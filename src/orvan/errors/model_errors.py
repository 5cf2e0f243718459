from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from orvan.errors.base_errors import OrvanError


@dataclass(eq=False)
class ModelError(OrvanError):
    """Raised for statistical model failures.

    Covers convergence issues, mathematical domain violations (e.g. negative
    values for a log link), singular matrices and state issues (e.g. predicting
    before fitting).

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """

    def __post_init__(self) -> None:
        if self.code == "ORVAN_ERROR":
            self.code = "MODEL_ERROR"

    @classmethod
    def not_fitted(
        cls,
        *,
        where: str | None,
        method: str = "predict",
        hint: str | None = "Call .fit() on the estimator first.",
    ) -> ModelError:
        return cls(
            title="Model not fitted",
            detail=f"Cannot call '{method}' because the model has not been fitted yet.",
            code="MODEL_NOT_FITTED",
            where=where,
            hint=hint,
        )

    @classmethod
    def domain_violation(
        cls,
        *,
        where: str | None,
        family: str,
        violation: str,
        found_values: Any = None,
        hint: str | None = None,
    ) -> ModelError:
        """E.g. Negative values for Gamma, or non-binary for Binomial."""
        return cls(
            title="Distribution domain violation",
            detail=f"The target data violates the requirements for family '{family}': {violation}.",
            code="DOMAIN_VIOLATION",
            where=where,
            param="family",
            expected=f"valid range for {family}",
            got=found_values,
            hint=hint if hint else "Check your target variable or filter invalid rows.",
        )

    @classmethod
    def perfect_separation(
        cls,
        *,
        where: str | None,
        var_name: str,
        hint: str | None = "Try penalization or removing the variable.",
    ) -> ModelError:
        return cls(
            title="Perfect separation detected",
            detail=f"Variable '{var_name}' perfectly predicts the outcome.",
            code="PERFECT_SEPARATION",
            where=where,
            param=var_name,
            hint=hint,
        )

    @classmethod
    def singular_matrix(
        cls,
        *,
        where: str | None,
        rank: int,
        dim: int,
        hint: str | None = "Check for perfect multicollinearity among predictors.",
    ) -> ModelError:
        return cls(
            title="Singular design matrix",
            detail=("The design matrix is singular (not invertible); parameters cannot be estimated uniquely."),
            code="SINGULAR_MATRIX",
            where=where,
            expected=f"full rank ({dim})",
            got=f"rank {rank}",
            hint=hint,
        )

    @classmethod
    def convergence_failed(
        cls,
        *,
        where: str | None,
        iterations: int,
        tol: float,
        last_diff: float | None = None,
        hint: str | None = "Increase max_iter or check for data issues.",
    ) -> ModelError:
        return cls(
            title="Convergence failed",
            detail=f"Optimization did not converge after {iterations} iterations.",
            code="CONVERGENCE_FAILED",
            where=where,
            param="max_iter",
            hint=hint,
            extra={"tolerance": tol, "last_diff": last_diff},
        )

    @classmethod
    def insufficient_dof(
        cls,
        *,
        where: str | None,
        n_obs: int,
        n_params: int,
        hint: str | None = "Reduce the number of predictors or increase sample size.",
    ) -> ModelError:
        return cls(
            title="Insufficient degrees of freedom",
            detail=(f"Number of observations ({n_obs}) is too small for the number of parameters ({n_params})."),
            code="INSUFFICIENT_DOF",
            where=where,
            expected=f"n > {n_params}",
            got=n_obs,
            hint=hint,
        )
