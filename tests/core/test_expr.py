import math

import polars as pl
import pytest
from polars.testing import assert_frame_equal, assert_series_equal

from orvan.core import expr as ex
from orvan.core.expr import SAFE_FUNCS, Expr, _box, _compile_to_polars, col, lit, to_polars_expr, when


@pytest.fixture
def df():
    return pl.DataFrame(
        {
            "a": [1.0, 2.0, None, 4.0],
            "b": [2.0, 2.0, 3.0, -1.0],
            "s": ["apple", "a.c", "abc", None],
            "f": [True, False, True, None],
        }
    )


def ev(df, e):
    return df.select(to_polars_expr(e).alias("r"))["r"].to_list()


def same(df, ours, theirs):
    assert_series_equal(df.select(to_polars_expr(ours).alias("r"))["r"], df.select(theirs.alias("r"))["r"])


a, b = col("a"), col("b")
A, B = pl.col("a"), pl.col("b")


@pytest.mark.parametrize(
    ("ours", "theirs"),
    [
        (-a, A * -1),
        (~col("f"), ~pl.col("f")),
        (abs(b), B.abs()),
        (a + b, A + B),
        (a - 1, A - 1),
        (a * b, A * B),
        (a / b, A / B),
        (a**2, A**2),
        (1 + a, 1 + A),
        (2 - a, pl.lit(2) - A),
        (3 * a, pl.lit(3) * A),
        (1 / b, pl.lit(1) / B),
        (2**b, pl.lit(2) ** B),
        (a < b, A < B),
        (a <= 2, A <= 2),
        (a > b, A > B),
        (a >= 2, A >= 2),
        (a == b, A == B),
        (a != 2, A != 2),
        (a > 5, A > 5),
        ((a > 1) & (b > 1), (A > 1) & (B > 1)),
        ((a > 1) | (B < 0), (A > 1) | (B < 0)),
        (a + pl.col("b"), A + B),
        (a.alias("z"), A),
        (a.fill_null(0), A.fill_null(0)),
        (a.log(), A.log()),
        (a.exp(), A.exp()),
        ((a / 3).round(), (A / 3).round(0)),
        ((a / 3).round(2), (A / 3).round(2)),
        (a.cast(pl.Int32), A.cast(pl.Int32)),
        (a.clip(), A),
        (a.clip(2, 3), A.clip(2, 3)),
        (a.is_in([1.0, 4.0]), A.is_in([1.0, 4.0])),
        (a.isin(x for x in [2.0]), A.is_in([2.0])),
        (a.is_null(), A.is_null()),
        (a.is_not_null(), A.is_not_null()),
        (a.between(1, 2), A.is_between(1, 2)),
        (a.between(1, 2, closed="left"), A.is_between(1, 2, closed="left")),
        (col("s").contains("."), pl.col("s").str.contains(".")),
        (col("s").startswith("ap"), pl.col("s").str.starts_with("ap")),
        (col("s").endswith("c"), pl.col("s").str.ends_with("c")),
    ],
)
def test_operations_match_polars(df, ours, theirs):
    assert type(ours) is Expr
    same(df, ours, theirs)


def test_concrete_values(df):
    assert ev(df, 2 - a) == [1.0, 0.0, None, -2.0]
    assert ev(df, -a) == [-1.0, -2.0, None, -4.0]
    assert ev(df, a.between(1, 2)) == [True, True, None, False]  # both ends included
    assert ev(df, col("s").contains(".")) == [True, True, True, None]  # a regex
    levels = df.with_columns(pl.col("s").cast(pl.Enum(["abc", "apple", "a.c"])), t=pl.col("s").cast(pl.Categorical))
    for name in ("s", "t"):  # categorical and enumerated text is tested on its levels
        assert ev(levels, col(name).contains(r"\.")) == [False, True, False, None]
        assert ev(levels, col(name).startswith("ap")) == [True, False, False, None]
        assert ev(levels, col(name).endswith("c")) == [False, True, True, None]
    assert ev(df, col("s") == "abc") == [False, False, True, None]  # a literal, not a column
    assert ev(df, a == None) == [None, None, None, None]  # noqa: E711  no null test
    assert ev(df, col("s").is_in("abc")) == [False, False, False, None]  # its characters
    assert ev(df, col("s").is_in({"abc": 1})) == [False, False, True, None]  # mapping keys


@pytest.mark.parametrize("other", [True, 0, "a"])
def test_and_or_refuse_plain_values(other):
    name = type(other).__name__
    with pytest.raises(TypeError, match=f"Unsupported expression type: '{name}'"):
        a & other
    with pytest.raises(TypeError, match=f"Unsupported expression type: '{name}'"):
        a | other


@pytest.mark.parametrize("op", [lambda e: True & e, lambda e: e // 2, lambda e: e % 2, lambda e: +e, lambda e: e ^ e])
def test_missing_operators(op):
    with pytest.raises(TypeError):
        op(a)


def test_wrapper_behaviour():
    e = a == b
    assert isinstance(e, Expr) and bool(e) is True
    with pytest.raises(TypeError):  # hash of the wrapped Polars expression
        hash(a)
    with pytest.raises(AttributeError):
        a._e = pl.col("z")
    with pytest.raises(AttributeError):
        Expr("not an expression").alias("x")

    class Sub(Expr):
        pass

    assert type(Sub(pl.col("a")) + 1) is Expr
    assert type(-Sub(pl.col("a"))) is Expr


def test_arguments_are_handed_over_unchanged(monkeypatch):
    seen = {}

    class Spy:
        def fill_null(self, x):
            seen["fill_null"] = x
            return self

        def clip(self, *args):
            seen["clip"] = args
            return self

        def is_in(self, values):
            seen["is_in"] = values
            return self

    wrapped = lit(1)
    Expr(Spy()).fill_null(wrapped)
    Expr(Spy()).clip()
    Expr(Spy()).is_in(range(2))
    assert seen == {"fill_null": wrapped, "clip": (None, None), "is_in": [0, 1]}


def test_when_chains(df):
    e = when(a > 1).then("big").otherwise("small")
    assert type(e) is Expr
    assert ev(df, e) == ["small", "big", "small", "big"]
    nested = when(a > 3).then(1).otherwise(when(a > 1).then(2).otherwise(3))
    assert ev(df, nested) == [3, 2, 3, 1]
    started = when(b > 0)
    assert ev(df, started.then(1).otherwise(0)) == [1, 1, 1, 0]
    assert ev(df, started.then(7).otherwise(8)) == [7, 7, 7, 8]  # a stage can be reused
    assert type(started).__qualname__ == "when.<locals>._When"
    assert type(started) is not type(when(b > 0))


def test_unfinished_chains_and_bad_conditions():
    with pytest.raises(TypeError, match=r"^Incomplete conditional expression: call \.otherwise"):
        to_polars_expr(when(a > 1).then(1))
    with pytest.raises(TypeError, match="Unsupported expression type: '_When'"):
        to_polars_expr(when(a > 1))
    with pytest.raises(TypeError, match="Unsupported expression type: 'int'"):
        when(1)
    with pytest.raises(AttributeError):
        when(a > 1).then(1).when(b > 1)


def test_when_takes_polars_conditions(df):
    # a raw Polars condition works as it does everywhere else
    e = when(pl.col("a") > 1).then("big").otherwise("small")
    assert type(e) is Expr
    assert ev(df, e) == ev(df, when(a > 1).then("big").otherwise("small"))


def test_to_polars_expr_probes():
    raw = pl.col("x")
    assert to_polars_expr(raw) is raw
    assert to_polars_expr(Expr(raw)) is raw

    class ToPolars:
        def to_polars(self):
            return raw

    class Attr:
        expr = raw

    class Fallback:
        _e = raw

        def to_polars(self):
            return "no expression"

    for obj in (ToPolars(), Attr(), Fallback()):
        assert to_polars_expr(obj) is raw
    for value, name in (("a", "str"), (1, "int"), (True, "bool")):
        with pytest.raises(TypeError, match=f"^Unsupported expression type: '{name}'$"):
            to_polars_expr(value)


def test_compile_and_box(df):
    raw = pl.col("a")
    assert _compile_to_polars(Expr(raw)) is raw and _compile_to_polars(raw) is raw
    with pytest.raises(TypeError, match="^Unsupported expression type: <class 'int'>$"):
        _compile_to_polars(5)
    with pytest.raises(TypeError, match="<class 'str'>"):
        _compile_to_polars("a")
    assert _box(Expr(raw)) is raw and _box(raw) is raw
    assert df.select(_box("a").alias("r"))["r"].to_list() == ["a"]
    assert df.select(_box(None).alias("r"))["r"].to_list() == [None]


def test_builders_and_safe_funcs(df):
    assert ev(df, lit(10) + a) == [11.0, 12.0, None, 14.0]
    assert_frame_equal(df.select(to_polars_expr(col("b"))), df.select("b"))
    assert list(SAFE_FUNCS) == ["abs", "min", "max", "log", "exp", "col", "lit", "when"]
    assert SAFE_FUNCS["log"](1) == 0.0 and SAFE_FUNCS["exp"](0) == 1.0
    assert math.isclose(SAFE_FUNCS["log"](math.e), 1.0)
    assert isinstance(SAFE_FUNCS["log"](a), Expr) and isinstance(SAFE_FUNCS["exp"](a), Expr)
    with pytest.raises(TypeError):
        SAFE_FUNCS["log"](pl.col("a"))
    assert ex.log.name == "orvan.core.expr"
