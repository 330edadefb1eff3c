"""Stand-ins for the tests of the Drawing workspace's surface.

`StandInSheet` is a small `DrawingSheet`: the shared fields, the real surface
(`SheetSurface`) and the panel operations the surface relies on, with
`StandInTools`, the real tools part whose tool actions are recording stubs.
It works with stand-in modules of the drafting canvas and the drafting plot
module (`DRAFTING`, `PLOT`), with the interfaces the surface uses, given to the
surface at its construction; nothing is put in `sys.modules`.
"""

import copy
import math
import tkinter as tk
import types
from tkinter import ttk

import numpy as np

from qorvane.draft import commands as Cmd
from qorvane.draft import doc as Doc
from qorvane.draft import geom as G
from qorvane.gui import _sheetcanvas as SC
from qorvane.gui._sheettools import SheetTools


# ---- drafting canvas stand-in ----------------------------------------------------------------

def mix(a, b, t):
    ca = [int(a[i:i + 2], 16) for i in (1, 3, 5)]
    cb = [int(b[i:i + 2], 16) for i in (1, 3, 5)]
    return "#" + "".join("%02X" % round(x + (y - x) * t) for x, y in zip(ca, cb))


GHOST = "#E0731F"
SNAP_LABEL = {"endpoint": "Endpoint", "midpoint": "Midpoint", "center": "Centre",
              "quadrant": "Quadrant", "intersection": "Intersection",
              "perpendicular": "Perpendicular", "tangent": "Tangent", "nearest": "Nearest",
              "node": "Node", "grid": "Grid"}
_RANK = {"endpoint": 0, "intersection": 0, "center": 1, "midpoint": 1, "quadrant": 1, "node": 1,
         "perpendicular": 2, "tangent": 2, "nearest": 3}


def kind_label(kind):
    return {"line": "Line", "arc": "Arc", "circle": "Circle", "dim": "Dimension"}.get(kind, kind)


def grips(e):
    t = e["type"]
    if t == "line":
        a, b = G.P(e["p1"]), G.P(e["p2"])
        return [("p1", a), ("p2", b), ("mid", (a + b) / 2)]
    if t in ("pline", "spline", "leader"):
        return [(("v", i), G.P(p)) for i, p in enumerate(e["pts"])]
    if t == "circle":
        c = G.P(e["c"])
        return [("c", c)] + [(("r", a), G.polar(c, e["r"], a)) for a in (0, 90, 180, 270)]
    if t in ("text", "point"):
        return [("p", G.P(e["p"]))]
    if t == "dim":
        out = [("pos", G.P(e["pos"]))]
        if e.get("kind") == "linear":
            out += [("p1", G.P(e["p1"])), ("p2", G.P(e["p2"]))]
        return out
    return []


def apply_grip(e, key, q):
    out = copy.deepcopy(e)
    q = G.P(q)
    if key == "mid" and e["type"] == "line":
        return G.move(out, q - (G.P(e["p1"]) + G.P(e["p2"])) / 2)
    if key == "c":
        return G.move(out, q - G.P(e["c"]))
    if isinstance(key, tuple) and key[0] == "v":
        out["pts"][key[1]] = [float(q[0]), float(q[1])]
    elif isinstance(key, tuple) and key[0] == "r":
        out["r"] = max(float(np.hypot(*(q - G.P(e["c"])))), 1e-6)
    elif key in ("p", "p1", "p2", "pos"):
        out[key] = [float(q[0]), float(q[1])]
    return out


def track(base, q, ortho, polar_step, tol=4.0):
    if base is None:
        return q, None
    b, q = G.P(base), G.P(q)
    d = q - b
    if np.hypot(*d) <= 1e-12:
        return q, None
    if ortho:
        if abs(d[0]) >= abs(d[1]):
            return b + np.array([d[0], 0.0]), (0.0 if d[0] >= 0 else 180.0)
        return b + np.array([0.0, d[1]]), (90.0 if d[1] >= 0 else 270.0)
    if polar_step:
        a = math.degrees(math.atan2(d[1], d[0])) % 360.0
        k = round(a / polar_step) * polar_step
        if abs(a - k) <= tol:
            u = np.array([math.cos(math.radians(k)), math.sin(math.radians(k))])
            return b + u * float(d @ u), k % 360.0
    return q, None


class SnapIndex:
    def __init__(self, ents, extra_points, extra_ents, boxes=None):
        self.ents = list(ents) + list(extra_ents)
        self.n_own = len(ents)
        self.points = list(extra_points)

    def pick(self, q, r, own_only=True):
        best, bd = None, None
        for i, e in enumerate(self.ents[:self.n_own] if own_only else self.ents):
            try:
                d = G.distance(e, q)
            except (KeyError, ValueError, IndexError, TypeError):
                continue
            if d <= r and (bd is None or d < bd):
                best, bd = i, d
        return best

    def snap(self, q, r, modes, base=None):
        q = G.P(q)
        near = [e for e in self.ents if G.distance(e, q) <= r]
        cands = [(k, G.P(p)) for e in near for k, p in G.snap_points(e) if k in modes]
        if "endpoint" in modes:
            cands += [(k, G.P(p)) for k, p in self.points]
        if "intersection" in modes:
            for i, a in enumerate(near):
                for b in near[i + 1:]:
                    cands += [("intersection", G.P(p)) for p in G.intersections(a, b)]
        best = None
        for k, p in cands:
            d = float(np.hypot(*(p - q)))
            if d >= r - 1e-12:
                continue
            if best is None or d < best[0] - 1e-9 or (abs(d - best[0]) <= 1e-9
                                                      and _RANK[k] < _RANK[best[1]]):
                best = (d, k, p)
        return None if best is None else (best[1], best[2])


class DraftCanvas(tk.Canvas):
    def __init__(self, parent, **kw):
        super().__init__(parent, highlightthickness=0, **kw)
        self.s, self.ox, self.oy = 1.0, 0.0, 600.0
        self.paper, self.paper_colour = None, "#FFFFFF"
        self.grid_step, self.grid_on = 10.0, False

    def size(self):
        w, h = self.winfo_width(), self.winfo_height()
        return (w if w > 10 else 900, h if h > 10 else 600)

    def to_screen(self, q):
        q = np.asarray(q, dtype=float)
        return np.stack([self.ox + self.s * q[..., 0], self.oy - self.s * q[..., 1]], -1)

    def to_model(self, x, y):
        return np.array([(x - self.ox) / self.s, (self.oy - y) / self.s])

    def fit(self, lo, hi, margin=0.06):
        w, h = self.size()
        lo, hi = np.asarray(lo, dtype=float), np.asarray(hi, dtype=float)
        ext = np.maximum(hi - lo, 0.001)
        self.s = min(w * (1 - 2 * margin) / ext[0], h * (1 - 2 * margin) / ext[1])
        c = (lo + hi) / 2
        self.ox, self.oy = w / 2 - self.s * c[0], h / 2 + self.s * c[1]

    def clear_scene(self):
        self.delete("scene")

    def pan(self, dx, dy):
        self.ox += dx
        self.oy += dy
        self.move("scene", dx, dy)

    def zoom_at(self, x, y, f):
        m = self.to_model(x, y)
        s = min(max(self.s * f, 1e-4), 1e5)
        k = s / self.s
        self.s = s
        self.ox, self.oy = x - s * m[0], y + s * m[1]
        self.scale("scene", x, y, k, k)

    def crosshair(self, x, y, colour, box, size=None):
        self.delete("cursor")
        n = size if size is not None else max(self.size())
        g = box + 1
        for a, b, c, d in ((x - n, y, x - g, y), (x + g, y, x + n, y), (x, y - n, x, y - g),
                           (x, y + g, x, y + n)):
            self.create_line(a, b, c, d, fill=colour, tags=("overlay", "cursor"))
        if box:
            self.create_rectangle(x - box, y - box, x + box, y + box, outline=colour,
                                  tags=("overlay", "cursor"))

    def hide_crosshair(self):
        self.delete("cursor")

    def tooltip(self, x, y, lines, fg, bg):
        self.delete("dyn")
        if not lines:
            return
        t = self.create_text(x + 16, y + 16, text="\n".join(lines), anchor="nw", fill=fg,
                             tags=("overlay", "dyn"))
        x0, y0, x1, y1 = self.bbox(t)
        r = self.create_rectangle(x0 - 5, y0 - 3, x1 + 5, y1 + 3, fill=bg,
                                  tags=("overlay", "dyn"))
        self.tag_lower(r, t)

    def snap_marker(self, kind, q, colour="#13A05A", label=None):
        self.delete("snapmark")
        x, y = self.to_screen(q)
        s = 6
        self.create_rectangle(x - s, y - s, x + s, y + s, outline=colour, width=2,
                              tags=("overlay", "snapmark", "mark_" + kind))
        if label:
            self.create_text(x + s + 6, y + s + 6, text=label, anchor="nw", fill=colour,
                             tags=("overlay", "snapmark"))

    def draw_paper(self, frame):
        if self.paper is None:
            return
        a, b = self.to_screen((0, 0)), self.to_screen(self.paper)
        self.create_rectangle(a[0], b[1], b[0], a[1], fill=self.paper_colour,
                              outline=mix(frame, "#000000", 0.5), tags=("scene", "paper"))

    def draw_grid(self, colour):
        if not self.grid_on:
            return

    def prepare(self, doc, ents, background, tags=(), colour=None, mono=False):
        out = []
        for e in ents:
            if not Doc.visible(doc, e):
                continue
            try:
                pts = np.asarray(G.points(e), dtype=float).reshape(-1, 2)
            except (KeyError, ValueError, IndexError, TypeError):
                continue
            if len(pts) < 2:
                pts = np.vstack([pts, pts]) if len(pts) else np.zeros((2, 2))
            t = ["scene", *tags]
            if "id" in e:
                t.append("e%s" % e["id"])
            if "grp" in e:
                t.append(e["grp"])
            out.append({"pts": pts, "colour": colour or "#000000", "tags": tuple(t),
                        "box": (pts.min(axis=0), pts.max(axis=0))})
        return out

    def visible(self, prep, only_box=None):
        w, h = self.size()
        lo = self.to_model(0, h)
        hi = self.to_model(w, 0)
        if not prep:
            return []
        blo = np.array([p["box"][0] for p in prep])
        bhi = np.array([p["box"][1] for p in prep])
        return np.flatnonzero(np.all(bhi >= lo, axis=1) & np.all(blo <= hi, axis=1)).tolist()

    def draw_prepared(self, prep, which, width=None, dash=None):
        s, ox, oy = self.s, self.ox, self.oy
        for i in which:
            p = prep[i]
            pts = p["pts"]
            xy = np.column_stack([ox + s * pts[:, 0], oy - s * pts[:, 1]]).ravel().tolist()
            self.create_line(*xy, fill=p["colour"], width=width or 1, dash=dash or "",
                             tags=p["tags"])

    def draw_entities(self, doc, ents, background, tags=(), colour=None, width=None,
                      mono=False, only_box=None, dash=None):
        prep = self.prepare(doc, ents, background, tags=tags, colour=colour, mono=mono)
        self.draw_prepared(prep, self.visible(prep), width=width, dash=dash)

    def scene(self, tag):
        return Scene(self, tag)

    def set_view(self, s, ox, oy):
        k = s / self.s
        self.scale("scene", 0, 0, k, k)
        self.move("scene", ox - k * self.ox, oy - k * self.oy)
        self.s, self.ox, self.oy = s, ox, oy

    def refresh_scenes(self):
        for tag in getattr(self, "_scene_args", {}):
            self.delete(tag)
            self.draw_entities(*self._scene_args[tag], tags=(tag,))


class Scene:
    """The retained scene reduced to drawing its list afresh each time."""

    def __init__(self, canvas, tag):
        self.c, self.tag = canvas, tag

    @property
    def _s(self):
        return self.c.s if self.tag in getattr(self.c, "_scene_args", {}) else None

    def draw(self, doc, ents, background):
        self.c.__dict__.setdefault("_scene_args", {})[self.tag] = (doc, ents, background)
        self.c.delete(self.tag)
        self.c.draw_entities(doc, ents, background, tags=(self.tag,))

    update = draw


class CommandLine(ttk.Frame):
    def __init__(self, parent, on_submit, on_keyword, on_escape, commands):
        super().__init__(parent)
        self.on_submit, self.on_keyword, self.on_escape = on_submit, on_keyword, on_escape
        self.entry = ttk.Entry(self)
        self.entry.pack(fill="x")
        self.busy = self.text_mode = False
        self.log, self.prompt, self.suggested, self.popups_hidden = [], None, [], 0

    def set_prompt(self, text, keywords=(), default=None):
        self.prompt = (text, list(keywords), default)

    def add(self, text, tag="muted"):
        self.log.append((text, tag))

    def _hide_popup(self):
        self.popups_hidden += 1

    def _suggest(self, event):
        self.suggested.append(event.keysym)


def _drafting_module():
    m = types.ModuleType("qorvane.gui.drafting")
    m.__doc__ = "Stand-in of the drafting canvas for the surface's tests."
    for name in ("mix", "GHOST", "SNAP_LABEL", "kind_label", "grips", "apply_grip", "track",
                 "SnapIndex", "DraftCanvas", "CommandLine"):
        setattr(m, name, globals()[name])
    return m


# ---- drafting plot stand-in ------------------------------------------------------------------

PART_LAYER = {"name": "part", "on": True, "locked": False, "colour": 7, "linetype": "continuous",
              "lineweight": 0.35, "part": True}


def sheet_entities(sheet):
    return list(getattr(sheet, "entities", []))


def with_part_layers(doc):
    out = dict(doc)
    out["layers"] = list(doc["layers"]) + [dict(PART_LAYER)]
    return out


def extents(ents):
    if not ents:
        return np.zeros(2), np.array([100.0, 100.0])
    boxes = [G.bbox(e) for e in ents]
    return (np.min([b[0] for b in boxes], axis=0), np.max([b[1] for b in boxes], axis=0))


def _plot_module():
    m = types.ModuleType("qorvane.draft.plot")
    m.__doc__ = "Stand-in of the drafting plot module for the surface's tests."
    m.sheet_entities, m.with_part_layers, m.extents = sheet_entities, with_part_layers, extents
    return m


DRAFTING = _drafting_module()
PLOT = _plot_module()


# ---- laid-out sheet stand-ins ----------------------------------------------------------------

class Projection:
    def __init__(self, visible=(), tangent=(), snap=(), circles=(), bounds=None):
        self.visible = [np.asarray(p, dtype=float) for p in visible]
        self.tangent = [np.asarray(p, dtype=float) for p in tangent]
        self.snap = [np.asarray(p, dtype=float) for p in snap]
        self.circles = list(circles)
        self.bounds = bounds

    def bbox(self):
        if self.bounds is not None:
            return self.bounds
        pts = np.vstack(self.visible + self.tangent) if (self.visible or self.tangent) else None
        if pts is None:
            return ((0.0, 0.0), (0.0, 0.0))
        return tuple(pts.min(axis=0)), tuple(pts.max(axis=0))


class Sheet:
    def __init__(self, size="A3", w=420.0, h=297.0, scale=(1, 2), views=None, groups=None,
                 entities=()):
        self.size, self.w, self.h, self.scale = size, w, h, scale
        self.views = views or {}
        self.groups = groups or []
        self.entities = list(entities)


def square_view(origin, side=0.02, scale=1000.0):
    """A view record of a square of `side` metres at `origin` (paper mm)."""
    sq = [(0, 0), (side, 0), (side, side), (0, side), (0, 0)]
    return {"origin": tuple(origin), "scale": scale,
            "projection": Projection(visible=[sq], snap=sq[:4])}


# ---- the workspace stand-in ------------------------------------------------------------------

class App:
    def __init__(self, root, geometry=None):
        self.root = root
        self.document = types.SimpleNamespace(project={
            "geometry": geometry if geometry is not None else {"features": []}, "drawing": {}})
        self.changes = 0
        self.inspector = []

    @property
    def project(self):
        return self.document.project

    def changed(self):
        self.changes += 1

    def toggle_inspector(self, show=None):
        self.inspector.append(show)


class StandInTools(SheetTools):
    """The tools part with its tool actions replaced by recorders in the sheet's `calls`;
    how it takes the pointer from the surface is the real part's."""

    def _marker(self, q, ring=True, keep=False):
        c = self.ds.canvas
        x, y = c.to_screen(q)
        tags = ("scene", "overlay") if keep else ("overlay", "ghostitem")
        i = c.create_oval(x - 6, y - 6, x + 6, y + 6, outline=GHOST, width=2,
                          tags=tags + ("marker",))
        self.ds.surface.add_preview([i])

    def _show_selection(self):
        pass

    def cancel_tool(self, quiet=False):
        if self.tool is None and self._sel is None:
            return
        self.tool, self.clicks, self._sel = None, [], None
        self.ds.calls.append(("cancel_tool", quiet))

    def dim_at(self, q):
        for i, p in self.ds.dims.items():
            if math.dist(p, q) * self.ds.canvas.s <= 6:
                return i
        return None

    def select_dim(self, d):
        self._sel = d

    def press_tool(self, name):
        self.ds.calls.append(("press_tool", name))

    def preview(self, q, shift):
        self.ds.calls.append("tool_preview")

    def click(self, q, horizontal=None):
        self.ds.calls.append(("click", horizontal))

    def _detail_press(self, q):
        self._shape = {"start": q}

    def _detail_drag(self, q, shift):
        pass

    def _detail_release(self, q, shift):
        self._shape = None

    def _dim_drag_to(self, q):
        pass

    def _end_dim_drag(self, q):
        self._dimdrag = None

    def delete_selected(self):
        self.ds.calls.append("delete_selected")

    def start_section(self):
        self.ds.calls.append("start_section")

    def start_dimension(self):
        self.ds.calls.append("start_dimension")

    def start_detail(self, shape):
        self.ds.calls.append(("start_detail", shape))


class StandInSheet(ttk.Frame):
    """A `DrawingSheet` reduced to what its surface uses."""

    def __init__(self, parent, app):
        super().__init__(parent)
        self.app = app
        self.spec = app.project.setdefault("drawing", {})
        self.doc = Doc.ensure(self.spec.setdefault("draft", Doc.new_doc()))
        self.sheet = None
        self.space = "sheet"
        self.surface = SC.SheetSurface(self, drafting_module=DRAFTING, plot_module=PLOT)
        self.tools = StandInTools(self)
        d = self.surface.drafting()
        self.canvas = d.DraftCanvas(self, width=900, height=600)
        self.canvas.pack(fill="both", expand=True)
        self.status = ttk.Label(self, text="")
        self.coords = ttk.Label(self, text="", width=23)
        self.cmdline = d.CommandLine(self, self.surface.submit, self.surface.keyword,
                                     lambda: self.surface.escape(), Cmd.command_list)
        self.engine = Cmd.Engine(self.doc, self.space, ui=self.surface)
        self.aids = {"grid": False, "snap": False, "ortho": False, "polar": True, "osnap": True,
                     "lwt": True}
        self.polar_step = 15.0
        self.osnap_modes = list(SC.OSNAP_DEFAULT)
        self.panel_parent = None
        # recorded calls of the stand-in members
        self.calls = []
        self.dims = {}          # index -> sheet point of a view dimension (for dim_at)
        self.surface.bind_canvas()
        self.surface.prompt_changed()

    # -- panel members (stand-ins) --
    def _bg(self):
        return "#FFFFFF" if self.space == "sheet" else SC.MODEL_BG

    def _frame_colour(self):
        return "#C4C7CD"

    def save_spec(self):
        self.calls.append("save_spec")

    def build_panel(self, parent):
        self.panel_parent = parent
        self.calls.append("build_panel")

    def _refresh_palettes(self):
        self.calls.append("palettes")

    def laid_out(self, result):
        self.calls.append("laid_out")

    def toggle(self, aid):
        self.aids[aid] = not self.aids[aid]
        self.calls.append(("toggle", aid))

    def set_space(self, key):
        if key == self.space:
            return
        self.surface.escape(quiet=True)
        self.space = self.engine.space = key
        self.engine.selection = []
        self.surface.refit()
        self.surface.reindex()
        self.surface.draw()

    def import_dxf(self, path=None):
        self.calls.append("import_dxf")

    def export(self, ext):
        self.calls.append(("export", ext))
