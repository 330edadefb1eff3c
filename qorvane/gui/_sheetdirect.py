"""Direct manipulation of the Drawing workspace's sheet.

``DirectEdit`` is what the pointer does to the sheet of its surface
(``_sheetcanvas.SheetSurface``) outside a command: window and crossing selection,
grips (held, previewed, put down as one undoable change), the hover highlight,
carrying drafted objects and layout annotations, dragging views (the front view
carries the top and right views) and the stored view and annotation offsets of the
drawing specification. The state of each pointer operation (`_press`, `_grip`,
`_objdrag`, `_annodrag`, `_drag`) is the surface's; so are the undo history and the
change notices, which are reached through it.

The view labels (``VIEW_LABEL``) are defined here and offered by the surface's module
under their own name.
"""

import copy
import math
import tkinter as tk

import numpy as np

from ..draft import doc as Doc
from ..draft import geom as G
from . import widgets as W
from ._sheetdraw import _accent, _fill
from .i18n import NC_, tr, trc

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


class DirectEdit:
    """Selection, grips, hover and carrying on the sheet of the surface ``sf``."""

    def __init__(self, sf):
        self.sf = sf

    def window_preview(self, x, y):
        """The window (solid, to the right) or crossing (dashed, to the left) rectangle."""
        sf = self.sf
        d = sf.drafting()
        c = sf.ds.canvas
        c.delete("window")
        pr = sf._press
        crossing = x < pr["x"]
        colour = "#2E9F5B" if crossing else _accent()
        i = c.create_rectangle(pr["x"], pr["y"], x, y, outline=colour,
                               dash=(4, 3) if crossing else "",
                               fill=d.mix(colour, sf.ds._bg(), 0.85), stipple="gray25",
                               tags=("overlay", "window"))
        c.tag_raise(i)

    def window_select(self, pr, x, y):
        """Select by window (wholly inside) or crossing (touching); Shift takes out."""
        sf = self.sf
        c = sf.ds.canvas
        a = np.asarray(c.to_model(pr["x"], pr["y"]), dtype=float)
        b = np.asarray(c.to_model(x, y), dtype=float)
        lo, hi = np.minimum(a, b), np.maximum(a, b)
        crossing = x < pr["x"]
        ids = []
        for e in sf.entities():
            if not Doc.visible(sf.ds.doc, e) or Doc.locked(sf.ds.doc, e):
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
                take = inside or sf._touches_box(e, lo, hi)
            if take:
                ids.append(e["id"])
        sf.ds.engine.add_picks(ids, remove=pr["shift"])
        sf.selection_changed()

    @staticmethod
    def touches_box(e, lo, hi):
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

    def grip_at(self, x, y):
        """(entity id, grip key, grip point) of the first grip under the pixel, or None."""
        sf = self.sf
        d = sf.drafting()
        r = max(W.px(6), 5)
        sel = sf.ds.engine.selection
        for i, e in zip(sel, sf.find_all(sel)):
            if e is None:
                continue
            for key, pt in d.grips(e):
                sx, sy = sf.ds.canvas.to_screen(pt)
                if abs(sx - x) <= r and abs(sy - y) <= r:
                    return (i, key, pt)
        return None

    def start_grip(self, eid, key, q):
        sf = self.sf
        sf._grip = {"id": eid, "key": key, "base": np.array(q, dtype=float)}
        sf.ds.cmdline.set_prompt(tr("Move the grip to its new place (Esc to leave it)"))
        sf.ds.status.configure(text=tr("Grip: click where it goes. Object snaps work."))

    def grip_preview(self, q):
        sf = self.sf
        d = sf.drafting()
        c = sf.ds.canvas
        g = sf._grip
        e = sf.find(g["id"])
        sf.clear_preview()
        if e is None:
            return
        try:
            with np.errstate(all="ignore"):
                new = d.apply_grip(e, g["key"], q)
        except (KeyError, ValueError, IndexError, ZeroDivisionError):
            return
        before = set(c.find_withtag("ghostitem"))
        c.draw_entities(sf._draw_doc(), [new], sf.ds._bg(), tags=("overlay", "ghostitem"),
                        colour=d.GHOST, width=1.5)
        a = c.to_screen(g["base"])
        b = c.to_screen(q)
        c.create_line(float(a[0]), float(a[1]), float(b[0]), float(b[1]), fill=d.GHOST,
                      dash=(3, 3), tags=("overlay", "ghostitem"))
        sf._ghosts = [i for i in c.find_withtag("ghostitem") if i not in before]

    def end_grip(self, q):
        """Put the held grip down at q: one undoable change."""
        sf = self.sf
        g, sf._grip = sf._grip, None
        e = sf.find(g["id"])
        sf.clear_preview()
        if e is not None:
            try:
                with np.errstate(all="ignore"):
                    new = sf.drafting().apply_grip(e, g["key"], q)
            except (KeyError, ValueError, IndexError, ZeroDivisionError):
                new = None   # the entity changed shape while held: it stays as it is
            if new is not None and not sf.refused([new]):
                sf.before_change()
                ents = sf.entities()
                for k, old in enumerate(ents):
                    if old.get("id") == g["id"]:
                        rec = copy.deepcopy(new)
                        rec["id"] = g["id"]
                        ents[k] = rec
                sf.entities_changed()
        sf.ds.cmdline.set_prompt(tr("Type a command"))
        sf.status_scale()

    def cancel_grip(self):
        sf = self.sf
        if sf._grip is None:
            return
        sf._grip = None
        sf.clear_preview()
        sf.ds.cmdline.set_prompt(tr("Type a command"))
        sf.status_scale()

    def hover(self, q):
        """Highlight what a press at q would take hold of."""
        sf = self.sf
        c = sf.ds.canvas
        c.delete("hover")
        acc = _accent()
        index = sf._fresh_index()
        if index is not None:
            i = index.pick(q, sf._aperture())
            if i is not None:
                c.draw_entities(sf._draw_doc(), [index.ents[i]], sf.ds._bg(),
                                tags=("overlay", "hover"), colour=acc, width=2)
                return
        if sf.ds.space != "sheet" or sf.ds.sheet is None or sf.busy:
            return
        on_dim = sf.ds.tools.dim_at(q) is not None
        k = None if on_dim else sf._group_at(q)
        if k is not None:
            lo, hi = sf._group_box(k)
            a, b = c.to_screen(lo), c.to_screen(hi)
            c.create_rectangle(a[0], b[1], b[0], a[1], outline=acc, dash=(3, 2),
                               tags=("overlay", "hover"))
            c.hide_crosshair()
            try:
                c.configure(cursor="fleur")
            except tk.TclError:
                pass
            return
        if on_dim or sf.view_at(q) is not None:
            c.hide_crosshair()
            try:
                c.configure(cursor="hand2" if on_dim else "fleur")
            except tk.TclError:
                pass

    def movable(self, eid):
        """Whether the drafted entity eid may be dragged (it exists, its layer is unlocked)."""
        sf = self.sf
        e = sf.find(eid)
        if e is None:
            return False
        return not bool(Doc.layer(sf.ds.doc, e.get("layer", "0")).get("locked", False))

    def movable_of(self, ids):
        """Those of ``ids`` that `movable` allows, looked up in one pass."""
        doc = self.sf.ds.doc
        return [i for i, e in zip(ids, self.sf.find_all(ids)) if e is not None
                and not bool(Doc.layer(doc, e.get("layer", "0")).get("locked", False))]

    def group_at(self, q):
        """The index in `Sheet.groups` of the movable annotation under q, or None."""
        sf = self.sf
        if q is None or sf.ds.sheet is None or sf.ds.space != "sheet":
            return None
        r = sf._aperture()
        best, area = None, None
        for j, grp in enumerate(getattr(sf.ds.sheet, "groups", None) or []):
            x0, y0, x1, y1 = (float(v) for v in grp["box"][:4])
            if x0 - r <= q[0] <= x1 + r and y0 - r <= q[1] <= y1 + r:
                a = (x1 - x0) * (y1 - y0)
                if area is None or a < area:
                    best, area = j, a
        return best

    def group_box(self, i):
        sf = self.sf
        b = sf.ds.sheet.groups[i]["box"]
        return (np.array([float(b[0]), float(b[1])]), np.array([float(b[2]), float(b[3])]))

    def carry(self, st, q, x, y, shift, tag=None):
        """Carry drafted objects (tag None) or an annotation's pieces with the pointer."""
        sf = self.sf
        c = sf.ds.canvas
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
        if shift or sf.ds.aids.get("ortho"):
            d = np.array([d[0], 0.0]) if abs(d[0]) >= abs(d[1]) else np.array([0.0, d[1]])
        s0, s1 = c.to_screen(q0), c.to_screen(q0 + d)
        t = (float(s1[0] - s0[0]), float(s1[1] - s0[1]))
        inc = (t[0] - st["px"][0], t[1] - st["px"][1])
        if inc != (0.0, 0.0):
            for tg in self.carry_tags(st, tag):
                c.move(tg, inc[0], inc[1])
            st["px"] = t
        st["d"] = d
        n = float(np.hypot(d[0], d[1]))
        a = math.degrees(math.atan2(d[1], d[0])) % 360.0 if n > 0 else 0.0
        fg, bg = ("#C9D1DA", "#2B3138") if sf.ds.space == "model" else ("#26313C", "#FFFFFF")
        c.tooltip(x, y, [f"{n:.2f} < {a:.1f}°"], fg, bg)

    def carry_tags(self, st, tag):
        return ["e%s" % i for i in st["ids"]] if tag is None else [tag]

    def cancel_carry(self):
        """Put carried objects or an annotation back; nothing is changed."""
        sf = self.sf
        st = sf._objdrag if sf._objdrag is not None else sf._annodrag
        tag = None if sf._objdrag is not None or st is None else "grp%d" % st["j"]
        sf._objdrag = sf._annodrag = None
        if st is not None and st["moved"]:
            for tg in self.carry_tags(st, tag):
                sf.ds.canvas.move(tg, -st["px"][0], -st["px"][1])
        sf.ds.canvas.tooltip(0, 0, [], "", "")
        sf._draw_selection()

    def drop_objects(self):
        """Drop carried objects: one undoable change."""
        sf = self.sf
        st, sf._objdrag = sf._objdrag, None
        sf.ds.canvas.tooltip(0, 0, [], "", "")
        d = np.asarray(st["d"], dtype=float)
        n = float(np.hypot(d[0], d[1]))
        if not st["moved"] or n < 1e-9:
            sf._draw_selection()
            return
        ids = set(st["ids"])
        with np.errstate(all="ignore"):
            moved = {e["id"]: G.move(e, d) for e in sf.entities() if e.get("id") in ids}
        if sf.refused(moved.values()):
            sf._draw_selection()
            return
        sf.before_change()
        ents = sf.entities()
        for k, e in enumerate(ents):
            if e.get("id") in moved:
                ents[k] = moved[e["id"]]
        sf.message(_fill(tr("Moved {n} object(s) {d} mm."),
                           {"n": len(ids), "d": f"{n:.2f}"}), translated=True)
        sf.entities_changed()

    def drop_annotation(self):
        """Drop a carried annotation: its offset goes into the drawing specification."""
        sf = self.sf
        st, sf._annodrag = sf._annodrag, None
        sf.ds.canvas.tooltip(0, 0, [], "", "")
        d = np.asarray(st["d"], dtype=float)
        if not st["moved"] or sf.ds.sheet is None or float(np.hypot(d[0], d[1])) < 0.05:
            return
        key = sf.ds.sheet.groups[st["j"]]["key"]
        moves = sf.ds.spec.setdefault("text_moves", {})
        ox, oy = self.offset(moves.get(key))
        moves[key] = [round(ox + float(d[0]), 2), round(oy + float(d[1]), 2)]
        self.spec_changed()

    @staticmethod
    def offset(entry):
        """A stored offset as two numbers; anything else counts as none."""
        try:
            ox, oy = float(entry[0]), float(entry[1])
        except (TypeError, ValueError, IndexError, KeyError):
            return 0.0, 0.0
        if not (math.isfinite(ox) and math.isfinite(oy)):
            return 0.0, 0.0
        return ox, oy

    def spec_changed(self):
        sf = self.sf
        changed = getattr(sf.ds.app, "changed", None)
        if changed is not None:
            changed()
        if sf.ds.panel_parent is not None:
            sf.ds.build_panel(sf.ds.panel_parent)
        sf.update_sheet()

    def carried(self, name):
        """The views that move when `name` is dragged."""
        sf = self.sf
        if name == "front":
            return [n for n in ("front", "top", "right") if n in sf.ds.sheet.views]
        return [name]

    def start_drag(self, name, q):
        """Begin moving a view: an outline of it (and of the views it carries) follows the
        pointer."""
        sf = self.sf
        segs = []
        for n in sf._carried(name):
            v = sf.ds.sheet.views[n]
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
        sf._drag = {"name": name, "q": np.array(q, dtype=float), "segs": segs,
                      "d": (0.0, 0.0)}
        sf._draw_drag()
        sf.ds.status.configure(text=_fill(tr("Moving the {view} view: release where it "
                                                "should go."), {"view": self.view_text(name)}))

    def view_text(self, name):
        labels = VIEW_LABEL
        if name in labels:
            return trc("view", labels[name]).lower()
        if name.startswith("det_"):
            return _fill(tr("detail {label}"), {"label": name[4:]})
        return _fill(tr("section {label}-{label}"), {"label": name[4:]})

    def draw_drag(self):
        """Draw the outline of the dragged views afresh at the drag's offset."""
        sf = self.sf
        c = sf.ds.canvas
        c.delete("dragghost")
        st = sf._drag
        d = np.asarray(st["d"], dtype=float)
        colour = W.PAL.get("accent", "#2F6FD0")
        ids = []
        for pl in st["segs"]:
            pts = np.asarray(c.to_screen(pl + d), dtype=float).reshape(-1, 2)
            if len(pts) < 2:
                continue
            ids.append(c.create_line(*pts.ravel().tolist(), fill=colour, width=1.2,
                                     tags=("overlay", "dragghost")))
        sf._ghosts = ids
        st["px"] = (0.0, 0.0)
        st["at"] = (float(d[0]), float(d[1]))

    def drag_to(self, q):
        sf = self.sf
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing
        st = sf._drag
        dq = np.asarray(q, dtype=float) - st["q"]
        dx, dy = drawing.aligned_move(st["name"], dq[0], dq[1])
        st["d"] = (dx, dy)
        a = sf.ds.canvas.to_screen(np.asarray(st["at"], dtype=float))
        b = sf.ds.canvas.to_screen(np.array([dx, dy]))
        px = (float(b[0] - a[0]), float(b[1] - a[1]))
        sf.ds.canvas.move("dragghost", px[0] - st["px"][0], px[1] - st["px"][1])
        st["px"] = px

    def end_drag(self):
        sf = self.sf
        st, sf._drag = sf._drag, None
        sf.ds.canvas.delete("dragghost")
        sf._ghosts = []
        dx, dy = st["d"]
        if math.hypot(dx, dy) < 0.5:
            sf.status_scale()
            return
        sf.move_view(st["name"], dx, dy)

    def move_view(self, name, dx, dy):
        """Shift a view on the sheet by (dx, dy) paper mm, keeping projection alignment."""
        sf = self.sf
        # the drawing module loads Matplotlib: loaded on first use, not with the window (start-up time)
        from .. import drawing
        moves = sf.ds.spec.setdefault("moves", {})
        ox, oy = self.offset(moves.get(name))
        ax, ay = drawing.aligned_move(name, dx, dy)
        moves[name] = [round(ox + ax, 2), round(oy + ay, 2)]
        self.spec_changed()

    def reset_moves(self):
        """Put every view, label, callout and size back where the layout places it."""
        sf = self.sf
        if not sf.ds.spec.get("moves") and not sf.ds.spec.get("text_moves"):
            return
        sf.ds.spec["moves"] = {}
        sf.ds.spec["text_moves"] = {}
        self.spec_changed()

    def view_at(self, q):
        """The view under a sheet point (boxes grown by 4 mm; the later view wins)."""
        sf = self.sf
        if sf.ds.sheet is None:
            return None
        hit = None
        for name, v in sf.ds.sheet.views.items():
            o = np.asarray(v["origin"], dtype=float)
            s = float(v["scale"])
            lo, hi = v["projection"].bbox()
            a = o + np.asarray(lo, dtype=float) * s - 4.0
            b = o + np.asarray(hi, dtype=float) * s + 4.0
            if a[0] <= q[0] <= b[0] and a[1] <= q[1] <= b[1]:
                hit = name
        return hit
