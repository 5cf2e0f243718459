import msgspec
import pytest

from orvan.ui import theme
from orvan.ui.theme import PALETTE, Components, Theme, set_theme


def test_theme_defaults_shared_and_equal():
    a, b = Theme(), Theme()
    assert a == b
    assert a.components is b.components
    assert Theme() == theme.THEME
    c = Components(error_border="magenta")
    assert c.error_border == "magenta"
    assert c.panel_border == "cyan" and c.error_title_style == "bold red"
    assert [f for f in Components.__struct_fields__][:3] == ["panel_border", "header_style", "title_style"]


@pytest.mark.parametrize("rec", [Components(), Theme()])
def test_records_are_frozen(rec):
    field = rec.__struct_fields__[0]
    with pytest.raises(AttributeError):
        setattr(rec, field, "x")


def test_palette_colours_are_hex():
    assert PALETTE["brand"]["500"] == "#14B8A6"
    assert PALETTE["support"]["error"] == "#EF4444"
    for group in PALETTE.values():
        for colour in group.values():
            assert colour.startswith("#") and len(colour) == 7 and colour[1:] == colour[1:].upper()


def test_set_theme_rebinds_without_type_check():
    marker = object()
    set_theme(marker)
    assert theme.THEME is marker
    new = Theme(Components(panel_border="green"))
    set_theme(new)
    assert theme.THEME is new
    assert msgspec.structs.asdict(theme.THEME.components)["panel_border"] == "green"
