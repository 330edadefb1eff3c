"""A small drawing workspace for the sheet-tool tests: the tools part (`SheetTools`)
of a stand-in sheet on a real Tk canvas and a laid-out `Sheet` of hand-made views,
with the parts of the workspace that other modules own (the surface's drawing,
preview and view lookup, panels, layout job, engine, palette, ribbon) replaced by
recorders.

Views, at 1 paper mm per model mm (scale 1000): "front" at (100, 100) spans
view x 0 to 0.04 and y -0.02 to 0.02 with its corners as snap points and a
circle of radius 5 mm round (0.02, 0); "top" at (100, 200) the same box;
"iso" at (300, 100).
"""

import tkinter as tk
from types import SimpleNamespace

import numpy as np

from qorvane import drawing as D
from qorvane.gui import widgets
from qorvane.gui._sheettools import SheetTools

GHOST = "#E0731F"


class Canvas(tk.Canvas):
    """Drafting canvas stand-in: `s` pixels per mm, y up from the bottom edge."""

    H = 600

    def __init__(self, parent, s=2.0):
        super().__init__(parent, width=800, height=self.H)
        self.s = s

    def to_screen(self, q):
        return (float(q[0]) * self.s, self.H - float(q[1]) * self.s)

    def draw_entities(self, doc, ents, bg, tags=(), colour=None, width=None):
        for kind, P in ents:
            flat = [c for p in P for c in self.to_screen(p)]
            if kind == "line":
                self.create_line(*flat, fill=colour, width=width, tags=tags)
            else:
                self.create_polygon(*flat, fill=colour, tags=tags)


def sheet_entities(sheet):
    ents = [("line", P) for P, _style in sheet.lines]
    ents += [("solid", P) for P in sheet.solids]
    ents += [("line", [(x - 1, y), (x + 1, y)]) for _s, x, y, *_r in sheet.texts]
    return ents


def projection(circle=True):
    p = D.Projection()
    p.visible = [np.array([[0, -0.02], [0.04, -0.02], [0.04, 0.02], [0, 0.02], [0, -0.02]])]
    p.snap = [[0.0, -0.02], [0.04, -0.02], [0.04, 0.02], [0.0, 0.02]]
    if circle:
        p.circles = [((0.02, 0.0), 0.005, True)]
    return p


def laid_out(views=("front", "top", "iso")):
    sheet = D.Sheet("A3")
    at = {"front": (100, 100), "top": (100, 200), "iso": (300, 100), "det_C": (300, 250)}
    for name in views:
        sheet.views[name] = {"origin": np.array(at[name], dtype=float), "scale": 1000.0,
                             "projection": projection()}
    return sheet


class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kw):
            self.calls.append((name, args, kw))
        return call


class Surface:
    """The surface's side of the tools: drawing, the preview items and the view lookup."""

    def __init__(self, host):
        self.host = host
        self._ghosts = []

    def drafting(self):
        return SimpleNamespace(GHOST=GHOST)

    def plot(self):
        return SimpleNamespace(sheet_entities=sheet_entities, with_part_layers=lambda d: d)

    def clear_preview(self):
        c = self.host.canvas
        for item in self._ghosts:
            c.delete(item)
        c.delete("ghostitem")
        self._ghosts = []

    def add_preview(self, items):
        self._ghosts.extend(items)

    def view_at(self, q):
        sheet = self.host.sheet
        found = None
        if sheet is None:
            return None
        for name, v in sheet.views.items():
            lo, hi = v["projection"].bbox()
            o, k = v["origin"], v["scale"]
            if np.all(o + lo * k - 4 <= q) and np.all(q <= o + hi * k + 4):
                found = name
        return found

    def draw(self):
        self.host.canvas.delete("all")
        self._ghosts = []
        self.host.log.append("draw")

    def status_scale(self):
        self.host.status.configure(text="A3, 1:1")

    def cancel_grip(self):
        self.host.log.append("cancel_grip")

    def update_sheet(self):
        self.host.log.append("update_sheet")

    def run(self, name):
        self.host.log.append(("run", name))


class Host:
    """The fields and neighbours of `DrawingSheet` that the sheet tools use."""

    def __init__(self, root, s=2.0):
        self.canvas = Canvas(root, s)
        self.status = tk.Label(root, text="")
        self.cmdline = Recorder()
        self.palette = Recorder()
        self.ws = SimpleNamespace(bar=Recorder())
        self.app = Recorder()
        self.engine = SimpleNamespace(selection=[], busy=False, escapes=[])
        self.engine.escape = lambda quiet=False: self.engine.escapes.append(quiet)
        self.spec = D.new_spec("t")
        self.doc = {}
        self.sheet = laid_out()
        self.space = "sheet"
        self.panel_parent = None
        self.log = []
        self.surface = Surface(self)
        self.tools = SheetTools(self)

    def set_space(self, space):
        self.space = space
        self.log.append(("set_space", space))

    def build_panel(self, parent):
        self.log.append("build_panel")

    def text(self):
        return self.status.cget("text")

    def at(self, view, p):
        """Sheet point of view point ``p`` of ``view``."""
        v = self.sheet.views[view]
        return v["origin"] + np.asarray(p, dtype=float) * v["scale"]


class App:
    """The window as the Drawing workspace sees it: a project, settings, icons, and a
    count of the changes it was told of."""

    def __init__(self, root):
        self.root = root
        self.document = SimpleNamespace(
            project={"name": "Bracket", "material": {"name": "Steel"}, "geometry": {}})
        self.settings = {"last_dir": ""}
        self.icons = widgets.Icons(root)
        self.changes = 0

    @property
    def project(self):
        return self.document.project

    def changed(self):
        self.changes += 1

    def log(self, message, tag=None):
        pass

    def toggle_inspector(self, show=None):
        pass
