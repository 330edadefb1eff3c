"""Window modules are all installed: an import error inside one of them
reaches the caller instead of leaving a part of the window out."""

import importlib
import importlib.abc
import sys

import pytest

from qorvane.gui import _console, _outlinepane


class _Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds ``name`` and fails while running it, as a module whose own
    import of something missing fails."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path, target=None):
        if fullname != self.name:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise ImportError("No module named 'missing_helper'", name="missing_helper")


@pytest.fixture
def broken(monkeypatch):
    def make(name, *unload):
        for mod in (name,) + unload:
            monkeypatch.delitem(sys.modules, mod, raising=False)
            parent, _, leaf = mod.rpartition(".")
            monkeypatch.delattr(sys.modules[parent], leaf, raising=False)
        finder = _Broken(name)
        monkeypatch.setattr(sys, "meta_path", [finder] + sys.meta_path)
    return make


def test_broken_examples_module_stops_the_step_panels(broken):
    broken("qorvane.gui.templates", "qorvane.gui.panels", "qorvane.gui.features")
    with pytest.raises(ImportError, match="missing_helper"):
        importlib.import_module("qorvane.gui.panels")


@pytest.mark.parametrize("module", ["qorvane.gui.templates", "qorvane.gui.tutorials"])
def test_broken_example_tables_stop_the_examples_dialog(broken, module):
    broken(module, "qorvane.gui._examples")
    with pytest.raises(ImportError, match="missing_helper"):
        importlib.import_module("qorvane.gui._examples")


@pytest.mark.parametrize("module, call", [
    ("qorvane.gui.qortunnel",
     lambda: importlib.import_module("qorvane.gui.panels")._tunnel_text({})),
    ("qorvane.gui.shell", lambda: _console._shell(None, dict)),
    ("qorvane.gui.outline", lambda: _outlinepane._build_outline(None, None, "")),
    ("qorvane.study", lambda: _console._study_module()),
])
def test_import_error_in_an_installed_module_is_not_swallowed(broken, module, call):
    importlib.import_module("qorvane.gui.panels")
    broken(module)
    with pytest.raises(ImportError, match="missing_helper"):
        call()


def _imports(path):
    """The modules one source file imports, as absolute names."""
    import ast
    tree = ast.parse(open(path, encoding="utf-8").read())
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            out.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = "qorvane.gui" + ("." + base if base else "")
            out.add(base)
            out.update(base + "." + a.name for a in node.names)
    return out


def test_only_the_start_up_imports_the_window():
    import glob
    import os

    from qorvane import gui
    folder = os.path.dirname(gui.__file__)
    importers = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.py"))
                       if "qorvane.gui.app" in _imports(p))
    assert importers == ["start.py"]
