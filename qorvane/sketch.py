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

>>> sk = new()
>>> rectangle(sk, 0.0, 0.0, 0.1, 0.05)
(['P1', 'P2', 'P3', 'P4'], ['L1', 'L2', 'L3', 'L4'])
>>> dimension(sk, "distance", ["L1"])["value"]
0.1
"""

import math

__all__ = ["PLANES", "TYPES", "PRIMITIVES", "NORMAL", "AXES", "FONTS",
           "new", "new_id", "entity",
           "add_point", "add_line", "add_arc", "add_circle", "add_spline", "relate", "dimension",
           "polyline", "rectangle", "circle", "slot", "regular_polygon",
           "users", "delete"]

PLANES = ("XY", "YZ", "XZ")
TYPES = ("rectangle", "circle", "polygon", "regular", "slot")
PRIMITIVES = ("point", "line", "arc", "spline")
NORMAL = {"XY": (0.0, 0.0, 1.0), "YZ": (1.0, 0.0, 0.0), "XZ": (0.0, 1.0, 0.0)}
AXES = {"XY": ("x", "y"), "YZ": ("y", "z"), "XZ": ("x", "z")}
FONTS = {"sans": "Inter-Regular.otf", "sans bold": "Inter-Bold.otf"}
_TEXT_CACHE = {}


# --------------------------------------------------------------------------
# Record and ids


def new(plane="XY", offset=0.0):
    """A new empty sketch on a plane."""
    return {"plane": plane, "offset": float(offset), "entities": []}


def new_id(sk, prefix):
    """The id the next record with this prefix takes: the smallest free number."""
    used = {e.get("id") for e in sk.get("entities") or []}
    used.update(d.get("id") for d in sk.get("dims") or [])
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


# Conversion of the older closed shapes (from_legacy) belongs here.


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


# Corner fillets and chamfers, crossings, trim, offsets, mirror, copies and
# patterns and the projection of model edges build on the functions above.
#
# Sketch geometry (planes, outlines, contours, text outlines) and sketch
# profiles (Gmsh geometry script) follow below.
