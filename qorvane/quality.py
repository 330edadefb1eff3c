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


def _norm(v):
    return np.sqrt(np.einsum("...i,...i->...", v, v))


def _sum_sq_edges(x, edges):
    total = np.zeros(len(x))
    for i, j in edges:
        e = x[:, j] - x[:, i]
        total += np.einsum("ij,ij->i", e, e)
    return total


def _triangle(x):
    area = 0.5 * _norm(np.cross(x[:, 1] - x[:, 0], x[:, 2] - x[:, 0]))
    return (4.0 * np.sqrt(3.0)) * area / np.maximum(_sum_sq_edges(x, _EDGES[3]), _TINY)


def _tetrahedron(x):
    e1, e2, e3 = x[:, 1] - x[:, 0], x[:, 2] - x[:, 0], x[:, 3] - x[:, 0]
    vol = np.einsum("ij,ij->i", e1, np.cross(e2, e3)) / 6.0
    length = np.maximum(_sum_sq_edges(x, _EDGES["tet"]), _TINY)
    return 12.0 * np.cbrt(3.0 * np.abs(vol)) ** 2 / length * np.sign(vol)


def _quad(x):
    """Smallest corner sine about the diagonal normal, so the cell's own numbering sets the
    orientation: a clockwise cell measures like its counter-clockwise twin."""
    n = np.cross(x[:, 2] - x[:, 0], x[:, 3] - x[:, 1])
    n = n / np.maximum(_norm(n), _TINY)[:, None]
    q = np.full(len(x), np.inf)
    for c in range(4):
        e1 = x[:, (c + 1) % 4] - x[:, c]
        e2 = x[:, (c + 3) % 4] - x[:, c]
        s = np.einsum("ij,ij->i", np.cross(e1, e2), n) / np.maximum(_norm(e1) * _norm(e2),
                                                                    _TINY)
        q = np.minimum(q, s)
    return q


def _scaled_jacobian_3d(x, frames, ideal):
    q = np.full(len(x), np.inf)
    for c, a, b, d in frames:
        e1, e2, e3 = x[:, a] - x[:, c], x[:, b] - x[:, c], x[:, d] - x[:, c]
        det = np.einsum("ij,ij->i", e1, np.cross(e2, e3))
        p = _norm(e1) * _norm(e2) * _norm(e3)
        q = np.minimum(q, det / np.maximum(p, _TINY))
    return q / ideal


def _groups(mesh):
    """(family, corner coordinates (m, k, 3), global ids) of every measured block of cells:
    each cell type in blocks of at most _BLOCK cells, the stop request of the thread's
    meshing (``_stopping.check``) looked at before each block."""
    nodes = mesh.nodes
    for t, (conn, ids) in mesh.cells_by_type().items():
        if t not in _CORNERS:
            continue
        conn = np.asarray(conn)
        fam, k = _family(t), _CORNERS[t]
        for start in range(0, len(conn), _BLOCK):
            _stopping.check()
            end = start + _BLOCK
            yield fam, nodes[conn[start:end, :k]], ids[start:end]


def _shape(fam, x):
    """Quality of the cells of one block (see module help), at most 1."""
    if fam == "tri":
        q = _triangle(x)
    elif fam == "tet":
        q = _tetrahedron(x)
    elif fam == "quad":
        q = _quad(x)
    elif fam == "hex":
        q = _scaled_jacobian_3d(x, _HEX_FRAMES, _HEX_IDEAL)
    elif fam == "prism":
        q = _scaled_jacobian_3d(x, _PRISM_FRAMES, _PRISM_IDEAL)
    else:
        q = _scaled_jacobian_3d(x, _PYRAMID_FRAMES, _PYRAMID_IDEAL)
    return np.minimum(q, 1.0)


def _aspect(fam, x):
    lengths = np.column_stack([_norm(x[:, j] - x[:, i]) for i, j in _edges(fam)])
    return lengths.max(axis=1) / np.maximum(lengths.min(axis=1), _TINY)


def _measure(mesh, *measures):
    """One array per function of ``measures`` (family, corners -> values), indexed like
    the cells of the mesh, NaN for cells not measured; one pass over the cells."""
    out = [np.full(mesh.n_cells, np.nan) for _ in measures]
    for fam, x, ids in _groups(mesh):
        for values, measure in zip(out, measures):
            values[ids] = measure(fam, x)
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
