"""Element shape quality of a mesh.

``cell_quality`` gives every cell a value between 0 (degenerate) and 1 (ideal shape), from
the corner nodes (second-order cells are measured as straight-sided):

* triangles: 4 sqrt(3) A / (sum of squared edge lengths), 1 for an equilateral triangle;
* tetrahedra: mean ratio 12 (3 V)^(2/3) / (sum of squared edge lengths), 1 for a regular
  tetrahedron;
* quadrilaterals, hexahedra, prisms and pyramids: the smallest scaled Jacobian over the
  corners, divided by its value for the ideal shape (1 for rectangles and boxes of any
  aspect ratio, so aspect ratio is reported separately).

A value of zero or below means a collapsed, folded or inverted cell (orientation is judged
within each cell, so a whole mesh numbered clockwise is not reported as inverted). ``aspect_ratio`` is the
longest edge over the shortest edge of each cell."""

from typing import Dict

import numpy as np

from qorvane import _stopping

__all__ = ["cell_quality", "aspect_ratio", "report"]

# Corner nodes measured per cell type; second-order cells are measured on their corners.
_CORNERS = {
    "tri3": 3, "tri6": 3,
    "quad4": 4, "quad9": 4,
    "tet4": 4, "tet10": 4,
    "hex8": 8,
    "prism6": 6,
    "pyramid5": 5,
}

_FAMILIES = {"tri": "tri", "qua": "quad", "tet": "tet", "hex": "hex", "pri": "prism",
             "pyr": "pyramid"}

# Corner edges per family (the triangle list under the key 3).
_EDGES = {
    3: ((0, 1), (1, 2), (2, 0)),
    "quad": ((0, 1), (1, 2), (2, 3), (3, 0)),
    "tet": ((0, 1), (1, 2), (2, 0), (0, 3), (1, 3), (2, 3)),
    "hex": ((0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4),
            (0, 4), (1, 5), (2, 6), (3, 7)),
    "prism": ((0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (0, 3), (1, 4), (2, 5)),
    "pyramid": ((0, 1), (1, 2), (2, 3), (3, 0), (0, 4), (1, 4), (2, 4), (3, 4)),
}

# Corner frames (c, a, b, d): corner c and its three edge neighbours, ordered so that
# det[a - c, b - c, d - c] > 0 in a positively oriented cell. The pyramid apex has none.
_HEX_FRAMES = ((0, 1, 3, 4), (1, 2, 0, 5), (2, 3, 1, 6), (3, 0, 2, 7),
               (4, 7, 5, 0), (5, 4, 6, 1), (6, 5, 7, 2), (7, 6, 4, 3))
_PRISM_FRAMES = ((0, 1, 2, 3), (1, 2, 0, 4), (2, 0, 1, 5),
                 (3, 5, 4, 0), (4, 3, 5, 1), (5, 4, 3, 2))
_PYRAMID_FRAMES = ((0, 1, 3, 4), (1, 2, 0, 4), (2, 3, 1, 4), (3, 0, 2, 4))

# Scaled Jacobian of the ideal shape at its worst corner.
_HEX_IDEAL = 1.0
_PRISM_IDEAL = np.sqrt(3.0) / 2.0     # right prism on an equilateral triangle
_PYRAMID_IDEAL = np.sqrt(2.0) / 2.0   # square base, all eight edges equal

_TINY = 1e-300

# Cells measured at a time: bounds the corner arrays' memory, and a meshing stop request
# is looked at between blocks (a few ms each).
_BLOCK = 16384


def _family(t):
    return _FAMILIES[t[:3]]


def _edges(fam):
    return _EDGES[3] if fam == "tri" else _EDGES[fam]


# The measures work on the corner coordinates of a block as separate x, y and z arrays
# (contiguous, one per corner). Dot products are summed as ((a0 b0 + a2 b2) + a1 b1) + 0
# and cross products formed term by term as numpy.cross does, which is what numpy.einsum
# and numpy.cross give on (cells, 3) rows: the figures match those formulas to the bit.

def _sub(p, i, j):
    """The vector from corner j to corner i of the block ``p`` (per corner, (x, y, z))."""
    return tuple(a - b for a, b in zip(p[i], p[j]))


def _dot(u, v):
    # einsum's sum starts from +0, which makes a -0 +0
    d = (u[0] * v[0] + u[2] * v[2]) + u[1] * v[1]
    d += 0.0
    return d


def _square(u):
    return (u[0] * u[0] + u[2] * u[2]) + u[1] * u[1]


def _cross(u, v):
    return (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])


class _Block:
    """One block of cells of one family: the corner coordinates ``p`` and the lengths of
    the corner edges, each found once for the shape and the aspect measures."""

    def __init__(self, fam, p):
        self.fam, self.p, self._length = fam, p, {}

    def length(self, i, j):
        key = (i, j) if i < j else (j, i)
        hit = self._length.get(key)
        if hit is None:
            v = _sub(self.p, key[1], key[0])
            hit = self._length[key] = np.sqrt(_square(v))
        return hit


def _triangle(b):
    p = b.p
    n = _cross(_sub(p, 1, 0), _sub(p, 2, 0))
    area = 0.5 * np.sqrt(_square(n))
    total = 0.0
    for i, j in _EDGES[3]:
        e = _sub(p, j, i)
        total = total + _square(e)
    return (4.0 * np.sqrt(3.0)) * area / np.maximum(total, _TINY)


def _tetrahedron(b):
    p = b.p
    e1, e2, e3 = _sub(p, 1, 0), _sub(p, 2, 0), _sub(p, 3, 0)
    vol = _dot(e1, _cross(e2, e3)) / 6.0
    total = 0.0
    for i, j in _EDGES["tet"]:
        e = _sub(p, j, i)
        total = total + _square(e)
    length = np.maximum(total, _TINY)
    return 12.0 * np.cbrt(3.0 * np.abs(vol)) ** 2 / length * np.sign(vol)


def _quad(b):
    """Smallest corner sine about the diagonal normal, so the cell's own numbering sets the
    orientation: a clockwise cell measures like its counter-clockwise twin."""
    p = b.p
    n = _cross(_sub(p, 2, 0), _sub(p, 3, 1))
    size = np.maximum(np.sqrt(_square(n)), _TINY)
    n = tuple(c / size for c in n)
    q = None
    for c in range(4):
        e1, e2 = _sub(p, (c + 1) % 4, c), _sub(p, (c + 3) % 4, c)
        s = _dot(_cross(e1, e2), n) / np.maximum(b.length(c, (c + 1) % 4)
                                                 * b.length(c, (c + 3) % 4), _TINY)
        q = s if q is None else np.minimum(q, s)
    return q


def _scaled_jacobian_3d(b, frames, ideal):
    p = b.p
    q = None
    for c, i, j, k in frames:
        det = _dot(_sub(p, i, c), _cross(_sub(p, j, c), _sub(p, k, c)))
        size = b.length(c, i) * b.length(c, j) * b.length(c, k)
        s = det / np.maximum(size, _TINY)
        q = s if q is None else np.minimum(q, s)
    return q / ideal


#: Coordinates up to this size, and from its inverse up, are measured as they are.
_PLAIN = 2.0 ** 64


def unit_scaled(nodes):
    """``nodes`` as given when their largest coordinate is between 1 / `_PLAIN` and
    `_PLAIN` in size, else times the power of two that brings it to between 0.5 and 1.
    Shapes, signs and ratios are those of the nodes given, to the last bit, and the
    products and squares of the measures stay within the range of a double for a part of
    any size (a 1e100 m part's squared areas overflowed)."""
    nodes = np.asarray(nodes, dtype=float)
    top = float(np.max(np.abs(nodes), initial=0.0))
    if not (np.isfinite(top) and top > 0.0) or 1.0 / _PLAIN <= top <= _PLAIN:
        return nodes
    return np.ldexp(nodes, -np.frexp(top)[1])


def _groups(mesh):
    """(family, corner coordinates, global ids) of every measured block of cells: each
    cell type in blocks of at most _BLOCK cells, the corners of a block as a tuple of
    (x, y, z) arrays, the stop request of the thread's meshing (``_stopping.check``)
    looked at before each block. The coordinates are `unit_scaled`."""
    nodes = unit_scaled(mesh.nodes)
    axes = [np.ascontiguousarray(nodes[:, a]) for a in range(3)]
    for t, (conn, ids) in mesh.cells_by_type().items():
        if t not in _CORNERS:
            continue
        conn = np.asarray(conn)
        fam, k = _family(t), _CORNERS[t]
        for start in range(0, len(conn), _BLOCK):
            _stopping.check()
            end = start + _BLOCK
            corners = [conn[start:end, c] for c in range(k)]
            yield fam, tuple(tuple(x[i] for x in axes) for i in corners), ids[start:end]


def _shape(b):
    """Quality of the cells of one block (see module help), at most 1."""
    fam = b.fam
    if fam == "tri":
        q = _triangle(b)
    elif fam == "tet":
        q = _tetrahedron(b)
    elif fam == "quad":
        q = _quad(b)
    elif fam == "hex":
        q = _scaled_jacobian_3d(b, _HEX_FRAMES, _HEX_IDEAL)
    elif fam == "prism":
        q = _scaled_jacobian_3d(b, _PRISM_FRAMES, _PRISM_IDEAL)
    else:
        q = _scaled_jacobian_3d(b, _PYRAMID_FRAMES, _PYRAMID_IDEAL)
    return np.minimum(q, 1.0)


def _aspect(b):
    longest = shortest = None
    for i, j in _edges(b.fam):
        v = b.length(i, j)
        if longest is None:
            longest, shortest = v, v
        else:
            longest, shortest = np.maximum(longest, v), np.minimum(shortest, v)
    return longest / np.maximum(shortest, _TINY)


def _measure(mesh, *measures):
    """One array per function of ``measures`` (block -> values), indexed like the cells
    of the mesh, NaN for cells not measured; one pass over the cells."""
    out = [np.full(mesh.n_cells, np.nan) for _ in measures]
    for fam, p, ids in _groups(mesh):
        block = _Block(fam, p)
        for values, measure in zip(out, measures):
            values[ids] = measure(block)
    return out


def cell_quality(mesh):
    """Shape quality of every cell, indexed like the cells of the mesh (see module help)."""
    return _measure(mesh, _shape)[0]


def aspect_ratio(mesh):
    """Longest edge over shortest edge of every cell (corner nodes)."""
    return _measure(mesh, _aspect)[0]


def report(mesh, poor: float = 0.2) -> Dict[str, float]:
    """Summary: cells, minimum and mean quality, cells below `poor`, inverted cells and the
    largest aspect ratio."""
    q, ar = _measure(mesh, _shape, _aspect)
    good = q[~np.isnan(q)]
    return {
        "cells": int(mesh.n_cells),
        "min_quality": float(good.min()) if good.size else float("nan"),
        "mean_quality": float(good.mean()) if good.size else float("nan"),
        "poor_cells": int(np.count_nonzero(good < poor)),
        "inverted_cells": int(np.count_nonzero(good <= 0)),
        "max_aspect_ratio": float(np.nanmax(ar)) if ar.size else float("nan"),
    }
