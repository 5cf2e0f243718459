"""Variable labels, reusable value-label schemes and their catalogue.

- ``Label``: a variable label with optional value labels (code to text).
- ``CategoryScheme``: one value-label scheme for one concept and locale, with
  optional missing-value codes and their kinds; built validated by
  ``make_scheme``.
- ``LabellingCatalog``: a thread-safe registry of schemes with a default
  locale, its JSON file, and label building by id or by concept.
- Missing-value policy: ``is_missing_value``, ``recode_for_analysis``,
  ``display_text`` and the Polars expression builders ``polars_mask``,
  ``polars_to_analysis`` and ``polars_to_display``.
"""

from __future__ import annotations

import builtins
import logging
import math
import os
import threading
from collections.abc import Iterable, Mapping
from typing import Any

import msgspec
import numpy as np
import polars as pl

from orvan.core.enumerations import MissingKind
from orvan.core.types import Category, _MissingType
from orvan.errors.label_errors import LabelError
from orvan.questionnaire.missing import _is_nan
from orvan.utils._columns import name_col, plain_series

log = logging.getLogger(__name__)

__all__ = [
    "CategoryScheme",
    "Label",
    "LabellingCatalog",
    "SchemeCatalogView",
    "display_text",
    "is_missing_value",
    "make_scheme",
    "missing_codes_by_kind",
    "normalize_scheme_missing",
    "polars_mask",
    "polars_to_analysis",
    "polars_to_display",
    "recode_for_analysis",
    "validate_scheme_missing",
]

_List = builtins.list


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


class Label(msgspec.Struct, frozen=True):
    """Variable label with optional value labels (code to text).

    Parameters
    ----------
    label : str
        The variable label.
    categories : dict or None, default None
        Value labels: code to text.
    """

    label: str
    categories: dict[Category, str] | None | _MissingType = None

    def clone(self, **overrides: Any) -> Label:
        """A new label with the named fields replaced; other fields are shared.

        Parameters
        ----------
        **overrides
            Fields to replace: ``label``, ``categories``.

        Returns
        -------
        Label
            The new label.
        """
        return msgspec.structs.replace(self, **overrides)


class CategoryScheme(msgspec.Struct, frozen=True):
    """Reusable value-label scheme of one concept in one locale.

    Parameters
    ----------
    id : str
        Unique id in a catalogue.
    concept : str
        What the codes measure (normalised key).
    mapping : dict
        Code to text.
    locale : str or None, default None
        Locale of the texts.
    title : str or None, default None
        Display title.
    ordered : bool, default False
        Whether the codes are ordered.
    missing : set or None, default None
        Codes that stand for missing answers.
    missing_kinds : dict or None, default None
        Code to its `MissingKind`.
    """

    id: str
    concept: str
    mapping: dict[Category, str]
    locale: str | None = None
    title: str | None = None
    ordered: bool = False
    missing: set[Category] | None = None
    missing_kinds: dict[Category, MissingKind] | None = None

    def clone(self, **overrides: Any) -> CategoryScheme:
        """A new scheme with the named fields replaced; no validation is run."""
        return msgspec.structs.replace(self, **overrides)


# ---------------------------------------------------------------------------
# Normal forms and helpers
# ---------------------------------------------------------------------------


def _norm_concept(s: str) -> str:
    """Concept key: trimmed, lower-cased, each blank turned into "_"."""
    return s.strip().lower().replace(" ", "_")


def _norm_locale(loc: str | None) -> str | None:
    """Locale tag with "_" turned into "-" and lower-cased; None or "" give None."""
    if not loc:
        return None
    return loc.replace("_", "-").lower()


def _primary(lang: str | None) -> str | None:
    """Primary language subtag (before the first "-"), lower-cased."""
    if not lang:
        return None
    return lang.split("-", 1)[0].lower()


def _match_score(s_locale: str | None, want: str | None) -> int:
    """3 for an exact locale, 2 for the same primary language, else 1."""
    if want is None:
        return 1
    if s_locale == want:
        return 3
    if _primary(s_locale) == _primary(want):
        return 2
    return 1


def _is_nonfinite_float(x: Any) -> bool:
    """True for a float NaN or infinity (NumPy floating scalars included)."""
    return isinstance(x, (float, np.floating)) and not math.isfinite(float(x))


def _nonfinite_codes(s: CategoryScheme) -> _List[Any]:
    """Codes of ``s`` (mapping, missing codes, kinds) that are NaN or infinite."""
    codes: _List[Any] = list(s.mapping.keys())
    codes += list(s.missing or ())
    codes += list((s.missing_kinds or {}).keys())
    out: _List[Any] = []
    for c in codes:
        if _is_nonfinite_float(c) and not any(c is o for o in out):
            out.append(c)
    return out


def _code_sort_key(code: Any) -> tuple[Any, ...]:
    """Total order over codes of mixed types: numbers, NaN, texts, then the rest."""
    if isinstance(code, (bool, int, float)) and not _is_nan(code):
        return (0, code)
    if _is_nan(code):
        return (1, 0)
    if isinstance(code, str):
        return (2, code)
    return (3, type(code).__name__, repr(code))


def _sorted_codes(codes: Iterable[Any]) -> _List[Any]:
    return sorted(codes, key=_code_sort_key)


# ---------------------------------------------------------------------------
# Scheme rules
# ---------------------------------------------------------------------------


def validate_scheme_missing(s: CategoryScheme, *, strict: bool = True) -> None:
    """Check a scheme's missing codes against its mapping; raise ``LabelError``."""
    where = "labels.validate_scheme_missing"
    keys = set(s.mapping.keys())
    if any(_is_nan(k) for k in keys):
        raise LabelError.nan_key_forbidden(where=where)
    if s.missing is not None:
        bad = [c for c in s.missing if c not in keys]
        if bad and strict:
            raise LabelError.invalid_missing_codes(where=where, param="missing", not_in_mapping=_sorted_codes(bad))
    if s.missing_kinds is not None:
        bad = [c for c in s.missing_kinds if c not in keys]
        if bad and strict:
            raise LabelError.invalid_missing_codes(
                where=where, param="missing_kinds", not_in_mapping=_sorted_codes(bad)
            )
        if s.missing is not None:
            offending = [c for c in s.missing_kinds if c not in s.missing]
            if offending and strict:
                raise LabelError.inconsistent_missing_kinds(where=where, offending_keys=_sorted_codes(offending))


def normalize_scheme_missing(s: CategoryScheme) -> CategoryScheme:
    """Derive ``missing`` from the kinds when only kinds are given; else ``s`` itself."""
    if s.missing is None and s.missing_kinds:
        return CategoryScheme(
            id=s.id,
            concept=s.concept,
            mapping=s.mapping,
            locale=s.locale,
            title=s.title,
            ordered=s.ordered,
            missing=set(s.missing_kinds.keys()),
            missing_kinds=s.missing_kinds,
        )
    return s


def missing_codes_by_kind(s: CategoryScheme, kinds: Iterable[MissingKind]) -> set[Category]:
    """Codes of the scheme whose missing kind is among ``kinds``."""
    if not s.missing_kinds:
        return set()
    return {code for code, kind in s.missing_kinds.items() if kind in kinds}


def _norm_missing_kinds(missing_kinds: Any, where: str) -> dict[Any, MissingKind] | None:
    """Turn kinds given as members or value texts into ``MissingKind`` members."""
    if missing_kinds is None:
        return None
    out: dict[Any, MissingKind] = {}
    for code, kind in dict(missing_kinds).items():
        try:
            out[code] = MissingKind(kind)
        except ValueError as exc:
            allowed = [k.value for k in MissingKind]
            raise LabelError(
                title="Invalid missing kind",
                detail=f"Missing kind {kind!r} of code {code!r} is not a known kind.",
                code="LABEL_INVALID_MISSING_KIND",
                where=where,
                param="missing_kinds",
                expected=f"one of {allowed}",
                got=kind,
                hint="Use a MissingKind member or its value text (such as 'refused').",
            ) from exc
    return out


def make_scheme(
    *,
    concept: str,
    mapping: Mapping[Category, str] | Iterable[tuple[Category, str]],
    locale: str | None = None,
    title: str | None = None,
    ordered: bool = False,
    missing: set[Category] | None = None,
    missing_kinds: Mapping[Category, MissingKind] | None = None,
    id: str | None = None,
) -> CategoryScheme:
    """Build a validated, normalised scheme with a predictable id (concept[:locale])."""
    concept_key = _norm_concept(concept)
    loc = _norm_locale(locale)
    if id is not None:
        scheme_id = id
    elif loc is not None:
        scheme_id = f"{concept_key}:{loc}"
    else:
        scheme_id = concept_key
    scheme = CategoryScheme(
        id=scheme_id,
        concept=concept_key,
        mapping=dict(mapping),
        locale=loc,
        title=title,
        ordered=ordered,
        missing=missing,
        missing_kinds=_norm_missing_kinds(missing_kinds, "labels.make_scheme"),
    )
    validate_scheme_missing(scheme, strict=True)
    infinite = [k for k in scheme.mapping if _is_nonfinite_float(k)]
    if infinite:
        # JSON has no infinity: such a code could not be written to a catalogue file
        raise LabelError(
            title="Infinite key is not allowed",
            detail=f"Scheme {scheme_id!r}: the category key {infinite[0]!r} is infinite; "
            "category keys must be finite numbers or texts.",
            code="LABEL_INFINITE_KEY",
            where="labels.make_scheme",
            param="mapping",
            expected="finite keys",
            got=repr(infinite[0]),
            hint="Use an explicit code (e.g., 99) for an open-ended category.",
        )
    return normalize_scheme_missing(scheme)


# ---------------------------------------------------------------------------
# Catalogue
# ---------------------------------------------------------------------------


class LabellingCatalog:
    """Registry of value-label schemes by id, with a default locale.

    Writers (``register``, ``remove``) hold the catalogue's re-entrant lock;
    readers work on a snapshot taken under it. A scheme (`CategoryScheme`)
    maps codes to texts for one concept (such as "yes_no") in one locale; the
    catalogue finds the best scheme for a locale and turns it into the
    `Label` of a column. Catalogues are saved to and loaded from JSON files.

    Parameters
    ----------
    schemes : iterable of CategoryScheme, default ()
        Schemes to start with (a later one with the same id replaces an
        earlier one).
    name : str, default "default"
        Name of the catalogue.
    locale : str or None, default None
        Default locale, such as "en" or "fr-CA" ("_" is read as "-", case is
        ignored).

    Examples
    --------
    >>> from orvan.questionnaire.labels import LabellingCatalog
    >>> cat = LabellingCatalog(locale="en")
    >>> _ = cat.add_scheme(concept="Yes No", mapping={1: "Yes", 2: "No", 9: "Refused"}, missing={9})
    >>> [s.id for s in cat.list()]
    ['yes_no:en']
    >>> cat.to_label_by_concept("Owns a phone", "yes no")
    Label(label='Owns a phone', categories={1: 'Yes', 2: 'No', 9: 'Refused'})
    """

    def __init__(
        self,
        schemes: Iterable[CategoryScheme] = (),
        name: str = "default",
        *,
        locale: str | None = None,
    ) -> None:
        self._name = name
        self._lock = threading.RLock()
        self._schemes: dict[str, CategoryScheme] = {}
        for s in schemes:
            self._schemes[s.id] = s
        self._locale = _norm_locale(locale)

    def _snapshot(self) -> _List[CategoryScheme]:
        with self._lock:
            return _List(self._schemes.values())

    # -- locale -----------------------------------------------------------

    @property
    def locale(self) -> str | None:
        """The default locale (normalised), or None."""
        return self._locale

    def set_locale(self, locale: str | None) -> None:
        """Set the default locale.

        Parameters
        ----------
        locale : str or None
            The locale ("_" is read as "-", case is ignored); None or "" clears it.
        """
        with self._lock:
            self._locale = _norm_locale(locale)

    # -- writers ----------------------------------------------------------

    def register(self, scheme: CategoryScheme, *, overwrite: bool = False) -> LabellingCatalog:
        """Store a scheme under its id after the duplicate test and the strict check.

        Parameters
        ----------
        scheme : CategoryScheme
            The scheme.
        overwrite : bool, default False
            Replace a scheme with the same id instead of refusing it.

        Returns
        -------
        LabellingCatalog
            This catalogue.

        Raises
        ------
        LabelError
            A scheme with that id already registered (without ``overwrite``), or
            missing-value codes that the scheme does not define.
        """
        with self._lock:
            if not overwrite and scheme.id in self._schemes:
                raise LabelError.scheme_exists(where="labels.LabellingCatalog.register", scheme_id=scheme.id)
            validate_scheme_missing(scheme, strict=True)
            self._schemes[scheme.id] = scheme
        return self

    def register_many(self, *schemes: CategoryScheme, overwrite: bool = False) -> LabellingCatalog:
        """Register several schemes, in order.

        Parameters
        ----------
        *schemes : CategoryScheme
            The schemes.
        overwrite : bool, default False
            Replace schemes with the same ids.

        Returns
        -------
        LabellingCatalog
            This catalogue.

        Raises
        ------
        LabelError
            As `register`; the schemes before the refused one stay registered.
        """
        for s in schemes:
            self.register(s, overwrite=overwrite)
        return self

    def add_scheme(
        self,
        *,
        concept: str,
        mapping: Mapping[Category, str],
        locale: str | None = None,
        title: str | None = None,
        ordered: bool = False,
        missing: set[Category] | None = None,
        missing_kinds: Mapping[Category, MissingKind] | None = None,
        id: str | None = None,
        overwrite: bool = False,
    ) -> LabellingCatalog:
        """Build a scheme and register it.

        Parameters
        ----------
        concept : str
            What the codes measure, such as "yes no"; stored trimmed, lower-cased,
            blanks as "_".
        mapping : dict
            Code to text.
        locale : str or None, default None
            Locale of the texts; None takes the catalogue's default.
        title : str or None, default None
            Display title.
        ordered : bool, default False
            Whether the codes are ordered.
        missing : set or None, default None
            Codes that stand for missing answers.
        missing_kinds : dict or None, default None
            Code to its `MissingKind` (don't know, refused, ...).
        id : str or None, default None
            Scheme id; None gives "concept:locale" (or "concept" without locale).
        overwrite : bool, default False
            Replace a scheme with the same id.

        Returns
        -------
        LabellingCatalog
            This catalogue.

        Raises
        ------
        LabelError
            An id already registered, invalid missing codes or kinds.
        """
        loc = locale if locale else self._locale
        scheme = make_scheme(
            concept=concept,
            mapping=mapping,
            locale=loc,
            title=title,
            ordered=ordered,
            missing=missing,
            missing_kinds=missing_kinds,
            id=id,
        )
        return self.register(scheme, overwrite=overwrite)

    def add_schemes(self, *defs: Mapping[str, Any], overwrite: bool = False) -> LabellingCatalog:
        """Build and register several schemes from mappings of `add_scheme` arguments.

        Parameters
        ----------
        *defs : dict
            One mapping of `add_scheme` keyword arguments per scheme.
        overwrite : bool, default False
            Replace schemes with the same ids.

        Returns
        -------
        LabellingCatalog
            This catalogue.

        Raises
        ------
        TypeError
            An argument that is not a mapping.
        """
        for d in defs:
            if not isinstance(d, Mapping):
                raise TypeError(f"add_schemes expects mappings of add_scheme arguments, got {type(d).__name__}.")
            self.add_scheme(**d, overwrite=overwrite)
        return self

    def remove(self, scheme_id: str) -> LabellingCatalog:
        """Remove a scheme; an unknown id is ignored.

        Parameters
        ----------
        scheme_id : str
            The scheme's id.

        Returns
        -------
        LabellingCatalog
            This catalogue.
        """
        with self._lock:
            self._schemes.pop(scheme_id, None)
        return self

    # -- readers ----------------------------------------------------------

    def get(self, scheme_id: str) -> CategoryScheme:
        """The scheme with this id.

        Parameters
        ----------
        scheme_id : str
            The scheme's id, such as "yes_no:en".

        Returns
        -------
        CategoryScheme
            The scheme.

        Raises
        ------
        LabelError
            No scheme with that id.
        """
        with self._lock:
            try:
                return self._schemes[scheme_id]
            except KeyError as exc:
                raise LabelError.unknown_scheme(
                    where="labels.LabellingCatalog.get", param="scheme_id", got=scheme_id
                ) from exc

    def list(
        self,
        *,
        locale: str | None = None,
        concept: str | None = None,
        ordered: bool | None = None,
    ) -> _List[CategoryScheme]:
        """The registered schemes, optionally filtered.

        Parameters
        ----------
        locale : str or None, default None
            Sort the best matches of this locale first (exact, then same
            language); None sorts by concept and locale.
        concept : str or None, default None
            Keep only this concept.
        ordered : bool or None, default None
            Keep only ordered (True) or unordered (False) schemes.

        Returns
        -------
        list of CategoryScheme
            The schemes.
        """
        items = self._snapshot()
        if concept is not None:
            key = _norm_concept(concept)
            items = [s for s in items if s.concept == key]
        if ordered is not None:
            items = [s for s in items if s.ordered == ordered]
        if locale is not None:
            want = _norm_locale(locale)
            items.sort(key=lambda s: _match_score(s.locale, want), reverse=True)
        else:
            items.sort(key=lambda s: (s.concept, s.locale or ""))
        return items

    def search(self, q: str) -> _List[CategoryScheme]:
        """The schemes whose id, concept, title or texts contain a text (case ignored).

        Parameters
        ----------
        q : str
            The text to look for.

        Returns
        -------
        list of CategoryScheme
            The matching schemes, by concept and locale.

        Examples
        --------
        >>> from orvan.questionnaire.labels import LabellingCatalog
        >>> cat = LabellingCatalog(locale="en")
        >>> _ = cat.add_scheme(concept="Yes No", mapping={1: "Yes", 2: "No", 9: "Refused"}, missing={9})
        >>> [s.id for s in cat.search("refused")]
        ['yes_no:en']
        """
        ql = q.lower()
        found = []
        for s in self._snapshot():
            if (
                ql in s.id.lower()
                or ql in s.concept.lower()
                or (s.title and ql in s.title.lower())
                or any(ql in str(text).lower() for text in s.mapping.values())
            ):
                found.append(s)
        found.sort(key=lambda s: (s.concept, s.locale or ""))
        return found

    def pick(self, concept: str, *, locale: str | None = None) -> CategoryScheme:
        """The best scheme of a concept for a locale (ties: first registered).

        Parameters
        ----------
        concept : str
            The concept (normalised as in `add_scheme`).
        locale : str or None, default None
            The wanted locale; None takes the catalogue's default. An exact
            locale wins over the same language, which wins over any other.

        Returns
        -------
        CategoryScheme
            The scheme.

        Raises
        ------
        LabelError
            No scheme of that concept.
        """
        want = _norm_locale(locale) if locale is not None else self._locale
        key = _norm_concept(concept)
        candidates = [s for s in self._snapshot() if s.concept == key]
        if not candidates:
            raise LabelError.unknown_scheme(where="labels.LabellingCatalog.pick", param="concept", got=concept)
        best = candidates[0]
        best_score = _match_score(best.locale, want)
        for s in candidates[1:]:
            score = _match_score(s.locale, want)
            if score > best_score:
                best, best_score = s, score
        return best

    @staticmethod
    def _label_from(scheme: CategoryScheme, var_label: str, overrides: Any) -> Label:
        cats = dict(scheme.mapping)
        if overrides:
            cats.update(overrides)
        return Label(label=var_label, categories=cats)

    def to_label(self, var_label: str, scheme_id: str, *, overrides: Mapping[Category, str] | None = None) -> Label:
        """A column `Label` from a scheme: a variable label and the scheme's value labels.

        Parameters
        ----------
        var_label : str
            The variable label.
        scheme_id : str
            The scheme's id.
        overrides : dict or None, default None
            Code to text, replacing or adding value labels.

        Returns
        -------
        Label
            The label, to pass to ``Sample.wrangling.apply_labels``.

        Raises
        ------
        LabelError
            No scheme with that id.
        """
        return self._label_from(self.get(scheme_id), var_label, overrides)

    def to_label_by_concept(
        self,
        var_label: str,
        concept: str,
        *,
        locale: str | None = None,
        overrides: Mapping[Category, str] | None = None,
    ) -> Label:
        """A column `Label` from the best scheme of a concept (see `pick`).

        Parameters
        ----------
        var_label : str
            The variable label.
        concept : str
            The concept.
        locale : str or None, default None
            The wanted locale; None takes the catalogue's default.
        overrides : dict or None, default None
            Code to text, replacing or adding value labels.

        Returns
        -------
        Label
            The label.

        Raises
        ------
        LabelError
            No scheme of that concept.
        """
        return self._label_from(self.pick(concept, locale=locale), var_label, overrides)

    # -- file -------------------------------------------------------------

    @staticmethod
    def _scheme_to_jsonable(s: CategoryScheme) -> dict[str, Any]:
        bad = _nonfinite_codes(s)
        if bad:
            # JSON has no NaN or infinity: the encoder would write null, and the
            # code read back would be another one (or collide with a None code).
            raise ValueError(
                f"scheme {s.id!r} holds the non-finite code {bad[0]!r}, which a catalogue file cannot hold."
            )
        d: dict[str, Any] = {}
        d["id"] = s.id
        d["concept"] = s.concept
        d["mapping_pairs"] = [[code, text] for code, text in s.mapping.items()]
        d["locale"] = s.locale
        d["title"] = s.title
        d["ordered"] = s.ordered
        d["missing_list"] = None if s.missing is None else _List(s.missing)
        if not s.missing_kinds:
            d["missing_kind_pairs"] = None
        else:
            # A kind held as its value text is written like the member it names.
            d["missing_kind_pairs"] = [[code, MissingKind(kind).value] for code, kind in s.missing_kinds.items()]
        return d

    @staticmethod
    def _scheme_from_jsonable(d: Mapping[str, Any]) -> CategoryScheme:
        scheme_id = _text_member(d, "id")
        concept = _text_member(d, "concept")
        mapping: dict[Any, str] = {}
        for pair in d.get("mapping_pairs") or ():
            code, text = pair
            _check_code(code, f"scheme {scheme_id!r}: mapping_pairs")
            if not isinstance(text, str):
                raise TypeError(
                    f"scheme {scheme_id!r}: the label of code {code!r} must be a string, got {type(text).__name__}."
                )
            mapping[code] = text
        missing_list = d.get("missing_list")
        missing = set(missing_list) if missing_list else None
        if not missing:
            missing = None
        kind_pairs = d.get("missing_kind_pairs")
        missing_kinds: dict[Any, MissingKind] | None = None
        if kind_pairs:
            missing_kinds = {}
            for pair in kind_pairs:
                code, kind = pair
                missing_kinds[code] = MissingKind(kind)
        scheme = CategoryScheme(
            id=scheme_id,
            concept=concept,
            mapping=mapping,
            locale=_optional_text_member(d, "locale", scheme_id),
            title=_optional_text_member(d, "title", scheme_id),
            ordered=bool(d.get("ordered")),
            missing=missing,
            missing_kinds=missing_kinds,
        )
        validate_scheme_missing(scheme, strict=True)
        return normalize_scheme_missing(scheme)

    def to_bytes(self) -> bytes:
        """The catalogue as one compact JSON array of schemes (registry order).

        Returns
        -------
        bytes
            The JSON document.

        Raises
        ------
        LabelError
            A scheme that cannot be written (a NaN or infinite code).
        """
        try:
            schemes = self._snapshot()
            return msgspec.json.encode([self._scheme_to_jsonable(s) for s in schemes])
        except Exception as exc:
            raise LabelError.serialization_error(where="labels.LabellingCatalog.to_bytes", reason=str(exc)) from exc

    @classmethod
    def from_bytes(cls, data: bytes, *, name: str = "loaded", locale: str | None = None) -> LabellingCatalog:
        """A new catalogue from a JSON document written by ``to_bytes``.

        Parameters
        ----------
        data : bytes
            The document.
        name : str, default "loaded"
            Name of the new catalogue.
        locale : str or None, default None
            Its default locale.

        Returns
        -------
        LabellingCatalog
            The catalogue.

        Raises
        ------
        LabelError
            A document that cannot be read.
        """
        try:
            raw = msgspec.json.decode(data, type=_List[dict[str, Any]])
            schemes = [cls._scheme_from_jsonable(d) for d in raw]
            return cls(schemes, name=name, locale=locale)
        except Exception as exc:
            raise LabelError.serialization_error(where="labels.LabellingCatalog.from_bytes", reason=str(exc)) from exc

    def save(self, path: str) -> None:
        """Write the catalogue to ``path`` as the package writes every file.

        The document goes to a temporary file beside the target first and
        reaches it only once complete, so a failed write leaves an existing
        file as it was; a replaced file keeps its permission bits, a symbolic
        link is written through, and a file with further hard links is
        overwritten in place, so its names stay one file (a write killed
        during that copy leaves a file that does not load).

        Parameters
        ----------
        path : str
            The file to write.

        Raises
        ------
        LabelError
            A write that fails; an existing file is left as it was.
        """
        try:
            data = self.to_bytes()
            from orvan_io.files import atomic_write  # the package's one writer (loaded with the file functions)

            atomic_write(os.fspath(path), lambda tmp: _write_bytes(tmp, data))
        except Exception as exc:
            raise LabelError.serialization_error(
                where="labels.LabellingCatalog.save", reason=str(exc), extra={"path": path}
            ) from exc

    @classmethod
    def load(cls, path: str, *, name: str = "loaded", locale: str | None = None) -> LabellingCatalog:
        """A new catalogue read from a file written by ``save``.

        Parameters
        ----------
        path : str
            The file.
        name : str, default "loaded"
            Name of the new catalogue.
        locale : str or None, default None
            Its default locale.

        Returns
        -------
        LabellingCatalog
            The catalogue.

        Raises
        ------
        LabelError
            A file that cannot be read or parsed.
        """
        try:
            with open(path, "rb") as fh:
                data = fh.read()
            return cls.from_bytes(data, name=name, locale=locale)
        except Exception as exc:
            raise LabelError.serialization_error(
                where="labels.LabellingCatalog.load", reason=str(exc), extra={"path": path}
            ) from exc


def _text_member(d: Mapping[str, Any], key: str) -> str:
    """A required text member of one scheme object of the catalogue file."""
    value = d[key]
    if not isinstance(value, str):
        raise TypeError(f"scheme member {key!r} must be a string, got {type(value).__name__}.")
    return value


def _optional_text_member(d: Mapping[str, Any], key: str, scheme_id: str) -> str | None:
    value = d.get(key)
    if value is not None and not isinstance(value, str):
        raise TypeError(f"scheme {scheme_id!r}: member {key!r} must be a string or null, got {type(value).__name__}.")
    return value


def _check_code(code: Any, where: str) -> None:
    """Codes in the catalogue file are JSON scalars (text, number, boolean or null)."""
    if code is not None and not isinstance(code, (str, int, float)):
        raise TypeError(f"{where}: code {code!r} must be a JSON scalar.")


def _write_bytes(path: str, data: bytes) -> None:
    with open(path, "wb") as fh:
        fh.write(data)


class SchemeCatalogView:
    """Read-only view of a ``LabellingCatalog`` (locale setting included)."""

    def __init__(self, catalog: LabellingCatalog) -> None:
        self._c = catalog

    @property
    def locale(self) -> str | None:
        return self._c.locale

    def set_locale(self, locale: str | None) -> None:
        self._c.set_locale(locale)

    def list(self, **kw: Any) -> _List[CategoryScheme]:
        return self._c.list(**kw)

    def search(self, q: str) -> _List[CategoryScheme]:
        return self._c.search(q)

    def get(self, scheme_id: str) -> CategoryScheme:
        return self._c.get(scheme_id)

    def pick(self, concept: str, *, locale: str | None = None) -> CategoryScheme:
        return self._c.pick(concept, locale=locale)

    def to_label(self, var_label: str, scheme_id: str, **kw: Any) -> Label:
        return self._c.to_label(var_label, scheme_id, **kw)

    def to_label_by_concept(self, var_label: str, concept: str, **kw: Any) -> Label:
        return self._c.to_label_by_concept(var_label, concept, **kw)


# ---------------------------------------------------------------------------
# Missing-value policy
# ---------------------------------------------------------------------------


def is_missing_value(
    value: Any,
    *,
    scheme: CategoryScheme | None,
    kinds: set[MissingKind] | None = None,
    treat_null: bool = True,
    treat_nan: bool = True,
) -> bool:
    """Whether one value is missing: null, NaN or a missing code of the scheme."""
    if value is None and treat_null:
        return True
    if _is_nan(value) and treat_nan:
        return True
    if scheme is None:
        return False
    if kinds is None:
        return scheme.missing is not None and len(scheme.missing) > 0 and value in scheme.missing
    if not scheme.missing_kinds:
        return False
    kind = scheme.missing_kinds.get(value)
    return kind is not None and kind in kinds


def recode_for_analysis(
    seq: Iterable[Any],
    *,
    scheme: CategoryScheme | None,
    kinds: set[MissingKind] | None = None,
    treat_null: bool = True,
    treat_nan: bool = True,
) -> _List[Any]:
    """A new list with missing values turned into None."""
    return [
        None if is_missing_value(v, scheme=scheme, kinds=kinds, treat_null=treat_null, treat_nan=treat_nan) else v
        for v in seq
    ]


def display_text(value: Any, *, scheme: CategoryScheme | None, null_text: str = "") -> str:
    """Label text of a code; ``null_text`` for null or NaN; the code as text otherwise."""
    if value is None or _is_nan(value):
        return null_text
    if scheme is not None and value in scheme.mapping:
        return scheme.mapping[value]
    return str(value)


def _col_expr(col: str | pl.Expr) -> pl.Expr:
    return name_col(col) if isinstance(col, str) else col


def _is_number_code(code: Any) -> bool:
    return isinstance(code, (bool, int, float)) and not _is_nan(code)


def _codes_for_dtype(dtype: pl.DataType, codes: Iterable[Any]) -> _List[tuple[Any, Any]]:
    """The codes that can occur in a column of ``dtype``, as (column value, code) pairs.

    A scheme may mix text and numeric codes (``{1: "Yes", "NA": "Not asked"}``),
    while a column holds one type: numeric codes apply to numeric and Boolean
    columns (the integer 1, the float 1.0 and true are one code), text codes
    to text and categorical columns. Codes of the other kind cannot occur in
    the column and are left out, rather than compared across types, so the
    text "9" never matches the number 9.
    """
    out: _List[tuple[Any, Any]] = []
    if dtype == pl.Boolean:
        for code in codes:
            if _is_number_code(code) and code in (0, 1):
                out.append((bool(code), code))
    elif dtype.is_numeric():
        integer = dtype.is_integer()
        for code in codes:
            if not _is_number_code(code):
                continue
            value = int(code) if isinstance(code, bool) else code
            if integer:
                if isinstance(value, float):
                    if not value.is_integer():
                        continue
                    value = int(value)
                try:  # a code outside the integer type's range cannot occur in it
                    pl.Series([value], dtype=dtype)
                except Exception:  # noqa: BLE001 - a code outside the integer type's range cannot occur in it
                    continue
            out.append((value, code))
    elif dtype in (pl.String, pl.Categorical) or isinstance(dtype, (pl.Categorical, pl.Enum)):
        out = [(code, code) for code in codes if isinstance(code, str)]
    return out


def _equals_any_series(s: pl.Series, codes: Iterable[Any]) -> pl.Series:
    """True where the series equals one of the codes that fit its type; never null."""
    s = plain_series(s)
    out = pl.Series(s.name, [False] * len(s), dtype=pl.Boolean)
    for value, _code in _codes_for_dtype(s.dtype, codes):
        try:
            hit = (s == value).fill_null(False)
        except Exception:  # noqa: BLE001 - a code outside the column type's range cannot occur in it
            continue
        out = out | hit
    return out


def _equals_any(c: pl.Expr, codes: Iterable[Any]) -> pl.Expr:
    """True where the column equals one of the codes; never null.

    The comparison is made once the column's type is known, so that a scheme
    mixing text and numeric codes applies to a column of either kind.
    """
    codes = _List(codes)
    return c.map_batches(lambda s: _equals_any_series(s, codes), return_dtype=pl.Boolean, is_elementwise=True)


def _nan_series(s: pl.Series) -> pl.Series:
    """True where the column holds NaN; never null.

    Float columns are tested directly, text columns (plain, categorical or
    enumerated) through their float reading, so that the text "nan" counts as
    it always has; columns of other types (integers, lists, dates, ...) hold no NaN.
    """
    s = plain_series(s)
    dtype = s.dtype
    if dtype.is_float():
        return s.is_nan().fill_null(False)
    if dtype == pl.String or isinstance(dtype, (pl.Categorical, pl.Enum)):
        return s.cast(pl.String).cast(pl.Float64, strict=False).is_nan().fill_null(False)
    return pl.Series(s.name, [False] * len(s), dtype=pl.Boolean)


def _text_series(s: pl.Series) -> pl.Series:
    """The column as text: Polars' cast, else each value's text (nulls stay null)."""
    try:
        return s.cast(pl.String)
    except Exception:  # noqa: BLE001 - types Polars cannot cast to text (durations, lists, ...)
        return pl.Series(
            s.name, [None if v is None else display_text(v, scheme=None) for v in s.to_list()], dtype=pl.String
        )


def polars_mask(col: str | pl.Expr, scheme: CategoryScheme | None, kinds: set[MissingKind] | None = None) -> pl.Expr:
    """Boolean expression, true where the column is null, NaN or a missing code.

    The mask is never null: a value that is not a number is simply not NaN.
    """
    c = _col_expr(col)
    base = c.is_null() | c.map_batches(_nan_series, return_dtype=pl.Boolean, is_elementwise=True)
    if scheme is None:
        return base
    if kinds is None and scheme.missing:
        return base | _equals_any(c, scheme.missing)
    if not kinds or not scheme.missing_kinds:
        return base
    codes = [code for code, kind in scheme.missing_kinds.items() if kind in kinds]
    if codes:
        return base | _equals_any(c, codes)
    return base


def polars_to_analysis(
    col: str | pl.Expr,
    scheme: CategoryScheme | None,
    kinds: set[MissingKind] | None = None,
    alias: str | None = None,
) -> pl.Expr:
    """The column with missing values (null, NaN, missing codes) turned into null.

    Without an alias the result keeps the column's own output name.
    """
    c = _col_expr(col)
    if alias:
        name: str | None = alias
    elif isinstance(col, str):
        name = col
    else:
        name = None
    mask = polars_mask(c, scheme, kinds)
    # ``then(c)`` first so the output name is the column's, not "literal".
    expr = pl.when(~mask).then(c).otherwise(None)
    return expr.alias(name) if name is not None else expr


def polars_to_display(col: str | pl.Expr, scheme: CategoryScheme | None, alias: str | None = None) -> pl.Expr:
    """Text column of labels: labelled codes become their label, other values their text."""
    c = _col_expr(col)
    if alias:
        name = alias
    elif isinstance(col, str):
        name = f"{col}_label"
    else:
        name = "label"
    table = dict(scheme.mapping) if scheme is not None else {}

    def _display(s: pl.Series) -> pl.Series:
        s = plain_series(s)
        pairs = _codes_for_dtype(s.dtype, table.keys())
        text = _text_series(s)
        if not pairs:
            return text
        return s.replace_strict(
            [value for value, _ in pairs],
            [table[code] for _, code in pairs],
            default=text,
            return_dtype=pl.String,
        )

    # Labels replace codes once the column's type is known, so schemes that
    # mix text and numeric codes display on a column of either kind.
    return c.map_batches(_display, return_dtype=pl.String, is_elementwise=True).alias(name)
