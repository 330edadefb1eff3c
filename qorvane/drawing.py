"""Drawing views and sheets: the part's surface mesh, hidden-line projection, sections,
details, and the drawing sheet with its annotations and output.

The part's surfaces are meshed by the gmsh program (:func:`model_mesh`), keeping the
model's own curve and face numbers, and held as a :class:`ModelMesh` of model-edge
polylines and face triangles. :func:`project` turns that mesh into one orthographic
view with hidden-line removal: visible, tangent and hidden edge lines, silhouettes of
curved faces, circles seen end-on, cut faces to hatch and snap points, all 2D
polylines in model metres in the view's coordinates (a model point p has the view
coordinates (p . right, p . up) of the frame that :func:`view_axes` gives, and the
depth p . towards, larger nearer the viewer). :func:`_section`, :func:`_half_section`
and :func:`detail_projection` build the cut and enlarged views on it, and
:func:`mass_properties` gives the part's volume, area, centre of mass and inertia.

A :class:`Sheet` keeps everything on one drawing sheet in paper millimetres from its
lower-left corner (polylines by line style, texts, filled arrowheads, the placed views
and the movable annotations); the primitives (:func:`linear_dimension`,
:func:`diameter_dimension`, :func:`leader_note`, :func:`table`, :func:`title_block`,
:func:`cutting_line`, hatching, the specification's own dimensions) only append to it,
and :func:`save` writes it as PDF, SVG or PNG through Matplotlib or as DXF R12.

:func:`render` lays out a whole drawing from a drawing specification (a plain record,
:func:`new_spec`) and the part's geometry specification: the front, top and right views
in first- or third-angle projection at the largest ISO scale that fits, the pictorial
view, sections and details beside them, cosmetic threads (:func:`cosmetic_threads`,
:func:`thread_lines`) with their notes, centre lines, hatching, labels, the overall sizes
and hole diameters, the drawing's own dimensions, border and title block. The user's
drags of views and annotations are stored in the specification as offsets from where the
layout puts them (:func:`aligned_move`, :func:`view_moves`).

Tolerances scale with the part: those of the projection with the mesh's ``size``
(the largest extent of its bounding box); faces meet smoothly ("tangent") when their
facets meet within the facet angle of the mesh's curvature setting (elements per
full turn of a curved edge, :data:`CURVATURE` unless the mesh says otherwise).

The sheet sizes, line widths and styles, :func:`draw_on` and the polyline shapes of
the DXF writer (:func:`_dxf_shape`) live in ``qorvane._sheetpaper``, below this module
and the drafting plot module, which share them; they are re-exported here.

Importing this module needs NumPy only; Matplotlib, Gmsh and the geometry modules
are loaded by the operations that use them. Functions keep no state; a mesh is
read-only once made, apart from its lazily built edge table, so calls from several
threads need no lock.
"""

import copy
import math
import os
import shutil
import threading

import numpy as np

# the paper and the DXF tables of a sheet, shared with the drafting plot; the tables stay
# this module's names, where the sheet's writer is
from qorvane._sheetpaper import (DXF_LAYERS, DXF_LTYPES, DXF_ORDER, NARROW, SHEETS, STYLES,
                                 WIDE, draw_on)
from qorvane._shown import shown
from qorvane._translate import tr, trc

__all__ = ["VIEWS", "CURVATURE", "ModelMesh", "read_msh_surface", "model_mesh", "part_geometry",
           "mass_properties", "view_axes", "Projection", "project", "clip_polyline",
           "detail_boundary", "detail_projection",
           "SHEETS", "SCALES", "WIDE", "NARROW", "TEXT_H", "BORDER", "ALIGNED", "STYLES",
           "DETAIL_MAGS", "Sheet", "fmt_mm", "scale_text", "choose_scale", "linear_dimension",
           "diameter_dimension", "leader_note", "table", "title_block", "projection_symbol",
           "cutting_line", "manual_dimension", "draw_on", "figure", "save", "save_dxf",
           "DXF_LAYERS", "DXF_LTYPES", "DXF_ORDER",
           "read_dxf_entities", "GAP", "new_spec", "aligned_move", "view_moves",
           "cosmetic_threads", "thread_lines", "render"]

#: view name -> (direction towards the viewer, up vector), model axes with z up
VIEWS = {
    "front": ((0.0, -1.0, 0.0), (0.0, 0.0, 1.0)),
    "back": ((0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
    "top": ((0.0, 0.0, 1.0), (0.0, 1.0, 0.0)),
    "bottom": ((0.0, 0.0, -1.0), (0.0, -1.0, 0.0)),
    "right": ((1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    "left": ((-1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    "iso": ((1.0, -1.0, 1.0), (0.0, 0.0, 1.0)),
}

#: standard scales (paper, model) of ISO 5455, largest first
SCALES = [(50, 1), (20, 1), (10, 1), (5, 1), (2, 1), (1, 1), (1, 2), (1, 5), (1, 10),
          (1, 20), (1, 50), (1, 100), (1, 200), (1, 500), (1, 1000)]

#: lettering height (capitals) of dimension values, notes and labels, paper mm
TEXT_H = 3.5

#: margins from the sheet edge to the frame: left, right, top, bottom (paper mm)
BORDER = (20.0, 10.0, 10.0, 10.0)

#: (across, up) factors of a drag for the views kept in projection with the front view
ALIGNED = {"top": (0.0, 1.0), "right": (1.0, 0.0)}

#: Elements per full turn of a curved edge with which drawing meshes are made.
CURVATURE = 36

# Below this the faces beside an edge meet smoothly whatever the mesh.
_MIN_SMOOTH = math.radians(2.0)

_NO_GMSH = ("drawings need the gmsh program: install the gmsh package of your system "
            "(Debian: apt install gmsh) or set QORVANE_GMSH to the program's path")

_edge_lock = threading.Lock()


def _facet_angle(curvature):
    """The angle (radians) that one facet of a curved face spans in a mesh made with
    ``curvature`` elements per full turn (None, or not a positive number: :data:`CURVATURE`)."""
    try:
        n = float(CURVATURE if curvature is None else curvature)
    except (TypeError, ValueError):
        n = CURVATURE
    if not n > 0:
        n = CURVATURE
    return 2 * math.pi / n


def _smooth_angle(curvature):
    """The angle (radians) within which the facets on either side of an edge count as one
    smooth surface.

    Beside a tangent edge a facet meets a flat neighbour at about half the facet angle
    (a fillet's first facet), and a curved neighbour split off the same surface at up to
    the whole facet angle (a cylinder cut along its seam). A quarter more than the facet
    angle leaves room for uneven meshes: 12.5 degrees at 36 elements per turn, so a
    15-degree kink stays sharp. Never below 2 degrees."""
    return max(_MIN_SMOOTH, 1.25 * _facet_angle(curvature))


# ---- the part's surface mesh ------------------------------------------------------------

class ModelMesh:
    """The surface mesh of a part: ``nodes`` (n x 3, model metres), ``curves`` (curve
    tag -> list of polylines, node-index arrays; a closed one repeats its first node)
    and ``faces`` (surface tag -> k x 3 node-index triangles). Tags are the model's own.

    The constructor keeps the three containers as given and checks nothing; nothing
    changes them afterwards. Optional members, absent unless a producer sets them
    (a reader takes an absent one as None): ``face_names`` and ``curve_names`` (tag ->
    stable name), ``part`` (the kernel's build result), ``exact`` (exact mass
    properties for unit density: "volume", "area", "centre", "inertia"), ``error``
    (the text of a failed build) and ``curvature`` (the elements per turn the mesh
    was made with, for the smoothness tolerance; :data:`CURVATURE` when absent).
    """

    _edge_normals = None
    _oriented = None

    def __init__(self, nodes, curves, faces):
        self.nodes = nodes
        self.curves = curves
        self.faces = faces

    @property
    def size(self):
        """Largest extent of the nodes' bounding box (metres); 1.0 without nodes."""
        X = np.asarray(self.nodes, dtype=float).reshape(-1, 3)
        if len(X) == 0:
            return 1.0
        return float((X.max(axis=0) - X.min(axis=0)).max())

    def edge_normals(self):
        """For every mesh edge, the faces and unit triangle normals on either side.

        Key: (i, j) with i < j; value: list of (surface tag, unit normal of the triangle
        by its corner order), in the order faces, rows and sides (c0 c1, c1 c2, c2 c0)
        are visited. Built on the first call, once, and kept."""
        table = self._edge_normals
        if table is not None:
            return table
        with _edge_lock:
            if self._edge_normals is not None:
                return self._edge_normals
            X = np.asarray(self.nodes, dtype=float)
            table = {}
            for tag, T in self.faces.items():
                T = np.asarray(T, dtype=np.int64).reshape(-1, 3)
                if len(T) == 0:
                    continue
                P = X[T]
                n = np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0])
                n /= np.maximum(np.linalg.norm(n, axis=1), 1e-300)[:, None]
                for (c0, c1, c2), nn in zip(T.tolist(), n):
                    for a, b in ((c0, c1), (c1, c2), (c2, c0)):
                        key = (a, b) if a < b else (b, a)
                        entry = table.get(key)
                        if entry is None:
                            table[key] = [(tag, nn)]
                        else:
                            entry.append((tag, nn))
            # each side's entries as a tuple: a list per side (tens of thousands on a
            # display mesh) is an object every full collection of the garbage
            # collector walks for as long as the mesh is kept
            table = {k: tuple(v) for k, v in table.items()}
            self._edge_normals = table
            return table

    def oriented(self):
        """All triangles turned consistently outwards (:func:`_oriented`), read-only.
        Built on the first call, once, and kept: a mesh is never changed, and a rebuilt
        part is a new mesh."""
        T = self._oriented
        if T is not None:
            return T
        with _edge_lock:
            if self._oriented is None:
                T = _oriented(self)
                T.flags.writeable = False
                self._oriented = T
            return self._oriented

    def edge_kind(self, poly):
        """"sharp" (a real edge), "tangent" (faces meet smoothly, as at a fillet) or
        "seam" (the closing line of a cylinder or cone, no edge at all).

        Each polyline side shared by exactly two triangles counts: as seam when both lie
        in one face, as tangent when their normals are parallel or anti-parallel within
        the mesh's smoothness angle. Four fifths of the counting sides decide; a polyline
        with none is sharp."""
        table = self.edge_normals()
        cos_tol = math.cos(_smooth_angle(getattr(self, "curvature", None)))
        n = seam = tangent = 0
        p = [int(i) for i in np.asarray(poly).reshape(-1)]
        for a, b in zip(p[:-1], p[1:]):
            entries = table.get((a, b) if a < b else (b, a), ())
            if len(entries) != 2:
                continue
            n += 1
            (s1, n1), (s2, n2) = entries
            if s1 == s2:
                seam += 1
            elif abs(float(np.dot(n1, n2))) > cos_tol:
                tangent += 1
        if n > 0 and seam >= 0.8 * n:
            return "seam"
        if n > 0 and tangent >= 0.8 * n:
            return "tangent"
        return "sharp"

    def triangles(self):
        """All triangles of all faces, in map order, as one m x 3 int64 array."""
        parts = [np.asarray(T, dtype=np.int64).reshape(-1, 3) for T in self.faces.values()]
        parts = [T for T in parts if len(T)]
        if not parts:
            return np.zeros((0, 3), dtype=np.int64)
        return np.concatenate(parts)


# ---- segment chains -----------------------------------------------------------------------

def _chain(segments):
    """Join 2-node segments into polylines (node index arrays)."""
    if len(segments) == 0:
        return []
    nbr = {}
    for seg in segments:
        a, b = seg
        a, b = int(a), int(b)
        nbr.setdefault(a, []).append(b)
        nbr.setdefault(b, []).append(a)
    starts = [k for k, v in nbr.items() if len(v) == 1]
    if not starts:
        first = segments[0]
        starts = [int(first[0])]
    starts += list(nbr)
    walked = set()
    out = []
    for s in starts:
        if all(((n, s) if n < s else (s, n)) in walked for n in nbr[s]):
            continue
        poly = [s]
        c = s
        while True:
            nxt = None
            for n in nbr[c]:
                if ((n, c) if n < c else (c, n)) not in walked:
                    nxt = n
                    break
            if nxt is None:
                break
            walked.add((nxt, c) if nxt < c else (c, nxt))
            poly.append(nxt)
            c = nxt
            if nxt == s:
                break
        if len(poly) >= 2:
            out.append(np.array(poly, dtype=np.int64))
    return out


# ---- the surface mesh reader --------------------------------------------------------------

#: The largest mesh file :func:`read_msh_surface` reads, in bytes.
MSH_SIZE_LIMIT = 2_000_000_000


def _section_start(lines, header, path):
    try:
        return lines.index(header)
    except ValueError:
        raise ValueError(f"{path} is not an MSH 2.2 mesh: it has no {header} section") from None


def read_msh_surface(path):
    """The ModelMesh of an MSH 2.2 text mesh whose line elements carry the model's curve
    tags and whose triangles carry 100000 plus the surface tags as physical tags.

    Line elements become the polylines (joined by :func:`_chain`) of the curve named by
    their physical tag, triangles the triangles of surface (physical tag - 100000);
    other elements, and triangles tagged below 100000, are dropped. Node indices follow
    the order of the node lines. Only a regular file is read (a pipe or a folder raises
    "{path} is not a regular file"); one that is not UTF-8 text raises ValueError
    "{path} is not an MSH 2.2 text mesh"."""
    from . import _atomic
    try:
        text = _atomic.read_bytes(path, MSH_SIZE_LIMIT).decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path} is not an MSH 2.2 text mesh") from None
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    at = _section_start(lines, "$Nodes", path)
    count = int(lines[at + 1])
    numbers = {}
    coords = []
    for k, line in enumerate(lines[at + 2:at + 2 + count]):
        f = line.split()
        numbers[int(f[0])] = k
        coords.append((float(f[1]), float(f[2]), float(f[3])))
    if len(coords) < count:
        raise ValueError(f"{path}: the node section ends before its {count} nodes")
    at = _section_start(lines, "$Elements", path)
    count = int(lines[at + 1])
    segs, tris = {}, {}
    body = lines[at + 2:at + 2 + count]
    if len(body) < count:
        raise ValueError(f"{path}: the element section ends before its {count} elements")
    for line in body:
        f = [int(v) for v in line.split()]
        kind, ntags, phys = f[1], f[2], f[3]
        idx = []
        for number in f[3 + ntags:]:
            try:
                idx.append(numbers[number])
            except KeyError:
                raise KeyError(f"{path}: an element names node {number}, which the node "
                               "section does not hold") from None
        if kind == 1:
            segs.setdefault(phys, []).append((idx[0], idx[1]))
        elif kind == 2 and phys >= 100000:
            tris.setdefault(phys - 100000, []).append((idx[0], idx[1], idx[2]))
    curves = {tag: _chain(np.array(s, dtype=np.int64).reshape(-1, 2)) for tag, s in segs.items()}
    faces = {tag: np.array(t, dtype=np.int64).reshape(-1, 3) for tag, t in tris.items()}
    nodes = np.array(coords, dtype=np.float64).reshape(-1, 3)
    return ModelMesh(nodes, curves, faces)


# ---- meshing the part for drawings --------------------------------------------------------

def _n(x):
    return repr(float(x))


def _cut_statements(cut, size):
    p, n = cut
    n = np.asarray(n, dtype=float)
    n = n / np.linalg.norm(n)
    L = 200 * size
    box = ", ".join(_n(v) for v in (-L, -L, -2 * L, 2 * L, 2 * L, 2 * L))
    out = [f"bodies[] = Volume{{:}}; cutbox = newv; Box(cutbox) = {{{box}}};"]
    s = math.sqrt(n[0] ** 2 + n[1] ** 2)
    c = n[2]
    if s > 1e-12:
        axis = ", ".join(_n(v) for v in (-n[1] / s, n[0] / s, 0.0))
        out.append(f"Rotate {{{{{axis}}}, {{0, 0, 0}}, {_n(math.atan2(s, c))}}} {{ Volume{{cutbox}}; }}")
    elif c < 0:
        out.append("Rotate {{1, 0, 0}, {0, 0, 0}, Pi} { Volume{cutbox}; }")
    point = ", ".join(_n(v) for v in p)
    out.append(f"Translate {{{point}}} {{ Volume{{cutbox}}; }}")
    out.append("BooleanIntersection{ Volume{bodies[]}; Delete; }{ Volume{cutbox}; Delete; }")
    return out


def _remove_statements(remove):
    lo, hi = remove
    lo = [float(v) for v in lo]
    hi = [float(v) for v in hi]
    box = ", ".join(_n(v) for v in (*lo, hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]))
    return [f"bodies[] = Volume{{:}}; rmbox = newv; Box(rmbox) = {{{box}}};",
            "BooleanDifference{ Volume{bodies[]}; Delete; }{ Volume{rmbox}; Delete; }"]


def _mesh_statements(geo, size, cut=None, curvature=CURVATURE, remove=None):
    """The script's statements: the geometry's, the cut and removal, the mesh options
    and physical groups, and the meshing command."""
    lines = list(geo._lines)
    if geo._conformal:
        lines.append("Coherence;")
    if cut is not None:
        lines += _cut_statements(cut, size)
    if remove is not None:
        lines += _remove_statements(remove)
    lines += [
        "Mesh.MshFileVersion = 2.2; Mesh.Binary = 0; Mesh.SaveAll = 0;",
        f"Mesh.MeshSizeMax = {_n(size)}; Mesh.MeshSizeMin = {_n(size / 20)}; "
        f"Mesh.MeshSizeFromCurvature = {int(curvature)};",
        "Mesh.Algorithm = 6;",
        "cv[] = Curve{:};\nFor i In {0:#cv[]-1}\n  tg = cv[i]; Physical Curve(tg) = {tg};\nEndFor",
        "sf[] = Surface{:};\nFor i In {0:#sf[]-1}\n"
        "  tg = sf[i]; Physical Surface(100000 + tg) = {tg};\nEndFor",
        'Mesh 2; Save "view.msh";',
    ]
    return lines


def _error_texts(output):
    out = []
    for line in output.splitlines():
        if line.startswith("Error"):
            out.append(line.split(":", 1)[1].strip() if ":" in line else line.strip())
    return out


def model_mesh(geo, size, cut=None, curvature=CURVATURE, remove=None):
    """Mesh the surfaces of a Geometry with Gmsh.

    ``size`` is the largest element size (metres; the smallest is a twentieth of it).
    A ``cut`` (point, normal) keeps only the part behind the plane, on the side the
    normal points away from, for section views. A ``remove`` (lo, hi) takes away what
    lies in that axis-aligned box, a quarter of the part, for half sections.
    ``curvature`` is the number of elements per full turn of a curved edge.

    The script runs through the compatibility step of the installed Gmsh, in a work
    folder of its own (removed again, also after a failure) and under the time limit of
    every Gmsh run. Curves keep their own tags and surfaces come back under theirs.
    Raises RuntimeError when gmsh is missing or cannot mesh the part."""
    from . import _gmshcompat, _repeatable
    from .geometry import _run, gmsh_command

    cmd = gmsh_command()
    if cmd is None:
        raise RuntimeError(_NO_GMSH)
    if remove is not None and len(remove) != 2:
        raise ValueError(f"remove takes two opposite corners of a box (lo, hi), not {len(remove)}")
    text = "\n".join(_mesh_statements(geo, size, cut, curvature, remove)) + "\n"
    caps = _gmshcompat.capabilities(cmd, _run)
    work = _repeatable.folder("qorvane_draw_")
    try:
        with open(os.path.join(work, "view.geo"), "w") as f:
            f.write(_gmshcompat.for_run(text, caps))
        geo._write_assets(work)
        _gmshcompat.rename_assets(work, getattr(geo, "_assets", {}), caps)
        # the part's shape gets the time its features have, as a mesh of it does
        run = _run(cmd + ["view.geo", "-"], work, shape_cpu=getattr(geo, "shape_cpu", None))
        errors = [geo.explain(e) for e in _error_texts(run.stdout + run.stderr)]
        msh = os.path.join(work, "view.msh")
        mm = read_msh_surface(msh) if os.path.exists(msh) else None
        if mm is None or len(mm.nodes) == 0 or errors:
            raise RuntimeError("Gmsh could not mesh the part for the drawing: "
                               + ("; ".join(errors[-3:]) if errors else "no output"))
        mm.curvature = int(curvature)
        return mm
    finally:
        shutil.rmtree(work, ignore_errors=True)


def part_geometry(g, dim=3):
    """The Geometry of a project's part (without the QorDidari enclosure or boundary names)."""
    from .geostore import geometry_from_spec

    spec = copy.deepcopy(g)
    spec["didari"] = dict(spec.get("didari") or {}, on=False)
    spec["auto_names"] = False
    spec["names"] = []
    geo, _names = geometry_from_spec(spec, dim)
    return geo


# ---- consistent outward orientation and mass properties ----------------------------------

def _merged_nodes(X, size):
    """Nodes that coincide (to 1e-8 of ``size``) as one: (inv, rep), inv the merged id of
    every node, rep the highest node index of every merged id."""
    keys = np.rint(X / max(size, 1e-300) * 1e8).astype(np.int64)
    order = np.lexsort(keys.T[::-1])
    k = keys[order]
    new = np.empty(len(k), dtype=bool)
    new[0] = True
    np.any(k[1:] != k[:-1], axis=1, out=new[1:])
    inv = np.empty(len(X), dtype=np.int64)
    inv[order] = np.cumsum(new) - 1
    rep = np.full(int(inv.max()) + 1, -1, dtype=np.int64)
    np.maximum.at(rep, inv, np.arange(len(X), dtype=np.int64))
    return inv, rep


def _oriented(mm):
    """The triangles of a closed surface turned consistently, outwards: neighbours across
    each edge are made to run it in opposite directions, then each connected piece is
    turned so that it encloses a positive volume.

    By arrays: the triangle sides are sorted by their node pair; every side after the
    first of its pair links its triangle to the first one's, with a flip bit (set when
    both run the side the same way). Linked triangles are joined into pieces by hooking
    the larger root to the smaller and halving paths, the flip bits carried along, so
    that each piece keeps its lowest triangle as given and every other one is flipped
    relative to it. ModelMesh.oriented keeps the result with the mesh."""
    T0 = mm.triangles()
    if len(T0) == 0:
        return T0.copy()
    X = np.asarray(mm.nodes, dtype=float)
    inv, rep = _merged_nodes(X, mm.size)
    W = inv[T0]
    m, n = len(W), len(rep)
    p = W.reshape(-1)
    q = np.roll(W, -1, axis=1).reshape(-1)
    up = p < q
    side = np.flatnonzero(p != q)
    key = (np.minimum(p, q) * n + np.maximum(p, q))[side]
    if n * n < 2 ** 31:
        key = key.astype(np.int32)
    by = np.argsort(key)
    side, key = side[by], key[by]
    first = np.ones(len(key), dtype=bool)
    np.not_equal(key[1:], key[:-1], out=first[1:])
    lead = side[np.maximum.accumulate(np.where(first, np.arange(len(key)), 0))]
    ha, hb = lead[~first], side[~first]
    a, b, w = ha // 3, hb // 3, up[ha] == up[hb]
    parent = np.arange(m, dtype=np.int64)
    flip = np.zeros(m, dtype=bool)
    while True:
        ra, rb = parent[a], parent[b]
        cross = ra != rb
        if not cross.any():
            break
        a, b, w, ra, rb = a[cross], b[cross], w[cross], ra[cross], rb[cross]
        rel = w ^ flip[a] ^ flip[b]
        top, at = np.unique(np.maximum(ra, rb), return_index=True)
        parent[top] = np.minimum(ra, rb)[at]
        flip[top] = rel[at]
        while True:
            up2 = parent[parent]
            if np.array_equal(up2, parent):
                break
            flip ^= flip[parent]
            parent = up2
    out = np.where(flip[:, None], W[:, ::-1], W)
    P = X[rep[out]]
    vol = np.einsum("ij,ij->i", P[:, 0], np.cross(P[:, 1], P[:, 2]))
    inward = np.bincount(parent, weights=vol, minlength=m) < 0
    out = np.where(inward[parent][:, None], out[:, ::-1], out)
    return rep[out]


def mass_properties(mm, density=1.0):
    """Volume, surface area, centre of mass and inertia of the part, from its triangulated
    surface by the divergence theorem (exact for flat faces; curved faces are approximated
    by their facets). density in kg/m^3; inertia about the centre of mass, in kg m^2.
    A mesh from the design kernel carries the exact values of its solids (mm.exact), and
    those are used ("exact": True in the result)."""
    exact = getattr(mm, "exact", None)
    if exact:
        inertia = density * np.asarray(exact["inertia"], dtype=np.float64).reshape(3, 3)
        return {"volume": exact["volume"], "area": exact["area"],
                "mass": density * exact["volume"],
                "centre": np.asarray(exact["centre"], dtype=np.float64),
                "inertia": inertia, "principal": np.linalg.eigvalsh(inertia), "exact": True}
    T = mm.oriented() if hasattr(mm, "oriented") else _oriented(mm)
    X = np.asarray(mm.nodes, dtype=float)
    a, b, c = X[T[:, 0]], X[T[:, 1]], X[T[:, 2]]
    v = np.einsum("ij,ij->i", a, np.cross(b, c)) / 6.0
    V = float(v.sum())
    A = float(0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum())
    if not V > 0:
        raise ValueError("the part encloses no volume")
    s = a + b + c
    centre = (v[:, None] * s / 4.0).sum(axis=0) / V
    Q = (np.einsum("ti,tj->tij", a, a) + np.einsum("ti,tj->tij", b, b)
         + np.einsum("ti,tj->tij", c, c) + np.einsum("ti,tj->tij", s, s))
    S = np.einsum("t,tij->ij", v, Q) / 20.0
    C = S - V * np.outer(centre, centre)
    inertia = density * (np.trace(C) * np.eye(3) - C)
    return {"volume": V, "area": A, "mass": density * V, "centre": centre,
            "inertia": inertia, "principal": np.linalg.eigvalsh(inertia)}


# ---- views and the projection record -------------------------------------------------------

def view_axes(name_or_dir, up=None):
    """(right, up, towards viewer) unit vectors of a view."""
    if isinstance(name_or_dir, str):
        name_or_dir, up = VIEWS[name_or_dir]
    if up is None:
        raise ValueError("a view given by its direction needs an up vector")
    towards = np.asarray(name_or_dir, dtype=np.float64).reshape(3)
    length = np.linalg.norm(towards)
    if not length > 0:
        raise ValueError("a view direction must not be zero")
    towards = towards / length
    upv = np.asarray(up, dtype=np.float64).reshape(3)
    upv = upv - upv.dot(towards) * towards
    length = np.linalg.norm(upv)
    if not length > 1e-12 * max(1.0, np.linalg.norm(up)):
        raise ValueError("the up vector of a view must not be parallel to its direction")
    upv = upv / length
    return np.cross(upv, towards), upv, towards


class Projection:
    """A view of the part: 2D polylines (model metres, view coordinates) by line type.

    ``visible``, ``tangent`` and ``hidden`` (k x 2 polylines), ``circles`` ((centre,
    radius, visible) of closed edges seen end-on), ``arcs`` ((centre, radius) of the
    model's circular edges seen end-on, closed or not, exact: the circle their mesh
    nodes lie on, which the lines drawn along them follow), ``hatch`` (j x 3 x 2
    triangles of each face in the cutting plane), ``snap`` (points) and ``visible3d``
    (the visible pieces in model space); ``bounds`` (a fixed box for :meth:`bbox`), ``axes`` (the
    view frame) and ``cut`` (the cutting plane) are None unless set."""

    bounds = None
    axes = None
    cut = None

    def __init__(self):
        self.visible = []
        self.tangent = []
        self.hidden = []
        self.circles = []
        self.arcs = []
        self.hatch = []
        self.snap = []
        self.visible3d = []

    def bbox(self):
        """(lo, hi) of the view's lines, or ``bounds`` when set."""
        if self.bounds is not None:
            return self.bounds
        parts = [np.asarray(p, dtype=float).reshape(-1, 2)
                 for p in self.visible + self.tangent + self.hidden]
        parts = [p for p in parts if len(p)]
        if not parts:
            return np.zeros(2), np.zeros(2)
        P = np.concatenate(parts)
        return P.min(axis=0), P.max(axis=0)


# ---- visibility sampling and runs -----------------------------------------------------------

def _sample(P, k=3):
    """Polyline with k - 1 extra points on every segment."""
    if len(P) < 2:
        return P
    P = np.asarray(P, dtype=np.float64)
    t = (np.arange(k) / k)[None, :, None]
    inner = (1 - t) * P[:-1, None, :] + t * P[1:, None, :]
    return np.concatenate([inner.reshape(-1, P.shape[1]), P[-1:]])


def _runs(P2, hid, P3=None):
    """Split a sampled polyline into visible and hidden pieces (and, given the model points
    P3, the visible pieces in model space too)."""
    visible, hidden, visible3d = [], [], []
    m = len(P2)
    start = 0
    first = 0  # where the run being closed starts drawing: a stub before it hands it its point
    for i in range(1, m + 1):
        if i < m and bool(hid[i]) == bool(hid[start]):
            continue
        end = min(i + 1, m)
        h = bool(hid[start])
        stub = not h and i - start == 1 and (start == 0 or i == m) and m > 2
        if end - first >= 2 and not stub:
            (hidden if h else visible).append(P2[first:end])
            if P3 is not None and not h:
                visible3d.append(P3[first:end])
        first = start if stub and start == 0 else i
        start = i
    if P3 is None:
        return visible, hidden
    return visible, hidden, visible3d


# ---- the occlusion grid -----------------------------------------------------------------------

class _Occluders:
    """Triangles projected to the screen, bucketed on a grid, for visibility tests."""

    def __init__(self, T2, Tz, G=64):
        self.T2 = T2
        self.Tz = Tz
        self.G = G = int(G)
        m = len(T2)
        if m:
            corners = np.asarray(T2, dtype=float).reshape(-1, 2)
            lo, hi = corners.min(axis=0), corners.max(axis=0)
        else:
            lo, hi = np.zeros(2), np.ones(2)
        span = np.maximum(hi - lo, 1e-300)
        self.lo = lo
        self.cell = span / G
        A, B, C = T2[:, 0], T2[:, 1], T2[:, 2]
        e1, e2 = B - A, C - A
        self.det = e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]
        longest = np.maximum(np.maximum(np.hypot(*e1.T), np.hypot(*(C - B).T)), np.hypot(*(A - C).T))
        self.height = np.abs(self.det) / np.maximum(longest, 1e-300)
        good = np.flatnonzero(np.abs(self.det) > span.max() ** 2 * 1e-14)
        self.buckets = {}
        self._blocks = {}
        if len(good) == 0:
            return
        low = np.clip(np.floor((T2[good].min(axis=1) - lo) / self.cell).astype(np.int64), 0, G - 1)
        high = np.clip(np.floor((T2[good].max(axis=1) - lo) / self.cell).astype(np.int64), 0, G - 1)
        nx = high[:, 0] - low[:, 0] + 1
        ny = high[:, 1] - low[:, 1] + 1
        count = nx * ny
        tri = np.repeat(good, count)
        first = np.repeat(np.cumsum(count) - count, count)
        off = np.arange(count.sum()) - first
        ny_r = np.repeat(ny, count)
        ci = np.repeat(low[:, 0], count) + off // ny_r
        cj = np.repeat(low[:, 1], count) + off % ny_r
        key = ci * G + cj
        order = np.lexsort((tri, key))
        key, tri = key[order], tri[order]
        cuts = np.flatnonzero(np.diff(key)) + 1
        for k, block in zip(key[np.r_[0, cuts]], np.split(tri, cuts)):
            cellkey = (int(k // G), int(k % G))
            self.buckets[cellkey] = block.tolist()
            self._blocks[cellkey] = block

    def hidden(self, P2, Pz, tol, margin=0.0):
        """True where a point (view coordinates P2, depth Pz) lies behind a triangle that
        covers it by more than ``tol`` in depth; points within ``margin`` of a triangle's
        sides are not covered by it."""
        P2 = np.asarray(P2, dtype=float).reshape(-1, 2)
        Pz = np.asarray(Pz, dtype=float).reshape(-1)
        out = np.zeros(len(P2), dtype=bool)
        if len(P2) == 0 or not self.buckets:
            return out
        G = self.G
        c = np.floor((P2 - self.lo) / self.cell)
        inside = np.all((c >= 0) & (c < G), axis=1)
        idx = np.flatnonzero(inside)
        if len(idx) == 0:
            return out
        ci = c[idx].astype(np.int64)
        key = ci[:, 0] * G + ci[:, 1]
        order = np.argsort(key, kind="stable")
        key, idx = key[order], idx[order]
        cuts = np.flatnonzero(np.diff(key)) + 1
        for k, pts in zip(key[np.r_[0, cuts]], np.split(idx, cuts)):
            tris = self._blocks.get((int(k // G), int(k % G)))
            if tris is None or len(tris) == 0:
                continue
            T = self.T2[tris]
            A = T[:, 0]
            e1 = T[:, 1] - A
            e2 = T[:, 2] - A
            det = self.det[tris]
            d = P2[pts][:, None, :] - A[None, :, :]
            u = (d[..., 0] * e2[:, 1] - d[..., 1] * e2[:, 0]) / det
            v = (e1[:, 0] * d[..., 1] - e1[:, 1] * d[..., 0]) / det
            w = 1.0 - u - v
            e = np.maximum(margin / np.maximum(self.height[tris], 1e-300), 1e-7)
            cover = (w > e) & (u > e) & (v > e)
            z = self.Tz[tris]
            zt = w * z[:, 0] + u * z[:, 1] + v * z[:, 2]
            front = zt > Pz[pts][:, None] + tol
            out[pts] = np.any(cover & front, axis=1)
        return out


# ---- hidden-line projection --------------------------------------------------------------------

def _model_circle(P, size):
    """(centre, unit normal, radius) of the circle through the points ``P`` (k x 3, the
    nodes of one model edge, which lie on it), or None when they lie on no one circle
    (within 1e-9 of ``size`` plus 1e-7 of the radius) or are fewer than three."""
    P = np.asarray(P, dtype=float).reshape(-1, 3)
    if len(P) >= 2 and np.array_equal(P[0], P[-1]):
        P = P[:-1]
    if len(P) < 3:
        return None
    k = len(P)
    a, b, c = P[0], P[k // 3], P[(2 * k) // 3] if k > 3 else P[2]
    u, v = b - a, c - a
    w = np.cross(u, v)
    ww = float(w @ w)
    if not ww > 0:
        return None
    centre = a + np.cross((u @ u) * v - (v @ v) * u, w) / (2 * ww)
    n = w / math.sqrt(ww)
    r = float(np.linalg.norm(a - centre))
    bound = 1e-9 * size + 1e-7 * r
    dist = np.linalg.norm(P - centre, axis=1)
    if not (r > 0 and np.all(np.abs(dist - r) <= bound)
            and np.all(np.abs((P - centre) @ n) <= bound)):
        return None
    return centre, n, r


def _edge_on_faces(mm, X, d):
    """Tags of the curved faces whose facets all lie within the facet angle of the line of
    sight: a hole's wall seen along the hole. They get no silhouette and hide nothing.
    Flat faces are left to the exact tests (their facets are all parallel)."""
    limit = math.sin(_facet_angle(getattr(mm, "curvature", None)))
    out = set()
    for tag, T in mm.faces.items():
        T = np.asarray(T, dtype=np.int64).reshape(-1, 3)
        if len(T) < 2:
            continue
        n = np.cross(X[T[:, 1]] - X[T[:, 0]], X[T[:, 2]] - X[T[:, 0]])
        length = np.linalg.norm(n, axis=1)
        n = n[length > 0] / length[length > 0, None]
        if len(n) < 2 or np.abs(n @ d).max() >= limit:
            continue
        if np.abs(n @ n[0]).min() < math.cos(1e-3):
            out.add(tag)
    return out


def project(mm, view, up=None, hidden=True, cut_plane=None):
    """Project the part onto a view (a name from VIEWS, or a direction and up vector).

    Every drawn model edge (sharp or tangent; seams are left out) and every silhouette of
    a curved face is sampled, each sample tested against the part's own triangles, and
    the line cut into visible and hidden pieces. Closed edges seen end-on are recorded
    as circles. With ``hidden`` false the hidden list stays empty. With a ``cut_plane``
    (point, normal) the triangles of the faces lying in it come back in ``hatch``.
    Curved faces seen edge-on (all facets within the facet angle of the line of sight)
    get no silhouette and hide nothing."""
    right, upv, d = view_axes(view, up)
    X = np.asarray(mm.nodes, dtype=np.float64).reshape(-1, 3)
    S2 = np.stack([X @ right, X @ upv], axis=1)
    Sz = X @ d
    size = mm.size
    tol = 1e-4 * size
    edge_on = _edge_on_faces(mm, X, d)
    parts = [np.asarray(T, dtype=np.int64).reshape(-1, 3) for tag, T in mm.faces.items()
             if tag not in edge_on]
    parts = [T for T in parts if len(T)]
    occ = None
    if parts:
        tris = np.concatenate(parts)
        occ = _Occluders(S2[tris], Sz[tris])
    pr = Projection()
    pr.axes = (right, upv, d)
    pr.cut = cut_plane
    on_curve = np.zeros(len(X), dtype=bool)
    on_smooth = np.zeros(len(X), dtype=bool)
    basis = np.stack([right, upv], axis=1)

    def classify(P3):
        P2 = P3 @ basis
        if occ is not None:
            hid = occ.hidden(P2, P3 @ d, tol)
        else:
            hid = np.zeros(len(P3), dtype=bool)
        if len(hid) >= 3:
            prev, mid, nxt = hid[:-2], hid[1:-1], hid[2:]
            lone = (prev == nxt) & (mid != prev)
            hid[1:-1] = np.where(lone, prev, mid)
        return P2, hid

    for polys in mm.curves.values():
        for poly in polys:
            poly = np.asarray(poly, dtype=np.int64)
            kind = mm.edge_kind(poly)
            if kind == "seam":
                continue
            on_curve[poly] = True
            if kind == "tangent":
                on_smooth[poly] = True
            P3 = _sample(X[poly])
            P2, hid = classify(P3)
            vis, hd, vis3 = _runs(P2, hid, P3)
            (pr.tangent if kind == "tangent" else pr.visible).extend(vis)
            pr.hidden.extend(hd)
            if kind != "tangent":
                pr.visible3d.extend(vis3)
            pr.snap += [S2[poly[0]], S2[poly[-1]]]
            circle = _model_circle(X[poly], size)
            if circle is not None and abs(float(circle[1] @ d)) >= 1 - 1e-9:
                pr.arcs.append((circle[0] @ basis, circle[2]))
            if len(poly) >= 7 and poly[0] == poly[-1]:
                Q = S2[poly[:-1]]
                c = Q.mean(axis=0)
                rr = np.linalg.norm(Q - c, axis=1)
                mean = rr.mean()
                if mean > 0 and rr.max() - rr.min() < 1e-6 * size + 1e-4 * mean:
                    pr.circles.append((c, float(mean), not bool(np.all(hid))))
                    pr.snap.append(c)

    for tag, T in mm.faces.items():
        T = np.asarray(T, dtype=np.int64).reshape(-1, 3)
        if len(T) < 2 or tag in edge_on:
            continue
        n = np.cross(X[T[:, 1]] - X[T[:, 0]], X[T[:, 2]] - X[T[:, 0]])
        n /= np.maximum(np.linalg.norm(n, axis=1), 1e-300)[:, None]
        nd = n @ d
        side = np.where(nd > 1e-6, 1, np.where(nd < -1e-6, -1, 0))
        front = side > 0
        if not front.any() or front.all():
            continue
        edges = {}
        for i, (a, b, c) in enumerate(T.tolist()):
            for p, q in ((a, b), (b, c), (c, a)):
                edges.setdefault((p, q) if p < q else (q, p), []).append(i)
        near = on_smooth[T].any(axis=1)
        sil = [k for k, v in edges.items()
               if len(v) == 2 and front[v[0]] != front[v[1]] and not near[v[0]] and not near[v[1]]]
        if not sil:
            continue
        rim = np.unique(T[on_curve[T]])

        def reach(poly):
            out = [int(i) for i in poly]
            if len(rim) == 0:
                return np.array(out, dtype=np.int64)
            for at_start in (True, False):
                if len(out) < 2:
                    break
                a, b = (out[0], out[1]) if at_start else (out[-1], out[-2])
                if on_curve[a]:
                    continue
                step = X[a] - X[b]
                h = np.linalg.norm(step)
                if h == 0:
                    continue
                v = step / h
                dd = X[rim] - X[a]
                t = dd @ v
                perp = np.linalg.norm(dd - t[:, None] * v, axis=1)
                ok = (t > 0) & (t < 8 * h) & (perp < 0.3 * t + 1e-9 * size)
                if not ok.any():
                    continue
                score = np.where(ok, perp + 0.001 * t, np.inf)
                best = int(rim[int(np.argmin(score))])
                if at_start:
                    out.insert(0, best)
                else:
                    out.append(best)
            return np.array(out, dtype=np.int64)

        for poly in _chain(np.array(sil, dtype=np.int64)):
            P3 = _sample(X[reach(poly)])
            P2, hid = classify(P3)
            vis, hd, vis3 = _runs(P2, hid, P3)
            pr.visible.extend(vis)
            pr.hidden.extend(hd)
            pr.visible3d.extend(vis3)

    if not hidden:
        pr.hidden = []

    if cut_plane is not None:
        p0 = np.asarray(cut_plane[0], dtype=float).reshape(3)
        nrm = np.asarray(cut_plane[1], dtype=float).reshape(3)
        nrm = nrm / np.linalg.norm(nrm)
        on = np.abs((X - p0) @ nrm) < 1e-6 * size
        for T in mm.faces.values():
            T = np.asarray(T, dtype=np.int64).reshape(-1, 3)
            flat = T[on[T].all(axis=1)] if len(T) else T
            if len(flat):
                pr.hatch.append(S2[flat])
    return pr


# ---- polygon area, inside test and clipping -------------------------------------------------

def _polygon_area(P):
    """Signed area of the closed polygon P (k x 2): positive counter-clockwise."""
    x, y = P[:, 0], P[:, 1]
    return float(0.5 * (np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))))


def _inside(poly, pts):
    """Which of the points (n x 2) lie inside the closed polygon (even-odd rule)."""
    from matplotlib.path import Path

    pts = np.asarray(pts, dtype=np.float64).reshape(-1, 2)
    if len(pts) == 0:
        return np.zeros(0, dtype=bool)
    return np.asarray(Path(np.asarray(poly, dtype=float)).contains_points(pts), dtype=bool)


def clip_polyline(P, poly):
    """The pieces of polyline P inside the closed polygon poly."""
    P = np.asarray(P, dtype=np.float64).reshape(-1, 2)
    if len(P) < 2:
        return []
    lo, hi = poly.min(axis=0), poly.max(axis=0)
    if np.any(P.max(axis=0) < lo) or np.any(P.min(axis=0) > hi):
        return []
    V = poly
    E = np.roll(poly, -1, axis=0) - poly
    a_all, b_all = P[:-1], P[1:]
    skip = (np.any(np.maximum(a_all, b_all) < lo, axis=1)
            | np.any(np.minimum(a_all, b_all) > hi, axis=1))
    pieces, cur = [], []

    def flush():
        if len(cur) > 1:
            pieces.append(np.array(cur, dtype=np.float64))
        cur.clear()

    for a, b, sk in zip(a_all, b_all, skip):
        if sk:
            flush()
            continue
        dv = b - a
        den = dv[0] * E[:, 1] - dv[1] * E[:, 0]
        ok = np.abs(den) > 1e-300
        safe = np.where(ok, den, 1.0)
        w = V - a
        t = np.where(ok, (w[:, 0] * E[:, 1] - w[:, 1] * E[:, 0]) / safe, -1.0)
        u = np.where(ok, (w[:, 0] * dv[1] - w[:, 1] * dv[0]) / safe, -1.0)
        hit = ok & (t > 0) & (t < 1) & (u >= 0) & (u <= 1)
        s = np.unique(np.concatenate([[0.0, 1.0], t[hit]]))
        mids = a + ((s[:-1] + s[1:]) / 2)[:, None] * dv
        inside = _inside(poly, mids)
        for j, keep in enumerate(inside):
            p = a + s[j] * dv
            q = a + s[j + 1] * dv
            if keep:
                if cur and np.allclose(cur[-1], p, rtol=1e-5, atol=1e-12):
                    cur.append(q)
                else:
                    flush()
                    cur.extend([p, q])
            else:
                flush()
    flush()
    return pieces


# ---- detail views ------------------------------------------------------------------------------

def detail_boundary(d):
    """The outline of a detail view, a closed polygon (k, 2) in its view's coordinates
    (model metres): a circle (72 sides), a rectangle or the freehand points."""
    shape = d.get("shape", "circle")
    if shape == "circle":
        centre = np.asarray(d["centre"], dtype=np.float64).reshape(2)
        r = float(d["r"])
        if not r > 0:
            raise ValueError("a detail circle needs a radius greater than zero")
        t = 2 * np.pi * np.arange(72) / 72
        return centre + r * np.stack([np.cos(t), np.sin(t)], axis=1)
    if shape == "rect":
        x0, y0, x1, y1 = (float(v) for v in d["rect"])
        xmin, xmax = min(x0, x1), max(x0, x1)
        ymin, ymax = min(y0, y1), max(y0, y1)
        if not (xmax > xmin and ymax > ymin):
            raise ValueError("a detail rectangle needs a width and a height")
        return np.array([[xmin, ymin], [xmax, ymin], [xmax, ymax], [xmin, ymax]])
    pts = np.asarray(d.get("points") or [], dtype=np.float64).reshape(-1, 2)
    if len(pts) < 3 or not abs(_polygon_area(pts)) > 0:
        raise ValueError("a freehand detail outline needs three points or more round an area")
    return pts


def detail_projection(parent, poly):
    """The part of a view inside a detail outline: its lines clipped, the circles and
    hatching whose centres lie inside, and the snap points inside."""
    poly = np.asarray(poly, dtype=np.float64)
    out = Projection()
    for name in ("visible", "tangent", "hidden"):
        target = getattr(out, name)
        for line in getattr(parent, name):
            target.extend(clip_polyline(line, poly))
    if parent.circles:
        centres = np.array([np.asarray(c[0], dtype=float) for c in parent.circles]).reshape(-1, 2)
        keep = _inside(poly, centres)
        out.circles = [c for c, k in zip(parent.circles, keep) if k]
    out.arcs = list(getattr(parent, "arcs", ()))
    for region in parent.hatch:
        region = np.asarray(region, dtype=np.float64).reshape(-1, 3, 2)
        keep = _inside(poly, region.mean(axis=1))
        if keep.any():
            out.hatch.append(region[keep])
    if parent.snap:
        pts = np.asarray(parent.snap, dtype=np.float64).reshape(-1, 2)
        out.snap = list(pts[_inside(poly, pts)])
    out.bounds = (poly.min(axis=0), poly.max(axis=0))
    return out


# ---- section views -----------------------------------------------------------------------------

def _section(s, geo, mm, size, hidden):
    """A section view: the part cut by a plane through the cutting line, seen square to it."""
    right, up, _towards = view_axes(s.get("view", "front"))
    at = float(s.get("at", 0.0))
    flip = bool(s.get("flip"))
    if s.get("axis", "h") == "h":
        n = -up if flip else up
        p = at * up
    else:
        n = right if flip else -right
        p = at * right
    if abs(n[2]) < 0.9:
        vup = (0.0, 0.0, 1.0)
    else:
        vup = (0.0, 1.0, 0.0) if n[2] > 0 else (0.0, -1.0, 0.0)
    cut = model_mesh(geo, size, cut=(p, n))
    return project(cut, n, vup, hidden=False, cut_plane=(p, n))


def _half_section(name, v, geo, size, hidden, depth=None):
    """A standard view in half section: the quarter of the part nearest the viewer and above
    the axis line (at height 'at' in the view, default 0) is taken away, and the faces it
    leaves on the cutting plane are hatched.

    The cutting plane lies square to the view at ``depth`` along the view's towards
    vector: the layout passes the middle of the part's extent along the view; when None,
    the whole part is meshed once more to find it. Only the lower half keeps its hidden
    lines."""
    right, up, towards = view_axes(name)
    if not (np.allclose(np.abs(towards), np.round(np.abs(towards)), rtol=1e-5, atol=1e-8)
            and np.allclose(np.abs(up), np.round(np.abs(up)), rtol=1e-5, atol=1e-8)):
        raise ValueError("half sections are made of the front, top, side, back and bottom views")
    if depth is None:
        whole = np.asarray(model_mesh(geo, size).nodes) @ towards
        depth = 0.5 * (whole.min() + whole.max())
    depth = float(depth)
    big = 200 * size * 50
    lo = [-big, -big, -big]
    hi = [big, big, big]
    k = int(np.argmax(np.abs(towards)))
    if towards[k] > 0:
        lo[k] = depth
    else:
        hi[k] = -depth
    at = float(v.get("at", 0.0))
    j = int(np.argmax(np.abs(up)))
    if up[j] > 0:
        lo[j] = at
    else:
        hi[j] = -at
    cut = model_mesh(geo, size, remove=(lo, hi))
    pr = project(cut, name, hidden=hidden, cut_plane=(depth * towards, towards))
    limit = at + 1e-6 * size
    kept = []
    for line in pr.hidden:
        below = line[:, 1] <= limit
        start = None
        for i, b in enumerate(list(below) + [False]):
            if b and start is None:
                start = i
            elif not b and start is not None:
                if i - start >= 2:
                    kept.append(line[start:i])
                start = None
    pr.hidden = kept
    return pr


# ---- the sheet ------------------------------------------------------------------------------

def merge_collinear(polys, tol):
    """Straight pieces (k x 2; also one that runs there and back) that lie on one line
    and overlap or touch joined into one segment each, all running the same way
    (towards +x, or +y when upright), so that a dash pattern drawn along them keeps
    one phase; pieces that are not straight follow unchanged, in their order, after
    the joined ones."""
    keyed, rest = {}, []
    for P in polys:
        P = np.asarray(P, dtype=float).reshape(-1, 2)
        if len(P) < 2:
            continue
        a = P[0]
        far = np.hypot(*(P - a).T)
        b = P[int(np.argmax(far))]
        L = float(far.max())
        if not L > tol:
            rest.append(P)
            continue
        u = (b - a) / L
        if u[0] < -1e-12 or (abs(u[0]) <= 1e-12 and u[1] < 0):
            u = -u
        nrm = np.array([-u[1], u[0]])
        if np.max(np.abs((P - a) @ nrm)) > tol:
            rest.append(P)
            continue
        ang = math.atan2(u[1], u[0])
        c = float(a @ nrm)
        for key in keyed:
            if abs(key[0] - ang) * L <= tol and abs(key[1] - c) <= tol:
                break
        else:
            key = (ang, c)
            keyed[key] = (u, nrm, [])
        t = (P - a) @ keyed[key][0] + float(a @ keyed[key][0])
        keyed[key][2].append((float(t.min()), float(t.max())))
    out = []
    for (ang, c), (u, nrm, spans) in keyed.items():
        spans.sort()
        lo, hi = spans[0]
        for t0, t1 in spans[1:] + [(math.inf, math.inf)]:
            if t0 <= hi + tol:
                hi = max(hi, t1)
                continue
            out.append(np.array([nrm * c + u * lo, nrm * c + u * hi]))
            lo, hi = t0, t1
    return out + rest


class _Cover:
    """The segments of polylines (paper mm) on a grid of square cells, to ask which
    points lie within ``tol`` of any of them. Polylines are only ever added."""

    def __init__(self, tol, cell=2.0):
        self.tol = float(tol)
        self.cell = max(float(cell), 4.0 * self.tol)
        self.cells = {}

    def add(self, P):
        """Add the segments of the polyline ``P`` (k x 2)."""
        P = np.asarray(P, dtype=float).reshape(-1, 2)
        if len(P) < 2:
            return
        seg = np.concatenate([P[:-1], P[1:]], axis=1)
        # Each segment goes into the cells within tol of it: those of its pieces no longer
        # than a cell, each piece's box widened by tol (and a hair for the rounding of the
        # pieces' ends). The box of a whole slanted segment held the square of its length
        # in cells; a cell it holds beyond those only has points farther than tol from it.
        d = P[1:] - P[:-1]
        n = np.maximum(np.ceil(np.hypot(d[:, 0], d[:, 1]) / self.cell), 1.0).astype(np.int64)
        k = np.repeat(np.arange(len(n)), n)
        j = (np.arange(len(k)) - np.repeat(np.cumsum(n) - n, n)).astype(float)
        a = P[k] + d[k] * (j / n[k])[:, None]
        b = P[k] + d[k] * ((j + 1.0) / n[k])[:, None]
        widen = self.tol + 1e-9 * (self.cell + float(np.abs(P).max()))
        lo = np.floor((np.minimum(a, b) - widen) / self.cell).astype(np.int64)
        hi = np.floor((np.maximum(a, b) + widen) / self.cell).astype(np.int64)
        touched = {}
        for r, (i0, j0, i1, j1) in zip(k.tolist(), np.concatenate([lo, hi], axis=1).tolist()):
            for i in range(i0, i1 + 1):
                for jj in range(j0, j1 + 1):
                    rows = touched.setdefault((i, jj), [])
                    if not rows or rows[-1] != r:  # the pieces of a segment come together
                        rows.append(r)
        for key, rows in touched.items():
            self.cells.setdefault(key, []).append(seg[rows])

    def near(self, pts):
        """Which of the points (n x 2) lie within ``tol`` of an added segment."""
        pts = np.asarray(pts, dtype=float).reshape(-1, 2)
        out = np.zeros(len(pts), dtype=bool)
        if not len(pts) or not self.cells:
            return out
        ij = np.floor(pts / self.cell).astype(np.int64)
        code = (ij[:, 0] << 32) + (ij[:, 1] & 0xFFFFFFFF)
        order = np.argsort(code, kind="stable")
        cuts = np.flatnonzero(np.diff(code[order])) + 1
        for idx in np.split(order, cuts):
            parts = self.cells.get((int(ij[idx[0], 0]), int(ij[idx[0], 1])))
            if not parts:
                continue
            S = np.concatenate(parts) if len(parts) > 1 else parts[0]
            q = pts[idx][:, None, :]
            a, d = S[None, :, :2], S[None, :, 2:] - S[None, :, :2]
            t = np.clip(((q - a) * d).sum(axis=2) / np.maximum((d * d).sum(axis=2), 1e-300),
                        0.0, 1.0)
            gap = np.hypot(*(a + t[..., None] * d - q).transpose(2, 0, 1))
            out[idx] = gap.min(axis=1) <= self.tol
        return out


def _dense(P, step):
    """The polyline ``P`` (k x 2) with points put in so that none are more than ``step``
    apart; its own points are kept."""
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    if len(P) < 2:
        return P
    n = np.maximum(np.ceil(np.hypot(*(P[1:] - P[:-1]).T) / step).astype(np.int64), 1)
    seg = np.repeat(np.arange(len(n)), n)
    t = (np.arange(len(seg)) - np.repeat(np.cumsum(n) - n, n) + 1) / n[seg]
    return np.concatenate([P[:1], P[seg] + (P[seg + 1] - P[seg]) * t[:, None]])


def _length(P):
    P = np.asarray(P, dtype=float).reshape(-1, 2)
    return float(np.hypot(*(P[1:] - P[:-1]).T).sum()) if len(P) > 1 else 0.0


def _unique_lines(polys, cover, tol):
    """The polylines of ``polys`` that add something to what ``cover`` holds: those
    that lie within ``tol`` of it or of a longer one of them along their whole length
    go; the others are added to ``cover`` and returned in their order."""
    order = sorted(range(len(polys)), key=lambda i: -_length(polys[i]))
    keep = set()
    for i in order:
        if not cover.near(_dense(polys[i], tol)).all():
            keep.add(i)
            cover.add(polys[i])
    return [P for i, P in enumerate(polys) if i in keep]


def _clean_view(visible, thin, hidden):
    """A view's visible, thin and hidden polylines (paper mm) as the sheet draws them.

    Lines no longer than :data:`_MERGE_MM` (edges seen end-on) are dropped; a visible
    or thin line that lies on the visible lines (or on a longer one of its own kind)
    along its whole length is drawn once (the rims of a through hole seen along it,
    the near and far edges of a plate seen side on); hidden lines that lie inside a
    visible line's stroke (:data:`_UNDER_MM`) go, and so do the stretches of the
    others that run along a visible line there; they are joined where they lie on one
    straight line (:func:`merge_collinear`). Returns the three lists."""
    def long_enough(polys):
        out = []
        for P in polys:
            P = np.asarray(P, dtype=float).reshape(-1, 2)
            if len(P) >= 2 and float(np.ptp(P, axis=0).max()) > _MERGE_MM:
                out.append(P)
        return out

    visible, thin, hidden = long_enough(visible), long_enough(thin), long_enough(hidden)
    seen = _Cover(_MERGE_MM)
    visible = _unique_lines(visible, seen, _MERGE_MM)
    thin = _unique_lines(thin, seen, _MERGE_MM)
    under = _Cover(_UNDER_MM)
    for P in visible:
        under.add(P)
    pieces = []
    for P in hidden:
        Q = _dense(P, _UNDER_MM)
        free = ~under.near(Q)
        if not free.any():
            continue
        # a stretch inside the stroke no longer than a line crossing it steeply (or
        # ending on it) stays: only where the hidden line runs along one does it go
        at = np.concatenate([[0.0], np.cumsum(np.hypot(*(Q[1:] - Q[:-1]).T))])
        start = None
        for i, f in enumerate(list(free) + [True]):
            if not f and start is None:
                start = i
            elif f and start is not None:
                if at[min(i, len(Q) - 1)] - at[max(start - 1, 0)] <= 4 * _UNDER_MM:
                    free[start:i] = True
                start = None
        if free.all():
            pieces.append(P)
            continue
        start = None
        for i, f in enumerate(list(free) + [False]):
            if f and start is None:
                start = i
            elif not f and start is not None:
                piece = Q[max(start - 1, 0):i + 1]
                if float(np.ptp(piece, axis=0).max()) > _MERGE_MM:
                    pieces.append(piece)
                start = None
    hidden = merge_collinear(pieces, _MERGE_MM)
    hidden = _unique_lines(hidden, _Cover(_MERGE_MM), _MERGE_MM)
    return visible, thin, hidden


class Sheet:
    """Everything on a drawing sheet, in millimetres from the lower-left corner.

    ``lines`` holds (P, style) polylines (P a k x 2 float array, style a key of
    :data:`STYLES`), ``texts`` (s, x, y, h, angle, align) texts centred vertically on
    their anchor, ``solids`` filled polygons (the arrowheads), ``views`` the placed
    views by name (dicts with "origin", "scale" in paper mm per model metre and
    "projection"), ``dim_items`` the span of each drawn entry of the specification's
    "dims" by its index, and ``groups`` the movable annotations ({"key", "span", "box",
    "tip"}) and ``arcs`` the (centre, radius) of the model's circular edges as the views
    show them, exact, for the DXF writer (``_sheetpaper._dxf_shape``). Items are only ever
    appended, so a mark (:meth:`mark`) and a span (:meth:`since`) stay valid for the
    sheet's life. The layout sets ``scale``, a pair
    (a, b) for a:b, when it completes the sheet.
    """

    def __init__(self, size):
        if size not in SHEETS:
            raise ValueError("unknown sheet size '%s' (use %s)" % (size, ", ".join(SHEETS)))
        self.size = size
        self.w, self.h = SHEETS[size]
        self.lines = []
        self.texts = []
        self.solids = []
        self.views = {}
        self.dim_items = {}
        self.groups = []
        self.arcs = []

    def mark(self):
        """(number of lines, of texts, of solids) now."""
        return (len(self.lines), len(self.texts), len(self.solids))

    def since(self, m):
        """The span (l0, l1, t0, t1, s0, s1) of the items appended since mark ``m``."""
        return (m[0], len(self.lines), m[1], len(self.texts), m[2], len(self.solids))

    def close_group(self, key, m, tip=None):
        """Record what was drawn since mark ``m`` as the movable annotation ``key``.

        Its pick box covers its texts (unrotated) grown by 1 mm; a span without texts
        records nothing. ``tip`` is the paper point the annotation points at, or None.
        """
        span = self.since(m)
        boxes = []
        for s, x, y, h, angle, align in self.texts[span[2]:span[3]]:
            w = _text_width(s, h)
            x0 = x - w / 2 if align == "center" else x - w if align == "right" else x
            boxes.append((x0 - 1, y - h / 2 - 1, x0 + w + 1, y + h / 2 + 1))
        if not boxes:
            return None
        box = (min(b[0] for b in boxes), min(b[1] for b in boxes),
               max(b[2] for b in boxes), max(b[3] for b in boxes))
        if tip is not None:
            tip = [float(tip[0]), float(tip[1])]
        self.groups.append({"key": key, "span": span, "box": box, "tip": tip})
        return None

    def items_bbox(self, span):
        """(lo, hi) of the span's lines, solids and texts (each text as a box centred
        on its anchor), or None for an empty span."""
        l0, l1, t0, t1, s0, s1 = span
        parts = [P for P, _style in self.lines[l0:l1]]
        parts += list(self.solids[s0:s1])
        for s, x, y, h, angle, align in self.texts[t0:t1]:
            w = _text_width(s, h)
            parts.append(np.array([[x - w / 2, y - h / 2], [x + w / 2, y + h / 2]]))
        if not parts:
            return None
        P = np.vstack([np.asarray(p, dtype=float).reshape(-1, 2) for p in parts])
        return P.min(axis=0), P.max(axis=0)

    def items_distance(self, span, q):
        """Distance from paper point ``q`` to the nearest line or text (a box centred on
        its anchor) of the span; infinity when it holds neither."""
        l0, l1, t0, t1, s0, s1 = span
        q = np.array([float(q[0]), float(q[1])])
        best = math.inf
        for P, _style in self.lines[l0:l1]:
            for a, b in zip(P[:-1], P[1:]):
                d = b - a
                t = min(max(float(np.dot(q - a, d)) / max(float(np.dot(d, d)), 1e-12), 0.0), 1.0)
                dist = float(np.hypot(*(a + t * d - q)))
                if dist < best:
                    best = dist
        for s, x, y, h, angle, align in self.texts[t0:t1]:
            w = _text_width(s, h)
            dist = math.hypot(max(abs(q[0] - x) - w / 2, 0.0), max(abs(q[1] - y) - h / 2, 0.0))
            if dist < best:
                best = dist
        return best

    def line(self, pts, style="thin"):
        """Append the polyline ``pts`` (k x 2, paper mm) in ``style``; fewer than two
        points append nothing."""
        P = np.asarray(pts, dtype=np.float64)
        if P.shape[0] >= 2:
            self.lines.append((P, style))

    def text(self, s, x, y, h=TEXT_H, angle=0.0, align="center"):
        """Append text ``s`` anchored at (x, y): capitals ``h`` high, turned ``angle``
        degrees, ``align`` "left", "center" or "right" along it, centred across it.
        A sheet text is one line: line breaks in ``s`` become spaces and other control
        characters are dropped (a note of several lines is one text per line)."""
        from . import letterface

        self.texts.append((letterface.one_line(s), float(x), float(y), float(h), float(angle),
                           align))


#: paper distance (mm) within which hidden pieces count as lying on one line (the
#: silhouettes of two meshed holes of one size differ by a facet's sag)
_MERGE_MM = 0.05

#: paper distance (mm) from a visible line's middle within which a hidden line is drawn
#: inside the visible line's stroke: it is not hidden there
_UNDER_MM = (WIDE - NARROW) / 2

#: enlargements offered for detail views
DETAIL_MAGS = (1.5, 2.0, 2.5, 4.0, 5.0, 10.0, 20.0)


# ---- value texts --------------------------------------------------------------------------

def fmt_mm(v):
    """A length as a drawing writes it: two decimals at most, no needless zeros."""
    s = format(v, ".2f").rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def choose_scale(extent_mm, room):
    """The largest scale of :data:`SCALES` at which ``extent_mm`` (model mm) fits into
    ``room`` (paper mm); the smallest scale when none fits."""
    for n, d in SCALES:
        f = n / d
        if extent_mm[0] * f <= room[0] and extent_mm[1] * f <= room[1]:
            return (n, d)
    return tuple(SCALES[-1])


def scale_text(scale, mag=1.0):
    """``scale`` (n, d) times the enlargement ``mag`` as ISO writes it ("5:2")."""
    from fractions import Fraction

    f = Fraction(int(scale[0]), int(scale[1]))
    f = (f * Fraction(mag).limit_denominator(100)).limit_denominator(1000)
    return "%d:%d" % (f.numerator, f.denominator)


def _text_width(s, h):
    """Width in paper mm of the line ``s`` lettered with capitals ``h`` high."""
    from . import letterface

    return letterface.width(s, h)


# ---- arrowheads and linear dimensions ---------------------------------------------------

def _arrow(sheet, tip, direction, size=3.0):
    """Append a filled arrowhead ``size`` long with its point at ``tip`` pointing along
    ``direction``. A zero direction draws nothing."""
    u = np.asarray(direction, dtype=float)
    length = float(np.hypot(*u))
    if length == 0.0:
        return None
    u = u / length
    n = np.array([-u[1], u[0]])
    tip = np.asarray(tip, dtype=float)
    base = tip - size * u
    sheet.solids.append(np.array([tip, base + 0.18 * size * n, base - 0.18 * size * n]))
    return None


def _value_text(sheet, label, mid, ang, tol=None):
    """Write ``label`` centred on ``mid`` along ``ang`` degrees; limit deviations ``tol``
    (upper, lower) go stacked 1 mm after it, the whole block centred on ``mid``."""
    mid = np.asarray(mid, dtype=float)
    if not tol:
        sheet.text(label, mid[0], mid[1], TEXT_H, ang)
        return None
    a = math.radians(ang)
    u = np.array([math.cos(a), math.sin(a)])
    v = np.array([-math.sin(a), math.cos(a)])
    th = 0.7 * TEXT_H
    w = _text_width(label, TEXT_H)
    wt = max(_text_width(str(t), th) for t in tol)
    left = mid - u * (wt + 1) / 2
    sheet.text(label, left[0], left[1], TEXT_H, ang)
    for i, t in enumerate(tol):
        d = 0.45 * TEXT_H if i == 0 else -0.45 * TEXT_H
        q = left + u * (w / 2 + 1) + v * d
        sheet.text(str(t), q[0], q[1], th, ang, "left")
    return None


def _boxes_overlap(a, b):
    """Whether text boxes (x0, y0, x1, y1) overlap; boxes that touch do."""
    if a[2] < b[0] or b[2] < a[0] or a[3] < b[1] or b[3] < a[1]:
        return False
    return True


def linear_dimension(sheet, p1, p2, direction, offset, value_mm, prefix="", text=None, tol=None):
    """ISO 129 linear dimension between paper points ``p1`` and ``p2``.

    ``direction`` "h" or "v" measures horizontally or vertically, anything else along
    p1-p2; the dimension line lies ``offset`` mm beyond the farther point (the sign
    picks the side). The value (``prefix`` + :func:`fmt_mm` of ``value_mm``, or
    ``text``) stands above or left of the line's middle, reading from below or the
    right, with limit deviations ``tol`` after it.
    """
    p1 = np.asarray(p1, dtype=float)
    p2 = np.asarray(p2, dtype=float)
    if direction == "h":
        u, n = np.array([1.0, 0.0]), np.array([0.0, 1.0])
    elif direction == "v":
        u, n = np.array([0.0, 1.0]), np.array([1.0, 0.0])
    else:
        u = (p2 - p1) / max(float(np.hypot(*(p2 - p1))), 1e-12)
        n = np.array([-u[1], u[0]])
    a1, a2 = float(p1 @ n), float(p2 @ n)
    level = max(a1, a2) + offset if offset >= 0 else min(a1, a2) + offset
    q1 = p1 + (level - a1) * n
    q2 = p2 + (level - a2) * n
    side = 1.0 if offset >= 0 else -1.0
    for p, q in ((p1, q1), (p2, q2)):
        if float(np.hypot(*(q - p))) > 1.0:
            sheet.line([p + side * n, q + 2 * side * n])
    sheet.line([q1, q2])
    length = float(np.hypot(*(q2 - q1)))
    if length > 1e-9:
        t = (q2 - q1) / length
        _arrow(sheet, q1, -t)
        _arrow(sheet, q2, t)
    m = np.array([-u[1], u[0]])
    if m[1] < 0 or (m[1] == 0 and m[0] > 0):
        m = -m
    mid = (q1 + q2) / 2 + (TEXT_H / 2 + 0.8) * m
    ang = math.degrees(math.atan2(u[1], u[0]))
    if ang > 90.0001 or ang <= -90:
        ang = ang - 180.0 * math.copysign(1.0, ang)
    label = text if text is not None else prefix + fmt_mm(value_mm)
    _value_text(sheet, label, mid, ang, tol)
    return None


# ---- diameter dimensions and leader notes -----------------------------------------------

_KNEES = (8, 16, 26)
_TURNS = (0, 20, -20, 40, -40, 60, -60, 90, -90, 135, -135, 180)


def _callout(c, r, u, knee_len, w, knee=None):
    """tip, knee, right, shoulder end and label box of a diameter callout."""
    tip = c + r * u
    if knee is None:
        knee = tip + knee_len * u
    right = bool(u[0] >= 0)
    end = knee + (np.array([6.0, 0.0]) if right else np.array([-6.0, 0.0]))
    xt = end[0] + 1 if right else end[0] - 1 - w
    box = (min(xt, xt + w), end[1], max(xt, xt + w), end[1] + 1.6 + TEXT_H)
    return tip, knee, right, end, box


def _leader_box(a, b):
    return (min(a[0], b[0]) - 0.5, min(a[1], b[1]) - 0.5, max(a[0], b[0]) + 0.5, max(a[1], b[1]) + 0.5)


def _unit(a):
    a = math.radians(a)
    return np.array([math.cos(a), math.sin(a)])


def diameter_dimension(sheet, centre, r_paper, value_mm, angle_deg=45.0, radius=False, prefix="",
                       avoid=None, move=None):
    """Diameter (or radius) callout of a circle of paper radius ``r_paper`` at ``centre``.

    A leader from outside ends on the circle with an arrowhead pointing at the centre,
    bends into a 6 mm shoulder and carries ``prefix`` + "⌀" (or "R") + the value. The
    label keeps clear of the boxes in ``avoid``: turns of ``angle_deg`` and longer knees
    are tried in a fixed order; the placed label and leader boxes are appended to
    ``avoid``. ``move`` (dx, dy) drags the knee from where the search put it.
    """
    c = np.asarray(centre, dtype=float)
    label = prefix + ("R" if radius else "⌀") + fmt_mm(value_mm)
    w = _text_width(label, TEXT_H)
    chosen = None
    for knee_len in _KNEES:
        for turn in _TURNS:
            u = _unit(angle_deg + turn)
            geo = _callout(c, r_paper, u, knee_len, w)
            if avoid is None or not any(_boxes_overlap(geo[4], b) for b in avoid):
                chosen = (u, geo)
                break
        if chosen is not None:
            break
    if chosen is None:
        u = _unit(angle_deg)
        tip, knee, right, end, box = _callout(c, r_paper, u, 8, w)
        box = None
    else:
        u, (tip, knee, right, end, box) = chosen
    if move is not None and (move[0] != 0 or move[1] != 0):
        k = knee + np.array([float(move[0]), float(move[1])])
        d = float(np.hypot(*(k - c)))
        if d > 1e-9:
            u = (k - c) / d
            tip, knee, right, end, box = _callout(c, r_paper, u, 0, w,
                                                  knee=c + max(d, r_paper + 3) * u)
    if avoid is not None and box is not None:
        avoid.append(box)
        avoid.append(_leader_box(tip, knee))
        avoid.append(_leader_box(knee, end))
    sheet.line([tip, knee, end], "thin")
    _arrow(sheet, tip, -u)
    sheet.text(label, end[0] + 1 if right else end[0] - 1, end[1] + 0.8 + TEXT_H / 2, TEXT_H, 0.0,
               "left" if right else "right")
    return None


def leader_note(sheet, tip, text, dx, dy):
    """A note on a leader: arrowhead at ``tip``, a line to the knee at tip + (dx, dy), a
    shoulder under the text and the text's lines stacked above it. A leader of no
    length gets no arrowhead."""
    tip = np.asarray(tip, dtype=float)
    knee = tip + np.array([dx, dy], dtype=float)
    right = dx >= 0
    from . import letterface

    lines = letterface.lines(text)
    w = max(_text_width(s, TEXT_H) for s in lines)
    end = knee + np.array([w + 2, 0.0]) if right else knee - np.array([w + 2, 0.0])
    sheet.line([tip, knee, end], "thin")
    u = (tip - knee) / max(float(np.hypot(*(tip - knee))), 1e-9)
    _arrow(sheet, tip, u)
    x = knee[0] + 1 if right else knee[0] - 1
    n = len(lines)
    for k, s in enumerate(lines):
        sheet.text(s, x, knee[1] + 0.8 + TEXT_H / 2 + (n - 1 - k) * 1.5 * TEXT_H, TEXT_H, 0.0,
                   "left" if right else "right")
    return None


# ---- tables and notes ------------------------------------------------------------------

def _cell(row, j):
    return str(row[j]) if j < len(row) else ""


def table(sheet, x, y_top, title, columns, rows, align_right=False):
    """A ruled table hanging from ``y_top`` at ``x`` (its right edge with
    ``align_right``): an optional title row, the header ``columns`` and the ``rows``,
    6 mm rows lettered 2.5 mm high. Returns (width, height)."""
    th, pitch = 2.5, 6.0
    widths = []
    for j, head in enumerate(columns):
        texts = [str(head)] + [_cell(r, j) for r in rows]
        widths.append(max(_text_width(s, th) for s in texts) + 3.0)
    W = sum(widths)
    if title:
        W = max(W, _text_width(title, th) + 4.0)
        if widths:
            widths[-1] += W - sum(widths)
    left = x - W if align_right else x
    n = len(rows) + 1 + (1 if title else 0)
    H = n * pitch
    y0 = y_top - H
    sheet.line([(left, y0), (left + W, y0), (left + W, y_top), (left, y_top), (left, y0)], "thin")
    for i in range(1, n):
        sheet.line([(left, y_top - pitch * i), (left + W, y_top - pitch * i)], "thin")
    y = y_top
    if title:
        sheet.text(title, left + W / 2, y_top - 3.0, th, 0.0, "center")
        y = y_top - pitch
    edges = np.cumsum([left] + widths)
    for k in range(1, len(columns)):
        sheet.line([(edges[k], y0), (edges[k], y)], "thin")
    for i, row in enumerate([list(columns)] + list(rows)):
        for k in range(len(columns)):
            sheet.text(_cell(row, k), (edges[k] + edges[k + 1]) / 2, y - pitch * (i + 0.5), th, 0.0,
                       "center")
    return (W, H)


def _table_height(t):
    """Height in paper mm of the table that the table entry ``t`` gives."""
    return float((len(t.get("rows", [])) + 1 + (1 if t.get("title") else 0)) * 6.0)


def _tables_and_notes(sheet, spec):
    """Draw the specification's tables (top corners, or above the title block) and
    notes (one line each under the top-left tables). Returns (height taken at the top,
    width of the notes at the left)."""
    left = BORDER[0]
    right = sheet.w - BORDER[1]
    top = sheet.h - BORDER[2]
    taken = {"top left": 0.0, "top right": 0.0}
    corner_x = {"top left": left, "top right": right}
    above = BORDER[3] + 32.0
    for i, t in enumerate(spec.get("tables") or []):
        what = "table %d of the drawing" % (i + 1)
        _entry_form(what, t)
        corner = _key_of(what, t.get("corner", "top left"), "corner")
        title, columns, rows = t.get("title", ""), t.get("columns", []), t.get("rows", [])
        try:
            if corner in taken:
                _w, h = table(sheet, corner_x[corner], top - taken[corner], title, columns,
                              rows, align_right=corner == "top right")
                taken[corner] += h
            else:
                _w, h = table(sheet, right, above + _table_height(t), title, columns, rows,
                              align_right=True)
                above += h
        except TypeError as e:
            # columns or rows that are no list ("'int' object is not iterable")
            raise _wrong_form(what, e) from None
    notes = spec.get("notes") or []
    y = top - taken["top left"] - 5.0
    for note in notes:
        sheet.text(str(note), left + 2.0, y, 2.5, 0.0, "left")
        y -= 4.5
    width = max(_text_width(str(n), 2.5) for n in notes) + 4.0 if notes else 0.0
    return (max(taken["top left"], taken["top right"]), width)


# ---- hatching --------------------------------------------------------------------------

def _hatch(sheet, tris, spacing, angle=45):
    """Hatch the union of triangles ``tris`` (k x 3 x 2, paper mm) with lines ``spacing``
    apart at ``angle`` degrees, on a grid fixed to the paper origin so that adjoining
    faces share their lines."""
    if len(tris) == 0:
        return None
    tris = np.asarray(tris, dtype=float)
    th = math.radians(angle)
    d = np.array([math.cos(th), math.sin(th)])
    n = np.array([-math.sin(th), math.cos(th)])
    proj = tris @ n
    lo, hi = float(proj.min()), float(proj.max())
    c0 = math.floor(lo / spacing) * spacing
    for c in np.arange(c0, hi + spacing, spacing):
        spans = []
        for t, pn in zip(tris, proj):
            if pn.min() > c or pn.max() < c:
                continue
            pts = []
            for i in range(3):
                j = (i + 1) % 3
                fa, fb = pn[i] - c, pn[j] - c
                if fa == fb:
                    continue
                s = fa / (fa - fb)
                if 0.0 <= s <= 1.0:
                    pts.append(t[i] + s * (t[j] - t[i]))
            if len(pts) >= 2:
                along = [float(p @ d) for p in pts]
                spans.append((min(along), max(along)))
        spans.sort()
        merged = []
        for a, b in spans:
            if merged and a <= merged[-1][1] + 1e-9:
                merged[-1][1] = max(merged[-1][1], b)
            else:
                merged.append([a, b])
        for a, b in merged:
            if b - a > 1e-6:
                sheet.line([n * c + d * a, n * c + d * b], "hatch")
    return None


# ---- title block and projection symbol -------------------------------------------------

#: the smallest lettering of the drawing (ISO 3098): labels, and values that must shrink
MIN_TEXT_H = 1.8

# a title block value: (height, centre above the cell's foot) of one line, and the
# centres of two lines at the smallest height
_CELL_VALUE = (2.5, 2.0)
_CELL_TWO = (3.3, 1.1)


def _wrapped(s, h, room):
    """The words of ``s`` in lines of at most ``room`` mm at capital height ``h``; a word
    longer than a line is broken between letters."""
    from . import letterface

    out = []
    for word in s.split(" "):
        if out and _text_width(out[-1] + " " + word, h) <= room:
            out[-1] += " " + word
            continue
        # the longest start that fits (at least one letter), measured only as far as
        # a line goes, so that a long word costs its length and not its square
        while len(word) > 1:
            k = letterface.fitting_prefix(word, h, room)
            if k == len(word):
                break
            k = max(k, 1)
            out.append(word[:k])
            word = word[k:]
        out.append(word)
    return out


def _cell_lines(s, room):
    """How a title block value ``s`` fills a cell ``room`` mm wide: a list of (text,
    centre above the cell's foot, capital height). One line 2.5 mm high when it fits;
    else one line shrunk to fit, down to :data:`MIN_TEXT_H`; else two lines at that
    height, the words wrapped, and what a third line would hold cut off with "…"."""
    from . import letterface

    h, dy = _CELL_VALUE
    w = _text_width(s, h)
    if w <= room:
        return [(s, dy, h)]
    small = h * room / w
    if small >= MIN_TEXT_H:
        return [(s, dy, small)]
    h = MIN_TEXT_H
    lines = _wrapped(s, h, room)
    if len(lines) > 2:
        rest = " ".join(lines[1:])
        rest = rest[:max(letterface.fitting_prefix(rest, h, room, "…"), 0)]
        lines = [lines[0], rest.rstrip() + "…"]
    if len(lines) == 1:
        return [(lines[0], dy, h)]
    return [(text, c, h) for text, c in zip(lines, _CELL_TWO)]


def title_block(sheet, t, scale, projection):
    """ISO 7200 title block, 180 x 32 mm, in the frame's lower right corner: the title
    record ``t``, the scale a:b, the sheet size and the projection method with its
    symbol ("first" in any case is first-angle, anything else third-angle).

    The cell labels and the projection's name are in the interface language in use
    (English unless the window has chosen another); the record's values are written
    as they are, each kept inside its cell (:func:`_cell_lines`)."""
    x1 = sheet.w - BORDER[1]
    y0 = BORDER[3]
    x0, y1 = x1 - 180.0, y0 + 32.0

    def cell(label, value, x, y, w):
        sheet.text(label, x + 1.5, y + 5.6, 1.8, 0.0, "left")
        for s, dy, h in _cell_lines(str(value or ""), w - 3.0):
            sheet.text(s, x + 1.5, y + dy, h, 0.0, "left")

    sheet.line([(x0, y0), (x0, y1), (x1, y1)], "border")
    for y in (y0 + 8, y0 + 16, y0 + 24):
        sheet.line([(x0, y), (x1, y)], "thin")
    for x in (x0 + 60, x0 + 110, x0 + 145):
        sheet.line([(x, y0), (x, y0 + 24)], "thin")
    sheet.line([(x0 + 140, y0 + 24), (x0 + 140, y1)], "thin")
    cell(tr("Title"), t.get("title", ""), x0, y0 + 24, 140.0)
    sheet.text("%s:%s" % (scale[0], scale[1]), x0 + 160, y0 + 26, 3.5, 0.0, "center")
    # the drawing's scale, a noun: the plain text is also the command that scales
    sheet.text(trc("title block", "Scale"), x0 + 141.5, y0 + 29.6, 1.8, 0.0, "left")
    cell(tr("Drawing number"), t.get("number", ""), x0, y0 + 16, 60.0)
    cell(tr("Material"), t.get("material", ""), x0 + 60, y0 + 16, 50.0)
    cell(tr("Units"), t.get("units", "mm"), x0 + 110, y0 + 16, 35.0)
    cell(tr("Sheet"), sheet.size, x0 + 145, y0 + 16, 35.0)
    cell(tr("Drawn by"), t.get("drawn", ""), x0, y0 + 8, 60.0)
    cell(tr("Date"), t.get("date", ""), x0 + 60, y0 + 8, 50.0)
    cell(tr("Revision"), t.get("revision", ""), x0 + 110, y0 + 8, 35.0)
    cell(tr("General tolerances"), t.get("tolerance", ""), x0, y0, 60.0)
    method = tr("First angle") if _first_angle(projection) else tr("Third angle")
    cell(tr("Projection"), method, x0 + 110, y0, 35.0)
    projection_symbol(sheet, x0 + 162.5, y0 + 12, projection)
    return None


def projection_symbol(sheet, cx, cy, projection, h=7):
    """ISO 5456-2 projection symbol about (cx, cy): a truncated cone, large end ``h``
    across, in front and side view, placed for first- or third-angle projection."""
    d1, d2, L = h / 2, h, 0.9 * h
    sg = 1.0 if _first_angle(projection) else -1.0
    circ = (cx + sg * (L / 2 + d2 / 2 + 2.5), cy)
    cone = (cx - sg * (d2 / 2 + 1.5), cy)
    outline = np.array([(-L / 2, -d1 / 2), (L / 2, -d2 / 2), (L / 2, d2 / 2), (-L / 2, d1 / 2),
                        (-L / 2, -d1 / 2)]) + cone
    sheet.line(outline, "thin")
    t = np.linspace(0.0, 2 * math.pi, 49)
    for r in (d2 / 2, d1 / 2):
        sheet.line(np.column_stack([circ[0] + r * np.cos(t), circ[1] + r * np.sin(t)]), "thin")
    if sg > 0:
        xa, xb = cone[0] - L / 2 - 1.5, circ[0] + d2 / 2 + 1.5
    else:
        xa, xb = circ[0] - d2 / 2 - 1.5, cone[0] + L / 2 + 1.5
    sheet.line([(xa, cy), (xb, cy)], "centre")
    return None


# ---- cutting lines ---------------------------------------------------------------------

def cutting_line(sheet, parent, s):
    """The cutting line of section entry ``s`` across the placed view ``parent``: a chain
    line 6 mm past the view, at each end a wide dot, an arrow 7 mm long looking the
    section's way and the section's letter 10 mm out."""
    lo, hi = parent["projection"].bbox()
    o = np.asarray(parent["origin"], dtype=float)
    k = parent["scale"]
    at = float(s.get("at", 0))
    flip = bool(s.get("flip"))
    if s.get("axis", "h") == "h":
        a = o + k * np.array([lo[0], at]) - np.array([6.0, 0.0])
        b = o + k * np.array([hi[0], at]) + np.array([6.0, 0.0])
        n = np.array([0.0, 1.0]) if flip else np.array([0.0, -1.0])
    else:
        a = o + k * np.array([at, lo[1]]) - np.array([0.0, 6.0])
        b = o + k * np.array([at, hi[1]]) + np.array([0.0, 6.0])
        n = np.array([-1.0, 0.0]) if flip else np.array([1.0, 0.0])
    label = s.get("label", "A")
    sheet.line([a, b], "centre")
    for q in (a, b):
        sheet.line([q, q + 0.001 * n], "section")
        sheet.line([q, q + 7 * n], "thin")
        _arrow(sheet, q + 7 * n, n, 3.5)
        p = q + 10 * n
        sheet.text(label, p[0], p[1], TEXT_H, 0.0)
    return None


# ---- dimensions and notes of the drawing specification ---------------------------------

def _manual_dimension(sheet, d, v):
    """Draw the "dims" entry ``d`` on its placed view ``v`` (points in view metres)."""
    o = np.asarray(v["origin"], dtype=float)
    k = v["scale"]
    kind = d.get("kind", "linear")

    def paper(p):
        return o + k * np.asarray(p, dtype=float)

    if kind == "linear":
        p1 = np.asarray(d["p1"], dtype=float)
        p2 = np.asarray(d["p2"], dtype=float)
        direction = d.get("dir", "aligned")
        if direction == "h":
            length = abs(p2[0] - p1[0])
        elif direction == "v":
            length = abs(p2[1] - p1[1])
        else:
            length = float(np.hypot(*(p2 - p1)))
        offset = float(d.get("offset", 10.0))
        linear_dimension(sheet, paper(p1), paper(p2), direction, offset, float(length) * 1000,
                         prefix=d.get("prefix", ""), text=d.get("text"), tol=d.get("tol"))
    elif kind == "note":
        tip = paper(d["p1"])
        text = d.get("text", "")
        dx, dy = float(d.get("dx", 10.0)), float(d.get("dy", 10.0))
        leader_note(sheet, tip, text, dx, dy)
    elif kind == "line":
        pts = [paper(d["p1"]), paper(d["p2"])]
        sheet.line(pts, d.get("style", "thin"))
    elif kind == "centreline":
        a, b = paper(d["p1"]), paper(d["p2"])
        u = (b - a) / max(float(np.hypot(*(b - a))), 1e-9)
        ext = float(d.get("extend", 3.0))
        sheet.line([a - ext * u, b + ext * u], "centre")
    else:
        c = np.asarray(d["p1"], dtype=float)
        r = float(d["r"])
        radius = kind == "radius"
        angle = float(d.get("angle", 45.0))
        diameter_dimension(sheet, paper(c), r * k, r * 1000 if radius else 2 * r * 1000, angle,
                           radius=radius)
    return None


class EntryLacks(KeyError):
    """A dimension or detail of a drawing without a value it needs: a ``KeyError`` (the
    key read is the entry's) whose text is the sentence that names the entry, not the
    bare key."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


def _entry_lacks(what, err):
    """The :class:`EntryLacks` of the entry ``what`` (its words) whose reading raised the
    KeyError ``err``."""
    key = err.args[0] if err.args else ""
    return EntryLacks(f"{what} lacks the value '{shown(key, 80)}': add it to the entry, or "
                      "remove the entry")


def _wrong_form(what, err):
    """The ValueError of the entry ``what`` (its words) one of whose values is of a form
    its reader could not take (``err``: float()'s or len()'s TypeError or ValueError)."""
    return ValueError(f"{what} holds a value of the wrong form ({shown(err, 200)}): mend the "
                      "entry, or remove it")


def _key_of(what, view, word="view"):
    """The view name (or the corner, ``word``) ``view`` of the entry ``what``; a list or a
    record is refused (a TypeError "unhashable type" at the look-up)."""
    try:
        hash(view)
    except TypeError:
        raise ValueError(f"{what} names its {word} by {type(view).__name__} "
                         f"{shown(repr(view), 80)}, not by its name: mend the entry, or "
                         "remove it") from None
    return view


def _known_view(what, name):
    """The view name ``name`` of ``what`` (its words), one of :data:`VIEWS`; another is
    refused (a KeyError at the projection)."""
    if isinstance(name, str) and name in VIEWS:
        return name
    raise ValueError(f"{what} is seen from {shown(repr(name), 80)}, which is no view: "
                     f"choose one of {', '.join(VIEWS)}")


def _entry_form(what, d):
    """Refuse the entry ``d`` of a drawing's list, named ``what``, that is no record."""
    if not isinstance(d, dict):
        raise ValueError(f"{what} is not a record of names and values (it holds "
                         f"{type(d).__name__} {shown(repr(d), 80)})")


def manual_dimension(sheet, d, v):
    """Draw the drawing specification's dimension or note ``d`` on placed view ``v``."""
    _manual_dimension(sheet, d, v)
    return None


# ---- PDF, SVG and PNG ------------------------------------------------------------------

def figure(sheet):
    """A Matplotlib figure of ``sheet`` at its true size, axes in paper mm."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(sheet.w / 25.4, sheet.h / 25.4))
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_xlim(0, sheet.w)
    ax.set_ylim(0, sheet.h)
    ax.set_aspect("equal")
    ax.axis("off")
    draw_on(ax, sheet)
    return fig


_SAVE_KINDS = (".pdf", ".svg", ".png")


def save(sheet, path):
    """Write ``sheet`` to ``path`` as PDF, SVG, PNG (200 dpi) or DXF R12, by the
    extension. The file is written beside the target and renamed over it, so a failed
    save leaves the earlier file as it was."""
    ext = os.path.splitext(os.path.basename(os.fspath(path)))[1].lower()
    if ext == ".dxf":
        save_dxf(sheet, path)
        return None
    if ext not in _SAVE_KINDS:
        raise ValueError("save drawings as .pdf, .svg, .png or .dxf")
    import io

    from matplotlib.backends.backend_agg import FigureCanvasAgg

    from . import _atomic

    fig = figure(sheet)
    FigureCanvasAgg(fig)
    buf = io.BytesIO()
    fig.savefig(buf, format=ext[1:], dpi=200 if ext == ".png" else 72)
    _atomic.write_bytes(path, buf.getvalue())
    return None


# ---- DXF R12 ---------------------------------------------------------------------------

def save_dxf(sheet, path):
    """Write ``sheet`` as an AutoCAD R12 DXF in mm: one layer per line style, each
    with its linetype (:data:`DXF_LAYERS`: VISIBLE, HIDDEN, CENTRE, THIN, HATCH,
    BORDER, SECTION; the linetypes CONTINUOUS "Solid line", DASHED "Dashed __ __ __"
    and CENTER "Center ____ _ ____"), $INSBASE and the paper as the extents in the
    header.

    The entities are those the window draws the sheet from (the drafting plot
    module's ``sheet_entities``) on the sheet's layers, written by the drafting DXF
    writer in the sheet's plain form: first each polyline as one entity on the layer
    of its style taking the layer's linetype (LINE when straight, CIRCLE or ARC when
    it is one, see ``_sheetpaper._dxf_shape``, else POLYLINE), then the arrowheads as SOLID,
    then the texts as TEXT (⌀ ° ± as %%c %%d %%p, other characters in the file's code
    page or as \\U+XXXX), arrowheads and texts on "THIN". Coordinates have 4
    decimals, text heights and angles 3; lines end in a line feed. The file is built
    in memory and replaces ``path`` in one step."""
    # the drafting modules load the lettering: importing this module needs NumPy only
    from .draft import doc as Doc
    from .draft import plot

    plot.write_dxf(path, Doc.new_doc(), "sheet", sheet)
    return None


def read_dxf_entities(path):
    """Entity type -> number of such entities in the ENTITIES section of a DXF file
    (the VERTEX and SEQEND records of a POLYLINE belong to it and are not counted).
    Only a regular file of at most the DXF reader's size limit is read (a pipe or a
    folder raises "{path} is not a regular file")."""
    from . import _atomic
    from .draft import dxf
    data = _atomic.read_bytes(path, dxf.SIZE_LIMIT)
    tok = [line.strip() for line in data.decode("ascii", errors="replace").splitlines()]
    counts = {}
    in_ent = False
    for i in range(0, len(tok) - 1, 2):
        code, val = tok[i], tok[i + 1]
        if code == "2" and val == "ENTITIES":
            in_ent = True
        elif code == "0" and val == "ENDSEC":
            in_ent = False
        elif in_ent and code == "0" and val not in ("VERTEX", "SEQEND"):
            counts[val] = counts.get(val, 0) + 1
    return counts


# ==== the drawing layout ==========================================================================
#
# A drawing specification (a plain record, made by new_spec) and the part's geometry
# specification become one finished sheet in render. Lengths: model metres in the part, its
# mesh and every projection; model millimetres times a view's relative scale in the extents
# that choose the scale; paper millimetres on the sheet.

#: the view gap: between neighbouring views, and between the room and what surrounds it (mm)
GAP = 25.0

#: paper height (mm) kept free at the bottom of the room, above the title block
_ROOM_FOOT = 30.0

#: the part's largest extent over this is the element size of the drawing's meshes
_SIZE_DIVISOR = 50.0

#: views that carry the overall sizes and hole diameters, and the thread notes
_DIMENSIONED = ("front", "top", "right")


def new_spec(title=""):
    """A new drawing specification: an A3 sheet in first-angle projection at an automatic
    scale, with the front, top, right and pictorial views, hidden lines, centre lines and
    automatic dimensions, no sections, details, dimensions or drags, and a title block
    titled ``title``, dated today, revision "A", general tolerances "ISO 2768-m", units "mm".
    Every call returns fresh lists and records."""
    import datetime

    return {
        "sheet": "A3",
        "projection": "first",
        "scale": "auto",
        "views": ["front", "top", "right", "iso"],
        "sections": [],
        "details": [],
        "dims": [],
        "auto_dims": True,
        "hidden": True,
        "centre_lines": True,
        "moves": {},
        "text_moves": {},
        "title": {"title": title, "number": "", "material": "", "drawn": "",
                  "date": datetime.date.today().isoformat(), "revision": "A",
                  "tolerance": "ISO 2768-m", "units": "mm"},
    }


def _view_name(v):
    """The view name of a view entry: the entry itself when it is text, else its "type"
    ("front" when missing)."""
    return v if isinstance(v, str) else v.get("type", "front")


def _first_angle(projection):
    """Whether a specification's "projection" means first-angle projection ("first" in any
    case); every other value is third angle."""
    return str(projection).lower() == "first"


def _section_key(s):
    """The view key of a section entry: "sec_" + its label (default "A"), which must be text."""
    label = s.get("label", "A")
    if not isinstance(label, str):
        raise TypeError("the label of a section must be text, not %r" % (label,))
    return "sec_" + label


# ---- drags of views and annotations ---------------------------------------------------------

def aligned_move(name, dx, dy):
    """The part of a drag (dx, dy), paper mm, that the view ``name`` takes: the top view
    moves only up and down and the right view only across, to stay in projection with the
    front view; every other view moves freely. dx and dy are converted to numbers."""
    ax, ay = ALIGNED.get(name, (1.0, 1.0))
    return (float(dx) * ax, float(dy) * ay)


def _drag(value):
    """A stored drag [dx, dy] as two finite numbers (only the first two items count; a text
    that reads as a number counts as that number), or None when it is no such pair or
    moves farther than :data:`_MAX_VIEW_MM`."""
    if not isinstance(value, (list, tuple)):
        return None
    try:
        dx, dy = float(value[0]), float(value[1])
    except (TypeError, ValueError, IndexError, OverflowError):
        return None
    # a drag beyond a hundred sheets comes from no window: its lines, that far off, made
    # the bookkeeping of the lines run on for hours
    if not (abs(dx) <= _MAX_VIEW_MM and abs(dy) <= _MAX_VIEW_MM):
        return None
    return dx, dy


#: The largest extent of one view on the sheet, paper mm: a hundred times the largest
#: sheet. A view beyond it is no drawing, and the bookkeeping of its lines (cells of a few
#: millimetres) would fill the memory or run for hours.
_MAX_VIEW_MM = 100.0 * max(max(wh) for wh in SHEETS.values())


def _view_scale(v):
    """The "scale" of a view record as a number (1 when absent; the conversion's error for
    a value that is no number), refused unless finite and greater than zero."""
    value = v.get("scale", 1.0)
    k = float(value)
    if not (math.isfinite(k) and k > 0):
        raise ValueError("the scale of the view '%s' must be a number greater than zero, not %r"
                         % (_view_name(v), value))
    return k


def _finite_span(sheet, span):
    """Whether every line, text anchor and solid of the sheet's ``span`` is finite."""
    l0, l1, t0, t1, s0, s1 = span
    return (all(np.all(np.isfinite(P)) for P, _style in sheet.lines[l0:l1])
            and all(math.isfinite(t[1]) and math.isfinite(t[2]) for t in sheet.texts[t0:t1])
            and all(np.all(np.isfinite(np.asarray(S, dtype=float))) for S in sheet.solids[s0:s1]))


def view_moves(spec):
    """How far each view is shifted on the sheet, paper mm: view key -> (dx, dy), alignment
    applied. The top and right views follow the front view's drag as well as their own; the
    result always holds "front", "top" and "right". A "moves" that is not a record, and
    entries that are not a pair of finite numbers, are left out."""
    moves = spec.get("moves") or {}
    out = {}
    if isinstance(moves, dict):
        for name, value in moves.items():
            d = _drag(value)
            if d is not None:
                out[str(name)] = aligned_move(str(name), d[0], d[1])
    fx, fy = out.get("front", (0.0, 0.0))
    tx, ty = out.get("top", (0.0, 0.0))
    rx, ry = out.get("right", (0.0, 0.0))
    out["front"] = (fx, fy)
    out["top"] = (fx + tx, fy + ty)
    out["right"] = (fx + rx, fy + ry)
    return out


def _moved(text_moves, key):
    """The stored drag of the annotation group ``key`` (paper mm), the zero vector when there
    is none or it is no pair of finite numbers."""
    d = _drag(text_moves.get(key)) if isinstance(text_moves, dict) else None
    return np.array(d if d is not None else (0.0, 0.0), dtype=float)


# ---- room and arrangement -----------------------------------------------------------------------

def _arrange(f, extra, ext, fr, tp, rt, gap, col_limit):
    """(out, width, height): the centres of the extra views at scale factor f (paper mm per
    model mm), measured from the top-left corner of the block of front, top and right views
    with y downwards, and the size of the whole arrangement.

    The extra views go on a shelf under the block, left to right, while they fit under it
    (a view too wide or too tall is passed over, a later one may still fit), then in columns
    to the right of the block, top-aligned with it; a column that would run below
    ``col_limit`` starts the next one (a column's first view is always taken)."""
    cross_w = (fr[0] + rt[0]) * f + (gap if np.any(rt) else 0.0)
    cross_h = (fr[1] + tp[1]) * f + (gap if np.any(tp) else 0.0)
    shelf_y = cross_h + gap if cross_h > 0 else 0.0
    shelf_h = col_limit - shelf_y
    out, sx, rest = {}, 0.0, []
    for n in extra:
        w, h = ext[n][0] * f, ext[n][1] * f
        if cross_w > 0 and h <= shelf_h and sx + w <= cross_w:
            out[n] = (sx + w / 2, shelf_y + h / 2)
            sx += w + gap
        else:
            rest.append(n)
    cols, run = [], 0.0
    for n in rest:
        h = ext[n][1] * f
        if cols and run + h > col_limit:
            cols.append([n])
            run = h + gap
        else:
            if not cols:
                cols.append([])
            cols[-1].append(n)
            run += h + gap
    x = cross_w + (gap if cross_w > 0 else 0.0)
    height = max([cross_h] + [out[n][1] + ext[n][1] * f / 2 for n in out])
    for col in cols:
        cw = max(ext[n][0] * f for n in col)
        y = 0.0
        for n in col:
            h = ext[n][1] * f
            out[n] = (x + cw / 2, y + h / 2)
            y += h + gap
        height = max(height, y - gap)
        x += cw + gap
    width = max(cross_w, x - gap) if cols else cross_w
    return out, width, height


def _outline_points(pr):
    """The points that bound a view for its overall sizes (k x 2): those of its lines,
    and the four quadrant points of each circle seen end-on, which the circle's polygon
    reaches only where the mesh has a node (a 120 mm disc read 119.98 across)."""
    parts = [np.asarray(q, dtype=float).reshape(-1, 2) for q in pr.visible + pr.tangent + pr.hidden]
    for c, r, _seen in pr.circles:
        parts.append(np.asarray(c, dtype=float).reshape(1, 2)
                     + float(r) * np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]]))
    parts = [q for q in parts if len(q)]
    return np.concatenate(parts) if parts else np.zeros((0, 2))


def _size_box(pr):
    """(lo, hi) of a view's overall sizes: of :func:`_outline_points`, or the view's
    ``bbox`` for a view with a fixed box or without lines."""
    P = _outline_points(pr) if pr.bounds is None else np.zeros((0, 2))
    if not len(P):
        return tuple(np.asarray(x, dtype=float) for x in pr.bbox())
    return P.min(axis=0), P.max(axis=0)


def _extreme_points(pr):
    """The points of a view's lines and circles (:func:`_outline_points`) that make its
    overall sizes (view coordinates): "left" and "right" the leftmost and rightmost,
    each the highest of its kind, "bottom" and "top" the lowest and highest, each the
    one furthest right (the points nearest the dimension lines above and right of the
    view); None for a view without lines or with a fixed box. Points within 1e-4 of
    the view's extent of the extreme count as on it (a thread line's end a rounding
    error above an edge does not push the edge's corner out)."""
    if pr.bounds is not None:
        return None
    P = _outline_points(pr)
    if not len(P):
        return None
    lo, hi = P.min(axis=0), P.max(axis=0)
    tol = 1e-4 * max(float(np.max(hi - lo)), 1e-12)

    def pick(axis, value, other):
        near = P[np.abs(P[:, axis] - value) <= tol]
        return near[int(np.argmax(near[:, other]))]
    return {"left": pick(0, lo[0], 1), "right": pick(0, hi[0], 1),
            "bottom": pick(1, lo[1], 0), "top": pick(1, hi[1], 0)}


def _fixed_scale(value):
    """The pair (a, b) of a fixed drawing scale [a, b]: whole numbers (fractions truncated,
    texts of digits read), both greater than zero."""
    try:
        a, b = int(value[0]), int(value[1])
    except (TypeError, ValueError, IndexError, KeyError, OverflowError):
        a = b = 0
    if not (a > 0 and b > 0):
        raise ValueError("the drawing scale %r must be two whole numbers greater than zero, "
                         "such as [1, 2] for 1:2, or \"auto\"" % (value,))
    return (a, b)


def _nearest_scale(factor):
    """The ISO scale of :data:`SCALES` nearest to ``factor`` on a logarithmic scale (the
    larger one on a tie)."""
    t = math.log(factor)
    return min(SCALES, key=lambda s: abs(math.log(s[0] / s[1]) - t))


# ---- cylinder fit, near-lines test, cosmetic threads and thread lines ---------------------------

def _fit_cylinder(X, T):
    """The cylinder that the triangles T (rows of node indices into X, model metres) lie on,
    or None when they are not a cylinder.

    The axis is the direction every facet normal is square to: the eigenvector of the least
    eigenvalue of the sum of n n^T over the (area-weighted) facet normals n, accepted when
    that eigenvalue is at most 0.001 of the largest and the middle one is more (a flat
    face, all normals parallel, is no cylinder). Seen along the axis, the nodes are
    fitted by a least-squares circle (minimum-norm algebraic fit) and must stay within 5 %
    of its radius. Returns {"axis" (unit, its largest component positive, components under
    1e-5 made zero), "point" (where the axis crosses the plane through the origin square to
    it), "radius", "t0", "t1" (the nodes' least and greatest p . axis), "tris": T}."""
    X = np.asarray(X, dtype=float).reshape(-1, 3)
    T = np.asarray(T)
    if T.size == 0:
        return None
    Ti = T.astype(np.int64).reshape(-1, 3)
    a, b, c = X[Ti[:, 0]], X[Ti[:, 1]], X[Ti[:, 2]]
    n = np.cross(b - a, c - a)
    w, V = np.linalg.eigh(n.T @ n)
    # normals with a clear part along every direction: no cylinder; all parallel: a flat
    # face, whose nodes seen edge-on may lie near some large circle
    if w[2] <= 0 or w[0] > 1e-3 * w[2] or w[1] <= 1e-3 * w[2]:
        return None
    axis = V[:, 0] / np.linalg.norm(V[:, 0])
    if axis[int(np.argmax(np.abs(axis)))] < 0:
        axis = -axis
    axis = np.where(np.abs(axis) < 1e-5, 0.0, axis)
    axis = axis / np.linalg.norm(axis)
    P = X[np.unique(Ti)]
    u = np.cross(axis, (1.0, 0.0, 0.0))
    if np.linalg.norm(u) < 0.1:
        u = np.cross(axis, (0.0, 1.0, 0.0))
    u = u / np.linalg.norm(u)
    v = np.cross(axis, u)
    x, y = P @ u, P @ v
    A = np.stack([2 * x, 2 * y, np.ones_like(x)], axis=1)
    (cx, cy, c0), *_ = np.linalg.lstsq(A, x * x + y * y, rcond=None)
    r = math.sqrt(max(c0 + cx * cx + cy * cy, 0.0))
    t = P @ axis
    if not r > 0:
        return None
    if np.abs(np.hypot(x - cx, y - cy) - r).max() > 0.05 * r:
        return None
    return {"axis": axis, "point": cx * u + cy * v, "radius": float(r), "t0": float(t.min()),
            "t1": float(t.max()), "tris": T}


def _near_lines(polys, pt, tol):
    """Whether the point ``pt`` lies within ``tol`` (inclusive) of a segment of one of the
    polylines ``polys`` (polylines of fewer than two points have none)."""
    pt = np.asarray(pt, dtype=float)
    for P in polys:
        P = np.asarray(P, dtype=float)
        if len(P) < 2:
            continue
        a = P[:-1]
        d = P[1:] - a
        L = np.maximum(np.einsum("ij,ij->i", d, d), 1e-300)
        t = np.clip(np.einsum("ij,ij->i", pt - a, d) / L, 0.0, 1.0)
        if np.linalg.norm(a + t[:, None] * d - pt, axis=1).min() <= tol:
            return True
    return False


def _thread_text(D, P, tolerance):
    """The designation of a metric thread: M, the nominal diameter and the pitch in mm
    (six significant digits, no needless zeros), and "-" with the tolerance class if any."""
    text = "M" + format(D * 1000, "g") + "x" + format(P * 1000, "g")
    tol = str(tolerance) if tolerance else ""
    return text + "-" + tol if tol else text


def cosmetic_threads(g, mm):
    """The cosmetic threads of a design on its surface mesh ``mm``: one record per face of
    every built Thread feature that is not modelled.

    Each face entry's box picks the mesh face lying inside it (within 1e-9 m) with the most
    triangles; the face must fit a cylinder (:func:`_fit_cylinder`). The mesh's outward
    normals tell a hole wall (internal thread) from a shaft, and the size comes from
    :func:`geostore.thread_size`. A record is the fit with "internal", "D" (major
    diameter), "P" (pitch), "D1" (minor diameter) and "text" (such as M10x1.5 or
    M10x1.5-6H) added. Entries that cannot be resolved or sized are passed over."""
    from .geostore import active_features, thread_size

    if g.get("source", "build") != "build":
        return []
    X = np.asarray(mm.nodes, dtype=float).reshape(-1, 3)
    faces = [np.asarray(T) for T in mm.faces.values()]
    oriented = starts = None
    out = []
    for _index, f in active_features(g):
        q = f.get("params") or {}
        if f.get("kind") != "thread" or q.get("modelled"):
            continue
        for entry in q.get("faces") or []:
            try:
                box = np.asarray(entry["box"] if isinstance(entry, dict) else entry, dtype=float)
            except (KeyError, TypeError, ValueError):
                continue
            if box.shape != (6,):
                continue
            best = None
            for j, T in enumerate(faces):
                if T.size == 0:
                    continue
                P = X[T.astype(np.int64).reshape(-1)]
                if (np.all(P.min(axis=0) >= box[:3] - 1e-9)
                        and np.all(P.max(axis=0) <= box[3:] + 1e-9)
                        and (best is None or len(T) > len(faces[best]))):
                    best = j
            if best is None:
                continue
            fit = _fit_cylinder(X, faces[best])
            if fit is None:
                continue
            if oriented is None:
                oriented = _oriented(mm)
                starts = np.cumsum([0] + [len(T) if T.size else 0 for T in faces])
            rows = oriented[starts[best]:starts[best + 1]]
            a, b, c = X[rows[:, 0]], X[rows[:, 1]], X[rows[:, 2]]
            normal = np.cross(b - a, c - a)
            d = (a + b + c) / 3 - fit["point"]
            radial = d - (d @ fit["axis"])[:, None] * fit["axis"]
            internal = bool(np.einsum("ij,ij->", normal, radial) < 0)
            try:
                D_, P_, D1 = thread_size(q, 2 * fit["radius"], internal)
            except ValueError:
                continue
            rec = dict(fit)
            rec.update(internal=internal, D=D_, P=P_, D1=D1,
                       text=_thread_text(D_, P_, q.get("tolerance")))
            out.append(rec)
    return out


def thread_lines(pr, th):
    """Draw the cosmetic thread ``th`` on the projection ``pr`` by ISO 6410: thin lines at
    the root (minor diameter of a shaft, major diameter of a hole), appended to
    ``pr.tangent``. Returns the note anchor (view coordinates) or None.

    Seen along its length (the axis within about 18 degrees of the drawing plane) the
    thread gets two lines over its whole extent, when the view is a section or its modelled
    outline shows as a visible line halfway along; the anchor is the outline point beside
    its middle, none in a section. Seen end-on (within about 3 degrees of the line of
    sight) it gets a three-quarter arc where the view shows its cylinder as a seen circle.
    Oblique, hidden or unprojected threads draw nothing."""
    if pr.axes is None:
        return None
    right, up = np.asarray(pr.axes[0], dtype=float), np.asarray(pr.axes[1], dtype=float)
    axis = np.asarray(th["axis"], dtype=float)
    point = np.asarray(th["point"], dtype=float)
    R = float(th["radius"])
    root = float(th["D"]) / 2 if th["internal"] else float(th["D1"]) / 2
    tol = 0.02 * R

    def view(x):
        return np.array([x @ right, x @ up])

    ax = view(axis)
    length = float(np.hypot(*ax))
    if length < 0.05:
        cen = view(point + th["t0"] * axis)
        for c, r, seen in pr.circles:
            if seen and np.hypot(*(np.asarray(c, dtype=float) - cen)) < tol and abs(r - R) < tol:
                t = np.radians(np.linspace(100.0, 370.0, 55))
                pr.tangent.append(cen + root * np.stack([np.cos(t), np.sin(t)], axis=1))
                break
        return None
    if length < 0.95:
        return None
    d = ax / length
    nrm = np.array([-d[1], d[0]])
    p0 = view(point + th["t0"] * axis)
    p1 = view(point + th["t1"] * axis)
    mid = 0.5 * (p0 + p1)
    if pr.cut is None and not (_near_lines(pr.visible, mid + R * nrm, tol)
                               or _near_lines(pr.visible, mid - R * nrm, tol)):
        return None
    for s in (1.0, -1.0):
        pr.tangent.append(np.array([p0 + s * root * nrm, p1 + s * root * nrm]))
    return mid + R * nrm if pr.cut is None else None


def _cut_away(pr, th):
    """Whether the middle of the thread ``th`` lies on the side of the section plane of
    ``pr`` that the cut took away (beyond 2 % of the thread's radius)."""
    p0, n = (np.asarray(v, dtype=float).reshape(3) for v in pr.cut)
    n = n / np.linalg.norm(n)
    axis = np.asarray(th["axis"], dtype=float)
    mid = np.asarray(th["point"], dtype=float) + 0.5 * (th["t0"] + th["t1"]) * axis
    return float((mid - p0) @ n) > 0.02 * float(th["radius"])


# ---- the layout run ---------------------------------------------------------------------------

class _Run:
    """The values of one layout run, made stage by stage by :func:`render` and read by the
    later stages: the sheet, the projections and their extents, the scale, the centres."""

    def __init__(self, spec, g, dim, mm, geo):
        self.spec, self.g, self.dim, self.mm, self.geo = spec, g, dim, mm, geo

    # -- operations of the run

    def moved(self, key):
        """The stored drag of the annotation group ``key``, paper mm."""
        return _moved(self.text_moves, key)

    def arrange(self, f):
        """(centres of the extra views, width, height) of the arrangement at factor f."""
        return _arrange(f, self.extra, self.ext, self.fr, self.tp, self.rt, GAP, self.col_limit)

    def size_at(self, f):
        """(width, height) of the whole arrangement at factor f, paper mm."""
        _out, w, h = self.arrange(f)
        return w, h

    # -- set-up and projections

    def project_views(self):
        """The sheet; the part's geometry and mesh when not given; every view, section and
        detail projected once, with the cosmetic threads drawn on them; the thread notes,
        the views' extents and the extra views."""
        spec, g, dim = self.spec, self.g, self.dim
        self.sheet = Sheet(spec.get("sheet", "A3"))
        self.text_moves = spec.get("text_moves") or {}
        if self.geo is None:
            self.geo = part_geometry(g, dim)
        self.size_hint = None
        if self.mm is None:
            from .geostore import body_bbox

            lo, hi = body_bbox(copy.deepcopy(g), dim)
            self.size_hint = float(np.max(np.asarray(hi) - np.asarray(lo))) / _SIZE_DIVISOR
            self.mm = model_mesh(self.geo, self.size_hint)
        mm, geo = self.mm, self.geo
        esize = self.size_hint if self.size_hint else mm.size / _SIZE_DIVISOR
        self.hidden = bool(spec.get("hidden", True))
        views = spec.get("views") or []
        self.names = [_known_view("view %d of the drawing" % (i + 1), _view_name(v))
                      for i, v in enumerate(views)]
        self.halves = {_view_name(v): v for v in views
                       if isinstance(v, dict) and v.get("half_section")}
        self.projs = {}
        for n in self.names:
            if n in self.projs:
                continue
            if n in self.halves and n != "iso":
                self.projs[n] = _half_section(n, self.halves[n], geo, esize, self.hidden,
                                              depth=self._middle(n))
            else:
                self.projs[n] = project(mm, n, hidden=self.hidden and n != "iso")
        self.sections = []
        for i, s in enumerate(spec.get("sections") or []):
            _entry_form("section %d of the drawing" % (i + 1), s)
            what = "section %s of the drawing" % shown(_section_key(s)[4:], 80)
            _known_view(what, s.get("view", "front"))
            try:
                float(s.get("at", 0.0))
            except (TypeError, ValueError) as e:
                raise _wrong_form(what, e) from None
            self.sections.append((s, _section(s, geo, mm, esize, self.hidden)))
        self.threads = cosmetic_threads(g, mm)
        self.callouts = []
        for th in self.threads:
            pairs = [(n, p) for n, p in self.projs.items() if n != "iso"]
            # a thread whose middle the cut took away is not in the section
            pairs += [(_section_key(s), p) for s, p in self.sections
                      if p.cut is None or not _cut_away(p, th)]
            for key, p in pairs:
                tip = thread_lines(p, th)
                if tip is None:
                    continue
                if key in _DIMENSIONED and not any(c[2] == th["text"] for c in self.callouts):
                    self.callouts.append((key, tip, th["text"]))
        self.vscale = {_view_name(v): _view_scale(v) for v in views if isinstance(v, dict)}
        self.ext = {}
        for n, p in self.projs.items():
            lo, hi = (np.asarray(v, dtype=float) for v in p.bbox())
            self.ext[n] = (hi - lo) * 1000 * self.vscale.get(n, 1.0)
        for s, p in self.sections:
            lo, hi = (np.asarray(v, dtype=float) for v in p.bbox())
            self.ext[_section_key(s)] = (hi - lo) * 1000
        sources = dict(self.projs)
        sources.update((_section_key(s), p) for s, p in self.sections)
        self.details = []
        for i, d in enumerate(spec.get("details") or []):
            _entry_form("detail %d of the drawing" % (i + 1), d)
            what = "detail %s of the drawing" % shown(d.get("label", "B"), 80)
            parent = sources.get(_key_of(what, d.get("view", "front")))
            if parent is None:
                continue
            try:
                poly = detail_boundary(d)
            except KeyError as e:
                raise _entry_lacks(what, e) from None
            except TypeError as e:
                # a radius or a corner that is no number (the outline's own refusals are
                # value errors, in their words)
                raise _wrong_form(what, e) from None
            key = "det_" + str(d.get("label", "B"))
            with np.errstate(over="ignore", invalid="ignore"):
                if not np.all(np.isfinite(poly.max(axis=0) - poly.min(axis=0))):
                    self._check_extent(key, math.inf)
            m = d.get("mag", 2.0)
            try:
                mag = (float(m) if m else 0.0) or 2.0
            except (TypeError, ValueError):
                # a text or a list is no enlargement (float() said so, not naming the detail)
                mag = math.nan
            if not (math.isfinite(mag) and mag > 0):
                raise ValueError("the enlargement of detail %s must be a number greater than "
                                 "zero, not %r" % (d.get("label", "B"), m))
            p = detail_projection(parent, poly)
            self.details.append((d, poly, p, key, mag))
            self.vscale[key] = mag
            self.ext[key] = (poly.max(axis=0) - poly.min(axis=0)) * 1000 * mag
        z = np.zeros(2)
        self.fr = self.ext.get("front", z)
        self.tp = self.ext.get("top", z)
        self.rt = self.ext.get("right", z)
        self.extra = ([n for n in self.projs if n not in _DIMENSIONED]
                      + [_section_key(s) for s, _p in self.sections]
                      + [d[3] for d in self.details])

    def _middle(self, name):
        """The middle of the part's mesh along the view's line of sight: where a half
        section's cutting plane lies."""
        t = np.asarray(self.mm.nodes, dtype=float).reshape(-1, 3) @ view_axes(name)[2]
        return 0.5 * (t.min() + t.max()) if len(t) else 0.0

    # -- room, scale and arrangement

    def choose_scale(self):
        """Tables and notes, the room they leave, the main scale and the details' own scales."""
        sheet, spec = self.sheet, self.spec
        self.top_reserve, self.left_reserve = _tables_and_notes(sheet, spec)
        self.room_w = sheet.w - BORDER[0] - BORDER[1] - 2 * GAP - self.left_reserve
        self.room_h = sheet.h - BORDER[2] - BORDER[3] - 2 * GAP - self.top_reserve
        self.col_limit = self.room_h - _ROOM_FOOT
        value = spec.get("scale", "auto")
        if (isinstance(value, str) and value == "auto") or not value:
            self.scale = tuple(SCALES[-1])
            for a, b in SCALES:
                w, h = self.size_at(a / b)
                if w <= self.room_w and h <= self.room_h - _ROOM_FOOT:
                    self.scale = (a, b)
                    break
        else:
            self.scale = _fixed_scale(value)
        self.fm = self.scale[0] / self.scale[1]
        with np.errstate(over="ignore", invalid="ignore"):
            for d, poly, _p, key, mag in self.details:
                a, b = _nearest_scale(self.fm * mag)
                self.vscale[key] = a / b / self.fm
                self.ext[key] = (poly.max(axis=0) - poly.min(axis=0)) * 1000 * self.vscale[key]
        for n, e in self.ext.items():
            self._check_extent(n, float(np.max(e)) * self.fm)

    def _check_extent(self, n, across):
        """Refuse the view ``n`` when it would be ``across`` paper mm (not finite, or more
        than :data:`_MAX_VIEW_MM`) on the sheet."""
        if across <= _MAX_VIEW_MM:
            return
        what = ("detail %s" % n[4:] if n.startswith("det_") else
                "section %s" % n[4:] if n.startswith("sec_") else "the view '%s'" % n)
        if not math.isfinite(across):
            raise ValueError("%s has no finite size on the sheet: its outline or scale holds a "
                             "number that is not finite" % what)
        raise ValueError("%s would be %.6g mm across on the sheet, more than %g mm: choose a "
                         "smaller drawing scale, or a smaller enlargement or view scale"
                         % (what, across, _MAX_VIEW_MM))

    # -- placement

    def place(self):
        """The centre of every view on the sheet, stored drags added; the hatch pitch."""
        fm = self.fm
        self.f_sheet = fm * 1000.0
        self.first = _first_angle(self.spec.get("projection", "first"))
        tot_w, tot_h = self.size_at(fm)
        left = BORDER[0] + self.left_reserve + GAP + max(0.0, (self.room_w - tot_w) / 2)
        top = (self.sheet.h - BORDER[2] - self.top_reserve - GAP
               - max(0.0, (self.room_h - _ROOM_FOOT - tot_h) / 2))
        fw, fh = self.fr * fm
        tw, th = self.tp * fm
        rw, rh = self.rt * fm
        has_top, has_right = bool(np.any(self.tp)), bool(np.any(self.rt))
        x_front = left + (rw + GAP if self.first and has_right else 0.0) + fw / 2
        y_front = top - (th + GAP if not self.first and has_top else 0.0) - fh / 2
        centres = {"front": (x_front, y_front)}
        if has_top:
            dy = fh / 2 + GAP + th / 2
            centres["top"] = (x_front, y_front - dy if self.first else y_front + dy)
        if has_right:
            dx = fw / 2 + GAP + rw / 2
            centres["right"] = (x_front - dx if self.first else x_front + dx, y_front)
        out, _w, _h = self.arrange(fm)
        for n, (x, y) in out.items():
            centres[n] = (left + x, top - y)
        for n, (mx, my) in view_moves(self.spec).items():
            if n in centres:
                centres[n] = (centres[n][0] + mx, centres[n][1] + my)
        self.centres = centres
        self.hatch_mm = max(2.0, min(5.0, 0.03 * max(fw, fh, 1.0)))
        self.detail_of = {key: (d, poly) for d, poly, _p, key, _mag in self.details}

    # -- the views: lines, centre lines, hatching, outlines and labels

    def draw_views(self):
        """Each view's placed record, lines, centre lines, hatching, outline and label."""
        sheet = self.sheet
        views = (list(self.projs.items())
                 + [(_section_key(s), p) for s, p in self.sections]
                 + [(key, p) for _d, _poly, p, key, _mag in self.details])
        centre_lines = bool(self.spec.get("centre_lines", True))
        for n, p in views:
            if n not in self.centres:
                continue  # a top or right view without any extent
            f = self.f_sheet * self.vscale.get(n, 1.0)
            lo, hi = (np.asarray(v, dtype=float) for v in p.bbox())
            cx, cy = self.centres[n]
            origin = np.array([cx, cy]) - 0.5 * (lo + hi) * f
            sheet.views[n] = {"origin": origin, "scale": f, "projection": p}
            visible, thin, hidden = _clean_view(
                *([origin + np.asarray(P, dtype=float).reshape(-1, 2) * f for P in polys]
                  for polys in (p.visible, p.tangent, p.hidden)))
            for style, polys in (("visible", visible), ("thin", thin), ("hidden", hidden)):
                for P in polys:
                    sheet.line(P, style)
            for c, r in getattr(p, "arcs", ()):
                sheet.arcs.append((origin + np.asarray(c, dtype=float) * f, r * f))
            if centre_lines:
                for c, r, _seen in p.circles:
                    cc = origin + np.asarray(c, dtype=float) * f
                    L = r * f + 3.0
                    sheet.line([cc - (L, 0.0), cc + (L, 0.0)], "centre")
                    sheet.line([cc - (0.0, L), cc + (0.0, L)], "centre")
            for tris in p.hatch:
                _hatch(sheet, origin + np.asarray(tris, dtype=float) * f, self.hatch_mm)
            if n in self.detail_of:
                poly = self.detail_of[n][1]
                sheet.line(origin + np.vstack([poly, poly[:1]]) * f, "thin")
            label = self._label(n)
            if label:
                key = "label:" + n
                o_ = self.moved(key)
                m_ = sheet.mark()
                sheet.text(label, cx + o_[0], cy - (hi[1] - lo[1]) * f / 2 - 8 + o_[1],
                           TEXT_H, 0.0)
                sheet.close_group(key, m_)

    def _label(self, n):
        """The label under the view ``n``, or None."""
        if n in self.detail_of:
            d = self.detail_of[n][0]
            return "DETAIL %s (%s)" % (d.get("label", "B"),
                                       scale_text(self.scale, self.vscale.get(n, 1.0)))
        half = self.halves.get(n)
        if n != "iso" and half is not None and half.get("label") not in (None, ""):
            L = str(half["label"])
            return "SECTION %s-%s" % (L, L)
        if n.startswith("sec_"):
            return "SECTION %s-%s" % (n[4:], n[4:])
        if n == "iso":
            return "ISOMETRIC"
        return None

    # -- thread notes, detail callouts and cutting lines

    def annotate(self):
        """Thread notes, detail outlines and letters on their parents, cutting lines."""
        sheet = self.sheet
        for n, tip2, text in self.callouts:
            v = sheet.views.get(n)
            if v is None:
                continue
            lo, hi = v["projection"].bbox()
            t = v["origin"] + np.asarray(tip2, dtype=float) * v["scale"]
            side = 12.0 if tip2[0] >= (lo[0] + hi[0]) / 2 else -12.0
            key = "callout:%s:%s" % (n, text)
            o_ = self.moved(key)
            m_ = sheet.mark()
            leader_note(sheet, t, text, side + o_[0], -10.0 + o_[1])
            sheet.close_group(key, m_, tip=t)
        for d, poly, _p, _key, _mag in self.details:
            parent = sheet.views.get(d.get("view", "front"))
            if parent is None:
                continue
            P = parent["origin"] + poly * parent["scale"]
            sheet.line(np.vstack([P, P[:1]]), "thin")
            corner = P.max(axis=0)
            L = d.get("label", "B")
            key = "letter:" + str(L)
            o_ = self.moved(key)
            m_ = sheet.mark()
            sheet.text(str(L), corner[0] + 2.5 + o_[0], corner[1] + 2.5 + o_[1], TEXT_H, 0.0)
            sheet.close_group(key, m_)
        for s, _p in self.sections:
            parent = sheet.views.get(s.get("view", "front"))
            if parent is not None:
                cutting_line(sheet, parent, s)

    # -- automatic dimensions

    def auto_dims(self):
        """Overall sizes and hole diameters of the front, top and right views."""
        if not self.spec.get("auto_dims", True):
            return
        sheet = self.sheet
        cut_views = {s.get("view", "front") for s in self.spec.get("sections") or []}
        for n in _DIMENSIONED:
            v = sheet.views.get(n)
            if v is None:
                continue
            lo, hi = _size_box(v["projection"])
            o, k = np.asarray(v["origin"], dtype=float), float(v["scale"])
            pl, ph = o + lo * k, o + hi * k
            off = 18.0 if n in cut_views else 10.0
            strip_h = (pl[0] - 2.0, ph[1] + 1.0, ph[0] + 2.0, ph[1] + off + TEXT_H + 3.0)
            strip_v = (ph[0] + 1.0, pl[1] - 2.0, ph[0] + off + TEXT_H + 3.0, ph[1] + 2.0)
            placed = []

            pts = _extreme_points(v["projection"])

            def size(direction):
                # the dimension line keeps its place off the view's box; the extension
                # lines start at the points that make the size
                key = "size:%s:%s" % (n, direction)
                dx, dy = self.moved(key)
                m = sheet.mark()
                if direction == "h":
                    a = o + (pts["left"] if pts else np.array([lo[0], hi[1]])) * k
                    b = o + (pts["right"] if pts else hi) * k
                    level = ph[1] + max(off + dy, 4.0)
                    linear_dimension(sheet, a, b, "h", level - max(a[1], b[1]),
                                     (hi[0] - lo[0]) * 1000)
                else:
                    a = o + (pts["bottom"] if pts else np.array([hi[0], lo[1]])) * k
                    b = o + (pts["top"] if pts else hi) * k
                    level = ph[0] + max(off + dx, 4.0)
                    linear_dimension(sheet, a, b, "v", level - max(a[0], b[0]),
                                     (hi[1] - lo[1]) * 1000)
                sheet.close_group(key, m)

            if n == "front":
                size("h")
                size("v")
                placed += [strip_h, strip_v]
            elif n == "top":
                size("v")
                placed.append(strip_v)
            elif "top" not in sheet.views:
                size("h")
                placed.append(strip_h)
            groups = []
            for c, r, seen in v["projection"].circles:
                if not seen:
                    continue
                c = np.asarray(c, dtype=float)
                for grp in groups:
                    if abs(grp[0] - r) <= 0.002 * max(r, 1e-12):
                        if not any(np.hypot(*(c - q)) < 1e-9 for q in grp[1]):
                            grp[1].append(c)
                        break
                else:
                    groups.append([r, [c]])
            groups.sort(key=lambda grp: -grp[0])
            mid = 0.5 * (lo + hi)
            for i, (r, cs) in enumerate(groups[:8]):
                score = [np.hypot(*(q - mid)) + 0.001 * (q[0] + q[1]) for q in cs]
                c = cs[int(np.argmax(score))]
                away = c - mid
                if np.hypot(*away) > 1e-9 * max(r, 1e-9):
                    ang = math.degrees(math.atan2(away[1], away[0]))
                else:
                    ang = 45.0 + 20.0 * i
                pre = "%d× " % len(cs) if len(cs) >= 2 else ""
                key = "dia:%s:%s" % (n, fmt_mm(2 * r * 1000))
                m = sheet.mark()
                diameter_dimension(sheet, o + c * k, r * k, 2 * r * 1000, ang, prefix=pre,
                                   avoid=placed, move=self.moved(key))
                sheet.close_group(key, m, tip=o + c * k)

    # -- the drawing's own dimensions, border and title block

    def finish(self):
        """The drawing's own dimensions, the border, the title block and the scale."""
        sheet, spec = self.sheet, self.spec
        for i, d in enumerate(spec.get("dims") or []):
            what = "dimension %d of the drawing" % (i + 1)
            _entry_form(what, d)
            v = sheet.views.get(_key_of(what, d.get("view", "front")))
            if v is None:
                continue
            m = sheet.mark()
            with np.errstate(over="ignore", invalid="ignore"):
                try:
                    _manual_dimension(sheet, d, v)
                except KeyError as e:
                    raise _entry_lacks(what, e) from None
                except (TypeError, ValueError) as e:
                    # drawing a dimension refuses nothing itself: a value it could not read
                    raise _wrong_form(what, e) from None
            span = sheet.since(m)
            if not _finite_span(sheet, span):
                raise ValueError("dimension %d of the drawing must have finite points, sizes and "
                                 "offsets" % (i + 1))
            sheet.dim_items[i] = span
        l_, r_, t_, b_ = BORDER
        w, h = sheet.w, sheet.h
        sheet.line([(l_, b_), (w - r_, b_), (w - r_, h - t_), (l_, h - t_), (l_, b_)], "border")
        title_block(sheet, spec.get("title") or {}, self.scale, spec.get("projection", "first"))
        sheet.scale = self.scale
        return sheet


def render(spec, g, dim=3, mm=None, geo=None):
    """Lay out a drawing: views at a common scale, sections, dimensions, border and title.

    ``spec`` is the drawing specification (:func:`new_spec`), ``g`` the part's geometry
    specification, ``dim`` its number of space dimensions; ``mm`` (a :class:`ModelMesh`)
    and ``geo`` (from :func:`part_geometry`) are made from g when not given. Both records
    are only read. The run projects every view once (standard views, the pictorial view,
    half sections, sections, details) and draws the cosmetic threads on them; chooses the
    largest ISO scale at which all views fit the room that the border, tables and notes
    leave (or takes the fixed "scale"); sets the front, top and right views in first- or
    third-angle projection with the other views on a shelf beneath and in columns beside,
    applying the stored drags; draws lines, centre lines, hatching, labels, thread notes,
    detail callouts, cutting lines, the overall sizes and hole diameters, the drawing's
    own dimensions, the border and the title block. Returns the :class:`Sheet`, its
    ``views``, ``groups``, ``dim_items`` and ``scale`` filled in.

    Nothing is checked beforehand and nothing caught: the first value that cannot be used
    ends the run with its error, and no sheet is returned; a dimension or detail without a
    value it needs is an :class:`EntryLacks` naming the entry, and an entry that is no
    record, holds a value of the wrong form or is seen from a name that is no view a
    ValueError naming it. A script's NumPy values, Fractions and Decimals in ``spec`` are read as its saved project holds them (an array
    of views or a scale was NumPy's "truth value of an array is ambiguous", where the
    file's list is drawn)."""
    from qorvane._values import _read_back

    run = _Run(_read_back(spec), g, dim, mm, geo)
    run.project_views()
    run.choose_scale()
    run.place()
    run.draw_views()
    run.annotate()
    run.auto_dims()
    return run.finish()
