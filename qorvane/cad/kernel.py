"""The CAD kernel: designs built feature by feature in the CAD session, with
stable face and edge names.

A design (a geometry specification) is built by :func:`build` in the shared
Gmsh session (:mod:`qorvane.cad.session`): the geometry builder
(:func:`qorvane.geostore.geometry_from_spec`) writes the part's script one
feature at a time, and the build hooks :class:`KernelHooks` run each
feature's statements in the session as soon as they are written, survey the
faces, carry the names of earlier faces over to the faces that still hold
their sample points and name the new ones after the feature and the role
they play ("Pad:side:L3", "Pad:start", "Pad:end", "Drill1:hole1:wall",
"Fillet1:round:<edge>", "Chamfer1:chamfer:<edge>"); what no role claims is numbered by surface type
("Pad:plane1", "Pad:cyl1"). Edges are named by the faces they join, sorted
and joined by "|", or by one face name and "seam" or "free". So a fillet or
a draft still finds its picks after an earlier dimension changes, and a
rebuild of an unchanged design gives the same names.

The result is a :class:`Part` of :class:`Face` and :class:`Edge` records.
The model stays in the session for the queries of scripts and of the
measuring tool: :func:`entity_info`, :func:`between`, :func:`mass_properties`
and :func:`export` (STEP, BREP or STL, in millimetres). Callers that query
hold ``Session.build_lock`` and call :func:`ensure` first.

Lengths are metres, angles degrees. A feature that cannot be built is kept
in the part's ``error`` (a ``FeatureError``), and the part is what the
features before it make; failures of the session raise ``KernelError``.
"""

import copy
import json
import math
import os
import shutil
import tempfile
import time

import numpy as np

from .. import geostore as _gs
from .. import sketch as _sk
from ..geostore import BuildHooks, FeatureError, geometry_from_spec
from .session import KernelError, Session, session

__all__ = ["Face", "Edge", "Part", "KernelHooks", "KernelError", "Session", "build",
           "model_key", "ensure", "entity_info", "between", "mass_properties", "export",
           "feature_uid", "TYPE_ABBR", "GRID"]

#: Gmsh surface type -> the word of numbered face names ("face" for the rest)
TYPE_ABBR = {"Plane": "plane", "Cylinder": "cyl", "Cone": "cone", "Sphere": "sphere",
             "Torus": "torus"}

#: fractions of a face's (u, v) parameter ranges at which faces are sampled
GRID = [(0.5, 0.5), (0.25, 0.25), (0.75, 0.75), (0.25, 0.75), (0.75, 0.25), (0.5, 0.2),
        (0.5, 0.8), (0.2, 0.5), (0.8, 0.5), (0.1, 0.1), (0.9, 0.9), (0.1, 0.9), (0.9, 0.1)]

_MAX_SAMPLES = 6
_CURVE_FRACTIONS = (0.5, 0.3, 0.7, 0.1, 0.9)
_DEPTH_FRACTIONS = (0.5, 0.3, 0.7, 0.1, 0.9, 0.02, 0.98)
_WALL_FRACTIONS = (0.5, 0.25, 0.75, 0.1, 0.9, 0.05, 0.02)
_CBORE_FRACTIONS = (0.5, 0.25, 0.75)
_DRILL_HALF_ANGLE = 59.0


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


def _nearest(items, near, key):
    """The item of ``items`` whose ``key`` point lies nearest ``near``; the first
    item when ``near`` is None or there is one item; None when there is none.
    Ties go to the earlier item."""
    if not items:
        return None
    if near is None or len(items) == 1:
        return items[0]
    p = _vec(near)
    best, best_d = None, None
    for it in items:
        d = float(np.linalg.norm(_vec(key(it)) - p))
        if best_d is None or d < best_d:
            best, best_d = it, d
    return best


def _pad(box, size, rel):
    """``box`` grown on every side by ``rel`` times its diagonal plus 1e-4 x ``size``."""
    b = [float(x) for x in box]
    lo, hi = np.array(b[:3]), np.array(b[3:])
    pad = rel * float(np.linalg.norm(hi - lo)) + 0.0001 * float(size)
    return [float(x) for x in lo - pad] + [float(x) for x in hi + pad]


class Part:
    """The result of :func:`build`.

    - ``geo``: the geometry script builder of the features built (None when
      nothing was built);
    - ``faces``, ``edges``: tag -> :class:`Face` / :class:`Edge` (with names on);
    - ``bodies``: body name -> its volume tags in the session;
    - ``error``: None, or the ``FeatureError`` of the first feature that failed;
      the part then holds what the features before it make;
    - ``built``: how many features ran; ``times``: feature index -> seconds;
    - ``mesh``: the display mesh (``ModelMesh``) when asked for;
    - ``size``: the part's largest extent; ``face_body``: face tag -> body name.
    """

    def __init__(self):
        self.geo = None
        self.faces = {}
        self.edges = {}
        self.bodies = {}
        self.error = None
        self.built = 0
        self.times = {}
        self.mesh = None
        self.size = 1.0
        self.face_body = {}

    def face_named(self, name, near=None):
        """The face called ``name`` (the one nearest ``near`` among several), or None."""
        return _nearest([f for f in self.faces.values() if f.name == name], near,
                        lambda f: f.point)

    def edge_named(self, name, near=None):
        """The edge called ``name`` (the one nearest ``near`` among several), or None."""
        return _nearest([e for e in self.edges.values() if e.name == name], near,
                        lambda e: e.mid)

    def pick(self, what, tag):
        """The stored form of the edge (``what`` "edges") or face (otherwise) with
        this tag: {"name", "at", "box"}, plain JSON, as fillets, chamfers, shells,
        drafts and threads keep their picks."""
        if what == "edges":
            e = self.edges[tag]
            return {"name": e.name, "at": [float(x) for x in e.mid],
                    "box": _pad(e.box, self.size, 0.05)}
        f = self.faces[tag]
        return {"name": f.name, "at": [float(x) for x in f.point],
                "box": _pad(f.box, self.size, 0.02)}


# ---------------------------------------------------------------- the script in the session

def feature_uid(f):
    """The word a feature's faces are named after: its "uid", else "name", else "kind"."""
    for key in ("uid", "name", "kind"):
        v = f.get(key)
        if v:
            return str(v)
    return ""


_caps = None


def _script_caps():
    """What the installed Gmsh takes of the script statements (probed once)."""
    global _caps
    if _caps is None:
        from .. import _gmshcompat, geometry
        try:
            cmd = geometry.gmsh_command()
        except Exception:
            cmd = None
        _caps = {} if cmd is None else _gmshcompat.capabilities(cmd, geometry._run)
    return _caps


class KernelHooks(BuildHooks):
    """The build hooks that run a design in the session one feature at a time
    and, with ``names``, give its faces stable names.

    Made right after the session was cleared, for one build attempt. After the
    build: ``times`` (feature index -> seconds), ``faces`` (tag -> named
    :class:`Face`), ``size`` (the geometry's size hint), ``bodies`` (body name ->
    ``Shape``), and :meth:`edges_now` for the named edges. :meth:`close`
    removes the folder of imported files."""

    def __init__(self, s, g, names):
        self.s = s
        self.g = g
        self.names = names
        self.sent = 0
        self.faces = {}
        self.edges = None
        self.size = 1.0
        self.tol = 1e-9
        self.times = {}
        self.bodies = {}
        self.geo = None
        self.feats = g.get("features") or []
        self.picked_edges = {}
        self._asset_dir = None

    def close(self):
        """Remove the build's folder of imported files (the session has read them)."""
        if self._asset_dir is not None:
            shutil.rmtree(self._asset_dir, ignore_errors=True)
            self._asset_dir = None

    # -- running the script
    def volume(self, geo, shape):
        """The volume of body ``shape`` as the script so far makes it, or None."""
        self.flush(geo)
        try:
            tags = [int(v) for v in self.s.one("parser.getNumber", shape.var)]
            res = self.s.call([("model.occ.getMass", [3, t]) for t in tags], False)
        except KernelError:
            return None
        if not all(_is_num(r) for r in res):
            return None
        return float(sum(res))

    def flush(self, geo):
        """Run the statements of ``geo`` not yet sent."""
        lines = geo._lines[self.sent:]
        self.sent = len(geo._lines)
        text = "\n".join(lines)
        if not text.strip():
            return
        from .. import _gmshcompat
        caps = _script_caps()
        try:
            self.s.geo(_gmshcompat.adapt(text, caps), folder=self._with_assets(geo))
        except KernelError as e:
            # the script's checks report numbers: their messages name the features
            raise KernelError(geo.explain(str(e))) from None

    def _with_assets(self, geo):
        """The build's folder with the imported files the script names written into
        it under their generated names (part_1.step, surface.stl, ...), or None when
        it names none. The script is run from that folder and names its files
        relative to it: no path of the machine (TMPDIR, the user's folders) goes into
        script text."""
        assets = getattr(geo, "_assets", None)
        if not assets:
            return self._asset_dir
        from .. import _gmshcompat
        from ..stl import write_stl
        if self._asset_dir is None:
            self._asset_dir = tempfile.mkdtemp(prefix="qorvane_assets_")
        caps = _script_caps()
        for name, (kind, data) in assets.items():
            path = os.path.join(self._asset_dir, _gmshcompat.asset_name(name, caps))
            if not os.path.exists(path):
                if kind == "copy":
                    shutil.copyfile(data, path)
                else:
                    write_stl(path, data)
        return self._asset_dir

    def after(self, index, f, geo, bodies):
        """Run feature ``index``'s statements in the session and name the faces."""
        t0 = time.perf_counter()
        self.geo = geo
        self.bodies = bodies
        hint = getattr(geo, "size_hint", None)
        try:
            size = float(hint) if hint else 1.0
        except (TypeError, ValueError):
            size = 1.0
        self.size = size if size else 1.0
        self.tol = 1e-6 * self.size
        self.flush(geo)
        if self.names:
            self._name(index, f, geo)
        self.edges = None
        self.times[index] = time.perf_counter() - t0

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

    def _describe(self, tags, full):
        """tag -> new :class:`Face` with type, box, area, centre and signature (and
        samples when ``full``), in one round trip."""
        calls = []
        for t in tags:
            for name in ("model.getType", "model.getBoundingBox", "model.occ.getMass",
                         "model.occ.getCenterOfMass"):
                calls.append((name, [2, t]))
        res = self.s.call(calls, False)
        out = {}
        for k, t in enumerate(tags):
            typ, box, area, com = res[4 * k:4 * k + 4]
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

    # -- sample points
    def _sample(self, faces):
        """Append up to six (point, normal) samples inside each face (GRID order),
        or the point nearest its centre when none of the grid lies inside."""
        if not faces:
            return
        bounds = self.s.call([("model.getParametrizationBounds", [2, fc.tag]) for fc in faces],
                             False)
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
                    and len(fc.samples) < _MAX_SAMPLES):
                fc.samples.append((_vec(p), _vec(n)))
        for fc in faces:
            if fc.samples:
                continue
            try:
                p, uv = self.s.one("model.getClosestPoint", 2, fc.tag,
                                   [float(x) for x in fc.com])
                n = self.s.one("model.getNormal", fc.tag, uv)
                fc.samples.append((_vec(p), _vec(n)))
            except KernelError:
                fc.samples.append((_vec(fc.com), np.zeros(3)))

    def _on_faces(self, tests):
        """For each (face tag, point): whether the point lies on that face (within
        1000 x tol of its surface, its foot inside the face's edges)."""
        if not tests:
            return []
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

    # -- naming
    def _name(self, index, f, geo):
        """Name every face of the part after feature ``index``: by signature, by
        the earlier sample points a face holds, else as new (:meth:`_name_new`)."""
        tags = self._faces_now()
        cur = self._describe(tags, False)
        prev = self.faces
        by_sig = {}
        for fc in prev.values():
            by_sig.setdefault(fc.sig, []).append(fc)
        changed = []
        for fc in cur.values():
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
            tests, pairs = [], []
            for fc in changed:
                lo, hi = fc.box[:3] - margin, fc.box[3:] + margin
                for old in gone:
                    if old.type != fc.type:
                        continue
                    if np.any(old.box[3:] < lo) or np.any(old.box[:3] > hi):
                        continue
                    for p, _ in old.samples:
                        if np.all(p >= lo) and np.all(p <= hi):
                            tests.append((fc.tag, p))
                            pairs.append((fc, old))
            hits = {}
            for (fc, old), ok in zip(pairs, self._on_faces(tests)):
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
                self._name_new(index, f, fresh, prev)
        self.faces = cur

    def _name_new(self, index, f, fresh, prev):
        """Name the faces a feature made: by the role whose sample points lie on
        them, by the role probe they lie nearest, else numbered by surface type."""
        word = feature_uid(f)
        samples, probes = _roles(f, self, prev)
        work = list(fresh)
        margin = 1000 * self.tol
        if samples:
            tests, owners = [], []
            for fc in work:
                lo, hi = fc.box[:3] - margin, fc.box[3:] + margin
                for ri, (_, pts) in enumerate(samples):
                    for p in pts:
                        p = _vec(p)
                        if np.all(p >= lo) and np.all(p <= hi):
                            tests.append((fc.tag, p))
                            owners.append((fc, ri))
            best = {}
            for (fc, ri), ok in zip(owners, self._on_faces(tests)):
                if ok and (fc.tag not in best or ri < best[fc.tag]):
                    best[fc.tag] = ri
            for fc in work:
                if fc.tag in best:
                    fc.name = f"{word}:{samples[best[fc.tag]][0]}"
            work = [fc for fc in work if fc.tag not in best]
        if probes and work:
            calls = [("model.getClosestPoint", [2, fc.tag, [float(x) for x in _vec(pt)]])
                     for _, pt, _ in probes for fc in work]
            res = self.s.call(calls, False)
            dist, k = {}, 0
            for pi, (_, pt, _) in enumerate(probes):
                for fc in work:
                    r = res[k]
                    k += 1
                    if _is_list(r) and r and _is_list(r[0]):
                        dist[(pi, fc.tag)] = float(np.linalg.norm(_vec(r[0]) - _vec(pt)))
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
        step = 1000 * max(self.tol, 1e-12)
        work.sort(key=lambda fc: (fc.type, tuple(_cell(c / step) for c in fc.com)))
        count = {}
        for fc in work:
            w = TYPE_ABBR.get(fc.type, "face")
            count[w] = count.get(w, 0) + 1
            fc.name = f"{word}:{w}{count[w]}"

    # -- edges
    def edges_now(self):
        """Curve tag -> :class:`Edge` of the part now, named by the faces they join
        (cached until the next feature)."""
        if self.edges is not None:
            return self.edges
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
        calls = []
        for c in curves:
            for name in ("model.getType", "model.getBoundingBox", "model.occ.getMass",
                         "model.getParametrizationBounds"):
                calls.append((name, [1, c]))
        res = self.s.call(calls, False)
        mids = []
        for i, c in enumerate(curves):
            b = res[4 * i + 3]
            try:
                u = 0.5 * (float(b[0][0]) + float(b[1][0])) if _is_list(b) else 0.0
            except (TypeError, ValueError, IndexError):
                u = 0.0
            mids.append(("model.getValue", [1, c, [u]]))
        vals = self.s.call(mids, False)
        out = {}
        for i, c in enumerate(curves):
            typ, box, length = res[4 * i:4 * i + 3]
            e = Edge(c)
            e.type = typ if isinstance(typ, str) else "Unknown"
            e.box = _vec(box, 6) if _is_list(box) else np.zeros(6)
            e.length = float(length) if _is_num(length) else 0.0
            v = vals[i]
            e.mid = _vec(v) if _is_list(v) else (e.box[:3] + e.box[3:]) / 2
            e.faces = up.get(c, [])
            e.name = self._edge_name(e.faces)
            out[c] = e
        self.edges = out
        return out

    def _edge_name(self, ftags):
        names = sorted({self.faces[t].name for t in ftags if t in self.faces})
        if len(names) == 1:
            names.append("seam" if len(ftags) >= 2 else "free")
        return "|".join(names)

    # -- stored picks
    def picks(self, index, f, what, entries):
        """Tags of the entities that stored picks mean now (by name, for an edge
        then by the faces it joined, last by the stored box); None with naming
        off. A pick that finds nothing raises ``ValueError``."""
        if not entries:
            return []
        if self.geo is not None:
            self.flush(self.geo)
        if not self.names:
            return None
        edges = what == "edges"
        items = list((self.edges_now() if edges else self.faces).values())
        key = (lambda e: e.mid) if edges else (lambda fc: fc.point)
        out = []
        for j, p in enumerate(entries):
            found = None
            rec = p if isinstance(p, dict) else None
            name = rec.get("name") if rec else None
            at = rec.get("at") if rec else None
            if name:
                cands = [e for e in items if e.name == name]
                if not cands and edges:
                    words = set(str(name).split("|"))
                    cands = [e for e in items if words & set(e.name.split("|"))]
                    if at is not None:
                        a = _vec(at)
                        cands = [e for e in cands
                                 if float(np.linalg.norm(_vec(e.mid) - a)) < 0.25 * self.size]
                found = _nearest(cands, at, key)
            if found is None:
                try:
                    box = np.asarray(rec.get("box") if rec else p, dtype=float).reshape(-1)
                except (TypeError, ValueError):
                    box = None
                if box is not None and box.size == 6:
                    lo, hi = box[:3], box[3:]
                    cands = [e for e in items if np.all(_vec(e.box, 6)[:3] >= lo)
                             and np.all(_vec(e.box, 6)[3:] <= hi)]
                    found = _nearest(cands, (lo + hi) / 2, key)
            if found is None:
                label = f" ({name})" if name else ""
                raise ValueError(f"{what[:-1]} {j + 1}{label} is no longer there; edit the "
                                 "feature and pick it again")
            if found.tag not in out:
                out.append(found.tag)
            if edges:
                self.picked_edges[found.tag] = found
        return out

    def owner(self, what, tags):
        """The script variable of the body whose volume the entities bound, or None."""
        if not tags:
            return None
        t = int(tags[0])
        if what == "edges":
            ups = self.s.one("model.getAdjacencies", 1, t)[0]
            if not ups:
                return None
            t = int(ups[0])
        vols = self.s.one("model.getAdjacencies", 2, t)[0]
        if not vols:
            return None
        v = int(vols[0])
        for shape in self.bodies.values():
            try:
                held = [int(x) for x in self.s.one("parser.getNumber", shape.var)]
            except KernelError:
                continue
            if v in held:
                return shape.var
        return None

    def face(self, tag):
        """What face ``tag`` is: {"type", "point", "normal", "box", "name"}, with
        the plane's normal turned out of its solid, and for a cylinder "axis",
        "radius", "centre", "length" and "inward" (the solid lies outside the
        surface, as for a hole wall)."""
        tag = int(tag)
        rec = self.faces.get(tag)
        if rec is None:
            rec = self._describe([tag], True)[tag]
        if not rec.samples:
            self._sample([rec])
        info = {"type": rec.type, "point": _vec(rec.point), "normal": _vec(rec.normal),
                "box": [float(x) for x in rec.box], "name": rec.name}
        if rec.type == "Plane":
            vols = self.s.one("model.getAdjacencies", 2, tag)[0]
            if vols:
                q = info["point"] + info["normal"] * 100 * self.tol
                if self.s.one("model.isInside", 3, int(vols[0]), [float(x) for x in q]) > 0:
                    info["normal"] = -info["normal"]
        if rec.type == "Unknown" and _is_cylinder(self.s, tag, self.tol):
            info["type"] = "Cylinder"
        if info["type"] == "Cylinder":
            info.update(_cylinder(self.s, tag, self.tol))
            vols = self.s.one("model.getAdjacencies", 2, tag)[0]
            if vols and "axis" in info:
                p, c, a = info["point"], _vec(info["centre"]), _vec(info["axis"])
                r = (p - c) - np.dot(p - c, a) * a
                r = r / max(float(np.linalg.norm(r)), 1e-300)
                q = p + r * 0.02 * info["radius"]
                info["inward"] = self.s.one("model.isInside", 3, int(vols[0]),
                                            [float(x) for x in q]) > 0
        return info


# ---------------------------------------------------------------- face roles

def _curves_2d(s2):
    """(curve id, five points along it) for each face-making curve of a sketch."""
    out = []
    for e in s2.get("entities") or []:
        if e.get("construction") or e.get("type") == "point" or not _sk.is_primitive(e):
            continue
        try:
            pts = _sk.segment_points(s2, e, 12)
        except (KeyError, ValueError, ZeroDivisionError):
            continue
        if len(pts) < 2:
            continue
        out.append((str(e.get("id")), _along(np.asarray(pts, dtype=float), _CURVE_FRACTIONS)))
    return out


def _along(P, fractions):
    """Points at the given fractions of the length of polyline ``P``."""
    P = np.asarray(P, dtype=float)
    d = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(P, axis=0), axis=1))])
    total = d[-1]
    fr = np.asarray(list(fractions), dtype=float)
    if not total > 0:
        return np.repeat(P[:1], len(fr), axis=0)
    s = fr * total
    return np.column_stack([np.interp(s, d, P[:, k]) for k in range(P.shape[1])])


def _seg_distance(P, c):
    """Distance from point ``c`` to the closed polygon ``P``'s edges."""
    A = P
    B = np.roll(P, -1, axis=0)
    d = B - A
    L2 = np.einsum("ij,ij->i", d, d)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(L2 > 0, np.einsum("ij,ij->i", c - A, d) / L2, 0.0)
    t = np.clip(t, 0.0, 1.0)
    return float(np.min(np.linalg.norm(A + d * t[:, None] - c, axis=1)))


def _interior_point(P, holes=()):
    """A point of the region inside the closed polygon ``P`` and outside every
    polygon of ``holes``, or None. Of a 9 x 9 grid over the box (and the mean),
    the one farthest from all edges wins, so the point does not hop between
    faces as a hole moves."""
    P = np.asarray(P, dtype=float)
    holes = [np.asarray(h, dtype=float) for h in holes]
    lo, hi = P.min(axis=0), P.max(axis=0)
    cands = [P.mean(axis=0)] + [lo + (hi - lo) * np.array([a, b])
                                for a in np.linspace(0.1, 0.9, 9)
                                for b in np.linspace(0.1, 0.9, 9)]
    best, reach = None, -1.0
    for c in cands:
        if not _sk.inside(P, c) or any(_sk.inside(h, c) for h in holes):
            continue
        r = min([_seg_distance(P, c)] + [_seg_distance(h, c) for h in holes])
        if r > reach:
            best, reach = c, r
    return best


def _cap_points(sk):
    """A point of each face region of the sketch (a contour minus the contours
    directly inside it), in sketch contour order; holes give none."""
    pts = []
    try:
        outs = [np.asarray(o, dtype=float) for o in _sk.outlines(sk)]
        depth = _sk.depths(sk)
    except ValueError:
        return None
    for i, o in enumerate(outs):
        if depth[i] % 2:
            continue
        holes = [outs[j] for j in range(len(outs))
                 if depth[j] == depth[i] + 1 and _sk.inside(o, outs[j][0])]
        c = _interior_point(o, holes)
        if c is not None:
            pts.append(np.asarray(_sk.to_model(sk, np.array([c])), dtype=float)[0])
    return pts


def _roles(f, hooks, prev):
    """(RoleSamples, RoleProbes) predicted for the faces feature ``f`` makes:
    [(role, points)] for faces found by the points they hold and
    [(role, point, reach)] for faces found as the nearest to a point. A fault
    while predicting ends it with the roles found so far."""
    kind = f["kind"]
    q = f.get("params") or {}
    samples, probes = [], []
    through = getattr(hooks.geo, "through", 1.0) if hooks.geo is not None else 1.0
    through = float(through or 1.0)
    try:
        if kind == "extrude" and float(q.get("draft") or 0) == 0:
            _extrude_roles(q, through, samples)
        elif kind == "revolve":
            _revolve_roles(q, samples)
        elif kind == "hole":
            _hole_roles(q, hooks, through, samples)
        elif kind in ("fillet", "chamfer"):
            r = q["radius"] if "radius" in q else q.get("distance", 0)
            reach = 2 * float(r or 0) + 1000 * hooks.tol
            for e in hooks.picked_edges.values():
                word = "round:" if kind == "fillet" else "chamfer:"
                probes.append((word + e.name, _vec(e.mid), reach))
        elif kind == "shell":
            t = float(q.get("thickness") or 0)
            sgn = 1.0 if q.get("outward") else -1.0
            for F in prev.values():
                pts = []
                for p, nv in F.samples[:3]:
                    nv = _vec(nv)
                    if not np.linalg.norm(nv) > 0:
                        continue
                    pts += [_vec(p) + (t * sgn) * nv, _vec(p) - (t * sgn) * nv]
                samples.append(("wall:" + F.name, pts))
        elif kind == "draft":
            for F in prev.values():
                if F.type == "Plane":
                    probes.append(("drafted:" + F.name, _vec(F.com), 0.2 * hooks.size))
        elif kind in ("pattern_linear", "pattern_circular", "mirror"):
            _copy_roles(f, hooks, prev, samples)
    except (KeyError, TypeError, ValueError, ZeroDivisionError):
        pass
    return samples, probes


def _extrude_roles(q, through, samples):
    sk = _sk.from_legacy(copy.deepcopy(q["sketch"]))
    n = _vec(_sk.normal(sk))
    a, b = _gs._extrude_span(q, through)
    for cid, pts in _curves_2d(sk):
        M = np.asarray(_sk.to_model(sk, pts), dtype=float)
        samples.append(("side:" + cid,
                        [p + n * (a + (b - a) * t) for t in _DEPTH_FRACTIONS for p in M]))
    caps = _cap_points(sk)
    if caps is None:
        return
    samples.append(("start", [c + n * a for c in caps]))
    samples.append(("end", [c + n * b for c in caps]))


def _revolve_roles(q, samples):
    sk = _sk.from_legacy(copy.deepcopy(q["sketch"]))
    _, _, p3, d3 = _gs.revolve_axis(q)
    ang = math.radians(float(q["angle"]) if "angle" in q else 360.0)
    for cid, pts in _curves_2d(sk):
        M = np.asarray(_sk.to_model(sk, pts), dtype=float)
        out = []
        for t in _CURVE_FRACTIONS:
            out += list(_gs._rotate_points(M, p3, d3, ang * t))
        samples.append(("side:" + cid, out))
    if abs(ang - 2 * math.pi) > 1e-9:
        caps = _cap_points(sk)
        if caps is None:
            return
        samples.append(("start", caps))
        samples.append(("end", list(_gs._rotate_points(np.array(caps), p3, d3, ang))
                        if caps else []))


def _hole_roles(q, hooks, through, samples):
    dims = _gs.hole_dims(q)
    ax = _vec(_gs._hole_axis(q))
    perp = np.cross(ax, [1.0, 0.0, 0.0])
    if np.linalg.norm(perp) < 1e-6:
        perp = np.cross(ax, [0.0, 1.0, 0.0])
    perp = perp / np.linalg.norm(perp)
    r = dims["d"] / 2
    D = dims["depth"] if "depth" in dims else through
    typ = q.get("type", "simple")
    L = min(D, hooks.size)
    start = dims["cbore_depth"] if typ == "cbore" else 0.0
    depths = [start + (L - start) * s for s in _WALL_FRACTIONS]
    for n, p in enumerate(_gs.hole_points(q), 1):
        p = _vec(p)
        wall = [p + dz * ax + r * perp for dz in depths]
        wall += [p + dz * ax - r * perp for dz in depths[:3]]
        samples.append((f"hole{n}:wall", wall))
        if "depth" in dims:
            h = r / math.tan(math.radians(_DRILL_HALF_ANGLE))
            samples.append((f"hole{n}:tip", [p + (D + h / 2) * ax + (r / 2) * perp]))
        if typ == "cbore":
            R, H = dims["cbore_d"] / 2, dims["cbore_depth"]
            samples.append((f"hole{n}:counterbore",
                            [p + (s * H) * ax + R * perp for s in _CBORE_FRACTIONS]))
            samples.append((f"hole{n}:seat", [p + H * ax + ((r + R) / 2) * perp]))
        if typ == "csk":
            R = dims["csk_d"] / 2
            hc = (R - r) / math.tan(math.radians(dims["csk_angle"] / 2))
            samples.append((f"hole{n}:countersink", [p + (hc / 2) * ax + ((r + R) / 2) * perp]))


def _copy_roles(f, hooks, prev, samples):
    feats = hooks.feats
    index = next((i for i, x in enumerate(feats) if x is f), None)
    if index is None:
        return
    src = _gs._source(feats, f, index)
    if src is None:
        return
    S, _ = _roles(src, hooks, prev)
    word = feature_uid(src)
    for m, T in enumerate(_gs._transforms(f, 3), 1):
        for role, pts in S:
            if len(pts) == 0:
                continue
            moved = _gs._apply_transform_points(np.asarray(pts, dtype=float), T)
            samples.append((f"{word}:{role}@{m}", list(moved)))


# ---------------------------------------------------------------- cylinders

def _cylinder(s, tag, tol):
    """{"axis", "radius", "centre", "length"} of a cylindrical face, from its
    parametrisation (angle u, height v); {} when it gives no circle."""
    (u0, v0), (u1, v1) = [r[:2] for r in s.one("model.getParametrizationBounds", 2, tag)]
    calls = [("model.getValue", [2, tag, [u0, v0]]), ("model.getValue", [2, tag, [u0, v1]])]
    for t in (0.0, 1 / 3, 2 / 3):
        calls.append(("model.getValue", [2, tag, [u0 + (u1 - u0) * t, v0]]))
    heights = [v0 + (v1 - v0) * k / 40 for k in range(41)]
    for v in heights:
        for fr in (0.1, 0.5, 0.9):
            calls.append(("model.isInside", [2, tag, [u0 + (u1 - u0) * fr, v], True]))
    res = s.call(calls, False)
    p00, p01 = _vec(res[0]), _vec(res[1])
    ax = p01 - p00
    if np.linalg.norm(ax) < tol:
        return {}
    ax = ax / np.linalg.norm(ax)
    A, B, C = _vec(res[2]), _vec(res[3]), _vec(res[4])
    a, b = A - C, B - C
    cr = np.cross(a, b)
    if np.linalg.norm(cr) < 1e-30:
        return {}
    centre = C + np.cross(np.dot(a, a) * b - np.dot(b, b) * a, cr) / (2 * np.dot(cr, cr))
    radius = float(np.linalg.norm(A - centre))
    inside = res[5:]
    covered = [v for k, v in enumerate(heights)
               if any(_is_num(x) and x > 0 for x in inside[3 * k:3 * k + 3])]
    va, vb = (covered[0], covered[-1]) if covered else (v0, v1)
    scale = float(np.linalg.norm(p01 - p00)) / (v1 - v0) if v1 != v0 else 1.0
    base = centre - np.dot(centre - p00, ax) * ax
    lo = base + ax * (va - v0) * scale
    hi = base + ax * (vb - v0) * scale
    return {"axis": [float(x) for x in ax], "radius": radius,
            "centre": [float(x) for x in (lo + hi) / 2],
            "length": float(np.linalg.norm(hi - lo))}


def _is_cylinder(s, tag, tol):
    """Whether face ``tag`` is a cylinder: every point of a 5 x 5 parameter grid
    lies at the fitted radius from the fitted axis."""
    cyl = _cylinder(s, tag, tol)
    if not cyl or not cyl["radius"]:
        return False
    (u0, v0), (u1, v1) = [r[:2] for r in s.one("model.getParametrizationBounds", 2, tag)]
    fr = (0.0, 0.25, 0.5, 0.75, 1.0)
    res = s.call([("model.getValue", [2, tag, [u0 + (u1 - u0) * a, v0 + (v1 - v0) * b]])
                  for a in fr for b in fr], False)
    if not all(_is_list(r) and len(r) == 3 and all(_is_num(x) for x in r) for r in res):
        return False
    ax, c, r = _vec(cyl["axis"]), _vec(cyl["centre"]), cyl["radius"]
    bound = max(tol, 1e-7 * r)
    for P in res:
        d = _vec(P) - c
        if abs(float(np.linalg.norm(d - np.dot(d, ax) * ax)) - r) > bound:
            return False
    return True


# ---------------------------------------------------------------- building

def model_key(g):
    """The build key of design ``g``: its features, parameters and rollback as
    JSON text (sorted keys). Designs that differ in nothing else share a key."""
    data = [g.get("features") or [], g.get("parameters"), g.get("rollback")]
    return json.dumps(data, sort_keys=True, separators=(", ", ": "), ensure_ascii=True,
                      default=str)


def _build_copy(g):
    work = copy.deepcopy(g)
    tunnel = dict(g.get("didari") or {})
    tunnel["on"] = False
    work["didari"] = tunnel
    work["auto_names"] = False
    work["names"] = []
    return work


def build(g, dim=3, names=True, display=None, s=None):
    """Build design ``g`` feature by feature in the session ``s`` (the shared one
    when None) and return its :class:`Part`.

    ``names``: name faces and edges; ``display``: (h, per_turn) for a display
    mesh (``Part.mesh``, with exact mass properties as ``mesh.exact``). A
    feature that cannot be built is the part's ``error`` and the part is what
    the features before it make. The caller's record is not changed; the
    session remembers the design's key (see :func:`ensure`)."""
    s = s if s is not None else session()
    part = Part()
    work = _build_copy(g)
    with s.build_lock:
        _build(s, part, work, dim, names, display)
        s.model_key = model_key(g)
    return part


def _build(s, part, g, dim, names, display):
    first = True
    while True:
        s.clear()
        hooks = KernelHooks(s, g, names)
        try:
            part.geo = geometry_from_spec(g, dim, hooks=hooks)[0]
            break
        except FeatureError as e:
            if not first or part.error is not None:
                if part.error is None:
                    part.error = e
                part.built = 0
                return part
            part.error = e
            g = copy.deepcopy(g)
            g["rollback"] = e.index
            if not any(not f.get("suppressed") for f in (g.get("features") or [])[:e.index]):
                part.built = 0
                return part
            first = False
        finally:
            hooks.close()
    part.times = hooks.times
    part.built = len(hooks.times)
    part.faces = hooks.faces
    try:
        lo, hi = _gs.body_bbox(copy.deepcopy(g), dim)
        part.size = float(np.max(np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float)))
    except ValueError:
        part.size = hooks.size
    if names:
        part.edges = hooks.edges_now()
    for name, shape in (hooks.bodies or {}).items():
        try:
            part.bodies[name] = [int(v) for v in s.one("parser.getNumber", shape.var)]
        except KernelError:
            part.bodies[name] = []
    owner = {}
    for name, tags in part.bodies.items():
        for t in tags:
            owner[t] = name
    vols = list(owner)
    if vols:
        res = s.call([("model.getAdjacencies", [3, v]) for v in vols], False)
        for v, r in zip(vols, res):
            if _is_list(r):
                for ft in r[1]:
                    part.face_body[abs(int(ft))] = owner[v]
    if display is not None:
        h, per_turn = display
        part.mesh = _display_mesh(s, part, h, per_turn)
        part.mesh.exact = _exact_properties(s, vols)
    return part


def ensure(g, s=None):
    """The session (``s`` or the shared one) holding design ``g``: built again
    unless the session's ``model_key`` is the design's. Call it with the
    session's ``build_lock`` held, across the queries that follow."""
    s = s if s is not None else session()
    if getattr(s, "model_key", None) != model_key(g):
        build(g, s=s)
    return s


# ---------------------------------------------------------------- queries

def entity_info(s, dim, tag):
    """What the face (``dim`` 2) or edge (``dim`` 1) ``tag`` of the session's
    model is: {"dim", "tag", "type", "size"} plus, for edges, "ends",
    "direction" (lines) and "radius" (circles, ellipses); for faces "normal"
    and "point" (planes), "radius" and "axis" (cylinders, also those Gmsh
    calls "Unknown") or "radius" (spheres)."""
    info = {"dim": dim, "tag": tag, "type": s.one("model.getType", dim, tag),
            "size": float(s.one("model.occ.getMass", dim, tag))}
    if dim == 1:
        (u0,), (u1,) = [r[:1] for r in s.one("model.getParametrizationBounds", 1, tag)]
        a = _vec(s.one("model.getValue", 1, tag, [u0]))
        b = _vec(s.one("model.getValue", 1, tag, [u1]))
        info["ends"] = [a, b]
        if info["type"] == "Line":
            d = b - a
            info["direction"] = d / max(float(np.linalg.norm(d)), 1e-300)
        if info["type"] in ("Circle", "Ellipse"):
            k = s.one("model.getCurvature", 1, tag, [0.5 * (u0 + u1)])
            k = float(k[0] if isinstance(k, list) else k)
            if k > 0:
                info["radius"] = 1 / k
        return info
    c = s.one("model.occ.getCenterOfMass", 2, tag)
    p, uv = s.one("model.getClosestPoint", 2, tag, [float(x) for x in c])
    n = _vec(s.one("model.getNormal", tag, uv))
    if info["type"] == "Plane":
        info["normal"] = n / max(float(np.linalg.norm(n)), 1e-300)
        info["point"] = _vec(p)
    if info["type"] == "Unknown" and _is_cylinder(s, tag, 1e-9):
        info["type"] = "Cylinder"
    if info["type"] == "Cylinder":
        fit = _cylinder(s, tag, 1e-12)
        if fit:
            info["radius"] = fit["radius"]
            info["axis"] = _vec(fit["axis"])
    if info["type"] == "Sphere":
        k = s.one("model.getCurvature", 2, tag, uv)
        k = float(k[0] if isinstance(k, list) else k)
        if k != 0:
            info["radius"] = abs(1 / k)
    return info


def between(s, a, b):
    """The least distance between entities ``a`` and ``b`` (each (dim, tag)):
    {"distance", "p1", "p2"} and, when both have a direction (a flat face's
    normal, a line's direction, a cylinder's axis), "angle" in degrees (0 to
    90; a line or axis against a plane is measured from the plane)."""
    r = s.one("model.occ.getDistance", a[0], a[1], b[0], b[1])
    out = {"distance": float(r[0]), "p1": _vec(r[1:4]), "p2": _vec(r[4:7])}
    va, vb = entity_info(s, *a), entity_info(s, *b)

    def direction(v):
        for key in ("normal", "direction", "axis"):
            if key in v:
                return _vec(v[key])
        return None

    da, db = direction(va), direction(vb)
    if da is None or db is None:
        return out
    c = max(-1.0, min(1.0, float(np.dot(da, db))))
    angle = math.degrees(math.acos(abs(c)))
    if ("normal" in va) != ("normal" in vb):
        angle = 90.0 - angle
    out["angle"] = angle
    return out


def _combine(V, C, M):
    """Total volume, centre and inertia about it of solids (V_i, c_i, M_i)."""
    Vt = float(sum(V))
    Ct = sum(v * c for v, c in zip(V, C)) / Vt if Vt != 0 else np.zeros(3)
    I = np.zeros((3, 3))
    for v, c, m in zip(V, C, M):
        d = c - Ct
        I += m + v * (np.dot(d, d) * np.eye(3) - np.outer(d, d))
    return Vt, Ct, I


def _exact_properties(s, vols):
    """Exact {"volume", "area", "centre", "inertia"} (unit density, about the
    centre of mass) of the solids ``vols``, or None when the kernel cannot
    tell. Two round trips."""
    if not vols:
        return None
    try:
        calls = []
        for t in vols:
            calls += [("model.occ.getMass", [3, t]), ("model.occ.getCenterOfMass", [3, t]),
                      ("model.occ.getMatrixOfInertia", [3, t]),
                      ("model.getBoundary", [[[3, t]], False, False, False])]
        res = s.call(calls, False)
        V, C, M, faces = [], [], [], set()
        for i in range(len(vols)):
            m, c, inertia, bnd = res[4 * i:4 * i + 4]
            if not _is_num(m):
                raise TypeError("no volume")
            V.append(float(m))
            C.append(_vec(c))
            M.append(_vec(inertia, 9).reshape(3, 3))
            for pair in bnd:
                faces.add(abs(int(pair[1])))
        order = sorted(faces)
        areas = s.call([("model.occ.getMass", [2, t]) for t in order], False)
        area = 0.0
        for x in areas:
            if not _is_num(x):
                raise TypeError("no area")
            area += float(x)
    except (KernelError, TypeError, ValueError):
        return None
    total = float(sum(V))
    if not total > 0:
        return None
    Vt, Ct, I = _combine(V, C, M)
    return {"volume": Vt, "area": area, "centre": Ct, "inertia": I}


def mass_properties(s=None, density=1.0):
    """Volume, area, mass, centre of mass and inertia (about the centre, scaled
    by ``density``) of every solid the session holds now."""
    s = s if s is not None else session()
    vols = [t for _, t in s.one("model.getEntities", 3)]
    surfs = [t for _, t in s.one("model.getEntities", 2)]
    calls = []
    for t in vols:
        calls += [("model.occ.getMass", [3, t]), ("model.occ.getCenterOfMass", [3, t]),
                  ("model.occ.getMatrixOfInertia", [3, t])]
    calls += [("model.occ.getMass", [2, t]) for t in surfs]
    res = s.call(calls)
    V = [res[3 * i] for i in range(len(vols))]
    C = [_vec(res[3 * i + 1]) for i in range(len(vols))]
    M = [_vec(res[3 * i + 2], 9).reshape(3, 3) for i in range(len(vols))]
    Vt = 0.0 + sum(V)
    F = sum((m * c for m, c in zip(V, C)), np.zeros(3))
    Ct = F / Vt if Vt != 0 else np.zeros(3)
    I = np.zeros((3, 3))
    for v, c, m in zip(V, C, M):
        d = c - Ct
        I += m + v * (np.dot(d, d) * np.eye(3) - np.outer(d, d))
    area = float(0 + sum(res[3 * len(vols):]))
    return {"volume": Vt, "area": area, "mass": Vt * density, "centre": Ct,
            "inertia": density * I}


# ---------------------------------------------------------------- meshing

def _round_curves(s, per_turn):
    """Give every curved edge of the session's model per_turn points a full turn
    (turning measured from 33 tangents; straight and nearly straight curves are
    left to the element size)."""
    tags = [t for _, t in s.one("model.getEntities", 1)]
    if not tags:
        return
    res = s.call([("model.getType", [1, t]) for t in tags]
                 + [("model.getParametrizationBounds", [1, t]) for t in tags], False)
    types, bounds = res[:len(tags)], res[len(tags):]
    kept = []
    for t, typ, b in zip(tags, types, bounds):
        if typ == "Line" or not _is_list(b) or len(b) != 2:
            continue
        try:
            u0, u1 = float(b[0][0]), float(b[1][0])
        except (TypeError, ValueError, IndexError):
            continue
        kept.append((t, [float(u) for u in np.linspace(u0, u1, 33)]))
    if not kept:
        return
    ders = s.call([("model.getDerivative", [1, t, us]) for t, us in kept], False)
    settings = []
    for (t, _), r in zip(kept, ders):
        if not _is_list(r) or len(r) != 99:
            continue
        try:
            T = np.asarray(r, dtype=float).reshape(33, 3)
        except (TypeError, ValueError):
            continue
        n = np.linalg.norm(T, axis=1)
        if np.any(n < 1e-300):
            continue
        T = T / n[:, None]
        turn = float(np.sum(np.arccos(np.clip(np.sum(T[:-1] * T[1:], axis=1), -1.0, 1.0))))
        if turn < math.radians(5):
            continue
        k = max(2, math.ceil(per_turn * min(turn, 2 * math.pi) / (2 * math.pi)))
        settings.append(("model.mesh.setTransfiniteCurve", [t, k + 1]))
    if settings:
        s.call(settings, False)


def _display_mesh(s, part, h, per_turn):
    """The part's surfaces meshed in the session for showing: a ``ModelMesh``
    with ``face_names``, ``curve_names`` and ``part``; the session's mesh is
    cleared again."""
    from ..drawing import ModelMesh, _chain

    s.call([("option.setNumber", ["Mesh.MeshSizeMax", h]),
            ("option.setNumber", ["Mesh.MeshSizeMin", h / 20]),
            ("option.setNumber", ["Mesh.MeshSizeFromCurvature", 0]),
            ("option.setNumber", ["Mesh.MinimumCurvePoints", max(3, int(per_turn) // 4)]),
            ("option.setNumber", ["Mesh.Algorithm", 6])])
    _round_curves(s, per_turn)
    s.call([("model.mesh.clear", []), ("model.mesh.generate", [2])])
    ntags, coords, _ = s.one("model.mesh.getNodes")
    ntags = np.asarray(ntags, dtype=np.int64)
    nodes = np.asarray(coords, dtype=float).reshape(-1, 3)
    index = np.zeros(int(ntags.max()) + 1 if len(ntags) else 1, dtype=np.int64)
    index[ntags] = np.arange(len(ntags))
    flist = list(part.faces)
    clist = list(part.edges) if part.edges else [t for _, t in s.one("model.getEntities", 1)]
    res = s.call([("model.mesh.getElements", [2, t]) for t in flist]
                 + [("model.mesh.getElements", [1, t]) for t in clist], False)
    faces, curves = {}, {}
    for t, r in zip(flist, res[:len(flist)]):
        if not _is_list(r):
            continue
        for typ, _, nt in zip(*r):
            if typ == 2:
                faces[t] = index[np.asarray(nt, dtype=np.int64)].reshape(-1, 3)
    for t, r in zip(clist, res[len(flist):]):
        if not _is_list(r):
            continue
        for typ, _, nt in zip(*r):
            if typ == 1:
                curves[t] = _chain(index[np.asarray(nt, dtype=np.int64)].reshape(-1, 2))
    s.one("model.mesh.clear")
    mm = ModelMesh(nodes, curves, faces)
    mm.face_names = {t: f.name for t, f in part.faces.items()}
    mm.curve_names = {t: e.name for t, e in part.edges.items()}
    mm.part = part
    return mm


# ---------------------------------------------------------------- export

_FAMILY = {"step": "step", "stp": "step", "brep": "brep", "brp": "brep", "stl": "stl"}
_LABEL = {"step": "STEP", "brep": "BREP", "stl": "STL"}


def _write(s, path, family):
    """Gmsh's write of ``path`` in the format ``family``, through a temporary file beside
    it named with the format's plain extension (the only ones Gmsh knows), read back and
    renamed over ``path`` only when complete, with the rules of every writer of the
    package (see :func:`qorvane._atomic.write_by`): a full disk is one sentence and
    keeps the old file."""
    from .. import _atomic, _complete
    _atomic.write_by(path, lambda tmp: s.one("write", tmp), ext="." + family,
                     check=lambda tmp: _complete.problem(tmp, family))


def export(path, fmt=None, s=None, h=0.0):
    """Write the part the session holds to ``path`` in millimetres and return the
    absolute path: "step"/"stp" or "brep"/"brp" (exact geometry) or "stl"
    (binary, triangles of size ``h`` metres). ``fmt`` defaults to the path's
    extension; a file name whose extension is not one of that format's is
    refused, as is an unknown format.

    The file is written from a millimetre copy of the model: the model is saved
    as BREP, read into a scratch model scaled by 1000 and written from there.
    The session's own model is left exactly as it was (its entity numbers and
    geometry), so the session still holds the design it held."""
    s = s if s is not None else session()
    ext = os.path.splitext(str(path))[1][1:]
    word = (fmt if fmt else ext).lower()
    family = _FAMILY.get(word)
    if family is None:
        raise ValueError(f"cannot write '{word}' files (STEP, BREP or STL)")
    if _FAMILY.get(ext.lower()) != family:
        raise ValueError(f"the file name '{os.path.basename(str(path))}' does not match the "
                         f"{_LABEL[family]} format: give it the extension '.{word}'")
    if family == "stl" and not h > 0:
        raise ValueError("give the element size for an STL file")
    path = os.path.abspath(str(path))
    folder = tempfile.mkdtemp(prefix="qorvane_export_")
    try:
        brep = os.path.join(folder, "model.brep")
        current = s.one("model.getCurrent")
        s.one("write", brep)
        s.one("model.add", "qorvane_export")
        try:
            s.call([("option.setNumber", ["Geometry.OCCScaling", 1000]),
                    ("model.occ.importShapes", [brep]), ("model.occ.synchronize", []),
                    ("option.setNumber", ["Geometry.OCCScaling", 1])])
            if family == "stl":
                s.call([("option.setNumber", ["Mesh.MeshSizeMax", h * 1000]),
                        ("option.setNumber", ["Mesh.MeshSizeMin", h * 50]),
                        ("option.setNumber", ["Mesh.MeshSizeFromCurvature", 36]),
                        ("option.setNumber", ["Mesh.StlOneSolidPerSurface", 0]),
                        ("option.setNumber", ["Mesh.Binary", 1]),
                        ("model.mesh.generate", [2])])
            _write(s, path, family)
        finally:
            s.call([("option.setNumber", ["Geometry.OCCScaling", 1]),
                    ("option.setNumber", ["Mesh.Binary", 0]),
                    ("model.remove", []), ("model.setCurrent", [current])])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return path
