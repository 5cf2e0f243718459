from __future__ import annotations

import numbers
from collections.abc import Iterable
from dataclasses import dataclass
from itertools import islice
from typing import Any

from orvan.errors.base_errors import OrvanError


def _total_key(x: Any) -> tuple:
    # None first, then real numbers, then texts, then anything else by type and repr.
    if x is None:
        return (0, "", 0)
    if isinstance(x, numbers.Real):
        return (1, "", x)
    if isinstance(x, str):
        return (2, "", x)
    return (3, type(x).__qualname__, repr(x))


def _sorted_distinct(values: Iterable[Any]) -> list[Any]:
    """Distinct values in ascending natural order; mixed types fall back to a total order."""
    items = list(values)
    try:
        distinct = list(set(items))
    except TypeError:  # unhashable values: keep first occurrences
        distinct = []
        for v in items:
            if v not in distinct:
                distinct.append(v)
    try:
        return sorted(distinct)
    except TypeError:
        return sorted(distinct, key=_total_key)


@dataclass(eq=False)
class DimensionError(OrvanError):
    """Raised for shape, schema and value-size problems.

    Examples: missing columns, incompatible dimensions, invalid counts (such as
    n < 0) or a sampling size above the available rows.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """

    _FAMILY_CODE = "DIMENSION_ERROR"

    @classmethod
    def invalid_n(
        cls,
        *,
        where: str | None,
        got: Any,
        expected: Any = "n >= 0 or None",
        hint: str | None = "Use None to select all rows.",
        docs_url: str | None = None,
    ) -> DimensionError:
        """A row count ``n`` that is not a non-negative integer or None (code ``INVALID_N``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        got : object
            The value given.
        expected : object, default "n >= 0 or None"
            What is accepted.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        DimensionError
            The error, ready to raise.
        """
        return cls(
            title="Invalid row count",
            detail="Parameter 'n' must be a non-negative integer or None.",
            code="INVALID_N",
            where=where,
            param="n",
            expected=expected,
            got=got,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def missing_columns(
        cls,
        *,
        where: str | None,
        param: str,
        missing: Iterable[str],
        available: Iterable[str] | None = None,
        hint: str | None = "Check spelling or inspect df.columns.",
        docs_url: str | None = None,
    ) -> DimensionError:
        """Columns that the data does not hold (code ``MISSING_COLUMNS``); the detail names them.

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            The argument that named them.
        missing : iterable of str
            The names not found.
        available : iterable of str or None, default None
            The columns at hand; the first 50 are kept in ``extra``.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        DimensionError
            The error, ready to raise.
        """
        missing_list = list(missing)
        extra = None if available is None else {"available_preview": list(islice(available, 50))}
        return cls(
            title="Column(s) not found",
            detail="Missing: " + ", ".join(repr(m) for m in missing_list) + ".",
            code="MISSING_COLUMNS",
            where=where,
            param=param,
            expected="subset of dataframe columns",
            got=missing_list,
            hint=hint,
            docs_url=docs_url,
            extra=extra,
        )

    @classmethod
    def sample_too_large(
        cls,
        *,
        where: str | None,
        n: int,
        available_rows: int,
        param: str = "n",
        hint: str | None = "When sampling without replacement, ensure n ≤ number of rows.",
        docs_url: str | None = None,
    ) -> DimensionError:
        """A draw without replacement of more units than there are rows (code ``SAMPLE_TOO_LARGE``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        n : int
            The size asked for.
        available_rows : int
            The rows available.
        param : str, default "n"
            The argument that gave the size.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        DimensionError
            The error, ready to raise.
        """
        return cls(
            title="Sampling failed",
            detail=(f"Requested n={n} exceeds available rows={available_rows} for sampling without replacement."),
            code="SAMPLE_TOO_LARGE",
            where=where,
            param=param,
            expected=f"n ≤ {available_rows}",
            got=n,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def empty_estimates(
        cls,
        *,
        where: str | None,
        param: str = "estimates",
        hint: str | None = "Run an analysis first or pass non-empty estimates.",
        docs_url: str | None = None,
    ) -> DimensionError:
        """A table or test with no estimate rows to show (code ``EMPTY_ESTIMATES``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str, default "estimates"
            The argument concerned.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        DimensionError
            The error, ready to raise.
        """
        return cls(
            title="No estimates to display",
            detail="The table/test has no estimate rows.",
            code="EMPTY_ESTIMATES",
            where=where,
            param=param,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def domain_keys_mismatch(
        cls,
        *,
        where: str | None,
        domain: str,
        expected_keys: Iterable[Any],
        got_keys: Iterable[Any],
        hint: str | None = "Align your provided levels/controls with the domain categories.",
        docs_url: str | None = None,
    ) -> DimensionError:
        """Levels or controls whose keys differ from the categories of a domain (code ``DOMAIN_KEYS_MISMATCH``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        domain : str
            The domain variable.
        expected_keys : iterable
            The domain's categories.
        got_keys : iterable
            The keys given.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        DimensionError
            The error, ready to raise.
        """
        exp = _sorted_distinct(expected_keys)
        got = _sorted_distinct(got_keys)
        return cls(
            title="Domain keys mismatch",
            detail=f"For domain '{domain}', expected keys {exp}, got {got}.",
            code="DOMAIN_KEYS_MISMATCH",
            where=where,
            param=domain,
            expected=exp,
            got=got,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def group_levels_mismatch(
        cls,
        *,
        where: str | None,
        var: str,
        expected_levels: Iterable[Any],
        got_levels: Iterable[Any],
        hint: str | None = "Ensure estimates only include the two requested levels.",
        docs_url: str | None = None,
    ) -> DimensionError:
        """Estimates of a two-group comparison that hold other levels than the two asked for (code ``GROUP_LEVELS_MISMATCH``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        var : str
            The group variable.
        expected_levels : iterable
            The two levels asked for.
        got_levels : iterable
            The levels found in the estimates.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        DimensionError
            The error, ready to raise.
        """
        exp = list(expected_levels)
        got = _sorted_distinct(got_levels)
        return cls(
            title="Group levels mismatch",
            detail=f"Group '{var}' expected levels {tuple(exp)}, but estimates include {got}.",
            code="GROUP_LEVELS_MISMATCH",
            where=where,
            param=var,
            expected=exp,
            got=got,
            hint=hint,
            docs_url=docs_url,
        )
