from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from orvan.errors.base_errors import OrvanError


@dataclass(eq=False)
class MethodError(OrvanError):
    """Raised when a method/option is invalid or not applicable in the current context.

    Examples: bad enum value, unsupported 'how' mode, incompatible estimator, etc.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """

    _FAMILY_CODE = "METHOD_ERROR"

    @classmethod
    def invalid_choice(
        cls,
        *,
        where: str | None,
        param: str,
        got: Any,
        allowed: Iterable[Any],
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> MethodError:
        """An option outside the accepted values (code ``INVALID_CHOICE``); the detail lists them.

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            The argument.
        got : object
            The value given.
        allowed : iterable
            The accepted values.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        MethodError
            The error, ready to raise.
        """
        allowed_list = list(allowed)
        return cls(
            title="Invalid option",
            detail=f"Parameter '{param}' must be one of {allowed_list}.",
            code="INVALID_CHOICE",
            where=where,
            param=param,
            expected=allowed_list,
            got=got,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def not_applicable(
        cls,
        *,
        where: str | None,
        method: str,
        reason: str,
        param: str | None = None,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> MethodError:
        """A method that cannot be used in this situation (code ``METHOD_NOT_APPLICABLE``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        method : str
            The method asked for.
        reason : str
            Why it does not apply.
        param : str or None, default None
            The argument concerned.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        MethodError
            The error, ready to raise.
        """
        return cls(
            title="Method not applicable",
            detail=f"'{method}' cannot be used here: {reason}.",
            code="METHOD_NOT_APPLICABLE",
            where=where,
            param=param,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def mutate_cycle(cls, cycle_list: str, *, where: str | None = None) -> MethodError:
        """Derived columns that depend on each other in a circle (code ``MUTATE_CYCLE``).

        Parameters
        ----------
        cycle_list : str
            The columns of the circle, as text.
        where : str or None, default None
            The operation that refuses.

        Returns
        -------
        MethodError
            The error, ready to raise.
        """
        return cls(
            title="Column transformation failed",
            detail=f"Dependency cycle or unresolved forward reference among: {cycle_list}",
            code="MUTATE_CYCLE",
            where=where,
            hint="Split into multiple mutate calls or remove circular references.",
            docs_url=None,
        )

    @classmethod
    def invalid_range(
        cls,
        *,
        where: str | None,
        param: str,
        got: Any,
        min_: float | None = None,
        max_: float | None = None,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> MethodError:
        """A number outside its accepted range (code ``INVALID_RANGE``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            The argument.
        got : object
            The value given.
        min_ : float or None, default None
            Lower bound (exclusive) shown in ``expected``.
        max_ : float or None, default None
            Upper bound (exclusive) shown in ``expected``; both bounds are needed to show the range.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        MethodError
            The error, ready to raise.
        """
        if min_ is not None and max_ is not None:
            rng = f"{min_} < {param} < {max_}"
        else:
            rng = "valid range"
        return cls(
            title="Invalid numeric range",
            detail=f"Parameter '{param}' is out of range.",
            code="INVALID_RANGE",
            where=where,
            param=param,
            expected=rng,
            got=got,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def invalid_type(
        cls,
        *,
        where: str | None,
        param: str,
        got: Any,
        expected: str,
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> MethodError:
        """An argument of the wrong type (code ``INVALID_TYPE``); ``got`` holds the type's name.

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            The argument.
        got : object
            The value given.
        expected : str
            The types accepted.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        MethodError
            The error, ready to raise.
        """
        return cls(
            title="Invalid type",
            detail=f"Parameter '{param}' has the wrong type.",
            code="INVALID_TYPE",
            where=where,
            param=param,
            expected=expected,
            got=None if got is None else type(got).__name__,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def invalid_mapping_keys(
        cls,
        *,
        where: str | None,
        param: str,
        missing: Iterable[Any] = (),
        extra: Iterable[Any] = (),
        hint: str | None = None,
        docs_url: str | None = None,
    ) -> MethodError:
        """A mapping whose keys differ from the expected set (code ``INVALID_MAPPING_KEYS``); the detail lists missing and unexpected keys.

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            The argument.
        missing : iterable, default ()
            Expected keys that are absent.
        extra : iterable, default ()
            Keys that were not expected.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        MethodError
            The error, ready to raise.
        """
        missing_list = list(missing)
        extra_list = list(extra)
        parts: list[str] = []
        if missing_list:
            parts.append(f"Missing keys: {missing_list}")
        if extra_list:
            parts.append(f"Unexpected keys: {extra_list}")
        detail = " ".join(parts) if parts else "Keys do not match the expected set."
        return cls(
            title="Mapping keys mismatch",
            detail=detail,
            code="INVALID_MAPPING_KEYS",
            where=where,
            param=param,
            expected="exact match of domain keys",
            got={"missing": missing_list, "extra": extra_list},
            hint=hint if hint else "Ensure your mapping keys exactly match the domain categories.",
            docs_url=docs_url,
        )
