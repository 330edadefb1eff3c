"""Sketch item support of the sketch editor: plain functions on a ``SketchRecord``.

Point positions, entity kinds, merging points, chains of connected curves, the
relations and dimensions that fit a selection, the circle through three points and
the ``Pick`` record of where a click landed. Nothing here draws or holds state; the
editor (``planesketch``), its painter and its tools share these, and the editor's
module offers them under their own names.
"""

import math

import numpy as np

from qorvane.sketch import entity
from qorvane.sketch_settle import ORIGIN, SketchError
from qorvane.gui.i18n import tr


def ensure_lists(sk):
    """Give the record its "entities", "relations" and "dims" lists where missing."""
    for key in ("entities", "relations", "dims"):
        if key not in sk:
            sk[key] = []
    return sk


def point_xy(sk, pid):
    """The position [x, y] of a point id (the origin is at (0, 0))."""
    if pid == ORIGIN:
        return np.array([0.0, 0.0])
    e = entity(sk, pid)
    return np.array([float(e["x"]), float(e["y"])])


def kind_of(sk, ident):
    """The type of an entity by id; the origin is a "point"."""
    if ident == ORIGIN:
        return "point"
    return entity(sk, ident)["type"]


def merge_point(sk, new, old):
    """Make every use of point `new` use point `old` instead, and drop `new`."""
    if new == old:
        return
    for e in sk["entities"]:
        for key in ("p1", "p2", "c"):
            if key in e and e[key] == new:
                e[key] = old
        if e.get("type") == "spline":
            e["pts"] = [old if p == new else p for p in e["pts"]]
    for r in sk.get("relations") or []:
        r["items"] = [old if i == new else i for i in r["items"]]
    for d in sk.get("dims") or []:
        d["items"] = [old if i == new else i for i in d["items"]]
    sk["entities"] = [e for e in sk["entities"] if e.get("id") != new]
    sk["relations"] = [r for r in sk.get("relations") or []
                       if not (r["type"] == "coincident" and len(set(r["items"])) < 2)]


def endpoints(e):
    """The point ids at the open ends of an entity."""
    t = e["type"]
    if t in ("line", "arc"):
        return [e["p1"], e["p2"]]
    if t == "spline":
        if e.get("closed"):
            return []
        return [e["pts"][0], e["pts"][-1]]
    return []


def chain_of(sk, ident):
    """The ids of the lines and arcs (not construction) joined end to end with
    `ident`, directly or through others, in the order of the entity list. Ends join
    when they are one point or are tied by two-item "coincident" relations between
    points; an empty list when `ident` is no such line or arc."""
    rep = {}

    def find(p):
        while p in rep and rep[p] != p:
            p = rep[p]
        return p

    for r in sk.get("relations") or []:
        items = r["items"]
        if r["type"] == "coincident" and len(items) == 2 and \
                kind_of(sk, items[0]) == "point" and kind_of(sk, items[1]) == "point":
            rep[find(items[1])] = find(items[0])
    curves = [e for e in sk["entities"]
              if e["type"] in ("line", "arc") and not e.get("construction")]
    if not any(e["id"] == ident for e in curves):
        return []
    out = {ident}
    while True:
        ends = {find(p) for e in curves if e["id"] in out for p in endpoints(e)}
        added = False
        for e in curves:
            if e["id"] not in out and any(find(p) in ends for p in endpoints(e)):
                out.add(e["id"])
                added = True
        if not added:
            break
    return [e["id"] for e in curves if e["id"] in out]


def relations_for(sk, ids):
    """The relation kinds that fit the items `ids`, in the order the inspector offers them."""
    kinds = sorted(kind_of(sk, i) for i in ids)
    n = len(kinds)
    if n == 1:
        return ["horizontal", "vertical", "fix"] if kinds == ["line"] else ["fix"]
    if n == 2:
        round_ = {"arc", "circle"}
        if kinds == ["point", "point"]:
            return ["coincident", "horizontal", "vertical"]
        if kinds == ["line", "point"]:
            return ["coincident", "midpoint"]
        if kinds[1] == "point" and kinds[0] in round_:
            return ["coincident"]
        if kinds == ["line", "line"]:
            return ["parallel", "perpendicular", "collinear", "equal"]
        if kinds[1] == "line" and kinds[0] in round_:
            return ["tangent"]
        if set(kinds) <= round_:
            return ["tangent", "concentric", "equal"]
        return []
    if n == 3 and kinds == ["line", "point", "point"]:
        return ["symmetric"]
    return []


def order_items(sk, kind, ids):
    """The items of a new relation in the order the solver reads them (points first
    for "symmetric", "coincident" and "midpoint"; else as selected)."""
    ids = list(ids)
    if kind in ("symmetric", "coincident", "midpoint"):
        points = [i for i in ids if kind_of(sk, i) == "point"]
        return points + [i for i in ids if i not in points]
    return ids


def _pts_of(sk, ids):
    return [point_xy(sk, i) for i in ids]


def _linear(ids, a, b, q, single=None):
    """Horizontal, vertical or aligned distance by where the text goes."""
    a, b, q = (np.asarray(v, dtype=float) for v in (a, b, q))
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    span = float(np.hypot(*(b - a)))
    tol = 1e-9 * max(span, 1e-300)
    flat = abs(b[1] - a[1]) <= tol
    upright = abs(b[0] - a[0]) <= tol
    if single is not None and (flat or upright):
        return "distance", [single]
    x_in = lo[0] <= q[0] <= hi[0]
    y_in = lo[1] <= q[1] <= hi[1]
    if x_in and not y_in:
        return "hdistance", list(ids)
    if y_in and not x_in:
        return "vdistance", list(ids)
    return "distance", [single] if single is not None else list(ids)


def infer_dimension(sk, items, place):
    """The smart choice: (kind, ids) of a dimension of the picked items placed at `place`."""
    items = list(items)
    kinds = [kind_of(sk, i) for i in items]
    place = np.asarray(place, dtype=float)
    if len(items) == 1:
        k, i = kinds[0], items[0]
        if k == "circle":
            return "diameter", [i]
        if k == "arc":
            return "radius", [i]
        if k == "line":
            e = entity(sk, i)
            a, b = _pts_of(sk, [e["p1"], e["p2"]])
            return _linear([e["p1"], e["p2"]], a, b, place, single=i)
        raise SketchError(tr("Pick a line, an arc or a circle, or two items"))
    if len(items) != 2:
        raise SketchError(tr("Pick one or two items"))
    if kinds == ["point", "point"]:
        a, b = _pts_of(sk, items)
        return _linear(items, a, b, place)
    if sorted(kinds) == ["line", "point"]:
        p, ln = (items[0], items[1]) if kinds[0] == "point" else (items[1], items[0])
        e = entity(sk, ln)
        if p in (e["p1"], e["p2"]):
            a, b = _pts_of(sk, [e["p1"], e["p2"]])
            return _linear([e["p1"], e["p2"]], a, b, place, single=ln)
        return "distance", [p, ln]
    if kinds == ["line", "line"]:
        e1, e2 = entity(sk, items[0]), entity(sk, items[1])
        a, b = _pts_of(sk, [e1["p1"], e1["p2"]])
        c, d = _pts_of(sk, [e2["p1"], e2["p2"]])
        u, v = b - a, d - c
        cross = u[0] * v[1] - u[1] * v[0]
        if abs(cross) <= 1e-9 * float(np.hypot(*u)) * float(np.hypot(*v)):
            return "distance", items
        return "angle", items
    curves = [i for i, k in zip(items, kinds) if k in ("arc", "circle")]
    others = [k for k in kinds if k not in ("arc", "circle")]
    if len(curves) == 2 or (len(curves) == 1 and others == ["point"]):
        return "distance", items
    if len(curves) == 1 and others == ["line"]:
        line = items[0] if kinds[0] == "line" else items[1]
        return "distance", [entity(sk, curves[0])["c"], line]
    raise SketchError(tr("These items cannot be dimensioned together"))


def forced_dimension(sk, items, kind):
    """(kind, ids) of a dimension of a kind chosen in the inspector."""
    items = list(items)
    kinds = [kind_of(sk, i) for i in items]
    if kind in ("hdistance", "vdistance", "distance"):
        if kinds == ["line"]:
            e = entity(sk, items[0])
            if kind == "distance":
                return "distance", [items[0]]
            return kind, [e["p1"], e["p2"]]
        if kinds == ["point", "point"]:
            return kind, items
        if kind == "distance" and len(items) == 2:
            return "distance", items
        raise SketchError(tr("Pick two points or a line"))
    if kind == "angle":
        if kinds == ["line", "line"]:
            return "angle", items
        raise SketchError(tr("Pick two lines"))
    if kind in ("radius", "diameter"):
        if len(items) == 1 and kinds[0] in ("circle", "arc"):
            return kind, items
        raise SketchError(tr("Pick an arc or a circle"))
    raise SketchError(tr("Pick one or two items"))


def _angle_sector(a1, a2, t):
    """(start, extent) in degrees of the smallest of the four sectors into which lines
    of directions ``a1`` and ``a2`` cut the plane that holds direction ``t`` (edges
    included); from ``a1`` over the angle between the lines when none does."""
    best = None
    for s1 in (a1, a1 + 180.0):
        for s2 in (a2, a2 + 180.0):
            ext = (s2 - s1) % 360.0
            cand = (s2, 360.0 - ext) if ext > 180.0 else (s1, ext)
            if (t - cand[0]) % 360.0 <= cand[1] and (best is None or cand[1] < best[1]):
                best = cand
    return best if best is not None else (a1, (a2 - a1) % 180.0)


def circle_through(a, b, c):
    """The circle through three points (centre, radius), or None when they lie on a line."""
    (ax, ay), (bx, by), (cx, cy) = (np.asarray(p, dtype=float)[:2] for p in (a, b, c))
    d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by))
    size = float(max(max(ax, bx, cx) - min(ax, bx, cx), max(ay, by, cy) - min(ay, by, cy)))
    m = max(size, 1e-300)
    if abs(d) <= 1e-12 * m * m:
        return None
    sa, sb, sc = ax * ax + ay * ay, bx * bx + by * by, cx * cx + cy * cy
    ux = (sa * (by - cy) + sb * (cy - ay) + sc * (ay - by)) / d
    uy = (sa * (cx - bx) + sb * (ax - cx) + sc * (bx - ax)) / d
    centre = np.array([ux, uy])
    return centre, float(math.hypot(ax - ux, ay - uy))


def _general(v, digits):
    return format(float(v), ".%dg" % digits)


def _angle_text(v):
    return _general(v, 4) + "\u00b0"


def _foot(p, a, b):
    u = b - a
    return a + u * (float(np.dot(p - a, u)) / max(float(np.dot(u, u)), 1e-300))


class Pick:
    """Where a click landed: the sketch position and what it snapped to."""

    def __init__(self, uv, point=None, on=None, mid=None, guides=(), grid=False):
        self.uv = np.asarray(uv, dtype=float)
        self.point = point
        self.on = on
        self.mid = mid
        self.guides = list(guides)
        self.grid = grid

    def __repr__(self):
        return (f"Pick({self.uv.tolist()}, point={self.point!r}, on={self.on!r}, "
                f"mid={self.mid!r})")
