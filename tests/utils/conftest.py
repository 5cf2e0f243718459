import pytest


@pytest.fixture(autouse=True)
def clean_env(console_env):
    yield console_env
