"""Plane geometry of the drafting layer.

A drafting entity (``Entity``) is a plain JSON-able record: the key "type"
("line", "pline", "circle", "arc", "ellipse", "spline", "point", "text",
"dim", "leader", "hatch"), the display keys "layer", "colour", "linetype",
"lineweight", and the geometry keys of its type. Stored points are lists
``[x, y]`` of floats (:func:`as_pts`); in computation a point is a float
vector of two components and n points an n x 2 array (:func:`P`).

Angles are degrees counter-clockwise from +x; normalised angles lie in
[0, 360) (:func:`norm_deg`). An arc runs counter-clockwise from "a0" to "a1";
equal angles (modulo 360) make a full turn (:func:`sweep`).

Curves are sampled at :data:`PER_TURN` pieces per full turn (never fewer
than 8) and splines at 16 samples per span between fit points
(:func:`points`); extents, lengths, areas, distances, nearest points and
intersections of curved entities work on that polyline where their
docstrings say so.

Every function is pure: it never changes a record or point it is given and
returns new values. Texts, dimensions, leaders and hatches are measured
through :mod:`qorvane.draft.annotate`, which is imported by the calls that
need it, never when this module is loaded. Missing required keys fail with
the record's KeyError; degenerate geometry gives empty lists, never an error.

>>> norm_deg(-90)
270.0
>>> sweep(350, 10)
20.0
>>> [k for k, _ in snap_points({"type": "line", "p1": [0, 0], "p2": [4, 2]})]
['endpoint', 'endpoint', 'midpoint']
"""

import math
import sys

import numpy as np

__all__ = [
    "EPS", "SNAPS", "PER_TURN", "P", "as_pts", "norm_deg", "sweep", "on_arc", "polar", "angle_of",
    "points", "segments", "bbox", "length", "area", "seg_dist", "distance", "inside_poly",
    "snap_points", "nearest", "tangent_points", "perpendicular_foot", "intersections",
    "move", "rotate", "scale", "mirror", "to_lines", "widths", "wide_outline",
]

#: Geometric tolerance of the drafting layer.
EPS = 1e-9

#: Object-snap kinds, in order of preference.
SNAPS = ("endpoint", "midpoint", "center", "quadrant", "intersection", "perpendicular",
         "tangent", "nearest", "node")

#: Pieces per full turn of sampled circles, arcs and ellipses.
PER_TURN = 96

_SPLINE_SAMPLES = 16
_NO_CROSSINGS = ("text", "point", "dim", "leader", "hatch")
_POINT_KEYS = ("p1", "p2", "p3", "p", "c", "pos", "tip")


# --- points and angles ----------------------------------------------------------------------

def P(v):
    """``v`` as floats: a point gives a 2-vector, a list of n points an n x 2 array.

    A float array is returned as it is, without a copy; do not change the
    result in place.
    """
    return np.asarray(v, dtype=float)


def as_pts(v):
    """The stored form of a point: ``[float(v[0]), float(v[1])]``."""
    return [float(v[0]), float(v[1])]


def norm_deg(a):
    """``a`` reduced into [0, 360) by the floored remainder of 360.

    A negative ``a`` within rounding of a multiple of 360 gives 360.0.
    """
    r = math.fmod(float(a), 360.0)
    if r == 0.0:
        return 0.0
    return r + 360.0 if r < 0.0 else r


def sweep(a0, a1):
    """The counter-clockwise angle from ``a0`` to ``a1``, in (0, 360]."""
    s = norm_deg(float(a1) - float(a0))
    return 360.0 if s < 1e-12 else s


def on_arc(a, a0, a1, tol=1e-9):
    """Whether direction ``a`` lies on the arc from ``a0`` counter-clockwise to ``a1``.

    ``tol`` (degrees) widens the arc past ``a1`` only.
    """
    return norm_deg(float(a) - float(a0)) <= sweep(a0, a1) + tol


def polar(c, r, a_deg):
    """The point at distance ``r`` from ``c`` in direction ``a_deg``."""
    t = math.radians(a_deg)
    return P(c) + r * np.array([math.cos(t), math.sin(t)])


def angle_of(c, p):
    """Direction of ``p`` seen from ``c``, degrees in [0, 360); 0.0 for ``p`` at ``c``."""
    d = P(p) - P(c)
    return norm_deg(math.degrees(math.atan2(d[1], d[0])))


def _rows(v):
    """A list of points as an n x 2 array; no points give a 0 x 2 array."""
    q = P(v)
    return np.zeros((0, 2)) if q.size == 0 else q


# --- sampling --------------------------------------------------------------------------------

def _circle_samples(c, r, start, end, per_turn):
    k = int(per_turn * (end - start) / 360.0)
    n = max(k + 1, 8)
    t = np.radians(np.linspace(start, end, n + 1))
    return P(c) + r * np.column_stack((np.cos(t), np.sin(t)))


def points(e, per_turn=PER_TURN):
    """The entity as the ordered points of its polyline, an n x 2 array.

    Circles, arcs and ellipses get ``int(per_turn * sweep / 360) + 1`` pieces,
    never fewer than 8, counter-clockwise from their start; splines 16 samples
    per span. A closed polyline (more than two vertices) or a closed spline
    repeats its first point at the end. Texts, annotations and unknown types
    give a 0 x 2 array.
    """
    t = e["type"]
    if t == "line":
        return np.array([P(e["p1"]), P(e["p2"])], dtype=float)
    if t == "pline":
        q = _rows(e["pts"])
        if e.get("closed", False) and len(q) > 2:
            return np.vstack((q, q[:1]))
        return q
    if t == "circle":
        return _circle_samples(e["c"], float(e["r"]), 0.0, 360.0, per_turn)
    if t == "arc":
        a0 = float(e["a0"])
        return _circle_samples(e["c"], float(e["r"]), a0, a0 + sweep(a0, e["a1"]), per_turn)
    if t == "ellipse":
        c = P(e["c"])
        big = P(e["major"])
        small = np.array([-big[1], big[0]]) * float(e.get("ratio", 1.0))
        a0 = float(e.get("a0", 0.0))
        s = sweep(a0, float(e.get("a1", 360.0)))
        n = max(int(per_turn * s / 360.0) + 1, 8)
        ang = np.radians(np.linspace(a0, a0 + s, n + 1))
        return c + np.outer(np.cos(ang), big) + np.outer(np.sin(ang), small)
    if t == "spline":
        return _spline(_rows(e["pts"]), bool(e.get("closed", False)))
    if t == "point":
        return np.array([P(e["p"])], dtype=float)
    return np.zeros((0, 2))


def _spline(Q, closed, n=_SPLINE_SAMPLES):
    """Centripetal Catmull-Rom curve through the fit points ``Q``, ``n`` samples per span.

    Open ends are mirrored through the end points; a closed curve runs back
    through its first point. Knot steps are the square roots of the chord
    lengths, never below 1e-12, so repeated points give finite samples.
    """
    Q = _rows(Q)
    m = len(Q)
    if m <= 2:
        return Q.copy()
    far = _far_exponent(Q)
    if far:
        # points beyond the plain range: the curve of the points scaled by an even power of
        # two (the knots by its exact root, as for the chords below), scaled back; at full
        # size an end mirrored, a chord or the blends between the knots left the floats near
        # 1e308 (the samples nan)
        far += far & 1
        with np.errstate(under="ignore", over="ignore"):
            return np.ldexp(_spline(np.ldexp(Q, -far), closed, n), far)
    if closed:
        R = np.vstack((Q[-1:], Q, Q[:2]))
    else:
        R = np.vstack((2.0 * Q[0] - Q[1], Q, 2.0 * Q[-1] - Q[-2]))
    with np.errstate(all="ignore"):
        chords = R[1:] - R[:-1]
    # all spans at once: span i runs from R[i] to R[i + 1]
    p0, p1, p2, p3 = (R[k:len(R) - 3 + k][:, None, :] for k in range(4))
    # chords beyond the plain range are measured scaled by an even power of two: the knots
    # then scale by its exact square root, and the samples (ratios of knots) stay the same
    k = _far_exponent(chords)
    k += k & 1
    t0 = 0.0
    t1 = t0 + _knot_step(p0, p1, k)
    t2 = t1 + _knot_step(p1, p2, k)
    t3 = t2 + _knot_step(p2, p3, k)
    t = t1 + (t2 - t1) * (np.arange(n) / n)[None, :, None]
    a1 = (t1 - t) / (t1 - t0) * p0 + (t - t0) / (t1 - t0) * p1
    a2 = (t2 - t) / (t2 - t1) * p1 + (t - t1) / (t2 - t1) * p2
    a3 = (t3 - t) / (t3 - t2) * p2 + (t - t2) / (t3 - t2) * p3
    b1 = (t2 - t) / (t2 - t0) * a1 + (t - t0) / (t2 - t0) * a2
    b2 = (t3 - t) / (t3 - t1) * a2 + (t - t1) / (t3 - t1) * a3
    curve = (t2 - t) / (t2 - t1) * b1 + (t - t1) / (t2 - t1) * b2
    return np.vstack((curve.reshape(-1, 2), (Q[0] if closed else Q[-1])[None, :]))


def _knot_step(a, b, k=0):
    """Centripetal knot steps: square roots of the chord lengths, at least 1e-12 (of the
    chords scaled by 2**-k)."""
    d = b - a if k == 0 else np.ldexp(b - a, -k)
    return np.maximum(np.sqrt(np.sqrt(d[..., :1] ** 2 + d[..., 1:] ** 2)), 1e-12)


def segments(e):
    """The consecutive point pairs ``(a, b)`` of :func:`points` at its default density."""
    q = points(e)
    return [(q[i - 1], q[i]) for i in range(1, len(q))]


# --- extents, lengths, areas ----------------------------------------------------------------

def _annotation_points(e):
    """Every point that an annotation draws, text pieces by their boxes."""
    from qorvane.draft.annotate import graphics, text_box

    rows = []
    for piece in graphics(e):
        kind, data = piece[0], piece[1]
        rows.append(text_box(data) if kind == "text" else P(data).reshape(-1, 2))
    return np.vstack(rows) if rows else np.zeros((0, 2))


def bbox(e):
    """The axis-aligned extent ``(lo, hi)`` of the entity; ((0, 0), (0, 0)) when empty.

    Circles are exact; texts give the upright box of their turned text box;
    dimensions, leaders and hatches everything their pieces draw; other
    curves their sampled points.
    """
    t = e["type"]
    if t == "circle":
        c = P(e["c"])
        r = float(e["r"])
        return c - r, c + r
    if t == "text":
        from qorvane.draft.annotate import text_box

        q = text_box(e)
    elif t in ("dim", "leader", "hatch"):
        q = _annotation_points(e)
    else:
        q = points(e)
    if len(q) == 0:
        return np.zeros(2), np.zeros(2)
    return q.min(axis=0), q.max(axis=0)


def length(e):
    """Length along the outline: exact for circles and arcs, else along the samples (inf
    when it is beyond the floats)."""
    t = e["type"]
    if t == "circle":
        return 2.0 * math.pi * float(e["r"])
    if t == "arc":
        return float(e["r"]) * math.radians(sweep(e["a0"], e["a1"]))
    q = points(e)
    if len(q) < 2:
        return 0.0
    with np.errstate(over="ignore"):
        return float(np.sum(np.hypot(*(q[1:] - q[:-1]).T)))


def area(e):
    """Enclosed area, never negative.

    Exact for circles; closed polylines and splines and every ellipse by the
    shoelace formula over their samples (a partial ellipse closed by its
    chord); everything else, and a closed outline without points, 0.0.
    """
    t = e["type"]
    if t == "circle":
        r = float(e["r"])
        return math.pi * r * r                  # inf beyond the floats, as a sum would be
    if t == "ellipse" or (t in ("pline", "spline") and e.get("closed", False)):
        q = points(e)
        if len(q) == 0:
            return 0.0
        return _shoelace(q)
    return 0.0


def _shoelace(q):
    """The area inside the closed point sequence ``q``, worked out about its first point
    (an outline far from the origin keeps its digits); an outline beyond ``_PLAIN`` is
    scaled by a power of two first, so a product never leaves the floats: its area is
    inf only when the area itself is beyond them."""
    big = float(np.max(np.abs(q)))
    if not math.isfinite(big):
        return big
    e = math.frexp(big)[1] if big > _PLAIN else 0
    with np.errstate(all="ignore"):
        d = np.ldexp(q, -e)
        d = d - d[0]
    x, y = d[:, 0], d[:, 1]
    a = abs(float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))) / 2.0
    try:
        return math.ldexp(a, 2 * e)
    except OverflowError:
        return math.inf


# --- distance --------------------------------------------------------------------------------

def seg_dist(q, a, b, _eps=EPS):
    """``(distance, foot)`` from ``q`` to the segment ``a``-``b``.

    A segment whose squared length is below :data:`EPS` counts as its start ``a``.
    """
    q, a, b = P(q), P(a), P(b)
    k = _far_exponent(q, a, b)
    if k:                       # beyond _PLAIN: scaled, so that no square leaves the floats
        d, foot = seg_dist(np.ldexp(q, -k), np.ldexp(a, -k), np.ldexp(b, -k), _eps_at(k))
        return _far_back(d, k), np.ldexp(foot, k)
    ab = b - a
    l2 = float(ab @ ab)
    t = 0.0 if l2 < _eps else min(max(float((q - a) @ ab) / l2, 0.0), 1.0)
    foot = a + t * ab
    return float(math.hypot(*(q - foot))), foot


def _chain_dist(q, Q, _eps=EPS):
    """``(distance, foot)`` from ``q`` to the nearest side of the open polyline ``Q``: the
    :func:`seg_dist` of every side at once, the first of equally near sides winning;
    ``(inf, None)`` without a side."""
    if len(Q) < 2:
        return math.inf, None
    k = _far_exponent(q, Q)
    if k:                       # as seg_dist
        d, foot = _chain_dist(np.ldexp(P(q), -k), np.ldexp(Q, -k), _eps_at(k))
        return _far_back(d, k), np.ldexp(foot, k)
    a = Q[:-1]
    ab = Q[1:] - a
    l2 = np.einsum("ij,ij->i", ab, ab)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.clip(np.einsum("ij,ij->i", q - a, ab) / l2, 0.0, 1.0)
    t[l2 < _eps] = 0.0
    feet = a + t[:, None] * ab
    d = np.hypot(*(q - feet).T)
    i = int(np.argmin(d))
    return float(d[i]), feet[i]


def _box_dist(B, q):
    if _inside_poly(B, q):
        return 0.0
    return min(seg_dist(q, B[i], B[(i + 1) % 4])[0] for i in range(4))


def distance(e, q):
    """Distance from ``q`` to the entity's outline; +inf when it has nothing to measure to.

    Circles and arcs are exact (an arc beyond its ends measures to the nearer
    end); a text measures to its box (0 inside); annotations to their pieces;
    other curves to their sampled polyline.
    """
    q = P(q)
    t = e["type"]
    if t == "circle":
        c = P(e["c"])
        return abs(math.hypot(*(q - c)) - float(e["r"]))
    if t == "arc":
        c = P(e["c"])
        r = float(e["r"])
        if on_arc(angle_of(c, q), e["a0"], e["a1"]):
            return abs(math.hypot(*(q - c)) - r)
        return min(math.hypot(*(q - polar(c, r, e["a0"]))), math.hypot(*(q - polar(c, r, e["a1"]))))
    if t == "point":
        return float(math.hypot(*(q - P(e["p"]))))
    if t == "text":
        from qorvane.draft.annotate import text_box

        return _box_dist(text_box(e), q)
    best = math.inf
    if t in ("dim", "leader", "hatch"):
        from qorvane.draft.annotate import graphics, text_box

        for piece in graphics(e):
            kind, data = piece[0], piece[1]
            if kind == "text":
                d = _box_dist(text_box(data), q)
                if d < best:
                    best = d
            elif kind in ("line", "solid"):
                d = _chain_dist(q, P(data).reshape(-1, 2))[0]
                if d < best:
                    best = d
        return best
    return _chain_dist(q, points(e))[0]


def _inside_poly(B, q):
    """Even-odd test of the point ``q`` = (x, y) against the closed outline ``B``.

    A side counts when exactly one of its ends lies above q (a vertex at q's
    height counts as below) and it meets q's horizontal strictly to the right
    of q; so the left and bottom sides of an upright square are inside, the
    right and top sides outside.
    """
    x, y = q
    inside = False
    n = len(B)
    j = n - 1
    for i in range(n):
        xi, yi = B[i][0], B[i][1]
        xj, yj = B[j][0], B[j][1]
        if (yi > y) != (yj > y) and x < xi + (xj - xi) * (y - yi) / (yj - yi):
            inside = not inside
        j = i
    return inside


def inside_poly(B, q):
    """Whether ``q`` lies inside the closed outline ``B`` by the even-odd rule (beyond
    ``_PLAIN`` on both scaled by a power of two, whose products stay within the floats)."""
    B, q = _rows(B), P(q)
    k = _far_exponent(B, q)
    if k:
        return _inside_poly(np.ldexp(B, -k), np.ldexp(q, -k))
    return _inside_poly(B, q)


# --- snap points -----------------------------------------------------------------------------

def _pt(v):
    return float(v[0]), float(v[1])


#: Coordinates up to this size add without leaving the floats.
_HALF_MAX = 0.5 * sys.float_info.max


def _middle(a, b):
    """The point halfway between points ``a`` and ``b``: on halves where their sum would
    leave the floats (two points near 1.7e308), the same digits otherwise."""
    if max(abs(a[0]), abs(a[1]), abs(b[0]), abs(b[1])) <= _HALF_MAX:
        return (a + b) / 2
    return a * 0.5 + b * 0.5


def snap_points(e):
    """The points of one entity an object snap can find (not intersections).

    A list of ``(kind, (x, y))`` pairs: ends, midpoints, centres, quadrants
    and nodes in the order of their type; coincident points are kept.
    """
    t = e["type"]
    out = []
    if t == "line":
        a, b = P(e["p1"]), P(e["p2"])
        out = [("endpoint", _pt(a)), ("endpoint", _pt(b)), ("midpoint", _pt(_middle(a, b)))]
    elif t == "pline":
        V = _rows(e["pts"])
        n = len(V)
        out = [("endpoint", _pt(v)) for v in V]
        m = n if (e.get("closed", False) and n > 2) else n - 1
        out += [("midpoint", _pt(_middle(V[i], V[(i + 1) % n]))) for i in range(m)]
    elif t == "circle":
        c, r = P(e["c"]), float(e["r"])
        out = [("center", _pt(c))] + [("quadrant", _pt(polar(c, r, a))) for a in (0, 90, 180, 270)]
    elif t == "arc":
        c, r, a0, a1 = P(e["c"]), float(e["r"]), e["a0"], e["a1"]
        out = [("center", _pt(c))]
        out += [("quadrant", _pt(polar(c, r, a))) for a in (0, 90, 180, 270) if on_arc(a, a0, a1)]
        out += [("endpoint", _pt(polar(c, r, a0))), ("endpoint", _pt(polar(c, r, a1))),
                ("midpoint", _pt(polar(c, r, float(a0) + sweep(a0, a1) / 2)))]
    elif t == "ellipse":
        c, big = P(e["c"]), P(e["major"])
        small = np.array([-big[1], big[0]]) * float(e.get("ratio", 1.0))
        out = [("center", _pt(c))] + [("quadrant", _pt(p))
                                      for p in (c + big, c - big, c + small, c - small)]
    elif t == "spline":
        Q = _rows(e["pts"])
        out = [("endpoint", _pt(Q[0])), ("endpoint", _pt(Q[-1]))]
        out += [("node", _pt(q)) for q in Q[1:-1]]
    elif t in ("point", "text"):
        out = [("node", _pt(P(e["p"])))]
    return out


# --- nearest, tangent, perpendicular ---------------------------------------------------------

def nearest(e, q):
    """The point of an entity nearest ``q``; ``q`` itself when there is nothing to measure.

    Exact for circles and for arcs when q's direction lies on the arc; other
    entities on their sampled polyline (the first of equally near sides wins).
    """
    q = P(q)
    t = e["type"]
    if t in ("circle", "arc"):
        c = P(e["c"])
        if t == "circle" or on_arc(angle_of(c, q), e["a0"], e["a1"]):
            r = float(e["r"])
            d = q - c
            n = math.hypot(*d)
            return c + (d / n) * r if n > EPS else c + np.array([r, 0.0])
    foot = _chain_dist(q, points(e))[1]
    return q if foot is None else foot


def tangent_points(e, frm):
    """Points of a circle or arc where a line from ``frm`` touches it."""
    t = e["type"]
    if t not in ("circle", "arc"):
        return []
    c, r = P(e["c"]), float(e["r"])
    d = P(frm) - c
    dist = math.hypot(*d)
    if dist <= r:
        return []
    base = math.degrees(math.atan2(d[1], d[0]))
    off = math.degrees(math.acos(r / dist))
    cands = [polar(c, r, base + off), polar(c, r, base - off)]
    if t == "arc":
        cands = [p for p in cands if on_arc(angle_of(c, p), e["a0"], e["a1"])]
    return cands


def perpendicular_foot(e, frm, _eps=EPS):
    """Points of an entity where a line from ``frm`` meets it square (lines extended)."""
    p = P(frm)
    t = e["type"]
    if t in ("line", "pline"):
        k = _far_exponent(p, points(e))
        if k:
            return [np.ldexp(x, k) for x in perpendicular_foot(
                _map_pts(e, lambda v: np.ldexp(v, -k)), np.ldexp(p, -k), _eps_at(k))]
    if t == "line":
        a, b = P(e["p1"]), P(e["p2"])
        ab = b - a
        l2 = float(ab @ ab)
        if l2 < _eps:
            return []
        return [a + (float((p - a) @ ab) / l2) * ab]
    if t in ("circle", "arc"):
        c, r = P(e["c"]), float(e["r"])
        d = p - c
        n = math.hypot(*d)
        if n < EPS:
            return []
        cands = [c + (d / n) * r, c - (d / n) * r]
        if t == "arc":
            cands = [x for x in cands if on_arc(angle_of(c, x), e["a0"], e["a1"])]
        return cands
    if t == "pline":
        out = []
        for a, b in segments(e):
            ab = b - a
            l2 = float(ab @ ab)
            if not l2 > _eps:
                continue
            s = float((p - a) @ ab) / l2
            if 0.0 <= s <= 1.0:
                out.append(a + s * ab)
        return out
    return []


# --- intersections ---------------------------------------------------------------------------

def _in_unit(t):
    return -1e-9 <= t <= 1.0 + 1e-9


def _cross_point(a, r, c, s, t, half=False):
    """The crossing of the line ``a`` + t ``r`` with the line through ``c`` along ``s``,
    given its parameter ``t`` on the first: exact where a line is axis-aligned.

    A vertical line gives the crossing its x, a horizontal one its y, and the
    other coordinate is read off the other line at that value; two lines
    that are neither take ``a`` + t ``r``. With ``half`` ``r`` and ``s`` are the halves
    of the directions (whole, they may leave the floats): the point is worked out on
    halves and doubled, to the same digits.
    """
    if half:
        return 2.0 * _cross_point(P(a) * 0.5, r, P(c) * 0.5, s, t)
    for (p, v), (o, w) in (((c, s), (a, r)), ((a, r), (c, s))):
        if v[0] == 0.0:
            x = float(p[0])
            if w[1] == 0.0:
                return np.array([x, float(o[1])])
            return np.array([x, float(o[1] + (x - o[0]) * (w[1] / w[0]))])
        if v[1] == 0.0:
            y = float(p[1])
            if w[0] == 0.0:
                return np.array([float(o[0]), y])
            return np.array([float(o[0] + (y - o[1]) * (w[0] / w[1])), y])
    return a + t * r


#: Coordinates up to this size cross by the plain products (they stay within the floats);
#: larger ones by directions of unit length.
_PLAIN = 1e150


def _crossing_far(r, s, w):
    """(t, u, crossing) of lines a + t r and c + u s, w = c - a (arrays of (..., 2)), worked
    out on unit directions so that no product leaves the floats: as the plain products
    give them, to rounding, where those stay finite. ``r``, ``s`` and ``w`` are given
    halved (a segment from -1e308 to 1e308 is longer than the floats reach)."""
    with np.errstate(all="ignore"):
        lr = np.hypot(r[..., 0], r[..., 1])
        ls = np.hypot(s[..., 0], s[..., 1])
        rh = r / lr[..., None]
        sh = s / ls[..., None]
        sin = rh[..., 0] * sh[..., 1] - rh[..., 1] * sh[..., 0]
        # |r x s| < EPS max(1, |r||s|) of the whole ones, |r||s| taken no larger than 1
        crossing = (lr > 0) & (ls > 0) & ~(np.abs(sin) * np.minimum(4.0 * lr * ls, 1.0) < EPS)
        t = (w[..., 0] * sh[..., 1] - w[..., 1] * sh[..., 0]) / (lr * sin)
        u = (w[..., 0] * rh[..., 1] - w[..., 1] * rh[..., 0]) / (ls * sin)
    return t, u, crossing


def _line_line(a, b, c, d, extend=(False, False)):
    """Crossing of segment ``a``-``b`` with segment ``c``-``d``, as a list of at most one point.

    A true flag of ``extend`` lets its segment stand for its whole line.
    Parallel directions and zero lengths give no point. The point is on the
    line through ``a`` and ``b`` (:func:`_cross_point`: exact where either
    line is axis-aligned).
    """
    a, b, c, d = P(a), P(b), P(c), P(d)
    if max(abs(float(v)) for q in (a, b, c, d) for v in q) > _PLAIN:
        with np.errstate(under="ignore"):
            r, s, w = b * 0.5 - a * 0.5, d * 0.5 - c * 0.5, c * 0.5 - a * 0.5
        t, u, crossing = _crossing_far(r, s, w)
        if not crossing:
            return []
        if (extend[0] or _in_unit(t)) and (extend[1] or _in_unit(u)):
            return [_cross_point(a, r, c, s, float(t), half=True)]
        return []
    else:
        r = b - a
        s = d - c
        den = r[0] * s[1] - r[1] * s[0]
        lr = math.sqrt(r[0] * r[0] + r[1] * r[1])
        ls = math.sqrt(s[0] * s[0] + s[1] * s[1])
        if abs(den) < EPS * max(1.0, lr * ls):
            return []
        w = c - a
        t = (w[0] * s[1] - w[1] * s[0]) / den
        u = (w[0] * r[1] - w[1] * r[0]) / den
    if (extend[0] or _in_unit(t)) and (extend[1] or _in_unit(u)):
        return [_cross_point(a, r, c, s, t)]
    return []


def _far_exponent(*values):
    """The power of two that brings the numbers of ``values`` within 1 when one is beyond
    ``_PLAIN`` (their squares would leave the floats), else 0; scaling by it is exact."""
    big = max(float(np.max(np.abs(v), initial=0.0)) for v in values)
    return math.frexp(big)[1] if _PLAIN < big < math.inf else 0


def _eps_at(k):
    """:data:`EPS` for the squared lengths of a figure scaled by 2**-k (a far figure's short
    sides are no points), never below the smallest float, so a zero length stays one."""
    return max(math.ldexp(EPS, -2 * k), math.ulp(0.0))


def _far_back(d, k):
    """A distance ``d`` worked out scaled by 2**-k, at full size (inf beyond the floats)."""
    try:
        return math.ldexp(d, k)
    except OverflowError:
        return math.inf


def _line_circle(a, b, c, r, infinite=False, _eps=EPS):
    """Crossings of segment ``a``-``b`` (its whole line when ``infinite``) with a circle.

    At most two points, ordered from ``a`` towards ``b``; a touching line gives one.
    Beyond ``_PLAIN`` the crossings are worked out scaled by a power of two.
    """
    a, b, c = P(a), P(b), P(c)
    r = float(r)
    k = _far_exponent(a, b, c, r)
    if k:
        with np.errstate(over="ignore"):       # a point of the whole line may be beyond
            return [np.ldexp(x, k) for x in _line_circle(np.ldexp(a, -k), np.ldexp(b, -k),
                                                           np.ldexp(c, -k),
                                                           math.ldexp(r, -k), infinite,
                                                           _eps_at(k))]
    d = b - a
    f = a - c
    A = float(d @ d)
    if A < _eps:
        return []
    B = 2.0 * float(f @ d)
    C = float(f @ f) - r * r
    disc = B * B - 4.0 * A * C
    if disc < -1e-12 * max(1.0, B * B):
        return []
    disc = max(disc, 0.0)
    signs = (-1.0, 1.0) if disc > 0.0 else (1.0,)
    out = []
    root = math.sqrt(disc)
    for sg in signs:
        t = (-B + sg * root) / (2.0 * A)
        if infinite or _in_unit(t):
            x = a + t * d
            # an axis-aligned line keeps its coordinate; the other is the circle's at it
            if d[0] == 0.0 or d[1] == 0.0:
                k = 0 if d[0] == 0.0 else 1
                h = math.sqrt(max(r * r - (float(a[k]) - float(c[k])) ** 2, 0.0))
                x[k] = a[k]
                x[1 - k] = c[1 - k] + math.copysign(h, x[1 - k] - c[1 - k])
            out.append(x)
    return out


def _circle_circle(c1, r1, c2, r2, _tol=1.0):
    """Crossings of two whole circles: none, one (touching) or two, the first left of c1->c2.

    ``_tol`` scales the length tolerances (a far pair is worked out scaled down)."""
    c1, c2 = P(c1), P(c2)
    r1, r2 = float(r1), float(r2)
    k = _far_exponent(c1, c2, r1, r2)
    if k:
        return [np.ldexp(x, k) for x in _circle_circle(np.ldexp(c1, -k), math.ldexp(r1, -k),
                                                         np.ldexp(c2, -k), math.ldexp(r2, -k),
                                                         math.ldexp(1.0, -k))]
    v = c2 - c1
    D = math.hypot(*v)
    tol = 1e-9 * _tol
    if D < EPS * _tol or D > r1 + r2 + tol or D < abs(r1 - r2) - tol:
        return []
    a = (r1 * r1 - r2 * r2 + D * D) / (2.0 * D)
    h = math.sqrt(max(r1 * r1 - a * a, 0.0))
    m = c1 + a * v / D
    n = np.array([-v[1], v[0]]) / D
    if h < 1e-12 * _tol:
        return [m + h * n]
    return [m + h * n, m - h * n]


def _prims(e):
    """An entity as straight pieces and circular arcs: ('seg', a, b) and ('arc', c, r, a0, a1)."""
    t = e["type"]
    if t == "line":
        return [("seg", P(e["p1"]), P(e["p2"]))]
    if t == "circle":
        return [("arc", P(e["c"]), float(e["r"]), 0.0, 360.0)]
    if t == "arc":
        return [("arc", P(e["c"]), float(e["r"]), float(e["a0"]), float(e["a1"]))]
    return [("seg", a, b) for a, b in segments(e)]


def _on_prim_arc(x, p):
    _, c, _, a0, a1 = p
    return (a0 == 0.0 and a1 == 360.0) or on_arc(angle_of(c, x), a0, a1, 1e-7)


def _prim_x(p, q):
    """Crossings of two pieces of :func:`_prims`, each kept within its own extent."""
    if p[0] == "seg" and q[0] == "seg":
        return _line_line(p[1], p[2], q[1], q[2])
    if p[0] == "arc" and q[0] == "seg":
        p, q = q, p
    if p[0] == "seg":
        return [x for x in _line_circle(p[1], p[2], q[1], q[2]) if _on_prim_arc(x, q)]
    return [x for x in _circle_circle(p[1], p[2], q[1], q[2])
            if _on_prim_arc(x, p) and _on_prim_arc(x, q)]


def _seg_seg_all(P1, P2):
    """Every crossing of the segments ``P1`` with the segments ``P2`` (n x 2 x 2 arrays), in
    the order of ``P1`` and then ``P2``: :func:`_line_line` on all pairs at once."""
    a = P1[:, None, 0, :]
    c = P2[None, :, 0, :]
    half = max(float(np.max(np.abs(P1), initial=0.0)),
               float(np.max(np.abs(P2), initial=0.0))) > _PLAIN
    if half:
        with np.errstate(under="ignore"):
            H1, H2 = P1 * 0.5, P2 * 0.5
        r = (H1[:, 1, :] - H1[:, 0, :])[:, None, :]
        s = (H2[:, 1, :] - H2[:, 0, :])[None, :, :]
        t, u, ok = _crossing_far(r, s, H2[None, :, 0, :] - H1[:, None, 0, :])
    else:
        r = (P1[:, 1, :] - P1[:, 0, :])[:, None, :]
        s = (P2[:, 1, :] - P2[:, 0, :])[None, :, :]
        den = r[..., 0] * s[..., 1] - r[..., 1] * s[..., 0]
        lr = np.sqrt(r[..., 0] * r[..., 0] + r[..., 1] * r[..., 1])
        ls = np.sqrt(s[..., 0] * s[..., 0] + s[..., 1] * s[..., 1])
        ok = ~(np.abs(den) < EPS * np.maximum(1.0, lr * ls))
        w = c - a
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (w[..., 0] * s[..., 1] - w[..., 1] * s[..., 0]) / den
            u = (w[..., 0] * r[..., 1] - w[..., 1] * r[..., 0]) / den
    with np.errstate(invalid="ignore"):
        ok = ok & (t >= -1e-9) & (t <= 1.0 + 1e-9) & (u >= -1e-9) & (u <= 1.0 + 1e-9)
    i, j = np.nonzero(ok)
    if half:
        return [_cross_point(P1[k, 0], r[k, 0], P2[m, 0], s[0, m], t[k, m], half=True)
                for k, m in zip(i, j)]
    return [_cross_point(P1[k, 0], P1[k, 1] - P1[k, 0], P2[m, 0], P2[m, 1] - P2[m, 0], t[k, m])
            for k, m in zip(i, j)]


def intersections(e1, e2):
    """Where two entities cross (each kept within its own extent).

    Lines, circles and arcs are exact; other curves meet along the chords of
    their samples. Texts, points and annotations cross nothing. Points closer
    than 1e-9 to one found earlier are dropped; the order is that of the
    pieces of ``e1``, then of ``e2``.
    """
    if e1["type"] in _NO_CROSSINGS or e2["type"] in _NO_CROSSINGS:
        return []
    lo1, hi1 = bbox(e1)
    lo2, hi2 = bbox(e2)
    if np.any(hi1 < lo2 - 1e-9) or np.any(hi2 < lo1 - 1e-9):
        return []
    p1, p2 = _prims(e1), _prims(e2)
    if p1 and p2 and all(p[0] == "seg" for p in p1) and all(p[0] == "seg" for p in p2):
        found = _seg_seg_all(np.array([(p[1], p[2]) for p in p1]),
                             np.array([(p[1], p[2]) for p in p2]))
    else:
        found = [x for p in p1 for q in p2 for x in _prim_x(p, q)]
    out = []
    for x in found:
        if all(math.hypot(*(x - y)) >= 1e-9 for y in out):
            out.append(x)
    return out


# --- transformed copies ----------------------------------------------------------------------

def _map_pts(e, f):
    """A copy of ``e`` with every stored point replaced by its image under ``f``."""
    out = dict(e)
    for key in _POINT_KEYS:
        if out.get(key) is not None:
            out[key] = as_pts(f(P(out[key])))
    if "pts" in out:
        out["pts"] = [as_pts(f(P(q))) for q in out["pts"]]
    if "loops" in out:
        out["loops"] = [[as_pts(f(P(q))) for q in loop] for loop in out["loops"]]
    return out


def move(e, d):
    """A copy of ``e`` moved by the vector ``d``."""
    d = P(d)
    return _map_pts(e, lambda p: p + d)


def _rotation(ang):
    t = math.radians(ang)
    return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])


def _about(base, f):
    """The point mapping p -> base + f(p - base) for a linear ``f``, worked out on halves
    and doubled where that leaves the floats (a point 2e308 from the base): the same
    digits wherever the whole one stays finite."""
    h = base * 0.5

    def g(p):
        q = base + f(p - base)
        if math.isfinite(q[0]) and math.isfinite(q[1]):
            return q
        return 2.0 * (h + f(p * 0.5 - h))
    return g


def _map_about(e, base, f):
    """:func:`_map_pts` of ``e`` with :func:`_about` of ``base`` and ``f``."""
    with np.errstate(over="ignore", invalid="ignore"):
        return _map_pts(e, _about(base, f))


def rotate(e, base, ang):
    """A copy of ``e`` turned about ``base`` by ``ang`` degrees counter-clockwise.

    Arc angles, an ellipse's axis and the angle of a text or hatch turn with
    it; a linear dimension keeps its "dir".
    """
    base = P(base)
    R = _rotation(ang)
    out = _map_about(e, base, lambda v: R @ v)
    t = e["type"]
    if t == "arc":
        out["a0"] = norm_deg(float(e["a0"]) + ang)
        out["a1"] = norm_deg(float(e["a1"]) + ang)
    elif t == "ellipse":
        out["major"] = as_pts(R @ P(e["major"]))
    elif t in ("text", "hatch"):
        out["angle"] = norm_deg(float(e.get("angle") or 0.0) + ang)
    return out


def scale(e, base, k):
    """A copy of ``e`` scaled by ``k`` about ``base``.

    Radii, text heights and gaps scale by |k|, a hatch's pattern scale too;
    an ellipse's axis by the signed factor. Angles and ratios stay.
    """
    base = P(base)
    k = float(k)
    out = _map_about(e, base, lambda v: v * k)
    for key in ("r", "h", "gap", "width"):
        if key in e:
            out[key] = float(e[key]) * abs(k)
    if "widths" in e:
        out["widths"] = [[float(a) * abs(k), float(b) * abs(k)] for a, b in e["widths"]]
    t = e["type"]
    if t == "ellipse":
        out["major"] = [float(v) * k for v in e["major"]]
    elif t == "hatch":
        s = e.get("scale")
        out["scale"] = float(1.0 if s is None else s) * abs(k)
    return out


def _unit_along(a, b, eps=EPS):
    """The unit vector from point ``a`` towards ``b`` (for points closer than ``eps`` their
    difference over ``eps``), worked out on the halves where the difference leaves the
    floats (points 2e308 apart)."""
    a, b = P(a), P(b)
    with np.errstate(over="ignore"):
        d = b - a
    if not np.isfinite(d).all():
        d = b * 0.5 - a * 0.5
    return d / max(math.hypot(*d), eps)


def mirror(e, a, b):
    """The mirror image in the line through a and b.

    Arcs and partial ellipses swap their ends so that they still run
    counter-clockwise; a whole ellipse stays 0 to 360. Texts keep their
    angle, so a mirrored text still reads forwards.
    """
    a, b = P(a), P(b)
    with np.errstate(over="ignore"):
        ab = b - a
    if np.isfinite(ab).all():
        d = ab / max(math.hypot(*ab), EPS)
    else:
        # an axis longer than the floats reach: its direction from the halves, and its middle
        # for the point on it (an end is as far from the figure)
        d = _unit_along(a, b)
        a = a * 0.5 + b * 0.5
    out = _map_pts(e, lambda p: a + 2.0 * float((p - a) @ d) * d - (p - a))
    axis = math.degrees(math.atan2(d[1], d[0]))
    t = e["type"]
    if t == "arc":
        out["a0"] = norm_deg(2.0 * axis - float(e["a1"]))
        out["a1"] = norm_deg(2.0 * axis - float(e["a0"]))
    elif t == "ellipse":
        M = P(e["major"])
        out["major"] = as_pts(2.0 * float(M @ d) * d - M)
        a0, a1 = float(e.get("a0", 0.0)), float(e.get("a1", 360.0))
        if abs(sweep(a0, a1) - 360.0) < 1e-9:
            out["a0"], out["a1"] = 0.0, 360.0
        else:
            out["a0"], out["a1"] = norm_deg(-a1), norm_deg(-a0)
    return out


def to_lines(e):
    """A polyline as lines (explode).

    Any other entity comes back as a one-element list holding the record itself.
    """
    keep = {k: e[k] for k in ("layer", "colour", "linetype", "lineweight") if k in e}
    if e["type"] != "pline":
        return [e]
    Q = _rows(e["pts"])
    n = len(Q)
    starts = list(range(n - 1))
    if e.get("closed", False) and n > 2:
        starts.append(n - 1)
    return [{**keep, "type": "line", "p1": as_pts(Q[i]), "p2": as_pts(Q[(i + 1) % n])}
            for i in starts]


# --- wide polylines ---------------------------------------------------------------------------

def widths(e):
    """The (start, end) width (mm) of each vertex's segment of a polyline: its "widths",
    one pair a vertex, or its constant "width" at every vertex; None for a polyline of
    no width (a hairline drawn with its lineweight)."""
    n = len(e.get("pts") or ())
    per = e.get("widths")
    if per:
        W = [(float(a), float(b)) for a, b in per][:n]
        W += [(0.0, 0.0)] * (n - len(W))
    else:
        w = float(e.get("width") or 0.0)
        W = [(w, w)] * n
    if not any(a > 0 or b > 0 for a, b in W):
        return None
    return W


def _cross(a, u, b, v):
    """The point where the line a + s u meets the line b + t v, or None (parallel)."""
    den = u[0] * v[1] - u[1] * v[0]
    if abs(den) < 1e-12 * max(1.0, float(u @ u) * float(v @ v)):
        return None
    s = ((b[0] - a[0]) * v[1] - (b[1] - a[1]) * v[0]) / den
    return a + s * u


def wide_outline(e):
    """The filled shape of a polyline with widths (:func:`widths`): one quadrilateral a
    segment, its sides at half the segment's start and end widths from the centre line,
    mitred where two segments meet (a mitre longer than twice the width is cut square).
    [] for a polyline without widths."""
    W = widths(e)
    if W is None:
        return []
    Q = P(e["pts"]).reshape(-1, 2)
    closed = bool(e.get("closed", False)) and len(Q) > 2
    n = len(Q)
    segs = []
    for i in range(n if closed else n - 1):
        a, b = Q[i], Q[(i + 1) % n]
        d = b - a
        L = math.hypot(d[0], d[1])
        if L < EPS:
            continue
        nrm = np.array([-d[1], d[0]]) / L
        w0, w1 = W[i]
        segs.append([a, b, nrm, w0 / 2.0, w1 / 2.0])
    if not segs:
        return []
    m = len(segs)
    # the sides of each segment: (left start, left end, right start, right end)
    sides = [[a + nrm * h0, b + nrm * h1, a - nrm * h0, b - nrm * h1]
             for a, b, nrm, h0, h1 in segs]
    for j in range(m if closed else m - 1):
        k = (j + 1) % m
        for s in (0, 2):   # the left sides, then the right ones
            p0, p1 = sides[j][s], sides[j][s + 1]
            q0, q1 = sides[k][s], sides[k][s + 1]
            x = _cross(p0, p1 - p0, q0, q1 - q0)
            reach = 2.0 * max(segs[j][4], segs[k][3], EPS)
            if x is not None and math.hypot(*(x - segs[j][1])) <= reach:
                sides[j][s + 1] = x
                sides[k][s] = x
    return [np.array([ls, le, re, rs]) for ls, le, rs, re in sides]
