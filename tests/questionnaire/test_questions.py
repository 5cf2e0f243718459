import datetime as dt

import numpy as np
import pytest

import orvan.questionnaire as oq
from orvan.errors.label_errors import LabelError
from orvan.questionnaire.base import Choices, EnableWhen, Op, Question, Questionnaire
from orvan.questionnaire.base import QuestionType as QT
from orvan.questionnaire.labels import LabellingCatalog

NAN = float("nan")
C12 = Choices(mapping={1: "a", 2: "b"})


class SpyCatalog:
    def __init__(self, categories):
        self.calls = []
        self.categories = categories

    def to_label_by_concept(self, **kw):
        self.calls.append(kw)
        return oq.Label(kw["var_label"], self.categories)


def test_package_exports():
    assert oq.__all__ == ["Question", "QuestionType", "Questionnaire", "Label", "LabellingCatalog", "MissingSpec"]
    assert not hasattr(oq, "Choices")
    assert QT.SINGLE != "single" and Op.EQ != "=="


# --------------------------------------------------------------------------
# Choices
# --------------------------------------------------------------------------


def test_choices_resolution():
    assert Choices().resolve_mapping(None) == {}
    spy = SpyCatalog({1: "x"})
    assert Choices(mapping={}, concept="yes_no").resolve_mapping(spy) == {} and spy.calls == []
    assert Choices(mapping={3: "c"}, concept="yes_no").resolve_mapping(spy) == {3: "c"} and spy.calls == []
    with pytest.raises(ValueError, match=r"^Choices reference a concept but no catalog was provided\.$"):
        Choices(concept="yes_no").resolve_mapping(None)
    assert Choices(concept="yes_no", title="").resolve_mapping(spy) == {1: "x"}
    Choices(concept="yes_no", title="Smoker", locale="fr").resolve_mapping(spy)
    assert spy.calls == [
        dict(var_label="yes_no", concept="yes_no", locale=None),
        dict(var_label="Smoker", concept="yes_no", locale="fr"),
    ]
    assert Choices(concept="c").resolve_mapping(SpyCatalog(None)) == {}

    got = C12.resolve_mapping(None)
    got[3] = "c"
    assert C12.mapping == {1: "a", 2: "b"} and C12.resolve_mapping(None) == {1: "a", 2: "b"}


def test_choices_from_real_catalog():
    cat = LabellingCatalog().add_scheme(concept="yes_no", mapping={1: "Yes", 2: "No"}, locale="en")
    q = Question("smoke", "Do you smoke?", QT.SINGLE, Choices(concept="Yes No"))
    assert q.resolved_choices(cat) == {1: "Yes", 2: "No"}
    with pytest.raises(LabelError):
        Question("x", "x", QT.SINGLE, Choices(concept="none")).resolved_choices(cat)
    assert Question("t", "t", QT.TEXT).resolved_choices(None) == {}


# --------------------------------------------------------------------------
# Question.validate
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "q, message",
    [
        (Question("q", "t", QT.SINGLE), "Question 'q': categorical type requires choices."),
        (Question("q", "t", QT.MULTI), "Question 'q': categorical type requires choices."),
        (Question("q", "t", QT.NUMERIC, Choices()), "Question 'q': choices not allowed for numeric."),
        (Question("q", "t", QT.TEXT, C12), "Question 'q': choices not allowed for text."),
        (Question("q", "t", QT.DATE, C12), "Question 'q': choices not allowed for date."),
        (Question("q", "t", QT.NUMERIC, min_value=5, max_value=1), "Question 'q': min_value > max_value."),
        (Question("q", "t", QT.TEXT, min_length=3, max_length=2), "Question 'q': min_length > max_length."),
    ],
)
def test_question_validate_errors(q, message):
    with pytest.raises(ValueError) as ei:
        q.validate()
    assert str(ei.value) == message


@pytest.mark.parametrize(
    "q",
    [
        Question("q", "t", QT.BOOLEAN),
        Question("q", "t", QT.BOOLEAN, C12),
        Question("q", "t", QT.NUMERIC, min_value=1, max_value=1),
        Question("q", "t", QT.NUMERIC, min_value=5),
        Question("q", "t", QT.TEXT, min_value=5, max_value=1),
    ],
)
def test_question_validate_passes(q):
    assert q.validate() is None


# --------------------------------------------------------------------------
# Skip logic
# --------------------------------------------------------------------------


def cond(op, value=None, qid="q1"):
    return EnableWhen(qid, op, value)


@pytest.mark.parametrize(
    "condition, answers, enabled",
    [
        # q1 absent from the answers
        (cond(Op.IS_MISSING), {}, True),
        (cond(Op.NOT_MISSING), {}, False),
        (cond(Op.GT, 1), {}, False),
        (cond(Op.GE, 1), {}, False),
        (cond(Op.LT, 1), {}, False),
        (cond(Op.LE, 1), {}, False),
        (cond(Op.IN, [1]), {}, False),
        (cond(Op.EQ, None), {}, True),
        (cond(Op.NE, 1), {}, True),
        (cond(Op.NOT_IN, [1]), {}, True),
        (cond(Op.IS_MISSING), {"q1": None}, True),
        # falsy answers are answers
        *[(cond(Op.NOT_MISSING), {"q1": v}, True) for v in (0, False, "", [], NAN)],
        *[(cond(Op.IS_MISSING), {"q1": v}, False) for v in (0, False, "")],
        (cond(Op.GT, None), {"q1": 5}, False),
        (cond(Op.GT, 3), {"q1": 5}, True),
        (cond(Op.LE, 5), {"q1": 5.0}, True),
        (cond(Op.EQ, 1), {"q1": 1.0}, True),
        (cond(Op.IN, [1, 2]), {"q1": 2}, True),
        (cond(Op.IN, [1, 2]), {"q1": 2.0}, True),
        (cond(Op.IN, (1, 2)), {"q1": 2}, False),
        (cond(Op.NOT_IN, (1, 2)), {"q1": 2}, True),
        (cond(Op.NOT_IN, [1, 2]), {"q1": 2}, False),
    ],
)
def test_is_enabled_table(condition, answers, enabled):
    assert Question("x", "t", QT.TEXT, enable_when_all=[condition]).is_enabled(answers) is enabled


def test_is_enabled_laziness_and_errors():
    assert Question("x", "t", QT.TEXT).is_enabled({})
    assert Question("x", "t", QT.TEXT, enable_when_all=[]).is_enabled({})
    q = Question("x", "t", QT.TEXT, enable_when_all=[cond(Op.EQ, 1), cond(Op.GT, 3, "q2")])
    assert q.is_enabled({"q1": 2, "q2": "text"}) is False
    with pytest.raises(TypeError):
        q.is_enabled({"q1": 1, "q2": "text"})
    raw = Question("x", "t", QT.TEXT, enable_when_all=[cond(Op.EQ, 1), cond("==", 1)])
    assert raw.is_enabled({"q1": 2}) is False
    with pytest.raises(ValueError) as ei:
        raw.is_enabled({"q1": 1})
    assert str(ei.value) == "Unsupported op == in condition for 'x'."


# --------------------------------------------------------------------------
# Questionnaire
# --------------------------------------------------------------------------


@pytest.fixture
def qn():
    return Questionnaire("Survey").add_questions(
        dict(name="single", text="s", qtype=QT.SINGLE, choices=C12, required=True),
        dict(name="multi", text="m", qtype=QT.MULTI, choices=C12),
        dict(name="num", text="n", qtype=QT.NUMERIC, min_value=0, max_value=10),
        dict(name="free", text="f", qtype=QT.NUMERIC),
        dict(name="txt", text="t", qtype=QT.TEXT, min_length=1, max_length=3),
        dict(name="date", text="d", qtype=QT.DATE),
        dict(name="flag", text="b", qtype=QT.BOOLEAN),
        dict(name="yn", text="b", qtype=QT.BOOLEAN, choices=Choices(mapping={1: "Yes", 0: "No"})),
    )


def test_questionnaire_record():
    a, b = Questionnaire("A"), Questionnaire("B")
    assert (a.locale, a.version, a.questions) == (None, None, [])
    a.questions.append(1)
    assert b.questions == []
    with pytest.raises(TypeError):
        Questionnaire()


def test_add_find_validate():
    qn = Questionnaire("S")
    q1 = Question("a", "first", QT.TEXT)
    assert qn.add(q1, Question("bad", "x", QT.SINGLE)) is qn  # add does not validate
    with pytest.raises(ValueError, match="categorical type requires choices"):
        qn.validate()
    qn.questions.pop()
    qn.add_question(name="a", text="second", qtype=QT.DATE)
    assert qn.find("a") is q1
    with pytest.raises(ValueError) as ei:
        qn.validate()
    assert str(ei.value) == "Duplicate question name: 'a'"
    with pytest.raises(KeyError):
        qn.find("zzz")
    with pytest.raises(TypeError):
        qn.add_question(name="x", text="t", qtype=QT.TEXT, bogus=1)
    with pytest.raises(ValueError):
        qn.add_questions(dict(name="ok", text="t", qtype=QT.TEXT), dict(name="no", text="t", qtype=QT.MULTI))
    assert [q.name for q in qn.questions] == ["a", "a", "ok"]


@pytest.mark.parametrize(
    "name, value",
    [
        ("single", 1), ("single", 1.0), ("single", True), ("multi", [1, 2]), ("multi", []),
        ("num", 0), ("num", 10), ("num", True), ("num", np.float64(5.0)), ("free", NAN),
        ("txt", "abc"), ("date", "not a date"), ("flag", True), ("flag", False), ("flag", np.bool_(True)),
        ("yn", 0), ("yn", True), ("multi", None), ("num", None),
    ],
)  # fmt: skip
def test_validate_answer_accepts(qn, name, value):
    assert qn.validate_answer(name, value) is None


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("single", None, "single is required."),
        ("single", 3, "single: invalid code 3. Allowed: [1, 2]"),
        ("single", "1", "single: invalid code '1'. Allowed: [1, 2]"),
        ("multi", (1, 2), "multi: expected list for MULTI."),
        ("multi", [1, 3, 3], "multi: invalid codes [3, 3]. Allowed: [1, 2]"),
        ("num", -1, "num: value < min_value."),
        ("num", 11, "num: value > max_value."),
        ("num", "5", "num: expected numeric."),
        ("num", np.int64(5), "num: expected numeric."),
        ("num", NAN, "num: value is NaN."),
        ("txt", "abcd", "txt: text longer than max_length."),
        ("txt", "", "txt: text shorter than min_length."),
        ("txt", 5, "txt: expected text."),
        ("date", dt.date(2020, 1, 1), "date: expected ISO date string."),
        ("flag", 1, "flag: invalid code 1. Allowed: [False, True]"),
        ("flag", "yes", "flag: invalid code 'yes'. Allowed: [False, True]"),
        ("yn", 2, "yn: invalid code 2. Allowed: [1, 0]"),
    ],
)
def test_validate_answer_refuses(qn, name, value, message):
    with pytest.raises(ValueError) as ei:
        qn.validate_answer(name, value)
    assert str(ei.value) == message


def test_validate_answer_other_failures(qn):
    with pytest.raises(KeyError):
        qn.validate_answer("nope", None)
    with pytest.raises(TypeError):
        qn.validate_answer("single", [1])
    qn.add(Question("raw", "t", "single"))
    with pytest.raises(ValueError, match=r"^Unsupported question type: single\.$"):
        qn.validate_answer("raw", 1)
    qn.add(Question("byconcept", "t", QT.SINGLE, Choices(concept="yes_no")))
    with pytest.raises(ValueError, match="no catalog was provided"):
        qn.validate_answer("byconcept", 1)
    qn.validate_answer("byconcept", None)


def test_codebook_skip_logic_and_row(qn):
    book = qn.to_codebook(None)
    assert book[0] == {"name": "single", "text": "s", "type": "single", "choices": {1: "a", 2: "b"}}
    assert list(book[4]) == ["name", "text", "type"]
    assert [r["type"] for r in book] == ["single", "multi", "numeric", "numeric", "text", "date", "boolean", "boolean"]
    assert qn.choice_map("yn", None) == {1: "Yes", 0: "No"}

    assert qn.apply_skip_logic({}) == {q.name for q in qn.questions}
    assert Questionnaire("e").apply_skip_logic({}) == set()

    gated = Questionnaire("g").add(
        Question("smoker", "t", QT.BOOLEAN),
        Question("cigs", "t", QT.NUMERIC, enable_when_all=[EnableWhen("smoker", Op.EQ, True)]),
        Question("brand", "t", QT.TEXT, enable_when_all=[EnableWhen("cigs", Op.GT, 0)]),
    )
    # a disabled question's answer still counts for the questions that refer to it
    assert gated.apply_skip_logic({"smoker": False, "cigs": 5}) == {"smoker", "brand"}
    assert gated.apply_skip_logic({"smoker": True}) == {"smoker", "cigs"}

    concept_first = Questionnaire("c").add(Question("c", "t", QT.SINGLE, Choices(concept="k")))
    with pytest.raises(ValueError, match="no catalog was provided"):
        concept_first.to_codebook(None)

    row = Questionnaire("r").add(Question("age", "t", QT.NUMERIC), Question("sex", "t", QT.TEXT))
    assert row.to_row({"age": 40, "other": 1}) == {"age": 40, "sex": None}
