"""What the installed gmsh Python module can answer, and stand-ins for the rest.

The CAD session server calls the gmsh API by the names of a current Gmsh.
Older releases (Debian 12 ships 4.8.4) lack some of those functions or answer
them differently. :func:`probe` finds out, once per server process, what the
loaded module does, by asking it about a tiny model; :class:`Api` then routes
each call either straight to gmsh or to a stand-in, each stand-in behind
exactly one flag of the capability record (True: the module takes the call
as a current Gmsh does):

- ``parser_get_number``: without ``parser.getNumber`` the script list
  variable is printed element by element from a loop in script and read back
  from the log;
- ``occ_get_distance``: without ``model.occ.getDistance`` the least distance
  is found by sampling both entities and refining the nearest pair by
  alternating projection; the answer then carries a final entry
  "approximate";
- ``closest_point_uv``: where ``model.getClosestPoint`` answers zero
  parametric coordinates on a face, they are found with
  ``model.getParametrization`` of the point; when that fails the point lies
  outside the trimmed face and the call fails with "the nearest point is not
  on the face";
- ``is_inside_coord``: where ``model.isInside`` takes only parametric
  coordinates, a point is first turned into them;
- ``is_inside_volume``: where ``model.isInside`` answers 0 for every point of
  a volume, the point is judged against the nearest boundary face and its
  outward normal;
- ``brp_write``: where ``write`` does not know the extension ".brp", the file
  is written as ".brep" in a private folder beside it and renamed.

Two differences need no flag and are handled by the server for every
release: a script text always ends with a line feed before it is merged (an
older parser loses an unterminated last line), and the server's replies use
a copy of file descriptor 1 taken before gmsh is loaded (the STEP writer
prints to it).
"""

import math
import os
import re
import shutil
import tempfile

__all__ = ["CHECKS", "probe", "Api"]

CHECKS = ("parser_get_number", "occ_get_distance", "closest_point_uv",
          "is_inside_coord", "is_inside_volume", "brp_write")

_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

# Words of the script's control flow: the parser skips a false If or a loop by
# scanning the raw text for them, so none of them may stand where a name goes.
_KEYWORDS = frozenset(("If", "ElseIf", "Else", "EndIf", "For", "EndFor", "In", "Macro",
                       "Function", "Return", "Call", "Exit", "Include", "SystemCall",
                       "Printf", "Error", "Exists"))


def probe(gmsh):
    """The capability record of the initialised module ``gmsh``: a dict of the
    :data:`CHECKS` flags. It works in a scratch model that it removes again,
    leaving the current model as it found it."""
    caps = {
        "parser_get_number": callable(getattr(getattr(gmsh, "parser", None), "getNumber", None)),
        "occ_get_distance": callable(getattr(gmsh.model.occ, "getDistance", None)),
    }
    before = gmsh.model.getCurrent()
    gmsh.model.add("qorvane_probe")
    try:
        vol = gmsh.model.occ.addBox(1, 1, 1, 1, 1, 1)
        gmsh.model.occ.synchronize()
        face = gmsh.model.getBoundary([(3, vol)], False, False)[0][1]
        com = list(gmsh.model.occ.getCenterOfMass(2, face))
        try:
            _, uv = gmsh.model.getClosestPoint(2, face, com)
            caps["closest_point_uv"] = any(abs(float(x)) > 1e-12 for x in uv)
        except Exception:
            caps["closest_point_uv"] = False
        try:
            answer = gmsh.model.isInside(3, vol, [1.5, 1.5, 1.5], False)
            caps["is_inside_coord"] = True
        except TypeError:
            answer = gmsh.model.isInside(3, vol, [1.5, 1.5, 1.5])
            caps["is_inside_coord"] = False
        caps["is_inside_volume"] = bool(answer)
        folder = tempfile.mkdtemp(prefix="qorvane_probe_")
        try:
            path = os.path.join(folder, "probe.brp")
            try:
                gmsh.write(path)
                caps["brp_write"] = os.path.isfile(path)
            except Exception:
                caps["brp_write"] = False
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    finally:
        gmsh.model.remove()
        if before:
            gmsh.model.setCurrent(before)
    return caps


class Api:
    """Calls of the gmsh module by dotted name, the stand-ins of the flags that
    ``caps`` (from :func:`probe`) sets False taking the place of the module's
    own. ``run_geo`` runs a script text in the open model and returns its log
    lines (the server's own runner), for the stand-in of ``parser.getNumber``."""

    def __init__(self, gmsh, caps, run_geo):
        self.gmsh, self.caps, self.run_geo = gmsh, dict(caps), run_geo
        self.stand_ins = {}
        if not self.caps.get("parser_get_number", True):
            self.stand_ins["parser.getNumber"] = self.get_number
        if not self.caps.get("occ_get_distance", True):
            self.stand_ins["model.occ.getDistance"] = self.get_distance
        if not self.caps.get("closest_point_uv", True):
            self.stand_ins["model.getClosestPoint"] = self.closest_point
        if not (self.caps.get("is_inside_coord", True) and self.caps.get("is_inside_volume", True)):
            self.stand_ins["model.isInside"] = self.is_inside
        if not self.caps.get("brp_write", True):
            self.stand_ins["write"] = self.write

    def function(self, name):
        """The function that answers the dotted API ``name``: a stand-in, or
        the module's own. Only functions of the gmsh module itself are
        reachable (never a module it imported, nor a private name); anything
        else raises ``KeyError`` with a sentence."""
        if name in self.stand_ins:
            return self.stand_ins[name]
        obj = self.gmsh
        home = getattr(self.gmsh, "__name__", "gmsh")
        for part in str(name).split("."):
            if not _IDENT.fullmatch(part) or part.startswith("_"):
                obj = None
                break
            obj = getattr(obj, part, None)
            if obj is None or getattr(obj, "__module__", home) != home:
                obj = None
                break
        if obj is None or not callable(obj) or isinstance(obj, type):
            raise KeyError(f"Gmsh has no function '{name}'")
        return obj

    def call(self, name, args):
        return self.function(name)(*args)

    # ---------------------------------------------------------------- stand-ins

    def get_number(self, name):
        """The values of the script list variable ``name`` (empty when the
        script does not define it), printed from a loop in script."""
        if not isinstance(name, str) or not _IDENT.fullmatch(name) or name in _KEYWORDS:
            raise ValueError(f"'{name}' is not the name of a script variable")
        # An error inside a loop head would leave the old parser inside the
        # loop, so the variable's existence is tested first.
        text = (f"qorvane_n = 0;\nqorvane_e = Exists({name});\n"
                f"If (qorvane_e)\nqorvane_n = #{name}[];\nEndIf\n"
                "For qorvane_i In {0:qorvane_n-1}\n"
                f'Printf("QORVANE_VALUE %.17g", {name}[qorvane_i]);\n'
                "EndFor\n")
        log = self.run_geo(text)
        marker = "QORVANE_VALUE "
        return [float(line.split(marker, 1)[1]) for line in log if marker in line]

    def closest_point(self, dim, tag, coord):
        """(point, parametric coordinates) of the point of entity (dim, tag)
        nearest to ``coord``, the coordinates of a face found from the point."""
        point, uv = self.gmsh.model.getClosestPoint(dim, tag, list(coord))
        if dim == 2:
            try:
                uv = self.gmsh.model.getParametrization(2, tag, list(point))
            except Exception:
                raise ValueError("the nearest point is not on the face") from None
        return point, uv

    def is_inside(self, dim, tag, coord, parametric=False):
        """1 when ``coord`` lies in entity (dim, tag), else 0; ``coord`` is a
        point unless ``parametric``."""
        m = self.gmsh.model
        if dim == 3 and not parametric and not self.caps.get("is_inside_volume", True):
            return self._inside_volume(tag, [float(x) for x in coord])
        if self.caps.get("is_inside_coord", True):
            return m.isInside(dim, tag, list(coord), parametric)
        if not parametric and dim in (1, 2):
            try:
                coord = m.getParametrization(dim, tag, list(coord))
            except Exception:
                return 0
        return m.isInside(dim, tag, list(coord))

    def _inside_volume(self, tag, p):
        m = self.gmsh.model
        best = None
        for _, f in m.getBoundary([(3, tag)], combined=False, oriented=True):
            try:
                c, uv = self.closest_point(2, abs(f), p)
            except Exception:
                continue
            d = _dist(c, p)
            if best is None or d < best[0]:
                best = (d, f, [float(x) for x in c], list(uv))
        if best is None:
            return 0
        d, f, c, uv = best
        if d <= 1e-12:
            return 1
        n = [float(x) * (1 if f > 0 else -1) for x in m.getNormal(abs(f), uv)]
        return 1 if sum((p[i] - c[i]) * n[i] for i in range(3)) < 0 else 0

    def get_distance(self, dim1, tag1, dim2, tag2):
        """[distance, x1, y1, z1, x2, y2, z2, "approximate"]: the least
        distance between two entities, found by sampling and alternating
        projection rather than exactly."""
        a = self._samples(dim1, tag1)
        b = self._samples(dim2, tag2)
        if not a or not b:
            raise ValueError("the entities have no points to measure between")
        pa, pb = _nearest_pair(a, b)
        for _ in range(8):
            qb = self._project(dim2, tag2, pa, pb)
            qa = self._project(dim1, tag1, qb, pa)
            if _dist(qa, qb) >= _dist(pa, pb) - 1e-15:
                break
            pa, pb = qa, qb
        return [_dist(pa, pb), *pa, *pb, "approximate"]

    def _project(self, dim, tag, p, fallback):
        """The point of entity (dim, tag) nearest to ``p`` (a face's nearest
        point lies inside it or on its edges), or ``fallback`` when that is no
        nearer."""
        try:
            q = self._nearest(dim, tag, [float(x) for x in p])
        except Exception:
            return fallback
        return q if q is not None and _dist(q, p) < _dist(fallback, p) else fallback

    def _nearest(self, dim, tag, p):
        m = self.gmsh.model
        if dim == 0:
            return [float(x) for x in m.getValue(0, tag, [])]
        if dim == 1:
            q, t = m.getClosestPoint(1, tag, p)
            lo, hi = m.getParametrizationBounds(1, tag)
            if not lo[0] <= t[0] <= hi[0]:
                q = m.getValue(1, tag, [min(max(t[0], lo[0]), hi[0])])
            return [float(x) for x in q]
        if dim == 2:
            try:
                q, uv = self.function("model.getClosestPoint")(2, tag, p)
                if self.is_inside(2, tag, list(uv), True):
                    return [float(x) for x in q]
            except Exception:
                pass
            parts = [(1, abs(c)) for _, c in m.getBoundary([(2, tag)], combined=False, oriented=False)]
        else:
            parts = [(2, abs(f)) for _, f in m.getBoundary([(3, tag)], combined=False, oriented=False)]
        best = None
        for d, t in parts:
            try:
                q = self._nearest(d, t, p)
            except Exception:
                continue
            if best is None or _dist(q, p) < _dist(best, p):
                best = q
        return best

    def _samples(self, dim, tag, n=12):
        """Points of entity (dim, tag): a grid over a face (inside its trim)
        with its edges, points along a curve, the faces of a volume."""
        m = self.gmsh.model
        if dim == 0:
            return [[float(x) for x in m.getValue(0, tag, [])]]
        if dim == 1:
            lo, hi = m.getParametrizationBounds(1, tag)
            us = [lo[0] + (hi[0] - lo[0]) * i / (n - 1) for i in range(n)]
            xyz = m.getValue(1, tag, us)
            return [[float(v) for v in xyz[3 * i:3 * i + 3]] for i in range(n)]
        if dim == 2:
            lo, hi = m.getParametrizationBounds(2, tag)
            uv = []
            for i in range(n):
                for j in range(n):
                    u = lo[0] + (hi[0] - lo[0]) * (i + 0.5) / n
                    v = lo[1] + (hi[1] - lo[1]) * (j + 0.5) / n
                    if self.is_inside(2, tag, [u, v], True):
                        uv += [u, v]
            out = []
            if uv:
                xyz = m.getValue(2, tag, uv)
                out = [[float(v) for v in xyz[3 * i:3 * i + 3]] for i in range(len(uv) // 2)]
            for _, c in m.getBoundary([(2, tag)], combined=False, oriented=False):
                out += self._samples(1, abs(c), n)
            return out
        out = []
        for _, f in m.getBoundary([(3, tag)], combined=False, oriented=False):
            out += self._samples(2, abs(f), n)
        return out

    def write(self, path):
        """Write the model to ``path``; a ".brp" file is written as ".brep" in a
        private folder beside it and renamed, so no other file is touched."""
        path = str(path)
        if not path.lower().endswith(".brp"):
            return self.gmsh.write(path)
        folder = tempfile.mkdtemp(prefix=".qorvane_", dir=os.path.dirname(os.path.abspath(path)))
        try:
            tmp = os.path.join(folder, "part.brep")
            self.gmsh.write(tmp)
            os.replace(tmp, path)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def _nearest_pair(a, b):
    """The nearest pair of points, one of ``a`` and one of ``b``."""
    import numpy as np

    A, B = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    best = (math.inf, 0, 0)
    for start in range(0, len(A), 256):
        d = ((A[start:start + 256, None, :] - B[None, :, :]) ** 2).sum(axis=2)
        i, j = np.unravel_index(int(np.argmin(d)), d.shape)
        if d[i, j] < best[0]:
            best = (float(d[i, j]), start + int(i), int(j))
    return [float(x) for x in A[best[1]]], [float(x) for x in B[best[2]]]


def _dist(p, q):
    return math.sqrt(sum((float(p[i]) - float(q[i])) ** 2 for i in range(3)))
