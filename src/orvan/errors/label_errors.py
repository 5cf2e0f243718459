from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from orvan.errors.base_errors import OrvanError


@dataclass(eq=False)
class LabelError(OrvanError):
    """Errors related to variable/value labels and label schemes.

    Used for failures in scheme creation, validation, lookup, locale resolution
    and (de)serialization.

    Parameters
    ----------
    title, detail, code, where, param, got, expected, hint, docs_url, extra, http_status
        As for `OrvanError`.
    """

    _FAMILY_CODE = "LABEL_ERROR"

    @classmethod
    def unknown_scheme(
        cls,
        *,
        where: str | None,
        param: str,
        got: Any,
        hint: str | None = "Use catalog.list() or catalog.search() to discover available schemes.",
        docs_url: str | None = None,
    ) -> LabelError:
        """No label scheme for what was asked (code ``LABEL_UNKNOWN_SCHEME``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            What was looked up (a scheme id, a concept).
        got : object
            The value given.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Scheme not found",
            detail=f"No label scheme found for {param}.",
            code="LABEL_UNKNOWN_SCHEME",
            where=where,
            param=param,
            expected="existing scheme id or concept",
            got=got,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def scheme_exists(
        cls,
        *,
        where: str | None,
        scheme_id: str,
        hint: str | None = "Pass overwrite=True or choose a different id.",
        docs_url: str | None = None,
    ) -> LabelError:
        """A label scheme id that the catalogue already holds (code ``LABEL_SCHEME_EXISTS``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        scheme_id : str
            The id.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Scheme already exists",
            detail=f"A label scheme with id {scheme_id!r} already exists.",
            code="LABEL_SCHEME_EXISTS",
            where=where,
            param="id",
            expected="unique id",
            got=scheme_id,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def invalid_missing_codes(
        cls,
        *,
        where: str | None,
        param: str,
        not_in_mapping: Iterable[Any],
        hint: str | None = "Ensure every missing code appears as a key in mapping.",
        docs_url: str | None = None,
    ) -> LabelError:
        """Missing-value codes that the value-label mapping does not hold (code ``LABEL_INVALID_MISSING_CODES``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        param : str
            The argument that gave the codes.
        not_in_mapping : iterable
            The codes not in the mapping.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Invalid missing codes",
            detail="Some missing codes are not present in the value-label mapping.",
            code="LABEL_INVALID_MISSING_CODES",
            where=where,
            param=param,
            expected="missing ⊆ mapping.keys()",
            got=list(not_in_mapping),
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def inconsistent_missing_kinds(
        cls,
        *,
        where: str | None,
        offending_keys: Iterable[Any],
        hint: str | None = "Add these codes to 'missing' or remove their kind assignment.",
        docs_url: str | None = None,
    ) -> LabelError:
        """Codes given a kind of missing value without being listed as missing (code ``LABEL_INCONSISTENT_MISSING_KINDS``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        offending_keys : iterable
            The codes concerned.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Inconsistent missing kinds",
            detail="Keys in missing_kinds must also be listed in 'missing'.",
            code="LABEL_INCONSISTENT_MISSING_KINDS",
            where=where,
            param="missing_kinds",
            expected="keys(missing_kinds) ⊆ missing",
            got=list(offending_keys),
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def nan_key_forbidden(
        cls,
        *,
        where: str | None,
        hint: str | None = "Use an explicit code (e.g., 9) for missing; do not use NaN as a dict key.",
        docs_url: str | None = None,
    ) -> LabelError:
        """NaN used as a category key in a value-label mapping (code ``LABEL_NAN_KEY``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="NaN key is not allowed",
            detail="Do not use NaN as a category key in value-label mappings.",
            code="LABEL_NAN_KEY",
            where=where,
            param="mapping",
            expected="non-NaN keys",
            got="NaN",
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def invalid_locale(
        cls,
        *,
        where: str | None,
        got: Any,
        hint: str | None = "Use primary subtags or BCP-47 style locales (e.g., 'en', 'en-US').",
        docs_url: str | None = None,
    ) -> LabelError:
        """A locale that is malformed or not supported (code ``LABEL_INVALID_LOCALE``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        got : object
            The locale given.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Invalid locale",
            detail="Locale is malformed or unsupported for label scheme selection.",
            code="LABEL_INVALID_LOCALE",
            where=where,
            param="locale",
            expected="language tag, e.g., 'fr', 'fr-CA'",
            got=got,
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def ambiguous_pick(
        cls,
        *,
        where: str | None,
        concept: str,
        candidates: Iterable[str],
        hint: str | None = "Specify a concrete locale or scheme id to disambiguate.",
        docs_url: str | None = None,
    ) -> LabelError:
        """Several label schemes that fit a concept equally well (code ``LABEL_AMBIGUOUS_PICK``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        concept : str
            The concept looked up.
        candidates : iterable of str
            The ids of the fitting schemes.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Ambiguous scheme selection",
            detail=f"Multiple equally suitable schemes found for concept {concept!r}.",
            code="LABEL_AMBIGUOUS_PICK",
            where=where,
            param="concept",
            expected="unique best match",
            got=list(candidates),
            hint=hint,
            docs_url=docs_url,
        )

    @classmethod
    def serialization_error(
        cls,
        *,
        where: str | None,
        reason: str,
        hint: str | None = "Ensure mapping keys are JSON-serializable and sets are encoded as lists/tuples.",
        docs_url: str | None = None,
        extra: dict[str, Any] | None = None,
    ) -> LabelError:
        """A label catalogue that cannot be written or read (code ``LABEL_SERIALIZATION_ERROR``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        reason : str
            What failed; it becomes the detail.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.
        extra : dict or None, default None
            Further facts.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Label catalog serialization failed",
            detail=reason,
            code="LABEL_SERIALIZATION_ERROR",
            where=where,
            hint=hint,
            docs_url=docs_url,
            extra=extra,
        )

    @classmethod
    def invalid_scheme_id(
        cls,
        *,
        where: str | None,
        got: Any,
        expected: str | None = "normalized id or 'concept:locale'",
        hint: str | None = "Use make_scheme() to derive an id or pass a normalized id.",
        docs_url: str | None = None,
    ) -> LabelError:
        """A scheme id that does not have the expected form (code ``LABEL_INVALID_ID``).

        Parameters
        ----------
        where : str or None
            The operation that refuses.
        got : object
            The id given.
        expected : str or None, default "normalized id or 'concept:locale'"
            The form accepted.
        hint : str or None, optional
            What to do about it.
        docs_url : str or None, default None
            Link to documentation.

        Returns
        -------
        LabelError
            The error, ready to raise.
        """
        return cls(
            title="Invalid scheme id",
            detail="The provided scheme id does not conform to the expected format.",
            code="LABEL_INVALID_ID",
            where=where,
            param="id",
            expected=expected,
            got=got,
            hint=hint,
            docs_url=docs_url,
        )
