"""A small drawing workspace for the sheet-tool tests: `ToolsMixin` on a real Tk
canvas and a laid-out `Sheet` of hand-made views, with the parts of the
workspace that other modules own (canvas input, panels, layout job, engine,
palette, ribbon) replaced by recorders.

Views, at 1 paper mm per model mm (scale 1000): "front" at (100, 100) spans
view x 0 to 0.04 and y -0.02 to 0.02 with its corners as snap points and a
circle of radius 5 mm round (0.02, 0); "top" at (100, 200) the same box;
"iso" at (300, 100).
"""

import math
import tkinter as tk
from types import SimpleNamespace

import numpy as np

from qorvane import drawing as D
from qorvane.gui import _sheetcanvas
from qorvane.gui._sheettools import ToolsMixin

GHOST = "#E0731F"


def linear_from(view, v, a, b, q):
    """Stand-in of the canvas module's linear dimension (used while it is missing)."""
    a, b, q = (np.asarray(x, dtype=float) for x in (a, b, q))
    o, s = np.asarray(v["origin"], dtype=float), float(v["scale"])
    pa, pb = o + a * s, o + b * s
    lo, hi = np.minimum(pa, pb), np.maximum(pa, pb)
    inx, iny = lo[0] <= q[0] <= hi[0], lo[1] <= q[1] <= hi[1]
    if inx and not iny:
        d, n = "h", np.array([0.0, 1.0])
    elif iny and not inx:
        d, n = "v", np.array([1.0, 0.0])
    else:
        u = (pb - pa) / max(float(np.hypot(*(pb - pa))), 1e-9)
        d, n = "aligned", np.array([-u[1], u[0]])
    t = float(q @ n)
    hi_t, lo_t = max(float(pa @ n), float(pb @ n)), min(float(pa @ n), float(pb @ n))
    return {"view": view, "kind": "linear", "p1": [float(a[0]), float(a[1])],
            "p2": [float(b[0]), float(b[1])], "dir": d,
            "offset": t - hi_t if t >= hi_t else t - lo_t}


def auto_mag(extent, target=55.0):
    """Stand-in of the canvas module's detail magnification (used while it is missing)."""
    w = max(target / max(float(extent), 1e-6), 1.0)
    return min(D.DETAIL_MAGS, key=lambda m: abs(math.log(m) - math.log(w)))


def install(monkeypatch):
    """Give the canvas module the two functions the tools call, when it lacks them."""
    for name, f in (("linear_from", linear_from), ("auto_mag", auto_mag)):
        if not hasattr(_sheetcanvas, name):
            monkeypatch.setattr(_sheetcanvas, name, f, raising=False)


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


class Host(ToolsMixin):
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
        self.tool = None
        self.clicks = []
        self._radius = False
        self._shape = None
        self._dimdrag = None
        self._sel = None
        self._ghosts = []

    def _dr(self):
        return SimpleNamespace(GHOST=GHOST)

    def _pl(self):
        return SimpleNamespace(sheet_entities=sheet_entities, with_part_layers=lambda d: d)

    def _view_at(self, q):
        found = None
        if self.sheet is None:
            return None
        for name, v in self.sheet.views.items():
            lo, hi = v["projection"].bbox()
            o, k = v["origin"], v["scale"]
            if np.all(o + lo * k - 4 <= q) and np.all(q <= o + hi * k + 4):
                found = name
        return found

    def draw(self):
        self.canvas.delete("all")
        self._ghosts = []
        self.log.append("draw")

    def _status_scale(self):
        self.status.configure(text="A3, 1:1")

    def _cancel_grip(self):
        self.log.append("cancel_grip")

    def set_space(self, space):
        self.space = space
        self.log.append(("set_space", space))

    def build_panel(self, parent):
        self.log.append("build_panel")

    def update_sheet(self):
        self.log.append("update_sheet")

    def run(self, name):
        self.log.append(("run", name))

    def text(self):
        return self.status.cget("text")

    def at(self, view, p):
        """Sheet point of view point ``p`` of ``view``."""
        v = self.sheet.views[view]
        return v["origin"] + np.asarray(p, dtype=float) * v["scale"]
