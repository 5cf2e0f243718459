import copy
import pickle
import re

import pytest

from orvan.core import design as design_mod
from orvan.core.design import _MISSING, Design, RepWeights, _is_MissingType, _pick, _pick_if_none
from orvan.core.enumerations import EstMethod
from orvan.core.types import _MISSING as CORE_MISSING

ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture
def brr():
    return RepWeights(EstMethod.BRR, "rw", 4)


# --------------------------------------------------------------------------
# RepWeights
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            dict(method=EstMethod.TAYLOR, prefix="", n_reps=1),
            "Method 'Taylor' is not a valid replication method "
            "(expected one of: ['BRR', 'Bootstrap', 'Jackknife', 'SDR']).",
        ),
        (
            dict(method=None, prefix="rw", n_reps=4),
            "Method 'None' is not a valid replication method "
            "(expected one of: ['BRR', 'Bootstrap', 'Jackknife', 'SDR']).",
        ),
        (dict(method=EstMethod.BRR, prefix="", n_reps=4), "RepWeights 'prefix' cannot be empty or whitespace."),
        (dict(method=EstMethod.BRR, prefix="   ", n_reps=4), "RepWeights 'prefix' cannot be empty or whitespace."),
        (dict(method=EstMethod.BRR, prefix="\t\n", n_reps=4), "RepWeights 'prefix' cannot be empty or whitespace."),
        (dict(method=EstMethod.BRR, prefix=None, n_reps=4), "RepWeights 'prefix' cannot be empty or whitespace."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=1), "n_reps must be >= 2. Got 1."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=4, fay_coef=-0.1), "fay_coef cannot be negative. Got -0.1."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=4, fay_coef=1.0), "fay_coef must be < 1. Got 1.0."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=4, fay_coef=1.5), "fay_coef must be < 1. Got 1.5."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=4, fay_coef=float("nan")), "fay_coef must be < 1. Got nan."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=4, df=0), "df must be > 0. Got 0."),
        (dict(method=EstMethod.BRR, prefix="rw", n_reps=4, df=-3), "df must be > 0. Got -3."),
    ],
)
def test_repweights_refuses_bad_values(kwargs, message):
    with pytest.raises(ValueError) as ei:
        RepWeights(**kwargs)
    assert str(ei.value) == message


def test_repweights_accepts_valid_values_and_names_columns():
    for m in (EstMethod.BRR, EstMethod.BOOTSTRAP, EstMethod.JACKKNIFE, EstMethod.SDR):
        assert RepWeights(m, "rw", 2).columns == ["rw1", "rw2"]
    assert RepWeights(EstMethod.BRR, "rw", 12).columns[8:] == ["rw9", "rw10", "rw11", "rw12"]
    assert RepWeights(EstMethod.BRR, " rw", 2).columns == [" rw1", " rw2"]
    assert RepWeights(EstMethod.BRR, "rw", 4, fay_coef=0.5, df=1).df == 1
    assert RepWeights("Bootstrap", "bs", 3).method == EstMethod.BOOTSTRAP


def test_repweights_repr():
    assert repr(RepWeights(EstMethod.BRR, "brr_", 4)) == "RepWeights(method=BRR, prefix='brr_', n_reps=4, fay=0.0)"
    assert repr(RepWeights(EstMethod.JACKKNIFE, "jk", 20, df=19)) == (
        "RepWeights(method=Jackknife, prefix='jk', n_reps=20, df=19)"
    )
    assert repr(RepWeights(EstMethod.BOOTSTRAP, "bs", 50, fay_coef=0.3)) == (
        "RepWeights(method=Bootstrap, prefix='bs', n_reps=50, fay=0.3)"
    )
    assert repr(RepWeights(EstMethod.BRR, "b", 4, fay_coef=0.5, df=3)).endswith("df=3, fay=0.5)")


def test_repweights_frozen_equality_hash(brr):
    other = RepWeights(EstMethod.BRR, "rw", 4)
    assert brr == other and hash(brr) == hash(other)
    assert brr != RepWeights(EstMethod.BRR, "rw", 4, df=3)
    with pytest.raises(AttributeError):
        brr.n_reps = 5


# --------------------------------------------------------------------------
# Construction and validation
# --------------------------------------------------------------------------


def test_default_design():
    d = Design()
    for name in design_mod._FIELDS:
        assert getattr(d, name) is (False if name == "wr" else None)
    assert d.rep_wgts is None
    assert d.method == EstMethod.TAYLOR
    assert not hasattr(d, "__dict__")


def test_multi_column_normalisation():
    d = Design(stratum=["region"], psu=("a", "a"), ssu="s")
    assert d.stratum == ("region",)
    assert d.psu == ("a", "a")
    assert d.ssu == "s"
    assert d != Design(stratum="region", psu=("a", "a"), ssu="s")
    assert Design(psu=["a", "b"]) != Design(psu=["b", "a"])
    assert Design(stratum=" ", wgt=" ").wgt == " "


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(psu=b"ab"), TypeError, "'psu' must be str | Sequence[str] | None"),
        (dict(psu=bytearray(b"ab")), TypeError, "'psu' must be str | Sequence[str] | None"),
        (dict(psu={"a"}), TypeError, "'psu' must be str | Sequence[str] | None"),
        (dict(psu=(x for x in "ab")), TypeError, "'psu' must be str | Sequence[str] | None"),
        (dict(ssu=[]), ValueError, "'ssu' sequence must not be empty"),
        (dict(stratum=range(3)), TypeError, "'stratum' items must be str; got int at index 0"),
        (dict(psu=["a", 1]), TypeError, "'psu' items must be str; got int at index 1"),
        (dict(psu=["a", ""]), ValueError, "'psu' items must not contain empty strings"),
        (dict(stratum=""), ValueError, "'stratum' must not be an empty string when provided"),
        (dict(wgt=""), ValueError, "'wgt' must not be an empty string when provided"),
        (dict(wgt=5), TypeError, "'wgt' must be str | None, got int"),
        (dict(pop_size=1000), TypeError, "'pop_size' must be str | None, got int"),
        (dict(pop_size={"a": 1}), TypeError, "'pop_size' must be str | None, got dict"),
        (dict(wr=1), TypeError, "'wr' must be bool, got int"),
        (dict(wr=None), TypeError, "'wr' must be bool, got NoneType"),
        (dict(rep_wgts="rw"), TypeError, "'rep_wgts' must be RepWeights | None"),
        # check order: multi-column fields first, then one-column fields, wr, rep_wgts
        (dict(stratum=[], wgt=5), ValueError, "'stratum' sequence must not be empty"),
        (dict(row_index=1, wgt=""), TypeError, "'row_index' must be str | None, got int"),
        (dict(wr=0, rep_wgts="x"), TypeError, "'wr' must be bool, got int"),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as ei:
        Design(**kwargs)
    assert str(ei.value) == message


def test_design_is_frozen():
    d = Design(wgt="w")
    for name in ("wgt", "_frozen", "not_a_field"):
        with pytest.raises(
            AttributeError, match=r"^Design is frozen; use \.update\(\.\.\.\) to create a modified copy\.$"
        ):
            setattr(d, name, "x")
    with pytest.raises(AttributeError, match=r"^Design is frozen; attributes cannot be deleted\.$"):
        del d.wgt
    assert d.wgt == "w"


def test_equality_and_hash(brr):
    d = Design(stratum="s", psu=["p"], wgt="w")
    assert d != None  # noqa: E711
    assert d != "Design()"
    assert d != {"wgt": "w"}
    assert d == Design(stratum="s", psu=("p",), wgt="w")
    assert hash(d) == hash(Design(stratum="s", psu=("p",), wgt="w"))
    assert Design(wgt="w") != Design(wgt="w", rep_wgts=brr)
    assert len({d, Design(stratum="s", psu=("p",), wgt="w"), Design()}) == 2
    assert {d: 1}[Design(stratum="s", psu=("p",), wgt="w")] == 1


@pytest.mark.parametrize(
    "roundtrip",
    [copy.copy, copy.deepcopy, lambda d: pickle.loads(pickle.dumps(d)), lambda d: pickle.loads(pickle.dumps(d, 0))],
)
def test_copies_are_equal_and_frozen(roundtrip, brr):
    d = Design(row_index="id", stratum=("a", "b"), psu="p", wgt="w", wr=True, rep_wgts=brr)
    c = roundtrip(d)
    assert c == d and hash(c) == hash(d) and c is not d
    assert c.stratum == ("a", "b") and c.rep_wgts == brr and c.method == EstMethod.BRR
    with pytest.raises(AttributeError, match="Design is frozen"):
        c.wgt = "x"


def test_missing_marker():
    assert _is_MissingType(_MISSING)
    assert not _is_MissingType(None)
    assert not _is_MissingType(CORE_MISSING)
    assert _pick("a", _MISSING) == "a" and _pick("a", None) is None
    assert _pick_if_none("a", "b") == "a"
    assert _pick_if_none(None, _MISSING) is None and _pick_if_none(None, "b") == "b"


# --------------------------------------------------------------------------
# Copy with changes
# --------------------------------------------------------------------------


def test_update_and_fill_missing_merge_rules(brr):
    d = Design(stratum="s", wgt="w", wr=False, rep_wgts=brr)
    # (method, kwargs, expected field values)
    cases = [
        ("update", dict(stratum=None), dict(stratum=None)),
        ("fill_missing", dict(stratum=None), dict(stratum="s")),
        ("fill_missing", dict(wgt="w2", prob="p"), dict(wgt="w", prob="p")),
        ("fill_missing", dict(wr=True), dict(wr=True)),
        ("update", dict(psu=["a"]), dict(psu=("a",))),
        ("update", dict(rep_wgts=None), dict(rep_wgts=None)),
        ("fill_missing", dict(rep_wgts=RepWeights(EstMethod.JACKKNIFE, "jk", 5)), dict(rep_wgts=brr)),
        ("fill_missing", dict(stratum=["x", "y"], psu=["p1", "p2"]), dict(stratum="s", psu=("p1", "p2"))),
        ("update", dict(wgt="w2", wr=True), dict(wgt="w2", wr=True, stratum="s", rep_wgts=brr)),
    ]
    for method, kwargs, expected in cases:
        new = getattr(d, method)(**kwargs)
        assert new is not d
        for name, value in expected.items():
            assert getattr(new, name) == value, (method, kwargs, name)
    # the design called on never changes
    assert d == Design(stratum="s", wgt="w", wr=False, rep_wgts=brr)
    # core vocabulary's not-given marker is a value here, and is refused by the constructor
    with pytest.raises(TypeError, match="'wgt' must be str | None"):
        d.update(wgt=CORE_MISSING)


def test_update_without_arguments_copies():
    d = Design(wgt="w")
    assert d.update() == d and d.update() is not d
    assert d.fill_missing() == d and d.fill_missing() is not d


@pytest.mark.parametrize("method", ["update", "fill_missing"])
@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(psu=[]), ValueError, "'psu' sequence must not be empty"),
        (dict(ssu=b"ab"), TypeError, "'ssu' must be a sequence of str"),
        (dict(stratum={"a"}), TypeError, "'stratum' must be a sequence of str"),
        (dict(stratum=["a", 1]), TypeError, "'stratum' items must be str"),
        (dict(stratum=["a", ""]), ValueError, "'stratum' items must not be empty"),
        (dict(stratum=""), ValueError, "'stratum' must not be an empty string when provided"),
        (dict(stratum=[], psu=[]), ValueError, "'stratum' sequence must not be empty"),
        (dict(wr=None), TypeError, "'wr' must be bool, got NoneType"),
        # the constructor's order: one-column fields, then wr, then rep_wgts
        (dict(wgt=5, rep_wgts="x"), TypeError, "'wgt' must be str | None, got int"),
        (dict(pop_size="", rep_wgts="x"), ValueError, "'pop_size' must not be an empty string when provided"),
        (dict(wr=1, rep_wgts="x"), TypeError, "'wr' must be bool, got int"),
        (dict(row_index=3), TypeError, "'row_index' must be str | None, got int"),
    ],
)
def test_update_errors(method, kwargs, exc, message):
    d = Design(stratum="already", psu="p")
    with pytest.raises(exc) as ei:
        getattr(d, method)(**kwargs)
    assert str(ei.value) == message


@pytest.mark.parametrize("method", ["update", "fill_missing"])
@pytest.mark.parametrize("bad", [["rw1", "rw2"], ("rw1",), "rw", {"prefix": "rw"}, 5])
def test_rep_wgts_that_is_not_repweights_is_refused(method, bad, brr):
    # A list of names used to be dropped silently, keeping the old replicate weights.
    d = Design(wgt="w", rep_wgts=brr)
    with pytest.raises(TypeError, match=r"^'rep_wgts' must be RepWeights \| None$"):
        getattr(d, method)(rep_wgts=bad)


def test_update_rep_weights(brr):
    d = Design(wgt="w")
    assert d.update_rep_weights() is d
    assert d.update_rep_weights(method=None, n_reps=-1).rep_wgts is None
    for kwargs, missing in [
        (dict(n_reps=4), "method"),
        (dict(method=EstMethod.BRR, n_reps=4), "prefix"),
        (dict(method=EstMethod.BRR, prefix="rw"), "n_reps"),
    ]:
        with pytest.raises(ValueError) as ei:
            d.update_rep_weights(**kwargs)
        assert str(ei.value) == f"When initializing RepWeights for the first time, '{missing}' is mandatory."
    first = d.update_rep_weights(method=EstMethod.BRR, prefix="rw", n_reps=4)
    assert first.rep_wgts == RepWeights(EstMethod.BRR, "rw", 4, fay_coef=0.0, df=None)

    with_rw = Design(wgt="w", rep_wgts=RepWeights(EstMethod.BRR, "rw", 4, fay_coef=0.3, df=3))
    more = with_rw.update_rep_weights(n_reps=8)
    assert more.rep_wgts == RepWeights(EstMethod.BRR, "rw", 8, fay_coef=0.3, df=3)
    assert with_rw.update_rep_weights(df=None).rep_wgts.df is None
    with pytest.raises(ValueError, match="fay_coef must be < 1"):
        with_rw.update_rep_weights(fay_coef=1.0)


def test_specified_fields(brr):
    d = Design(row_index="id", stratum=("r", "c"), psu="c", wgt="w", wr=True)
    assert d.specified_fields() == ["id", "r", "c", "w"]
    d2 = d.update(rep_wgts=brr, pop_size="N")
    assert d2.specified_fields() == ["id", "r", "c", "w", "N", "rw1", "rw2", "rw3", "rw4"]
    assert d2.specified_fields(ignore_cols=["stratum"]) == ["id", "w", "c", "N", "rw1", "rw2", "rw3", "rw4"]
    assert d2.specified_fields(ignore_cols=["w", "rw2"]) == ["id", "r", "c", "N", "rw1", "rw3", "rw4"]
    assert d2.specified_fields(ignore_cols=["wr", "pop_size"]) == ["id", "r", "c", "w", "rw1", "rw2", "rw3", "rw4"]
    assert Design(wgt="wr").specified_fields() == []
    with pytest.raises(TypeError):
        Design(wgt="w").specified_fields(["wgt"])  # keyword-only
    assert Design().specified_fields() == []


# --------------------------------------------------------------------------
# Printing
# --------------------------------------------------------------------------


def test_repr():
    rw = RepWeights(EstMethod.BRR, "rw", 4)
    d = Design(stratum="region", psu=["county", "tract"], wgt="w", wr=True, rep_wgts=rw)
    assert repr(d) == (
        "Design(stratum='region', psu=('county', 'tract'), wgt='w', wr=True, "
        "rep_wgts=BRR(n_reps=4, prefix='rw', df=None))"
    )
    assert repr(Design()) == "Design(rep_wgts=None)"
    assert repr(Design(row_index="id", psu=["a"])) == "Design(row_index='id', psu=('a',), rep_wgts=None)"
    jk = Design(rep_wgts=RepWeights(EstMethod.JACKKNIFE, "jk", 5, df=4))
    assert "rep_wgts=JACKKNIFE(n_reps=5, prefix='jk', df=4)" in repr(jk)


def test_format_helpers():
    f = Design._fmt_tuple_names
    assert (f(None), f([]), f(["a"]), f(("a", "b")), f("a")) == ("None", "()", "(a,)", "(a, b)", "a")
    p = Design._pad_and_surround
    assert p(None, surround=True) == ""
    assert p("a\n\nb\n\n", indent=2) == "  a\n  \n  b"
    assert p("a\nb\n", indent=0) == "a\nb"
    assert p("a", indent=2, surround=True) == "\n  a\n"


def _plain_lines(values):
    labels = [
        "Row index        ", "Stratum          ", "PSU              ", "SSU              ",
        "Weight           ", "With replacement ", "Prob             ", "Hit              ",
        "MOS              ", "Population size  ", "Replicate weights",
    ]  # fmt: skip
    return ["  Design"] + [f"    {lab}: {v}" for lab, v in zip(labels, values)]


def test_str_falls_back_to_plain_text(monkeypatch):
    monkeypatch.setattr(design_mod, "_ui_module", lambda: None)
    import orvan.ui.printing as printing

    def boom(*a, **k):
        raise RuntimeError("no width")

    monkeypatch.setattr(printing, "resolve_width", boom)
    text = str(Design())
    assert text.split("\n") == _plain_lines(["None"] * 5 + ["False"] + ["None"] * 5)


def _render(d, monkeypatch, **env):
    for k in ("ORVAN_PRINT_WIDTH", "COLUMNS"):
        monkeypatch.delenv(k, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    return ANSI.sub("", str(d))


def test_str_renders_table_with_data_text_verbatim(monkeypatch):
    d = Design(stratum="x[/y]", wgt="weight[kg]", psu=["[bold]p"])
    text = _render(d, monkeypatch)
    assert "Design" in text
    assert "weight[kg]" in text
    assert "x[/y]" in text
    assert "([bold]p,)" in text
    assert all(line.startswith("  ") for line in text.splitlines())


def test_str_width_follows_print_width(monkeypatch):
    d = Design(stratum="s" * 150)
    monkeypatch.setattr(Design, "PRINT_WIDTH", 60)
    assert max(len(line) for line in _render(d, monkeypatch).splitlines()) == 60 + 2
    monkeypatch.setattr(Design, "PRINT_WIDTH", 20)
    assert max(len(line) for line in _render(d, monkeypatch).splitlines()) == 120 + 2
    monkeypatch.setattr(Design, "PRINT_WIDTH", None)
    assert max(len(line) for line in _render(d, monkeypatch, ORVAN_PRINT_WIDTH="80").splitlines()) == 80 + 2


def test_rich_console_without_toolkit_uses_cyan_panel(monkeypatch):
    from rich.console import Console
    from rich.panel import Panel

    monkeypatch.setattr(design_mod, "_ui_module", lambda: None)
    d = Design(wgt="w")
    (renderable,) = list(d.__rich_console__(None, None))
    assert isinstance(renderable, Panel)
    assert renderable.title == "Design" and renderable.border_style == "cyan"
    console = Console(width=60, record=True, color_system=None)
    console.print(d)
    assert "Weight" in console.export_text()


# --------------------------------------------------------------------------
# Per-replicate coefficients
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "coefs, message",
    [
        ([0.5, 0.5], "rep_coefs must hold n_reps (3) values. Got 2."),
        ([0.5, 0.0, 0.5], "rep_coefs[1] must be finite and > 0. Got 0.0."),
        ([0.5, -1, 0.5], "rep_coefs[1] must be finite and > 0. Got -1."),
        ([0.5, float("inf"), 0.5], "rep_coefs[1] must be finite and > 0. Got inf."),
        ([0.5, "a", 0.5], "rep_coefs[1] must be a number. Got 'a'."),
        ([0.5, True, 0.5], "rep_coefs[1] must be a number. Got True."),
        ("abc", "rep_coefs must be a sequence of numbers, one per replicate."),
        (0.5, "rep_coefs must be a sequence of numbers, one per replicate."),
    ],
)
def test_rep_coefs_are_checked(coefs, message):
    with pytest.raises(ValueError) as ei:
        RepWeights(EstMethod.JACKKNIFE, "jk", 3, rep_coefs=coefs)
    assert str(ei.value) == message


def test_rep_coefs_are_kept_as_floats_and_survive_copies():
    rw = RepWeights(EstMethod.JACKKNIFE, "jk", 3, df=2, rep_coefs=[1, 0.5, 0.5])
    assert rw.rep_coefs == (1.0, 0.5, 0.5) and isinstance(rw.rep_coefs, tuple)
    assert rw != RepWeights(EstMethod.JACKKNIFE, "jk", 3, df=2)
    assert repr(rw) == "RepWeights(method=Jackknife, prefix='jk', n_reps=3, df=2, rep_coefs=[0.5 to 1])"
    assert repr(RepWeights(EstMethod.JACKKNIFE, "jk", 2, rep_coefs=(0.5, 0.5))).endswith("rep_coefs=[0.5])")
    d = Design(wgt="w", rep_wgts=rw)
    for copied in (copy.deepcopy(d), pickle.loads(pickle.dumps(d)), d.update(wgt="v")):
        assert copied.rep_wgts == rw and hash(copied.rep_wgts) == hash(rw)


def test_update_rep_weights_keeps_coefs_only_for_the_same_replicates():
    rw = RepWeights(EstMethod.JACKKNIFE, "jk", 3, df=2, rep_coefs=[1, 0.5, 0.5])
    d = Design(wgt="w", rep_wgts=rw)
    # A new prefix (adjusted copies of the same replicates) keeps them.
    assert d.update_rep_weights(prefix="adj_jk").rep_wgts.rep_coefs == (1.0, 0.5, 0.5)
    # Another method or count describes other replicates: they are dropped.
    assert d.update_rep_weights(n_reps=4).rep_wgts.rep_coefs is None
    assert d.update_rep_weights(method=EstMethod.BOOTSTRAP).rep_wgts.rep_coefs is None
    assert d.update_rep_weights(rep_coefs=None).rep_wgts.rep_coefs is None
    assert d.update_rep_weights(rep_coefs=[1, 1, 1]).rep_wgts.rep_coefs == (1.0, 1.0, 1.0)
    with pytest.raises(ValueError, match="rep_coefs must hold n_reps"):
        d.update_rep_weights(n_reps=4, rep_coefs=[1, 1, 1])
