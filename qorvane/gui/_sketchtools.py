"""The clicks of the sketch editor's drawing and editing tools.

``SketchTools.click`` runs one click of the editor's current tool: it adds the points,
curves, relations and dimensions the tool makes through the editor's ``change`` (which
solves and takes back what cannot be solved), or asks for the next click in the
editor's message line. The tool's progress (``state``), the selection and the sketch
are the editor's; the tools keep nothing of their own.
"""

import math

import numpy as np

from qorvane import sketch
from qorvane.sketch import entity
from qorvane.sketch_settle import ORIGIN
from qorvane.gui.i18n import N_, tr
from ._sketchitems import (Pick, chain_of, circle_through, endpoints, kind_of, merge_point,
                           point_xy)


class SketchTools:
    """The clicks of the drawing and editing tools of the sketch editor ``ed``."""

    def __init__(self, ed):
        self.ed = ed

    def click(self, x, y):
        """One click of the current drawing tool at screen position (x, y)."""
        ed = self.ed
        t, st = ed.tool, ed.state
        if t == "text":
            self._click_text(x, y)
        elif t in ("line", "centreline"):
            self._click_line(t, st, x, y)
        elif t == "rectangle":
            self._click_rectangle(st, x, y)
        elif t == "rect_centre":
            self._click_rect_centre(st, x, y)
        elif t == "rect_3pt":
            self._click_rect_3pt(st, x, y)
        elif t == "circle":
            self._click_circle(st, x, y)
        elif t == "circle_2pt":
            self._click_circle_2pt(st, x, y)
        elif t == "circle_3pt":
            self._click_circle_3pt(st, x, y)
        elif t == "arc":
            self._click_arc(st, x, y)
        elif t == "slot":
            self._click_slot(st, x, y)
        elif t == "polygon":
            self._click_polygon(st, x, y)
        elif t == "spline":
            self._click_spline(st, x, y)
        elif t == "point":
            self._click_point(x, y)
        elif t == "dimension":
            self._click_dimension(st, x, y)
        elif t == "merge":
            self._click_merge(st, x, y)
        elif t in ("fillet", "chamfer"):
            self._click_corner(t, x, y)
        elif t == "trim":
            self._click_trim(x, y)
        elif t == "offset":
            self._click_offset(x, y)
        elif t == "mirror":
            self._click_mirror(x, y)
        elif t in ("pattern_linear", "pattern_circular"):
            self._click_pattern(t, st, x, y)
        elif t == "project":
            self._click_project(x, y)

    def _say(self, text):
        ed = self.ed
        ed.message = tr(text)
        ed.update_status()

    def _click_merge(self, st, x, y):
        ed = self.ed
        hit = ed.find(x, y, dims=False, curves=False)
        if hit is None:
            self._say(N_("Click a point."))
            return
        if "a" not in st:
            ed.state = {"a": hit}
            self._say(N_("Now click the point to merge it with."))
            ed.redraw()
            return
        a = st["a"]
        if hit == a:
            return
        ed.state = {}
        keep, gone = (ORIGIN, a) if hit == ORIGIN else (a, hit)
        if not ed.change(lambda: merge_point(ed.sk, gone, keep)):
            # the change cycle's reason stays, so the user learns why nothing merged
            return
        self._say(N_("Click a point."))

    def _click_corner(self, t, x, y):
        ed = self.ed
        hit = ed.find(x, y, dims=False, curves=False)
        if hit is None or hit == ORIGIN:
            self._say(N_("Click a corner where two lines meet."))
            return
        size = float(ed.opts.get(t, 0.0))
        if not size > 0:
            self._say(N_("Give the size in the inspector first."))
            return
        op = sketch.corner_fillet if t == "fillet" else sketch.corner_chamfer
        ed.change(lambda: op(ed.sk, hit, size))

    def _click_trim(self, x, y):
        ed = self.ed
        hit = ed.find(x, y, dims=False, points=False)
        if hit is None:
            return
        near = tuple(float(v) for v in ed.to_sketch(x, y))
        ed.change(lambda: sketch.trim(ed.sk, hit, near))

    def _click_offset(self, x, y):
        ed = self.ed
        hit = ed.find(x, y, dims=False, points=False)
        if hit is None:
            return
        e = entity(ed.sk, hit)
        if e["type"] not in ("line", "arc", "circle"):
            return
        d = float(ed.opts.get("offset", 0.0))
        if ed.opts.get("reverse"):
            d = -d
        if d == 0:
            return
        if e["type"] == "circle":
            def edit():
                r = float(e["r"]) - d
                if not r > 0:
                    raise ValueError("the offset is larger than the radius of a circle in the contour")
                sketch.add_circle(ed.sk, e["c"], r)
            ed.change(edit)
            return
        ids = chain_of(ed.sk, hit)
        ed.change(lambda: sketch.offset_entities(ed.sk, ids, d))

    def _click_mirror(self, x, y):
        ed = self.ed
        hit = ed.find(x, y, dims=False, points=False)
        sel = [i for i in ed.selection
               if not i.startswith("dim:") and i != hit and i != ORIGIN]
        if hit is None or entity(ed.sk, hit)["type"] != "line":
            self._say(N_("Click the line to mirror about."))
            return
        if not sel:
            self._say(N_("Select what to mirror first, then click the line to mirror about."))
            return
        if ed.change(lambda: sketch.mirror_entities(ed.sk, sel, hit)):
            ed.selection = []
            ed.redraw()
            ed.on_change()

    def _click_pattern(self, t, st, x, y):
        ed = self.ed
        if st.get("phase") != "place":
            hit = ed.find(x, y, dims=False)
            if hit is None or hit == ORIGIN:
                return
            if hit in ed.selection:
                ed.selection.remove(hit)
            else:
                ed.selection.append(hit)
            ed.redraw()
            ed.on_change()
            return
        items = self._repeat_items()
        p = ed.pick(x, y)
        if t == "pattern_linear":
            if "a" not in st:
                st["a"] = p
                ed.redraw()
                return
            step = (float(p.uv[0] - st["a"].uv[0]), float(p.uv[1] - st["a"].uv[1]))
            if step == (0.0, 0.0):
                return
            n = int(ed.opts.get("count", 3))
            done = ed.change(lambda: sketch.linear_pattern(ed.sk, items, step, n))
        else:
            n = int(ed.opts.get("count_c", 6))
            angle = float(ed.opts.get("angle", 360.0))
            centre = (float(p.uv[0]), float(p.uv[1]))
            done = ed.change(lambda: sketch.circular_pattern(ed.sk, items, centre, n, angle))
        if done:
            ed.selection = []
            ed.state = {}
            self._say(N_("Click what to repeat (each click adds to the selection), then Enter."))
            ed.redraw()
            ed.on_change()

    def _click_project(self, x, y):
        ed = self.ed
        best, best_d = None, ed._tolerance()
        for pts, pts3 in ed.refs:
            if pts3 is None or len(pts) < 2:
                continue
            s = np.array([ed.to_screen(q) for q in pts], dtype=float)
            q = np.array([x, y], dtype=float)
            dist = math.inf
            for k in range(len(s) - 1):
                d = s[k + 1] - s[k]
                L = max(float(d @ d), 1e-12)
                f = min(max(float((q - s[k]) @ d) / L, 0.0), 1.0)
                dist = min(dist, float(np.hypot(*(s[k] + f * d - q))))
            if dist <= best_d:
                best, best_d = pts3, dist
        if best is None:
            self._say(N_("Click an edge of the model (drawn in grey)."))
            return
        ed.change(lambda: sketch.project_polyline(ed.sk, best))

    def _click_text(self, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        got = ed.text_dialog()
        if got is None:
            return

        def edit():
            rec = dict(got)
            rec.update(type="text", id=sketch.new_id(ed.sk, "T"),
                       x=float(p.uv[0]), y=float(p.uv[1]))
            ed.sk["entities"].append(rec)
            sketch.text_outlines(ed.sk["entities"][-1])
        ed.change(edit)

    def _click_point(self, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if p.point is not None:
            return

        def edit():
            pid = sketch.add_point(ed.sk, p.uv[0], p.uv[1])
            ed._attach(pid, Pick(p.uv, on=p.on))
        ed.change(edit)

    def _click_line(self, t, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "start" not in st:
            ed.state = {"start": p}
            ed.redraw()
            return
        a = st["start"]
        p, rel = ed._snap_line(a, p)
        if float(np.hypot(*(p.uv - a.uv))) <= 1e-12 * max(1.0, abs(a.uv[0]), abs(a.uv[1])):
            return
        made = {}

        def edit():
            start = st["last_id"] if st.get("last_id") else ed._point_for(a)
            end = ed._point_for(p)
            ln = sketch.add_line(ed.sk, start, end, construction=(t == "centreline"))
            if rel:
                sketch.relate(ed.sk, rel, ln)
            made["a"], made["b"] = start, end
        if ed.change(edit):
            st.setdefault("first_id", made["a"])
            st["last_id"] = made["b"]
            st["start"] = Pick(point_xy(ed.sk, made["b"]), point=made["b"])
            if p.point is not None and p.point == st["first_id"]:
                ed.state = {}
        ed.redraw()

    def _click_rectangle(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "a" not in st:
            ed.state = {"a": p}
            return
        a = st["a"]
        lo = np.minimum(a.uv, p.uv)
        size = np.abs(p.uv - a.uv)
        if not (size[0] > 0 and size[1] > 0):
            return
        ed.state = {}

        def edit():
            pts, _lines = sketch.rectangle(ed.sk, lo[0], lo[1], size[0], size[1])
            self._auto(pts)
            for q in (a, p):
                ed._attach(pts[ed._corner_index(lo, size, q.uv)], q)
        ed.change(edit)

    def _click_rect_centre(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "c" not in st:
            ed.state = {"c": p}
            return
        c = st["c"]
        half = np.abs(p.uv - c.uv)
        if not (half[0] > 0 and half[1] > 0):
            return
        ed.state = {}

        def edit():
            lo = c.uv - half
            pts, _lines = sketch.rectangle(ed.sk, lo[0], lo[1], 2 * half[0], 2 * half[1])
            self._auto(pts)
            d1 = sketch.add_line(ed.sk, pts[0], pts[2], True)
            sketch.add_line(ed.sk, pts[1], pts[3], True)
            centre = ed._point_for(c)
            sketch.relate(ed.sk, "midpoint", centre, d1)
            ed._attach(pts[ed._corner_index(lo, 2 * half, p.uv)], p)
        ed.change(edit)

    def _click_rect_3pt(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "a" not in st:
            ed.state = {"a": p}
            return
        if "b" not in st:
            if float(np.hypot(*(p.uv - st["a"].uv))) > 0:
                st["b"] = p
            return
        a, b = st["a"], st["b"]
        d = b.uv - a.uv
        n = np.array([-d[1], d[0]]) / float(np.hypot(*d))
        w = float(np.dot(p.uv - b.uv, n))
        if w == 0:
            return
        ed.state = {}

        def edit():
            pts, lines = sketch.polyline(ed.sk, [a.uv, b.uv, b.uv + w * n, a.uv + w * n], True)
            self._auto(pts)
            sketch.relate(ed.sk, "perpendicular", lines[0], lines[1])
            sketch.relate(ed.sk, "parallel", lines[0], lines[2])
            sketch.relate(ed.sk, "parallel", lines[1], lines[3])
            ed._attach(pts[0], a)
            ed._attach(pts[1], b)
        ed.change(edit)

    def _click_circle(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "c" not in st:
            ed.state = {"c": p}
            return
        c = st["c"]
        r = float(np.hypot(*(p.uv - c.uv)))
        if not r > 0:
            return
        ed.state = {}

        def edit():
            e = sketch.add_circle(ed.sk, ed._point_for(c), r)
            if p.point is not None:
                sketch.relate(ed.sk, "coincident", p.point, e)
        ed.change(edit)

    def _click_circle_2pt(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "a" not in st:
            ed.state = {"a": p}
            return
        a = st["a"]
        r = 0.5 * float(np.hypot(*(p.uv - a.uv)))
        if not r > 0:
            return
        ed.state = {}

        def edit():
            m = 0.5 * (a.uv + p.uv)
            ci = sketch.add_point(ed.sk, m[0], m[1])
            entity(ed.sk, ci)["_auto"] = True
            e = sketch.add_circle(ed.sk, ci, r)
            for q in (a, p):
                if q.point is not None:
                    sketch.relate(ed.sk, "coincident", q.point, e)
        ed.change(edit)

    def _click_circle_3pt(self, st, x, y):
        ed = self.ed
        picks = st.setdefault("picks", [])
        picks.append(ed.pick(x, y))
        if len(picks) < 3:
            ed.redraw()
            return
        fit = circle_through(picks[0].uv, picks[1].uv, picks[2].uv)
        ed.state = {}
        if fit is None:
            ed.message = tr("The three points lie on one line: no circle passes through them.")
            ed.update_status()
            return
        centre, r = fit

        def edit():
            ci = sketch.add_point(ed.sk, centre[0], centre[1])
            entity(ed.sk, ci)["_auto"] = True
            e = sketch.add_circle(ed.sk, ci, r)
            for q in picks:
                if q.point is not None:
                    sketch.relate(ed.sk, "coincident", q.point, e)
        ed.change(edit)

    def _click_arc(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "c" not in st:
            ed.state = {"c": p, "turn": 0.0}
            return
        c = st["c"]
        if "s" not in st:
            d = p.uv - c.uv
            if not float(np.hypot(*d)) > 0:
                return
            st.update(s=p, last_angle=math.atan2(d[1], d[0]), turn=0.0)
            return
        start = st["s"]
        r = float(np.hypot(*(start.uv - c.uv)))
        d = p.uv - c.uv
        if d[0] == 0 and d[1] == 0:
            return
        end = Pick(c.uv + r * d / float(np.hypot(*d)), point=p.point, on=p.on)
        anticlockwise = st.get("turn", 0.0) >= 0
        ed.state = {}

        def edit():
            ci = ed._point_for(c)
            si = ed._point_for(start)
            ei = ed._point_for(end)
            if anticlockwise:
                sketch.add_arc(ed.sk, ci, si, ei)
            else:
                sketch.add_arc(ed.sk, ci, ei, si)
        ed.change(edit)

    def _click_slot(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "a" not in st:
            ed.state = {"a": p}
            return
        a = st["a"]
        if "b" not in st:
            if float(np.hypot(*(p.uv - a.uv))) > 0:
                st["b"] = p
            return
        b = st["b"]
        d = b.uv - a.uv
        n = np.array([-d[1], d[0]]) / float(np.hypot(*d))
        r = abs(float(np.dot(p.uv - a.uv, n)))
        if not r > 0:
            return
        ed.state = {}

        def edit():
            pts, _curves = sketch.slot(ed.sk, a.uv[0], a.uv[1], b.uv[0], b.uv[1], r)
            self._auto(pts)
            ed._attach(pts[0], a)
            ed._attach(pts[1], b)
        ed.change(edit)

    def _click_polygon(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        if "c" not in st:
            ed.state = {"c": p}
            return
        centre = st["c"]
        v = p.uv - centre.uv
        r = float(np.hypot(*v))
        if not r > 0:
            return
        n = int(ed.opts.get("sides", 6))
        if n < 3:
            ed.message = tr("A polygon needs at least 3 sides.")
            ed.update_status()
            return
        ed.state = {}

        def edit():
            before = {e.get("id") for e in ed.sk["entities"]}
            corners, _lines = sketch.regular_polygon(
                ed.sk, centre.uv[0], centre.uv[1], r, n, math.degrees(math.atan2(v[1], v[0])))
            made = next((e["id"] for e in ed.sk["entities"] if e.get("id") not in before
                         and e.get("type") == "point" and e["id"] not in corners), None)
            self._auto(corners)
            if made is not None:
                entity(ed.sk, made)["_auto"] = True
                ed._attach(made, centre)
        ed.change(edit)

    def _click_spline(self, st, x, y):
        ed = self.ed
        p = ed.pick(x, y)
        picks = st.setdefault("picks", [])
        picks.append(p)
        if len(picks) >= 3 and p.point is not None and p.point == picks[0].point:
            ed.end_chain()
        ed.redraw()

    def _click_dimension(self, st, x, y):
        ed = self.ed
        hit = ed.find(x, y, dims=False)
        picks = st.setdefault("items", [])
        if hit is not None and hit not in picks and len(picks) < 2:
            picks.append(hit)
            ed.redraw()
            return
        if picks:
            ed.place_dimension(picks, ed.to_sketch(x, y))
            ed.state = {}
            ed.redraw()

    def _repeat_items(self):
        ed = self.ed
        sel = [i for i in ed.selection if not i.startswith("dim:") and i != ORIGIN]
        anchors = set()
        for i in sel:
            if kind_of(ed.sk, i) != "point":
                e = entity(ed.sk, i)
                anchors.update(endpoints(e))
                if "c" in e:
                    anchors.add(e["c"])
        return [i for i in sel if kind_of(ed.sk, i) != "point" or i not in anchors]

    def _auto(self, pids):
        ed = self.ed
        for pid in pids:
            entity(ed.sk, pid)["_auto"] = True
