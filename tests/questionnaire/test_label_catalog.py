import os
import sys

import msgspec
import pytest

from orvan.core.enumerations import MissingKind as MK
from orvan.errors.label_errors import LabelError
from orvan.questionnaire.labels import (
    CategoryScheme,
    Label,
    LabellingCatalog,
    SchemeCatalogView,
    make_scheme,
)

YES_NO = {1: "Yes", 2: "No", 9: "Refused"}


def yn(locale=None, **kw):
    return make_scheme(concept="yes_no", mapping=YES_NO, locale=locale, **kw)


@pytest.fixture
def cat():
    c = LabellingCatalog()
    c.add_scheme(concept="yes_no", mapping=YES_NO, locale="en-us", missing_kinds={9: MK.REFUSED})
    c.add_scheme(concept="yes_no", mapping={1: "Oui", 2: "Non"}, locale="fr")
    c.add_scheme(concept="yes_no", mapping={1: "Oui", 2: "Non"}, locale="fr_CA")
    c.add_scheme(concept="agree", mapping={1: "Agree", 2: "Disagree"}, ordered=True, title="Agreement")
    return c


def ids(schemes):
    return [s.id for s in schemes]


# --------------------------------------------------------------------------
# Registry
# --------------------------------------------------------------------------


def test_register_duplicates_and_overwrite():
    c = LabellingCatalog([yn(), yn("fr")])
    first = c.get("yes_no")
    with pytest.raises(LabelError) as ei:
        c.register(yn(title="again"))
    e = ei.value
    assert (e.code, e.where, e.got) == ("LABEL_SCHEME_EXISTS", "labels.LabellingCatalog.register", "yes_no")
    assert e.detail == "A label scheme with id 'yes_no' already exists."
    assert c.get("yes_no") is first

    new = yn(title="new")
    assert c.register(new, overwrite=True) is c
    assert ids(c.list(locale="")) == ["yes_no", "yes_no:fr"] and c.get("yes_no") is new

    bad = CategoryScheme("yes_no", "yes_no", {1: "a"}, missing={9})
    with pytest.raises(LabelError) as ei:
        c.register(bad, overwrite=True)
    assert ei.value.code == "LABEL_INVALID_MISSING_CODES" and c.get("yes_no") is new
    with pytest.raises(LabelError) as ei:
        c.register(bad)  # duplicate test comes first
    assert ei.value.code == "LABEL_SCHEME_EXISTS"


def test_register_many_stops_at_first_error():
    c = LabellingCatalog([make_scheme(concept="b", mapping={})])
    a, b, d = (make_scheme(concept=x, mapping={}) for x in "abd")
    with pytest.raises(LabelError):
        c.register_many(a, b, d)
    assert ids(c.list()) == ["a", "b"]


def test_constructor_keeps_later_duplicate_in_place_without_checking():
    bad = CategoryScheme("x", "x", {1: "a"}, missing={9})
    c = LabellingCatalog([CategoryScheme("x", "x", {}), CategoryScheme("y", "y", {}), bad], "n", locale="EN_us")
    assert c.get("x") is bad and ids(c.list(locale="")) == ["x", "y"]
    assert c.locale == "en-us" and c._name == "n"


def test_remove_and_reregister_moves_to_end():
    c = LabellingCatalog([CategoryScheme("a", "k", {}), CategoryScheme("b", "k", {})])
    assert c.remove("zzz") is c
    s = c.get("a")
    c.remove("a").register(s)
    assert ids(c.list()) == ["b", "a"]
    assert c.to_bytes().index(b'"b"') < c.to_bytes().index(b'"a"')


def test_get_unknown_and_exact_ids(cat):
    with pytest.raises(LabelError) as ei:
        cat.get("YES_NO:en-us")
    e = ei.value
    assert (e.code, e.where, e.param, e.got) == (
        "LABEL_UNKNOWN_SCHEME",
        "labels.LabellingCatalog.get",
        "scheme_id",
        "YES_NO:en-us",
    )
    assert e.detail == "No label scheme found for scheme_id."
    assert isinstance(e.__cause__, KeyError)


def test_add_scheme_uses_default_locale_and_add_schemes():
    c = LabellingCatalog(locale="fr_CA")
    c.add_scheme(concept="x", mapping={1: "a"})
    c.add_scheme(concept="y", mapping={1: "a"}, locale="")
    assert ids(c.list()) == ["x:fr-ca", "y:fr-ca"]
    with pytest.raises(TypeError):
        c.add_schemes({"concept": "z", "mapping": {}}, {"concept": "w", "mapping": {}, "overwrite": True})
    assert "z:fr-ca" in ids(c.list()) and "w:fr-ca" not in ids(c.list())
    with pytest.raises(TypeError):
        c.add_schemes(["concept", "v"])


# --------------------------------------------------------------------------
# Listing, search, pick, labels
# --------------------------------------------------------------------------


def test_list(cat):
    cat.register(CategoryScheme("yn", "yes_no", {}))  # no locale
    assert ids(cat.list()) == ["agree", "yn", "yes_no:en-us", "yes_no:fr", "yes_no:fr-ca"]
    assert ids(cat.list(locale="fr")) == ["yes_no:fr", "yes_no:fr-ca", "yes_no:en-us", "agree", "yn"]
    assert ids(cat.list(locale="")) == ["yes_no:en-us", "yes_no:fr", "yes_no:fr-ca", "agree", "yn"]
    assert ids(cat.list(ordered=False)) == ["yn", "yes_no:en-us", "yes_no:fr", "yes_no:fr-ca"]
    assert ids(cat.list(concept="Agree ")) == ["agree"]
    assert len(cat.list(concept="Yes No")) == 4


def test_search(cat):
    assert len(cat.search("")) == 4
    assert ids(cat.search("OUI")) == ["yes_no:fr", "yes_no:fr-ca"]
    assert ids(cat.search("agreement")) == ["agree"]
    assert cat.search("9") == []


def test_pick(cat):
    assert cat.pick("Yes No", locale="fr_CA").id == "yes_no:fr-ca"
    assert cat.pick("yes_no", locale="fr-BE").id == "yes_no:fr"
    assert cat.pick("yes_no", locale="de").id == "yes_no:en-us"  # first registered
    assert cat.pick("yes_no").id == "yes_no:en-us"
    cat.set_locale("fr-ca")
    assert cat.pick("yes_no").id == "yes_no:fr-ca"
    assert cat.pick("yes_no", locale="").id == "yes_no:en-us"
    with pytest.raises(LabelError) as ei:
        cat.pick(" Nope ")
    e = ei.value
    assert (e.where, e.param, e.got, e.detail) == (
        "labels.LabellingCatalog.pick",
        "concept",
        " Nope ",
        "No label scheme found for concept.",
    )
    raw = LabellingCatalog([CategoryScheme("r", "Yes No", {})])
    with pytest.raises(LabelError):
        raw.pick("Yes No")
    assert raw.list(concept="Yes No") == []


def test_to_label(cat):
    lab = cat.to_label("Smoker", "yes_no:en-us", overrides={9: "Declined", 7: "Other"})
    assert lab == Label("Smoker", {1: "Yes", 2: "No", 9: "Declined", 7: "Other"})
    assert list(lab.categories) == [1, 2, 9, 7]
    assert cat.get("yes_no:en-us").mapping[9] == "Refused"
    assert cat.to_label("S", "yes_no:en-us", overrides={}).categories == YES_NO
    assert cat.to_label("S", "agree", overrides=[(2, "No")]).categories == {1: "Agree", 2: "No"}
    assert cat.to_label_by_concept("S", "yes_no", locale="fr").categories == {1: "Oui", 2: "Non"}


def test_locale_property_and_view(cat):
    cat.set_locale("EN_us")
    assert cat.locale == "en-us"
    cat.set_locale("")
    assert cat.locale is None
    with pytest.raises(AttributeError):
        cat.locale = "fr"
    view = SchemeCatalogView(cat)
    view.set_locale("fr")
    assert cat.locale == "fr" and view.locale == "fr"
    assert view.pick("yes_no").id == "yes_no:fr"
    assert view.get("agree") is cat.get("agree")
    assert view.list(ordered=True) == cat.list(ordered=True)
    assert view.search("oui") == cat.search("oui")
    assert view.to_label("v", "agree", overrides={1: "x"}).categories[1] == "x"
    assert view.to_label_by_concept("v", "yes_no", locale="en").categories == YES_NO
    for name in ("register", "remove", "save", "to_bytes"):
        with pytest.raises(AttributeError):
            getattr(view, name)


def test_concurrent_register_same_id_one_wins(race):
    # Threads released together register schemes under one id: exactly one
    # wins, the others are refused, and the stored scheme is the winner's. The
    # duplicate test and the store race without the catalogue's lock; many
    # trials under a narrow switch interval make that race show.
    n_threads = 8
    for trial in range(300):
        c, won = LabellingCatalog(), []

        def register(i, c=c, won=won):
            c.register(CategoryScheme("same", "k", {i: str(i)}))
            won.append(i)

        refused = [getattr(e, "code", e) for e in race(n_threads, register)]
        assert refused == ["LABEL_SCHEME_EXISTS"] * (n_threads - 1) and len(won) == 1, f"trial {trial}: {refused}"
        assert [s.mapping for s in c.list()] == [{won[0]: str(won[0])}], f"trial {trial}"


# --------------------------------------------------------------------------
# File
# --------------------------------------------------------------------------


def test_document_format():
    c = LabellingCatalog()
    c.add_scheme(concept="yes_no", mapping=YES_NO, locale="en-us", missing={9}, missing_kinds={9: MK.REFUSED})
    assert c.to_bytes() == (
        b'[{"id":"yes_no:en-us","concept":"yes_no","mapping_pairs":[[1,"Yes"],[2,"No"],[9,"Refused"]],'
        b'"locale":"en-us","title":null,"ordered":false,"missing_list":[9],"missing_kind_pairs":[[9,"refused"]]}]'
    )
    assert LabellingCatalog().to_bytes() == b"[]"
    empty = LabellingCatalog.from_bytes(b"[]")
    assert empty.list() == [] and empty._name == "loaded" and empty.locale is None


def test_bytes_round_trip_keeps_code_types_and_order(cat):
    cat.register(
        CategoryScheme(
            "mixed",
            "mixed",
            # True is the key 1 of a dict: the scheme keeps one entry, key 1 with the label "bool?"
            {1: "int", 1.5: "float", 2.0: "two", "a": "text", True: "bool?"},  # noqa: F601
            missing=set(),
        )
    )
    cat.add_scheme(concept="flags", mapping={False: "no", True: "yes"})
    back = LabellingCatalog.from_bytes(cat.to_bytes(), name="n", locale="FR")
    assert back._name == "n" and back.locale == "fr"
    assert ids(back.list(locale="")) == ids(cat.list(locale=""))
    for s in cat.list(locale=""):
        got = back.get(s.id)
        assert got.mapping == s.mapping
        assert [type(k) for k in got.mapping] == [type(k) for k in s.mapping]
        assert (got.concept, got.locale, got.title, got.ordered, got.missing_kinds) == (
            s.concept, s.locale, s.title, s.ordered, s.missing_kinds
        )  # fmt: skip
    assert back.get("mixed").missing is None  # empty set written as [] reads back as none
    assert back.get("yes_no:en-us").missing == {9}
    assert type(back.get("yes_no:en-us").missing_kinds[9]) is MK


def _doc(**member):
    base = {"id": "q", "concept": "q", "mapping_pairs": [[1, "a"], [8, "dk"], [9, "r"]]}
    base.update(member)
    return msgspec.json.encode([base])


@pytest.mark.parametrize("missing_list", ["absent", None, []])
def test_reader_derives_missing_from_kinds(missing_list):
    member = {} if missing_list == "absent" else {"missing_list": missing_list}
    data = _doc(missing_kind_pairs=[[8, "dnk"], [9, "refused"]], **member)
    s = LabellingCatalog.from_bytes(data).get("q")
    assert s.missing == {8, 9} and s.missing_kinds == {8: MK.DONT_KNOW, 9: MK.REFUSED}


def test_reader_is_lenient_about_layout():
    data = b'[ {"ordered": 1, "extra": [1], "concept": "Q", "locale": "fr_CA",\n  "id": "x"} ]'
    s = LabellingCatalog.from_bytes(data).get("x")
    assert (s.concept, s.locale, s.ordered, s.mapping, s.missing) == ("Q", "fr_CA", True, {}, None)
    assert LabellingCatalog.from_bytes(_doc(ordered=None)).get("q").ordered is False
    dup = msgspec.json.encode([{"id": "a", "concept": "1"}, {"id": "b", "concept": "2"}, {"id": "a", "concept": "3"}])
    c = LabellingCatalog.from_bytes(dup)
    assert [(s.id, s.concept) for s in c.list(locale="")] == [("a", "3"), ("b", "2")]


@pytest.mark.parametrize(
    "data, cause",
    [
        (b"{not json", msgspec.DecodeError),
        (b'{"id": "x"}', msgspec.ValidationError),
        (b"[1]", msgspec.ValidationError),
        (b'[{"concept": "x"}]', KeyError),
        (_doc(mapping_pairs=[[1, "a", "b"]]), ValueError),
        (_doc(mapping_pairs=[[[1], "a"]]), TypeError),
        (_doc(missing_kind_pairs=[[9, "DONT_KNOW"]]), ValueError),
        (_doc(missing_list=[7]), LabelError),
    ],
)
def test_reader_failures_are_serialization_errors(data, cause):
    with pytest.raises(LabelError) as ei:
        LabellingCatalog.from_bytes(data)
    e = ei.value
    assert (e.code, e.where, e.title) == (
        "LABEL_SERIALIZATION_ERROR",
        "labels.LabellingCatalog.from_bytes",
        "Label catalog serialization failed",
    )
    assert e.hint == "Ensure mapping keys are JSON-serializable and sets are encoded as lists/tuples."
    assert isinstance(e.__cause__, cause)
    if cause is LabelError:
        assert e.__cause__.code == "LABEL_INVALID_MISSING_CODES"


def test_writer_failures():
    c = LabellingCatalog([CategoryScheme("x", "x", {object(): "a"})])
    with pytest.raises(LabelError) as ei:
        c.to_bytes()
    assert ei.value.where == "labels.LabellingCatalog.to_bytes"
    # a kind held as its text is written like the member it names
    ok = LabellingCatalog([CategoryScheme("k", "k", {9: "r"}, missing={9}, missing_kinds={9: "refused"})])
    assert b'"missing_kind_pairs":[[9,"refused"]]' in ok.to_bytes()
    bad_kind = LabellingCatalog([CategoryScheme("k", "k", {9: "r"}, missing={9}, missing_kinds={9: "nope"})])
    with pytest.raises(LabelError):
        bad_kind.to_bytes()


@pytest.mark.parametrize("code", [float("inf"), float("-inf"), float("nan")], ids=["inf", "-inf", "nan"])
def test_non_finite_codes_never_reach_a_file(tmp_path, code):
    # JSON has no such numbers: written as null they would come back as another code
    if code == code:  # infinities are refused when a scheme is made, as NaN is
        with pytest.raises(LabelError) as ei:
            make_scheme(concept="top", mapping={code: "open-ended"})
        assert ei.value.code == "LABEL_INFINITE_KEY" and "inf" in ei.value.detail
    else:
        with pytest.raises(LabelError, match="NaN"):
            make_scheme(concept="top", mapping={code: "open-ended"})
    c = LabellingCatalog([CategoryScheme("top", "income band", {code: "open-ended", None: "not stated"})])
    with pytest.raises(LabelError) as ei:
        c.to_bytes()
    assert "'top'" in ei.value.detail and repr(code) in ei.value.detail
    path = tmp_path / "labels.json"
    path.write_bytes(b"[]")
    with pytest.raises(LabelError) as ei:
        c.save(str(path))
    assert "'top'" in ei.value.detail and repr(code) in ei.value.detail
    assert path.read_bytes() == b"[]" and os.listdir(tmp_path) == ["labels.json"]
    # a missing code alone counts too
    m = LabellingCatalog([CategoryScheme("m", "m", {1: "a"}, missing={code})])
    with pytest.raises(LabelError):
        m.to_bytes()


def test_save_and_load_round_trip(tmp_path, cat):
    path = tmp_path / "labels.json"
    cat.save(str(path))
    assert path.read_bytes() == cat.to_bytes()
    back = LabellingCatalog.load(str(path), name="file")
    assert back._name == "file" and ids(back.list(locale="")) == ids(cat.list(locale=""))
    assert os.listdir(tmp_path) == ["labels.json"]  # no temporary file left behind


@pytest.mark.skipif(sys.platform == "win32", reason="file-size limits and hard links are POSIX")
def test_save_is_atomic_and_keeps_modes_and_links(tmp_path, cat):
    import resource

    path = tmp_path / "labels.json"
    cat.save(str(path))
    before = path.read_bytes()
    os.chmod(path, 0o640)
    cat.add_scheme(concept="more", mapping={1: "x"})
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (10, hard))
    try:
        with pytest.raises(LabelError) as ei:
            cat.save(str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    e = ei.value
    assert (e.where, e.extra) == ("labels.LabellingCatalog.save", {"path": str(path)})
    assert "File too large" in e.detail and "limit of 10 bytes" in e.detail
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["labels.json"]
    cat.save(str(path))
    assert path.read_bytes() == cat.to_bytes()
    assert os.stat(path).st_mode & 0o777 == 0o640
    # a catalogue with a second name is written as one file, seen under both
    other = tmp_path / "shared.json"
    os.link(path, other)
    cat.add_scheme(concept="third", mapping={2: "y"})
    cat.save(str(other))
    assert path.read_bytes() == other.read_bytes() == cat.to_bytes()
    assert os.stat(path).st_nlink == 2 and sorted(os.listdir(tmp_path)) == ["labels.json", "shared.json"]


def test_save_and_load_failures(tmp_path):
    missing_dir = tmp_path / "nope" / "labels.json"
    with pytest.raises(LabelError) as ei:
        LabellingCatalog().save(str(missing_dir))
    assert ei.value.where == "labels.LabellingCatalog.save" and ei.value.extra == {"path": str(missing_dir)}
    assert not (tmp_path / "nope").exists()
    with pytest.raises(LabelError):
        LabellingCatalog().save(str(tmp_path))  # a directory

    # an unencodable catalogue leaves the existing file alone, error wrapped twice
    path = tmp_path / "c.json"
    path.write_bytes(b"[]")
    with pytest.raises(LabelError) as ei:
        LabellingCatalog([CategoryScheme("x", "x", {object(): "a"})]).save(str(path))
    assert ei.value.__cause__.where == "labels.LabellingCatalog.to_bytes"
    assert ei.value.detail == str(ei.value.__cause__)
    assert path.read_bytes() == b"[]"

    path.write_bytes(b"{oops")
    with pytest.raises(LabelError) as ei:
        LabellingCatalog.load(str(path))
    e = ei.value
    assert e.where == "labels.LabellingCatalog.load" and e.extra == {"path": str(path)}
    assert e.__cause__.where == "labels.LabellingCatalog.from_bytes" and e.detail == str(e.__cause__)
    with pytest.raises(LabelError):
        LabellingCatalog.load(str(tmp_path / "absent.json"))

    class Sub(LabellingCatalog):
        pass

    path.write_bytes(b"[]")
    assert type(Sub.load(str(path))) is Sub
