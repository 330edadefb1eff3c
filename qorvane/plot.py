"""Quick-look plots with matplotlib.

Matplotlib is an optional dependency (``pip install matplotlib``); this module
loads without it and only drawing fails. 2D meshes are drawn as filled contours
(nodal values) or flat-coloured cells (cell values), 3D meshes as their coloured
boundary surface. For publication-quality or large 3D results write VTK and use
ParaView.

Every drawing function returns the matplotlib ``Axes``; pass ``ax`` to draw into
existing axes and ``save`` with a file name to write the figure (150 dpi, tight
bounding box). Figures are never closed here.
"""

import importlib
import weakref
from typing import Optional

import numpy as np

from qorvane._shown import PICTURE_MOST, shown
from qorvane import _stopping

# Triangles into which a 2D cell is split for contour plots (local node indices,
# same winding as the cell; second-order cells use their mid-side nodes).
_SUBTRI = {
    "tri3": [(0, 1, 2)],
    "tri6": [(0, 3, 5), (3, 1, 4), (5, 4, 2), (3, 4, 5)],
    "quad4": [(0, 1, 2), (0, 2, 3)],
    "quad9": [(0, 4, 8), (0, 8, 7), (4, 1, 5), (4, 5, 8), (8, 5, 2), (8, 2, 6),
              (7, 8, 6), (7, 6, 3)],
}

# Corner nodes of a 2D cell: the leading columns of its connectivity.
_POLY2D = {"tri3": 3, "tri6": 3, "quad4": 4, "quad9": 4}

# Faces of a 3D cell by corner indices, counter-clockwise seen from outside.
_FACES3D = {
    "tet4": [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)],
    "tet10": [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)],
    "hex8": [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6),
             (3, 0, 4, 7)],
    "prism6": [(0, 2, 1), (3, 4, 5), (0, 1, 4, 3), (1, 2, 5, 4), (2, 0, 3, 5)],
    "pyramid5": [(0, 3, 2, 1), (0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)],
}


def available() -> bool:
    """True when matplotlib can be imported."""
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        return False
    return True


def _plt():
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError("plotting needs matplotlib: pip install matplotlib") from e
    return plt


def tick_texts(values):
    """Labels of the colour-bar ticks ``values`` (ascending), all in one notation:
    plain decimals (four figures of the largest at least, enough to tell neighbours
    apart, trailing zeros dropped) when the largest magnitude lies in [0.001, 1e5)
    and eight decimals tell the ticks apart, else a mantissa and exponent with the
    same digits on every tick, the fewest that tell the ticks apart."""
    v = np.asarray(values, dtype=float)
    if not len(v):
        return []
    big = float(np.max(np.abs(v)))
    gaps = np.abs(np.diff(v))
    gaps = gaps[gaps > 0]
    step = float(gaps.min()) if len(gaps) else (big or 1.0)
    # ticks closer than eight decimals tell apart go to the mantissa notation
    if big == 0.0 or 1e-3 <= big < 1e5 and 1 - int(np.floor(np.log10(step))) <= 8:
        d = min(8, max(0, 1 - int(np.floor(np.log10(step))),
                       3 - int(np.floor(np.log10(big))) if big else 0))
        out = []
        for x in v:
            t = "%.*f" % (d, x)
            if "." in t:
                t = t.rstrip("0").rstrip(".")
            out.append("0" if t in ("-0", "") else t)
        return out
    p = min(8, max(0, int(np.ceil(np.log10(big / step))) + 1))
    out = ["%.*e" % (p, x) for x in v]
    # drop the mantissa digits that are zero on every tick
    while p > 0:
        fewer = ["%.*e" % (p - 1, x) for x in v]
        if any(float(a) != float(b) for a, b in zip(fewer, out)):
            break
        p, out = p - 1, fewer
    return out


_BAR_FORMATTER = None


def bar_formatter():
    """A new Matplotlib tick formatter that labels a colour bar's ticks by
    :func:`tick_texts`, without an offset or a multiplier above the bar."""
    global _BAR_FORMATTER
    if _BAR_FORMATTER is None:
        from matplotlib.ticker import Formatter

        class BarFormatter(Formatter):
            def __init__(self):
                self.texts = {}

            def set_locs(self, locs):
                super().set_locs(locs)
                self.texts = dict(zip((float(x) for x in locs), tick_texts(locs)))

            def __call__(self, x, pos=None):
                text = self.texts.get(float(x))
                return text if text is not None else tick_texts([x])[0]

        # found by its module-level name, so that a figure holding one can be copied
        BarFormatter.__qualname__ = "_BAR_FORMATTER"
        _BAR_FORMATTER = BarFormatter
    return _BAR_FORMATTER()


def _axes(ax, dim, extent=None):
    """New axes sized to the data extent (lx, ly) in 2D, unless ``ax`` is given."""
    plt = _plt()
    if ax is not None:
        return ax
    if dim == 3:
        fig = plt.figure(figsize=(8, 6))
        return fig.add_subplot(projection="3d")
    size = (7.0, 5.0)
    if extent is not None and extent[1] > 0:
        r = min(max(extent[0] / extent[1], 0.25), 6.0)
        size = (9.0, 9.0 / r + 1.8) if r > 1.6 else (7.0, 5.5)
    fig = plt.figure(figsize=size)
    return fig.add_subplot()


def _box_aspect(lo, hi):
    """3D aspect from the data extent, with thin directions kept at least 1/5 of the largest."""
    span = np.maximum(np.asarray(hi, dtype=float) - np.asarray(lo, dtype=float), 1e-12)
    return np.maximum(span, 0.2 * span.max())


def _clear_of_z_axis(ax, cax, margin=12.0):
    """Move the colour bar ``cax`` of 3D axes right until the z ticks and label, which the
    projection places at the right of the box, no longer reach it (``margin`` pixels)."""
    fig = ax.figure
    fig.draw_without_rendering()
    renderer = fig.canvas.get_renderer()
    z_right = ax.zaxis.get_tightbbox(renderer).x1
    overlap = z_right + margin - cax.get_tightbbox(renderer).x0
    if overlap > 0:
        pos = cax.get_position()
        shift = overlap / fig.bbox.width
        cax.set_position([pos.x0 + shift, pos.y0, pos.width, pos.height])


def _finish(ax, title, save, dim):
    from matplotlib.ticker import MaxNLocator

    if dim == 2:
        w, h = ax.dataLim.width, ax.dataLim.height
        if h > 0 and w > 0 and max(h / w, w / h) > 12:
            ax.set_aspect("auto")
            title = (title or "") + " (axes not to scale)"
        else:
            ax.set_aspect("equal")
        ax.set_xlabel("x")
        ax.set_ylabel("y")
    else:
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_zlabel("z")
        # Short box sides get fewer ticks so that their labels do not run into each
        # other, and every label keeps clear of its tick labels.
        spans = [abs(hi - lo) for lo, hi in (ax.get_xlim3d(), ax.get_ylim3d(), ax.get_zlim3d())]
        longest = max(max(spans), 1e-300)
        for axis, span in zip((ax.xaxis, ax.yaxis, ax.zaxis), spans):
            axis.set_major_locator(MaxNLocator(4 if span >= 0.5 * longest else 2))
            axis.labelpad = 10
    if title:
        ax.set_title(title)
    if save:
        _save(ax.figure, save)
    return ax


def _save(fig, path):
    """Write the figure cropped to its content, in the format of the file's extension,
    through a temporary file renamed over ``path`` (qorvane._atomic: a failed write,
    a full disk included, leaves the earlier file). The tight box of 3D axes leaves out
    their axis labels, so the box is widened to take in every axis label of the figure."""
    import os

    from matplotlib.transforms import Bbox

    from . import _atomic

    fig.draw_without_rendering()
    renderer = fig.canvas.get_renderer()
    boxes = [fig.get_tightbbox(renderer)]
    to_inches = fig.dpi_scale_trans.inverted()
    for a in fig.axes:
        for axis in (getattr(a, "xaxis", None), getattr(a, "yaxis", None), getattr(a, "zaxis", None)):
            if axis is not None and axis.label.get_visible() and axis.label.get_text():
                boxes.append(axis.label.get_window_extent(renderer).transformed(to_inches))
    import matplotlib

    path = os.fspath(path)
    fmt = os.path.splitext(path)[1][1:].lower()
    if not fmt:
        # as Matplotlib names a file given without an extension
        fmt = matplotlib.rcParams["savefig.format"]
        path = path + "." + fmt
    _atomic.write_with(path, lambda f: fig.savefig(f, format=fmt, dpi=150,
                                                   bbox_inches=Bbox.union(boxes).padded(0.1)))


def _cmap_limits(values, cmap, clim):
    """Signed data spanning zero get a diverging map centred on 0; otherwise a sequential map.
    Without ``clim`` the limits are those of the finite values (an infinite life or a NaN
    leaves the colours to the rest; none finite is the range 0 to 1)."""
    v = np.asarray(values, dtype=float)
    if clim is not None:
        lo, hi = clim
    else:
        v = v[np.isfinite(v)]
        lo, hi = (float(v.min()), float(v.max())) if v.size else (0.0, 0.0)
    if cmap is None:
        m = max(abs(lo), abs(hi), 1e-300)
        if lo < -0.05 * m and hi > 0.05 * m:
            cmap = "RdBu_r"
            if clim is None:
                s = max(abs(lo), abs(hi))
                lo, hi = -s, s
        else:
            cmap = "viridis"
    if clim is None and hi - lo <= 1e-6 * max(abs(lo), abs(hi)):
        mid = (lo + hi) / 2
        d = 0.01 * max(abs(lo), abs(hi))
        lo, hi = mid - d, mid + d
    if hi == lo:
        hi = lo + 1.0
    return cmap, lo, hi


def deformed_points(mesh, displacement, scale):
    """The node coordinates of ``mesh`` moved by ``scale`` times ``displacement``
    (a copy; the nodes as they are without a displacement or with scale 0)."""
    x = np.array(mesh.nodes, dtype=float)
    if displacement is not None and scale:
        d = np.asarray(displacement, dtype=float)
        with np.errstate(over="ignore"):  # a point beyond the numbers is the caller's to judge
            x[:, :d.shape[1]] += scale * d
    return x


# Boundary faces by mesh (a mesh's cells never change): the window redraws the
# same mesh for every field, scale and animation frame.
_BOUNDARY = weakref.WeakKeyDictionary()


def _refuse_unplaced(x, displacement, scale):
    """Raise ValueError when a point of the deformed shape ``x`` is not finite: a NaN or
    infinite displacement, or a scale whose product leaves the floating-point range.
    Matplotlib's raster drawing of such triangles fails (or ends the process). So it does
    when every point is finite but the shape's size is not (points moved apart, each
    within the range): the axis limits fail in Matplotlib's words."""
    bad = ~np.isfinite(x).all(axis=1)
    if not bad.any():
        if len(x):
            with np.errstate(over="ignore"):
                size = x.max(axis=0) - x.min(axis=0)
            if not np.isfinite(size).all():
                raise ValueError(f"the displacement times the scale {float(scale)!r} moves the "
                                 f"nodes further apart than the range of the numbers; give a "
                                 f"smaller scale")
        return
    i = int(np.argmax(bad))
    row = np.asarray(displacement, dtype=float)[i]
    if not np.isfinite(row).all():
        raise ValueError(f"the displacement at node {i} is not a finite number "
                         f"({', '.join(repr(float(c)) for c in row)}); plot the field "
                         f"undeformed (displacement=None) or give finite displacements")
    raise ValueError(f"the displacement times the scale {float(scale)!r} leaves the range of "
                     f"the numbers at node {i}; give a smaller scale")


def boundary_face_arrays(mesh):
    """Boundary faces of a 3D mesh as arrays: (faces, owners), ``faces`` an
    m x 4 array of corner nodes (-1 in the last column of a triangle) and
    ``owners`` the owning cell of each, in the order of ``boundary_faces``.
    Read-only arrays, computed once per mesh."""
    try:
        hit = _BOUNDARY.get(mesh)
    except TypeError:  # an object without weak references
        hit = None
    if hit is not None:
        return hit
    groups = [(np.asarray(conn), np.asarray(ids), _FACES3D[t])
              for t, (conn, ids) in mesh.cells_by_type().items()]
    total = sum(len(conn) * len(faces) for conn, _ids, faces in groups)
    if not total:
        hit = (np.zeros((0, 4), dtype=np.int64), np.zeros(0, dtype=np.int64))
    else:
        keep = np.flatnonzero(_single(_FaceKeys(groups, total)))
        faces = np.empty((len(keep), 4), dtype=np.int64)
        own = np.empty(len(keep), dtype=np.int64)
        # the kept rows of every (cell type, face) run of cells, in row order
        at = done = 0
        for conn, ids, corners in groups:
            n = len(conn)
            for face in corners:
                upto = int(np.searchsorted(keep, at + n))
                cells = keep[done:upto] - at
                faces[done:upto, :len(face)] = conn[cells[:, None], list(face)]
                if len(face) == 3:
                    faces[done:upto, 3] = -1
                own[done:upto] = ids[cells]
                done, at = upto, at + n
        hit = (faces, own)
    for a in hit:
        a.setflags(write=False)
    try:
        _BOUNDARY[mesh] = hit
    except TypeError:
        pass
    return hit


class _FaceKeys:
    """The faces of every cell, row by row: for each cell type each of its faces over all
    its cells (``total`` rows). The key of a row is its corner nodes + 1 sorted, a
    triangle's with a 0 first: equal keys are the same face seen from two cells."""

    def __init__(self, groups, total):
        self.groups, self.total = groups, total
        # the largest key + 1
        self.big = max(int(conn.max()) + 2 for conn, _ids, _faces in groups if len(conn))

    def blocks(self):
        """(first row, key columns) of blocks of at most ``_stopping.ROWS`` rows: the
        four columns of the keys of the block, each an array."""
        at = 0
        for conn, _ids, corners in self.groups:
            n = len(conn)
            for face in corners:
                for cells in _stopping.blocks(n):
                    c = [conn[cells, i].astype(np.int64) + 1 for i in face]
                    # a sorting network on whole columns
                    pairs = _NETWORK[len(c)]
                    for i, j in pairs:
                        c[i], c[j] = np.minimum(c[i], c[j]), np.maximum(c[i], c[j])
                    if len(c) == 3:
                        c.insert(0, np.zeros_like(c[0]))
                    yield at + cells.start, c
                at += n

    def whole(self):
        keys = np.empty((self.total, 4), dtype=np.int64)
        for at, columns in self.blocks():
            for i, column in enumerate(columns):
                keys[at:at + len(column), i] = column
        return keys


class _KeyRows:
    """Keys given as an m x 4 array of non-negative integers (see :class:`_FaceKeys`)."""

    def __init__(self, keys):
        self.keys, self.total = keys, len(keys)
        self.big = int(keys.max()) + 1 if len(keys) else 1

    def blocks(self):
        for rows in _stopping.blocks(self.total):
            block = self.keys[rows]
            yield rows.start, [block[:, i] for i in range(4)]

    def whole(self):
        return self.keys


# compare-and-swap steps that sort three or four values
_NETWORK = {3: ((0, 1), (1, 2), (0, 1)), 4: ((0, 1), (2, 3), (0, 2), (1, 3), (1, 2))}


def _single(faces):
    """Mask of the rows of ``faces`` (a :class:`_FaceKeys`, or an m x 4 array of
    non-negative integer keys) whose key occurs once.

    Equal rows have equal second columns (the first is 0 in every triangle's row): the
    rows are put into buckets by ranges of the second column (an O(m) stable sort of
    16-bit bucket numbers) and each bucket of about ``_stopping.ROWS`` rows is sorted on its
    own, the thread's meshing stop request looked at before each."""
    if isinstance(faces, np.ndarray):
        faces = _KeyRows(faces)
    m, big = faces.total, faces.big
    if m == 0:
        return np.zeros(0, dtype=bool)
    if big * big >= 2 ** 63:
        keys = faces.whole()
        _, inverse, counts = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
        return counts[inverse.reshape(-1)] == 1
    k1, k2 = np.empty(m, dtype=np.int64), np.empty(m, dtype=np.int64)
    buckets = min(-(-m // _stopping.ROWS), 1 << 16)
    bucket = np.empty(m, dtype=np.uint16)
    for at, (c0, c1, c2, c3) in faces.blocks():
        rows = slice(at, at + len(c0))
        k1[rows] = c0 * big + c1
        k2[rows] = c2 * big + c3
        bucket[rows] = c1 * buckets // big
    _stopping.check()
    order = np.argsort(bucket, kind="stable")
    ends = np.cumsum(np.bincount(bucket, minlength=buckets)).tolist()
    del bucket
    b1, b2 = np.empty_like(k1), np.empty_like(k2)
    for rows in _stopping.blocks(m):
        b1[rows], b2[rows] = k1[order[rows]], k2[order[rows]]
    del k1, k2
    keep = np.empty(m, dtype=bool)
    start = 0
    for end in ends:
        _stopping.check()
        if end == start:
            continue
        within = np.lexsort((b2[start:end], b1[start:end]))
        s1, s2 = b1[start:end][within], b2[start:end][within]
        step = np.empty(end - start + 1, dtype=bool)
        step[0] = step[-1] = True
        step[1:-1] = (s1[1:] != s1[:-1]) | (s2[1:] != s2[:-1])
        keep[order[start:end][within]] = step[:-1] & step[1:]
        start = end
    return keep


def boundary_faces(mesh):
    """Boundary faces of a 3D mesh: list of (corner node tuple, owning cell index)."""
    faces, own = boundary_face_arrays(mesh)
    return [(tuple(i for i in row if i >= 0), o)
            for row, o in zip(faces.tolist(), own.tolist())]


def _gouraud(ax, tri, values, cmap, norm):
    """``ax.tripcolor(tri, values, shading="gouraud", cmap=cmap, norm=norm)``: the
    same artist, limits and layout, but its data limits are found from all its
    triangles' corners at once; Matplotlib makes one path per triangle for them
    (at adding, at every tight layout and at saving), seconds for half a million."""
    art = _Gouraud(tri, alpha=1.0, array=np.asarray(values), cmap=cmap, norm=norm,
                   linewidths=(0.25,), edgecolors="none", antialiaseds=False)
    art.autoscale_None()
    ax.grid(False)
    ax.update_datalim([(tri.x.min(), tri.y.min()), (tri.x.max(), tri.y.max())])
    ax.autoscale_view()
    ax.add_collection(art)
    return art


def _gouraud_class():
    from matplotlib import collections
    from matplotlib.path import Path

    class TriMesh(collections.TriMesh):
        """Matplotlib's ``TriMesh``, its data limits from one path through all
        its corners (the same box as the union of the triangles' boxes)."""

        def get_datalim(self, transData):
            if self._paths is not None:
                return super().get_datalim(transData)
            tri = self._triangulation
            T = tri.get_masked_triangles().reshape(-1)
            self._paths = [Path(np.column_stack([tri.x[T], tri.y[T]]))]
            try:
                return super().get_datalim(transData)
            finally:
                self._paths = None

        def draw(self, renderer):
            _one_pass(self, super().draw, renderer, "draw_gouraud_triangles",
                      lambda kind, base, args: _svg_gouraud(base, *args), ("svg",))

    # found by its module-level name, so that a figure holding one can be copied
    global _GouraudTriMesh
    TriMesh.__qualname__ = "_GouraudTriMesh"
    _GouraudTriMesh = TriMesh
    return TriMesh


# Triangles written to an SVG file per piece of text (bounds the memory of a big field).
_SVG_CHUNK = 5000


def _svg_gouraud(r, gc, triangles, colors, transform):
    """``r.draw_gouraud_triangles(gc, triangles, colors, transform)`` of the SVG
    renderer ``r``: the first triangle drawn as the renderer draws one, the
    others with the text its loop would write for each (three gradients, the
    mean-colour triangle and three gradient-filled copies), from arrays."""
    writer = r.writer
    tags = getattr(writer, "_XMLWriter__tags", None)
    write = getattr(writer, "_XMLWriter__write", None)
    flush = getattr(writer, "_XMLWriter__flush", None)
    tri = np.asarray(triangles)
    col = np.asarray(colors)
    n = len(tri)
    plain = (None not in (tags, write, flush) and n >= 2 and transform.is_affine
             and tri.shape == (n, 3, 2) and col.shape == (n, 3, 4)
             and tri.dtype == np.float64 and col.dtype == np.float64
             and bool(np.all((col >= 0) & (col <= 1))))
    if plain:
        transform = transform.frozen()
        flip = r._make_flip_transform(transform)
        points = flip.transform(tri[1:].reshape(-1, 2)).reshape(-1, 3, 2)
        plain = bool(np.all(np.isfinite(points)))
    if not plain:
        return type(r).draw_gouraud_triangles(r, gc, triangles, colors, transform)
    writer.start("g", **r._get_clip_attrs(gc))
    type(r).draw_gouraud_triangle(r, gc, tri[0], col[0], transform)
    indent = " " * 64
    d = len(tags)
    text = _svg_gouraud_template(indent[:d], indent[:d + 1], indent[:d + 2])
    for at in range(0, n - 1, _SVG_CHUNK):
        chunk = _svg_gouraud_text(r, text, points[at:at + _SVG_CHUNK],
                                  col[1 + at:1 + at + _SVG_CHUNK])
        if chunk:
            flush()   # closes the group's start tag when the first triangle wrote nothing
            write(chunk)
    writer.end("g")


def _svg_gouraud_template(i0, i1, i2):
    """The SVG text of one Gouraud triangle at the writer's depth (``i0`` its
    indentation, ``i1`` and ``i2`` one and two deeper): a %-format and the
    names of its fields in order, the gradient number ``n``, the corners'
    short numbers ``x0`` ... ``y2``, the gradients' far ends ``bx0`` ...
    ``by2``, corner opacities ``a0`` ... ``a2``, corner and mean colours
    ``c0`` ... ``c2`` and ``mean``, and the path data ``d``."""
    import re

    grad = (i1 + '<linearGradient id="GR%%(n)s_%d" gradientUnits="userSpaceOnUse" '
            'x1="%%(x%d)s" y1="%%(y%d)s" x2="%%(bx%d)s" y2="%%(by%d)s">\n'
            + i2 + '<stop offset="1" style="stop-color: %%(mean)s; stop-opacity: %%(a%d)s"/>\n'
            + i2 + '<stop offset="0" style="stop-color: %%(c%d)s; stop-opacity: 0"/>\n'
            + i1 + '</linearGradient>\n')
    text = (i0 + "<defs>\n" + "".join(grad % ((k,) * 7) for k in range(3)) + i0 + "</defs>\n"
            + i0 + '<path d="%(d)s" fill="%(mean)s" fill-opacity="1" '
            'shape-rendering="crispEdges"/>\n'
            + i0 + '<g stroke="none" stroke-width="0" shape-rendering="crispEdges" '
            'filter="url(#colorMat)">\n'
            + i1 + '<path d="%(d)s" fill="url(#GR%(n)s_0)" shape-rendering="crispEdges"/>\n'
            + i1 + '<path d="%(d)s" fill="url(#GR%(n)s_1)" filter="url(#colorAdd)" '
            'shape-rendering="crispEdges"/>\n'
            + i1 + '<path d="%(d)s" fill="url(#GR%(n)s_2)" filter="url(#colorAdd)" '
            'shape-rendering="crispEdges"/>\n'
            + i0 + "</g>\n")
    field = r"%\((\w+)\)s"
    return re.sub(field, "%s", text), re.findall(field, text)


def _short_floats(values):
    """The SVG renderer's short text of each number of ``values``, each
    distinct number (by its bits: -0 stays "-0") formatted once."""
    from matplotlib.backends.backend_svg import _short_float_fmt

    v = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
    bits, inverse = np.unique(v.view(np.int64), return_inverse=True)
    texts = np.array([_short_float_fmt(x) for x in bits.view(np.float64).tolist()],
                     dtype=object)
    return texts[inverse].reshape(np.shape(values))


def _hex_colours(rgb):
    """``matplotlib.colors.to_hex`` of each row of ``rgb`` (values in [0, 1])."""
    q = np.rint(np.asarray(rgb) * 255).astype(np.int64)
    key = (q[..., 0] << 16) | (q[..., 1] << 8) | q[..., 2]
    u, inverse = np.unique(key, return_inverse=True)
    texts = np.array(["#%06x" % k for k in u.tolist()], dtype=object)
    return texts[inverse].reshape(key.shape)


def _svg_gouraud_text(r, text, p, c):
    """The SVG text of the Gouraud triangles of flipped corner points ``p``
    (m x 3 x 2) and corner colours ``c`` (m x 3 x 4) by ``text`` (the format
    and field names of ``_svg_gouraud_template``), numbered on from the
    renderer's gradient count (which it moves on), as its own loop writes them."""
    mean = np.add.reduce(c, axis=1) / 3   # np.average of each triangle's corners
    keep = mean[:, 3] != 0                # fully transparent triangles are left out
    p, c, mean = p[keep], c[keep], mean[keep]
    m = len(p)
    if not m:
        return ""
    cols = {}
    nums = []
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for i in range(3):
            x1, y1 = p[:, i, 0], p[:, i, 1]
            x2, y2 = p[:, (i + 1) % 3, 0], p[:, (i + 1) % 3, 1]
            x3, y3 = p[:, (i + 2) % 3, 0], p[:, (i + 2) % 3, 1]
            m1 = (y2 - y3) / (x2 - x3)
            b1 = y2 - (m1 * x2)
            m2 = -(1.0 / m1)
            b2 = y1 - (m2 * x1)
            xb = (-b1 + b2) / (m1 - m2)
            yb = m2 * xb + b2
            vertical, level = x2 == x3, y2 == y3
            xb = np.where(vertical, x2, np.where(level, x1, xb))
            yb = np.where(vertical, y1, np.where(level, y2, yb))
            nums += [xb, yb]
    nums.append(c[:, :, 3])
    short = _short_floats(np.column_stack([p.reshape(m, 6)] + nums))
    for i in range(3):
        cols["x%d" % i] = short[:, 2 * i]
        cols["y%d" % i] = short[:, 2 * i + 1]
        cols["bx%d" % i] = short[:, 6 + 2 * i]
        cols["by%d" % i] = short[:, 7 + 2 * i]
        cols["a%d" % i] = short[:, 12 + i]
    hexes = _hex_colours(np.concatenate([mean[:, None, :3], c[:, :, :3]], axis=1))
    cols["mean"] = hexes[:, 0]
    for i in range(3):
        cols["c%d" % i] = hexes[:, 1 + i]
    # the path runs from the last corner, as the loop leaves its corner names
    cols["d"] = ["M %s,%s L %s,%s %s,%s Z" % t for t in zip(
        cols["x2"], cols["y2"], cols["x0"], cols["y0"], cols["x1"], cols["y1"])]
    start = r._n_gradients
    cols["n"] = ["%x" % k for k in range(start, start + m)]
    r._n_gradients = start + m
    fmt, names = text
    return "".join(map(fmt.__mod__, zip(*(list(cols[k]) for k in names))))


class _LazyClass:
    """The class made by ``make`` on first use (Matplotlib is imported late).

    ``name`` is the module attribute that holds this object: the class is found
    by pickle as ``<name>.cls``, so that a figure holding its artists can be
    copied (the view is saved from a copy on the export worker) and read back in
    another process."""

    def __init__(self, make, name):
        self.make, self.name, self._cls = make, name, None

    @property
    def cls(self):
        if self._cls is None:
            cls = self.make()
            cls.__module__, cls.__qualname__ = __name__, self.name + ".cls"
            self._cls = cls
        return self._cls

    def __call__(self, *args, **kwargs):
        return self.cls(*args, **kwargs)


_Gouraud = _LazyClass(_gouraud_class, "_Gouraud")


def face_collection(x, faces, **kwargs):
    """The polygons ``x[faces]`` (``faces`` an m x 4 array of point indices,
    -1 in the last column of a triangle) as a ``Poly3DCollection`` of the
    same depth order, paths and picture as Matplotlib's own, projected and
    sorted in NumPy and written to PDF and SVG in one pass."""
    return _Faces(np.asarray(x, dtype=float), np.asarray(faces, dtype=np.int64), **kwargs)


def _faces_class():
    from matplotlib.path import Path
    from mpl_toolkits.mplot3d import art3d, proj3d

    def closed_codes(k):
        codes = np.full(k + 1, Path.LINETO, dtype=Path.code_type)
        codes[0], codes[-1] = Path.MOVETO, Path.CLOSEPOLY
        return codes

    class Poly3DCollection(art3d.Poly3DCollection):
        # The class keeps Matplotlib's name: SVG files name their groups after it.

        def __init__(self, x, faces, **kwargs):
            tri = faces[:, 3] < 0
            groups = [(3, np.flatnonzero(tri)), (4, np.flatnonzero(~tri))]
            self._groups = [(k, ids) for k, ids in groups if len(ids)]
            self._corners = np.where(tri, 3, 4)
            self._start = np.concatenate([[0], np.cumsum(self._corners)[:-1]]).astype(np.int64)
            flat = faces.reshape(-1)[(faces >= 0).reshape(-1)]
            self._n = len(faces)
            self._points = x[flat]
            super().__init__([], **kwargs)

        def set_verts(self, verts, closed=True):
            points = getattr(self, "_points", None)
            if points is None or len(verts):
                self._points = None
                return super().set_verts(verts, closed)
            # the vertex array Matplotlib keeps: one column per polygon corner
            self._vec = np.vstack([points.T, np.ones(len(points))])
            self._segslices = None
            art3d.PolyCollection.set_verts(self, [], False)
            self._closed = closed

        def _stock_projection(self):
            # Matplotlib's own projection, for what the arrays do not cover
            if self._segslices is None:
                ends = self._start + self._corners
                self._segslices = [*map(slice, self._start.tolist(), ends.tolist())]
            return super().do_3d_projection()

        def do_3d_projection(self):
            if self._points is None or not self._closed or self._codes3d is not None:
                return self._stock_projection()
            if self._A is not None:
                self.update_scalarmappable()
                if self._face_is_mapped:
                    self._facecolor3d = self._facecolors
                if self._edge_is_mapped:
                    self._edgecolor3d = self._edgecolors
            txs, tys, tzs = proj3d._proj_transform_vec(self._vec, self.axes.M)
            m = self._n
            cface, cedge = self._facecolor3d, self._edgecolor3d
            if len(cface) != m:
                cface = cface.repeat(m, axis=0)
            if len(cedge) != m:
                cedge = cface if len(cedge) == 0 else cedge.repeat(m, axis=0)
            key = np.empty(m)
            corners = [(k, ids, self._start[ids][:, None] + np.arange(k))
                       for k, ids in self._groups]
            for k, ids, at in corners:
                # np.average of each polygon's depths, summed the same way
                key[ids] = np.add.reduce(tzs[at], axis=1) / k
            if not np.all(np.isfinite(key)):
                return self._stock_projection()
            xy = np.column_stack([txs, tys])
            paths = [None] * m
            for k, ids, at in corners:
                pad = xy[np.concatenate([at, at[:, :1]], axis=1)]
                codes = closed_codes(k)
                model = Path(pad[0], codes)
                for i, p in zip(ids.tolist(), pad):
                    paths[i] = Path._fast_from_codes_and_verts(p, codes, model)
            # furthest first; equal depths keep their order, as a stable reverse sort
            order = np.argsort(-key, kind="stable")
            self._paths = [paths[i] for i in order.tolist()]
            self.stale = True
            self._facecolors2d = cface[order]
            self._edgecolors2d = cedge[order]
            if len(self._edgecolor3d) != len(cface):
                self._edgecolors2d = self._edgecolor3d
            if self._sort_zpos is not None:
                zvec = np.array([[0], [0], [self._sort_zpos], [1]])
                return proj3d._proj_transform_vec(zvec, self.axes.M)[2][0]
            return np.min(tzs) if tzs.size else np.nan

        def draw(self, renderer):
            _one_pass(self, super().draw, renderer, "draw_path_collection", _lean_paths,
                      ("pdf", "svg"))

        def __getstate__(self):
            # the projected paths are made again from the vertex array before each
            # drawing: a copy (the view saved on a worker) leaves them out
            state = super().__getstate__()
            if self._points is not None and self._closed:
                state["_paths"] = []
            return state

    return Poly3DCollection


_Faces = _LazyClass(_faces_class, "_Faces")


def _polys_class():
    from matplotlib import collections
    from matplotlib.path import Path

    class PolyCollection(collections.PolyCollection):
        """Matplotlib's ``PolyCollection`` (and its name, which SVG files give
        its group), its polygons written to PDF and SVG in one pass."""

        def set_verts(self, verts, closed=True):
            if not (closed and type(verts) is np.ndarray and verts.ndim == 3 and len(verts) > 1):
                return super().set_verts(verts, closed)
            # Matplotlib's paths of an array of polygons, the same for all but the first
            # made from its internals (their codes and lengths are the same) at a fraction
            # of the cost
            self.stale = True
            pad = np.concatenate((verts, verts[:, :1]), axis=1)
            codes = np.full(pad.shape[1], Path.LINETO, dtype=Path.code_type)
            codes[0], codes[-1] = Path.MOVETO, Path.CLOSEPOLY
            model = Path(pad[0], codes)
            self._paths = [model] + [Path._fast_from_codes_and_verts(xy, codes, model)
                                     for xy in pad[1:]]

        def draw(self, renderer):
            _one_pass(self, super().draw, renderer, "draw_path_collection", _lean_paths,
                      ("pdf", "svg"))

    return PolyCollection


_Polys = _LazyClass(_polys_class, "_Polys")


def line_collection(segments, **kwargs):
    """``matplotlib.collections.LineCollection(segments, **kwargs)``, its lines
    written to PDF and SVG in one pass (the same bytes)."""
    return _Lines(segments, **kwargs)


def _lines_class():
    from matplotlib import collections
    from matplotlib.path import Path

    class LineCollection(collections.LineCollection):
        # The class keeps Matplotlib's name: SVG files name their groups after it.

        def set_segments(self, segments):
            # A segment that is already a float array of fewer than 128 points becomes the
            # Path its constructor makes (no simplification below 128 points) without the
            # constructor's checks: a fifth of the export of a drawing of many lines.
            if segments is None:
                return
            short = Path(np.zeros((2, 2)))
            fast = Path._fast_from_codes_and_verts
            self._paths = [
                fast(seg, None, short)
                if (type(seg) is np.ndarray and seg.dtype == np.float64 and seg.ndim == 2
                    and seg.shape[1] == 2 and len(seg) < 128)
                else Path(seg) if isinstance(seg, np.ma.MaskedArray)
                else Path(np.asarray(seg, float))
                for seg in segments]
            self.stale = True

        set_verts = set_paths = set_segments

        def draw(self, renderer):
            _one_pass(self, super().draw, renderer, "draw_path_collection", _lean_paths,
                      ("pdf", "svg"))

    return LineCollection


_Lines = _LazyClass(_lines_class, "_Lines")


def _one_pass(art, draw, renderer, method, write, kinds):
    """``draw(renderer)``, the artist's own draw, with the renderer's ``method`` made
    ``write(kind, base, args)`` for that draw, where the renderer (or the one it wraps,
    ``base``) is Matplotlib's own of a kind in ``kinds`` ("pdf", "svg") and nothing else
    changes what it draws: not rasterised, no path effects, ``method`` not replaced
    already. Elsewhere the artist draws as Matplotlib's own."""
    base = getattr(renderer, "_renderer", renderer)
    if dry_run(renderer):
        return
    kind = _vector_kind(base)
    if (kind not in kinds or art.get_rasterized() or art.get_path_effects()
            or method in vars(renderer) or method in vars(base)):
        return draw(renderer)
    setattr(renderer, method, lambda *args: write(kind, base, args))
    try:
        draw(renderer)
    finally:
        delattr(renderer, method)


def dry_run(renderer):
    """Whether ``renderer`` (or the one it wraps) draws nothing: the pass of a save that
    sizes its tight box (Matplotlib's ``_draw_disabled``) makes every draw method and the
    group methods no-ops on the renderer itself. An artist whose extent does not depend
    on drawing skips that pass: nothing of it would be written."""
    for r in (renderer, getattr(renderer, "_renderer", None)):
        own = getattr(r, "__dict__", {})
        if all(m in own for m in ("draw_path", "draw_text", "open_group", "close_group")):
            return True
    return False


def _vector_kind(renderer):
    """"pdf" or "svg" for Matplotlib's own PDF or SVG renderer, else None."""
    name = type(renderer).__module__ + "." + type(renderer).__name__
    return {"matplotlib.backends.backend_pdf.RendererPdf": "pdf",
            "matplotlib.backends.backend_svg.RendererSVG": "svg"}.get(name)


def _same(seq):
    """True when every item of ``seq`` equals the first (numbers, tuples or arrays)."""
    seq = list(seq)
    return all(np.array_equal(np.asarray(seq[0], dtype=object), np.asarray(s, dtype=object))
               for s in seq[1:])


def _lean_paths(kind, r, args):
    """``r.draw_path_collection(*args)`` for filled polygons of one outline
    style, polygons outlined in their own colours (in PDF of one opacity) and
    lines or outlines of one style without a fill: the first path drawn as the
    renderer draws one, the others with the bytes the renderer's loop would
    write for each (its colours when they change, its path, the paint), the
    polygons' paths from one conversion."""
    from matplotlib.path import Path

    (gc, master, paths, transforms, offsets, offset_trans, facecolors, edgecolors,
     linewidths, linestyles, antialiaseds, urls, offset_position) = args
    fc = np.asarray(facecolors)
    ec = np.asarray(edgecolors)
    n = len(paths)
    filled = (fc.ndim == 2 and fc.shape == (n, 4) and np.all(fc[:, 3] == fc[0, 3])
              and fc[0, 3] != 0)
    one_edge = len(ec) == 0 or bool(np.all(ec == ec[0]))
    # each polygon's SVG style or PDF stroke colour follows its own edge colour; the PDF
    # renderer's opacity state follows the edge's alpha, kept out here
    own_edges = (filled and not one_edge and ec.shape == (n, 4) and bool(np.all(ec[:, 3] != 0))
                 and (kind == "svg" or bool(np.all(ec[:, 3] == ec[0, 3]))))
    bare = len(fc) == 0 and ec.ndim == 2 and len(ec) >= 1 and one_edge and ec[0, 3] != 0
    plain = (n >= 2 and not len(transforms) and len(offsets) <= 1
             and (filled and (one_edge or own_edges) or bare) and _same(linewidths)
             and _same(linestyles) and _same(antialiaseds) and all(u is None for u in urls)
             and gc.get_hatch() is None and gc.get_sketch_params() is None
             and gc.get_url() is None)
    if plain and len(offsets):
        plain = np.array_equal(offset_trans.transform(offsets), np.zeros((1, 2)))
    texts = None
    if plain:
        # the transform the renderer's loop gives every path (no own transforms)
        trans = next(r._iter_collection_raw_paths(master, paths[:1], transforms))[1]
        codes = [p.codes for p in paths]
        closed = all(c is not None and c[-1] == Path.CLOSEPOLY for c in codes)
        vertices = np.concatenate([p.vertices for p in paths[1:]]) if closed else None
        if closed and np.all(np.isfinite(vertices)):
            texts = _closed_texts(kind, r, trans, Path(vertices, np.concatenate(codes[1:])),
                                  len(paths) - 1, bare)
        if texts is None and bare:
            texts = _stroke_texts(kind, r, trans, paths[1:])
    if texts is None:
        return type(r).draw_path_collection(r, *args)
    first = [list(a)[:1] for a in (fc, ec, linewidths, linestyles, antialiaseds, urls)]
    ids = list(r._iter_collection_raw_paths(master, paths[:1], transforms))
    for _xo, _yo, (path, tr0), gc0, rgb in r._iter_collection(
            gc, ids, offsets, offset_trans, *first, offset_position):
        r.draw_path(gc0, path, tr0, rgb)
        if kind == "pdf":
            _pdf_rest(r, gc0, texts, fc if filled else None, ec if own_edges else None)
        else:
            _svg_rest(r, gc0, texts, fc if filled else None, ec if own_edges else None)


def _closed_texts(kind, r, trans, rest, n, bare):
    """The path text of each of the ``n`` closed outlines of ``rest`` as the
    renderer ``r`` of ``kind`` writes it, from one conversion; None where that
    is not the renderer's text of each on its own: an outline without a fill
    (``bare``) is clipped to the page, which leaves it as it is only when all
    of it lies on the page (a closed path is never simplified)."""
    if bare:
        if kind == "pdf":
            page = (r.file.width * 72, r.file.height * 72)
            xy = trans.transform(rest.vertices)
        else:
            page = (r.width, r.height)
            xy = r._make_flip_transform(trans).transform(rest.vertices)
        if not np.all((xy >= 0) & (xy <= page)):
            return None
    if kind == "pdf":
        segs = _pdf_segments(rest, trans, (0.0, 0.0) + page if bare else None)
        close = b"h\n"
    else:
        segs = _svg_segments(r, rest, trans, clip=bare)
        close = "z\n"
    if len(segs) != n + 1:   # one outline each, closed, nothing after the last
        return None
    return [seg + close for seg in segs[:-1]]


def _stroke_texts(kind, r, trans, paths):
    """The path text of each of ``paths``, drawn without a fill, as the
    renderer ``r`` of ``kind`` writes it: clipped to the page and simplified
    as its ``draw_path`` does (each path converted on its own)."""
    if kind == "pdf":
        from matplotlib.backends.backend_pdf import PdfFile, pdfRepr

        page = (0.0, 0.0, r.file.width * 72, r.file.height * 72)
        return [pdfRepr(PdfFile.pathOperations(p, trans, page, simplify=p.should_simplify,
                                               sketch=None)[0]) for p in paths]
    flip = r._make_flip_transform(trans)
    return [r._convert_path(p, flip, clip=True, simplify=p.should_simplify, sketch=None)
            for p in paths]


class _Sink:
    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(data)


def _pdf_line(*tokens):
    """The bytes ``PdfFile.output(*tokens)`` writes."""
    from matplotlib.backends.backend_pdf import PdfFile

    sink = _Sink()
    PdfFile.output(sink, *tokens)
    return b"".join(sink.parts)


def _pdf_segments(path, trans, clip=None):
    """The PDF path text of each closed outline of ``path`` (without its
    closing "h"), as the PDF renderer makes a path's text (no
    simplification; ``clip``: the page rectangle an unfilled one is clipped to)."""
    from matplotlib.backends.backend_pdf import PdfFile, pdfRepr

    ops = PdfFile.pathOperations(path, trans, clip, simplify=False, sketch=None)
    return b"".join(pdfRepr(op) for op in ops).split(b"h\n")


def _svg_segments(r, path, trans, clip=False):
    """The SVG path data of each closed outline of ``path``, as the SVG
    renderer's ``draw_path`` writes a filled path (``clip``: an unfilled one)."""
    return r._convert_path(path, r._make_flip_transform(trans), clip=clip, simplify=False,
                           sketch=None).split("z\n")


def _changes(fc):
    """Indices (from 1) of the rows of ``fc`` that differ from the row before."""
    return set((np.flatnonzero(np.any(fc[1:] != fc[:-1], axis=1)) + 1).tolist())


def _pdf_rest(r, gc0, texts, fc, ec=None):
    """The PDF content of the paths after the first, their path ``texts``, as
    the renderer's own loop writes it: the state change to each path's fill
    colour ``fc`` (None: no fill) and edge colour ``ec`` (None: the edge of
    ``gc0``, the first path's) where they change (the graphics state's own
    delta, made once per change), the path, the paint."""
    from matplotlib.backends.backend_pdf import GraphicsContextPdf, PdfFile, Verbatim

    state = r.gc
    paint = _pdf_line(state.paint())
    fills = _changes(fc) if fc is not None else set()
    edges = _changes(ec) if ec is not None else set()
    deltas = {}
    sink = _Sink()
    write, output = sink.write, PdfFile.output
    for i, text in enumerate(texts, start=1):
        fill, edge = i in fills, i in edges
        if fill or edge:
            key = (fc[i].tobytes() if fill else b"", ec[i].tobytes() if edge else b"")
            cmd = deltas.get(key)
            if cmd is None:
                # the state before differs from the new one in what changes here only
                was, now = GraphicsContextPdf(r.file), GraphicsContextPdf(r.file)
                was.copy_properties(state)
                now.copy_properties(state)
                if fill:
                    was._fillcolor = np.full(4, -1.0)
                    now._fillcolor = fc[i]
                if edge:
                    gc0.set_foreground(ec[i])   # as the renderer's loop sets each edge
                    was._rgb = (-1.0,) * 4
                    now._rgb = gc0.get_rgb()
                cmd = deltas[key] = _pdf_line(*was.delta(now))
            write(cmd)
        output(sink, Verbatim(text))
        write(paint)
    r.file.write(b"".join(sink.parts))
    if fc is not None:
        state._fillcolor = fc[-1]
    if edges:
        gc0.set_foreground(ec[-1])
        state._rgb = gc0.get_rgb()


def _svg_rest(r, gc0, texts, fc, ec=None):
    """The SVG elements of the paths after the first, their path data
    ``texts``, as the renderer's own ``draw_path`` writes them, each colour's
    style made once: fill colours ``fc`` (None: no fill), edge colours ``ec``
    (None: the edge of ``gc0``, the first path's)."""
    clip = r._get_clip_attrs(gc0)
    styles = {}
    element = r.writer.element
    if fc is None and ec is None:
        style = r._get_style(gc0, None)
    for i, text in enumerate(texts, start=1):
        if fc is not None or ec is not None:
            key = (b"" if fc is None else fc[i].tobytes()) + (b"" if ec is None else
                                                               ec[i].tobytes())
            style = styles.get(key)
            if style is None:
                if ec is not None:
                    gc0.set_foreground(ec[i])   # as the renderer's loop sets each edge
                style = styles[key] = r._get_style(gc0, None if fc is None else fc[i])
        element("path", d=text, **clip, style=style)


def _scale_number(scale):
    """The deformation scale ``scale`` as a float, refused in a sentence unless it is a finite
    number: True drew at 1 and a text failed in NumPy's words at the product."""
    from qorvane.units import _lone, _real

    value = _lone(scale, "scale")
    kind = getattr(getattr(value, "dtype", None), "kind", "")
    if isinstance(value, (str, bytes, bool, np.bool_)) or kind in ("b", "U", "S"):
        raise TypeError(f"scale must be a number (the displacement magnification), not "
                        f"{type(scale).__name__} {scale!r}")
    value = _real(value, "scale")
    if not np.isfinite(value):
        raise ValueError(f"scale multiplies the displacement and must be a finite number, "
                         f"not {scale!r}")
    return value


def field(mesh, values, ax=None, displacement=None, scale=1.0, cmap=None, title=None,
          colorbar=True, edges=False, clim=None, save=None, label=None):
    """Plot nodal (length n_nodes) or cell (length n_cells) values, optionally on the
    mesh deformed by ``displacement * scale``."""
    _plt()
    from matplotlib import cm, colors

    values = np.asarray(values, dtype=np.float64)
    n = values.shape[0] if values.ndim else 1
    if n == mesh.n_nodes:
        nodal = True
    elif n == mesh.n_cells:
        nodal = False
    else:
        raise ValueError(f"{n} values: expected {mesh.n_nodes} (nodes) or {mesh.n_cells} (cells)")
    if values.size != n:
        # several numbers per row (a displacement or a stress array) would be drawn as one
        raise ValueError(f"values of shape {values.shape}: expected one number per node "
                         f"({mesh.n_nodes}) or per cell ({mesh.n_cells}); plot one component "
                         f"or a magnitude")
    if clim is not None:
        try:
            a, b = (float(c) for c in clim)
        except (TypeError, ValueError):
            a = b = float("nan")
        if not (np.isfinite(a) and np.isfinite(b) and a <= b):
            # drawn, (5, 1) had a bar of 0.9 to 5 and (nan, 1) one of -0.1 to 0.1
            raise ValueError(f"clim is the colour range (lower, upper): two finite numbers, "
                             f"the lower first, not {clim!r}")
    if displacement is not None:
        scale = _scale_number(scale)
    cmap, lo, hi = _cmap_limits(values, cmap, clim)
    x = deformed_points(mesh, displacement, scale)
    if displacement is not None:
        _refuse_unplaced(x, displacement, scale)
    lo0, hi0 = x.min(axis=0), x.max(axis=0)
    extent = (hi0 - lo0)[:2]
    ax = _axes(ax, mesh.dim, extent)
    norm = colors.Normalize(lo, hi)
    groups = mesh.cells_by_type()
    if mesh.dim == 2:
        if nodal:
            import matplotlib.tri as mtri

            tris = [conn[:, list(t)] for e, (conn, _) in groups.items() for t in _SUBTRI[e]]
            tri = mtri.Triangulation(x[:, 0], x[:, 1], np.vstack(tris))
            art = _gouraud(ax, tri, values, cmap, norm)
        else:
            polys, ids = _polygons(x, groups)
            vals = values[ids]
            art = _Polys(polys, cmap=cmap, norm=norm, edgecolors="face", linewidths=0.2)
            art.set_array(np.asarray(vals))
            ax.add_collection(art)
            ax.autoscale_view()
        if edges:
            mesh_edges(mesh, ax=ax, displacement=displacement, scale=scale)
    else:
        F, owners = boundary_face_arrays(mesh)
        if nodal:
            # the corner mean, summed in corner order as a mean of each face would
            quad = F[:, 3] >= 0
            total = values[F[:, 0]] + values[F[:, 1]] + values[F[:, 2]]
            vals = np.where(quad, (total + values[np.where(quad, F[:, 3], 0)]) / 4, total / 3)
        else:
            vals = values[owners]
        mapper = cm.ScalarMappable(norm=norm, cmap=cmap)
        fc = mapper.to_rgba(vals)
        coll = face_collection(x, F, facecolors=fc,
                               edgecolors=(0, 0, 0, 0.25) if edges else "none",
                               linewidths=0.2)
        ax.add_collection3d(coll)
        lo3, hi3 = x.min(axis=0), x.max(axis=0)
        ax.set_xlim(lo3[0], hi3[0])
        ax.set_ylim(lo3[1], hi3[1])
        ax.set_zlim(lo3[2], hi3[2])
        ax.set_box_aspect(_box_aspect(lo3, hi3))
        mapper.set_array(vals)
        art = mapper
    if colorbar:
        lab = label if label else (title if title else "")
        if mesh.dim == 3:
            cbar = ax.figure.colorbar(art, ax=ax, label=lab, shrink=0.6, pad=0.12,
                                      format=bar_formatter())
            _finish(ax, None, None, 3)  # the axis labels first: they decide the room needed
            _clear_of_z_axis(ax, cbar.ax)
        else:
            lo2, hi2 = x[:, :2].min(axis=0), x[:, :2].max(axis=0)
            w, h = hi2[0] - lo2[0], hi2[1] - lo2[1]
            if w > 1.6 * max(h, 1e-300):
                ax.figure.colorbar(art, ax=ax, label=lab, orientation="horizontal",
                                   fraction=0.08, pad=0.18, aspect=40, format=bar_formatter())
            else:
                ax.figure.colorbar(art, ax=ax, label=lab, fraction=0.046, pad=0.04,
                                   format=bar_formatter())
    return _finish(ax, title, save, mesh.dim)


def _polygons(x, groups):
    """The outlines of 2D cells (corner points in the plane) and their cell
    indices, type by type: one n x corners x 2 array for a mesh of one type
    (Matplotlib makes its paths in one go from that), else a list of polygons."""
    polys, ids = [], []
    for e, (conn, cell_ids) in groups.items():
        polys.append(x[conn[:, :_POLY2D[e]], :2])
        ids.append(np.asarray(cell_ids, dtype=np.int64))
    if not polys:
        return [], np.zeros(0, dtype=np.int64)
    if len(polys) == 1:
        return polys[0], ids[0]
    return [p for block in polys for p in block], np.concatenate(ids)


def mesh_edges(mesh, ax=None, displacement=None, scale: float = 1.0, color="0.35",
               linewidth=0.4):
    """Cell outlines of a 2D mesh."""
    x = deformed_points(mesh, displacement, scale)
    ax = _axes(ax, 2)
    polys = _polygons(x, mesh.cells_by_type())[0]
    ax.add_collection(_Polys(polys, facecolors="none", edgecolors=color, linewidths=linewidth))
    ax.autoscale_view()
    return ax


def mesh(m, ax=None, sets: bool = True, title: Optional[str] = None,
         save: Optional[str] = None):
    """Draw the mesh; boundary sets in distinct colours with a legend."""
    _plt()
    import matplotlib

    corners = {"tri3": 3, "tri6": 3, "quad4": 4, "quad9": 4}
    lo, hi = m.bounds
    ax = _axes(ax, m.dim, (hi - lo)[:2])
    names = []
    for entry in m._m.facet_sets():
        if entry[0] not in names:
            names.append(entry[0])
    palette = matplotlib.colormaps["tab10"].colors
    if m.dim == 2:
        mesh_edges(m, ax=ax)
        if sets:
            from matplotlib.collections import LineCollection

            x = m.nodes
            for i, name in enumerate(names):
                segs = [x[conn[:, :2], :2] for conn in m.facets(name).values()]
                segs = np.concatenate(segs) if segs else np.zeros((0, 2, 2))
                ax.add_collection(LineCollection(segs, colors=[palette[i % 10]],
                                                 linewidths=2.0,
                                                 label=shown(name, PICTURE_MOST)))
    else:
        from mpl_toolkits.mplot3d.art3d import Poly3DCollection

        x = m.nodes
        ax.add_collection3d(face_collection(x, boundary_face_arrays(m)[0],
                                            facecolors=(0.85, 0.85, 0.85, 0.3),
                                            edgecolors=(0.2, 0.2, 0.2, 0.4), linewidths=0.3))
        if sets:
            for i, name in enumerate(names):
                polys = []
                for t, conn in m.facets(name).items():
                    polys.extend(x[conn[:, :corners[t]]])
                coll = Poly3DCollection(polys, facecolors=palette[i % 10], alpha=0.6,
                                        label=shown(name, PICTURE_MOST))
                # Matplotlib 3.6 builds the legend swatch of a 3D collection from projected
                # colours that it holds as a tuple, or not at all before the first draw, and
                # the legend fails on them; the unprojected colours are the right swatch.
                if hasattr(coll, "_facecolor3d"):
                    coll._facecolors2d = np.asarray(coll._facecolor3d)
                    coll._edgecolors2d = np.asarray(coll._edgecolor3d)
                ax.add_collection3d(coll)
        lo, hi = m.bounds
        ax.set_xlim(lo[0], hi[0])
        ax.set_ylim(lo[1], hi[1])
        ax.set_zlim(lo[2], hi[2])
        ax.set_box_aspect(_box_aspect(lo, hi))
    if sets and names:
        ax.legend(loc="best", fontsize=8)
    text = title if title else f"{m.n_cells} cells, {m.n_nodes} nodes"
    return _finish(ax, text, save, m.dim)


def vectors(points, vecs, ax=None, max_arrows: int = 1500, color="k",
            save: Optional[str] = None):
    """2D arrows at points (subsampled to at most max_arrows)."""
    plt = _plt()
    p = np.asarray(points, dtype=float)
    v = np.asarray(vecs, dtype=float)
    if ax is None:
        _, ax = plt.subplots(figsize=(7, 5))
    step = max(len(p) // max_arrows, 1)
    p, v = p[::step], v[::step]
    ax.quiver(p[:, 0], p[:, 1], v[:, 0], v[:, 1], color=color, angles="xy", width=0.002)
    ax.set_aspect("equal")
    if save:
        _save(ax.figure, save)
    return ax


def history(flow, ax=None, save: Optional[str] = None):
    """Residual history of a steady Flow solution (log scale)."""
    plt = _plt()
    h = flow.history if hasattr(flow, "history") else np.asarray(flow)
    if ax is None:
        _, ax = plt.subplots(figsize=(6.5, 4))
    ax.semilogy(h[:, 0], h[:, 1], label="continuity")
    ax.semilogy(h[:, 0], h[:, 2], label="momentum")
    if np.any(h[:, 3] > 0):
        ax.semilogy(h[:, 0], h[:, 3], label="energy")
    if h.shape[1] > 4:
        ax.semilogy(h[:, 0], h[:, 4], label="turbulence")
    ax.set_xlabel("iteration")
    ax.set_ylabel("normalised residual")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    if save:
        _save(ax.figure, save)
    return ax


def show():
    """plt.show()"""
    _plt().show()
