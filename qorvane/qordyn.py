"""QorDyn: explicit dynamics of elastic bodies that strike one another and a floor.

Each body is a mesh of linear simplices (triangles in 2D, tetrahedra in 3D) of
one linear elastic material. The motion is integrated by explicit central
differences with lumped masses::

    v += dt * f(x, v) / m        x += dt * v

where f gathers the co-rotational element forces (linear elasticity in the
frame that turns with each element, so rigid turns cost no strain), gravity,
penalty contact between the bodies and against a rigid floor (damped springs
of stiffness KAPPA * m / dt**2 with regularised Coulomb friction; m is the node's
mass against the floor, and between bodies the reduced mass of the node and the
point of the facet it touches, held nodes counting as immovable).

A run keeps a bounded number of frames (times, node positions, nodal von Mises
stress, kinetic and strain energy, the largest contact and floor forces between
frames) in a :class:`Result`. A penalty spring and the mass of its node ring at
sqrt(KAPPA) / dt, a period of about 2 pi / sqrt(KAPPA) steps whatever the mesh; the
forces kept are the totals averaged over that many steps, so that this ringing,
which carries no momentum over a period, does not read as force.

Bodies come from meshes (``Scene.add_mesh``), from the part of a ``qorvane.study.Study``
(``add_study``), from closed STL surfaces (``stl``) or from primitive shapes (``box``,
``sphere``, ``cylinder``); the study facade meshes the last three and is loaded only then.
``Result.write_vtk`` writes the frames of a run as one VTK file each.

Nodes, elements and facets of all bodies are numbered scene-wide, body after
body in the order of addition; node arrays have ``dim`` columns. Every
computation works on whole arrays (stacks of small matrices, sorts, scatter-adds
through flat indices); nothing loops over nodes, elements or pairs. Units are SI;
a 2D body is a slice of ``thickness`` in plane strain.
"""

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple
import itertools
import math
import os
import time

import numpy as np

__all__ = ["Scene", "Body", "Result", "material_props", "boundary_facets", "force_window",
           "KAPPA", "COURANT"]

KAPPA = 0.2      # contact penalty stiffness: KAPPA * m / dt**2
COURANT = 0.5    # fraction of the shortest wave crossing time taken as the step

_TINY = 1e-300
_BLOCK = 8192                # elements per block of the per-step arithmetic
_VREG2 = 1.000002000001e-6   # (1e-3 + 1e-9) ** 2: friction regularising speed squared, between bodies
_GROUND_VREG2 = 1e-6         # the same against the floor


def force_window() -> int:
    """Steps over which the contact and floor forces are averaged before their largest
    value is kept: the period of a penalty spring on its node's mass, 2 pi / sqrt(KAPPA)."""
    return max(1, int(round(2.0 * math.pi / math.sqrt(KAPPA))))


# Facets of one cell: corner positions and the corner opposite, in a fixed order.
_TET_FACETS = np.array([[1, 2, 3], [0, 3, 2], [0, 1, 3], [0, 2, 1]])
_TET_OPPOSITE = np.array([0, 1, 2, 3])
_TRI_FACETS = np.array([[1, 2], [2, 0], [0, 1]])
_TRI_OPPOSITE = np.array([0, 1, 2])


# ----------------------------------------------------------------------------------------
# Small batched linear algebra on stacks of 2 x 2 and 3 x 3 matrices

def _det(A: np.ndarray) -> np.ndarray:
    if A.shape[-1] == 2:
        return A[:, 0, 0] * A[:, 1, 1] - A[:, 0, 1] * A[:, 1, 0]
    return np.einsum("ei,ei->e", A[:, :, 0], np.cross(A[:, :, 1], A[:, :, 2]))


def _cofactor(A: np.ndarray) -> np.ndarray:
    """The cofactor matrices, det(A) * inv(A).T, without dividing."""
    if A.shape[-1] == 2:
        out = np.empty_like(A)
        out[:, 0, 0] = A[:, 1, 1]
        out[:, 0, 1] = -A[:, 1, 0]
        out[:, 1, 0] = -A[:, 0, 1]
        out[:, 1, 1] = A[:, 0, 0]
        return out
    a0, a1, a2 = A[:, :, 0], A[:, :, 1], A[:, :, 2]
    return np.stack([np.cross(a1, a2), np.cross(a2, a0), np.cross(a0, a1)], axis=2)


# The per-step kernels keep stacks of E matrices component by component, (d, d, E):
# each entry is one contiguous array of E numbers, so every product is a few
# whole-array multiply-adds.

def _mm_c(A: np.ndarray, B: np.ndarray, ta: bool = False) -> np.ndarray:
    """A B (or A^T B) for stacks laid out (d, d, E)."""
    d = A.shape[0]
    out = np.empty((d, B.shape[1], A.shape[2]))
    tmp = np.empty(A.shape[2])
    for i in range(d):
        for j in range(B.shape[1]):
            o = out[i, j]
            np.multiply(A[0, i] if ta else A[i, 0], B[0, j], out=o)
            for m in range(1, d):
                np.multiply(A[m, i] if ta else A[i, m], B[m, j], out=tmp)
                o += tmp
    return out


def _cof_c(A: np.ndarray) -> np.ndarray:
    """Cofactors, det(A) inv(A)^T, of a (d, d, E) stack."""
    d = A.shape[0]
    out = np.empty_like(A)
    if d == 2:
        out[0, 0] = A[1, 1]
        out[0, 1] = -A[1, 0]
        out[1, 0] = -A[0, 1]
        out[1, 1] = A[0, 0]
        return out
    for i in range(3):
        i1, i2 = (i + 1) % 3, (i + 2) % 3
        for j in range(3):
            j1, j2 = (j + 1) % 3, (j + 2) % 3
            np.multiply(A[i1, j1], A[i2, j2], out=out[i, j])
            out[i, j] -= A[i1, j2] * A[i2, j1]
    return out


def _det_c(A: np.ndarray, cof: np.ndarray) -> np.ndarray:
    det = A[0, 0] * cof[0, 0]
    for i in range(1, A.shape[0]):
        det += A[i, 0] * cof[i, 0]
    return det


def _sym_minus_identity(S: np.ndarray) -> np.ndarray:
    """(S + S^T) / 2 - I of a (d, d, E) stack."""
    d = S.shape[0]
    eps = np.empty_like(S)
    for i in range(d):
        eps[i, i] = S[i, i] - 1.0
        for j in range(i + 1, d):
            eps[i, j] = S[i, j] + S[j, i]
            eps[i, j] *= 0.5
            eps[j, i] = eps[i, j]
    return eps


def _dot_cols(A: np.ndarray, i: int, j: int) -> np.ndarray:
    """(A^T A)[i, j] of a (d, d, E) stack."""
    s = A[0, i] * A[0, j]
    for m in range(1, A.shape[0]):
        s += A[m, i] * A[m, j]
    return s


# ----------------------------------------------------------------------------------------
# Materials and facets

def material_props(m) -> Dict[str, float]:
    """E, nu and density (SI) of a library material (by name) or a dict of properties."""
    if isinstance(m, str):
        from . import materials

        rec = materials.find(m)
        if rec is None:
            words = m.lower().split()
            rec = next((s for s in materials.solids()
                        if all(w in str(s.get("name", "")).lower() for w in words)), None)
        if rec is None:
            raise KeyError(f"no library material '{m}'")
        m = rec
    from .units import number_of

    try:
        # a text by the window fields' rule: float() read digits of other scripts
        # ("\u0661e7" as 1e7), which a project's check refuses
        props = {"E": number_of(m["E"]), "nu": number_of(m["nu"]),
                 "density": number_of(m["density"]), "name": m["name"] if "name" in m else ""}
    except (KeyError, TypeError, ValueError):
        # a blank value, a text that is no number, or a ply's record (E1, E2, ..., no E)
        props = None
    if props is None or not (props["E"] > 0 and -1 < props["nu"] < 0.5
                             and props["density"] > 0):
        name = m.get("name", "") if isinstance(m, dict) else ""
        raise ValueError(f"material '{name}' needs E > 0, -1 < nu < 0.5 and a density")
    return props


def boundary_facets(cells, X) -> np.ndarray:
    """The outer facets of a simplex mesh (triangles of tetrahedra, segments of triangles),
    ordered so that their normals point out of the body.

    A facet is outer when no other cell has it (a facet of three or more cells is
    dropped too). Rows come in ascending order of their sorted corner numbers; a 3D
    facet (a, b, c) has the outward normal (x_b - x_a) x (x_c - x_a), a 2D facet
    (a, b) with t = x_b - x_a the outward normal (t_y, -t_x).
    """
    cells = np.asarray(cells)
    X = np.asarray(X, dtype=float)
    if cells.ndim != 2 or cells.shape[1] not in (3, 4):
        raise ValueError("cells must be a table of triangles (3 columns) or tetrahedra (4 columns)")
    d = cells.shape[1] - 1
    table, opposite = (_TET_FACETS, _TET_OPPOSITE) if d == 3 else (_TRI_FACETS, _TRI_OPPOSITE)
    n = cells.shape[0]
    cand = cells[:, table].transpose(1, 0, 2).reshape(-1, d)       # row k's block first
    opp = cells[:, opposite].T.reshape(-1)
    keys = np.sort(cand, axis=1)
    order = np.lexsort(keys.T[::-1])
    sk = keys[order]
    if len(sk):
        new = np.ones(len(sk), dtype=bool)
        new[1:] = np.any(sk[1:] != sk[:-1], axis=1)
        starts = np.flatnonzero(new)
        counts = np.diff(np.append(starts, len(sk)))
        first = order[starts[counts == 1]]
    else:
        first = np.zeros(0, dtype=np.int64)
    fac = cand[first]
    o = opp[first]
    if len(fac) and n:
        xa = X[fac[:, 0]]
        if d == 3:
            nrm = np.cross(X[fac[:, 1]] - xa, X[fac[:, 2]] - xa)
        else:
            t = X[fac[:, 1]] - xa
            nrm = np.stack([t[:, 1], -t[:, 0]], axis=1)
        s = np.einsum("ij,ij->i", nrm, X[o] - xa)
        flip = s > 0
        fac[flip] = fac[flip, ::-1]
    return fac.astype(cells.dtype, copy=False).reshape(-1, d)


class Body:
    def __init__(self, name: str, lo: int, hi: int, cells: np.ndarray, facets: np.ndarray,
                 material: Dict[str, Any], fixed: np.ndarray):
        self.name = name
        self.lo = lo
        self.hi = hi
        self.cells = cells
        self.facets = facets
        self.material = material
        self.fixed = fixed

    @property
    def nodes(self) -> np.ndarray:
        return np.arange(self.lo, self.hi)

    def __repr__(self):
        return f"Body({self.name!r}, nodes {self.lo}..{self.hi - 1}, {len(self.cells)} cells)"


def _grid_pairs(lo: np.ndarray, hi: np.ndarray, x: np.ndarray, pts: np.ndarray):
    """Candidate (point, box) pairs through a grid of cells the size of the largest box:
    ``pts`` index rows of ``x``, box j spans ``lo[j]`` to ``hi[j]``. Every point inside a
    box is paired with it, in the order of the points; callers test the pairs exactly."""
    empty = (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))
    cell = float(np.max(hi - lo)) if len(lo) else 0.0
    if not cell > 0:
        return empty
    d = x.shape[1]
    origin = x.min(axis=0) - cell
    key_lo = np.floor((lo - origin) / cell).astype(np.int64)
    key_hi = np.floor((hi - origin) / cell).astype(np.int64)
    dims = key_hi.max(axis=0) + 2

    def lin(k):
        key = k[:, 0]
        for a in range(1, d):
            key = key * dims[a] + k[:, a]
        return key

    keys, ids = [], []
    bnum = np.arange(len(lo), dtype=np.int64)
    for o in itertools.product((0, 1), repeat=d):
        k = key_lo + np.array(o, dtype=np.int64)
        ok = np.all(k <= key_hi, axis=1)
        keys.append(lin(k[ok]))
        ids.append(bnum[ok])
    keys = np.concatenate(keys)
    ids = np.concatenate(ids)
    order = np.argsort(keys, kind="stable")
    keys, ids = keys[order], ids[order]

    with np.errstate(invalid="ignore"):
        nkf = np.floor((x[pts] - origin) / cell)
    inside = np.all((nkf >= 0) & (nkf < dims), axis=1)
    nodes = pts[inside].astype(np.int64)
    nkey = lin(nkf[inside].astype(np.int64))
    a = np.searchsorted(keys, nkey, side="left")
    cnt = np.searchsorted(keys, nkey, side="right") - a
    total = int(cnt.sum())
    if total == 0:
        return empty
    within = np.arange(total) - np.repeat(np.cumsum(cnt) - cnt, cnt)
    return np.repeat(nodes, cnt), ids[np.repeat(a, cnt) + within]


def _to_float(x) -> float:
    """float(x) by the fields' rule (units' reader): a text as a field reads it (digits of
    other scripts and bytes, which float() read, refused); a whole number beyond the doubles
    is an infinity of its sign, which the finiteness checks refuse naming the argument
    (float() said "int too large to convert to float")."""
    from .units import _float

    return _float(x)


def _floats(value, what: Optional[str] = None) -> np.ndarray:
    """``value`` as an array of floats, texts read as :func:`_to_float` reads them and whole
    numbers beyond the doubles infinite."""
    from .units import _float_array

    return _float_array(value, what)


def _vector(value, dim: int, what: str) -> np.ndarray:
    """The first ``dim`` components of the vector ``value`` as floats. A component past them
    other than 0, and a fourth, are refused: the scene has no direction for them (a 2D
    scene under gravity (0, 0, -9.81) had none, and its bodies did not fall), as the window's
    run refuses them."""
    v = _floats(value).reshape(-1)
    if v.size < dim:
        raise ValueError(f"{what} needs {dim} components, not {v.size}")
    if v.size > 3:
        raise ValueError(f"{what} has {v.size} components {v.tolist()}, more than a scene has "
                         f"directions for: give {dim}")
    beyond = [(axis, x) for axis, x in zip("xyz"[dim:], v[dim:].tolist()) if x != 0]
    if beyond:
        axis, x = beyond[0]
        raise ValueError(f"{what} has the {axis} component {x:g}, which a {dim}D scene has no "
                         f"direction for: give {dim} components, or 0 for {axis}")
    if not np.isfinite(v[:dim]).all():
        # taken, the run failed as motion "no longer finite", and a body cannot be taken out
        raise ValueError(f"{what} needs finite components, not {v[:dim].tolist()}")
    return v[:dim].copy()


def _finite_number(value, what: str) -> float:
    v = _to_float(value)
    if not math.isfinite(v):
        raise ValueError(f"{what} must be a finite number, not {v!r}")
    return v


_Study = None   # the study facade's class, bound on first use by Scene._study


def _study_class():
    global _Study
    if _Study is None:
        from .study import Study
        _Study = Study
    return _Study


def _empty(material) -> bool:
    return material is None or (isinstance(material, (str, dict)) and not material)


# ----------------------------------------------------------------------------------------
# The scene

class Scene:
    """Bodies, the ground and gravity; run() integrates their motion."""

    ROT_EVERY = 8
    PEAK_SAMPLES = 16  # stress samples a frame for the largest stress over the run

    def __init__(self, dim: int = 3):
        if dim not in (2, 3):
            raise ValueError("dim is 2 or 3")
        self.dim = int(dim)
        self.bodies: List[Body] = []
        self._X: List[np.ndarray] = []
        self._V: List[np.ndarray] = []
        self._cells: List[np.ndarray] = []
        self._mat: List[np.ndarray] = []
        self._fixed: List[np.ndarray] = []
        self.g = np.zeros(self.dim)
        self.ground_on = False
        self.ground_level = 0.0
        self.ground_friction = 0.3
        self.friction = 0.2
        self.damping = 0.05
        self.thickness = 1.0
        self._prepared: Optional[Dict[str, Any]] = None
        self.mass: Optional[np.ndarray] = None
        self._kern: Optional[Dict[str, Any]] = None

    # -- bodies ---------------------------------------------------------------------------

    def add_mesh(self, name: str, nodes, cells, material, velocity: Sequence[float] = (),
                 spin=None, fixed=None) -> Body:
        """A body from a simplex mesh (nodes, cells: triangles in 2D, tetrahedra in 3D).

        ``nodes`` holds n rows of at least ``dim`` coordinates (further columns are
        dropped), ``cells`` the corners of each cell numbered from 0; cells are
        re-ordered to positive orientation. ``material`` is a library name or a
        mapping with "E", "nu" and "density" (see material_props).
        ``velocity`` (empty: none) is added to every node, m/s; ``spin`` is the
        angular velocity in rad/s about the mean of the nodes: a number in 2D, a
        vector (wx, wy, wz) in 3D. ``fixed`` holds nodes still: None (none), "all"
        (an immovable obstacle) or the indices of the held nodes in this mesh.
        """
        d = self.dim
        X = _floats(nodes)
        if X.ndim != 2 or X.shape[1] < d:
            raise ValueError(f"{name}: nodes need {d} coordinates each, one row a node")
        X = X[:, :d].copy()
        bad = np.flatnonzero(~np.isfinite(X).all(axis=1))
        if bad.size:
            # taken, every run failed as "elements of no volume", and a body cannot be taken
            # out of a scene
            raise ValueError(f"{name}: node {int(bad[0])} lies at {X[bad[0]].tolist()}; give "
                             "every node finite coordinates")
        n = X.shape[0]
        from .units import _whole_array

        C = _whole_array(cells, f"the cells of {name}").copy()
        if C.ndim != 2 or C.shape[1] != d + 1:
            raise ValueError(f"{name}: QorDyn needs linear tetrahedra" if d == 3 else
                             f"{name}: QorDyn needs linear triangles")
        if C.size and (C.min() < 0 or C.max() >= n):
            raise ValueError(f"{name}: cells name nodes outside 0 to {n - 1}, "
                             f"the {n} nodes given")
        mat = material_props(material)
        lo = sum(x.shape[0] for x in self._X)

        if len(C):
            D = X[C[:, 1:]] - X[C[:, :1]]
            neg = _det(D.transpose(0, 2, 1)) < 0
            C[neg, 0], C[neg, 1] = C[neg, 1].copy(), C[neg, 0].copy()

        v = np.zeros((n, d))
        vel = _floats(velocity).reshape(-1)
        if vel.size:
            v += _vector(vel, d, "velocity")
        if spin is not None:
            r = X - X.mean(axis=0)
            if d == 2:
                w = _floats(spin, "spin").reshape(-1)
                if w.size != 1:
                    # its first component was taken: (0, 0, 3) spun the body at 0 rad/s
                    raise ValueError(f"spin in a 2D scene is one number, the angular velocity "
                                     f"about z in rad/s, not {w.tolist()}")
                w = _finite_number(w[0], "spin")
                v += w * np.stack([-r[:, 1], r[:, 0]], axis=1)
            else:
                v += np.cross(_vector(spin, 3, "spin"), r)

        if isinstance(fixed, str) and fixed == "all":
            fx = np.arange(n, dtype=np.int64)
        elif fixed is None:
            fx = np.zeros(0, dtype=np.int64)
        else:
            # a mask of the nodes was held as the nodes 1 and 0
            fx = _whole_array(fixed, f"the held nodes of {name}").reshape(-1)
            if fx.size and (fx.min() < 0 or fx.max() >= n):
                raise ValueError(f"{name}: held nodes lie outside 0 to {n - 1}, the {n} nodes given")

        E, nu, rho = mat["E"], mat["nu"], mat["density"]
        lam = E * nu / ((1 + nu) * (1 - 2 * nu))
        mu = E / (2 * (1 + nu))
        facets = boundary_facets(C, X)
        body = Body(name, lo, lo + n, C + lo, facets + lo, mat, fx + lo)

        self.bodies.append(body)
        self._X.append(X)
        self._V.append(v)
        self._cells.append(C + lo)
        self._mat.append(np.tile([lam, mu, rho], (len(C), 1)).astype(float))
        self._fixed.append(fx + lo)
        self._prepared = None
        return body

    # -- bodies from parts, files and primitive shapes -------------------------------------

    def _study(self):
        return _study_class()("static", dim=self.dim)

    def add_study(self, name: str, study, material=None, size: Optional[float] = None,
                  **kw) -> Body:
        """A body from a qorvane.study.Study's part (meshed with linear elements); fixed may
        name its faces (left, bottom ... or names given with Study.name)."""
        element = "tet4" if self.dim == 3 else "tri3"
        m = study.mesh(size=size, element=element)
        fixed = kw.pop("fixed", None)
        if isinstance(fixed, str) and fixed != "all":
            fixed = [fixed]
        if isinstance(fixed, (list, tuple)) and fixed and isinstance(fixed[0], str):
            fixed = np.unique(np.concatenate(
                [np.asarray(m.node_set(n), dtype=np.int64).reshape(-1) for n in fixed]))
        if _empty(material):
            material = study.project["material"]
        return self.add_mesh(name, m.nodes, m.cells, material, fixed=fixed, **kw)

    def stl(self, name: str, path, material, units: str = "mm",
            mesh_size: Optional[float] = None, **kw) -> Body:
        """A body from an STL file (closed surface): meshed inside with tetrahedra."""
        s = self._study()
        s = s.import_cad(path, units=units)
        bbox = s.project["geometry"]["features"][-1]["params"]["bbox"]
        lo = np.asarray(bbox[:3], dtype=float)
        hi = np.asarray(bbox[3:6], dtype=float)
        size = mesh_size if mesh_size else float(np.max(hi - lo)) / 12
        return self.add_study(name, s, material, size=size, **kw)

    def box(self, name: str, corner, size, material, mesh_size: Optional[float] = None,
            **kw) -> Body:
        """A box from its corner (x, y, z) and size (dx, dy, dz); in 2D a rectangle."""
        s = self._study()
        if self.dim == 3:
            s.box(*corner, *size)
        else:
            s.rectangle(corner[0], corner[1], size[0], size[1])
        h = mesh_size if mesh_size else min(float(v) for v in size) / 3
        return self.add_study(name, s, material, size=h, **kw)

    def sphere(self, name: str, centre, r, material, mesh_size: Optional[float] = None,
               **kw) -> Body:
        """A ball (3D) or a disc (2D)."""
        s = self._study()
        if self.dim == 3:
            s.sphere(*centre, r)
        else:
            s.disk(centre[0], centre[1], r)
        h = mesh_size if mesh_size else float(r) / 3
        return self.add_study(name, s, material, size=h, **kw)

    def cylinder(self, name: str, base, r, h, material, axis=(0, 0, 1),
                 mesh_size: Optional[float] = None, **kw) -> Body:
        s = self._study().cylinder(*base, r, h, axis=axis)
        size = mesh_size if mesh_size else float(r) / 2
        return self.add_study(name, s, material, size=size, **kw)

    def move(self, name: str, d) -> "Scene":
        """Shift a body by d before the run (to place an imported part, for example)."""
        b = self.body(name)
        i = next(k for k, x in enumerate(self.bodies) if x is b)
        self._X[i] = self._X[i] + _vector(d, self.dim, "the shift")
        self._prepared = None
        return self

    def rest_on_ground(self, name: str, gap: float = 1e-5) -> "Scene":
        """Put a body just above the floor (gap above it)."""
        b = self.body(name)
        i = next(k for k, x in enumerate(self.bodies) if x is b)
        up = self.dim - 1
        lowest = self._X[i][:, up].min()
        shift = np.zeros(self.dim)
        shift[up] = self.ground_level + gap - lowest
        return self.move(name, shift)

    def body(self, name: str) -> Body:
        for b in self.bodies:
            if b.name == name:
                return b
        raise KeyError(f"no body '{name}'")

    # -- settings -------------------------------------------------------------------------

    def ground(self, level: float = 0.0, friction: float = 0.3, on: bool = True) -> "Scene":
        """A rigid floor square to z (3D) or y (2D) at level."""
        from .units import _flag

        level = _finite_number(level, "the ground level")
        friction = _finite_number(friction, "the ground friction")
        self.ground_on = _flag(on, "on")
        self.ground_level = level
        self.ground_friction = friction
        return self

    def gravity(self, g=None) -> "Scene":
        """Gravitational acceleration (m/s^2); none given: 9.81 down the last axis."""
        if g is None:
            g = (0.0, 0.0, -9.81) if self.dim == 3 else (0.0, -9.81)
        self.g = _vector(g, self.dim, "gravity")
        return self

    # -- the prepared scene ---------------------------------------------------------------

    @property
    def n_nodes(self) -> int:
        return int(sum(x.shape[0] for x in self._X))

    @property
    def cells(self) -> np.ndarray:
        if not self._cells:
            return np.zeros((0, self.dim + 1), dtype=np.int64)
        return np.vstack(self._cells)

    def _prepare(self) -> Dict[str, Any]:
        """Pack all bodies into the arrays a run reads: masses, element operators,
        facets, surface nodes, held nodes, the stable step and the facet size."""
        if not self.bodies:
            raise ValueError("the scene has no bodies: add one before asking for its time step")
        d = self.dim
        X = np.vstack(self._X)
        C = self.cells
        if len(C) == 0:
            raise ValueError("the bodies have no elements: give them cells")
        mat = np.vstack(self._mat)
        lam, mu, rho = mat[:, 0], mat[:, 1], mat[:, 2]
        N, E = X.shape[0], C.shape[0]

        P = X[C]                                        # E x (d+1) x d
        Dm = (P[:, 1:] - P[:, :1]).transpose(0, 2, 1)   # column i: edge to corner i + 1
        det = _det(Dm)
        vol = det / 6.0 if d == 3 else det / 2.0 * self.thickness
        if not np.all(vol > 0):
            raise ValueError("a body has elements of no volume; mesh it again")
        Dinv = _cofactor(Dm).transpose(0, 2, 1) / det[:, None, None]

        mass = np.bincount(C.reshape(-1), weights=np.repeat(rho * vol / (d + 1), d + 1),
                           minlength=N)

        h = np.empty((d + 1, E))
        for f in range(d + 1):
            alt = [a for a in range(d + 1) if a != f]
            if d == 3:
                A = 0.5 * np.linalg.norm(np.cross(P[:, alt[1]] - P[:, alt[0]],
                                                  P[:, alt[2]] - P[:, alt[0]]), axis=1)
                h[f] = 3.0 * np.abs(det / 6.0) / np.maximum(A, _TINY)
            else:
                L = np.linalg.norm(P[:, alt[1]] - P[:, alt[0]], axis=1)
                h[f] = 2.0 * np.abs(det / 2.0) / np.maximum(L, _TINY)
        hmin = h.min(axis=0)
        c = np.sqrt((lam + 2.0 * mu) / rho)
        dt = float(COURANT * np.min(hmin / c))
        if not (math.isfinite(dt) and dt > 0):
            # a wave speed beyond the range of numbers: no step is stable
            raise ValueError(f"the stable time step works out as {dt:g} s: the elastic modulus "
                             "over the density of a body is beyond the range of numbers; check "
                             "the materials")

        facets = np.vstack([b.facets.reshape(-1, d) for b in self.bodies]).astype(np.int64)
        owner = np.repeat(np.arange(len(self.bodies), dtype=np.int64),
                          [len(b.facets) for b in self.bodies])
        node_body = np.repeat(np.arange(len(self.bodies), dtype=np.int64),
                              [b.hi - b.lo for b in self.bodies])
        surf = np.unique(facets)
        fixed = (np.concatenate(self._fixed).astype(np.int64) if self._fixed
                 else np.zeros(0, dtype=np.int64))
        idx = (C[:, :, None] * d + np.arange(d)).reshape(-1)
        G = -vol[:, None, None] * Dinv.transpose(0, 2, 1)
        fsize = (float(np.median(np.linalg.norm(X[facets[:, 1]] - X[facets[:, 0]], axis=1)))
                 if len(facets) else 0.0)

        # 1 / mass of the nodes that move (held nodes and nodes of no element: 0), for the
        # mass a contact spring joins
        mobility = np.divide(1.0, mass, out=np.zeros(N), where=mass > 0)
        mobility[fixed] = 0.0

        pr = {
            "idx": idx,
            "G": G,
            "mu2": (2.0 * mu)[:, None, None],
            "lamI": lam[:, None, None] * np.eye(d),
            "X": X,
            "C": C,
            "lam": lam.copy(),
            "mu": mu.copy(),
            "vol": vol,
            "Dinv": Dinv,
            "mass": mass,
            "dt": dt,
            "facets": facets,
            "owner": owner,
            "node_body": node_body,
            "surf": surf,
            "fixed": fixed,
            "fsize": fsize,
            "mobility": mobility,
        }
        self._prepared = pr
        self.mass = mass
        return pr

    def time_step(self) -> float:
        """The stable explicit time step (s) of the scene as it stands."""
        pr = self._prepared if self._prepared is not None else self._prepare()
        return pr["dt"]

    # -- element forces -------------------------------------------------------------------

    def _kernel(self, pr: Dict[str, Any]) -> Dict[str, Any]:
        """The element operators of ``pr`` laid out component by component, (d, d, E)
        and (d+1, d, E), which the per-step arithmetic runs on; built once per prepared
        scene."""
        k = self._kern
        if k is not None and k["pr"] is pr and k["G"] is pr["G"] and k["Dinv"] is pr["Dinv"]:
            return k
        d = self.dim
        C = np.asarray(pr["C"], dtype=np.int64)
        k = {"pr": pr, "G": pr["G"], "Dinv": pr["Dinv"],
             "Gc": np.ascontiguousarray(np.transpose(pr["G"], (1, 2, 0))),
             "Dc": np.ascontiguousarray(np.transpose(pr["Dinv"], (1, 2, 0))),
             "mu2": np.ascontiguousarray(np.asarray(pr["mu2"]).reshape(-1)),
             "lam": np.ascontiguousarray(np.asarray(pr["lamI"])[:, 0, 0]),
             # flat positions C[e, a] * d + i, laid out (i, a, e): gathers the corners and
             # scatters the corner forces, corner 0 (row 0 of each i) apart
             "gather": np.ascontiguousarray(C.T[None, :, :] * d + np.arange(d)[:, None, None])}
        k["vol"] = np.ascontiguousarray(pr["vol"], dtype=float)
        k["blocks"] = [(slice(b, b + _BLOCK), np.ascontiguousarray(k["gather"][:, :, b:b + _BLOCK]))
                       for b in range(0, len(C), _BLOCK)]
        k["to0"] = np.ascontiguousarray(k["gather"][:, 0]).reshape(-1)
        k["to1"] = np.ascontiguousarray(k["gather"][:, 1:]).reshape(-1)
        self._kern = k
        return k

    def _rotations(self, F: np.ndarray) -> np.ndarray:
        """The rotation of each deformation gradient (polar decomposition): three Newton
        steps X <- (X + X^-T) / 2, then an SVD for the elements not settled by them
        (err = max |X^T X - I| not below 1e-9, an exactly singular F included), whose
        rotation U V^T is kept of determinant +1."""
        F = np.asarray(F, dtype=float)
        return self._rot_c(np.ascontiguousarray(F.transpose(1, 2, 0))).transpose(2, 0, 1)

    def _rot_c(self, Fc: np.ndarray) -> np.ndarray:
        d = self.dim
        X = Fc.copy()
        bad = np.zeros(X.shape[2], dtype=bool)
        for _ in range(3):
            cof = _cof_c(X)
            det = _det_c(X, cof)
            zero = ~(det != 0)
            if zero.any():
                bad |= zero
                det[zero] = 1.0
            inv = 1.0 / det
            for i in range(d):
                for j in range(d):
                    X[i, j] += cof[i, j] * inv
            X *= 0.5
        err = np.zeros(X.shape[2])
        for i in range(d):
            for j in range(i, d):
                xtx = _dot_cols(X, i, j)
                if i == j:
                    xtx -= 1.0
                np.maximum(err, np.abs(xtx), out=err)
                np.maximum(err, np.where(np.isnan(xtx), np.inf, 0.0), out=err)
        unsettled = bad | ~(err < 1e-9)
        if unsettled.any():
            Fu = Fc[:, :, unsettled].transpose(2, 0, 1)
            finite = np.all(np.isfinite(Fu.reshape(len(Fu), -1)), axis=1)
            Rb = np.full(Fu.shape, np.nan)
            if finite.any():
                U, _, Vt = np.linalg.svd(Fu[finite])
                R = U @ Vt
                neg = _det(R) < 0
                U[neg, :, -1] *= -1.0
                R[neg] = U[neg] @ Vt[neg]
                Rb[finite] = R
            X[:, :, unsettled] = Rb.transpose(1, 2, 0)
        return X

    def _internal(self, x: np.ndarray, pr: Dict[str, Any], want_stress: bool = False,
                  step: int = 0):
        """Co-rotational elastic node forces (N x d); with want_stress also the element
        von Mises stresses and the strain energy.

        F = Ds Dinv, R its rotation, eps = sym(R^T F) - I, sigma = 2 mu eps + lam tr(eps) I,
        corner forces H = R sigma G (G = -vol Dinv^T), corner 0 taking minus their sum.
        The rotations are renewed (and kept in pr["R"]) when stresses are asked for, on
        the first call and every ROT_EVERY steps; in between each element starts from
        the kept R and takes up the turn it has made since by one Newton step on R^T F."""
        d = self.dim
        k = self._kernel(pr)
        N = x.shape[0]
        E = k["Dc"].shape[2]
        flat = np.ascontiguousarray(x, dtype=float).reshape(-1)
        R = pr.get("R")
        refresh = bool(want_stress or R is None or step % self.ROT_EVERY == 0)
        Rall = np.empty((d, d, E)) if refresh else np.transpose(R, (1, 2, 0))
        H = np.empty((d, d, E))
        H0 = np.empty((d, E))
        vm = np.empty(E) if want_stress else None
        se = 0.0
        # Blocks of elements keep the working arrays in cache.
        for sl, gather in k["blocks"]:
            xc = np.take(flat, gather)                          # (d, d+1, B)
            Ds = np.empty((d, d, xc.shape[2]))
            for i in range(d):
                for a in range(d):
                    np.subtract(xc[i, a + 1], xc[i, 0], out=Ds[i, a])
            F = _mm_c(Ds, k["Dc"][:, :, sl])
            if refresh:
                Rc = self._rot_c(F)
                Rall[:, :, sl] = Rc
            else:
                Rc = Rall[:, :, sl]
            S = _mm_c(Rc, F, ta=True)
            eps = _sym_minus_identity(S)
            if not refresh:
                # Take up the turn since the last refresh: one Newton step on S = R^T F
                # gives Q, that turn times a stretch of 1 + O(strain^2); the element works
                # with R Q, and as Q^T S = (S^T S + I) / 2 its strain is the Green strain
                # of S less half its square, the strain of the stretch to third order.
                # Without this the kept R lags the element, and the lagging forces feed
                # energy into anything that spins. Elements strained beyond 5 % or turned
                # inside out since the refresh keep R as it is, with sym(S) - I: their
                # strain then holds the inversion and pushes it back.
                cof = _cof_c(S)
                det = _det_c(S, cof)
                green = np.empty_like(S)
                for i in range(d):
                    for j in range(i, d):
                        green[i, j] = _dot_cols(S, i, j)
                        green[i, j] -= 1.0 if i == j else 0.0
                        green[i, j] *= 0.5
                        green[j, i] = green[i, j]
                sq = _mm_c(green, green)
                sq *= 0.5
                green -= sq
                keep = ~(det > 0) | (np.abs(green).reshape(d * d, -1).max(axis=0) > 0.05)
                det[keep] = 1.0
                Q = cof
                Q /= det
                Q += S
                Q *= 0.5
                if keep.any():
                    Q[:, :, keep] = np.eye(d)[:, :, None]
                    green[:, :, keep] = eps[:, :, keep]
                Rc = _mm_c(Rc, Q)
                eps = green
            tr = eps[0, 0] + eps[1, 1]
            if d == 3:
                tr += eps[2, 2]
            sig = eps * k["mu2"][sl]
            ltr = k["lam"][sl] * tr
            for i in range(d):
                sig[i, i] += ltr
            Hb = _mm_c(_mm_c(Rc, sig), k["Gc"][:, :, sl])
            H[:, :, sl] = Hb
            H0[:, sl] = Hb.sum(axis=1)
            if want_stress:
                if d == 3:
                    s11, s22, s33 = sig[0, 0], sig[1, 1], sig[2, 2]
                    vm[sl] = np.sqrt(0.5 * ((s11 - s22) ** 2 + (s22 - s33) ** 2 + (s33 - s11) ** 2)
                                     + 3.0 * (sig[0, 1] ** 2 + sig[1, 2] ** 2 + sig[0, 2] ** 2))
                else:
                    s11, s22 = sig[0, 0], sig[1, 1]
                    szz = k["lam"][sl] * tr
                    vm[sl] = np.sqrt(0.5 * ((s11 - s22) ** 2 + (s22 - szz) ** 2 + (szz - s11) ** 2)
                                     + 3.0 * sig[0, 1] ** 2)
                se += float(np.sum(0.5 * k["vol"][sl] * np.einsum("ije,ije->e", sig, eps)))
        if refresh:
            pr["R"] = Rall.transpose(2, 0, 1)
        forces = np.bincount(k["to1"], weights=H.reshape(-1), minlength=N * d)
        forces -= np.bincount(k["to0"], weights=H0.reshape(-1), minlength=N * d)
        forces = forces.reshape(N, d)
        if not want_stress:
            return forces, None, None
        return forces, vm, se

    # -- contact --------------------------------------------------------------------------

    def _candidates(self, x: np.ndarray, pr: Dict[str, Any], margin: float):
        """(node, facet) pairs near enough to touch soon: surface nodes of one body against the
        facets of another, found through a grid of cells the size of the largest facet."""
        empty = (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))
        facets, owner, node_body, surf = pr["facets"], pr["owner"], pr["node_body"], pr["surf"]
        if len(self.bodies) < 2 or len(facets) == 0:
            return empty
        P = x[facets]
        flo = P.min(axis=1) - margin
        fhi = P.max(axis=1) + margin
        rep_nodes, rep_fac = _grid_pairs(flo, fhi, x, surf)
        if len(rep_nodes) == 0:
            return empty
        other = owner[rep_fac] != node_body[rep_nodes]
        rep_nodes, rep_fac = rep_nodes[other], rep_fac[other]
        q = x[rep_nodes]
        near = np.all((flo[rep_fac] <= q) & (q <= fhi[rep_fac]), axis=1)
        return rep_nodes[near].astype(np.int64), rep_fac[near].astype(np.int64)

    def _contact(self, x: np.ndarray, v: np.ndarray, pr: Dict[str, Any], cand, f: np.ndarray,
                 dt: float) -> float:
        """Penalty forces between bodies, for the candidate (node, facet) pairs; returns the
        total normal force.

        A node is inside a body when the nearest facet of that body has it behind: of the
        facets whose plane lies within 0.6 facet sizes of the node and that it projects
        onto (2 % of tolerance at their edges), the one of the smallest distance. A node
        just outside an edge, in front of one facet and behind the plane of the facet round
        the corner, is outside. A node inside several bodies pushes on the facet it is
        least deep behind."""
        nodes, fac = cand
        if len(nodes) == 0:
            return 0.0
        d = self.dim
        # unit normals once per facet, then gathered for the pairs (far more pairs than facets)
        A = x[pr["facets"]]
        a_f = A[:, 0]
        if d == 3:
            n_f = np.cross(A[:, 1] - a_f, A[:, 2] - a_f)
        else:
            t = A[:, 1] - a_f
            n_f = np.stack([t[:, 1], -t[:, 0]], axis=1)
        n_f /= np.maximum(np.linalg.norm(n_f, axis=1), _TINY)[:, None]
        p = x[nodes]
        n = n_f[fac]
        gap = np.einsum("ij,ij->i", p - a_f[fac], n)
        window = 0.6 * pr["fsize"]
        if not np.any((gap < 0) & (gap > -window)):
            return 0.0
        near = np.abs(gap) < window
        nodes, fac, p, n, gap = nodes[near], fac[near], p[near], n[near], gap[near]
        F = pr["facets"][fac]
        P = A[fac]
        a = P[:, 0]
        q = p - gap[:, None] * n
        if d == 3:
            v0, v1, v2 = P[:, 1] - a, P[:, 2] - a, q - a
            d00 = np.einsum("ij,ij->i", v0, v0)
            d01 = np.einsum("ij,ij->i", v0, v1)
            d11 = np.einsum("ij,ij->i", v1, v1)
            d20 = np.einsum("ij,ij->i", v2, v0)
            d21 = np.einsum("ij,ij->i", v2, v1)
            den = np.maximum(d00 * d11 - d01 * d01, _TINY)
            w1 = (d11 * d20 - d01 * d21) / den
            w2 = (d00 * d21 - d01 * d20) / den
            W = np.stack([1.0 - w1 - w2, w1, w2], axis=1)
        else:
            t = P[:, 1] - a
            s = np.einsum("ij,ij->i", q - a, t) / np.maximum(np.einsum("ij,ij->i", t, t), _TINY)
            W = np.stack([1.0 - s, s], axis=1)
        ok = np.all(W > -0.02, axis=1)
        if not np.any(ok):
            return 0.0
        nodes, F, n, gap, W = nodes[ok], F[ok], n[ok], gap[ok], W[ok]
        owner = pr["owner"][fac[ok]]
        order = np.lexsort((np.abs(gap), owner, nodes))      # the nearest facet of each body
        nodes, F, n, gap, W, owner = (nodes[order], F[order], n[order], gap[order], W[order],
                                      owner[order])
        first = np.ones(len(nodes), dtype=bool)
        first[1:] = (nodes[1:] != nodes[:-1]) | (owner[1:] != owner[:-1])
        inside = first & (gap < 0)
        if not np.any(inside):
            return 0.0
        nodes, F, n, gap, W = nodes[inside], F[inside], n[inside], gap[inside], W[inside]
        order = np.lexsort((-gap, nodes))
        nodes, F, n, gap, W = nodes[order], F[order], n[order], gap[order], W[order]
        first = np.ones(len(nodes), dtype=bool)
        first[1:] = nodes[1:] != nodes[:-1]
        nodes, F, n, gap, W = nodes[first], F[first], n[first], gap[first], W[first]

        # The spring joins the node to the facet point, whose mass for a force there is
        # 1 / sum W_j^2 / m_j: it is sized on the pair's reduced mass, so that it rings at
        # sqrt(KAPPA) / dt whatever the masses. Sized on the node's mass alone, a heavy node
        # on the facet of light nodes (a steel ball on small aluminium elements) made the
        # facet ring faster than the step can follow, and the contact force grew unbounded.
        mob = pr["mobility"]
        joint = mob[nodes] + np.einsum("ij,ij->i", W * W, mob[F])
        m = np.divide(1.0, joint, out=pr["mass"][nodes].copy(), where=joint > 0)
        kpen = KAPPA * m / dt ** 2
        vrel = v[nodes] - np.einsum("ij,ijk->ik", W, v[F])
        vn = np.einsum("ij,ij->i", vrel, n)
        c = 2.0 * self.damping * np.sqrt(kpen * m)
        fn = np.maximum(-kpen * gap - c * vn, 0.0)
        ft_dir = vrel - vn[:, None] * n
        vt = np.linalg.norm(ft_dir, axis=1)
        ft = -self.friction * (fn / np.sqrt(vt * vt + _VREG2))[:, None] * ft_dir
        force = fn[:, None] * n + ft
        N = f.shape[0]
        where = np.concatenate([nodes] + [F[:, j] for j in range(d)])
        for kk in range(d):
            w = np.concatenate([force[:, kk]] + [-W[:, j] * force[:, kk] for j in range(d)])
            f[:, kk] += np.bincount(where, weights=w, minlength=N)
        return float(fn.sum())

    def _ground(self, x: np.ndarray, v: np.ndarray, pr: Dict[str, Any], f: np.ndarray,
                dt: float) -> float:
        """Penalty and friction forces of the floor on the nodes below it; returns the total
        normal force."""
        if not self.ground_on:
            return 0.0
        up = self.dim - 1
        pen = self.ground_level - x[:, up]
        idx = np.flatnonzero(pen > 0)
        if len(idx) == 0:
            return 0.0
        m = pr["mass"][idx]
        kpen = KAPPA * m / dt ** 2
        c = 2.0 * self.damping * np.sqrt(kpen * m)
        fn = np.maximum(kpen * pen[idx] - c * v[idx, up], 0.0)
        f[idx, up] += fn
        vt = v[idx].copy()
        vt[:, up] = 0.0
        s2 = np.einsum("ij,ij->i", vt, vt)
        f[idx] -= (self.ground_friction * fn / np.sqrt(s2 + _GROUND_VREG2))[:, None] * vt
        return float(fn.sum())

    # -- the start ------------------------------------------------------------------------

    def _inside_other(self, pr: Dict[str, Any], tol: float):
        """(surface node, body) pairs where the node lies inside another body deeper than
        ``tol``: in the closure of one of its elements (found through a grid of cells the
        size of the largest element) and not within ``tol`` of one of its outer facets, so
        that nodes on a facet, edge or corner of a body they touch are not inside."""
        X, C, d = pr["X"], pr["C"], self.dim
        surf = pr["surf"].astype(np.int64)
        none = (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))
        if len(self.bodies) < 2 or len(surf) == 0:
            return none
        P = X[C]
        nodes, elems = _grid_pairs(P.min(axis=1), P.max(axis=1), X, surf)
        if len(nodes) == 0:
            return none
        node_body = pr["node_body"]
        elem_body = node_body[C[elems, 0]]
        other = elem_body != node_body[nodes]
        nodes, elems, elem_body = nodes[other], elems[other], elem_body[other]
        lam = np.einsum("eij,ej->ei", pr["Dinv"][elems], X[nodes] - X[C[elems, 0]])
        lam = np.column_stack([1.0 - lam.sum(axis=1), lam])
        closed = np.all(lam >= -1e-9, axis=1)
        n_bodies = len(self.bodies)
        inside = np.unique(nodes[closed] * n_bodies + elem_body[closed])
        if len(inside) == 0:
            return none
        # within tol of an outer facet of that body: on its surface, not inside
        cn, cf = self._candidates(X, pr, tol)
        F = pr["facets"][cf]
        A0 = X[F[:, 0]]
        if d == 3:
            nrm = np.cross(X[F[:, 1]] - A0, X[F[:, 2]] - A0)
        else:
            t = X[F[:, 1]] - A0
            nrm = np.stack([t[:, 1], -t[:, 0]], axis=1)
        length = np.maximum(np.linalg.norm(nrm, axis=1), _TINY)
        gap = np.einsum("ij,ij->i", X[cn] - A0, nrm) / length
        T = np.stack([X[F[:, j]] - A0 for j in range(1, d)], axis=2)     # pairs x d x (d-1)
        q = X[cn] - A0 - (gap / length)[:, None] * nrm
        G = np.einsum("pki,pkj->pij", T, T)
        r = np.einsum("pki,pk->pi", T, q)
        good = np.abs(np.linalg.det(G)) > _TINY
        W = np.zeros((len(cn), d - 1))
        W[good] = np.linalg.solve(G[good], r[good][..., None])[..., 0]
        on = good & (np.abs(gap) <= tol) & np.all(W >= -1e-9, axis=1) & \
            (W.sum(axis=1) <= 1 + 1e-9)
        surface = np.unique(cn[on] * n_bodies + pr["owner"][cf[on]])
        deep = inside[~np.isin(inside, surface)]
        return deep // n_bodies, deep % n_bodies

    def _check_start(self, pr: Dict[str, Any]) -> None:
        """Refuse a start with a body below the floor or bodies inside one another, deeper
        than a millionth of the facet size: the penalty springs, sized for the small
        overlaps of one step, threw a body that starts deep in the floor away with many
        times its energy, and two bodies that start well inside one another felt nothing of
        each other."""
        mass, fixed = pr["mass"], pr["fixed"]
        free = mass > 0
        free[fixed] = False
        tol = 1e-6 * pr["fsize"]
        if self.ground_on:
            depth = np.where(free, self.ground_level - pr["X"][:, self.dim - 1], 0.0)
            i = int(np.argmax(depth))
            if depth[i] > tol:
                b = self.bodies[int(pr["node_body"][i])]
                raise ValueError(f"{b.name} starts {depth[i]:.3g} m below the floor (at "
                                 f"{self.ground_level:g} m): move it up onto the floor or "
                                 "lower the floor")
        nodes, owners = self._inside_other(pr, tol)
        movable = np.array([bool(np.any(free[b.lo:b.hi])) for b in self.bodies], dtype=bool)
        keep = movable[pr["node_body"][nodes]] | movable[owners]
        nodes, owners = nodes[keep], owners[keep]
        if len(nodes):
            first = int(pr["node_body"][nodes[0]])
            b, a = self.bodies[first], self.bodies[int(owners[0])]
            k = int(np.count_nonzero((pr["node_body"][nodes] == first) & (owners == owners[0])))
            raise ValueError(f"{b.name} and {a.name} start inside one another ({k} surface "
                             f"node(s) of {b.name} lie inside {a.name}): move them apart so "
                             "that they at most touch")

    # -- the run --------------------------------------------------------------------------

    def run(self, duration: float, frames: int = 60, progress: Optional[Callable[[float], Any]] = None,
            max_steps: int = 2000000, stop: Optional[Callable[[], Any]] = None) -> "Result":
        """Integrate the motion for duration seconds, keeping frames snapshots."""
        if not self.bodies:
            raise ValueError("add at least one body")
        duration = _to_float(duration)
        if not (math.isfinite(duration) and duration > 0):
            raise ValueError(f"the duration must be a positive number of seconds, not {duration:g}")
        from .units import _whole

        # int() read digits of other scripts and bytes; NaN failed in its own words (and as
        # the step limit, lifted the limit)
        frames = _whole(frames, "frames")
        max_steps = _whole(max_steps, "max_steps")
        g = np.asarray(self.g, dtype=float).reshape(-1)
        if g.size < self.dim:
            raise ValueError(f"gravity needs {self.dim} components, not {g.size}: set it again "
                             "with gravity()")
        g = g[:self.dim].reshape(1, -1)
        pr = self._prepare()
        free_orphans = (pr["mass"] == 0)
        free_orphans[pr["fixed"]] = False
        if np.any(free_orphans):
            i = int(np.flatnonzero(free_orphans)[0])
            b = self.bodies[int(pr["node_body"][i])]
            k = int(np.count_nonzero(free_orphans[b.lo:b.hi]))
            raise ValueError(f"{b.name}: {k} node(s) belong to no element, node {i - b.lo} first; "
                             "leave them out of the body's nodes or hold them fixed")
        self._check_start(pr)
        dt0 = pr["dt"]
        steps = int(math.ceil(duration / dt0))
        if steps > max_steps:
            raise ValueError(f"{steps:,} steps of {dt0:.3g} s are needed for {duration:g} s "
                             f"(the limit is {max_steps:,}): shorten the time, make the elements "
                             "larger or start the bodies closer")
        dt = duration / steps
        x = pr["X"].copy()
        v = np.vstack(self._V).astype(float)
        mass = pr["mass"]
        m = mass[:, None]
        m_div = np.where(m > 0, m, 1.0)      # held nodes of no element: no force, no division
        fixed = pr["fixed"]
        v[fixed] = 0.0
        every = max(1, steps // max(1, frames))
        margin = 2.0 * pr["fsize"]
        cand = self._candidates(x, pr, margin)
        x_at_cand = x.copy()
        many = len(self.bodies) >= 2

        C, vol = pr["C"], pr["vol"]
        d = self.dim
        cflat = C.reshape(-1)
        vol_at_node = np.maximum(np.bincount(cflat, weights=np.repeat(vol, d + 1),
                                             minlength=len(x)), _TINY)
        # The stresses are also sampled between the frames, PEAK_SAMPLES times a frame, for
        # the largest stress of each node and of each body over the run.
        probe = max(1, every // self.PEAK_SAMPLES)
        peak_vm = np.zeros(len(x))
        ranges = [(b.lo, b.hi) for b in self.bodies]
        body_peak = [(0.0, -1.0)] * len(ranges)

        def nodal_vm(vm):
            return np.bincount(cflat, weights=np.repeat(vol * vm, d + 1), minlength=len(x)) \
                / vol_at_node

        def note_peak(nodal, t):
            np.maximum(peak_vm, nodal, out=peak_vm)
            for i, (lo, hi) in enumerate(ranges):
                top = float(nodal[lo:hi].max()) if hi > lo else 0.0
                if top > body_peak[i][1]:
                    body_peak[i] = (t, top)

        T: List[float] = []
        XS: List[np.ndarray] = []
        VM: List[np.ndarray] = []
        KE: List[float] = []
        SE: List[float] = []
        CF: List[float] = []
        GF: List[float] = []

        def record(t):
            if not np.all(np.isfinite(x)):
                raise ValueError(f"the motion became unstable by t = {t:g} s (positions are no "
                                 "longer finite); check the materials and the set-up")
            _, vm, se = self._internal(x, pr, want_stress=True)
            nodal = nodal_vm(vm)
            note_peak(nodal, t)
            T.append(t)
            XS.append(x.astype(np.float32))
            VM.append(nodal.astype(np.float32))
            KE.append(float(0.5 * np.sum(mass * np.einsum("ij,ij->i", v, v))))
            SE.append(se)

        t0 = time.perf_counter()
        record(0.0)
        peak_contact = peak_ground = 0.0
        window = force_window()
        ring = np.zeros((2, window))            # the last totals of contact and floor force
        s = 0
        for s in range(1, steps + 1):
            sample = s % probe == 0 and s % every != 0
            f, vm, _se = self._internal(x, pr, want_stress=sample, step=s)
            if sample:
                note_peak(nodal_vm(vm), (s - 1) * dt)
            f += m * g
            if many and np.max(np.abs(x - x_at_cand)) > 0.5 * margin:
                cand = self._candidates(x, pr, margin)
                x_at_cand = x.copy()
            ring[0, s % window] = self._contact(x, v, pr, cand, f, dt)
            ring[1, s % window] = self._ground(x, v, pr, f, dt)
            held = min(s, window)
            peak_contact = max(peak_contact, float(ring[0].sum()) / held)
            peak_ground = max(peak_ground, float(ring[1].sum()) / held)
            v += dt * f / m_div
            v[fixed] = 0.0
            x += dt * v
            if s % every == 0 or s == steps:
                record(s * dt)
                CF.append(peak_contact)
                GF.append(peak_ground)
                peak_contact = peak_ground = 0.0
                if progress is not None:
                    progress(s / steps)
                if stop is not None and stop():
                    break
        X_frames = np.stack(XS)
        vm_frames = np.stack(VM)
        elapsed = time.perf_counter() - t0
        return Result(self, T, X_frames, vm_frames, KE, SE, CF, s, dt, elapsed, GF,
                      peak=(peak_vm.astype(np.float32), body_peak))


# ----------------------------------------------------------------------------------------
# Results

def _as_array(a):
    return a if isinstance(a, np.ndarray) else np.asarray(a, dtype=np.float64)


class Result:
    """Frames of a QorDyn run: times, node positions, nodal von Mises stress, energies.

    ``contact`` and ``ground`` hold, for each frame after the first, the largest total
    normal force between the bodies and on the floor since the frame before, each total
    averaged over the last ``force_window()`` steps (N; in 2D on the slice of
    ``thickness``)."""

    def __init__(self, scene: Scene, t, X, vm, ke, se, contact, steps: int, dt: float,
                 elapsed: float, ground=None, peak=None):
        self.scene = scene
        self.t = _as_array(t)
        self.X = X
        self.vm = vm
        self.kinetic = _as_array(ke)
        self.strain = _as_array(se)
        self.contact = contact
        self.ground = list(ground) if ground is not None else [0.0] * len(contact)
        self.steps = steps
        self.dt = dt
        self.elapsed = elapsed
        # the largest stress of each node over the run and (time, stress) of each body, from
        # samples between the frames as well; None: from the frames only
        self.vm_peak, self._body_peak = (None, None) if peak is None else peak

    def body(self, name: str) -> Body:
        return self.scene.body(name)

    def _range(self, name):
        if name is None:
            return slice(0, self.scene.n_nodes)
        b = self.scene.body(name)
        return slice(b.lo, b.hi)

    def max_stress(self, name: Optional[str] = None) -> float:
        """The largest von Mises stress (Pa) at any time, in one body or in all."""
        if self.vm_peak is not None:
            return float(np.max(self.vm_peak[self._range(name)]))
        return float(np.max(self.vm[:, self._range(name)]))

    def peak(self, name: Optional[str] = None) -> Tuple[float, float]:
        """(time, von Mises stress) of the largest stress in a body (or all)."""
        if self._body_peak is not None:
            if name is None:
                return max(self._body_peak, key=lambda p: p[1])
            return self._body_peak[self.scene.bodies.index(self.scene.body(name))]
        per_frame = np.max(self.vm[:, self._range(name)], axis=1)
        k = int(np.argmax(per_frame))
        return float(self.t[k]), float(per_frame[k])

    def centre(self, name: str) -> np.ndarray:
        """The path of a body's centre of mass, one row a frame."""
        r = self._range(name)
        m = np.asarray(self.scene.mass, dtype=np.float64)[r]
        return np.einsum("i,fij->fj", m, np.asarray(self.X[:, r], dtype=np.float64)) / m.sum()

    def displacement(self) -> np.ndarray:
        """Displacement of every node in every frame from the first frame."""
        return self.X - self.X[0]

    def write_vtk(self, folder, every: int = 1) -> List[str]:
        """One VTK file a frame (positions, displacement and von Mises), for ParaView."""
        from .model import Mesh

        os.makedirs(folder, exist_ok=True)
        element = "tet4" if self.scene.dim == 3 else "tri3"
        X = self.X
        paths = []
        for k in range(0, len(self.t), every):
            m = Mesh.from_arrays(np.asarray(X[k], dtype=np.float64), self.scene.cells, element)
            path = os.path.join(folder, "qordyn_%04d.vtk" % k)
            m.write_vtk(path, point_data={
                "von_mises": np.asarray(self.vm[k], dtype=np.float64),
                "displacement": np.asarray(X[k] - X[0], dtype=np.float64)})
            paths.append(path)
        return paths

    def summary(self) -> str:
        """A few lines: counts and timing, the largest stress of each body, the largest
        contact and floor forces and the energy kept."""
        sc = self.scene
        lines = ["QorDyn: %d bodies, %d nodes, %d elements, %d steps of %.3g s (%.4g s) in %.1f s"
                 % (len(sc.bodies), sc.n_nodes, len(sc.cells), self.steps, self.dt,
                    self.t[-1], self.elapsed)]
        for b in sc.bodies:
            when, stress = self.peak(b.name)
            lines.append("  %s: largest von Mises %.4g MPa at t = %.4g ms (%s)"
                         % (b.name, stress / 1e6, when * 1000.0, b.material["name"]))
        if len(self.contact) and max(self.contact) > 0:
            lines.append("  largest contact force between the bodies %.4g N" % max(self.contact))
        if len(self.ground) and max(self.ground) > 0:
            lines.append("  largest force on the floor %.4g N" % max(self.ground))
        energy = self.kinetic + self.strain
        e0, e1 = energy[0], energy[-1]
        # a start at rest has the strain energy of rounding (1e-30 J), against which the
        # energy a fall gains read as 5e29 % of the start
        if e0 > 1e-9 * float(np.max(energy)):
            lines.append("  energy (kinetic + strain) at the end: %.1f %% of the start"
                         % (100.0 * e1 / e0))
        return "\n".join(lines)
