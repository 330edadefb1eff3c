"""Sketches: closed 2D profiles drawn on a plane, the base of extruded and revolved features.

A sketch is a plain JSON record (``SketchRecord``)::

    {"plane": "XY", "offset": 0.0, "entities": [...], "relations": [...],
     "dims": [...], "frame": {...}}

Every key may be absent; readers take "XY", 0.0 and empty lists.

Principal planes (``PLANES``), sketch coordinates (u, v) in metres:

=======  =======  =======  ===========  ====================
plane    u along  v along  normal       model point of (u, v)
=======  =======  =======  ===========  ====================
"XY"     x        y        (0, 0, 1)    (u, v, offset)
"YZ"     y        z        (1, 0, 0)    (offset, u, v)
"XZ"     x        z        (0, 1, 0)    (u, offset, v)
=======  =======  =======  ===========  ====================

The normal of a principal plane comes from ``NORMAL``, not from u x v ("XZ"
has +y).  A non-empty "frame" {"origin", "u", "v", optional "n"} places the
sketch plane anywhere: its normal is u x v, turned towards "n" when given,
and "offset" moves the origin along it.

Entities of the constraint family refer to each other by id:

- "point" (id "P1", ...): "x", "y";
- "line" ("L"): "p1", "p2", the ids of its end points;
- "arc" ("A"): "c", "p1", "p2", counter-clockwise from "p1" to "p2" about "c";
- "circle" ("C"): "c" and the radius "r";
- "spline" ("S"): "pts", the ids of its through points, and "closed".

Any of them may carry "construction": true, geometry that guides the drawing
but makes no material.  Points that the sketch editor made by itself carry
"_auto": true and go away with the last entity that uses them.  Texts ("T")
have "text", "x", "y", "height", "angle" and "font".  The older closed shapes
(``TYPES``: "rectangle" "x" "y" "w" "h" ["radius"]; "circle" "xc" "yc" "r";
"polygon" "points" ["radius"]; "regular" "xc" "yc" "r" "n" "angle"; "slot"
"x1" "y1" "x2" "y2" "r") have no id.

The id "O" is the fixed origin at (0, 0), which every sketch has without
storing it.  "relations" holds {"type", "items"} records and "dims" the
driving dimensions {"id", "type", "items", "value", ["pos"]}, which
:mod:`qorvane.sketch_settle` solves.  An id is a prefix and the smallest whole
number that the sketch's entities and dimensions do not use yet.

Sketch geometry reads a record without changing it: ``frame``, ``to_model`` and
``place_on_plane`` put it on its plane; ``segment_points`` samples primitives;
``contours`` and ``paths`` walk them into closed contours and open paths (records
{"segs", "outline", "entity", ...}, whose segments are ("line", a, b),
("arc", a, centre, b), ("spline", points) and ("circle", centre, r)); ``outline``
and ``text_outlines`` give the point outlines of the older shapes and of text;
``depths`` tells outer contours (0), holes (1) and islands (2) apart; ``check``
lists what keeps a sketch from being a profile.  The profiles write a sketch into
a :class:`qorvane.geometry.Geometry` script: ``profile`` for its region,
``wire_from_segments`` and ``surface_from_segments`` for chains, which
``offset_segments`` and ``thicken`` move sideways.  The editing operations
(``corner_fillet``, ``trim``, ``offset_entities``, ``mirror_entities``, the
patterns, ``project_polyline``, ``from_legacy``) change the record in place or,
for ``from_legacy``, return a converted copy.

>>> sk = new()
>>> rectangle(sk, 0.0, 0.0, 0.1, 0.05)
(['P1', 'P2', 'P3', 'P4'], ['L1', 'L2', 'L3', 'L4'])
>>> dimension(sk, "distance", ["L1"])["value"]
0.1
>>> [c["ids"] for c in contours(sk)]
[['L1', 'L2', 'L3', 'L4']]
>>> depths(sk)
[0]
"""

import collections
import contextlib
import json
import math
import numbers
import os
import threading

import numpy as np

__all__ = ["PLANES", "TYPES", "PRIMITIVES", "NORMAL", "AXES", "FONTS",
           "new", "new_id", "entity",
           "add_point", "add_line", "add_arc", "add_circle", "add_spline", "relate", "dimension",
           "polyline", "rectangle", "circle", "slot", "regular_polygon",
           "from_legacy", "users", "delete",
           "corner_fillet", "corner_chamfer", "trim", "offset_entities", "mirror_entities",
           "copy_entities", "linear_pattern", "circular_pattern", "project_polyline",
           "frame", "normal", "to_model", "rotation_of", "place_on_plane",
           "is_primitive", "points", "segment_points", "contours", "paths", "inside",
           "corners", "outline", "outlines", "bbox", "bbox2", "text_outlines", "check",
           "area", "depths", "profile", "offset_segments", "reversed_segments", "thicken",
           "wire", "wire_from_segments", "surface_from_segments"]

PLANES = ("XY", "YZ", "XZ")
TYPES = ("rectangle", "circle", "polygon", "regular", "slot")
PRIMITIVES = ("point", "line", "arc", "spline")
NORMAL = {"XY": (0.0, 0.0, 1.0), "YZ": (1.0, 0.0, 0.0), "XZ": (0.0, 1.0, 0.0)}
AXES = {"XY": ("x", "y"), "YZ": ("y", "z"), "XZ": ("x", "z")}
FONTS = {"sans": "Inter-Regular.otf", "sans bold": "Inter-Bold.otf"}
# The most sides a regular polygon may have, in the sketch editors' polygon tools as in
# ``regular_polygon``.
MAX_POLYGON_SIDES = 1000
_TEXT_CACHE = {}


# --------------------------------------------------------------------------
# Record and ids


def new(plane="XY", offset=0.0):
    """A new empty sketch on a plane."""
    return {"plane": plane, "offset": float(offset), "entities": []}


# Sketches whose records are being added in one run (a pattern), by id(): the ids in use,
# gathered once, and per prefix the number from which the next free one is sought.
_ID_RUNS = {}


def _ids_in_use(sk):
    return {r.get("id") for key in ("entities", "dims") for r in sk.get(key) or []}


@contextlib.contextmanager
def _one_run_of_ids(sk):
    """While only records are added to ``sk``, new_id gives the same ids without walking
    the whole sketch for each one: every id it gives is taken by the record it names,
    so the smallest free number only grows."""
    key = id(sk)
    if key in _ID_RUNS:
        yield
        return
    _ID_RUNS[key] = (_ids_in_use(sk), {})
    try:
        yield
    finally:
        del _ID_RUNS[key]


def new_id(sk, prefix):
    """The id the next record with this prefix takes: the smallest free number."""
    run = _ID_RUNS.get(id(sk))
    if run is not None:
        used, start = run
        n = start.get(prefix, 1)
        while f"{prefix}{n}" in used:
            n += 1
        ident = f"{prefix}{n}"
        used.add(ident)
        start[prefix] = n + 1
        return ident
    used = _ids_in_use(sk)
    n = 1
    while f"{prefix}{n}" in used:
        n += 1
    return f"{prefix}{n}"


def entity(sk, ident):
    """The entity record with this id (the record itself, not a copy)."""
    for e in sk.get("entities") or []:
        if e.get("id") == ident:
            return e
    raise KeyError(ident)


# --------------------------------------------------------------------------
# Constructors


def _append(sk, key, rec):
    if not sk.get(key):
        sk[key] = []
    sk[key].append(rec)


def _add(sk, rec, construction):
    if construction:
        rec["construction"] = True
    _append(sk, "entities", rec)
    return rec["id"]


def add_point(sk, x, y, construction=False):
    """Add a point at (x, y); returns its id."""
    rec = {"type": "point", "id": new_id(sk, "P"), "x": float(x), "y": float(y)}
    return _add(sk, rec, construction)


def add_line(sk, p1, p2, construction=False):
    """Add a line between two point ids; returns its id."""
    rec = {"type": "line", "id": new_id(sk, "L"), "p1": p1, "p2": p2}
    return _add(sk, rec, construction)


def add_arc(sk, c, p1, p2, construction=False):
    """Add an arc about c, counter-clockwise from p1 to p2; returns its id."""
    rec = {"type": "arc", "id": new_id(sk, "A"), "c": c, "p1": p1, "p2": p2}
    return _add(sk, rec, construction)


def add_circle(sk, c, r, construction=False):
    """Add a circle about the point c with radius r; returns its id."""
    rec = {"type": "circle", "id": new_id(sk, "C"), "c": c, "r": float(r)}
    return _add(sk, rec, construction)


def add_spline(sk, pts, closed=False):
    """Add a spline through the point ids pts; returns its id."""
    rec = {"type": "spline", "id": new_id(sk, "S"), "pts": list(pts), "closed": bool(closed)}
    return _add(sk, rec, False)


def relate(sk, kind, *items):
    """Add a relation of the items; returns the stored record."""
    rec = {"type": kind, "items": list(items)}
    _append(sk, "relations", rec)
    return rec


def dimension(sk, kind, items, value=None, pos=None):
    """Add a driving dimension; without a value it takes the present size (nothing moves)."""
    from .sketch_settle import check_dimension
    rec = {"id": new_id(sk, "D"), "type": kind, "items": list(items)}
    present = check_dimension(sk, dict(rec, value=1.0))
    rec["value"] = float(value) if value is not None else float(present)
    if pos is not None:
        rec["pos"] = [float(pos[0]), float(pos[1])]
    _append(sk, "dims", rec)
    return rec


# --------------------------------------------------------------------------
# Shape builders


def polyline(sk, pts, closed=True, construction=False):
    """Lines through points (closed back to the first); returns (point ids, line ids)."""
    pids = [add_point(sk, p[0], p[1]) for p in pts]
    lids = [add_line(sk, a, b, construction) for a, b in zip(pids, pids[1:])]
    if closed:
        lids.append(add_line(sk, pids[-1], pids[0], construction))
    return pids, lids


def rectangle(sk, x, y, w, h, construction=False):
    """A corner rectangle: four lines, two horizontal and two vertical (as a CAD program
    draws it); returns (point ids, line ids)."""
    pids, lids = polyline(sk, [(x, y), (x + w, y), (x + w, y + h), (x, y + h)], True,
                          construction)
    for kind, ln in zip(("horizontal", "vertical", "horizontal", "vertical"), lids):
        relate(sk, kind, ln)
    return pids, lids


def _centre(sk, xc, yc):
    if xc == 0.0 and yc == 0.0:
        return "O"
    return add_point(sk, xc, yc)


def circle(sk, xc, yc, r, construction=False):
    return add_circle(sk, _centre(sk, xc, yc), r, construction)


def slot(sk, x1, y1, x2, y2, r):
    """A straight slot: two parallel lines tangent to two half circles."""
    ax, ay, bx, by = float(x1), float(y1), float(x2), float(y2)
    length = ((bx - ax) ** 2 + (by - ay) ** 2) ** 0.5
    if not length > 0:
        raise ValueError("a slot needs two different end centres")
    dx, dy = (bx - ax) / length, (by - ay) / length
    ex, ey = -dy, dx
    pids = [add_point(sk, u, v) for u, v in (
        (ax, ay), (bx, by), (ax - r * ex, ay - r * ey), (bx - r * ex, by - r * ey),
        (bx + r * ex, by + r * ey), (ax + r * ex, ay + r * ey))]
    a, b, s0, s1, s2, s3 = pids
    bottom = add_line(sk, s0, s1)
    arc_b = add_arc(sk, b, s1, s2)
    top = add_line(sk, s2, s3)
    arc_a = add_arc(sk, a, s3, s0)
    relate(sk, "tangent", bottom, arc_a)
    relate(sk, "tangent", bottom, arc_b)
    relate(sk, "tangent", top, arc_a)
    relate(sk, "tangent", top, arc_b)
    relate(sk, "equal", arc_a, arc_b)
    return pids, [bottom, arc_b, top, arc_a]


def regular_polygon(sk, xc, yc, r, n, angle=90.0):
    """n equal sides with their corners on a construction circle of radius r."""
    if (not isinstance(n, numbers.Real) or not math.isfinite(n) or n != int(n)
            or not 3 <= n <= MAX_POLYGON_SIDES):
        raise ValueError(f"a regular polygon needs a whole number of sides from 3 to "
                         f"{MAX_POLYGON_SIDES}, not {n!r}")
    return _regular_polygon(sk, xc, yc, r, int(n), angle)


def _regular_polygon(sk, xc, yc, r, n, angle):
    """regular_polygon with the side count unchecked: a stored shape entity's count was
    taken by ``corners`` already."""
    c = add_circle(sk, _centre(sk, xc, yc), r, True)
    a0 = angle * math.pi / 180
    corners = [(xc + r * math.cos(a0 + 2 * math.pi * k / n),
                yc + r * math.sin(a0 + 2 * math.pi * k / n)) for k in range(n)]
    pids, lids = polyline(sk, corners)
    for p in pids:
        relate(sk, "coincident", p, c)
    for ln in lids[1:]:
        relate(sk, "equal", lids[0], ln)
    return pids, lids


# --------------------------------------------------------------------------
# Conversion of the older closed shapes


def from_legacy(sk):
    """A copy of the sketch with every older shape entity drawn as points, lines, arcs and
    circles with the relations a CAD program gives the shape; the outline is unchanged
    (corner roundings become tangent arcs). The sketch itself is not changed."""
    out = {k: list(v) if isinstance(v, list) else v for k, v in sk.items()}
    ents = sk.get("entities") or []
    out["entities"] = [dict(e) for e in ents if is_primitive(e) or e.get("type") == "text"]
    out["relations"] = [dict(r) for r in sk.get("relations") or []]
    out["dims"] = [dict(d) for d in sk.get("dims") or []]
    for e in ents:
        if is_primitive(e) or e.get("type") == "text":
            continue
        t = e["type"]
        if t == "circle":
            circle(out, float(e["xc"]), float(e["yc"]), float(e["r"]))
            continue
        if t == "slot":
            slot(out, *(float(e[k]) for k in ("x1", "y1", "x2", "y2", "r")))
            continue
        pts = corners(e)
        if _area(pts) < 0:
            pts = pts[::-1]
        fl = _fillets(pts, _corner_radius(e))
        n = len(pts)
        if all(f is None for f in fl):
            if t == "rectangle":
                rectangle(out, *(float(e[k]) for k in ("x", "y", "w", "h")))
            elif t == "regular":
                a = e["angle"] if "angle" in e else 90
                _regular_polygon(out, float(e["xc"]), float(e["yc"]), float(e["r"]),
                                 round(float(e["n"])), float(a) if a else 0.0)
            else:
                polyline(out, pts)
            continue
        start = [pts[i] if fl[i] is None else fl[i][2] for i in range(n)]
        end = [pts[i] if fl[i] is None else fl[i][0] for i in range(n)]
        pid_s = [add_point(out, *start[i]) for i in range(n)]
        pid_e = [pid_s[i] if fl[i] is None else add_point(out, *end[i]) for i in range(n)]
        lines = [add_line(out, pid_s[i], pid_e[(i + 1) % n]) for i in range(n)]
        for i in range(n):
            if fl[i] is None:
                continue
            c = add_point(out, *fl[i][1])
            din = np.subtract(pts[i], pts[i - 1])
            dout = np.subtract(pts[(i + 1) % n], pts[i])
            if din[0] * dout[1] - din[1] * dout[0] > 0:
                arc = add_arc(out, c, pid_e[i], pid_s[i])
            else:
                arc = add_arc(out, c, pid_s[i], pid_e[i])
            relate(out, "tangent", lines[i - 1], arc)
            relate(out, "tangent", lines[i], arc)
        if t == "rectangle":
            for k in range(4):
                relate(out, "horizontal" if k % 2 == 0 else "vertical", lines[k])
    return out



# --------------------------------------------------------------------------
# Corner fillet and chamfer


def _corner(sk, pid):
    """The two lines meeting at a point, each with its far end."""
    lines = [e for e in users(sk, pid) if e.get("type") == "line"]
    if len(lines) != 2:
        raise ValueError("pick a corner where exactly two lines meet")
    return [(ln, ln["p2"] if ln["p1"] == pid else ln["p1"]) for ln in lines]


def _corner_geometry(sk, pid):
    P = points(sk)
    (l1, f1), (l2, f2) = _corner(sk, pid)
    C, Q1, Q2 = P[pid], P[f1], P[f2]
    L1, L2 = float(np.linalg.norm(Q1 - C)), float(np.linalg.norm(Q2 - C))
    return l1, l2, C, Q1, Q2, L1, L2


def _move_corner_end(line, pid, new):
    line["p1" if line["p1"] == pid else "p2"] = new


def corner_fillet(sk, pid, r):
    """Round the corner where two lines meet with a tangent arc of radius r."""
    l1, l2, C, Q1, Q2, L1, L2 = _corner_geometry(sk, pid)
    if not r > 0:
        raise ValueError("the radius must be greater than zero")
    if L1 == 0 or L2 == 0:
        raise ValueError("a line at the corner has no length: there is no corner to round")
    u1, u2 = (Q1 - C) / L1, (Q2 - C) / L2
    theta = math.acos(min(1.0, max(-1.0, float(np.dot(u1, u2)))))
    if theta < 1e-9 or theta > math.pi - 1e-9:
        raise ValueError("the two lines are in line: there is no corner to round")
    t = r / math.tan(theta / 2)
    if t >= L1 or t >= L2:
        raise ValueError("the radius is too large for the lines it joins")
    m = (u1 + u2) / np.linalg.norm(u1 + u2)
    M = C + m * r / math.sin(theta / 2)
    A, B = C + u1 * t, C + u2 * t
    a = add_point(sk, A[0], A[1])
    b = add_point(sk, B[0], B[1])
    c = add_point(sk, M[0], M[1])
    _move_corner_end(l1, pid, a)
    _move_corner_end(l2, pid, b)
    s = u1[0] * u2[1] - u1[1] * u2[0]
    arc = add_arc(sk, c, a, b) if s < 0 else add_arc(sk, c, b, a)
    relate(sk, "tangent", l1["id"], arc)
    relate(sk, "tangent", l2["id"], arc)
    dimension(sk, "radius", [arc], r)
    _drop_point(sk, pid)
    return arc


def corner_chamfer(sk, pid, d):
    """Cut the corner where two lines meet by a line d from the corner along each."""
    l1, l2, C, Q1, Q2, L1, L2 = _corner_geometry(sk, pid)
    if not d > 0:
        raise ValueError("the chamfer distance must be greater than zero")
    if d >= L1 or d >= L2:
        raise ValueError("the chamfer is too large for the lines it joins")
    A, B = C + (Q1 - C) / L1 * d, C + (Q2 - C) / L2 * d
    a = add_point(sk, A[0], A[1])
    b = add_point(sk, B[0], B[1])
    _move_corner_end(l1, pid, a)
    _move_corner_end(l2, pid, b)
    ln = add_line(sk, a, b)
    _drop_point(sk, pid)
    return ln


# --------------------------------------------------------------------------
# Crossings, positions and trim


def _line_params(a, b, p):
    d = np.subtract(b, a)
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.dot(np.subtract(p, a), d) / np.dot(d, d))


def _intersections(sk, e, other):
    """Points where entity e crosses `other` (lines, arcs and circles)."""
    P = points(sk)

    def circ(x):
        c = P[x["c"]]
        return c, float(x["r"]) if x["type"] == "circle" else float(np.linalg.norm(P[x["p1"]] - c))

    def on_arc(x, q):
        if x["type"] != "arc":
            return True
        c = P[x["c"]]
        t0, sw = _arc_angles(c, P[x["p1"]], P[x["p2"]])
        t = (math.atan2(q[1] - c[1], q[0] - c[0]) - t0) % (2 * math.pi)
        return t <= sw + 1e-9

    def on_seg(x, q):
        if x["type"] == "line":
            s = _line_params(P[x["p1"]], P[x["p2"]], q)
            return -1e-9 <= s <= 1 + 1e-9
        return on_arc(x, q)

    k1, k2 = e["type"], other["type"]
    out = []
    if k1 == "line" and k2 == "line":
        a, b, c, d = P[e["p1"]], P[e["p2"]], P[other["p1"]], P[other["p2"]]
        u, w = b - a, d - c
        den = u[0] * w[1] - u[1] * w[0]
        if abs(den) > 1e-15:
            t = ((c - a)[0] * w[1] - (c - a)[1] * w[0]) / den
            out = [a + t * u]
    elif "line" in (k1, k2):
        ln, cl = (e, other) if k1 == "line" else (other, e)
        a, b = P[ln["p1"]], P[ln["p2"]]
        c, r = circ(cl)
        with np.errstate(divide="ignore", invalid="ignore"):
            d = (b - a) / np.linalg.norm(b - a)
        f = a - c
        bq = 2 * float(np.dot(f, d))
        cq = float(np.dot(f, f)) - r * r
        disc = bq * bq - 4 * cq
        if disc >= 0:
            out = [a + d * (-bq + sg * math.sqrt(disc)) / 2 for sg in (-1, 1)]
    else:
        (c1, r1), (c2, r2) = circ(e), circ(other)
        dv = c2 - c1
        dist = float(np.linalg.norm(dv))
        if 1e-15 < dist <= r1 + r2 and dist >= abs(r1 - r2):
            a = (r1 * r1 - r2 * r2 + dist * dist) / (2 * dist)
            h = math.sqrt(max(r1 * r1 - a * a, 0.0))
            mid = c1 + a * dv / dist
            perp = np.array([-dv[1], dv[0]]) / dist
            out = [mid + h * perp, mid - h * perp]
    return [q for q in out if on_seg(e, q) and on_seg(other, q)]


def _param(sk, e, q):
    """Position of point q along entity e: 0 at the start, 1 at the end (angle for circles)."""
    P = points(sk)
    if e["type"] == "line":
        return _line_params(P[e["p1"]], P[e["p2"]], q)
    c = P[e["c"]]
    ang = math.atan2(q[1] - c[1], q[0] - c[0])
    if e["type"] == "circle":
        return (ang % (2 * math.pi)) / (2 * math.pi)
    t0, sw = _arc_angles(c, P[e["p1"]], P[e["p2"]])
    return ((ang - t0) % (2 * math.pi)) / sw


def trim(sk, ident, near):
    """Cut away the piece of a line, arc or circle between its crossings with other sketch
    geometry that lies nearest the point `near` (as a CAD trim tool does)."""
    e = entity(sk, ident)
    kinds = ("line", "arc", "circle")
    if e.get("type") not in kinds:
        raise ValueError("only lines, arcs and circles can be trimmed")
    near = np.array([float(near[0]), float(near[1])])
    cuts = []
    for o in sk.get("entities") or []:
        if o is e or o.get("type") not in kinds:
            continue
        for q in _intersections(sk, e, o):
            t = _param(sk, e, q)
            if e["type"] == "circle" or 1e-9 < t < 1 - 1e-9:
                cuts.append((t, q, o))
    tn = _param(sk, e, near)
    if e["type"] == "circle":
        if len(cuts) < 2:
            delete(sk, [ident])
            return
        ts = sorted(cuts, key=lambda c: c[0])
        after = next((c for c in ts if c[0] > tn), ts[0])
        before = next((c for c in reversed(ts) if c[0] < tn), ts[-1])
        a = add_point(sk, after[1][0], after[1][1])
        b = add_point(sk, before[1][0], before[1][1])
        arc = add_arc(sk, e["c"], a, b)
        relate(sk, "coincident", a, after[2]["id"])
        relate(sk, "coincident", b, before[2]["id"])
        for rec in list(sk.get("dims") or []) + list(sk.get("relations") or []):
            rec["items"] = [arc if i == ident else i for i in rec["items"]]
        sk["entities"] = [x for x in sk["entities"] if x is not e]
        return
    lo = hi = None
    for c in cuts:
        if c[0] < tn and (lo is None or c[0] > lo[0]):
            lo = c
        if c[0] > tn and (hi is None or c[0] < hi[0]):
            hi = c
    if lo is None and hi is None:
        delete(sk, [ident])
        return
    if lo is not None and hi is not None:
        a = add_point(sk, lo[1][0], lo[1][1])
        b = add_point(sk, hi[1][0], hi[1][1])
        end = e["p2"]
        e["p2"] = a
        piece = dict(e, id=new_id(sk, "L" if e["type"] == "line" else "A"), p1=b, p2=end)
        sk["entities"].append(piece)
        relate(sk, "coincident", a, lo[2]["id"])
        relate(sk, "coincident", b, hi[2]["id"])
        return
    if lo is not None:
        a = add_point(sk, lo[1][0], lo[1][1])
        old, e["p2"] = e["p2"], a
        relate(sk, "coincident", a, lo[2]["id"])
    else:
        b = add_point(sk, hi[1][0], hi[1][1])
        old, e["p1"] = e["p1"], b
        relate(sk, "coincident", b, hi[2]["id"])
    _drop_point(sk, old)


# --------------------------------------------------------------------------
# Offset, mirror, copies, patterns and projection


def offset_entities(sk, ids, d):
    """Copies of a chain (or loop) of lines and arcs, a distance d to one side (d > 0: to the
    left of the chain's direction; for a counter-clockwise loop that is inwards)."""
    sel = {"entities": [e for e in sk.get("entities") or []
                        if e.get("id") in ids or e.get("type") == "point"],
           "relations": [r for r in sk.get("relations") or [] if r.get("type") == "coincident"]}
    closed, open_ = _contours(sel)
    cands = [(c, True) for c in closed if c["entity"] is None] + [(c, False) for c in open_]
    if len(cands) != 1:
        raise ValueError("pick one connected chain of lines and arcs to offset")
    c, is_closed = cands[0]
    moved = offset_segments(c["segs"], d, is_closed)
    return _add_segments(sk, moved, is_closed)


def _add_segments(sk, segs, closed):
    """Primitives (sharing end points) for Gmsh-style segments; returns the new ids."""
    if len(segs) == 1 and segs[0][0] == "circle":
        c = segs[0][1]
        return [circle(sk, float(c[0]), float(c[1]), float(segs[0][2]))]
    first = add_point(sk, float(segs[0][1][0]), float(segs[0][1][1]))
    runs = []
    for g in segs:
        turn = _seg_dir(g) if g[0] == "arc" else 0
        if (runs and g[0] == "arc" and runs[-1][0][0] == "arc"
                and np.allclose(runs[-1][0][2], g[2]) and runs[-1][1] == turn):
            last = runs[-1][0]
            runs[-1] = (("arc", last[1], last[2], g[3]), turn)
        else:
            runs.append((g, turn))
    prev, out = first, []
    for i, (g, turn) in enumerate(runs):
        if closed and i == len(runs) - 1:
            end = first
        else:
            q = _end(g)
            end = add_point(sk, float(q[0]), float(q[1]))
        if g[0] == "line":
            out.append(add_line(sk, prev, end))
        else:
            c = add_point(sk, float(g[2][0]), float(g[2][1]))
            out.append(add_arc(sk, c, prev, end) if turn > 0 else add_arc(sk, c, end, prev))
        prev = end
    return out


def _sketch_size(P):
    """The larger extent of the sketch's points (the origin left out), 1 when there is none."""
    pts = np.array([p for k, p in P.items() if k != "O"]).reshape(-1, 2)
    size = float(np.max(np.ptp(pts, axis=0))) if len(pts) else 0.0
    return size if size > 0 else 1.0


def mirror_entities(sk, ids, axis):
    """Mirror images of entities about a line (often a centreline), joined to the originals
    by symmetric relations.

    A point counts as on the mirror line, and is shared by both halves, when it lies
    within 1e-7 of the sketch size of it (the solver accepts points 1e-8 of it off)."""
    P = points(sk)
    ax = entity(sk, axis)
    if ax.get("type") != "line":
        raise ValueError("mirror about a line")
    a, b = P[ax["p1"]], P[ax["p2"]]
    length = float(np.linalg.norm(b - a))
    if length == 0:
        raise ValueError("the mirror line has no length")
    u = (b - a) / length
    size = _sketch_size(P)
    newp = {}

    def refl(p):
        v = p - a
        return a + 2 * np.dot(v, u) * u - v

    def mp(pid):
        if pid not in newp:
            p = P[pid]
            v = p - a
            off = abs(v[0] * u[1] - v[1] * u[0])
            if off < max((max(abs(p[0]), abs(p[1])) + 1) * 1e-12, 1e-7 * size):
                newp[pid] = pid
            else:
                q = refl(p)
                newp[pid] = add_point(sk, q[0], q[1])
                relate(sk, "symmetric", pid, newp[pid], axis)
        return newp[pid]

    out = []
    for ident in ids:
        e = entity(sk, ident)
        t, con = e["type"], bool(e.get("construction"))
        if t == "line":
            p1, p2 = mp(e["p1"]), mp(e["p2"])
            out.append(add_line(sk, p1, p2, con))
        elif t == "arc":
            c, p2, p1 = mp(e["c"]), mp(e["p2"]), mp(e["p1"])
            out.append(add_arc(sk, c, p2, p1, con))
        elif t == "circle":
            c = mp(e["c"])
            new = add_circle(sk, c, float(e["r"]), con)
            out.append(new)
            relate(sk, "equal", ident, new)
        elif t == "spline":
            out.append(add_spline(sk, [mp(p) for p in e["pts"]], bool(e.get("closed"))))
        elif t == "point":
            out.append(mp(ident))
    return out


def copy_entities(sk, ids, move):
    """Copies of entities with every point moved by move(p) (a translation or a rotation);
    copied lines and circles keep the size of their original (equal relations)."""
    with _one_run_of_ids(sk):
        return _copy_entities(sk, ids, move, points(sk))


def _copy_entities(sk, ids, move, P):
    """copy_entities with P, the points of the entities copied."""
    newp = {}

    def mp(pid):
        if pid not in newp:
            x, y = move(P[pid])
            newp[pid] = add_point(sk, float(x), float(y))
        return newp[pid]

    out = []
    for ident in ids:
        e = entity(sk, ident)
        t, con = e["type"], bool(e.get("construction"))
        if t == "line":
            p1, p2 = mp(e["p1"]), mp(e["p2"])
            new = add_line(sk, p1, p2, con)
            out.append(new)
            relate(sk, "equal", ident, new)
        elif t == "arc":
            c, p1, p2 = mp(e["c"]), mp(e["p1"]), mp(e["p2"])
            out.append(add_arc(sk, c, p1, p2, con))
        elif t == "circle":
            new = add_circle(sk, mp(e["c"]), float(e["r"]), con)
            out.append(new)
            relate(sk, "equal", ident, new)
        elif t == "spline":
            out.append(add_spline(sk, [mp(p) for p in e["pts"]], bool(e.get("closed"))))
        elif t == "point":
            out.append(mp(ident))
    return out


#: Memory one copied entity takes in the sketch's records at the least (about 880 bytes
#: measured for a line with its end points and its relation, on 64-bit CPython).
_COPY_ENTITY_BYTES = 600


def _instances(count, ids):
    """The number of instances of a pattern, as a whole number: refused when under 2, when
    not a finite number, or when the copies' records alone would not fit in the memory free
    now (they would fill it copy by copy before anything failed)."""
    if not isinstance(count, int):
        x = float(count)
        if not math.isfinite(x):
            raise ValueError("the number of instances must be a finite number, not %r" % (count,))
        count = int(x)
    if count < 2:
        raise ValueError("a pattern needs at least 2 instances")
    from .hostreport import refuse_unless_room

    refuse_unless_room(float(min(count - 1, 1 << 60)) * max(len(ids), 1) * _COPY_ENTITY_BYTES,
                       "a pattern of %d instances of %d entities needs" % (count, len(ids)),
                       "give fewer instances")
    return count


def linear_pattern(sk, ids, step, count):
    """count - 1 copies of the entities, each `step` (du, dv) further on."""
    count = _instances(count, ids)
    d = np.array([float(step[0]), float(step[1])])
    if not np.any(d != 0):
        raise ValueError("the pattern needs a spacing")
    out = []
    # the copies move the originals' points, which the copies before leave as they are
    P = points(sk)
    with _one_run_of_ids(sk):
        for k in range(1, count):
            out.extend(_copy_entities(sk, ids, lambda p, k=k: p + k * d, P))
    return out


def circular_pattern(sk, ids, centre, count, angle=360.0):
    """count - 1 copies turned about `centre`, spread evenly over `angle` degrees (a full
    turn leaves an even gap back to the first)."""
    count = _instances(count, ids)
    if not 0 < abs(angle) <= 360:
        raise ValueError("the angle must be more than 0 and at most 360 degrees")
    c = np.array([float(centre[0]), float(centre[1])])
    full = abs(abs(angle) - 360) < 1e-9
    step = math.radians(angle) / (count if full else count - 1)
    out = []
    P = points(sk)
    with _one_run_of_ids(sk):
        for k in range(1, count):
            a = k * step
            R = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
            out.extend(_copy_entities(sk, ids, lambda p, R=R: c + R @ (p - c), P))
    return out


def project_polyline(sk, pts3, rel_tol=1e-6):
    """Add a model edge (points along it, 3D) to the sketch, projected onto its plane: as a
    circle or arc when the points lie on one, else as lines through the points."""
    o, u, v, _ = frame(sk)
    X = np.asarray(pts3, dtype=float).reshape(-1, 3) - o
    p = np.column_stack((X @ u, X @ v))
    m = len(p)
    if m < 2:
        raise ValueError("a model edge needs at least two points")
    size = float(np.max(np.ptp(p, axis=0)))
    size = size if size > 0 else 1.0
    closed = float(np.linalg.norm(p[0] - p[-1])) < 1e-9 * size
    if m >= 4:
        A = np.column_stack((2 * p[:, 0], 2 * p[:, 1], np.ones(m)))
        rhs = (p ** 2).sum(axis=1)
        sol = np.linalg.lstsq(A, rhs, rcond=np.finfo(float).eps * max(m, 3))[0]
        a, b, c = (float(x) for x in sol)
        r = math.sqrt(max(c + a * a + b * b, 0.0))
        dev = float(np.max(np.abs(np.linalg.norm(p - (a, b), axis=1) - r)))
        if r > 0 and dev <= rel_tol * max(r, size) * 10:
            if closed:
                return [circle(sk, a, b, r)]
            cid = add_point(sk, a, b)
            s = add_point(sk, p[0][0], p[0][1])
            e = add_point(sk, p[-1][0], p[-1][1])
            a0, sweep = _arc_angles((a, b), p[0], p[-1])
            mid = p[m // 2]
            t = (math.atan2(mid[1] - b, mid[0] - a) - a0) % (2 * math.pi)
            return [add_arc(sk, cid, s, e) if t < sweep else add_arc(sk, cid, e, s)]
    q = p[:-1] if closed else p
    kept = [q[0]]
    for i in range(1, len(q) - 1):
        P0, Q, R = kept[-1], q[i], q[i + 1]
        cross = (Q[0] - P0[0]) * (R[1] - P0[1]) - (Q[1] - P0[1]) * (R[0] - P0[0])
        if abs(cross) > 1e-9 * size * size:
            kept.append(Q)
    kept.append(q[-1])
    return polyline(sk, [(float(x), float(y)) for x, y in kept], closed)[1]


# --------------------------------------------------------------------------
# Point users and deletion


def _refs(e):
    refs = [e[k] for k in ("p1", "p2", "c") if e.get(k)]
    return refs + list(e.get("pts") or [])


def users(sk, pid):
    """Entities that use a point."""
    found = []
    for e in sk.get("entities") or []:
        if e.get("type") == "spline" and pid in (e.get("pts") or []):
            found.append(e)
        elif any(e.get(k) == pid for k in ("p1", "p2", "c")):
            found.append(e)
    return found


def delete(sk, ids):
    """Remove entities (and points no longer used), with their relations and dimensions."""
    gone = set(ids)
    ents = sk.get("entities") or []
    grown = True
    while grown:
        grown = False
        for e in ents:
            if e.get("id") in gone:
                continue
            if any(r in gone for r in _refs(e)):
                gone.add(e["id"])
                grown = True
    for e in ents:
        if e.get("type") == "point" and e["id"] not in gone and e.get("_auto"):
            if all(u["id"] in gone for u in users(sk, e["id"])):
                gone.add(e["id"])
    sk["entities"] = [e for e in ents if e.get("id") not in gone]
    sk["relations"] = [r for r in sk.get("relations") or []
                       if not any(i in gone for i in r["items"])]
    sk["dims"] = [d for d in sk.get("dims") or [] if not any(i in gone for i in d["items"])]


def _drop_point(sk, pid):
    """Remove a point that no entity uses, with the relations and dimensions naming it."""
    if users(sk, pid):
        return
    sk["entities"] = [e for e in sk["entities"] if e.get("id") != pid]
    sk["relations"] = [r for r in sk.get("relations") or [] if pid not in r["items"]]
    sk["dims"] = [d for d in sk.get("dims") or [] if pid not in d["items"]]



# --------------------------------------------------------------------------
# Sketch planes


def _plane(sk):
    return sk["plane"] if "plane" in sk else "XY"


def _offset(sk):
    off = sk.get("offset")
    return float(off) if off else 0.0


def frame(sk):
    """The sketch plane as (origin, u, v, n): four float arrays of length 3.

    origin already holds the offset; u and v are unit and at right angles; n is
    the extrusion direction: u x v for a stored "frame" (turned to the side of its
    "n" when given), the ``NORMAL`` entry of a named plane ("XZ" has +y although
    u x v is -y there)."""
    fr = sk.get("frame")
    if fr:
        origin = np.asarray(fr["origin"], dtype=float)
        u = np.asarray(fr["u"], dtype=float)
        u = u / np.linalg.norm(u)
        v = np.asarray(fr["v"], dtype=float)
        v = v - np.dot(v, u) * u
        v = v / np.linalg.norm(v)
        n = np.cross(u, v)
        if fr.get("n") is not None and np.dot(np.asarray(fr["n"], dtype=float), n) < 0:
            n = -n
        return origin + _offset(sk) * n, u, v, n
    p = to_model(sk, [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    return p[0], p[1] - p[0], p[2] - p[0], normal(sk)


def normal(sk):
    """The unit normal of the sketch plane (the extrusion direction)."""
    if sk.get("frame"):
        return np.array(frame(sk)[3], dtype=float)
    return np.array(NORMAL[_plane(sk)], dtype=float)


def to_model(sk, uv):
    """Model coordinates (m, 3) of sketch points: one [x, y] or m rows of two columns."""
    uv = np.atleast_2d(np.asarray(uv, dtype=float))
    x, y = uv[:, 0], uv[:, 1]
    if sk.get("frame"):
        o, u, v, _ = frame(sk)
        return o + np.outer(x, u) + np.outer(y, v)
    c = np.full(len(x), _offset(sk))
    plane = _plane(sk)
    if plane == "XY":
        return np.column_stack((x, y, c))
    if plane == "YZ":
        return np.column_stack((c, x, y))
    if plane == "XZ":
        return np.column_stack((x, c, y))
    raise ValueError(f"unknown sketch plane '{plane}' (use XY, YZ or XZ)")


def rotation_of(sk):
    """(axis, angle, translation) carrying the plane z = 0 onto the sketch plane.

    A local point (x, y, 0) goes to R (x, y, 0) + translation, R the right-hand
    rotation by angle (0 .. pi) about the unit axis; R's columns are u, v, u x v."""
    o, u, v, _ = frame(sk)
    R = np.column_stack((u, v, np.cross(u, v)))
    c = (np.trace(R) - 1.0) / 2.0
    if not c < 1.0:
        c = 1.0
    elif not c > -1.0:
        c = -1.0
    angle = float(np.arccos(c))
    if angle < 1e-12:
        return np.array([0.0, 0.0, 1.0]), 0.0, o
    if abs(angle - math.pi) < 1e-6:
        w, vecs = np.linalg.eig(R)
        axis = np.real(vecs[:, int(np.argmin(np.abs(w - 1.0)))])
        return axis / np.linalg.norm(axis), math.pi, o
    # The antisymmetric part gives the axis times 2 sin(angle); near a half turn the
    # arc cosine leaves sin(angle) a little off, so the axis is scaled to unit length.
    axis = np.array([R[2][1] - R[1][2], R[0][2] - R[2][0], R[1][0] - R[0][1]])
    return axis / np.linalg.norm(axis), angle, o


def place_on_plane(geo, shape, sk):
    """Move a shape built in the sketch's local plane z = 0 onto the sketch plane.

    Appends rotate statements (about x before z) and then one translate to
    geo's script; the shape keeps its own list variable."""
    if sk.get("frame"):
        axis, angle, t = rotation_of(sk)
        if angle != 0:
            geo.rotate(shape, [0, 0, 0], [float(a) for a in axis], angle)
        if np.linalg.norm(t) != 0:
            geo.translate(shape, [float(a) for a in t])
        return
    plane, off = _plane(sk), _offset(sk)
    if plane in ("XZ", "YZ"):
        geo.rotate(shape, [0, 0, 0], [1, 0, 0], math.pi / 2)
    if plane == "YZ":
        geo.rotate(shape, [0, 0, 0], [0, 0, 1], math.pi / 2)
    if off != 0:
        geo.translate(shape, [float(a) for a in normal(sk) * off])


# --------------------------------------------------------------------------
# Points and coincidence


def is_primitive(e):
    """True for the constraint family: points, lines, arcs, splines and circles with a centre "c"."""
    t = e.get("type")
    return t in PRIMITIVES or (t == "circle" and "c" in e)


def points(sk):
    """{point id: (u, v) array}, the origin "O" first, then the point entities in order."""
    pts = {"O": np.array([0.0, 0.0])}
    for e in sk.get("entities") or []:
        if e.get("type") == "point":
            pts[e["id"]] = np.array([float(e["x"]), float(e["y"])])
    return pts


def _merged(sk, P=None):
    """{point id: representative id}, the points joined by point-point "coincident" relations
    taken as one (the first item's group root survives a join). ``P``: the sketch's
    :func:`points`, when the caller has them."""
    pts = points(sk) if P is None else P
    parent = {}

    def find(a):
        while parent.get(a, a) != a:
            a = parent[a]
        return a

    for r in sk.get("relations") or []:
        if r.get("type") != "coincident":
            continue
        items = r["items"]
        if len(items) != 2 or items[0] not in pts or items[1] not in pts:
            continue
        rp, rq = find(items[0]), find(items[1])
        if rp != rq:
            parent[rq] = rp
    return {p: find(p) for p in pts}


# --------------------------------------------------------------------------
# Sampling


def _arc_angles(c, a, b):
    """(t0, sweep): start angle and counter-clockwise sweep in (0, 2 pi] of an arc about c from a to b."""
    t0 = math.atan2(a[1] - c[1], a[0] - c[0])
    t1 = math.atan2(b[1] - c[1], b[0] - c[0])
    sweep = (t1 - t0) % (2 * math.pi)
    if sweep < 1e-12:
        sweep = 2 * math.pi
    return t0, sweep


def _spline_points(P, closed, n=12):
    """Centripetal Catmull-Rom curve through P, n samples per span; each span ends on its point.

    Open curves mirror a phantom point through each end; a closed curve ends back on P[0]."""
    P = np.asarray(P, dtype=float)
    m = len(P)
    if m < 2 or (m == 2 and not closed):
        return P
    if closed:
        Q = np.vstack((P[-1:], P, P[:2]))
        spans = m
    else:
        Q = np.vstack((2 * P[0] - P[1], P, 2 * P[-1] - P[-2]))
        spans = m - 1

    def tj(ti, pi, pj):
        return ti + max(float(np.linalg.norm(pj - pi)), 1e-12) ** 0.5

    rows = [P[:1]]
    for i in range(spans):
        p0, p1, p2, p3 = Q[i], Q[i + 1], Q[i + 2], Q[i + 3]
        t0 = 0.0
        t1 = tj(t0, p0, p1)
        t2 = tj(t1, p1, p2)
        t3 = tj(t2, p2, p3)
        t = np.linspace(t1, t2, n + 1)[1:][:, None]
        a1 = (t1 - t) / (t1 - t0) * p0 + (t - t0) / (t1 - t0) * p1
        a2 = (t2 - t) / (t2 - t1) * p1 + (t - t1) / (t2 - t1) * p2
        a3 = (t3 - t) / (t3 - t2) * p2 + (t - t2) / (t3 - t2) * p3
        b1 = (t2 - t) / (t2 - t0) * a1 + (t - t0) / (t2 - t0) * a2
        b2 = (t3 - t) / (t3 - t1) * a2 + (t - t1) / (t3 - t1) * a3
        rows.append((t2 - t) / (t2 - t1) * b1 + (t - t1) / (t2 - t1) * b2)
    return np.vstack(rows)


def segment_points(sk, e, n=48, P=None):
    """Points (m, 2) along one primitive, from its start to its end.

    Lines give their two ends; arcs max(4, n sweep / 2 pi + 2) rows ending exactly on
    p2; circles 2n rows counter-clockwise from c + (r, 0), not repeating the first;
    splines 12 rows per span; points one row. ``P``: the sketch's :func:`points`, which
    a caller sampling many entities gathers once."""
    if P is None:
        P = points(sk)
    t = e["type"]
    if t == "line":
        return np.array([P[e["p1"]], P[e["p2"]]])
    if t == "arc":
        c, a, b = P[e["c"]], P[e["p1"]], P[e["p2"]]
        r = float(np.linalg.norm(a - c))
        t0, sweep = _arc_angles(c, a, b)
        k = max(4, int(n * sweep / (2 * math.pi)) + 2)
        th = t0 + sweep * np.arange(k) / (k - 1)
        out = c + r * np.column_stack((np.cos(th), np.sin(th)))
        out[-1] = b
        return out
    if t == "circle":
        c, r = P[e["c"]], float(e["r"])
        th = 2 * math.pi * np.arange(2 * n) / (2 * n)
        return (c + r * np.column_stack((np.cos(th), np.sin(th)))).reshape(-1, 2)
    if t == "spline":
        return _spline_points(np.array([P[i] for i in e["pts"]]).reshape(-1, 2),
                              bool(e.get("closed")))
    if t == "point":
        return np.array([P[e["id"]]])
    raise ValueError(f"unknown sketch entity '{t}'")


# --------------------------------------------------------------------------
# Contours and chains


_held = threading.local()


def _contours(sk):
    """(closed, open) contours of the sketch; worked out once for the sketch that
    :func:`profile` is writing."""
    if getattr(_held, "sketch", None) is sk:
        if _held.contours is None:
            _held.contours = _contours_known(sk)
        return _held.contours
    return _contours_known(sk)


_contour_memo = collections.OrderedDict()
_contour_lock = threading.Lock()
#: sketches whose contours are remembered (a rebuild asks for the same ones again)
_CONTOUR_MEMO = 256
_remembering = threading.local()


@contextlib.contextmanager
def contours_remembered():
    """Within the block (on this thread) the contours of each sketch are worked
    out once for its content: a part's build asks for those of the same
    sketches again and again, rebuild after rebuild (an edited sketch, whose
    content changes with every step, is better worked out directly)."""
    was = getattr(_remembering, "on", False)
    _remembering.on = True
    try:
        yield
    finally:
        _remembering.on = was


def _contours_known(sk):
    """:func:`_contours_of`, within :func:`contours_remembered` remembered by the
    sketch's content (its JSON text) for the last sketches asked for; each
    caller gets its own copy. A sketch that is not plain JSON, or whose
    contours fail, is worked out every time."""
    key = _content_key(sk)
    if key is None:
        return _contours_of(sk)
    known = _recall(_contour_memo, key)
    if known is None:
        known = _contours_of(sk)
        _remember(_contour_memo, key, known)
    return _fresh(known, {})


def _content_key(sk):
    """The sketch's content as the remembered results are keyed by (its JSON text),
    or None outside :func:`contours_remembered` or when it is not plain JSON."""
    if not getattr(_remembering, "on", False):
        return None
    try:
        return json.dumps(sk, sort_keys=True, separators=(",", ":"))
    except (TypeError, ValueError):
        return None


def _recall(memo, key):
    with _contour_lock:
        known = memo.get(key)
        if known is not None:
            memo.move_to_end(key)
    return known


def _remember(memo, key, value):
    with _contour_lock:
        memo[key] = value
        while len(memo) > _CONTOUR_MEMO:
            memo.popitem(last=False)


def _fresh(x, seen):
    """A copy of contours ``x`` (dicts, lists, tuples and arrays) whose arrays are
    new, an array met twice copied once (as the original shares it)."""
    if isinstance(x, np.ndarray):
        out = seen.get(id(x))
        if out is None:
            out = seen[id(x)] = x.copy()
        return out
    if isinstance(x, dict):
        return {k: _fresh(v, seen) for k, v in x.items()}
    if isinstance(x, list):
        return [_fresh(v, seen) for v in x]
    if isinstance(x, tuple):
        return tuple(_fresh(v, seen) for v in x)
    return x


def _contours_of(sk):
    ents = sk.get("entities") or []
    closed, open_ = [], []
    for i, e in enumerate(ents):
        if e.get("type") == "text":
            if e.get("construction"):
                continue
            for P in text_outlines(e):
                n = len(P)
                closed.append({"segs": [("line", P[k], P[(k + 1) % n]) for k in range(n)],
                               "outline": P, "entity": None, "text": e.get("id")})
            continue
        if is_primitive(e) or e.get("construction"):
            continue
        closed.append({"segs": None, "outline": outline(e), "entity": i})
    P = points(sk)
    M = _merged(sk, P)
    tiny = _tiny_length(P)
    edges = []
    for e in ents:
        if not is_primitive(e) or e.get("construction"):
            continue
        t = e.get("type")
        for key in ("p1", "p2", "c"):
            if key in e and e[key] not in P:
                raise ValueError(f"{t} '{e.get('id')}' refers to the missing point '{e[key]}'")
        if t == "circle":
            r = float(e["r"])
            if not r > tiny:
                raise ValueError(f"circle '{e.get('id')}': the radius must be greater than zero")
            closed.append({"segs": [("circle", P[e["c"]], r)],
                           "outline": segment_points(sk, e, P=P), "entity": None})
            continue
        if t == "spline" and e.get("closed"):
            Q = [P[i] for i in e["pts"]]
            if len(Q) < 3:
                raise ValueError(
                    f"spline '{e.get('id')}': a closed spline needs at least three points")
            closed.append({"segs": [("spline", Q + [Q[0]])],
                           "outline": segment_points(sk, e, P=P)[:-1], "entity": None})
            continue
        if t not in ("line", "arc", "spline"):
            continue
        if t == "spline":
            if len(e["pts"]) < 2:
                raise ValueError(f"spline '{e.get('id')}' needs at least two points")
            first, last = e["pts"][0], e["pts"][-1]
        else:
            first, last = e["p1"], e["p2"]
        if t == "line" and not np.linalg.norm(P[e["p2"]] - P[e["p1"]]) > tiny:
            raise ValueError(f"line '{e.get('id')}' has zero length")
        if t == "arc" and not np.linalg.norm(P[e["p1"]] - P[e["c"]]) > tiny:
            raise ValueError(f"arc '{e.get('id')}': the radius must be greater than zero")
        edges.append((e, M[first], M[last]))
    adj = {}
    for k, (_, a, b) in enumerate(edges):
        adj.setdefault(a, []).append(k)
        adj.setdefault(b, []).append(k)
    for ks in adj.values():
        if len(ks) > 2:
            raise ValueError(f"{len(ks)} sketch lines meet at one point: a contour must not branch")
    used = [False] * len(edges)

    def walk(start_edge, start_node):
        chain, node, k = [], start_node, start_edge
        while k is not None and not used[k]:
            used[k] = True
            e, a, b = edges[k]
            forward = a == node
            chain.append((e, forward))
            node = b if forward else a
            k = next((j for j in adj[node] if not used[j]), None)
        return chain, node

    for node, ks in adj.items():
        if len(ks) == 1 and not used[ks[0]]:
            open_.append(_chain_contour(sk, walk(ks[0], node)[0], closed=False, P=P))
    for k in range(len(edges)):
        if not used[k]:
            closed.append(_chain_contour(sk, walk(k, edges[k][1])[0], closed=True, P=P))
    return closed, open_


def _tiny_length(P):
    """The length below which a sketch of the points ``P`` (id -> (u, v)) holds a line or a
    radius as none: a billionth of its largest coordinate, at least 1e-7 m, OpenCASCADE's
    least distance between two points. A solve that meets its relations by shrinking a
    line, an arc or the whole sketch leaves them that short, not at zero, and OpenCASCADE
    fails on them in words of its own ("Could not create line")."""
    span = max((abs(float(v)) for p in P.values() for v in p if math.isfinite(v)), default=0.0)
    return max(1e-9 * span, 1e-7)


def contours(sk):
    """The closed contours of a sketch (legacy entities and loops of primitives)."""
    return _contours(sk)[0]


def paths(sk):
    """The open contours of a sketch (chains of lines, arcs and splines)."""
    return _contours(sk)[1]


def _arc_segs(c, a, b, forward):
    """An arc about c, counter-clockwise from a to b, as "arc" segments of at most 0.9 pi each,
    in the direction of travel (b to a when not forward)."""
    a, b, c = (np.asarray(p, dtype=float) for p in (a, b, c))
    r = float(np.linalg.norm(a - c))
    t0, sweep = _arc_angles(c, a, b)
    n = math.ceil(sweep / (0.9 * math.pi))
    pts = [c + r * np.array([math.cos(t0 + sweep * k / n), math.sin(t0 + sweep * k / n)])
           for k in range(n + 1)]
    pts[0], pts[-1] = a.copy(), b.copy()
    segs = [("arc", pts[k], c, pts[k + 1]) for k in range(n)]
    if forward:
        return segs
    return [("arc", s[3], s[2], s[1]) for s in reversed(segs)]


def _snap(seg, start=None, end=None):
    """The segment with its first and/or last point replaced."""
    kind = seg[0]
    if kind == "spline":
        pts = list(seg[1])
        if start is not None:
            pts[0] = start
        if end is not None:
            pts[-1] = end
        return ("spline", pts)
    first = seg[1] if start is None else start
    last = seg[-1] if end is None else end
    return (kind, first, last) if kind == "line" else (kind, first, seg[2], last)


def _chain_contour(sk, chain, closed, P=None):
    """Segments, point outline and ids of one walked chain of (entity, forward) pairs.

    Consecutive entities meet at one point id or at points joined by a coincident
    relation, whose stored positions may differ by the solver's tolerance: each
    segment therefore starts exactly where the one before it ends (and a closed
    chain ends where it starts), so the loop written from it closes.

    ``P``: the sketch's :func:`points`, gathered once for all chains. The segments
    hold arrays of this chain's own (one per point id), as other chains and
    contours do not share them."""
    shared = points(sk) if P is None else P
    P = _OwnPoints(shared)
    rows, segs, ids = [], [], []
    for idx, (e, forward) in enumerate(chain):
        pts = segment_points(sk, e, P=shared)
        if not forward:
            pts = pts[::-1]
        rows.append(pts if idx == 0 else pts[1:])
        t = e["type"]
        if t == "line":
            a, b = P[e["p1"]], P[e["p2"]]
            new = [("line", a, b) if forward else ("line", b, a)]
        elif t == "arc":
            new = _arc_segs(P[e["c"]], P[e["p1"]], P[e["p2"]], forward)
        else:
            q = [P[i] for i in e["pts"]]
            new = [("spline", q if forward else q[::-1])]
        if segs:
            new[0] = _snap(new[0], start=_seg_end(segs[-1]))
        segs.extend(new)
        ids.append(e.get("id"))
    out = np.vstack(rows)
    if closed and segs:
        if len(segs) > 1 or segs[0][0] != "line":
            segs[-1] = _snap(segs[-1], end=_seg_start(segs[0]))
        if len(out) >= 2:
            gap = float(np.linalg.norm(out[0] - out[-1]))
            extent = float(np.max(np.ptp(out, axis=0)))
            if gap < max(1e-12 * (1 + float(np.max(np.abs(out)))), 1e-6 * extent):
                out = out[:-1]
    return {"segs": segs, "outline": out, "entity": None, "ids": ids}


class _OwnPoints(dict):
    """Copies of the arrays of a point table, made when first looked up."""

    def __init__(self, table):
        super().__init__()
        self._table = table

    def __missing__(self, pid):
        a = self[pid] = self._table[pid].copy()
        return a


def _seg_start(s):
    return s[1][0] if s[0] == "spline" else s[1]


def _seg_end(s):
    return s[1][-1] if s[0] == "spline" else s[-1]


# --------------------------------------------------------------------------
# Polygon predicates


def _area(P):
    """Signed area of a closed outline (shoelace), counter-clockwise positive."""
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    if len(P) < 3:
        return 0.0
    u, v = P[:, 0], P[:, 1]
    return 0.5 * float(np.dot(u, np.roll(v, -1)) - np.dot(np.roll(u, -1), v))


def orient(p, q, r):
    """Twice the signed area of the triangle p, q, r (positive: r left of p -> q)."""
    return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])


def _cross(a, b, c, d):
    """True when segments a-b and c-d cross properly (touching and collinear do not count)."""
    d1, d2, d3, d4 = orient(a, b, c), orient(a, b, d), orient(c, d, a), orient(c, d, b)
    return d1 * d2 < 0 and d3 * d4 < 0


def _self_intersecting(P, rows=256):
    """True when two sides of the closed outline P that share no corner cross properly
    (as :func:`_cross`).

    Only sides whose boxes overlap can cross: the sides are sorted by their least x, each
    is paired with the sides after it that start within its x range (found by binary
    search), and the pairs whose y ranges overlap too are tested all at once, for
    ``rows`` sorted sides at a time.  The work follows the number of such pairs, not the
    square of the sides."""
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    m = len(P)
    if m < 4:
        return False
    A, B = P, np.roll(P, -1, axis=0)
    x0, x1 = np.minimum(A[:, 0], B[:, 0]), np.maximum(A[:, 0], B[:, 0])
    y0, y1 = np.minimum(A[:, 1], B[:, 1]), np.maximum(A[:, 1], B[:, 1])
    order = np.argsort(x0, kind="stable")
    # the sorted sides k + 1 .. hi[k] - 1 start before the sorted side k ends
    hi = np.searchsorted(x0[order], x1[order], side="right")
    count = np.maximum(hi - np.arange(m) - 1, 0)

    def orient_of(p, q, r):
        return (q[:, 0] - p[:, 0]) * (r[:, 1] - p[:, 1]) - (q[:, 1] - p[:, 1]) * (r[:, 0] - p[:, 0])

    for k0 in range(0, m, max(int(rows), 1)):
        c = count[k0:k0 + max(int(rows), 1)]
        n = int(c.sum())
        if n == 0:
            continue
        first = np.repeat(np.arange(k0, k0 + c.size), c)
        i, j = order[first], order[first + 1 + np.arange(n) - np.repeat(np.cumsum(c) - c, c)]
        keep = (y0[i] <= y1[j]) & (y0[j] <= y1[i])
        i, j = np.minimum(i[keep], j[keep]), np.maximum(i[keep], j[keep])
        keep = (j >= i + 2) & ~((i == 0) & (j == m - 1))   # sides that share no corner
        i, j = i[keep], j[keep]
        a, b, c_, d = A[i], B[i], A[j], B[j]
        if np.any((orient_of(a, b, c_) * orient_of(a, b, d) < 0)
                  & (orient_of(c_, d, a) * orient_of(c_, d, b) < 0)):
            return True
    return False


def _line_loop_problem(c):
    """The sentence for a closed contour of sketch lines only that crosses itself or lies on
    one line (Gmsh fails on its surface, or stops), else None. Contours with arcs or splines
    are outlined by chords, which are not their curves, and are not judged here."""
    segs = c.get("segs")
    if not segs or c.get("text") is not None or any(s[0] != "line" for s in segs):
        return None
    P = np.asarray([s[1] for s in segs], dtype=float).reshape(-1, 2)
    extent = float(np.max(np.ptp(P, axis=0))) if len(P) else 0.0
    if _self_intersecting(P):
        return ("a closed contour of the sketch crosses itself: move its lines so that no two "
                "of them cross")
    if abs(_area(P)) <= 1e-12 * extent * extent:
        # without a crossing, no area means every corner on one line
        return ("a closed contour of the sketch encloses no area (its lines lie on one line): "
                "move its points apart")
    return None


def inside(P, q):
    """True when q lies inside the closed outline P (even-odd rule, ray toward +u)."""
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    x, y = float(q[0]), float(q[1])
    xk, yk = P[:, 0], P[:, 1]
    xp, yp = np.roll(xk, 1), np.roll(yk, 1)
    straddle = (yk > y) != (yp > y)
    with np.errstate(divide="ignore", invalid="ignore"):
        xc = xk + (xp - xk) * (y - yk) / (yp - yk)
    return bool(np.count_nonzero(straddle & (x < xc)) % 2)


# --------------------------------------------------------------------------
# Shape fields, corners and outlines


def _num(e, key, positive=False):
    """A numeric field of a shape entity, refused in plain words when unusable."""
    kind = e.get("type", "entity")
    try:
        x = float(e[key])
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{kind}: '{key}' must be a number") from None
    if not math.isfinite(x):
        raise ValueError(f"{kind}: '{key}' must be finite")
    if positive and x <= 0:
        raise ValueError(f"{kind}: '{key}' must be greater than zero")
    return x


def _points(e):
    """The corners of a polygon entity, a closing repeat of the first dropped."""
    pts = []
    for p in e.get("points") or []:
        if len(p) != 2:
            raise ValueError("polygon: every point needs two coordinates")
        pts.append((float(p[0]), float(p[1])))
    if len(pts) >= 2 and np.allclose(pts[0], pts[-1]):
        pts.pop()
    if len(pts) < 3:
        raise ValueError("polygon: draw at least three corners")
    return pts


def corners(e):
    """The corners of a rectangle (counter-clockwise from its lower-left corner), a polygon
    (as drawn) or a regular polygon (counter-clockwise from the corner at "angle")."""
    t = e["type"]
    if t == "rectangle":
        x, y = _num(e, "x"), _num(e, "y")
        w, h = _num(e, "w", True), _num(e, "h", True)
        return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]
    if t == "polygon":
        return _points(e)
    if t == "regular":
        xc, yc = _num(e, "xc"), _num(e, "yc")
        r, n = _num(e, "r", True), _num(e, "n", True)
        n = round(n)
        if n < 3:
            raise ValueError("regular polygon: at least 3 sides")
        a = e["angle"] if "angle" in e else 90
        a0 = math.radians(float(a) if a else 0.0)
        return [(xc + r * math.cos(a0 + 2 * math.pi * i / n),
                 yc + r * math.sin(a0 + 2 * math.pi * i / n)) for i in range(n)]
    raise ValueError(f"'{t}' has no corners")


def _fillets(pts, r):
    """For each corner of a closed corner list: None (sharp) or (incoming tangent point,
    centre, outgoing tangent point) of its rounding of radius r."""
    P = np.asarray(pts, dtype=float)
    n = len(P)
    setback = np.zeros(n)
    out = []
    for i in range(n):
        d1 = P[i - 1] - P[i]
        d2 = P[(i + 1) % n] - P[i]
        l1, l2 = float(np.linalg.norm(d1)), float(np.linalg.norm(d2))
        if l1 == 0 or l2 == 0:
            raise ValueError("polygon: two corners are at the same point")
        d1, d2 = d1 / l1, d2 / l2
        theta = math.acos(min(1.0, max(-1.0, float(np.dot(d1, d2)))))
        if r <= 0 or theta > math.pi - 1e-9:
            out.append(None)
            continue
        if theta < 1e-12:
            raise ValueError("polygon: the outline turns back on itself at a rounded corner")
        t = r / math.tan(theta / 2)
        setback[i - 1] += t
        setback[i] += t
        bis = d1 + d2
        centre = P[i] + bis / np.linalg.norm(bis) * r / math.sin(theta / 2)
        out.append((P[i] + t * d1, centre, P[i] + t * d2))
    sides = np.linalg.norm(np.roll(P, -1, axis=0) - P, axis=1)
    if np.any(setback > sides * 1.000000001):
        raise ValueError("the corner radius is too large for the sides it joins")
    return out


def _arc(c, a, b, n):
    """n points after a on the circle about c through a, the shorter way toward b."""
    c, a, b = (np.asarray(p, dtype=float) for p in (c, a, b))
    r = float(np.linalg.norm(a - c))
    t0 = math.atan2(a[1] - c[1], a[0] - c[0])
    t1 = math.atan2(b[1] - c[1], b[0] - c[0])
    delta = (t1 - t0 + math.pi) % (2 * math.pi) - math.pi
    tau = t0 + delta * np.arange(1, n + 1) / n if n > 0 else np.zeros(0)
    return (c + r * np.column_stack((np.cos(tau), np.sin(tau)))).reshape(-1, 2)


def _corner_radius(e):
    rad = e.get("radius")
    return float(rad) if rad else 0.0


def outline(e, n=48):
    """Closed counter-clockwise outline (m, 2) of an older shape entity; the first point is not
    repeated. n is the number of steps per half turn of circles and slot ends."""
    t = e.get("type")
    if t == "circle":
        xc, yc, r = _num(e, "xc"), _num(e, "yc"), _num(e, "r", True)
        th = np.arange(2 * n) * math.pi / n
        return np.column_stack((xc + r * np.cos(th), yc + r * np.sin(th))).reshape(-1, 2)
    if t == "slot":
        x1, y1, x2, y2 = (_num(e, k) for k in ("x1", "y1", "x2", "y2"))
        r = _num(e, "r", True)
        if math.hypot(x2 - x1, y2 - y1) == 0:
            raise ValueError("slot: the two centres coincide (use a circle)")
        phi = math.atan2(y2 - y1, x2 - x1)
        a2 = np.linspace(phi - math.pi / 2, phi + math.pi / 2, n + 1)
        a1 = np.linspace(phi + math.pi / 2, phi + 3 * math.pi / 2, n + 1)
        return np.vstack((np.column_stack((x2 + r * np.cos(a2), y2 + r * np.sin(a2))),
                          np.column_stack((x1 + r * np.cos(a1), y1 + r * np.sin(a1)))))
    if t in ("rectangle", "polygon", "regular"):
        p = corners(e)
        if _area(p) < 0:
            p = p[::-1]
        radius = _corner_radius(e)
        if radius < 0:
            raise ValueError("the corner radius cannot be negative")
        if _self_intersecting(p):
            raise ValueError("polygon: the sides cross each other")
        f = _fillets(p, radius)
        k = max(n // 6, 4)
        rows = []
        for corner, fl in zip(p, f):
            if fl is None:
                rows.append(np.array([corner], dtype=float))
            else:
                rows.append(fl[0][None, :])
                rows.append(_arc(fl[1], fl[0], fl[2], k))
        return np.vstack(rows)
    raise ValueError(f"unknown sketch entity '{t}'")


# --------------------------------------------------------------------------
# Whole-sketch outlines, boxes, areas and nesting


def outlines(sk, open_too=False):
    """Point outlines of the closed contours (in contour order); with open_too also of the open
    paths and the construction primitives."""
    closed, open_ = _contours(sk)
    out = [c["outline"] for c in closed]
    if open_too:
        out.extend(c["outline"] for c in open_)
        P = None
        for e in sk.get("entities") or []:
            if e.get("construction") and is_primitive(e) and e.get("type") != "point":
                P = points(sk) if P is None else P
                out.append(segment_points(sk, e, P=P))
    if not out:
        raise ValueError("the sketch is empty")
    return out


_bbox_memo = collections.OrderedDict()


def bbox(sk):
    """(lo, hi) of the sketch in model coordinates, open paths and construction included;
    within :func:`contours_remembered` remembered by the sketch's content."""
    key = _content_key(sk)
    known = _recall(_bbox_memo, key) if key is not None else None
    if known is None:
        pts = np.vstack([to_model(sk, o) for o in outlines(sk, open_too=True)])
        known = pts.min(axis=0), pts.max(axis=0)
        if key is not None:
            _remember(_bbox_memo, key, known)
    return known[0].copy(), known[1].copy()


def bbox2(sk):
    """(lo, hi) of the sketch in sketch coordinates, open paths and construction included."""
    pts = np.vstack(outlines(sk, open_too=True))
    return pts.min(axis=0), pts.max(axis=0)


def area(e):
    """The area enclosed by an older shape entity."""
    return abs(_area(outline(e)))


def depths(sk):
    """Nesting depth of each closed contour (0 outer, 1 hole, 2 island, ...), in contour order."""
    outs = [np.asarray(o, dtype=float).reshape(-1, 2) for o in outlines(sk)]
    size = np.array([abs(_area(o)) for o in outs], dtype=float)
    probes = np.array([o[0] for o in outs], dtype=float).reshape(-1, 2)
    depth = [0] * len(outs)
    for j, oj in enumerate(outs):
        # each contour's first point is tested against the larger ones only, and (as
        # the ray of inside() meets no side there) only within their range of v
        v = oj[:, 1]
        near = size[j] > size
        if not np.isnan(v).any():
            near &= (probes[:, 1] >= v.min()) & (probes[:, 1] <= v.max())
        ids = np.flatnonzero(near)
        if not len(ids):
            continue
        for i in ids[_inside_each(oj, probes[ids])]:
            oi = outs[i]
            if _inside_each(oj, oi[::max(1, len(oi) // 8)]).all():
                depth[i] += 1
    return depth


def _inside_each(P, Q, cells=1 << 20):
    """:func:`inside` of outline P for each point of Q (the same arithmetic, elementwise),
    in blocks of at most about ``cells`` point-side pairs."""
    xk, yk = P[:, 0], P[:, 1]
    xp, yp = np.roll(xk, 1), np.roll(yk, 1)
    out = np.zeros(len(Q), dtype=bool)
    step = max(1, cells // max(1, len(P)))
    for k in range(0, len(Q), step):
        x, y = Q[k:k + step, 0][:, None], Q[k:k + step, 1][:, None]
        straddle = (yk > y) != (yp > y)
        with np.errstate(divide="ignore", invalid="ignore"):
            xc = xk + (xp - xk) * (y - yk) / (yp - yk)
        out[k:k + step] = np.count_nonzero(straddle & (x < xc), axis=1) % 2 == 1
    return out


# --------------------------------------------------------------------------
# Text outlines

_FALLBACK_FAMILIES = {"serif": "DejaVu Serif", "mono": "DejaVu Sans Mono"}


def _text_num(e, key):
    v = e.get(key)
    return float(v) if v else 0.0


def _glyph_loops(text, height, font):
    """The cleaned letter loops of a text at the origin, unturned (text path units)."""
    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextPath
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gui", "fonts")
    path = os.path.join(folder, FONTS[font]) if font in FONTS else None
    if path is not None and os.path.isfile(path):
        prop = FontProperties(fname=path)
    else:
        prop = FontProperties(family=_FALLBACK_FAMILIES.get(font, "DejaVu Sans"))
    tp = TextPath((0, 0), text, size=height, prop=prop)
    loops, cur, last = [], [], None
    for verts, code in tp.iter_segments(curves=True, simplify=False):
        v = np.asarray(verts, dtype=float).reshape(-1, 2)
        if code == 1:
            if len(cur) > 2:
                loops.append(cur)
            cur, last = [v[0]], v[0]
        elif code == 2:
            cur.append(v[0])
            last = v[0]
        elif code in (3, 4):
            ctrl = np.vstack((last[None, :], v))
            for t in np.arange(1, 9) / 8.0:
                q = ctrl
                while len(q) > 1:
                    q = (1 - t) * q[:-1] + t * q[1:]
                cur.append(q[0])
            last = v[-1]
        elif code == 79:
            if len(cur) > 2:
                loops.append(cur)
            cur = []
    if len(cur) > 2:
        loops.append(cur)
    tol = 1e-4 * height
    smallest = (1e-3 * height) ** 2
    kept = []
    for loop in loops:
        L = np.array(loop, dtype=float)
        if len(L) >= 2 and np.linalg.norm(L[0] - L[-1]) < tol:
            L = L[:-1]
        pts = [L[0]]
        for p in L[1:]:
            if np.linalg.norm(p - pts[-1]) > tol:
                pts.append(p)
        L = np.array(pts)
        if len(L) < 3 or not abs(_area(L)) > smallest:
            continue
        kept.append(L)
    return kept


def text_outlines(e):
    """Closed outlines of the letters of a text entity, in sketch coordinates, each in the
    direction the font draws it (outer outlines and counters alike).

    The letters are laid out once per (text, height, font) and kept in ``_TEXT_CACHE``
    unplaced; position and angle are applied on every call, so dragging or turning a
    text adds no entries."""
    key = json.dumps([e.get(k) for k in ("text", "height", "font")], default=str)
    loops = _TEXT_CACHE.get(key)
    if loops is None:
        text = str(e.get("text", ""))
        h = e.get("height")
        height = float(h) if h else 0.0
        if not text.strip():
            return []
        if not height > 0:
            raise ValueError(f"text '{e.get('id')}': the height must be greater than zero")
        loops = _glyph_loops(text, height, e.get("font", "sans"))
        _TEXT_CACHE[key] = [L.copy() for L in loops]
    th = math.radians(_text_num(e, "angle"))
    x0, y0 = _text_num(e, "x"), _text_num(e, "y")
    R = np.array([[math.cos(th), -math.sin(th)], [math.sin(th), math.cos(th)]])
    return [L @ R.T + (x0, y0) for L in loops]


# --------------------------------------------------------------------------
# Sketch check


_check_memo = collections.OrderedDict()


def check(sk, open_ok=False):
    """The problems that keep a sketch from being a profile, as plain sentences (empty: usable).

    With open_ok, open paths are acceptable (sweep paths, ribs). Within
    :func:`contours_remembered` remembered by the sketch's content."""
    key = _content_key(sk)
    if key is None:
        return _check(sk, open_ok)
    key = (key, bool(open_ok))
    known = _recall(_check_memo, key)
    if known is None:
        known = tuple(_check(sk, open_ok))
        _remember(_check_memo, key, known)
    return list(known)


def _not_a_number(err):
    """Whether ``err`` is float()'s or int()'s own error for a text that is no number."""
    return type(err) is ValueError and str(err).startswith(("could not convert",
                                                            "invalid literal for int()"))


def _form_problem(sk):
    """The sentence for a sketch record whose frame no reader can walk (a hand-edited
    file: the sketch, its entity list or an entity of another kind, an entity type that
    is no text), or None."""
    if not isinstance(sk, dict):
        return "the sketch is not a record of entities"
    ents = sk.get("entities")
    if ents is not None and not isinstance(ents, list):
        return "the entities of the sketch are not a list"
    for n, e in enumerate(ents or [], 1):
        if not isinstance(e, dict):
            return f"entity {n} of the sketch is not a record"
        if not isinstance(e.get("type"), (str, type(None))):
            return f"entity {n} of the sketch has a type that is not a text"
    for key in ("relations", "dims"):
        if not isinstance(sk.get(key) or [], list):
            return f"the {key} of the sketch are not a list"
    return None


def _check(sk, open_ok):
    problem = _form_problem(sk)
    if problem:
        return [problem]
    msgs = []
    if not sk.get("frame") and _plane(sk) not in PLANES:
        msgs.append(f"unknown sketch plane '{_plane(sk)}'")
    not_finite = False
    for n, e in enumerate(sk.get("entities") or [], 1):
        if is_primitive(e):
            # A NaN or infinite coordinate, or an infinite radius, would reach the geometry
            # script as nan or inf (a NaN radius is told by the contours as not above zero);
            # the shapes' own fields are tested by their outlines below.
            for key in ("x", "y", "r"):
                v = e.get(key)
                if isinstance(v, float) and not math.isfinite(v) and (key != "r" or v == v):
                    msgs.append(f"entity {n}: {e.get('type')}: '{key}' must be finite")
                    not_finite = True
            continue
        try:
            if e.get("type") == "text":
                if not text_outlines(e):
                    msgs.append(f"text '{e.get('id')}' has no letters")
            else:
                outline(e)
        except (ValueError, KeyError, TypeError, OverflowError) as err:
            if isinstance(err, TypeError) or _not_a_number(err):
                # a hand-edited value of another kind than a number
                err = f"{e.get('type')}: a value is missing or is not a number ({err})"
            msgs.append(f"entity {n}: {err}")
    if not_finite:
        # contours through such points are not worked out
        return msgs
    try:
        closed, open_ = _contours(sk)
    except (ValueError, KeyError, TypeError, OverflowError) as err:
        # OverflowError: a whole number beyond the floats where a number belongs; a
        # value of another kind (a hand-edited file) is told by what is wrong with it
        problem = None
        if isinstance(err, TypeError) or _not_a_number(err):
            from .sketch_settle import record_problem
            problem = record_problem(sk)
        msgs.append(problem or str(err))
        return msgs
    for c in closed:
        problem = _line_loop_problem(c)
        if problem:
            msgs.append(problem)
    if open_ and not open_ok:
        msgs.append("the sketch has an open contour: close it, or make it construction geometry")
    if not closed and not open_:
        # a sketch of open contours only is told to close them, not called empty
        msgs.append("the sketch is empty: draw at least one closed shape")
    return msgs



# --------------------------------------------------------------------------
# Sketch profiles: Gmsh geometry script


def _loop(geo, segs, surface=True, transform=None):
    """Write a chain of segments as OpenCASCADE geometry script: a plane surface bounded by
    lines, circular arcs (each given by start, centre and end) and splines (through points).

    With surface false only the curves are made, for a wire (the Shape of the curve list,
    dim 1). transform maps each 2D point to the 3D point written to the script. Points
    closer than 1e-12 (1 + |p|) are one script point. All statements form one entry of
    the script, appended only when the whole chain was written."""
    B = geo._var()
    out = [f"{B}p[] = {{}}; {B}c[] = {{}};"]
    table = []
    # The table's points by grid cell, so that a point whose bound is at most half a
    # cell is compared only with those of the cells around its own, where all points
    # within its bound lie (and only a point whose own bound is at most a cell can be
    # one of them). A point of a larger bound is compared with the whole table.
    segs = list(segs)
    h = 4e-12 * (1 + _extent(segs))
    grid = {}

    def cell(q):
        return math.floor(q[0] / h), math.floor(q[1] / h)

    def point(p):
        q = np.array([float(p[0]), float(p[1])])
        bound = 1e-12 * (1 + float(np.linalg.norm(q)))
        if bound <= h / 2:
            i0, j0 = cell(q)
            near = [i for di in (-1, 0, 1) for dj in (-1, 0, 1)
                    for i in grid.get((i0 + di, j0 + dj), ())]
            for i in sorted(near):
                if np.linalg.norm(table[i] - q) <= bound:
                    return f"{B}p[{i}]"
        else:
            for i, known in enumerate(table):
                if np.linalg.norm(known - q) <= bound:
                    return f"{B}p[{i}]"
        if bound <= h:
            grid.setdefault(cell(q), []).append(len(table))
        table.append(q)
        xyz = transform(p) if transform is not None else (p[0], p[1], 0.0)
        out.append(f"k = newp; Point(k) = {{{geo._f(*xyz)}}}; {B}p[] += k;")
        return f"{B}p[{len(table) - 1}]"

    def curve(kind, refs):
        out.append(f"k = newc; {kind}(k) = {{{', '.join(refs)}}}; {B}c[] += k;")

    for s in segs:
        kind = s[0]
        if kind == "line":
            curve("Line", [point(s[1]), point(s[2])])
        elif kind == "arc":
            curve("Circle", [point(s[1]), point(s[2]), point(s[3])])
        elif kind == "spline":
            curve("Spline", [point(p) for p in s[1]])
        elif kind == "circle":
            c, r = np.asarray(s[1], dtype=float), float(s[2])
            cref = point(c)
            rims = [point(c + r * np.array([math.cos(a), math.sin(a)]))
                    for a in (0.0, 2 * math.pi / 3, 4 * math.pi / 3)]
            for i in range(3):
                curve("Circle", [rims[i], cref, rims[(i + 1) % 3]])
        else:
            raise ValueError(f"unknown segment '{kind}'")
    if not surface:
        geo._lines.append(" ".join(out))
        return _shape(f"{B}c", 1)
    out.append(f"k = newcl; Curve Loop(k) = {{{B}c[]}}; t = news; Plane Surface(t) = {{k}}; "
               f"{B}[] = {{t}};")
    geo._no_stl()
    geo._lines.append(" ".join(out))
    geo._n_shapes += 1
    return _shape(B, 2)


def _extent(segs):
    """About the largest finite |u| or |v| of the points of a chain (a circle's centre
    plus its radius); what cannot be read is left to the writing to refuse."""
    m = 0.0
    for s in segs:
        try:
            if s[0] == "spline":
                pts = s[1]
            elif s[0] == "circle":
                r = abs(float(s[2]))
                pts = [(float(s[1][0]) + r, float(s[1][1]) + r),
                       (float(s[1][0]) - r, float(s[1][1]) - r)]
            else:
                pts = s[1:]
            for p in pts:
                for x in (abs(float(p[0])), abs(float(p[1]))):
                    if x > m and math.isfinite(x):
                        m = x
        except (TypeError, ValueError, IndexError, KeyError, OverflowError):
            continue
    return m


def _shape(var, dim):
    from .geometry import Shape
    return Shape(var, dim)


_profile_memo = collections.OrderedDict()
_profile_chars = 0
#: at most this many characters of script in the entries of _profile_memo
_PROFILE_CHARS = 16 << 20


def profile(geo, sk, place=True):
    """Write the region of a sketch as OpenCASCADE plane surfaces: outer contours joined,
    holes cut and islands added back, level by nesting level; with place the surfaces
    are then moved onto the sketch plane. Returns the Shape of the region.

    Within :func:`contours_remembered` the statements are remembered by the
    sketch's content and the geometry's variable count (the only state of a
    plain Geometry they depend on): a rebuild writes the same ones again."""
    from .geometry import Geometry
    key = _content_key(sk) if type(geo) is Geometry and geo._stl is None else None
    if key is not None:
        key = (key, bool(place), geo._n)
        known = _recall(_profile_memo, key)
        if known is not None:
            lines, n, shapes, var, dim = known
            geo._lines.extend(lines)
            geo._n = n
            geo._n_shapes += shapes
            return _shape(var, dim)
        at, shapes = len(geo._lines), geo._n_shapes
    outer = getattr(_held, "sketch", None), getattr(_held, "contours", None)
    _held.sketch, _held.contours = sk, None
    try:
        shape = _profile(geo, sk, place)
    finally:
        _held.sketch, _held.contours = outer
    if key is not None:
        _keep_profile(key, (tuple(geo._lines[at:]), geo._n, geo._n_shapes - shapes, shape.var,
                            shape.dim))
    return shape


def _keep_profile(key, entry):
    global _profile_chars
    size = sum(len(line) for line in entry[0])
    if size > _PROFILE_CHARS:
        return
    with _contour_lock:
        old = _profile_memo.pop(key, None)
        if old is not None:
            _profile_chars -= sum(len(line) for line in old[0])
        _profile_memo[key] = entry
        _profile_chars += size
        while len(_profile_memo) > _CONTOUR_MEMO or _profile_chars > _PROFILE_CHARS:
            _profile_chars -= sum(len(line) for line in _profile_memo.popitem(last=False)[1][0])


def _profile(geo, sk, place):
    msgs = check(sk)
    if msgs:
        raise ValueError("; ".join(msgs))
    cons = contours(sk)
    dep = depths(sk)
    shape = None
    for level in range(max(dep) + 1):
        # the regions of a level joined in one union: fusing them one by one onto
        # the growing layer costs time as the square of their number
        parts = [_contour_surface(geo, sk, c) for c, d in zip(cons, dep) if d == level]
        if not parts:
            continue
        layer = parts[0] if len(parts) == 1 else geo._boolean("BooleanUnion", parts[0], parts[1:])
        if shape is None:
            shape = layer
        else:
            shape = (geo.cut if level % 2 else geo.fuse)(shape, layer)
    if place:
        place_on_plane(geo, shape, sk)
    return shape


def _contour_surface(geo, sk, c):
    """The plane surface (z = 0) of one closed contour."""
    if c["entity"] is not None:
        return _profile_entity(geo, sk["entities"][c["entity"]])
    segs = c["segs"]
    if len(segs) == 1 and segs[0][0] == "circle":
        _, centre, r = segs[0]
        return geo._new(2, "Disk# = {" + geo._f(centre[0], centre[1], 0, r, r) + "}")
    return _loop(geo, segs)


def _profile_entity(geo, e):
    """The plane surface (z = 0) of one older shape entity."""
    t = e.get("type")
    if t == "circle":
        xc, yc, r = _num(e, "xc"), _num(e, "yc"), _num(e, "r", True)
        return geo._new(2, "Disk# = {" + geo._f(xc, yc, 0, r, r) + "}")
    if t == "rectangle" and _corner_radius(e) == 0:
        x, y = _num(e, "x"), _num(e, "y")
        w, h = _num(e, "w", True), _num(e, "h", True)
        return geo._new(2, "Rectangle# = {" + geo._f(x, y, 0, w, h) + "}")
    if t == "slot":
        x1, y1, x2, y2 = (_num(e, k) for k in ("x1", "y1", "x2", "y2"))
        r = _num(e, "r", True)
        a, b = np.array([x1, y1]), np.array([x2, y2])
        d = b - a
        L = float(np.linalg.norm(d))
        if L == 0:
            raise ValueError("slot: the two centres coincide (use a circle)")
        n = np.array([-d[1], d[0]]) / L
        u = d / L
        chain = [("line", a - r * n, b - r * n), ("arc", b - r * n, b, b + r * u),
                 ("arc", b + r * u, b, b + r * n), ("line", b + r * n, a + r * n),
                 ("arc", a + r * n, a, a - r * u), ("arc", a - r * u, a, a - r * n)]
        return _loop(geo, chain)
    pts = corners(e)
    if _area(np.array(pts, dtype=float)) < 0:
        pts = pts[::-1]
    fil = _fillets(pts, _corner_radius(e))
    n = len(pts)
    entry = [np.array(pts[i], dtype=float) if fil[i] is None else fil[i][0] for i in range(n)]
    exit_ = [np.array(pts[i], dtype=float) if fil[i] is None else fil[i][2] for i in range(n)]
    chain = []
    for i in range(n):
        j = (i + 1) % n
        if fil[i] is not None:
            chain.append(("arc", fil[i][0], fil[i][1], fil[i][2]))
        # Two roundings that use up a side meet up to rounding; a side shorter than the
        # loop's point tolerance would be written as a line from a point to itself.
        if np.linalg.norm(exit_[i] - entry[j]) > 1e-12 * (1 + np.linalg.norm(entry[j])):
            chain.append(("line", exit_[i], entry[j]))
    return _loop(geo, chain)


# --------------------------------------------------------------------------
# Segment chains: offsets, reversal, areas, thickening


def _vec(p):
    return p if isinstance(p, np.ndarray) and p.dtype == float and p.shape == (2,) else \
        np.array([float(p[0]), float(p[1])])


def _seg_dir(seg):
    """+1 when an arc piece turns counter-clockwise, -1 clockwise."""
    a, c, b = seg[1], seg[2], seg[3]
    k = (a[0] - c[0]) * (b[1] - c[1]) - (a[1] - c[1]) * (b[0] - c[0])
    return 1 if k > 0 else -1


def _offset_seg(seg, s):
    """A segment moved sideways by s to the left of its direction of travel."""
    kind = seg[0]
    if kind == "line":
        a, b = _vec(seg[1]), _vec(seg[2])
        d = (b - a) / np.linalg.norm(b - a)
        n = np.array([-d[1], d[0]])
        return ("line", a + s * n, b + s * n)
    if kind == "arc":
        a, c, b = _vec(seg[1]), _vec(seg[2]), _vec(seg[3])
        r = float(np.linalg.norm(a - c))
        r2 = r - s * _seg_dir(seg)
        if r2 <= 1e-12 * max(r, 1e-300):
            raise ValueError("the offset is larger than the radius of an arc in the contour")
        return ("arc", c + (a - c) * r2 / r, c, c + (b - c) * r2 / r)
    if kind == "circle":
        r2 = float(seg[2]) - s
        if r2 <= 0:
            raise ValueError("the offset is larger than the radius of a circle in the contour")
        return ("circle", seg[1], r2)
    raise ValueError("splines cannot be offset (draft and ribs need lines and arcs)")


def _start(seg):
    return _vec(seg[1])


def _end(seg):
    return _vec(seg[2]) if seg[0] == "line" else _vec(seg[3])


def _intersect(s1, s2, near):
    """The intersection of the curves carrying two segments that lies nearest `near`."""
    def line_of(seg):
        p = _vec(seg[1])
        d = _vec(seg[2]) - p
        return p, d / np.linalg.norm(d)

    near = _vec(near)
    if s1[0] == "line" and s2[0] == "line":
        p, d = line_of(s1)
        q, e = line_of(s2)
        den = d[0] * e[1] - d[1] * e[0]
        if abs(den) < 1e-12:
            return 0.5 * (_end(s1) + _start(s2))
        w = q - p
        return p + (w[0] * e[1] - w[1] * e[0]) / den * d
    if s1[0] == "line" or s2[0] == "line":
        ln, ar = (s1, s2) if s1[0] == "line" else (s2, s1)
        p, d = line_of(ln)
        c = _vec(ar[2])
        r = float(np.linalg.norm(_vec(ar[1]) - c))
        f = p - c
        beta = 2 * float(np.dot(f, d))
        gamma = float(np.dot(f, f)) - r * r
        delta = max(0.0, beta * beta - 4 * gamma)
        cands = [p + d * (-beta - math.sqrt(delta)) / 2, p + d * (-beta + math.sqrt(delta)) / 2]
    else:
        c1, c2 = _vec(s1[2]), _vec(s2[2])
        r1 = float(np.linalg.norm(_vec(s1[1]) - c1))
        r2 = float(np.linalg.norm(_vec(s2[1]) - c2))
        dv = c2 - c1
        D = float(np.linalg.norm(dv))
        if D < 1e-15:
            return 0.5 * (_end(s1) + _start(s2))
        a = (D * D + r1 * r1 - r2 * r2) / (2 * D)
        h = math.sqrt(max(0.0, r1 * r1 - a * a))
        m = c1 + a * dv / D
        w = np.array([-dv[1], dv[0]]) / D
        cands = [m + h * w, m - h * w]
    d0, d1 = np.linalg.norm(cands[0] - near), np.linalg.norm(cands[1] - near)
    return cands[1] if d1 < d0 else cands[0]


def _with_ends(seg, a, b):
    if seg[0] == "line":
        return ("line", _vec(a), _vec(b))
    return ("arc", _vec(a), _vec(seg[2]), _vec(b))


def offset_segments(segs, s, closed):
    """A chain of lines and arc pieces moved by s to the left of its direction of travel,
    its corners kept sharp (neighbours extended or trimmed to meet); a chain that is one
    circle changes its radius by -s."""
    segs = list(segs)
    if len(segs) == 1 and segs[0][0] == "circle":
        return [_offset_seg(segs[0], s)]
    moved = [_offset_seg(g, s) for g in segs]
    n = len(moved)
    starts = [_start(m) for m in moved]
    ends = [_end(m) for m in moved]
    for i in range(n if closed else n - 1):
        j = (i + 1) % n
        if np.linalg.norm(ends[i] - starts[j]) <= 1e-9 * (1 + abs(s) + np.linalg.norm(ends[i])):
            continue
        c = _end(segs[i])
        near = c + ((ends[i] - c) + (starts[j] - c)) * 0.5
        p = _intersect(moved[i], moved[j], near)
        ends[i] = p
        starts[j] = p
    out = []
    for k in range(n):
        new = _with_ends(moved[k], starts[k], ends[k])
        if segs[k][0] == "line":
            if np.dot(ends[k] - starts[k], _end(segs[k]) - _start(segs[k])) <= 0:
                raise ValueError("the offset is too large for this contour (a side vanishes)")
        elif _seg_dir(new) != _seg_dir(segs[k]) and np.linalg.norm(ends[k] - starts[k]) > 1e-12:
            raise ValueError("the offset is too large for this contour (an arc vanishes)")
        out.append(new)
    return out


def reversed_segments(segs):
    """The chain travelled the other way."""
    out = []
    for g in reversed(list(segs)):
        if g[0] == "line":
            out.append(("line", g[2], g[1]))
        elif g[0] == "arc":
            out.append(("arc", g[3], g[2], g[1]))
        elif g[0] == "spline":
            out.append(("spline", list(g[1])[::-1]))
        else:
            out.append(g)
    return out


def _signed_area(segs):
    """Signed area of a closed chain (arcs as eight chords each), counter-clockwise positive."""
    pts = []
    for g in segs:
        if g[0] == "circle":
            return math.pi * float(g[2]) ** 2
        if g[0] == "arc":
            a, c, b = _vec(g[1]), _vec(g[2]), _vec(g[3])
            r = float(np.linalg.norm(a - c))
            t0 = math.atan2(a[1] - c[1], a[0] - c[0])
            t1 = math.atan2(b[1] - c[1], b[0] - c[0])
            d = (t1 - t0 + math.pi) % (2 * math.pi) - math.pi
            for k in range(8):
                t = t0 + d * k / 8
                pts.append(c + r * np.array([math.cos(t), math.sin(t)]))
        else:
            pts.append(_vec(g[1]))
    return _area(np.array(pts))


def thicken(segs, t, side="both"):
    """A closed outline around an open chain: a wall of thickness t on both sides of it, or
    all on its "left" or right side, with square ends."""
    a, b = {"both": (t / 2, -t / 2), "left": (t, 0.0)}.get(side, (0.0, -t))
    left = offset_segments(segs, a, False) if a != 0 else [tuple(g) for g in segs]
    right = offset_segments(segs, b, False) if b != 0 else [tuple(g) for g in segs]
    return (left + [("line", _end(left[-1]), _end(right[-1]))] + reversed_segments(right)
            + [("line", _start(right[0]), _start(left[0]))])


# --------------------------------------------------------------------------
# Wires and surfaces from segments


def wire(geo, sk, contour):
    """Write a contour as a wire in model coordinates; returns the wire's script variable."""
    segs = contour["segs"]
    if segs is None:
        o = contour["outline"]
        m = len(o)
        segs = [("line", o[i], o[(i + 1) % m]) for i in range(m)]
    curves = _loop(geo, segs, False, lambda p: tuple(to_model(sk, [p])[0]))
    w = geo._var()
    geo._lines.append(f"{w} = newcl; Wire({w}) = {{{curves.var}[]}};")
    return w


def wire_from_segments(geo, sk, segs, shift=0.0):
    """Write a chain as a wire on the sketch plane moved by shift along its normal; returns the
    wire's script variable."""
    n = normal(sk)
    curves = _loop(geo, segs, False, lambda p: tuple(to_model(sk, [p])[0] + shift * n))
    w = geo._var()
    geo._lines.append(f"{w} = newcl; Wire({w}) = {{{curves.var}[]}};")
    return w


def surface_from_segments(geo, sk, segs, place=True):
    """Write a closed chain as a plane surface, moved onto the sketch plane when place."""
    s = _loop(geo, segs)
    if place:
        place_on_plane(geo, s, sk)
    return s
