"""Stand-ins around the Design workspace's feature tree, editing flow and plane choice: a
main window, a Geometry step panel whose refresh makes a new workspace (as the real one
does), a builder that answers at once, a recording viewer and a recording property panel.

Tests put ``PropertyPanel`` in place of the design module's own (``monkeypatch``).
``Workspace`` is the real workspace with this builder, a recording command bar, and its
display, tab, parameters and drawing methods recorded; ``make(root, project)`` returns
the App with its first workspace open (tree built)."""

import copy
import tkinter as tk
from tkinter import ttk
from types import SimpleNamespace

import numpy as np

from qorvane.gui import design
from qorvane.gui._workspaces import Workspaces
from qorvane.gui.widgets import ScrollFrame


class Viewer:
    def __init__(self):
        self.calls = []
        self._solid = None
        self.three_d = True
        self.pick = None

        class Canvas:
            def draw_idle(inner):
                self.calls.append(("draw_idle",))

        self.canvas = Canvas()

    def is_3d(self):
        return self.three_d

    def set_pick(self, callback, candidates=None, areas=None, hover=None):
        self.pick = None if callback is None else (callback, candidates, areas, hover)
        self.calls.append(("set_pick", callback is not None))

    def overlay(self, planes=(), lines=(), draw=True):
        self.calls.append(("overlay", list(planes), list(lines), draw))

    def solid(self, mm, title=None, **kw):
        self._solid = {"mm": mm}
        self.calls.append(("solid", title))

    def scene3d(self, lo, hi, title=None):
        self.calls.append(("scene3d", tuple(lo), tuple(hi), title))

    def view_preset(self, key):
        self.calls.append(("view_preset", key))

    def last(self, name):
        return [c for c in self.calls if c[0] == name][-1]


class Builder:
    """Answers every build at once with ``result`` (a mesh, an exception or None)."""

    def __init__(self, result=None):
        self.result = result
        self.alive = True
        self.asked = []

    def get(self, g, callback, fine=False):
        self.asked.append(copy.deepcopy(g))
        callback(self.result)


class Bar:
    def __init__(self):
        self.calls = []

    def press(self, key):
        self.calls.append(("press", key))

    def enable_tabs(self, keys):
        self.calls.append(("enable_tabs", keys))


class PropertyPanel:
    """Records what the flow does with it; OK and Cancel are the test's calls."""

    made = []

    def __init__(self, ws, f, index, new):
        self.ws, self.f, self.index, self.new = ws, f, index, new
        self.built = 0
        self.edited = []
        PropertyPanel.made.append(self)

    def build(self, parent):
        self.built += 1
        ttk.Label(parent, text=self.f["name"]).pack()

    def sketch_keys(self):
        k = self.f["kind"]
        if k == "sweep":
            return ["sketch", "path"]
        if k == "loft":
            return ["sections.%d" % (i + 1) for i in range(len(self.f["params"]["sections"]))]
        if k in ("extrude", "revolve", "rib", "hole"):
            return ["sketch"]
        return []

    def get_sketch(self, key):
        if key.startswith("sections."):
            return self.f["params"]["sections"][int(key.split(".")[1]) - 1]
        return self.f["params"][key]

    def edit_sketch(self, key):
        self.edited.append(key)

        def done(sk):
            if sk is not None:
                self.f["params"][key] = sk
            self.ws.show_property()

        i = self.index
        self.ws.edit_sketch(copy.deepcopy(self.get_sketch(key)), self.f["name"], i, done)

    def ok(self):
        self.ws.finish_property(self.f)


class Workspace(design.Workspace):
    """The workspace with the stand-in builder and bar; what it shows is recorded."""

    def __init__(self, panel, builder):
        super().__init__(panel)
        self.bar = Bar()
        self.builder = builder
        self.calls = []

    def show_model(self):
        self.calls.append("show_model")

    def rebuild(self):
        self.calls.append("rebuild")

    def show_tab(self, key):
        self.calls.append(("show_tab", key))

    def parameters_dialog(self):
        self.calls.append("parameters_dialog")

    def close_drawing(self):
        self.calls.append("close_drawing")
        self.mode = "model"
        self.panel.refresh()


class Panel:
    def __init__(self, app, builder):
        self.app = app
        self.builder = builder
        self.saves = 0
        self.refreshes = 0
        self.shapes = []
        self.ws = None

    def save(self):
        self.saves += 1

    def edit_shape_at(self, i):
        self.shapes.append(i)

    def open(self):
        host = self.app.outline_host
        for w in host.winfo_children():
            w.destroy()
        self.ws = Workspace(self, self.builder)
        self.app.workspaces.opened(self.ws)
        self.ws.build_tree(host)
        return self.ws

    def refresh(self):
        self.refreshes += 1
        new = Panel(self.app, self.builder)
        new.saves, new.refreshes = self.saves, self.refreshes
        self.app.panel = new
        new.open()


class App:
    def __init__(self, root, project, builder=None):
        self.root = root
        self.document = SimpleNamespace(project=project, sync_undo=lambda: None)
        self.icons = None
        self.search_text = ""
        self.outline_pane = SimpleNamespace(text=lambda: self.search_text)
        self.workspaces = Workspaces(self)
        self.viewer = Viewer()
        self.changes = 0
        self.hints = []
        self.inspector = []
        self.win = tk.Toplevel(root)
        self.win.geometry("900x600+0+0")
        self.outline_host = ttk.Frame(self.win, width=260)
        self.outline_host.pack(side="left", fill="y")
        self.stage_body = ttk.Frame(self.win, width=400, height=500)
        self.stage_body.pack(side="left", fill="both", expand=True)
        self.form = ScrollFrame(self.win, width=300)
        self.form.pack(side="left", fill="both")
        self.staged = []
        self.panel = Panel(self, builder or Builder())

    @property
    def project(self):
        return self.document.project

    @property
    def ws(self):
        return self.panel.ws

    def changed(self):
        self.changes += 1

    def hint(self, text):
        self.hints.append(text)

    def toggle_inspector(self, show=None):
        self.inspector.append(show)

    def show_in_stage(self, widget):
        self.staged.append(widget)
        if widget is not None:
            widget.place(x=0, y=0, relwidth=1, relheight=1)

    def close(self):
        self.win.destroy()


def project(feats=(), **geo):
    g = {"source": "build", "features": [copy.deepcopy(f) for f in feats]}
    g.update(geo)
    return {"dim": 3, "name": "", "geometry": g}


def make(root, p, builder=None):
    PropertyPanel.made = []
    app = App(root, p, builder)
    app.panel.open()
    root.update()
    return app


def box_mesh(lo=(0, 0, 0), hi=(0.02, 0.01, 0.01)):
    """A closed box surface as a display mesh (faces 1 to 6)."""
    from qorvane.drawing import ModelMesh
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    X = np.array([[(lo, hi)[i][0], (lo, hi)[j][1], (lo, hi)[k][2]]
                  for i in (0, 1) for j in (0, 1) for k in (0, 1)])

    def n(i, j, k):
        return 4 * i + 2 * j + k

    quads = [((0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 0, 0)),      # 1: bottom
             ((0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)),      # 2: top
             ((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)),      # 3: front (y low)
             ((0, 1, 0), (0, 1, 1), (1, 1, 1), (1, 1, 0)),      # 4: back
             ((0, 0, 0), (0, 0, 1), (0, 1, 1), (0, 1, 0)),      # 5: left (x low)
             ((1, 0, 0), (1, 1, 0), (1, 1, 1), (1, 0, 1))]      # 6: right
    faces = {}
    for tag, (a, b, c, d) in enumerate(quads, start=1):
        a, b, c, d = n(*a), n(*b), n(*c), n(*d)
        faces[tag] = np.array([[a, b, c], [a, c, d]])
    curves = {1: [np.array([0, 4])], 2: [np.array([0, 2])]}
    mm = ModelMesh(X, curves, faces)
    mm.edge_kind = lambda poly: "sharp"
    return mm
