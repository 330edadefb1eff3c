"""A new user does every tutorial in the window.

The window starts as ``qorvane-gui --no-splash`` starts it, with a settings
folder of its own and the start window off. Each tutorial is opened from the
File menu and walked with the tutorial window's buttons only ("Do this step
for me", "Next", up to "Finish"), with real meshes and solver runs; the figures
of the last result are checked against theory. A screenshot of each last step
(and of the bracket's drawing step) is written to ``QORVANE_SHOTS`` when that
is set, else into the test's own folder.
"""

import os
import time
import tkinter as tk

import pytest

from qorvane import geometry
from qorvane.gui.tutorials import TUTORIALS
from tests.acceptance import _pipeline
from tests.acceptance._window import close
from tests.acceptance.cases import (field_max, fin_heat, heat_lost_by_convection, reaction,
                                    summary_number, value)
from tests.gui._xserver import held_xvfb

RUN_SECONDS = 900


def _empty(f):
    return f.__code__.co_code == (lambda self, wait=False: None).__code__.co_code


def _missing(index):
    """Why tutorial ``index`` cannot be walked in this tree, or None."""
    from qorvane.gui import design
    from qorvane.gui.app import App
    t = TUTORIALS[index]
    final = t["template"]()
    if _empty(App.solve):
        return "the window's solver runs are not in this tree"
    run = _pipeline.missing_run(final["analysis"])
    if run:
        return run
    if final["geometry"].get("source") == "build" and geometry.find_gmsh() is None:
        return "needs Gmsh"
    if design.Workspace.__init__ is object.__init__:
        # the window opens on a Design workspace, and the 3D tutorials build in one
        return "the Design workspace is not in this tree"
    return None


def _cd(r, mesh, p):
    return summary_number(r"\bCd = (-?[0-9.]+)")(r, mesh, p)


# (tutorial index, [(label, figure, low, high)]); the fin's figure is the
# one-dimensional fin with a convecting tip, computed from the tutorial's data.
_FIN_Q = fin_heat(25.0, 205.0, 0.003, 0.05, 80.0)
WALKS = [
    (0, [("largest von Mises / applied", field_max("von_mises", 1e8), 3.0, 3.15)]),
    (1, [("Cd in the summary", _cd, 2.05, 2.15)]),
    (2, [("heat lost, W", value("heat_in", "left"), _FIN_Q * 0.999, _FIN_Q * 1.001)]),
    (3, [("reactions, N", lambda r, m, p: abs(reaction("bottom", 2)(r, m, p)),
          5000 * 0.999, 5000 * 1.001)]),
    (4, [("reactions, N", lambda r, m, p: abs(reaction("mounting_holes", 2)(r, m, p)),
          2000 * 0.999, 2000 * 1.001)]),
    (5, [("Cd in the summary", _cd, 2.735 * 0.97, 2.735 * 1.03)]),
    (6, [("heat lost, W", heat_lost_by_convection, 48 * 0.999, 48 * 1.001),
         ("base, degrees", field_max("temperature"), 115.0, 121.0)]),
]
SLOW = {5}


@pytest.fixture
def shots(tmp_path):
    d = os.environ.get("QORVANE_SHOTS") or str(tmp_path / "shots")
    os.makedirs(d, exist_ok=True)
    return d


@pytest.fixture
def walkable(index):
    why = _missing(index)
    if why:
        pytest.skip(why)


def _can_open_a_window():
    try:
        tk.Tk().destroy()
    except tk.TclError:
        return False
    return True


@pytest.fixture(scope="module")
def display():
    """A display for the walks: the one in DISPLAY, else an Xvfb of this process set
    up as the Makefile's acceptance target sets up its server; the walks are skipped
    when neither can be had."""
    before = os.environ.get("DISPLAY")
    if before and _can_open_a_window():
        yield before
        return
    name = held_xvfb("-dpi", "96", screen="1920x1080x24")
    if name is None:
        pytest.skip("no display: no X server at DISPLAY, and Xvfb is missing or did not start")
    os.environ["DISPLAY"] = name
    try:
        yield name
    finally:
        if before is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = before


@pytest.fixture
def window(walkable, display, tmp_path, monkeypatch):
    """The main window as ``qorvane-gui --no-splash`` builds it, without its
    main loop; message boxes answered and recorded."""
    from tkinter import messagebox

    import matplotlib

    from qorvane.gui import settings as S
    from qorvane.gui import start
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    s = S.load()
    s["start_window"] = False
    S.save(s)
    said = []
    for name in ("showinfo", "showwarning", "showerror"):
        monkeypatch.setattr(messagebox, name,
                            lambda *a, _n=name, **k: said.append((_n,) + tuple(a[:2])))
    monkeypatch.setattr(messagebox, "askyesnocancel", lambda *a, **k: False)
    monkeypatch.setattr(messagebox, "askyesno", lambda *a, **k: True)
    args = start._parser().parse_args(["--no-splash"])
    settings = S.load()
    root = tk.Tk()
    root.withdraw()
    from qorvane.gui.look import apply_look
    apply_look(root, settings)
    matplotlib.use("TkAgg")
    from qorvane.gui.app import App
    from qorvane.gui.i18n import configure_matplotlib, language
    configure_matplotlib(language())
    app = App(root, settings, styled=True)
    root.deiconify()
    root.lift()
    start._open_requested(app, root, args, settings)
    root.update()
    app.said = said
    app.errors = []
    # an error in a button command fails the walk instead of only being printed
    root.report_callback_exception = lambda kind, e, tb: app.errors.append(
        "".join(__import__("traceback").format_exception(kind, e, tb)))
    yield app
    try:
        app.stop()
    finally:
        close(app)


def _menu(m, label):
    for k in range((m.index("end") or 0) + 1):
        if m.type(k) == "cascade" and m.entrycget(k, "label") == label:
            return m.nametowidget(m.entrycget(k, "menu"))
    raise AssertionError("no menu %r" % label)


def open_from_the_file_menu(app, index):
    t = TUTORIALS[index]
    bar = app.root.nametowidget(app.root["menu"])
    dim = _menu(_menu(_menu(bar, "File"), "Tutorials"), "%dD" % t["dim"])
    for k in range(dim.index("end") + 1):
        if dim.entrycget(k, "label").endswith(": " + t["title"]):
            dim.invoke(k)
            return app.examples.tutorial
    raise AssertionError("no File menu entry for %r" % t["title"])


def settle(app, seconds=RUN_SECONDS):
    """Pump the window until no mesh is being made and the window has handled a run to
    its end (its result shown): the solver's process ends a poll or more before that."""
    end = time.monotonic() + seconds
    while app.meshing or app.proc is not None:
        assert time.monotonic() < end, "the run did not finish in time"
        app.root.update()
        time.sleep(0.05)
    for _ in range(5):
        app.root.update()
        time.sleep(0.02)


def screenshot(app, path):
    from PIL import ImageGrab
    app.root.update()
    time.sleep(0.3)
    app.root.update()
    ImageGrab.grab(xdisplay="").save(path)


@pytest.mark.parametrize("index, checks", [
    pytest.param(i, c, marks=[pytest.mark.slow] if i in SLOW else [],
                 id=TUTORIALS[i]["id"]) for i, c in WALKS])
def test_a_new_user_does_the_tutorial(window, shots, index, checks):
    app = window
    t = TUTORIALS[index]
    w = open_from_the_file_menu(app, index)
    assert w is not None and w.counter.cget("text") == "Step 1 of %d" % len(t["steps"])
    for j, s in enumerate(t["steps"]):
        w.do_btn.invoke()
        settle(app)
        assert not app.errors, app.errors[0]
        assert not [m for m in app.said if m[0] == "showerror"], app.said
        # a finished solve takes the window on to its Results step
        shown = (s["step"], "results") if s.get("solve") else (s["step"],)
        assert app.step in shown, (j, app.step)
        if s.get("solve"):
            assert app.result is not None, "step %d: the solver gave no result" % (j + 1)
        if s.get("open_drawing"):
            ws = getattr(app.panel, "ws", None)
            assert ws is not None and ws.mode == "drawing"       # the drawing sheet on show
            screenshot(app, os.path.join(shots, "%s_step%d.png" % (t["id"], j + 1)))
        if j == len(t["steps"]) - 1:
            assert w.next.cget("text") == "Finish"
            screenshot(app, os.path.join(shots, "%s_last.png" % t["id"]))
            break
        w.next.invoke()
    r = app.result
    for label, figure, low, high in checks:
        x = figure(r, app.mesh, app.project)
        assert low <= x <= high, "%s: %.6g, not in [%.6g, %.6g]" % (label, x, low, high)
    before = dict(app.project)
    w.next.invoke()
    assert not w.winfo_exists() and app.project == before


# the fin tutorial's loads as its step 5 words them: (boundary, type, [(field, typed)])
FIN_LOADS = [("left", "Fixed temperature", [("T", "100")])] + [
    (name, "Convection", [("h", "25"), ("T ambient", "20")]) for name in ("top", "bottom", "right")]


def _labelled_entry(w, text):
    from tkinter import ttk
    for c in w.winfo_children():
        if isinstance(c, ttk.Label) and str(c.cget("text")) == text and c.winfo_manager() == "grid":
            row = int(c.grid_info()["row"])
            return next(e for e in c.master.winfo_children() if isinstance(e, ttk.Entry)
                        and e.winfo_manager() == "grid" and int(e.grid_info()["row"]) == row)
        found = _labelled_entry(c, text)
        if found is not None:
            return found
    return None


def _combo(w):
    from tkinter import ttk
    for c in w.winfo_children():
        if isinstance(c, ttk.Combobox):
            return c
        found = _combo(c)
        if found is not None:
            return found
    return None


@pytest.mark.parametrize("index", [2])
def test_the_fin_tutorial_typed_as_written_reaches_its_heat(window, index):
    from tests.gui._tk import click_row, retype
    app = window
    t = TUTORIALS[index]
    w = open_from_the_file_menu(app, index)
    loads = next(j for j, s in enumerate(t["steps"]) if s["step"] == "loads")
    for j, s in enumerate(t["steps"]):
        if j == loads:
            # the step typed key by key instead of done for the user
            app.go_step("loads")
            app.root.update()
            for name, kind, fields in FIN_LOADS:
                click_row(app.root, app.panel.tree, name)
                assert app.panel.current == name
                combo = _combo(app.form.inner)
                if combo.get() != kind:
                    combo.set(kind)
                    combo.event_generate("<<ComboboxSelected>>")
                    app.root.update()
                for label, typed in fields:
                    entry = _labelled_entry(app.form.inner, label)
                    retype(app.root, entry, typed)
                    assert entry.get() == typed
            app.go_step("solve")
            app.root.update()
            assert {k: {f: float(v) for f, v in rec.items() if f != "type"}
                    for k, rec in app.project["bcs"].items()} == {
                "left": {"t": 100.0}, "top": {"h": 25.0, "t_inf": 20.0},
                "bottom": {"h": 25.0, "t_inf": 20.0}, "right": {"h": 25.0, "t_inf": 20.0}}
        else:
            w.do_btn.invoke()
            settle(app)
        assert not app.errors, app.errors[0]
        if j == len(t["steps"]) - 1:
            break
        w.next.invoke()
    heat = value("heat_in", "left")(app.result, app.mesh, app.project)
    # "about 192 W per metre of fin width"
    assert round(heat) == 192 and abs(heat - _FIN_Q) <= 0.001 * _FIN_Q, heat
