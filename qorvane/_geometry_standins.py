"""Stand-ins for the mesh repair and STL modules, used by :mod:`qorvane.geometry`
only while ``qorvane.meshmend`` and ``qorvane.stl`` are not installed.

They do the least meshing needs: ``meshmend.straighten_inverted`` leaves the
file as it is and reports nothing straightened, ``meshmend.folded_2d`` counts
cells whose signed area has the opposite sign to every neighbour across their
edges, and ``stl.write_stl`` writes a binary STL file.
"""

import struct
import types

import numpy as np

__all__ = ["meshmend", "stl"]


def _straighten_inverted(path, dim, rounds=4):
    return 0


def _folded_2d(mesh):
    x = mesh.nodes
    sign, edges = {}, {}
    for name, (conn, ids) in mesh.cells_by_type().items():
        corners = 3 if name.startswith("tri") else 4 if name.startswith("quad") else 0
        if not corners:
            continue
        c = conn[:, :corners]
        p = x[c][:, :, :2]
        q = np.roll(p, -1, axis=1)
        area = 0.5 * (p[:, :, 0] * q[:, :, 1] - q[:, :, 0] * p[:, :, 1]).sum(axis=1)
        for cell, a, nodes in zip(ids.tolist(), area.tolist(), c.tolist()):
            sign[cell] = a > 0
            for i in range(corners):
                edge = frozenset((nodes[i], nodes[(i + 1) % corners]))
                edges.setdefault(edge, []).append(cell)
    neighbours = {}
    for cells in edges.values():
        for a in cells:
            neighbours.setdefault(a, set()).update(b for b in cells if b != a)
    return sum(1 for cell, others in neighbours.items()
               if others and all(sign[o] != sign[cell] for o in others))


def _write_stl(path, triangles):
    t = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 3)
    n = np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0])
    length = np.linalg.norm(n, axis=1)
    n = n / np.where(length < 1e-300, 1e-300, length)[:, None]
    with open(path, "wb") as f:
        f.write(b"Qorvane binary STL".ljust(80, b" "))
        f.write(struct.pack("<I", len(t)))
        for normal, tri in zip(n, t):
            f.write(struct.pack("<12fH", *normal, *tri.ravel(), 0))


meshmend = types.SimpleNamespace(straighten_inverted=_straighten_inverted, folded_2d=_folded_2d)
stl = types.SimpleNamespace(write_stl=_write_stl)
