import numpy as np
import pytest

from orvan.core.enumerations import MissingKind as MK
from orvan.errors.label_errors import LabelError
from orvan.questionnaire.labels import (
    CategoryScheme,
    Label,
    _is_nan,
    _match_score,
    _norm_concept,
    _norm_locale,
    _primary,
    make_scheme,
    missing_codes_by_kind,
    normalize_scheme_missing,
    validate_scheme_missing,
)


def scheme(mapping=None, missing=None, missing_kinds=None, **kw):
    return CategoryScheme(
        id=kw.pop("id", "s"),
        concept=kw.pop("concept", "c"),
        mapping={1: "Yes", 2: "No"} if mapping is None else mapping,
        missing=missing,
        missing_kinds=missing_kinds,
        **kw,
    )


def test_label_record():
    lab = Label("Sex")
    assert lab.categories is None
    cats = {1: "m"}
    lab = Label("Sex", cats)
    clone = lab.clone(label="Gender")
    assert clone.label == "Gender" and clone.categories is cats
    with pytest.raises(AttributeError):
        lab.label = "x"
    with pytest.raises(TypeError):
        lab.clone(nope=1)
    assert repr(Label("a")) == "Label(label='a', categories=None)"
    assert scheme().clone(mapping={}).mapping == {}


def test_normal_forms():
    assert _norm_concept("  Yes  NO ") == "yes__no"
    assert _norm_concept("a\tb") == "a\tb"
    assert _norm_locale(None) is None and _norm_locale("") is None
    assert _norm_locale("en_US") == "en-us"
    assert _norm_locale(" fr_CA") == " fr-ca"
    assert _primary("de_AT") == "de_at" and _primary("fr-CA") == "fr" and _primary("") is None


@pytest.mark.parametrize(
    "s_locale, want, score",
    [
        ("fr-ca", "fr-ca", 3),
        ("fr-ca", "fr", 2),
        ("fr", "fr-ca", 2),
        ("FR", "fr", 2),
        ("en", "fr", 1),
        (None, "fr", 1),
        ("fr", None, 1),
        (None, None, 1),
        (None, "", 2),
    ],
)
def test_match_score(s_locale, want, score):
    assert _match_score(s_locale, want) == score


def test_is_nan():
    assert _is_nan(float("nan")) and _is_nan(np.float32("nan")) and _is_nan(np.float64("nan"))
    for x in (1, 1.0, "nan", None, [1], 10**400, True):
        assert _is_nan(x) is False


def _err(call):
    with pytest.raises(LabelError) as ei:
        call()
    return ei.value


def test_validate_scheme_missing_rules():
    e = _err(lambda: validate_scheme_missing(scheme({float("nan"): "x", 1: "a"}), strict=False))
    assert (e.code, e.where, e.param) == ("LABEL_NAN_KEY", "labels.validate_scheme_missing", "mapping")

    e = _err(lambda: validate_scheme_missing(scheme(missing={9, 3})))
    assert (e.code, e.param, e.got) == ("LABEL_INVALID_MISSING_CODES", "missing", [3, 9])

    e = _err(lambda: validate_scheme_missing(scheme(missing={1}, missing_kinds={2: MK.REFUSED})))
    assert (e.code, e.param, e.got) == ("LABEL_INCONSISTENT_MISSING_KINDS", "missing_kinds", [2])

    e = _err(lambda: validate_scheme_missing(scheme(missing_kinds={7: MK.REFUSED})))
    assert (e.code, e.param, e.got) == ("LABEL_INVALID_MISSING_CODES", "missing_kinds", [7])

    # rule 2 is reported before rule 3
    e = _err(lambda: validate_scheme_missing(scheme(missing={9}, missing_kinds={8: MK.REFUSED})))
    assert e.param == "missing"

    for s in (
        scheme(missing={9}),
        scheme(missing={1}, missing_kinds={2: MK.REFUSED}),
    ):
        assert validate_scheme_missing(s, strict=False) is None
    assert validate_scheme_missing(scheme(missing={1.0}, missing_kinds={})) is None
    assert validate_scheme_missing(scheme(missing=set())) is None
    e = _err(lambda: validate_scheme_missing(scheme(missing={float("nan")})))
    assert e.code == "LABEL_INVALID_MISSING_CODES"


def test_mixed_type_codes_sort_into_the_label_error():
    # Sorting 9 against "x" used to raise the sort's TypeError instead.
    e = _err(lambda: validate_scheme_missing(scheme(missing={"x", 9, None, 2.5})))
    assert e.code == "LABEL_INVALID_MISSING_CODES"
    assert e.got == [2.5, 9, "x", None]


def test_normalize_scheme_missing():
    s = scheme({1: "a", 8: "dk", 9: "ref"}, missing_kinds={8: MK.DONT_KNOW, 9: MK.REFUSED})
    n = normalize_scheme_missing(s)
    assert n is not s and n.missing == {8, 9} and n.missing_kinds is s.missing_kinds
    for same in (scheme(missing_kinds={}), scheme(missing=set(), missing_kinds={1: MK.REFUSED})):
        assert normalize_scheme_missing(same) is same


def test_missing_codes_by_kind():
    s = scheme({1: "a", 8: "dk", 9: "ref"}, missing_kinds={8: MK.DONT_KNOW, 9: MK.REFUSED})
    assert missing_codes_by_kind(scheme(), {MK.REFUSED}) == set()
    assert missing_codes_by_kind(s, {MK.REFUSED}) == {9}
    assert missing_codes_by_kind(s, ["refused", "dnk"]) == {8, 9}


def test_make_scheme_ids_and_copies():
    mapping = {1: "Yes", 2: "No"}
    s = make_scheme(concept=" Yes No ", mapping=mapping)
    assert (s.id, s.concept, s.locale) == ("yes_no", "yes_no", None)
    assert make_scheme(concept="x", mapping=mapping, locale="").id == "x"
    assert make_scheme(concept="x", mapping=mapping, locale="en_US").id == "x:en-us"
    assert make_scheme(concept="x", mapping=mapping, id=" My ID").id == " My ID"
    mapping[3] = "Maybe"
    assert s.mapping == {1: "Yes", 2: "No"}
    assert make_scheme(concept="x", mapping=[(1, "a"), (2, "b")]).mapping == {1: "a", 2: "b"}


def test_make_scheme_validates_then_normalises():
    s = make_scheme(concept="q", mapping={1: "a", 9: "r"}, missing_kinds={9: MK.REFUSED})
    assert s.missing == {9}
    with pytest.raises(LabelError) as ei:
        make_scheme(concept="q", mapping={1: "a"}, missing={9})
    assert ei.value.code == "LABEL_INVALID_MISSING_CODES"


def test_make_scheme_normalises_kind_texts():
    s = make_scheme(concept="q", mapping={1: "a", 8: "d", 9: "r"}, missing_kinds={8: "dnk", 9: MK.REFUSED})
    assert all(type(k) is MK for k in s.missing_kinds.values())
    assert s.missing_kinds == {8: MK.DONT_KNOW, 9: MK.REFUSED}
    with pytest.raises(LabelError) as ei:
        make_scheme(concept="q", mapping={1: "a"}, missing_kinds={1: "DONT_KNOW"})
    assert ei.value.code == "LABEL_INVALID_MISSING_KIND"
    assert ei.value.param == "missing_kinds" and ei.value.got == "DONT_KNOW"
