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

    _FAMILY_CODE = "MODEL_ERROR"

    @classmethod
    def not_fitted(
        cls,
        *,
        where: str | None,
        method: str = "predict",
        hint: str | None = "Call .fit() on the estimator first.",
    ) -> ModelError:
        """A model method called before the model is fitted (code ``MODEL_NOT_FITTED``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        method : str
            The method called.
        hint : str or None, optional
            What to do about it.

        Returns
        -------
        ModelError
            The error, ready to raise.
        """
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
        """A response outside what the model family accepts, for instance negative values for Gamma or values other than 0 and 1 for the binomial family (code ``DOMAIN_VIOLATION``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        family : str
            The model family.
        violation : str
            What is wrong.
        found_values : object, default None
            Some of the offending values.
        hint : str or None, optional
            What to do about it.

        Returns
        -------
        ModelError
            The error, ready to raise.
        """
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
        """A variable that predicts the outcome perfectly (code ``PERFECT_SEPARATION``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        var_name : str
            The variable.
        hint : str or None, optional
            What to do about it.

        Returns
        -------
        ModelError
            The error, ready to raise.
        """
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
        """A design matrix that is not of full rank (code ``SINGULAR_MATRIX``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        rank : int
            Its rank.
        dim : int
            Its number of columns.
        hint : str or None, optional
            What to do about it.

        Returns
        -------
        ModelError
            The error, ready to raise.
        """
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
        """A fit that did not converge (code ``CONVERGENCE_FAILED``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        iterations : int
            Iterations run.
        tol : float
            The tolerance asked for.
        last_diff : float
            The last change reached.
        hint : str or None, optional
            What to do about it.

        Returns
        -------
        ModelError
            The error, ready to raise.
        """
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
        """Too few observations for the number of parameters (code ``INSUFFICIENT_DOF``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        n_obs : int
            Observations.
        n_params : int
            Parameters to estimate.
        hint : str or None, optional
            What to do about it.

        Returns
        -------
        ModelError
            The error, ready to raise.
        """
        return cls(
            title="Insufficient degrees of freedom",
            detail=(f"Number of observations ({n_obs}) is too small for the number of parameters ({n_params})."),
            code="INSUFFICIENT_DOF",
            where=where,
            expected=f"n > {n_params}",
            got=n_obs,
            hint=hint,
        )
