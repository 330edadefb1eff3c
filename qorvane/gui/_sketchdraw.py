"""Drawing of the sketch editor's canvas.

``SketchPainter`` paints what its editor (``planesketch.SketchEditor``) holds: the
geometry coloured by how far it is defined, the grid and the origin, the reference
edges, the dimensions, the relation badges and the rubber band of the tool under way.
It keeps no state of its own: the sketch, the selection, the view's scale and offset,
the colour set and the canvas items that picking looks up (``_items``) are the
editor's. The editor's colours (``theme_colours``) and the badge symbols (``BADGE``)
are defined here and offered by the editor's module under their own names.
"""

import math

import numpy as np

from qorvane import sketch
from qorvane.sketch_settle import ORIGIN, SketchError, check_dimension
from qorvane.gui.widgets import PAL, units
from ._sketchitems import _angle_sector, _angle_text, _foot, _general, circle_through, point_xy


BADGE = {
    "horizontal": "H", "vertical": "V", "parallel": "\u2225", "perpendicular": "\u22a5",
    "collinear": "\u2261", "equal": "=", "tangent": "T", "concentric": "\u25ce",
    "midpoint": "M", "symmetric": "S", "fix": "F", "coincident": "\u25cf",
}


_COLOURS = (
    ("bg", "#1E242B", "#FBFCFD"), ("grid", "#283039", "#EDF1F5"),
    ("free", "#6FA2FF", "#1F5FD0"), ("fixed", "#E8ECEF", "#14191F"),
    ("over", "#FF7B6E", "#D0362B"), ("select", "#F0A04B", "#E0731F"),
    ("hover", "#8FC7FF", "#5EA0F0"), ("dim", "#C9D1D9", "#3C4650"),
    ("driven", "#8A96A3", "#8A96A3"), ("ref", "#59626D", "#B9C2CC"),
    ("badge_bg", "#24402E", "#E3F2E7"), ("badge_fg", "#7BD88F", "#21733A"),
    ("origin_u", "#E0645A", "#E0645A"), ("origin_v", "#3DAA62", "#3DAA62"),
    ("preview", "#8FC7FF", "#5EA0F0"),
)


_ARROW = (8, 9, 3)


def theme_colours():
    """The editor's 15 colours for the theme the shared palette names (a new mapping)."""
    dark = PAL.get("theme") == "dark"
    return {key: (d if dark else other) for key, d, other in _COLOURS}


class SketchPainter:
    """Paints the canvas of the sketch editor ``ed``."""

    def __init__(self, ed):
        self.ed = ed

    def _colour(self, ident):
        ed = self.ed
        if ident in ed.selection or ident in (ed.state.get("items") or ()):
            return ed.col["select"]
        if ident == ed.hover:
            return ed.col["hover"]
        if ident in getattr(ed, "_over_ids", ()):
            return ed.col["over"]
        if ident in (ed.status.get("free") or ()):
            return ed.col["free"]
        return ed.col["fixed"]

    def _compute_over(self):
        ed = self.ed
        over = set()
        rels, dims = ed.sk["relations"], ed.sk["dims"]
        for entry in ed.status.get("redundant") or []:
            try:
                what, index = entry
                rec = (rels if what == "relation" else dims)[int(index)]
            except (TypeError, ValueError, IndexError):
                continue
            over.update(rec.get("items") or [])
            if what == "dimension":
                over.add("dim:" + str(rec.get("id")))
        ed._over_ids = over

    def redraw(self):
        """Draw the whole sketch anew."""
        ed = self.ed
        if not ed._ready():
            return
        ed.col = theme_colours()
        c = ed.canvas
        c.configure(background=ed.col["bg"])
        c.delete("all")
        ed._items = {}
        ed._refresh()
        self._compute_over()
        self.grid()
        self.origin()
        for ref in ed.refs:
            P = np.asarray(ref[0], dtype=float)
            if len(P) >= 2:
                c.create_line(*[v for p in P for v in ed.to_screen(p)], fill=ed.col["ref"],
                              width=1.4)
        for e in ed.sk["entities"]:
            if e.get("type") == "text":
                self._draw_text(e)
            elif e.get("type") != "point":
                self._draw_entity(e)
        for pid, uv in ed._point_positions():
            if pid != ORIGIN:
                self.draw_point(pid, uv)
        for d in ed.sk["dims"]:
            try:
                self.draw_dim(d)
            except (KeyError, ValueError, SketchError, ZeroDivisionError, IndexError):
                continue
        if ed.show_relations:
            self.badges()
        if ed.title:
            c.create_text(12, 12, text=ed.title, anchor="nw", fill=ed.col["dim"],
                          font=("TkDefaultFont", 10, "bold"))
        ed.update_status()

    def grid(self):
        ed = self.ed
        c = ed.canvas
        w, h = max(c.winfo_width(), 1), max(c.winfo_height(), 1)
        step = ed.grid_step()
        u0, v1 = ed.to_sketch(0, 0)
        u1, v0 = ed.to_sketch(w, h)
        k0, k1 = math.floor(u0 / step), math.ceil(u1 / step)
        if k1 - k0 < 400:
            for k in range(k0, k1 + 1):
                x = ed.ox + k * step * ed.scale
                c.create_line(x, 0, x, h, fill=ed.col["grid"])
        k0, k1 = math.floor(v0 / step), math.ceil(v1 / step)
        if k1 - k0 < 400:
            for k in range(k0, k1 + 1):
                y = ed.oy - k * step * ed.scale
                c.create_line(0, y, w, y, fill=ed.col["grid"])

    def origin(self):
        ed = self.ed
        c, x, y = ed.canvas, ed.ox, ed.oy
        c.create_line(x, y, x + 28, y, fill=ed.col["origin_u"], width=2, arrow="last",
                      arrowshape=_ARROW)
        c.create_line(x, y, x, y - 28, fill=ed.col["origin_v"], width=2, arrow="last",
                      arrowshape=_ARROW)
        colour = self._colour(ORIGIN) if ORIGIN in ed.selection or ed.hover == ORIGIN \
            else ed.col["fixed"]
        item = c.create_oval(x - 3.5, y - 3.5, x + 3.5, y + 3.5, fill=colour, outline=colour)
        ed._items[item] = ORIGIN

    def _draw_entity(self, e):
        ed = self.ed
        try:
            P = np.asarray(ed._samples(e, 96), dtype=float)
        except (KeyError, ValueError, ZeroDivisionError):
            return
        if len(P) < 2:
            return
        flat = [v for p in P for v in ed.to_screen(p)]
        lit = e["id"] in ed.selection or e["id"] == ed.hover
        opts = {"fill": self._colour(e["id"]), "width": 2.4 if lit else 1.7,
                "capstyle": "round", "joinstyle": "round"}
        if e.get("construction"):
            opts["dash"] = (8, 4, 2, 4)
        item = ed.canvas.create_line(*flat, **opts)
        ed._items[item] = e["id"]

    def _draw_text(self, e):
        ed = self.ed
        try:
            loops = sketch.text_outlines(e)
        except (KeyError, ValueError, OSError):
            return
        colour = self._colour(e["id"])
        for loop in loops:
            P = np.asarray(loop, dtype=float)
            if len(P) >= 2:
                item = ed.canvas.create_line(*[v for p in P for v in ed.to_screen(p)],
                                               fill=colour, width=1.2)
                ed._items[item] = e["id"]

    def draw_point(self, pid, uv):
        ed = self.ed
        x, y = ed.to_screen(uv)
        colour = self._colour(pid)
        r = 4.0 if pid in ed.selection or pid == ed.hover else 3.0
        item = ed.canvas.create_oval(x - r, y - r, x + r, y + r, fill=colour, outline=ed.col["bg"])
        ed._items[item] = pid

    def dim_points(self, d):
        ed = self.ed
        items = d["items"]
        kinds = [ed._kind(i) for i in items]

        def pt(i):
            if ed._kind(i) == "point":
                return ed._xy(i)
            return ed._xy(ed._ent(i)["c"])

        def ends(i):
            e = ed._ent(i)
            return ed._xy(e["p1"]), ed._xy(e["p2"])
        if len(items) == 1 and kinds[0] == "line":
            return ends(items[0])
        if len(items) == 2 and sorted(kinds) == ["line", "point"]:
            p, ln = (items[0], items[1]) if kinds[0] == "point" else (items[1], items[0])
            a, b = ends(ln)
            q = pt(p)
            return q, _foot(q, a, b)
        if len(items) == 2 and kinds == ["line", "line"]:
            a, b = ends(items[0])
            q = ends(items[1])[0]
            return q, _foot(q, a, b)
        return pt(items[0]), pt(items[1])

    def dim_text(self, d):
        ed = self.ed
        u = units()
        v = float(d["value"])
        if d.get("driven"):
            try:
                v = float(check_dimension(ed.sk, d))
            except (SketchError, KeyError, ValueError):
                pass
        if d["type"] == "angle":
            text = _angle_text(v)
        else:
            text = _general(u.from_si(v, "length"), 5)
            text = {"radius": "R", "diameter": "\u2300"}.get(d["type"], "") + text
        expr = d.get("expr")
        if isinstance(expr, dict) and expr.get("text"):
            text = str(expr["text"]) + " = " + text
        if d.get("driven"):
            text = "(" + text + ")"
        return text

    def dim_text_xy(self, d):
        ed = self.ed
        if d.get("pos"):
            return ed.to_screen(d["pos"])
        kind = d["type"]
        if kind not in ("radius", "diameter", "angle"):
            try:
                a, b = self.dim_points(d)
            except (KeyError, ValueError):
                a = None
            if a is not None:
                k = 0
                for other in ed.sk["dims"]:
                    if other is d:
                        break
                    if other.get("type") == kind and not other.get("pos") and \
                            set(other.get("items") or []) & set(d["items"]):
                        k += 1
                off = (22 + 16 * k) / ed.scale
                if kind == "hdistance":
                    return ed.to_screen(((a[0] + b[0]) / 2, max(a[1], b[1]) + off))
                if kind == "vdistance":
                    return ed.to_screen((max(a[0], b[0]) + off, (a[1] + b[1]) / 2))
                t = b - a
                n = np.array([-t[1], t[0]]) / max(float(np.hypot(*t)), 1e-300)
                return ed.to_screen((a + b) / 2 + n * off)
        e = ed._ent(d["items"][0])
        if e["type"] in ("circle", "arc"):
            c = ed._xy(e["c"])
            if e["type"] == "circle":
                r, theta = float(e["r"]), math.pi / 4
            else:
                p1, p2 = ed._xy(e["p1"]), ed._xy(e["p2"])
                r = float(np.hypot(*(p1 - c)))
                a0 = math.atan2(p1[1] - c[1], p1[0] - c[0])
                a1 = math.atan2(p2[1] - c[1], p2[0] - c[0])
                sweep = (a1 - a0) % (2 * math.pi)
                theta = a0 + sweep / 2
            return ed.to_screen(c + (r + 22 / ed.scale) * np.array([math.cos(theta), math.sin(theta)]))
        return ed.to_screen(ed._xy(e["p1"]))

    def dim_colour(self, d):
        ed = self.ed
        tag = "dim:" + d["id"]
        # a redundant dimension stays marked while it is selected or hovered
        if tag in getattr(ed, "_over_ids", ()):
            return ed.col["over"]
        if tag in ed.selection:
            return ed.col["select"]
        if tag == ed.hover:
            return ed.col["hover"]
        return ed.col["driven"] if d.get("driven") else ed.col["dim"]

    def draw_dim(self, d):
        ed = self.ed
        c = ed.canvas
        tag = "dim:" + d["id"]
        colour = self.dim_colour(d)
        tx, ty = self.dim_text_xy(d)
        text = self.dim_text(d)
        kind = d["type"]
        arrow = {"fill": colour, "arrowshape": _ARROW}
        if kind in ("radius", "diameter"):
            e = ed._ent(d["items"][0])
            cx, cy = ed.to_screen(ed._xy(e["c"]))
            r = float(e["r"]) if e["type"] == "circle" else float(
                np.hypot(*(ed._xy(e["p1"]) - ed._xy(e["c"]))))
            ang = math.atan2(ty - cy, tx - cx)
            ex, ey = cx + r * ed.scale * math.cos(ang), cy + r * ed.scale * math.sin(ang)
            sx, sy = (cx - r * ed.scale * math.cos(ang), cy - r * ed.scale * math.sin(ang)) \
                if kind == "diameter" else (cx, cy)
            c.create_line(sx, sy, ex, ey, arrow="last", **arrow)
            c.create_line(ex, ey, tx, ty, fill=colour)
        elif kind == "angle":
            l1, l2 = (ed._ent(i) for i in d["items"][:2])
            a, b = ed._xy(l1["p1"]), ed._xy(l1["p2"])
            p, q = ed._xy(l2["p1"]), ed._xy(l2["p2"])
            u, v = b - a, q - p
            den = u[0] * v[1] - u[1] * v[0]
            if abs(den) >= 1e-15:
                s = ((p[0] - a[0]) * v[1] - (p[1] - a[1]) * v[0]) / den
                vx, vy = ed.to_screen(a + s * u)
                rad = math.hypot(tx - vx, ty - vy) or 10.0
                start, ext = _angle_sector(math.degrees(math.atan2(u[1], u[0])),
                                           math.degrees(math.atan2(v[1], v[0])),
                                           math.degrees(math.atan2(vy - ty, tx - vx)))
                c.create_arc(vx - rad, vy - rad, vx + rad, vy + rad, start=start, extent=ext,
                             style="arc", outline=colour)
        else:
            a, b = self.dim_points(d)
            A, B = np.array(ed.to_screen(a)), np.array(ed.to_screen(b))
            T = np.array([tx, ty])
            if kind == "hdistance":
                direction = np.array([1.0, 0.0])
            elif kind == "vdistance":
                direction = np.array([0.0, 1.0])
            else:
                t = B - A
                direction = t / max(float(np.hypot(*t)), 1e-300)
            normal = np.array([-direction[1], direction[0]])
            off_a = float(np.dot(T - A, normal))
            off_b = float(np.dot(T - B, normal))
            DA, DB = A + normal * off_a, B + normal * off_b
            for P, D, off in ((A, DA, off_a), (B, DB, off_b)):
                if abs(off) > 2:
                    end = D + normal * (4 if off > 0 else -4)
                    c.create_line(P[0], P[1], end[0], end[1], fill=colour)
            c.create_line(DA[0], DA[1], DB[0], DB[1], arrow="both", **arrow)
            along = float(np.dot(T - DA, direction))
            span = float(np.dot(DB - DA, direction))
            lo_, hi_ = min(0.0, span), max(0.0, span)
            if along < lo_ or along > hi_:
                near = DA if abs(along - 0) < abs(along - span) else DB
                c.create_line(near[0], near[1], tx, ty, fill=colour)
        item = c.create_text(tx, ty, text=text, fill=colour, font=("TkDefaultFont", 10, "bold"))
        x0, y0, x1, y1 = c.bbox(item)
        box = c.create_rectangle(x0 - 2, y0 - 1, x1 + 2, y1 + 1, fill=ed.col["bg"], outline="")
        c.tag_lower(box, item)
        ed._items[box] = tag
        ed._items[item] = tag

    def badges(self):
        """Each relation's badge beside the item it anchors to; badges of one item
        stand in a row."""
        ed = self.ed
        c = ed.canvas
        over = set()
        for entry in ed.status.get("redundant") or []:
            try:
                what, index = entry
            except (TypeError, ValueError):
                continue
            if what == "relation":
                over.add(int(index))
        count = {}
        for i, r in enumerate(ed.sk["relations"]):
            t = r.get("type")
            items = r.get("items") or []
            try:
                if t == "coincident" and all(ed._kind(k) == "point" for k in items):
                    continue
                anchor = items[-1] if t in ("symmetric", "equal") else items[0]
                x, y = self.badge_xy(anchor)
            except (KeyError, ValueError, IndexError):
                continue
            k = count.get(anchor, 0)
            count[anchor] = k + 1
            x += 13 * k
            fg = ed.col["over"] if i in over else ed.col["badge_fg"]
            box = c.create_rectangle(x - 7, y - 7, x + 7, y + 7, fill=ed.col["badge_bg"], outline=fg)
            text = c.create_text(x, y, text=BADGE.get(t, "?"), fill=fg,
                                 font=("TkDefaultFont", 8, "bold"))
            ed._items[box] = "rel:%d" % i
            ed._items[text] = "rel:%d" % i

    def badge_xy(self, ident):
        ed = self.ed
        if ed._kind(ident) == "point":
            x, y = ed.to_screen(ed._xy(ident))
            return x + 12, y - 12
        e = ed._ent(ident)
        P = np.asarray(ed._samples(e, 24), dtype=float)
        base = (P[0] + P[-1]) / 2 if e["type"] == "line" else P[len(P) // 3]
        x, y = ed.to_screen(base)
        return x + 10, y - 12

    def preview(self, x, y):
        """Rubber-band drawing of the geometry the current tool would make."""
        ed = self.ed
        c = ed.canvas
        c.delete("preview")
        if ed.tool == "select":
            return
        col = ed.col["preview"]
        line = {"fill": col, "width": 1.4, "dash": (4, 3), "tags": "preview"}
        st = ed.state
        if ed.tool == "dimension":
            self._preview_dimension(x, y)
            return
        p = ed.pick(x, y)
        sx, sy = ed.to_screen(p.uv)
        if p.point is not None:
            c.create_oval(sx - 6, sy - 6, sx + 6, sy + 6, outline=col, width=1.5, tags="preview")
        elif p.mid is not None:
            c.create_polygon(sx, sy - 7, sx - 6, sy + 5, sx + 6, sy + 5, outline=col, fill="",
                             width=1.5, tags="preview")
        elif p.on is not None:
            c.create_line(sx - 5, sy - 5, sx + 5, sy + 5, fill=col, width=1.5, tags="preview")
            c.create_line(sx - 5, sy + 5, sx + 5, sy - 5, fill=col, width=1.5, tags="preview")
        for axis, pos in p.guides:
            gx, gy = ed.to_screen(pos)
            c.create_line(gx, gy, sx, sy, fill=col, dash=(1, 3), tags="preview")
        s = ed.to_screen
        flat = lambda pts: [v for q in pts for v in s(q)]
        if ed.tool in ("line", "centreline") and "start" in st:
            a = st["start"]
            q, rel = ed._snap_line(a, p)
            ex, ey = s(q.uv)
            c.create_line(*s(a.uv), ex, ey, **line)
            if rel:
                c.create_text(ex + 14, ey - 14, text=BADGE[rel], fill=ed.col["badge_fg"],
                              font=("TkDefaultFont", 9, "bold"), tags="preview")
            length = float(np.hypot(*(q.uv - a.uv)))
            c.create_text(ex + 14, ey + 14, text=units().fmt(length, "length"), anchor="w",
                          fill=col, tags="preview")
        elif ed.tool == "rectangle" and "a" in st:
            A, B = st["a"].uv, p.uv
            c.create_line(*flat([A, (B[0], A[1]), B, (A[0], B[1]), A]), **line)
        elif ed.tool == "rect_centre" and "c" in st:
            C = st["c"].uv
            H = np.abs(p.uv - C)
            c.create_line(*flat([C - H, (C[0] + H[0], C[1] - H[1]), C + H,
                                 (C[0] - H[0], C[1] + H[1]), C - H]), **line)
            c.create_line(*flat([C - H, C + H]), fill=col, dash=(2, 4), tags="preview")
        elif ed.tool == "rect_3pt" and "a" in st:
            A = st["a"].uv
            if "b" not in st:
                c.create_line(*flat([A, p.uv]), **line)
            else:
                B = st["b"].uv
                d = B - A
                n = np.array([-d[1], d[0]]) / max(float(np.hypot(*d)), 1e-300)
                w = float(np.dot(p.uv - B, n))
                c.create_line(*flat([A, B, B + w * n, A + w * n, A]), **line)
        elif ed.tool == "merge" and "a" in st:
            ax, ay = s(point_xy(ed.sk, st["a"]))
            c.create_oval(ax - 6, ay - 6, ax + 6, ay + 6, outline=ed.col["select"], width=2,
                          tags="preview")
            c.create_line(ax, ay, sx, sy, fill=col, dash=(4, 3), tags="preview")
        elif ed.tool == "pattern_linear" and st.get("phase") == "place" and "a" in st:
            a = st["a"]
            c.create_line(*s(a.uv), sx, sy, fill=col, width=1.4, arrow="last", tags="preview")
            dist = float(np.hypot(*(p.uv - a.uv)))
            c.create_text(sx + 14, sy + 14, text=units().fmt(dist, "length"), anchor="w",
                          fill=col, tags="preview")
        else:
            self._preview_curves(p, line)

    def _preview_curves(self, p, line):
        ed = self.ed
        c, s, st, t = ed.canvas, ed.to_screen, ed.state, ed.tool
        col = ed.col["preview"]
        flat = lambda pts: [v for q in pts for v in s(q)]
        ring = {"outline": col, "width": 1.4, "dash": (4, 3), "tags": "preview"}

        def circle(centre, r):
            cx, cy = s(centre)
            rr = r * ed.scale
            c.create_oval(cx - rr, cy - rr, cx + rr, cy + rr, **ring)
        if t == "circle" and "c" in st:
            circle(st["c"].uv, float(np.hypot(*(p.uv - st["c"].uv))))
        elif t == "circle_2pt" and "a" in st:
            circle(0.5 * (st["a"].uv + p.uv), 0.5 * float(np.hypot(*(p.uv - st["a"].uv))))
        elif t == "circle_3pt" and st.get("picks"):
            for q in st["picks"]:
                qx, qy = s(q.uv)
                c.create_oval(qx - 4, qy - 4, qx + 4, qy + 4, outline=col, width=1.5, tags="preview")
            if len(st["picks"]) == 2:
                fit = circle_through(st["picks"][0].uv, st["picks"][1].uv, p.uv)
                if fit is not None:
                    circle(*fit)
        elif t == "arc" and "c" in st:
            centre = st["c"].uv
            if "s" not in st:
                c.create_line(*flat([centre, p.uv]), **line)
            else:
                turn = ed._arc_turn(p)
                start = st["s"].uv
                r = float(np.hypot(*(start - centre)))
                a0 = math.degrees(math.atan2(start[1] - centre[1], start[0] - centre[0]))
                deg = math.degrees(turn)
                extent = deg % 360 if turn >= 0 else -((-deg) % 360)
                cx, cy = s(centre)
                rr = r * ed.scale
                c.create_arc(cx - rr, cy - rr, cx + rr, cy + rr, start=a0, extent=extent,
                             style="arc", **ring)
        elif t == "slot" and "a" in st:
            a = st["a"].uv
            b = st["b"].uv if "b" in st else p.uv
            c.create_line(*flat([a, b]), **line)
            if "b" in st:
                d = b - a
                n = np.array([-d[1], d[0]]) / max(float(np.hypot(*d)), 1e-300)
                w = abs(float(np.dot(p.uv - a, n)))
                for sign in (1, -1):
                    c.create_line(*flat([a + sign * w * n, b + sign * w * n]), **line)
        elif t == "polygon" and "c" in st:
            centre = st["c"].uv
            v = p.uv - centre
            r = float(np.hypot(*v))
            n = max(3, int(ed.opts.get("sides", 6)))
            a0 = math.atan2(v[1], v[0])
            pts = [centre + r * np.array([math.cos(a0 + 2 * math.pi * i / n),
                                          math.sin(a0 + 2 * math.pi * i / n)]) for i in range(n + 1)]
            c.create_line(*flat(pts), **line)
        elif t == "spline" and st.get("picks"):
            pts = np.array([q.uv for q in st["picks"]] + [p.uv], dtype=float)
            samples = sketch._spline_points(pts, False, 12)
            c.create_line(*flat(samples), **line)

    def _preview_dimension(self, x, y):
        ed = self.ed
        c = ed.canvas
        items = ed.state.get("items") or []
        if not items:
            return
        try:
            kind, ids = ed.dimension_for(items, ed.to_sketch(x, y))
            value = check_dimension(ed.sk, {"type": kind, "items": ids, "value": 1.0})
            text = _angle_text(value) if kind == "angle" else units().fmt(value, "length")
            c.create_text(x + 12, y - 12, text=text, anchor="w", fill=ed.col["preview"],
                          font=("TkDefaultFont", 10, "bold"), tags="preview")
        except (SketchError, KeyError, ValueError):
            pass
        for i in items:
            try:
                if ed._kind(i) == "point":
                    px_, py_ = ed.to_screen(ed._xy(i))
                    c.create_oval(px_ - 5, py_ - 5, px_ + 5, py_ + 5, outline=ed.col["select"],
                                  width=2, tags="preview")
            except KeyError:
                continue
