import pytest


@pytest.fixture(autouse=True)
def clean_env(console_env):
    yield console_env


@pytest.fixture(autouse=True)
def restore_theme():
    from orvan.ui import theme

    saved = theme.THEME
    yield
    theme.THEME = saved
