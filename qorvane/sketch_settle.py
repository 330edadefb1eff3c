"""Sketch constraint solver: settles the relations and driving dimensions of a
sketch record and tells how far the sketch is defined.

The unknowns are the free point coordinates and the free circle radii of the
sketch; every relation and driving dimension is a short list of residuals, all
lengths in metres, that are zero when it holds.  ``solve`` drives them to zero
by a Gauss-Newton iteration that starts from the present drawing and takes the
minimum-norm least-squares step, damped by step halving, so that the geometry
moves as little as possible::

    x_{k+1} = x_k - t J^+ r(x_k),    t = 1, 1/2, 1/4, ...  until |r|^2 drops

Every equation is compiled to rows of a few shapes (linear, projection,
distance, angle), evaluated all at once with their analytic derivatives.
Rows that equate two unknowns (coincidences, horizontal and vertical
relations) are solved by substitution; the other rows fall apart into groups
of unknowns that no equation joins, solved and judged as independent parts
with the cut-offs of the whole system, groups of one shape side by side.
The compiled system of a sketch structure is kept, so that the frames of a
drag and a solve after a move reuse it.  A drag moves the dragged points
towards their targets by constrained steps and stops early where the targets
cannot be reached.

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

import copy
import itertools
import math
import threading

import numpy as np

__all__ = ["ORIGIN", "RELATIONS", "DIMENSIONS", "SketchError", "Model", "solve", "status",
           "measure", "check_dimension", "relation_equations", "dimension_equations"]

ORIGIN = "O"
_MISSING = object()
# truth tests of arrays: any is _nnz(a), all is _nnz(a) == a.size
_nnz = np.count_nonzero
if np.lib.NumpyVersion(np.__version__) < "2.0.0":
    from numpy.core.multiarray import count_nonzero as _nnz   # the C function alone
# where, bincount and concatenate without the Python layer of NumPy's dispatch
# to other array types (the solver passes its own arrays)
_where = getattr(np.where, "_implementation", np.where)
_bincount = getattr(np.bincount, "_implementation", np.bincount)
_concat = getattr(np.concatenate, "_implementation", np.concatenate)


def _linalg_gufuncs():
    """(solve of one right-hand side, stacked solve, raw QR of m <= n rows,
    Cholesky factor, symmetric eigen-decomposition, then the error handling
    of the solves, the QR, the factor and the decomposition): the gufuncs that
    np.linalg's solve, qr, cholesky and eigh call, for float64 arrays they have
    checked; None where NumPy has other insides."""
    try:
        if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
            return None
        from numpy.linalg import linalg as la
        u = la._umath_linalg
        return (u.solve1, u.solve, u.qr_r_raw_m, u.cholesky_lo, u.eigh_lo,
                la.get_linalg_error_extobj(la._raise_linalgerror_singular),
                la.get_linalg_error_extobj(la._raise_linalgerror_qr),
                la.get_linalg_error_extobj(la._raise_linalgerror_nonposdef),
                la.get_linalg_error_extobj(la._raise_linalgerror_eigenvalues_nonconvergence))
    except (AttributeError, ImportError):
        return None


_GUFUNCS = _linalg_gufuncs()


def _solve_sq(M, b):
    """np.linalg.solve(M, b) of float64 square M (stacked too) and b of M's
    rows (or stacked columns), without its Python checks."""
    if _GUFUNCS is None:
        return np.linalg.solve(M, b)
    f = _GUFUNCS[0] if b.ndim == M.ndim - 1 else _GUFUNCS[1]
    return f(M, b, signature="dd->d", extobj=_GUFUNCS[5])


def _qr_raw_diag(A):
    """The diagonal of R of the QR factorisation of each of the stacked float64
    matrices A (k x m x n, m <= n), as np.linalg.qr(A, mode="raw") leaves it."""
    if _GUFUNCS is None:
        return np.diagonal(np.linalg.qr(A, mode="raw")[0], axis1=1, axis2=2)
    a = A.astype(float, copy=True)
    _GUFUNCS[2](a, signature="d->d", extobj=_GUFUNCS[6])
    return np.diagonal(a, axis1=1, axis2=2)


def _cholesky(M):
    """np.linalg.cholesky(M) of a float64 square M, without its Python checks."""
    if _GUFUNCS is None:
        return np.linalg.cholesky(M)
    return _GUFUNCS[3](M, signature="d->d", extobj=_GUFUNCS[7])


def _eigh(H):
    """np.linalg.eigh(H) of a float64 symmetric H, without its Python checks."""
    if _GUFUNCS is None:
        return np.linalg.eigh(H)
    return _GUFUNCS[4](H, signature="d->dd", extobj=_GUFUNCS[8])


def _full(shape, value, dtype=float):
    """np.full without its Python layers (an empty array filled)."""
    a = np.empty(shape, dtype)
    a.fill(value)
    return a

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

    def __init__(self, sk, _kinds=None):
        """_kinds: the entity part of the record's structure key
        (``_structure_key``), whose types and ids are read instead."""
        self.sk = sk
        # (record, key, value) writes of "mode" and "sign" held back by solve
        # until it has converged; None writes them at once.
        self._marks = None
        ents = sk.get("entities") or []
        self.points = points = {ORIGIN: (0.0, 0.0)}
        self.ent = ent = {}
        self._pos = pos = {}      # id -> position in the entity list (the last of an id)
        circles, arcs = [], []
        if _kinds is None:
            for i, e in enumerate(ents):
                t = e.get("type")
                if "id" in e:
                    eid = e["id"]
                    ent[eid] = e
                    pos[eid] = i
                if t == "point":
                    points[e["id"]] = (float(e["x"]), float(e["y"]))
                elif t == "circle":
                    circles.append(e)
                elif t == "arc":
                    arcs.append(e)
        else:
            for i, (e, k) in enumerate(zip(ents, _kinds)):
                t, eid = k[0], k[1]
                if eid is not None or "id" in e:
                    ent[eid] = e
                    pos[eid] = i
                if t == "point":
                    points[e["id"] if eid is None else eid] = (float(e["x"]), float(e["y"]))
                elif t == "circle":
                    circles.append(e)
                elif t == "arc":
                    arcs.append(e)
        self._ids = sum(1 for e in ents if "id" in e) if len(self._pos) != len(ents) \
            else len(ents)
        # the arcs in entity order, where every entity has its own id (ent's order)
        self._arcs = arcs if len(self._pos) == len(ents) else None
        fixed = {ORIGIN}
        fixed_r = set()
        for r in sk.get("relations") or []:
            if r.get("type") == "fix":
                for k in r["items"]:
                    fixed.update(self.points_of(k))
                    if self.kind(k) == "circle":
                        fixed_r.add(k)
        self.fixed = fixed
        self._rels = list(sk.get("relations") or [])
        self._rep = None
        slots = {}   # point id -> (position of x, position of y), free points only
        x0 = []
        k = 0
        for pid, (px, py) in points.items():
            if pid not in fixed:
                slots[pid] = (k, k + 1)
                x0 += (px, py)
                k += 2
        rindex = {}  # (circle id, 2) -> position of its radius
        radii = []   # (circle record, position of its radius)
        for e in circles:
            if "c" in e and e["id"] not in fixed_r:
                rindex[(e["id"], 2)] = len(x0)
                radii.append((e, len(x0)))
                x0.append(float(e["r"]))
        # what apply writes, where no id repeats and the entity list stays
        self._writes = (ents, len(ents), radii) if len(self._pos) == len(ents) else None
        self._index = None
        self._rindex = rindex
        self._slots = slots
        self.x0 = np.fromiter(x0, dtype=float, count=len(x0))
        self.size = self._size(circles if len(self._pos) == len(ents) else None)
        # The compiled equations read z = (x, constants): slot i < n is unknown
        # i, slot n + k the constant k.  Constant 0 is zero; fixed points and
        # fixed radii get theirs when an equation first names them.
        self._n = len(x0)
        self._const = [0.0]
        self._csrc = [None]   # where each constant comes from: (id, 0, 1 or "r"), None for literals
        self._zslot = dict(self._slots)
        self._zarr = None

    @property
    def index(self):
        """(point id, 0 or 1) or (circle id, 2) -> position in x, made when first asked for."""
        if self._index is None:
            self._index = _index_of(self._slots, self._rindex)
        return self._index

    @property
    def rep(self):
        """Point id -> representative of its class of point-point "coincident"
        relations (as the relations were at construction), made when first asked for."""
        if self._rep is None:
            parent = {}

            def find(p):
                while p in parent and parent[p] != p:
                    p = parent[p]
                return p

            for r in self._rels:
                items = r.get("items")
                if (r.get("type") == "coincident" and items is not None and len(items) == 2
                        and all(_hashable(i) and i in self.points for i in items)):
                    a, b = find(items[0]), find(items[1])
                    if a != b:
                        parent[b] = a
            self._rep = {p: find(p) for p in self.points}
        return self._rep

    def _cslot(self, value, src=None):
        self._const.append(float(value))
        self._csrc.append(src)
        self._zarr = None
        return self._n + len(self._const) - 1

    def _pslot(self, pid):
        """The z slots (x, y) of a point."""
        s = self._zslot.get(pid)
        if s is None:
            px, py = self.points[pid] if pid in self.fixed else self.pt(None, pid)
            keep = pid != ORIGIN
            s = self._zslot[pid] = (self._cslot(px, (pid, 0) if keep else None),
                                    self._cslot(py, (pid, 1) if keep else None))
        return s

    def _rslot(self, ident):
        """The z slot of the radius of a circle."""
        key = (ident, "r")
        s = self._zslot.get(key)
        if s is None:
            i = self._rindex.get((ident, 2))
            s = self._zslot[key] = i if i is not None else self._cslot(self.ent[ident]["r"],
                                                                         (ident, "r"))
        return s

    def _consts(self):
        if self._zarr is None:
            self._zarr = np.array(self._const, dtype=float)
        return self._zarr

    def _size(self, circles=None):
        """``_extent`` of the sketch; circles: its circle records in entity
        order when no id repeats (else those of ``ent`` are read)."""
        xs, ys = zip(*self.points.values())
        if circles is None:
            circles = [e for e in self.ent.values() if e.get("type") == "circle"]
        return _extent(xs, ys, [2.0 * float(e["r"]) for e in circles if "c" in e])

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
        i = self._rindex.get((ident, 2))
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
        xl = np.asarray(x, dtype=float).tolist()
        slots, fixed = self._slots, self.fixed
        ents = self.sk.get("entities") or []
        w = self._writes
        if w is not None and w[0] is ents and w[1] == len(ents):
            ent = self.ent
            for pid, (i, j) in slots.items():
                e = ent[pid]
                e["x"] = xl[i]
                e["y"] = xl[j]
            for e, i in w[2]:
                e["r"] = xl[i]
            return
        index = self.index
        for e in ents:
            t = e.get("type")
            if t == "point" and e["id"] not in fixed:
                i, j = slots[e["id"]]
                e["x"] = xl[i]
                e["y"] = xl[j]
            elif t == "circle" and (e.get("id"), 2) in index:
                e["r"] = xl[index[(e["id"], 2)]]


def _index_of(slots, rindex):
    """The map (point id, 0 or 1) -> position of the free points' slots, then
    the radii's (circle id, 2) -> position."""
    index = {}
    for pid, (i, j) in slots.items():
        index[(pid, 0)] = i
        index[(pid, 1)] = j
    index.update(rindex)
    return index


def _extent(xs, ys, diameters):
    """The characteristic length: the larger side of the box round the points,
    or the largest circle diameter when that is larger; 1 when all are zero."""
    s = 0.0
    if len(xs) >= 2:
        s = max(max(xs) - min(xs), max(ys) - min(ys))
    for d in diameters:
        if d > s:
            s = d
    return s if s > 0 else 1.0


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
#
# Every equation is compiled into rows of four shapes, evaluated together
# over all rows of a sketch with analytic derivatives (see _Rows); z is the
# vector of unknowns followed by the model's constants (Model._pslot):
#
#   lin   sum c_i z[s_i] - v                                  (up to 3 terms)
#   proj  k g(u (x) V / |u|) + kr |F - E| + cr z[e] - v,  u = B - A,
#         V = sum c_j P_j, (x) the cross or dot product, g = id or abs
#   hyp   k0 |Q0 - P0| + h(k1 |Q1 - P1| + k2 |Q2 - P2| + c0 z[e0] + c1 z[e1]) - v,
#         h = id or -abs
#   ang   0.5 e (|u| + |w|),  e = angle from u = B - A to w = D - C less the
#         target, taken the short way round


_LIN, _PROJ, _HYP, _ANG = range(4)
_SUBST_ROW = (1.0, -1.0, 0.0, 0.0)   # the constants of a row a - b (a linear row)


class _Equations:
    """The residual function of one relation, dimension or arc: x -> list of
    floats, all zero when it holds; ``rows`` are its compiled rows."""

    __slots__ = ("m", "rows", "_ev")

    def __init__(self, m, rows):
        self.m = m
        self.rows = rows
        self._ev = None

    def __call__(self, x):
        if not self.rows:
            return []
        if self._ev is None:
            self._ev = _Rows([self.rows])
        z = _concat([np.asarray(x, dtype=float).reshape(-1), self.m._consts()])
        return self._ev.residual(z).tolist()


def _lin(m, terms, v=0.0):
    (s0, c0), (s1, c1), (s2, c2) = (list(terms) + [(m._n, 0.0)] * 3)[:3]
    return (_LIN, (s0, s1, s2), (float(c0), float(c1), float(c2), float(v)))


def _coincide(a, b):
    """Rows a - b (x, then y) of two slot pairs: the rows solved by substitution."""
    return [(_LIN, (a[0], b[0], b[0]), (1.0, -1.0, 0.0, 0.0)),
            (_LIN, (a[1], b[1], b[1]), (1.0, -1.0, 0.0, 0.0))]


def _radius_term(m, ident):
    """("h", centre, p1) for an arc, whose radius is |p1 - c|; ("l", slot) for a circle."""
    e = m.ent[ident]
    if e["type"] == "arc":
        return ("h", m._pslot(e["c"]), m._pslot(e["p1"]))
    return ("l", m._rslot(ident))


def _proj(m, A, B, V, k=1.0, dot=False, absval=False, rad=None, v=0.0):
    zz = (m._n, m._n)
    V = (list(V) + [(zz, 0.0)] * 3)[:3]
    E = F = zz
    e, kr, cr = m._n, 0.0, 0.0
    if rad is not None:
        term, c = rad
        if term[0] == "h":
            E, F, kr = term[1], term[2], c
        else:
            e, cr = term[1], c
    slots = (A[0], A[1], B[0], B[1], V[0][0][0], V[0][0][1], V[1][0][0], V[1][0][1],
             V[2][0][0], V[2][0][1], E[0], E[1], F[0], F[1], e)
    return (_PROJ, slots, (float(V[0][1]), float(V[1][1]), float(V[2][1]), float(k), float(kr),
                           float(cr), float(v), float(dot), float(absval)))


def _hyp(m, hyps, terms=(), v=0.0, absrest=False):
    """hyps: up to three (P, Q, k); terms: radius terms or (slot) pairs (term, c)."""
    if len(hyps) == 1 and not terms:   # one distance, the commonest row
        (P, Q, k), = hyps
        n = m._n
        return (_HYP, (P[0], P[1], Q[0], Q[1], n, n, n, n, n, n, n, n, n, n),
                (float(k), 0.0, 0.0, 0.0, 0.0, float(v), float(absrest)))
    zz = (m._n, m._n)
    hs = list(hyps)
    lins = []
    for term, c in terms:
        if term[0] == "h":
            hs.append((term[1], term[2], c))
        else:
            lins.append((term[1], c))
    assert len(hs) <= 3 and len(lins) <= 2
    hs = (hs + [(zz, zz, 0.0)] * 3)[:3]
    lins = (lins + [(m._n, 0.0)] * 2)[:2]
    slots = tuple(s for P, Q, _ in hs for s in (P[0], P[1], Q[0], Q[1])) + (lins[0][0], lins[1][0])
    return (_HYP, slots, (float(hs[0][2]), float(hs[1][2]), float(hs[2][2]), float(lins[0][1]),
                          float(lins[1][1]), float(v), float(absrest)))


def relation_equations(m, r):
    """The residual function of one relation (zero when it holds)."""
    t = r["type"]
    items = r["items"]
    # the relations of most sketches, as below but in fewer steps
    if t == "coincident" and len(items) == 2:
        if m.kind(items[0]) == "point" and m.kind(items[1]) == "point":
            return _Equations(m, _coincide(m._pslot(items[0]), m._pslot(items[1])))
    elif (t == "horizontal" or t == "vertical") and len(items) == 1 \
            and m.kind(items[0]) == "line":
        e = m.ent[items[0]]
        a, b = m._pslot(e["p1"]), m._pslot(e["p2"])
        return _Equations(m, [_coincide(b, a)[1 if t == "horizontal" else 0]])
    return _relation_equations(m, r, t, list(items))


def _relation_equations(m, r, t, items):
    kinds = [m.kind(i) for i in items]

    def need(cond):
        if not cond:
            names = " and ".join(str(k) for k in kinds) if kinds else "nothing"
            raise SketchError(f"'{t}' cannot relate {names}")

    def swap():
        items.reverse()
        kinds.reverse()

    P = m._pslot

    def ends(ln):
        e = m.ent[ln]
        return P(e["p1"]), P(e["p2"])

    def centre(ident):
        return P(m.ent[ident]["c"])

    if t == "coincident":
        need(len(items) == 2)
        if kinds[1] == "point" and kinds[0] != "point":
            swap()
        need(kinds[0] == "point")
        p, o = items
        if kinds[1] == "point":
            rows = _coincide(P(p), P(o))
        elif kinds[1] == "line":
            A, B = ends(o)
            rows = [_proj(m, A, B, [(P(p), 1.0), (A, -1.0)])]
        else:
            need(_is_round(kinds[1]))
            rows = [_hyp(m, [(centre(o), P(p), 1.0)], [(_radius_term(m, o), -1.0)])]
        return _Equations(m, rows)
    if t in ("horizontal", "vertical"):
        comp = 1 if t == "horizontal" else 0
        if len(items) == 1:
            need(kinds[0] == "line")
            a, b = ends(items[0])
        else:
            need(len(items) == 2 and kinds[0] == "point" and kinds[1] == "point")
            a, b = P(items[0]), P(items[1])
        return _Equations(m, [_coincide(b, a)[comp]])
    if t in ("parallel", "perpendicular", "collinear"):
        need(len(items) == 2 and kinds[0] == "line" and kinds[1] == "line")
        a1, a2 = ends(items[0])
        b1, b2 = ends(items[1])
        if t == "collinear":
            rows = [_proj(m, a1, a2, [(b1, 1.0), (a1, -1.0)]),
                    _proj(m, a1, a2, [(b2, 1.0), (a1, -1.0)])]
        else:
            rows = [_proj(m, a1, a2, [(b2, 1.0), (b1, -1.0)], dot=t == "perpendicular")]
        return _Equations(m, rows)
    if t == "equal":
        need(len(items) == 2)
        a, b = items
        if kinds[0] == "line" and kinds[1] == "line":
            a1, a2 = ends(a)
            b1, b2 = ends(b)
            return _Equations(m, [_hyp(m, [(a1, a2, 1.0), (b1, b2, -1.0)])])
        need(_is_round(kinds[0]) and _is_round(kinds[1]))
        ta, tb = _radius_term(m, a), _radius_term(m, b)
        if ta[0] == "l" and tb[0] == "l":
            return _Equations(m, [_lin(m, [(ta[1], 1.0), (tb[1], -1.0)])])
        return _Equations(m, [_hyp(m, [], [(ta, 1.0), (tb, -1.0)])])
    if t == "tangent":
        need(len(items) == 2)
        if kinds[1] == "line":
            swap()
        a, b = items
        s = m.shared_point(a, b)
        if kinds[0] == "line":
            need(_is_round(kinds[1]))
            A, B = ends(a)
            if s is not None:
                rows = [_proj(m, A, B, [(P(s), 1.0), (centre(b), -1.0)], dot=True)]
            else:
                rows = [_proj(m, A, B, [(centre(b), 1.0), (A, -1.0)], absval=True,
                              rad=(_radius_term(m, b), -1.0))]
            return _Equations(m, rows)
        need(_is_round(kinds[0]) and _is_round(kinds[1]))
        ca, cb = centre(a), centre(b)
        if s is not None:
            return _Equations(m, [_proj(m, ca, cb, [(P(s), 1.0), (ca, -1.0)], k=-1.0)])
        if "mode" in r:
            internal = r["mode"] == "internal"
        else:
            x0 = m.x0
            pa, pb = m.centre(x0, a), m.centre(x0, b)
            gap = math.hypot(pa[0] - pb[0], pa[1] - pb[1])
            internal = gap < max(m.radius(x0, a), m.radius(x0, b))
            _mark(m, r, "mode", "internal" if internal else "external")
        ta, tb = _radius_term(m, a), _radius_term(m, b)
        if internal:
            row = _hyp(m, [(ca, cb, 1.0)], [(ta, 1.0), (tb, -1.0)], absrest=True)
        else:
            row = _hyp(m, [(ca, cb, 1.0)], [(ta, -1.0), (tb, -1.0)])
        return _Equations(m, [row])
    if t == "concentric":
        need(len(items) == 2 and _is_round(kinds[0]) and _is_round(kinds[1]))
        return _Equations(m, _coincide(centre(items[0]), centre(items[1])))
    if t == "midpoint":
        need(len(items) == 2)
        if kinds[0] == "line":
            swap()
        need(kinds[0] == "point" and kinds[1] == "line")
        q = P(items[0])
        A, B = ends(items[1])
        return _Equations(m, [_lin(m, [(q[c], 1.0), (A[c], -0.5), (B[c], -0.5)]) for c in (0, 1)])
    if t == "symmetric":
        need(len(items) == 3 and kinds == ["point", "point", "line"])
        p, q = P(items[0]), P(items[1])
        A, B = ends(items[2])
        return _Equations(m, [_proj(m, A, B, [(p, 0.5), (q, 0.5), (A, -1.0)]),
                              _proj(m, A, B, [(q, 1.0), (p, -1.0)], dot=True)])
    if t == "fix":
        return _Equations(m, [])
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
    """Rows of a distance of zero, differentiable at their solution.

    |P - Q| has no derivative where it vanishes, which would make the status
    blame the dimension and count its freedoms as free; the equations of
    coincidence (or a signed distance) say the same and are smooth.
    """
    P = m._pslot
    order = sorted(kinds)

    def pos(i):
        return P(items[i]) if kinds[i] == "point" else P(m.ent[items[i]]["c"])

    def ends(ln):
        e = m.ent[ln]
        return P(e["p1"]), P(e["p2"])

    if kinds == ["point", "point"] or order in (["arc", "point"], ["circle", "point"]):
        return _coincide(pos(1), pos(0))
    if order == ["line", "point"]:
        p, ln = (items[0], items[1]) if kinds[0] == "point" else (items[1], items[0])
        A, B = ends(ln)
        return [_proj(m, A, B, [(P(p), 1.0), (A, -1.0)])]
    if kinds == ["line"]:
        A, B = ends(items[0])
        return _coincide(B, A)
    if kinds == ["line", "line"]:
        A, B = ends(items[0])
        return [_proj(m, A, B, [(ends(items[1])[0], 1.0), (A, -1.0)])]
    return _coincide(pos(1), pos(0))  # two arcs or circles (measure has refused anything else)


def _distance_row(m, items, kinds, v):
    """The row |measured distance| - v; refuses what measure refuses."""
    P = m._pslot
    order = sorted(kinds)

    def ends(ln):
        e = m.ent[ln]
        return P(e["p1"]), P(e["p2"])

    def centre(ident):
        return P(m.ent[ident]["c"])

    if kinds == ["point", "point"]:
        return _hyp(m, [(P(items[0]), P(items[1]), 1.0)], v=v)
    if order == ["line", "point"]:
        p, ln = items if kinds[0] == "point" else items[::-1]
        A, B = ends(ln)
        return _proj(m, A, B, [(P(p), 1.0), (A, -1.0)], absval=True, v=v)
    if kinds == ["line"]:
        A, B = ends(items[0])
        return _hyp(m, [(A, B, 1.0)], v=v)
    if kinds == ["line", "line"]:
        A, B = ends(items[0])
        return _proj(m, A, B, [(ends(items[1])[0], 1.0), (A, -1.0)], absval=True, v=v)
    if order in (["arc", "point"], ["circle", "point"]):
        p, o = items if kinds[0] == "point" else items[::-1]
        return _hyp(m, [(centre(o), P(p), 1.0)], v=v)
    if len(kinds) == 2 and _is_round(kinds[0]) and _is_round(kinds[1]):
        return _hyp(m, [(centre(items[0]), centre(items[1]), 1.0)], v=v)
    names = " and ".join(str(k) for k in kinds)
    raise SketchError(f"a distance cannot be measured between {names}")


def dimension_equations(m, d):
    """The residual function of one driving dimension (zero when it holds)."""
    t = d["type"]
    items = d["items"]
    kinds = [m.kind(i) for i in items]
    v = float(d["value"])
    if t != "angle" and not v > 0 and not (v == 0 and t in ("distance", "hdistance", "vdistance")):
        raise SketchError("a dimension must be greater than zero")
    if t == "distance":
        row = _distance_row(m, list(items), kinds, v)
        if v == 0:
            return _Equations(m, _zero_distance(m, list(items), kinds))
        return _Equations(m, [row])
    if t in ("hdistance", "vdistance"):
        axis = 0 if t == "hdistance" else 1
        if len(items) == 2 and all(k == "point" or _is_round(k) for k in kinds):
            ids = [i if k == "point" else m.ent[i]["c"] for i, k in zip(items, kinds)]
        elif kinds == ["line"]:
            ids = m.points_of(items[0])
        else:
            raise SketchError("a horizontal or vertical distance needs two points or a line")
        if d.get("sign") is None:
            sign = 1.0 if m.pt(m.x0, ids[1])[axis] - m.pt(m.x0, ids[0])[axis] >= 0 else -1.0
            _mark(m, d, "sign", sign)
        else:
            sign = float(d["sign"])
        a, b = m._pslot(ids[0])[axis], m._pslot(ids[1])[axis]
        if sign * v == 0:
            return _Equations(m, [(_LIN, (b, a, a), (1.0, -1.0, 0.0, 0.0))])
        return _Equations(m, [_lin(m, [(b, 1.0), (a, -1.0)], sign * v)])
    if t == "angle":
        if kinds != ["line", "line"]:
            raise SketchError("an angle needs two lines")
        if d.get("sign") is None:
            u, w = _directions(m, m.x0, items)
            sign = 1.0 if _cross(u, w) >= 0 else -1.0
            _mark(m, d, "sign", sign)
        else:
            sign = float(d["sign"])
        la, lb = m.ent[items[0]], m.ent[items[1]]
        slots = m._pslot(la["p1"]) + m._pslot(la["p2"]) + m._pslot(lb["p1"]) + m._pslot(lb["p2"])
        return _Equations(m, [(_ANG, slots, (sign * math.radians(v),))])
    if t in ("radius", "diameter"):
        if len(kinds) != 1 or not _is_round(kinds[0]):
            raise SketchError(f"a {t} needs an arc or a circle")
        k = 1.0 if t == "radius" else 2.0
        term = _radius_term(m, items[0])
        if term[0] == "l":
            return _Equations(m, [_lin(m, [(term[1], k)], v)])
        return _Equations(m, [_hyp(m, [], [(term, k)], v=v)])
    raise SketchError(f"unknown dimension '{t}'")


# --------------------------------------------------------------------------
# Equation blocks: (kind, index, function, unknowns it depends on)


def _arc_equations_one(m, e):
    """Both ends of an arc lie at the same distance from its centre."""
    P = m._pslot
    c = P(e["c"])
    return _Equations(m, [_hyp(m, [(c, P(e["p2"]), 1.0), (c, P(e["p1"]), -1.0)])])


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


class _BlockVars:
    """The unknowns of a block (``_block_vars``), found when first asked for:
    the compiled equations carry their own.  Reads as that index array."""

    __slots__ = ("_m", "_items", "_v")

    def __init__(self, m, items):
        self._m, self._items, self._v = m, tuple(items), None

    def _get(self):
        if self._v is None:
            self._v = _block_vars(self._m, self._items)
        return self._v

    def __array__(self, dtype=None):
        v = self._get()
        return v if dtype is None else v.astype(dtype, copy=False)

    def __iter__(self):
        return iter(self._get())

    def __len__(self):
        return len(self._get())

    def __getitem__(self, k):
        return self._get()[k]

    def tolist(self):
        return self._get().tolist()


def _file_rows(flat, subst, rows, row):
    """File ``rows`` (shape, slots, constants) from row number ``row`` on into the
    per-shape lists of ``flat``, noting the substitution rows a - b in ``subst``."""
    for j, r in enumerate(rows, row):
        fl = flat[r[0]]
        fl[0].append(j)
        fl[1].extend(r[1])
        fl[2].extend(r[2])
        if r[2] == _SUBST_ROW:
            subst.append((j, r[1][0], r[1][1]))


def _kind_or_none(ent, ident):
    """The type of a known entity or "point" for the origin, else None."""
    if ident == ORIGIN:
        return "point"
    e = ent.get(ident) if type(ident) is str else None
    return e["type"] if e is not None else None


def _blocks(m):
    """Equation blocks: (kind, index, function, unknowns it depends on)."""
    blocks = []
    arcs = [e for e in m.ent.values() if e.get("type") == "arc"]
    for i, e in enumerate(arcs):
        blocks.append(("arc", i, _arc_equations_one(m, e), _BlockVars(m, [e["id"]])))
    ent, P = m.ent, m._pslot

    # the relations and dimensions of most sketches, as relation_equations and
    # dimension_equations build them, in fewer steps; anything else through those
    for i, r in enumerate(m.sk.get("relations") or []):
        items = r["items"]
        t = r.get("type")
        f = None
        if type(items) is list:
            if len(items) == 1 and (t == "horizontal" or t == "vertical"):
                e = ent.get(items[0]) if type(items[0]) is str else None
                if e is not None and e["type"] == "line":
                    a, b = P(e["p1"]), P(e["p2"])
                    c = 1 if t == "horizontal" else 0
                    f = _Equations(m, [(_LIN, (b[c], a[c], a[c]), (1.0, -1.0, 0.0, 0.0))])
            elif len(items) == 2 and t == "coincident" and _kind_or_none(ent, items[0]) == "point" \
                    and _kind_or_none(ent, items[1]) == "point":
                f = _Equations(m, _coincide(P(items[0]), P(items[1])))
        blocks.append(("relation", i, f if f is not None else relation_equations(m, r),
                       _BlockVars(m, items)))
    for i, d in enumerate(m.sk.get("dims") or []):
        if d.get("driven"):
            continue
        items = d["items"]
        f = None
        if d.get("type") == "distance" and type(items) is list and 1 <= len(items) <= 2:
            v = d["value"]
            v = float(v) if type(v) in (int, float) else 0.0
            if v > 0:
                if len(items) == 1:
                    e = ent.get(items[0]) if type(items[0]) is str else None
                    if e is not None and e["type"] == "line":
                        f = _Equations(m, [_hyp(m, [(P(e["p1"]), P(e["p2"]), 1.0)], v=v)])
                elif _kind_or_none(ent, items[0]) == "point" and _kind_or_none(ent, items[1]) == "point":
                    f = _Equations(m, [_hyp(m, [(P(items[0]), P(items[1]), 1.0)], v=v)])
        blocks.append(("dimension", i, f if f is not None else dimension_equations(m, d),
                       _BlockVars(m, items)))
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
        for j in b[3].tolist() if hasattr(b[3], "tolist") else b[3]:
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
    parts = [((row_part == i).nonzero()[0], np.array(cols, dtype=np.intp))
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
            if _nnz((s > _CUTOFF * s[0]) & (s <= cut)):  # the whole matrix cuts deeper
                sol = np.linalg.lstsq(A, r[rows], rcond=cut / s[0])[0]
            d[cols] = sol
    return d


def _lm(blocks, x0, scale, soft=None, iters=60):
    """Damped Gauss-Newton from x0; returns the last accepted vector.

    soft = (indices, targets, weight) adds the rows weight (x[i] - target),
    which pull chosen unknowns towards targets.  Each step is the
    minimum-norm least-squares correction, halved until the sum of squares
    drops; the groups of unknowns that no equation joins are stepped, halved
    and stopped each on its own (``_System.run``).
    """
    return _System(blocks, x0).run(x0, scale, soft, iters)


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
                    nz = ((B != 0.0).any(axis=0)).nonzero()[0]
                    before = np.linalg.norm(B, axis=1)
                    B = B - (B[:, nz] @ Q[:, nz].T) @ Q
                    if _nnz(np.linalg.norm(B, axis=1) < 0.7 * before):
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
    if len(x) == 0:
        return {"status": "fully defined", "dof": 0, "free": [], "redundant": []}
    with _ONE_BLAS_THREAD:
        return _status_of(_System(blocks, x), m.size, _owners(m), x)


def _potrs_of(lib):
    """X = M^-1 B from the Cholesky factor L of M (M = L L^T, NumPy's lower
    factor), by LAPACK's dpotrs of the library lib: B a vector, or k x n for
    k right-hand sides (returns the k x n solutions); None where lib has none."""
    import ctypes
    try:
        f = lib.dpotrs_
    except AttributeError:
        return None
    p = ctypes.POINTER
    f.restype = None
    f.argtypes = [ctypes.c_char_p, p(ctypes.c_int), p(ctypes.c_int), ctypes.c_void_p,
                  p(ctypes.c_int), ctypes.c_void_p, p(ctypes.c_int), p(ctypes.c_int)]
    up = ctypes.c_char_p(b"U")   # L in rows is L^T (upper) in LAPACK's columns

    def potrs(L, b):
        L = np.ascontiguousarray(L, dtype=float)
        x = np.array(b, dtype=float, order="C")
        n = L.shape[0]
        k = 1 if x.ndim == 1 else x.shape[0]
        if n == 0 or x.size == 0:
            return x
        ni, ki, info = ctypes.c_int(n), ctypes.c_int(k), ctypes.c_int(0)
        f(up, ctypes.byref(ni), ctypes.byref(ki), L.ctypes.data, ctypes.byref(ni),
          x.ctypes.data, ctypes.byref(ni), ctypes.byref(info))
        if info.value != 0:
            raise np.linalg.LinAlgError("dpotrs failed")
        return x

    return potrs


def _band_of(lib):
    """(factor, solve) of LAPACK's dpbtrf and dpbtrs in the library lib, on a
    lower band stored as NumPy's n x (kd + 1) array ab (ab[j, i - j] = A[i, j]),
    the right-hand sides k x n; None where lib has none."""
    import ctypes
    try:
        ftrf, ftrs = lib.dpbtrf_, lib.dpbtrs_
    except AttributeError:
        return None
    p = ctypes.POINTER
    i = p(ctypes.c_int)
    ftrf.restype = ftrs.restype = None
    ftrf.argtypes = [ctypes.c_char_p, i, i, ctypes.c_void_p, i, i]
    ftrs.argtypes = [ctypes.c_char_p, i, i, i, ctypes.c_void_p, i, ctypes.c_void_p, i, i]
    lo = ctypes.c_char_p(b"L")

    def factor(ab):
        """The band's Cholesky factor in place of ab; False where it is not
        positive definite."""
        n, kd = ab.shape[0], ab.shape[1] - 1
        ni, ki, ld, info = ctypes.c_int(n), ctypes.c_int(kd), ctypes.c_int(kd + 1), ctypes.c_int(0)
        ftrf(lo, ctypes.byref(ni), ctypes.byref(ki), ab.ctypes.data, ctypes.byref(ld),
             ctypes.byref(info))
        return info.value == 0

    def solve(ab, b):
        x = np.array(b, dtype=float, order="C")
        n, kd = ab.shape[0], ab.shape[1] - 1
        k = 1 if x.ndim == 1 else x.shape[0]
        if n == 0 or x.size == 0:
            return x
        ni, ki, ri, ld = ctypes.c_int(n), ctypes.c_int(kd), ctypes.c_int(k), ctypes.c_int(kd + 1)
        info = ctypes.c_int(0)
        ftrs(lo, ctypes.byref(ni), ctypes.byref(ki), ctypes.byref(ri), ab.ctypes.data,
             ctypes.byref(ld), x.ctypes.data, ctypes.byref(ni), ctypes.byref(info))
        if info.value != 0:
            raise np.linalg.LinAlgError("dpbtrs failed")
        return x

    return factor, solve


class _OneBlasThread:
    """A context in which OpenBLAS, where NumPy uses it, runs on one thread.

    The solver's dense matrices have a few hundred rows at most: a pool of
    BLAS threads costs more to wake and join than it saves there, and on a
    busy machine its spinning threads take several times the work.  The
    count is set to one when the first of any concurrent solves enters and
    put back when the last leaves; any other BLAS is left as it is.  The
    solver's results then do not depend on the thread count."""

    def __init__(self):
        self._lock = threading.Lock()
        self._depth = 0
        self._saved = None
        self._lib = _MISSING
        self.one = False   # LAPACK runs on one thread now: its solvers are the fastest
        self.potrs = None  # LAPACK's dpotrs where the library has it
        self.band = None   # LAPACK's band Cholesky (see _band_of) where it has it

    @staticmethod
    def _libs():
        """The OpenBLAS libraries loaded in this process (ctypes handles)."""
        import ctypes
        try:
            with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
                paths = sorted({ln.split()[-1] for ln in f if "openblas" in ln.rsplit("/", 1)[-1]
                                or "/openblas" in ln})
        except OSError:
            return
        for path in paths:
            try:
                yield ctypes.CDLL(path)
            except OSError:
                continue

    @staticmethod
    def _find():
        import ctypes
        for lib in _OneBlasThread._libs():
            try:
                get, put = lib.openblas_get_num_threads, lib.openblas_set_num_threads
            except AttributeError:
                continue
            get.restype, get.argtypes = ctypes.c_int, []
            put.restype, put.argtypes = None, [ctypes.c_int]
            return get, put
        return None

    @staticmethod
    def _find_potrs():
        for lib in _OneBlasThread._libs():
            f = _potrs_of(lib)
            if f is not None:
                return f
        return None

    @staticmethod
    def _find_band():
        for lib in _OneBlasThread._libs():
            f = _band_of(lib)
            if f is not None:
                return f
        return None

    def __enter__(self):
        with self._lock:
            if self._depth == 0:
                if self._lib is _MISSING:
                    self._lib = self._find()
                    self.potrs = self._find_potrs() if self._lib is not None else None
                    self.band = self._find_band() if self.potrs is not None else None
                if self._lib is not None:
                    n = self._lib[0]()
                    if n > 1:
                        self._lib[1](1)
                        self._saved = n
                    self.one = True
            self._depth += 1
        return self

    def __exit__(self, *exc):
        with self._lock:
            self._depth -= 1
            if self._depth == 0:
                self.one = False
                if self._saved is not None:
                    self._lib[1](self._saved)
                    self._saved = None
        return False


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

    The compiled equations of the last few sketch structures are kept: a
    sketch that differs from one solved before only in its coordinates and
    in the positions of fixed items (a drag step, a solve after a move)
    reuses them, with the same result as a solve from scratch.
    """
    with _ONE_BLAS_THREAD:
        try:
            return _solve(sk, drag)
        except (TypeError, OverflowError, KeyError, ValueError) as err:
            # a record of the wrong form (a hand-edited file) is told by what is
            # wrong with it, sought only now that the solve has failed
            problem = None if isinstance(err, SketchError) else record_problem(sk)
            if problem is None:
                raise
            raise SketchError(problem) from None


def _number(v):
    try:
        float(v)
    except (TypeError, ValueError, OverflowError):
        return False
    return True


#: The point references of each entity type, and the numbers each holds.
_REFS = {"line": ("p1", "p2"), "arc": ("c", "p1", "p2"), "circle": ("c",)}
_NUMBERS = {"point": ("x", "y"), "circle": ("r",)}


def record_problem(sk):
    """The first entry of the sketch record ``sk`` of a form no solve reads, as a
    sentence, or None: an entity, relation or dimension that is not a record, an id
    that is no single value, a point's coordinate or a circle's radius that is not a
    number, a reference to a point the sketch lacks, a relation or dimension without
    a text type or a list of items, a dimension's value that is not a number."""
    ents = sk.get("entities") or []
    ids = {ORIGIN}
    for n, e in enumerate(ents, 1):
        if not isinstance(e, dict):
            return f"entity {n} of the sketch is not a record"
        if not _hashable(e.get("id")):
            return f"entity {n} of the sketch has an id that is not a text"
        if e.get("type") == "point":
            ids.add(e.get("id"))
    for n, e in enumerate(ents, 1):
        t = e.get("type")
        name = f"{t} '{e.get('id')}'" if isinstance(t, str) else f"entity {n} of the sketch"
        for key in _NUMBERS.get(t, ()):
            if (key in e or t == "point") and not _number(e.get(key)):
                return f"{name}: its {'radius' if key == 'r' else key} is not a number"
        for key in _REFS.get(t, ()):
            if key in e or t != "circle":
                ref = e.get(key)
                if not _hashable(ref) or ref not in ids:
                    return f"{name} refers to the missing point {ref!r}"
    for key, what in (("relations", "relation"), ("dims", "dimension")):
        for n, r in enumerate(sk.get(key) or [], 1):
            if not isinstance(r, dict):
                return f"{what} {n} of the sketch is not a record"
            t = r.get("type")
            if not isinstance(t, str):
                return f"{what} {n} of the sketch has no text type"
            if not isinstance(r.get("items"), list):
                return f"{what} {n} of the sketch ('{t}') has items that are not a list"
            if key == "dims" and r.get("value") is not None and not _number(r["value"]):
                return f"{what} {n} of the sketch ('{t}') has a value that is not a number"
    return None


def _unreachable(sk):
    """Whether a driving dimension asks for a size no drawing has: a value that is not
    finite (1e400 typed, or a record written so). The solve's linear algebra cannot
    start from it."""
    for d in sk.get("dims") or ():
        if isinstance(d, dict) and not d.get("driven") and _number(d.get("value")):
            v = float(d["value"])
            # a size that is not above zero is the equations' own refusal
            if not math.isfinite(v) and (d.get("type") == "angle" or v > 0):
                return True
    return False


def _solve(sk, drag):
    key = _structure_key(sk)
    comp = _CACHE.get(key) if key is not None else None
    if comp is None:
        m = Model(sk, key[0] if key is not None else None)
        m._marks = []
        sy = _System.of_model(m)
        comp = _Compiled(m, sy, key[0] if key is not None else None)
        marks = m._marks
        if key is not None and not marks and comp.reusable:
            _CACHE.put(key, comp)
        x0, scale = m.x0, m.size
    else:
        m = None
        x0, scale, sy = comp.read(sk)
        marks = ()
    if _unreachable(sk):
        # after the record's own checks, which tell a record of the wrong form first
        return {"status": "not solved", "dof": 0, "free": [], "redundant": [],
                "converged": False}
    if not drag:
        # a drag starts from a solved drawing, its angles held
        x0 = _turned(sk, comp.index, x0)
    x = None
    got = []
    if drag:
        idx = []
        tgt = []
        for pid, target in drag.items():
            for k in (0, 1):
                j = comp.index.get((pid, k)) if _hashable(pid) else None
                if j is not None:
                    idx.append(j)
                    tgt.append(float(target[k]))
        if idx:
            x = x0.copy()
            x[idx] = tgt
            soft = (np.array(idx, dtype=np.intp), np.array(tgt, dtype=float), _SOFT_WEIGHT)
            x = sy.drag(x0, scale, soft[0], soft[1], iters=40)
            x = sy.run(x, scale, res_out=got)
    if x is None:
        x = sy.run(x0, scale, res_out=got)
    res = got[0] if got else np.abs(sy.residual(x))
    # a coordinate that is not a number (a hand-edited record) satisfies no equation but
    # leaves none when substitution takes it in: a solve that would write one has failed
    converged = bool((res.size == 0 or res.max() < _ACCEPT * scale) and np.isfinite(x).all())
    if x.size:
        st = comp.status(sy, scale, x)
    else:
        st = {"status": "fully defined", "dof": 0, "free": [], "redundant": []}
    if converged:
        if m is not None:
            m.apply(x)         # a first solve: the model writes its own record
        else:
            comp.apply(sk, x)
        for rec, key_, value in marks:
            rec[key_] = value
    st["converged"] = converged
    if not converged:
        st["status"] = "not solved"
    return st


# --------------------------------------------------------------------------
# The start of a solve: lines turned to their angle dimensions

#: an angle error (radians) below which the lines are left as drawn
_TURN_FROM = 1e-6


def _turned(sk, index, x):
    """``x`` with the lines of the driving angle dimensions turned to their angles.

    The solve moves the geometry as little as possible, and the least move that
    gives a line a new angle brings its free end square onto the new direction:
    the line shrinks by the cosine of the turn (to nothing at 90 degrees, where
    the angle is lost and the solve fails). A user expects the line to turn and
    keep its length, so the solve starts from the lines turned: the second line
    of the dimension (the first where the second cannot turn) about its fixed
    end, else about the end it shares with the other line, else about its
    middle; the points coincident with a moved end move with it. A line turns
    unless both its ends are fixed or a horizontal or vertical relation holds
    it, and a dimension whose lines a turn before has moved an end of is left
    alone (turning the lines of a chain one after the other, each bent by the
    turn before, lengthened them without end). The other equations then settle
    from there by the least move.
    """
    dims = [d for d in sk.get("dims") or () if d.get("type") == "angle"
            and not d.get("driven") and len(d.get("items") or ()) == 2]
    if not dims or not x.size:
        return x
    ents = {e.get("id"): e for e in sk.get("entities") or ()}

    def at(pid):
        j = index.get((pid, 0))
        if j is not None:
            return x[j], x[index[(pid, 1)]]
        if pid == ORIGIN:
            return 0.0, 0.0
        e = ents[pid]
        return float(e["x"]), float(e["y"])

    def ends(ln):
        e = ents.get(ln)
        return (e["p1"], e["p2"]) if e is not None and e.get("type") == "line" else None

    def direction(ln):
        (ax, ay), (bx, by) = (at(p) for p in ends(ln))
        return bx - ax, by - ay

    # the angle errors of all the dimensions at once: most solves have none to turn
    work, pids = [], []
    for d in dims:
        la, lb = d["items"]
        a, b = ends(la), ends(lb)
        if a is None or b is None or not _number(d.get("value")):
            continue
        work.append((la, lb, d.get("sign"), float(d["value"])))
        pids += (*a, *b)
    if not work:
        return x
    cols = np.fromiter((index.get((p, 0), -1) for p in pids), dtype=np.intp, count=len(pids))
    P = np.empty((len(pids), 2))
    known = cols >= 0
    P[known, 0], P[known, 1] = x[cols[known]], x[cols[known] + 1]
    for k in np.flatnonzero(~known):
        P[k] = at(pids[k])
    P = P.reshape(-1, 4, 2)
    u, w = P[:, 1] - P[:, 0], P[:, 3] - P[:, 2]
    cross = u[:, 0] * w[:, 1] - u[:, 1] * w[:, 0]
    phi = np.arctan2(cross, u[:, 0] * w[:, 0] + u[:, 1] * w[:, 1])
    sign = np.array([float(sg) if sg is not None else np.nan for _, _, sg, _ in work])
    sign = np.where(np.isnan(sign), np.where(cross >= 0, 1.0, -1.0), sign)
    target = sign * np.radians([v for *_, v in work])
    e = np.abs(np.mod(phi - target + math.pi, 2.0 * math.pi) - math.pi)
    if not (e > _TURN_FROM).any():
        return x
    work = [(la, lb, t) for (la, lb, _, _), t in zip(work, target.tolist())]
    x = x.copy()
    groups = locked = None
    moved_here = set()

    def free(p):
        return all((k, 0) in index for k in groups.get(p, (p,)))

    def turns(ln):
        p, q = ends(ln)
        return ln not in locked and (free(p) or free(q))

    for la, lb, target in work:
        if moved_here.intersection(ends(la) + ends(lb)):
            continue  # a line a turn before has bent: the settling takes it from there
        u, w = direction(la), direction(lb)
        if not (math.hypot(*u) > 0 and math.hypot(*w) > 0):
            continue
        phi = math.atan2(_cross(u, w), u[0] * w[0] + u[1] * w[1])
        e = (phi - target + math.pi) % (2.0 * math.pi) - math.pi
        if not abs(e) > _TURN_FROM:
            continue
        if groups is None:
            groups, locked = _turn_blocks(sk, ents, index)
        if turns(lb):
            ln, other, delta = lb, la, -e
        elif turns(la):
            ln, other, delta = la, lb, e
        else:
            continue
        p, q = ends(ln)
        shared = set(groups.get(ends(other)[0], (ends(other)[0],))) | set(
            groups.get(ends(other)[1], (ends(other)[1],)))
        if not free(p):
            pivot, moved = at(p), [q]
        elif not free(q):
            pivot, moved = at(q), [p]
        elif p in shared:
            pivot, moved = at(p), [q]
        elif q in shared:
            pivot, moved = at(q), [p]
        else:
            (ax, ay), (bx, by) = at(p), at(q)
            pivot, moved = (0.5 * (ax + bx), 0.5 * (ay + by)), [p, q]
        c, s = math.cos(delta), math.sin(delta)
        for m in moved:
            px, py = at(m)
            dx, dy = px - pivot[0], py - pivot[1]
            nx, ny = pivot[0] + c * dx - s * dy, pivot[1] + s * dx + c * dy
            for k in groups.get(m, (m,)):
                moved_here.add(k)
                j = index.get((k, 0))
                if j is not None:
                    x[j], x[index[(k, 1)]] = nx, ny
    return x


def _turn_blocks(sk, ents, index):
    """(point id -> the points coincident with it, itself included; the lines that a
    horizontal or vertical relation holds) for ``_turned``."""
    parent = {}

    def root(p):
        while parent.get(p, p) != p:
            p = parent[p]
        return p

    def is_point(i):
        return i == ORIGIN or (ents.get(i) or {}).get("type") == "point"

    locked = set()
    lines = {(e["p1"], e["p2"]): i for i, e in ents.items() if e.get("type") == "line"}
    for r in sk.get("relations") or ():
        t, items = r.get("type"), list(r.get("items") or ())
        if t == "coincident" and len(items) == 2 and all(map(is_point, items)):
            a, b = root(items[0]), root(items[1])
            if a != b:
                parent[a] = b
        elif t in ("horizontal", "vertical"):
            if len(items) == 1:
                locked.add(items[0])
            elif len(items) == 2:
                for key in (tuple(items), tuple(items[::-1])):
                    if key in lines:
                        locked.add(lines[key])
    members = {}
    for p in parent:
        members.setdefault(root(p), []).append(p)
    groups = {}
    for r, ps in members.items():
        g = tuple(dict.fromkeys(ps + [r]))
        for p in g:
            groups[p] = g
    return groups, locked


_ONE_BLAS_THREAD = _OneBlasThread()


def _structure_key(sk):
    """What the compiled equations of a sketch record depend on, besides its
    coordinates and circle radii: the kinds, ids and references of its
    entities, its relations and its dimensions; None for a record that
    cannot be keyed (the solve builds it from scratch and reports it)."""
    try:
        ents = tuple([(e.get("type"), e.get("id"), e.get("p1"), e.get("p2"), e.get("c", _MISSING),
                       tuple(e["pts"]) if "pts" in e else None)
                      for e in sk.get("entities") or []])
        rels = tuple([(r.get("type"), tuple(r["items"]), r.get("mode"))
                      for r in sk.get("relations") or []])
        dims = tuple([(d.get("type"), tuple(d["items"]), d.get("value"), d.get("driven"),
                       d.get("sign")) for d in sk.get("dims") or []])
        key = _Key((ents, rels, dims))
    except (TypeError, KeyError, AttributeError):
        return None
    return key


class _Key(tuple):
    """A structure key that hashes its items once (the cache hashes it on
    every look-up and store)."""

    def __init__(self, items):
        self._h = tuple.__hash__(self)

    def __hash__(self):
        return self._h


class _Compiled:
    """The equations of one sketch structure, compiled once: the system, the
    layout of the unknowns and where every number of it is read from and
    written to in a record of that structure (worked out when a record is
    first read, from the structure key ``ents``: a first solve needs none of
    it).  Holds no record."""

    def __init__(self, m, sy, ents=None):
        pos = m._pos
        # duplicate ids: the model reads the last entity of an id and writes all of them
        self.reusable = len(pos) == m._ids and ents is not None
        self._index = m._index
        self._index_src = (m._slots, m._rindex)
        self.sy = sy
        self._own = None
        self.n = m.x0.size
        self._last = None
        self._maps = None
        if not self.reusable:
            self._model = m
            self._own = _owners(m)
            return
        self._from = (pos, ents, m.points, m._csrc, m.fixed)
        self._slots = m._slots

    @property
    def index(self):
        """The model's ``index``, made when first asked for."""
        if self._index is None:
            self._index = _index_of(*self._index_src)
        return self._index

    def owners(self):
        """``_owners`` of the structure, worked out from its key when first asked
        for (a status without free unknowns needs none)."""
        if self._own is None:
            self._own = _owners_of(self._from[1] if self._from is not None else self._ents,
                                   self._slots, self.index)
        return self._own

    def _mapped(self):
        """(pt_pos, circ_pos, n_size, x_map, c_map, writes, radii), made once."""
        if self._maps is not None:
            return self._maps
        pos, ents, points, csrc, fixed = self._from
        index = self.index
        pt_pos = [pos[p] for p in points if p != ORIGIN]
        # circles: those with a centre (they give the size), then fixed ones without
        circ_pos = [pos[k[1]] for k in ents if k[0] == "circle" and k[4] is not _MISSING]
        n_size = len(circ_pos)
        for s in csrc:
            if s is not None and s[1] == "r" and pos[s[0]] not in circ_pos:
                circ_pos.append(pos[s[0]])
        # the numbers read: x and y of every point, then r of every circle,
        # then a zero; the unknowns and the constants are picked from them
        where = {}
        for k, i in enumerate(pt_pos):
            where[(ents[i][1], 0)] = 2 * k
            where[(ents[i][1], 1)] = 2 * k + 1
        for k, i in enumerate(circ_pos):
            where[(ents[i][1], 2)] = 2 * len(pt_pos) + k
        zero = 2 * len(pt_pos) + len(circ_pos)
        x_map = np.empty(self.n, dtype=np.intp)
        x_map[np.fromiter(index.values(), dtype=np.intp, count=self.n)] = \
            np.fromiter((where[key] for key in index), dtype=np.intp, count=self.n)
        c_map = np.array([zero if s is None else where[(s[0], 2 if s[1] == "r" else s[1])]
                          for s in csrc], dtype=np.intp)
        writes = [(i, index[(k[1], 0)], index[(k[1], 1)]) for i, k in enumerate(ents)
                  if k[0] == "point" and k[1] not in fixed]
        radii = [(i, index[(k[1], 2)]) for i, k in enumerate(ents)
                 if k[0] == "circle" and (k[1], 2) in index]
        self._maps = (pt_pos, circ_pos, n_size, x_map, c_map, writes, radii)
        self._ents = ents
        self._from = None
        return self._maps

    def status(self, sy, scale, x):
        """The status of the system sy at x (``_status_of``).  It depends on x
        only through the derivatives, so the last one is kept with the
        unknowns those read and the constants: a drag frame that moves only
        points no non-linear equation names (or nothing) is answered from it."""
        key = (x[sy.vary].tobytes(), sy.consts.tobytes(), scale if sy.generic else None)
        last = self._last
        if last is not None and last[0] == key:
            st = last[1]
        else:
            st = _status_of(sy, scale, self.owners, x)
            self._last = (key, st)
        return dict(st, free=list(st["free"]), redundant=list(st["redundant"]))

    def read(self, sk):
        """(unknowns as drawn, sketch size, system on the record's constants) of a
        record of this structure."""
        pt_pos, circ_pos, n_size, x_map, c_map, _, _ = self._mapped()
        ents = sk.get("entities") or []
        v = []
        for i in pt_pos:
            e = ents[i]
            v.append(float(e["x"]))
            v.append(float(e["y"]))
        np_ = len(v)
        for i in circ_pos:
            v.append(float(ents[i]["r"]))
        size = _extent([0.0] + v[0:np_:2], [0.0] + v[1:np_:2],
                       [2.0 * r for r in v[np_:np_ + n_size]])
        v.append(0.0)
        v = np.array(v)
        return v[x_map], size, self.sy.with_consts(v[c_map])

    def apply(self, sk, x):
        """Write the unknowns x into a record of this structure (free points and radii)."""
        if not self.reusable:
            self._model.apply(x)
            return
        _, _, _, _, _, writes, radii = self._mapped()
        ents = sk.get("entities") or []
        xl = x.tolist()
        for i, jx, jy in writes:
            e = ents[i]
            e["x"] = xl[jx]
            e["y"] = xl[jy]
        for i, j in radii:
            ents[i]["r"] = xl[j]


class _Lru:
    """A small map that forgets its least recently used entries."""

    def __init__(self, size):
        self.size = size
        self._d = {}
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            v = self._d.pop(key, None)
            if v is not None:
                self._d[key] = v
            return v

    def put(self, key, value):
        with self._lock:
            self._d.pop(key, None)
            self._d[key] = value
            while len(self._d) > self.size:
                self._d.pop(next(iter(self._d)))

    def clear(self):
        with self._lock:
            self._d.clear()


_CACHE = _Lru(8)


# --------------------------------------------------------------------------
# Compiled rows: residuals and analytic derivatives, all rows of a shape at once
#
# A kernel (z, S, C, jac) gives (residuals, None), or with jac the derivatives
# by slot as its second value (its first is then not to be used).


def _safe(v):
    """v where it exceeds 1e-300, else 1e-300 (a NaN too)."""
    return np.fmax(v, 1e-300)


def _hypot_d(dx, dy):
    """|d| and the derivative of |d| along d (zero where d vanishes)."""
    h = np.hypot(dx, dy)
    inv = np.divide(1.0, h, out=np.zeros(h.shape), where=h > 0)
    return h, dx * inv, dy * inv


def _k_lin(z, S, C, jac):
    if jac:
        return None, C[:, :3]
    P = C[:, :3] * z[S]
    return P[:, 0] + P[:, 1] + P[:, 2] - C[:, 3], None


def _k_proj(z, S, C, jac, var=(None, True, True, True, True)):
    """var: (dot, abs, radius distance, radius unknown, third point of V) of
    the rows; dot None for rows of both products, the others False where no
    row has them."""
    dot, absval, hrad, lrad, third = var
    Z = z[S] if hrad or lrad else z[S[:, :10]]
    u = Z[:, 2:4] - Z[:, 0:2]           # the points by pairs of columns
    ux, uy = u[:, 0], u[:, 1]
    c0, c1, c2 = C[:, 0], C[:, 1], C[:, 2]
    V = C[:, 0:1] * Z[:, 4:6] + C[:, 1:2] * Z[:, 6:8]
    if third:
        V = V + C[:, 2:3] * Z[:, 8:10]
    vx, vy = V[:, 0], V[:, 1]
    if dot is None:
        dot = C[:, 7] != 0
        num = _where(dot, ux * vx + uy * vy, ux * vy - uy * vx)
    else:
        num = ux * vx + uy * vy if dot else ux * vy - uy * vx
    L = np.hypot(ux, uy)
    Ls = _safe(L)
    q = num / Ls
    if absval:
        absval = C[:, 8] != 0
    k = C[:, 3]
    if jac:
        if hrad:
            r2 = Z[:, 12:14] - Z[:, 10:12]
            _, hx, hy = _hypot_d(r2[:, 0], r2[:, 1])
    else:
        res = k * (_where(absval, np.abs(q), q) if absval is not False else q)
        if hrad:
            r2 = Z[:, 12:14] - Z[:, 10:12]
            res = res + C[:, 4] * np.hypot(r2[:, 0], r2[:, 1])
        if lrad:
            res = res + C[:, 5] * Z[:, 14]
        return res - C[:, 6], None
    s = k * _where(absval, np.sign(q), 1.0) if absval is not False else k
    # d num / d u and d num / d V
    if dot is True:
        nux, nuy, nvx, nvy = vx, vy, ux, uy
    elif dot is False:
        nux, nuy, nvx, nvy = vy, -vx, -uy, ux
    else:
        nux, nuy = _where(dot, vx, vy), _where(dot, vy, -vx)
        nvx, nvy = _where(dot, ux, -uy), _where(dot, uy, ux)
    big = L > 1e-300
    qL = _where(big, q / Ls, 0.0) / Ls
    dux = s * (nux / Ls - qL * ux)
    duy = s * (nuy / Ls - qL * uy)
    dvx, dvy = s * nvx / Ls, s * nvy / Ls
    D = np.empty(S.shape)
    D[:, 0], D[:, 1], D[:, 2], D[:, 3] = -dux, -duy, dux, duy
    D[:, 4], D[:, 5] = c0 * dvx, c0 * dvy
    D[:, 6], D[:, 7] = c1 * dvx, c1 * dvy
    if third:
        D[:, 8], D[:, 9] = c2 * dvx, c2 * dvy
    else:
        D[:, 8:10] = 0.0
    if hrad:
        kr = C[:, 4]
        D[:, 10], D[:, 11], D[:, 12], D[:, 13] = -kr * hx, -kr * hy, kr * hx, kr * hy
    else:
        D[:, 10:14] = 0.0
    D[:, 14] = C[:, 5]
    return None, D


def _k_hyp(z, S, C, jac, var=(True, True, True, True)):
    """var: (second distance, third distance, absolute rest, unknown terms) where
    some row has them."""
    two, three, absr, lins = var
    one = not (two or three or absr or lins)
    pair = two and not (three or absr or lins)
    if pair:
        return _k_hyp2(z, S, C, jac)
    Z = z[S[:, :4]] if one else z[S]
    if one:
        # one distance, the commonest row: |Q - P| k - v
        d = Z[:, 2:4] - Z[:, 0:2]
        h = np.hypot(d[:, 0], d[:, 1])
        if not jac:
            return C[:, 0] * h - C[:, 5], None
        # k times the derivative of |d| along d, zero where d vanishes
        kd = d * np.divide(1.0, h, out=np.zeros(h.shape), where=h > 0)[:, None] * C[:, 0:1]
        D = np.zeros(S.shape)
        D[:, 2:4] = kd
        np.negative(kd, out=D[:, 0:2])
        return None, D
    if not jac:
        d = Z[:, 2:12] - Z[:, 0:10]     # columns 0, 1, 4, 5, 8, 9: the three differences
        h = np.hypot(d[:, 0:10:4], d[:, 1:10:4])
        rest = C[:, 1] * h[:, 1] + C[:, 2] * h[:, 2] + C[:, 3] * Z[:, 12] + C[:, 4] * Z[:, 13]
        return (C[:, 0] * h[:, 0] + _where(C[:, 6] != 0, -np.abs(rest), rest) - C[:, 5]), None
    h0, a0x, a0y = _hypot_d(Z[:, 2] - Z[:, 0], Z[:, 3] - Z[:, 1])
    # a distance that no row weighs adds nothing to the values or derivatives
    none = np.zeros(len(S))
    h1, a1x, a1y = _hypot_d(Z[:, 6] - Z[:, 4], Z[:, 7] - Z[:, 5]) if two \
        else (none, none, none)
    h2, a2x, a2y = _hypot_d(Z[:, 10] - Z[:, 8], Z[:, 11] - Z[:, 9]) if three \
        else (none, none, none)
    rest = C[:, 1] * h1 + C[:, 2] * h2 + C[:, 3] * Z[:, 12] + C[:, 4] * Z[:, 13]
    if absr:
        absrest = C[:, 6] != 0
        res = C[:, 0] * h0 + _where(absrest, -np.abs(rest), rest) - C[:, 5]
        g = _where(absrest, -np.sign(rest), 1.0)
    else:
        res = C[:, 0] * h0 + rest - C[:, 5]
        g = 1.0
    D = np.empty(S.shape)
    for t, (ax, ay, k) in enumerate(((a0x, a0y, C[:, 0]), (a1x, a1y, g * C[:, 1]),
                                     (a2x, a2y, g * C[:, 2]))):
        D[:, 4 * t], D[:, 4 * t + 1] = -k * ax, -k * ay
        D[:, 4 * t + 2], D[:, 4 * t + 3] = k * ax, k * ay
    D[:, 12], D[:, 13] = g * C[:, 3], g * C[:, 4]
    return res, D


def _k_hyp2(z, S, C, jac):
    """_k_hyp of rows of two distances and nothing else: k0 |Q0 - P0| + k1 |Q1 - P1| - v
    (lines' lengths and arcs' equal radii), both distances at once."""
    Z = z[S[:, :8]].reshape(-1, 2, 4)
    d = Z[:, :, 2:4] - Z[:, :, 0:2]      # Q - P of each distance
    h = np.hypot(d[:, :, 0], d[:, :, 1])
    if not jac:
        return C[:, 0] * h[:, 0] + C[:, 1] * h[:, 1] - C[:, 5], None
    inv = np.divide(1.0, h, out=np.zeros(h.shape), where=h > 0)
    kd = C[:, 0:2, None] * (d * inv[:, :, None])
    D8 = np.empty(Z.shape)
    D8[:, :, 2:4] = kd
    np.negative(kd, out=D8[:, :, 0:2])
    D = np.zeros(S.shape)
    D[:, :8] = D8.reshape(-1, 8)
    return None, D


def _kernel(K, C):
    """The kernel of rows of shape K with the constants C, specialised to the
    terms those rows have."""
    f = _KERNELS[K]
    if K == _PROJ or K == _HYP:
        nz = (C != 0).any(axis=0).tolist()    # the constants some row has
    if K == _PROJ:
        dot = C[:, 7] != 0
        var = (None if nz[7] and not dot.all() else nz[7], nz[8], nz[4], nz[5], nz[2])
        return lambda z, S, C, jac: f(z, S, C, jac, var)
    if K == _HYP:
        var = (nz[1], nz[2], nz[6], nz[3] or nz[4])
        return lambda z, S, C, jac: f(z, S, C, jac, var)
    return f


def _k_ang(z, S, C, jac):
    Z = z[S]
    ux, uy = Z[:, 2] - Z[:, 0], Z[:, 3] - Z[:, 1]
    wx, wy = Z[:, 6] - Z[:, 4], Z[:, 7] - Z[:, 5]
    phi = np.arctan2(ux * wy - uy * wx, ux * wx + uy * wy)
    e = np.mod(phi - C[:, 0] + math.pi, 2.0 * math.pi) - math.pi
    lu, lw = _safe(np.hypot(ux, uy)), _safe(np.hypot(wx, wy))
    res = 0.5 * e * (lu + lw)
    if not jac:
        return res, None
    half = 0.5 * (lu + lw)
    pu = _where(lu > 1e-300, half / (lu * lu), 0.0)
    pw = _where(lw > 1e-300, half / (lw * lw), 0.0)
    eu, ew = _where(lu > 1e-300, 0.5 * e / lu, 0.0), _where(lw > 1e-300, 0.5 * e / lw, 0.0)
    dux, duy = pu * uy + eu * ux, -pu * ux + eu * uy
    dwx, dwy = -pw * wy + ew * wx, pw * wx + ew * wy
    D = np.empty(S.shape)
    D[:, 0], D[:, 1], D[:, 2], D[:, 3] = -dux, -duy, dux, duy
    D[:, 4], D[:, 5], D[:, 6], D[:, 7] = -dwx, -dwy, dwx, dwy
    return res, D


_KERNELS = (_k_lin, _k_proj, _k_hyp, _k_ang)
# slot columns of each shape that enter only as a difference B - A
_PAIRS = ((), ((0, 2), (1, 3), (10, 12), (11, 13)),
          ((0, 2), (1, 3), (4, 6), (5, 7), (8, 10), (9, 11)), ((0, 2), (1, 3), (4, 6), (5, 7)))
# the same as runs of four slot columns (first column, number of runs): in a run
# (P, Q), columns 0, 1 of P pair with columns 2, 3 of Q
_PAIR_RUNS = ((), ((0, 1), (10, 1)), ((0, 3),), ((0, 2),))


class _Rows:
    """Compiled rows of many equations, evaluated together.

    ``row_lists`` holds one list of rows per equation; the rows are numbered
    in that order (or by ``ids``).  ``residual(z)`` gives every row's value;
    per shape, ``kern`` holds the kernel of its rows (their derivatives by
    their slots with jac).
    """

    def __init__(self, row_lists, ids=None):
        flat = tuple(([], [], []) for _ in range(4))
        i = 0
        for rows in row_lists:
            for row in rows:
                f = flat[row[0]]
                f[0].append(i if ids is None else ids[i])
                f[1].extend(row[1])
                f[2].extend(row[2])
                i += 1
        self._build(flat)
        if ids is not None:
            self.n_rows = len(ids) and int(np.max(ids)) + 1

    @classmethod
    def of_flat(cls, flat):
        """The rows of flat: per shape, (row numbers ascending, their slots one
        after another, their constants one after another), or those as the
        arrays (row numbers, slots by row, constants by row)."""
        self = cls.__new__(cls)
        self._build(flat)
        self.n_rows = max((int(f[0][-1]) + 1 for f in flat if len(f[0])), default=0)
        return self

    def _build(self, flat):
        self.n_rows = sum(len(f[0]) for f in flat)
        self.shapes = []
        self.kern = []
        for K, (rids, slots, consts) in enumerate(flat):
            if type(rids) is np.ndarray:
                self.shapes.append((K, rids, slots, consts))
                self.kern.append(_kernel(K, consts))
            elif rids:
                k = len(rids)
                rid = np.fromiter(rids, dtype=np.intp, count=k)
                S = np.fromiter(slots, dtype=np.intp, count=len(slots)).reshape(k, -1)
                C = np.fromiter(consts, dtype=float, count=len(consts)).reshape(k, -1)
                self.shapes.append((K, rid, S, C))
                self.kern.append(_kernel(K, C))

    def subset(self, rows):
        """The rows numbered rows (ascending), renumbered 0, 1, ... in that order."""
        sub = _Rows.__new__(_Rows)
        sub.n_rows = rows.size
        sub.shapes, sub.kern = [], []
        pos = _full(self.n_rows, -1, np.intp)
        pos[rows] = np.arange(rows.size)
        for (K, rid, S, C), f in zip(self.shapes, self.kern):
            new = pos[rid]
            sel = new >= 0
            if _nnz(sel) == sel.size:
                sub.shapes.append((K, new, S, C))
                sub.kern.append(f)
            elif _nnz(sel):
                sub.shapes.append((K, new[sel], S[sel], C[sel]))
                sub.kern.append(_kernel(K, C[sel]))
        return sub

    def residual(self, z, out=None):
        if out is None:
            out = np.empty(self.n_rows)
        for (K, rid, S, C), f in zip(self.shapes, self.kern):
            out[rid] = f(z, S, C, False)[0]
        return out


# --------------------------------------------------------------------------
# The system of a list of blocks: substitution, independent groups, steps


_NO_COLS = np.zeros(0, dtype=np.intp)   # the soft columns and their use of a layout without
_NO_USE = np.zeros(0, dtype=bool)        # soft rows (never written)
_SMALL_LAYOUT = 200   # layouts of at most this many classes, rows and entries made from lists
_EXACT = 1e-10  # relative pivot below which a group falls back to the decomposition
_DEBUG = False
_AGE = 1
_DRAG_REACH = 0.25  # longest move of a drag step in the directions of the dragged points (x sketch size)
_DRAG_SHORT = 3e-3   # a Newton step this short is taken whole and ends the pass (x sketch size)
_DRAG_NEWTON = 6     # most Newton steps of a dragged group in one drag pass
_ARROW_MIN = 256    # a drag group of this many rows is factorised as a band and its dense rows
_ARROW_ROW = 24     # a row of B B^T with more entries than this is one of its dense rows
_SHARED_COLS = 8    # at most this many shared columns of B (more entries than _ARROW_ROW) are
#                     taken out of a band of all rows as a low-rank update
_SHARED_ERR = 1e-12  # backward error of a probe solve the low-rank update must keep
_DRAG_SLACK = 1e-3  # the equations may hold this loosely during the drag pass (x sketch size)
_SOFT_STOP = 1e-6  # a dragged group stops once a step moves it less (x sketch size)


def _starts(lab):
    """Where each run of equal labels begins in the sorted labels lab."""
    first = _full(lab.size, True, bool)
    np.not_equal(lab[1:], lab[:-1], out=first[1:])
    return first.nonzero()[0]


def _roots(parent):
    """The root of every entry of a union-find ``parent`` list, as an array."""
    root = np.fromiter(parent, dtype=np.intp, count=len(parent))
    while True:
        up = root[root]
        if _nnz(up == root) == root.size:
            return root
        root = up


def _connected(n_cols, er, ec):
    """Component label (0, 1, ...) of each of n_cols columns; rows er join their
    columns ec.  Components are numbered in the order of their first column.
    (``_components_of`` gives the count as well.)"""
    return _components_of(n_cols, er, ec)[0]


def _components_of(n_cols, er, ec):
    """(``_connected`` labels, number of components).

    A few hundred entries are joined one by one (union by the smaller
    column, so that every root is the first column of its component); more
    by label propagation: every column takes the least label among the
    columns of its rows until none changes (with pointer jumping), the
    minima over rows and over columns being reductions over the entries
    sorted once by row and by column."""
    if er.size <= 512:
        parent = list(range(n_cols))
        o = er.argsort(kind="stable")
        last_r, last_c = -1, 0
        for r, c in zip(er[o].tolist(), ec[o].tolist()):
            if r == last_r:
                a, b = last_c, c
                while parent[a] != a:
                    parent[a] = a = parent[parent[a]]
                while parent[b] != b:
                    parent[b] = b = parent[parent[b]]
                if a < b:
                    parent[b] = a
                elif b < a:
                    parent[a] = b
            last_r, last_c = r, c
        if n_cols <= 256:
            # every root is the first column of its component and comes before
            # the others: number the components as their roots come
            num = []
            count = 0
            for i, p in enumerate(parent):
                if p == i:
                    num.append(count)
                    count += 1
                else:
                    while parent[p] != p:
                        p = parent[p]
                    num.append(num[p])
            return np.array(num, dtype=np.intp), count
        lab = _roots(parent)
    else:
        lab = np.arange(n_cols)
        o = er.argsort(kind="stable")
        by_row, rstart = ec[o], _starts(er[o])
        rkey = er[o][rstart]
        o = ec.argsort(kind="stable")
        by_col, cstart = er[o], _starts(ec[o])
        ckey = ec[o][cstart]
        low = np.zeros(int(er.max()) + 1, dtype=lab.dtype)
        while True:
            low[rkey] = np.minimum.reduceat(lab[by_row], rstart)
            new = lab.copy()
            new[ckey] = np.minimum(lab[ckey], np.minimum.reduceat(low[by_col], cstart))
            new = new[new]
            if _nnz(new == lab) == lab.size:
                break
            lab = new
    # every label is the first column of its component: number those in order
    rank = (lab == np.arange(n_cols)).cumsum()
    return (rank - 1)[lab], int(rank[-1]) if n_cols else 0


def _int_rows(rows, k):
    """A list of k-tuples of ints as an array of k columns (np.array reads
    each tuple as a sequence)."""
    return np.fromiter(itertools.chain.from_iterable(rows), dtype=np.intp,
                       count=k * len(rows)).reshape(-1, k)


def _merge_rows(flat, K, rid, S, C):
    """flat with the rows of shape K joined by the arrays (rid, S, C), all in
    row order."""
    rows, slots, consts = flat[K]
    if rows:
        k = len(rows)
        rid = _concat([np.fromiter(rows, dtype=np.intp, count=k), rid])
        S = _concat([np.fromiter(slots, dtype=np.intp, count=len(slots)).reshape(k, -1), S])
        C = _concat([np.fromiter(consts, dtype=float, count=len(consts)).reshape(k, -1), C])
        o = rid.argsort(kind="stable")
        rid, S, C = rid[o], S[o], C[o]
    return flat[:K] + ((rid, S, C),) + flat[K + 1:]


class _System:
    """The equations of a list of blocks, for one vector length n.

    Blocks whose functions are compiled (``_Equations``) are evaluated
    together with analytic derivatives; any other block by its function,
    with central differences in its own unknowns.

    Rows a - b = 0 between two slots (coincidences, horizontal and vertical
    relations, concentric centres) are solved by substitution, in block order:
    the unknowns they join form one class with one value, a class joined to a
    constant takes that constant, and a row that would join a class to itself
    or two constants stays an equation.  The other rows, on the class values,
    fall apart into independent groups, each damped and stopped on its own.
    The substitution keeps the iteration the minimum-norm Gauss-Newton of all
    the unknowns: a class of w unknowns weighs w in the norm of a step.
    """

    def __init__(self, blocks, x):
        x = np.asarray(x, dtype=float)
        m = next((b[2].m for b in blocks if isinstance(b[2], _Equations)), None)
        # per shape: row numbers, slots and constants of the compiled rows
        flat = tuple(([], [], []) for _ in range(4))
        subst = []   # the rows a - b: (row, a, b)
        generic, table = [], []
        row = 0
        for bi, b in enumerate(blocks):
            f = b[2]
            if isinstance(f, _Equations):
                rows = f.rows
                k = len(rows)
                _file_rows(flat, subst, rows, row)
            else:
                k = len(f(x))
                if k:
                    cols = np.unique(np.asarray(b[3], dtype=np.intp).reshape(-1))
                    generic.append((row, k, f, cols))
            if k:
                table.append((b[0], b[1], k, bi))
            row += k
        self._setup(len(x), m._consts() if m is not None else np.zeros(1), flat, subst, table,
                    generic, row)

    @classmethod
    def of_model(cls, m):
        """The system of the equations of ``_blocks(m)`` (the same rows in the
        same order), compiled without the blocks: the relations and dimensions
        of most sketches are filed straight into the rows of their shapes."""
        self = cls.__new__(cls)
        flat = tuple(([], [], []) for _ in range(4))
        subst, table = [], []   # the rows a - b of the blocks filed by add
        row = 0

        def add(kind, i, bi, rows, row):
            """File the block's rows from row on; their count."""
            _file_rows(flat, subst, rows, row)
            if rows:
                table.append((kind, i, len(rows), bi))
            return len(rows)

        arcs = m._arcs if m._arcs is not None else \
            [e for e in m.ent.values() if e.get("type") == "arc"]
        for i, e in enumerate(arcs):
            row += add("arc", i, i, _arc_equations_one(m, e).rows, row)
        ent, P, zs = m.ent, m._pslot, m._zslot
        n = m._n
        # rows filed in place: a - b (row, a, b), and one distance (row, P, Q) of value v
        fast_lin, fast_hyp, fast_v = [], [], []
        nb = len(arcs)

        # as _blocks files them: the commonest relations and dimensions in place
        for i, r in enumerate(m.sk.get("relations") or []):
            items = r["items"]
            t = r.get("type")
            if type(items) is list:
                if len(items) == 1 and (t == "horizontal" or t == "vertical"):
                    e = ent.get(items[0]) if type(items[0]) is str else None
                    if e is not None and e["type"] == "line":
                        p1, p2 = e["p1"], e["p2"]
                        a = zs.get(p1) or P(p1)
                        b = zs.get(p2) or P(p2)
                        c = 1 if t == "horizontal" else 0
                        fast_lin.append((row, b[c], a[c]))
                        table.append(("relation", i, 1, nb + i))
                        row += 1
                        continue
                elif len(items) == 2 and t == "coincident" and _kind_or_none(ent, items[0]) == "point" \
                        and _kind_or_none(ent, items[1]) == "point":
                    p, q = items
                    a = zs.get(p) or P(p)
                    b = zs.get(q) or P(q)
                    fast_lin += ((row, a[0], b[0]), (row + 1, a[1], b[1]))
                    table.append(("relation", i, 2, nb + i))
                    row += 2
                    continue
            row += add("relation", i, nb + i, relation_equations(m, r).rows, row)
        nb += len(m.sk.get("relations") or ())
        for i, d in enumerate(m.sk.get("dims") or []):
            if d.get("driven"):
                continue
            items = d["items"]
            if d.get("type") == "distance" and type(items) is list and 1 <= len(items) <= 2:
                v = d["value"]
                v = float(v) if type(v) in (int, float) else 0.0
                if v > 0:
                    p = q = None
                    if len(items) == 1:
                        e = ent.get(items[0]) if type(items[0]) is str else None
                        if e is not None and e["type"] == "line":
                            p, q = e["p1"], e["p2"]
                    elif _kind_or_none(ent, items[0]) == "point" and _kind_or_none(ent, items[1]) == "point":
                        p, q = items
                    if p is not None:
                        a = zs.get(p) or P(p)
                        b = zs.get(q) or P(q)
                        fast_hyp.append((row, a[0], a[1], b[0], b[1]))
                        fast_v.append(v)
                        table.append(("dimension", i, 1, nb))
                        nb += 1
                        row += 1
                        continue
            row += add("dimension", i, nb, dimension_equations(m, d).rows, row)
            nb += 1
        # the rows a - b in row order (each list is)
        subst = sorted(subst + fast_lin) if subst and fast_lin else subst or fast_lin
        subst_arr = None
        if fast_lin:
            A = _int_rows(fast_lin, 3)
            if subst is fast_lin:
                subst_arr = A
            C = np.empty((len(A), 4))
            C[:] = _SUBST_ROW
            flat = _merge_rows(flat, _LIN, A[:, 0], A[:, (1, 2, 2)], C)
        if fast_hyp:
            A = _int_rows(fast_hyp, 5)
            S = _full((len(A), 14), n, np.intp)
            S[:, :4] = A[:, 1:]
            C = np.zeros((len(A), 7))
            C[:, 0] = 1.0
            C[:, 5] = fast_v
            flat = _merge_rows(flat, _HYP, A[:, 0], S, C)
        self._setup(n, m._consts(), flat, subst, table, [], row, subst_arr)
        return self

    def _setup(self, n, consts, flat, subst, table, generic, m_rows, subst_arr=None):
        self.n = n
        self.consts = consts
        self.m_rows = m_rows
        self.table = table
        self.rows = _Rows.of_flat(flat) if any(len(f[0]) for f in flat) else None
        self.generic = generic
        self._substitute(subst, subst_arr)
        self._pattern()
        self._layouts = {}
        self._drag_setups = {}
        self._kr = None
        self._red = None   # made by the first reduce

    def with_consts(self, consts):
        """The same system on other values of the constants (a shallow copy)."""
        sy = copy.copy(self)
        sy.consts = consts
        sy.gval = _where(self.cls >= 0, 0.0, consts[self._croot])
        return sy

    # -- evaluation ---------------------------------------------------------

    def z(self, x):
        return _concat([x, self.consts])

    def kept_residual(self, x):
        """The residuals of the kept rows (those substitution left) at x."""
        kr = self._kr
        if kr is None:
            kr = self._kr = False if self.generic or self.rows is None \
                or self.kept.size == self.m_rows else self.rows.subset(self.kept)
        if kr is False:
            return self.residual(x)[self.kept]
        return kr.residual(self.z(x))

    def residual(self, x):
        out = np.empty(self.m_rows)
        if self.rows is not None:
            self.rows.residual(self.z(x), out)
        for row, k, f, _ in self.generic:
            out[row:row + k] = np.asarray(f(x), dtype=float)
        return out

    def _pattern(self):
        """Every (row, unknown) that an equation names, in the order of values()."""
        rr, cc = [np.zeros(0, np.intp)], [np.zeros(0, np.intp)]
        self._keep = []
        self._fixed = []   # per shape: the derivatives of linear rows (constants), else None
        n = self.n
        vary = np.zeros(n, dtype=bool)   # the unknowns some derivative depends on
        if self.rows is not None:
            # the class of every slot, -1 for the constants
            clsx = _concat([self.cls, _full(self.consts.size, -1, np.intp)])
            for K, rid, S, C in self.rows.shapes:
                keep = S < n
                if K != _LIN:
                    vary[S[keep]] = True
                # a difference of two slots of one class is constant: its two
                # derivatives cancel exactly, and the row does not join that class
                if _PAIRS[K]:
                    c = clsx[S]
                    k = len(S)
                    for a, runs in _PAIR_RUNS[K]:
                        e = a + 4 * runs
                        cv = c[:, a:e].reshape(k, runs, 2, 2)
                        kv = keep[:, a:e].reshape(k, runs, 2, 2)   # a view of keep
                        ci = cv[:, :, 0]
                        differ = (ci < 0) | (ci != cv[:, :, 1])
                        kv[:, :, 0] &= differ
                        kv[:, :, 1] &= differ
                self._keep.append(keep)
                self._fixed.append(C[:, :3][keep] if K == _LIN else None)
                rr.append(rid.repeat(S.shape[1])[keep.ravel()])
                cc.append(S[keep])
        for row, k, f, cols in self.generic:
            rr.append(np.tile(np.arange(row, row + k), cols.size))
            cc.append(np.repeat(cols, k))
            vary[cols] = True
        self.prow, self.pcol = _concat(rr), _concat(cc)
        self.vary = vary.nonzero()[0]

    def values(self, x, h):
        """The Jacobian at x at the pattern (prow, pcol); generic blocks by central
        differences with step h (an unknown listed twice adds its column twice)."""
        vv = [np.zeros(0)]
        if self.rows is not None:
            z = self.z(x)
            for keep, fixed, (K, rid, S, C), f in zip(self._keep, self._fixed, self.rows.shapes,
                                                      self.rows.kern):
                vv.append(fixed if fixed is not None else f(z, S, C, True)[1][keep])
        if self.generic:
            xs = np.array(x, dtype=float)
            for row, k, f, cols in self.generic:
                for j in cols.tolist():
                    xj = xs[j]
                    xs[j] = xj + h
                    fp = np.asarray(f(xs), dtype=float)
                    xs[j] = xj - h
                    fm = np.asarray(f(xs), dtype=float)
                    xs[j] = xj
                    vv.append((fp - fm) / (2.0 * h))
        return _concat(vv)

    # -- substitution -------------------------------------------------------

    def _substitute(self, subst, arr=None):
        """subst: (row, slot a, slot b) of the rows a - b, in row order; arr:
        the same as an array of three columns, or None."""
        n = self.n
        parent = list(range(n + len(self.consts)))
        skipped = []
        for i, a, b in subst:
            ra, rb = a, b
            while parent[ra] != ra:          # the roots, halving the paths
                parent[ra] = ra = parent[parent[ra]]
            while parent[rb] != rb:
                parent[rb] = rb = parent[parent[rb]]
            if ra == rb or (ra >= n and rb >= n):
                skipped.append(i)
                continue
            if ra >= n:
                parent[rb] = ra
            else:
                parent[ra] = rb
        if arr is None:
            arr = _int_rows(subst, 3)
        if skipped:
            done = _full(len(arr), True, bool)
            done[np.searchsorted(arr[:, 0], skipped)] = False
            arr = arr[done]
        a = arr[:, 1]
        # the first unknown of each row that joins
        self.subst_unknown = _where(a < n, a, arr[:, 2])
        root = _roots(parent)
        root = root[:n]
        free = root < n
        # classes numbered in the order of their roots
        first = np.zeros(n, dtype=bool)
        first[root[free]] = True
        rank = first.cumsum() - 1
        cls = _where(free, rank[_where(free, root, 0)], -1) if n else np.zeros(0, np.intp)
        self.cls = cls
        self._free = free
        self._ci = _where(free, cls, 0)
        self.nc = int(rank[-1]) + 1 if n else 0
        self._croot = _where(free, 0, root - n)
        self.gval = _where(free, 0.0, self.consts[self._croot])
        self.w = _bincount(cls[free], minlength=self.nc).astype(float)
        self.subst = arr[:, 0].copy()
        kept = _full(self.m_rows, True, bool)
        kept[self.subst] = False
        self.kept = kept.nonzero()[0]

    def expand(self, y, x0, keep):
        """The unknowns of class values y; where keep, those of x0 (None: nowhere)."""
        x = _where(self._free, y[self._ci], self.gval) if y.size else self.gval.copy()
        if keep is not None:
            x[keep] = x0[keep]
        return x

    def run(self, x0, scale, soft=None, iters=60, res_out=None):
        """Damped Gauss-Newton from x0, group by group; returns the unknowns
        (and appends |residual| at them to res_out).

        Without soft rows a group stops when its hard residuals are below
        tol; with them, a group that holds a soft row stops once a step moves
        it less than 1e-6 of the sketch size or lowers its sum of squares by
        less than a millionth (the targets reached, or as near as the
        equations let them come).  Every group stops after iters iterations,
        on a stall or when 30 halvings fail.
        """
        x0 = np.array(x0, dtype=float)
        n = self.n
        if n == 0 or iters <= 0:
            return x0
        # the unknowns tied to a constant (a point made coincident with the origin or a
        # fixed point) stand at it from the start: the groups whose rows read them are
        # judged there, not where the drawing had them
        tied = ~self._free
        if tied.any():
            x0[tied] = self.gval[tied]
        tol = _TOL * scale
        h = _STEP * scale
        if soft is not None:
            sidx = np.asarray(soft[0], dtype=np.intp).reshape(-1)
            stgt = np.asarray(soft[1], dtype=float).reshape(-1)
            sw = np.broadcast_to(np.asarray(soft[2], dtype=float), sidx.shape).astype(float)
            lay = self.layout(sidx)
        else:
            lay = self.layout(None)
        G, cg_, rg_ = lay.G, lay.colgroup, lay.rowgroup
        mk = lay.mk
        # groups (and the constant rows, "group" G) whose rows already hold keep x0
        hard0 = np.abs(self.residual(x0))
        if lay.full_group is None:
            # the group of every row (substituted rows: that of their class)
            # and of every unknown; G for the constant ones
            full_group = _full(self.m_rows, G, np.intp)
            full_group[self.kept] = rg_[:mk]
            if self.subst.size:
                c = self.cls[self.subst_unknown]
                full_group[self.subst] = _where(c >= 0, cg_[np.maximum(c, 0)] if G else G, G)
            lay.full_group = full_group
            lay.ugroup = _where(self._free, cg_[self._ci] if G else G, G)
        # a group holds where every row is below tol (a NaN row is not)
        sat = lay.hard_group.copy()
        sat[lay.full_group[~(hard0 < tol)]] = False
        keep = sat[lay.ugroup]
        if _nnz(keep) == keep.size:
            if res_out is not None:
                res_out.append(hard0)
            return x0
        if not _nnz(keep):
            keep = None
        y = self.reduce(x0)
        x = self.expand(y, x0, keep)

        def red_res(x):
            r = self.kept_residual(x)
            if soft is None:
                return r
            return _concat([r, sw * (x[sidx] - stgt)])

        r = red_res(x)
        cost = _bincount(rg_, r * r, minlength=G + 1)
        active = ~sat
        active[G] = False
        wcol = self.w
        # halving stops where the move would be too short to count
        floor = lay.floor * scale
        for _ in range(int(iters)):
            held = lay.hard_group.copy()
            held[rg_[:mk][~(np.abs(r[:mk]) < tol)]] = False
            active &= ~(held | (cost < tol * tol))
            n_active = _nnz(active)
            if not n_active:
                break
            panels = lay.dense(self.values(x, h), sw if soft is not None else np.zeros(0))
            step = -lay.step(panels, _where(active[rg_], r, 0.0))
            if n_active != G:
                step[~active[cg_]] = 0.0
            # a group that does not move cannot lower its sum of squares
            active &= _bincount(cg_, step != 0.0, minlength=G + 1) > 0
            pend = active.copy()
            slen = np.sqrt(_bincount(cg_, wcol * step * step, minlength=G + 1))
            npend = _nnz(pend)
            whole = False
            # the step fractions and what the groups took of them: made by the first
            # trial, the whole step, unless every pending group takes it (which ends
            # the trials), so every later trial has them
            t = tacc = acc = None
            for _trial in range(30):
                if _trial:
                    tt = _where(acc, tacc, _where(pend, t, 0.0))
                    yn = y + tt[cg_] * step
                else:
                    # the whole step: the groups not pending have a zero step
                    yn = y + step
                xn = self.expand(yn, x0, keep)
                rn = red_res(xn)
                cn = _bincount(rg_, rn * rn, minlength=G + 1)
                newly = pend & (cn < cost)
                if not _trial:
                    if _nnz(newly) == npend:
                        # every group takes its whole step: the move is the
                        # step, and the rows and sums of the groups that do
                        # not move are as they were
                        whole = True
                        break
                    t = _full(G + 1, 1.0)
                    tacc = np.zeros(G + 1)
                    acc = np.zeros(G + 1, dtype=bool)
                    rnew, cnew = r.copy(), cost.copy()
                if _nnz(newly):
                    acc |= newly
                    tacc[newly] = t[newly]
                    rows = newly[rg_]
                    rnew[rows] = rn[rows]
                    cnew[newly] = cn[newly]
                    pend &= ~newly
                t[pend] *= 0.5
                pend &= t * slen >= floor
                if not _nnz(pend):
                    break
            if _DEBUG:
                print("iter", _, "soft" if soft is not None else "hard", "cost", cost[:G].sum(), "->",
                      (cn if whole else cnew)[:G].sum(), "t", 1.0 if whole or not G else tacc[:G].min(),
                      "slen", slen[:G].max() if G else 0, "trials", _trial + 1)
            if whole:
                r, cost = rn, cn
                y, x, moved = yn, xn, slen
            else:
                r, cost = rnew, cnew
                active &= acc
                move = tacc[cg_] * step
                y = y + move
                x = self.expand(y, x0, keep)
                moved = np.sqrt(_bincount(cg_, wcol * move * move, minlength=G + 1))
            active &= ~(moved < _STALL * scale)
            if soft is not None:
                # a dragged group has come as near its targets as it can once
                # a step hardly moves it or hardly lowers its sum of squares
                # (the settle pass that follows makes the equations hold)
                done = moved < _SOFT_STOP * scale
                active &= ~(lay.soft_group & done)
        if res_out is not None:
            # the kept rows as last evaluated; a substituted row is exactly
            # zero where its class moved and as at x0 where it kept x0
            res = _where(sat[lay.full_group], hard0, 0.0)
            res[self.kept] = np.abs(r[:mk])
            res_out.append(res)
        return x

    def drag(self, x0, scale, sidx, stgt, iters=40):
        """The drag pass: move the groups that hold the unknowns sidx towards
        the targets stgt while their equations keep holding, from x0 (as
        drawn); returns the unknowns (the other groups keep x0).

        Group by group, each iteration takes the smallest step (in the norm
        of the unknowns) that satisfies the linearised equations and brings
        the dragged unknowns as near their targets as those allow
        (``_DragStep``), then puts the trial back onto the equations by one
        correction with the same Jacobian.  A trial counts when it lowers the
        merit (the distance to the targets plus twice the largest equation
        value) and leaves no equation worse than before or than 1e-3 of the
        sketch size.  Where the targets cannot be reached the linear model
        overshoots; once a group's whole step fails, its steps also take the
        curvature of the equations in the directions of the dragged unknowns
        (Newton's method in those few directions, the curvature from
        differences of the Jacobian, taken anew at every step) and each
        step's length is searched.  A group stops once it moves less than
        1e-6 of the sketch size, when no trial counts, after six such Newton
        steps, once its Newton steps stall (a step shorter than half the
        reach of a step and no shorter than half the step before: the
        equations hold the dragged points back) or after iters iterations;
        a far target is approached frame by frame, the editor's next drag
        step going on from there.
        """
        x0 = np.array(x0, dtype=float)
        sidx = np.asarray(sidx, dtype=np.intp).reshape(-1)
        stgt = np.asarray(stgt, dtype=float).reshape(-1)
        if self.n == 0 or iters <= 0 or sidx.size == 0 or self.generic:
            return x0
        setup = self._drag_setups.get(tuple(sidx.tolist()))
        if setup is None:
            setup = self._drag_setups[tuple(sidx.tolist())] = self._drag_setup(sidx)
        use, keep, groups = setup
        if not groups:
            return x0
        sidx, stgt = sidx[use], stgt[use]
        slack = _DRAG_SLACK * scale
        floor = _SOFT_STOP * scale
        y = self.reduce(x0)
        x = self.expand(y, x0, keep)
        parts = [_DragGroup(*grp, _DRAG_REACH * scale, ev) for *grp, ev in groups]
        consts = self.consts

        def zz(x):
            return _concat([x, consts])

        for _ in range(int(iters)):
            if not parts:
                break
            for p in list(parts):
                cols, mine, sw, ev = p.cols, p.mine, p.sw, p.ev
                z = zz(x)

                def at(yt):
                    # z at the class values yt where only this group's differ from y:
                    # the group's rows and dragged unknowns read only its own slots
                    zt = z.copy()
                    zt[ev.slots] = yt[ev.slot_cls]
                    return zt

                hg_ = np.empty(ev.m)
                step = _DragStep(ev.jacobian(z, hg_) * sw, p.pos, sw[p.pos])
                e = stgt[mine] - x[sidx[mine]]
                hv0 = float(np.abs(hg_).max()) if hg_.size else 0.0
                dist0 = math.sqrt(float(e @ e))
                m0 = dist0 + 2.0 * hv0
                curv = None
                if p.newton:
                    if p.K is None or p.age >= _AGE:
                        # the curvature of the equations, weighted by their
                        # multipliers, along the directions the dragged unknowns
                        # move in; kept as a matrix on the targets' coordinates
                        lam = step.multipliers(e)
                        W = step.PSt
                        C = np.zeros((W.shape[1], W.shape[1]))
                        for i in range(W.shape[1] if hg_.size else 0):
                            size = float(np.linalg.norm(sw * W[:, i]))
                            if size == 0.0:
                                continue
                            eps = 1e-5 * scale / size
                            dy = np.zeros(self.nc)
                            dy[cols] = eps * sw * W[:, i]
                            Bi = ev.jacobian(at(y + dy)) * sw
                            C[:, i] = W.T @ ((Bi - step.B).T @ lam) / eps
                        w, V = _eigh(step.Sig)     # its pseudo-inverse
                        big = np.abs(w) > 1e-8 * float(np.max(np.abs(w), initial=0.0))
                        Si = (V[:, big] / w[big]) @ V[:, big].T
                        p.K, p.age = Si @ (0.5 * (C + C.T)) @ Si, 0
                    curv = step.Sig @ p.K @ step.Sig
                    p.age += 1
                u, pred = step.solve(-hg_, e, p.radius, curv)
                un = float(np.linalg.norm(u))
                if un < floor:
                    parts.remove(p)           # it cannot come nearer
                    continue

                def trial(tau):
                    dy = np.zeros(self.nc)
                    dy[cols] = tau * sw * u
                    ht = ev.residual(at(y + dy))
                    dy[cols] += sw * step.correct(-ht)
                    zt = at(y + dy)
                    ht = ev.residual(zt)
                    et = stgt[mine] - zt[sidx[mine]]
                    hv = float(np.abs(ht).max()) if ht.size else 0.0
                    m = math.sqrt(float(et @ et)) + 2.0 * hv
                    if not (hv <= max(hv0, slack)) or not math.isfinite(m):
                        m = math.inf
                    return m, (dy, ht, float(et @ et))

                m1, got = trial(1.0)
                best = (m1, 1.0, got)
                # the whole step when it does about what the model says, or when
                # it is a short Newton step (near the closest point the merit
                # cannot tell the steps apart), else a search
                short = curv is not None and un < _DRAG_SHORT * scale
                if short and math.isfinite(m1):
                    best = (min(m1, m0 * (1.0 - 1e-15)), 1.0, got)
                elif not (m1 < m0 and dist0 * dist0 - got[2] >= 0.5 * pred):
                    if p.newton and p.age > 1:
                        p.age = 2          # the kept curvature is stale
                    p.newton = True
                    # a length at which the step does at least half of what
                    # the model says of that length is taken at once
                    best = _search(trial, best, m0, lambda tau, got:
                                   dist0 * dist0 - got[2] >= 0.5 * tau * pred)
                m1, tau, got = best
                if _DEBUG:
                    print("drag", _, "group", p.g, "merit", m0, "->", m1, "tau", tau, "|u|", un, "short", short, "age", p.age,
                          "newton", curv is not None)
                if not m1 < m0 * (1.0 - 1e-12):
                    parts.remove(p)
                    continue
                dy = got[0]
                y = y + dy
                x = self.expand(y, x0, keep)
                p.spent += p.newton
                moved = math.sqrt(float(np.sum(self.w[cols] * dy[cols] ** 2)))
                # after a short Newton step the next would move less than the floor;
                # a group on its targets, with its equations holding, is done
                # a Newton step well inside the reach of a step that is not
                # converging (no shorter than half the one before) has stalled:
                # the equations hold the dragged points back, and the next
                # drag step goes on from here
                stalled = False
                if curv is not None:
                    stalled = p.last_u is not None and 0.5 * p.last_u <= un < 0.5 * p.radius
                    p.last_u = un
                if (moved < floor or m1 < floor or p.spent >= _DRAG_NEWTON
                        or (short and tau == 1.0) or stalled):
                    parts.remove(p)
        return x

    def _drag_setup(self, sidx):
        """What the drag pass of the unknowns sidx needs of the structure: the
        dragged unknowns that can move, the unknowns it keeps and, for each
        group that holds dragged unknowns, (group, classes, reduced rows,
        dragged unknowns, their positions among the classes, the scales of
        the classes, the rows evaluated alone)."""
        hard = self.layout(None)
        G, cg_, hg = hard.G, hard.colgroup, hard.rowgroup
        scl = self.cls[sidx]
        use = scl >= 0               # a coordinate held by a constant cannot move
        scl = scl[use]
        sgroup = cg_[scl]
        moving = np.zeros(G + 1, dtype=bool)
        moving[sgroup] = True
        keep = ~self._free | ~moving[cg_[self._ci]] if G else _full(self.n, True, bool)
        groups = []
        for g in moving[:G].nonzero()[0].tolist():
            cols = (cg_ == g).nonzero()[0]
            mine = (sgroup == g).nonzero()[0]
            ev = hard.group_eval(self, g)
            # the unknowns of the group's classes and those classes
            ev.slots = (self._free & (cg_[self._ci] == g)).nonzero()[0]
            ev.slot_cls = self._ci[ev.slots]
            groups.append((g, cols, (hg[:hard.mk] == g).nonzero()[0], mine,
                           np.searchsorted(cols, scl[mine]), np.sqrt(1.0 / self.w[cols]), ev))
        return use, keep, groups

    def reduce(self, x):
        """Class values of x: the mean of each class (exactly x where all agree)."""
        if self._red is None:
            fr = self._free
            cls = self.cls[fr]
            first = np.zeros(self.nc, dtype=np.intp)
            first[cls[::-1]] = np.arange(cls.size)[::-1]
            self._red = (fr, cls, first)
        fr, cls, first = self._red
        xv = x[fr]
        base = xv[first]
        return base + _bincount(cls, xv - base[cls], minlength=self.nc) / self.w

    # -- layout of the reduced system ------------------------------------------

    def layout(self, soft_cols=None):
        """The layout of the reduced rows (with soft rows on the unknowns soft_cols)."""
        key = None if soft_cols is None else tuple(soft_cols.tolist())
        lay = self._layouts.get(key)
        if lay is None:
            lay = self._layouts[key] = _Layout(self, soft_cols)
        return lay


class _Layout:
    """The reduced rows (kept rows, then soft rows) on the class values, their
    groups, and the stacks the steps are solved in: the groups of one shape
    (rows x unknowns) side by side in one array of dense blocks."""

    def __init__(self, sy, soft_cols):
        nc = sy.nc
        red = _full(sy.m_rows, -1, np.intp)
        red[sy.kept] = np.arange(sy.kept.size)
        prow, pcol = sy.prow, sy.pcol
        pr, pc = red[prow], sy.cls[pcol] if pcol.size else pcol
        use = (pr >= 0) & (pc >= 0)
        self.use = use
        er, ec = pr[use], pc[use]
        mk = sy.kept.size
        ns = 0 if soft_cols is None else len(soft_cols)
        if soft_cols is None:
            scol, suse = _NO_COLS, _NO_USE
        else:
            scol = sy.cls[soft_cols]
            suse = scol >= 0
        self.scol = scol
        self.suse = suse
        if ns:
            er_all = _concat([er, mk + suse.nonzero()[0]])
            ec_all = _concat([ec, scol[suse]])
        else:
            er_all, ec_all = er, ec
        self.n_red = mk + ns
        colgroup, G = _components_of(nc, er_all, ec_all) if nc else (np.zeros(0, dtype=np.intp), 0)
        self.G = G
        self.colgroup = colgroup
        rowgroup = _full(self.n_red, G, np.intp)
        rowgroup[er_all] = colgroup[ec_all]
        self.rowgroup = rowgroup
        self.soft_group = np.zeros(G + 1, dtype=bool)
        if ns:
            self.soft_group[rowgroup[mk:]] = True
            self.soft_group[G] = False
            self.hard_group = ~self.soft_group
            self.floor = _where(self.soft_group, _SOFT_STOP, _STALL)
        else:
            self.hard_group = _full(G + 1, True, bool)
            self.floor = _full(G + 1, _STALL)
        self.mk = mk
        self.size = 0
        self._evals = {}
        # made by the first run
        self.full_group = self.ugroup = None
        sq = np.sqrt(1.0 / sy.w)
        if nc + self.n_red + er_all.size <= _SMALL_LAYOUT:
            self._stacks_small(nc, G, colgroup, rowgroup, er_all, ec_all, sq)
        else:
            self._stacks(nc, G, colgroup, rowgroup, er_all, ec_all, sq)

    def _stacks(self, nc, G, colgroup, rowgroup, er_all, ec_all, sq):
        """The stacks, the groups without rows, the size of the stacks and
        the place of every entry (er_all, ec_all) in them."""
        mk = self.mk
        self.constant_rows = bool(_nnz(rowgroup[:mk] == G))   # rows on no unknown
        # position of every class and row within its group
        gcols = _bincount(colgroup, minlength=G)
        grows = _bincount(rowgroup, minlength=G + 1)
        corder = colgroup.argsort(kind="stable")
        rorder = rowgroup.argsort(kind="stable")
        cstart = np.zeros(G + 1, dtype=gcols.dtype)
        gcols.cumsum(out=cstart[1:])
        rstart = np.zeros(G + 2, dtype=grows.dtype)
        grows.cumsum(out=rstart[1:])
        colpos = np.empty(nc, dtype=np.intp)
        colpos[corder] = np.arange(nc) - cstart[colgroup[corder]]
        rowpos = np.empty(rowgroup.size, dtype=np.intp)
        rowpos[rorder] = np.arange(rowgroup.size) - rstart[rowgroup[rorder]]
        # stacks: the groups of each shape, in group order (a stable sort of
        # the shapes lists each shape's groups in ascending order)
        shape = grows[:G] * (nc + 1) + gcols
        go = shape.argsort(kind="stable")
        sv = shape[go]
        new = np.empty(G, dtype=bool)
        new[:1] = True
        np.not_equal(sv[1:], sv[:-1], out=new[1:])
        kstart = new.nonzero()[0]
        kinds = sv[kstart]
        of = np.empty(G, dtype=np.intp)
        of[go] = new.cumsum() - 1
        slot = np.empty(G, dtype=np.intp)
        slot[go] = np.arange(G) - kstart[of[go]]
        self.stacks = []
        self.empty = []   # groups without rows: every unknown free
        boff = np.zeros(kinds.size, dtype=np.intp)
        off = 0
        ends = kstart[1:].tolist() + [G]
        for b, (key, a, e) in enumerate(zip(kinds.tolist(), kstart.tolist(), ends)):
            gs = go[a:e]
            mr, nn = divmod(key, nc + 1)
            cols = corder[cstart[gs][:, None] + np.arange(nn)]
            if mr == 0:
                self.empty.append((gs, cols))
                continue
            rows = rorder[rstart[gs][:, None] + np.arange(mr)]
            boff[b] = off
            self.stacks.append((gs, rows, cols, off, sq[cols]))
            off += gs.size * mr * nn
        self.size = off
        if ec_all.size:
            g = colgroup[ec_all]
            b = of[g]
            mr_nn = kinds[b]
            nn = mr_nn % (nc + 1)
            self.flat = boff[b] + (slot[g] * (mr_nn // (nc + 1)) + rowpos[er_all]) * nn \
                + colpos[ec_all]
        else:
            self.flat = np.zeros(0, dtype=np.intp)

    def _stacks_small(self, nc, G, colgroup, rowgroup, er_all, ec_all, sq):
        """``_stacks`` of a small system, the same arrays made from lists
        (NumPy's calls cost more than the work on a few dozen entries)."""
        cg, rg = colgroup.tolist(), rowgroup.tolist()
        cols_of = [[] for _ in range(G)]
        colpos = [0] * nc
        for c, g in enumerate(cg):
            lst = cols_of[g]
            colpos[c] = len(lst)
            lst.append(c)
        rows_of = [[] for _ in range(G + 1)]
        rowpos = [0] * len(rg)
        for r, g in enumerate(rg):
            lst = rows_of[g]
            rowpos[r] = len(lst)
            lst.append(r)
        const = rows_of[G]
        self.constant_rows = bool(const) and const[0] < self.mk   # rows on no unknown
        # the groups of each shape, in group order; shapes ascending
        of_shape = {}
        n1 = nc + 1
        for g in range(G):
            key = len(rows_of[g]) * n1 + len(cols_of[g])
            lst = of_shape.get(key)
            if lst is None:
                of_shape[key] = [g]
            else:
                lst.append(g)
        self.stacks = []
        self.empty = []   # groups without rows: every unknown free
        base = [0] * G    # where each group's block begins
        width = [0] * G   # and its number of columns
        off = 0
        for key in sorted(of_shape):
            gl = of_shape[key]
            mr, nn = divmod(key, n1)
            gs = np.array(gl, dtype=np.intp)
            cols = np.array([cols_of[g] for g in gl], dtype=np.intp).reshape(len(gl), nn)
            if mr == 0:
                self.empty.append((gs, cols))
                continue
            rows = np.array([rows_of[g] for g in gl], dtype=np.intp).reshape(len(gl), mr)
            size = mr * nn
            for i, g in enumerate(gl):
                base[g] = off + i * size
                width[g] = nn
            self.stacks.append((gs, rows, cols, off, sq[cols]))
            off += len(gl) * size
        self.size = off
        flat = []
        for r, c in zip(er_all.tolist(), ec_all.tolist()):
            g = cg[c]
            flat.append(base[g] + rowpos[r] * width[g] + colpos[c])
        self.flat = np.array(flat, dtype=np.intp)

    def group_eval(self, sy, g):
        """The rows of group g evaluated alone (``_GroupEval``), made once."""
        ev = self._evals.get(g)
        if ev is None:
            ev = self._evals[g] = _GroupEval(sy, self, g)
        return ev

    def dense(self, vals, soft_w, only=None):
        """The stacks of dense blocks of the reduced Jacobian, from the values of
        the pattern; only=k: stack k alone."""
        v = _concat([vals[self.use], soft_w[self.suse]]) if self.suse.size \
            else vals[self.use]
        D = _bincount(self.flat, weights=v, minlength=self.size)
        if only is not None:
            _, rows, cols, off, _ = self.stacks[only]
            return D[off:off + rows.size * cols.shape[1]].reshape(rows.shape + cols.shape[1:])
        return [D[off:off + rows.size * cols.shape[1]].reshape(rows.shape + cols.shape[1:])
                for _, rows, cols, off, _ in self.stacks]

    def step(self, blocks, r):
        """Minimum-norm least-squares solution of J d = r, in the weighted norm."""
        d = np.zeros(self.colgroup.size)
        for (_, rows, cols, _, sw), J in zip(self.stacks, blocks):
            rb = r[rows]
            live = rb.any(axis=1)
            nl = _nnz(live)
            if not nl:
                continue
            if nl != live.size:
                rows, cols, sw, J, rb = rows[live], cols[live], sw[live], J[live], rb[live]
            d[cols] = sw * _stack_step(J * sw[:, None, :], rb)
        return d


class _Chol:
    """The Cholesky factor L of a symmetric positive definite matrix, and solves
    with it by substitution in blocks of 32 rows (Python within a block,
    matrix products between blocks).  LAPACK's general solvers run threads
    whose start costs more than the work on matrices of a few hundred rows;
    its Cholesky factorisation does not.  Raises LinAlgError for a matrix
    that is not positive definite."""

    _B = 32

    def __init__(self, M):
        self.L = np.linalg.cholesky(M)
        self.n = M.shape[0]

    def lower(self, b):
        """L^-1 b, for b of n rows (one or more columns)."""
        L, n, s = self.L, self.n, self._B
        x = np.array(b, dtype=float)
        for a in range(0, n, s):
            e = min(a + s, n)
            if x.ndim == 1:
                Lb = L[a:e, a:e].tolist()
                xb = x[a:e].tolist()
                for j in range(e - a):
                    row = Lb[j]
                    v = xb[j]
                    for i in range(j):
                        v -= row[i] * xb[i]
                    xb[j] = v / row[j]
                x[a:e] = xb
            else:
                for j in range(a, e):
                    x[j] = (x[j] - L[j, a:j] @ x[a:j]) / L[j, j]
            if e < n:
                x[e:] -= L[e:, a:e] @ x[a:e]
        return x

    def upper(self, y):
        """L^-T y."""
        L, n, s = self.L, self.n, self._B
        x = np.array(y, dtype=float)
        starts = list(range(0, n, s))
        for a in reversed(starts):
            e = min(a + s, n)
            if x.ndim == 1:
                Lb = L[a:e, a:e].tolist()
                xb = x[a:e].tolist()
                for j in range(e - a - 1, -1, -1):
                    v = xb[j]
                    for i in range(j + 1, e - a):
                        v -= Lb[i][j] * xb[i]
                    xb[j] = v / Lb[j][j]
                x[a:e] = xb
            else:
                for j in range(e - 1, a - 1, -1):
                    x[j] = (x[j] - L[j + 1:e, j] @ x[j + 1:e]) / L[j, j]
            if a:
                x[:a] -= L[a:e, :a].T @ x[a:e]
        return x

    def solve(self, b):
        return self.upper(self.lower(b))


_LAPACK_MAX = 24   # larger systems through _Chol, or by LAPACK where it runs on one thread


def _stack_step(B, r):
    """Minimum-norm least-squares solutions of B[i] d = r[i] for a stack of blocks.

    A small square block is solved directly, any other by the normal
    equations of its rows (or, with more rows than unknowns, of its
    columns), where these are well conditioned; a block that fails falls
    back to the decomposition with the relative cut-off."""
    k, m, n = B.shape
    if min(m, n) > _LAPACK_MAX:
        return np.array([_big_step(B[i], r[i]) for i in range(k)])
    if m == 1 and n == 1:
        # one row on one unknown: a division (zero where the row is zero)
        b, rr = B[:, 0, 0], r[:, 0]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            z = rr / b
        good = np.isfinite(z)
        if _nnz(good) == good.size:
            return z[:, None]
        return _where(good, z, 0.0)[:, None]
    square = m == n
    if square:
        M, rhs = B, r
    elif m < n:
        M, rhs = B @ B.transpose(0, 2, 1), r
    else:
        M, rhs = B.transpose(0, 2, 1) @ B, np.einsum("kmn,km->kn", B, r)
    if square:
        good = _full(k, True, bool)
    else:
        dg = np.diagonal(M, axis1=1, axis2=2)
        top = dg.max(axis=1)
        good = (top > 0) & (dg.min(axis=1) > _EXACT * top)
    if k == 1:
        # one block: the same solve and checks without the stacked forms
        B0, r0, M0, b0 = B[0], r[0], M[0], rhs[0]
        z0 = None
        if good[0]:
            try:
                z0 = _solve_sq(M0, b0)
            except np.linalg.LinAlgError:
                pass
        if z0 is not None and np.isfinite(z0).all():
            e = M0 @ z0 - b0
            if math.sqrt(e @ e) <= 1e-9 * math.sqrt(b0 @ b0):
                return z0[None] if square or m > n else np.einsum("kmn,km->kn", B, z0[None])
        return np.linalg.lstsq(B0, r0, rcond=_CUTOFF)[0][None]
    z = np.zeros((k, M.shape[1]))
    if _nnz(good) == good.size:
        try:
            z = _solve_sq(M, rhs[:, :, None])[:, :, 0]
        except np.linalg.LinAlgError:
            good = _each_solve(M, rhs, good, z)
    elif _nnz(good):
        good = _each_solve(M, rhs, good, z)
    res = np.einsum("kij,kj->ki", M, z) - rhs
    good &= np.isfinite(z).all(axis=1)
    good &= np.linalg.norm(res, axis=1) <= 1e-9 * np.linalg.norm(rhs, axis=1)
    d = z if square or m > n else np.einsum("kmn,km->kn", B, z)
    for i in (~good).nonzero()[0].tolist():
        d[i] = np.linalg.lstsq(B[i], r[i], rcond=_CUTOFF)[0]
    return d


def _big_step(B, r):
    """The minimum-norm least-squares solution of B d = r for one large block:
    the normal equations of the rows (of the columns with more rows than
    unknowns) by Cholesky, else the decomposition with the relative cut-off.
    A large block of rows whose B B^T is sparse is factorised as the drag
    does (``_Arrow.of``), its answer checked by B d = r."""
    m, n = B.shape
    M = None
    band = _ONE_BLAS_THREAD.band if _ONE_BLAS_THREAD.one else None
    if m <= n and m >= _ARROW_MIN and band is not None:
        # a large sparse block as the drag factorises it
        try:
            fact, M = _Arrow.of(B, band, _ONE_BLAS_THREAD.potrs)
        except np.linalg.LinAlgError:
            fact = None
        if fact is not None:
            z = fact.solve(r)
            bt = getattr(fact, "rmatvec", None)
            d = B.T @ z if bt is None else bt(z)
            # as near as the dense solve must come (else it decides, or the decomposition)
            if np.all(np.isfinite(d)) and np.linalg.norm(B @ d - r) <= 1e-9 * np.linalg.norm(r):
                return d
            M = None
    if m <= n:
        M, rhs = B @ B.T if M is None else M, r
    else:
        M, rhs = B.T @ B, B.T @ r
    try:
        dg = np.diag(M)
        if not dg.min() > _EXACT * dg.max():
            raise np.linalg.LinAlgError
        if _ONE_BLAS_THREAD.one:
            z = _solve_sq(M, rhs)
        else:
            z = _Chol(M).solve(rhs)
        if np.all(np.isfinite(z)) and np.linalg.norm(M @ z - rhs) <= 1e-9 * np.linalg.norm(rhs):
            return B.T @ z if m <= n else z
    except np.linalg.LinAlgError:
        pass
    return np.linalg.lstsq(B, r, rcond=_CUTOFF)[0]


def _search(trial, best, m0, enough=None):
    """The best length of a step whose whole length failed: halved (at most
    ten times) until the trials pass their best, then a parabola through the
    best and its neighbours.  trial(tau) -> (merit, payload); best is
    (merit, 1, payload) of the whole step; m0 the merit before the step.
    enough(tau, payload) true for a trial that lowers the merit ends the
    search there."""
    tau, prev = 0.5, best[0]
    seen = [(1.0, best[0])]
    for _ in range(10):
        f, got = trial(tau)
        seen.append((tau, f))
        if f < best[0]:
            best = (f, tau, got)
            if enough is not None and f < m0 and enough(tau, got):
                return best
        if f > prev and best[0] < m0:
            break
        prev = f
        tau *= 0.5
    seen.sort()
    i = next(k for k, s in enumerate(seen) if s[0] == best[1])
    if 0 < i < len(seen) - 1 and all(math.isfinite(s[1]) for s in seen[i - 1:i + 2]):
        (ta, fa), (tb, fb), (tc, fc) = seen[i - 1:i + 2]
        den = (tb - ta) * (fb - fc) - (tb - tc) * (fb - fa)
        if den != 0:
            ts = tb - 0.5 * ((tb - ta) ** 2 * (fb - fc) - (tb - tc) ** 2 * (fb - fa)) / den
            if ta < ts < tc:
                f, got = trial(ts)
                if f < best[0]:
                    best = (f, ts, got)
    return best


class _GroupEval:
    """The kept rows of one group of a layout without soft rows, evaluated
    alone: their residuals and their dense Jacobian on the group's classes
    (rows and classes in ascending order, as in the layout's stacks).
    Compiled rows only (the solve compiles every equation)."""

    def __init__(self, sy, lay, g):
        mk = lay.mk
        red = (lay.rowgroup[:mk] == g).nonzero()[0]
        full = sy.kept[red]
        self.m = red.size
        cols = (lay.colgroup == g).nonzero()[0]
        self.n = cols.size
        where = _full(sy.m_rows, -1, np.intp)
        where[full] = np.arange(full.size)
        cpos = _full(max(sy.nc, 1), -1, np.intp)
        cpos[cols] = np.arange(cols.size)
        self.shapes = []
        for (K, rid, S, C), keep in zip(sy.rows.shapes if sy.rows is not None else (), sy._keep):
            sel = where[rid] >= 0
            if not _nnz(sel):
                continue
            Ss, ks = S[sel], keep[sel]
            cl = _where(ks, sy.cls[_where(ks, Ss, 0)], -1) if sy.n else np.full(Ss.shape, -1)
            pos = _where(cl >= 0, cpos[np.maximum(cl, 0)], -1)
            use = ks & (pos >= 0)
            flat = (where[rid[sel]][:, None] * self.n + pos)[use]
            self.shapes.append((_kernel(K, C[sel]), where[rid[sel]], Ss, C[sel], use, flat, K))
        self._rows = _GroupRows(self.shapes)

    def residual(self, z):
        return self._rows.residual(z, self.m)

    def jacobian(self, z, res=None):
        """The dense Jacobian at z; with res, the residuals written into it too."""
        return self._rows.jacobian(z, self.m, self.n, res)


class _GroupRows:
    """A group's rows ((kernel, rows, slots, constants, use, flat, shape) each,
    as ``_GroupEval`` keeps them) with one gather and one hypot of every point
    difference their distance and projection terms measure: the same
    operations on the same values as their kernels, so the same residuals and
    derivatives.  Rows of other terms go through their kernels."""

    def __init__(self, shapes):
        pa, pb = [], []     # slots of the differences B - A, one (x, y) pair a row
        self.parts = []
        self.flat = [sh[5] for sh in shapes]
        nd = 0
        for f, r, S, C, use, _, K in shapes:
            nz = (C != 0).any(axis=0).tolist()
            take = use.ravel().nonzero()[0]     # the used derivatives, row by row
            part = None
            if K == _PROJ and not (nz[4] or nz[5] or nz[8]):
                dot = C[:, 7] != 0
                if not nz[7] or dot.all():
                    pa.append(S[:, 0:2])
                    pb.append(S[:, 2:4])
                    n = len(r)
                    third = S[:, 8:10].copy() if nz[2] else None
                    # V = c0 A + c1 B with c0 = -c1 = +-1 is the difference +-(A - B)
                    a_first = C[:, 0] == 1.0
                    ov = None
                    if third is None and np.all(C[:, 0] == -C[:, 1]) and np.all(np.abs(C[:, 0]) == 1.0):
                        ov = nd + n
                        pb.append(_where(a_first[:, None], S[:, 4:6], S[:, 6:8]))
                        pa.append(_where(a_first[:, None], S[:, 6:8], S[:, 4:6]))
                    part = (_PROJ, r, take, S.shape, nd, n, S[:, 4:6].copy(),
                            S[:, 6:8].copy(), third, C[:, 0:1].copy(), C[:, 1:2].copy(),
                            C[:, 2:3].copy(), C[:, 3].copy(), C[:, 6].copy(), nz[7], ov)
                    nd += n if ov is None else 2 * n
            elif K == _HYP and not (nz[2] or nz[6] or nz[3] or nz[4]):
                two = nz[1]
                pa.append(S[:, 0:2])
                pb.append(S[:, 2:4])
                if two:
                    pa.append(S[:, 4:6])
                    pb.append(S[:, 6:8])
                part = (_HYP, r, take, S.shape, nd, len(r), two, C[:, 0].copy(),
                        C[:, 1].copy(), C[:, 5].copy())
                nd += 2 * len(r) if two else len(r)
            elif K == _LIN:
                part = (_LIN, r, take, S.shape, S.copy(), C[:, :3].copy(), C[:, 3].copy())
            self.parts.append(part or (None, r, use, S.shape, f, S, C))
        self.pa = _concat(pa) if pa else None
        self.pb = _concat(pb) if pb else None
        self.flat = _concat(self.flat) if self.flat else None

    def _diffs(self, z):
        if self.pa is None:
            return None, None
        d = z[self.pb] - z[self.pa]
        return d, np.hypot(d[:, 0], d[:, 1])

    @staticmethod
    def _proj(z, d, part):
        o, n, s4, s6, s8, c0, c1, c2, k, v, dot, ov = part[4:]
        u = d[o:o + n]
        if ov is not None:
            V = d[ov:ov + n]
        else:
            V = c0 * z[s4] + c1 * z[s6]
            if s8 is not None:
                V = V + c2 * z[s8]
        if dot:
            P = u * V
            return u, V, P[:, 0] + P[:, 1]
        P = u * V[:, ::-1]
        return u, V, P[:, 0] - P[:, 1]

    def residual(self, z, m):
        out = np.empty(m)
        d, h = self._diffs(z)
        for part in self.parts:
            K, r = part[0], part[1]
            if K == _PROJ:
                o, n, k, v = part[4], part[5], part[12], part[13]
                num = self._proj(z, d, part)[2]
                out[r] = k * (num / np.fmax(h[o:o + n], 1e-300)) - v
            elif K == _HYP:
                o, n, two, k0, k1, v = part[4:]
                if two:
                    out[r] = k0 * h[o:o + n] + k1 * h[o + n:o + 2 * n] - v
                else:
                    out[r] = k0 * h[o:o + n] - v
            elif K == _LIN:
                S, C3, v = part[4:]
                P = C3 * z[S]
                out[r] = P[:, 0] + P[:, 1] + P[:, 2] - v
            else:
                f, S, C = part[4:]
                out[r] = f(z, S, C, False)[0]
        return out

    def jacobian(self, z, m, n_cols, res=None):
        """The dense derivatives (m x n_cols); with res, the residuals into it too."""
        if self.flat is None:
            if res is not None:
                res[:] = self.residual(z, m)
            return np.zeros((m, n_cols))
        d, h = self._diffs(z)
        if d is not None:
            inv = np.divide(1.0, h, out=np.zeros(h.shape), where=h > 0)
        vals = []
        for part in self.parts:
            K, take, shape = part[0], part[2], part[3]
            if K == _PROJ:
                o, n, c0, c1, c2, k, dot = part[4], part[5], part[9], part[10], part[11], \
                    part[12], part[14]
                u, V, num = self._proj(z, d, part)
                L = h[o:o + n]
                Ls = np.fmax(L, 1e-300)
                q = num / Ls
                if res is not None:
                    res[part[1]] = k * q - part[13]
                if dot:
                    nu, nv = V, u
                else:
                    nu = np.stack((V[:, 1], -V[:, 0]), axis=1)
                    nv = np.stack((-u[:, 1], u[:, 0]), axis=1)
                qL = (_where(L > 1e-300, q / Ls, 0.0) / Ls)[:, None]
                s, Lc = k[:, None], Ls[:, None]
                du = s * (nu / Lc - qL * u)
                dv = s * nv / Lc
                D = np.zeros(shape)
                np.negative(du, out=D[:, 0:2])
                D[:, 2:4] = du
                D[:, 4:6] = c0 * dv
                D[:, 6:8] = c1 * dv
                if part[8] is not None:
                    D[:, 8:10] = c2 * dv
            elif K == _HYP:
                o, n, two, k0, k1, v = part[4:]
                if res is not None:
                    res[part[1]] = k0 * h[o:o + n] + k1 * h[o + n:o + 2 * n] - v if two \
                        else k0 * h[o:o + n] - v
                D = np.zeros(shape)
                if two:
                    dn = d[o:o + 2 * n] * inv[o:o + 2 * n, None]
                    D[:, 2:4] = k0[:, None] * dn[:n]
                    D[:, 6:8] = k1[:, None] * dn[n:]
                    np.negative(D[:, 6:8], out=D[:, 4:6])
                else:
                    D[:, 2:4] = d[o:o + n] * inv[o:o + n, None] * k0[:, None]
                np.negative(D[:, 2:4], out=D[:, 0:2])
            elif K == _LIN:
                D = part[5]
                if res is not None:
                    P = D * z[part[4]]
                    res[part[1]] = P[:, 0] + P[:, 1] + P[:, 2] - part[6]
            else:
                f, S, C = part[4:]
                if res is not None:
                    res[part[1]] = f(z, S, C, False)[0]
                vals.append(f(z, S, C, True)[1][take])
                continue
            vals.append(D.ravel()[take])
        return _bincount(self.flat, _concat(vals), minlength=m * n_cols).reshape(m, n_cols)


class _DragGroup:
    """What the drag pass keeps of one moving group: its classes, reduced hard
    rows and dragged rows (positions in the group), the scales of its
    classes, the step radius and the state of its Newton steps."""

    __slots__ = ("g", "cols", "rows", "mine", "pos", "sw", "radius", "newton", "K", "age", "spent",
                 "ev", "last_u")

    def __init__(self, g, cols, rows, mine, pos, sw, radius, ev):
        self.g, self.cols, self.rows, self.mine, self.pos, self.sw = g, cols, rows, mine, pos, sw
        self.radius = radius
        self.ev = ev
        self.newton = False
        self.K = None
        self.age = 0
        self.spent = 0
        self.last_u = None   # length of the last Newton step


class _DragStep:
    """The steps of one dragged group, in scaled unknowns u (the change of the
    class values is sw u, so |u| is the weighted norm of the step).

    B (m x n) holds the group's equation rows, S picks the dragged unknowns
    (positions pos, scales sp).  A step keeps the linearised equations,
    B u = c, and moves the dragged unknowns by S u towards e:

        u = B^+ c + P S^T v,   P = I - B^+ B,   Sig = S P S^T,

    v minimising |e - S B^+ c - Sig v|^2 (+ v^T curv v, the curvature of the
    equations in those directions), with v^T Sig v = |P S^T v|^2 at most
    radius^2 (Levenberg-Marquardt damping where it is longer).  B^+ =
    B^T (B B^T)^-1 is kept as B and the inverse of B B^T (positive definite,
    checked by its Cholesky factorisation), so that a correction is two
    products with small matrices.
    """

    def __init__(self, B, pos, sp):
        self.B = B
        m, n = B.shape
        self.pos, self.sp = pos, sp
        q = pos.size
        St = np.zeros((n, q))
        St[pos, np.arange(q)] = sp
        self.Bp = self.Mi = None   # B^+ itself (a square group) or (B B^T)^-1
        self._bt = None            # B^T x from B's nonzeros, where the factorisation keeps them
        self.L = None   # or the Cholesky factor of B B^T, solved with by dpotrs
        if m == n and n:
            # a square group moves only where it is singular
            try:
                self.Bp = np.linalg.inv(B)
                if not (np.all(np.isfinite(self.Bp))
                        and np.linalg.norm(self.Bp @ B - np.eye(n)) <= 1e-9 * n):
                    raise np.linalg.LinAlgError
                self.Y = self.Bp.T @ St
                self.PSt = np.zeros((n, q))
                self.Sig = np.zeros((q, q))
                return
            except np.linalg.LinAlgError:
                pass
        if m:
            potrs = _ONE_BLAS_THREAD.potrs if _ONE_BLAS_THREAD.one else None
            band = _ONE_BLAS_THREAD.band if potrs is not None else None
            Y = None
            if band is not None and m >= _ARROW_MIN:
                arrow, M = _Arrow.of(B, band, potrs)
                if arrow is not None:
                    # B S^T: the dragged columns, scaled (the product's own sums)
                    Y = arrow.solve((B[:, pos] * sp).T).T
                    if np.all(np.isfinite(Y)):
                        self.L, self._potrs = arrow, _Arrow.solve_with
                        self._bt = getattr(arrow, "rmatvec", None)
                    else:
                        Y = None
            else:
                M = B @ B.T
            try:
                if Y is None:
                    L = _cholesky(M)
                    if potrs is not None:
                        Y = potrs(L, (B @ St).T).T
                        if np.all(np.isfinite(Y)) and np.all(np.isfinite(L)):
                            self.L, self._potrs = L, potrs
                        else:
                            Y = None
                if Y is None:
                    Mi = np.linalg.inv(M)
                    if not np.all(np.isfinite(Mi)):
                        raise np.linalg.LinAlgError
            except np.linalg.LinAlgError:
                Y = None
                self.L = None
                Mi = np.linalg.pinv(M, rcond=_CUTOFF ** 2, hermitian=True)
            if Y is None:
                self.Mi = Mi
                Y = Mi @ (B @ St)
            self.Y = Y
            PSt = St - (B.T @ Y if self._bt is None else np.array([self._bt(y) for y in Y.T]).T)
        else:
            PSt = St
        self.PSt = PSt
        Sig = St.T @ PSt
        self.Sig = 0.5 * (Sig + Sig.T)

    def correct(self, c):
        """The smallest u with B u = c."""
        if self.L is not None and c.size:
            if self._bt is not None:
                return self._bt(self._potrs(self.L, c))
            return self.B.T @ self._potrs(self.L, c)
        if self.Mi is not None and c.size:
            return self.B.T @ (self.Mi @ c)
        if self.Bp is not None and c.size:
            return self.Bp @ c
        return np.zeros(self.B.shape[1])

    def multipliers(self, e):
        """The least-squares multipliers of the equations for 1/2 |e|^2 (e: the
        targets less the dragged unknowns)."""
        if self.Bp is None and self.Mi is None and self.L is None:
            return np.zeros(0)
        return self.Y @ e

    def solve(self, c, e, radius, curv=None):
        """(u, predicted decrease of |e - S u|^2) of the step; without curv the
        Gauss-Newton step, with it Newton's."""
        u = self.correct(c)
        if not self.Sig.any():
            return u, 0.0
        rest = e - self.sp * u[self.pos]
        # the directions the dragged unknowns can move in (Sig is at most
        # sp^2 in every direction; far less means they cannot move that way)
        lam, Q = _eigh(self.Sig)
        live = lam > 1e-10 * float(np.max(self.sp ** 2, initial=0.0))
        if not _nnz(live):
            return u, 0.0
        lam, Q = lam[live], Q[:, live]
        H = np.diag(lam * lam) if curv is None else np.diag(lam * lam) + Q.T @ curv @ Q
        g = lam * (Q.T @ rest)
        y = _damped(0.5 * (H + H.T), g, lam, radius)
        v = Q @ y
        left = rest - self.Sig @ v
        model = float(left @ left) + (float(v @ curv @ v) if curv is not None else 0.0)
        return u + self.PSt @ v, float(e @ e) - model


def _rcm(nbrs, deg):
    """A reverse Cuthill-McKee order of a graph (neighbour lists nbrs, degrees
    deg): each component from a node of least degree, breadth first with
    neighbours by degree; ties in the order the nodes are numbered."""
    n = deg.size
    seen = np.zeros(n, dtype=bool)
    order = []
    for s in np.argsort(deg, kind="stable").tolist():
        if seen[s]:
            continue
        seen[s] = True
        head = len(order)
        order.append(s)
        while head < len(order):
            v = order[head]
            head += 1
            nb = [u for u in nbrs[v] if not seen[u]]
            nb.sort(key=lambda u: (deg[u], u))
            for u in nb:
                seen[u] = True
            order.extend(nb)
    return np.array(order[::-1], dtype=np.intp)


class _ArrowShape:
    """What the arrow factorisation of M = B B^T needs of the nonzero pattern
    of B (kept while the pattern stays): the products of each column's
    entries taken pairwise and the entries (ui, uj) of M they sum into; the
    dense rows of M (more than _ARROW_ROW entries), the other rows in a
    reverse Cuthill-McKee order and its bandwidth kd, and where each entry of
    M goes in the band, the sparse-dense block and the dense block.
    ``band`` is False where B is too full for the pairwise products to pay
    (``pairs`` False then too) or the order leaves a wide band."""

    _last = (None, None)   # (pattern, shape) of the last B

    def __init__(self, nz):
        m, n = nz.shape
        c, r = np.nonzero(nz.T)
        self.m, self.r, self.c = m, r, c
        k = _bincount(c, minlength=n)
        reps = k[c]
        pairs = int(reps.sum())
        self.band = self.pairs = False
        if pairs > m * n // 4:
            return
        self.pairs = True
        self.a = np.repeat(np.arange(c.size), reps)
        start = np.cumsum(k) - k
        self.b = np.repeat(start[c] - (np.cumsum(reps) - reps), reps) + np.arange(pairs)
        ukey, self.inv = np.unique(r[self.a] * m + r[self.b], return_inverse=True)
        ui, uj = ukey // m, ukey % m
        self.ui, self.uj = ui, uj
        count = _bincount(ui, minlength=m)
        isd = count > _ARROW_ROW
        dense, sparse = isd.nonzero()[0], (~isd).nonzero()[0]
        if dense.size > m // 3 or sparse.size == 0:
            return
        ss = ~isd[ui] & ~isd[uj]
        loc = _full(m, -1, np.intp)
        loc[sparse] = np.arange(sparse.size)
        si, sj = loc[ui[ss]], loc[uj[ss]]
        bounds = np.searchsorted(si, np.arange(sparse.size + 1))
        sjl = sj.tolist()
        nbrs = [sjl[bounds[i]:bounds[i + 1]] for i in range(sparse.size)]
        local = _rcm(nbrs, np.diff(bounds))
        where = np.empty(sparse.size, dtype=np.intp)
        where[local] = np.arange(sparse.size)
        kd = int(np.abs(where[si] - where[sj]).max()) if si.size else 0
        if kd > max(sparse.size // 8, 1):
            return
        self.band, self.kd = True, kd
        self.order, self.dense = sparse[local], dense
        pos = _full(m, -1, np.intp)   # a sparse row's place in the band, a dense row's among them
        pos[sparse] = where
        pos[dense] = np.arange(dense.size)
        wi, wj = pos[ui], pos[uj]
        low = ss & (wi >= wj)
        self.sel_band = low.nonzero()[0]
        self.at_band = wj[low] * (kd + 1) + (wi[low] - wj[low])
        sd = ~isd[ui] & isd[uj]
        self.sel_sd = sd.nonzero()[0]
        self.at_sd = wi[sd] * dense.size + wj[sd]
        # the entries of the sparse-dense block by its columns (rows, columns,
        # where each column's run starts, the columns that have one)
        by = np.lexsort((wi[sd], wj[sd]))
        self.sd_rows, self.sd_cols = wi[sd][by], wj[sd][by]
        if by.size:
            self.sd_starts = np.r_[0, (np.diff(self.sd_cols) != 0).nonzero()[0] + 1]
        else:
            self.sd_starts = np.zeros(0, dtype=np.intp)
        self.sd_firsts = self.sd_cols[self.sd_starts]
        dd = isd[ui] & isd[uj]
        self.sel_dd = dd.nonzero()[0]
        self.at_dd = wi[dd] * dense.size + wj[dd]

    @classmethod
    def of(cls, B):
        nz = B != 0.0
        last, shape = cls._last
        if last is None or last.shape != nz.shape or not np.array_equal(last, nz):
            shape = cls(nz)
            cls._last = (nz, shape)
        return shape

    def entries(self, B):
        """The entries of B B^T at (ui, uj): each column's products summed in
        the order of the columns (exactly symmetric, the same sums at any
        thread count)."""
        v = B[self.r, self.c]
        return _bincount(self.inv, v[self.a] * v[self.b], minlength=self.ui.size)

    def dense_of(self, mv):
        M = np.zeros((self.m, self.m))
        M[self.ui, self.uj] = mv
        return M


class _Arrow:
    """The Cholesky factorisation of a large sparse positive definite M = B B^T
    whose few dense rows couple all others (the equations that share an
    unknown, e.g. many radii equal to one): the sparse rows in a reverse
    Cuthill-McKee order as a band (LAPACK's band Cholesky), the dense rows
    last through their Schur complement (dense Cholesky).  It solves with M
    as the dense factor does, to round-off, in a small part of its time and
    without forming M densely."""

    def __init__(self, shape, mv, band, potrs):
        factor, self._bsolve = band
        self._potrs = potrs
        self.order, self.dense = shape.order, shape.dense
        ns, nd, kd = shape.order.size, shape.dense.size, shape.kd
        ab = np.zeros(ns * (kd + 1))
        ab[shape.at_band] = mv[shape.sel_band]
        ab = ab.reshape(ns, kd + 1)
        if not factor(ab):
            raise np.linalg.LinAlgError("the band is not positive definite")
        self.ab = ab
        Msd = np.zeros(ns * nd)
        Msd[shape.at_sd] = mv[shape.sel_sd]
        self.Msd = Msd = Msd.reshape(ns, nd)
        Mdd = np.zeros(nd * nd)
        Mdd[shape.at_dd] = mv[shape.sel_dd]
        self.Xt = self._bsolve(ab, Msd.T) if nd else np.zeros((0, ns))   # (M_ss^-1 M_sd)^T
        # Xt Msd from the few entries of Msd, column by column of it
        si, sj = shape.sd_rows, shape.sd_cols
        prod = self.Xt[:, si] * Msd[si, sj]
        XM = np.zeros((nd, nd))
        if si.size:
            XM[:, shape.sd_firsts] = np.add.reduceat(prod, shape.sd_starts, axis=1)
        S = Mdd.reshape(nd, nd) - XM
        self.Ld = _cholesky(0.5 * (S + S.T))
        if not (np.all(np.isfinite(self.Ld)) and np.all(np.isfinite(self.Xt))):
            raise np.linalg.LinAlgError("the Schur complement is not positive definite")

    @classmethod
    def of(cls, B, band, potrs):
        """(the factorisation of B B^T or None, B B^T as a dense matrix where
        the factorisation is None: B B^T has no such shape or is not positive
        definite)."""
        shared = _SharedShape.of(B)
        if shared.band and shared.fails < 2:
            try:
                return _Shared(shared, B, band), None
            except np.linalg.LinAlgError:
                shared.fails += 1   # its pivots leave B' singular: soon the other way only
        shape = _ArrowShape.of(B)
        if not shape.pairs:
            return None, B @ B.T
        mv = shape.entries(B)
        if shape.band:
            try:
                return cls(shape, mv, band, potrs), None
            except np.linalg.LinAlgError:
                pass
        return None, shape.dense_of(mv)

    def solve(self, b):
        """M^-1 b: b a vector, or k x m for k right-hand sides (returns k x m)."""
        one = b.ndim == 1
        R = np.atleast_2d(np.asarray(b, dtype=float))
        T = self._bsolve(self.ab, R[:, self.order])
        if self.dense.size:
            Zd = self._potrs(self.Ld, R[:, self.dense] - T @ self.Msd)
            T -= Zd @ self.Xt
        out = np.empty_like(R)
        out[:, self.order] = T
        if self.dense.size:
            out[:, self.dense] = Zd
        return out[0] if one else out

    @staticmethod
    def solve_with(arrow, b):
        return arrow.solve(b)


def _pairs_of(r, c, m, n):
    """The pairwise products of each column's entries (entries of an m x n
    matrix at rows r, columns c, by columns): (first factor, second factor, where each product
    sums among the distinct entries, their rows ui, their columns uj), the
    entries sorted by row, then column."""
    k = _bincount(c, minlength=n)
    reps = k[c]
    pairs = int(reps.sum())
    a = np.repeat(np.arange(c.size), reps)
    start = np.cumsum(k) - k
    b = np.repeat(start[c] - (np.cumsum(reps) - reps), reps) + np.arange(pairs)
    ukey, inv = np.unique(r[a] * m + r[b], return_inverse=True)
    return a, b, inv, ukey // m, ukey % m


class _SharedShape:
    """What the low-rank factorisation of M = B B^T needs of the nonzero
    pattern of B (kept while the pattern stays).  A few columns of B are
    shared by many rows (the unknowns of the first arcs that many radii
    equal): each makes a dense block of M, d d^T.  Each such column keeps one
    entry, at a pivot row (of those with the fewest other entries), in a
    matrix B' whose rows have no dense entries; the rest of d d^T is of rank
    two, [d e] diag(1, -d_p^2) [d e]^T with e the pivot's unit vector:

        M = B' B'^T + U C U^T,   U = [D E],   C = diag(1, ..., -d_p^2, ...).

    Kept here: the shared columns, their pivot rows, the entries of B' and
    the pairwise products that sum into B' B'^T, its rows in a reverse
    Cuthill-McKee order with bandwidth kd and where each entry goes in the
    band.  ``band`` is False where B has no such columns, too many, or B'
    B'^T is no narrow band."""

    _last = (None, None)   # (size of the last B, its shape)

    def __init__(self, nz):
        m, n = nz.shape
        self.band = False
        self.fails = 0   # factorisations of this pattern that failed
        self.nnz = int(_nnz(nz))
        count = nz.sum(axis=0)
        cols = (count > _ARROW_ROW).nonzero()[0]
        if cols.size == 0 or cols.size > _SHARED_COLS or m < 2:
            return
        rest = nz.copy()
        rest[:, cols] = False
        others = rest.sum(axis=1)
        piv = []
        for j in cols.tolist():
            rows = nz[:, j].nonzero()[0]
            rows = rows[np.argsort(others[rows], kind="stable")]
            p = next((i for i in rows.tolist() if i not in piv), None)
            if p is None:
                return
            piv.append(p)
        piv = np.array(piv, dtype=np.intp)
        rest[piv, cols] = True
        c, r = np.nonzero(rest.T)
        if int(_bincount(c, minlength=n)[c].sum()) > m * n // 4:
            return
        self.a, self.b, self.inv, ui, uj = _pairs_of(r, c, m, n)
        self.r, self.c, self.n_entries = r, c, ui.size
        bounds = np.searchsorted(ui, np.arange(m + 1))
        ujl = uj.tolist()
        local = _rcm([ujl[bounds[i]:bounds[i + 1]] for i in range(m)], np.diff(bounds))
        where = np.empty(m, dtype=np.intp)
        where[local] = np.arange(m)
        wi, wj = where[ui], where[uj]
        kd = int(np.abs(wi - wj).max()) if ui.size else 0
        if kd > max(m // 8, 1):
            return
        low = wi >= wj
        self.sel_band = low.nonzero()[0]
        self.at_band = wj[low] * (kd + 1) + (wi[low] - wj[low])
        self.ui, self.uj = ui, uj
        self.m, self.kd, self.order, self.cols, self.piv = m, kd, local, cols, piv
        self.er, self.ec = np.nonzero(nz)    # every nonzero of B, row by row
        self.band = True

    @classmethod
    def of(cls, B):
        last, shape = cls._last
        # the same pattern: as many nonzeros, and nonzeros wherever the last had them
        if (last is not None and last == B.shape and int(_nnz(B != 0.0)) == shape.nnz
                and (not shape.band or _nnz(B[shape.er, shape.ec]) == shape.nnz)):
            if shape.band or np.array_equal(B != 0.0, shape.nz):
                return shape
        nz = B != 0.0
        shape = cls(nz)
        if not shape.band:
            shape.nz = nz
        cls._last = (B.shape, shape)
        return shape


class _Shared:
    """The factorisation of a large M = B B^T whose dense rows come from a few
    shared columns of B (see ``_SharedShape``): B' B'^T, a narrow band of all
    rows, by LAPACK's band Cholesky, and the rank-2k update U C U^T by the
    Woodbury identity,

        M^-1 = A^-1 - A^-1 U (C^-1 + U^T A^-1 U)^-1 U^T A^-1,   A = B' B'^T,

    with a 2k x 2k capacitance matrix.  Every solve is one band solve and
    products with the m x 2k matrix A^-1 U, in place of a band solve for
    each dense row of M, then one step of refinement with M from its
    entries.  A probe solve, checked against M from its entries,
    refuses a near singular A (LinAlgError: the caller factorises otherwise)."""

    def __init__(self, shape, B, band):
        factor, self._bsolve = band
        self.order = shape.order
        m, kd, cols, piv = shape.m, shape.kd, shape.cols, shape.piv
        v = B[shape.r, shape.c]
        mv = _bincount(shape.inv, v[shape.a] * v[shape.b], minlength=shape.n_entries)
        ab = np.zeros(m * (kd + 1))
        ab[shape.at_band] = mv[shape.sel_band]
        ab = ab.reshape(m, kd + 1)
        if not factor(ab):
            raise np.linalg.LinAlgError("the band is not positive definite")
        self.ab = ab
        k = cols.size
        dp = B[piv, cols]
        U = np.zeros((m, 2 * k))
        U[:, :k] = B[:, cols]
        U[piv, k + np.arange(k)] = 1.0
        self.U = U
        self.W = W = self._band_solve(U.T)            # (A^-1 U)^T
        cap = W @ U
        cap[np.diag_indices(2 * k)] += np.r_[np.ones(k), -1.0 / (dp * dp)]
        self.Ci = np.linalg.inv(0.5 * (cap + cap.T))
        if not (np.all(np.isfinite(self.Ci)) and np.all(np.isfinite(W))):
            raise np.linalg.LinAlgError("the low-rank update is singular")
        self._mv, self._ui, self._uj = mv, shape.ui, shape.uj
        self._er, self._ec, self._ev, self._n = shape.er, shape.ec, B[shape.er, shape.ec], B.shape[1]
        self._c = np.r_[np.ones(k), -dp * dp]
        # a probe: M x = b, checked with M from its own entries
        b = np.cos(np.arange(m, dtype=float))
        x = self.solve(b)
        # the trace of M (the sum of B's squares), at least its largest eigenvalue
        size = float(v @ v) + float(np.sum(U[:, :k] ** 2)) - float(dp @ dp)
        if not float(np.linalg.norm(self._times(x) - b)) <= _SHARED_ERR * (
                size * float(np.linalg.norm(x)) + float(np.linalg.norm(b))):
            raise np.linalg.LinAlgError("the low-rank update loses the solution")

    def _times(self, x):
        """M x of a vector x, M = A + U C U^T from the entries of A."""
        return (_bincount(self._ui, self._mv * x[self._uj], minlength=x.size)
                + self.U @ (self._c * (self.U.T @ x)))

    def rmatvec(self, y):
        """B^T y of a vector y from B's nonzeros (each column's sum in the order of its rows)."""
        return _bincount(self._ec, self._ev * y[self._er], minlength=self._n)

    def _band_solve(self, R):
        """A^-1 of the rows of R (k x m)."""
        out = np.empty_like(R)
        out[:, self.order] = self._bsolve(self.ab, R[:, self.order])
        return out

    def solve(self, b):
        """M^-1 b: b a vector, or k x m for k right-hand sides (returns k x m)."""
        one = b.ndim == 1
        R = np.atleast_2d(np.asarray(b, dtype=float))
        Y = self._woodbury(R)
        # one step of refinement: the update's sums lose digits that A's alone keep
        Y += self._woodbury(R - np.array([self._times(y) for y in Y]))
        return Y[0] if one else Y

    def _woodbury(self, R):
        Y = self._band_solve(R)
        Y -= ((Y @ self.U) @ self.Ci) @ self.W
        return Y

    @staticmethod
    def solve_with(arrow, b):
        return arrow.solve(b)


def _damped(H, g, lam, radius, tries=60):
    """y = (H + mu I)^-1 g for the first mu of 0, 1e-10 t, 4e-10 t, 16e-10 t, ...
    (t the largest diagonal entry of H in size, tries values in all) at which
    H + mu I is positive definite and y^T diag(lam) y <= radius^2; the last
    positive definite one where none fits, zero where none is.  All values of
    mu at once, from the eigen-decomposition of H."""
    top = float(np.max(np.abs(np.diag(H))))
    mu = np.zeros(tries)
    mu[1:] = 1e-10 * top * 4.0 ** np.arange(tries - 1)
    d, V = _eigh(H)
    den = d[None, :] + mu[:, None]
    pd = den.min(axis=1) > 1e-14 * max(top, float(np.abs(d).max())) if d.size else mu >= 0
    if not _nnz(pd):
        return np.zeros(g.size)
    Y = (V.T @ g)[None, :] / _where(pd[:, None], den, 1.0)
    Yx = Y @ V.T                       # the solutions, one row per mu
    fit = pd & (np.einsum("ij,ij,j->i", Yx, Yx, lam) <= radius * radius)
    i = int(np.argmax(fit)) if fit.any() else int(pd.nonzero()[0][-1])
    return Yx[i]


def _each_solve(M, rhs, good, z):
    """Solve the good systems one by one into z; returns which succeeded."""
    ok = good.copy()
    for i in good.nonzero()[0].tolist():
        try:
            z[i] = np.linalg.solve(M[i], rhs[i])
        except np.linalg.LinAlgError:
            ok[i] = False
    return ok


def _sigma_max(rows, cols, vals, m, n, iters=30):
    """The largest singular value of the sparse m x n matrix (rows, cols, vals)."""
    if not vals.size or not vals.any():
        return 0.0
    # a start of equal entries is orthogonal to every row of differences
    # (two horizontal relations on one line): start from distinct ones
    v = 1.0 + np.arange(n) * 0.6180339887498949 % 1.0
    v /= np.linalg.norm(v)
    s = 0.0
    for _ in range(iters):
        u = _bincount(rows, vals * v[cols], minlength=m)
        v = _bincount(cols, vals * u[rows], minlength=n)
        nv = float(np.linalg.norm(v))
        if nv == 0.0:
            break
        s = math.sqrt(nv)
        v /= nv
    return s


def _owners(m):
    """The entities of the free list, in entity order, and the unknowns that
    move each: (ids, unknowns, entity of each unknown).  A point moves with
    its coordinates; any other entity with those of its points and, for a
    circle, its radius."""
    ents = [(rec.get("type"), e, rec.get("p1"), rec.get("p2"), rec.get("c"), rec.get("pts"))
            for e, rec in m.ent.items()]
    return _owners_of(ents, m._slots, m.index)


def _owners_of(ents, slots, index):
    """``_owners`` from the entity part of a structure key (``_structure_key``):
    (type, id, p1, p2, c, pts) of every entity."""
    ids, us, seg = [], [], []
    for t, e, p1, p2, c, pts in ents:
        if e is None:
            continue
        k = len(ids)
        ids.append(e)
        if t == "point":
            P = (e,)
        elif t == "line":
            P = (p1, p2)
        elif t == "arc":
            P = (c, p1, p2)
        elif t == "circle":
            P = (c,)
        elif t == "spline":
            P = pts or ()
        else:
            continue
        for pid in P:
            try:
                ij = slots.get(pid)
            except TypeError:       # not an id: owns no unknown
                continue
            if ij is not None:
                us.extend(ij)
                seg.append(k)
                seg.append(k)
        if t == "circle":
            j = index.get((e, 2))
            if j is not None:
                us.append(j)
                seg.append(k)
    return ids, np.array(us, dtype=np.intp), np.array(seg, dtype=np.intp)


def _status_of(sy, size, owners, x):
    """status() on a _System: the groups of the reduced system whose rows are
    independent are judged from a QR decomposition of their rows; the parts
    of the sketch around any other group are judged as a whole, by singular
    values and the redundancy scan in block order.  owners is _owners(model), or a
    function that gives it (asked only when some unknown is free)."""
    n = sy.n
    lay = sy.layout(None)
    vals = sy.values(x, _STEP * size)
    stacks = lay.dense(vals, np.zeros(0))
    G = lay.G
    bad = np.zeros(G + 1, dtype=bool)
    bad[G] = lay.constant_rows
    freec = np.zeros(sy.nc, dtype=bool)
    dofg = np.zeros(G + 1, dtype=np.intp)
    for gs, cols in lay.empty:
        freec[cols] = True
        dofg[gs] = cols.shape[1]
    for (gs, rows, cols, _, sw), J in zip(lay.stacks, stacks):
        k, mr, nn = J.shape
        if mr > nn:
            bad[gs] = True
            continue
        B = J * sw[:, None, :]
        if mr == 1:
            # one row: R is its length, Q the row over its length
            b = B[:, 0, :]
            # (one unknown: its square is the sum)
            dg = np.sqrt(b * b) if nn == 1 else np.sqrt(np.einsum("ki,ki->k", b, b))[:, None]
            qq = (b / _where(dg > 0, dg, 1.0)) ** 2 if nn > mr else None
            # the row's length against 1e-6 of itself: any finite nonzero row
            ok = np.isfinite(dg[:, 0]) & (dg[:, 0] > 0)
        elif mr > _LAPACK_MAX:
            # Q = B^T L^-T and R = L^T, L the Cholesky factor of B B^T
            dg = np.zeros((k, mr))
            qq = np.zeros((k, nn))
            for i in range(k):
                try:
                    ch = _Chol(B[i] @ B[i].T)
                except np.linalg.LinAlgError:
                    continue
                dg[i] = np.abs(np.diag(ch.L))
                if nn > mr:
                    LiB = np.linalg.solve(ch.L, B[i]) if _ONE_BLAS_THREAD.one else ch.lower(B[i])
                    qq[i] = np.sum(LiB ** 2, axis=0)
        elif nn > mr:
            Q, R = np.linalg.qr(B.transpose(0, 2, 1))
            dg = np.abs(np.diagonal(R, axis1=1, axis2=2))
            qq = np.einsum("kij,kij->ki", Q, Q)
        else:
            # square: the diagonal of R alone, read off the raw factorisation
            # (the same numbers without cutting R out of it)
            dg = np.abs(_qr_raw_diag(B.transpose(0, 2, 1)))
        if mr > 1:
            ok = dg.min(axis=1) > 1e-6 * np.sqrt(np.einsum("kij,kij->ki", B, B).max(axis=1))
        if _nnz(ok) == ok.size:
            if nn > mr:
                dofg[gs] = nn - mr
                freec[cols] = (1.0 - qq) / sy.w[cols] > 1e-12
            continue
        bad[gs[~ok]] = True
        if nn > mr:
            dofg[gs[ok]] = nn - mr
            null2 = (1.0 - qq) / sy.w[cols]
            freec[cols[ok]] = null2[ok] > 1e-12
    free = np.zeros(n, dtype=bool)
    if _nnz(freec):
        fr_u = sy._free
        free[fr_u] = freec[sy.cls[fr_u]]
    redundant = []
    if _nnz(bad):
        dof_fast, exact_free, redundant = _exact_parts(sy, lay, vals, bad, free)
        dof = dof_fast + int(np.sum(dofg[:G][~exact_free])) if G else dof_fast
    else:
        dof = sum(dofg.tolist())
    listed = []
    if _nnz(free):
        ids, us, seg = owners() if callable(owners) else owners
        hit = _bincount(seg[free[us]], minlength=len(ids)) if us.size else np.zeros(len(ids))
        listed = [e for e, h in zip(ids, hit.tolist()) if h]
    word = "over defined" if redundant else ("under defined" if dof > 0 else "fully defined")
    return {"status": word, "dof": int(dof), "free": listed, "redundant": redundant}


def _exact_parts(sy, lay, vals, bad, free):
    """Judge the parts of the sketch (unknowns joined by the equations of a
    block) that hold a dependent group or a row that substitution emptied:
    rank and free unknowns by singular values of the part's Jacobian, the
    redundant blocks by the scan in block order.  Updates free in place;
    returns (dof of those parts, mask of the groups they hold, redundant)."""
    n, G = sy.n, lay.G
    nb = len(sy.table)
    block_of = np.zeros(sy.m_rows, dtype=np.intp)
    starts = []
    row = 0
    for t, (_, _, k, _) in enumerate(sy.table):
        block_of[row:row + k] = t
        starts.append(row)
        row += k
    prow, pcol = sy.prow, sy.pcol
    # parts: components of the unknowns that the blocks join
    upart = _connected(n, block_of[prow], pcol)
    bpart = _full(nb, -1, np.intp)
    bpart[block_of[prow]] = upart[pcol]
    need_part = np.zeros(int(upart.max()) + 1 if n else 0, dtype=bool)
    ug = _where(sy.cls >= 0, lay.colgroup[np.maximum(sy.cls, 0)] if G else G, G)
    need_part[upart[bad[ug] & (sy.cls >= 0)]] = True
    zero_blocks = set()
    for rr in sy.kept[(lay.rowgroup[:lay.mk] == G).nonzero()[0]].tolist():
        b = int(block_of[rr])
        if bpart[b] >= 0:
            need_part[bpart[b]] = True
        else:
            zero_blocks.add(b)
    exact_u = need_part[upart]
    exact_b = (bpart >= 0) & need_part[np.maximum(bpart, 0)] if nb else np.zeros(0, bool)
    # the global rank tolerance
    smax = _sigma_max(prow, pcol, vals, sy.m_rows, n)
    tol = _RANK_TOL * smax
    thr = max(tol, 1e-12)
    dof = 0
    redundant = set(zero_blocks)
    for p in np.unique(upart[exact_u]).tolist():
        U = (upart == p).nonzero()[0]
        Bs = (exact_b & (bpart == p)).nonzero()[0]
        rows = _concat([np.arange(starts[b], starts[b] + sy.table[b][2]) for b in Bs]) \
            if Bs.size else np.zeros(0, np.intp)
        rpos = _full(sy.m_rows, -1, np.intp)
        rpos[rows] = np.arange(rows.size)
        cpos = _full(n, -1, np.intp)
        cpos[U] = np.arange(U.size)
        sel = (rpos[prow] >= 0) & (cpos[pcol] >= 0)
        J = np.zeros((rows.size, U.size))
        np.add.at(J, (rpos[prow[sel]], cpos[pcol[sel]]), vals[sel])
        if rows.size:
            s = np.linalg.svd(J, compute_uv=False)
            rank = int(np.count_nonzero(s > tol))
        else:
            rank = 0
        dof += U.size - rank
        if rank < U.size:
            if rows.size:
                null = np.linalg.svd(J, full_matrices=True)[2][rank:]
                free[U] = np.linalg.norm(null, axis=0) > 1e-6
            else:
                free[U] = True
        else:
            free[U] = False
        table = [(sy.table[b][0], int(b), sy.table[b][2]) for b in Bs.tolist()]
        groups = np.repeat(np.arange(len(table)), [k for _, _, k in table]).astype(np.intp)
        parts, where = _components(J, groups)
        for _, b in _redundant(J, table, parts, where, thr):
            redundant.add(b)
    exact_groups = np.zeros(G, dtype=bool)
    if G:
        fr = sy.cls >= 0
        exact_groups[lay.colgroup[sy.cls[fr & exact_u]]] = True
    red = [(sy.table[b][0], sy.table[b][1]) for b in sorted(redundant)
           if sy.table[b][0] != "arc"]
    return dof, exact_groups, red
