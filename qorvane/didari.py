"""QorDidari: a virtual wind or water tunnel around a body.

When the tunnel is on, the body (the project's shapes, sketch features or an
imported CAD part) is cut out of a box-shaped enclosure filled with fluid.
The flow runs along +x: it enters through the boundary "inlet" at the low-x
end and leaves through "outlet"; the enclosure's walls are "sides", free-slip
so that they grow no boundary layer; an optional "floor" lies under the body
(a car, a building), still or moving with the air; the body's surface is
"body".  Every distance of the enclosure is a multiple of L, the largest
dimension of the body's bounding box (x and y in 2D; x, y and z in 3D).

Forces are reported as coefficients C = F / (q A) with the dynamic pressure
q = rho U^2 / 2 and the reference area A: the frontal area projected on the
plane normal to the flow (in 2D the frontal height, per unit depth), or the
"area" of the settings when one is given.  Drag is along x, lift along y in
2D and along z in 3D, the side force along y in 3D.  Vortex shedding is
reported as the Strouhal number St = f L / U.

The enclosure must be large enough for its walls not to disturb the flow: the
blockage ratio (frontal area over the tunnel's cross-section) should stay
below about 5 %; above that the walls raise the measured drag noticeably and
the enclosure should be made larger.  Nothing here enforces the rule.
"""

import copy
import math
from collections.abc import Mapping

import numpy as np

__all__ = [
    "DEFAULTS", "settings", "check", "name_list", "boundary_conditions",
    "box", "sizes", "wake_box", "coefficients", "shedding", "frontal_area",
]

#: Tunnel settings of a new project.  Distances are multiples of L; a size of
#: 0 means automatic (L/40 at the body, L/15 in the wake); an area of 0 means
#: the frontal area measured on the mesh.
DEFAULTS = {
    "on": False,
    "upstream": 3.0,
    "downstream": 8.0,
    "side": 3.0,
    "floor": False,
    "moving_floor": True,
    "speed": 10.0,
    "intensity": 0.01,
    "body_size": 0.0,
    "wake_size": 0.0,
    "wake_length": 3.0,
    "grow": 2.0,
    "area": 0.0,
}


def settings(g):
    """The geometry's tunnel settings laid over :data:`DEFAULTS`, as a new mapping.

    Stored values win and keep the defaults' key order; stored keys unknown
    to the defaults follow in their stored order.  Values are not checked; a
    damaged record (not a mapping, as in a hand-edited file) reads as none.
    """
    out = copy.deepcopy(DEFAULTS)
    stored = g.get("didari")
    if isinstance(stored, Mapping):
        for key, value in stored.items():
            out[key] = copy.deepcopy(value)
    return out


def check(t):
    """None when the speed is usable, otherwise the message saying why."""
    try:
        speed = float(t["speed"])
    except (TypeError, ValueError, OverflowError):
        return "QorDidari: the speed must be a number"
    if not speed > 0:
        return "QorDidari: the speed must be greater than zero"
    return None


def name_list(t):
    """Boundary names of a tunnel run: inlet, outlet, sides, [floor,] body."""
    names = ["inlet", "outlet", "sides"]
    if t.get("floor"):
        names.append("floor")
    names.append("body")
    return names


def boundary_conditions(t, dim):
    """Inlet, outlet, sides, floor and body conditions for the GUI project.

    Flow ("cfd") conditions with their fields as texts in SI units; ``dim``
    is accepted for the callers' sake, 2D and 3D get the same records.
    """
    speed = repr(float(t["speed"]))
    intensity = repr(float(t.get("intensity", 0.01)))
    bcs = {
        "inlet": {"type": "inlet", "vx": speed, "vy": "0", "vz": "0", "t": "",
                  "intensity": intensity, "profile": "uniform"},
        "outlet": {"type": "outlet", "p": "0"},
        "sides": {"type": "symmetry"},
        "body": {"type": "wall", "vx": "", "vy": "", "vz": "", "t": "", "q": ""},
    }
    if t.get("floor"):
        bcs["floor"] = {"type": "wall", "vx": speed if t.get("moving_floor", True) else "",
                        "vy": "", "vz": "", "t": "", "q": ""}
    return bcs


def box(lo, hi, t, dim):
    """The enclosure (lo, hi) around a body with bounding box (lo, hi), and L.

    Upstream (-x) the enclosure reaches "upstream" x L, downstream (+x)
    "downstream" x L, and "side" x L on the other axes; with a floor its
    lower side along the up axis (y in 2D, z in 3D) touches the body.  In 2D
    both z coordinates are 0.  Raises ValueError for a body of zero size and
    for a distance that is not greater than zero or not finite.
    """
    dim = int(dim)
    lo = np.array(lo, dtype=float)
    hi = np.array(hi, dtype=float)
    span = hi - lo
    L = float(np.max(span[:dim]))
    if not L > 0:
        raise ValueError("the body has zero size")
    dist = {}
    for key in ("upstream", "downstream", "side"):
        try:
            dist[key] = float(t[key])
        except OverflowError:   # a whole number of hundreds of digits
            dist[key] = math.inf
        if not dist[key] > 0:
            raise ValueError("QorDidari: the " + key + " distance must be greater than zero")
        if dist[key] == math.inf:
            # an endless enclosure has no wall that Gmsh could name
            raise ValueError("QorDidari: the " + key + " distance must be a finite number")
    blo, bhi = lo.copy(), hi.copy()
    blo[0] = lo[0] - dist["upstream"] * L
    bhi[0] = hi[0] + dist["downstream"] * L
    for axis in range(1, dim):
        blo[axis] = lo[axis] - dist["side"] * L
        bhi[axis] = hi[axis] + dist["side"] * L
    if t.get("floor"):
        blo[dim - 1] = lo[dim - 1]
    if dim == 2:
        blo[2] = 0.0
        bhi[2] = 0.0
    return blo, bhi, L


def sizes(t, L):
    """(body element size, wake element size); a size of 0 means L/40 and L/15."""
    body = float(t.get("body_size") or 0)
    wake = float(t.get("wake_size") or 0)
    return (body if body != 0 else L / 40, wake if wake != 0 else L / 15)


def wake_box(lo, hi, t, dim, L, didari_hi):
    """Refinement box for the wake: from just ahead of the body to wake_length behind it.

    The body's box grown by L/4 on every side, stretched downstream to
    "wake_length" x L behind the body but no further than the outlet; in 2D
    the z range is -1 to 1.  Returns [xmin, ymin, zmin, xmax, ymax, zmax].
    """
    lo = np.array(lo, dtype=float)
    hi = np.array(hi, dtype=float)
    wlo = lo - 0.25 * L
    whi = hi + 0.25 * L
    end = hi[0] + float(t.get("wake_length", 3.0)) * L
    outlet = float(didari_hi[0])
    whi[0] = outlet if outlet < end else end
    if dim == 2:
        wlo[2], whi[2] = -1.0, 1.0
    return [float(v) for v in wlo] + [float(v) for v in whi]


def coefficients(force, rho, U, area):
    """Drag, lift (and side force in 3D) coefficients; lift is along +y in 2D, +z in 3D.

    Two force components give {"Cd", "Cl"}, any other number
    {"Cd", "Cs", "Cl"}.  A zero reference area gives infinities, not an error.
    """
    q = np.float64(0.5) * rho * U * U * area
    f = np.asarray(force, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        if f.shape[0] == 2:
            return {"Cd": float(f[0] / q), "Cl": float(f[1] / q)}
        return {"Cd": float(f[0] / q), "Cs": float(f[1] / q), "Cl": float(f[2] / q)}


def shedding(t, cd, cl, U, L, settle=0.5):
    """Vortex shedding from a force history.

    The first ``settle`` fraction of the run's time span is skipped as
    start-up.  The shedding period is the mean spacing of the upward crossings
    of the lift coefficient through its mean (crossing times interpolated
    linearly), and the Strouhal number St = f L / U = L / (U period).  Over
    the whole periods between the first and last crossing the drag is
    averaged with time weights, and the lift and drag amplitudes are half
    their ranges.  Returns {"strouhal", "period", "cd_mean", "cl_amplitude",
    "cd_amplitude", "periods"}, or None when the history has fewer than 8
    samples or fewer than two whole periods remain.
    """
    t = np.asarray(t, dtype=float)
    cd = np.asarray(cd, dtype=float)
    cl = np.asarray(cl, dtype=float)
    if t.shape[0] < 8:
        return None
    keep = t >= t[0] + settle * (t[-1] - t[0])
    t, cd, cl = t[keep], cd[keep], cl[keep]
    c = cl - np.mean(cl) if cl.size else cl
    up = np.nonzero((c[:-1] < 0) & (c[1:] >= 0))[0]
    if up.size < 3:
        return None
    tc = t[up] - c[up] * (t[up + 1] - t[up]) / (c[up + 1] - c[up])
    period = float(np.mean(np.diff(tc)))
    whole = (t >= tc[0]) & (t <= tc[-1])
    tw, cdw, clw = t[whole], cd[whole], cl[whole]
    w = np.gradient(tw)
    return {
        "strouhal": float(L / (U * period)),
        "period": period,
        "cd_mean": float(np.sum(cdw * w) / np.sum(w)),
        "cl_amplitude": float(0.5 * (np.max(clw) - np.min(clw))),
        "cd_amplitude": float(0.5 * (np.max(cdw) - np.min(cdw))),
        "periods": int(up.size - 1),
    }


_GRID = 1200  # cells across the larger extent of the silhouette


def _facet_triangles(mesh, name):
    """Corner triangles (M x 3 node indices) of the faces of a facet set.

    Triangles keep their corners; quadrilaterals are split along the corner
    diagonal 0-2.  Facets of other widths (edges) are skipped.
    """
    blocks = []
    for conn in mesh.facets(name).values():
        conn = np.asarray(conn, dtype=np.int64)
        if conn.ndim != 2:
            continue
        width = conn.shape[1]
        if width in (3, 6):
            blocks.append(conn[:, :3])
        elif width in (4, 8, 9):
            blocks.append(conn[:, [0, 1, 2]])
            blocks.append(conn[:, [0, 2, 3]])
    if not blocks:
        return np.empty((0, 3), dtype=np.int64)
    return np.vstack(blocks)


def frontal_area(mesh, name="body"):
    """Frontal area of a meshed body seen along the flow (+x).

    In 2D the body's height (largest minus smallest y of the set's nodes),
    which is the frontal area per metre of depth.  In 3D the faces of the
    facet set are projected onto the y-z plane and rasterised on a grid whose
    larger side has 1200 cells; a cell counts once when its centre lies in at
    least one projected (closed) triangle, so overlapping front and back faces
    are not counted twice.  The error is of the order of one cell.
    """
    idx = np.asarray(mesh.node_set(name), dtype=np.int64)
    nodes = np.asarray(mesh.nodes, dtype=float)
    if mesh.dim == 2:
        y = nodes[idx, 1]
        return float(np.max(y) - np.min(y))
    tri = _facet_triangles(mesh, name)
    yz = nodes[:, 1:3]
    a, b, c = yz[tri[:, 0]], yz[tri[:, 1]], yz[tri[:, 2]]
    corners = np.concatenate([a, b, c])
    lo = np.min(corners, axis=0)
    hi = np.max(corners, axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.max(hi - lo) / _GRID
        ny = int(np.ceil((hi[0] - lo[0]) / h)) + 2
        nz = int(np.ceil((hi[1] - lo[1]) / h)) + 2
    yc = lo[0] + (np.arange(ny) + 0.5) * h - h
    zc = lo[1] + (np.arange(nz) + 0.5) * h - h
    cover = np.zeros((ny, nz), dtype=bool)
    ymin = np.minimum(np.minimum(a[:, 0], b[:, 0]), c[:, 0])
    ymax = np.maximum(np.maximum(a[:, 0], b[:, 0]), c[:, 0])
    zmin = np.minimum(np.minimum(a[:, 1], b[:, 1]), c[:, 1])
    zmax = np.maximum(np.maximum(a[:, 1], b[:, 1]), c[:, 1])
    i0s = np.searchsorted(yc, ymin, side="left")
    i1s = np.searchsorted(yc, ymax, side="left")
    j0s = np.searchsorted(zc, zmin, side="left")
    j1s = np.searchsorted(zc, zmax, side="left")
    det = (b[:, 1] - c[:, 1]) * (a[:, 0] - c[:, 0]) + (c[:, 0] - b[:, 0]) * (a[:, 1] - c[:, 1])
    # faces whose box holds no centre, or whose projection has no area, cover nothing
    live = (i1s > i0s) & (j1s > j0s) & (np.abs(det) >= 1e-300)
    for k in np.nonzero(live)[0]:
        i0, i1, j0, j1 = i0s[k], i1s[k], j0s[k], j1s[k]
        (ay, az), (by, bz), (cy, cz) = a[k], b[k], c[k]
        d = det[k]
        Y = yc[i0:i1, None]
        Z = zc[None, j0:j1]
        l1 = ((bz - cz) * (Y - cy) + (cy - by) * (Z - cz)) / d
        l2 = ((cz - az) * (Y - cy) + (ay - cy) * (Z - cz)) / d
        inside = (l1 >= 0) & (l2 >= 0) & (l1 + l2 <= 1)
        cover[i0:i1, j0:j1] |= inside
    return float(np.count_nonzero(cover) * h * h)
