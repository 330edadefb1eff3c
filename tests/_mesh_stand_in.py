"""A small stand-in for the scripting Mesh: the members that sections and quality read."""

import numpy as np


class StandInMesh:
    """nodes (n, 2) or (n, 3); groups: list of (cell type, connectivity) or
    (cell type, connectivity, global ids). Without ids, cells are numbered in group order."""

    def __init__(self, nodes, groups, dim=None):
        x = np.asarray(nodes, dtype=np.float64)
        if x.shape[1] == 2:
            x = np.column_stack([x, np.zeros(len(x))])
        x.setflags(write=False)
        self._nodes = x
        self._groups = []
        next_id = 0
        for g in groups:
            conn = np.asarray(g[1], dtype=np.int64).reshape(len(g[1]), -1)
            if len(g) > 2:
                ids = np.asarray(g[2], dtype=np.int64)
            else:
                ids = np.arange(next_id, next_id + len(conn), dtype=np.int64)
            next_id += len(conn)
            self._groups.append((g[0], conn, ids))
        self.dim = dim if dim is not None else (3 if np.any(x[:, 2] != 0) else 2)

    @property
    def nodes(self):
        return self._nodes

    @property
    def n_nodes(self):
        return len(self._nodes)

    @property
    def n_cells(self):
        return sum(len(ids) for _, _, ids in self._groups)

    def cells_by_type(self):
        return {t: (conn.copy(), ids.copy()) for t, conn, ids in self._groups}


def cube_grid(n, element="hex8"):
    """Unit cube in n^3 boxes: hex8 cells, or six tet4 (or tet10) cells per box around the
    0-6 diagonal, which makes a conforming tetrahedral mesh."""
    g = np.linspace(0.0, 1.0, n + 1)
    X, Y, Z = np.meshgrid(g, g, g, indexing="ij")
    nodes = np.column_stack([X.ravel(), Y.ravel(), Z.ravel()])

    def nid(i, j, k):
        return (i * (n + 1) + j) * (n + 1) + k

    hexes = []
    for i in range(n):
        for j in range(n):
            for k in range(n):
                hexes.append([nid(i, j, k), nid(i + 1, j, k), nid(i + 1, j + 1, k),
                              nid(i, j + 1, k), nid(i, j, k + 1), nid(i + 1, j, k + 1),
                              nid(i + 1, j + 1, k + 1), nid(i, j + 1, k + 1)])
    hexes = np.array(hexes)
    if element == "hex8":
        return StandInMesh(nodes, [("hex8", hexes)], dim=3)
    split = [(0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6)]
    tets = np.array([h[list(t)] for h in hexes for t in split])
    if element == "tet4":
        return StandInMesh(nodes, [("tet4", tets)], dim=3)
    # tet10: mid-side nodes appended after the corners, displaced so that only the corners
    # can explain the result.
    extra, conn = [], []
    for t in tets:
        mids = []
        for a, b in ((0, 1), (1, 2), (0, 2), (0, 3), (1, 3), (2, 3)):
            mids.append(len(nodes) + len(extra))
            extra.append(0.5 * (nodes[t[a]] + nodes[t[b]]) + 0.01)
        conn.append(list(t) + mids)
    return StandInMesh(np.vstack([nodes, extra]), [("tet10", conn)], dim=3)
