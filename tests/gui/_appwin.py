"""Main-window fixtures: a settings home of the test's own and windows built
on fresh roots, destroyed after the test. conftest.py offers the fixtures to
every module of the folder; the modules of main-window tests ask for ``home``
and ``boxes`` for each of their tests (``pytest.mark.usefixtures``)."""

import tkinter as tk

import pytest

from qorvane.gui import i18n
from qorvane.gui import settings as settings_mod
from qorvane.gui.app import App
from qorvane.gui.look import apply_look
from tests.acceptance._window import release_kept
from tests.gui._xserver import root_on


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    return tmp_path


@pytest.fixture(scope="module")
def tkroot():
    try:
        r = tk.Tk()
    except tk.TclError:
        pytest.skip("no display")
    r.withdraw()
    yield r
    r.destroy()


def window_settings(**kw):
    s = settings_mod.load()
    s["theme"] = "light"
    s.update(kw)
    return s


@pytest.fixture
def make_app(tkroot):
    """``make(screen=None, **settings)``: a shown main window over a fresh
    root (on the X display ``screen`` when given)."""
    made = []

    def make(screen=None, **kw):
        root = root_on(screen) if screen else tk.Tk()
        root.withdraw()
        s = window_settings(**kw)
        apply_look(root, s)
        a = App(root, s, styled=True)
        root.deiconify()
        root.update()
        made.append(a)
        return a

    yield make
    for a in made:
        try:
            a.root.destroy()
        except tk.TclError:
            pass
    # The windows' reference cycles hold Tk variables and images, whose finalizers call
    # into Tcl: collected here, on the Tk thread, instead of whenever a collection falls
    # on another thread (pytest-xdist's receiver), which crashes the process.
    made.clear()
    # the next test's windows start with nothing kept
    release_kept()
    # applying settings switches the process's language: the next test starts in English
    i18n.set_language("en")


class Boxes:
    """Message boxes and file dialogs of the window, answered from ``answers``
    (by function name) and recorded in ``calls`` as (name, title, message)."""

    def __init__(self):
        self.calls = []
        self.answers = {"askyesnocancel": False, "askyesno": True,
                        "askopenfilename": "", "asksaveasfilename": ""}

    def titles(self, name=None):
        return [c[1] for c in self.calls if name is None or c[0] == name]

    def make(self, name):
        def box(*args, **kw):
            title = args[0] if args else kw.get("title", "")
            message = args[1] if len(args) > 1 else kw.get("message", "")
            self.calls.append((name, title, message))
            answer = self.answers.get(name)
            return answer(*args, **kw) if callable(answer) else answer
        return box


@pytest.fixture
def boxes(monkeypatch):
    """No test blocks on a dialog: every box and file dialog is answered."""
    from tkinter import filedialog, messagebox
    b = Boxes()
    for name in ("showinfo", "showerror", "showwarning", "askyesno", "askyesnocancel",
                 "askokcancel"):
        monkeypatch.setattr(messagebox, name, b.make(name))
    for name in ("askopenfilename", "asksaveasfilename", "askdirectory"):
        monkeypatch.setattr(filedialog, name, b.make(name))
    return b


def new_at_step(app, step, analysis="static", dim=2):
    """``app`` holding a new project of ``analysis`` in ``dim`` D, shown at ``step``."""
    from qorvane.gui import project as P
    app.load_project(P.new_project(analysis, dim), None)
    app.go_step(step)
    app.root.update()
    return app


def lid_cavity(n, lid="1", **solver):
    """A new 2D flow project: the unit square of n x n cells, water driven by its top
    wall at ``lid`` m/s, with the Solve settings ``solver``."""
    from qorvane.gui import project as P
    p = P.new_project("cfd", 2)
    p["geometry"]["simple"] = {"lx": 1.0, "ly": 1.0}
    p["mesh"].update(nx=n, ny=n)
    p["bcs"] = {"top": {"type": "wall", "vx": lid, "vy": ""}}
    p["solver"].update(solver)
    return p


def reform(app):
    """After a test edits ``app.project`` directly: the step form is made
    again from the project (as every change made outside the form does), so
    the next save of the form does not write its old fields over the edit."""
    app.show_step(app.step, save=False)


def exported(app, seconds=60):
    """Pump the window until its background export has ended; True when it has."""
    import time
    end = time.monotonic() + seconds
    while time.monotonic() < end and app.exports.running is not None:
        app.root.update()
        time.sleep(0.01)
    app.root.update()
    return app.exports.running is None


def probed(app, seconds=60):
    """Pump the window until the probe of a file being imported has ended; True when
    it has."""
    import time
    end = time.monotonic() + seconds
    while time.monotonic() < end and app.geometry_files.probing is not None:
        app.root.update()
        time.sleep(0.01)
    return app.geometry_files.probing is None


def menu_entry(root, path, label):
    """Invoke the entry of the main window's menu bar found by the cascade labels of
    ``path`` and the start of its own ``label``, as a click on it does."""
    menu = root.nametowidget(root.cget("menu"))
    for name in path:
        i = next(i for i in range(menu.index("end") + 1)
                 if menu.type(i) == "cascade" and menu.entrycget(i, "label") == name)
        menu = root.nametowidget(menu.entrycget(i, "menu"))
    i = next(i for i in range(menu.index("end") + 1)
             if menu.type(i) == "command" and menu.entrycget(i, "label").startswith(label))
    menu.invoke(i)


def hold_mesh_build(monkeypatch):
    """An event the window's mesh builds wait for (set it to let them go on)."""
    import threading

    from qorvane.gui import _meshing
    gate, real = threading.Event(), _meshing.runner.build_mesh
    monkeypatch.setattr(_meshing.runner, "build_mesh",
                        lambda *args, **kw: (gate.wait(60), real(*args, **kw))[1])
    return gate


def line_in_new_sketch(ws, root):
    """A new extrude feature of the Design workspace ``ws`` with its sketch open and one
    line drawn in it: the sketch editor, holding a change."""
    from qorvane import sketch
    from qorvane.gui._designtree import new_feature
    ws.open_property(new_feature("extrude", "add", ws.feats, "XY"), len(ws.feats), True)
    ws.prop.edit_sketch("sketch")
    root.update()
    ed = ws.editor
    ed.change(lambda: sketch.add_line(ed.sk, sketch.add_point(ed.sk, 0.0, 0.0),
                                      sketch.add_point(ed.sk, 0.02, 0.01)))
    return ed


def python_line(a, line):
    """Run ``line`` in the window ``a``'s Python tab, as typed there and entered; it must
    raise nothing."""
    a.toggle_bottom(True, 2)
    a.root.update()
    a.shell.entry.delete(0, "end")
    a.shell.entry.insert(0, line)
    a.shell.run()
    a.root.update()
    assert not a.shell.out.tag_ranges("err"), a.shell.out.get("1.0", "end")
