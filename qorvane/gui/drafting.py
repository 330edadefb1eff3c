"""Drafting canvas and palettes: the least the Drawing workspace builds on.

A small stand-in for the drafting canvas (:class:`DraftCanvas`, the view transform
and entity drawing), the floating command line (:class:`CommandLine`), the tool
palette (:class:`DraftPalette`), the layer table (:class:`LayersPalette`) and the
properties form (:class:`PropertiesPalette`). The names and arguments are those the
workspace uses; the full canvas and palettes replace this module.
"""

import tkinter as tk
from tkinter import ttk

import numpy as np

from qorvane.draft import doc as Doc
from qorvane.draft import geom as G
from qorvane.gui.i18n import N_, tr
from qorvane.gui.widgets import PAL, Tooltip, px

__all__ = ["GHOST", "SNAP_LABEL", "PALETTE", "mix", "grips", "apply_grip", "kind_label", "track",
           "DraftCanvas", "SnapIndex", "CommandLine", "DraftPalette", "LayersPalette",
           "PropertiesPalette"]

#: Colour of previews.
GHOST = "#E0731F"

#: Snap kind -> its label.
SNAP_LABEL = {"endpoint": N_("Endpoint"), "midpoint": N_("Midpoint"), "center": N_("Centre"),
              "quadrant": N_("Quadrant"), "intersection": N_("Intersection"),
              "perpendicular": N_("Perpendicular"), "tangent": N_("Tangent"),
              "nearest": N_("Nearest"), "node": N_("Node"), "grid": N_("Grid")}

#: Sections of the tool palette: (title, [(key, icon, large), ...]).
PALETTE = [
    (N_("Draw"), [(k, k.lower(), i < 4) for i, k in enumerate(
        ("LINE", "PLINE", "CIRCLE", "ARC", "RECTANG", "POLYGON", "ELLIPSE", "SPLINE", "POINT"))]),
    (N_("Modify"), [(k, k.lower(), i < 4) for i, k in enumerate(
        ("MOVE", "COPY", "TRIM", "OFFSET", "FILLET", "ROTATE", "SCALE", "MIRROR", "STRETCH",
         "ARRAY", "EXTEND", "CHAMFER", "BREAK", "JOIN", "EXPLODE", "MATCHPROP", "ERASE"))]),
    (N_("Annotate"), [(k, k.lower(), i < 4) for i, k in enumerate(
        ("TEXT", "MTEXT", "LEADER", "HATCH", "DIMLINEAR", "DIMALIGNED", "DIMANGULAR",
         "DIMRADIUS", "DIMDIAMETER"))]),
    (N_("Part views"), [(k, k.split(":")[1], i < 3) for i, k in enumerate(
        ("sheet:section", "sheet:detail_circle", "sheet:dimension", "sheet:update",
         "sheet:detail_rect", "sheet:detail_free"))]),
    (N_("Inquiry"), [(k, k.lower(), False) for k in
                     ("DIST", "AREA", "ID", "LAYER", "PROPERTIES", "zoom")]),
]

_KIND = {"line": N_("Line"), "pline": N_("Polyline"), "circle": N_("Circle"), "arc": N_("Arc"),
         "ellipse": N_("Ellipse"), "spline": N_("Spline"), "point": N_("Point"),
         "text": N_("Text"), "dim": N_("Dimension"), "leader": N_("Leader"),
         "hatch": N_("Hatch")}


def mix(a, b, t):
    """Colour ``a`` blended the fraction ``t`` of the way to ``b`` ("#RRGGBB")."""
    ca = [int(a.lstrip("#")[i:i + 2], 16) for i in (0, 2, 4)]
    cb = [int(b.lstrip("#")[i:i + 2], 16) for i in (0, 2, 4)]
    return "#" + "".join("%02X" % round(x + (y - x) * t) for x, y in zip(ca, cb))


def kind_label(kind):
    """The translated name of a kind of object."""
    return tr(_KIND.get(kind, kind))


def grips(e):
    """(key, point) grips of an entity: its snap points."""
    return [(k + str(i), G.P(p)) for i, (k, p) in enumerate(G.snap_points(e))]


def apply_grip(e, key, q):
    """``e`` with grip ``key`` moved to ``q``: the stand-in moves the whole entity."""
    for k, p in grips(e):
        if k == key:
            return G.move(e, G.P(q) - p)
    return dict(e)


def track(base, q, step_deg=None, ortho=False):
    """``q`` constrained from ``base``: horizontal or vertical (ortho), or to the nearest
    multiple of ``step_deg`` degrees."""
    base, q = G.P(base), G.P(q)
    d = q - base
    r = float(np.hypot(*d))
    if r == 0:
        return q
    a = np.degrees(np.arctan2(d[1], d[0]))
    if ortho:
        a = round(a / 90.0) * 90.0
    elif step_deg:
        a = round(a / step_deg) * step_deg
    else:
        return q
    return base + r * np.array([np.cos(np.radians(a)), np.sin(np.radians(a))])


class DraftCanvas(tk.Canvas):
    """A canvas in model millimetres, x right and y up."""

    def __init__(self, parent, bg, **kw):
        super().__init__(parent, background=bg, highlightthickness=0, borderwidth=0,
                         takefocus=1, **kw)
        self.scale = 2.0
        self.origin = (40.0, 400.0)
        self.lwt = True
        self.paper = None
        self.paper_colour = "#FFFFFF"
        self.grid_on = False
        self.grid_step = 10.0
        self.reserve = (0, 0)

    def size(self):
        return max(self.winfo_width(), 1), max(self.winfo_height(), 1)

    def to_screen(self, q):
        return (self.origin[0] + q[0] * self.scale, self.origin[1] - q[1] * self.scale)

    def fit(self, lo, hi, margin=0.06):
        w, h = self.size()
        top, bottom = self.reserve
        hh = max(h - top - bottom, 40)
        dx = max(float(hi[0] - lo[0]), 0.001)
        dy = max(float(hi[1] - lo[1]), 0.001)
        self.scale = min(w * (1 - 2 * margin) / dx, hh * (1 - 2 * margin) / dy)
        cx, cy = (float(lo[0]) + float(hi[0])) / 2, (float(lo[1]) + float(hi[1])) / 2
        self.origin = (w / 2 - cx * self.scale, top + hh / 2 + cy * self.scale)


class SnapIndex:
    """Snap and pick points of entities (own entities first)."""

    def __init__(self, entities=(), extra=()):
        self.entities = list(entities)
        self.points = [(k, G.P(p)) for e in self.entities for k, p in G.snap_points(e)]
        self.points += list(extra)


class CommandLine(ttk.Frame):
    """The floating command line: a log, the prompt and an entry."""

    def __init__(self, parent, on_submit, on_keyword, on_escape, commands):
        super().__init__(parent, style="Cmd.TFrame")
        self.on_submit, self.on_keyword, self.on_escape = on_submit, on_keyword, on_escape
        self.commands = commands
        self.lines = []
        self.log = tk.Text(self, height=3, relief="flat", wrap="word",
                           background=PAL.get("panel", "#FFFFFF"))
        self.prompt = ttk.Label(self, text="")
        self.entry = ttk.Entry(self)
        self.prompt.pack(side="top", anchor="w", padx=px(4))
        self.entry.pack(side="top", fill="x", padx=px(4), pady=px(2))
        self.entry.bind("<Return>", self._enter)
        self.entry.bind("<KP_Enter>", self._enter)
        self.entry.bind("<Escape>", lambda e: (self.on_escape(), "break")[1])

    def _enter(self, e=None):
        text = self.entry.get().strip()
        self.entry.delete(0, "end")
        self.on_submit(text)
        return "break"

    def add(self, text, tag="muted"):
        """Append ``text`` to the log (the last 200 lines are kept) and show the log."""
        self.lines.append((text, tag))
        del self.lines[:-200]
        if not self.log.winfo_ismapped():
            self.log.pack(side="top", fill="x", before=self.prompt)
        self.log.insert("end", text + "\n", tag)
        self.log.see("end")

    def set_prompt(self, text, keywords=()):
        self.prompt.configure(text=text)


class DraftPalette(ttk.Frame):
    """The drafting tools in folding sections; a tool button calls ``on_tool(key)``."""

    def __init__(self, parent, icons, on_tool, folded=None):
        super().__init__(parent, style="Nav.TFrame")
        self.folded = {} if folded is None else folded
        self.buttons = {}
        self.bodies = {}
        for title, tools in PALETTE:
            head = ttk.Label(self, style="Nav.TLabel", cursor="hand2")
            head.pack(fill="x", pady=(px(4), 0))
            ttk.Separator(self, orient="horizontal").pack(fill="x")
            body = ttk.Frame(self, style="Nav.TFrame")
            self.bodies[title] = (head, body)
            for i, (key, icon, large) in enumerate(tools):
                image = icons.get(icon) if icons is not None else None
                b = ttk.Button(body, text="" if image else key.split(":")[-1].title(),
                               image=image or "", takefocus=False,
                               command=lambda k=key: on_tool(k))
                b.grid(row=i // 3, column=i % 3, sticky="ew")
                Tooltip(b, key)
                self.buttons[key] = b
            head.bind("<Button-1>", lambda e, t=title: self._flip(t))
            self._show(title)

    def _show(self, title):
        head, body = self.bodies[title]
        if self.folded.get(title):
            head.configure(text="▸ " + tr(title))
            body.pack_forget()
        else:
            head.configure(text="▾ " + tr(title))
            body.pack(fill="x", after=head)

    def _flip(self, title):
        self.folded[title] = not self.folded.get(title, False)
        self._show(title)

    def press(self, key):
        """Show ``key`` as the running tool (None: none)."""
        for k, b in self.buttons.items():
            try:
                b.state(["pressed"] if k == key else ["!pressed"])
            except tk.TclError:
                pass


class LayersPalette(ttk.Frame):
    """The layer table of the host's document."""

    def __init__(self, parent, host):
        super().__init__(parent, style="Panel.TFrame")
        self.host = host
        self._cache = {}
        self.tree = ttk.Treeview(self, columns=("on", "lock", "plot", "lt", "lw"), height=6,
                                 show="tree headings")
        for col, head, w in (("on", tr("On"), 34), ("lock", tr("Lock"), 38),
                             ("plot", tr("Print"), 38), ("lt", tr("Linetype"), 80),
                             ("lw", tr("Weight"), 50)):
            self.tree.heading(col, text=head)
            self.tree.column(col, width=px(w), stretch=False)
        self.tree.column("#0", width=px(110))
        self.tree.pack(fill="both", expand=True)
        self.refresh()

    def _swatch(self, colour):
        """A px(12) square of ``colour`` as drawn on the background, one image per colour."""
        bg = self.host._bg() if hasattr(self.host, "_bg") else "#FFFFFF"
        hexc = Doc.colour_hex(colour, bg)
        img = self._cache.get(hexc)
        if img is None:
            n = px(12)
            img = tk.PhotoImage(master=self, width=n, height=n)
            img.put(hexc, to=(0, 0, n, n))
            self._cache[hexc] = img
        return img

    def refresh(self):
        """Fill the table again from the host's document."""
        self.tree.delete(*self.tree.get_children())
        for lay in self.host.doc["layers"]:
            mark = lambda b: "●" if b else "○"  # noqa: E731
            self.tree.insert("", "end", text=" " + lay["name"],
                             image=self._swatch(lay.get("colour", 7)),
                             values=(mark(lay.get("on", True)), mark(lay.get("locked", False)),
                                     mark(lay.get("plot", True)), lay.get("linetype", ""),
                                     "%.2f" % float(lay.get("lineweight", 0.25))))


class PropertiesPalette(ttk.Frame):
    """The properties of the selected entities."""

    def __init__(self, parent, host):
        super().__init__(parent, style="Panel.TFrame")
        self.host = host
        self.label = ttk.Label(self, style="Muted.TLabel", wraplength=px(320), justify="left")
        self.label.pack(anchor="w")
        self.refresh([])

    def refresh(self, ents):
        """Show the properties of ``ents``."""
        if not ents:
            self.label.configure(text=tr(
                "Nothing selected. Click objects, or drag a window round them (left to "
                "right: those inside; right to left: those touched)."))
            return
        kinds = sorted({kind_label(e.get("type", "")).lower() for e in ents})
        self.label.configure(text=tr("{n} selected ({kinds})").format(
            n=len(ents), kinds=", ".join(kinds)))
