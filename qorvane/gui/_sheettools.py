"""The sheet tools of the Drawing workspace: `SheetTools`, a part of `DrawingSheet`.

Three tools change the drawing specification by pointing at the laid-out sheet:
the section tool cuts a front, top or side view with one click, the
view-dimension tool takes two snapped corners or ends (or one circle) and a
placing click, and the detail tool, as a circle, a rectangle or a freehand
outline, marks a region to enlarge. At most one tool is armed (`tool`); a
drafting command and a sheet tool exclude each other. Every kept change goes
into the specification in view coordinates (model metres of the view the user
pointed at), so it survives a new scale or a moved view, and ends through
`_commit`: project undo step, panel rebuilt, new background layout.

Previews are laid out on an empty scratch `Sheet` with the drawing's own
functions and drawn over the drawing in the preview colour, tagged "overlay"
and "ghostitem", as items of the surface's preview; the drawing itself is
never redrawn for a preview. View dimensions already on the sheet are picked
by their drawn spans, selected, dragged (one scratch-sheet preview per motion,
one layout at the release) and deleted.

The layout runs in the background, so the laid-out `sheet` may be older than
the specification: indices it no longer has are ignored, and points taken in
a view that a new layout dropped are let go with a message.

The part owns the tool state: `tool`, `clicks`, `_radius`, `_shape`,
`_dimdrag` and `_sel`. It reads the sheet's `sheet`, `spec`, `doc`, `space`,
`canvas`, `engine`, `status`, `cmdline`, `palette`, `ws`, `app` and
`panel_parent`, calls the sheet's `set_space` and `build_panel`, and of the
sheet's surface (`SheetSurface`) `draw`, `status_scale`, `cancel_grip`,
`view_at`, `drafting`, `plot`, `clear_preview`, `add_preview`,
`update_sheet` and `run`. The surface hands it the pointer through `press`,
`drag`, `drop`, `grab_dim` and `preview`, and asks `holding`, `selected_dim`
and `redraw` of it.
"""

import math
import tkinter as tk

import numpy as np

from .. import drawing as D
from ._sheetcanvas import DETAIL_TOOLS, auto_mag, linear_from
from .i18n import N_, tr

__all__ = ["SheetTools", "LETTERS", "CUTTABLE", "DETAIL_TOOLS", "TOOL_PROMPTS", "PALETTE_KEYS"]

#: Section and detail letters: A to Z without I, O and Q.
LETTERS = "ABCDEFGHJKLMNPRSTUVWXYZ"
#: The placed views a section may cut.
CUTTABLE = ["front", "top", "right", "back", "left", "bottom"]

#: Sheet tool -> its prompt (untranslated).
TOOL_PROMPTS = {
    "section": N_("Click a front, top or side view where it should be cut (a vertical cut; "
                  "hold Shift for a horizontal one)."),
    "dimension": N_("Click two corners or ends in one view (or one circle, with Shift for its "
                    "radius), then where the dimension goes."),
    "detail_circle": N_("Detail view: press at the middle of the region and drag out the circle."),
    "detail_rect": N_("Detail view: drag across the region (hold Shift for a square)."),
    "detail_free": N_("Detail view: draw round the region with the button held; let go to close "
                      "the outline."),
}
#: Sheet tool -> its key on the drafting tool palette.
PALETTE_KEYS = {name: "sheet:" + name for name in TOOL_PROMPTS}

_STOP = N_("(Esc or a right click to stop.)")
_NO_LETTER = N_("Every letter is in use: remove a section or a detail first.")
_VIEW_GONE = N_("The view has gone: click the first point again.")
_TOO_SMALL = N_("The outline is too small: drag further.")

#: Preview geometry in canvas pixels.
_MARK_R = 6
_GHOST_WIDTH = 1.6
#: View-dimension picking: pixels, with a floor in paper mm; drag threshold in paper mm.
_PICK_PX = 6.0
_PICK_MIN = 1.2
_DRAG_MIN = 1.0
#: Sheet snapping: pixels, with a floor in paper mm.
_SNAP_PX = 8.0
_SNAP_MIN = 4.0
#: Freehand outline: least paper distance between kept points.
_FREE_STEP = 0.8


def _pt(q):
    return np.array([float(q[0]), float(q[1])])


class SheetTools:
    """Sheet tools of `DrawingSheet`: section, view dimension and detail, with preview,
    snapping, and the selection, dragging and deletion of view dimensions.

    Made with the sheet, which it reads and calls; it never holds the sheet's or the
    surface's state."""

    def __init__(self, ds):
        self.ds = ds                 # the DrawingSheet (not owned)
        self.tool = None             # the armed sheet tool, or None
        self.clicks = []             # (view, sheet point, snap ref) taken so far
        self._radius = False         # the dimension tool measures a radius (Shift)
        self._shape = None           # the detail outline being drawn
        self._dimdrag = None         # the view dimension being dragged
        self._sel = None             # index in spec["dims"] of the selected dimension

    # ---- the surface's pointer hand-over ---------------------------------------------

    def press(self, q, shift):
        """A button-1 press at sheet point q while a tool is armed; False when none is."""
        if self.tool in DETAIL_TOOLS:
            self._detail_press(q)
            return True
        if self.tool is not None:
            self.click(q, horizontal=shift)
            return True
        return False

    def grab_dim(self, q):
        """Select the view dimension under q and take hold of it for a drag (True); with
        none there, let the selected one go (False)."""
        d = self.dim_at(q)
        if d is not None:
            self.select_dim(d)
            self._dimdrag = {"i": d, "q": q, "moved": False}
            return True
        if self._sel is not None:
            self.select_dim(None)
        return False

    def drag(self, q, shift):
        """A pointer motion with a view dimension or a detail outline held; False when
        neither is."""
        if self._dimdrag is not None:
            self._dim_drag_to(q)
        elif self._shape is not None:
            self._detail_drag(q, shift)
        else:
            return False
        return True

    def drop(self, q, shift):
        """The button release that ends a view-dimension drag or a detail outline; False
        when neither is held."""
        if self._dimdrag is not None:
            self._end_dim_drag(q)
        elif self._shape is not None:
            self._detail_release(q, shift)
        else:
            return False
        return True

    def holding(self):
        """Whether a view dimension is being dragged (a new layout waits for the drop)."""
        return self._dimdrag is not None

    @property
    def selected_dim(self):
        """Index of the selected view dimension, or None."""
        return self._sel

    def redraw(self):
        """After a full redraw: the rings of the points taken, and the selected view
        dimension."""
        for click in self.clicks:
            self._marker(click[1], keep=True)
        self._show_selection()

    # ---- modes and labels --------------------------------------------------------------

    def start_section(self):
        """Arm the section tool: one click in a front, top or side view cuts it."""
        self._begin("section", tr(TOOL_PROMPTS["section"]))

    def start_dimension(self):
        """Arm the view-dimension tool: two corners or ends (or a circle), then the place."""
        self._begin("dimension", tr(TOOL_PROMPTS["dimension"]))

    def start_detail(self, shape="circle"):
        """Arm the detail tool with outline ``shape``: "circle", "rect" or "free"."""
        tool = "detail_" + str(shape)
        self._begin(tool, tr(TOOL_PROMPTS.get(tool, TOOL_PROMPTS["detail_circle"])))

    def _begin(self, tool, text):
        """Arm ``tool`` with prompt ``text``; False (nothing armed) before the first layout."""
        if self.ds.sheet is None:
            return False
        if self.ds.space != "sheet":
            self.ds.set_space("sheet")
        self.ds.engine.escape(quiet=True)
        self.ds.surface.cancel_grip()
        self.cancel_tool(quiet=True)
        self.select_dim(None)
        self.tool = tool
        self.clicks = []
        self._radius = False
        self.ds.status.configure(text=text + "  " + tr(_STOP))
        self.ds.cmdline.set_prompt(text)
        try:
            self.ds.canvas.focus_set()
        except tk.TclError:
            pass
        self.press_tool(tool)
        return True

    def press_tool(self, name):
        """Show ``name`` (a sheet tool, a drafting command or None) pressed on the tool
        palette and the ribbon, every other button released."""
        if self.ds.palette is not None:
            key = PALETTE_KEYS.get(name, name) if name else None
            try:
                self.ds.palette.press(key)
            except tk.TclError:
                pass
        bar = getattr(self.ds.ws, "bar", None)
        press = getattr(bar, "press", None)
        if callable(press):
            try:
                press(name)
            except tk.TclError:
                pass

    def cancel_tool(self, quiet=False):
        """Leave the sheet tool: its points, outline, drag, preview and the selected view
        dimension go. Unless ``quiet``, and only when something was active, the sheet is
        redrawn and the status line and prompt come back."""
        active = self.tool is not None or self._sel is not None
        self.tool = None
        self.clicks = []
        self._shape = None
        self._dimdrag = None
        self.ds.surface.clear_preview()
        if self._sel is not None:
            self.select_dim(None)
        self.press_tool(None)
        if active and not quiet:
            self.ds.surface.draw()
            self.ds.surface.status_scale()
            self.ds.cmdline.set_prompt(tr("Type a command"))

    def _used_letters(self):
        """The labels of the specification's sections and details."""
        used = set()
        for key in ("sections", "details"):
            for entry in self.ds.spec.get(key) or ():
                if "label" in entry:
                    used.add(entry["label"])
        return used

    def _next_label(self):
        """The first free letter of `LETTERS`, or None when every one is in use."""
        used = self._used_letters()
        for letter in LETTERS:
            if letter not in used:
                return letter
        return None

    # ---- preview -----------------------------------------------------------------------

    def _ghost(self, tmp):
        """Draw a scratch sheet over the drawing in the preview colour."""
        self.ds.surface.clear_preview()
        pl = self.ds.surface.plot()
        ents = pl.sheet_entities(tmp)
        doc = pl.with_part_layers(self.ds.doc)
        self.ds.canvas.draw_entities(doc, ents, "#FFFFFF", tags=("overlay", "ghostitem"),
                                     colour=self.ds.surface.drafting().GHOST,
                                     width=_GHOST_WIDTH)
        self.ds.surface.add_preview(self.ds.canvas.find_withtag("ghostitem"))

    def _marker(self, q, keep=False):
        """A ring round sheet point ``q``; a kept one outlives the preview (not a redraw)."""
        x, y = self.ds.canvas.to_screen(q)
        tags = ("scene", "overlay") if keep else ("overlay", "ghostitem")
        item = self.ds.canvas.create_oval(x - _MARK_R, y - _MARK_R, x + _MARK_R, y + _MARK_R,
                                          outline=self.ds.surface.drafting().GHOST, width=2,
                                          fill="", tags=tags)
        if not keep:
            self.ds.surface.add_preview([item])

    def _scratch(self):
        return D.Sheet(self.ds.sheet.size)

    def preview(self, q, shift):
        """What the sheet tool would do with a click at q, drawn as the pointer moves."""
        q = _pt(q)
        tmp = self._scratch()
        if self.tool == "section":
            s = self._section_at(q, shift)
            if s is not None:
                D.cutting_line(tmp, self.ds.sheet.views[s["view"]], s)
            self._ghost(tmp)
            return
        if self.tool != "dimension":
            self.ds.surface.clear_preview()
            return
        if self._clicks_gone():
            self.ds.surface.clear_preview()
            return
        d = self._pending_dim(q)
        if d is not None:
            D.manual_dimension(tmp, d, self.ds.sheet.views[d["view"]])
            self._ghost(tmp)
            return
        self.ds.surface.clear_preview()
        view = self.clicks[0][0] if self.clicks else self.ds.surface.view_at(q)
        hit = self._snap(view, q, points_only=bool(self.clicks))
        c = self.ds.canvas
        ghost = self.ds.surface.drafting().GHOST
        if self.clicks:
            a = c.to_screen(self.clicks[0][1])
            b = c.to_screen(hit[0] if hit is not None else q)
            self.ds.surface.add_preview([c.create_line(
                a[0], a[1], b[0], b[1], fill=ghost, width=1, dash=(4, 3),
                tags=("overlay", "ghostitem"))])
        if hit is None:
            return
        ref = hit[1]
        if ref[0] == "circle":
            x, y = c.to_screen(hit[0])
            r = float(ref[2]) * float(self.ds.sheet.views[view]["scale"]) * float(c.s)
            self.ds.surface.add_preview([c.create_oval(
                x - r, y - r, x + r, y + r, outline=ghost, width=2, fill="",
                tags=("overlay", "ghostitem"))])
        else:
            self._marker(hit[0])

    # ---- section and view-dimension clicks -------------------------------------------

    def _section_at(self, q, horizontal):
        """The section entry a click at q would add, or None outside a cuttable view or
        with every letter in use."""
        name = self.ds.surface.view_at(q)
        if name not in CUTTABLE or name not in self.ds.sheet.views:
            return None
        label = self._next_label()
        if label is None:
            return None
        v = self.ds.sheet.views[name]
        p = (q - np.asarray(v["origin"], dtype=float)) / float(v["scale"])
        return {"label": label, "view": name, "axis": "h" if horizontal else "v",
                "at": float(p[1] if horizontal else p[0])}

    def _clicks_gone(self):
        """Let go of the points taken when a new layout dropped their view; True then."""
        if not self.clicks or self.ds.sheet is None or self.clicks[0][0] in self.ds.sheet.views:
            return False
        self.clicks = []
        self._radius = False
        self.ds.surface.clear_preview()
        self.ds.status.configure(text=tr(_VIEW_GONE))
        return True

    def click(self, q, horizontal=None):
        """One click of the section or view-dimension tool at sheet point ``q``;
        ``horizontal``: Shift held."""
        horizontal = bool(horizontal)
        q = _pt(q)
        if self.tool == "section":
            if self.ds.surface.view_at(q) in CUTTABLE and self._next_label() is None:
                self.ds.status.configure(text=tr(_NO_LETTER))
                return
            s = self._section_at(q, horizontal)
            if s is None:
                self.ds.status.configure(text=tr("Click inside a front, top or side view."))
                return
            self.ds.spec.setdefault("sections", []).append(s)
            self._commit()
            return
        if self.tool != "dimension":
            return
        if self._clicks_gone():
            return
        name = self.ds.surface.view_at(q)
        if not self.clicks:
            hit = self._snap(name, q)
            if hit is None:
                self.ds.status.configure(
                    text=tr("Click near a corner, an end or a circle of a view."))
                return
            self._radius = horizontal and hit[1][0] == "circle"
            self.clicks.append((name, hit[0], hit[1]))
            self._marker(hit[0], keep=True)
            return
        if self.clicks[0][2][0] == "circle" or len(self.clicks) >= 2:
            self._add_dim(self._pending_dim(q))
            return
        first = self.clicks[0][0]
        hit = self._snap(first, q, points_only=True)
        if hit is None or name != first:
            self.ds.status.configure(text=tr("Click the second point in the same view."))
            return
        self.clicks.append((first, hit[0], hit[1]))
        self._marker(hit[0], keep=True)

    def _pending_dim(self, q):
        """The `dims` entry that the clicks so far and a click at q would make, or None."""
        if not self.clicks or self.ds.sheet is None:
            return None
        name, _qs, ref = self.clicks[0]
        v = self.ds.sheet.views.get(name)
        if v is None:
            return None
        q = _pt(q)
        if ref[0] == "circle":
            c = np.asarray(ref[1], dtype=float)
            C = np.asarray(v["origin"], dtype=float) + c * float(v["scale"])
            return {"view": name, "kind": "radius" if self._radius else "diameter",
                    "p1": [float(c[0]), float(c[1])], "r": float(ref[2]),
                    "angle": math.degrees(math.atan2(q[1] - C[1], q[0] - C[0]))}
        if len(self.clicks) < 2:
            return None
        a = np.asarray(ref[1], dtype=float)
        b = np.asarray(self.clicks[1][2][1], dtype=float)
        return linear_from(name, v, a, b, q)

    def _add_dim(self, d):
        """Append view dimension ``d`` (None: nothing) and keep it."""
        if d is None:
            return
        self.ds.spec.setdefault("dims", []).append(d)
        self._commit()

    def _commit(self):
        """Keep a change of the sheet tools: end the tool, record the project's undo step,
        rebuild the panel and lay the drawing out again."""
        self.cancel_tool(quiet=True)
        self.ds.cmdline.set_prompt(tr("Type a command"))
        self.ds.app.changed()
        if self.ds.panel_parent is not None:
            self.ds.build_panel(self.ds.panel_parent)
        self.ds.surface.update_sheet()

    def flip_section(self, i):
        """See section ``i`` from the other side of its cutting plane."""
        s = self.ds.spec["sections"][i]
        s["flip"] = not s.get("flip", False)
        self._commit()

    # ---- view-dimension selection and dragging ---------------------------------------

    def dim_at(self, q):
        """Index of the view dimension drawn nearest sheet point q within the pick
        distance (6 px, at least 1.2 mm), or None."""
        sheet = self.ds.sheet
        if q is None or sheet is None or not getattr(sheet, "dim_items", None):
            return None
        best = max(_PICK_PX / float(self.ds.canvas.s), _PICK_MIN)
        found = None
        n = len(self.ds.spec.get("dims") or ())
        for i, span in sheet.dim_items.items():
            if i >= n:
                continue
            d = sheet.items_distance(span, q)
            if d < best:
                best, found = d, i
        return found

    def select_dim(self, i):
        """Select view dimension ``i`` and show it, or let the selection go (None)."""
        self._sel = i
        if i is None:
            self.ds.surface.clear_preview()
            return
        self._show_selection()
        self.ds.status.configure(text=tr("Dimension selected: drag it to move it, Delete "
                                         "removes it, Esc lets it go."))

    def _show_selection(self):
        """Draw the selected view dimension's pieces in the preview colour."""
        sheet = self.ds.sheet
        if sheet is None or self._sel is None or self.ds.space != "sheet":
            return
        span = (getattr(sheet, "dim_items", None) or {}).get(self._sel)
        if span is None:
            return
        l0, l1, t0, t1, s0, s1 = span
        tmp = D.Sheet(sheet.size)
        tmp.lines = sheet.lines[l0:l1]
        tmp.texts = sheet.texts[t0:t1]
        tmp.solids = sheet.solids[s0:s1]
        self._ghost(tmp)

    def delete_selected(self):
        """Delete: erase the selected drafted objects, or remove the selected view
        dimension."""
        if self.ds.engine.selection and not self.ds.engine.busy:
            self.ds.surface.run("ERASE")
            return
        dims = self.ds.spec.get("dims") or []
        if self._sel is not None and 0 <= self._sel < len(dims):
            del dims[self._sel]
            self._sel = None
            self._commit()

    def _moved_dim(self, d, q):
        """A copy of view dimension ``d`` with its line, leader or text taken to sheet
        point q."""
        out = dict(d)
        v = self.ds.sheet.views.get(d.get("view", "front")) if self.ds.sheet is not None else None
        if v is None:
            return out
        q = _pt(q)
        o = np.asarray(v["origin"], dtype=float)
        k = float(v["scale"])
        kind = d.get("kind", "linear")
        if kind == "linear":
            r = linear_from(d.get("view", "front"), v, np.asarray(d["p1"], dtype=float),
                             np.asarray(d["p2"], dtype=float), q)
            out["dir"], out["offset"] = r["dir"], r["offset"]
        elif kind in ("diameter", "radius"):
            C = o + np.asarray(d["p1"], dtype=float) * k
            out["angle"] = math.degrees(math.atan2(q[1] - C[1], q[0] - C[0]))
        elif kind == "note":
            P = o + np.asarray(d["p1"], dtype=float) * k
            out["dx"], out["dy"] = float(q[0] - P[0]), float(q[1] - P[1])
        return out

    def _dim_drag_to(self, q):
        """One pointer motion of a view-dimension drag: preview the moved dimension."""
        g = self._dimdrag
        q = _pt(q)
        if not g["moved"]:
            if math.hypot(*(q - _pt(g["q"]))) < _DRAG_MIN:
                return
            g["moved"] = True
        dims = self.ds.spec.get("dims") or []
        if not 0 <= g["i"] < len(dims):
            return
        d = self._moved_dim(dims[g["i"]], q)
        tmp = self._scratch()
        v = self.ds.sheet.views.get(d.get("view", "front"))
        if v is not None:
            D.manual_dimension(tmp, d, v)
        self._ghost(tmp)
        g["new"] = d

    def _end_dim_drag(self, q=None):
        """End a view-dimension drag and keep where it went; a drag that never moved only
        selects."""
        g, self._dimdrag = self._dimdrag, None
        if not g or not g.get("moved") or "new" not in g:
            return
        dims = self.ds.spec.get("dims") or []
        if not 0 <= g["i"] < len(dims):
            return
        dims[g["i"]] = g["new"]
        self.ds.app.changed()
        if self.ds.panel_parent is not None:
            self.ds.build_panel(self.ds.panel_parent)
        self._sel = g["i"]
        self.ds.surface.update_sheet()

    # ---- detail tool -------------------------------------------------------------------

    def _detail_press(self, q):
        """Start a detail outline at sheet point q inside a view (not a detail view)."""
        q = _pt(q)
        name = self.ds.surface.view_at(q)
        if name is None or name.startswith("det_"):
            self.ds.status.configure(text=tr("Start the outline inside a view (not inside a "
                                             "detail view)."))
            return
        self._shape = {"view": name, "start": q, "end": q, "points": [q],
                       "shape": DETAIL_TOOLS.get(self.tool, "circle")}

    def _shape_poly(self, square):
        """The outline of `_shape` on the sheet (k x 2), or None; ``square``: Shift held,
        squares a rectangle."""
        sh = self._shape
        a, b = _pt(sh["start"]), _pt(sh["end"])
        if sh["shape"] == "circle":
            r = float(np.hypot(*(b - a)))
            if r <= 0:
                return None
            t = 2 * np.pi * np.arange(72) / 72
            return a + r * np.column_stack([np.cos(t), np.sin(t)])
        if sh["shape"] == "rect":
            d = b - a
            if square:
                m = max(abs(d[0]), abs(d[1]))
                d = np.array([m if d[0] >= 0 else -m, m if d[1] >= 0 else -m])
            c = a + d
            return np.array([a, [c[0], a[1]], c, [a[0], c[1]]], dtype=float)
        if len(sh["points"]) < 2:
            return None
        return np.array(sh["points"], dtype=float)

    def _detail_drag(self, q, square):
        """Grow the detail outline to sheet point q and preview it with its letter."""
        q = _pt(q)
        sh = self._shape
        sh["end"] = q
        if sh["shape"] == "free" and math.hypot(*(q - sh["points"][-1])) >= _FREE_STEP:
            sh["points"].append(q)
        P = self._shape_poly(square)
        tmp = self._scratch()
        if P is not None:
            closed = np.vstack([P, P[:1]]) if sh["shape"] != "free" else P
            tmp.line(closed, "thin")
            label = self._next_label()
            if label is not None:
                tmp.text(label, P[:, 0].max() + 2.5, P[:, 1].max() + 2.5, D.TEXT_H, 0.0)
        self._ghost(tmp)

    def _detail_release(self, q, square):
        """Close the detail outline: add a `details` entry in the parent view's
        coordinates, or say the outline is too small."""
        sh = self._shape
        if q is not None:
            q = _pt(q)
            sh["end"] = q
            if sh["shape"] == "free":
                sh["points"].append(q)
        P = self._shape_poly(square)
        self._shape = None
        self.ds.surface.clear_preview()
        if P is None or len(P) < 3:
            self.ds.status.configure(text=tr(_TOO_SMALL))
            return
        ext = P.max(axis=0) - P.min(axis=0)
        if ext.min() < 2.0 or abs(D._polygon_area(P)) < 4.0:
            self.ds.status.configure(text=tr(_TOO_SMALL))
            return
        label = self._next_label()
        if label is None:
            self.ds.status.configure(text=tr(_NO_LETTER))
            return
        v = self.ds.sheet.views.get(sh["view"]) if self.ds.sheet is not None else None
        if v is None:
            self.ds.status.configure(text=tr("The view has gone: draw the outline again."))
            return
        o = np.asarray(v["origin"], dtype=float)
        k = float(v["scale"])
        W = (P - o) / k
        entry = {"label": label, "view": sh["view"], "shape": sh["shape"]}
        if sh["shape"] == "circle":
            c = (_pt(sh["start"]) - o) / k
            entry["centre"] = [float(c[0]), float(c[1])]
            entry["r"] = float(np.hypot(*(_pt(sh["end"]) - _pt(sh["start"])))) / k
        elif sh["shape"] == "rect":
            lo, hi = W.min(axis=0), W.max(axis=0)
            entry["rect"] = [float(lo[0]), float(lo[1]), float(hi[0]), float(hi[1])]
        else:
            entry["points"] = [[float(x), float(y)] for x, y in W]
        entry["mag"] = float(auto_mag(float(ext.max())))
        self.ds.spec.setdefault("details", []).append(entry)
        self._commit()

    def set_detail_mag(self, i, mag):
        """Set the magnification of detail ``i`` (a number or its text) and keep it."""
        mag = float(mag)
        self.ds.spec["details"][i]["mag"] = mag
        self._commit()

    # ---- snapping ----------------------------------------------------------------------

    def _snap(self, name, q, points_only=False):
        """The corner, end or (unless ``points_only``) circle of view ``name`` nearest
        sheet point q within 8 px (at least 4 mm): (sheet point, ("point", p)) or
        (sheet point of the centre, ("circle", c, r)), view coordinates; None when
        nothing is near. Points win over circles."""
        sheet = self.ds.sheet
        if name is None or sheet is None or name not in sheet.views:
            return None
        v = sheet.views[name]
        o = np.asarray(v["origin"], dtype=float)
        s = float(v["scale"])
        proj = v["projection"]
        q = _pt(q)
        tol = max(_SNAP_MIN, _SNAP_PX / float(self.ds.canvas.s))
        best = None
        for p in proj.snap:
            p = np.asarray(p, dtype=float)
            qs = o + p * s
            d = float(np.hypot(*(qs - q)))
            if d < tol:
                best, tol = (qs, ("point", p)), d
        if best is None and not points_only:
            for c, r, *_rest in proj.circles:
                c = np.asarray(c, dtype=float)
                qs = o + c * s
                d = abs(float(np.hypot(*(qs - q))) - float(r) * s)
                if d < tol:
                    best, tol = (qs, ("circle", c, r)), d
        return best
