"""STL surface files (ASCII and binary): read, check, scale and write.

An STL file is a list of triangles with no units, so the caller states the unit the numbers
are in. ``check`` reports what a volume mesher needs: a closed (watertight), consistently
oriented surface without degenerate triangles.
"""

import struct

import numpy as np

from . import _atomic

__all__ = ["read_stl", "write_stl", "check"]

# one binary record: normal, three corners, attribute; 50 bytes, little-endian, no gaps
_RECORD = np.dtype([("n", "<f4", (3,)), ("v", "<f4", (3, 3)), ("a", "<u2")])
_HEADER = b"Qorvane binary STL".ljust(80, b" ")

#: The largest STL file :func:`read_stl` reads, in bytes (40 million binary triangles).
SIZE_LIMIT = 2_000_000_000


def _finite(t: np.ndarray, what: str) -> np.ndarray:
    bad = ~np.isfinite(t).all(axis=(1, 2))
    if bad.any():
        raise ValueError(f"{what}triangle {int(np.argmax(bad)) + 1} has a coordinate that is "
                         f"not a finite number; the surface cannot be used.")
    return t


def _distinct_rows(keys: np.ndarray) -> np.ndarray:
    """For each row of grid keys (m, 3), each in [0, 2^30), the number of its distinct row.

    Two sorts of single integers: the rank of (x, y) packed into 60 bits, then that rank and
    z packed together (the rank is below m, so this fits while m < 2^33)."""
    _, xy = np.unique((keys[:, 0] << 30) | keys[:, 1], return_inverse=True)
    _, number = np.unique((xy.astype(np.int64) << 30) | keys[:, 2], return_inverse=True)
    return number.reshape(-1)


def read_stl(path: str) -> np.ndarray:
    """Triangles as an (n, 3, 3) array of corner coordinates.

    Only a regular file of at most SIZE_LIMIT bytes is read (qorvane._atomic.read_bytes:
    a pipe or a device raises "{path} is not a regular file")."""
    # A file of exactly 84 + 50 n bytes (n its count field) is binary, whatever its header
    # says; any other file is ASCII, three vertex lines to a triangle. Coordinates that are
    # not finite are refused: no caller can measure or mesh such a surface.
    data = _atomic.read_bytes(path, SIZE_LIMIT)
    if len(data) >= 84:
        (n,) = struct.unpack_from("<I", data, 80)
        if len(data) == 84 + 50 * n:
            rec = np.frombuffer(data, dtype=_RECORD, count=n, offset=84)
            return _finite(rec["v"].astype(np.float64), f"{path}: ")
    text = data.decode("ascii", errors="replace")
    if "facet" not in text and "vertex" not in text:
        raise ValueError(f"{path} is neither a binary nor an ASCII STL file")
    vertices = []
    for number, line in enumerate(text.splitlines(), 1):
        tokens = line.split()
        if not tokens or tokens[0].lower() != "vertex":
            continue
        try:
            if len(tokens) < 4:
                raise ValueError
            vertices.append((float(tokens[1]), float(tokens[2]), float(tokens[3])))
        except ValueError:
            raise ValueError(f"{path}, line {number}: a vertex needs three numbers "
                             f"(x y z), not {line.strip()!r}") from None
    if not vertices or len(vertices) % 3:
        raise ValueError(f"{path}: the ASCII STL file is incomplete")
    return _finite(np.array(vertices, dtype=np.float64).reshape(-1, 3, 3), f"{path}: ")


def write_stl(path: str, triangles) -> None:
    """Binary STL with normals computed from the corner order, replacing ``path`` in one
    step (qorvane._atomic: a failed write leaves the previous file, a pipe or a device at
    the path is refused)."""
    # everything is converted before the file is opened, so bad input leaves an old file
    t = np.asarray(triangles, dtype=np.float64).reshape(-1, 3, 3)
    n = len(t)
    if n > 0xFFFFFFFF:
        raise ValueError(f"a binary STL file holds at most 4294967295 triangles, not {n}")
    normal = np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0])
    normal /= np.maximum(np.linalg.norm(normal, axis=1), 1e-300)[:, None]
    rec = np.zeros(n, dtype=_RECORD)
    rec["n"] = normal
    rec["v"] = t
    blob = _HEADER + struct.pack("<I", n) + rec.tobytes()
    _atomic.write_bytes(path, blob)


def check(triangles) -> dict:
    """Size and closure of a triangulated surface.

    Returns triangles, bounds (lo, hi), area, volume (signed, from the divergence theorem;
    positive when the normals point outwards), open_edges (edges used by one triangle),
    nonmanifold_edges (used by more than two), degenerate (zero-area triangles) and
    watertight (no open or non-manifold edges).
    """
    t = np.asarray(triangles, dtype=np.float64)
    if t.ndim != 3 or t.shape[1:] != (3, 3):
        raise ValueError(f"a surface is an (n, 3, 3) array of triangle corners, "
                         f"not shape {t.shape}")
    if len(t) == 0:
        raise ValueError("the surface has no triangles")
    _finite(t, "")
    n = len(t)
    pts = t.reshape(-1, 3)
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    s = float((hi - lo).max()) or 1.0
    # corners on one point of a grid of step 1e-9 s (anchored at lo) are one vertex
    keys = np.rint((pts - lo) / (1e-9 * s)).astype(np.int64)
    v = _distinct_rows(keys).reshape(n, 3)
    a = v[:, [0, 1, 2]].ravel()
    b = v[:, [1, 2, 0]].ravel()
    # an edge as one integer (smaller vertex first): the vertex numbers are below 3 n
    _, uses = np.unique(np.minimum(a, b) * (3 * n) + np.maximum(a, b), return_counts=True)
    c0, c1, c2 = t[:, 0], t[:, 1], t[:, 2]
    twice = np.linalg.norm(np.cross(c1 - c0, c2 - c0), axis=1)
    volume = float(np.einsum("ij,ij->", c0, np.cross(c1, c2)) / 6.0)
    open_edges = int(np.count_nonzero(uses == 1))
    nonmanifold = int(np.count_nonzero(uses > 2))
    return {
        "triangles": n,
        "bounds": (lo, hi),
        "area": float(twice.sum() / 2.0),
        "volume": volume,
        "open_edges": open_edges,
        "nonmanifold_edges": nonmanifold,
        "degenerate": int(np.count_nonzero(twice <= 1e-12 * s * s)),
        "watertight": open_edges == 0 and nonmanifold == 0,
    }
