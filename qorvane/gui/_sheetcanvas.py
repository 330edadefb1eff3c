"""The working surface of the Drawing workspace: `SheetSurface`, a part of `DrawingSheet`.

The surface holds everything of the sheet that is not its construction, its
panels or its sheet tools: the background layout job and the poll that takes
its result up on the Tk thread; drawing the paper, the part's laid-out views
(in slices of `PART_SLICE` pieces on 1 ms timers) and the drafted entities, whose
canvas items the drafting canvas keeps (its retained scene "own"): a pan or zoom
moves or scales them and `_refresh_view` restyles them and draws what came into view,
a change makes only the items of the records that changed;
the preview items; the snap and pick index; pointer and key input with the
effective point (object snap, ortho and polar tracking, grid snap); the bridge
to the drafting command engine (the sheet is the engine's `DraftHost` and
hands its callbacks on to the surface); command previews; the workspace's own
undo history of the drafting document (snapshots that share the entity records, so
that no stored record is changed in place: `find` hands out copies while a change is
open); a large addition taken in slices (`take_in`); the context and view menus; and the
direct manipulation of the sheet: window selection, grips, hover, carrying
drafted objects and layout annotations, dragging and moving views.

Interaction state lives in one field per kind of pointer operation (`_press`,
`_grip`, `_objdrag`, `_annodrag`, `_drag`), none when idle; the sheet tools
(`SheetTools`) keep their own (a view dimension or a detail outline held) and
take the pointer when they are armed or hold something. A layout result that
arrives while something is carried or dragged waits on the queue until the
drop, so that the drop still refers to the sheet it was picked on.

The surface reads the sheet's shared state (`sheet`, `spec`, `doc`, `space`,
`canvas`, `status`, `coords`, `cmdline`, `engine`, `aids`, `polar_step`,
`osnap_modes`, `app`, `panel_parent`, `book`) and calls its panel methods
(`save_spec`, `build_panel`, `_refresh_palettes`, `toggle`, `set_space`,
`import_dxf`, `export`, `_frame_colour`, `_bg`); everything else it uses it
owns, and sets in its constructor.

The two module functions `linear_from` and `auto_mag` turn sheet-tool input
into entries of the drawing specification.
"""

import copy
import importlib
import json
import math
import queue
import time
import tkinter as tk
from tkinter import ttk

import numpy as np

from ..draft import commands as Cmd
from ..draft import doc as Doc
from ..draft import geom as G
from . import widgets as W
from ._background import background
from ._exprtexts import reason
from ._session import warm_keys
from .i18n import N_, NC_, tr, trc

__all__ = ["SheetSurface", "PointerEvent", "MODEL_BG", "DETAIL_TOOLS", "OSNAP_DEFAULT",
           "linear_from", "auto_mag"]

MODEL_BG = "#1F242B"

#: View name -> its label (context "view"), in the order of the Sheet tab.
VIEW_LABEL = {
    "front": NC_("view", "Front"),
    "top": NC_("view", "Top"),
    "right": NC_("view", "Right"),
    "iso": NC_("view", "Isometric"),
    "back": NC_("view", "Back"),
    "left": NC_("view", "Left"),
    "bottom": NC_("view", "Bottom"),
}

DETAIL_TOOLS = {"detail_circle": "circle", "detail_rect": "rect", "detail_free": "free"}
OSNAP_DEFAULT = ["endpoint", "midpoint", "center", "quadrant", "intersection", "perpendicular",
                 "tangent", "node"]

_POINT_KINDS = ("point", "corner", "distance", "angle", "point_for_distance")
_EDIT_COMMANDS = ("ERASE", "MOVE", "COPY", "ROTATE", "SCALE", "MIRROR")
_UNDO_LIMIT = 100
_ACCENT = "#3874D8"


def _accent(default=_ACCENT):
    return W.PAL.get("accent", default)


def _fill(text, values):
    """``text`` with its placeholders filled; unfilled when formatting fails."""
    try:
        return text.format(**values)
    except (KeyError, ValueError, IndexError):
        return text


def _g(v):
    return format(v, "g") if isinstance(v, float) else v


def _background(target, *args):
    """Start target(*args) on the window's daemon worker."""
    background(target, *args)


def _reserve(c):
    """The bands at the top and foot of canvas ``c`` that a fit keeps free."""
    return tuple(getattr(c, "reserve", (0, 0)))


class PointerEvent:
    """A canvas mouse event: pixel `x`, `y`; `button` 1-3 (0 for motion); `key` "shift",
    "control" or None; `guiEvent`, the Tk event."""

    __slots__ = ("x", "y", "button", "key", "guiEvent")

    def __init__(self, x, y, button=0, key=None, guiEvent=None):
        self.x, self.y, self.button, self.key, self.guiEvent = x, y, button, key, guiEvent


def _state(e):
    try:
        return int(getattr(e, "state", 0) or 0)
    except (TypeError, ValueError, AttributeError):
        return 0


# ---- sheet-tool helpers ---------------------------------------------------------------------

def linear_from(view, v, a, b, q):
    """A linear view dimension from the model points a, b (metres, the view's frame) placed
    at the sheet point q (mm): horizontal when q lies above or below the two points,
    vertical beside them, aligned otherwise; "offset" is in sheet mm along the normal."""
    a, b, q = (np.asarray(x, dtype=float) for x in (a, b, q))
    o = np.asarray(v["origin"], dtype=float)
    s = float(v["scale"])
    pa, pb = o + a * s, o + b * s
    lo, hi = np.minimum(pa, pb), np.maximum(pa, pb)
    inx = lo[0] <= q[0] <= hi[0]
    iny = lo[1] <= q[1] <= hi[1]
    if inx and not iny:
        d, n = "h", np.array([0.0, 1.0])
    elif iny and not inx:
        d, n = "v", np.array([1.0, 0.0])
    else:
        u = (pb - pa) / max(float(np.hypot(*(pb - pa))), 1e-9)
        d, n = "aligned", np.array([-u[1], u[0]])
    s_q = float(q @ n)
    smax, smin = max(float(pa @ n), float(pb @ n)), min(float(pa @ n), float(pb @ n))
    off = s_q - smax if s_q >= smax else s_q - smin
    return {"view": view, "kind": "linear", "p1": [float(a[0]), float(a[1])],
            "p2": [float(b[0]), float(b[1])], "dir": d, "offset": float(off)}


def auto_mag(extent_mm, target=55.0):
    """The detail enlargement of `drawing.DETAIL_MAGS` that draws a region of extent_mm
    closest to target mm, judged on a logarithmic scale (ties: the smaller)."""
    # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
    from .. import drawing
    w = max(target / max(float(extent_mm), 1e-6), 1.0)
    lw = math.log(w)
    return float(min(drawing.DETAIL_MAGS, key=lambda m: abs(math.log(m) - lw)))


class SheetSurface:
    """Layout job, drawing, input, command bridge, undo and direct editing of a
    `DrawingSheet`, made with the sheet and, for tests, the drafting canvas and plot
    modules to use in place of the package's."""

    PART_SLICE = 1200
    #: The Tk thread's CPU time (s) one slice of a large addition (`take_in`) may take.
    TAKE_IN_SLICE = 0.04
    #: The drafting canvas and drafting plot modules the surface works with (None: the
    #: package's `gui.drafting` and `draft.plot`, loaded on first use).
    drafting_module = None
    plot_module = None

    def __init__(self, ds, drafting_module=None, plot_module=None):
        self.ds = ds                     # the DrawingSheet (not owned)
        ds.bind("<Destroy>", self._closed, add="+")
        if drafting_module is not None:
            self.drafting_module = drafting_module
        if plot_module is not None:
            self.plot_module = plot_module
        # layout job
        self.results = queue.Queue()     # a laid-out Sheet or the exception, per job
        self.busy = False
        self._again = False
        self._mm_cache = {}
        # drawing
        self._fitted = None
        self._fit_view = None            # the last fit: box, margin, canvas size, view made
        self._blank = False              # the layout failed before any sheet: blank paper
        self._part = []
        self._part_prep = None
        self._slices = 0
        self._redraw_job = None
        self._redraw_full = False        # the redraw asked for is a full one
        self._boxes = {}                 # id(record) -> (record, lo, hi): boxes of records
        # the records of the last `_box_arrays` and their boxes (lo, hi: n x 2)
        self._last_boxes = ([], np.zeros((0, 2)), np.zeros((0, 2)))
        self._ghosts = []                # canvas items of the preview shown
        # snapping and pointer
        self._index = None               # the snap index (`_fresh_index` brings it up to date)
        self._stale = False              # steps shown by `show_changes` wait for `_catch_up`
        self._catch_up_job = None
        self._q = None
        self._mouse = None
        self._press = None
        self._grip = None
        self._objdrag = None
        self._annodrag = None
        self._drag = None
        self._inplace = None
        self._dialog = None
        # drafting history: snapshots sharing the entity records (`Doc.snapshot`); while
        # a change is open (`before_change` until its notice) a record found to be
        # changed is first replaced by a copy, those copies' ids in `_writable`
        self._undo = []
        self._redo = []
        self._open = False
        self._writable = set()

    def drafting(self):
        """The drafting canvas module."""
        if self.drafting_module is None:
            return importlib.import_module("qorvane.gui.drafting")
        return self.drafting_module

    def plot(self):
        """The drafting plot module."""
        if self.plot_module is None:
            return importlib.import_module("qorvane.draft.plot")
        return self.plot_module

    def bind_canvas(self):
        """The canvas's mouse and key bindings; each key handler ends the event."""
        ds = self.ds
        c = ds.canvas
        c.bind("<Configure>", lambda e: self._schedule(30))
        for n in (1, 2, 3):
            c.bind("<ButtonPress-%d>" % n, lambda e, n=n: self._press_event(self._tk_ev(e, n)))
        for n in (1, 2, 3):
            c.bind("<B%d-Motion>" % n, lambda e: self._motion(self._tk_ev(e, 0)))
            c.bind("<ButtonRelease-%d>" % n, lambda e, n=n: self._release(self._tk_ev(e, n)))
        c.bind("<Motion>", lambda e: self._motion(self._tk_ev(e, 0)))
        c.bind("<Leave>", lambda e: self._leave())
        c.bind("<Double-Button-1>", lambda e: self._double(e))
        c.bind("<Double-Button-2>", lambda e: self.zoom_extents())
        c.bind("<MouseWheel>", lambda e: self._wheel(e, 1 if e.delta > 0 else -1))
        c.bind("<Button-4>", lambda e: self._wheel(e, 1))
        c.bind("<Button-5>", lambda e: self._wheel(e, -1))
        c.bind("<Key>", lambda e: self._key(e))
        keys = [
            ("<Escape>", lambda: self.escape()),
            ("<Delete>", lambda: ds.tools.delete_selected()),
            ("<BackSpace>", lambda: ds.tools.delete_selected()),
            ("<Return>", lambda: self.submit("")),
            ("<KP_Enter>", lambda: self.submit("")),
            ("<space>", lambda: self.submit("")),
            ("<F3>", lambda: ds.toggle("osnap")),
            ("<F7>", lambda: ds.toggle("grid")),
            ("<F8>", lambda: ds.toggle("ortho")),
            ("<F9>", lambda: ds.toggle("snap")),
            ("<F10>", lambda: ds.toggle("polar")),
            ("<Control-z>", lambda: self.undo()),
            ("<Control-y>", lambda: self.redo()),
            ("<Control-Z>", lambda: self.redo()),
            ("<Control-a>", lambda: self.run("SELECTALL")),
        ]
        for seq, action in keys:
            c.bind(seq, lambda e, a=action: (a(), "break")[1])

    # ---- preview ---------------------------------------------------------------------------

    def clear_preview(self):
        """Remove every preview item."""
        c = self.ds.canvas
        for item in self._ghosts:
            c.delete(item)
        c.delete("ghostitem")
        self._ghosts = []

    def add_preview(self, items):
        """Count canvas ``items`` in the preview, to go with it."""
        self._ghosts.extend(items)

    def refit(self):
        """Make the next full redraw fit the view to the space shown."""
        self._fitted = None

    # ---- background layout job -------------------------------------------------------------

    def update_sheet(self):
        """Lay the drawing out again from the part as it is now, on a worker thread; while a
        job runs the request is noted and one more job follows it."""
        if self.busy:
            self._again = True
            return
        self.ds.save_spec()
        self.busy = True
        self.ds.status.configure(text=tr("Laying out the drawing ..."))
        g = copy.deepcopy(self.ds.app.document.project.get("geometry"))
        spec = copy.deepcopy({k: v for k, v in self.ds.spec.items() if k != "draft"})
        _background(self._work, spec, g)
        self.ds.after(80, self._poll)

    @staticmethod
    def _mesh_key(g):
        feats = (g or {}).get("features", []) if isinstance(g, dict) else []
        return json.dumps(feats, sort_keys=True, default=str)

    def _work(self, spec, g):
        """The layout job (worker thread): mesh the part (cached by its feature list) and
        lay the drawing out; one `LayoutResult` (a Sheet or the exception) goes on
        `results`."""
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing, geostore
        try:
            key = self._mesh_key(g)
            geo = drawing.part_geometry(g, 3)
            mesh = self._mm_cache.get(key)
            if mesh is None:
                lo, hi = geostore.body_bbox(copy.deepcopy(g), 3)
                extent = float(np.max(np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float)))
                size = extent / 50.0
                if not math.isfinite(size) or size <= 0.0:
                    raise ValueError("The part has no material to draw: add a feature that "
                                     "makes a solid, then update the drawing.")
                mesh = drawing.model_mesh(geo, size)
                self._mm_cache = {key: mesh}
            result = drawing.render(spec, g, 3, mm=mesh, geo=geo)
        except Exception as e:  # every failure is the job's result
            result = e
        self.results.put(result)

    def _holding(self):
        return (self._objdrag is not None or self._annodrag is not None
                or self._drag is not None or self.ds.tools.holding())

    def _poll(self):
        """Take the layout result up (Tk thread); it waits while something is carried."""
        item = None
        if not self._holding():
            try:
                item = self.results.get_nowait()
            except queue.Empty:
                item = None
        if item is None:
            try:
                self.ds.after(80, self._poll)
            except tk.TclError:
                pass
            return
        self.busy = False
        if isinstance(item, BaseException):
            self.ds.status.configure(text=_fill(tr("The drawing could not be made: {e}"),
                                                {"e": reason(item)}))
            if self.ds.sheet is None:
                # no part to lay out (or none yet): what is drafted on the sheet goes on a
                # blank paper of the drawing's size instead of vanishing
                self._blank = True
                self.draw()
        else:
            self.ds.sheet = item
            self._part = self.plot().sheet_entities(item)
            self.reindex()
            self.status_scale()
            self.draw()
        if self._again:
            self._again = False
            self.update_sheet()
        else:
            self.ds.laid_out(item)

    def wait(self, timeout=120.0):
        """Block, keeping the window alive, until no layout runs or is wanted."""
        t0 = time.time()
        while (self.busy or self._again) and time.time() - t0 < timeout:
            self.ds.app.root.update()
            time.sleep(0.01)

    # ---- drawing -----------------------------------------------------------------------------

    def _draw_doc(self):
        """The document to draw the current space with (on the sheet: with the part's
        layers)."""
        if self.ds.space == "sheet":
            return self.plot().with_part_layers(self.ds.doc)
        return self.ds.doc

    def _paper(self):
        """(size name, width, height) of the paper shown on the sheet: the laid-out sheet's,
        or after a layout that could not be made the drawing's own size on a blank paper;
        None while there is neither."""
        sh = self.ds.sheet
        if sh is not None:
            return sh.size, sh.w, sh.h
        if not self._blank:
            return None
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing
        size = self.ds.spec.get("sheet")
        if size not in drawing.SHEETS:
            size = "A3"
        w, h = drawing.SHEETS[size]
        return size, float(w), float(h)

    def draw(self):
        """Draw everything again (after a resize, a switch of space or of an aid)."""
        self._redraw_job = None
        self._redraw_full = False
        c = self.ds.canvas
        c.clear_scene()
        c.delete("snapmark")
        c.tooltip(0, 0, [], "", "")
        self._ghosts = []
        if self.ds.space == "sheet":
            paper = self._paper()
            if paper is None:
                return
            size, w, h = paper
            c.paper = (w, h)
            c.paper_colour = "#FFFFFF"
            key = ("sheet", size)
            if self._fitted != key:
                self._fit((0, 0), (w, h), 0.04)
                self._fitted = key
            else:
                self._follow_size()
            c.draw_paper(self.ds._frame_colour())
            c.draw_grid("#D7DCE2")
            doc = self._draw_doc()
            c.scene("own").draw(doc, self.entities(), "#FFFFFF")
            if self.ds.sheet is not None:
                self._draw_part(doc)
        else:
            c.paper = None
            if self._fitted != ("model", ""):
                ents = self.entities()
                if ents:
                    lo, hi = self._extents(ents)
                else:
                    lo, hi = (0.0, 0.0), (297.0, 210.0)
                self._fit(lo, hi, 0.1)
                self._fitted = ("model", "")
            else:
                self._follow_size()
            c.draw_grid("#3A424C")
            c.scene("own").draw(self.ds.doc, self.entities(), MODEL_BG)
        self._draw_selection()
        self.ds.tools.redraw()
        self._view_label()
        c.tag_raise("overlay")

    def _part_key(self, doc):
        layers = tuple((L.get("name"), L.get("on", True), L.get("colour"), L.get("linetype"),
                        L.get("lineweight"))
                       for L in doc.get("layers", []) if L.get("part"))
        return (id(self.ds.sheet), layers, float(doc.get("ltscale", 1.0)))

    def _draw_part(self, doc):
        """Draw the part's laid-out sheet in slices of `PART_SLICE` pieces on 1 ms timers; a
        newer call stops the older chain."""
        c = self.ds.canvas
        key = self._part_key(doc)
        if self._part_prep is None or self._part_prep[0] != key:
            self._part_prep = (key, c.prepare(doc, self._part, "#FFFFFF", tags=("part",),
                                              mono=True))
        prep = self._part_prep[1]
        which = list(c.visible(prep))
        self._slices += 1
        gen = self._slices
        n = self.PART_SLICE

        def step(start):
            if gen != self._slices or self.ds.sheet is None:
                return
            try:
                c.draw_prepared(prep, which[start:start + n])
                c.tag_lower("part")
                c.tag_lower("grid")
                c.tag_lower("paper")
                if start + n < len(which):
                    self.ds.after(1, step, start + n)
            except tk.TclError:
                return

        step(0)

    def _redraw_own(self):
        """Bring the drafted entities' drawing up to the document after a change: only the
        items of records that came, went or look different are made or deleted; paper,
        grid and part stay as they are."""
        c = self.ds.canvas
        if self.ds.space == "sheet" and self._paper() is None:
            return
        c.delete("hover")
        if self.ds.space == "sheet":
            c.scene("own").update(self._draw_doc(), self.entities(), "#FFFFFF")
        else:
            c.scene("own").update(self.ds.doc, self.entities(), MODEL_BG)
        self._draw_selection()
        c.tag_raise("overlay")

    def _refresh_view(self):
        """Follow a pan or zoom: the items moved or scaled with the view stay; what depends
        on the zoom is restyled, what came into view is drawn, and the grid, the part and
        the selection are drawn again."""
        self._redraw_job = None
        self._redraw_full = False
        c = self.ds.canvas
        if self.ds.space == "sheet" and self._paper() is None:
            return
        c.delete("paper")
        c.delete("grid")
        if self.ds.space == "sheet":
            c.draw_paper(self.ds._frame_colour())
        c.draw_grid("#D7DCE2" if self.ds.space == "sheet" else "#3A424C")
        c.tag_lower("grid")
        c.tag_lower("paper")
        c.refresh_scenes()
        if self.ds.space == "sheet" and self.ds.sheet is not None:
            c.delete("part")
            self._draw_part(self._draw_doc())
        self._draw_selection()
        self.ds.tools.redraw()
        c.tag_raise("overlay")

    def _closed(self, e):
        """The sheet is gone: the redraw and catch-up it asked for are cancelled, so that
        none runs on its destroyed canvas."""
        if e.widget is not self.ds:
            return
        for name in ("_redraw_job", "_catch_up_job"):
            job = getattr(self, name)
            setattr(self, name, None)
            if job is not None:
                try:
                    self.ds.after_cancel(job)
                except tk.TclError:
                    pass

    def _schedule(self, ms=140, view=False):
        """One redraw ms after the last of a burst of calls: a full one, or with ``view``
        one that follows a pan or zoom; a full one asked for in the burst is kept."""
        full = not view or self._redraw_full
        if self._redraw_job is not None:
            try:
                self.ds.after_cancel(self._redraw_job)
            except tk.TclError:
                pass
        self._redraw_full = full
        self._redraw_job = self.ds.after(ms, self.draw if full else self._refresh_view)

    def _wheel(self, e, direction):
        """Zoom by the wheel about the pointer; the view's redraw follows 140 ms later."""
        f = 1.2 if direction > 0 else 1 / 1.2
        self.ds.canvas.zoom_at(e.x, e.y, f)
        self._schedule(view=True)

    def zoom_extents(self):
        """Fit the paper (or, in model space, the drafted entities) into the canvas; the
        items drawn follow the view, so only what came into view is drawn."""
        c = self.ds.canvas
        before = (c.s, c.ox, c.oy)
        paper = self._paper() if self.ds.space == "sheet" else None
        if paper is not None:
            self._fit((0, 0), (paper[1], paper[2]), 0.04)
        else:
            lo, hi = self._extents(self.entities())
            self._fit(lo, hi, 0.08)
        drawn = c.scene("own")._s is not None and (paper is not None
                                                   or self.ds.space == "model")
        if not drawn:
            self.draw()
            return
        after = (c.s, c.ox, c.oy)
        c.s, c.ox, c.oy = before
        c.set_view(*after)
        self._refresh_view()

    def _extents(self, ents):
        """(lo, hi) of the records ``ents`` from their boxes, kept per record; the plot's
        extents where none has a box."""
        lo, hi = self._box_arrays(ents)
        ok = np.all(np.isfinite(lo), axis=1) & np.all(np.isfinite(hi), axis=1)
        if not np.any(ok):
            return self.plot().extents(ents)
        return lo[ok].min(axis=0), hi[ok].max(axis=0)

    def _box_arrays(self, ents):
        """The boxes (lo, hi: n x 2) of the records ``ents``, each worked out once per
        record (a record is replaced, not changed in place, once stored); a box that
        cannot be made is (inf, -inf)."""
        cache = self._boxes
        # the arrays of the last list asked for serve the records it shares with this one
        # at both ends (a change swaps, adds or takes away a few records)
        last, last_lo, last_hi = self._last_boxes
        n, m = len(ents), len(last)
        p = 0
        for a, b in zip(ents, last):
            if a is not b:
                break
            p += 1
        q = 0
        if p < min(n, m):
            for a, b in zip(reversed(ents), reversed(last)):
                if a is not b or q >= min(n, m) - p:
                    break
                q += 1
        lo, hi = [], []
        for e in ents[p:n - q]:
            hit = cache.get(id(e))
            if hit is None or hit[0] is not e:
                hit = self._box_of(e)
            lo.append(hit[1])
            hi.append(hit[2])
        mid_lo = np.array(lo, dtype=float).reshape(-1, 2)
        mid_hi = np.array(hi, dtype=float).reshape(-1, 2)
        lo = np.concatenate([last_lo[:p], mid_lo, last_lo[m - q:]])
        hi = np.concatenate([last_hi[:p], mid_hi, last_hi[m - q:]])
        self._last_boxes = (list(ents), lo, hi)
        if len(cache) > 2 * len(ents) + 1024:
            keep = {id(e) for e in ents}
            self._boxes = {k: v for k, v in cache.items() if k in keep}
        return lo.copy(), hi.copy()

    def _fit(self, lo, hi, margin):
        """Fit the view to the box lo..hi and remember the fit."""
        c = self.ds.canvas
        c.fit(lo, hi, margin=margin)
        self._fit_view = (lo, hi, margin, c.size(), _reserve(c), (c.s, c.ox, c.oy))

    def _follow_size(self):
        """A view still as it was fitted (not zoomed or panned since) is fitted again
        when the canvas has another size: the paper keeps filling the space shown
        as the panels round it open and close."""
        f = self._fit_view
        c = self.ds.canvas
        if f is None or f[5] != (c.s, c.ox, c.oy):
            return
        if f[3] != c.size() or f[4] != _reserve(c):
            self._fit(f[0], f[1], f[2])

    def status_scale(self):
        """The space, or the sheet's size and scale, in the status line."""
        if self.ds.space == "model":
            self.ds.status.configure(text=tr("Model space"))
            return
        sh = self.ds.sheet
        sc = getattr(sh, "scale", None) if sh is not None else None
        if sc:
            self.ds.status.configure(text=f"{sh.size}, {sc[0]}:{sc[1]}")

    def _box_of(self, e):
        """(record, lo, hi) of the record ``e``, worked out and kept."""
        try:
            a, b = G.bbox(e)
            a = [float(v) for v in np.asarray(a, dtype=float).reshape(2)]
            b = [float(v) for v in np.asarray(b, dtype=float).reshape(2)]
        except (KeyError, ValueError, IndexError, TypeError, ZeroDivisionError,
                OverflowError, AttributeError):
            a, b = [math.inf, math.inf], [-math.inf, -math.inf]
        hit = self._boxes[id(e)] = (e, a, b)
        return hit

    def take_in(self, space, n):
        """Finish a large addition: the last ``n`` records of ``space`` were just added
        (one undo step). Their boxes, pieces and change-key texts are worked out in slices
        of 100 records until `TAKE_IN_SLICE` seconds of the Tk thread's CPU are spent, on
        1 ms timers, with the count done in the status line; in model space their canvas
        items are made in the same slices (on top, where the end of the list goes); then
        comes the change notice."""
        ents = list(self.ds.doc.get("spaces", {}).get(space, []))
        todo = ents[len(ents) - n:] if 0 < n <= len(ents) else []
        total = len(todo)
        shown = space == self.ds.space
        if shown:
            if space == "sheet":
                doc, bg = self._draw_doc(), "#FFFFFF"
            else:
                doc, bg = self.ds.doc, MODEL_BG
            scene = self.ds.canvas.scene("own")

        def step(start):
            try:
                if not self.ds.winfo_exists():
                    return
            except tk.TclError:
                return
            t0 = time.thread_time()
            i = start
            while i < total:
                part = todo[i:i + 100]
                for e in part:
                    self._box_of(e)
                warm_keys(part)
                if shown:
                    scene.prepare_ahead(doc, part, bg)
                    if space == "model" and self.ds.space == "model":
                        scene.make_ahead(part)
                i += len(part)
                if time.thread_time() - t0 >= self.TAKE_IN_SLICE:
                    break
            if i < total:
                self.ds.status.configure(text=_fill(
                    tr("Adding the drawing: {n} of {total} objects ..."),
                    {"n": i, "total": total}))
                self.ds.after(1, step, i)
                return
            self.status_scale()
            self.entities_changed()

        step(0)

    # ---- snap and pick index -----------------------------------------------------------------

    def entities(self):
        """The document's own entity list of the space shown (created when missing)."""
        return self.ds.doc.setdefault("spaces", {}).setdefault(self.ds.space, [])

    def find(self, eid):
        """The entity of the space shown with id eid, or None when it is gone.

        While a change is open (after `before_change`), the stored record is first
        replaced by a copy of its own, which is returned and may be changed in place:
        the undo snapshots share the records of the document."""
        e = self.ds.engine.find(eid)
        if e is None or not self._open or id(e) in self._writable:
            return e
        ents = self.entities()
        for k, x in enumerate(ents):
            if x is e:
                e = ents[k] = copy.deepcopy(e)
                self._writable.add(id(e))
                break
        return e

    def _fresh_index(self):
        """The snap and pick index, brought up to the steps of a running command first."""
        if self._stale:
            self._catch_up()
        return self._index

    def reindex(self):
        """Rebuild the snap and pick index: visible drafted entities (their boxes kept per
        record), and on the sheet the corners and circles of the laid-out views."""
        on = {}
        doc = self.ds.doc

        def shown(e):
            name = e.get("layer", "0") if isinstance(e, dict) else None
            got = on.get(name)
            if got is None:
                got = on[name] = Doc.visible(doc, e)
            return got
        own = [e for e in self.entities() if shown(e)]
        boxes = self._box_arrays(own)
        points, circles = [], []
        if self.ds.space == "sheet" and self.ds.sheet is not None:
            for v in self.ds.sheet.views.values():
                o = np.asarray(v["origin"], dtype=float)
                s = float(v["scale"])
                pr = v["projection"]
                for p in pr.snap:
                    points.append(("endpoint", o + s * np.asarray(p, dtype=float)))
                for cir in pr.circles:
                    cc = o + s * np.asarray(cir[0], dtype=float)
                    circles.append({"type": "circle", "c": [float(cc[0]), float(cc[1])],
                                    "r": float(cir[1]) * s, "layer": "0"})
        self._index = self.drafting().SnapIndex(own, points, circles, boxes=boxes)

    # ---- space label and view menu -----------------------------------------------------------

    def _view_label(self):
        """Name the space shown at the top left; the axis icon in model space."""
        d = self.drafting()
        c = self.ds.canvas
        c.delete("vplabel")
        if self.ds.space == "sheet":
            sh = self.ds.sheet
            if sh is not None:
                text = ("[\u2212]  " + tr("Sheet") + "  |  " + str(sh.size) + "  |  "
                        + str(sh.scale[0]) + ":" + str(sh.scale[1]))
            else:
                text = tr("Sheet")
            colour = d.mix(self.ds._frame_colour(), "#000000", 0.6)
        else:
            text = "[\u2212]  " + tr("Model") + "  |  " + trc("view", "Top") + "  |  2D"
            colour = "#AEB7C2"
        font = ("TkDefaultFont", 9)
        c.create_text(W.px(10), W.px(8), text=text, anchor="nw", fill=colour, font=font,
                      tags=("overlay", "vplabel"))
        c.delete("ucs")
        if self.ds.space == "model":
            ink, tags = "#AEB7C2", ("overlay", "ucs")
            _, height = c.size()
            x0, y0, L = W.px(26), height - W.px(30), W.px(34)
            c.create_line(x0, y0, x0 + L, y0, fill=ink, width=1, arrow="last",
                          arrowshape=(7, 8, 3), tags=tags)
            c.create_line(x0, y0, x0, y0 - L, fill=ink, width=1, arrow="last",
                          arrowshape=(7, 8, 3), tags=tags)
            c.create_rectangle(x0 - 3, y0 - 3, x0 + 3, y0 + 3, outline=ink, tags=tags)
            c.create_text(x0 + L + 6, y0, text="X", anchor="w", fill=ink, font=font, tags=tags)
            c.create_text(x0, y0 - L - 6, text="Y", anchor="s", fill=ink, font=font, tags=tags)
        if not getattr(c, "_vplabel_bound", False):
            # tag bindings outlive the items: bound once, not a new Tcl command per redraw
            c.tag_bind("vplabel", "<Button-1>", self._view_menu)
            c.tag_bind("vplabel", "<Enter>", lambda e: c.configure(cursor="hand2"))
            c._vplabel_bound = True

    def _view_menu(self, e):
        """The view menu of the space label: zoom, grid, lineweights, the other space."""
        m = tk.Menu(self.ds, tearoff=0)
        m.add_command(label=tr("Zoom extents"), command=self.zoom_extents)
        m._vars = (tk.BooleanVar(m, value=bool(self.ds.aids["grid"])),
                   tk.BooleanVar(m, value=bool(self.ds.aids["lwt"])))
        m.add_checkbutton(label=tr("Show the grid"), variable=m._vars[0],
                          command=lambda: self.ds.toggle("grid"))
        m.add_checkbutton(label=tr("Show lineweights"), variable=m._vars[1],
                          command=lambda: self.ds.toggle("lwt"))
        m.add_separator()
        if self.ds.space == "sheet":
            m.add_command(label=tr("Model space"), command=lambda: self.ds.set_space("model"))
        else:
            m.add_command(label=tr("Sheet"), command=lambda: self.ds.set_space("sheet"))
        try:
            m.tk_popup(e.x_root, e.y_root)
        finally:
            m.grab_release()
        return "break"

    # ---- selection display -------------------------------------------------------------------

    def _draw_selection(self):
        """Outline the selected (and picked) entities; grips while no command runs."""
        d = self.drafting()
        c = self.ds.canvas
        c.delete("selection")
        ids = list(self.ds.engine.selection) + list(self.ds.engine.picking)
        sel = [e for e in (self.find(i) for i in ids) if e is not None]
        if not sel:
            return
        acc = _accent()
        c.draw_entities(self._draw_doc(), sel, self.ds._bg(), tags=("selection", "overlay"),
                        colour=acc, width=2, dash=(6, 3))
        if self.ds.engine.busy:
            return
        r = max(W.px(4), 3)
        for e in sel[:200]:
            for _key, pt in d.grips(e):
                x, y = c.to_screen(pt)
                c.create_rectangle(x - r, y - r, x + r, y + r, fill=acc, outline="#FFFFFF",
                                   tags=("scene", "selection", "overlay", "grip"))

    # ---- pointer and key input ---------------------------------------------------------------

    def _tk_ev(self, e, button):
        """The `PointerEvent` of a Tk mouse event."""
        st = _state(e)
        key = "shift" if st & 1 else ("control" if st & 4 else None)
        return PointerEvent(getattr(e, "x", None), getattr(e, "y", None), button, key, e)

    def _rawq(self, e):
        """The drawing point under the event, without snaps (None without a position)."""
        if e.x is None or e.y is None:
            return None
        return np.asarray(self.ds.canvas.to_model(e.x, e.y), dtype=float)

    @staticmethod
    def _shift(e):
        """Whether Shift is held for a `PointerEvent`."""
        if e.key and "shift" in e.key:
            return True
        return bool(_state(e.guiEvent) & 1)

    def _screen(self, e, q):
        if e.x is None or e.y is None:
            return self.to_screen(q)
        return (float(e.x), float(e.y))

    def to_screen(self, q):
        """The canvas pixel position of a drawing point, as two floats."""
        x, y = self.ds.canvas.to_screen(q)
        return (float(x), float(y))

    def _aperture(self):
        """The snap and pick radius in drawing mm: max(px(9), 6) pixels at the current zoom."""
        return max(W.px(9), 6) / self.ds.canvas.s

    def _wants_pick(self):
        p = self.ds.engine.prompt
        return p is not None and p.kind in ("entity", "select")

    def _press_event(self, e):
        q = self._rawq(e)
        if q is None:
            return
        try:
            self.ds.canvas.focus_set()
        except tk.TclError:
            pass
        x, y = self._screen(e, q)
        if e.button == 2:
            self._press = {"kind": "pan", "x": x, "y": y}
            return
        if e.button == 3:
            if self.ds.tools.tool is not None:
                self.ds.tools.cancel_tool()
            elif self._grip is not None:
                self.cancel_grip()
            elif self.ds.engine.busy:
                self.submit("")
            else:
                self._context_menu(e)
            return
        if e.button != 1:
            return
        if self.ds.tools.press(q, self._shift(e)):
            return
        if self._grip is not None:
            self._end_grip(self._effective(q))
            return
        if self.ds.engine.busy:
            self._command_click(q, e, x, y)
            return
        if self.busy:
            self._press = {"kind": "pan", "x": x, "y": y}
            return
        g = self._grip_at(x, y)
        if g is not None:
            self._start_grip(*g)
            return
        index = self._fresh_index()
        i = index.pick(q, self._aperture()) if index is not None else None
        if i is not None:
            eid = index.ents[i]["id"]
            if self._shift(e):
                self.ds.engine.add_picks([eid], remove=True)
            elif eid not in self.ds.engine.selection:
                self.ds.engine.add_picks([eid])
            self.selection_changed()
            if eid in self.ds.engine.selection:
                ids = [k for k in self.ds.engine.selection if self._movable(k)]
                if ids:
                    self._objdrag = {"ids": ids, "q": np.array(q, dtype=float), "x": x, "y": y,
                                     "moved": False, "d": np.zeros(2), "px": (0.0, 0.0)}
            return
        if self.ds.space == "sheet" and self.ds.sheet is not None:
            if self.ds.tools.grab_dim(q):
                return
            j = self._group_at(q)
            if j is not None:
                self._annodrag = {"j": j, "q": np.array(q, dtype=float), "x": x, "y": y,
                                  "moved": False, "d": np.zeros(2), "px": (0.0, 0.0)}
                return
            v = self.view_at(q)
            if v is not None:
                self._start_drag(v, q)
                return
        self._press = {"kind": "window", "x": x, "y": y, "q": q, "shift": self._shift(e),
                       "moved": False}

    def _motion(self, e):
        q = self._rawq(e)
        if q is None:
            return
        x, y = self._screen(e, q)
        self._mouse = (x, y)
        pr = self._press
        if self._drag is not None:
            self._drag_to(q)
        elif self._objdrag is not None:
            self._carry(self._objdrag, q, x, y, self._shift(e), tag=None)
        elif self._annodrag is not None:
            self._carry(self._annodrag, q, x, y, self._shift(e),
                        tag="grp%d" % self._annodrag["j"])
        elif self.ds.tools.drag(q, self._shift(e)):
            pass                    # a view dimension or a detail outline followed it
        elif pr is not None and pr.get("kind") == "pan":
            self.ds.canvas.pan(x - pr["x"], y - pr["y"])
            pr["x"], pr["y"] = x, y
            self._schedule(250, view=True)
        elif pr is not None and pr.get("kind") == "window":
            if abs(x - pr["x"]) + abs(y - pr["y"]) > 4:
                pr["moved"] = True
                self._window_preview(x, y)
        elif self.ds.tools.tool is not None and self.ds.sheet is not None:
            self._crosshair(x, y)
            self.ds.tools.preview(q, self._shift(e))
        else:
            p = self._effective(q)
            self._q = p
            self._crosshair(x, y)
            self._coords(p)
            if self._grip is not None:
                self._grip_preview(p)
            elif self.ds.engine.busy:
                self._command_preview(p)
            else:
                self._hover(q)

    def _release(self, e):
        q = self._rawq(e)
        p, self._press = self._press, None
        if self._objdrag is not None:
            self._drop_objects()
        elif self._annodrag is not None:
            self._drop_annotation()
        elif self._drag is not None:
            self._end_drag()
        elif self.ds.tools.drop(q, self._shift(e)):
            pass                    # a view dimension or a detail outline was put down
        elif p is None:
            return
        elif p["kind"] == "pan":
            self._schedule(10, view=True)
        elif p["kind"] == "window":
            self.ds.canvas.delete("window")
            if p["moved"] and q is not None:
                x, y = self._screen(e, q)
                self._window_select(p, x, y)
            elif not p["shift"] and self.ds.engine.gen is None and self.ds.engine.selection:
                self.ds.engine.selection = []
                self.selection_changed()

    def _leave(self, e=None):
        c = self.ds.canvas
        c.hide_crosshair()
        c.delete("snapmark")
        c.tooltip(0, 0, [], "", "")

    def _key(self, e):
        ch = getattr(e, "char", "") or ""
        if not ch or not ch.isprintable() or ch == " " or _state(e) & 4:
            return None
        entry = self.ds.cmdline.entry
        entry.focus_set()
        entry.insert("end", ch)
        self.ds.cmdline._suggest(type("KeyRecord", (), {"keysym": getattr(e, "keysym", "")})())
        return "break"

    def _crosshair(self, x, y):
        colour = "#C9D1DA" if self.ds.space == "model" else "#4A5560"
        box = 0 if (self.ds.engine.busy and not self._wants_pick()) else max(W.px(5), 3)
        size = W.px(40) if (not self.ds.engine.busy and self.ds.tools.tool is None) else None
        self.ds.canvas.crosshair(x, y, colour, box=box, size=size)
        try:
            self.ds.canvas.configure(cursor="none")
        except tk.TclError:
            self.ds.canvas.configure(cursor="crosshair")

    def _coords(self, p):
        pr = self.ds.engine.prompt
        if pr is not None and pr.base is not None:
            d = np.asarray(p, dtype=float) - np.asarray(pr.base, dtype=float)
            a = math.degrees(math.atan2(d[1], d[0])) % 360.0
            text = f"{math.hypot(d[0], d[1]):.3f} < {a:.1f}°"
        else:
            text = f"{p[0]:10.3f}, {p[1]:10.3f}"
        self.ds.coords.configure(text=text)

    # ---- effective point ---------------------------------------------------------------------

    def _effective(self, q):
        """The pointer with object snap, tracking and grid snap applied; draws the snap
        marker."""
        d = self.drafting()
        c = self.ds.canvas
        c.delete("snapmark")
        p = self.ds.engine.prompt if self.ds.engine.busy else None
        if self._grip is None and (p is None or p.kind not in _POINT_KINDS):
            return q
        base = self._grip["base"] if self._grip is not None else p.base
        colour = "#3DDC84" if self.ds.space == "model" else "#13A05A"
        aids = self.ds.aids
        index = self._fresh_index() if aids.get("osnap") else None
        if index is not None:
            hit = index.snap(q, self._aperture(), self.ds.osnap_modes, base=base)
            if hit is not None:
                kind, pt = hit
                c.snap_marker(kind, pt, colour=colour, label=tr(d.SNAP_LABEL.get(kind, kind)))
                return np.asarray(pt, dtype=float)
        pt, ang = q, None
        if base is not None and (aids.get("ortho") or aids.get("polar")):
            pt, ang = d.track(base, q, aids.get("ortho"),
                              self.ds.polar_step if aids.get("polar") else None)
        if ang is None and aids.get("snap"):
            step = c.grid_step
            pt = np.array([round(q[0] / step) * step, round(q[1] / step) * step], dtype=float)
            c.snap_marker("grid", pt, colour=colour)
            return pt
        if ang is not None and aids.get("polar"):
            b0 = np.asarray(base, dtype=float)
            pt = np.asarray(pt, dtype=float)
            a = c.to_screen(b0)
            b = c.to_screen(pt)
            f = c.to_screen(b0 + 50.0 * (pt - b0))
            c.create_line(a[0], a[1], f[0], f[1], fill=colour, dash=(2, 4),
                          tags=("overlay", "snapmark"))
            dist = float(np.hypot(*(pt - b0)))
            c.create_text(b[0] + 12, b[1] - 14, anchor="sw", fill=colour,
                          font=("TkDefaultFont", 9), tags=("overlay", "snapmark"),
                          text=_fill(tr("Polar: {d} < {a}°"),
                                     {"d": f"{dist:.3f}", "a": format(float(ang), "g")}))
        return pt

    # ---- text editing ------------------------------------------------------------------------

    def _double(self, ev):
        """A double click on a drafted text edits it where it stands."""
        q = self.ds.canvas.to_model(ev.x, ev.y)
        if self.ds.engine.busy or self.ds.tools.tool is not None or self._index is None:
            return
        i = self._index.pick(q, self._aperture())
        if i is None:
            return
        ent = self._index.ents[i]
        if ent.get("type") != "text":
            return
        text = str(ent.get("text", ""))
        if "\n" not in text:
            self._edit_in_place(ent)
            return
        from tkinter import simpledialog
        ans = simpledialog.askstring(tr("Edit text"), tr("Text:"),
                                     initialvalue=ent.get("text", ""), parent=self.ds)
        if ans is None:
            return
        if ans != ent.get("text"):
            self.before_change()
            rec = self.find(ent.get("id"))
            if rec is not None:
                rec["text"] = ans
            self.entities_changed()

    def _edit_in_place(self, ent):
        """An entry laid over a one-line text: Enter or a click elsewhere keeps the change,
        Escape leaves the text as it was."""
        c = self.ds.canvas
        c.delete("inplace")
        x, y = c.to_screen(G.P(ent["p"]))
        var = tk.StringVar(c, value=str(ent.get("text", "")))
        box = ttk.Entry(c, textvariable=var, width=max(12, len(var.get()) + 4))
        anchor = {"center": "s", "right": "se"}.get(ent.get("align", "left"), "sw")
        c.create_window(float(x), float(y), window=box, anchor=anchor, tags=("overlay", "inplace"))
        box.focus_set()
        box.selection_range(0, "end")
        state = {"done": False}

        def finish(keep):
            if state["done"]:
                return
            state["done"] = True
            typed = var.get()
            c.delete("inplace")
            box.destroy()
            try:
                c.focus_set()
            except tk.TclError:
                pass
            if keep and typed != ent.get("text"):
                self.before_change()
                rec = self.find(ent.get("id"))
                if rec is not None:
                    rec["text"] = typed
                self.entities_changed()

        def keep(_e):
            finish(True)
            return "break"

        def drop(_e):
            finish(False)
            return "break"

        box.bind("<Return>", keep)
        box.bind("<KP_Enter>", keep)
        box.bind("<Escape>", drop)
        box.bind("<FocusOut>", lambda _e: finish(True))
        self._inplace = box

    def _text_dialog(self, text):
        """The multiline text dialog: the text placed, or None when cancelled or closed."""
        top = tk.Toplevel(self.ds)
        top.title(tr("Multiline text"))
        try:
            top.transient(self.ds.winfo_toplevel())
        except tk.TclError:
            pass
        box = tk.Text(top, width=48, height=8, wrap="word")
        W.style_text(box)
        box.pack(fill="both", expand=True, padx=10, pady=(10, 6))
        row = ttk.Frame(top)
        row.pack(fill="x", padx=10, pady=(0, 10))
        result = [None]

        def place():
            result[0] = box.get("1.0", "end-1c")
            top.destroy()

        ttk.Button(row, text=tr("Place text"), style="Primary.TButton",
                   command=place).pack(side="right")
        ttk.Button(row, text=tr("Cancel"), command=top.destroy).pack(side="right", padx=(0, 6))
        top.protocol("WM_DELETE_WINDOW", top.destroy)
        box.insert("1.0", text)
        box.focus_set()
        self._dialog = top
        try:
            top.grab_set()
        except tk.TclError:
            pass
        top.wait_window()
        return result[0]

    # ---- command engine bridge ---------------------------------------------------------------

    def run(self, name):
        """Start the drafting command `name` (a name or alias in any case)."""
        self.ds.tools.cancel_tool(quiet=True)
        self.cancel_grip()
        self.ds.engine.start(name)
        try:
            self.ds.canvas.focus_set()
        except tk.TclError:
            pass

    def submit(self, text):
        """A line from the command line (empty: Enter)."""
        if self._grip is not None and text == "":
            self.cancel_grip()
            return
        p = self.ds.engine.prompt
        t = text.strip()
        if p is not None and t and p.keywords:
            shown = [tr(k) for k in p.keywords]
            k = Cmd.match_keyword(t, shown)
            if k is not None:
                text = p.keywords[shown.index(k)]
                t = text.strip()
        if not self.ds.engine.busy and t:
            self.ds.cmdline.add(t.upper(), "cmd")
        elif t:
            self.ds.cmdline.add("  " + t, "muted")
        self.ds.engine.input_text(text, cursor=self._q)
        try:
            self.ds.canvas.focus_set()
        except tk.TclError:
            pass

    def keyword(self, k):
        self.ds.engine.input_text(k)

    def _command_click(self, q, e, x, y):
        p = self.ds.engine.prompt
        if p is None:
            return
        if p.kind in ("entity", "select"):
            index = self._fresh_index()
            i = index.pick(q, self._aperture()) if index is not None else None
            eid = index.ents[i].get("id") if i is not None else None
            if p.kind == "entity":
                self.ds.engine.input_entity(eid, q)
            elif eid is None:
                self._press = {"kind": "window", "x": x, "y": y, "q": q,
                               "shift": self._shift(e), "moved": False}
            else:
                self.ds.engine.add_picks([eid], remove=self._shift(e))
                self._draw_selection()
            return
        self.ds.engine.input_point(self._effective(q))
        self._after_input()

    def _after_input(self):
        if self._q is not None and self.ds.engine.busy:
            self._command_preview(self._q)

    def _prompt_text(self):
        p = self.ds.engine.prompt
        if p is None:
            return ""
        text = tr(p.text)
        return _fill(text, {k: _g(v) for k, v in (p.values or {}).items()})

    def prompt_changed(self):
        """Show the engine's prompt on the command line, the selection and the preview."""
        p = self.ds.engine.prompt
        cl = self.ds.cmdline
        cl.busy = p is not None
        cl.text_mode = p is not None and p.kind == "text"
        if p is None:
            cl.set_prompt(tr("Type a command"))
        else:
            self.ds.tools.press_tool(self.ds.engine.name)
            kws = [(tr(k), k) for k in (p.keywords or ())]
            if p.default is None or "<" in p.text:
                shown = None
            elif isinstance(p.default, float):
                shown = format(p.default, "g")
            else:
                shown = tr(str(p.default))
            cl.set_prompt(self._prompt_text(), kws, shown)
        self._draw_selection()
        if p is not None and self._q is not None:
            self._command_preview(self._q)
        else:
            self.clear_preview()
            self.ds.canvas.tooltip(0, 0, [], "", "")

    def message(self, text, values=None, translated=False):
        """Write one line to the command line's log (translated and filled in)."""
        shown = text if translated else tr(text)
        vals = dict(values or {})
        d = None
        if "kind" in vals or "kinds" in vals:
            d = self.drafting()
        if "kind" in vals:
            vals["kind"] = d.kind_label(vals["kind"]).lower()
        if "kinds" in vals:
            vals["kinds"] = ", ".join(d.kind_label(k).lower()
                                      for k in str(vals["kinds"]).split(", "))
        self.ds.cmdline.add(_fill(shown, vals), "muted")

    def command_ended(self, name, changed):
        self.clear_preview()
        self.ds.canvas.tooltip(0, 0, [], "", "")
        cl = self.ds.cmdline
        cl.busy = False
        cl.text_mode = False
        cl.set_prompt(tr("Type a command"))
        self.ds.tools.press_tool(None)
        if changed:
            self.entities_changed()
        else:
            self._draw_selection()

    def action(self, name, **kw):
        """Carry out a command's request of the user interface; returns its result."""
        tools = self.ds.tools
        later = {"undo": self.undo, "redo": self.redo, "dxfin": self.ds.import_dxf,
                 "export": lambda: self.ds.export(".pdf"), "section": tools.start_section,
                 "detail": lambda: tools.start_detail("circle"),
                 "partdim": tools.start_dimension, "update": self.update_sheet}
        if name in later:
            self.ds.after_idle(later[name])
        elif name == "zoom_extents":
            self.zoom_extents()
        elif name in ("layers", "properties"):
            if getattr(self.ds, "book", None) is None:
                return None
            self.ds.app.toggle_inspector(True)
            self.ds.book.select(0)
            if name == "layers":
                self.ds._show_layer_list()
        elif name == "selectall":
            ids = [e["id"] for e in self.entities()
                   if Doc.visible(self.ds.doc, e) and not Doc.locked(self.ds.doc, e)]
            self.ds.engine.selection = []

            def pick():
                self.ds.engine.add_picks(ids)
                self.selection_changed()
            self.ds.after_idle(pick)
        elif name == "text_dialog":
            return self._text_dialog(kw.get("text", ""))
        return None

    # ---- command preview ---------------------------------------------------------------------

    def _command_preview(self, q):
        """The ghost of what the next click would make, and the dynamic input box."""
        d = self.drafting()
        c = self.ds.canvas
        self.clear_preview()
        p = self.ds.engine.prompt
        if p is None:
            return
        ents = self.ds.engine.preview(q)
        if not ents and p.base is not None and p.kind in _POINT_KINDS:
            ents = [{"type": "line", "p1": [float(p.base[0]), float(p.base[1])],
                     "p2": [float(q[0]), float(q[1])]}]
        if ents:
            before = set(c.find_withtag("ghostitem"))
            copies = [dict(e, layer=e.get("layer", "0")) for e in ents]
            c.draw_entities(self._draw_doc(), copies, self.ds._bg(),
                            tags=("overlay", "ghostitem"), colour=d.GHOST, width=1.5)
            new = [i for i in c.find_withtag("ghostitem") if i not in before]
            self._ghosts = new + list(self._ghosts)
        if self._mouse is not None:
            lines = [self._prompt_text()]
            if p.base is not None:
                dv = np.asarray(q, dtype=float) - np.asarray(p.base, dtype=float)
                a = math.degrees(math.atan2(dv[1], dv[0])) % 360.0
                lines.append(f"{math.hypot(dv[0], dv[1]):.3f} < {a:.1f}°")
            else:
                lines.append(f"{q[0]:.3f}, {q[1]:.3f}")
            if self.ds.space == "model":
                c.tooltip(self._mouse[0], self._mouse[1], lines, "#F2F4F7", "#2B323B")
            else:
                c.tooltip(self._mouse[0], self._mouse[1], lines, "#1C1F24", "#FFFFFF")
        c.tag_raise("overlay")

    # ---- undo, redo and change notices -------------------------------------------------------

    def before_change(self):
        """Take an undo snapshot of the drafting document (at most 100 kept): a
        `Doc.snapshot`, which shares the entity records and copies none; the change it
        opens lasts until the change notice, and `find` hands out copies meanwhile."""
        self._undo.append(Doc.snapshot(self.ds.doc))
        if len(self._undo) > _UNDO_LIMIT:
            del self._undo[0]
        self._redo.clear()
        self._open = True
        self._writable = set()

    def _close(self):
        self._open = False
        self._writable = set()

    def entities_changed(self):
        """After a change: keep the document, tell the window, re-index, redraw (only the
        records that changed are drawn anew)."""
        self._close()
        sel = self.ds.engine.selection
        sel[:] = [i for i in sel if self.find(i) is not None]
        self.ds.spec["draft"] = self.ds.doc
        changed = getattr(self.ds.app, "changed", None)
        if changed is not None:
            changed()
        self._stale = False
        self.reindex()
        self._redraw_own()
        self.ds._refresh_palettes()

    def show_changes(self):
        """Show the document as it is now, after a step of a running command that changed
        it, so that the next pick finds what the step left: the selection keeps what still
        exists, and the index and the drafted entities' drawing are brought up to date once
        the window is idle (`_catch_up`; at once where a pick or snap needs the index), so
        a burst of typed steps costs one update. The window is told of the change once,
        when the command ends (`entities_changed`). The engine swaps records and never
        changes one in place, so only the records swapped or taken away are measured and
        drawn again."""
        sel = self.ds.engine.selection
        sel[:] = [i for i in sel if self.ds.engine.find(i) is not None]
        self._stale = True
        if self._catch_up_job is None:
            self._catch_up_job = self.ds.after_idle(self._catch_up)
        self.ds._refresh_palettes()

    def _catch_up(self):
        """Re-index and redraw after the steps `show_changes` was told of, if still due."""
        self._catch_up_job = None
        if not self._stale:
            return
        self._stale = False
        try:
            self.reindex()
            self._redraw_own()
        except tk.TclError:  # the window went in the meantime
            return

    def layers_changed(self):
        self.entities_changed()

    def selection_changed(self):
        """Redraw the selection and show its count."""
        self._draw_selection()
        self.ds._refresh_palettes()
        n = len(self.ds.engine.selection)
        if n > 0:
            self.ds.status.configure(text=_fill(tr("{n} selected"), {"n": n}))
            self.ds.cmdline.set_prompt(
                _fill(tr("{n} selected: type a command for them, drag a grip, or Delete"),
                      {"n": n}))
        else:
            self.status_scale()
            if not self.ds.engine.busy:
                self.ds.cmdline.set_prompt(tr("Type a command"))

    def undo(self):
        """Step back in the drafting history (a running command is cancelled quietly)."""
        if self.ds.engine.busy:
            self.escape(quiet=True)
        if not self._undo:
            self.message(N_("Nothing to undo."))
            return
        self._redo.append(Doc.snapshot(self.ds.doc))
        self._restore(self._undo.pop())
        self.message(N_("Undone."))

    def redo(self):
        """Step forward in the drafting history."""
        if not self._redo:
            self.message(N_("Nothing to redo."))
            return
        self._undo.append(Doc.snapshot(self.ds.doc))
        self._restore(self._redo.pop())
        self.message(N_("Redone."))

    def _restore(self, snap):
        self.ds.doc.clear()
        self.ds.doc.update(snap)
        self.ds.engine.selection = []
        self.entities_changed()

    def undo_mark(self):
        """The undo history as it is, for `undo_back`."""
        return list(self._undo)

    def undo_back(self, mark):
        """Put the undo history back as `undo_mark` gave it (a change that failed)."""
        self._undo[:] = mark
        self._close()

    def escape(self, quiet=False):
        """Cancel what is in progress: a carry, a sheet tool, a grip, a selected view
        dimension, else the command or the selection."""
        if self._objdrag is not None or self._annodrag is not None:
            self._cancel_carry()
        elif self.ds.tools.tool is not None:
            self.ds.tools.cancel_tool()
        elif self._grip is not None:
            self.cancel_grip()
        elif self.ds.tools.selected_dim is not None:
            self.ds.tools.select_dim(None)
        else:
            was = self.ds.engine.busy or bool(self.ds.engine.selection)
            self.ds.engine.escape(quiet=quiet)
            if was:
                self.selection_changed()
            self.ds.cmdline._hide_popup()

    # ---- context menu ------------------------------------------------------------------------

    def _context_menu(self, ev):
        """The right-button menu: repeat, the edits of a selection, undo, redo, zoom, all."""
        m = tk.Menu(self.ds, tearoff=0)
        last = self.ds.engine.last_command
        if last:
            m.add_command(label=_fill(tr("Repeat {name}"), {"name": last}),
                          command=lambda: self.run(last))
            m.add_separator()
        if self.ds.engine.selection:
            for name in _EDIT_COMMANDS:
                m.add_command(label=tr(Cmd.REGISTRY[name][1]),
                              command=lambda n=name: self.run(n))
            m.add_command(label=tr("Properties"), command=lambda: self.action("properties"))
            m.add_separator()
        m.add_command(label=tr("Undo"), command=self.undo)
        m.add_command(label=tr("Redo"), command=self.redo)
        m.add_command(label=tr("Zoom extents"), command=self.zoom_extents)
        m.add_command(label=tr("Select all"), command=lambda: self.run("SELECTALL"))
        g = getattr(ev, "guiEvent", None)
        try:
            m.tk_popup(int(getattr(g, "x_root", 0) or 0), int(getattr(g, "y_root", 0) or 0))
        finally:
            m.grab_release()

    # ---- window selection --------------------------------------------------------------------

    def _window_preview(self, x, y):
        """The window (solid, to the right) or crossing (dashed, to the left) rectangle."""
        d = self.drafting()
        c = self.ds.canvas
        c.delete("window")
        pr = self._press
        crossing = x < pr["x"]
        colour = "#2E9F5B" if crossing else _accent()
        i = c.create_rectangle(pr["x"], pr["y"], x, y, outline=colour,
                               dash=(4, 3) if crossing else "",
                               fill=d.mix(colour, self.ds._bg(), 0.85), stipple="gray25",
                               tags=("overlay", "window"))
        c.tag_raise(i)

    def _window_select(self, pr, x, y):
        """Select by window (wholly inside) or crossing (touching); Shift takes out."""
        c = self.ds.canvas
        a = np.asarray(c.to_model(pr["x"], pr["y"]), dtype=float)
        b = np.asarray(c.to_model(x, y), dtype=float)
        lo, hi = np.minimum(a, b), np.maximum(a, b)
        crossing = x < pr["x"]
        ids = []
        for e in self.entities():
            if not Doc.visible(self.ds.doc, e) or Doc.locked(self.ds.doc, e):
                continue
            try:
                elo, ehi = (np.asarray(v, dtype=float) for v in G.bbox(e))
            except (KeyError, ValueError, IndexError):
                continue
            inside = bool(np.all(elo >= lo) and np.all(ehi <= hi))
            if not crossing:
                take = inside
            elif np.any(ehi < lo) or np.any(elo > hi):
                take = False
            else:
                take = inside or self._touches_box(e, lo, hi)
            if take:
                ids.append(e["id"])
        self.ds.engine.add_picks(ids, remove=pr["shift"])
        self.selection_changed()

    @staticmethod
    def _touches_box(e, lo, hi):
        """Whether an entity whose box meets the box (lo, hi) touches it."""
        if e.get("type") in ("text", "dim", "leader", "hatch", "point"):
            return True
        pts = np.asarray(G.points(e), dtype=float).reshape(-1, 2)
        if len(pts) and np.any(np.all((pts >= lo) & (pts <= hi), axis=1)):
            return True
        corners = [(lo[0], lo[1]), (hi[0], lo[1]), (hi[0], hi[1]), (lo[0], hi[1])]
        for k in range(4):
            a, b = corners[k], corners[(k + 1) % 4]
            edge = {"type": "line", "p1": [float(a[0]), float(a[1])],
                    "p2": [float(b[0]), float(b[1])]}
            if len(G.intersections(e, edge)):
                return True
        return False

    # ---- grips -------------------------------------------------------------------------------

    def _grip_at(self, x, y):
        """(entity id, grip key, grip point) of the first grip under the pixel, or None."""
        d = self.drafting()
        r = max(W.px(6), 5)
        for i in self.ds.engine.selection:
            e = self.find(i)
            if e is None:
                continue
            for key, pt in d.grips(e):
                sx, sy = self.ds.canvas.to_screen(pt)
                if abs(sx - x) <= r and abs(sy - y) <= r:
                    return (i, key, pt)
        return None

    def _start_grip(self, eid, key, q):
        self._grip = {"id": eid, "key": key, "base": np.array(q, dtype=float)}
        self.ds.cmdline.set_prompt(tr("Move the grip to its new place (Esc to leave it)"))
        self.ds.status.configure(text=tr("Grip: click where it goes. Object snaps work."))

    def _grip_preview(self, q):
        d = self.drafting()
        c = self.ds.canvas
        g = self._grip
        e = self.find(g["id"])
        self.clear_preview()
        if e is None:
            return
        try:
            new = d.apply_grip(e, g["key"], q)
        except (KeyError, ValueError, IndexError, ZeroDivisionError):
            return
        before = set(c.find_withtag("ghostitem"))
        c.draw_entities(self._draw_doc(), [new], self.ds._bg(), tags=("overlay", "ghostitem"),
                        colour=d.GHOST, width=1.5)
        a = c.to_screen(g["base"])
        b = c.to_screen(q)
        c.create_line(float(a[0]), float(a[1]), float(b[0]), float(b[1]), fill=d.GHOST,
                      dash=(3, 3), tags=("overlay", "ghostitem"))
        self._ghosts = [i for i in c.find_withtag("ghostitem") if i not in before]

    def _end_grip(self, q):
        """Put the held grip down at q: one undoable change."""
        g, self._grip = self._grip, None
        e = self.find(g["id"])
        self.clear_preview()
        if e is not None:
            try:
                new = self.drafting().apply_grip(e, g["key"], q)
            except (KeyError, ValueError, IndexError, ZeroDivisionError):
                new = None   # the entity changed shape while held: it stays as it is
            if new is not None:
                self.before_change()
                ents = self.entities()
                for k, old in enumerate(ents):
                    if old.get("id") == g["id"]:
                        rec = copy.deepcopy(new)
                        rec["id"] = g["id"]
                        ents[k] = rec
                self.entities_changed()
        self.ds.cmdline.set_prompt(tr("Type a command"))
        self.status_scale()

    def cancel_grip(self):
        if self._grip is None:
            return
        self._grip = None
        self.clear_preview()
        self.ds.cmdline.set_prompt(tr("Type a command"))
        self.status_scale()

    # ---- hover -------------------------------------------------------------------------------

    def _hover(self, q):
        """Highlight what a press at q would take hold of."""
        c = self.ds.canvas
        c.delete("hover")
        acc = _accent()
        index = self._fresh_index()
        if index is not None:
            i = index.pick(q, self._aperture())
            if i is not None:
                c.draw_entities(self._draw_doc(), [index.ents[i]], self.ds._bg(),
                                tags=("overlay", "hover"), colour=acc, width=2)
                return
        if self.ds.space != "sheet" or self.ds.sheet is None or self.busy:
            return
        on_dim = self.ds.tools.dim_at(q) is not None
        k = None if on_dim else self._group_at(q)
        if k is not None:
            lo, hi = self._group_box(k)
            a, b = c.to_screen(lo), c.to_screen(hi)
            c.create_rectangle(a[0], b[1], b[0], a[1], outline=acc, dash=(3, 2),
                               tags=("overlay", "hover"))
            c.hide_crosshair()
            try:
                c.configure(cursor="fleur")
            except tk.TclError:
                pass
            return
        if on_dim or self.view_at(q) is not None:
            c.hide_crosshair()
            try:
                c.configure(cursor="hand2" if on_dim else "fleur")
            except tk.TclError:
                pass

    def _movable(self, eid):
        """Whether the drafted entity eid may be dragged (it exists, its layer is unlocked)."""
        e = self.find(eid)
        if e is None:
            return False
        return not bool(Doc.layer(self.ds.doc, e.get("layer", "0")).get("locked", False))

    # ---- carrying objects and annotations ----------------------------------------------------

    def _group_at(self, q):
        """The index in `Sheet.groups` of the movable annotation under q, or None."""
        if q is None or self.ds.sheet is None or self.ds.space != "sheet":
            return None
        r = self._aperture()
        best, area = None, None
        for j, grp in enumerate(getattr(self.ds.sheet, "groups", None) or []):
            x0, y0, x1, y1 = (float(v) for v in grp["box"][:4])
            if x0 - r <= q[0] <= x1 + r and y0 - r <= q[1] <= y1 + r:
                a = (x1 - x0) * (y1 - y0)
                if area is None or a < area:
                    best, area = j, a
        return best

    def _group_box(self, i):
        b = self.ds.sheet.groups[i]["box"]
        return (np.array([float(b[0]), float(b[1])]), np.array([float(b[2]), float(b[3])]))

    def _carry(self, st, q, x, y, shift, tag=None):
        """Carry drafted objects (tag None) or an annotation's pieces with the pointer."""
        c = self.ds.canvas
        if not st["moved"]:
            if abs(x - st["x"]) + abs(y - st["y"]) <= W.px(4):
                return
            st["moved"] = True
            c.delete("grip")
            c.delete("hover")
            c.hide_crosshair()
            try:
                c.configure(cursor="fleur")
            except tk.TclError:
                pass
        q0 = np.asarray(st["q"], dtype=float)
        d = np.asarray(q, dtype=float) - q0
        if shift or self.ds.aids.get("ortho"):
            d = np.array([d[0], 0.0]) if abs(d[0]) >= abs(d[1]) else np.array([0.0, d[1]])
        s0, s1 = c.to_screen(q0), c.to_screen(q0 + d)
        t = (float(s1[0] - s0[0]), float(s1[1] - s0[1]))
        inc = (t[0] - st["px"][0], t[1] - st["px"][1])
        if inc != (0.0, 0.0):
            for tg in self._carry_tags(st, tag):
                c.move(tg, inc[0], inc[1])
            st["px"] = t
        st["d"] = d
        n = float(np.hypot(d[0], d[1]))
        a = math.degrees(math.atan2(d[1], d[0])) % 360.0 if n > 0 else 0.0
        fg, bg = ("#C9D1DA", "#2B3138") if self.ds.space == "model" else ("#26313C", "#FFFFFF")
        c.tooltip(x, y, [f"{n:.2f} < {a:.1f}°"], fg, bg)

    def _carry_tags(self, st, tag):
        return ["e%s" % i for i in st["ids"]] if tag is None else [tag]

    def _cancel_carry(self):
        """Put carried objects or an annotation back; nothing is changed."""
        st = self._objdrag if self._objdrag is not None else self._annodrag
        tag = None if self._objdrag is not None or st is None else "grp%d" % st["j"]
        self._objdrag = self._annodrag = None
        if st is not None and st["moved"]:
            for tg in self._carry_tags(st, tag):
                self.ds.canvas.move(tg, -st["px"][0], -st["px"][1])
        self.ds.canvas.tooltip(0, 0, [], "", "")
        self._draw_selection()

    def _drop_objects(self):
        """Drop carried objects: one undoable change."""
        st, self._objdrag = self._objdrag, None
        self.ds.canvas.tooltip(0, 0, [], "", "")
        d = np.asarray(st["d"], dtype=float)
        n = float(np.hypot(d[0], d[1]))
        if not st["moved"] or n < 1e-9:
            self._draw_selection()
            return
        self.before_change()
        ids = set(st["ids"])
        ents = self.entities()
        for k, e in enumerate(ents):
            if e.get("id") in ids:
                ents[k] = G.move(e, d)
        self.message(_fill(tr("Moved {n} object(s) {d} mm."),
                           {"n": len(ids), "d": f"{n:.2f}"}), translated=True)
        self.entities_changed()

    def _drop_annotation(self):
        """Drop a carried annotation: its offset goes into the drawing specification."""
        st, self._annodrag = self._annodrag, None
        self.ds.canvas.tooltip(0, 0, [], "", "")
        d = np.asarray(st["d"], dtype=float)
        if not st["moved"] or self.ds.sheet is None or float(np.hypot(d[0], d[1])) < 0.05:
            return
        key = self.ds.sheet.groups[st["j"]]["key"]
        moves = self.ds.spec.setdefault("text_moves", {})
        ox, oy = self._offset(moves.get(key))
        moves[key] = [round(ox + float(d[0]), 2), round(oy + float(d[1]), 2)]
        self._spec_changed()

    @staticmethod
    def _offset(entry):
        """A stored offset as two numbers; anything else counts as none."""
        try:
            ox, oy = float(entry[0]), float(entry[1])
        except (TypeError, ValueError, IndexError, KeyError):
            return 0.0, 0.0
        if not (math.isfinite(ox) and math.isfinite(oy)):
            return 0.0, 0.0
        return ox, oy

    def _spec_changed(self):
        changed = getattr(self.ds.app, "changed", None)
        if changed is not None:
            changed()
        if self.ds.panel_parent is not None:
            self.ds.build_panel(self.ds.panel_parent)
        self.update_sheet()

    # ---- dragging views ----------------------------------------------------------------------

    def _carried(self, name):
        """The views that move when `name` is dragged."""
        if name == "front":
            return [n for n in ("front", "top", "right") if n in self.ds.sheet.views]
        return [name]

    def _start_drag(self, name, q):
        """Begin moving a view: an outline of it (and of the views it carries) follows the
        pointer."""
        segs = []
        for n in self._carried(name):
            v = self.ds.sheet.views[n]
            o = np.asarray(v["origin"], dtype=float)
            s = float(v["scale"])
            pr = v["projection"]
            for pl in list(pr.visible) + list(pr.tangent):
                segs.append(o + np.asarray(pl, dtype=float).reshape(-1, 2) * s)
            lo, hi = pr.bbox()
            a = o + np.asarray(lo, dtype=float) * s - 3.0
            b = o + np.asarray(hi, dtype=float) * s + 3.0
            segs.append(np.array([(a[0], a[1]), (b[0], a[1]), (b[0], b[1]), (a[0], b[1]),
                                  (a[0], a[1])]))
        self._drag = {"name": name, "q": np.array(q, dtype=float), "segs": segs,
                      "d": (0.0, 0.0)}
        self._draw_drag()
        self.ds.status.configure(text=_fill(tr("Moving the {view} view: release where it "
                                                "should go."), {"view": self._view_text(name)}))

    def _view_text(self, name):
        labels = VIEW_LABEL
        if name in labels:
            return trc("view", labels[name]).lower()
        if name.startswith("det_"):
            return _fill(tr("detail {label}"), {"label": name[4:]})
        return _fill(tr("section {label}-{label}"), {"label": name[4:]})

    def _draw_drag(self):
        """Draw the outline of the dragged views afresh at the drag's offset."""
        c = self.ds.canvas
        c.delete("dragghost")
        st = self._drag
        d = np.asarray(st["d"], dtype=float)
        colour = W.PAL.get("accent", "#2F6FD0")
        ids = []
        for pl in st["segs"]:
            pts = np.asarray(c.to_screen(pl + d), dtype=float).reshape(-1, 2)
            if len(pts) < 2:
                continue
            ids.append(c.create_line(*pts.ravel().tolist(), fill=colour, width=1.2,
                                     tags=("overlay", "dragghost")))
        self._ghosts = ids
        st["px"] = (0.0, 0.0)
        st["at"] = (float(d[0]), float(d[1]))

    def _drag_to(self, q):
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing
        st = self._drag
        dq = np.asarray(q, dtype=float) - st["q"]
        dx, dy = drawing.aligned_move(st["name"], dq[0], dq[1])
        st["d"] = (dx, dy)
        a = self.ds.canvas.to_screen(np.asarray(st["at"], dtype=float))
        b = self.ds.canvas.to_screen(np.array([dx, dy]))
        px = (float(b[0] - a[0]), float(b[1] - a[1]))
        self.ds.canvas.move("dragghost", px[0] - st["px"][0], px[1] - st["px"][1])
        st["px"] = px

    def _end_drag(self):
        st, self._drag = self._drag, None
        self.ds.canvas.delete("dragghost")
        self._ghosts = []
        dx, dy = st["d"]
        if math.hypot(dx, dy) < 0.5:
            self.status_scale()
            return
        self.move_view(st["name"], dx, dy)

    # ---- moving views ------------------------------------------------------------------------

    def move_view(self, name, dx, dy):
        """Shift a view on the sheet by (dx, dy) paper mm, keeping projection alignment."""
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing
        moves = self.ds.spec.setdefault("moves", {})
        ox, oy = self._offset(moves.get(name))
        ax, ay = drawing.aligned_move(name, dx, dy)
        moves[name] = [round(ox + ax, 2), round(oy + ay, 2)]
        self._spec_changed()

    def reset_moves(self):
        """Put every view, label, callout and size back where the layout places it."""
        if not self.ds.spec.get("moves") and not self.ds.spec.get("text_moves"):
            return
        self.ds.spec["moves"] = {}
        self.ds.spec["text_moves"] = {}
        self._spec_changed()

    def view_at(self, q):
        """The view under a sheet point (boxes grown by 4 mm; the later view wins)."""
        if self.ds.sheet is None:
            return None
        hit = None
        for name, v in self.ds.sheet.views.items():
            o = np.asarray(v["origin"], dtype=float)
            s = float(v["scale"])
            lo, hi = v["projection"].bbox()
            a = o + np.asarray(lo, dtype=float) * s - 4.0
            b = o + np.asarray(hi, dtype=float) * s + 4.0
            if a[0] <= q[0] <= b[0] and a[1] <= q[1] <= b[1]:
                hit = name
        return hit
