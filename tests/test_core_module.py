"""The module qorvane._core: identity, registration, stable-interface symbols."""

import os
import re
import shutil
import subprocess

import pytest

import qorvane._core as core

# The module's names in registration order; later classes and functions are
# appended here as they are registered.
REGISTRATION = ["__version__", "Mesh", "Elasticity", "Conduction", "Flow", "CompressibleFlow", "TwoPhaseFlow", "Structure", "laminate_abd", "laminate_response",
                "fatigue_estimate", "fatigue_evaluate", "set_stop_check"]

MODULE_FILE = core.__file__


def test_version():
    assert core.__version__ == "0.9.1"


def test_module_offers_exactly_the_registered_names_in_order():
    own = [name for name in vars(core) if name not in {"__name__", "__doc__", "__package__", "__loader__",
                                                       "__spec__", "__file__"}]
    assert own == REGISTRATION


def test_module_identity():
    assert core.__name__ == "qorvane._core"
    assert core.__doc__ == ""
    assert MODULE_FILE.endswith("_core.abi3.so")


@pytest.mark.parametrize("name", [n for n in REGISTRATION if n[0].isupper()])
def test_classes_report_the_module(name):
    cls = getattr(core, name)
    assert cls.__module__ == "qorvane._core"
    assert cls.__qualname__ == name
    assert cls.__name__ == name


def test_fresh_import_in_a_new_interpreter_prints_the_version():
    root = os.path.dirname(os.path.dirname(MODULE_FILE))
    out = subprocess.run(["/usr/bin/python3", "-c", "import qorvane._core as c; print(c.__version__)"],
                         cwd=root, capture_output=True, text=True, check=True)
    assert out.stdout == "0.9.1\n"


STABLE_DATA = {"_Py_Dealloc", "_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct", "_Py_NotImplementedStruct"}
# Weak references the C runtime start files leave unresolved.
RUNTIME_WEAK = {"_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__gmon_start__", "__cxa_finalize"}
SYSTEM_VERSION = re.compile(r"@(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9A-Z_.]+$")


def nm(*flags):
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", *flags, MODULE_FILE], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def test_undefined_symbols_are_stable_interface_or_system_libraries():
    refused = []
    for fields in nm("--undefined-only"):
        kind, symbol = fields[-2], fields[-1]
        if symbol.startswith("Py") and "@" not in symbol:
            continue
        if symbol in STABLE_DATA:
            continue
        if kind == "w" and symbol in RUNTIME_WEAK:
            continue
        if SYSTEM_VERSION.search(symbol):
            continue
        refused.append(symbol)
    assert refused == []


def test_undefined_python_symbols_are_part_of_the_stable_abi():
    # Names that only the full interface has start with an underscore
    # (_PyObject_..., _Py_...) or belong to the unstable PyUnstable_ family.
    names = [f[-1] for f in nm("--undefined-only")]
    assert [n for n in names if n.startswith("_Py") and n not in STABLE_DATA] == []
    assert [n for n in names if n.startswith("PyUnstable")] == []


def test_pyinit_is_the_only_exported_python_symbol():
    exported = [f[-1] for f in nm("--defined-only")]
    assert [s for s in exported if s.startswith(("Py", "_Py"))] == ["PyInit__core"]
