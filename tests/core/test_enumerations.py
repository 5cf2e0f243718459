import copy
import json
from enum import Enum, StrEnum

import pytest

from orvan.core import enumerations as en

# class -> (member, value) pairs in declaration order
TABLE = {
    "CaseStyle": [("SNAKE", "Snake"), ("CAMEL", "Camel"), ("PASCAL", "Pascal"), ("KEBAB", "Kebab")],
    "DistFamily": [
        ("GAUSSIAN", "Gaussian"),
        ("BINOMIAL", "Binomial"),
        ("POISSON", "Poisson"),
        ("GAMMA", "Gamma"),
        ("INVERSE_GAUSSIAN", "InverseGaussian"),
    ],
    "EstMethod": [
        ("TAYLOR", "Taylor"),
        ("BRR", "BRR"),
        ("BOOTSTRAP", "Bootstrap"),
        ("JACKKNIFE", "Jackknife"),
        ("SDR", "SDR"),
    ],
    "FitMethod": [("ML", "ML"), ("REML", "REML")],
    "MeanVarMode": [("EQUAL_VAR", "Equal Variances"), ("UNEQUAL_VAR", "Unequal Variances")],
    "ModelType": [("LINEAR", "Linear"), ("LOGISTIC", "Logistic"), ("POISSON", "Poisson"), ("GAMMA", "Gamma")],
    "MissingKind": [
        ("DONT_KNOW", "dnk"),
        ("REFUSED", "refused"),
        ("STRUCTURAL", "struct"),
        ("SYSTEM", "system"),
        ("NO_ANSWER", "no_answer"),
    ],
    "MissingMechanism": [
        ("MCAR", "Completely Missing At Random"),
        ("MAR", "Missing At Random"),
        ("MNAR", "Missing Not At Random"),
    ],
    "LetterCase": [("LOWER", "lower"), ("UPPER", "upper"), ("TITLE", "title"), ("ORIGINAL", "original")],
    "LinkFunction": [
        ("IDENTITY", "identity"),
        ("LOGIT", "logit"),
        ("LOG", "log"),
        ("INVERSE", "inverse"),
        ("INVERSE_SQUARED", "inverse_squared"),
    ],
    "MeasurementType": [
        ("CONTINUOUS", "Numerical Continuous"),
        ("DISCRETE", "Numerical Discrete"),
        ("NOMINAL", "Categorical Nominal"),
        ("ORDINAL", "Categorical Ordinal"),
        ("STRING", "String"),
        ("BOOLEAN", "Boolean"),
        ("DATETIME", "Datetime"),
    ],
    "OnePropSizeMethod": [
        ("WALD", "Wald"),
        ("FLEISS", "Fleiss"),
        ("WILSON", "Wilson"),
        ("AGRESTI_COULL", "Agresti-Coull"),
        ("CLOPPER_PEARSON", "Clopper-Pearson"),
    ],
    "PopParam": [
        ("MEAN", "Mean"),
        ("TOTAL", "Total"),
        ("PROP", "Proportion"),
        ("RATIO", "Ratio"),
        ("MEDIAN", "Median"),
    ],
    "PPSMethod": [
        ("BREWER", "PPS Brewer"),
        ("MURPHY", "PPS Murphy"),
        ("RS", "PPS Rao-Sampford"),
        ("SYS", "PPS Systematic"),
        ("WR", "PPS with replacement"),
    ],
    "PropVarMode": [
        ("ALT_PROPS", "Alternative Proportions"),
        ("POOLED_PROP", "Pooled Proportion"),
        ("MAX_VAR", "Maximum Variance"),
    ],
    "QuantileMethod": [
        ("LOWER", "Lower"),
        ("HIGHER", "Higher"),
        ("NEAREST", "Nearest"),
        ("LINEAR", "Linear"),
        ("MIDDLE", "Middle"),
    ],
    "SelectMethod": [
        ("SRS_WR", "SRS with replacement"),
        ("SRS_WOR", "SRS without replacement"),
        ("SRS_SYS", "Systematic"),
        ("PPS_BREWER", "PPS Brewer"),
        ("PPS_MURPHY", "PPS Murphy"),
        ("PPS_RS", "PPS Rao-Sampford"),
        ("PPS_SYS", "PPS Systematic"),
        ("PPS_WR", "PPS with replacement"),
        ("GRS", "General"),
    ],
    "SingletonMethod": [
        ("ERROR", "Raise Error when one PSU in a stratum"),
        ("SKIP", "Set variance to zero and skip stratum with one PSU"),
        ("CERTAINTY", "Use SSUs or lowest units to estimate the variance"),
        ("COMBINE", "Combine the strata with the singleton psu to another stratum"),
    ],
    "TwoPropsSizeMethod": [
        ("WALD", "Wald (closed-form)"),
        ("NEWCOMBE", "Newcombe"),
        ("MIETTINEN_NURMINEN", "Miettinen-Nurminen"),
        ("FARRINGTON_MANNING", "Farrington-Manning"),
    ],
    "TableType": [("ONE_WAY", "One-Way"), ("TWO_WAY", "Two-Way")],
    "TableUnits": [("PROPORTION", "Proportion"), ("PERCENT", "Percent"), ("COUNT", "Count")],
    "TTestType": [("ONE_SAMPLE", "One-Sample"), ("TWO_SAMPLE", "Two-Sample")],
}


def test_module_holds_exactly_the_22_classes_in_order():
    classes = [n for n, v in vars(en).items() if isinstance(v, type) and issubclass(v, Enum)]
    classes = [n for n in classes if n not in ("Enum", "StrEnum")]
    assert classes == list(TABLE)


@pytest.mark.parametrize("name", list(TABLE))
def test_members_values_and_text_behaviour(name):
    cls = getattr(en, name)
    assert cls.__module__ == "orvan.core.enumerations" and cls.__qualname__ == name
    assert [(m.name, m.value) for m in cls] == TABLE[name]
    assert len(cls) == len(TABLE[name])
    for member_name, value in TABLE[name]:
        member = cls[member_name]
        assert cls(value) is member and cls(member) is member
        assert member == value and hash(member) == hash(value)
        assert {value: 1}[member] == 1 and {member: 1}[value] == 1
        assert copy.copy(member) is member and copy.deepcopy(member) is member
        assert json.dumps(member) == json.dumps(value)
        assert member.lower() == value.lower()
        if cls is en.LetterCase:
            assert str(member) == format(member) == f"{member}" == f"LetterCase.{member_name}"
        else:
            assert str(member) == format(member) == f"{member}" == value


def test_bases():
    assert en.LetterCase.__mro__[1:3] == (str, Enum)
    assert not issubclass(en.LetterCase, StrEnum)
    assert all(issubclass(getattr(en, n), StrEnum) for n in TABLE if n != "LetterCase")
    assert en.SingletonMethod.__doc__ == "Estimation options for strata with singleton PSU"


@pytest.mark.parametrize(
    ("cls", "text"),
    [
        (en.PopParam, "proportion"),
        (en.PopParam, "Prop"),
        (en.PopParam, "PROP"),
        (en.PopParam, " Proportion"),
        (en.MissingKind, "STRUCTURAL"),
        (en.LetterCase, "Lower"),
        (en.TwoPropsSizeMethod, "Wald"),
    ],
)
def test_lookup_by_value_is_exact(cls, text):
    with pytest.raises(ValueError):
        cls(text)


def test_lookup_by_name_is_exact():
    assert en.PopParam["PROP"] is en.PopParam.PROP
    with pytest.raises(KeyError):
        en.PopParam["Proportion"]
    with pytest.raises(KeyError):
        en.PopParam["prop"]


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        (en.PPSMethod.BREWER, en.SelectMethod.PPS_BREWER, True),
        (en.PopParam.PROP, en.TableUnits.PROPORTION, True),
        (en.ModelType.LINEAR, en.QuantileMethod.LINEAR, True),
        (en.DistFamily.POISSON, en.ModelType.POISSON, True),
        (en.DistFamily.GAMMA, en.ModelType.GAMMA, True),
        (en.OnePropSizeMethod.WALD, en.TwoPropsSizeMethod.WALD, False),
        (en.LetterCase.LOWER, en.QuantileMethod.LOWER, False),
    ],
)
def test_members_of_different_classes_compare_by_text(a, b, equal):
    assert (a == b) is equal
    assert (len({a: 1, b: 2}) == 1) is equal
