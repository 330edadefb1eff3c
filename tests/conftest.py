import atexit
import compileall
import json
import os
import shutil
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# The test run has a home folder of its own: HOME points there and XDG_CACHE_HOME
# into it, and the other XDG folders fall back to it, so that nothing the tests run
# writes into the user's home (the Gmsh probe's records in ~/.cache/qorvane, the
# console's history, Matplotlib's, Mesa's, FLTK's and LibreCAD's files).
# QORVANE_TEST_HOME names it: set by the Makefile for all its runs, else made here
# for this run and removed at its end; the worker processes and every program the
# tests start inherit it.
TEST_HOME = os.environ.get("QORVANE_TEST_HOME")
if not TEST_HOME:
    TEST_HOME = tempfile.mkdtemp(prefix="qorvane-test-home-")
    os.environ["QORVANE_TEST_HOME"] = TEST_HOME
    atexit.register(shutil.rmtree, TEST_HOME, True)
os.environ["HOME"] = TEST_HOME
os.environ["XDG_CACHE_HOME"] = os.path.join(TEST_HOME, ".cache")
os.makedirs(os.environ["XDG_CACHE_HOME"], exist_ok=True)
for _name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
    os.environ.pop(_name, None)

pytest.register_assert_rewrite("tests._support")

# Some tests run the package under a file size limit (a full disk's stand-in),
# in the test process or in children it starts. The interpreter's bytecode
# cache writer does not check for a short write, so a module imported first
# under the limit would leave a truncated cache file that breaks every later
# import of it: the package's bytecode is written before any test runs.
compileall.compile_dir(os.path.join(ROOT, "qorvane"), quiet=1)


@pytest.fixture
def counts(monkeypatch):
    """How often a study meshes and solves: {"mesh": n, "solve": n}."""
    from qorvane.gui import _meshbuild, runner
    n = {"mesh": 0, "solve": 0}
    build, solve = _meshbuild.build_mesh, runner.solve

    def counting_build(*a, **k):
        n["mesh"] += 1
        return build(*a, **k)

    def counting_solve(*a, **k):
        n["solve"] += 1
        return solve(*a, **k)

    monkeypatch.setattr(_meshbuild, "build_mesh", counting_build)
    monkeypatch.setattr(runner, "solve", counting_solve)
    return n


@pytest.fixture
def close_figures():
    """Closes the Matplotlib figures a test leaves open; modules that draw use
    it through ``pytestmark = pytest.mark.usefixtures("close_figures")`` after
    choosing the Agg backend."""
    yield
    import matplotlib.pyplot as plt
    plt.close("all")


@pytest.fixture
def python_sigint_handler():
    """Python's own SIGINT handler for the test: importing the Gmsh module in the
    same process (other tests do) leaves SIGINT to the system, and then
    ``_thread.interrupt_main`` does nothing."""
    import signal
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


@pytest.fixture
def rect():
    """2 x 1 rectangle of two quad4 cells: 6 nodes."""
    from qorvane.model import Mesh
    return Mesh.rectangle(2.0, 1.0, 2, 1)


@pytest.fixture
def box():
    """Unit cube of one hex8 cell: 8 nodes."""
    from qorvane.model import Mesh
    return Mesh.cuboid(1.0, 1.0, 1.0, 1, 1, 1)


@pytest.fixture
def catalogue(tmp_path, monkeypatch):
    """``use(code, texts)`` switches the process to the language ``code`` with the
    small catalogue ``texts`` (a dict) from a temporary folder in place of the
    shipped one; English is back after the test."""
    from qorvane.gui import i18n
    folder = tmp_path / "locale"
    folder.mkdir()
    monkeypatch.setattr(i18n, "LOCALE_DIR", str(folder))

    def use(code, texts):
        (folder / (code + ".json")).write_text(json.dumps(texts, ensure_ascii=False),
                                               encoding="utf-8")
        assert i18n.set_language(code) == code

    yield use
    i18n.set_language("en")


# Fixture generators and stand-in programs under data/ are scripts, not tests
# (the package's doctests are collected with --doctest-modules).
collect_ignore_glob = ["data/*"]
