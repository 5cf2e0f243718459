"""Questionnaire items: question kinds, skip-logic conditions, choices and questions.

A ``Question`` checks its own definition, decides from the answers collected
so far whether it is asked (``is_enabled``), and resolves its answer choices
inline or through a ``LabellingCatalog`` concept. A ``Questionnaire`` is the
ordered container of questions with codebook, skip logic and answer checks.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Callable, Mapping
from enum import Enum
from typing import Any

import msgspec
import numpy as np

from orvan.core.enumerations import MissingKind
from orvan.core.types import Category
from orvan.questionnaire.labels import LabellingCatalog

try:  # Python 3.11+
    from typing import Self
except ImportError:  # pragma: no cover
    from typing import Self

log = logging.getLogger(__name__)

__all__ = ["Choices", "EnableWhen", "Op", "Question", "QuestionType", "Questionnaire"]


class QuestionType(Enum):
    """Kind of a question (plain enumeration: a member never equals its text)."""

    SINGLE = "single"
    MULTI = "multi"
    BOOLEAN = "boolean"
    NUMERIC = "numeric"
    TEXT = "text"
    DATE = "date"


class Op(Enum):
    """Operators of enabling conditions."""

    EQ = "=="
    NE = "!="
    IN = "in"
    NOT_IN = "not_in"
    GT = ">"
    GE = ">="
    LT = "<"
    LE = "<="
    IS_MISSING = "is_missing"
    NOT_MISSING = "not_missing"


_CATEGORICAL_QTYPES = (QuestionType.SINGLE, QuestionType.MULTI, QuestionType.BOOLEAN)
_ORDER_OPS = (Op.EQ, Op.NE, Op.GT, Op.GE, Op.LT, Op.LE)


class EnableWhen(msgspec.Struct, frozen=True):
    """Minimal, serializable condition for routing/enablement."""

    question_id: str
    op: Op
    value: Category | list[Category] | None = None


class Choices(msgspec.Struct, frozen=True):
    """Answer choices: an inline code-to-label mapping, or a catalogue concept."""

    mapping: dict[Category, str] | None = None
    concept: str | None = None
    locale: str | None = None
    title: str | None = None
    randomize: bool = False
    allow_other: bool = False

    def resolve_mapping(self, catalog: LabellingCatalog | None) -> dict[Category, str]:
        """A new code-to-label dict: the inline mapping, else the concept's scheme."""
        if self.mapping is not None:
            return dict(self.mapping.items())
        if self.concept is None:
            return {}
        if catalog is None:
            raise ValueError("Choices reference a concept but no catalog was provided.")
        var_label = self.title if isinstance(self.title, str) and self.title else self.concept
        label = catalog.to_label_by_concept(var_label=var_label, concept=self.concept, locale=self.locale)
        cats = getattr(label, "categories", None)
        if not isinstance(cats, Mapping):
            return {}
        return dict(cats.items())


def _compare(op: Op, answer: Any, operand: Any) -> bool:
    if op == Op.EQ:
        return bool(answer == operand)
    if op == Op.NE:
        return bool(answer != operand)
    if answer is None or operand is None:
        return False
    if op == Op.GT:
        return bool(answer > operand)
    if op == Op.GE:
        return bool(answer >= operand)
    if op == Op.LT:
        return bool(answer < operand)
    return bool(answer <= operand)


class Question(msgspec.Struct, frozen=True):
    """One question; ``name`` is the stable variable name of its answer.

    Parameters
    ----------
    name : str
        Variable name of the answer.
    text : str
        Wording of the question.
    qtype : QuestionType
        Kind of answer: single or multiple choice, boolean, numeric, text, date.
    choices : Choices or None, default None
        Answer choices; required for single and multiple choice.
    required : bool, default False
        An answer must be given.
    min_value, max_value : float or None, default None
        Bounds of a numeric answer.
    min_length, max_length : int or None, default None
        Bounds of the length of a text answer.
    enable_when_all : list of EnableWhen or None, default None
        Conditions on earlier answers that must all hold for the question to
        be asked.
    allow_missing_kinds : set or None, default None
        Kinds of missing answer accepted.
    """

    name: str
    text: str
    qtype: QuestionType
    choices: Choices | None = None
    required: bool = False
    min_value: float | None = None
    max_value: float | None = None
    min_length: int | None = None
    max_length: int | None = None
    enable_when_all: list[EnableWhen] | None = None
    allow_missing_kinds: set[MissingKind] | None = None

    def validate(self) -> None:
        """Check the question's own definition; raise ValueError on the first fault."""
        name = self.name
        if self.qtype in _CATEGORICAL_QTYPES:
            if self.qtype != QuestionType.BOOLEAN and self.choices is None:
                raise ValueError(f"Question {name!r}: categorical type requires choices.")
        elif self.choices is not None:
            kind = getattr(self.qtype, "value", self.qtype)
            raise ValueError(f"Question {name!r}: choices not allowed for {kind}.")
        if (
            self.qtype == QuestionType.NUMERIC
            and self.min_value is not None
            and self.max_value is not None
            and self.min_value > self.max_value
        ):
            raise ValueError(f"Question {name!r}: min_value > max_value.")
        if (
            self.qtype == QuestionType.TEXT
            and self.min_length is not None
            and self.max_length is not None
            and self.min_length > self.max_length
        ):
            raise ValueError(f"Question {name!r}: min_length > max_length.")

    def is_enabled(self, answers: Mapping[str, Any]) -> bool:
        """Whether the question is asked, given the answers collected so far.

        Parameters
        ----------
        answers : mapping
            Answers by question name; an absent name counts as missing.

        Returns
        -------
        bool
            True when every condition of ``enable_when_all`` holds (or there is
            none).

        Raises
        ------
        ValueError
            A condition with an operator this check does not know.
        """
        conditions = self.enable_when_all
        if not conditions:
            return True
        for cond in conditions:
            answer = answers.get(cond.question_id, None)
            op = cond.op
            operand = cond.value
            if op == Op.IS_MISSING:
                ok = answer is None
            elif op == Op.NOT_MISSING:
                ok = answer is not None
            elif op in _ORDER_OPS:
                ok = _compare(op, answer, operand)
            elif op == Op.IN:
                ok = isinstance(operand, list) and answer in operand
            elif op == Op.NOT_IN:
                ok = not isinstance(operand, list) or answer not in operand
            else:
                raise ValueError(f"Unsupported op {op} in condition for {self.name!r}.")
            if not ok:
                return False
        return True

    def resolved_choices(self, catalog: LabellingCatalog | None) -> dict[Category, str]:
        """The question's code-to-label mapping (empty without choices).

        Parameters
        ----------
        catalog : LabellingCatalog or None
            Catalogue that holds the schemes of choices given by concept.

        Returns
        -------
        dict
            Code to label, a new dictionary.
        """
        if self.choices is None:
            return {}
        return self.choices.resolve_mapping(catalog)


def _is_nan_number(x: Any) -> bool:
    try:
        return bool(math.isnan(x))
    except Exception:  # noqa: BLE001 - never raises: anything that is no float is no NaN
        return False


# ---------------------------------------------------------------------------
# Answer checks by question type
# ---------------------------------------------------------------------------


def _check_choice_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:
    mapping = q.resolved_choices(catalog)
    if q.qtype == QuestionType.BOOLEAN and not mapping:
        # Without choices a boolean question takes the two booleans.
        if not isinstance(value, (bool, np.bool_)):
            raise ValueError(f"{name}: invalid code {value!r}. Allowed: {[False, True]}")
        return
    if value not in mapping:
        raise ValueError(f"{name}: invalid code {value!r}. Allowed: {list(mapping.keys())}")


def _check_multi_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:
    mapping = q.resolved_choices(catalog)
    if not isinstance(value, list):
        raise ValueError(f"{name}: expected list for MULTI.")
    bad = [v for v in value if v not in mapping]
    if bad:
        raise ValueError(f"{name}: invalid codes {bad!r}. Allowed: {list(mapping.keys())}")


def _check_numeric_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:  # noqa: ARG001 - one signature for every answer check
    if not isinstance(value, (int, float)):
        raise ValueError(f"{name}: expected numeric.")
    if (q.min_value is not None or q.max_value is not None) and _is_nan_number(value):
        raise ValueError(f"{name}: value is NaN.")
    if q.min_value is not None and value < q.min_value:
        raise ValueError(f"{name}: value < min_value.")
    if q.max_value is not None and value > q.max_value:
        raise ValueError(f"{name}: value > max_value.")


def _check_text_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:  # noqa: ARG001 - one signature for every answer check
    if not isinstance(value, str):
        raise ValueError(f"{name}: expected text.")
    n = len(value)
    if q.min_length is not None and n < q.min_length:
        raise ValueError(f"{name}: text shorter than min_length.")
    if q.max_length is not None and n > q.max_length:
        raise ValueError(f"{name}: text longer than max_length.")


def _check_date_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:  # noqa: ARG001 - one signature for every answer check
    if not isinstance(value, str):
        raise ValueError(f"{name}: expected ISO date string.")


_ANSWER_CHECKS: dict[QuestionType, Callable[[Any, str, Any, LabellingCatalog | None], None]] = {
    QuestionType.SINGLE: _check_choice_answer,
    QuestionType.BOOLEAN: _check_choice_answer,
    QuestionType.MULTI: _check_multi_answer,
    QuestionType.NUMERIC: _check_numeric_answer,
    QuestionType.TEXT: _check_text_answer,
    QuestionType.DATE: _check_date_answer,
}


class Questionnaire(msgspec.Struct):
    """Ordered container of questions.

    Parameters
    ----------
    title : str
        Title of the questionnaire.
    locale : str or None, default None
        Language of its texts, such as "en" or "fr-CA".
    version : str or None, default None
        Version label.
    questions : list of Question, default []
        The questions, in the order they are asked.

    Examples
    --------
    >>> from orvan.questionnaire import Questionnaire, QuestionType
    >>> q = Questionnaire(title="Household").add_question(name="age", text="Age?", qtype=QuestionType.NUMERIC)
    >>> q.find("age").text, q.to_row({"age": 41})
    ('Age?', {'age': 41})
    """

    title: str
    locale: str | None = None
    version: str | None = None
    questions: list[Question] = msgspec.field(default_factory=list)

    def add(self, *qs: Question) -> Self:
        """Append questions as they are (not checked; see `validate`).

        Parameters
        ----------
        *qs : Question
            The questions.

        Returns
        -------
        Questionnaire
            This questionnaire, changed in place.
        """
        self.questions.extend(qs)
        return self

    def add_question(self, **kwargs: Any) -> Self:
        """Build one question from its fields, check it and append it.

        Parameters
        ----------
        **kwargs
            The fields of `Question` (``name``, ``text``, ``qtype``, ...).

        Returns
        -------
        Questionnaire
            This questionnaire, changed in place.

        Raises
        ------
        ValueError
            A question whose definition does not hold (see `Question.validate`).
        """
        q = Question(**kwargs)
        q.validate()
        self.questions.append(q)
        return self

    def add_questions(self, *items: dict[str, Any]) -> Self:
        """Build, check and append several questions, each given as a dictionary of fields.

        Parameters
        ----------
        *items : dict
            The fields of each question.

        Returns
        -------
        Questionnaire
            This questionnaire, changed in place; the questions before a
            refused one are kept.
        """
        for item in items:
            self.add_question(**item)
        return self

    def find(self, name: str) -> Question:
        """The question of that name.

        Parameters
        ----------
        name : str
            Variable name of the question.

        Returns
        -------
        Question
            The first question so named.

        Raises
        ------
        KeyError
            No question of that name.
        """
        for q in self.questions:
            if q.name == name:
                return q
        raise KeyError(name)

    def validate(self) -> None:
        """Check every question and that no two share a name.

        Raises
        ------
        ValueError
            A repeated name, or a question whose definition does not hold.
        """
        seen: set[str] = set()
        for q in self.questions:
            if q.name in seen:
                raise ValueError(f"Duplicate question name: {q.name!r}")
            seen.add(q.name)
            q.validate()

    def choice_map(self, name: str, catalog: LabellingCatalog | None) -> dict[Category, str]:
        """The code-to-label mapping of one question's choices.

        Parameters
        ----------
        name : str
            Variable name of the question.
        catalog : LabellingCatalog or None
            Catalogue that holds the schemes of choices given by concept.

        Returns
        -------
        dict
            Code to label (empty for a question without choices).
        """
        return self.find(name).resolved_choices(catalog)

    def to_codebook(self, catalog: LabellingCatalog | None) -> list[dict[str, Any]]:
        """One row per question: its name, text, type and, when it has any, its choices.

        Parameters
        ----------
        catalog : LabellingCatalog or None
            Catalogue that holds the schemes of choices given by concept.

        Returns
        -------
        list of dict
            The rows, in question order.
        """
        book: list[dict[str, Any]] = []
        for q in self.questions:
            row: dict[str, Any] = {
                "name": q.name,
                "text": q.text,
                "type": getattr(q.qtype, "value", q.qtype),
            }
            choices = q.resolved_choices(catalog)
            if choices:
                row["choices"] = choices
            book.append(row)
        return book

    def apply_skip_logic(self, answers: Mapping[str, Any]) -> set[str]:
        """The names of the questions asked, given the answers collected so far.

        Parameters
        ----------
        answers : mapping
            Answers by question name.

        Returns
        -------
        set of str
            Names of the questions whose conditions hold (see `Question.is_enabled`).
        """
        return {q.name for q in self.questions if q.is_enabled(answers)}

    def validate_answer(self, name: str, value: Any, catalog: LabellingCatalog | None = None) -> None:
        """Check one answer against its question; raise ValueError on the first failed rule.

        Parameters
        ----------
        name : str
            Variable name of the question.
        value : object
            The answer; None is a missing answer, refused when the question is
            required.
        catalog : LabellingCatalog or None, default None
            Catalogue that holds the schemes of choices given by concept.

        Raises
        ------
        KeyError
            No question of that name.
        ValueError
            An answer that the question does not accept.
        """
        q = self.find(name)
        if value is None:
            if q.required:
                raise ValueError(f"{name} is required.")
            return
        qtype = q.qtype
        check = _ANSWER_CHECKS.get(qtype)
        if check is not None:
            check(q, name, value, catalog)
            return
        raise ValueError(f"Unsupported question type: {qtype}.")

    def to_row(self, answers: Mapping[str, Any]) -> dict[str, Any]:
        """The answers as one row: every question's name, in order, with its answer or None.

        Parameters
        ----------
        answers : mapping
            Answers by question name; names of no question are left out.

        Returns
        -------
        dict
            Question name to answer.
        """
        return {q.name: answers.get(q.name, None) for q in self.questions}
