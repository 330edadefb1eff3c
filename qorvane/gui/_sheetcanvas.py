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
drafted objects and layout annotations, dragging and moving views. The bodies of the
drawing are its painter's (`_sheetdraw.SheetPainter`, field `painter`) and those of the
direct manipulation its `DirectEdit`'s (`_sheetdirect`, field `direct`); both read and
write the surface's fields, and the surface keeps a method of each name the sheet, its
tools and the tests call, which hands the call on.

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
import weakref
from tkinter import ttk

import numpy as np

from ..draft import commands as Cmd
from ..draft import doc as Doc
from ..draft import geom as G
from . import widgets as W
from ._background import background, hold_collection, thaw
from ._exprtexts import reason
from ._session import file_stamps
from ._sheetdirect import DirectEdit
from ._sheetdraw import SheetPainter
from .i18n import N_, tr
# The model-space colour, the view labels and the text filler live with the parts that
# draw and move the sheet; they stay reachable here under their names, as the sheet
# module and the tests read them from the surface's module.
from ._sheetdirect import VIEW_LABEL
from ._sheetdraw import MODEL_BG, _fill

__all__ = ["SheetSurface", "PointerEvent", "MODEL_BG", "VIEW_LABEL", "DETAIL_TOOLS",
           "OSNAP_DEFAULT", "linear_from", "auto_mag"]

DETAIL_TOOLS = {"detail_circle": "circle", "detail_rect": "rect", "detail_free": "free"}
OSNAP_DEFAULT = ["endpoint", "midpoint", "center", "quadrant", "intersection", "perpendicular",
                 "tangent", "node"]

_POINT_KINDS = ("point", "corner", "distance", "angle", "point_for_distance")
_EDIT_COMMANDS = ("ERASE", "MOVE", "COPY", "ROTATE", "SCALE", "MIRROR")
_UNDO_LIMIT = 100


def _g(v):
    return format(v, "g") if isinstance(v, float) else v


def _number(text):
    """Whether ``text`` reads as one number (a distance alone, at a point prompt)."""
    try:
        float(text.replace(" ", ""))
    except ValueError:
        return False
    return True


def _background(target, *args):
    """Start target(*args) on the window's daemon worker."""
    background(target, *args)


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
    #: The fewest drafted records a sheet keeps out of the collector's walks while it lives
    #: (`keep_opened`, `keep_drawn`): a full collection walks 10,000 records and their
    #: pieces in about 35 ms, and the sheet's close then costs one full collection of the
    #: whole heap (`_background.thaw`, 0.1 s and more), at every project undo or redo shown
    #: in the Drawing workspace too.
    KEEP_RECORDS = 10_000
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
        # the scene's count of records prepared at the last keep (`keep_drawn`)
        self._kept_made = 0
        self._fit_view = None            # the last fit: box, margin, canvas size, view made
        self._blank = False              # the layout failed before any sheet: blank paper
        self._part = []
        self._part_prep = None
        self._slices = 0
        # the large addition being taken in (`take_in`): its space, entity list, the end
        # of what is taken in, whether its pieces are made for the drawing, and whether a
        # full redraw left the fit to the whole drawing for its end; None when none runs
        self._taking = None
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
        self._rehold_job = None          # the pointer held again once the index is brought up
        self._hold = None                # the collection hold of a large addition, or None
        self._q = None
        self._pointer = None             # the drawing point under the pointer, without snaps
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
        # the parts that hold the bodies of the drawing and of the direct manipulation
        self.painter = SheetPainter(self)
        self.direct = DirectEdit(self)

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
        """The features of ``g`` and the stamps of the part files they import."""
        feats = (g or {}).get("features", []) if isinstance(g, dict) else []
        stamps = file_stamps({"geometry": g}) if isinstance(g, dict) else []
        return json.dumps([feats, stamps], sort_keys=True, default=str)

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

    # The canvas is drawn by the surface's painter (_sheetdraw), from the surface's fields.

    def _draw_doc(self):
        return self.painter.draw_doc()

    def draw(self):
        """Draw everything again (after a resize, a switch of space or of an aid)."""
        return self.painter.draw()

    def _draw_part(self, doc):
        return self.painter.draw_part(doc)

    def _redraw_own(self):
        return self.painter.redraw_own()

    def _refresh_view(self):
        return self.painter.refresh_view()

    def _closed(self, e):
        """The sheet is gone: the redraw and catch-up it asked for are cancelled, so that
        none runs on its destroyed canvas; the collection hold of an addition still
        being taken in ends, and what additions kept out of the collector's walks goes
        back to it (`_background.thaw`), so that the closed drawing is freed."""
        if e.widget is not self.ds:
            return
        self.end_hold(False)
        thaw(self.ds._root(), weakref.ref(self.ds))
        for name in ("_redraw_job", "_catch_up_job", "_rehold_job"):
            job = getattr(self, name)
            setattr(self, name, None)
            if job is not None:
                try:
                    self.ds.after_cancel(job)
                except tk.TclError:
                    pass

    def _schedule(self, ms=140, view=False):
        return self.painter.schedule(ms, view)

    def _wheel(self, e, direction):
        return self.painter.wheel(e, direction)

    def zoom_extents(self):
        """Fit the paper (or, in model space, the drafted entities) into the canvas; the
        items drawn follow the view, so only what came into view is drawn."""
        return self.painter.zoom_extents()

    def _box_arrays(self, ents):
        return self.painter.box_arrays(ents)

    def status_scale(self):
        """The space, or the sheet's size and scale, in the status line."""
        return self.painter.status_scale()

    def keep_opened(self):
        """Keep the drafted records the sheet opens with (a project file opened, a new
        drawing, an undo state given back, the workspace made again) out of later
        collections until the sheet closes, as an import's are: each full collection
        would walk them (0.2 s of the Tk thread at 66,000 records). Only for a drawing of
        `KEEP_RECORDS` or more (see there)."""
        spaces = self.ds.doc["spaces"].values()
        if sum(len(ents) for ents in spaces if isinstance(ents, list)) >= self.KEEP_RECORDS:
            hold_collection().release(keep=True)

    def keep_drawn(self):
        """After a full draw of `KEEP_RECORDS` records or more: the pieces it made of them
        (the scene's own copy of the drawing, about ten objects a record) stay out of later
        collections until the sheet closes, as `keep_opened` keeps the records."""
        scene = self.ds.canvas.scene("own")
        made = getattr(scene, "prepared", 0)
        if made != self._kept_made and len(getattr(scene, "order", ())) >= self.KEEP_RECORDS:
            self._kept_made = made
            hold_collection().release(keep=True)

    def hold_collection(self):
        """Keep automatic collection off while a large addition is read and taken in
        (`_background.hold_collection`), until `end_hold`; a hold still open ends first."""
        self.end_hold(False)
        self._hold = hold_collection()

    def end_hold(self, keep):
        """End the collection hold of `hold_collection`, if one is open; with ``keep``,
        what the addition made stays out of later collections (until the sheet closes)."""
        hold, self._hold = self._hold, None
        if hold is not None:
            hold.release(keep)

    def take_in(self, space, n, ended=None):
        """Finish a large addition: the last ``n`` records of ``space`` were just added
        (one undo step). They are taken in by slices of `TAKE_IN_SLICE` seconds of the Tk
        thread's CPU on 1 ms timers, and the change notice follows in a callback of its
        own (`SheetPainter.take_in`); ``ended`` is called with True after it, or with
        False when the chain stopped first."""
        return self.painter.take_in(space, n, ended)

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

    def find_all(self, ids):
        """`find` of each of ``ids`` (None for one gone), in one pass over the space while
        no change is open."""
        if self._open:
            return [self.find(i) for i in ids]
        return self.ds.engine.find_all(ids)

    def _present(self, ids):
        """Those of ``ids`` that the space shown holds, in their order."""
        have = {e.get("id") for e in self.entities()}
        return [i for i in ids if i in have]

    def _fresh_index(self):
        """The snap and pick index, brought up to the steps of a running command first."""
        if self._stale:
            self._catch_up()
        return self._index

    def _shown_test(self):
        """The test of whether a drafted record is shown (its layer on), for the layers
        as they are now: the records the snap and pick index holds."""
        on = {}
        doc = self.ds.doc

        def shown(e):
            name = e.get("layer", "0") if isinstance(e, dict) else None
            got = on.get(name)
            if got is None:
                got = on[name] = Doc.visible(doc, e)
            return got
        return shown

    def reindex(self):
        """Rebuild the snap and pick index: visible drafted entities (their boxes kept per
        record), and on the sheet the corners and circles of the laid-out views. While a
        large addition is taken in, the records drawn (`taken`): the end of the addition
        indexes the rest."""
        shown = self._shown_test()
        own = [e for e in self.painter.taken()[0] if shown(e)]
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
        return self.painter.view_label()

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
        return self.painter.draw_selection()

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
                ids = self.direct.movable_of(self.ds.engine.selection)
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
            self._q, self._pointer = p, q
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
        ans = W.ask_string(tr("Edit text"), tr("Text:"), initialvalue=ent.get("text", ""),
                           parent=self.ds)
        if ans is None:
            return
        if ans != ent.get("text") and not self.refused([dict(ent, text=ans)]):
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
            if keep and typed != ent.get("text") and not self.refused([dict(ent, text=typed)]):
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
        box._finish = finish
        self._inplace = box

    def take_inplace(self):
        """Keep the text being typed over a drafted text, as a click elsewhere keeps it
        (the window about to be made again, the project left or undone)."""
        box, self._inplace = self._inplace, None
        finish = getattr(box, "_finish", None)
        if finish is not None:
            finish(True)

    def _text_dialog(self, text):
        """The multiline text dialog: the text placed, or None when cancelled or closed."""
        top = tk.Toplevel(self.ds)
        W.hand_back_focus(top)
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
        # Escape cancels; Return is the text box's own (a new line)
        top.bind("<Escape>", lambda _e: top.destroy())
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

    def held_command(self):
        """A command typed into the command line and not entered, and the lines entered
        before it for Up and Down, kept while the sheet is made again
        (``CommandLine.held``). Text typed for a command, a grip or a sheet tool under
        way is not kept: it goes with what it was for, as Escape takes both."""
        under_way = (self.ds.engine.busy or self.ds.tools.tool is not None
                     or self._grip is not None)
        return self.ds.cmdline.held(text=not under_way)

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
            if Cmd.resolve(t) is not None:
                # a command typed starts as one pressed does: a held grip or a sheet tool
                # would take its Enter and Escape
                self.ds.tools.cancel_tool(quiet=True)
                self.cancel_grip()
            self.ds.cmdline.add(t.upper(), "cmd")
        elif t:
            self.ds.cmdline.add("  " + t, "muted")
        cursor = self._q
        if self._pointer is not None and self.ds.engine.busy and _number(t):
            # a distance alone goes towards the pointer as this prompt holds it (ortho or
            # polar from its base); the last motion held it for the prompt then, which a
            # typed point may have ended since. Only then: the snaps need the index, which
            # a burst of typed steps brings up to date once, when the window is idle
            cursor = self._q = self._effective(self._pointer)
        self.ds.engine.input_text(text, cursor=cursor)
        try:
            self.ds.canvas.focus_set()
        except tk.TclError:
            pass

    def _rehold(self):
        """Hold the pointer as the running prompt does and show the ghost from there."""
        self._rehold_job = None
        if self._pointer is None or self._grip is not None or not self.ds.engine.busy:
            return
        self._q = self._effective(self._pointer)
        self._command_preview(self._q)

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
        if p is not None and self._pointer is not None and self._grip is None:
            # the pointer as this prompt holds it (ortho or polar from its base), where a
            # distance typed now goes; after a step that changed the drawing, once the
            # index has caught up with it (a burst of typed steps: once)
            if not self._stale:
                self._q = self._effective(self._pointer)
            elif self._rehold_job is None:
                self._rehold_job = self.ds.after_idle(self._rehold)
        if p is not None and self._q is not None:
            self._command_preview(self._q)
        else:
            self.clear_preview()
            self.ds.canvas.tooltip(0, 0, [], "", "")

    def refused(self, records):
        """Whether one of ``records`` (changed entities about to be stored) holds geometry
        that is not finite: then the command line says so, as a command's refusal does,
        and the caller stores none of them."""
        if all(Cmd.finite_geometry(r) for r in records):
            return False
        self.message(Cmd.TOO_FAR)
        return True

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
        sel[:] = self._present(sel)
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
        sel[:] = self._present(sel)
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

    def _let_go(self):
        """Quietly leave a held grip and carried objects: they hold records of the drawing
        as it was before an undo or a redo, and their click or drop would change the one
        after it."""
        if self._objdrag is not None:
            self._cancel_carry()
        self.cancel_grip()

    def undo(self):
        """Step back in the drafting history (a running command, a held grip and carried
        objects are left quietly)."""
        self._let_go()
        if self.ds.engine.busy:
            self.escape(quiet=True)
        if not self._undo:
            self.message(N_("Nothing to undo."))
            return
        self._redo.append(Doc.snapshot(self.ds.doc))
        self._restore(self._undo.pop())
        self.message(N_("Undone."))

    def redo(self):
        """Step forward in the drafting history (a running command, a held grip and carried
        objects are left quietly: they hold records of the drawing before the step)."""
        self._let_go()
        if not self._redo:
            self.message(N_("Nothing to redo."))
            return
        if self.ds.engine.busy:
            self.escape(quiet=True)
        self._undo.append(Doc.snapshot(self.ds.doc))
        self._restore(self._redo.pop())
        self.message(N_("Redone."))

    def leave_command(self, layer=None):
        """Quietly leave a running command before a palette rewrites entity records: the
        command holds them as they were, and its next step would store those over the
        palette's change (a colour set while MOVE waited for its base point went). With a
        layer record, before that layer is locked: only a command that holds objects of it
        to change is left (a MOVE waiting for its base point would move them locked; a LINE
        goes on)."""
        eng = self.ds.engine
        if eng.busy and (layer is None or eng.holds(layer)):
            self.escape(quiet=True)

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

    # Direct manipulation is done by the surface's `DirectEdit` (_sheetdirect), whose
    # pointer operations keep their state in the surface's fields.

    def _window_preview(self, x, y):
        return self.direct.window_preview(x, y)

    def _window_select(self, pr, x, y):
        return self.direct.window_select(pr, x, y)

    _touches_box = staticmethod(DirectEdit.touches_box)

    # ---- grips -------------------------------------------------------------------------------

    def _grip_at(self, x, y):
        return self.direct.grip_at(x, y)

    def _start_grip(self, eid, key, q):
        return self.direct.start_grip(eid, key, q)

    def _grip_preview(self, q):
        return self.direct.grip_preview(q)

    def _end_grip(self, q):
        return self.direct.end_grip(q)

    def cancel_grip(self):
        return self.direct.cancel_grip()

    # ---- hover -------------------------------------------------------------------------------

    def _hover(self, q):
        return self.direct.hover(q)

    def _movable(self, eid):
        return self.direct.movable(eid)

    # ---- carrying objects and annotations ----------------------------------------------------

    def _group_at(self, q):
        return self.direct.group_at(q)

    def _group_box(self, i):
        return self.direct.group_box(i)

    def _carry(self, st, q, x, y, shift, tag=None):
        return self.direct.carry(st, q, x, y, shift, tag)

    def _cancel_carry(self):
        return self.direct.cancel_carry()

    def _drop_objects(self):
        return self.direct.drop_objects()

    def _drop_annotation(self):
        return self.direct.drop_annotation()

    # ---- dragging views ----------------------------------------------------------------------

    def _carried(self, name):
        return self.direct.carried(name)

    def _start_drag(self, name, q):
        return self.direct.start_drag(name, q)

    def _draw_drag(self):
        return self.direct.draw_drag()

    def _drag_to(self, q):
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        return self.direct.drag_to(q)

    def _end_drag(self):
        return self.direct.end_drag()

    # ---- moving views ------------------------------------------------------------------------

    def move_view(self, name, dx, dy):
        """Shift a view on the sheet by (dx, dy) paper mm, keeping projection alignment."""
        return self.direct.move_view(name, dx, dy)

    def reset_moves(self):
        """Put every view, label, callout and size back where the layout places it."""
        return self.direct.reset_moves()

    def view_at(self, q):
        """The view under a sheet point (boxes grown by 4 mm; the later view wins)."""
        return self.direct.view_at(q)
