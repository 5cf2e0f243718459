"""Pytest plugin: which tests reach the compiled core, and running only those.

``--core-reach-record=FILE`` writes the node ids of the tests that reached
``orvan._native`` to FILE, one a line; ``--core-reach-select=FILE`` runs only
the tests that FILE names (scripts/test-sanitize.sh runs them against the
sanitized build).

A test reaches the core when a function or method of the compiled module is
called

- during the test's setup, call or teardown (from any thread),
- or during the setup of any fixture the test uses, whichever test set the
  fixture up (a module- or session-wide fixture is set up once, for the
  first test that asks for it),
- or while its module was imported.

The calls are counted by wrapping each function of the module, and each
method and constructor of its classes, as the module is first imported: every
object of the core comes from such a call, so reading its properties follows
one. Where that cannot be done (the module was imported before the plugin, or
a class refuses the wrap) the record names every test, so that nothing is
left out. Interpreters a test starts are not followed: they load the installed
build, not a sanitized one.
"""

from __future__ import annotations

import functools
import importlib.abc
import sys
from pathlib import Path

import pytest

CORE = "orvan._native"


def _bound(obj: object) -> bool:
    """A function, method or class made by nanobind."""
    return type(obj).__module__ == "nanobind"


class _Watch:
    """Counts the calls into the compiled core once it is wrapped."""

    def __init__(self) -> None:
        self.calls = 0
        self.works = False

    def _counted(self, fn):
        watch = self

        @functools.wraps(fn)
        def call(*args, **kwargs):
            watch.calls += 1
            return fn(*args, **kwargs)

        call.__nb_signature__ = fn.__nb_signature__
        return call

    def wrap(self, module) -> None:
        try:
            for name, value in list(vars(module).items()):
                if not _bound(value):
                    continue
                if not isinstance(value, type):
                    setattr(module, name, self._counted(value))
                    continue
                for attr, member in list(vars(value).items()):
                    if _bound(member):  # methods and a constructor, if the class has one
                        setattr(value, attr, self._counted(member))
        except (AttributeError, TypeError):
            return
        self.works = True


class _WrapOnImport(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds the core by the other finders and wraps it once it is loaded."""

    def __init__(self, watch: _Watch) -> None:
        self.watch = watch
        self.inner: importlib.abc.Loader | None = None

    def find_spec(self, fullname, path, target=None):
        if fullname != CORE:
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is self or find is None:
                continue
            spec = find(fullname, path, target)
            if spec is not None:
                self.inner, spec.loader = spec.loader, self
                return spec
        return None

    def create_module(self, spec):
        return self.inner.create_module(spec)

    def exec_module(self, module) -> None:
        self.inner.exec_module(module)
        self.watch.wrap(module)
        sys.meta_path.remove(self)


class _Recorder:
    def __init__(self, out: Path) -> None:
        self.out = out
        self.watch = _Watch()
        if CORE not in sys.modules:
            sys.meta_path.insert(0, _WrapOnImport(self.watch))
        self.reached: set[str] = set()
        self.fixtures: set[tuple[str, str]] = set()
        self.modules: set[str] = set()

    def _reached_during(self, before: int) -> bool:
        return self.watch.calls != before

    @pytest.hookimpl(wrapper=True)
    def pytest_make_collect_report(self, collector):
        before = self.watch.calls
        report = yield
        if isinstance(collector, pytest.Module) and self._reached_during(before):
            self.modules.add(collector.nodeid)
        return report

    @pytest.hookimpl(wrapper=True)
    def pytest_fixture_setup(self, fixturedef, request):  # noqa: ARG002 - hook signature
        before = self.watch.calls
        try:
            return (yield)
        finally:
            if self._reached_during(before):
                self.fixtures.add((fixturedef.argname, fixturedef.baseid))

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):  # noqa: ARG002 - hook signature
        before = self.watch.calls
        try:
            return (yield)
        finally:
            if self._reached_during(before):
                self.reached.add(item.nodeid)

    def _selected(self, item: pytest.Item) -> bool:
        if not self.watch.works or item.nodeid in self.reached:
            return True
        module = item.getparent(pytest.Module)
        if module is not None and module.nodeid in self.modules:
            return True
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            return False
        return any(
            (fixturedef.argname, fixturedef.baseid) in self.fixtures
            for fixturedefs in info.name2fixturedefs.values()
            for fixturedef in fixturedefs
        )

    def pytest_sessionfinish(self, session: pytest.Session) -> None:
        names = [item.nodeid for item in session.items if self._selected(item)]
        self.out.parent.mkdir(parents=True, exist_ok=True)
        self.out.write_text("".join(f"{name}\n" for name in names), encoding="utf-8")


class _Selector:
    def __init__(self, listing: Path) -> None:
        self.names = set(listing.read_text(encoding="utf-8").splitlines())

    @pytest.hookimpl(wrapper=True)
    def pytest_collection_modifyitems(self, config: pytest.Config, items: list[pytest.Item]):
        # A listed test of a collected file that is not collected under the same
        # id (a renamed test, an id that changes from run to run) would be left
        # out unseen: refuse the run instead.
        collected = {item.nodeid for item in items}
        files = {name.split("::", 1)[0] for name in collected}
        lost = sorted(name for name in self.names if name.split("::", 1)[0] in files and name not in collected)
        if lost:
            shown = "\n  ".join(lost[:10])
            raise pytest.UsageError(f"{len(lost)} tests listed to run were not collected under their ids:\n  {shown}")
        result = yield
        dropped = [item for item in items if item.nodeid not in self.names]
        if dropped:
            config.hook.pytest_deselected(items=dropped)
            items[:] = [item for item in items if item.nodeid in self.names]
        return result


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("core-reach", "tests that reach the compiled core")
    group.addoption("--core-reach-record", metavar="FILE", help="write the node ids of the tests that reach the core")
    group.addoption("--core-reach-select", metavar="FILE", help="run only the tests whose node ids FILE lists")


@pytest.hookimpl(tryfirst=True)
def pytest_load_initial_conftests(early_config: pytest.Config, parser: pytest.Parser, args: list[str]) -> None:  # noqa: ARG001
    # Before the conftest files are imported: they may import the core.
    options = early_config.known_args_namespace
    if options.core_reach_record:
        early_config.pluginmanager.register(_Recorder(Path(options.core_reach_record)), "core-reach-recorder")
    if options.core_reach_select:
        early_config.pluginmanager.register(_Selector(Path(options.core_reach_select)), "core-reach-selector")
