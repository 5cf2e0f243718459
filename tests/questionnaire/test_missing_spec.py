import numpy as np
import pytest

from orvan.questionnaire import MissingSpec

NAN = float("nan")
KINDS = (
    "dont_know",
    "refusal",
    "skipped",
    "system_missing",
    "not_applicable",
    "prefer_not_to_answer",
    "missing_by_design",
)


def test_empty_spec():
    s = MissingSpec()
    assert [getattr(s, k) for k in KINDS] == [[]] * 7
    assert s.get_all_missing_codes() == set()
    assert s.is_missing_code(NAN) is False
    assert (
        str(s)
        == repr(s)
        == (
            "MissingSpec(dont_know=[], refusal=[], skipped=[], system_missing=[], not_applicable=[], "
            "prefer_not_to_answer=[], missing_by_design=[])"
        )
    )


def test_codes_and_lookup():
    s = MissingSpec(dont_know=[98], refusal=[99])
    assert s.is_missing_code(99) and s.is_missing_code(99.0) and s.is_missing_code(np.int64(98))
    assert not s.is_missing_code(97) and not s.is_missing_code("99")
    assert MissingSpec(skipped=[1]).is_missing_code(True)
    assert MissingSpec(dont_know=[99, 99.0, "99"]).get_all_missing_codes() == {99, "99"}
    assert str(s).startswith("MissingSpec(dont_know=[98], refusal=[99], skipped=[]")
    with pytest.raises(TypeError):
        s.is_missing_code([99])


@pytest.mark.parametrize("nan", [NAN, np.float64("nan"), np.float32("nan")])
def test_nan_codes(nan):
    s = MissingSpec(system_missing=[nan], skipped=[-1])
    assert s.is_missing_code(float("nan")) and s.is_missing_code(np.float64("nan"))
    assert s.get_all_missing_codes() == {-1}
    assert MissingSpec(skipped=[-1]).is_missing_code(NAN) is False


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(refusal=[True]), "'refusal' must be a list of strings, integers, or floats (including NaN); bool is not allowed."),
        (dict(dont_know=[1, False]), "'dont_know' must be a list of strings, integers, or floats (including NaN); bool is not allowed."),
        (dict(skipped=[None]), "'skipped' must be a list of strings, integers, or floats (including NaN)."),
        (dict(skipped=[np.bool_(True)]), "'skipped' must be a list of strings, integers, or floats (including NaN)."),
        (dict(not_applicable=[1j]), "'not_applicable' must be a list of strings, integers, or floats (including NaN)."),
    ],
)  # fmt: skip
def test_refused_codes(kwargs, message):
    with pytest.raises(TypeError) as ei:
        MissingSpec(**kwargs)
    assert str(ei.value) == message
    with pytest.raises(TypeError):
        MissingSpec(dont_know=5)


def test_equality():
    assert MissingSpec(dont_know=[1, NAN]) == MissingSpec(dont_know=[1, NAN])
    assert MissingSpec(dont_know=[1, NAN]) != MissingSpec(dont_know=[NAN, 1])
    assert MissingSpec(dont_know=[1]) == MissingSpec(dont_know=[1.0])
    assert MissingSpec(dont_know=[1]) != MissingSpec(dont_know=[1, 1])
    assert MissingSpec(dont_know=[1]) != MissingSpec(refusal=[1])
    assert (MissingSpec() == "x") is False and (MissingSpec() != "x") is True
    with pytest.raises(TypeError):
        {MissingSpec()}


def test_shared_lists_and_read_only():
    codes = [98]
    s = MissingSpec(dont_know=codes)
    assert s.dont_know is codes
    codes.append(97)
    assert s.is_missing_code(97)
    with pytest.raises(AttributeError):
        s.dont_know = [1]
    with pytest.raises(AttributeError):
        s.other = 1
