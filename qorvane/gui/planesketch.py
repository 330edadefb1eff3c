"""The sketch editor of the design workspace.

Lines, rectangles, points and texts are drawn on a sketch plane, tied by
relations and sized by dimensions; after every change the constraint solver
makes the sketch consistent and the geometry is coloured by how far it is
defined: blue where it can still move, black (light theme) where it is fully
defined, red where relations or dimensions contradict each other.

`SketchEditor` works on a private deep copy of the caller's `SketchRecord`
and hands a copy of the edited record back through ``on_finish`` (OK) or None
(Cancel). Every edit goes through `SketchEditor.change`, which solves and takes
back an edit that cannot be solved; the history holds whole sketch copies.
Sketch coordinates (u, v) are metres with v up; canvas pixels have y down;
`to_screen` and `to_sketch` convert between them.

The editor keeps the sketch, the view and the tool's progress, and hands two concerns to
collaborators that read them: its painter (`_sketchdraw.SketchPainter`) draws the canvas
and its tools (`_sketchtools.SketchTools`) make the clicks of the drawing and editing
tools; the plain functions on a sketch record live in `_sketchitems`.
"""

import copy
import math
import tkinter as tk
from tkinter import messagebox, ttk

import numpy as np

from qorvane import sketch
from qorvane.sketch import entity, segment_points
from qorvane.sketch_settle import ORIGIN, SketchError, check_dimension
from qorvane import sketch_settle
from qorvane.cad import params
from qorvane.gui import i18n, widgets
from qorvane.gui.i18n import N_, NC_, tr
from qorvane.gui.widgets import PAL, Form, Tooltip, WrapLabel, num_text, units
from ._exprtexts import reason
# The sketch item support, the canvas drawing and the tools' clicks live in modules of
# their own; their names stay this module's too, where the design workspace, the main
# window and scripts read them.
from ._sketchdraw import BADGE, SketchPainter, theme_colours
from ._sketchitems import (Pick, chain_of, circle_through, endpoints, ensure_lists,
                           forced_dimension, infer_dimension, kind_of, merge_point, order_items,
                           point_xy, relations_for)
from ._sketchtools import SketchTools

__all__ = ["TOOLS", "DIMENSION_TOOLS", "TEXT_FONTS", "DIMENSION_KIND", "COMMANDS",
           "RELATION_LABEL", "BADGE", "STATUS_LABEL", "PICK_PX", "theme_colours",
           "ensure_lists", "point_xy", "kind_of", "merge_point", "endpoints",
           "chain_of",           "relations_for", "order_items", "infer_dimension", "forced_dimension", "circle_through", "Pick", "SketchEditor"]

TOOLS = [
    ("select", N_("Select"), "select", N_("Select, drag and double-click to edit (Esc)")),
    ("dimension", NC_("cad", "Dimension"), "dimension",
     N_("Pick one or two items, then place the dimension and type its value")),
    ("line", N_("Line"), "line",
     N_("Click from point to point; double-click, right-click or Esc ends the chain")),
    ("centreline", N_("Centreline"), "centreline", N_("Construction line, for mirroring and symmetry")),
    ("rectangle", N_("Corner rectangle"), "rectangle", N_("Click two opposite corners")),
    ("rect_centre", N_("Centre rectangle"), "rect_centre", N_("Click the centre, then a corner")),
    ("rect_3pt", N_("3-point rectangle"), "rect_3pt",
     N_("Click two corners along one side, then the width (it can lie at any angle)")),
    ("circle", N_("Circle"), "circle", N_("Click the centre, then a point on the circle")),
    ("circle_2pt", N_("2-point circle"), "circle_2pt", N_("Click the two ends of a diameter")),
    ("circle_3pt", N_("3-point circle"), "circle_3pt", N_("Click three points on the circle")),
    ("arc", N_("Arc"), "arc", N_("Click the centre, the start and the end; the arc follows the pointer round")),
    ("slot", N_("Slot"), "slot", N_("Click the two centres, then the width")),
    ("polygon", N_("Polygon"), "polygon",
     N_("Click the centre, then a corner (number of sides in the inspector)")),
    ("spline", N_("Spline"), "spline",
     N_("Click the points it passes through; double-click or Enter to finish")),
    ("point", N_("Point"), "point", N_("A point (hole positions, references)")),
    ("text", N_("Text"), "text",
     N_("Click where the text starts, on its baseline, then type it: extrude it to emboss or cut it to engrave")),
    ("fillet", N_("Sketch fillet"), "sk_fillet", N_("Click a corner where two lines meet to round it")),
    ("chamfer", N_("Sketch chamfer"), "sk_chamfer", N_("Click a corner where two lines meet to cut it")),
    ("trim", N_("Trim"), "trim", N_("Click the piece of a line, arc or circle to cut away")),
    ("offset", N_("Offset"), "offset", N_("Click a chain of lines and arcs to copy it at a distance")),
    ("mirror", N_("Mirror"), "sk_mirror", N_("Select what to mirror, then click the line to mirror about")),
    ("pattern_linear", N_("Linear pattern"), "pattern_linear",
     N_("Select what to repeat, then click two points: the spacing and direction (number of copies in the inspector)")),
    ("pattern_circular", N_("Circular pattern"), "pattern_circular",
     N_("Select what to repeat, then click the centre (number and angle in the inspector)")),
    ("merge", N_("Merge points"), "merge", N_("Click two points to make them one (ends of lines join up)")),
    ("project", N_("Project edges"), "project",
     N_("Click an edge of the model (grey) to bring it into the sketch")),
]

DIMENSION_TOOLS = [
    ("dim_h", N_("Horizontal dimension"), "hdistance", N_("Pick two points or a line: the horizontal distance")),
    ("dim_v", N_("Vertical dimension"), "vdistance", N_("Pick two points or a line: the vertical distance")),
    ("dim_a", N_("Aligned dimension"), "distance",
     N_("Pick two points, a line, or a point and a line: the true distance")),
    ("dim_angle", N_("Angle dimension"), "angle", N_("Pick two lines: the angle between them")),
    ("dim_r", N_("Radius dimension"), "radius", N_("Pick an arc or a circle: its radius")),
    ("dim_d", N_("Diameter dimension"), "diameter", N_("Pick a circle or an arc: its diameter")),
]

TEXT_FONTS = [("sans", N_("Sans serif")), ("sans bold", N_("Sans serif, bold")),
              ("serif", N_("Serif")), ("mono", N_("Monospaced"))]

DIMENSION_KIND = {}
for _key, _label, _kind, _tip in DIMENSION_TOOLS:
    DIMENSION_KIND[_key] = _kind

COMMANDS = [
    ("construction", N_("Construction"), "construction",
     N_("Turn the selected geometry into construction geometry, or back")),
    ("relations", N_("Relations"), "relations", N_("Show or hide the relation badges")),
]

RELATION_LABEL = {
    "coincident": N_("Coincident"), "horizontal": N_("Horizontal"), "vertical": N_("Vertical"),
    "parallel": N_("Parallel"), "perpendicular": N_("Perpendicular"), "collinear": N_("Collinear"),
    "equal": N_("Equal"), "tangent": N_("Tangent"), "concentric": N_("Concentric"),
    "midpoint": N_("Midpoint"), "symmetric": N_("Symmetric"), "fix": N_("Fix"),
}


STATUS_LABEL = {"fully defined": N_("Fully defined"), "under defined": N_("Under defined"),
                "over defined": N_("Over defined"), "not solved": N_("Cannot be solved")}

#: Pick tolerance in canvas pixels; the main window scales it at start-up.
PICK_PX = 8.0


_ZOOM_IN = 1.1764705882352942
_ZOOM_OUT = 0.85


def _pick_px():
    return float(globals()["PICK_PX"])


# Sketch item support: the functions and the Pick record live in _sketchitems.

def _nothing(*_args):
    return None


def _focus_of(widget):
    """The widget of ``widget``'s application that has the keyboard, or None."""
    try:
        return widget.focus_get()
    except (tk.TclError, KeyError):     # a combobox's list, which Tkinter cannot name
        return None


class SketchEditor(ttk.Frame):
    """Draws and edits one sketch in the design workspace's graphics area."""

    def __init__(self, parent, app, sk, title="", references=None, on_finish=None,
                 on_change=None):
        super().__init__(parent, style="Panel.TFrame")
        self.app = app
        self.sk = ensure_lists(sketch.from_legacy(copy.deepcopy(sk)))
        self.original = copy.deepcopy(self.sk)
        self.title = title
        self.refs = references if references else []
        self.on_finish = on_finish if on_finish else _nothing
        self.on_change = on_change if on_change else _nothing
        self.col = theme_colours()
        self.tool = "select"
        self.state = {}
        self.selection = []
        self.hover = None
        self.show_relations = True
        self.opts = {"fillet": 0.002, "chamfer": 0.002, "offset": 0.002, "sides": 6,
                     "reverse": False, "dim_kind": "smart", "count": 3, "count_c": 6,
                     "angle": 360.0}
        self.tool_name = "select"
        self.undo_stack = []
        self.redo_stack = []
        self.status = {"status": "under defined", "dof": 0, "free": [], "redundant": []}
        self.message = ""
        self._drag = None
        self._solve_pending = False
        self._entry = None
        self._items = {}
        self.scale = 1.0
        self.ox = 0.0
        self.oy = 0.0
        self.painter = SketchPainter(self)
        self.tools = SketchTools(self)
        self._build_widgets()
        self._bind()
        self._fitted = False
        self._auto_fit = False
        self.solve()

    def _build_widgets(self):
        self.canvas = tk.Canvas(self, background=self.col["bg"], highlightthickness=0,
                                cursor="crosshair")
        self.canvas.pack(fill="both", expand=True)
        bar = ttk.Frame(self, style="Panel.TFrame", padding=(8, 3))
        bar.pack(fill="x", side="bottom")
        self.status_label = tk.Label(bar, text="", anchor="w", background=PAL.get("panel"),
                                     foreground=PAL.get("ink"))
        self.status_label.pack(side="left")
        self.where = ttk.Label(bar, text="", style="Muted.TLabel")
        self.where.pack(side="right")
        box = tk.Frame(self.canvas, background=self.col["bg"])
        box.place(relx=1.0, x=-10, y=10, anchor="ne")
        icons = getattr(self.app, "icons", None)
        buttons = []
        for name, command, tip in (("ok", self.finish, N_("Exit the sketch and keep it")),
                                   ("cancel", self.cancel,
                                    N_("Leave the sketch without the changes"))):
            image = icons.get(name, big=True) if icons is not None else None
            b = ttk.Button(box, command=command, style="Tool.TButton", takefocus=False)
            if image is not None:
                b.configure(image=image)
            else:
                b.configure(text=tr("OK") if name == "ok" else tr("Cancel"))
            b.pack(side="left", padx=2)
            Tooltip(b, tr(tip))
            buttons.append(b)
        self.ok_button, self.cancel_button = buttons

    def _bind(self):
        c = self.canvas
        c.bind("<Configure>", lambda e: self._first_fit())
        c.bind("<Motion>", self._motion)
        c.bind("<ButtonPress-1>", self._press)
        c.bind("<B1-Motion>", self._drag_motion)
        c.bind("<ButtonRelease-1>", self._release)
        c.bind("<Double-Button-1>", self._double)
        c.bind("<ButtonPress-3>", lambda e: self.end_chain())
        c.bind("<ButtonPress-2>", self._pan_start)
        c.bind("<B2-Motion>", self._pan_move)
        widgets.wheel_router(c).register(
            c, lambda e, steps, x, y: self._zoom_at(x, y, _ZOOM_IN ** steps))
        c.bind("<Button-4>", lambda e: self._zoom_at(e.x, e.y, _ZOOM_IN))
        c.bind("<Button-5>", lambda e: self._zoom_at(e.x, e.y, _ZOOM_OUT))
        keys = (("<Escape>", self.escape), ("<Delete>", self.delete_selection),
                ("<BackSpace>", self.delete_selection), ("<Return>", self.end_chain),
                ("<Control-z>", self.undo), ("<Control-y>", self.redo),
                ("<Control-Z>", self.redo), ("<KeyPress-f>", self.fit), ("<Home>", self.fit),
                ("<Control-a>", self.select_all))
        for event, method in keys:
            c.bind(event, self._key(method))
        # With Caps Lock the letters arrive as capitals: a capital runs the
        # shifted command only while Shift is held, else the plain one.
        c.bind("<Control-Z>", self._caps(self.redo, self.undo))
        for event, method in (("<Control-Y>", self.redo), ("<Control-A>", self.select_all),
                              ("<KeyPress-F>", self.fit)):
            c.bind(event, self._caps(method, method))
        c.bind("<Enter>", self._enter)

    @staticmethod
    def _key(method):
        def run(_event=None):
            method()
            return "break"
        return run

    @staticmethod
    def _caps(shifted, plain):
        def run(event=None):
            if event is not None and int(getattr(event, "state", 0) or 0) & 1:
                shifted()
            else:
                plain()
            return "break"
        return run

    def _enter(self, _event=None):
        if self._entry is None:
            self.canvas.focus_set()

    # ------------------------------------------------------------------
    # View

    def _first_fit(self):
        # Until the user zooms or pans, the view follows the canvas's size (the
        # panels round the stage settle after the editor opens).
        if (not self._fitted or self._auto_fit) and self.canvas.winfo_width() > 20:
            self._fitted = True
            self.fit()
            return
        self.redraw()

    def visible_span(self):
        """(x0, x1): the canvas columns (pixels) that the window's side panels
        (the inspector on the right, the browser on the left) leave visible."""
        c = self.canvas
        w = c.winfo_width()
        x0, x1 = 0, w
        cx, cy, h = c.winfo_rootx(), c.winfo_rooty(), c.winfo_height()
        for name in ("inspector", "side"):
            panel = getattr(self.app, name, None)
            try:
                if panel is None or not panel.winfo_ismapped():
                    continue
                a, top = panel.winfo_rootx() - cx, panel.winfo_rooty() - cy
                b, foot = a + panel.winfo_width(), top + panel.winfo_height()
            except (tk.TclError, AttributeError):
                continue
            if b <= x0 or a >= x1 or foot <= 0 or top >= h:
                continue
            if (a + b) / 2 >= w / 2:
                x1 = max(min(x1, a), x0 + 1)
            else:
                x0 = min(max(x0, b), x1 - 1)
        return x0, x1

    def fit(self):
        """Frame the whole sketch (and the reference curves) in the part of the
        canvas that the side panels leave visible."""
        pts = [np.zeros(2)]
        try:
            table = sketch.points(self.sk)
        except (KeyError, ValueError, ZeroDivisionError):
            table = None
        for e in self.sk["entities"]:
            try:
                if e["type"] == "point":
                    pts.append(point_xy(self.sk, e["id"]))
                elif table is not None:
                    pts.extend(np.asarray(segment_points(self.sk, e, 24, P=table), dtype=float))
            except (KeyError, ValueError, ZeroDivisionError):
                continue
        for ref in self.refs:
            pts.extend(np.asarray(ref[0], dtype=float))
        P = np.array(pts, dtype=float).reshape(-1, 2)
        lo, hi = P.min(axis=0), P.max(axis=0)
        span = float(max(hi[0] - lo[0], hi[1] - lo[1]))
        if span <= 0:
            lo, hi, span = lo - 0.05, hi + 0.05, 0.1
        x0, x1 = self.visible_span()
        if x1 - x0 < 100:
            x0, x1 = 0, max(self.canvas.winfo_width(), 100)
        w = x1 - x0
        h = max(self.canvas.winfo_height(), 100)
        floor = 0.05 * span
        self.scale = 0.8 * min(w / max(hi[0] - lo[0], floor), h / max(hi[1] - lo[1], floor))
        mid = (lo + hi) / 2
        self.ox = x0 + w / 2 - mid[0] * self.scale
        self.oy = h / 2 + mid[1] * self.scale
        self._auto_fit = True
        self.redraw()

    def to_screen(self, uv):
        """Sketch point (u, v) -> canvas pixels (x, y)."""
        return (self.ox + float(uv[0]) * self.scale, self.oy - float(uv[1]) * self.scale)

    def to_sketch(self, x, y):
        """Canvas pixels -> sketch point [u, v]."""
        return np.array([(x - self.ox) / self.scale, (self.oy - y) / self.scale])

    def _zoom_at(self, x, y, f):
        self._auto_fit = False
        uv = self.to_sketch(x, y)
        self.scale = self.scale * f
        self.ox = x - uv[0] * self.scale
        self.oy = y + uv[1] * self.scale
        self.redraw()

    def _pan_start(self, e):
        self._auto_fit = False
        self._pan = (e.x, e.y, self.ox, self.oy)

    def _pan_move(self, e):
        x0, y0, ox0, oy0 = self._pan
        self.ox = ox0 + (e.x - x0)
        self.oy = oy0 + (e.y - y0)
        self.redraw()

    # ------------------------------------------------------------------
    # Solving and the change cycle

    def solve(self):
        """Solve the sketch in place and show the verdict."""
        try:
            self.status = sketch_settle.solve(self.sk)
        except (SketchError, KeyError, ValueError):
            self.status = {"status": "not solved", "dof": 0, "free": [], "redundant": []}
        self.update_status()

    def status_text(self):
        """The solver's verdict in words, as the status line and the inspector show it."""
        s = self.status.get("status")
        text = tr(STATUS_LABEL.get(s, s))
        if s == "under defined":
            text += "  " + tr("({n} degrees of freedom left)").replace(
                "{n}", str(int(self.status.get("dof", 0))))
        return text

    def update_status(self):
        """Write the solver's verdict, the length unit and the notice into the status line."""
        s = self.status.get("status")
        text = self.status_text()
        text += "    " + tr("Lengths in {unit}").replace("{unit}", units().unit("length"))
        if self.message:
            text += "    " + self.message
        colour = {"fully defined": PAL.get("ok"), "under defined": self.col["free"],
                  "over defined": self.col["over"], "not solved": self.col["over"]}.get(
                      s, PAL.get("ink"))
        self.status_label.configure(text=text, foreground=colour)

    def change(self, fn, keep_if_unsolved=False):
        """Apply one edit `fn` (which changes `sk` in place), solve, and keep it as one
        undo step; an edit that raises or leaves the sketch unsolvable is taken back.
        Returns whether the edit stays."""
        self.message = ""
        before = copy.deepcopy(self.sk)
        try:
            fn()
        except (SketchError, ValueError, KeyError) as exc:
            self.sk = before
            self.message = exc.args[0] if exc.args and isinstance(exc.args[0], str) else str(exc)
            self.solve()
            self.redraw()
            return False
        self.solve()
        if self.status["status"] == "not solved" and not keep_if_unsolved:
            self.sk = before
            self.message = tr("That change cannot be solved, so it was undone.")
            self.solve()
            self.redraw()
            return False
        self.undo_stack.append(before)
        del self.undo_stack[:-80]
        self.redo_stack.clear()
        self.selection = [i for i in self.selection if self._exists(i)]
        self.redraw()
        self.on_change()
        return True

    def _exists(self, ident):
        if ident.startswith("dim:"):
            did = ident[4:]
            return any(d.get("id") == did for d in self.sk["dims"])
        return ident == ORIGIN or any(e.get("id") == ident for e in self.sk["entities"])

    # ------------------------------------------------------------------
    # History and leaving

    def undo(self):
        """Step back one kept edit."""
        if not self.undo_stack:
            return
        self.redo_stack.append(copy.deepcopy(self.sk))
        self.sk = self.undo_stack.pop()
        self._after_history()

    def redo(self):
        """Step forward one undone edit."""
        if not self.redo_stack:
            return
        self.undo_stack.append(copy.deepcopy(self.sk))
        self.sk = self.redo_stack.pop()
        self._after_history()

    def _after_history(self):
        self.selection = [i for i in self.selection if self._exists(i)]
        self.state = {}
        # an entry over a dimension the step took away goes with it: its value has
        # nothing left to size (kept open, it refused the tick and every click)
        did = getattr(self._entry, "_did", None)
        if self._entry is not None and not self._exists("dim:%s" % did):
            self._close_entry()
        elif self._entry is not None and not self._entry_changed():
            # one left as it opened shows the value the step took back: Return would
            # enter that value again, over the undo
            d = next((d for d in self.sk["dims"] if d.get("id") == did), None)
            if d is None or self._entry_text(d) != str(getattr(self._entry, "_opened", "")):
                self._close_entry()
        # The sketch comes back as it was shown: solving it again can move a point
        # within the solver's tolerance, and undo then redo would not give it back.
        # The solve on a copy gives the status.
        held = self.sk
        self.sk = copy.deepcopy(held)
        try:
            self.solve()
        finally:
            self.sk = held
        self.redraw()
        self.on_change()

    def changed(self):
        """Whether the sketch differs from the one the editor opened with."""
        return self.sk != self.original

    def result(self):
        """A deep copy of the edited sketch."""
        return copy.deepcopy(self.sk)

    def finish(self):
        """Leave the sketch keeping it: `on_finish` receives a copy. A value typed into
        the dimension entry and not yet entered is part of the sketch kept; a refused
        one keeps the sketch open, the status line saying why."""
        if not self._take_entry():
            return
        self.on_finish(self.result())

    def cancel(self):
        """Leave the sketch without the changes (asking first when there are some, a
        value typed into the dimension entry among them: kept open when the user stays)."""
        if self.holds_changes() and not messagebox.askyesno(
                tr("Leave the sketch"), tr("Leave the sketch without your changes?"), parent=self):
            return
        self._close_entry()
        self.on_finish(None)

    def holds_changes(self):
        """Whether leaving the sketch now loses something: the sketch changed, or a value
        typed into the dimension entry and not yet entered."""
        return self.changed() or self._entry_changed()

    # ------------------------------------------------------------------
    # Tools and selection commands

    def set_tool(self, name):
        """Make `name` (a key of TOOLS or DIMENSION_TOOLS) the current tool; a value typed
        into the dimension entry is taken first (a refused one is named in the status
        line in place of the tool's tip)."""
        refused = None if self._take_entry() else self.message
        self.end_chain()
        self.tool_name = name
        if name == "dimension" or name in DIMENSION_KIND:
            self.tool = "dimension"
            self.opts["dim_kind"] = DIMENSION_KIND.get(name, "smart")
        else:
            self.tool = name
        self.state = {}
        tips = {row[0]: row[3] for row in TOOLS + DIMENSION_TOOLS}
        geometry = any(not i.startswith("dim:") and i != ORIGIN for i in self.selection)
        if name == "mirror":
            self.message = tr(tips[name]) if geometry else tr(
                "Select what to mirror first, then click the line to mirror about.")
        elif name in ("pattern_linear", "pattern_circular"):
            if geometry:
                self._place_pattern()
            else:
                self.message = tr("Click what to repeat (each click adds to the selection), then Enter.")
        else:
            self.message = tr(tips.get(name, ""))
        if refused:
            self.message = refused
        self.update_status()
        self.redraw()
        self.on_change()

    def escape(self):
        """Close the value entry, else stop the tool's operation, else go back to
        selecting, else clear the selection."""
        if self._entry is not None:
            self._close_entry()
        elif self.state:
            self.end_chain()
            self.state = {}
        elif self.tool != "select":
            self.set_tool("select")
        else:
            self.selection = []
        self.redraw()
        self.on_change()

    def end_chain(self):
        """Finish a chain of lines or a spline (or the selection for a pattern)."""
        if self.tool in ("line", "centreline"):
            self.state = {}
        elif self.tool == "spline" and len(self.state.get("picks") or []) >= 2:
            picks = list(self.state["picks"])
            self.state = {}
            closed = len(picks) >= 3 and picks[-1].point is not None and \
                picks[-1].point == picks[0].point
            if closed:
                picks = picks[:-1]

            def edit():
                ids = [self._point_for(p) for p in picks]
                sketch.add_spline(self.sk, ids, closed=closed)
            self.change(edit)
        elif self.tool in ("pattern_linear", "pattern_circular") and \
                self.state.get("phase") != "place":
            if any(not i.startswith("dim:") for i in self.selection):
                self._place_pattern()
        if self._ready():
            self.redraw()

    def _place_pattern(self):
        self.state = {"phase": "place"}
        self.message = tr(N_("Click two points: the spacing and direction.")
                          if self.tool == "pattern_linear"
                          else N_("Click the centre of the pattern."))
        self.update_status()

    def _ready(self):
        try:
            return bool(self.canvas.winfo_exists())
        except tk.TclError:
            return False

    def select_all(self):
        """Select every entity that is not a point."""
        self.selection = [e["id"] for e in self.sk["entities"] if e.get("type") != "point"]
        self.redraw()
        self.on_change()

    def delete_selection(self):
        """Delete what is selected (dimensions, entities and what depends on them)."""
        if not self.selection:
            return
        chosen, self.selection = list(self.selection), []
        dims = {i[4:] for i in chosen if i.startswith("dim:")}
        ents = [i for i in chosen if not i.startswith("dim:") and i != ORIGIN]

        def edit():
            self.sk["dims"] = [d for d in self.sk["dims"] if d.get("id") not in dims]
            if ents:
                sketch.delete(self.sk, ents)
                ensure_lists(self.sk)
        self.change(edit)

    def toggle_construction(self):
        """Turn the selected curves into construction geometry, or back."""
        ids = [i for i in self.selection if not i.startswith("dim:") and i != ORIGIN
               and self._exists(i) and kind_of(self.sk, i) != "point"]
        if not ids:
            self.message = tr("Select lines, arcs or circles first.")
            self.update_status()
            return

        def edit():
            for i in ids:
                e = entity(self.sk, i)
                if e.get("construction"):
                    e.pop("construction", None)
                else:
                    e["construction"] = True
        self.change(edit)

    # ------------------------------------------------------------------
    # Relations

    def _geometry_selected(self):
        return [i for i in self.selection if not i.startswith("dim:")]

    def add_relation(self, kind):
        """Lay a relation of `kind` on the selected items (one undoable step)."""
        ids = self._geometry_selected()
        try:
            fits = kind in relations_for(self.sk, ids)
        except KeyError:
            fits = False
        if not fits:
            self.message = tr("That relation does not fit the selection.")
            self.update_status()
            return
        self.change(lambda: sketch.relate(self.sk, kind, *order_items(self.sk, kind, ids)))

    def remove_relation(self, index):
        """Delete the relation at position `index` of the sketch's relations."""
        self.change(lambda: self.sk["relations"].pop(index))

    def relations_of_selection(self):
        """(position, record) of every relation that involves a selected item."""
        chosen = set(self._geometry_selected())
        return [(k, r) for k, r in enumerate(self.sk["relations"])
                if chosen.intersection(r.get("items") or [])]

    # ------------------------------------------------------------------
    # Hit testing and snapping

    def _refresh(self):
        """Index the entities and point positions for one redraw or one pick."""
        self._index = {e.get("id"): e for e in self.sk["entities"]}
        pos = {ORIGIN: np.zeros(2)}
        for e in self.sk["entities"]:
            if e.get("type") == "point":
                try:
                    pos[e["id"]] = np.array([float(e["x"]), float(e["y"])])
                except (KeyError, ValueError, TypeError):
                    continue
        self._pos = pos

    def _ent(self, ident):
        e = getattr(self, "_index", {}).get(ident)
        return e if e is not None else entity(self.sk, ident)

    def _xy(self, pid):
        p = getattr(self, "_pos", {}).get(pid)
        return p.copy() if p is not None else point_xy(self.sk, pid)

    def _kind(self, ident):
        return "point" if ident == ORIGIN else self._ent(ident)["type"]

    def _samples(self, e, n):
        """Points along an entity; a line is its two ends."""
        if e.get("type") == "line":
            return np.array([self._xy(e["p1"]), self._xy(e["p2"])])
        return np.asarray(segment_points(self.sk, e, n), dtype=float)

    def _curve_distance(self, e, x, y):
        """Pixel distance from (x, y) to an entity's drawn curve."""
        if e.get("type") == "text":
            P = []
            for loop in sketch.text_outlines(e):
                P.extend(loop)
            if not P:
                return math.inf
            S = np.array([self.to_screen(p) for p in P])
            lo, hi = S.min(axis=0), S.max(axis=0)
            dx = max(lo[0] - x, 0.0, x - hi[0])
            dy = max(lo[1] - y, 0.0, y - hi[1])
            return math.hypot(dx, dy)
        P = np.asarray(self._samples(e, 48), dtype=float)
        if len(P) < 2:
            return math.inf
        S = np.column_stack((self.ox + P[:, 0] * self.scale, self.oy - P[:, 1] * self.scale))
        a, b = S[:-1], S[1:]
        d = b - a
        q = np.array([x, y])
        L2 = np.maximum((d * d).sum(axis=1), 1e-300)
        t = np.clip(((q - a) * d).sum(axis=1) / L2, 0.0, 1.0)
        foot = a + d * t[:, None]
        return float(np.sqrt(((foot - q) ** 2).sum(axis=1)).min())

    def find(self, x, y, dims=True, points=True, curves=True):
        """The item under the pointer: points first, then dimension texts, then curves;
        the switches leave kinds out."""
        self._refresh()
        tol = _pick_px()
        best, best_d = None, tol
        for pid, uv in (self._point_positions() if points else ()):
            sx, sy = self.to_screen(uv)
            d = math.hypot(sx - x, sy - y)
            if d <= best_d:
                best, best_d = pid, d
        if best is not None:
            return best
        if dims:
            for item, key in list(self._items.items()):
                if not (isinstance(key, str) and key.startswith("dim:")):
                    continue
                try:
                    if self.canvas.type(item) != "text":
                        continue
                    x0, y0, x1, y1 = self.canvas.bbox(item)
                except (tk.TclError, TypeError, ValueError):
                    continue
                if x0 - 2 <= x <= x1 + 2 and y0 - 2 <= y <= y1 + 2:
                    return key
        best_d = tol
        for e in (self.sk["entities"] if curves else ()):
            if e.get("type") == "point":
                continue
            try:
                d = self._curve_distance(e, x, y)
            except (KeyError, ValueError, ZeroDivisionError, OSError):
                continue
            if d <= best_d:
                best, best_d = e["id"], d
        return best

    def _point_positions(self, skip=()):
        out = [] if ORIGIN in skip else [(ORIGIN, np.zeros(2))]
        for e in self.sk["entities"]:
            if e.get("type") == "point" and e.get("id") not in skip:
                try:
                    out.append((e["id"], self._xy(e["id"])))
                except (KeyError, ValueError, TypeError):
                    continue
        return out

    def snapping(self):
        """Whether clicks snap (the setting "sketch_snap", true when absent)."""
        settings = getattr(self.app, "settings", None)
        if not settings:
            return True
        return bool(settings.get("sketch_snap", True))

    def pick(self, x, y, skip=()):
        """The `Pick` of a drawing click at canvas pixels (x, y)."""
        self._refresh()
        tol = _pick_px()
        best, best_d = None, tol
        for pid, uv in self._point_positions(skip):
            sx, sy = self.to_screen(uv)
            d = math.hypot(sx - x, sy - y)
            if d <= best_d:
                best, best_d, best_uv = pid, d, uv
        if best is not None:
            return Pick(np.array(best_uv, dtype=float), point=best)
        for e in self.sk["entities"]:
            if e.get("type") != "line" or e.get("id") in skip:
                continue
            try:
                m = (self._xy(e["p1"]) + self._xy(e["p2"])) / 2
            except (KeyError, ValueError):
                continue
            sx, sy = self.to_screen(m)
            if math.hypot(sx - x, sy - y) <= tol:
                return Pick(m, on=e["id"], mid=e["id"])
        hit = None
        best_d = tol
        for e in self.sk["entities"]:
            if e.get("type") in ("point", "text") or e.get("id") in skip:
                continue
            try:
                d = self._curve_distance(e, x, y)
            except (KeyError, ValueError, ZeroDivisionError):
                continue
            if d <= best_d:
                hit, best_d = e, d
        if hit is not None:
            return Pick(self._project_onto(hit, self.to_sketch(x, y)), on=hit["id"])
        uv = self.to_sketch(x, y)
        if not self.snapping():
            return Pick(uv)
        guides, on_grid = [], False
        step = self.grid_step()
        for axis in (0, 1):
            near, near_d = None, 0.75 * tol
            for _pid, p in self._point_positions(skip):
                d = abs(p[axis] - uv[axis]) * self.scale
                if d <= near_d:
                    near, near_d = p, d
            if near is not None:
                uv[axis] = near[axis]
                guides.append((axis, np.array(near, dtype=float)))
            else:
                g = round(uv[axis] / step) * step
                if abs(g - uv[axis]) * self.scale <= 0.6 * tol:
                    uv[axis] = g
                    on_grid = True
        return Pick(uv, guides=guides, grid=on_grid)

    def grid_step(self):
        """The grid spacing in metres: 1, 2 or 5 times a power of ten, at least 40 px."""
        raw = 40.0 / self.scale
        base = 10.0 ** math.floor(math.log10(raw))
        for k in (1, 2, 5, 10):
            if k * base >= raw * (1 - 1e-12):
                return k * base
        return 10 * base

    def _project_onto(self, e, uv):
        """The point of the curve `e` nearest to `uv`."""
        uv = np.asarray(uv, dtype=float)
        t = e["type"]
        if t == "line":
            a, b = self._xy(e["p1"]), self._xy(e["p2"])
            d = b - a
            s = float(np.clip(np.dot(uv - a, d) / max(float(np.dot(d, d)), 1e-300), 0, 1))
            return a + s * d
        if t in ("circle", "arc"):
            c = self._xy(e["c"])
            r = float(e["r"]) if t == "circle" else float(np.hypot(*(self._xy(e["p1"]) - c)))
            v = uv - c
            n = float(np.hypot(*v))
            if n > 0:
                return c + v * (r / n)
        P = np.asarray(self._samples(e, 48), dtype=float)
        k = int(np.argmin(((P - uv) ** 2).sum(axis=1)))
        return P[k].copy()

    def _point_for(self, p, construction=False):
        """The id of the point a pick stands for: the snapped point, or a new one."""
        if p.point is not None:
            return p.point
        pid = sketch.add_point(self.sk, p.uv[0], p.uv[1], construction)
        entity(self.sk, pid)["_auto"] = True
        if p.mid is not None:
            sketch.relate(self.sk, "midpoint", pid, p.mid)
        elif p.on is not None:
            sketch.relate(self.sk, "coincident", pid, p.on)
        return pid

    def _snap_line(self, a, b):
        """Nearly level or upright lines become horizontal or vertical (b is adjusted)."""
        d = b.uv - a.uv
        if d[0] == 0 and d[1] == 0:
            return b, None
        length = float(np.hypot(*d))
        if b.point is not None:
            if abs(d[1]) <= 1e-9 * length:
                return b, "horizontal"
            if abs(d[0]) <= 1e-9 * length:
                return b, "vertical"
            return b, None
        ang = abs(math.degrees(math.atan2(d[1], d[0]))) % 180
        if b.mid is not None:
            return b, None
        if min(ang, 180 - ang) < 4:
            return Pick((b.uv[0], a.uv[1]), on=b.on), "horizontal"
        if abs(ang - 90) < 4:
            return Pick((a.uv[0], b.uv[1]), on=b.on), "vertical"
        return b, None

    # ------------------------------------------------------------------
    # Pointer

    @staticmethod
    def _tolerance():
        """The pick tolerance in canvas pixels (``PICK_PX`` as the main window scaled it)."""
        return _pick_px()

    def _event_xy(self, e):
        return float(e.x), float(e.y)

    def _motion(self, e):
        x, y = self._event_xy(e)
        uv = self.to_sketch(x, y)
        u = units()
        self.where.configure(text=u.fmt(float(uv[0]), "length") + ", " + u.fmt(float(uv[1]), "length"))
        hov = self.find(x, y)
        if hov != self.hover:
            self.hover = hov
            self.redraw()
        self._preview(x, y)

    def _press(self, e):
        self.canvas.focus_set()
        # a click in the view leaves the dimension entry: a value typed there is taken
        # (or refused, the status line saying why) and the click ends there, since what
        # it was aimed at may have moved with the value
        if self._entry_changed():
            self._take_entry()
            return
        self._close_entry()
        x, y = self._event_xy(e)
        if self.tool != "select":
            self.click(x, y)
            return
        hit = self.find(x, y)
        add = bool(int(e.state) & 5)
        if hit is None:
            if not add:
                self.selection = []
            self.redraw()
            self.on_change()
            return
        if add:
            if hit in self.selection:
                self.selection.remove(hit)
            else:
                self.selection.append(hit)
        elif hit not in self.selection:
            self.selection = [hit]
        self._drag = {"hit": hit, "x": x, "y": y, "start": copy.deepcopy(self.sk), "moved": False}
        self.redraw()
        self.on_change()

    def _drag_motion(self, e):
        d = self._drag
        if d is None:
            return
        if d["hit"].startswith("dim:"):
            self._move_dim(d["hit"][4:], self.to_sketch(e.x, e.y))
            return
        if not d["moved"] and math.hypot(e.x - d["x"], e.y - d["y"]) < 3:
            return
        d["moved"] = True
        d["to"] = self.to_sketch(e.x, e.y)
        if not self._solve_pending:
            self._solve_pending = True
            self.after_idle(self._drag_solve)

    def _drag_solve(self):
        self._solve_pending = False
        d = self._drag
        if d is None or "to" not in d:
            return
        self._drag_to(d["hit"], d["to"])
        self.redraw()

    def _drag_to(self, hit, to):
        sk = self.sk
        k = kind_of(sk, hit)
        drag = {}
        to = np.asarray(to, dtype=float)
        if k == "point":
            if hit == ORIGIN:
                return
            drag[hit] = to
        elif k == "circle":
            e = entity(sk, hit)
            e["r"] = float(np.hypot(*(to - point_xy(sk, e["c"]))))
        elif k == "text":
            e, d = entity(sk, hit), self._drag
            if d is None:
                return
            if "grab" not in d:
                d["grab"] = self.to_sketch(d["x"], d["y"])
                d["base_xy"] = (float(e.get("x", 0)), float(e.get("y", 0)))
            e["x"] = d["base_xy"][0] + float(to[0] - d["grab"][0])
            e["y"] = d["base_xy"][1] + float(to[1] - d["grab"][1])
            return
        else:
            e, d = entity(sk, hit), self._drag
            if d is None:
                return
            if "grab" not in d:
                d["grab"] = to
                ids = e["pts"] if e.get("pts") else [e[key] for key in ("p1", "p2", "c") if key in e]
                d["base"] = {i: point_xy(sk, i) for i in ids}
                return
            shift = to - d["grab"]
            for i, pos in d["base"].items():
                if i != ORIGIN:
                    drag[i] = pos + shift
        try:
            sketch_settle.solve(sk, drag=drag or None)
        except (SketchError, KeyError, ValueError):
            pass

    def _release(self, e):
        d, self._drag = self._drag, None
        if d is None or not d["moved"]:
            return
        start = d["start"]
        self.solve()
        if self.status["status"] == "not solved":
            self.sk = start
            self.solve()
        else:
            self.undo_stack.append(start)
            self.redo_stack.clear()
        self.redraw()
        self.on_change()

    def _move_dim(self, did, uv):
        for d in self.sk["dims"]:
            if d.get("id") == did:
                d["pos"] = [float(uv[0]), float(uv[1])]
        self.redraw()

    def _double(self, e):
        x, y = self._event_xy(e)
        if self.tool in ("line", "centreline", "spline"):
            self.end_chain()
            return
        hit = self.find(x, y)
        if hit and hit.startswith("dim:"):
            self.edit_dimension(hit[4:])
            return
        if hit and hit != ORIGIN and kind_of(self.sk, hit) == "text":
            got = self.text_dialog(entity(self.sk, hit))
            if got is None:
                return
            self.change(lambda: entity(self.sk, hit).update(got))

    # ------------------------------------------------------------------
    # Tool clicks

    # The drawing tools' clicks are made by the editor's tools (_sketchtools).

    def click(self, x, y):
        """One click of the current drawing tool at screen position (x, y)."""
        return self.tools.click(x, y)

    def _arc_turn(self, p):
        """Wind the arc tool's turn with the pointer (radians, anticlockwise positive)."""
        st = self.state
        c = st["c"].uv
        a1 = math.atan2(p.uv[1] - c[1], p.uv[0] - c[0])
        last = st.get("last_angle")
        if last is not None:
            step = ((a1 - last + math.pi) % (2 * math.pi)) - math.pi
            st["turn"] = st.get("turn", 0.0) + step
        st["last_angle"] = a1
        return st.get("turn", 0.0)


    def _corner_index(self, lo, size, uv):
        right = uv[0] > lo[0] + size[0] / 2
        top = uv[1] > lo[1] + size[1] / 2
        return {(False, False): 0, (True, False): 1, (True, True): 2, (False, True): 3}[(right, top)]

    def _attach(self, pid, p):
        """Join a new point to what its click snapped to."""
        if p.point is not None:
            merge_point(self.sk, pid, p.point)
        elif p.mid is not None:
            sketch.relate(self.sk, "midpoint", pid, p.mid)
        elif p.on is not None:
            sketch.relate(self.sk, "coincident", pid, p.on)

    # ------------------------------------------------------------------
    # Dimensions

    def dimension_for(self, items, where):
        """(kind, ids) of a dimension of the picked items placed at `where`."""
        kind = self.opts.get("dim_kind", "smart")
        if kind == "smart":
            return infer_dimension(self.sk, items, where)
        return forced_dimension(self.sk, items, kind)

    def _redundant_dims(self):
        out = set()
        for entry in self.status.get("redundant") or []:
            try:
                what, index = entry
            except (TypeError, ValueError):
                continue
            if what == "dimension":
                out.add(int(index))
        return out

    def place_dimension(self, items, where, value=None, edit=True):
        """Add a driving dimension of the picked items with its text at `where`; a
        dimension the sketch already fixes is kept as a reference (driven)."""
        try:
            kind, ids = self.dimension_for(items, where)
            check_dimension(self.sk, {"type": kind, "items": ids, "value": 1.0})
        except (SketchError, KeyError, ValueError) as exc:
            self.message = str(exc.args[0]) if exc.args else str(exc)
            self.update_status()
            self.redraw()
            return None
        made = {}

        def add():
            made["rec"] = sketch.dimension(self.sk, kind, ids, pos=where)
        if not self.change(add):
            return None
        did = made["rec"]["id"]
        index = next(i for i, d in enumerate(self.sk["dims"]) if d.get("id") == did)
        rec = self.sk["dims"][index]
        # Only the dimension the solver names redundant becomes a reference: one
        # that is itself sound stays driving even in an over-defined sketch.
        if self.status["status"] == "over defined" and index in self._redundant_dims():
            rec["driven"] = True
            self.solve()
            self.message = tr("That size is already fixed; the dimension is kept as a reference (driven).")
            self.update_status()
            self.redraw()
            self.on_change()        # the inspector shows the new verdict too
            return rec
        if value is not None:
            self.set_dimension(did, value)
        elif edit:
            self.edit_dimension(did)
        return rec

    def set_dimension(self, did, value):
        """Give dimension `did` a new value (record units) as one edit."""
        def edit():
            d = next((d for d in self.sk["dims"] if d.get("id") == did), None)
            if d is None:
                raise SketchError(tr("That dimension no longer exists."))
            if d.get("driven"):
                raise SketchError(tr("A driven dimension shows a size; it cannot change it."))
            if d.get("type") != "angle" and not float(value) > 0:
                raise SketchError(tr("Enter a size greater than zero"))
            d["value"] = float(value)
        return self.change(edit)

    def edit_dimension(self, did, keyboard=True):
        """An entry over the dimension's text to type a new value (in display units),
        given the keyboard unless ``keyboard`` is false. A value typed into the entry open
        before is entered first; a refused one keeps this entry from opening, the status
        line saying why."""
        if not self._take_entry():
            return
        d = next((d for d in self.sk["dims"] if d.get("id") == did), None)
        if d is None:
            return
        u = units()
        angle = d.get("type") == "angle"
        text = self._entry_text(d)
        var = tk.StringVar(self.canvas, value=text)
        entry = tk.Entry(self.canvas, textvariable=var, justify="center",
                         width=max(len(text), 8) + 2, relief="solid", borderwidth=1,
                         background=self.col["bg"], foreground=self.col["fixed"],
                         insertbackground=self.col["fixed"], highlightthickness=1,
                         highlightcolor=self.col["select"])
        entry._var = var
        tx, ty = self._dim_text_xy(d)
        entry.place(x=tx, y=ty, anchor="center")
        entry.select_range(0, "end")
        if keyboard:
            entry.focus_set()
        self._entry = entry

        def apply(_event=None):
            self._apply_entry(entry, did, angle, u)
            return "break"
        entry._opened = text
        entry._did = did
        entry._apply = lambda: self._apply_entry(entry, did, angle, u)
        entry.bind("<Return>", apply)
        entry.bind("<KP_Enter>", apply)
        entry.bind("<Escape>", lambda _e: (self._close_entry(), "break")[1])

    def _entry_text(self, d):
        """The text the entry of dimension ``d`` opens with: its equation, else its value
        in display units."""
        text = ""
        if isinstance(d.get("expr"), dict):
            text = str(d["expr"].get("text") or "")
        if text:
            return text
        if d.get("type") == "angle":
            return num_text(float(d["value"]))
        return num_text(units().from_si(float(d["value"]), "length"))

    def _entry_changed(self):
        """Whether the open dimension entry holds a text other than the one it opened
        with."""
        entry = self._entry
        if entry is None:
            return False
        try:
            typed = entry.get()
        except tk.TclError:
            return False
        return typed.strip() != str(getattr(entry, "_opened", "")).strip()

    def held_entry(self):
        """The open dimension entry's typed text, kept while the editor is made again
        (a settings change, a finished mesh, an undo of the project): None when no
        entry is open or it holds the text it opened with. Its reading in the language
        and units in use goes with it, for a change of either meanwhile."""
        if not self._entry_changed():
            return None
        entry = self._entry
        did = getattr(entry, "_did", None)
        d = next((d for d in self.sk["dims"] if d.get("id") == did), None)
        if d is None:
            return None
        text = entry.get()
        try:
            cursor = entry.index("insert")
        except tk.TclError:
            cursor = len(text)
        u = units()
        message = self.message
        read = self._read_entry(text.strip(), did, d.get("type") == "angle", u)
        if read is None:
            refused, self.message = self.message, message
            self.update_status()
        else:
            refused = None
        return {"did": did, "text": text, "opened": entry._opened, "cursor": cursor,
                "focus": _focus_of(entry) is entry,
                "reading": [i18n.language(), u.unit("length")],
                "read": list(read) if read is not None else None, "refused": refused}

    def restore_entry(self, held):
        """Open again the entry ``held_entry`` kept. Read as it was typed (the language
        and units unchanged), it opens with the text and the cursor as they were; else
        its reading then is entered, and a text refused then opens again with its word
        in the status line."""
        if not held or not any(d.get("id") == held["did"] for d in self.sk["dims"]):
            return
        same = list(held["reading"]) == [i18n.language(), units().unit("length")]
        if not same and held["read"] is not None:
            self._enter_read(held["did"], *held["read"])
            return
        # the keyboard stays where it was (the Python prompt whose run made the window
        # again) unless the entry had it
        self.edit_dimension(held["did"], keyboard=bool(held.get("focus")))
        entry = self._entry
        if entry is None:
            return
        entry._var.set(held["text"])
        entry._opened = held["opened"]
        entry.configure(width=max(len(held["text"]), 8) + 2)
        entry.select_clear()
        entry.icursor(held["cursor"])
        if held["refused"] and not same:
            self.message = held["refused"]
            self.update_status()

    def _take_entry(self):
        """Enter the text of the open dimension entry where it differs from the text it
        opened with (an entry left as it opened changes nothing), then close it; whether
        the sketch may be left (False: the value was refused)."""
        if not self._entry_changed():
            self._close_entry()
            return True
        return self._entry._apply()

    def _apply_entry(self, entry, did, angle, u):
        """Give the dimension the value typed into ``entry`` and close it; whether the
        value was taken (else the status line says why)."""
        text = entry.get().strip()
        self._close_entry()
        read = self._read_entry(text, did, angle, u)
        if read is None:
            return False
        return self._enter_read(did, *read)

    def _read_entry(self, text, did, angle, u):
        """``(value, expr)`` of a text typed for dimension ``did``, read in the language
        and units in use (``expr`` None for a plain number); None when it is refused, the
        status line saying why."""
        # the unit of the bare numbers of an equation where they meet a length (as in
        # atan(h / (w + 5))), for an angle too: the build works the equation out with it
        unit = u.unit("length")
        expr = None
        name = tr("Angle") if angle else tr("Dimension")
        # the dimension's equation as it is stored, typed maybe in another language, is
        # taken as it is; entered again as it was it keeps the unit it was typed in
        stored = next((d.get("expr") for d in self.sk["dims"] if d.get("id") == did), None)
        kept = (params._text_of(stored).strip(),) if stored else ()
        try:
            value = widgets.plain_number(text, name, any_language=True)
            if not angle:
                value = u.to_si(value, "length")
        except widgets.CommaRefused as exc:
            if text not in kept:
                self.message = str(exc)
                self.update_status()
                return None
            expr = True
        except ValueError:
            expr = True
        if expr:
            try:
                text = widgets.equation_text(text, name, kept=kept)
            except widgets.CommaRefused as exc:
                self.message = str(exc)
                self.update_status()
                return None
            if stored and params._text_of(stored).strip() == text:
                unit = params._unit_word(stored)
            try:
                project = getattr(getattr(self.app, "document", None), "project", None) or {}
                geometry = project.get("geometry") if isinstance(project, dict) else None
                values = params.parameter_values(geometry) if geometry else {}
                scale = params.LENGTH_UNITS.get(unit) or params.LENGTH_UNITS.get(
                    "inch" if unit == "in" else unit) or 0.001
                q = params.evaluate(text, values, scale)
                value = params._as_field(q, "angle" if angle else "length", scale)
            except (params.ParameterError, ValueError, ZeroDivisionError) as exc:
                self.message = tr("Not a value or an equation: {e}").replace("{e}", reason(exc))
                self.update_status()
                return None
            expr = {"text": text, "unit": unit}
        return value, expr

    def _enter_read(self, did, value, expr):
        """Give dimension ``did`` a value ``_read_entry`` read, its equation with it, as one
        edit; whether it was taken."""
        if not self.set_dimension(did, value):
            return False
        for d in self.sk["dims"]:
            if d.get("id") == did:
                if expr is not None:
                    d["expr"] = expr
                else:
                    d.pop("expr", None)
        self.redraw()
        self.on_change()
        return True

    def _close_entry(self, keyboard=True):
        """Close the dimension entry without its text, the keyboard going to the view
        unless ``keyboard`` is false (the window about to be made again: the keyboard
        stays where it is)."""
        if self._entry is None:
            return
        try:
            self._entry.destroy()
        except tk.TclError:
            pass
        self._entry = None
        if not keyboard:
            return
        try:
            self.canvas.focus_set()
        except tk.TclError:
            pass

    # ------------------------------------------------------------------
    # Drawing

    # The canvas is painted by the editor's painter (_sketchdraw).

    def redraw(self):
        """Draw the whole sketch anew."""
        return self.painter.redraw()

    def _grid(self):
        return self.painter.grid()

    def _origin(self):
        return self.painter.origin()

    def _draw_point(self, pid, uv):
        return self.painter.draw_point(pid, uv)

    def _dim_points(self, d):
        return self.painter.dim_points(d)

    def _dim_text(self, d):
        return self.painter.dim_text(d)

    def _dim_text_xy(self, d):
        return self.painter.dim_text_xy(d)

    def _dim_colour(self, d):
        return self.painter.dim_colour(d)

    def _draw_dim(self, d):
        return self.painter.draw_dim(d)

    def _badges(self):
        """Each relation's badge beside the item it anchors to; badges of one item
        stand in a row."""
        return self.painter.badges()

    def _badge_xy(self, ident):
        return self.painter.badge_xy(ident)

    def _preview(self, x, y):
        """Rubber-band drawing of the geometry the current tool would make."""
        return self.painter.preview(x, y)

    def text_dialog(self, e=None):
        """Ask for the words, height, angle and font of a sketch text; None on Cancel."""
        e = e or {}
        top = tk.Toplevel(self)
        widgets.hand_back_focus(top)
        top.title(tr("Sketch text"))
        try:
            top.transient(self.winfo_toplevel())
        except tk.TclError:
            pass
        top.resizable(False, False)
        frame = ttk.Frame(top, padding=12, style="Panel.TFrame")
        frame.pack(fill="both", expand=True)
        u = units()
        text_var = tk.StringVar(top, value=e.get("text", ""))
        height_var = tk.StringVar(top, value=num_text(u.from_si(float(e.get("height", 0.01)), "length")))
        angle_var = tk.StringVar(top, value=num_text(float(e.get("angle", 0.0))))
        labels = dict(TEXT_FONTS)
        font_var = tk.StringVar(top, value=tr(labels.get(e.get("font", "sans"), "Sans serif")))
        form = Form(frame, label_width=10).pack()
        first = form.entry(tr("Text"), text_var, width=28)
        form.entry(tr("Height"), height_var, unit=u.unit("length"), width=10)
        form.entry(tr("Angle"), angle_var, unit="\u00b0", width=10)
        form.combo(tr("Font"), font_var, [tr(label) for _k, label in TEXT_FONTS])
        answer = {}

        def confirm(_event=None):
            try:
                height = u.to_si(widgets.plain_number(height_var.get(), tr("Height"),
                                                      any_language=True),
                                 "length")
                angle_text = angle_var.get().strip()
                angle = widgets.plain_number(angle_text, tr("Angle"), any_language=True) \
                    if angle_text else 0.0
                if not (math.isfinite(height) and math.isfinite(angle)):
                    raise ValueError("not finite")
            except widgets.CommaRefused as exc:
                messagebox.showerror(tr("Sketch text"), str(exc), parent=top)
                return
            except ValueError:
                messagebox.showerror(tr("Sketch text"), tr("Type numbers for the height and the angle."),
                                     parent=top)
                return
            words = text_var.get()
            if not height > 0 or not words.strip():
                messagebox.showerror(tr("Sketch text"),
                                     tr("Type the text and a height greater than zero."), parent=top)
                return
            font = next((k for k, label in TEXT_FONTS if tr(label) == font_var.get()), "sans")
            answer.update(text=words, height=float(height), angle=float(angle), font=font)
            top.destroy()

        row = ttk.Frame(frame, style="Panel.TFrame")
        row.pack(fill="x", pady=(10, 0))
        ttk.Button(row, text=tr("OK"), style="Primary.TButton", command=confirm).pack(side="right")
        ttk.Button(row, text=tr("Cancel"), command=top.destroy).pack(side="right", padx=(0, 6))
        # Return presses OK, or the button that has the keyboard (Cancel cancels)
        widgets.return_presses(top, confirm)
        top.bind("<Escape>", lambda _e: top.destroy())
        first.focus_set()
        try:
            top.wait_visibility()
            top.grab_set()
        except tk.TclError:
            pass
        self.wait_window(top)
        return answer or None


    # ------------------------------------------------------------------
    # Inspector

    def build_panel(self, parent):
        """Fill the inspector frame `parent`: the sketch's state, the tool's options,
        the snap switch, the relations that fit the selection, the existing
        relations, the selected dimension and a help line. Fields validate on
        every keystroke; refused text is ignored."""
        for w in parent.winfo_children():
            w.destroy()
        box = ttk.Frame(parent, style="Panel.TFrame")
        box.pack(fill="x")
        ttk.Label(box, text=self.title or tr("Sketch"), style="Sub.TLabel").pack(anchor="w")
        WrapLabel(box, text=self.status_text(), style="Muted.TLabel", wraplength=widgets.px(330),
                  justify="left").pack(anchor="w", pady=(2, 6))
        f = Form(box, label_width=20).pack()
        self._panel_vars = []
        t = self.tool
        if t in ("fillet", "chamfer", "offset"):
            var = tk.StringVar(box, value=num_text(float(self.opts[t])))
            label = tr("Radius") if t == "fillet" else tr("Distance")
            e = f.entry(label, var, unit="length")

            def keep(*_a, var=var, key=t):
                v = widgets.value_si(var)
                if isinstance(v, float) and math.isfinite(v) and v > 0:
                    self.opts[key] = v
            var.trace_add("write", keep)
            e.bind("<Return>", lambda _e: self.canvas.focus_set())
            self._panel_vars.append(var)
            if t == "offset":
                rv = tk.BooleanVar(box, value=bool(self.opts.get("reverse", False)))
                f.check(tr("Reverse direction"), rv,
                        command=lambda: self.opts.__setitem__("reverse", bool(rv.get())))
                self._panel_vars.append(rv)
        if t in ("pattern_linear", "pattern_circular"):
            key = "count" if t == "pattern_linear" else "count_c"
            cv = tk.StringVar(box, value=str(self.opts.get(key, 3)))
            f.entry(tr("Instances (with the original)"), cv)
            cv.trace_add("write", lambda *_a, cv=cv, key=key: self._keep_int(cv, key, 2))
            self._panel_vars.append(cv)
            if t == "pattern_circular":
                av = tk.StringVar(box, value=num_text(float(self.opts.get("angle", 360.0))))
                f.entry(tr("Total angle (degrees)"), av)
                av.trace_add("write", lambda *_a, av=av: self._keep_angle(av))
                self._panel_vars.append(av)
        if t == "dimension":
            names = {"smart": tr("Automatic (chosen by what you pick and where you place it)")}
            for _key, label, kind, _tip in DIMENSION_TOOLS:
                names[kind] = tr(label)
            kind = self.opts.get("dim_kind", "smart")
            WrapLabel(box, text=tr("Dimension") + ": " + names.get(kind, kind), style="Muted.TLabel",
                      wraplength=widgets.px(330), justify="left").pack(anchor="w")
        if t == "polygon":
            sv = tk.StringVar(box, value=str(self.opts.get("sides", 6)))
            f.entry(tr("Number of sides"), sv)
            sv.trace_add("write", lambda *_a, sv=sv: self._keep_int(
                sv, "sides", 3, sketch.MAX_POLYGON_SIDES))
            self._panel_vars.append(sv)
        snap = tk.BooleanVar(box, value=self.snapping())

        def set_snap():
            settings = getattr(self.app, "settings", None)
            if self.app is None or settings is None:
                return
            settings["sketch_snap"] = bool(snap.get())
        cb = ttk.Checkbutton(box, text=tr("Snap automatically"), variable=snap, command=set_snap)
        cb.pack(anchor="w", pady=(6, 0))
        Tooltip(cb, tr("Clicks snap to points, midpoints of lines, the grid, and line up with existing points"))
        self._panel_vars.append(snap)
        self._panel_relations(parent)

    def _keep_int(self, var, key, low, high=1000):
        """Store a whole number typed in a count field: truncated, raised to `low`;
        above `high` (or not a finite number) it is refused."""
        try:
            v = widgets.plain_number(var.get(), "", any_language=True)
        except ValueError:
            return
        if not math.isfinite(v) or v > high:
            return
        self.opts[key] = max(low, int(v))

    def _keep_angle(self, var):
        try:
            a = widgets.plain_number(var.get(), "", any_language=True)
        except ValueError:
            return
        if math.isfinite(a) and a != 0 and abs(a) <= 360:
            self.opts["angle"] = a

    def _panel_relations(self, parent):
        geometry = [i for i in self.selection if not i.startswith("dim:")]
        dims = [i[4:] for i in self.selection if i.startswith("dim:")]
        g = ttk.Labelframe(parent, text=tr("Add relations"), padding=8)
        g.pack(fill="x", pady=(8, 0))
        try:
            kinds = relations_for(self.sk, geometry) if geometry else []
        except KeyError:
            kinds = []
        if not kinds:
            WrapLabel(g, text=tr("Select one to three items (Ctrl-click to add) to see the relations that fit."),
                      style="Muted.TLabel", wraplength=widgets.px(320), justify="left").pack(anchor="w")
        row = None
        for i, kind in enumerate(kinds):
            if i % 3 == 0:
                row = ttk.Frame(g, style="Panel.TFrame")
                row.pack(fill="x", pady=1)
            ttk.Button(row, text=BADGE[kind] + "  " + tr(RELATION_LABEL[kind]),
                       command=lambda k=kind: self.add_relation(k)).pack(side="left", padx=(0, 3))
        pairs = self.relations_of_selection()
        if pairs:
            g = ttk.Labelframe(parent, text=tr("Existing relations"), padding=8)
            g.pack(fill="x", pady=(8, 0))
            for index, r in pairs[:20]:
                row = ttk.Frame(g, style="Panel.TFrame")
                row.pack(fill="x", pady=1)
                kind = r.get("type")
                text = BADGE.get(kind, "?") + "  " + tr(RELATION_LABEL.get(kind, kind)) + ": " + \
                    ", ".join(str(i) for i in r.get("items") or [])
                ttk.Label(row, text=text, style="Panel.TLabel").pack(side="left")
                ttk.Button(row, text=tr("Remove"),
                           command=lambda k=index: self.remove_relation(k)).pack(side="right")
        if dims:
            g = ttk.Labelframe(parent, text=tr("Dimension"), padding=8)
            g.pack(fill="x", pady=(8, 0))
            d = next((d for d in self.sk["dims"] if d.get("id") == dims[0]), None)
            if d is not None:
                did = d["id"]
                dv = tk.BooleanVar(g, value=bool(d.get("driven")))
                self._panel_vars.append(dv)

                def flip_driven():
                    def setd():
                        # look the dimension up now: after a taken-back edit
                        # `sk` is another record than the panel was built with
                        rec = next((x for x in self.sk["dims"] if x.get("id") == did), None)
                        if rec is None:
                            raise SketchError(tr("That dimension no longer exists."))
                        if dv.get():
                            rec["driven"] = True
                        else:
                            rec.pop("driven", None)
                            rec["value"] = float(check_dimension(self.sk, rec))
                    self.change(setd)
                ttk.Checkbutton(g, text=tr("Driven (reference only)"), variable=dv,
                                command=flip_driven).pack(anchor="w")
                ttk.Button(g, text=tr("Edit value ..."),
                           command=lambda: self.edit_dimension(did)).pack(anchor="w", pady=(4, 0))
        WrapLabel(parent, text=tr("Delete removes the selection. Ctrl+Z undoes a step. Drag blue "
                                  "geometry to move it; black geometry is fully defined."),
                  style="Muted.TLabel", wraplength=widgets.px(330), justify="left").pack(
                      anchor="w", pady=(10, 0))
