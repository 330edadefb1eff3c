"""Repair of curved quadratic elements in Gmsh meshes.

Gmsh places the mid-side nodes of quadratic elements on the curved geometry. Next to a small
fillet or a tight curve this can fold a thin element, so that its Jacobian changes sign inside
it, and the element cannot be integrated. `straighten_inverted` finds such elements (tri6, quad9
and tet10) by evaluating the Jacobian on a lattice of points in each element and moves their
mid-side nodes back onto the straight edges, which is always valid when the corner (linear)
element is. The boundary there becomes locally polygonal; everything else keeps its curved,
second-order geometry.

`folded_2d` counts the cells of a 2D mesh turned over against their neighbours' numbering;
`folded_over` finds the cells of any mesh turned over onto their neighbours from the corner
positions alone, whatever the node order.
"""

import itertools
from typing import Dict, List, Tuple

import numpy as np

from . import _stopping
from ._atomic import write_text

# MSH 2.2 type code -> (name, node count, corner count, edges in mid-side node order, centre node)
_TYPES = {
    9: ("tri6", 6, 3, ((0, 1), (1, 2), (2, 0)), None),
    10: ("quad9", 9, 4, ((0, 1), (1, 2), (2, 3), (3, 0)), 8),
    11: ("tet10", 10, 4, ((0, 1), (1, 2), (2, 0), (3, 0), (3, 2), (3, 1)), None),
}


def _simplex_grad(code: int, L: np.ndarray, dL: np.ndarray) -> np.ndarray:
    """Gradients of the complete quadratic Lagrange simplex: L the barycentric coordinates,
    dL their constant gradients (one row each)."""
    _, count, nc, edges, _ = _TYPES[code]
    g = np.zeros((count, dL.shape[1]))
    for i in range(nc):
        g[i] = (4.0 * L[i] - 1.0) * dL[i]
    for k, (a, b) in enumerate(edges):
        g[nc + k] = 4.0 * (L[a] * dL[b] + L[b] * dL[a])
    return g


_TRI_DL = np.array([[-1.0, -1.0], [1.0, 0.0], [0.0, 1.0]])
_TET_DL = np.array([[-1.0, -1.0, -1.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])


def _tri6_grad(xi: float, eta: float) -> np.ndarray:
    """Shape-function gradients (6, 2) of tri6 at the reference point (xi, eta)."""
    return _simplex_grad(9, np.array([1.0 - xi - eta, xi, eta]), _TRI_DL)


def _tet10_grad(xi: float, eta: float, zeta: float) -> np.ndarray:
    """Shape-function gradients (10, 3) of tet10 at the reference point (xi, eta, zeta)."""
    return _simplex_grad(11, np.array([1.0 - xi - eta - zeta, xi, eta, zeta]), _TET_DL)


def _quad9_grad(xi: float, eta: float) -> np.ndarray:
    """Shape-function gradients (9, 2) of the biquadratic quad9 on [-1, 1]^2 at (xi, eta)."""

    def l(s):
        return np.array([s * (s - 1.0) / 2.0, 1.0 - s * s, s * (s + 1.0) / 2.0])

    def dl(s):
        return np.array([s - 0.5, -2.0 * s, s + 0.5])

    pos = ((0, 0), (2, 0), (2, 2), (0, 2), (1, 0), (2, 1), (1, 2), (0, 1), (1, 1))
    lx, ly, dlx, dly = l(xi), l(eta), dl(xi), dl(eta)
    g = np.zeros((9, 2))
    for n, (i, j) in enumerate(pos):
        g[n, 0] = dlx[i] * ly[j]
        g[n, 1] = lx[i] * dly[j]
    return g


def _samples(code: int) -> List[np.ndarray]:
    """Gradient arrays of type ``code`` at the points of its sample lattice, which holds every
    node of the element and starts at corner 0."""
    if code == 11:
        return [_tet10_grad(i / 4, j / 4, k / 4)
                for i in range(5) for j in range(5) for k in range(5) if i + j + k <= 4]
    if code == 9:
        return [_tri6_grad(i / 4, j / 4) for i in range(5) for j in range(5) if i + j <= 4]
    return [_quad9_grad(-1 + i / 2, -1 + j / 2) for i in range(5) for j in range(5)]


def _det(Q: np.ndarray, g: np.ndarray) -> np.ndarray:
    """Jacobian determinants of all elements at one sample point: Q the coordinates as
    (d, nodes, elements), g the gradients (nodes, d). J[k, j] = sum_n g[n, j] Q[k, n], the
    derivative of x_k by xi_j, is a row of values per element."""
    J = g.T @ Q
    if len(J) == 2:
        return J[0, 0] * J[1, 1] - J[0, 1] * J[1, 0]
    return (J[0, 0] * (J[1, 1] * J[2, 2] - J[1, 2] * J[2, 1])
            - J[0, 1] * (J[1, 0] * J[2, 2] - J[1, 2] * J[2, 0])
            + J[0, 2] * (J[1, 0] * J[2, 1] - J[1, 1] * J[2, 0]))


def _by_coordinate(P: np.ndarray, dim: int) -> np.ndarray:
    # planar elements are judged in the xy-plane
    d = 3 if dim == 3 else 2
    return np.ascontiguousarray(np.asarray(P, dtype=np.float64)[:, :, :d].transpose(2, 1, 0))


def inverted(code: int, P: np.ndarray, dim: int) -> np.ndarray:
    """Indices of elements (coordinates P, shape (n, nodes, 3)) whose Jacobian is not
    positive somewhere, measured against the orientation of the straight-sided element."""
    P = np.asarray(P)
    if len(P) == 0:
        return np.zeros(0, dtype=np.int64)
    if code in _TYPES and (code == 11) != (dim == 3):
        raise ValueError(f"{_TYPES[code][0]} elements are tested in a "
                         f"{'3D' if code == 11 else '2D'} mesh, not with dim {dim}.")
    straight = np.array(P, dtype=np.float64)
    _straighten(code, straight)
    Q = _by_coordinate(P, dim)
    worst = np.full(len(P), np.inf)
    ref = None
    for g in _samples(code):
        det = _det(Q, g)
        if ref is None:
            ref = np.sign(_det(_by_coordinate(straight, dim), g))
        worst = np.minimum(worst, det * ref)
    return np.flatnonzero(worst <= 0).astype(np.int64)


def _straighten(code: int, P: np.ndarray) -> None:
    """Move the mid-side (and centre) nodes of the elements in P onto straight edges."""
    _, _, nc, edges, centre = _TYPES[code]
    for k, (a, b) in enumerate(edges):
        P[:, nc + k] = 0.5 * (P[:, a] + P[:, b])
    if centre is not None:
        P[:, centre] = P[:, :nc].mean(axis=1)


def _node_block(block: List[str]) -> Tuple[np.ndarray, np.ndarray]:
    """Tags (n,) and coordinates (n, 3) of the node lines of an MSH 2.2 file: the tag and
    three numbers per line, any fields after them ignored."""
    if block:
        try:  # NumPy's reader turns texts into numbers as int and float do
            tags = np.loadtxt(block, dtype=np.int64, usecols=0, comments=None, ndmin=1)
            X = np.loadtxt(block, dtype=np.float64, usecols=(1, 2, 3), comments=None, ndmin=2)
            if len(tags) == len(X) == len(block):  # it skips blank lines
                return tags, X
        except (ValueError, IndexError):
            pass  # a line it does not take: line by line, for the error of the line
    tags = np.empty(len(block), dtype=np.int64)
    X = np.empty((len(block), 3))
    for k, line in enumerate(block):
        fields = line.split()
        tags[k] = int(fields[0])
        X[k] = float(fields[1]), float(fields[2]), float(fields[3])
    return tags, X


def _tag_index(tags: np.ndarray):
    """The function that turns rows of node tags (lists of texts, one length per list) into
    an array of node positions, a tag given twice standing for its last line; an unknown
    tag raises KeyError, rows of different lengths ValueError."""
    n = len(tags)
    top = int(tags.max()) if n else -1
    lookup = table = None
    if n and int(tags.min()) >= 0 and top <= 4 * n + 1024:
        lookup = np.full(top + 1, -1, dtype=np.int64)
        unique, first_from_end = np.unique(tags[::-1], return_index=True)
        lookup[unique] = n - 1 - first_from_end
    else:
        table = {t: k for k, t in enumerate(tags.tolist())}

    def index(rows: List[List[str]]) -> np.ndarray:
        widths = {len(r) for r in rows}
        if len(widths) > 1:
            raise ValueError(f"elements of one type with {sorted(widths)} nodes")
        width = widths.pop() if widths else 0
        T = np.fromiter(map(int, itertools.chain.from_iterable(rows)), dtype=np.int64,
                        count=len(rows) * width).reshape(len(rows), width)
        if lookup is None:
            return np.array([[table[t] for t in r] for r in T.tolist()],
                            dtype=np.int64).reshape(T.shape)
        inside = (T >= 0) & (T <= top)
        out = np.where(inside, lookup[np.where(inside, T, 0)], -1)
        if (out < 0).any():
            raise KeyError(int(T[out < 0][0]))
        return out

    return index


def straighten_inverted(path: str, dim: int, rounds: int = 4) -> int:
    """Fix the folded quadratic elements of a Gmsh MSH 2.2 ASCII file in place.

    With ``dim`` 3 the tet10 elements are tested, otherwise the tri6 and quad9 elements. Each
    round tests every element type with :func:`inverted` and moves the mid-side (and centre)
    nodes of the reported elements onto the straight edges of their corners; a node shared
    with a neighbour moves for the neighbour too, which the next round tests again. At most
    ``rounds`` rounds run, and a round that straightens nothing ends the loop.

    Returns the number of elements that were straightened (each counted once). When it is
    not zero the node lines are written anew (shortest exact decimals) through a temporary
    file and a rename, so that a failure leaves the old file; every other line is kept as read.
    When nothing was straightened the file is not touched. Errors of reading and parsing
    propagate, with the file unchanged.
    """
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", errors="replace").splitlines()
    try:
        at_nodes = lines.index("$Nodes")
        at_elements = lines.index("$Elements")
    except ValueError:
        return 0

    nn = int(lines[at_nodes + 1])
    first_node = at_nodes + 2
    if first_node + nn > len(lines):
        raise IndexError(f"the $Nodes block of {path} ends before its {nn} nodes")
    tags, X = _node_block(lines[first_node:first_node + nn])
    index = _tag_index(tags)

    ne = int(lines[at_elements + 1])
    groups: Dict[int, List[List[str]]] = {}
    for k in range(ne):
        fields = lines[at_elements + 2 + k].split()
        code = int(fields[1])
        if code not in _TYPES or (code == 11) != (dim == 3):
            continue
        ntags = int(fields[2])
        groups.setdefault(code, []).append(fields[3 + ntags:])

    arrays = {code: index(rows) for code, rows in groups.items()}
    fixed = set()
    for _ in range(rounds):
        changed = False
        for code, C in arrays.items():
            bad = inverted(code, X[C], dim)
            if len(bad) == 0:
                continue
            P = X[C[bad]]
            _straighten(code, P)
            for e, rows in zip(bad, P):
                X[C[e]] = rows
            fixed.update((code, int(e)) for e in bad)
            changed = True
        if not changed:
            break
    if not fixed:
        return 0

    out = lines[:first_node]
    out.extend(f"{tag} {x!r} {y!r} {z!r}" for tag, (x, y, z) in zip(tags.tolist(), X.tolist()))
    out.extend(lines[first_node + nn:])
    write_text(path, "\n".join(out) + "\n")
    return len(fixed)


def folded_2d(mesh) -> int:
    """Number of folded cells of a 2D mesh.

    A folded cell is one whose signed area has the opposite sign to every neighbour across its
    edges: it is turned over onto them. Gmsh's quadrilateral frontal mesher can leave a few
    such triangles when it recombines a graded mesh, and a folded cell has a face whose normal
    points back into its owner, which makes the finite-volume pressure equation indefinite.
    Orientation is judged only against the neighbours (a mesh numbered clockwise throughout
    has none), second-order cells by their corners; cells without a neighbour, boundary edges
    and edges shared by more than two cells play no part.
    """
    from .quality import unit_scaled

    X = unit_scaled(mesh.nodes)[:, :2]
    signs, keys, owners = [], [], []
    base = 0
    for conn, _ in mesh.cells_by_type().values():
        C = np.asarray(conn)
        m = C.shape[1]
        k = m if m in (3, 4) else (3 if m == 6 else 4)
        C = C[:, :k]
        P = X[C]
        x, y = P[:, :, 0], P[:, :, 1]
        xn, yn = np.roll(x, -1, axis=1), np.roll(y, -1, axis=1)
        signs.append(np.sign((x * yn - xn * y).sum(axis=1)))
        cells = np.arange(base, base + len(C))
        for i in range(k):
            keys.append(np.sort(np.stack([C[:, i], C[:, (i + 1) % k]], axis=1), axis=1))
            owners.append(cells)
        base += len(C)
    if not keys:
        return 0
    s = np.concatenate(signs)
    E = np.concatenate(keys)
    o = np.concatenate(owners)
    # an edge as one integer: the order of (a, b) pairs is the order of a * n + b
    _, inverse, counts = np.unique(E[:, 0] * len(X) + E[:, 1], return_inverse=True,
                                   return_counts=True)
    order = np.argsort(inverse, kind="stable")
    order = order[counts[inverse[order]] == 2]
    pairs = o[order].reshape(-1, 2)
    same = s[pairs[:, 0]] == s[pairs[:, 1]]
    total = np.zeros(len(s), dtype=np.int64)
    agree = np.zeros(len(s), dtype=np.int64)
    np.add.at(total, pairs.ravel(), 1)
    np.add.at(agree, pairs[same].ravel(), 1)
    return int(np.count_nonzero((total > 0) & (agree == 0)))


# Cell corners and the corner lists of the facets (edges of 2D cells, faces of 3D cells);
# second-order cells are judged by their corners.
_CELL_CORNERS = {"tri3": 3, "tri6": 3, "quad4": 4, "quad9": 4, "tet4": 4, "tet10": 4,
                 "hex8": 8, "prism6": 6, "pyramid5": 5}
_FACETS = {
    "tri": ((0, 1), (1, 2), (2, 0)),
    "qua": ((0, 1), (1, 2), (2, 3), (3, 0)),
    "tet": ((0, 1, 2), (0, 1, 3), (1, 2, 3), (0, 2, 3)),
    "hex": ((0, 1, 2, 3), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)),
    "pri": ((0, 1, 2), (3, 4, 5), (0, 1, 4, 3), (1, 2, 5, 4), (2, 0, 3, 5)),
    "pyr": ((0, 1, 2, 3), (0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)),
}

#: Sine of the angle below which a cell's centre counts as lying on a facet's line or plane.
_ON_FACET = 1e-9


def _facet_sides(F: np.ndarray, X: np.ndarray, G: np.ndarray):
    """Canonical key (k, 3) of facets F (k, corners), the fourth corner of a quadrilateral
    face (-1 otherwise), and the side (-1, 0, +1) of each facet on which the centre G of its
    cell lies. Both cells of a facet order its corners alike, so their sides can be compared."""
    k = F.shape[1]
    if k == 4:
        # start at the smallest corner, then run towards the smaller of its two neighbours
        r = np.argmin(F, axis=1)[:, None]
        F = np.take_along_axis(F, (r + np.arange(4)) % 4, axis=1)
        back = F[:, 1] > F[:, 3]
        F[back] = F[back][:, [0, 3, 2, 1]]
        P = X[F]
        n = np.cross(P[:, 2] - P[:, 0], P[:, 3] - P[:, 1])
        key = np.sort(F, axis=1)
        fourth = key[:, 3]
        key = key[:, :3]
    else:
        F = np.sort(F, axis=1)
        P = X[F]
        if k == 2:
            d = P[:, 1] - P[:, 0]
            n = np.stack([-d[:, 1], d[:, 0]], axis=1)
            key = np.concatenate([F, np.full((len(F), 1), -1)], axis=1)
        else:
            n = np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0])
            key = F
        fourth = np.full(len(F), -1)
    v = G - P.mean(axis=1)
    s = np.einsum("ij,ij->i", n, v)
    size = np.linalg.norm(n, axis=1) * np.linalg.norm(v, axis=1)
    side = np.where(np.abs(s) > _ON_FACET * size, np.sign(s), 0.0)
    return key, fourth, side


def _stable_order(key, top, span):
    """``np.argsort(key, kind="stable")`` of integers ``key`` that grow with ``top``
    (integers 0 <= top < span): the rows go into buckets by ranges of ``top`` (an O(n)
    stable sort of 16-bit bucket numbers), and each bucket of about ``_stopping.ROWS`` rows is
    sorted on its own, the thread's meshing stop request looked at before each."""
    n = len(key)
    buckets = min(-(-n // _stopping.ROWS), 1 << 16)
    if buckets <= 1:
        return np.argsort(key, kind="stable")
    bucket = np.empty(n, dtype=np.uint16)
    for rows in _stopping.blocks(n):
        bucket[rows] = top[rows] * buckets // span
    order = np.argsort(bucket, kind="stable")
    ends = np.cumsum(np.bincount(bucket, minlength=buckets)).tolist()
    del bucket
    keyed = np.empty_like(key)
    for rows in _stopping.blocks(n):
        keyed[rows] = key[order[rows]]
    out = np.empty(n, dtype=order.dtype)
    start = 0
    for end in ends:
        _stopping.check()
        out[start:end] = order[start:end][np.argsort(keyed[start:end], kind="stable")]
        start = end
    return out


def _pairs(key: np.ndarray, fourth: np.ndarray, n_nodes: int) -> np.ndarray:
    """Rows (p, 2) of the facet positions whose keys occur exactly twice (and whose fourth
    corners agree): the facets shared by two cells."""
    k = key + 1  # -1 marks an absent corner
    m = n_nodes + 1
    if m ** 3 < 2 ** 62:
        order = _stable_order((k[:, 0] * m + k[:, 1]) * m + k[:, 2], k[:, 0], m)
    else:
        order = np.lexsort((k[:, 2], k[:, 1], k[:, 0]))
    K = key[order]
    new = np.ones(len(K), dtype=bool)
    new[1:] = np.any(K[1:] != K[:-1], axis=1)
    starts = np.flatnonzero(new)
    sizes = np.diff(np.append(starts, len(K)))
    first = starts[sizes == 2]
    pairs = np.stack([order[first], order[first + 1]], axis=1)
    return pairs[fourth[pairs[:, 0]] == fourth[pairs[:, 1]]]


def _components(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Label of every one of n items joined by the links a[i] - b[i]: items joined by a chain
    of links share one label (the smallest index among them)."""
    lab = np.arange(n)
    while True:
        _stopping.check()
        la, lb = lab[a], lab[b]
        lo = np.minimum(la, lb)
        new = lab.copy()
        roots = np.concatenate([la, lb])
        low = np.concatenate([lo, lo])
        order = np.lexsort((low, roots))  # per root, its smallest new label first
        roots, low = roots[order], low[order]
        head = np.ones(len(roots), dtype=bool)
        head[1:] = roots[1:] != roots[:-1]
        new[roots[head]] = np.minimum(new[roots[head]], low[head])
        while True:
            jump = new[new]
            if np.array_equal(jump, new):
                break
            new = jump
        if np.array_equal(new, lab):
            return lab
        lab = new


def folded_over(mesh) -> np.ndarray:
    """Which cells of a mesh are folded over (turned inside out): a boolean array indexed
    like the cells.

    Two cells that share an edge (2D) or a face (3D) lie on opposite sides of it in a sound
    mesh. Where both lie on the same side, one of them is turned over onto the other. The
    cells joined by sound facets form regions of one orientation; across a folded facet the
    orientation changes, and the regions whose orientation is opposite to that of the
    largest region they are joined to are folded. This is judged from the positions of the
    corners alone, whatever the node order of the cells, so it holds on meshes whose
    inverted cells were renumbered on reading, and on triangles, whose quality has no sign.
    Second-order cells are judged by their corners; cells without a neighbour, facets of a
    flat cell and facets shared by more than two cells play no part.
    """
    from .quality import unit_scaled

    X = unit_scaled(mesh.nodes)
    n_cells = int(mesh.n_cells)
    folded = np.zeros(n_cells, dtype=bool)
    keys, fourths, sides, owners = [], [], [], []
    for name, (conn, ids) in mesh.cells_by_type().items():
        if name not in _CELL_CORNERS or len(conn) == 0:
            continue
        C = np.asarray(conn, dtype=np.int64)[:, :_CELL_CORNERS[name]]
        facets = _FACETS[name[:3]]
        P = X[:, :2] if len(facets[0]) == 2 else X
        G = np.concatenate([P[C[rows]].mean(axis=1) for rows in _stopping.blocks(len(C))])
        for f in facets:
            parts = [_facet_sides(C[rows][:, list(f)], P, G[rows])
                     for rows in _stopping.blocks(len(C))]
            keys.append(np.concatenate([q[0] for q in parts]))
            fourths.append(np.concatenate([q[1] for q in parts]))
            sides.append(np.concatenate([q[2] for q in parts]))
            owners.append(np.asarray(ids, dtype=np.int64))
    if not keys:
        return folded
    pairs = _pairs(np.concatenate(keys), np.concatenate(fourths), len(X))
    side = np.concatenate(sides)[pairs]
    cells = np.concatenate(owners)[pairs]
    judged = (side[:, 0] != 0) & (side[:, 1] != 0)
    sound = judged & (side[:, 0] != side[:, 1])
    bad = judged & (side[:, 0] == side[:, 1])
    if not bad.any():
        return folded
    lab = _components(n_cells, cells[sound, 0], cells[sound, 1])
    size = np.bincount(lab, minlength=n_cells)
    links: Dict[int, List[int]] = {}
    for a, b in {(int(a), int(b)) for a, b in lab[cells[bad]] if a != b}:
        links.setdefault(a, []).append(b)
        links.setdefault(b, []).append(a)
    turned = set()
    seen: Dict[int, int] = {}
    for start in sorted(links, key=lambda r: (-size[r], r)):
        if start in seen:
            continue
        seen[start] = 0
        todo = [start]
        while todo:
            r = todo.pop()
            for q in links[r]:
                if q not in seen:
                    seen[q] = 1 - seen[r]
                    if seen[q]:
                        turned.add(q)
                    todo.append(q)
    if turned:
        folded[np.isin(lab, np.fromiter(turned, dtype=np.int64))] = True
    return folded
