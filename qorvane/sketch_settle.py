"""Sketch constraint solver: settles the relations and driving dimensions of a
sketch record and tells how far the sketch is defined.

The unknowns are the free point coordinates and the free circle radii of the
sketch; every relation and driving dimension is a short list of residuals, all
lengths in metres, that are zero when it holds.  ``solve`` drives them to zero
by a Gauss-Newton iteration that starts from the present drawing and takes the
minimum-norm least-squares step, damped by step halving, so that the geometry
moves as little as possible::

    x_{k+1} = x_k - t J^+ r(x_k),    t = 1, 1/2, 1/4, ...  until |r|^2 drops

The Jacobian is taken by central differences block by block (one block per
arc, relation and driving dimension, each perturbed only in the unknowns it
depends on); groups of unknowns that no equation joins are solved and judged
as independent parts, with the cut-offs of the whole system.

A sketch is *fully defined* when its equations leave no freedom (the Jacobian
has full column rank), *under defined* while some points or radii can still
move, and *over defined* when a relation or dimension repeats or contradicts
the others.  ``solve`` reports the entities that are still free and the
redundant relations and dimensions, so that the editor can colour them.

Items that each relation takes:

=============  ============================================================
coincident     two points; or a point and a line (the point lies on the
               line), an arc or a circle
horizontal     a line, or two points
vertical       a line, or two points
parallel       two lines
perpendicular  two lines
collinear      two lines
equal          two lines (equal lengths), or two arcs or circles (radii)
tangent        a line and an arc or circle, or two arcs or circles
concentric     two arcs or circles
midpoint       a point and a line
symmetric      two points and a line, the line being the mirror
fix            a point, line, arc or circle
=============  ============================================================

Items that each dimension takes (lengths in metres, angles in degrees):

=========  ===============================================================
distance   two points, a point and a line, one line (its length), or two
           parallel lines
hdistance  two points: the horizontal distance
vdistance  two points: the vertical distance
angle      two lines
radius     an arc or circle
diameter   an arc or circle
=========  ===============================================================

The origin ``ORIGIN`` ("O") is a point at (0, 0) that is always fixed; any
relation or dimension may name it.  A dimension whose "driven" key is true is
a reference dimension: it is measured but gives no equation.  A distance of
0 holds its items together by the equations of coincidence (a signed distance
for a point and a line), which stay smooth where they hold.

The solver writes "x" and "y" of points, "r" of circles, "mode" of tangencies
of two arcs or circles and "sign" of horizontal, vertical and angle dimensions
into the sketch record, and only when ``solve`` converges; a solve that fails
or raises leaves the record exactly as it was.

>>> sk = {"entities": [{"type": "point", "id": "P1", "x": 1.0, "y": 0.2}],
...       "relations": [{"type": "horizontal", "items": ["O", "P1"]}]}
>>> st = solve(sk)
>>> st["status"], st["dof"], abs(sk["entities"][0]["y"]) < 1e-10
('under defined', 1, True)
"""

import math

import numpy as np

__all__ = ["ORIGIN", "RELATIONS", "DIMENSIONS", "SketchError", "Model", "solve", "status",
           "measure", "check_dimension", "relation_equations", "dimension_equations"]

ORIGIN = "O"
RELATIONS = ("coincident", "horizontal", "vertical", "parallel", "perpendicular", "collinear",
             "equal", "tangent", "concentric", "midpoint", "symmetric", "fix")
DIMENSIONS = ("distance", "hdistance", "vdistance", "angle", "radius", "diameter")

# Multiples of the sketch size (Model.size) and fixed factors of the iteration.
_STEP = 1e-7          # finite-difference step
_TOL = 1e-11          # iteration stops when every hard residual is smaller
_STALL = 1e-15        # iteration stops when the accepted move is shorter
_ACCEPT = 1e-8        # largest residual of a converged solve
_CUTOFF = 1e-10       # relative singular-value cut-off of the least-squares step
_RANK_TOL = 1e-6      # relative rank tolerance of the status
_SOFT_WEIGHT = 0.001  # weight of the rows that pull dragged points


class SketchError(ValueError):
    """A sketch that cannot be solved or measured; the message is a sentence
    for the user."""


# --------------------------------------------------------------------------
# Model


class Model:
    """The unknowns of a sketch (free point coordinates and circle radii) and its equations.

    A snapshot of the sketch record ``sk`` taken at construction:

    - ``points``: point id -> (x, y) as drawn, the origin first;
    - ``ent``: id -> entity record (the sketch's own records), in entity order;
    - ``fixed``: the origin and every point of every item of a "fix" relation;
    - ``rep``: point id -> representative of its class of point-point
      "coincident" relations (used only by ``shared_point``);
    - ``index``: (point id, 0 or 1) or (circle id, 2) -> position in the
      vector of unknowns; free points first in ``points`` order, then the
      free circle radii in entity order;
    - ``x0``: the unknowns as drawn; ``size``: the characteristic length,
      which scales the solver's steps and tolerances.

    An arc has no radius unknown: its radius is the distance from "c" to "p1".
    """

    def __init__(self, sk):
        self.sk = sk
        # (record, key, value) writes of "mode" and "sign" held back by solve
        # until it has converged; None writes them at once.
        self._marks = None
        ents = sk.get("entities") or []
        self.points = {ORIGIN: (0.0, 0.0)}
        self.ent = {}
        for e in ents:
            if e.get("type") == "point":
                self.points[e["id"]] = (float(e["x"]), float(e["y"]))
            if "id" in e:
                self.ent[e["id"]] = e
        fixed = {ORIGIN}
        fixed_r = set()
        for r in sk.get("relations") or []:
            if r.get("type") == "fix":
                for k in r["items"]:
                    fixed.update(self.points_of(k))
                    if self.kind(k) == "circle":
                        fixed_r.add(k)
        self.fixed = fixed
        parent = {}

        def find(p):
            while p in parent and parent[p] != p:
                p = parent[p]
            return p

        for r in sk.get("relations") or []:
            items = r.get("items")
            if (r.get("type") == "coincident" and items is not None and len(items) == 2
                    and all(_hashable(i) and i in self.points for i in items)):
                a, b = find(items[0]), find(items[1])
                if a != b:
                    parent[b] = a
        self.rep = {p: find(p) for p in self.points}
        index = {}
        x0 = []
        for pid, (px, py) in self.points.items():
            if pid not in fixed:
                index[(pid, 0)] = len(x0)
                x0.append(px)
                index[(pid, 1)] = len(x0)
                x0.append(py)
        for e in ents:
            if e.get("type") == "circle" and "c" in e and e["id"] not in fixed_r:
                index[(e["id"], 2)] = len(x0)
                x0.append(float(e["r"]))
        self.index = index
        # point id -> (position of x, position of y), free points only
        self._slots = {p: (index[(p, 0)], index[(p, 1)]) for p in self.points if (p, 0) in index}
        self.x0 = np.array(x0, dtype=float)
        self.size = self._size()

    def _size(self):
        pts = list(self.points.values())
        s = 0.0
        if len(pts) >= 2:
            xs = [p[0] for p in pts]
            ys = [p[1] for p in pts]
            s = max(max(xs) - min(xs), max(ys) - min(ys))
        for e in self.ent.values():
            if e.get("type") == "circle" and "c" in e:
                d = 2.0 * float(e["r"])
                if d > s:
                    s = d
        return s if s > 0 else 1.0

    def kind(self, ident):
        """The type of the entity ``ident``; "point" for the origin."""
        if ident == ORIGIN:
            return "point"
        e = self.ent.get(ident) if _hashable(ident) else None
        if e is None:
            raise SketchError(f"'{ident}' is not in the sketch")
        return e["type"]

    def points_of(self, ident):
        """The point ids of an entity (a point: itself)."""
        k = self.kind(ident)
        if k == "point":
            return [ident]
        e = self.ent[ident]
        if k == "line":
            return [e["p1"], e["p2"]]
        if k == "arc":
            return [e["c"], e["p1"], e["p2"]]
        if k == "circle":
            return [e["c"]]
        if k == "spline":
            return list(e["pts"])
        return []

    def _ends(self, ident):
        e = self.ent.get(ident) if _hashable(ident) else None
        if e is None:
            return []
        return [e[k] for k in ("p1", "p2") if k in e]

    def shared_point(self, a, b):
        """A point that ends both a and b (directly or through a coincident relation)."""
        for p in self._ends(a):
            rp = self.rep.get(p, p)
            for q in self._ends(b):
                if rp == self.rep.get(q, q):
                    return p
        return None

    def pt(self, x, pid):
        """Position (x, y) of a point: as drawn when fixed, else from x."""
        ij = self._slots.get(pid)
        if ij is None:
            if pid in self.fixed:
                return self.points[pid]
            return (float(x[self.index[(pid, 0)]]), float(x[self.index[(pid, 1)]]))
        return (float(x[ij[0]]), float(x[ij[1]]))

    def radius(self, x, ident):
        """Radius of an arc (centre to "p1") or of a circle."""
        e = self.ent[ident]
        if e["type"] == "arc":
            c = self.pt(x, e["c"])
            p = self.pt(x, e["p1"])
            return math.hypot(p[0] - c[0], p[1] - c[1])
        i = self.index.get((ident, 2))
        return float(x[i]) if i is not None else float(e["r"])

    def centre(self, x, ident):
        """Position of the centre point of an arc or circle."""
        return self.pt(x, self.ent[ident]["c"])

    def line(self, x, ident):
        """The positions of the end points "p1" and "p2" of a line."""
        e = self.ent[ident]
        return self.pt(x, e["p1"]), self.pt(x, e["p2"])

    def apply(self, x):
        """Write the unknowns x into the sketch record (free points and radii)."""
        for e in self.sk.get("entities") or []:
            t = e.get("type")
            if t == "point" and e["id"] not in self.fixed:
                px, py = self.pt(x, e["id"])
                e["x"] = float(px)
                e["y"] = float(py)
            elif t == "circle" and (e.get("id"), 2) in self.index:
                e["r"] = float(x[self.index[(e["id"], 2)]])


def _hashable(v):
    try:
        hash(v)
    except TypeError:
        return False
    return True


def _mark(m, rec, key, value):
    """Record a choice ("mode", "sign") in a relation or dimension record."""
    if m._marks is None:
        rec[key] = value
    else:
        m._marks.append((rec, key, value))


# --------------------------------------------------------------------------
# Geometry helpers


def _cross(a, b):
    return float(a[0]) * float(b[1]) - float(a[1]) * float(b[0])


def _unit_len(d):
    n = float(np.linalg.norm(np.asarray(d, dtype=float)))
    return n if n > 1e-300 else 1e-300


def _len2(dx, dy):
    n = math.hypot(dx, dy)
    return n if n > 1e-300 else 1e-300


def _dist_point_line(p, a, b):
    d = (b[0] - a[0], b[1] - a[1])
    return abs(_cross(d, (p[0] - a[0], p[1] - a[1]))) / _unit_len(d)


def _is_round(k):
    return k in ("arc", "circle")


def _signed_dist(p, a, b):
    """Signed distance of p from the line through a and b, positive on its left."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    return (dx * (p[1] - a[1]) - dy * (p[0] - a[0])) / _len2(dx, dy)


# --------------------------------------------------------------------------
# Relation equations


def relation_equations(m, r):
    """The residual function of one relation (zero when it holds)."""
    t = r["type"]
    items = list(r["items"])
    kinds = [m.kind(i) for i in items]

    def need(cond):
        if not cond:
            names = " and ".join(str(k) for k in kinds) if kinds else "nothing"
            raise SketchError(f"'{t}' cannot relate {names}")

    def swap():
        items.reverse()
        kinds.reverse()

    P = m.pt
    if t == "coincident":
        need(len(items) == 2)
        if kinds[1] == "point" and kinds[0] != "point":
            swap()
        need(kinds[0] == "point")
        p, o = items
        if kinds[1] == "point":
            def f(x):
                a, b = P(x, p), P(x, o)
                return [a[0] - b[0], a[1] - b[1]]
        elif kinds[1] == "line":
            def f(x):
                a, b = m.line(x, o)
                return [_signed_dist(P(x, p), a, b)]
        else:
            need(_is_round(kinds[1]))

            def f(x):
                q, c = P(x, p), m.centre(x, o)
                return [math.hypot(q[0] - c[0], q[1] - c[1]) - m.radius(x, o)]
        return f
    if t in ("horizontal", "vertical"):
        comp = 1 if t == "horizontal" else 0
        if len(items) == 1:
            need(kinds[0] == "line")
            ln = items[0]

            def f(x):
                a, b = m.line(x, ln)
                return [b[comp] - a[comp]]
        else:
            need(len(items) == 2 and kinds[0] == "point" and kinds[1] == "point")
            p, q = items

            def f(x):
                return [P(x, q)[comp] - P(x, p)[comp]]
        return f
    if t in ("parallel", "perpendicular", "collinear"):
        need(len(items) == 2 and kinds[0] == "line" and kinds[1] == "line")
        la, lb = items

        def f(x):
            a1, a2 = m.line(x, la)
            b1, b2 = m.line(x, lb)
            dax, day = a2[0] - a1[0], a2[1] - a1[1]
            n = _len2(dax, day)
            if t == "parallel":
                return [(dax * (b2[1] - b1[1]) - day * (b2[0] - b1[0])) / n]
            if t == "perpendicular":
                return [(dax * (b2[0] - b1[0]) + day * (b2[1] - b1[1])) / n]
            return [(dax * (b1[1] - a1[1]) - day * (b1[0] - a1[0])) / n,
                    (dax * (b2[1] - a1[1]) - day * (b2[0] - a1[0])) / n]
        return f
    if t == "equal":
        need(len(items) == 2)
        a, b = items
        if kinds[0] == "line" and kinds[1] == "line":
            def f(x):
                a1, a2 = m.line(x, a)
                b1, b2 = m.line(x, b)
                return [math.hypot(a2[0] - a1[0], a2[1] - a1[1])
                        - math.hypot(b2[0] - b1[0], b2[1] - b1[1])]
            return f
        need(_is_round(kinds[0]) and _is_round(kinds[1]))

        def f(x):
            return [m.radius(x, a) - m.radius(x, b)]
        return f
    if t == "tangent":
        need(len(items) == 2)
        if kinds[1] == "line":
            swap()
        a, b = items
        s = m.shared_point(a, b)
        if kinds[0] == "line":
            need(_is_round(kinds[1]))
            if s is not None:
                def f(x):
                    A, B = m.line(x, a)
                    q, c = P(x, s), m.centre(x, b)
                    dx, dy = B[0] - A[0], B[1] - A[1]
                    return [((q[0] - c[0]) * dx + (q[1] - c[1]) * dy) / _len2(dx, dy)]
            else:
                def f(x):
                    A, B = m.line(x, a)
                    return [_dist_point_line(m.centre(x, b), A, B) - m.radius(x, b)]
            return f
        need(_is_round(kinds[0]) and _is_round(kinds[1]))
        if s is not None:
            def f(x):
                q, ca, cb = P(x, s), m.centre(x, a), m.centre(x, b)
                dx, dy = cb[0] - ca[0], cb[1] - ca[1]
                return [((q[0] - ca[0]) * dy - (q[1] - ca[1]) * dx) / _len2(dx, dy)]
            return f
        if "mode" in r:
            internal = r["mode"] == "internal"
        else:
            x0 = m.x0
            ca, cb = m.centre(x0, a), m.centre(x0, b)
            gap = math.hypot(ca[0] - cb[0], ca[1] - cb[1])
            internal = gap < max(m.radius(x0, a), m.radius(x0, b))
            _mark(m, r, "mode", "internal" if internal else "external")

        def f(x):
            ca, cb = m.centre(x, a), m.centre(x, b)
            gap = math.hypot(ca[0] - cb[0], ca[1] - cb[1])
            ra, rb = m.radius(x, a), m.radius(x, b)
            return [gap - (abs(ra - rb) if internal else ra + rb)]
        return f
    if t == "concentric":
        need(len(items) == 2 and _is_round(kinds[0]) and _is_round(kinds[1]))
        a, b = items

        def f(x):
            ca, cb = m.centre(x, a), m.centre(x, b)
            return [ca[0] - cb[0], ca[1] - cb[1]]
        return f
    if t == "midpoint":
        need(len(items) == 2)
        if kinds[0] == "line":
            swap()
        need(kinds[0] == "point" and kinds[1] == "line")
        p, ln = items

        def f(x):
            q = P(x, p)
            A, B = m.line(x, ln)
            return [q[0] - 0.5 * (A[0] + B[0]), q[1] - 0.5 * (A[1] + B[1])]
        return f
    if t == "symmetric":
        need(len(items) == 3 and kinds == ["point", "point", "line"])
        p, q, ln = items

        def f(x):
            a, b = P(x, p), P(x, q)
            A, B = m.line(x, ln)
            dx, dy = B[0] - A[0], B[1] - A[1]
            n = _len2(dx, dy)
            mx, my = 0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1])
            return [(dx * (my - A[1]) - dy * (mx - A[0])) / n,
                    ((b[0] - a[0]) * dx + (b[1] - a[1]) * dy) / n]
        return f
    if t == "fix":
        return lambda x: []
    raise SketchError(f"unknown relation '{t}'")


# --------------------------------------------------------------------------
# Dimension measurement


def _position(m, x, ident, kind):
    return m.pt(x, ident) if kind == "point" else m.centre(x, ident)


def measure(m, d, x=None):
    """The current value of a dimension (metres or degrees)."""
    return _measurer(m, d["type"], d["items"])(m.x0 if x is None else x)


def _measurer(m, t, items):
    """The function x -> value of a dimension of kind t on items; refuses
    combinations that cannot be measured."""
    kinds = [m.kind(i) for i in items]
    items = list(items)
    P = m.pt
    if t == "distance":
        order = sorted(kinds)
        if kinds == ["point", "point"]:
            a, b = items

            def f(x):
                u, v = P(x, a), P(x, b)
                return math.hypot(v[0] - u[0], v[1] - u[1])
            return f
        if order == ["line", "point"]:
            p, ln = items if kinds[0] == "point" else items[::-1]

            def f(x):
                A, B = m.line(x, ln)
                return _dist_point_line(P(x, p), A, B)
            return f
        if kinds == ["line"]:
            def f(x):
                A, B = m.line(x, items[0])
                return math.hypot(B[0] - A[0], B[1] - A[1])
            return f
        if kinds == ["line", "line"]:
            def f(x):
                A, B = m.line(x, items[0])
                return _dist_point_line(m.line(x, items[1])[0], A, B)
            return f
        if order in (["arc", "point"], ["circle", "point"]):
            p, o = items if kinds[0] == "point" else items[::-1]

            def f(x):
                a, c = P(x, p), m.centre(x, o)
                return math.hypot(a[0] - c[0], a[1] - c[1])
            return f
        if len(kinds) == 2 and _is_round(kinds[0]) and _is_round(kinds[1]):
            def f(x):
                a, b = m.centre(x, items[0]), m.centre(x, items[1])
                return math.hypot(b[0] - a[0], b[1] - a[1])
            return f
        names = " and ".join(str(k) for k in kinds)
        raise SketchError(f"a distance cannot be measured between {names}")
    if t in ("hdistance", "vdistance"):
        axis = 0 if t == "hdistance" else 1
        if len(kinds) == 2 and all(k == "point" or _is_round(k) for k in kinds):
            def f(x):
                a = _position(m, x, items[0], kinds[0])
                b = _position(m, x, items[1], kinds[1])
                return abs(b[axis] - a[axis])
            return f
        if kinds == ["line"]:
            def f(x):
                A, B = m.line(x, items[0])
                return abs(B[axis] - A[axis])
            return f
        raise SketchError("a horizontal or vertical distance needs two points or a line")
    if t == "angle":
        if kinds != ["line", "line"]:
            raise SketchError("an angle needs two lines")

        def f(x):
            u, w = _directions(m, x, items)
            return abs(math.degrees(math.atan2(_cross(u, w), u[0] * w[0] + u[1] * w[1])))
        return f
    if t in ("radius", "diameter"):
        if len(kinds) != 1 or not _is_round(kinds[0]):
            raise SketchError(f"a {t} needs an arc or a circle")
        k = 1.0 if t == "radius" else 2.0
        return lambda x: k * m.radius(x, items[0])
    raise SketchError(f"unknown dimension '{t}'")


def _directions(m, x, items):
    a1, a2 = m.line(x, items[0])
    b1, b2 = m.line(x, items[1])
    return (a2[0] - a1[0], a2[1] - a1[1]), (b2[0] - b1[0], b2[1] - b1[1])


def check_dimension(sk, d):
    """The present value of a (new) dimension; raises for impossible combinations."""
    return measure(Model(sk), d)


# --------------------------------------------------------------------------
# Dimension equations


def _zero_distance(m, items, kinds):
    """Residuals of a distance of zero, differentiable at their solution.

    |P - Q| has no derivative where it vanishes, which would make the status
    blame the dimension and count its freedoms as free; the equations of
    coincidence (or a signed distance) say the same and are smooth.
    """
    P = m.pt
    order = sorted(kinds)
    if kinds == ["point", "point"] or order in (["arc", "point"], ["circle", "point"]):
        a, b = items
        pa = P if kinds[0] == "point" else m.centre
        pb = P if kinds[1] == "point" else m.centre

        def f(x):
            u, v = pa(x, a), pb(x, b)
            return [v[0] - u[0], v[1] - u[1]]
        return f
    if order == ["line", "point"]:
        p, ln = (items[0], items[1]) if kinds[0] == "point" else (items[1], items[0])

        def f(x):
            A, B = m.line(x, ln)
            return [_signed_dist(P(x, p), A, B)]
        return f
    if kinds == ["line"]:
        def f(x):
            A, B = m.line(x, items[0])
            return [B[0] - A[0], B[1] - A[1]]
        return f
    if kinds == ["line", "line"]:
        def f(x):
            A, B = m.line(x, items[0])
            return [_signed_dist(m.line(x, items[1])[0], A, B)]
        return f
    a, b = items  # two arcs or circles (measure has refused anything else)

    def f(x):
        u, v = m.centre(x, a), m.centre(x, b)
        return [v[0] - u[0], v[1] - u[1]]
    return f


def dimension_equations(m, d):
    """The residual function of one driving dimension (zero when it holds)."""
    t = d["type"]
    items = d["items"]
    kinds = [m.kind(i) for i in items]
    v = float(d["value"])
    if t != "angle" and not v > 0 and not (v == 0 and t in ("distance", "hdistance", "vdistance")):
        raise SketchError("a dimension must be greater than zero")
    if t == "distance":
        value = _measurer(m, t, items)
        if v == 0:
            return _zero_distance(m, list(items), kinds)

        def f(x):
            return [value(x) - v]
        return f
    if t in ("hdistance", "vdistance"):
        axis = 0 if t == "hdistance" else 1
        if len(items) == 2 and all(k == "point" or _is_round(k) for k in kinds):
            ids = list(items)
            own = [k == "point" for k in kinds]
        elif kinds == ["line"]:
            ids = m.points_of(items[0])
            own = [True, True]
        else:
            raise SketchError("a horizontal or vertical distance needs two points or a line")

        def pos(x, i):
            return m.pt(x, ids[i]) if own[i] else m.centre(x, ids[i])

        if d.get("sign") is None:
            sign = 1.0 if pos(m.x0, 1)[axis] - pos(m.x0, 0)[axis] >= 0 else -1.0
            _mark(m, d, "sign", sign)
        else:
            sign = float(d["sign"])

        def f(x):
            return [(pos(x, 1)[axis] - pos(x, 0)[axis]) - sign * v]
        return f
    if t == "angle":
        if kinds != ["line", "line"]:
            raise SketchError("an angle needs two lines")
        items = list(items)
        if d.get("sign") is None:
            u, w = _directions(m, m.x0, items)
            sign = 1.0 if _cross(u, w) >= 0 else -1.0
            _mark(m, d, "sign", sign)
        else:
            sign = float(d["sign"])
        target = sign * math.radians(v)

        def f(x):
            u, w = _directions(m, x, items)
            phi = math.atan2(u[0] * w[1] - u[1] * w[0], u[0] * w[0] + u[1] * w[1])
            e = ((phi - target + math.pi) % (2.0 * math.pi)) - math.pi
            return [0.5 * e * (_len2(*u) + _len2(*w))]
        return f
    if t in ("radius", "diameter"):
        if len(kinds) != 1 or not _is_round(kinds[0]):
            raise SketchError(f"a {t} needs an arc or a circle")
        k = 1.0 if t == "radius" else 2.0
        ident = items[0]

        def f(x):
            return [k * m.radius(x, ident) - v]
        return f
    raise SketchError(f"unknown dimension '{t}'")


# --------------------------------------------------------------------------
# Equation blocks: (kind, index, function, unknowns it depends on)


def _arc_equations_one(m, e):
    """Both ends of an arc lie at the same distance from its centre."""
    def f(x):
        c, p1, p2 = m.pt(x, e["c"]), m.pt(x, e["p1"]), m.pt(x, e["p2"])
        return [float(math.hypot(p2[0] - c[0], p2[1] - c[1])
                      - math.hypot(p1[0] - c[0], p1[1] - c[1]))]
    return f


def _block_vars(m, items):
    """Indices of the unknowns an equation on these items can depend on."""
    found = set()
    for ident in items:
        try:
            pids = m.points_of(ident)
        except SketchError:
            continue
        for p in pids:
            for k in (0, 1):
                j = m.index.get((p, k))
                if j is not None:
                    found.add(j)
        j = m.index.get((ident, 2))
        if j is not None:
            found.add(j)
    return np.array(sorted(found), dtype=np.intp)


def _blocks(m):
    """Equation blocks: (kind, index, function, unknowns it depends on)."""
    blocks = []
    arcs = [e for e in m.ent.values() if e.get("type") == "arc"]
    for i, e in enumerate(arcs):
        blocks.append(("arc", i, _arc_equations_one(m, e), _block_vars(m, [e["id"]])))
    for i, r in enumerate(m.sk.get("relations") or []):
        blocks.append(("relation", i, relation_equations(m, r), _block_vars(m, r["items"])))
    for i, d in enumerate(m.sk.get("dims") or []):
        if d.get("driven"):
            continue
        blocks.append(("dimension", i, dimension_equations(m, d), _block_vars(m, d["items"])))
    return blocks


# --------------------------------------------------------------------------
# Residual, Jacobian and damped Gauss-Newton


def _residual(blocks, x):
    vals = []
    if isinstance(x, np.ndarray):
        x = x.tolist()  # plain floats index faster in the residual functions
    for b in blocks:
        vals.extend(b[2](x))
    return np.array(vals, dtype=float)


def _jacobian(blocks, x, h):
    """Central differences, each block perturbed only in its own unknowns."""
    x = np.asarray(x, dtype=float).tolist()
    n = len(x)
    counts = [len(b[2](x)) for b in blocks]
    J = np.zeros((sum(counts), n))
    work = list(x)
    h2 = 2.0 * h
    row = 0
    for b, k in zip(blocks, counts):
        if k == 0:
            continue
        f = b[2]
        for j in b[3].tolist() if isinstance(b[3], np.ndarray) else b[3]:
            xj = x[j]
            work[j] = xj + h
            fp = f(work)
            work[j] = xj - h
            fm = f(work)
            work[j] = xj
            J[row:row + k, j] = [(a - c) / h2 for a, c in zip(fp, fm)]
        row += k
    return J


def _components(J, row_group):
    """Independent parts of J, as (rows, cols) index arrays, and the part of
    each row group (-1 for a group whose rows are all zero).

    row_group numbers the rows (ascending); two unknowns belong to one part
    when a group has nonzero entries in both.  Permuted part by part, J is
    block diagonal: its singular values are those of its parts together, its
    pseudo-inverse and its null space are theirs side by side, and a column
    that is exactly zero belongs to no part.
    """
    m, n = J.shape
    rr, cc = np.nonzero(J)
    parent = list(range(n))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    if rr.size > 1:
        same = row_group[rr[1:]] == row_group[rr[:-1]]
        for a, c in zip(cc[:-1][same].tolist(), cc[1:][same].tolist()):
            ra, rc = find(a), find(c)
            if ra != rc:
                parent[rc] = ra
    n_groups = int(row_group[-1]) + 1 if m else 0
    first = np.full(n_groups, -1)
    first[row_group[rr]] = cc  # a nonzero column of each group: all lie in one part
    roots = {}
    for c in sorted(set(cc.tolist())):
        roots.setdefault(find(c), []).append(c)
    order = {root: i for i, root in enumerate(roots)}
    where = np.array([order[find(int(c))] if c >= 0 else -1 for c in first.tolist()],
                     dtype=np.intp)
    row_part = where[row_group] if m else np.zeros(0, dtype=np.intp)
    parts = [(np.flatnonzero(row_part == i), np.array(cols, dtype=np.intp))
             for i, cols in enumerate(roots.values())]
    return parts, where


def _min_norm_step(J, r):
    """Minimum-norm least-squares solution of J d = r (relative cut-off).

    Solved part by part (``_components``) with the cut-off relative to the
    largest singular value of all of J; unknowns that no equation touches
    (zero columns) get exactly zero and never move by rounding.
    """
    d = np.zeros(J.shape[1])
    parts, _ = _components(J, np.arange(J.shape[0]))
    solved = []
    for rows, cols in parts:
        A = J[np.ix_(rows, cols)]
        sol, _, _, s = np.linalg.lstsq(A, r[rows], rcond=_CUTOFF)
        solved.append((A, sol, s))
    if solved:
        cut = _CUTOFF * max(s[0] for _, _, s in solved)
        for (rows, cols), (A, sol, s) in zip(parts, solved):
            if np.any((s > _CUTOFF * s[0]) & (s <= cut)):  # the whole matrix cuts deeper
                sol = np.linalg.lstsq(A, r[rows], rcond=cut / s[0])[0]
            d[cols] = sol
    return d


def _lm(blocks, x0, scale, soft=None, iters=60):
    """Damped Gauss-Newton from x0; returns the last accepted vector.

    soft = (indices, targets, weight) adds the rows weight (x[i] - target),
    which pull chosen unknowns towards targets; with them the iteration runs
    until iters, a stall or a failed line search.
    """
    x = np.array(x0, dtype=float, copy=True)
    n = len(x)
    h = _STEP * scale
    tol = _TOL * scale
    if soft is not None:
        sidx = np.asarray(soft[0], dtype=np.intp)
        stgt = np.asarray(soft[1], dtype=float)
        sw = np.broadcast_to(np.asarray(soft[2], dtype=float), sidx.shape)
        srows = np.zeros((len(sidx), n))
        srows[np.arange(len(sidx)), sidx] = sw

    def full(v):
        hard = _residual(blocks, v)
        if soft is None:
            return hard
        return np.concatenate([hard, sw * (v[sidx] - stgt)])

    def jac(v):
        J = _jacobian(blocks, v, h)
        if soft is None:
            return J
        return np.vstack([J, srows])

    r = full(x)
    n_hard = len(r) - (0 if soft is None else len(sidx))
    cost = float(r @ r)
    for _ in range(max(int(iters), 0)):
        hard = r[:n_hard]
        if soft is None and (hard.size == 0 or np.max(np.abs(hard)) < tol):
            break
        J = jac(x)
        if J.size == 0:
            break
        step = -_min_norm_step(J, r)
        t = 1.0
        for _trial in range(30):
            xn = x + t * step
            rn = full(xn)
            cn = float(rn @ rn)
            if cn < cost:
                break
            t *= 0.5
        else:
            break
        x, r, cost = xn, rn, cn
        if np.linalg.norm(t * step) < _STALL * scale:
            break
    return x


# --------------------------------------------------------------------------
# Degrees of freedom


def _redundant(J, table, parts, where, thr):
    """Relations and dimensions that add less rank than their rows, in block order.

    The blocks enter a growing test system one at a time; a block's gain in
    rank is the rank of its rows projected off the rows kept so far, held as
    an orthonormal basis, so each block costs one small decomposition.  Only
    blocks that raise the rank are kept.  Blocks of different parts of J are
    orthogonal, so every part keeps its own basis in its own columns.
    """
    bases = [np.zeros((len(cols), len(cols))) for _, cols in parts]
    ranks = [0] * len(parts)
    redundant = []
    o = 0
    for g, (kind, index, k) in enumerate(table):
        p = where[g]
        gain = 0
        if p >= 0:
            B = J[o:o + k][:, parts[p][1]]
            r = ranks[p]
            if r:
                Q = bases[p][:r]
                if B.shape[1] <= 64:
                    B = B - (B @ Q.T) @ Q
                    B = B - (B @ Q.T) @ Q
                else:
                    # the block's few columns suffice for its products with
                    # the basis; a second pass only where the first cancelled
                    # much ("twice is enough")
                    nz = np.flatnonzero(np.any(B != 0.0, axis=0))
                    before = np.linalg.norm(B, axis=1)
                    B = B - (B[:, nz] @ Q[:, nz].T) @ Q
                    if np.any(np.linalg.norm(B, axis=1) < 0.7 * before):
                        B = B - (B @ Q.T) @ Q
            if k == 1:
                norm = float(np.linalg.norm(B))
                gain = int(norm > thr)
                vt = B / norm if gain else B
            else:
                _, s, vt = np.linalg.svd(B, full_matrices=False)
                gain = int(np.count_nonzero(s > thr))
            if gain:
                bases[p][r:r + gain] = vt[:gain]
                ranks[p] = r + gain
        o += k
        if gain < k and kind != "arc":
            redundant.append((kind, index))
    return redundant


def status(m, blocks, x):
    """Degrees of freedom, free entities and redundant equations at x."""
    x = np.asarray(x, dtype=float)
    n = len(x)
    if n == 0:
        return {"status": "fully defined", "dof": 0, "free": [], "redundant": []}
    h = _STEP * m.size
    table = []
    for kind, index, f, _ in blocks:
        k = len(f(x))
        if k:
            table.append((kind, index, k))
    J = _jacobian(blocks, x, h) if table else np.zeros((0, n))
    row_group = np.repeat(np.arange(len(table)), [k for _, _, k in table]).astype(np.intp)
    parts, where = _components(J, row_group)
    sv = [np.linalg.svd(J[np.ix_(rows, cols)], compute_uv=False) for rows, cols in parts]
    tol = _RANK_TOL * max((s[0] for s in sv), default=0.0)
    ranks = [int(np.count_nonzero(s > tol)) for s in sv]
    dof = n - sum(ranks)
    redundant = _redundant(J, table, parts, where, max(tol, 1e-12))
    free = np.zeros(n, dtype=bool)
    if dof > 0:
        free[:] = True  # a zero column lies in the null space
        for (rows, cols), rank in zip(parts, ranks):
            if rank == len(cols):
                free[cols] = False
            else:
                null = np.linalg.svd(J[np.ix_(rows, cols)], full_matrices=True)[2][rank:]
                free[cols] = np.linalg.norm(null, axis=0) > 1e-6
    owner = {j: key[0] for key, j in m.index.items()}
    moving = {owner[j] for j in np.flatnonzero(free)}
    listed = []
    for e, rec in m.ent.items():
        if rec.get("type") == "point":
            if e in moving:
                listed.append(e)
            continue
        ids = m.points_of(e) + ([e] if rec.get("type") == "circle" else [])
        if any(i in moving for i in ids):
            listed.append(e)
    word = "over defined" if redundant else ("under defined" if dof > 0 else "fully defined")
    return {"status": word, "dof": int(dof), "free": listed, "redundant": redundant}


# --------------------------------------------------------------------------
# Solve


def solve(sk, drag=None):
    """Solve the sketch in place.

    drag maps point ids to target positions (x, y) that pull those points
    while every relation and dimension still holds.  Returns the
    ``SketchStatus``: "status" ("fully defined", "under defined", "over
    defined" or "not solved"), "dof", "free" (entity ids), "redundant"
    (("relation" or "dimension", index) pairs) and "converged".  The record
    is written only when the solve converged.
    """
    m = Model(sk)
    m._marks = []
    blocks = _blocks(m)
    scale = m.size
    x0 = m.x0
    x = None
    if drag:
        idx = []
        tgt = []
        for pid, target in drag.items():
            for k in (0, 1):
                j = m.index.get((pid, k)) if _hashable(pid) else None
                if j is not None:
                    idx.append(j)
                    tgt.append(float(target[k]))
        if idx:
            x = x0.copy()
            x[idx] = tgt
            soft = (np.array(idx, dtype=np.intp), np.array(tgt, dtype=float), _SOFT_WEIGHT)
            x = _lm(blocks, x, scale, soft=soft, iters=40)
            x = _lm(blocks, x, scale)
    if x is None:
        x = _lm(blocks, x0, scale)
    res = _residual(blocks, x)
    converged = bool(res.size == 0 or np.max(np.abs(res)) < _ACCEPT * scale)
    st = status(m, blocks, x)
    if converged:
        m.apply(x)
        for rec, key, value in m._marks:
            rec[key] = value
    st["converged"] = converged
    if not converged:
        st["status"] = "not solved"
    return st
