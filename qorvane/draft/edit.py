"""Edit operations of the drafting layer.

Each returns new entities (dicts) and leaves its inputs alone.

Trim, break, extend, offset, fillet, chamfer, join, stretch, rectangular
and polar arrays, explode, and the construction shapes rectangle, regular
polygon, three-point arc and three-point circle. No operation reads or
changes the drafting document: the drafting commands take entities from it,
call an operation and put what it returns back.

Ids: an operation that reshapes one entity returns a copy of the whole
record with its "id" (extend; the offset of a line, circle or arc; the two
lines of a fillet or chamfer; stretch; the array copies; an arc merged by
join). A record built afresh (pieces of trim and break, the offset of a
polyline, ellipse or spline, fillet arcs, bevels, joined polylines and
lines, exploded pieces, construction shapes) has no "id": it starts with
the kept display properties of its source (:func:`_props`), then "type",
then its geometry keys.

Positions along an entity are parameters (:func:`param`): the fraction
from "p1" to "p2" of a line, degrees from +x on a circle, degrees from "a0"
on an arc, path length from the first vertex of a polyline (a closed one
of more than two vertices including its closing side). :func:`_span` is the
length of the whole range.

Failures are :class:`EditError`, short lower-case phrases for the command
line; missing keys and wrong value types fail with the interpreter's own
errors.

>>> line = {"type": "line", "p1": [0, 0], "p2": [10, 0]}
>>> cutters = [{"type": "line", "p1": [2, -1], "p2": [2, 1]},
...            {"type": "line", "p1": [8, -1], "p2": [8, 1]}]
>>> [(e["p1"], e["p2"]) for e in trim(line, cutters, [5, 0.1])]
[([0.0, 0.0], [2.0, 0.0]), ([8.0, 0.0], [10.0, 0.0])]
>>> arc_3p([10, 0], [0, 10], [-10, 0])["a1"]
180.0
"""

import copy
import math

import numpy as np

from qorvane.draft import geom
from qorvane.draft.annotate import graphics

__all__ = ["KEEP", "EditError", "param", "piece", "cut_params", "trim", "break_at", "extend",
           "offset", "fillet", "chamfer", "rectangle", "polygon", "arc_3p", "circle_3p", "join",
           "stretch", "array_rect", "array_polar", "explode"]

#: Display properties a new entity takes over from its source, in this order.
KEEP = ("layer", "colour", "linetype", "lineweight")

_SAME_POINT = 1e-12


class EditError(ValueError):
    """An edit that cannot be made, in words for the command line."""


def _props(e):
    """The kept display properties of ``e`` (those of :data:`KEEP` it has), in KEEP order."""
    return {k: e[k] for k in KEEP if k in e}


def _unsupported(t):
    return EditError("cannot edit a " + str(t) + " this way")


# --- parameters ------------------------------------------------------------------------------

def param(e, q, _eps=geom.EPS):
    """The parameter of point ``q`` along ``e`` (a line, circle, arc or polyline).

    Off the entity it is the parameter of ``q``'s foot (line, polyline; a
    line's is not clipped) or of its direction from the centre (circle, arc:
    an arc's lies beyond its span when the direction is off the arc).
    """
    q = geom.P(q)
    t = e["type"]
    if t == "line":
        a, b = geom.P(e["p1"]), geom.P(e["p2"])
        k = geom._far_exponent(q, a, b)        # beyond 1e150 scaled: d @ d stays finite
        if k:
            q, a, b = np.ldexp(q, -k), np.ldexp(a, -k), np.ldexp(b, -k)
        d = b - a
        return float((q - a) @ d / max(float(d @ d), geom._eps_at(k) if k else geom.EPS))
    if t == "circle":
        return geom.angle_of(e["c"], q)
    if t == "arc":
        return (geom.angle_of(e["c"], q) - float(e["a0"])) % 360.0
    if t == "pline":
        Q = geom.points(e)
        k = geom._far_exponent(q, Q)           # as a line's, the length scaled back
        if k:
            return geom._far_back(param({"type": "pline", "pts": np.ldexp(Q, -k)},
                                        np.ldexp(q, -k), geom._eps_at(k)), k)
        best, result, run = math.inf, 0.0, 0.0
        for i in range(len(Q) - 1):
            a, b = Q[i], Q[i + 1]
            ab = b - a
            L = math.hypot(*ab)
            u = min(max(float((q - a) @ ab) / max(L * L, _eps), 0.0), 1.0)
            dist = math.hypot(*(a + u * ab - q))
            if dist < best:
                best, result = dist, run + u * L
            run += L
        return float(result)
    raise _unsupported(t)


def _span(e):
    """The length of the parameter range of ``e``; other types their sampled length."""
    t = e["type"]
    if t == "line":
        return 1.0
    if t == "circle":
        return 360.0
    if t == "arc":
        return geom.sweep(e["a0"], e["a1"])
    Q = geom.points(e)
    if len(Q) < 2:
        return 0.0
    return float(np.sum(np.hypot(*(Q[1:] - Q[:-1]).T)))


# --- pieces and cuts -------------------------------------------------------------------------

def piece(e, s0, s1):
    """The part of an entity between two parameters (s0 < s1).

    None for a range no longer than 1e-9 x max(1, span). A circle gives an
    arc, a polyline (open or closed) an open polyline; a piece never repeats
    a point (a cut exactly at a vertex keeps that vertex once).
    """
    t = e["type"]
    if s1 - s0 <= 1e-9 * max(1.0, _span(e)):
        return None
    out = _props(e)
    if t == "line":
        a, b = geom.P(e["p1"]), geom.P(e["p2"])
        with np.errstate(over="ignore"):
            d = b - a
        if np.isfinite(d).all():
            out.update(type="line", p1=geom.as_pts(a + d * s0), p2=geom.as_pts(a + d * s1))
        else:   # longer than the floats reach: on the halves, doubled
            h, d = a * 0.5, b * 0.5 - a * 0.5
            out.update(type="line", p1=geom.as_pts(2.0 * (h + d * s0)),
                       p2=geom.as_pts(2.0 * (h + d * s1)))
        return out
    if t in ("circle", "arc"):
        base = 0.0 if t == "circle" else float(e["a0"])
        out.update(type="arc", c=list(e["c"]), r=e["r"],
                   a0=geom.norm_deg(base + s0), a1=geom.norm_deg(base + s1))
        return out
    if t == "pline":
        Q = geom.points(e)
        pts = []
        run = 0.0
        for i in range(len(Q) - 1):
            a, b = Q[i], Q[i + 1]
            L = math.hypot(*(b - a))
            if run + L >= s0 and run <= s1:
                u0 = max(0.0, (s0 - run) / max(L, geom.EPS))
                u1 = min(1.0, (s1 - run) / max(L, geom.EPS))
                for q in (a + (b - a) * u0, a + (b - a) * u1):
                    if not pts or math.hypot(*(q - pts[-1])) > _SAME_POINT:
                        pts.append(q)
            run += L
        if len(pts) < 2:
            return None
        out.update(type="pline", pts=[geom.as_pts(q) for q in pts], closed=False)
        return out
    raise _unsupported(t)


def cut_params(e, cutters):
    """Sorted distinct parameters (rounded to 12 decimals) where ``cutters`` cross ``e``.

    The very record ``e`` among the cutters is skipped; an equal copy is not.
    """
    return sorted(_cuts(e, cutters))


def _cuts(e, cutters):
    """The crossings of :func:`cut_params`: rounded parameter to the first point found there."""
    found = {}
    for c in cutters:
        if c is e:
            continue
        for x in geom.intersections(e, c):
            found.setdefault(round(param(e, x), 12), x)
    return found


def _end_at(p, key, x):
    """Piece ``p`` (a line or polyline, or None) with its first (key 0) or last (key -1)
    point put at the crossing ``x`` itself, not at the point its parameter gives."""
    if p is None or x is None:
        return p
    if p["type"] == "line":
        p["p1" if key == 0 else "p2"] = geom.as_pts(x)
    elif p["type"] == "pline":
        p["pts"][key] = geom.as_pts(x)
    return p


def trim(e, cutters, pick):
    """Remove the piece of ``e`` between the cuts either side of ``pick``.

    ``e`` is a line, arc, circle or polyline. A circle needs two cuts; a
    closed polyline is cut along its outline from its first vertex, which
    acts as a further cut (the removed piece never passes over it); a closed
    polyline of two vertices is trimmed as its one open segment.
    Returns what is left (no entities: e was cut away whole).
    """
    t = e["type"]
    if t not in ("line", "arc", "circle", "pline"):
        raise EditError("a " + str(t) + " cannot be trimmed")
    at = _cuts(e, cutters)
    cuts = sorted(at)
    s = param(e, pick)
    span = _span(e)
    if t == "circle":
        if len(cuts) < 2:
            raise EditError("a circle needs two cutting edges across it")
        below = [c for c in cuts if c <= s]
        above = [c for c in cuts if c > s]
        lo = below[-1] if below else cuts[-1]
        hi = above[0] if above else cuts[0]
        kept = piece(e, hi, hi + ((lo - hi) % 360.0))
        return [] if kept is None else [kept]
    if t == "pline" and e.get("closed", False) and len(e["pts"]) > 2:
        e = {**e, "closed": False, "pts": list(e["pts"]) + [e["pts"][0]]}
    inner = [c for c in cuts if 1e-9 < c < span - 1e-9]
    below = [c for c in inner if c <= s]
    above = [c for c in inner if c > s]
    lo = below[-1] if below else 0.0
    hi = above[0] if above else span
    if lo == 0.0 and hi == span:
        raise EditError("nothing crosses it there: pick a cutting edge that crosses it")
    kept = (_end_at(piece(e, 0.0, lo), -1, at.get(lo)), _end_at(piece(e, hi, span), 0, at.get(hi)))
    return [p for p in kept if p is not None]


def break_at(e, p1, p2=None):
    """Remove the piece of ``e`` between ``p1`` and ``p2``, or split it at ``p1`` alone.

    A circle keeps the arc from ``p2`` counter-clockwise to ``p1``; other
    entities keep the pieces from their start to the lower point and from
    the higher point to their end, in that order.
    """
    s1 = param(e, p1)
    s2 = s1 if p2 is None else param(e, p2)
    span = _span(e)
    if e["type"] == "circle":
        if p2 is None:
            raise EditError("a circle is broken between two points")
        kept = piece(e, s2, s2 + ((s1 - s2) % 360.0))
        return [] if kept is None else [kept]
    lo, hi = sorted((s1, s2))
    return [p for p in (piece(e, 0.0, lo), piece(e, hi, span)) if p is not None]


# --- extend ----------------------------------------------------------------------------------

def _ray_hits(o, p, c):
    """Where the whole line through ``o`` and ``p`` meets the entity ``c``."""
    t = c["type"]
    if t == "line":
        return geom._line_line(o, p, c["p1"], c["p2"], (True, False))
    if t in ("circle", "arc"):
        xs = geom._line_circle(o, p, c["c"], float(c["r"]), infinite=True)
        if t == "circle":
            return xs
        return [x for x in xs if geom.on_arc(geom.angle_of(c["c"], x), c["a0"], c["a1"], 1e-9)]
    out = []
    for a, b in geom.segments(c):
        out.extend(geom._line_line(o, p, a, b, (True, False)))
    return out


_NO_BOUNDARY = "no boundary edge lies ahead of that end"


def extend(e, bounds, pick):
    """Lengthen the end of ``e`` nearest ``pick`` to the first boundary ahead of it.

    ``e`` is a line, an arc or an open polyline; a line and a polyline's end
    segment go on straight, an arc round its circle. Returns a copy of ``e``
    (its "id" kept) with the one moved end replaced.
    """
    t = e["type"]
    q = geom.P(pick)
    if t == "line":
        a, b = geom.P(e["p1"]), geom.P(e["p2"])
        key = "p2" if math.hypot(*(q - b)) < math.hypot(*(q - a)) else "p1"
        p, o = (b, a) if key == "p2" else (a, b)
        k = geom._far_exponent(o, p)           # the parameters worked out scaled beyond 1e150
        ok = np.ldexp(o, -k)
        op = np.ldexp(p, -k) - ok
        den = max(geom._eps_at(k) if k else geom.EPS, float(op @ op))
        best, hit = math.inf, None
        for c in bounds:
            if c is e:
                continue
            for x in _ray_hits(o, p, c):
                s = float((np.ldexp(x, -k) - ok) @ op) / den
                if 1.000000001 < s < best:
                    best, hit = s, x
        if best == math.inf:
            raise EditError(_NO_BOUNDARY)
        out = dict(e)
        out[key] = geom.as_pts(hit)
        return out
    if t == "arc":
        c = geom.P(e["c"])
        r = float(e["r"])
        a0, a1 = e["a0"], e["a1"]
        key = "a1" if (math.hypot(*(q - geom.polar(c, r, a1)))
                       < math.hypot(*(q - geom.polar(c, r, a0)))) else "a0"
        whole = {"type": "circle", "c": e["c"], "r": r}
        best = math.inf
        for b in bounds:
            if b is e:
                continue
            for x in geom.intersections(whole, b):
                ang = geom.angle_of(c, x)
                d = (ang - a1) % 360.0 if key == "a1" else (a0 - ang) % 360.0
                if 1e-9 < d < best and not geom.on_arc(ang, a0, a1, -1e-9):
                    best = d
        if best == math.inf:
            raise EditError(_NO_BOUNDARY)
        out = dict(e)
        out[key] = geom.norm_deg(a1 + best) if key == "a1" else geom.norm_deg(a0 - best)
        return out
    if t == "pline" and not e.get("closed", False):
        pts = e["pts"]
        if len(pts) < 2:
            raise EditError("a pline of fewer than two points cannot be extended")
        Q = geom.P(pts)
        last = math.hypot(*(q - Q[-1])) < math.hypot(*(q - Q[0]))
        seg = {"type": "line", "p1": geom.as_pts(Q[-2] if last else Q[1]),
               "p2": geom.as_pts(Q[-1] if last else Q[0])}
        grown = extend(seg, [c for c in bounds if c is not e], seg["p2"])
        new = [list(map(float, v)) for v in pts]
        new[-1 if last else 0] = grown["p2"]
        out = dict(e)
        out["pts"] = new
        return out
    raise EditError("a " + str(t) + " cannot be extended")


# --- offset ----------------------------------------------------------------------------------

def _seg_d(q, a, b):
    """Distance from ``q`` to the segment ``a``-``b`` (to ``a`` for a zero-length one),
    worked out scaled where its squares would leave the floats (`geom.seg_dist`)."""
    return geom.seg_dist(q, a, b)[0]


def _unit(a, b):
    return geom._unit_along(a, b)


def _left(u):
    return np.array([-u[1], u[0]])


def offset(e, d, side):
    """A parallel copy of ``e`` at distance ``d`` on the side of the point ``side``.

    A line moves perpendicular to itself, a circle or arc changes radius
    (both keep every other key, "id" included); a polyline, ellipse or spline
    becomes a new polyline with each segment moved and the corners mitred,
    the side chosen once by the segment nearest to ``side``. Consecutive
    points closer than 1e-12 count as one. The copy is not trimmed where it
    crosses itself.
    """
    side = geom.P(side)
    t = e["type"]
    if d <= 0:
        raise EditError("the offset distance must be greater than zero")
    if t == "line":
        a, b = geom.P(e["p1"]), geom.P(e["p2"])
        n = _left(_unit(a, b))
        k = 1.0 if float((side - a) @ n) >= 0 else -1.0
        out = dict(e)
        out["p1"] = geom.as_pts(a + n * d * k)
        out["p2"] = geom.as_pts(b + n * d * k)
        return out
    if t in ("circle", "arc"):
        c = geom.P(e["c"])
        r = float(e["r"])
        r_new = r - d if math.hypot(*(side - c)) < r else r + d
        if r_new <= 1e-9:
            raise EditError("the offset would leave no radius")
        out = dict(e)
        out["r"] = float(r_new)
        return out
    if t in ("pline", "ellipse", "spline"):
        Q = [q for q in geom.points(e)]
        closed = t == "ellipse" or bool(e.get("closed", False))
        kept = []
        for q in Q:
            if not kept or math.hypot(*(q - kept[-1])) >= _SAME_POINT:
                kept.append(q)
        Q = kept
        if closed and len(Q) > 1 and math.hypot(*(Q[0] - Q[-1])) < _SAME_POINT:
            Q = Q[:-1]
        n = len(Q)
        if n < 2:
            raise EditError("nothing to offset")
        m = n if closed else n - 1
        segs = [(Q[i], Q[(i + 1) % n]) for i in range(m)]
        dists = [_seg_d(side, a, b) for a, b in segs]
        a, b = segs[dists.index(min(dists))]
        k = 1.0 if float((side - a) @ _left(_unit(a, b))) >= 0 else -1.0
        moved = []
        for a, b in segs:
            mv = _left(_unit(a, b)) * d * k
            moved.append((a + mv, b + mv))
        pts = []
        for j in range(m):
            if j == 0 and not closed:
                pts.append(moved[0][0])
                continue
            (a, b), (c, dd) = moved[j - 1], moved[j]
            x = geom._line_line(a, b, c, dd, (True, True))
            pts.append(x[0] if x else moved[j][0])
        if not closed:
            pts.append(moved[-1][1])
        out = _props(e)
        out.update(type="pline", pts=[geom.as_pts(q) for q in pts], closed=closed)
        return out
    raise EditError("a " + str(t) + " cannot be offset")


# --- fillet and chamfer ----------------------------------------------------------------------

def _corner(e1, e2, q1, q2):
    """``(X, [(u1, E1), (u2, E2)])``: the crossing of two lines, and for each the unit
    vector from X towards its pick and its end that stays."""
    if e1["type"] != "line" or e2["type"] != "line":
        raise EditError("fillets and chamfers join two lines")
    a, b = geom.P(e1["p1"]), geom.P(e1["p2"])
    c, d = geom.P(e2["p1"]), geom.P(e2["p2"])
    x = geom._line_line(a, b, c, d, (True, True))
    if not x:
        raise EditError("the lines are parallel")
    X = x[0]
    sides = []
    for p, q, pick in ((a, b, geom.P(q1)), (c, d, geom.P(q2))):
        u = geom._unit_along(p, q)
        if float((pick - X) @ u) < 0:
            u = -u
        end = p if float((p - X) @ u) > float((q - X) @ u) else q
        sides.append((u, end))
    return X, sides


def _reshaped(e, keep, new):
    out = dict(e)
    out["p1"] = geom.as_pts(keep)
    out["p2"] = geom.as_pts(new)
    return out


def fillet(e1, e2, r, q1, q2):
    """Round the corner of two lines with an arc of radius ``r``.

    Returns (e1 changed, e2 changed, arc); ``r`` of 0 or less gives the sharp
    corner and no arc. Each changed line keeps its "id" and runs from the
    end that stays ("p1") to the corner or tangent point ("p2").
    """
    X, ((u1, E1), (u2, E2)) = _corner(e1, e2, q1, q2)
    if r <= 0:
        return _reshaped(e1, E1, X), _reshaped(e2, E2, X), None
    th = math.acos(min(max(float(u1 @ u2), -1.0), 1.0))
    if th < 1e-9 or abs(th - math.pi) < 1e-9:
        raise EditError("the lines do not form a corner")
    t = r / math.tan(th / 2)
    T1, T2 = X + t * u1, X + t * u2
    if float((E1 - X) @ u1) < t - 1e-9 or float((E2 - X) @ u2) < t - 1e-9:
        raise EditError("the radius is too large for these lines")
    m = (u1 + u2) / math.hypot(*(u1 + u2))
    C = X + m * (r / math.sin(th / 2))
    al1, al2 = geom.angle_of(C, T1), geom.angle_of(C, T2)
    a0, a1 = (al2, al1) if geom.sweep(al1, al2) > 180 else (al1, al2)
    arc = _props(e1)
    arc.update(type="arc", c=geom.as_pts(C), r=float(r), a0=a0, a1=a1)
    return _reshaped(e1, E1, T1), _reshaped(e2, E2, T2), arc


def chamfer(e1, e2, d1, d2, q1, q2):
    """Bevel the corner of two lines, ``d1`` back along the first and ``d2`` along the second.

    Returns (e1 changed, e2 changed, bevel line); both distances 0 or less
    give the sharp corner and no bevel.
    """
    X, ((u1, E1), (u2, E2)) = _corner(e1, e2, q1, q2)
    if d1 <= 0 and d2 <= 0:
        return _reshaped(e1, E1, X), _reshaped(e2, E2, X), None
    B1, B2 = X + d1 * u1, X + d2 * u2
    if float((E1 - X) @ u1) < d1 - 1e-9 or float((E2 - X) @ u2) < d2 - 1e-9:
        raise EditError("the chamfer is longer than the lines")
    bevel = _props(e1)
    bevel.update(type="line", p1=geom.as_pts(B1), p2=geom.as_pts(B2))
    return _reshaped(e1, E1, B1), _reshaped(e2, E2, B2), bevel


# --- construction shapes ---------------------------------------------------------------------

def _shape(props, pts):
    out = {k: v for k, v in (props or {}).items() if k not in ("type", "closed", "pts")}
    out.update(type="pline", closed=True, pts=pts)
    return out


def rectangle(a, b, props=None):
    """The closed polyline a, (b.x, a.y), b, (a.x, b.y), after the keys of ``props``."""
    a, b = geom.P(a), geom.P(b)
    pts = [geom.as_pts(a), [float(b[0]), float(a[1])], geom.as_pts(b), [float(a[0]), float(b[1])]]
    return _shape(props, pts)


def polygon(c, r, n, start_deg=90.0, props=None):
    """The regular ``n``-gon inscribed in the circle (``c``, ``r``), counter-clockwise from the
    vertex in direction ``start_deg``."""
    pts = [geom.as_pts(geom.polar(c, r, start_deg + (360.0 * i) / n)) for i in range(n)]
    return _shape(props, pts)


def arc_3p(a, b, c, _eps=1e-12):
    """The arc from ``a`` through ``b`` to ``c``, stored counter-clockwise."""
    a, b, c = geom.P(a), geom.P(b), geom.P(c)
    k = geom._far_exponent(a, b, c)
    if k:                       # scaled exactly, so that no product leaves the floats
        with np.errstate(under="ignore"):
            sa, sb, sc = np.ldexp(a, -k), np.ldexp(b, -k), np.ldexp(c, -k)
        try:
            arc = arc_3p(sa, sb, sc, max(math.ldexp(1e-12, -2 * k), math.ulp(0.0)))
        except EditError:
            # a short side scaled below the floats' least number reads as none
            return _far_arc_3p(a, b, c, _eps)
        with np.errstate(over="ignore"):
            arc["c"] = geom.as_pts(np.ldexp(arc["c"], k))
        arc["r"] = geom._far_back(arc["r"], k)
        return arc
    d = 2.0 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]))
    if abs(d) < _eps:
        raise EditError("the three points lie on a line")
    A, B, Cn = float(a @ a), float(b @ b), float(c @ c)
    C = np.array([(A * (b[1] - c[1]) + B * (c[1] - a[1]) + Cn * (a[1] - b[1])) / d,
                  (A * (c[0] - b[0]) + B * (a[0] - c[0]) + Cn * (b[0] - a[0])) / d])
    R = float(math.hypot(*(a - C)))
    ta, tb, tc = geom.angle_of(C, a), geom.angle_of(C, b), geom.angle_of(C, c)
    a0, a1 = (ta, tc) if geom.on_arc(tb, ta, tc) else (tc, ta)
    return {"type": "arc", "c": geom.as_pts(C), "r": R, "a0": a0, "a1": a1}


def _far_arc_3p(a, b, c, eps):
    """:func:`arc_3p` of points beyond the plain range whose scaled figure lies on a line:
    worked out on the halves of the sides from the corner of the largest angle (its sine
    stays within the floats where the arc does), so that no product leaves the floats and a
    short side beside long ones keeps its digits: the same test at full size (twice the
    sides' cross product below ``eps``) and the same centre."""
    pts = (a, b, c)
    with np.errstate(over="ignore", under="ignore"):
        half = [q * 0.5 for q in pts]
        # the corner facing the longest side
        o = max(range(3), key=lambda i: math.hypot(*(half[(i + 2) % 3] - half[(i + 1) % 3])))
        hu, hv = half[(o + 1) % 3] - half[o], half[(o + 2) % 3] - half[o]
        lu, lv = math.hypot(*hu), math.hypot(*hv)
        if lu == 0.0 or lv == 0.0:
            raise EditError("the three points lie on a line")
        du, dv = hu / lu, hv / lv
        s = float(du[0] * dv[1] - du[1] * dv[0])       # the sine of the angle there
        lo, mid, hi = sorted((lu, lv, abs(s)))
        if 8.0 * ((hi * lo) * mid) < eps:              # 2 (b - a) x (c - a)
            raise EditError("the three points lie on a line")
        # the centre from that corner, x: x . du = lu and x . dv = lv, halved
        hx = np.array([(lu * 0.5 * dv[1] - lv * 0.5 * du[1]) / s,
                       (lv * 0.5 * du[0] - lu * 0.5 * dv[0]) / s])
        C = pts[o] + hx + hx
        ta, tb, tc = (geom.norm_deg(math.degrees(math.atan2(*(q - half[o] - hx)[::-1])))
                      for q in half)
    R = geom._far_back(math.hypot(*np.ldexp(hx, -1)), 2)
    a0, a1 = (ta, tc) if geom.on_arc(tb, ta, tc) else (tc, ta)
    return {"type": "arc", "c": geom.as_pts(C), "r": R, "a0": a0, "a1": a1}


def circle_3p(a, b, c):
    """The circle through three points."""
    arc = arc_3p(a, b, c)
    return {"type": "circle", "c": arc["c"], "r": arc["r"]}


# --- join ------------------------------------------------------------------------------------

def _gap(x, y):
    """Angle between two directions, 0 to 180 degrees."""
    return abs(((x - y + 180.0) % 360.0) - 180.0)


def _clean(chain):
    kept = [chain[0]]
    for p in chain[1:]:
        if len(kept) >= 2:
            u = kept[-1] - kept[-2]
            v = p - kept[-1]
            k = 0
            if max(abs(u[0]), abs(u[1]), abs(v[0]), abs(v[1])) > geom._PLAIN:
                k = geom._far_exponent(u, v)    # scaled exactly: the products stay finite
                u, v = np.ldexp(u, -k), np.ldexp(v, -k)
            cross = abs(u[0] * v[1] - u[1] * v[0])
            floor = math.ldexp(1.0, -2 * k)         # 1 at full size
            if cross < 1e-9 * max(floor, math.hypot(*u) * math.hypot(*v)) and float(u @ v) > 0:
                kept[-1] = p
                continue
        kept.append(p)
    return kept


def join(ents, tol=1e-6):
    """Merge lines, open polylines and arcs that meet end to end.

    Chains of lines and open polylines become one line (all points on one
    straight run) or one polyline, closed when its ends meet and it keeps
    four points or more; arcs of one circle become one arc (keeping the
    "id" of the first) or a circle for a full turn. Arcs are merged in one
    pass in order of "a0". Returns the chain records, then the arcs group by
    group, then every other entity as it was; the result is one shorter for
    each merge.
    """
    lines, arcs, rest = [], [], []
    for e in ents:
        t = e["type"]
        if t in ("line", "pline") and not e.get("closed", False):
            if t == "pline" and not e["pts"]:
                rest.append(e)
            else:
                lines.append(e)
        elif t == "arc":
            arcs.append(e)
        else:
            rest.append(e)

    def meet(p, q):
        return math.hypot(*(p - q)) < tol

    chains = [list(geom.P([e["p1"], e["p2"]]) if e["type"] == "line" else geom.P(e["pts"]))
              for e in lines]
    props = [_props(e) for e in lines]
    merged = True
    while merged:
        merged = False
        for i in range(len(chains)):
            for j in range(i + 1, len(chains)):
                a, b = chains[i], chains[j]
                if meet(a[-1], b[0]):
                    new = a + b[1:]
                elif meet(a[-1], b[-1]):
                    new = a + b[::-1][1:]
                elif meet(a[0], b[-1]):
                    new = b + a[1:]
                elif meet(a[0], b[0]):
                    new = b[::-1] + a[1:]
                else:
                    continue
                chains[i] = new
                del chains[j], props[j]
                merged = True
                break
            if merged:
                break

    out = []
    for chain, pr in zip(chains, props):
        kept = _clean(chain)
        closed = len(kept) >= 4 and meet(kept[0], kept[-1])
        if closed:
            kept = kept[:-1]
        rec = dict(pr)
        if len(kept) == 2:
            rec.update(type="line", p1=geom.as_pts(kept[0]), p2=geom.as_pts(kept[1]))
        else:
            rec.update(type="pline", pts=[geom.as_pts(q) for q in kept], closed=closed)
        out.append(rec)

    groups = []
    for a in arcs:
        for g in groups:
            f = g[0]
            if (math.hypot(*(geom.P(f["c"]) - geom.P(a["c"]))) < tol
                    and abs(float(f["r"]) - float(a["r"])) < tol):
                g.append(a)
                break
        else:
            groups.append([a])
    for g in groups:
        srt = sorted(g, key=lambda a: a["a0"])
        cur = copy.deepcopy(srt[0])
        for a in srt[1:]:
            if _gap(a["a0"], cur["a1"]) < 1e-6:
                cur["a1"] = a["a1"]
            elif _gap(cur["a0"], a["a1"]) < 1e-6:
                cur["a0"] = a["a0"]
            else:
                out.append(cur)
                cur = copy.deepcopy(a)
        if (abs(geom.sweep(cur["a0"], cur["a1"]) - 360.0) < 1e-6
                or (_gap(cur["a1"], cur["a0"]) < 1e-6 and len(g) >= 2)):
            cur = {**_props(cur), "type": "circle", "c": cur["c"], "r": cur["r"]}
        out.append(cur)
    return out + rest


# --- stretch ---------------------------------------------------------------------------------

def stretch(ents, lo, hi, d):
    """Move by ``d`` the points of ``ents`` inside the closed box from ``lo`` to ``hi``.

    An entity wholly inside moves whole; of one partly inside, a line,
    polyline or spline moves its points inside and a dimension its defining
    points inside; any other comes back as the very record. One record per
    input, in order; copies keep every key, "id" included.
    """
    lo, hi, d = geom.P(lo), geom.P(hi), geom.P(d)

    def inside(p):
        p = geom.P(p)
        return bool(np.all(p >= lo) and np.all(p <= hi))

    def moved(p):
        return geom.as_pts(geom.P(p) + d) if inside(p) else p

    out = []
    for e in ents:
        a, b = geom.bbox(e)
        if inside(a) and inside(b):
            out.append(geom.move(e, d))
            continue
        t = e["type"]
        if t == "line":
            rec = dict(e)
            rec["p1"], rec["p2"] = moved(e["p1"]), moved(e["p2"])
        elif t in ("pline", "spline"):
            rec = dict(e)
            rec["pts"] = [moved(p) for p in e["pts"]]
        elif t == "dim":
            rec = dict(e)
            for key in ("p1", "p2", "pos", "c"):
                if key in e:
                    rec[key] = moved(e[key])
        else:
            rec = e
        out.append(rec)
    return out


# --- arrays ----------------------------------------------------------------------------------

def array_rect(ents, rows, cols, dx, dy):
    """Copies of ``ents`` on a grid, row by row, without the cell of the originals."""
    return [geom.move(e, (j * dx, i * dy))
            for i in range(rows) for j in range(cols) if i or j for e in ents]


def array_polar(ents, centre, count, total=360.0, rotate_items=True):
    """``count - 1`` sets of copies of ``ents`` around ``centre`` filling ``total`` degrees.

    A total of 360 or -360 shares the whole turn evenly; any other puts the
    last copy at ``total``. Without ``rotate_items`` a copy keeps its
    orientation and its extent's centre goes round.
    """
    if count < 2:
        return []
    whole = abs(abs(total) - 360.0) < 1e-9
    step = total / count if whole else total / max(count - 1, 1)
    c = geom.P(centre)
    out = []
    for k in range(1, count):
        a = step * k
        for e in ents:
            if rotate_items:
                out.append(geom.rotate(e, centre, a))
            else:
                lo, hi = geom.bbox(e)
                m = (lo + hi) / 2
                R = geom._rotation(a)
                out.append(geom.move(e, c + R @ (m - c) - m))
    return out


# --- explode ---------------------------------------------------------------------------------

def explode(e):
    """A polyline as its lines; a dimension, leader or hatch as what it draws.

    Annotation pieces become lines (two points), open polylines, solid
    hatches of one loop (arrowheads and filled regions) and texts, each with
    the kept properties of ``e`` and no "id".
    """
    t = e["type"]
    if t == "pline":
        return geom.to_lines(e)
    if t not in ("dim", "leader", "hatch"):
        raise EditError("a " + str(t) + " cannot be exploded")
    out = []
    for g in graphics(e):
        kind, data = g[0], g[1]
        rec = _props(e)
        if kind == "line":
            Q = geom.P(data)
            if len(Q) == 2:
                rec.update(type="line", p1=geom.as_pts(Q[0]), p2=geom.as_pts(Q[1]))
            else:
                rec.update(type="pline", pts=[geom.as_pts(q) for q in Q], closed=False)
        elif kind in ("solid", "fill"):
            rec.update(type="hatch", pattern="solid",
                       loops=[[geom.as_pts(geom.P(q)) for q in data]])
        elif kind == "text":
            rec.update(data)
        else:
            continue
        out.append(rec)
    return out
