"""STL surface files (ASCII and binary): read, check, scale and write.

An STL file is a list of triangles with no units, so the caller states the unit the numbers
are in. ``check`` reports what a volume mesher needs: a closed (watertight), consistently
oriented surface without degenerate triangles.
"""

import io
import os
import struct
from array import array

import numpy as np

from . import _atomic, _filekind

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


def read_stl(path: str, opener=None) -> np.ndarray:
    """Triangles as an (n, 3, 3) array of corner coordinates; ``opener`` (path -> binary
    file object), when given, opens the file instead (a caller's checked open).

    Only a regular file of at most SIZE_LIMIT bytes is read (qorvane._atomic.open_regular:
    a pipe or a device raises "{path} is not a regular file"). A text file is read a piece
    at a time into packed numbers, so the memory it takes is below the file's size; a
    MemoryError all the same gives the sentence of hostreport.NOT_ENOUGH_MEMORY. A text
    file whose last "solid" line no "endsolid" follows, or (in a file without one) that
    ends in the middle of a vertex line, was cut short and is refused naming its last
    line; a file packed by gzip or ZIP, or saved as UTF-16 text, is said to be so
    (qorvane._filekind)."""
    # a bytes path is the file it names (its name was said as b'...')
    path = os.fsdecode(path)
    # A file of exactly 84 + 50 n bytes (n its count field) is binary, whatever its header
    # says; any other file is ASCII, three vertex lines to a triangle. Coordinates that are
    # not finite are refused: no caller can measure or mesh such a surface.
    try:
        with (opener or _open)(path) as f:
            size = os.fstat(f.fileno()).st_size
            head = f.read(84)
            if len(head) == 84 and size == 84 + 50 * struct.unpack_from("<I", head, 80)[0]:
                n = (size - 84) // 50
                rec = np.frombuffer(f.read(50 * n), dtype=_RECORD, count=n)
                return _finite(rec["v"].astype(np.float64), f"{path}: ")
            packed = _filekind.refusal(str(path), head, "an STL file")
            if packed:
                raise ValueError(packed)
            # a byte-order mark (Notepad's) is no part of the first line
            f.seek(3 if head.startswith(b"\xef\xbb\xbf") else 0)
            try:
                t = _read_text(f, path)
            except _NotText as e:
                if len(head) == 84 and _binary_bytes(f):
                    count = struct.unpack_from("<I", head, 80)[0]
                    raise ValueError(
                        f"{path} is a binary STL file whose size does not match its triangle "
                        f"count: its header announces {count} triangles ({84 + 50 * count} "
                        f"bytes), but the file has {size} bytes. It was cut short or changed "
                        f"on its way; export the surface again.") from None
                raise ValueError(str(e)) from None
            return _finite(t, f"{path}: ")
    except MemoryError:
        from .hostreport import NOT_ENOUGH_MEMORY
        raise MemoryError(NOT_ENOUGH_MEMORY) from None


def _open(path):
    return _atomic.open_regular(path, SIZE_LIMIT)


class _NotText(ValueError):
    """No vertex of an ASCII STL file was found (the file may be binary)."""


def _binary_bytes(f):
    """Whether the count field of ``f`` (bytes 80 to 83) and the first 64 KiB after it hold
    a byte that no text STL file has: a control character other than white space (the
    zeros of a count below 2^24, or of the records' attribute fields). A file cut within
    its first record has only its count to tell it. Text in UTF-16 is not taken for
    binary."""
    f.seek(0)
    head = f.read(84)
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return False
    return any(b < 9 or 13 < b < 32 for b in head[80:] + f.read(1 << 16))


def _read_text(f, path):
    """The vertices of the ASCII STL file ``f``, line by line into packed doubles."""
    numbers = array("d")
    seen = False
    # a file cut short at the end of a facet holds whole triangles only: what tells it
    # is the "endsolid" missing after the last vertex of a solid
    open_solid = False
    last = 0
    # "solid" and "endsolid" with nothing between: the text form of an empty surface
    bounds = set()
    # (line, numbers before it) of the facet being read
    facet = None
    cut = None
    lines = io.TextIOWrapper(f, encoding="ascii", errors="replace", newline=None)
    for number, line in enumerate(lines, 1):
        tokens = line.split()
        # keywords in any case: some programs write "FACET NORMAL" and "VERTEX"
        if not seen and ("facet" in line.lower() or "vertex" in line.lower()):
            seen = True
        if not tokens:
            continue
        first = tokens[0].lower()
        if first == "end" and len(tokens) > 1 and tokens[1].lower() == "solid":
            first = "endsolid"      # "end solid", as a few exporters write it
        if first == "end" and len(tokens) > 1 and tokens[1].lower() == "facet":
            first = "endfacet"
        if first in ("solid", "endsolid"):
            bounds.add(first)
            open_solid = first == "solid"
        last = number
        if first in ("facet", "endfacet", "solid", "endsolid"):
            # a facet of other than three corners shifted every later corner into the
            # triangle after it; where its end is not reached, the count says so
            corners = 0 if facet is None else (len(numbers) - facet[1]) // 3
            if corners not in (0, 3):
                raise ValueError(
                    f"{path}, line {facet[0]}: the facet there holds {corners} "
                    f"{'vertex' if corners == 1 else 'vertices'}, where a triangle has three, "
                    f"so the corners of the surface cannot be told apart; export the surface "
                    f"again as triangles.")
            facet = (number, len(numbers)) if first == "facet" else None
        # without a solid, only the missing line end tells a last coordinate cut to its
        # first digits
        cut = line.strip() if first == "vertex" and not line.endswith("\n") else None
        if first != "vertex":
            continue
        try:
            if len(tokens) < 4:
                raise ValueError
            numbers.extend((float(tokens[1]), float(tokens[2]), float(tokens[3])))
        except ValueError:
            raise ValueError(f"{path}, line {number}: a vertex needs three numbers "
                             f"(x y z), not {line.strip()!r}") from None
    lines.detach()
    if not seen and len(bounds) == 2:
        return np.zeros((0, 3, 3))
    if not seen:
        raise _NotText(f"{path} is neither a binary nor an ASCII STL file")
    if not numbers and "solid" not in bounds:
        # no solid begins: a file of another kind whose words hold "vertex" or "facet"
        # (a STEP file's VERTEX_POINT), not an STL file cut short
        raise _NotText(f"{path} is neither a binary nor an ASCII STL file")
    if not numbers:
        raise _NotText(f"{path}: the ASCII STL file is incomplete")
    if len(numbers) % 9:
        raise ValueError(f"{path}: the ASCII STL file is incomplete")
    if open_solid:
        raise ValueError(f"{path}, line {last}: the ASCII STL file ends after "
                         f"{len(numbers) // 9} triangles without the 'endsolid' line of its "
                         f"solid: it was cut short; copy or export the surface again.")
    if cut is not None:
        raise ValueError(f"{path}, line {last}: the ASCII STL file ends in the middle of its "
                         f"last vertex line, {cut!r}: it was cut short; copy or export the "
                         f"surface again.")
    return np.frombuffer(numbers, dtype=np.float64).reshape(-1, 3, 3)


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
