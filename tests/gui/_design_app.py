"""Stand-ins for the Design workspace tests: a recording main window with the
ribbon, switch, stage, navigator and inspector that the workspace takes over; a
recording viewer; a kernel that counts builds; and a recording feature tree and
recorders of the workspace's sketch methods, which the tests put in place."""

import contextlib
import sys
import threading
import tkinter as tk
import types
from tkinter import ttk
from types import SimpleNamespace

import numpy as np

from qorvane.gui import design
from qorvane.gui._workspaces import Workspaces
from qorvane.gui.widgets import ScrollFrame
from tests.gui._tk import Owner


def box_sketch(w=0.12, h=0.04, plane="XY", offset=0.0):
    return {"plane": plane, "offset": offset,
            "entities": [{"type": "rectangle", "x": 0.0, "y": 0.0, "w": w, "h": h,
                          "radius": 0.0}]}


def feature(name, kind="extrude", op="add", **params):
    if kind == "extrude":
        params.setdefault("sketch", box_sketch())
        params.setdefault("depth", 0.01)
        params.setdefault("mode", "blind")
        params.setdefault("reverse", False)
    return {"name": name, "kind": kind, "op": op, "params": params}


class Ribbon:
    """What ``App.set_context`` filled, and what ``press`` marked."""

    def __init__(self):
        self.items = []
        self.pressed = None

    def names(self):
        return [i[0] for i in self.items]

    def item(self, name):
        return next(i for i in self.items if i[0] == name)

    def commands(self):
        """Every command the ribbon shows: name -> (label, icon, command, tip)."""
        out = {}
        for name, label, icon, command, tip in self.items:
            if isinstance(command, list):
                for n, lab, ic, cmd in command:
                    out[n] = (lab, ic, cmd, None)
            elif command is not None:
                out[name] = (label, icon, command, tip)
        return out

    def press(self, name):
        shown = set(self.commands())
        self.pressed = name if name in shown else None


class Viewer:
    """Records the calls the workspace makes on the viewer."""

    def __init__(self, gl=False):
        self.design = False
        self.viewbar = SimpleNamespace(modes=[])
        self.viewbar.update_mode = lambda: self.viewbar.modes.append(self.design)
        self.calls = []
        self.gl = gl
        self.pick = "on"

    def gl_wanted(self):
        return self.gl

    def __getattr__(self, name):
        if name in ("message", "solid", "scene3d", "view_preset", "overlay"):
            return lambda *a, **k: self.calls.append((name, a, k))
        raise AttributeError(name)

    def set_pick(self, callback, *a, **k):
        self.pick = callback

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


class App:
    """The parts of the main window that the Design workspace uses."""

    def __init__(self, root, project=None, viewer=None):
        self.root = root
        self.document = SimpleNamespace(
            project=project or {"name": "", "geometry": {"features": []}, "material": {}},
            completing=contextlib.nullcontext, sync_undo=lambda: None,
            leave_editing=lambda: True)
        self.workspaces = Workspaces(self)
        self.ribbon_contexts = Owner(self, set="set_context", set_modes="set_modes",
                                  give_back="set_command_bar", context="context")
        self.outline_pane = Owner(self, take="outline_frame", release="release_outline",
                              text="search_text")
        self.top = tk.Frame(root)
        self.top.pack(fill="both", expand=True)
        self.stage = ttk.Frame(self.top)
        self.stage.pack(side="left", fill="both", expand=True)
        self.stage_body = ttk.Frame(self.stage)
        self.stage_body.pack(side="top", fill="both", expand=True)
        self.nav = ttk.Frame(self.top)
        self.nav.pack(side="left")
        self.switch = ttk.Frame(self.top)
        self.switch.pack(side="left")
        self.form = ScrollFrame(self.top)
        self.form.pack(side="left")
        self.ws_button = ttk.Menubutton(self.top, text="Design")
        self.viewer = viewer or Viewer()
        self.context = Ribbon()
        self.modes = SimpleNamespace(buttons={}, selected=None, on_change=None)
        self.panel = None
        self.hints, self.logs, self.calls = [], [], []
        self.outline_owner = None
        self.outline_title = None
        self.in_stage = None
        self.search = ""

    def form_taken(self, every=False):
        return []

    def typed_taken(self):
        return []

    @property
    def project(self):
        return self.document.project

    @project.setter
    def project(self, value):
        self.document.project = value

    def destroy(self):
        self.top.destroy()

    def set_context(self, items, owner=None):
        self.context.items = list(items)
        self.context.pressed = None
        self.calls.append(("set_context", owner))

    def set_modes(self, choices, selected="", on_change=None):
        for b in self.modes.buttons.values():
            b.destroy()
        self.modes.buttons = {}
        if choices is None:
            self.modes.selected = None
            return
        for key, label, icon in choices:
            self.modes.buttons[key] = ttk.Radiobutton(self.switch, text=label)
        self.modes.choices = choices
        self.modes.selected = selected
        if on_change is not None:
            self.modes.on_change = on_change

    def set_command_bar(self, bar):
        self.calls.append(("set_command_bar", bar))
        if bar is None:
            self.context.items = []
            self.set_modes(None)

    def outline_frame(self, owner, title):
        for w in self.nav.winfo_children():
            w.destroy()
        self.outline_owner, self.outline_title = owner, title
        return self.nav

    def release_outline(self, owner):
        if owner is self.outline_owner:
            self.outline_owner = None

    def show_in_stage(self, widget):
        self.in_stage = widget

    def toggle_inspector(self, show):
        self.calls.append(("toggle_inspector", show))

    def hint(self, text):
        self.hints.append(text)

    def log(self, text, tag=None):
        self.logs.append((text, tag))

    def search_text(self):
        return self.search


class Panel:
    """A Geometry step panel: ``refresh`` makes and opens a new workspace."""

    def __init__(self, app):
        self.app = app
        self.ws = None
        self.refreshed = 0
        app.panel = self

    def refresh(self):
        self.refreshed += 1
        if self.ws is not None:
            self.ws.close()
        new = Panel(self.app)
        new.ws = design.Workspace(new)
        new.ws.open(None)


class HistoryBar(ttk.Frame):
    def __init__(self, parent, ws):
        super().__init__(parent, height=10)
        self.ws = ws
        self.refreshed = 0

    def refresh(self):
        self.refreshed += 1


def _record(ws, *call):
    ws.__dict__.setdefault("calls", []).append(call)


class Tree(design.FeatureTree):
    """The feature tree with a plain frame for its widget; builds and fills are recorded
    in the workspace's ``calls``."""

    def build(self, frame):
        self.view = ttk.Frame(frame)
        self.status = ttk.Label(frame, text="")
        _record(self.ws, "build_tree")

    def fill(self, query=""):
        _record(self.ws, "fill_tree", query, self.ws.error_index)


class Sketching:
    """The workspace's feature and sketch commands and its sketch overlay, recording."""

    def record(self, *call):
        _record(self, *call)

    def start(self, name):
        self.record("start", name)

    def new_sketch(self):
        self.record("new_sketch")

    def sketch_tool(self, name):
        self.record("sketch_tool", name)

    def sketch_command(self, name):
        self.record("sketch_command", name)

    def exit_sketch(self):
        self.record("exit_sketch")

    def show_sketches(self, upto, current=None):
        self.record("show_sketches", upto, current)

    def _sketch_lines(self, upto, current=None, at=None):
        return [("current", current)] if current else []


def stamp_uids(feats):
    for f in feats:
        if not f.get("uid"):
            f["uid"] = str(f.get("name") or f.get("kind"))


def plane_square(fr, centre, half):
    o = np.asarray(fr["origin"], float)
    n = np.asarray(fr["n"], float)
    c = np.asarray(centre, float)
    c = c - n * np.dot(c - o, n)
    u, v = np.asarray(fr["u"], float), np.asarray(fr["v"], float)
    return np.array([c - half * u - half * v, c + half * u - half * v,
                     c + half * u + half * v, c - half * u + half * v])


def install(monkeypatch):
    """Put the recording tree, the sketch recorders and the history bar stand-in in place."""
    monkeypatch.setattr(design, "FeatureTree", Tree)
    for name, fn in vars(Sketching).items():
        if callable(fn) and not name.startswith("__"):
            monkeypatch.setattr(design.Workspace, name, fn, raising=False)
    monkeypatch.setattr(design, "stamp_uids", stamp_uids, raising=False)
    monkeypatch.setattr(design, "plane_square", plane_square, raising=False)
    monkeypatch.setattr(design, "plane_label", lambda n: design.tr(design.PLANE_LABEL[n])
                        if n in design.PLANE_LABEL else n, raising=False)
    from qorvane.gui import history
    monkeypatch.setattr(history, "HistoryBar", HistoryBar)


class Part:
    def __init__(self, mesh=None, error=None, built=1):
        self.mesh, self.error, self.built = mesh, error, built
        self.face_body = {}


def mesh(tag=1):
    from qorvane.drawing import ModelMesh
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]) * 0.01
    return ModelMesh(nodes, {1: [np.array([0, 1])]}, {tag: np.array([[0, 1, 2]])})


class Kernel(types.ModuleType):
    """A CAD kernel that counts builds; ``answer(g)`` gives the part of a build and
    ``gate`` holds builds until it is set."""

    def __init__(self):
        super().__init__("qorvane.cad.kernel")
        self.builds = []
        self.gate = threading.Event()
        self.gate.set()
        self.answer = lambda g: Part(mesh())

    def build(self, g, dim=3, names=True, display=None, s=None):
        self.builds.append((g, display))
        self.gate.wait(10)
        return self.answer(g)


def use_kernel(monkeypatch, kernel=None):
    """Put a kernel stand-in in place, with a session that is available."""
    import qorvane.cad
    from qorvane.cad import session
    k = kernel or Kernel()
    monkeypatch.setitem(sys.modules, "qorvane.cad.kernel", k)
    monkeypatch.setattr(qorvane.cad, "kernel", k, raising=False)
    monkeypatch.setattr(session, "available", lambda: True)
    return k
