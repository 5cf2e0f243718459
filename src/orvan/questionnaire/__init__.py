"""Questionnaire model, variable and value labels, and missing-value specifications."""

from orvan.questionnaire.base import Question, Questionnaire, QuestionType
from orvan.questionnaire.labels import Label, LabellingCatalog
from orvan.questionnaire.missing import MissingSpec

__all__ = [
    "Question",
    "QuestionType",
    "Questionnaire",
    "Label",
    "LabellingCatalog",
    "MissingSpec",
]
