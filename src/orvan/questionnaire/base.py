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
    """One question; ``name`` is the stable variable name of its answer."""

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
        """Check skip logic against already-collected answers."""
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
        """The question's code-to-label mapping (empty without choices)."""
        if self.choices is None:
            return {}
        return self.choices.resolve_mapping(catalog)


def _is_nan_number(x: Any) -> bool:
    try:
        return bool(math.isnan(x))
    except Exception:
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


def _check_numeric_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:
    if not isinstance(value, (int, float)):
        raise ValueError(f"{name}: expected numeric.")
    if (q.min_value is not None or q.max_value is not None) and _is_nan_number(value):
        raise ValueError(f"{name}: value is NaN.")
    if q.min_value is not None and value < q.min_value:
        raise ValueError(f"{name}: value < min_value.")
    if q.max_value is not None and value > q.max_value:
        raise ValueError(f"{name}: value > max_value.")


def _check_text_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:
    if not isinstance(value, str):
        raise ValueError(f"{name}: expected text.")
    n = len(value)
    if q.min_length is not None and n < q.min_length:
        raise ValueError(f"{name}: text shorter than min_length.")
    if q.max_length is not None and n > q.max_length:
        raise ValueError(f"{name}: text longer than max_length.")


def _check_date_answer(q: Any, name: str, value: Any, catalog: LabellingCatalog | None) -> None:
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
    """Ordered container of questions."""

    title: str
    locale: str | None = None
    version: str | None = None
    questions: list[Question] = msgspec.field(default_factory=list)

    def add(self, *qs: Question) -> Self:
        self.questions.extend(qs)
        return self

    def add_question(self, **kwargs: Any) -> Self:
        q = Question(**kwargs)
        q.validate()
        self.questions.append(q)
        return self

    def add_questions(self, *items: dict[str, Any]) -> Self:
        for item in items:
            self.add_question(**item)
        return self

    def find(self, name: str) -> Question:
        for q in self.questions:
            if q.name == name:
                return q
        raise KeyError(name)

    def validate(self) -> None:
        seen: set[str] = set()
        for q in self.questions:
            if q.name in seen:
                raise ValueError(f"Duplicate question name: {q.name!r}")
            seen.add(q.name)
            q.validate()

    def choice_map(self, name: str, catalog: LabellingCatalog | None) -> dict[Category, str]:
        return self.find(name).resolved_choices(catalog)

    def to_codebook(self, catalog: LabellingCatalog | None) -> list[dict[str, Any]]:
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
        return {q.name for q in self.questions if q.is_enabled(answers)}

    def validate_answer(self, name: str, value: Any, catalog: LabellingCatalog | None = None) -> None:
        """Check one answer against its question; raise ValueError on the first failed rule."""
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
        return {q.name: answers.get(q.name, None) for q in self.questions}
