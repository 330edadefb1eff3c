"""Drawing of the Drawing workspace's canvas.

``SheetPainter`` draws what its surface (``_sheetcanvas.SheetSurface``) holds: the
paper, the grid and the part's laid-out views (in slices of ``PART_SLICE`` pieces on
1 ms timers), the drafted entities through the canvas's retained scene "own" (a change
makes only the items of the records that changed; a pan or zoom restyles them and draws
what came into view), the selection with its grips and the space label; it fits the
view and keeps the entities' boxes, and takes a large addition in slices (`take_in`).
It keeps no state of its own: the fit, the boxes, the slices and the redraw timer are
the surface's fields, and the calls the tests watch (`draw`, `_schedule`,
`status_scale`, `entities_changed`) go through the surface.

The model-space colour (``MODEL_BG``) and the small text and colour helpers the
surface's parts share are defined here and offered by the surface's module under
their own names.
"""

import math
import time
import tkinter as tk

import numpy as np

from ..draft import geom as G
from . import widgets as W
from ._session import warm_keys
from .drafting import shared_ends
from .i18n import tr, trc

MODEL_BG = "#1F242B"
_ACCENT = "#3874D8"


def _accent(default=_ACCENT):
    return W.PAL.get("accent", default)


def _fill(text, values):
    """``text`` with its placeholders filled; unfilled when formatting fails."""
    try:
        return text.format(**values)
    except (KeyError, ValueError, IndexError):
        return text


def _reserve(c):
    """The bands at the top and foot of canvas ``c`` that a fit keeps free."""
    return tuple(getattr(c, "reserve", (0, 0)))


class SheetPainter:
    """Draws the canvas of the surface ``sf``."""

    def __init__(self, sf):
        self.sf = sf

    def draw_doc(self):
        """The document to draw the current space with (on the sheet: with the part's
        layers)."""
        sf = self.sf
        if sf.ds.space == "sheet":
            return sf.plot().with_part_layers(sf.ds.doc)
        return sf.ds.doc

    def paper(self):
        """(size name, width, height) of the paper shown on the sheet: the laid-out sheet's,
        or after a layout that could not be made the drawing's own size on a blank paper;
        None while there is neither."""
        sf = self.sf
        sh = sf.ds.sheet
        if sh is not None:
            return sh.size, sh.w, sh.h
        if not sf._blank:
            return None
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing
        size = sf.ds.spec.get("sheet")
        if size not in drawing.SHEETS:
            size = "A3"
        w, h = drawing.SHEETS[size]
        return size, float(w), float(h)

    def taken(self):
        """The records of the space shown to draw and index, and whether some of the list
        are left out: while a large addition to it is taken in (`take_in`), the records
        taken in so far and those added after the addition (a line drawn meanwhile); its
        slices make the rest, so that a redraw (after a resize, or of a change) does not
        work out in one callback what they are working out."""
        sf = self.sf
        ents = sf.entities()
        t = sf._taking
        if (t is None or not t["shown"] or t["space"] != sf.ds.space or t["ents"] is not ents
                or len(ents) < t["end"]):
            return ents, False
        return ents[:t["upto"]] + ents[t["end"]:], True

    def draw(self):
        """Draw everything again (after a resize, a switch of space or of an aid); a
        redraw still asked for is done by this one. While a large addition is taken in,
        the records taken in so far are drawn (`taken`), and a fit to the model space's
        drawing waits for the addition's end (`fit_taken`)."""
        sf = self.sf
        self.cancel_job()
        ents, head = self.taken()
        c = sf.ds.canvas
        c.clear_scene()
        c.delete("snapmark")
        c.tooltip(0, 0, [], "", "")
        sf._ghosts = []
        if sf.ds.space == "sheet":
            paper = self.paper()
            if paper is None:
                return
            size, w, h = paper
            c.paper = (w, h)
            c.paper_colour = "#FFFFFF"
            key = ("sheet", size)
            if sf._fitted != key:
                self.fit((0, 0), (w, h), 0.04)
                sf._fitted = key
            else:
                self.follow_size()
            c.draw_paper(sf.ds._frame_colour())
            c.draw_grid("#D7DCE2")
            doc = sf._draw_doc()
            c.scene("own").draw(doc, ents, "#FFFFFF")
            if sf.ds.sheet is not None:
                sf._draw_part(doc)
        else:
            c.paper = None
            if sf._fitted != ("model", "") and head:
                self.follow_size()
                sf._taking["fit"] = (c.s, c.ox, c.oy)
            elif sf._fitted != ("model", ""):
                self.fit_model(ents)
            else:
                self.follow_size()
            c.draw_grid("#3A424C")
            c.scene("own").draw(sf.ds.doc, ents, MODEL_BG)
        sf._draw_selection()
        sf.ds.tools.redraw()
        sf._view_label()
        c.tag_raise("overlay")
        sf.keep_drawn()

    def part_key(self, doc):
        sf = self.sf
        layers = tuple((L.get("name"), L.get("on", True), L.get("colour"), L.get("linetype"),
                        L.get("lineweight"))
                       for L in doc.get("layers", []) if L.get("part"))
        return (id(sf.ds.sheet), layers, float(doc.get("ltscale", 1.0)))

    def draw_part(self, doc):
        """Draw the part's laid-out sheet in slices of `PART_SLICE` pieces, each on a 1 ms
        timer asked for after the canvas has drawn the slice before; a newer call stops
        the older chain.

        The part lies above the paper and the grid and below everything else. The first
        slice lowers the three into that order; a later one moves only its own items, to
        just above the part's items before it: moving an item makes Tk draw its area
        again, and the paper's area is the whole sheet."""
        sf = self.sf
        c = sf.ds.canvas
        key = self.part_key(doc)
        if sf._part_prep is None or sf._part_prep[0] != key:
            sf._part_prep = (key, c.prepare(doc, sf._part, "#FFFFFF", tags=("part",),
                                              mono=True))
        prep = sf._part_prep[1]
        which = list(c.visible(prep))
        sf._slices += 1
        gen = sf._slices
        n = sf.PART_SLICE
        top = [None]                     # the part's topmost item so far

        def step(start):
            if gen != sf._slices or sf.ds.sheet is None:
                return
            try:
                first = self._next_id(c)
                c.draw_prepared(prep, which[start:start + n])
                end = self._next_id(c)
                if end - first > 1 and not self._raise_above(c, first + 1, end, top[0]):
                    c.tag_lower("part")
                    c.tag_lower("grid")
                    c.tag_lower("paper")
                if end - first > 1:
                    top[0] = end - 1
                if start + n < len(which):
                    # asked for once Tk has drawn this slice: timers that fell due while
                    # it was made or drawn run before the next slice
                    sf.ds.after_idle(sf.ds.after, 1, step, start + n)
            except tk.TclError:
                return

        step(0)

    @staticmethod
    def _next_id(c):
        """The id the canvas ``c`` gives its next item (ids only grow): a point made and
        deleted at once."""
        i = c.create_line(0, 0, 0, 0)
        c.delete(i)
        return int(i)

    @staticmethod
    def _raise_above(c, lo, hi, below):
        """Move the items of ids lo..hi-1 (made in that order) to just above item
        ``below``, one by one: a move by id finds its item without walking the canvas's
        items, as a move by tag does. False when there is no ``below`` (any more)."""
        if below is None:
            return False
        try:
            c.tk.eval("set p %d; for {set i %d} {$i < %d} {incr i} {%s raise $i $p; set p $i}"
                      % (int(below), int(lo), int(hi), c._w))
        except tk.TclError:
            return False
        return True

    def redraw_own(self):
        """Bring the drafted entities' drawing up to the document after a change: only the
        items of records that came, went or look different are made or deleted; paper,
        grid and part stay as they are. While a large addition is taken in, the records
        `taken` gives: the slices draw the rest."""
        sf = self.sf
        c = sf.ds.canvas
        if sf.ds.space == "sheet" and self.paper() is None:
            return
        c.delete("hover")
        ents, _head = self.taken()
        if sf.ds.space == "sheet":
            c.scene("own").update(sf._draw_doc(), ents, "#FFFFFF")
        else:
            c.scene("own").update(sf.ds.doc, ents, MODEL_BG)
        sf._draw_selection()
        c.tag_raise("overlay")

    def refresh_view(self):
        """Follow a pan or zoom: the items moved or scaled with the view stay; what depends
        on the zoom is restyled, what came into view is drawn, and the grid, the part and
        the selection are drawn again."""
        sf = self.sf
        sf._redraw_job = None
        sf._redraw_full = False
        c = sf.ds.canvas
        if sf.ds.space == "sheet" and self.paper() is None:
            return
        c.delete("paper")
        c.delete("grid")
        if sf.ds.space == "sheet":
            c.draw_paper(sf.ds._frame_colour())
        c.draw_grid("#D7DCE2" if sf.ds.space == "sheet" else "#3A424C")
        c.tag_lower("grid")
        c.tag_lower("paper")
        c.refresh_scenes()
        if sf.ds.space == "sheet" and sf.ds.sheet is not None:
            c.delete("part")
            sf._draw_part(sf._draw_doc())
        sf._draw_selection()
        sf.ds.tools.redraw()
        c.tag_raise("overlay")

    def cancel_job(self):
        """Forget the redraw asked for by `schedule`, its timer included (the caller draws
        now)."""
        sf = self.sf
        if sf._redraw_job is not None:
            try:
                sf.ds.after_cancel(sf._redraw_job)
            except tk.TclError:
                pass
        sf._redraw_job = None
        sf._redraw_full = False

    def schedule(self, ms=140, view=False):
        """One redraw ms after the last of a burst of calls: a full one, or with ``view``
        one that follows a pan or zoom; a full one asked for in the burst is kept."""
        sf = self.sf
        full = not view or sf._redraw_full
        self.cancel_job()
        sf._redraw_full = full
        sf._redraw_job = sf.ds.after(ms, sf.draw if full else sf._refresh_view)

    def wheel(self, e, direction):
        """Zoom by the wheel about the pointer; the view's redraw follows 140 ms later."""
        sf = self.sf
        f = 1.2 if direction > 0 else 1 / 1.2
        sf.ds.canvas.zoom_at(e.x, e.y, f)
        sf._schedule(view=True)

    def zoom_extents(self):
        """Fit the paper (or, in model space, the drafted entities) into the canvas; the
        items drawn follow the view, so only what came into view is drawn."""
        sf = self.sf
        c = sf.ds.canvas
        before = (c.s, c.ox, c.oy)
        paper = self.paper() if sf.ds.space == "sheet" else None
        if paper is not None:
            self.fit((0, 0), (paper[1], paper[2]), 0.04)
        else:
            lo, hi = self.extents(sf.entities())
            self.fit(lo, hi, 0.08)
        drawn = c.scene("own")._s is not None and (paper is not None
                                                   or sf.ds.space == "model")
        if not drawn:
            sf.draw()
            return
        after = (c.s, c.ox, c.oy)
        c.s, c.ox, c.oy = before
        c.set_view(*after)
        sf._refresh_view()

    def extents(self, ents):
        """(lo, hi) of the records ``ents`` from their boxes, kept per record; the plot's
        extents where none has a box."""
        sf = self.sf
        lo, hi = sf._box_arrays(ents)
        ok = np.all(np.isfinite(lo), axis=1) & np.all(np.isfinite(hi), axis=1)
        if not np.any(ok):
            return sf.plot().extents(ents)
        return lo[ok].min(axis=0), hi[ok].max(axis=0)

    def box_arrays(self, ents):
        """The boxes (lo, hi: n x 2) of the records ``ents``, each worked out once per
        record (a record is replaced, not changed in place, once stored); a box that
        cannot be made is (inf, -inf)."""
        sf = self.sf
        cache = sf._boxes
        # the arrays of the last list asked for serve the records it shares with this one
        # at both ends (a change swaps, adds or takes away a few records)
        last, last_lo, last_hi = sf._last_boxes
        n, m = len(ents), len(last)
        p, q = shared_ends(ents, last)
        lo, hi = [], []
        for e in ents[p:n - q]:
            hit = cache.get(id(e))
            if hit is None or hit[0] is not e:
                hit = self.box_of(e)
            lo.append(hit[1])
            hi.append(hit[2])
        mid_lo = np.array(lo, dtype=float).reshape(-1, 2)
        mid_hi = np.array(hi, dtype=float).reshape(-1, 2)
        lo = np.concatenate([last_lo[:p], mid_lo, last_lo[m - q:]])
        hi = np.concatenate([last_hi[:p], mid_hi, last_hi[m - q:]])
        sf._last_boxes = (list(ents), lo, hi)
        if len(cache) > 2 * len(ents) + 1024:
            keep = {id(e) for e in ents}
            sf._boxes = {k: v for k, v in cache.items() if k in keep}
        return lo.copy(), hi.copy()

    def fit_model(self, ents):
        """Fit the model space to the boxes of ``ents`` (an A4 landscape when empty) and
        mark it fitted."""
        if ents:
            lo, hi = self.extents(ents)
        else:
            lo, hi = (0.0, 0.0), (297.0, 210.0)
        self.fit(lo, hi, 0.1)
        self.sf._fitted = ("model", "")

    def fit(self, lo, hi, margin):
        """Fit the view to the box lo..hi and remember the fit."""
        sf = self.sf
        c = sf.ds.canvas
        c.fit(lo, hi, margin=margin)
        sf._fit_view = (lo, hi, margin, c.size(), _reserve(c), (c.s, c.ox, c.oy))

    def follow_size(self):
        """A view still as it was fitted (not zoomed or panned since) is fitted again
        when the canvas has another size: the paper keeps filling the space shown
        as the panels round it open and close."""
        sf = self.sf
        f = sf._fit_view
        c = sf.ds.canvas
        if f is None or f[5] != (c.s, c.ox, c.oy):
            return
        if f[3] != c.size() or f[4] != _reserve(c):
            self.fit(f[0], f[1], f[2])

    def status_scale(self):
        """The space, or the sheet's size and scale, in the status line."""
        sf = self.sf
        if sf.ds.space == "model":
            sf.ds.status.configure(text=tr("Model space"))
            return
        sh = sf.ds.sheet
        sc = getattr(sh, "scale", None) if sh is not None else None
        if sc:
            sf.ds.status.configure(text=f"{sh.size}, {sc[0]}:{sc[1]}")

    def box_of(self, e):
        """(record, lo, hi) of the record ``e``, worked out and kept."""
        sf = self.sf
        try:
            a, b = G.bbox(e)
            a = [float(v) for v in np.asarray(a, dtype=float).reshape(2)]
            b = [float(v) for v in np.asarray(b, dtype=float).reshape(2)]
        except (KeyError, ValueError, IndexError, TypeError, ZeroDivisionError,
                OverflowError, AttributeError):
            a, b = [math.inf, math.inf], [-math.inf, -math.inf]
        hit = sf._boxes[id(e)] = (e, a, b)
        return hit

    def take_in(self, space, n, ended=None):
        """Finish a large addition: the last ``n`` records of ``space`` were just added
        (one undo step). Their boxes, pieces and change-key texts are worked out in
        slices on 1 ms timers, each of as many records (100 at a time) as fit in
        `TAKE_IN_SLICE` seconds of the Tk thread's CPU, with the count done in the
        status line; in model space their canvas items are made in the same slices and
        they become the end of the list drawn (`Scene.take_ahead`), and their boxes the
        end of those the snap index was made from, so that the change notice, in a
        callback of its own after the last slice, finds only the list's tail to look at.
        ``ended`` is called once at the end: with True after the change notice, with
        False when the chain stopped first (the sheet gone, the space's list undone or
        rebuilt by another change, or an error, which is raised again); the status
        line's count then goes. Meanwhile the surface's ``_taking`` tells a full redraw
        what is taken in (`taken`); the fit such a redraw left for the end, or the fit
        asked for before the addition (`refit`, an import into the model space), follows
        the change notice in a callback of its own (`fit_taken`)."""
        sf = self.sf
        ents = sf.ds.doc.get("spaces", {}).get(space, [])
        first = len(ents) - n if 0 < n <= len(ents) else len(ents)
        total = len(ents)
        shown = space == sf.ds.space
        taking = sf._taking = {"space": space, "ents": ents, "upto": first, "end": total,
                               "shown": shown, "fit": None}
        if shown and space == "model" and sf._fitted != ("model", ""):
            # a fit asked for (an import into the model space) is made once the addition
            # is in, unless the view has been moved by then; a full redraw meanwhile
            # leaves its own view for it (`draw`)
            c = sf.ds.canvas
            taking["fit"] = (c.s, c.ox, c.oy)
        said, note = str(sf.ds.status.cget("text")), [None]
        if shown:
            if space == "sheet":
                doc, bg = sf._draw_doc(), "#FFFFFF"
            else:
                doc, bg = sf.ds.doc, MODEL_BG
            scene = sf.ds.canvas.scene("own")

        def end(ok):
            if sf._taking is taking:
                sf._taking = None
            if ended is not None:
                ended(ok)

        def alive():
            try:
                return bool(sf.ds.winfo_exists())
            except tk.TclError:
                return False

        def unsay():
            # the count done leaves the status line: what it said before, or the scale
            if note[0] is not None and str(sf.ds.status.cget("text")) == note[0]:
                sf.ds.status.configure(text=said)
            sf.status_scale()

        def going():
            # the space still holds the list taken in: an undo (or a change that rebuilt
            # or shortened it) leaves the rest to the notice of that change
            return sf.ds.doc.get("spaces", {}).get(space) is ents and len(ents) >= total

        def stopped():
            # the sheet gone, or its list no longer the space's: the take-in ends unfinished
            if not alive():
                end(False)
                return True
            if not going():
                try:
                    unsay()
                finally:
                    end(False)
                return True
            return False

        def step(start):
            if stopped():
                return
            try:
                t0 = time.thread_time()
                model = shown and space == "model" and sf.ds.space == "model"
                # below what was drawn after the addition meanwhile (a line drawn)
                below = scene.lowest_item(ents[total:]) if model else None
                i = start
                while i < total:
                    part = ents[i:i + 100]
                    for e in part:
                        self.box_of(e)
                    warm_keys(part)
                    if shown:
                        scene.prepare_ahead(doc, part, bg)
                        if model:
                            scene.make_ahead(part, below)
                    i += len(part)
                    if time.thread_time() - t0 >= sf.TAKE_IN_SLICE:
                        break
                if model:
                    scene.take_ahead(doc, ents, start, i, bg, end=total)
                    self.boxes_ahead(ents, start, i)
                taking["upto"] = i
                if i < total:
                    note[0] = _fill(tr("Adding the drawing: {n} of {total} objects ..."),
                                    {"n": i - first, "total": total - first})
                    sf.ds.status.configure(text=note[0])
                sf.ds.after(1, step if i < total else last, i)
            except BaseException:
                end(False)
                raise

        def last(_i):
            if stopped():
                return
            if sf._taking is taking:
                sf._taking = None
            try:
                unsay()
                sf.entities_changed()
                if taking["fit"] is not None:
                    sf.ds.after(1, lambda: alive() and self.fit_taken(taking["fit"]))
            except BaseException:
                end(False)
                raise
            end(True)

        sf.ds.after(1, step, first)

    def fit_taken(self, view):
        """Fit the model view to its whole drawing, as the full redraw during a large
        addition would have (`draw`), once the addition is in: the items drawn follow
        the view, as for `zoom_extents`. Not when the fit was made meanwhile, nor when
        the view is no longer ``view``, the one that redraw left (the user moved it)."""
        sf = self.sf
        c = sf.ds.canvas
        if (sf.ds.space != "model" or sf._fitted == ("model", "")
                or (c.s, c.ox, c.oy) != view):
            return
        ents = sf.entities()
        if c.scene("own")._s is None:
            sf.draw()
            return
        before = (c.s, c.ox, c.oy)
        self.fit_model(ents)
        after = (c.s, c.ox, c.oy)
        c.s, c.ox, c.oy = before
        c.set_view(*after)
        sf._refresh_view()

    def boxes_ahead(self, ents, start, stop):
        """Add the boxes of the shown records of ``ents[start:stop]`` (a slice of a large
        addition at the end of ``ents``) to the end of those the last `box_arrays` kept,
        where that was for records of ``ents[:start]``: the snap index of the whole list
        then works out only what came after. (`box_arrays` matches the records it kept
        by identity, so this is only ever a saving.)"""
        sf = self.sf
        last, lo, hi = sf._last_boxes
        if last and not any(e is last[-1] for e in ents[max(0, start - 64):start]):
            return      # kept for another list
        shown = sf._shown_test()
        add = [e for e in ents[start:stop] if shown(e)]
        cache = sf._boxes
        a = np.array([cache[id(e)][1] for e in add], dtype=float).reshape(-1, 2)
        b = np.array([cache[id(e)][2] for e in add], dtype=float).reshape(-1, 2)
        sf._last_boxes = (last + add, np.concatenate([lo, a]), np.concatenate([hi, b]))

    def view_label(self):
        """Name the space shown at the top left; the axis icon in model space."""
        sf = self.sf
        d = sf.drafting()
        c = sf.ds.canvas
        c.delete("vplabel")
        if sf.ds.space == "sheet":
            sh = sf.ds.sheet
            if sh is not None:
                text = ("[\u2212]  " + tr("Sheet") + "  |  " + str(sh.size) + "  |  "
                        + str(sh.scale[0]) + ":" + str(sh.scale[1]))
            else:
                text = tr("Sheet")
            colour = d.mix(sf.ds._frame_colour(), "#000000", 0.6)
        else:
            text = "[\u2212]  " + tr("Model") + "  |  " + trc("view", "Top") + "  |  2D"
            colour = "#AEB7C2"
        font = ("TkDefaultFont", 9)
        c.create_text(W.px(10), W.px(8), text=text, anchor="nw", fill=colour, font=font,
                      tags=("overlay", "vplabel"))
        c.delete("ucs")
        if sf.ds.space == "model":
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
            c.tag_bind("vplabel", "<Button-1>", sf._view_menu)
            c.tag_bind("vplabel", "<Enter>", lambda e: c.configure(cursor="hand2"))
            c._vplabel_bound = True

    def draw_selection(self):
        """Outline the selected (and picked) entities; grips while no command runs."""
        sf = self.sf
        d = sf.drafting()
        c = sf.ds.canvas
        c.delete("selection")
        ids = list(sf.ds.engine.selection) + list(sf.ds.engine.picking)
        sel = [e for e in sf.find_all(ids) if e is not None]
        if not sel:
            return
        acc = _accent()
        c.draw_entities(sf._draw_doc(), sel, sf.ds._bg(), tags=("selection", "overlay"),
                        colour=acc, width=2, dash=(6, 3))
        if sf.ds.engine.busy:
            return
        r = max(W.px(4), 3)
        for e in sel[:200]:
            for _key, pt in d.grips(e):
                x, y = c.to_screen(pt)
                c.create_rectangle(x - r, y - r, x + r, y + r, fill=acc, outline="#FFFFFF",
                                   tags=("scene", "selection", "overlay", "grip"))
