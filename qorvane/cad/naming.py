"""Stable names of the faces and edges of a part built feature by feature.

After each feature :class:`Namer` names every face of the part. A face that
plainly did not change (Gmsh's type and box as before, away from every face
the feature added or removed) keeps its record; a face that keeps its
fingerprint (type, box, area, centre) keeps its name and samples; a changed
face takes the name of the earlier face whose sample points it holds, facing
as that face did there (a face that only meets an earlier one at a crease
holds points of it on the crease, but is no piece of it); what is
left is new and is named after the feature and the role that claims it
("Pad:side:L3", "Pad:start", "Drill1:hole1:wall", "Fillet1:round:<edge>"),
else numbered by surface type ("Pad:plane1", "Pad:cyl1"). A changed face
that holds no earlier point but lies in the plane of an earlier face, inside
its box and facing as it did, is a piece of it too. Where several faces end
up with one name (a face a later feature split in two, the caps of a sketch
of several regions) each takes a suffix by its place: "Plate:side:L1#1",
"Plate:side:L1#2", numbered along the first axis (x, y, z) on which their
centres spread at least half as far as on any axis, then along the others
(:func:`by_place`); a name held by one face keeps its text. Edges are named
by the faces they join, sorted and joined by "|", or by one face name and
"seam" or "free"; several edges that join the same faces take the suffixes
"|#1", "|#2", ... by the places of their middles.

The namer asks ``s``, an object with the session's ``call(calls, stop)`` and
``one(name, *args)``, about the model. In the program that is the CAD session,
one batch of calls per question. Inside the session's server it is gmsh in
the same process (:class:`LocalApi`): there the namer asks one question at a
time and stops early (a face is sampled until it has six points, its roles are
tested until one claims it, a far point is never turned into parametric
coordinates, and a plane or cylinder whose area is that of its parameter box
holds every point of the box without a test), which gives the same answers
with a fraction of the queries.

The roles of a feature (:meth:`Namer._predict`) and the word its faces are
named after (:meth:`Namer._word`) are supplied by the caller. The module
needs NumPy only: the server loads it from its file.
"""

import math
import re

import numpy as np

__all__ = ["TYPE_ABBR", "GRID", "Face", "Edge", "Namer", "LocalApi", "PointGrid", "feature_uid",
           "face_record", "face_from_record", "edge_record", "edge_from_record", "by_place",
           "root_name"]

#: Gmsh surface type -> the word of numbered face names ("face" for the rest)
TYPE_ABBR = {"Plane": "plane", "Cylinder": "cyl", "Cone": "cone", "Sphere": "sphere",
             "Torus": "torus"}

#: fractions of a face's (u, v) parameter ranges at which faces are sampled
GRID = [(0.5, 0.5), (0.25, 0.25), (0.75, 0.75), (0.25, 0.75), (0.75, 0.25), (0.5, 0.2),
        (0.5, 0.8), (0.2, 0.5), (0.8, 0.5), (0.1, 0.1), (0.9, 0.9), (0.1, 0.9), (0.9, 0.1)]

MAX_SAMPLES = 6


def _is_list(r):
    return isinstance(r, list)


def _is_num(r):
    return isinstance(r, (int, float)) and not isinstance(r, bool)


def _vec(x, n=3):
    return np.asarray(x, dtype=float).reshape(n)


def _cell(x):
    """x rounded to the nearest integer, halves to even (0 for a value that is not finite)."""
    x = float(x)
    return int(round(x)) if math.isfinite(x) else 0


def _within(uv, box):
    """Whether parameters ``uv`` lie strictly inside ``box`` (u0, v0, u1, v1),
    kept off its sides by a millionth of its width."""
    try:
        u, v = float(uv[0]), float(uv[1])
    except (TypeError, ValueError, IndexError):
        return False
    u0, v0, u1, v1 = box
    du, dv = 1e-6 * (u1 - u0), 1e-6 * (v1 - v0)
    return u0 + du < u < u1 - du and v0 + dv < v < v1 - dv


#: a face piece's suffix (not after "|", which starts an edge's own suffix)
_PIECE = re.compile(r"(?<!\|)#\d+(?=\||$)")
#: the suffix among the edges that join the same faces
_EDGE_PIECE = re.compile(r"\|#\d+$")


def root_name(name):
    """``name`` without the suffixes of pieces (faces split by a later feature)
    and of edges that join the same faces: what the name was before any split."""
    return _PIECE.sub("", _EDGE_PIECE.sub("", str(name)))


def by_place(points, step):
    """The order (indices) of ``points`` by place: along the first axis (x, y,
    z) on which they spread at least half as far as on the axis of most spread,
    then along the other axes in order; coordinates count in cells of ``step``,
    so that round-off does not reorder points level on an axis."""
    P = np.asarray(points, dtype=float).reshape(-1, 3)
    if len(P) < 2:
        return list(range(len(P)))
    spread = P.max(axis=0) - P.min(axis=0)
    top = float(spread.max())
    first = next(d for d in range(3) if spread[d] >= 0.5 * top)
    axes = [first] + [d for d in range(3) if d != first]
    step = max(float(step), 1e-300)
    keys = [tuple(_cell(P[i, d] / step) for d in axes) for i in range(len(P))]
    return sorted(range(len(P)), key=lambda i: (keys[i], i))


def feature_uid(f):
    """The word a feature's faces are named after: its "uid", else "name", else "kind"."""
    for key in ("uid", "name", "kind"):
        v = f.get(key)
        if v:
            return str(v)
    return ""


# ---------------------------------------------------------------- records

class Face:
    """One face of a built part: ``tag`` (the surface's tag in the session's
    model now), ``name`` (its stable name), ``type`` (Gmsh's surface type,
    "Unknown" when it gives none), ``box`` (xmin, ymin, zmin, xmax, ymax,
    zmax), ``area``, ``com`` (centre of mass), ``samples`` (up to six
    (point, normal) pairs inside the face), ``volume`` (always 0) and ``sig``
    (the fingerprint by which a rebuild recognises it). ``point`` and
    ``normal`` are those of the first sample (``com`` and a zero vector
    without samples)."""

    __slots__ = ("tag", "name", "type", "box", "area", "com", "samples", "volume", "sig")

    def __init__(self, tag):
        self.tag = int(tag)
        self.name = ""
        self.type = ""
        self.box = np.zeros(6)
        self.area = 0.0
        self.com = np.zeros(3)
        self.samples = []
        self.volume = 0
        self.sig = ()

    @property
    def point(self):
        return self.samples[0][0] if self.samples else self.com

    @property
    def normal(self):
        return self.samples[0][1] if self.samples else np.zeros(3)

    def __repr__(self):
        return f"Face({self.tag}, {self.name!r}, {self.type!r})"


class Edge:
    """One edge of a built part: ``tag``, ``name`` (from the faces it joins),
    ``type`` (Gmsh's curve type), ``box``, ``length``, ``mid`` (the point at
    the middle of its parameter range) and ``faces`` (the tags of the faces it
    bounds)."""

    __slots__ = ("tag", "name", "type", "box", "length", "mid", "faces")

    def __init__(self, tag):
        self.tag = int(tag)
        self.name = ""
        self.type = ""
        self.box = np.zeros(6)
        self.length = 0.0
        self.mid = np.zeros(3)
        self.faces = []

    def __repr__(self):
        return f"Edge({self.tag}, {self.name!r}, {self.type!r})"


def _floats(v):
    return [float(x) for x in v]


def face_record(fc):
    """A :class:`Face` as plain JSON (without its tag)."""
    sig = list(fc.sig)
    if len(sig) == 4:
        sig = [sig[0], list(sig[1]), sig[2], list(sig[3])]
    return {"name": fc.name, "type": fc.type, "box": _floats(fc.box), "area": float(fc.area),
            "com": _floats(fc.com), "samples": [[_floats(p), _floats(n)] for p, n in fc.samples],
            "sig": sig}


def face_from_record(tag, rec):
    """The :class:`Face` of a :func:`face_record` under ``tag``."""
    fc = Face(tag)
    fc.name, fc.type = str(rec["name"]), str(rec["type"])
    fc.box, fc.com, fc.area = _vec(rec["box"], 6), _vec(rec["com"]), float(rec["area"])
    # the points and normals as rows of one array (the same numbers)
    S = np.array(rec["samples"], dtype=float).reshape(-1, 2, 3)
    fc.samples = [(S[k, 0], S[k, 1]) for k in range(len(S))]
    sig = rec.get("sig") or ()
    fc.sig = (sig[0], tuple(sig[1]), sig[2], tuple(sig[3])) if len(sig) == 4 else tuple(sig)
    return fc


def _moved(fc, tag):
    """A copy of face ``fc`` under another tag (the samples list is shared)."""
    out = Face.__new__(Face)  # every slot is set here: no fresh arrays to throw away
    out.tag = int(tag)
    out.name, out.type, out.box, out.area = fc.name, fc.type, fc.box, fc.area
    out.com, out.samples, out.volume, out.sig = fc.com, fc.samples, fc.volume, fc.sig
    return out


def edge_record(e):
    """An :class:`Edge` as plain JSON (without its tag)."""
    return {"name": e.name, "type": e.type, "box": _floats(e.box), "length": float(e.length),
            "mid": _floats(e.mid), "faces": [int(t) for t in e.faces]}


def edge_from_record(tag, rec):
    """The :class:`Edge` of an :func:`edge_record` under ``tag``."""
    e = Edge(tag)
    e.name, e.type = str(rec["name"]), str(rec["type"])
    e.box, e.mid, e.length = _vec(rec["box"], 6), _vec(rec["mid"]), float(rec["length"])
    e.faces = [int(t) for t in rec["faces"]]
    return e


# ---------------------------------------------------------------- gmsh in this process

class LocalApi:
    """The session's ``call`` and ``one`` answered by gmsh in this process.

    ``api`` calls gmsh functions by dotted name (the server's capability
    layer, whose stand-ins take the place of calls this Gmsh answers
    differently) and ``plain`` turns an answer into what JSON would carry, so
    the namer sees the values a session would give it. A call that fails
    gives {"error": message} in its place, or with ``stop`` raises
    ``RuntimeError``."""

    def __init__(self, gmsh, api, plain):
        self.gmsh, self.api, self.plain = gmsh, api, plain
        self._functions = {}

    def _function(self, name):
        fn = self._functions.get(name)
        if fn is None:
            fn = self._functions[name] = self.api.function(name)
        return fn

    def call(self, calls, stop=True):
        out = []
        for name, args in calls:
            try:
                fn = self._function(name)
                out.append(self.plain(fn(*args)))
            except Exception as e:  # noqa: BLE001 - a failed call is an answer
                message = str(e).strip() or type(e).__name__
                if stop:
                    raise RuntimeError(message) from None
                out.append({"error": message})
        return out

    def one(self, name, *args):
        return self.call([(name, args)])[0]

    def boxes(self, tags):
        """(Gmsh's type, box) of each face, None for a face Gmsh cannot tell."""
        m = self.gmsh.model
        out = []
        for t in tags:
            try:
                out.append((m.getType(2, t), [float(x) for x in m.getBoundingBox(2, t)]))
            except Exception:  # noqa: BLE001 - a face Gmsh cannot tell
                out.append((None, None))
        return out

    def curves(self, tags):
        """[type, box, length, parameter bounds] of each curve, as the calls
        "model.getType", "model.getBoundingBox", "model.occ.getMass" and
        "model.getParametrizationBounds" answer them ({"error": message} in
        place of what Gmsh cannot tell), without a call by name for each."""
        fns = [self._function(name) for name in ("model.getType", "model.getBoundingBox",
                                                 "model.occ.getMass",
                                                 "model.getParametrizationBounds")]
        plain = self.plain
        out = []
        for t in tags:
            row = []
            for fn in fns:
                try:
                    row.append(plain(fn(1, t)))
                except Exception as e:  # noqa: BLE001 - a failed call is an answer
                    row.append({"error": str(e).strip() or type(e).__name__})
            out.append(row)
        return out

    def points(self, curves_us):
        """The point of each curve at its parameter, for (tag, u) pairs, as
        "model.getValue" answers them."""
        get, plain = self._function("model.getValue"), self.plain
        out = []
        for t, u in curves_us:
            try:
                out.append(plain(get(1, t, [u])))
            except Exception as e:  # noqa: BLE001 - a failed call is an answer
                out.append({"error": str(e).strip() or type(e).__name__})
        return out

    def values(self, tag, uvs):
        """[(point, normal)] of face ``tag`` at each of the parameters ``uvs``, in
        two calls (Gmsh evaluates each point as it would alone); the pairs Gmsh
        cannot give are left out."""
        flat = [float(x) for uv in uvs for x in uv]
        if not flat:
            return []
        m = self.gmsh.model
        try:
            P = np.asarray(m.getValue(2, int(tag), flat), dtype=float).reshape(-1, 3)
            N = np.asarray(m.getNormal(int(tag), flat), dtype=float).reshape(-1, 3)
        except Exception:  # noqa: BLE001 - point by point, as the namer asks
            out = []
            for uv in uvs:
                p, n = self.call([("model.getValue", [2, tag, list(uv)]),
                                  ("model.getNormal", [tag, list(uv)])], False)
                if _is_list(p) and _is_list(n):
                    out.append((_vec(p), _vec(n)))
            return out
        if len(P) != len(uvs) or len(N) != len(uvs):
            return []
        return [(P[k].copy(), N[k].copy()) for k in range(len(uvs))]

    def foot(self, tag, p):
        """The point of face ``tag``'s surface nearest ``p``, or None. (Gmsh's own
        answer, without the parametric coordinates that cost a second search.)"""
        try:
            point, _ = self.gmsh.model.getClosestPoint(2, int(tag), [float(x) for x in p])
        except Exception:  # noqa: BLE001 - no foot: the point is on no face
            return None
        return _vec(list(point))

    def uv(self, tag, p, foot):
        """The parametric coordinates of the point of face ``tag`` nearest ``p`` as
        "model.getClosestPoint" answers them, ``foot`` being that point; None
        when the call fails."""
        if not self.api.caps.get("closest_point_uv", True):
            # the stand-in's own second step, from the foot found already
            try:
                uv = self.gmsh.model.getParametrization(2, int(tag), [float(x) for x in foot])
            except Exception:  # noqa: BLE001 - the foot is not on the face
                return None
            return [float(x) for x in uv]
        r, = self.call([("model.getClosestPoint", [2, int(tag), [float(x) for x in p]])], False)
        return r[1] if _is_list(r) and len(r) == 2 else None


# ---------------------------------------------------------------- points by cell

class PointGrid:
    """Points binned in the cells of a grid, to find those inside a box without
    testing every point: :meth:`inside` gives what
    ``np.flatnonzero(np.all((P >= lo) & (P <= hi), axis=1))`` gives.

    ``boxes`` (rows of lo, hi) are boxes like those that will be asked about:
    a cell is as wide as their median extent on each axis (and at least 1/256
    of the points' span), so that a box meets a few cells. A box that meets
    more cells than hold points is tested against every point."""

    #: the most cells along an axis
    SPLIT = 256
    #: up to this many points every box is tested against all of them
    FEW = 1024

    def __init__(self, P, boxes=()):
        self.P = P = np.asarray(P, dtype=float).reshape(-1, 3)
        self.cells = {}
        self.lo = self.h = self.top = None
        if len(P) <= self.FEW:
            return
        # a point off the grid (not finite) lies in no box of finite bounds
        ok = np.all(np.isfinite(P), axis=1)
        if not ok.any():
            return
        Q = P[ok]
        self.lo = Q.min(axis=0)
        span = Q.max(axis=0) - self.lo
        B = np.asarray(boxes, dtype=float).reshape(-1, 6)
        ext = B[:, 3:] - B[:, :3]
        ext = np.where(np.isfinite(ext), ext, 0.0)
        med = np.median(ext, axis=0) if len(ext) else np.zeros(3)
        h = np.maximum(med, span / self.SPLIT)
        self.h = np.where(h > 0, h, 1.0)
        C = self._index(Q)
        self.top = C.max(axis=0)
        keys = (C[:, 0] * (self.top[1] + 1) + C[:, 1]) * (self.top[2] + 1) + C[:, 2]
        order = np.argsort(keys, kind="stable")
        rows = np.flatnonzero(ok)[order]
        keys = keys[order]
        cut = np.flatnonzero(np.diff(keys)) + 1
        starts = np.concatenate([[0], cut])
        for a, b in zip(starts, np.concatenate([cut, [len(keys)]])):
            k = int(keys[a])
            self.cells[k] = rows[a:b]
        self._axes = [(float(self.lo[d]), float(self.h[d]), int(self.top[d])) for d in range(3)]

    def _index(self, X):
        # the cell of each coordinate, clipped to the grid: floor and clipping keep
        # the order of the numbers, so a box's cells hold every point inside it
        t = np.clip((X - self.lo) / self.h, -1.0, self.SPLIT + 1.0)
        return np.floor(t).astype(np.int64)

    def _range(self, lo, hi):
        """Per axis the first and last cell of the grid that the box lo..hi meets
        (the numbers of :meth:`_index`, one at a time)."""
        out = []
        top = self.SPLIT + 1.0
        for x0, x1, (o, h, last) in zip(lo, hi, self._axes):
            a = math.floor(min(max((float(x0) - o) / h, -1.0), top))
            b = math.floor(min(max((float(x1) - o) / h, -1.0), top))
            out.append((max(a, 0), min(b, last)))
        return out

    def inside(self, lo, hi):
        """The indices (ascending) of the points inside the box lo..hi, bounds included."""
        P = self.P
        lo, hi = np.asarray(lo, dtype=float), np.asarray(hi, dtype=float)
        if self.top is None or not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
            return np.flatnonzero(np.all((P >= lo) & (P <= hi), axis=1))
        (a0, b0), (a1, b1), (a2, b2) = self._range(lo, hi)
        if b0 < a0 or b1 < a1 or b2 < a2:
            return np.zeros(0, dtype=np.int64)
        if (b0 - a0 + 1) * (b1 - a1 + 1) * (b2 - a2 + 1) > len(self.cells):
            return np.flatnonzero(np.all((P >= lo) & (P <= hi), axis=1))
        n1, n2 = self._axes[1][2] + 1, self._axes[2][2] + 1
        cells = self.cells
        found = []
        for i in range(a0, b0 + 1):
            for j in range(a1, b1 + 1):
                base = (i * n1 + j) * n2
                for k in range(a2, b2 + 1):
                    got = cells.get(base + k)
                    if got is not None:
                        found.append(got)
        if not found:
            return np.zeros(0, dtype=np.int64)
        idx = np.sort(np.concatenate(found))
        Q = P[idx]
        return idx[np.all((Q >= lo) & (Q <= hi), axis=1)]


# ---------------------------------------------------------------- the namer

class Namer:
    """Names the faces of the part in ``s``'s model after each feature.

    State: ``faces`` (tag -> :class:`Face` after the last feature), ``edges``
    (tag -> :class:`Edge`, cached until the next feature, None when not
    worked out), ``tol`` (the length tolerance of every comparison, 1e-6 of
    ``size``), ``size`` (the part's size) and ``carried`` (tag -> the earlier
    tag, for the faces of the last step that kept their whole record)."""

    #: the exception a request ``s`` refuses raises
    failure = RuntimeError
    #: ``s`` is gmsh in this process: ask one question at a time, stop early
    local = False

    def __init__(self, s):
        self.s = s
        self.faces = {}
        self.edges = None
        self.size = 1.0
        self.tol = 1e-9
        self.carried = {}
        self._full = {}
        self._inside = {}

    # -- what the caller supplies
    def _word(self, f):
        """The word the faces feature ``f`` makes are named after."""
        return feature_uid(f)

    def _predict(self, f, prev):
        """(RoleSamples, RoleProbes) of the faces feature ``f`` makes: [(role,
        points)] for faces found by the points they hold, [(role, point, reach)]
        for faces found as the nearest to a point. ``prev``: the faces before."""
        return [], []

    # -- face survey
    def _faces_now(self):
        """The part's face tags: the surfaces bounding its volumes (each once), or
        every surface when it has none."""
        vols = [t for _, t in self.s.one("model.getEntities", 3)]
        if not vols:
            return [t for _, t in self.s.one("model.getEntities", 2)]
        res = self.s.call([("model.getAdjacencies", [3, v]) for v in vols])
        out, seen = [], set()
        for r in res:
            for t in r[1]:
                t = abs(int(t))
                if t not in seen:
                    seen.add(t)
                    out.append(t)
        return out

    def _signature(self, face):
        q = max(self.tol, 1e-12)
        return (face.type, tuple(_cell(b / q) for b in face.box),
                _cell(face.area / (q * q) * 0.001), tuple(_cell(c / q) for c in face.com))

    def _describe(self, tags, full, known=None):
        """tag -> new :class:`Face` with type, box, area, centre and signature (and
        samples when ``full``), in one round trip. ``known``: tag -> (type, box)
        of faces Gmsh has told already in this state."""
        known = known or {}
        calls = []
        for t in tags:
            names = ("model.occ.getMass", "model.occ.getCenterOfMass")
            if t not in known:
                names = ("model.getType", "model.getBoundingBox") + names
            calls += [(name, [2, t]) for name in names]
        res = self.s.call(calls, False)
        out = {}
        k = 0
        for t in tags:
            if t in known:
                (typ, box), (area, com) = known[t], res[k:k + 2]
                k += 2
            else:
                typ, box, area, com = res[k:k + 4]
                k += 4
            fc = Face(t)
            fc.type = typ if isinstance(typ, str) else "Unknown"
            fc.box = _vec(box, 6) if _is_list(box) else np.zeros(6)
            fc.area = float(area) if _is_num(area) else 0.0
            fc.com = _vec(com) if _is_list(com) else (fc.box[:3] + fc.box[3:]) / 2
            fc.sig = self._signature(fc)
            out[t] = fc
        if full:
            self._sample([out[t] for t in tags])
        return out

    def _untouched(self, tags, prev):
        """tag -> the earlier :class:`Face` for the faces that plainly did not
        change: Gmsh's type and box are those of exactly one earlier face (and of
        no other face now), and the box keeps clear of every face that is new or
        gone. A feature changes a face only where it adds or removes faces next to
        it, so these keep their whole record; the rest are surveyed."""
        if not prev or not tags:
            return {}
        if self.local:
            rows = self.s.boxes(tags)
        else:
            res = self.s.call([(name, [2, t]) for t in tags
                               for name in ("model.getType", "model.getBoundingBox")], False)
            rows = [(res[2 * k], res[2 * k + 1]) for k in range(len(tags))]
        q = max(self.tol, 1e-12)

        def cells(B):
            # _cell of every number, rounded halves to even
            C = np.asarray(B, dtype=float).reshape(-1, 6) / q
            return np.where(np.isfinite(C), np.rint(C), 0.0).astype(np.int64).tolist()

        for typ, box in rows:
            if not (isinstance(typ, str) and _is_list(box) and len(box) == 6):
                return {}
        self._told = dict(zip(tags, rows))
        boxes = {t: _vec(box, 6) for t, (_, box) in zip(tags, rows)}
        now = {}
        for t, (typ, _), c in zip(tags, rows, cells([box for _, box in rows])):
            now.setdefault((typ, tuple(c)), []).append(t)
        olds = list(prev.values())
        before = {}
        for fc, c in zip(olds, cells([fc.box for fc in olds])):
            before.setdefault((fc.type, tuple(c)), []).append(fc)
        region = [boxes[t] for k, ts in now.items() if k not in before for t in ts]
        region += [fc.box for k, fcs in before.items() if k not in now for fc in fcs]
        R = np.asarray(region, dtype=float).reshape(-1, 6)
        m = 1000 * self.tol
        pairs = [(ts[0], before[k][0]) for k, ts in now.items()
                 if len(ts) == 1 and len(before.get(k) or ()) == 1]
        if not pairs:
            return {}
        if not len(R):
            return dict(pairs)
        # a pair stays unless its box (grown by m) meets a box of the region
        B = np.asarray([boxes[t] for t, _ in pairs], dtype=float)
        meets = np.any(np.all(R[None, :, :3] <= B[:, None, 3:] + m, axis=2)
                       & np.all(R[None, :, 3:] >= B[:, None, :3] - m, axis=2), axis=1)
        return {t: old for (t, old), hit in zip(pairs, meets) if not hit}

    # -- sample points
    def _sample(self, faces):
        """Append up to six (point, normal) samples inside each face (GRID order),
        or the point nearest its centre when none of the grid lies inside."""
        if not faces:
            return
        bounds = self.s.call([("model.getParametrizationBounds", [2, fc.tag]) for fc in faces],
                             False)
        if self.local:
            self._sample_lazily(faces, bounds)
        else:
            calls, owners = [], []
            for fc, r in zip(faces, bounds):
                if not _is_list(r):
                    continue
                (u0, v0), (u1, v1) = r[0][:2], r[1][:2]
                for a, c in GRID:
                    uv = [u0 + a * (u1 - u0), v0 + c * (v1 - v0)]
                    calls += [("model.getValue", [2, fc.tag, uv]),
                              ("model.isInside", [2, fc.tag, uv, True]),
                              ("model.getNormal", [fc.tag, uv])]
                    owners.append(fc)
            res = self.s.call(calls, False)
            for k, fc in enumerate(owners):
                p, inside, n = res[3 * k:3 * k + 3]
                if (_is_num(inside) and inside > 0 and _is_list(p) and _is_list(n)
                        and len(fc.samples) < MAX_SAMPLES):
                    fc.samples.append((_vec(p), _vec(n)))
        for fc in faces:
            if fc.samples:
                continue
            try:
                p, uv = self.s.one("model.getClosestPoint", 2, fc.tag,
                                   [float(x) for x in fc.com])
                n = self.s.one("model.getNormal", fc.tag, uv)
                fc.samples.append((_vec(p), _vec(n)))
            except self.failure:
                fc.samples.append((_vec(fc.com), np.zeros(3)))

    def _sample_lazily(self, faces, bounds):
        """The grid samples of :meth:`_sample`, asked point by point: the inside
        test first, and no more points once a face has six. A face that covers
        the whole box of its parameters (:meth:`_fills_box`) holds every grid
        point: its first six are taken without testing them."""
        one = self.s.call
        for fc, r in zip(faces, bounds):
            if not _is_list(r):
                continue
            (u0, v0), (u1, v1) = r[0][:2], r[1][:2]
            if self._fills_box(fc, u0, v0, u1, v1):
                uvs = [[u0 + a * (u1 - u0), v0 + c * (v1 - v0)]
                       for a, c in GRID[:max(0, MAX_SAMPLES - len(fc.samples))]]
                fc.samples += self.s.values(fc.tag, uvs)
                continue
            # the points inside first, then their values in one go: when Gmsh gives
            # them all, the samples are those of the point by point way below
            had, uvs = len(fc.samples), []
            for a, c in GRID:
                if had + len(uvs) >= MAX_SAMPLES:
                    break
                uv = [u0 + a * (u1 - u0), v0 + c * (v1 - v0)]
                if self._holds(fc.tag, uv):
                    uvs.append(uv)
            got = self.s.values(fc.tag, uvs)
            if len(got) == len(uvs):
                fc.samples += got
                continue
            for a, c in GRID:
                if len(fc.samples) >= MAX_SAMPLES:
                    break
                uv = [u0 + a * (u1 - u0), v0 + c * (v1 - v0)]
                if not self._holds(fc.tag, uv):
                    continue
                p, n = one([("model.getValue", [2, fc.tag, uv]),
                            ("model.getNormal", [fc.tag, uv])], False)
                if _is_list(p) and _is_list(n):
                    fc.samples.append((_vec(p), _vec(n)))

    #: the surface types whose metric (|dS/du x dS/dv|) is the same everywhere
    _EVEN = ("Plane", "Cylinder")
    #: how far a face's area may fall short of its parameter box's and the face
    #: still count as covering it (round-off of the area integral)
    _FILL = 1e-11

    def _fills_box(self, fc, u0, v0, u1, v1):
        """Whether face ``fc`` (a plane or a cylinder) covers the whole box of its
        parameters: its area is the box's under the surface's even metric, so no
        hole or notch lies inside the box. Remembered for the face's tag until the
        next feature is named (see :meth:`_on_face`)."""
        if fc.type not in self._EVEN or not (u1 > u0 and v1 > v0) or not fc.area > 0:
            return False
        r, = self.s.call([("model.getDerivative",
                           [2, fc.tag, [0.5 * (u0 + u1), 0.5 * (v0 + v1)]])], False)
        if not (_is_list(r) and len(r) == 6):
            return False
        a0, a1, a2, b0, b1, b2 = (float(x) for x in r)
        # the cross product of the two derivatives, written out (np.cross's own
        # products and differences, without its cost on three numbers)
        cross = np.array([a1 * b2 - a2 * b1, a2 * b0 - a0 * b2, a0 * b1 - a1 * b0])
        box = float(np.linalg.norm(cross)) * (u1 - u0) * (v1 - v0)
        if not (box > 0 and abs(fc.area - box) <= self._FILL * box):
            return False
        self._full[fc.tag] = (u0, v0, u1, v1)
        return True

    def _holds(self, t, uv):
        """Whether face ``t`` holds the point of parameters ``uv`` (Gmsh's inside
        test, one call). The answer is remembered until the next feature is named:
        the samples of a face and the earlier points tested on it often meet at
        one parameter pair."""
        key = (int(t), float(uv[0]), float(uv[1]))
        got = self._inside.get(key)
        if got is None:
            inside, = self.s.call([("model.isInside", [2, int(t), list(uv), True])], False)
            got = self._inside[key] = bool(_is_num(inside) and inside > 0)
        return got

    def _on_faces(self, tests):
        """For each (face tag, point): whether the point lies on that face (within
        1000 x tol of its surface, its foot inside the face's edges)."""
        if not tests:
            return []
        if self.local:
            return [self._on_face(t, p) for t, p in tests]
        res = self.s.call([("model.getClosestPoint", [2, t, [float(x) for x in p]])
                           for t, p in tests], False)
        answer = [False] * len(tests)
        calls, where = [], []
        for k, ((t, p), r) in enumerate(zip(tests, res)):
            if _is_list(r) and len(r) == 2 and _is_list(r[0]):
                if float(np.linalg.norm(_vec(r[0]) - _vec(p))) < 1000 * self.tol:
                    calls.append(("model.isInside", [2, t, r[1], True]))
                    where.append(k)
        res2 = self.s.call(calls, False)
        for k, r in zip(where, res2):
            answer[k] = _is_num(r) and r > 0
        return answer

    def _on_face(self, t, p, nv=None):
        """:meth:`_on_faces` for one point, with gmsh in this process: the foot's
        parametric coordinates are asked for only when the foot is near. With
        ``nv`` (the normal the point had on an earlier face) the face must also
        face that way there (:meth:`_facing`)."""
        p = [float(x) for x in p]
        foot = self.s.foot(t, p)
        if foot is None or not float(np.linalg.norm(foot - _vec(p))) < 1000 * self.tol:
            return False
        uv = self.s.uv(t, p, foot)
        if uv is None:
            return False
        full = self._full.get(t)
        # a face that covers its parameter box holds every point inside it untested
        if not (full is not None and _within(uv, full)):
            if not self._holds(t, uv):
                return False
        if nv is None:
            return True
        n, = self.s.call([("model.getNormal", [t, [float(x) for x in uv]])], False)
        return self._facing(nv, n)

    #: the least |cos| of the angle between an earlier face's normal at one of its
    #: sample points and the normal of a face that holds the point (10 degrees)
    _FACING = math.cos(math.radians(10.0))

    def _facing(self, nv, n):
        """Whether a face whose normal at a point is ``n`` may carry the name of
        an earlier face whose normal there was ``nv``: the two lie along one line
        (either sense). A point where a face meets an earlier one at a crease
        (the foot of a boss's side on the plate's top) lies on both, but the
        face is not a piece of the earlier one. Normals Gmsh cannot tell, or a
        zero one, do not count against the face."""
        if not (_is_list(n) and len(n) == 3 and all(_is_num(x) for x in n)):
            return True
        a, b = _vec(nv), _vec(n)
        na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
        if not (na > 0 and nb > 0):
            return True
        return abs(float(np.dot(a, b))) >= self._FACING * na * nb

    # -- naming
    def _name(self, index, f, geo):
        """Name every face of the part after feature ``index``: unchanged faces keep
        their record, then by signature, by the earlier sample points a face holds,
        else as new (:meth:`_name_new`)."""
        self._full = {}
        self._inside = {}
        self._told = {}
        tags = self._faces_now()
        prev = self.faces
        same = self._untouched(tags, prev)
        told, self._told = self._told, {}
        cur = self._describe([t for t in tags if t not in same], False, told)
        if same:
            cur = {t: _moved(same[t], t) if t in same else cur[t] for t in tags}
        self.carried = {t: old.tag for t, old in same.items()}
        kept = {id(old) for old in same.values()}
        by_sig = {}
        for fc in prev.values():
            if id(fc) not in kept:
                by_sig.setdefault(fc.sig, []).append(fc)
        changed = []
        for fc in cur.values():
            if fc.tag in same:
                continue
            lst = by_sig.get(fc.sig)
            if lst:
                old = lst.pop(0)
                fc.name = old.name
                fc.samples = old.samples
            else:
                changed.append(fc)
        if changed:
            self._sample(changed)
            gone = [fc for lst in by_sig.values() for fc in lst]
            margin = 1000 * self.tol
            tests, pairs, normals = [], [], []
            # the earlier faces' sample points in one grid, each row's face and
            # sample: a changed face meets the points inside its box, in the
            # order of the earlier faces and of their samples
            rows = [(gi, k) for gi, old in enumerate(gone) for k in range(len(old.samples))]
            P = np.asarray([gone[gi].samples[k][0] for gi, k in rows],
                           dtype=float).reshape(-1, 3)
            boxes = [(fc.box[:3] - margin, fc.box[3:] + margin) for fc in changed]
            grid = PointGrid(P, [np.concatenate(b) for b in boxes])
            for fc, (lo, hi) in zip(changed, boxes):
                meets = {}
                for i in grid.inside(lo, hi):
                    gi, k = rows[i]
                    ok = meets.get(gi)
                    if ok is None:
                        old = gone[gi]
                        ok = meets[gi] = (old.type == fc.type
                                          and not (np.any(old.box[3:] < lo)
                                                   or np.any(old.box[:3] > hi)))
                    if ok:
                        old = gone[gi]
                        tests.append((fc.tag, old.samples[k][0]))
                        normals.append(old.samples[k][1])
                        pairs.append((fc, old))
            hits = {}
            for (fc, old), ok in zip(pairs, self._held(tests, pairs, normals)):
                if ok:
                    h = hits.setdefault(fc.tag, {})
                    h[old.name] = h.get(old.name, 0) + 1
            fresh = []
            for fc in changed:
                h = hits.get(fc.tag)
                if h:
                    top = max(h.values())
                    fc.name = sorted(n for n, c in h.items() if c == top)[0]
                else:
                    fresh.append(fc)
            if fresh:
                # the earlier faces no face took: what a new face may be a piece of
                self._gone = gone
                self._name_new(index, f, fresh, prev)
                self._gone = ()
        self._name_pieces(cur)
        self.faces = cur

    def _name_pieces(self, cur):
        """Give each face of a name that several faces hold (the pieces of a face
        a feature split, the caps of a sketch of several regions) a suffix of
        its own by its place (:func:`by_place`, centres in cells of 1000 x tol)."""
        groups = {}
        for fc in cur.values():
            groups.setdefault(fc.name, []).append(fc)
        step = 1000 * max(self.tol, 1e-12)
        for name, fcs in groups.items():
            if len(fcs) < 2 or not name:
                continue
            for k, i in enumerate(by_place([fc.com for fc in fcs], step), 1):
                fc = fcs[i]
                fc.name = f"{name}#{k}"
                # a face kept whole goes in the delta with its new name
                self.carried.pop(fc.tag, None)

    def _held(self, tests, pairs, normals):
        """:meth:`_on_faces` of the earlier faces' sample points on the changed
        faces, a point counting only where the face there faces as the earlier
        face did (``normals``: the points' earlier normals). With gmsh in this
        process a changed face that only one earlier name can pass to is tested
        until the first point it holds: the name is then settled (the answers of
        the points left untested count as false)."""
        if not self.local:
            return self._faced(tests, normals, self._on_faces(tests))
        names = {}
        for fc, old in pairs:
            names.setdefault(fc.tag, set()).add(old.name)
        answer, settled = [], set()
        for (t, p), nv, (fc, old) in zip(tests, normals, pairs):
            if t in settled:
                answer.append(False)
                continue
            ok = self._on_face(t, p, nv)
            if ok and len(names[t]) == 1:
                settled.add(t)
            answer.append(ok)
        return answer

    def _faced(self, tests, normals, held):
        """``held`` with the points dropped where the face's normal at the point's
        foot does not lie along the point's earlier normal (two batches of calls
        for the held points)."""
        where = [k for k, ok in enumerate(held) if ok]
        if not where:
            return held
        res = self.s.call([("model.getClosestPoint", [2, tests[k][0],
                                                      [float(x) for x in tests[k][1]]])
                           for k in where], False)
        ask, at = [], []
        for k, r in zip(where, res):
            if _is_list(r) and len(r) == 2 and _is_list(r[1]):
                ask.append(("model.getNormal", [tests[k][0], r[1]]))
                at.append(k)
        out = list(held)
        for k, n in zip(at, self.s.call(ask, False)):
            out[k] = self._facing(normals[k], n)
        return out

    def _name_new(self, index, f, fresh, prev):
        """Name the faces a feature made: by the role whose sample points lie on
        them, by the role probe they lie nearest, as a piece of an earlier face
        that changed (:meth:`_plane_pieces`), by the role whose points lie in
        their plane (:meth:`_plane_roles`), else numbered by surface type."""
        word = self._word(f)
        gone = getattr(self, "_gone", ())
        samples, probes = self._predict(f, prev)
        work = list(fresh)
        if samples:
            best = self._claims(work, samples)
            for fc in work:
                if fc.tag in best:
                    fc.name = f"{word}:{samples[best[fc.tag]][0]}"
            work = [fc for fc in work if fc.tag not in best]
        if probes and work:
            dist = self._reaches(work, probes)
            taken = set()
            by_tag = {fc.tag: fc for fc in work}
            for pi, (role, _, reach) in enumerate(probes):
                cands = sorted((d, t) for (i, t), d in dist.items()
                               if i == pi and t not in taken and d <= reach)
                if cands:
                    t = cands[0][1]
                    taken.add(t)
                    by_tag[t].name = f"{word}:{role}"
            work = [fc for fc in work if fc.tag not in taken]
        if gone and work:
            work = self._plane_pieces(work, gone)
        if samples and work:
            work = self._plane_roles(work, samples, word)
        step = 1000 * max(self.tol, 1e-12)
        work.sort(key=lambda fc: (fc.type, tuple(_cell(c / step) for c in fc.com)))
        count = {}
        for fc in work:
            w = TYPE_ABBR.get(fc.type, "face")
            count[w] = count.get(w, 0) + 1
            fc.name = f"{word}:{w}{count[w]}"

    def _plane_roles(self, work, samples, word):
        """Name the flat faces of ``work`` no role's point lies on after the role
        whose points lie in the face's plane, the one with a point nearest the
        face's centre (a piece of a boss's side that another boss leaves, too
        narrow for the side's points; a pocket's floor around an earlier
        pocket's, which holds the floor's point). Returns the faces left."""
        m = 1000 * self.tol
        roles = []
        for entry in samples:
            R = np.asarray(entry[1], dtype=float).reshape(-1, 3)
            if len(R):
                roles.append((entry[0], R))
        left = []
        for fc in work:
            best = None
            if fc.type == "Plane" and fc.samples:
                p, n = _vec(fc.samples[0][0]), _vec(fc.samples[0][1])
                size = float(np.linalg.norm(n))
                if size > 0:
                    n = n / size
                    for role, R in roles:
                        on = np.abs((R - p) @ n) < m
                        if not np.any(on):
                            continue
                        d = float(np.min(np.linalg.norm(R[on] - fc.com, axis=1)))
                        if best is None or d < best[0]:
                            best = (d, role)
            if best is None:
                left.append(fc)
            else:
                fc.name = f"{word}:{best[1]}"
        return left

    def _plane_pieces(self, work, gone):
        """Name the flat faces of ``work`` that lie in the plane of an earlier flat
        face of ``gone`` (the earlier faces that changed), centred inside its box and
        facing as it did, after that face (a piece that holds none of its sample
        points: a notch near its end); the first such face in order wins. Returns
        the faces left."""
        m = 1000 * self.tol
        flat = [old for old in gone if old.type == "Plane" and old.samples
                and np.linalg.norm(old.samples[0][1]) > 0]
        left = []
        for fc in work:
            found = None
            if fc.type == "Plane" and fc.samples:
                p, n = fc.samples[0]
                for old in flat:
                    q, nv = old.samples[0]
                    if not self._facing(nv, [float(x) for x in n]):
                        continue
                    u = _vec(nv) / float(np.linalg.norm(nv))
                    # the centre, not the box: OpenCASCADE grows the boxes of the
                    # faces it offsets by their tolerance
                    if (abs(float(np.dot(_vec(p) - _vec(q), u))) < m
                            and np.all(fc.com >= old.box[:3] - m)
                            and np.all(fc.com <= old.box[3:] + m)):
                        found = old
                        break
            if found is None:
                left.append(fc)
            else:
                fc.name = found.name
        return left

    def _claims(self, work, samples):
        """face tag -> the index of the first role in ``samples`` with a point on
        the face (among the points inside the face's box), for the faces any role
        claims. A role of three items (role, points, normals) claims a face only
        where the face there lies across the point's normal (:meth:`_facing`):
        a point on the crease of two faces lies on both."""
        margin = 1000 * self.tol
        roles, norms = [], []
        for entry in samples:
            R = np.asarray(entry[1], dtype=float).reshape(-1, 3)
            roles.append(R)
            N = np.asarray(entry[2], dtype=float).reshape(-1, 3) if len(entry) > 2 else None
            norms.append(N if N is not None and len(N) == len(R) else np.full(R.shape, np.nan))
        P = np.concatenate(roles) if roles else np.zeros((0, 3))
        N = np.concatenate(norms) if norms else np.zeros((0, 3))
        role = np.repeat(np.arange(len(roles)), [len(R) for R in roles])
        boxes = [(fc.box[:3] - margin, fc.box[3:] + margin) for fc in work]
        grid = PointGrid(P, [np.concatenate(b) for b in boxes])
        tests, owners, normals = [], [], []
        for fc, (lo, hi) in zip(work, boxes):
            # the points of the roles in order, each role's in its order
            mine = [(int(role[i]), P[i], None if np.isnan(N[i, 0]) else N[i])
                    for i in grid.inside(lo, hi)]
            if self.local:
                # roles in order: the first point on the face settles it
                tests.append((fc, mine))
                continue
            for ri, p, nv in mine:
                tests.append((fc.tag, p))
                owners.append((fc, ri))
                normals.append(nv)
        best = {}
        if self.local:
            for fc, mine in tests:
                for ri, p, nv in mine:
                    if self._on_face(fc.tag, p, nv):
                        best[fc.tag] = ri
                        break
            return best
        held = self._on_faces(tests)
        faced = [k for k, nv in enumerate(normals) if nv is not None and held[k]]
        if faced:
            for k, ok in zip(faced, self._faced([tests[k] for k in faced],
                                                [normals[k] for k in faced],
                                                [True] * len(faced))):
                held[k] = ok
        for (fc, ri), ok in zip(owners, held):
            if ok and (fc.tag not in best or ri < best[fc.tag]):
                best[fc.tag] = ri
        return best

    def _reaches(self, work, probes):
        """(probe index, face tag) -> the distance from the probe's point to the
        face's surface, for the faces whose nearest point Gmsh finds on them. With
        gmsh in this process only distances within the probe's reach are kept,
        the only ones that can decide."""
        dist = {}
        if self.local:
            for pi, (_, pt, reach) in enumerate(probes):
                p = [float(x) for x in _vec(pt)]
                for fc in work:
                    foot = self.s.foot(fc.tag, p)
                    if foot is None:
                        continue
                    d = float(np.linalg.norm(foot - _vec(p)))
                    if d <= reach and self.s.uv(fc.tag, p, foot) is not None:
                        dist[(pi, fc.tag)] = d
            return dist
        calls = [("model.getClosestPoint", [2, fc.tag, [float(x) for x in _vec(pt)]])
                 for _, pt, _ in probes for fc in work]
        res = self.s.call(calls, False)
        k = 0
        for pi, (_, pt, _) in enumerate(probes):
            for fc in work:
                r = res[k]
                k += 1
                if _is_list(r) and r and _is_list(r[0]):
                    dist[(pi, fc.tag)] = float(np.linalg.norm(_vec(r[0]) - _vec(pt)))
        return dist

    def delta(self):
        """The face list after the last step as plain JSON: [tag, earlier tag] for a
        face that kept its whole record, else [tag, :func:`face_record`]."""
        return [[t, self.carried[t]] if t in self.carried else [t, face_record(fc)]
                for t, fc in self.faces.items()]

    def apply(self, delta):
        """The faces after a step from its :meth:`delta` and the faces before it."""
        out = {}
        for t, rec in delta:
            t = int(t)
            if isinstance(rec, dict):
                out[t] = face_from_record(t, rec)
            else:
                out[t] = _moved(self.faces[int(rec)], t)
        return out

    # -- edges
    def _edge_faces(self):
        """(curve tags in the order the faces reach them, curve tag -> the tags of
        the faces it bounds), cached with the edges."""
        if self.edges is not None:
            return list(self.edges), {t: e.faces for t, e in self.edges.items()}
        ftags = list(self.faces)
        adj = self.s.call([("model.getAdjacencies", [2, t]) for t in ftags], False)
        up, curves, seen = {}, [], set()
        for t, r in zip(ftags, adj):
            if not _is_list(r):
                continue
            for c in r[1]:
                c = abs(int(c))
                up.setdefault(c, []).append(t)
                if c not in seen:
                    seen.add(c)
                    curves.append(c)
        return curves, up

    def edge_names(self):
        """[(curve tag, name, face tags)] of the part now: the names without the
        curves' geometry (but for the edges that join the same faces, whose
        suffixes go by their middles)."""
        curves, up = self._edge_faces()
        names = self._edge_names_of(curves, up)
        return [(c, names[c], up.get(c, [])) for c in curves]

    def _edge_names_of(self, curves, up, mids=None):
        """curve -> name for ``curves`` (every curve of the part), with the suffix
        "|#k" by place (:func:`by_place`) where several join the same faces;
        ``mids``: curve -> middle point of the curves known already."""
        names = {c: self._edge_name(up.get(c, [])) for c in curves}
        groups = {}
        for c in curves:
            groups.setdefault(names[c], []).append(c)
        dup = [c for cs in groups.values() if len(cs) > 1 for c in cs]
        if not dup:
            return names
        mids = dict(mids or {})
        missing = [c for c in dup if c not in mids]
        if missing:
            mids.update(self._curve_mids(missing))
        step = 1000 * max(self.tol, 1e-12)
        for name, cs in groups.items():
            if len(cs) < 2:
                continue
            for k, i in enumerate(by_place([mids[c] for c in cs], step), 1):
                names[cs[i]] = f"{name}|#{k}"
        return names

    def _curve_geometry(self, curves):
        """[type, box, length, parameter bounds] of each curve, as the calls
        answer them, and the point at the middle of each one's parameter range
        (its box's middle where Gmsh tells no point)."""
        if self.local:
            res = [x for row in self.s.curves(curves) for x in row]
        else:
            calls = []
            for c in curves:
                for name in ("model.getType", "model.getBoundingBox", "model.occ.getMass",
                             "model.getParametrizationBounds"):
                    calls.append((name, [1, c]))
            res = self.s.call(calls, False)
        us = []
        for i, c in enumerate(curves):
            b = res[4 * i + 3]
            try:
                u = 0.5 * (float(b[0][0]) + float(b[1][0])) if _is_list(b) else 0.0
            except (TypeError, ValueError, IndexError):
                u = 0.0
            us.append((c, u))
        if self.local:
            vals = self.s.points(us)
        else:
            vals = self.s.call([("model.getValue", [1, c, [u]]) for c, u in us], False)
        mids = []
        for i in range(len(curves)):
            box = res[4 * i + 1]
            B = _vec(box, 6) if _is_list(box) else np.zeros(6)
            v = vals[i]
            mids.append(_vec(v) if _is_list(v) else (B[:3] + B[3:]) / 2)
        return res, mids

    def _curve_mids(self, curves):
        _, mids = self._curve_geometry(curves)
        return dict(zip(curves, mids))

    def edges_now(self, only=None):
        """Curve tag -> :class:`Edge` of the part now, named by the faces they join
        (cached until the next feature); with ``only``, of those curves alone."""
        if self.edges is not None:
            return self.edges if only is None else {c: self.edges[c] for c in only
                                                    if c in self.edges}
        curves, up = self._edge_faces()
        every = curves
        if only is not None:
            want = {int(c) for c in only}
            curves = [c for c in curves if c in want]
        res, mids = self._curve_geometry(curves)
        names = self._edge_names_of(every, up, dict(zip(curves, mids)))
        out = {}
        for i, c in enumerate(curves):
            typ, box, length = res[4 * i:4 * i + 3]
            e = Edge(c)
            e.type = typ if isinstance(typ, str) else "Unknown"
            e.box = _vec(box, 6) if _is_list(box) else np.zeros(6)
            e.length = float(length) if _is_num(length) else 0.0
            e.mid = mids[i]
            e.faces = up.get(c, [])
            e.name = names[c]
            out[c] = e
        if only is None:
            self.edges = out
        return out

    def _edge_name(self, ftags):
        names = sorted({self.faces[t].name for t in ftags if t in self.faces})
        if len(names) == 1:
            names.append("seam" if len(ftags) >= 2 else "free")
        return "|".join(names)
