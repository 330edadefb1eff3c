"""The shape sketcher: a modal dialog that draws the closed shapes of a sketch.

A sketch edited here holds shapes (``SketchShape`` records, plain dicts in
metres and degrees) in its "entities" list, in drawing order:

- ``{"type": "rectangle", "x", "y", "w", "h", "radius"}``: lower-left corner,
  width along u, height along v, corner fillet radius (optional, 0 = sharp);
- ``{"type": "circle", "xc", "yc", "r"}``;
- ``{"type": "regular", "xc", "yc", "r", "n", "angle"}``: a regular polygon
  with n corners on the circle of radius r, the first in direction ``angle``
  (degrees from +u; absent means 90);
- ``{"type": "slot", "x1", "y1", "x2", "y2", "r"}``: two round ends of radius
  r (half the width) about two different centres;
- ``{"type": "polygon", "points", "radius"}``: a free outline, its corners as
  [u, v] pairs, the closing side implicit.

Every shape is closed. A shape inside another is a hole, a shape inside a
hole an island, overlapping shapes join. The editor works on a deep copy of
the sketch and hands it back only on OK. Sketch points are (u, v) in metres;
the canvas works in pixels from its top-left corner, and ``to_screen`` and
``to_world`` are the only conversions between the two.
"""

import copy
import math
import tkinter as tk
from tkinter import ttk

import numpy as np

from .. import sketch as skm
from ..units import read_number
from . import widgets
from .i18n import N_, tr
from .widgets import PAL, Form, Tooltip, WrapLabel, num_text, px

TOOLS = (
    ("select", N_("Select and move")),
    ("line", N_("Line (closed outline)")),
    ("rectangle", N_("Rectangle")),
    ("circle", N_("Circle")),
    ("regular", N_("Polygon")),
    ("slot", N_("Slot")),
)

TOOL_TIPS = {
    "select": N_("Click a shape to select it and edit its dimensions; drag to move it; "
                 "Delete removes it."),
    "line": N_("Click corner after corner; click the first corner again (or press Enter) "
               "to close the outline."),
    "rectangle": N_("Drag from one corner to the opposite corner."),
    "circle": N_("Press at the centre and drag out the radius."),
    "regular": N_("Press at the centre and drag to a corner; set the number of sides first."),
    "slot": N_("Click the centre of one end, then the other end, then the width."),
}

FIELDS = {
    "rectangle": (("x", N_("Corner u"), True), ("y", N_("Corner v"), True),
                  ("w", N_("Width"), True), ("h", N_("Height"), True),
                  ("radius", N_("Corner radius (0 = sharp)"), True)),
    "circle": (("xc", N_("Centre u"), True), ("yc", N_("Centre v"), True),
               ("r", N_("Radius"), True)),
    "regular": (("xc", N_("Centre u"), True), ("yc", N_("Centre v"), True),
                ("r", N_("Corner radius from centre"), True), ("n", N_("Sides"), False),
                ("angle", N_("Angle of first corner (degrees)"), False)),
    "slot": (("x1", N_("End 1 centre u"), True), ("y1", N_("End 1 centre v"), True),
             ("x2", N_("End 2 centre u"), True), ("y2", N_("End 2 centre v"), True),
             ("r", N_("Half width"), True)),
    "polygon": (("radius", N_("Corner radius (0 = sharp)"), True),),
}

TYPE_LABEL = {
    "rectangle": N_("Rectangle"),
    "circle": N_("Circle"),
    "regular": N_("Polygon"),
    "slot": N_("Slot"),
    "polygon": N_("Outline"),
}

SNAP_PX = 9

HOT = "#E8833A"          # the selected shape and everything being drawn
U_AXIS = "#D2504B"
V_AXIS = "#3E9B5B"
MAX_SIDES = skm.MAX_POLYGON_SIDES   # a typed side count past this is taken as this


def describe(e):
    """One line of size text for a shape, in display units.

    >>> describe({"type": "rectangle", "w": 0.1, "h": 0.05})
    '0.1 m x 0.05 m'
    """
    u = widgets.units()

    def length(v):
        return u.fmt(float(v), "length")

    t = e["type"]
    if t == "rectangle":
        return length(e["w"]) + " x " + length(e["h"])
    if t == "circle":
        return tr("diameter {d}").format(d=length(2 * float(e["r"])))
    if t == "regular":
        return tr("{n} sides, {d} across corners").format(
            n=int(float(e["n"])), d=length(2 * float(e["r"])))
    if t == "slot":
        r = float(e["r"])
        dist = math.hypot(float(e["x2"]) - float(e["x1"]), float(e["y2"]) - float(e["y1"]))
        return length(dist + 2 * r) + " x " + length(2 * r)
    return tr("{n} corners").format(n=len(e.get("points", [])))


def _typing_widget(w):
    return isinstance(w, (ttk.Entry, tk.Entry, ttk.Spinbox, tk.Spinbox, tk.Text))


class SketchEditor(tk.Toplevel):
    """Edit a sketch in place. `result` is the edited sketch after OK (None after Cancel)."""

    def __init__(self, parent, sketch, dim=3, title="", references=(), allow_plane=True):
        super().__init__(parent)
        widgets.hand_back_focus(self)
        self.title(title or tr("Sketch"))
        self.transient(parent)
        self.configure(background=PAL["panel"])
        self.sk = copy.deepcopy(sketch) if sketch else skm.new()
        self.sk.setdefault("entities", [])
        self.dim = dim
        self.refs = list(references)
        self.result = None
        self.sel = None
        self.tool = tk.StringVar(self, "select" if self.sk["entities"] else "rectangle")
        self.snap = tk.BooleanVar(self, True)
        self.grid = tk.StringVar(self, num_text(
            widgets.units().from_si(self._default_grid(), "length")))
        self.sides = tk.StringVar(self, "6")
        self.drag = None
        self.clicks = []
        self.cursor = np.zeros(2)
        self.scale = 1.0
        self.centre = np.zeros(2)
        self._build(allow_plane)
        self.update_idletasks()
        self.fit()
        self.bind("<Escape>", lambda e: self.cancel_drawing())
        self.bind("<Return>", lambda e: self.close_line())
        self.bind("<Delete>", lambda e: self.delete())
        self.bind("<BackSpace>", lambda e: self.delete())

    # ---------------------------------------------------------------- window

    def _build(self, allow_plane):
        u = widgets.units()
        unit = u.unit("length")
        body = ttk.Frame(self, style="Panel.TFrame", padding=10)
        body.pack(fill="both", expand=True)
        top = ttk.Frame(body, style="Panel.TFrame")
        top.pack(fill="x")
        self.plane = tk.StringVar(self, self.sk.get("plane", "XY"))
        self.offset = tk.StringVar(self, num_text(
            u.from_si(float(self.sk.get("offset") or 0.0), "length")))
        if self.dim == 3 and allow_plane:
            ttk.Label(top, text=tr("Plane"), style="Panel.TLabel").pack(side="left")
            chooser = ttk.Combobox(top, textvariable=self.plane, values=skm.PLANES,
                                   state="readonly", width=5)
            chooser.pack(side="left", padx=(4, 12))
            chooser.bind("<<ComboboxSelected>>", lambda e: (self._plane_changed(), self.redraw()))
            ttk.Label(top, text=tr("Offset along the normal"), style="Panel.TLabel").pack(side="left")
            ttk.Entry(top, textvariable=self.offset, width=9).pack(side="left", padx=(4, 2))
            ttk.Label(top, text=unit, style="Muted.TLabel").pack(side="left", padx=(0, 12))
        ttk.Checkbutton(top, text=tr("Snap to grid"), variable=self.snap).pack(side="left")
        ttk.Label(top, text=tr("Grid"), style="Panel.TLabel").pack(side="left", padx=(10, 4))
        grid_field = ttk.Entry(top, textvariable=self.grid, width=7)
        grid_field.pack(side="left")
        grid_field.bind("<Return>", lambda e: self.redraw())
        grid_field.bind("<FocusOut>", lambda e: self.redraw())
        ttk.Label(top, text=unit, style="Muted.TLabel").pack(side="left", padx=(2, 0))
        ttk.Button(top, text=tr("Fit"), command=self.fit).pack(side="right")

        mid = ttk.Frame(body, style="Panel.TFrame")
        mid.pack(fill="both", expand=True, pady=(8, 0))
        tools = ttk.Frame(mid, style="Panel.TFrame")
        tools.pack(side="left", fill="y", padx=(0, 8))
        for key, label in TOOLS:
            b = ttk.Radiobutton(tools, text=tr(label), value=key, variable=self.tool,
                                style="SketchTool.TRadiobutton", command=self.cancel_drawing)
            b.pack(fill="x", pady=1)
            Tooltip(b, tr(TOOL_TIPS[key]))
        row = ttk.Frame(tools, style="Panel.TFrame")
        row.pack(fill="x", pady=(6, 0))
        ttk.Label(row, text=tr("Sides"), style="Panel.TLabel").pack(side="left")
        ttk.Spinbox(row, textvariable=self.sides, from_=3, to=64, width=4).pack(side="left", padx=(4, 0))
        ttk.Button(tools, text=tr("Delete"), command=self.delete).pack(fill="x", pady=(12, 0))

        self.canvas = tk.Canvas(mid, width=620, height=460, background=PAL["panel"],
                                highlightthickness=1, highlightbackground=PAL["line"],
                                highlightcolor=PAL["line"], cursor="crosshair")
        self.canvas.pack(side="left", fill="both", expand=True)
        side = ttk.Frame(mid, style="Panel.TFrame", width=280)
        side.pack(side="left", fill="y", padx=(8, 0))
        self.list = ttk.Treeview(side, columns=("size",), show="tree headings", height=8,
                                 selectmode="browse")
        self.list.heading("#0", text=tr("Shape"))
        self.list.heading("size", text=tr("Size"))
        self.list.column("#0", width=110)
        self.list.column("size", width=160)
        self.list.pack(fill="x")
        self.list.bind("<<TreeviewSelect>>", lambda e: self._list_selected())
        self.props = ttk.Frame(side, style="Panel.TFrame")
        self.props.pack(fill="x", pady=(8, 0))

        self.status = WrapLabel(body, text="", style="Muted.TLabel", wraplength=px(900),
                                justify="left")
        self.status.pack(fill="x", pady=(6, 0))
        bar = ttk.Frame(body, style="Panel.TFrame")
        bar.pack(fill="x", pady=(8, 0))
        ttk.Label(bar, text=tr("Shapes inside other shapes become holes; overlapping shapes join."),
                  style="Muted.TLabel").pack(side="left")
        ttk.Button(bar, text=tr("Cancel"), command=self.destroy).pack(side="right")
        ttk.Button(bar, text=tr("OK"), style="Primary.TButton", command=self.ok).pack(
            side="right", padx=(0, 6))

        c = self.canvas
        c.bind("<Configure>", lambda e: self.redraw())
        c.bind("<ButtonPress-1>", self._press)
        c.bind("<B1-Motion>", self._drag)
        c.bind("<ButtonRelease-1>", self._release)
        c.bind("<Double-Button-1>", lambda e: self.close_line())
        c.bind("<Motion>", self._motion)
        for b in ("2", "3"):
            c.bind(f"<ButtonPress-{b}>", self._pan_start)
            c.bind(f"<B{b}-Motion>", self._pan_move)
        c.bind("<MouseWheel>", lambda e: self._zoom(1.2 if e.delta > 0 else 1 / 1.2, e.x, e.y))
        c.bind("<Button-4>", lambda e: self._zoom(1.2, e.x, e.y))
        c.bind("<Button-5>", lambda e: self._zoom(1 / 1.2, e.x, e.y))
        self.refresh_list()

    def _plane_changed(self):
        self.sk["plane"] = self.plane.get()

    # ------------------------------------------------------------- lifecycle

    def run(self):
        """Place the window over its master, make it modal and wait; the result."""
        self.update_idletasks()
        m = self.master
        x = m.winfo_rootx() + max((m.winfo_width() - self.winfo_width()) // 2, 0)
        y = m.winfo_rooty() + max((m.winfo_height() - self.winfo_height()) // 4, 0)
        self.geometry(f"+{x}+{y}")
        self.grab_set()
        # the keys pressed next (Escape, Return, Delete) are the sketcher's, not those of
        # the dialog behind it
        self.canvas.focus_set()
        self.fit()
        self.wait_window(self)
        return self.result

    def ok(self):
        """Accept the sketch and close, or say in the status line why not."""
        if self.dim == 3:
            try:
                off = widgets.units().to_si(widgets.plain_number(self.offset.get(),
                                                                 tr("Offset")), "length")
            except ValueError as exc:
                self.status.configure(text=str(exc) if widgets.decimal_comma() else
                                      tr("The offset must be a number."))
                return
            self.sk["offset"] = float(off)
            self.sk["plane"] = self.plane.get()
        # sizes typed into the property panel and not yet applied are part of the sketch
        # accepted; a refused one keeps the sketcher open, saying why
        if not self._take_typed():
            return
        problems = skm.check(self.sk, open_ok=False)
        if problems:
            self.status.configure(text="; ".join(problems))
            return
        self.result = self.sk
        self.destroy()

    @staticmethod
    def _ok(e):
        """Whether the sketch geometry can outline the shape ``e``."""
        try:
            skm.outline(e)
        except (ValueError, KeyError, TypeError):
            return False
        return True

    # ------------------------------------------------------------------ view

    def to_screen(self, p):
        """Canvas pixel (x, y) of the sketch point p."""
        w, h = self.canvas.winfo_width(), self.canvas.winfo_height()
        return (w / 2 + (float(p[0]) - self.centre[0]) * self.scale,
                h / 2 - (float(p[1]) - self.centre[1]) * self.scale)

    def to_world(self, x, y):
        """Sketch point (u, v) at the canvas pixel (x, y)."""
        w, h = self.canvas.winfo_width(), self.canvas.winfo_height()
        return np.array([self.centre[0] + (x - w / 2) / self.scale,
                         self.centre[1] - (y - h / 2) / self.scale])

    def _extent(self):
        pts = [skm.outline(e) for e in self.sk["entities"] if self._ok(e)]
        pts += [np.asarray(p, float).reshape(-1, 2) for _, p in self.refs if len(p)]
        if not pts:
            return np.array([-0.05, -0.05]), np.array([0.05, 0.05])
        allp = np.vstack(pts)
        return allp.min(axis=0), allp.max(axis=0)

    def _default_grid(self):
        lo, hi = self._extent()
        span = float(max(hi[0] - lo[0], hi[1] - lo[1]))
        if not np.all(np.isfinite(lo)):
            span = 0.1
        return 10.0 ** math.floor(math.log10(max(span, 1e-9) / 20))

    def grid_step(self):
        """The grid step in metres; the default grid when the field is no positive number."""
        try:
            g = widgets.units().to_si(widgets.plain_number(self.grid.get(), tr("Grid")),
                                      "length")
        except ValueError:
            return self._default_grid()
        if g > 0 and math.isfinite(g):
            return float(g)
        return self._default_grid()

    def fit(self):
        """Frame the shapes and references in the canvas."""
        lo, hi = self._extent()
        size = np.maximum(hi - lo, 1e-9)
        w = max(self.canvas.winfo_width(), 200)
        h = max(self.canvas.winfo_height(), 200)
        self.scale = 0.8 * min(w / size[0], h / size[1])
        self.centre = (lo + hi) / 2
        self.redraw()

    def _zoom(self, f, x, y):
        before = self.to_world(x, y)
        self.scale *= f
        after = self.to_world(x, y)
        self.centre = self.centre + (before - after)
        self.redraw()

    def _pan_start(self, e):
        self._pan = (e.x, e.y, self.centre.copy())

    def _pan_move(self, e):
        x0, y0, c0 = self._pan
        self.centre = c0 - np.array([(e.x - x0) / self.scale, -(e.y - y0) / self.scale])
        self.redraw()

    # -------------------------------------------------------------- snapping

    def key_points(self):
        """Origin, shape centres, slot ends and corners, then the points clicked so far."""
        pts = [np.zeros(2)]
        for e in self.sk["entities"]:
            t = e.get("type")
            try:
                if t in ("circle", "regular"):
                    pts.append(np.array([float(e["xc"]), float(e["yc"])]))
                if t == "slot":
                    a = np.array([float(e["x1"]), float(e["y1"])])
                    b = np.array([float(e["x2"]), float(e["y2"])])
                    pts += [a, b]
                if t in ("rectangle", "polygon", "regular"):
                    pts += [np.array([float(c[0]), float(c[1])]) for c in skm.corners(e)]
            except (ValueError, KeyError, TypeError, IndexError):
                continue
        pts += [np.asarray(p, float) for p in self.clicks]
        return pts

    def snapped(self, x, y):
        """The sketch point the tools use for the canvas pixel (x, y)."""
        p = self.to_world(x, y)
        best, dist = None, SNAP_PX
        for k in self.key_points():
            sx, sy = self.to_screen(k)
            d = math.hypot(sx - x, sy - y)
            if d < dist:
                best, dist = k, d
        if best is not None:
            return np.array(best, dtype=float)
        if self.snap.get():
            g = self.grid_step()
            return np.array([g * round(p[0] / g), g * round(p[1] / g)], dtype=float)
        return p

    # --------------------------------------------------------------- drawing

    def _axis_names(self):
        if self.dim == 3:
            return skm.AXES.get(self.plane.get(), ("x", "y"))
        return ("x", "y")

    def redraw(self):
        """Rebuild the whole canvas from the editor state."""
        c = self.canvas
        c.delete("all")
        w, h = c.winfo_width(), c.winfo_height()
        if w < 2:
            return
        lo, hi = self.to_world(0, h), self.to_world(w, 0)
        g = self.grid_step()
        while g * self.scale < 10:
            g *= 5
        u = math.floor(lo[0] / g) * g
        while u <= hi[0]:
            sx = self.to_screen((u, 0))[0]
            c.create_line(sx, 0, sx, h, fill=PAL["bg"])
            u += g
        v = math.floor(lo[1] / g) * g
        while v <= hi[1]:
            sy = self.to_screen((0, v))[1]
            c.create_line(0, sy, w, sy, fill=PAL["bg"])
            v += g
        ox, oy = self.to_screen((0, 0))
        a, b = self._axis_names()
        c.create_line(0, oy, w, oy, fill=U_AXIS, dash=(4, 3))
        c.create_line(ox, 0, ox, h, fill=V_AXIS, dash=(4, 3))
        c.create_text(w - 6, oy - 4, text=a, fill=U_AXIS, anchor="se")
        c.create_text(ox + 4, 6, text=b, fill=V_AXIS, anchor="nw")
        for _label, pts in self.refs:
            pts = np.asarray(pts, float).reshape(-1, 2)
            if len(pts) < 2:
                continue
            xy = [self.to_screen(p) for p in np.vstack((pts, pts[:1]))]
            c.create_line(*[q for p in xy for q in p], fill=PAL["muted"], dash=(2, 3))
        ents = self.sk["entities"]
        n = len(ents)
        depth = [0] * n
        if all(self._ok(e) for e in ents):
            try:
                d = list(skm.depths(self.sk))
                if len(d) == n:
                    depth = d
            except (ValueError, KeyError):
                pass
        for i in sorted(range(n), key=lambda k: depth[k]):
            e = ents[i]
            if not self._ok(e):
                continue
            xy = [q for p in skm.outline(e) for q in self.to_screen(p)]
            fill = PAL["accent_soft"] if depth[i] % 2 == 0 else PAL["panel"]
            if i == self.sel:
                c.create_polygon(*xy, fill=fill, outline=HOT, width=3)
                self._dimensions(e)
            else:
                c.create_polygon(*xy, fill=fill, outline=PAL["accent"], width=2)
        self._preview()

    def _dimensions(self, e):
        """Size labels of the selected shape."""
        u = widgets.units()
        c = self.canvas

        def length(v):
            return u.fmt(float(v), "length")

        t = e.get("type")
        if t == "rectangle":
            x, y, w, h = (float(e[k]) for k in ("x", "y", "w", "h"))
            sx, sy = self.to_screen((x + w / 2, y))
            c.create_text(sx, sy + 12, text=length(w), fill=HOT)
            sx, sy = self.to_screen((x + w, y + h / 2))
            c.create_text(sx + 6, sy, text=length(h), fill=HOT, anchor="w")
        elif t == "circle":
            sx, sy = self.to_screen((float(e["xc"]), float(e["yc"])))
            c.create_text(sx, sy, text="Ø " + length(2 * float(e["r"])), fill=HOT)
        elif t == "regular":
            sx, sy = self.to_screen((float(e["xc"]), float(e["yc"])))
            c.create_text(sx, sy, text=length(2 * float(e["r"])), fill=HOT)
        elif t == "slot":
            mid = ((float(e["x1"]) + float(e["x2"])) / 2, (float(e["y1"]) + float(e["y2"])) / 2)
            sx, sy = self.to_screen(mid)
            c.create_text(sx, sy, text=describe(e), fill=HOT)

    def _preview(self):
        """The shape the current gesture would make, and the snapped pointer dot."""
        c = self.canvas
        tool = self.tool.get()
        if self.drag is not None and self.drag.get("kind") == "new":
            s = self._from_drag(self.drag["start"], self.cursor)
            if s is not None and self._ok(s):
                xy = [q for p in skm.outline(s) for q in self.to_screen(p)]
                c.create_polygon(*xy, fill="", outline=HOT, width=2, dash=(5, 3))
        if tool == "line" and self.clicks:
            xy = [q for p in list(self.clicks) + [self.cursor] for q in self.to_screen(p)]
            c.create_line(*xy, fill=HOT, width=2)
            for p in self.clicks:
                x, y = self.to_screen(p)
                c.create_oval(x - 3, y - 3, x + 3, y + 3, outline=HOT)
        if tool == "slot" and self.clicks:
            if len(self.clicks) == 1:
                c.create_line(*self.to_screen(self.clicks[0]), *self.to_screen(self.cursor),
                              fill=HOT, width=2, dash=(5, 3))
            else:
                s = self._slot(self.clicks[0], self.clicks[1], self.cursor)
                if s is not None and self._ok(s):
                    xy = [q for p in skm.outline(s) for q in self.to_screen(p)]
                    c.create_polygon(*xy, fill="", outline=HOT, width=2, dash=(5, 3))
        x, y = self.to_screen(self.cursor)
        c.create_oval(x - 2, y - 2, x + 2, y + 2, fill=HOT, outline="")

    # ---------------------------------------------------------------- tools

    def _motion(self, e):
        p = self.snapped(e.x, e.y)
        self.cursor = p
        u = widgets.units()
        a, b = self._axis_names()
        self.status.configure(
            text=f"{a} = {u.fmt(p[0], 'length')}   {b} = {u.fmt(p[1], 'length')}     "
                 + tr(TOOL_TIPS[self.tool.get()]))
        self.redraw()

    def _press(self, e):
        # a press in the view leaves the property panel's fields: what they hold is taken
        # first, and a refused text holds the press back, saying why
        if not self._take_typed():
            return
        p = self.snapped(e.x, e.y)
        self.cursor = p
        tool = self.tool.get()
        if tool == "select":
            i = self.pick(e.x, e.y)
            self.select(i)
            if i is not None:
                self.drag = {"kind": "move", "start": p,
                             "orig": copy.deepcopy(self.sk["entities"][i])}
        elif tool in ("rectangle", "circle", "regular"):
            self.drag = {"kind": "new", "start": p}
        elif tool == "line":
            if len(self.clicks) >= 3:
                fx, fy = self.to_screen(self.clicks[0])
                if math.hypot(fx - e.x, fy - e.y) <= SNAP_PX:
                    self.close_line()
                    return
            if not self.clicks or not np.array_equal(p, self.clicks[-1]):
                self.clicks.append(p)
            self.redraw()
        elif tool == "slot":
            if len(self.clicks) < 2:
                if not self.clicks or not np.array_equal(p, self.clicks[0]):
                    self.clicks.append(p)
            else:
                s = self._slot(self.clicks[0], self.clicks[1], p)
                self.clicks = []
                if s is not None:
                    self.add(s)
            self.redraw()

    def _drag(self, e):
        p = self.snapped(e.x, e.y)
        self.cursor = p
        if self.drag is not None and self.drag.get("kind") == "move" and self.sel is not None:
            self.sk["entities"][self.sel] = self._moved(self.drag["orig"], p - self.drag["start"])
            self.refresh_list(keep=True)
        self.redraw()

    def _release(self, e):
        if self.drag is None:
            return
        p = self.snapped(e.x, e.y)
        if self.drag["kind"] == "new":
            s = self._from_drag(self.drag["start"], p)
            if s is not None and self._ok(s):
                self.add(s)
        else:
            self.show_props()
        self.drag = None
        self.redraw()

    def _sides(self):
        try:
            n = int(self.sides.get().strip())
        except ValueError:
            return 6
        return min(max(n, 3), MAX_SIDES)

    def _from_drag(self, a, b):
        """The shape a drag from a to b makes with the active tool, or None."""
        t = self.tool.get()
        d = np.asarray(b, float) - np.asarray(a, float)
        if t == "rectangle":
            if abs(d[0]) == 0 or abs(d[1]) == 0:
                return None
            lo = np.minimum(a, b)
            return {"type": "rectangle", "x": float(lo[0]), "y": float(lo[1]),
                    "w": float(abs(d[0])), "h": float(abs(d[1])), "radius": 0.0}
        r = float(math.hypot(d[0], d[1]))
        if r == 0:
            return None
        if t == "circle":
            return {"type": "circle", "xc": float(a[0]), "yc": float(a[1]), "r": r}
        if t == "regular":
            return {"type": "regular", "xc": float(a[0]), "yc": float(a[1]), "r": r,
                    "n": self._sides(),
                    "angle": round(math.degrees(math.atan2(d[1], d[0])), 6)}
        return None

    @staticmethod
    def _slot(a, b, p):
        """A slot with end centres a and b and half width the distance of p from their line."""
        a, b, p = (np.asarray(q, float) for q in (a, b, p))
        d = b - a
        length = math.hypot(d[0], d[1])
        if length == 0:
            return None
        q = p - a
        r = abs(d[0] * q[1] - d[1] * q[0]) / length
        if r == 0:
            return None
        return {"type": "slot", "x1": float(a[0]), "y1": float(a[1]),
                "x2": float(b[0]), "y2": float(b[1]), "r": float(r)}

    def close_line(self):
        """Close the outline of the line tool when it has three corners or more."""
        if self.tool.get() != "line" or len(self.clicks) < 3:
            return
        e = {"type": "polygon", "points": [[float(p[0]), float(p[1])] for p in self.clicks],
             "radius": 0.0}
        self.clicks = []
        if self._ok(e):
            self.add(e)
        else:
            try:
                skm.outline(e)
            except ValueError as exc:
                self.status.configure(text=tr("Not added: {why}").format(why=exc))
        self.redraw()

    def cancel_drawing(self):
        """Drop the points clicked so far and the gesture in progress."""
        self.clicks = []
        self.drag = None
        self.redraw()

    # ------------------------------------------------------ picking, moving

    def pick(self, x, y):
        """Position of the smallest shape hit at the canvas pixel (x, y), or None."""
        p = self.to_world(x, y)
        hits = []
        for i, e in enumerate(self.sk["entities"]):
            if not self._ok(e):
                continue
            o = skm.outline(e)
            near = min(math.hypot(sx - x, sy - y) for sx, sy in map(self.to_screen, o)) <= SNAP_PX
            if near or skm.inside(o, p):
                hits.append((skm.area(e), i))
        return min(hits)[1] if hits else None

    @staticmethod
    def _moved(e, d):
        """A copy of shape e moved by d (metres)."""
        c = copy.deepcopy(e)
        dx, dy = float(d[0]), float(d[1])
        for kx, ky in (("x", "y"), ("xc", "yc"), ("x1", "y1"), ("x2", "y2")):
            if kx in c:
                c[kx] = float(c[kx]) + dx
                c[ky] = float(c[ky]) + dy
        if c.get("type") == "polygon":
            c["points"] = [[float(u) + dx, float(v) + dy] for u, v in c["points"]]
        return c

    # ------------------------------------------------------ list, selection

    def add(self, e):
        """Append a finished shape and select it."""
        self.sk["entities"].append(e)
        self.sel = len(self.sk["entities"]) - 1
        self.refresh_list(keep=False)
        self.redraw()

    def delete(self):
        """Remove the selected shape, unless the keyboard focus is in a text field."""
        if self.sel is None:
            return
        try:
            focus = self.focus_get()
        except (KeyError, tk.TclError):
            focus = None
        if _typing_widget(focus):
            return
        del self.sk["entities"][self.sel]
        self.sel = None
        self.refresh_list(keep=False)
        self.redraw()

    def select(self, i):
        """Select shape i (None: nothing)."""
        self.sel = i
        self.refresh_list(keep=True)
        self.show_props()
        self.redraw()

    def refresh_list(self, keep=False):
        """Rebuild the rows; ``keep`` leaves the property panel alone."""
        lst = self.list
        lst.delete(*lst.get_children())
        ents = self.sk["entities"]
        for i, e in enumerate(ents):
            try:
                size = describe(e)
            except (KeyError, ValueError, TypeError):
                size = "?"
            label = TYPE_LABEL.get(e.get("type"), "")
            lst.insert("", "end", iid=str(i), text=f"{i + 1}. {tr(label) if label else ''}",
                       values=(size,))
        if self.sel is not None and self.sel < len(ents):
            lst.selection_set(str(self.sel))
        if not keep:
            self.show_props()

    def _list_selected(self):
        chosen = self.list.selection()
        i = int(chosen[0]) if chosen else None
        if i == self.sel:
            return
        if not self._take_typed():
            # the row of the shape whose text was refused stays chosen
            self.list.selection_set(str(self.sel))
            return
        self.sel = i
        if chosen:
            # the rows were made anew with the shape applied: the row chosen stays chosen
            self.list.selection_set(chosen)
        self.show_props()
        self.redraw()

    # -------------------------------------------------------- property panel

    def show_props(self):
        """Rebuild the property panel for the selected shape."""
        for w in self.props.winfo_children():
            w.destroy()
        self.vars, self.points_text, self._props_shown = {}, None, {}
        ents = self.sk["entities"]
        if self.sel is None or self.sel >= len(ents):
            WrapLabel(self.props, text=tr("Select a shape to type its exact size."),
                      style="Muted.TLabel", wraplength=px(260)).pack(anchor="w")
            return
        e = ents[self.sel]
        u = widgets.units()
        form = Form(self.props, label_width=14).pack()
        self.vars = {}
        for key, label, is_len in FIELDS.get(e.get("type"), ()):
            try:
                v = float(e.get(key, 0))
            except (TypeError, ValueError):
                v = 0.0
            if is_len:
                v = u.from_si(v, "length")
            var = tk.StringVar(self, num_text(v))
            self.vars[key] = var
            entry = form.entry(tr(label), var, u.unit("length") if is_len else "", width=10)
            entry.bind("<Return>", lambda ev: self.apply_props())
        if e.get("type") == "polygon":
            form.note(tr("Corners (u v, one pair per line):"))
            self.points_text = tk.Text(self.props, height=6, width=28)
            widgets.style_text(self.points_text)
            lines = [f"{num_text(u.from_si(float(p[0]), 'length'))} "
                     f"{num_text(u.from_si(float(p[1]), 'length'))}" for p in e.get("points", [])]
            self.points_text.insert("1.0", "\n".join(lines))
            self.points_text.pack(fill="x")
        ttk.Button(self.props, text=tr("Apply"), command=self.apply_props).pack(
            anchor="e", pady=(6, 0))
        self._props_shown = self._props_texts()

    def _props_texts(self):
        """The texts of the property panel's fields, by key ("points" the corners')."""
        texts = {key: var.get() for key, var in getattr(self, "vars", {}).items()}
        box = getattr(self, "points_text", None)
        if box is not None and box.winfo_exists():
            texts["points"] = box.get("1.0", "end")
        return texts

    def _take_typed(self):
        """Apply the sizes typed into the property panel and not yet applied, before
        anything else is done in the sketcher; False where a text is refused (the
        status line says why). Texts left as shown change nothing."""
        if self._props_texts() == getattr(self, "_props_shown", {}):
            return True
        return self.apply_props()

    def apply_props(self):
        """Read the panel back into the selected shape, or say why not; whether the
        shape took the panel's values."""
        if self.sel is None:
            return False
        e = copy.deepcopy(self.sk["entities"][self.sel])
        u = widgets.units()
        try:
            for key, _label, is_len in FIELDS.get(e.get("type"), ()):
                x = _number(self.vars[key].get())
                if is_len:
                    e[key] = float(u.to_si(x, "length"))
                elif key == "n":
                    e[key] = int(round(x))
                else:
                    e[key] = x
            if e.get("type") == "polygon":
                pts = []
                for line in self.points_text.get("1.0", "end").replace(",", " ").splitlines():
                    parts = line.split()
                    if not parts:
                        continue
                    if len(parts) != 2:
                        raise ValueError(tr("each corner needs two numbers"))
                    pts.append([float(u.to_si(_number(parts[0]), "length")),
                                float(u.to_si(_number(parts[1]), "length"))])
                e["points"] = pts
            skm.outline(e)
        except ValueError as exc:
            self.status.configure(text=tr("Not applied: {why}").format(why=exc))
            return False
        self.sk["entities"][self.sel] = e
        self.status.configure(text="")
        self.refresh_list(keep=True)
        self.redraw()
        self._props_shown = self._props_texts()
        return True


def _number(text):
    if widgets.decimal_comma():
        return widgets.plain_number(text, tr("Value"))
    x = read_number(text)
    if x is None:
        raise ValueError(tr("'{text}' is not a number").format(text=text.strip()))
    if not math.isfinite(x):
        raise ValueError(tr("'{text}' is not a finite number").format(text=text.strip()))
    return x
