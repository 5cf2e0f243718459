import dataclasses

import pytest

from orvan.core.terms import RE, Cat, Cross, Feature, Term


@pytest.mark.parametrize(
    ("term", "text"),
    [
        (Cat("region"), "Cat('region')"),
        (Cat("region", ref="North"), "Cat('region', ref='North')"),
        (Cat("age", 3), "Cat('age', ref=3)"),
        (Cat("x", 0), "Cat('x', ref=0)"),
        (Cat("x", False), "Cat('x', ref=False)"),
        (Cat("x", ""), "Cat('x', ref='')"),
        (Cat("it's"), "Cat('it's')"),
        (Cross("a", Cat("b")), "Cross('a', Cat('b'))"),
        (Cross(Cross("a", "b"), "c"), "Cross(Cross('a', 'b'), 'c')"),
        (RE("district"), "RE('district')"),
    ],
)
def test_repr(term, text):
    assert repr(term) == text
    assert isinstance(term, Term)


def test_equality_and_hash():
    assert Cat("x") == Cat("x", None) and hash(Cat("x")) == hash(Cat("x", None))
    assert Cat("x") != RE("x")
    assert Cross("a", "b") != Cross("b", "a")
    assert len({Cat("x"), Cat("x", None), RE("x")}) == 2


def test_frozen_unordered_and_required_fields():
    with pytest.raises(dataclasses.FrozenInstanceError):
        Cat("x").name = "y"
    with pytest.raises(TypeError):
        _ = Cat("a") < Cat("b")
    with pytest.raises(TypeError):
        Cat()


def test_feature_and_base():
    assert Term.__doc__ == "Base class for all model terms."
    assert Feature.__args__[0] is str
