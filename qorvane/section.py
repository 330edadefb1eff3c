"""Section planes: cut a 3D mesh with a plane and read results on the cut.

Every cell is split into tetrahedra (a hexahedron into six, a prism into three, a pyramid into
two; quadratic cells use their corner nodes) and each tetrahedron that the plane crosses gives
a triangle or a quadrilateral (marching tetrahedra). Node values are interpolated linearly
along the cut edges, so a linear field is reproduced exactly on the section; cell values are
constant on the part of the section inside their cell.

>>> from qorvane import Mesh, section
>>> mesh = Mesh.cuboid(1, 1, 1, 2, 2, 2)
>>> s = section.cut(mesh, axis="x", value=0.5)
>>> round(s.area, 12)
1.0
>>> y, where = s.values(mesh.nodes[:, 1])     # a node field: y itself
>>> where, float(y.min()), float(y.max())
('point', 0.0, 1.0)
"""

from typing import TYPE_CHECKING, Optional, Sequence, Tuple

import numpy as np

from .units import _float_array, _real

__all__ = ["AXES", "IN_PLANE", "Section", "cut"]

if TYPE_CHECKING:  # annotations only: the module loads nothing else of the package
    from .model import Mesh

_HEX_SPLIT = ((0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6),
              (0, 5, 1, 6))

# Sub-tetrahedra of each volume cell type, as positions in the cell's (corner) node list.
# The six of a hexahedron surround its 0-6 diagonal; the pyramid's two share the base
# diagonal 0-2 and the apex.
_SPLIT = {
    "tet4": ((0, 1, 2, 3),),
    "tet10": ((0, 1, 2, 3),),
    "hex8": _HEX_SPLIT,
    "hex20": _HEX_SPLIT,
    "hex27": _HEX_SPLIT,
    "prism6": ((0, 1, 2, 3), (1, 2, 3, 4), (2, 3, 4, 5)),
    "pyramid5": ((0, 1, 2, 4), (0, 2, 3, 4)),
}

_EDGES = ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))

AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}

# Model coordinate indices that span the plane normal to each axis.
IN_PLANE = {"x": (1, 2), "y": (0, 2), "z": (0, 1)}


class Section:
    """The cut: points (n, 3), polygons (lists of point indices), the cell each polygon lies
    in, and for each point the two nodes and the weight it is interpolated from."""

    def __init__(self, mesh, point: np.ndarray, normal: np.ndarray):
        self.mesh = mesh
        # NumPy's conversion read digits of other scripts and bytes
        self.point = _float_array(point, "a coordinate of the plane point")
        normal = _float_array(normal, "a component of the plane normal")
        if self.point.shape != (3,) or normal.shape != (3,):
            raise ValueError("the plane point and normal need three coordinates each")
        if not np.isfinite(self.point).all():
            raise ValueError("the plane point must have finite coordinates "
                             "(got %s)" % (tuple(float(c) for c in self.point),))
        length = float(np.sqrt(normal @ normal))
        if not (np.isfinite(length) and length > 0.0):
            raise ValueError("the plane normal must have a non-zero, finite length "
                             "(got %s)" % (tuple(float(c) for c in normal),))
        self.normal = normal / length
        self.points = np.zeros((0, 3))
        self.polygons = []
        self.cells = np.zeros((0,), dtype=int)
        self.edge_nodes = np.zeros((0, 2), dtype=int)
        self.weights = np.zeros((0,))

    @property
    def empty(self) -> bool:
        return not self.polygons

    def values(self, field) -> Tuple[np.ndarray, str]:
        """A node field (n_nodes, ...) interpolated to the points, or a cell field (n_cells,
        ...) per polygon. Returns (values, 'point' or 'polygon')."""
        # NumPy's conversion dropped a mask (the hidden values were interpolated) and read
        # digits of other scripts
        f = _float_array(field, "a value of the field")
        length = f.shape[0] if f.ndim else None
        if length == self.mesh.n_nodes:
            a = f[self.edge_nodes[:, 0]]
            b = f[self.edge_nodes[:, 1]]
            w = self.weights.reshape((-1,) + (1,) * (f.ndim - 1))
            return a + (b - a) * w, "point"
        if length == self.mesh.n_cells:
            return f[self.cells], "polygon"
        raise ValueError("the field has neither one value per node nor one per cell")

    def triangles(self) -> Tuple[np.ndarray, np.ndarray]:
        """The polygons split into triangles (fans), as point indices (m, 3), and the polygon
        each one belongs to."""
        polygons = self.polygons
        sizes = np.fromiter((len(p) for p in polygons), dtype=np.int64, count=len(polygons))
        fans = np.maximum(sizes - 2, 0)
        first = np.cumsum(fans) - fans          # each polygon's first triangle
        tris = np.empty((int(fans.sum()), 3), dtype=int)
        owner = np.repeat(np.arange(len(polygons)), fans).astype(int)
        for size in np.unique(sizes[fans > 0]).tolist():
            which = np.nonzero(sizes == size)[0]
            rows = np.array([polygons[k] for k in which.tolist()], dtype=int).reshape(-1, size)
            for i in range(1, size - 1):
                tris[first[which] + (i - 1)] = rows[:, [0, i, i + 1]]
        return tris, owner

    def _triangle_areas(self, tris):
        p = self.points
        cross = np.cross(p[tris[:, 1]] - p[tris[:, 0]], p[tris[:, 2]] - p[tris[:, 0]])
        return 0.5 * np.sqrt(np.einsum("ij,ij->i", cross, cross))

    @property
    def area(self) -> float:
        tris, _ = self.triangles()
        if not len(tris):
            return 0.0
        return float(self._triangle_areas(tris).sum())

    def integral(self, field) -> float:
        """Integral of a scalar field over the section (for example a mean velocity times
        area, or a force from a stress component)."""
        tris, owner = self.triangles()
        if not len(tris):
            return 0.0
        areas = self._triangle_areas(tris)
        v, where = self.values(field)
        if v.ndim != 1:
            raise ValueError("integral needs a scalar field (one value per node or per "
                             "cell); integrate one component at a time")
        per_triangle = v[tris].mean(axis=1) if where == "point" else v[owner]
        return float(np.sum(areas * per_triangle))

    def plane_coords(self, axis: Optional[str] = None) -> np.ndarray:
        """Points as 2D coordinates in the plane (axis-aligned planes keep the model axes)."""
        if isinstance(axis, str) and axis in IN_PLANE:
            return self.points[:, list(IN_PLANE[axis])]
        n = self.normal
        ref = np.array([0.0, 0.0, 1.0]) if abs(n[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
        u = np.cross(n, ref)
        u /= np.sqrt(u @ u)
        v = np.cross(n, u)
        q = self.points - self.point
        return np.column_stack([q @ u, q @ v])


def cut(mesh: "Mesh", axis: Optional[str] = None, value: float = 0.0,
        point: Optional[Sequence[float]] = None,
        normal: Optional[Sequence[float]] = None) -> Section:
    """Cut a 3D mesh with the plane axis = value (axis 'x', 'y' or 'z'), or with the plane
    through `point` with the given `normal`."""
    if mesh.dim != 3:
        raise ValueError("sections are for 3D meshes")
    if axis is not None:
        nrm = np.array(AXES[axis], dtype=np.float64)
        at = _real(value, "the value of the plane " + str(axis) + " = value")
        if not np.isfinite(at):
            # the plane point became (nan, inf, nan)
            raise ValueError("the value of the plane %s = value must be a finite number, not %r"
                             % (axis, at))
        p0 = nrm * at
    else:
        if point is None or normal is None:
            raise ValueError("give axis and value, or point and normal")
        p0 = _float_array(point, "a coordinate of the plane point")
        nrm = _float_array(normal, "a component of the plane normal")
    sec = Section(mesh, p0, nrm)
    n = sec.normal
    x = mesh.nodes

    # Signed distances; nodes on the plane are pushed to the positive side so that no corner
    # has distance zero and every crossing edge has a well-defined weight. A plane that has
    # no node below it (on the mesh's lowest face) pushes them to the negative side instead:
    # pushed up, that face gave no cut, while the highest face gave its full section.
    d = (x - p0) @ n
    span = float((x.max(axis=0) - x.min(axis=0)).max()) if len(x) else 0.0
    eps = 1e-12 * span if span > 0.0 else 1e-12
    on = np.abs(d) < eps
    side = -eps if on.any() and not np.any(d <= -eps) else eps
    d = np.where(on, side, d)

    # The crossing edges of the crossing tetrahedra, in the order: cell type, tetrahedron
    # of the split, cell, edge; each edge's point is numbered where it is first met.
    los, his, counts, owners = [], [], [], []
    for t, (conn, ids) in mesh.cells_by_type().items():
        split = _SPLIT.get(t)
        if split is None:
            continue
        conn = np.asarray(conn)
        ids = np.asarray(ids)
        for tet in split:
            tn = conn[:, list(tet)]
            positive = d[tn] > 0
            count = positive.sum(axis=1)
            rows = np.nonzero((count > 0) & (count < 4))[0]
            if not len(rows):
                continue
            corners, side = tn[rows], positive[rows]
            a, b = (np.array(e) for e in zip(*_EDGES))
            crossed = side[:, a] != side[:, b]
            ends = np.stack([corners[:, a][crossed], corners[:, b][crossed]])
            los.append(ends.min(axis=0))
            his.append(ends.max(axis=0))
            counts.append(crossed.sum(axis=1))
            owners.append(ids[rows])
    if los:
        lo, hi = (np.concatenate(v).astype(np.int64) for v in (los, his))
        key = lo * max(len(x), 1) + hi
        _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
        order = np.argsort(first, kind="stable")
        number = np.empty(len(order), dtype=np.int64)
        number[order] = np.arange(len(order))
        point = number[inverse.reshape(-1)]
        lo, hi = lo[first[order]], hi[first[order]]
        w = d[lo] / (d[lo] - d[hi])
        sec.points = x[lo] + w[:, None] * (x[hi] - x[lo])
        sec.edge_nodes = np.column_stack([lo, hi]).astype(int)
        sec.weights = w
        count = np.concatenate(counts)
        starts = np.concatenate([[0], np.cumsum(count)[:-1]])
        polygons = [None] * len(count)
        for size in (3, 4):
            which = np.nonzero(count == size)[0]
            if not len(which):
                continue
            rows = point[starts[which][:, None] + np.arange(size)]
            if size == 4:
                rows = _ordered_quads(rows, sec.points, n)
            for i, row in zip(which.tolist(), rows.astype(int)):
                polygons[i] = row
        sec.polygons = polygons
        sec.cells = np.concatenate(owners).astype(int)
    return sec


def _ordered_quads(quads, points, n):
    """Each row of ``quads`` (point numbers) sorted by angle about the centre of its
    points, counter-clockwise about n: :func:`_ordered_quad` of every row, with the same
    arithmetic."""
    p = points[quads]
    c = p.mean(axis=1)
    u = p[:, 0] - c
    v = np.cross(n, u)
    r = p - c[:, None]
    angle = np.arctan2((r @ v[:, :, None])[..., 0], (r @ u[:, :, None])[..., 0])
    angle[angle <= -np.pi] = np.pi
    return np.take_along_axis(quads, np.argsort(angle, axis=1, kind="stable"), axis=1)


def _ordered_quad(poly, positions, n):
    """The four points sorted by angle about their centre, counter-clockwise about n."""
    p = np.array([positions[k] for k in poly])
    c = p.mean(axis=0)
    u = p[0] - c
    v = np.cross(n, u)
    r = p - c
    angle = np.arctan2(r @ v, r @ u)
    angle[angle <= -np.pi] = np.pi  # angles lie in (-pi, pi]
    return [poly[i] for i in np.argsort(angle, kind="stable")]
