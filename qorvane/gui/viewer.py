"""The 3D and 2D view in the middle of the main window.

The view shows what the current step asks for: geometry sketches, meshes
with boundary highlighting, results as contours, dots, arrows, streamlines or
moving particles, and the designed part as a shaded solid. One
:class:`Viewer` per window holds a Matplotlib figure on a Tk canvas, follows
the window theme and the background setting, shows full-view messages with
the product mark, saves the view as an image and carries the floating view
bar with the orientation cube (:class:`NavBar`). When OpenGL draws the 3D
pictures, the viewer's ``stage`` (a :class:`qorvane.gui.glstage.GlStage`)
shows them on its own pane in place of the canvas.

Mouse: the wheel zooms; in 2D a left or middle drag pans; in 3D a left drag
rotates, a middle drag pans and a right drag zooms; a double click fits; a
click without dragging picks the boundary under the pointer when picking is
on. Other mouse schemes are chosen in the preferences (``NAVIGATION``).

The tables of this module map the keys that the view settings store to the
labels the choice lists show, in the order they show them; labels are
English and translated when shown.
"""

import contextlib
import json
import math
import os
import tkinter as tk
import warnings
from tkinter import ttk

import numpy as np
from matplotlib.axis import Axis
from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg, NavigationToolbar2Tk
from matplotlib.collections import Collection
from matplotlib.colors import LinearSegmentedColormap, to_rgba
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Rectangle
from matplotlib.spines import Spine
from mpl_toolkits.mplot3d import proj3d
from mpl_toolkits.mplot3d.art3d import Poly3DCollection

from qorvane import plot  # noqa: F401  (face tables and field plots of the result display)
from qorvane import sketch as SK  # noqa: F401  (sketch planes of the geometry display)
from qorvane._atomic import write_with
from qorvane.model import _CORNERS
from qorvane.gui._keytexts import tip as key_tip
from qorvane.gui._meshgradient import mesh_gradient
from qorvane.gui._viewchoices import (BACKGROUNDS, COLOURMAPS, NAVIGATION_LABELS,  # noqa: F401
                                     ORBITS, PROJECTIONS, RENDERERS, STYLES, VECTORS)
from qorvane.gui.camera import Camera
from qorvane.gui.glstage import GlStage
from qorvane.gui.i18n import N_, NC_, language, tr, trc
from qorvane.gui.widgets import ICON_DIR, PAL, Tooltip, _mix, units, wheel_router

from qorvane import didari
from qorvane._shown import PICTURE_MOST
from qorvane._shown import shown as shown_text
from qorvane.geostore import (COPY_KINDS, MODIFY_KINDS, WHOLE_BODY, _apply_transform_points,
                              _extrude_span, _rotate_points, _transforms, body_bbox, extruded,
                              feature_bbox, parse_points, revolve_axis)
from qorvane.geometry import UNITS
from qorvane.gui.orientcube import OrientCube
from qorvane.gui import skin

_feature_bbox = feature_bbox

# -- fixed colours -------------------------------------------------------------

HIGHLIGHT = "#FFA746"
SOLID_COLOUR = (0.7, 0.75, 0.81)
EDGE_COLOUR = "#1B232B"
HOVER_COLOUR = "#6FA8F5"

#: (top, bottom) of the vertical design gradient per theme brightness.
DESIGN_GRADIENT = {
    "light": ("#FDFEFF", "#C9D2DE"),
    "dark": ("#24324C", "#0A111F"),
}

#: Standard views by direction: (towards_eye, up), not unit vectors.
ORIENTATIONS = {
    "front": ((0.0, -1.0, 0.0), (0.0, 0.0, 1.0)),
    "back": ((0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
    "left": ((-1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    "right": ((1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    "top": ((0.0, 0.0, 1.0), (0.0, 1.0, 0.0)),
    "bottom": ((0.0, 0.0, -1.0), (0.0, -1.0, 0.0)),
    "iso": ((1.0, -1.0, 1.0), (-1.0, 1.0, 2.0)),
}

ORIENTATION_LABELS = {
    "front": NC_("view", "Front"),
    "back": NC_("view", "Back"),
    "left": NC_("view", "Left"),
    "right": NC_("view", "Right"),
    "top": NC_("view", "Top"),
    "bottom": NC_("view", "Bottom"),
    "iso": NC_("view", "Isometric"),
}

TENSION = "#C0392B"
COMPRESSION = "#2E6FBF"

# Colours of the plain backgrounds.
_BG = {"white": "#FFFFFF", "light": "#EEF1F4", "grey": "#9AA3AC", "dark": "#131C2C",
       "black": "#000000"}

#: Standard views by camera angles: (elevation, azimuth) in degrees.
VIEWS = {
    "iso": (25.0, -60.0),
    "x": (0.0, 0.0),
    "y": (0.0, 90.0),
    "z": (90.0, -90.0),
}

# -- colours and backdrop images ------------------------------------------------

_INK_LIGHT = "#E8ECEF"          # over dark backdrops
_INK_DARK = "#1F2B37"           # over light backdrops
_BLUE_WHITE = ("#FFFFFF", "#AFC3DC")
_HEX = frozenset("0123456789abcdefABCDEF")
_BACKDROP = "<backdrop>"
_LOGO = "<logo>"
_RASTER = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff")

_TRIAD_COLOURS = ("#D0453A", "#2E9E58", "#3B6FD4")

_LOGO_CACHE = {}

def _new_bar(fig, mappable, **options):
    """``fig.colorbar`` with its ticks labelled in one notation and no multiplier above
    the bar (which the view's title covered)."""
    return fig.colorbar(mappable, format=plot.bar_formatter(), **options)


def _is_colour(text):
    """Whether ``text`` is "#" followed by six hexadecimal digits."""
    return (isinstance(text, str) and len(text) == 7 and text[0] == "#"
            and _HEX.issuperset(text[1:]))


def _luminance(colour):
    """Relative luminance of a colour text (0 black, 1 white), from its
    channels as they are, without conversion to linear light."""
    h = colour.lstrip("#")
    r, g, b = (int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def _wipe(fig):
    """Empty ``fig`` as ``clf`` does, without the reset of every old axes'
    ticks, spines and limits that ``clf`` makes before dropping them."""
    for ax in tuple(fig.axes):
        fig.delaxes(ax)
    fig.clf()


def _logo_image(dark):
    """The wide logo for the dark or the light theme (a PNG read by
    Matplotlib), or None when the file cannot be read; each is read once."""
    if dark in _LOGO_CACHE:
        return _LOGO_CACHE[dark]
    import matplotlib.image as mpimg
    name = "logo_wide_clear_dark.png" if dark else "logo_wide_clear.png"
    try:
        image = mpimg.imread(os.path.join(ICON_DIR, name))
    except (OSError, ValueError):
        image = None
    _LOGO_CACHE[dark] = image
    return image


def _g4(value):
    """Four significant digits in general notation."""
    return "%.4g" % float(value)


def _json_default(value):
    return str(value)


def _image_format(ext):
    """The Pillow format name of a file extension (".png" -> "PNG")."""
    from PIL import Image
    fmt = Image.registered_extensions().get(ext)
    if fmt is None:
        raise ValueError(f"Images cannot be written as {ext or 'files without an extension'}; "
                         "choose PNG, JPEG, BMP or TIFF.")
    return fmt


# -- result display: sampling, averaging, principal directions --------------------

# Corner counts of the volume cells (the 2D ones come from plot._POLY2D).
_CORNERS3D = {"tet4": 4, "tet10": 4, "hex8": 8, "prism6": 6, "pyramid5": 5}


def _polygon_means(polygons, values):
    """The mean of ``values`` (one row per point) over the points of each polygon, as
    ``values[list(p)].mean(axis=0)`` of each, for the polygons of a size at once."""
    v = np.asarray(values, dtype=float)
    out = np.empty((len(polygons),) + v.shape[1:])
    sizes = np.fromiter((len(p) for p in polygons), dtype=np.int64, count=len(polygons))
    for size in np.unique(sizes).tolist():
        which = np.nonzero(sizes == size)[0]
        rows = np.array([polygons[i] for i in which.tolist()], dtype=np.int64).reshape(
            len(which), size)
        out[which] = v[rows].mean(axis=1)
    return out


def _polygon_rows(polygons):
    """The triangles and quadrilaterals ``polygons`` (sequences of point indices) as
    one row of four indices each, -1 in the last column of a triangle; None when
    another polygon is among them."""
    rows = np.full((len(polygons), 4), -1, dtype=np.int64)
    sizes = np.fromiter((len(p) for p in polygons), dtype=np.int64, count=len(polygons))
    if not ((sizes == 3) | (sizes == 4)).all():
        return None
    for size in (3, 4):
        which = np.nonzero(sizes == size)[0]
        if len(which):
            rows[which, :size] = np.array([polygons[i] for i in which.tolist()],
                                          dtype=np.int64).reshape(len(which), size)
    return rows


def _centres_of(mesh, cells):
    """``mesh.cell_centres()[cells]``, measuring only the cells asked for."""
    cells = np.asarray(cells, dtype=np.int64)
    out = np.zeros((len(cells), 3))
    x = mesh.nodes
    kind = np.full(mesh.n_cells, -1, dtype=np.int64)
    row = np.zeros(mesh.n_cells, dtype=np.int64)
    groups = list(mesh.cells_by_type().items())
    for k, (_name, (_conn, ids)) in enumerate(groups):
        kind[ids] = k
        row[ids] = np.arange(len(ids))
    of = kind[cells]
    for k, (name, (conn, _ids)) in enumerate(groups):
        which = np.nonzero(of == k)[0]
        if len(which):
            out[which] = x[np.asarray(conn)[row[cells[which]], :_CORNERS[name]]].mean(axis=1)
    return out


def even_sample(points, n):
    """Indices of at most about n points spread evenly in space (one per grid cell)."""
    P = np.asarray(points, dtype=float)
    m = len(P)
    if m <= n:
        return np.arange(m)
    lo, hi = P.min(axis=0), P.max(axis=0)
    span = np.maximum(hi - lo, 1e-300)
    keep = [i for i in range(P.shape[1]) if span[i] > 1e-9 * span.max()]
    cells = max(1, int(round(n ** (1.0 / len(keep)))))
    key = np.zeros(m, dtype=np.int64)
    for i in keep:
        digit = np.minimum(((P[:, i] - lo[i]) / span[i] * cells).astype(np.int64), cells)
        key = key * (cells + 1) + digit
    _, first = np.unique(key, return_index=True)
    return np.sort(first)


def most_of(values, share=98.0):
    """The colour range of most of a field: from the 1st to the 99th percentile
    of its finite values (``share`` per cent in between), made symmetric
    about zero for values of both signs; None when that is the whole range
    or no range.

    >>> most_of([0.0] * 100 + [1.0] * 99 + [100.0])
    (0.0, 1.0)
    >>> most_of([1.0, 2.0]) is None
    True
    """
    v = np.asarray(values, dtype=float).ravel()
    v = v[np.isfinite(v)]
    if len(v) < 3:
        return None
    cut = (100.0 - share) / 2.0
    # values of the field itself, never one between the peak and the rest
    lo = float(np.percentile(v, cut, method="higher"))
    hi = float(np.percentile(v, 100.0 - cut, method="lower"))
    if lo < 0 < hi:
        m = max(-lo, hi)
        lo, hi = -m, m
    full = (float(v.min()), float(v.max()))
    if not hi > lo or (lo <= full[0] and hi >= full[1]):
        return None
    return lo, hi


def nodal_from_cells(mesh, values):
    """Average cell values (scalars or vectors) onto the nodes around them."""
    v = np.asarray(values, dtype=float)
    total = np.zeros((mesh.n_nodes,) + v.shape[1:])
    count = np.zeros(mesh.n_nodes)
    for etype, (conn, ids) in mesh.cells_by_type().items():
        k = plot._POLY2D.get(etype) or _CORNERS3D.get(etype) or conn.shape[1]
        rows = v[np.asarray(ids)]
        for j in range(k):
            np.add.at(total, conn[:, j], rows)
            np.add.at(count, conn[:, j], 1.0)
    count = np.maximum(count, 1.0)
    return total / count.reshape((-1,) + (1,) * (total.ndim - 1))


def triangulation(mesh, x):
    """The Matplotlib triangulation of a 2D mesh: its cells split into triangles,
    vertex i at node i."""
    import matplotlib.tri as mtri

    blocks = [conn[:, list(t)] for etype, (conn, _) in mesh.cells_by_type().items()
              for t in plot._SUBTRI[etype]]
    x = np.asarray(x, dtype=float)
    return mtri.Triangulation(x[:, 0], x[:, 1], np.vstack(blocks))


def principal_directions(stress, dim):
    """Largest and smallest principal stresses and their unit directions at every node.
    stress columns: xx, yy, zz, yz, xz, xy."""
    s = np.asarray(stress, dtype=float)
    n = len(s)
    if dim == 2:
        T = np.zeros((n, 2, 2))
        T[:, 0, 0], T[:, 1, 1] = s[:, 0], s[:, 1]
        T[:, 0, 1] = T[:, 1, 0] = s[:, 5]
    else:
        T = np.zeros((n, 3, 3))
        T[:, 0, 0], T[:, 1, 1], T[:, 2, 2] = s[:, 0], s[:, 1], s[:, 2]
        T[:, 1, 2] = T[:, 2, 1] = s[:, 3]
        T[:, 0, 2] = T[:, 2, 0] = s[:, 4]
        T[:, 0, 1] = T[:, 1, 0] = s[:, 5]
    w, V = np.linalg.eigh(T)
    return w[:, -1], V[:, :, -1], w[:, 0], V[:, :, 0]


# -- geometry display: frames and boxes ------------------------------------------------

_BOX_EDGES = ((0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4),
              (0, 4), (1, 5), (2, 6), (3, 7))


def _frame2d(ax, lo, hi):
    """Frame a 2D sketch of the box lo..hi with a margin of 8 % of its larger side."""
    m = 0.08 * max(hi[0] - lo[0], hi[1] - lo[1], 1e-12)
    ax.set_xlim(lo[0] - m, hi[0] + m)
    ax.set_ylim(lo[1] - m, hi[1] + m)
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")


def _box3d(ax, lo, d, color, style="-"):
    """The 12 edges of the axis-parallel box with corner ``lo`` and sizes ``d``."""
    x0, y0, z0 = lo
    x1, y1, z1 = x0 + d[0], y0 + d[1], z0 + d[2]
    c = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
         (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    for i, j in _BOX_EDGES:
        ax.plot((c[i][0], c[j][0]), (c[i][1], c[j][1]), (c[i][2], c[j][2]), color=color,
                linestyle=style, linewidth=1.5)


def _equal3d(ax, lo, hi):
    """Frame a 3D picture on the box lo..hi in true proportions, no axis drawn
    shorter than a fifth of the longest."""
    lo, hi = np.asarray(lo, dtype=float), np.asarray(hi, dtype=float)
    span = np.maximum(hi - lo, 1e-12)
    with warnings.catch_warnings():  # a flat box: Matplotlib widens equal limits itself
        warnings.simplefilter("ignore", UserWarning)
        ax.set_xlim(lo[0], hi[0])
        ax.set_ylim(lo[1], hi[1])
        ax.set_zlim(lo[2], hi[2])
    ax.set_box_aspect(tuple(np.maximum(span, 0.2 * span.max())))
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_zlabel("z")


def _add_lines3d(ax, coll):
    """Add a 3D line collection; lines of unequal lengths that the limit update
    refuses are added without it."""
    try:
        ax.add_collection3d(coll)
    except ValueError:
        ax.add_collection(coll, autolim=False)


def _corner_normals(X, tris):
    """Unit corner normals (T x 3 x 3) of one face: area-weighted node sums over the
    face's own triangles."""
    a, b, c = X[tris[:, 0]], X[tris[:, 1]], X[tris[:, 2]]
    n = np.cross(b - a, c - a)
    acc = np.zeros((len(X), 3))
    for k in range(3):
        np.add.at(acc, tris[:, k], n)
    nn = acc[tris]
    return nn / np.maximum(np.linalg.norm(nn, axis=2, keepdims=True), 1e-300)



def _len_text(metres):
    """A length in the display units, for titles: "250 mm"."""
    return units().fmt(float(metres), "length").strip()


_COORD_LABELS = ("x", "y", "z")


def _display_ticks(scale):
    """A tick locator for an axis in metres shown in a unit of ``scale`` units per metre:
    the ticks fall on round numbers of that unit (0, 0.5, 1 in, not 0.19685 in)."""
    from matplotlib.ticker import MaxNLocator

    class DisplayTicks(MaxNLocator):
        def tick_values(self, vmin, vmax):
            return super().tick_values(vmin * scale, vmax * scale) / scale

    return DisplayTicks(nbins="auto", steps=[1, 2, 2.5, 5, 10])


def _coordinate_units(ax):
    """Show the coordinate axes of the 2D axes ``ax`` in the display length unit.

    The data stay in metres (picks and limits read them); the ticks fall on
    round numbers of the display unit, their texts are converted and the unit
    is named in the label ("x (mm)"). Axes named otherwise, and metres, are
    left as drawn."""
    from matplotlib.ticker import FuncFormatter

    system = units()
    unit = system.unit("length")
    if unit == "m":
        return
    scale = float(system.from_si(1.0, "length"))
    for axis in (ax.xaxis, ax.yaxis):
        name = axis.get_label().get_text()
        if name not in _COORD_LABELS:
            continue
        axis.set_label_text("%s (%s)" % (name, unit))
        axis.set_major_locator(_display_ticks(scale))
        axis.set_major_formatter(FuncFormatter(lambda v, _pos: "%g" % float("%.6g" % (v * scale))))

# -- geometry display: single shapes ---------------------------------------------------

_SKETCH_KINDS = ("sketch", "extrude", "revolve")
# Errors of a bad feature or file: the sketch leaves such a feature out and goes on.
_BAD_FEATURE = (KeyError, ValueError, TypeError, IndexError, RuntimeError, OSError)
STL_FACES_MAX = 20000


def _op_style(op):
    """Patch keywords of a 2D shape for its operation."""
    if op == "add":
        return {"facecolor": PAL["accent_soft"], "edgecolor": PAL["accent"], "linewidth": 1.8}
    if op == "cut":
        return {"facecolor": PAL["panel"], "edgecolor": PAL["bad"], "linewidth": 1.5,
                "linestyle": "--", "hatch": "///"}
    return {"facecolor": "none", "edgecolor": PAL["warn"], "linewidth": 1.5, "linestyle": ":"}


def _wire_style(op):
    """(colour, line style) of a 3D wire for its operation."""
    if op == "add":
        return PAL["accent"], "-"
    return (PAL["bad"] if op == "cut" else PAL["warn"]), "--"


def _rect_patch(x, y, w, h, op):
    """A rectangle patch with its lower left corner at (x, y), styled for ``op``."""
    return Rectangle((x, y), w, h, **_op_style(op))


def _outline2d(f, n=64):
    """The closed outline of a 2D shape feature as model points (rows x, y)."""
    q, k = f["params"], f["kind"]
    if k == "rectangle":
        x, y, w, h = (float(q[key]) for key in ("x", "y", "width", "height"))
        return np.array([(x, y), (x + w, y), (x + w, y + h), (x, y + h), (x, y)])
    if k in ("disk", "ellipse"):
        t = np.linspace(0.0, 2 * np.pi, n)
        rx = float(q["rx"] if "rx" in q else q["r"])
        ry = float(q["ry"] if "ry" in q else q["r"])
        return np.column_stack([float(q["xc"]) + rx * np.cos(t),
                                float(q["yc"]) + ry * np.sin(t)])
    P = np.asarray(parse_points(q["points"]), dtype=np.float64)
    return np.vstack([P, P[:1]])


def _draw_feature2d(ax, f):
    """A 2D shape feature as a patch styled by its operation, its name at the centre
    of its box; a feature with missing or invalid parameters is left out."""
    from matplotlib.patches import Circle, Ellipse, Polygon

    q, op = f["params"], f.get("op", "add")
    try:
        k = f["kind"]
        if k == "rectangle":
            patch = _rect_patch(float(q["x"]), float(q["y"]), float(q["width"]),
                                float(q["height"]), op)
        elif k == "disk":
            patch = Circle((float(q["xc"]), float(q["yc"])), float(q["r"]), **_op_style(op))
        elif k == "ellipse":
            patch = Ellipse((float(q["xc"]), float(q["yc"])), 2 * float(q["rx"]),
                            2 * float(q["ry"]), **_op_style(op))
        else:
            patch = Polygon(np.asarray(parse_points(q["points"]), dtype=float), closed=True,
                            **_op_style(op))
        ax.add_patch(patch)
        lo, hi = _feature_bbox(f, 2)
    except (KeyError, ValueError):
        return
    c = (np.asarray(lo, dtype=float) + np.asarray(hi, dtype=float)) / 2
    ax.text(c[0], c[1], shown_text(f.get("name", ""), PICTURE_MOST), ha="center", va="center",
            fontsize=9,
            color=PAL["ink"])


def _draw_extruded(ax, f, depth):
    """A 2D shape of an extruded profile: its outline at z = 0 and z = depth and the
    edges between them."""
    try:
        P = _outline2d(f)
    except (KeyError, ValueError):
        return
    op = f.get("op", "add")
    colour, style = _wire_style(op)
    for z in (0.0, depth):
        ax.plot(P[:, 0], P[:, 1], np.full(len(P), z), color=colour, linestyle=style,
                linewidth=1.4)
    step = max(1, len(P) // 8)
    for p in P[:-1:step]:
        ax.plot((p[0], p[0]), (p[1], p[1]), (0.0, depth), color=colour, linestyle=style,
                linewidth=0.9)


#: The triangles of the text STL files drawn lately, or None for one of more than
#: STL_FACES_MAX: (path, size, time of change) -> triangles. A text file has no count
#: in a header, so each version of one is read once, not at every redraw.
_STL_SHOWN = {}
_STL_SHOWN_MAX = 8


def _stl_shown(path):
    """The triangles of the STL file ``path`` to draw, or None when it holds more than
    STL_FACES_MAX or cannot be read as STL; a binary file's header gives its count
    without reading it, a text file is read once per version."""
    n = _stl_count(path)
    if n is not None and n > STL_FACES_MAX:
        return None
    st = os.stat(path)
    key = (os.path.realpath(path), st.st_size, st.st_mtime_ns)
    if key not in _STL_SHOWN:
        # loaded on first use, not with the window (start-up time)
        from qorvane.stl import read_stl

        try:
            tris = read_stl(path)
        except (ValueError, MemoryError):  # a damaged or too large file: drawn as its box
            tris = None
        if len(_STL_SHOWN) >= _STL_SHOWN_MAX:
            _STL_SHOWN.pop(next(iter(_STL_SHOWN)))
        _STL_SHOWN[key] = tris if tris is not None and len(tris) <= STL_FACES_MAX else None
    return _STL_SHOWN[key]


def _stl_count(path):
    """The triangle count of a binary STL file from its header alone, or None for a
    text file (and for a pipe or a device, which are not read)."""
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as fh:
        head = fh.read(84)
    if len(head) < 84:
        return None
    n = int.from_bytes(head[80:84], "little")
    return n if os.path.getsize(path) == 84 + 50 * n else None


def _draw_import(ax, f, dim, lo, hi):
    """An imported part: its STL triangles when small enough, otherwise its bounding box."""
    q, op = f.get("params", {}), f.get("op", "add")
    colour, _style = _wire_style(op)
    lo, hi = np.asarray(lo, dtype=float), np.asarray(hi, dtype=float)
    drawn = False
    if f.get("kind") == "stl":
        try:
            # a big file is not read at every redraw: see _stl_shown
            tris = _stl_shown(q["file"])
            if tris is not None:
                u = q.get("units", "m")
                factor = UNITS.get("m" if u == "auto" else u, 1.0)
                tris = np.asarray(tris, dtype=float) * float(q.get("scale", 1.0)) * factor
                ax.add_collection3d(Poly3DCollection(
                    tris, facecolors=PAL["accent_soft"], edgecolors=PAL["accent"],
                    linewidths=0.3, alpha=0.9))
                drawn = True
        except (OSError, ValueError, KeyError):
            drawn = False
    if not drawn:
        if dim == 2:
            ax.add_patch(_rect_patch(lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1], op))
        else:
            _box3d(ax, lo, hi - lo, colour, "-" if op == "add" else "--")
    name, info = f.get("name", ""), q.get("info", "")
    text = ("" if name is None else str(name)) + "\n" + ("" if info is None else str(info))
    c = (lo + hi) / 2
    if dim == 2:
        ax.text(c[0], c[1], text, ha="center", va="center", fontsize=9, color=PAL["ink"])
    else:
        ax.text(c[0], c[1], c[2], text, fontsize=8, color=PAL["ink"])


def _draw_feature3d(ax, f):
    """A 3D primitive as a light wireframe styled by its operation, with its name."""
    q, op = f.get("params", {}), f.get("op", "add")
    colour, style = _wire_style(op)
    try:
        k = f["kind"]
        if k == "box":
            corner = [float(q["x"]), float(q["y"]), float(q["z"])]
            size = [float(q["dx"]), float(q["dy"]), float(q["dz"])]
            _box3d(ax, corner, size, colour, style)
        elif k in ("cylinder", "cone"):
            b = np.array([float(q["x"]), float(q["y"]), float(q["z"])])
            a = np.array([float(q["ax"]), float(q["ay"]), float(q["az"])])
            if k == "cone":
                r1, r2 = float(q["r1"]), float(q["r2"])
            else:
                r1 = r2 = float(q["r"])
            u = a / max(np.linalg.norm(a), 1e-300)
            aux = np.array([1.0, 0, 0]) if abs(u[0]) < 0.9 else np.array([0, 1.0, 0])
            n = np.cross(u, aux)
            n /= np.linalg.norm(n)
            v = np.cross(u, n)
            t = np.linspace(0, 2 * np.pi, 60)[:, None]
            for base, r in ((b, r1), (b + a, r2)):
                ring = base + r * (n * np.cos(t) + v * np.sin(t))
                ax.plot(ring[:, 0], ring[:, 1], ring[:, 2], color=colour, linestyle=style,
                        linewidth=1.5)
            for j in range(4):
                d = math.cos(j * math.pi / 2) * n + math.sin(j * math.pi / 2) * v
                p0, p1 = b + r1 * d, b + a + r2 * d
                ax.plot((p0[0], p1[0]), (p0[1], p1[1]), (p0[2], p1[2]), color=colour,
                        linestyle=style, linewidth=1.0)
        elif k == "torus":
            c = [float(q["xc"]), float(q["yc"]), float(q["zc"])]
            R, rho = float(q["r1"]), float(q["r2"])
            t = np.linspace(0, 2 * np.pi, 80)
            for rad, dz in ((R - rho, 0), (R + rho, 0), (R, rho), (R, -rho)):
                ax.plot(c[0] + rad * np.cos(t), c[1] + rad * np.sin(t),
                        np.full(len(t), c[2] + dz), color=colour, linestyle=style,
                        linewidth=1.2)
        elif k == "sphere":
            c = np.array([float(q["xc"]), float(q["yc"]), float(q["zc"])])
            r = float(q["r"])
            t = np.linspace(0, 2 * np.pi, 60)
            for i, j in ((0, 1), (1, 2), (0, 2)):
                P = np.tile(c, (len(t), 1))
                P[:, i] += r * np.cos(t)
                P[:, j] += r * np.sin(t)
                ax.plot(P[:, 0], P[:, 1], P[:, 2], color=colour, linestyle=style,
                        linewidth=1.3)
    except (KeyError, ValueError):
        return
    lo, hi = _feature_bbox(f, 3)
    c = (np.asarray(lo, dtype=float) + np.asarray(hi, dtype=float)) / 2
    ax.text(c[0], c[1], c[2], shown_text(f.get("name", ""), PICTURE_MOST), fontsize=8,
            color=PAL["ink"])


def _source_feature(feats, f, upto):
    """The feature that a copying feature copies: the last... first one before
    ``upto`` with the source's name, or None."""
    name = f.get("params", {}).get("source", "")
    if not name or name == WHOLE_BODY:
        return None
    for g in feats[:upto]:
        if g.get("name") == name:
            return g
    return None


def _primary_wires(f, dim, depth):
    """The outline polylines (rows x, y, z) of one feature."""
    k, q = f["kind"], f["params"]
    out = []
    if k in _SKETCH_KINDS:
        sk = dict(q["sketch"])
        if k == "sketch":
            sk["plane"], sk["offset"] = "XY", 0.0
        loops = [np.asarray(SK.to_model(sk, np.vstack([o, o[:1]])), dtype=float)
                 for o in SK.outlines(sk)]
        if k == "sketch":
            for L in loops:
                out.append(L)
                if depth:
                    top = L + (0, 0, depth)
                    out.append(top)
                    for p in L[::max(1, len(L) // 6)]:
                        out.append(np.array([p, p + (0, 0, depth)]))
        elif k == "extrude":
            n = np.asarray(SK.normal(sk), dtype=float)
            lo, hi = (0.0, 0.0) if q.get("mode") == "through" else _extrude_span(q)
            for L in loops:
                a, b = L + lo * n, L + hi * n
                out += [a, b]
                for p in L[::max(1, len(L) // 6)]:
                    out.append(np.array([p + lo * n, p + hi * n]))
        else:
            _u, _v, point, axis = revolve_axis(q)
            ang = math.radians(float(q.get("angle", 360)))
            partial = ang < 2 * math.pi - 1e-9
            angles = np.linspace(0, ang, 5) if partial else np.arange(4) * ang / 4
            for L in loops:
                for t in angles:
                    out.append(np.asarray(_rotate_points(L, point, axis, t), dtype=float))
                for p in L[::max(1, len(L) // 4)]:
                    out.append(np.array([np.asarray(_rotate_points(p[None], point, axis, t),
                                                    dtype=float)[0]
                                         for t in np.linspace(0, ang, 48)]))
        return out
    lo, hi = (np.asarray(v, dtype=float) for v in _feature_bbox(f, dim))
    lo = np.resize(lo, 3) if len(lo) == 3 else np.append(lo, 0.0)
    hi = np.resize(hi, 3) if len(hi) == 3 else np.append(hi, 0.0)
    bottom = np.array([(lo[0], lo[1], lo[2]), (hi[0], lo[1], lo[2]), (hi[0], hi[1], lo[2]),
                       (lo[0], hi[1], lo[2])])
    ring = np.vstack([bottom, bottom[:1]])
    if dim == 2:
        return [ring]
    top = bottom.copy()
    top[:, 2] = hi[2]
    out = [ring, np.vstack([top, top[:1]])]
    out += [np.array([bottom[j], top[j]]) for j in range(4)]
    return out


def _feature_wires(feats, i, dim, depth):
    """The wires of feature ``i`` as (polyline, operation) pairs: none for a
    modifying feature, the moved wires of its source for a copy, else its own."""
    f = feats[i]
    k = f["kind"]
    if k in MODIFY_KINDS:
        return []
    if k in COPY_KINDS:
        src = _source_feature(feats, f, i)
        if src is None:
            return []
        base = _primary_wires(src, dim, depth)
        op = src.get("op", "add")
        return [(np.asarray(_apply_transform_points(P, T), dtype=float), op)
                for T in _transforms(f, dim) for P in base]
    return [(P, f.get("op", "add")) for P in _primary_wires(f, dim, depth)]


def _draw_wire(ax, P, op, dim):
    """Plot one wire in the colour, line style and width of its operation."""
    colour, style, width = {"add": (PAL["accent"], "-", 1.4), "cut": (PAL["bad"], "--", 1.4),
                            "modify": ("#E8833A", "-", 2.5)}.get(op, (PAL["warn"], "--", 1.4))
    P = np.asarray(P, dtype=float)
    if dim == 2:
        ax.plot(P[:, 0], P[:, 1], color=colour, linestyle=style, linewidth=width)
    else:
        ax.plot(P[:, 0], P[:, 1], P[:, 2], color=colour, linestyle=style, linewidth=width)


# ``Viewer._relayout_job`` while ``paint_held`` holds the relayouts
_HELD_LAYOUT = object()


class _DrawUnlessDry:
    """The draw of a backdrop axes that skips the pass sizing a tight box (it would
    resample the picture to the page for nothing: the axes' extent is its place in
    the figure). A class, not a closure, so that a copy of the figure can be made."""

    def __init__(self, axes):
        self.axes = axes

    def __call__(self, renderer, *args, **kwargs):
        if not plot.dry_run(renderer):
            type(self.axes).draw(self.axes, renderer, *args, **kwargs)


def _shown_centres(mesh, x):
    """The centres of the cells of ``mesh`` drawn with its nodes at ``x`` (a deformed
    shape): the cells' centres moved by the mean move of their nodes."""
    centres = np.asarray(mesh.cell_centres(), dtype=float)
    moved = np.asarray(x, dtype=float)[:, :3] - np.asarray(mesh.nodes, dtype=float)[:, :3]
    if not moved.any():
        return centres
    for conn, ids in mesh.cells_by_type().values():
        centres[ids] += moved[np.asarray(conn)].mean(axis=1)
    return centres


class Viewer(ttk.Frame):
    """The view of one window: ``fig`` on ``canvas``, the shared ``camera``,
    the live view settings ``view`` and either Matplotlib's ``toolbar`` (no
    icons) or the floating ``viewbar`` (with icons).

    Drawing methods build a scene key, skip the drawing when
    ``_scene_shown(key)``, else draw between ``_axes(dim)`` and ``draw()``
    and store the key in ``_scene_key``. A 3D picture goes to the OpenGL
    ``stage`` instead while ``gl_wanted()``; the stage owns the OpenGL pane
    and its state, the viewer keeps the shown part's record ``_solid`` and
    the mouse handlers of both renderers (one press record ``_press``).
    """

    #: Mouse schemes: scheme -> {(button, modifier): action}. Buttons are
    #: Matplotlib's (1 left, 2 middle, 3 right); modifiers "", "shift",
    #: "ctrl", "alt"; actions "orbit", "pan", "zoom", "roll", "box", "tumble".
    NAVIGATION = {
        "qorvane": {
            (1, ""): "orbit", (2, ""): "pan", (3, ""): "zoom", (1, "shift"): "pan",
            (1, "alt"): "roll", (3, "ctrl"): "box", (2, "ctrl"): "pan", (2, "shift"): "zoom",
            (1, "ctrl"): "tumble",
        },
        "middle": {
            (2, ""): "orbit", (2, "ctrl"): "pan", (2, "shift"): "zoom", (1, "ctrl"): "tumble",
            (2, "alt"): "roll",
        },
        "zoombox": {
            (2, ""): "orbit", (3, ""): "box", (2, "ctrl"): "pan", (2, "shift"): "zoom",
            (1, "ctrl"): "tumble", (2, "alt"): "roll",
        },
    }

    @property
    def probe(self):
        """What the pointer reads over the field on show (None without one)."""
        return self._probe

    @probe.setter
    def probe(self, value):
        # a value read from the picture before says nothing of the one now shown
        self._probe = value
        if getattr(self, "_probe_said", False):
            self._probe_said = False
            self.on_status("")

    def _say_probe(self, text):
        """Show the probe's reading ``text`` in the status line."""
        self._probe_said = True
        self.on_status(text)

    def __init__(self, parent, view=None, on_status=None, icons=None):
        super().__init__(parent, style="Panel.TFrame")
        self.view = view if view is not None else {}
        self.on_status = on_status if on_status else (lambda _text: None)
        self.on_log = None
        self.stage = GlStage(self)
        self.fig = Figure(figsize=(7, 5), dpi=100, facecolor=PAL["panel"])
        self.canvas = FigureCanvasTkAgg(self.fig, master=self)
        self.toolbar = NavigationToolbar2Tk(self.canvas, self, pack_toolbar=False)
        self.toolbar.update()
        if not icons:
            self.toolbar.pack(side="bottom", fill="x")
        widget = self.canvas.get_tk_widget()
        widget.configure(highlightthickness=0)
        widget.pack(side="top", fill="both", expand=True)
        self._relayout_job = None
        # bound ahead of Matplotlib's own resize handler, so that the relayout's idle
        # job comes first and its draw request joins the resize's: one drawing
        tag = "QorvaneViewResize%d" % id(self)
        widget.bind_class(tag, "<Configure>", self._resized)
        widget.bindtags((tag,) + tuple(widget.bindtags()))
        widget.bind("<Destroy>", lambda _e: widget.unbind_class(tag, "<Configure>"), add="+")
        widget.bind("<Map>", self._mapped, add="+")
        self._held = None
        self.ax = None
        self.dim = 2
        self.home_state = None
        self.pick = None
        self.candidates = {}
        self._areas = None
        self._hover_cb = None
        self._hover_name = None
        self._overlay = {}
        self._overlay_artists = []
        self._plane_alpha = 0.1
        self.probe = None
        self._section_facing = None
        self._press = None
        self._particles = None
        self._fast = None
        self._fast_timer = None
        self.camera = Camera()
        self._cam_key = None
        self._cam_limits = None
        self._fit = None
        self._triad = None
        self._solid = None
        self.anim_clim = None
        self.design = False
        self.viewbar = None
        self.apply_theme()
        self.canvas.mpl_connect("scroll_event", self._on_scroll)
        self.canvas.mpl_connect("button_press_event", self._on_press)
        self.canvas.mpl_connect("button_release_event", self._on_release)
        self.canvas.mpl_connect("motion_notify_event", self._on_motion)
        widget.bind("<Button-1>", lambda e: widget.focus_set(), add="+")
        wheel_router(widget).register(widget, self._tk_wheel)
        if icons:
            self.viewbar = NavBar(self, icons)

    # -- the OpenGL stage ----------------------------------------------------------

    @property
    def gl(self):
        """The OpenGL pane (a ``GLPane``) of the stage, None until it is made."""
        return self.stage.gl

    @property
    def gl_active(self):
        """Whether the OpenGL pane shows the picture in place of the canvas."""
        return self.stage.gl_active

    def gl_wanted(self):
        """Whether the next 3D picture goes to OpenGL."""
        return self.stage.gl_wanted()

    def gl_status(self):
        """One line telling what draws the 3D views."""
        return self.stage.gl_status()

    def _pane_shown(self):
        """The OpenGL pane holds the picture: no Matplotlib axes, a 3D view."""
        self.ax = None
        self.dim = 3

    # -- theme colours and backgrounds -----------------------------------------

    def apply_theme(self):
        """Recolour the toolbar, the canvas, the view bar and the OpenGL
        surface from the palette; the figure is restyled by the next drawing."""
        panel = PAL["panel"]
        self.toolbar.configure(background=panel)
        for child in self.toolbar.winfo_children():
            try:
                child.configure(background=panel, foreground=PAL["ink"],
                                activebackground=PAL["accent_soft"], highlightbackground=panel)
            except tk.TclError:
                try:
                    child.configure(background=panel)
                except tk.TclError:
                    pass
            if getattr(child, "_image_file", None) is not None:
                try:
                    self.toolbar._set_image_for_button(child)
                except (AttributeError, tk.TclError, OSError):
                    pass
        self.canvas.get_tk_widget().configure(background=panel)
        if getattr(self, "viewbar", None) is not None:
            self.viewbar.restyle()
        if self.stage.gl is not None:
            self.stage.gl.redraw()

    def _background_key(self):
        return self.view.get("background", "theme")

    def _design_gradient(self):
        """(top, bottom) of the design gradient when it is the backdrop, else None."""
        theme = PAL.get("theme")
        if theme == "contrast":
            return None
        if self.design or self._background_key() == "theme":
            return DESIGN_GRADIENT["dark" if theme == "dark" else "light"]
        return None

    def _gradient_pair(self):
        return self._design_gradient() or _BLUE_WHITE

    def corner_colour(self):
        """The backdrop colour near the top right-hand corner of the view."""
        if PAL.get("theme") == "contrast":
            return PAL["panel"]
        bg = self._background_key()
        if bg == "mesh" and not self.design:
            img = mesh_gradient(dark=PAL.get("theme") == "dark")
            rows, cols = img.shape[:2]
            px = img[int(0.08 * (rows - 1)), int(0.97 * (cols - 1))]
            return "#" + "".join("%02X" % round(float(c) * 255) for c in px[:3])
        if bg == "gradient" or self._design_gradient() is not None:
            top, bottom = self._gradient_pair()
            return _mix(top, bottom, 0.08)
        return self.background()

    def floor_colour(self):
        """The backdrop colour near the foot of the view, where the bar floats."""
        bg = self._background_key()
        if bg == "mesh" and not self.design:
            return self.corner_colour()
        if bg == "gradient" or self._design_gradient() is not None:
            top, bottom = self._gradient_pair()
            return _mix(top, bottom, 0.94)
        return self.background()

    def background(self):
        """The plain colour of the view, always "#" and six hexadecimal digits:
        a colour of the user's that is not of that form gives the panel colour."""
        pair = self._design_gradient()
        if pair is not None:
            return pair[1]
        bg = self._background_key()
        if bg in ("theme", "gradient", "mesh"):
            return PAL["panel"]
        if isinstance(bg, str) and bg.startswith("#"):
            return bg if _is_colour(bg) else PAL["panel"]
        return _BG.get(bg, PAL["panel"])

    def ink(self):
        """The colour of text and lines drawn over the view."""
        dark = PAL.get("theme") == "dark"
        if self._design_gradient() is not None:
            return _INK_LIGHT if dark else _INK_DARK
        bg = self._background_key()
        if bg in ("gradient", "mesh"):
            return _INK_DARK if (not dark or bg == "gradient") else _INK_LIGHT
        if _luminance(self.background()) < 0.45:
            return _INK_LIGHT
        return _INK_DARK if dark else PAL["ink"]

    # -- axes styling and backdrop images ---------------------------------------

    def _style_axes(self):
        """Bring the figure and the current axes into the view's colours and
        put the backdrop image behind them."""
        bg, ink = self.background(), self.ink()
        self.fig.set_facecolor(bg)
        ax = self.ax
        if ax is None:
            return
        ax.set_facecolor(bg)
        key = self._background_key()
        grad = self._design_gradient() is not None
        fancy = grad or key in ("gradient", "mesh")
        if key == "mesh" and not self.design:
            self._mesh_backdrop(self.fig)
        elif grad or key == "gradient":
            self._gradient()
        ax.title.set_color(ink)
        ax.xaxis.label.set_color(ink)
        ax.yaxis.label.set_color(ink)
        if self.dim == 3:
            ax.zaxis.label.set_color(ink)
        ax.tick_params(colors=ink, which="both")
        if self.dim == 3:
            rgb = tuple(int(bg[i:i + 2], 16) / 255.0 for i in (1, 3, 5))
            alpha = 0.0 if fancy else 0.6
            for axis in (ax.xaxis, ax.yaxis, ax.zaxis):
                axis.set_pane_color(rgb + (alpha,))
        else:
            for spine in ax.spines.values():
                spine.set_color(ink)
        for text in ax.texts:
            if text.get_color() in (PAL["ink"], PAL["muted"]):
                text.set_color(ink)
        legend = ax.get_legend()
        if legend is not None:
            if self.dim == 2 and not getattr(legend, "_qor_placed", False):
                handles, labels = ax.get_legend_handles_labels()
                legend = ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(0.012, 0.985),
                                   bbox_transform=self.fig.transFigure, fontsize=8,
                                   borderaxespad=0.0)
                legend._qor_placed = True
            frame = legend.get_frame()
            frame.set_facecolor(PAL["panel"])
            frame.set_edgecolor(PAL["line"])
            frame.set_alpha(0.92)
            for text in legend.get_texts():
                text.set_color(PAL["ink"])
        for other in self.fig.axes:
            if other is ax or other.get_label() == _BACKDROP:
                continue
            other.tick_params(colors=ink)
            other.yaxis.label.set_color(ink)
            other.xaxis.label.set_color(ink)

    @staticmethod
    def _backdrop_axes(fig):
        """A fresh axes over the whole figure, behind every other, labelled
        "<backdrop>"; earlier backdrop axes of the figure are removed."""
        for a in list(fig.axes):
            if a.get_label() == _BACKDROP:
                a.remove()
        back = fig.add_axes((0, 0, 1, 1), zorder=-10, label=_BACKDROP)
        back.draw = _DrawUnlessDry(back)
        return back

    def _gradient(self):
        """The vertical two-colour backdrop behind the current axes."""
        column = np.linspace(0.0, 1.0, 256).reshape(256, 1)
        top, bottom = self._gradient_pair()
        cmap = LinearSegmentedColormap.from_list("backdrop", [top, bottom])
        back = self._backdrop_axes(self.fig)
        back.imshow(column, aspect="auto", cmap=cmap, origin="upper")
        back.set_axis_off()
        self.ax.set_facecolor((0, 0, 0, 0))
        self.fig.set_facecolor(bottom)

    def _mesh_backdrop(self, fig=None):
        """The soft mesh-gradient backdrop behind the figure ``fig`` (default
        the view's)."""
        fig = self.fig if fig is None else fig
        img = mesh_gradient(dark=PAL.get("theme") == "dark")
        back = self._backdrop_axes(fig)
        back.imshow(img, aspect="auto", origin="upper", interpolation="bicubic")
        back.set_axis_off()
        if self.ax is not None:
            self.ax.set_facecolor((0, 0, 0, 0))
        fig.set_facecolor(tuple(float(c) for c in img[-1, img.shape[1] // 2, :3]))

    # -- scene drawing frame --------------------------------------------------

    def _scene_stamp(self):
        """What a drawing depends on besides its data: (theme, accent, view
        settings as JSON text, language, display units, design flag)."""
        settings = json.dumps(self.view, sort_keys=True, default=_json_default)
        unit_map = getattr(units(), "units", {}) or {}
        return (PAL.get("theme"), PAL.get("accent"), settings, language(),
                tuple(sorted(unit_map.items())), bool(self.design))

    def _scene_shown(self, key):
        """Whether the picture named ``key`` is on screen as it is."""
        return (key is not None and key == getattr(self, "_scene_key", None)
                and not self.stage.gl_active and self.ax is not None and not self._overlay_artists
                and getattr(self, "_hover_name", None) is None)

    def _axes(self, dim):
        """Wipe the figure and return fresh axes of dimension ``dim`` (2 or 3)."""
        self._scene_key = None
        self.stage.show_mpl()
        self.stop_particles()
        self._fast_end(draw=False)
        self._overlay = {}
        self._overlay_artists = []
        self._hover_name = None
        _wipe(self.fig)
        self._solid = None
        self.dim = dim
        if dim == 3:
            self.ax = self.fig.add_subplot(111, projection="3d")
            disable = getattr(self.ax, "disable_mouse_rotation", None)
            if disable is not None:
                disable()
        else:
            self.ax = self.fig.add_subplot(111)
        self.ax.set_facecolor(self.background())
        self.probe = None
        return self.ax

    def _layout(self):
        """Fit the axes, their labels and colour bars into the figure (a 2D picture
        above the view bar)."""
        rect = None
        if self.dim == 2 and self.viewbar is not None:
            try:
                h = max(1, self.canvas.get_tk_widget().winfo_height())
                r = self.viewbar.winfo_reqheight()
                rect = (0.0, min(0.2, (r + 18) / h), 1.0, 1.0)
            except tk.TclError:
                rect = None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")     # 3D axes and colour bars warn
                if rect is None:
                    self.fig.tight_layout()
                else:
                    self.fig.tight_layout(rect=rect)
        except Exception:
            pass

    @contextlib.contextmanager
    def replaced(self):
        """Around window work that resizes the view right before a new scene is drawn
        (the message pane opened for a result with warnings): the old picture is not
        painted again at the new size, only the new one is (its layout still follows the
        size, so the new picture is laid out as before)."""
        canvas = self.canvas
        canvas.draw_idle = lambda *a, **kw: None
        try:
            yield
        finally:
            del canvas.draw_idle

    @contextlib.contextmanager
    def paint_held(self):
        """Around a forced layout that gives the view a passing size (the bottom pane
        shown before its sash has its place): the view is neither laid out nor
        painted at the sizes it passes through. Yields a list that is true when a
        paint was asked for meanwhile (see ``repaint_soon``). Under another hold
        (``replaced``, ``hold_until_sized``) nothing more is held: that hold's owner
        paints."""
        canvas = self.canvas
        asked = []
        if "draw_idle" in canvas.__dict__:
            yield asked
            return
        canvas.draw_idle = lambda *a, **kw: asked.append(True)
        # a relayout is asked for as though one were waiting: none is made meanwhile
        layout_held = self._relayout_job is None
        if layout_held:
            self._relayout_job = _HELD_LAYOUT
        try:
            yield asked
        finally:
            del canvas.draw_idle
            if layout_held and self._relayout_job is _HELD_LAYOUT:
                self._relayout_job = None

    def repaint_soon(self):
        """Lay out (a 2D picture) and paint the view when Tk is next idle, after the
        layout it has pending: once, also when that layout resizes the view (the
        resize's relayout and paint join these)."""
        if self.dim == 2 and self.ax is not None:
            if self._relayout_job is None:
                self._relayout_job = self.after_idle(self._relayout)
        else:
            self.canvas.draw_idle()

    def hold_until_sized(self, w, h):
        """The canvas, shown again in the place of a pane of ``w`` x ``h`` px, gets that
        size at the next layout pass: its paint is held until then (its change of size
        or its showing, whichever comes first), so that the picture drawn meanwhile is
        painted once, at its size, not first at the canvas's former size. Nothing when
        the canvas has that size."""
        widget = self.canvas.get_tk_widget()
        if w <= 1 or h <= 1 or (w, h) == (widget.winfo_width(), widget.winfo_height()):
            return
        asked = []
        self._held = (asked, lambda *a, **kw: asked.append(True))
        self.canvas.draw_idle = self._held[1]

    def _release(self):
        """End a hold of ``hold_until_sized``: whether a paint was asked for meanwhile."""
        held, self._held = self._held, None
        if held is None:
            return False
        if self.canvas.__dict__.get("draw_idle") is held[1]:  # not replaced meanwhile
            del self.canvas.draw_idle
        return bool(held[0])

    def _mapped(self, _e=None):
        """The canvas shown with no change of size: a paint held for one is done."""
        if self._release():
            self.canvas.draw_idle()

    def _resized(self, _e=None):
        """A 2D picture is laid out again for the view's new size: the margins of
        the old size cut its tick labels when the window narrowed. A held paint
        (``hold_until_sized``) is left to Matplotlib's resize handler, which runs next."""
        self._release()
        if self.dim != 2 or self._relayout_job is not None:
            return
        self._relayout_job = self.after_idle(self._relayout)

    def _relayout(self):
        self._relayout_job = None
        if self.dim != 2 or self.ax is None:
            return
        try:
            self._layout()
            self.canvas.draw_idle()
        except tk.TclError:      # the view went while the job waited
            pass

    def draw(self):
        """Lay out, set up, style and paint the scene the axes hold."""
        self._layout()
        if self.dim == 3 and self.ax is not None:
            self._setup3d()
            self._pin_title()
        elif self.ax is not None:
            _coordinate_units(self.ax)
        self._style_axes()
        self._remember_home()
        self.canvas.draw_idle()
        self.toolbar.update()
        if self.viewbar is not None:
            self.viewbar.update_mode()

    def _pin_title(self):
        """Move the title of the 3D axes to a line of text at the top of the view."""
        title = self.ax.get_title()
        pinned = getattr(self, "_title3d", None)
        if not title:
            return
        if pinned is not None and pinned.figure is self.fig:
            pinned.remove()
        self.ax.set_title("")
        size = self.ax.title.get_fontsize()
        self._title3d = self.fig.text(0.5, 0.985, title, ha="center", va="top", fontsize=size,
                                      color=self.ink())

    # -- message screen --------------------------------------------------------

    def message(self, title, text=""):
        """Show the product mark with ``title`` and a line of advice ``text``
        (both already translated) in place of any scene."""
        self._scene_key = None
        self.stage.show_mpl()
        self.stop_particles()
        fig = self.fig
        _wipe(fig)
        self._solid = None
        self.probe = None
        self.ax = None
        theme = PAL.get("theme")
        dark = theme == "dark"
        if theme == "contrast":
            fig.set_facecolor(self.background())
        else:
            top, bottom = DESIGN_GRADIENT["dark" if dark else "light"]
            back = self._backdrop_axes(fig)
            cmap = LinearSegmentedColormap.from_list("backdrop", [top, bottom])
            back.imshow(np.linspace(0.0, 1.0, 256).reshape(256, 1), aspect="auto",
                        origin="upper", cmap=cmap)
            back.set_axis_off()
            fig.set_facecolor(bottom)
        title_colour = _INK_LIGHT if dark else PAL["ink"]
        advice_colour = "#B8C0C8" if dark else PAL["muted"]
        logo = _logo_image(dark)
        if logo is not None:
            fw, fh = fig.get_size_inches()
            lh = 0.2 if fh > 3.0 else 0.14
            w = lh * (logo.shape[1] / logo.shape[0]) * (fh / max(fw, 0.1))
            la = fig.add_axes((0.5 - w / 2, 0.61, w, lh), label=_LOGO)
            la.imshow(logo, interpolation="bilinear")
            la.set_axis_off()
        fig.text(0.5, 0.54, title, ha="center", va="center", fontsize=15, color=title_colour)
        if text:
            fig.text(0.5, 0.48, text, ha="center", va="top", fontsize=10, color=advice_colour,
                     wrap=True)
        self.canvas.draw_idle()

    # -- image saving ----------------------------------------------------------

    def _save_figure(self, path):
        ext = os.path.splitext(path)[1][1:].lower() or None
        if ext is not None and ext not in self.canvas.get_supported_filetypes():
            raise ValueError(f"The view cannot be saved as .{ext}; choose PNG, PDF or SVG.")
        write_with(path, lambda f: self.fig.savefig(f, format=ext, dpi=200, bbox_inches="tight",
                                                    facecolor=self.fig.get_facecolor()))

    def image_writer(self, path):
        """A function that writes the view as :meth:`save` does, safe to call on
        another thread: the Matplotlib figure of the view (for an OpenGL view, the
        same scene drawn by Matplotlib; a raster OpenGL view is its snapshot, saved
        now) is copied now, and the copy is made again and drawn into the file in
        the call. A figure that cannot be copied is saved now, and the function
        does nothing."""
        ext = os.path.splitext(path)[1][1:].lower() or None
        if ext is not None and ext not in self.canvas.get_supported_filetypes():
            raise ValueError(f"The view cannot be saved as .{ext}; choose PNG, PDF or SVG.")
        copied = None
        if not (self.stage.gl_active and self.stage.gl_last is not None):
            copied = self._figure_copy(path)
        elif "." + (ext or "") in _RASTER:
            write = self._gl_raster_writer(path)
            if write is not None:
                return write
            with self._drawn_by_matplotlib():
                copied = self._figure_copy(path)
        else:
            with self._drawn_by_matplotlib():
                copied = self._figure_copy(path)
        if copied is None:
            return lambda: None
        face = self.fig.get_facecolor()

        def write():
            import pickle
            fig = pickle.loads(copied)
            write_with(path, lambda f: fig.savefig(
                f, format=ext, dpi=200, bbox_inches="tight", facecolor=face))

        return write

    @contextlib.contextmanager
    def _drawn_by_matplotlib(self):
        """The view's last OpenGL drawing drawn by Matplotlib (with its overlay) for the
        body of the block, and by OpenGL again (with its overlay) after it. The
        hidden canvas is not painted for the Matplotlib drawing."""
        name, args, kwargs = self.stage.gl_last
        overlay = self.stage.gl_overlay_args
        pending = getattr(self.canvas, "_idle_draw_id", None)
        try:
            with self.stage.matplotlib_forced():
                getattr(self, name)(*args, **kwargs)
                if overlay is not None:
                    self.overlay(*overlay[0], **overlay[1])
                yield
        finally:
            getattr(self, name)(*args, **kwargs)
            if overlay is not None:
                self.overlay(*overlay[0], **overlay[1])
            job = getattr(self.canvas, "_idle_draw_id", None)
            if job and not pending and self.stage.gl_active:
                self.canvas.get_tk_widget().after_cancel(job)
                self.canvas._idle_draw_id = None

    def _figure_copy(self, path):
        """The pickled bytes of the view's figure (particles drawn like the rest), or
        None after saving the figure to ``path`` here when it cannot be copied."""
        import pickle
        sc = self._particles.get("sc") if self._particles else None
        if sc is not None:
            sc.set_animated(False)
        try:
            try:
                return pickle.dumps(self.fig)
            except Exception:  # an artist that cannot be copied: saved here instead
                self._save_figure(path)
                return None
        finally:
            if sc is not None:
                sc.set_animated(True)

    def save(self, path):
        """Write the view to the image file ``path``; the extension names the
        format (PNG, PDF, SVG, ...). The file is replaced in one step, so a
        failed save leaves an earlier picture as it was."""
        if self.stage.gl_active and self.stage.gl_last is not None:
            self._gl_save(path)
            return
        sc = self._particles.get("sc") if self._particles else None
        if sc is not None:
            sc.set_animated(False)
        try:
            self._save_figure(path)
        finally:
            if sc is not None:
                sc.set_animated(True)

    def _gl_save(self, path):
        """Write the OpenGL view: a snapshot for raster formats, else the same
        scene drawn once more by Matplotlib; the OpenGL view is drawn again after."""
        if os.path.splitext(path)[1].lower() in _RASTER:
            write = self._gl_raster_writer(path)
            if write is not None:
                write()
                return
        with self._drawn_by_matplotlib():
            self._save_figure(path)

    def _gl_raster_writer(self, path):
        """A function that writes the OpenGL view's snapshot, with the title, legend
        and colour bar drawn over it, to the raster file ``path``, safe to call on
        another thread; None when the view gives no snapshot. The pixels are read
        and the picture composed now (the OpenGL context is this thread's); the
        drawing, the encoding and the writing happen in the call."""
        shot = self.stage.gl.snapshot()
        if shot is None:
            return None
        picture = self.stage.gl_picture(shot)
        fmt = _image_format(os.path.splitext(path)[1].lower())
        title = self.stage.gl_texts.get("title")

        def write():
            import io

            from PIL import Image
            from PIL.PngImagePlugin import PngInfo
            raw = io.BytesIO()
            picture.savefig(raw, format="png", dpi=100)
            raw.seek(0)
            image = Image.open(raw).convert("RGB")
            extra = {}
            if fmt == "PNG" and title:
                extra["pnginfo"] = PngInfo()
                extra["pnginfo"].add_text("Title", title)
            write_with(path, lambda f: image.save(f, format=fmt, **extra))

        return write

    # -- 3D axes, camera and limits ----------------------------------------------

    def _setup3d(self):
        """Make the 3D axes CAD-like: true proportions (a cube of equal
        ranges), the camera's orientation kept from the last view, no clamps,
        optional axes and an axis triad. A redraw of a scene of the same
        extent keeps the user's zoom and pan."""
        ax = self.ax
        lo = np.array([ax.get_xlim()[0], ax.get_ylim()[0], ax.get_zlim()[0]], float)
        hi = np.array([ax.get_xlim()[1], ax.get_ylim()[1], ax.get_zlim()[1]], float)
        size = float(np.max(hi - lo))
        centre = (lo + hi) / 2.0
        s = size if size != 0 else 1.0
        fit = [(float(c - 0.55 * s), float(c + 0.55 * s)) for c in centre]
        key = tuple(round(float(v) / s, 1) for v in (*lo, *hi)) + (round(math.log10(s), 1),)
        lims = self._cam_limits if key == self._cam_key and self._cam_limits else fit
        self._cam_key = key
        self._fit = fit
        ax.set_xlim(*lims[0])
        ax.set_ylim(*lims[1])
        ax.set_zlim(*lims[2])
        shown = bool(self.view.get("axes3d", False))
        ax.set_box_aspect((1, 1, 1), zoom=1.0 if shown else 1.25)
        try:
            ax.set_proj_type("persp" if self.view.get("projection") == "persp" else "ortho")
        except ValueError:
            pass
        if not shown:
            ax.set_axis_off()
        try:
            ax.disable_mouse_rotation()
        except AttributeError:
            pass
        if not shown:
            for child in ax.get_children():
                if isinstance(child, (Collection, Line2D)):
                    child.set_clip_on(False)
        self._triad = self.fig.add_axes((0.005, 0.005, 0.12, 0.12), label="<triad>")
        self._apply_camera(draw=False)

    def _apply_camera(self, draw=True):
        """Give the 3D axes the camera's orientation and redraw the triad;
        with ``draw`` false the redraw is left to the caller."""
        if self.ax is None or self.dim != 3:
            return
        self.ax.view_init(*self.camera.angles())
        t = getattr(self, "_triad", None)
        if t is not None and t in self.fig.axes:
            t.cla()
            t.set_xlim(-1.4, 1.4)
            t.set_ylim(-1.4, 1.4)
            t.set_aspect("equal")
            t.set_axis_off()
            for axis, letter, colour in zip(np.eye(3), "xyz", _TRIAD_COLOURS):
                sx, sy = self.camera.screen(axis)
                t.plot([0, sx], [0, sy], color=colour, lw=2, solid_capstyle="round")
                t.text(1.18 * sx, 1.18 * sy, letter, color=colour, fontsize=8, fontweight="bold",
                       ha="center", va="center")
        if draw:
            self.canvas.draw_idle()

    def _limits3d(self):
        """The 3D limits: [[x lo, x hi], [y lo, y hi], [z lo, z hi]]."""
        ax = self.ax
        return [[float(v) for v in lim] for lim in (ax.get_xlim(), ax.get_ylim(), ax.get_zlim())]

    def _set_limits3d(self, lims):
        """Set the 3D limits and keep them as the user's; draws nothing."""
        self.ax.set_xlim(*lims[0])
        self.ax.set_ylim(*lims[1])
        self.ax.set_zlim(*lims[2])
        self._cam_limits = [tuple(float(v) for v in pair) for pair in lims[:3]]

    def _screen(self, p):
        """The display pixel (x right, y up) of the model point ``p``."""
        x, y, _z = proj3d.proj_transform(p[0], p[1], p[2], self.ax.get_proj())
        return np.asarray(self.ax.transData.transform((x, y)), float)

    def _pixels_per_unit(self):
        """Display pixels per model unit along the screen's right at the
        middle of the limits (at least 1e-12)."""
        lims = self._limits3d()
        c = np.array([(a + b) / 2.0 for a, b in lims])
        h = (lims[0][1] - lims[0][0]) / 2.0 or 1.0
        right = np.asarray(self.camera.right, float)
        d = float(np.linalg.norm(self._screen(c + h * right) - self._screen(c)))
        return max(d / h, 1e-12)

    # -- pan and zoom ----------------------------------------------------------

    def _pan3d(self, dx, dy):
        """Move the model by (dx, dy) pixels in the screen plane."""
        s = self._pixels_per_unit()
        cam = self.camera
        shift = -(dx * np.asarray(cam.right, float) + dy * np.asarray(cam.up, float)) / s
        self._set_limits3d([(lo + shift[i], hi + shift[i])
                            for i, (lo, hi) in enumerate(self._limits3d())])

    def _zoom3d(self, factor, px=None, py=None):
        """Scale the 3D view by ``factor`` (< 1 zooms in); the point under the
        pixel (px, py) stays where it is. There is no limit in either direction."""
        lims = self._limits3d()
        c = np.array([(a + b) / 2.0 for a, b in lims])
        h = np.array([(b - a) / 2.0 for a, b in lims]) * factor
        if px is not None and py is not None:
            d = np.array([px, py], float) - self._screen(c)
            cam = self.camera
            move = d[0] * np.asarray(cam.right, float) + d[1] * np.asarray(cam.up, float)
            c = c + move / self._pixels_per_unit() * (1.0 - factor)
        self._set_limits3d([(c[i] - h[i], c[i] + h[i]) for i in range(3)])

    def pan_fraction(self, fx, fy):
        """Shift the visible window by fx of its width to the right and fy of
        its height upwards."""
        if self.stage.gl_active:
            w, h = self.stage.gl.size_px()
            self.stage.gl.pan(-fx * w, fy * h)
            return
        ax = self.ax
        if ax is None:
            return
        if self.dim == 3:
            bb = ax.get_window_extent()
            self._pan3d(-fx * bb.width, -fy * bb.height)
            self.canvas.draw_idle()
            return
        x0, x1 = ax.get_xlim()
        y0, y1 = ax.get_ylim()
        dx, dy = (x1 - x0) * fx, (y1 - y0) * fy
        ax.set_xlim(x0 + dx, x1 + dx)
        ax.set_ylim(y0 + dy, y1 + dy)
        self.canvas.draw_idle()

    def zoom(self, factor, centre=None, pixel=None):
        """Zoom by ``factor``: factor < 1 zooms in, about a data point (2D) or
        a pixel (3D); no limits."""
        if self.stage.gl_active:
            if pixel is not None:
                _w, h = self.stage.gl.size_px()
                self.stage.gl.zoom_at(factor, pixel[0], h - pixel[1])
            else:
                self.stage.gl.zoom_at(factor)
            return
        ax = self.ax
        if ax is None:
            return
        if self.dim == 3:
            if pixel is not None:
                self._zoom3d(factor, pixel[0], pixel[1])
                if self._fast_request():
                    if self._fast_timer is not None:
                        self.after_cancel(self._fast_timer)
                    self._fast_timer = self.after(300, self._fast_settle)
                    return
            else:
                self._zoom3d(factor)
            self.canvas.draw_idle()
            return
        new = []
        for i, (lo, hi) in enumerate((ax.get_xlim(), ax.get_ylim())):
            c = centre[i] if centre is not None and len(centre) > i else (lo + hi) / 2.0
            new.append((c + (lo - c) * factor, c + (hi - c) * factor))
        ax.set_xlim(*new[0])
        ax.set_ylim(*new[1])
        self.canvas.draw_idle()

    # -- fast redraw while dragging ------------------------------------------------

    def _fast_ok(self):
        """Whether quick frames may be used now: a 3D plotting view without
        axes shown or particles, on a canvas that can blit."""
        return (self.dim == 3 and self.ax is not None and not self.view.get("axes3d", False)
                and self._particles is None and hasattr(self.canvas, "copy_from_bbox"))

    def _moving_artists(self):
        ax = self.ax
        fixed = {id(ax.patch), id(ax.title)}
        for name in ("_left_title", "_right_title"):
            if hasattr(ax, name):
                fixed.add(id(getattr(ax, name)))
        return [a for a in ax.get_children() if a.get_visible() and id(a) not in fixed
                and not isinstance(a, (Axis, Spine))]

    def _fast_begin(self):
        """Start the fast redraw of a drag: render the figure once without the
        model and keep it as the background. True when a fast state exists."""
        if self._fast is not None:
            return True
        if not self._fast_ok():
            return False
        arts = self._moving_artists()
        if not arts:
            return False
        widths = {}
        for a in arts:
            if isinstance(a, Poly3DCollection):
                widths[id(a)] = (a, a.get_linewidths())
                a.set_linewidth(0)
        triad = self._triad if self._triad is not None and self._triad in self.fig.axes else None
        hidden = arts + ([triad] if triad is not None else [])
        try:
            for a in hidden:
                a.set_visible(False)
            self.canvas.draw()
            bg = self.canvas.copy_from_bbox(self.fig.bbox)
        except Exception:
            for a, lw in widths.values():
                a.set_linewidths(lw)
            for a in hidden:
                a.set_visible(True)
            return False
        for a in hidden:
            a.set_visible(True)
        self._fast = {"bg": bg, "arts": arts, "widths": widths, "triad": triad, "pending": False,
                      "size": (self.fig.bbox.width, self.fig.bbox.height)}
        return True

    def _fast_request(self):
        """A quick frame when the window is next idle (several moves make one frame)."""
        if not self._fast_begin():
            self.canvas.draw_idle()
            return False
        if self._fast["pending"]:
            return True
        self._fast["pending"] = True
        self.after_idle(self._fast_frame)
        return True

    def _fast_frame(self):
        """One quick frame: the model's artists over the saved background."""
        st = self._fast
        if st is None:
            return
        st["pending"] = False
        if (self.fig.bbox.width, self.fig.bbox.height) != st["size"]:
            self._fast_end(draw=False)
            self._fast_request()
            return
        ax = self.ax
        try:
            ax.M = ax.get_proj()
            ax.invM = np.linalg.inv(ax.M)
            self.canvas.restore_region(st["bg"])
            depth = {}
            for a in st["arts"]:
                if hasattr(a, "do_3d_projection"):
                    d = a.do_3d_projection()
                    depth[id(a)] = 0.0 if d is None else float(d)
            if getattr(ax, "computed_zorder", False):
                order = sorted(st["arts"], key=lambda a: (id(a) not in depth,
                                                          -depth.get(id(a), 0.0)))
            else:
                order = sorted(st["arts"], key=lambda a: a.get_zorder())
            for a in order:
                ax.draw_artist(a)
            if st["triad"] is not None:
                self.fig.draw_artist(st["triad"])
            self.canvas.blit(self.fig.bbox)
        except Exception:
            self._fast_end(draw=True)

    def _fast_end(self, draw=True):
        """Leave the fast redraw and cancel the settle timer; with ``draw``,
        an ordinary redraw follows when there was a fast state."""
        st, self._fast = self._fast, None
        if self._fast_timer is not None:
            try:
                self.after_cancel(self._fast_timer)
            except (tk.TclError, ValueError):
                pass
            self._fast_timer = None
        if st is None:
            return
        for a, lw in st["widths"].values():
            a.set_linewidths(lw)
        if draw:
            self.canvas.draw_idle()

    def _fast_settle(self):
        """The wheel stopped: the full drawing, with the outline for the new view."""
        self._fast_timer = None
        if self._fast is not None:
            self._fast_end(draw=False)
            self._camera_moved()
            if not self._camera_draws():
                self.canvas.draw_idle()

    def _camera_draws(self):
        """Whether ``_camera_moved`` draws something now."""
        return self.stage.gl_active or (self._solid is not None and self.ax is not None)

    # -- navigation carried to a new viewer ---------------------------------------------

    def navigation(self):
        """The view's orientation, zoom and pan, for :meth:`restore_navigation`
        on the viewer that replaces this one (the window rebuilds its widgets
        on a change of theme or language): a dict."""
        cam = self.camera
        nav = {"w": np.array(cam.w, dtype=float), "up": np.array(cam.up, dtype=float),
               "dim": self.dim, "cam_key": self._cam_key, "cam_limits": self._cam_limits,
               "gl_key": self.stage.gl_key, "gl": None, "limits2d": None}
        gl = self.stage.gl
        if self.stage.gl_active and gl is not None:
            nav["gl"] = (np.array(gl.centre, dtype=float), float(gl.half))
        elif self.ax is not None and self.dim == 2:
            nav["limits2d"] = (self.home_state, tuple(self.ax.get_xlim()),
                               tuple(self.ax.get_ylim()))
        return nav

    def restore_navigation(self, nav):
        """After the first picture of a new viewer: take the orientation of
        ``nav`` (from :meth:`navigation`), and its zoom and pan when the
        picture is the same scene as the one they were made on."""
        cam = self.camera
        cam.w, cam.up = np.array(nav["w"], dtype=float), np.array(nav["up"], dtype=float)
        gl = self.stage.gl
        if self.stage.gl_active and gl is not None:
            if nav["gl"] is not None and self.stage.gl_key == nav["gl_key"]:
                gl.centre, gl.half = np.array(nav["gl"][0], dtype=float), nav["gl"][1]
            gl.redraw()
            return
        if self.ax is None:
            return
        if self.dim == 3:
            if nav["cam_limits"] and self._cam_key == nav["cam_key"]:
                self._set_limits3d(nav["cam_limits"])
            self._apply_camera(draw=False)
            self._camera_moved()
        elif nav["limits2d"] is not None and nav["limits2d"][0] == self.home_state:
            self.ax.set_xlim(*nav["limits2d"][1])
            self.ax.set_ylim(*nav["limits2d"][2])
            self.canvas.draw_idle()

    # -- home, view presets and orientation ---------------------------------------------

    def _remember_home(self):
        """Record the home view: the fitted 3D limits, or the 2D limits as drawn."""
        if self.ax is None:
            self.home_state = None
        elif self.dim == 3:
            self.home_state = [tuple(pair) for pair in self._fit]
        else:
            self.home_state = (tuple(self.ax.get_xlim()), tuple(self.ax.get_ylim()))

    def home(self):
        """Fit the model in the view, keeping the 3D orientation."""
        if self.stage.gl_active:
            self.stage.gl_fit_home()
            return
        if self.ax is None or self.home_state is None:
            return
        if self.dim == 3:
            self._set_limits3d(self.home_state)
            self._cam_limits = None
        else:
            self.ax.set_xlim(*self.home_state[0])
            self.ax.set_ylim(*self.home_state[1])
        self.canvas.draw_idle()

    def view_preset(self, name):
        """Turn to the standard view ``name`` (a key of ORIENTATIONS or VIEWS)."""
        if name in ORIENTATIONS and (self.design or name not in VIEWS):
            self.orient(*ORIENTATIONS[name])
            return
        if name not in VIEWS:
            return
        if self.stage.gl_active:
            cam = Camera()
            cam.set_view(*VIEWS[name])
            self.stage.gl_glide(cam.w, cam.up)
            return
        self.camera.set_view(*VIEWS[name])
        if self.ax is not None and self.dim == 3:
            self._apply_camera()
            self._camera_moved()

    def orient(self, towards_eye, up):
        """Look along minus ``towards_eye`` with ``up`` up on the screen. A zero
        direction, or an up along it, is ignored."""
        w = np.asarray(towards_eye, float)
        n = float(np.linalg.norm(w))
        if not np.isfinite(n) or n < 1e-12:
            return
        w = w / n
        u = np.asarray(up, float)
        u = u - np.dot(u, w) * w
        m = float(np.linalg.norm(u))
        if not np.isfinite(m) or m < 1e-9 * max(1.0, float(np.linalg.norm(up))):
            return
        if self.stage.gl_active:
            self.stage.gl_glide(w, u / m)
            return
        self.camera.w = w
        self.camera.up = u / m
        if self.ax is not None and self.dim == 3:
            self._apply_camera()
            self._camera_moved()

    def rotate(self, d_azim, d_elev):
        """Turn a 3D view by degrees across and up, as a drag would; pan a 2D view."""
        k = self.camera.DEG_PER_PIXEL
        turntable = self.view.get("orbit", "turntable") == "turntable"
        if self.stage.gl_active:
            self.camera.orbit(d_azim / k, d_elev / k, turntable)
            self.stage.gl.redraw()
            return
        if self.ax is None:
            return
        if self.dim == 3:
            self.camera.orbit(d_azim / k, d_elev / k, turntable)
            self._apply_camera()
            self._camera_moved()
        else:
            self.pan_fraction(-d_azim / 100.0, -d_elev / 100.0)

    def roll(self, degrees):
        """Turn a 3D view about the line of sight."""
        if self.stage.gl_active:
            self.camera.roll(degrees)
            self.stage.gl.redraw()
        elif self.ax is not None and self.dim == 3:
            self.camera.roll(degrees)
            self._apply_camera()
            self._camera_moved()

    def set_projection(self, kind):
        """Store the projection ("ortho" or "persp") and show it."""
        self.view["projection"] = kind
        if self.stage.gl_active:
            self.stage.gl.persp = kind == "persp"
            self.stage.gl.redraw()
        elif self.ax is not None and self.dim == 3:
            self.ax.set_proj_type("persp" if kind == "persp" else "ortho")
            self.canvas.draw_idle()

    def toggle_projection(self):
        """Switch between orthographic and perspective projection (the view
        bar's button and the O key)."""
        kind = self.view.get("projection", "ortho")
        self.set_projection("persp" if kind == "ortho" else "ortho")

    # -- mouse schemes and pointer input -------------------------------------------

    def _toolbar_busy(self):
        """Whether Matplotlib's toolbar has its own pan or zoom mode on."""
        return bool(str(getattr(self.toolbar, "mode", "")))

    @staticmethod
    def _modifier(e):
        """The modifier of a pointer event: "ctrl", "shift", "alt" or ""."""
        key = (getattr(e, "key", None) or "").lower()
        try:
            state = int(getattr(getattr(e, "guiEvent", None), "state", 0) or 0)
        except (TypeError, ValueError):
            state = 0
        if "ctrl" in key or "control" in key or state & 0x0004:
            return "ctrl"
        if "shift" in key or state & 0x0001:
            return "shift"
        if "alt" in key or state & 0x20008:
            return "alt"
        return ""

    def _action(self, e):
        """The action of a press under the chosen mouse scheme, or None."""
        table = self.NAVIGATION.get(self.view.get("navigation", "qorvane"),
                                    self.NAVIGATION["qorvane"])
        act = table.get((e.button, self._modifier(e)))
        if self.dim == 2 and act in ("orbit", "roll", "tumble"):
            act = "pan"
        return act

    def free_orbit(self):
        """Whether a plain orbit drag turns freely (trackball)."""
        return self.view.get("orbit", "turntable") == "free"

    def _turn(self, act, x0, y0, x1, y1, cx, cy, size):
        """Turn the camera for a pointer move (pixels, y up) about (cx, cy)."""
        if act == "tumble" or (act == "orbit" and self.free_orbit()):
            self.camera.trackball(x0 - cx, y0 - cy, x1 - cx, y1 - cy, 0.45 * size)
        else:
            self.camera.orbit(x1 - x0, y1 - y0, True)

    def _tk_wheel(self, e, steps, x, y):
        """A turn of the wheel over the view: zoom at the pointer."""
        w = self.canvas.get_tk_widget()
        if self.ax is None or self._toolbar_busy():
            return
        factor = 0.85 ** steps
        y = w.winfo_height() - y
        if self.dim == 3:
            self.zoom(factor, pixel=(x, y))
            return
        try:
            xd, yd = self.ax.transData.inverted().transform((x, y))
            self.zoom(factor, centre=(xd, yd))
        except (ValueError, np.linalg.LinAlgError):
            self.zoom(factor)

    def _on_scroll(self, e):
        """Wheel turns that Tk reports as buttons 4 and 5."""
        if getattr(getattr(e, "guiEvent", None), "delta", 0) or self.ax is None \
                or self._toolbar_busy():
            return
        factor = 0.85 if e.button == "up" else 1 / 0.85
        if self.dim == 3:
            self.zoom(factor, pixel=None if e.x is None else (e.x, e.y))
        elif e.inaxes is self.ax and e.xdata is not None:
            self.zoom(factor, centre=(e.xdata, e.ydata))
        else:
            self.zoom(factor)

    def _on_press(self, e):
        if self.ax is None or self._toolbar_busy() or e.x is None:
            return
        if e.dblclick:
            self.home()
            return
        self._press = {"x": e.x, "y": e.y, "last": (e.x, e.y), "button": e.button,
                       "action": self._action(e), "xlim": tuple(self.ax.get_xlim()),
                       "ylim": tuple(self.ax.get_ylim()), "moved": 0.0, "box": None}

    def _on_motion(self, e):
        p = self._press
        if p is not None and e.x is not None:
            act = p["action"]
            dx, dy = e.x - p["last"][0], e.y - p["last"][1]
            p["last"] = (e.x, e.y)
            p["moved"] = max(p["moved"], math.hypot(e.x - p["x"], e.y - p["y"]))
            if p["moved"] < 3 or act is None:
                return
            if act == "box":
                self._rubber_band(p, e)
                return
            ax = self.ax
            if self.dim == 3:
                if act in ("orbit", "roll", "tumble") and self._solid is not None:
                    self._solid_edges(hide=True)
                if act in ("orbit", "tumble"):
                    bb = ax.get_window_extent()
                    self._turn(act, e.x - dx, e.y - dy, e.x, e.y, bb.x0 + bb.width / 2,
                               bb.y0 + bb.height / 2, min(bb.height, bb.width))
                    self._apply_camera(draw=False)
                elif act == "roll":
                    self.camera.roll(-dx * self.camera.DEG_PER_PIXEL)
                    self._apply_camera(draw=False)
                elif act == "pan":
                    self._pan3d(dx, dy)
                elif act == "zoom":
                    self._zoom3d(math.exp(-dy / 150.0), p["x"], p["y"])
                self._fast_request()
                return
            (x0, x1), (y0, y1) = p["xlim"], p["ylim"]
            if act == "pan":
                bb = ax.get_window_extent()
                sx = (e.x - p["x"]) / max(bb.width, 1) * (x1 - x0)
                sy = (e.y - p["y"]) / max(bb.height, 1) * (y1 - y0)
                ax.set_xlim(x0 - sx, x1 - sx)
                ax.set_ylim(y0 - sy, y1 - sy)
            elif act == "zoom":
                f = math.exp((e.y - p["y"]) / 150.0)
                cx, cy = ax.transData.inverted().transform((p["x"], p["y"]))
                ax.set_xlim(cx + (x0 - cx) / f, cx + (x1 - cx) / f)
                ax.set_ylim(cy + (y0 - cy) / f, cy + (y1 - cy) / f)
            self.canvas.draw_idle()
            return
        if (p is None and self.pick is not None and self.dim == 3 and e.x is not None
                and (self._areas is not None or self._hover_cb is not None)):
            self._hover_motion(e.x, e.y)
        if (self.dim == 2 and self.ax is not None and e.inaxes is self.ax
                and e.xdata is not None):
            self._say_probe(self._probe_text(e.xdata, e.ydata))

    def _on_release(self, e):
        p, self._press = self._press, None
        if p is None:
            return
        if p["box"] is not None:
            p["box"].remove()
            if e.x is not None:
                self._zoom_box(p, e)
            self.canvas.draw_idle()
            return
        fast = self._fast is not None
        self._fast_end(draw=False)
        if p["moved"] >= 3 and p["action"] in ("orbit", "roll", "tumble"):
            self._camera_moved()
            if fast and not self._camera_draws():
                self.canvas.draw_idle()
        elif fast:
            self.canvas.draw_idle()
        if e.x is None:
            return
        if p["moved"] < 4 and p["button"] == 1 and self.pick is not None:
            name = self.pick_at(e.x, e.y)
            if name:
                self.pick(name, self._modifier(e) in ("ctrl", "shift"))

    # -- mouse on the OpenGL pane -----------------------------------------------

    def _gl_bind(self, g):
        """Connect the OpenGL pane's buttons, motion, wheel and pointer leave
        to the OpenGL mouse handlers; the stage calls it once it made ``g``."""
        for b in (1, 2, 3):
            g.bind(f"<ButtonPress-{b}>", self._gl_press)
            g.bind(f"<ButtonRelease-{b}>", self._gl_release)
            g.bind(f"<Double-Button-{b}>",
                   (lambda e: self.home()) if b == 1 else (lambda e: None))
        g.bind("<Motion>", self._gl_motion)
        g.bind("<Button-4>", lambda e: self._gl_wheel(1.0, e.x, e.y))
        g.bind("<Button-5>", lambda e: self._gl_wheel(-1.0, e.x, e.y))
        g.bind("<Leave>", lambda e: self._set_hover(None) if self._press is None else None)
        wheel_router(g).register(g, lambda e, steps, x, y: self._gl_wheel(steps, x, y))

    @staticmethod
    def _tk_modifier(state):
        """"ctrl", "shift", "alt" or "" of a Tk event state."""
        if state & 0x4:
            return "ctrl"
        if state & 0x1:
            return "shift"
        if state & 0x20008:
            return "alt"
        return ""

    def _gl_press(self, e):
        """Start a press record with the mouse scheme's action."""
        self.stage.gl.focus_set()
        scheme = self.NAVIGATION.get(self.view.get("navigation", "qorvane"),
                                     self.NAVIGATION["qorvane"])
        mod = self._tk_modifier(int(e.state))
        self._press = {"x": e.x, "y": e.y, "last": (e.x, e.y), "button": e.num,
                       "action": scheme.get((e.num, mod)), "moved": 0.0, "mod": mod}

    def _gl_motion(self, e):
        """Hover without a button; a drag turns, rolls, pans, zooms or draws
        the zoom box once the pointer is 3 px from the press."""
        p = self._press
        g = self.stage.gl
        if p is None:
            if self.probe and self.probe.get("faces") is not None:
                self._probe_motion(e.x, e.y)
            if self.pick is None or not (self._areas or self._hover_cb):
                return
            _w, h = g.size_px()
            self._hover_motion(e.x, h - e.y)
            return
        dx, dy = e.x - p["last"][0], e.y - p["last"][1]
        p["last"] = (e.x, e.y)
        p["moved"] = max(p["moved"], math.hypot(e.x - p["x"], e.y - p["y"]))
        act = p["action"]
        if act is None or p["moved"] < 3:
            return
        if act in ("orbit", "tumble"):
            w, h = g.size_px()
            self._turn(act, e.x - dx, h - (e.y - dy), e.x, h - e.y, w / 2, h / 2, min(w, h))
        elif act == "roll":
            self.camera.roll(-dx * self.camera.DEG_PER_PIXEL)
        elif act == "pan":
            g.pan(dx, dy)
            return
        elif act == "zoom":
            g.zoom_at(math.exp(dy / 150.0), p["x"], p["y"])
            return
        elif act == "box":
            g.overlay2d = (p["x"], p["y"], e.x, e.y)
        g.redraw()

    def _gl_release(self, e):
        """End a press: zoom to the box, or pick on a click."""
        p, self._press = self._press, None
        if p is None:
            return
        g = self.stage.gl
        if p["action"] == "box" and g.overlay2d is not None:
            x0, y0, x1, y1 = g.overlay2d
            g.overlay2d = None
            w, h = g.size_px()
            bw, bh = abs(x1 - x0), abs(y1 - y0)
            if bw >= 5 and bh >= 5:
                cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
                s = 2 * g.half / h
                cam = g.camera
                g.centre = (np.asarray(g.centre, dtype=float) + cam.right * (cx - w / 2) * s
                            - cam.up * (cy - h / 2) * s)
                g.half = g.half * max(bh / h, bw / w)
            g.redraw()
            return
        if p["moved"] < 4 and p["button"] == 1 and self.probe and self.probe.get("faces"):
            self._probe_motion(e.x, e.y)
        if p["moved"] < 4 and p["button"] == 1 and self.pick is not None:
            _w, h = g.size_px()
            name = self.pick_at(e.x, h - e.y)
            if name:
                self.pick(name, p["mod"] in ("ctrl", "shift"))

    def _gl_wheel(self, steps, x, y):
        """Zoom by 0.85 per wheel step about the pixel (x, y)."""
        g = self.stage.gl
        if g is not None and g.ready:
            g.zoom_at(0.85 ** steps, x, y)

    # -- zoom box ------------------------------------------------------------------

    def _rubber_band(self, p, e):
        """Draw the zoom-box rectangle, or move it to the pointer."""
        W, H = self.fig.bbox.width, self.fig.bbox.height
        x, y = min(e.x, p["x"]) / W, min(e.y, p["y"]) / H
        w, h = abs(e.x - p["x"]) / W, abs(e.y - p["y"]) / H
        if p["box"] is None:
            box = Rectangle((x, y), w, h, fill=False, lw=1.2, ls="--", ec=PAL["accent"],
                            zorder=100, transform=self.fig.transFigure)
            p["box"] = box
            self.fig.add_artist(box)
        else:
            p["box"].set_bounds(x, y, w, h)
        self.canvas.draw_idle()

    def _zoom_box(self, p, e):
        """Zoom so that the dragged rectangle fills the view."""
        w, h = abs(e.x - p["x"]), abs(e.y - p["y"])
        if w < 5 or h < 5:
            return
        ax = self.ax
        if self.dim == 3:
            bb = ax.get_window_extent()
            f = max(w / bb.width, h / bb.height)
            centre = np.array([(e.x + p["x"]) / 2.0, (e.y + p["y"]) / 2.0])
            lims = self._limits3d()
            c = np.array([(a + b) / 2.0 for a, b in lims])
            d = centre - self._screen(c)
            cam = self.camera
            c = c + (d[0] * np.asarray(cam.right, float)
                     + d[1] * np.asarray(cam.up, float)) / self._pixels_per_unit()
            half = [(b - a) / 2.0 * f for a, b in lims]
            self._set_limits3d([(c[i] - half[i], c[i] + half[i]) for i in range(3)])
        else:
            inv = ax.transData.inverted()
            x0, y0 = inv.transform((p["x"], p["y"]))
            x1, y1 = inv.transform((e.x, e.y))
            ax.set_xlim(min(x0, x1), max(x0, x1))
            ax.set_ylim(min(y0, y1), max(y0, y1))
        self.canvas.draw_idle()

    # -- value probe --------------------------------------------------------------

    def _probe_text(self, x, y):
        """The pointer's position in the display length unit, named by the
        model axes the picture shows, and, over a field, the value at the
        nearest sample point."""
        u = units()
        probe = self.probe
        h, v = probe.get("axes", "xy") if probe is not None else "xy"
        text = "%s = %s, %s = %s %s" % (h, _g4(u.from_si(x, "length")), v,
                                        _g4(u.from_si(y, "length")), u.unit("length"))
        if probe is None:
            return text
        pts = np.asarray(probe["points"], float)
        i = int(np.argmin((x - pts[:, 0]) ** 2 + (y - pts[:, 1]) ** 2))
        return text + "    %s = %s" % (probe["label"], _g4(probe["values"][i]))

    def _probe_hit(self, x, y):
        """What of the 3D field on show lies under the pane pixel (x, y, y
        down): (index, kind "node" or "cell", point) of the node of the front
        triangle nearest the pointer, or of that triangle's cell; None off
        the model."""
        probe, g = self.probe, self.stage.gl
        faces = probe.get("faces") if probe else None
        if faces is None or g is None or not len(faces["T"]):
            return None
        X, T = faces["X"], faces["T"]
        P, M = g.matrices()
        key = (P.tobytes(), M.tobytes())
        if probe.get("_key") != key:
            probe["_px"] = g.project(X)
            probe["_z"] = X @ M[2, :3] + M[2, 3]
            probe["_key"] = key
        q = probe["_px"][T]
        lo, hi = q.min(axis=1), q.max(axis=1)
        near = np.nonzero((lo[:, 0] <= x) & (x <= hi[:, 0]) & (lo[:, 1] <= y) & (y <= hi[:, 1]))[0]
        if not len(near):
            return None
        a, b, c = q[near, 0], q[near, 1], q[near, 2]
        v0, v1, v2 = b - a, c - a, np.array([x, y], dtype=float) - a
        d00 = (v0 * v0).sum(1)
        d01 = (v0 * v1).sum(1)
        d11 = (v1 * v1).sum(1)
        d20 = (v2 * v0).sum(1)
        d21 = (v2 * v1).sum(1)
        den = d00 * d11 - d01 * d01
        ok = np.abs(den) > 1e-12
        den = np.where(ok, den, 1.0)
        wb = (d11 * d20 - d01 * d21) / den
        wc = (d00 * d21 - d01 * d20) / den
        wa = 1.0 - wb - wc
        inside = ok & (wa >= -1e-9) & (wb >= -1e-9) & (wc >= -1e-9)
        if not inside.any():
            return None
        z = probe["_z"][T[near]]
        depth = wa * z[:, 0] + wb * z[:, 1] + wc * z[:, 2]
        k = int(np.argmax(np.where(inside, depth, -np.inf)))
        mesh = probe["mesh"]
        if probe["at_nodes"]:
            node = int(T[near[k]][int(np.argmax((wa[k], wb[k], wc[k])))])
            return node, "node", np.asarray(mesh.nodes[node], dtype=float)
        cell = int(faces["owners"][near[k]])
        if "_centres" not in probe:
            probe["_centres"] = np.asarray(mesh.cell_centres(), dtype=float)
        return cell, "cell", probe["_centres"][cell]

    def _probe_text3d(self, x, y):
        """The status text of the 3D probe at the pane pixel (x, y): the point
        (undeformed, display length unit), the value there and the node or
        cell it belongs to; None off the model."""
        hit = self._probe_hit(x, y)
        if hit is None:
            return None
        index, kind, point = hit
        u = units()
        xyz = ", ".join("%s = %s" % (c, _g4(u.from_si(float(point[i]), "length")))
                        for i, c in enumerate("xyz"))
        where = (tr("node {n}") if kind == "node" else tr("cell {n}")).format(n=index)
        return "%s %s    %s = %s  (%s)" % (xyz, u.unit("length"), self.probe["label"],
                                           _g4(self.probe["values"][index]), where)

    def _probe_motion(self, x, y):
        """Probe the 3D field at the pane pixel (x, y) once Tk is idle (many
        motions make one probe, at the last position)."""
        self._probe_at = (x, y)
        if getattr(self, "_probe_pending", False):
            return
        self._probe_pending = True

        def look():
            self._probe_pending = False
            if self._press is not None or not (self.probe and self.probe.get("faces")):
                return
            text = self._probe_text3d(*self._probe_at)
            if text is not None:
                self._say_probe(text)

        self.after_idle(look)

    # -- picking and hover -----------------------------------------------------------

    def set_pick(self, callback, candidates=None, areas=None, hover=None):
        """Turn picking on with ``callback(name, additive)`` over the named
        point sets ``candidates`` and triangle sets ``areas``, with an optional
        ``hover(name)``; ``callback`` None turns it off."""
        self.pick = callback
        self.candidates = candidates if candidates else {}
        self._hover_cb = hover if callback is not None else None
        self._set_hover(None, draw=False)
        tris, tags = [], []
        for name, t in (areas or {}).items():
            t = np.asarray(t, float).reshape(-1, 3, 3)
            tris.append(t)
            tags += [name] * len(t)
        solid = self._solid
        if callback is not None and solid is not None:
            seen = []
            for name in self.candidates:
                if name.startswith("face:"):
                    tag = int(name.split(":")[1])
                    if tag not in seen:
                        seen.append(tag)
            mm = solid["mm"]        # the shown ModelMesh (or a plain record of one)
            plain = isinstance(mm, dict)
            nodes = np.asarray(mm["nodes"] if plain else mm.nodes, float)
            faces = mm["faces"] if plain else mm.faces
            for tag in seen:
                idx = faces.get(tag)
                if idx is None or len(idx) == 0:
                    continue
                t = nodes[np.asarray(idx, int)]
                tris.append(t)
                tags += ["face:%d" % tag] * len(t)
        self._areas = (np.concatenate(tris), tags) if tags else None

    def _shown(self):
        return self.ax is not None or self.stage.gl_active

    def is_3d(self):
        """Whether a 3D picture is shown."""
        return self.dim == 3 and (self.ax is not None or self.stage.gl_active)

    def pick_at(self, px, py, radius=14.0):
        """What a click at the view pixel (px, py) picks, or None: a point
        within 8 pixels, else the area under the pointer nearest the eye, else
        the nearest point within ``radius``."""
        if not self._shown() or (not self.candidates and self._areas is None):
            return None
        hit = self._nearest_candidate(px, py, radius, skip_areas=True)
        if hit is not None and hit[1] <= 8.0:
            return hit[0]
        name = self._area_at(px, py)
        if name is not None:
            return name
        hit = self._nearest_candidate(px, py, radius)
        return None if hit is None else hit[0]

    def _project_px(self, P):
        """View pixels (x right, y up) of the model points P (n x 3)."""
        P = np.asarray(P, float)
        if self.stage.gl_active:
            q = np.array(self.stage.gl.project(P), float)
            q[:, 1] = self.stage.gl.size_px()[1] - q[:, 1]
            return q
        x, y, _z = proj3d.proj_transform(P[:, 0], P[:, 1], P[:, 2], self.ax.get_proj())
        return np.asarray(self.ax.transData.transform(np.column_stack((x, y))), float)

    def _nearest_candidate(self, px, py, radius, skip_areas=False):
        """(name, pixel distance) of the candidate point in reach nearest the
        eye (3D) or the pointer (2D), or None."""
        skip = set(self._areas[1]) if skip_areas and self._areas is not None else set()
        blocks, names = [], []
        for name, pts in self.candidates.items():
            pts = np.asarray(pts, float)
            if len(pts) == 0 or name in skip:
                continue
            blocks.append(pts.reshape(len(pts), -1))
            names += [name] * len(pts)
        if not blocks:
            return None
        pts = np.concatenate(blocks)
        if self.dim == 3:
            pix = self._project_px(pts[:, :3])
            depth = pts[:, :3] @ np.asarray(self.camera.w, float)
        else:
            pix = np.asarray(self.ax.transData.transform(pts[:, :2]), float)
        d = np.hypot(pix[:, 0] - px, pix[:, 1] - py)
        reach = np.flatnonzero(d <= radius)
        if len(reach) == 0:
            return None
        if self.dim == 3:
            score = depth[reach] - 1e-9 * d[reach]
            i = reach[int(np.argmax(score))]
        else:
            i = reach[int(np.argmin(d[reach]))]
        return names[i], float(d[i])

    def _area_at(self, px, py):
        """The name of the area under the pixel nearest the eye; faces of the
        part win over planes. None when no area lies there."""
        if self._areas is None or self.dim != 3 or not self._shown():
            return None
        T, tags = self._areas
        q = self._project_px(T.reshape(-1, 3)).reshape(-1, 3, 2)
        A, B, C = q[:, 0], q[:, 1], q[:, 2]

        def cross(O, U):
            return (U[:, 0] - O[:, 0]) * (py - O[:, 1]) - (U[:, 1] - O[:, 1]) * (px - O[:, 0])

        d1, d2, d3 = cross(A, B), cross(B, C), cross(C, A)
        neg = (d1 < 0) | (d2 < 0) | (d3 < 0)
        pos = (d1 > 0) | (d2 > 0) | (d3 > 0)
        under = np.flatnonzero(~(neg & pos))
        if len(under) == 0:
            return None
        faces = [i for i in under if tags[i].startswith("face:")]
        if faces:
            under = np.array(faces)
        depth = T[under].mean(axis=1) @ np.asarray(self.camera.w, float)
        return tags[under[int(np.argmax(depth))]]

    def _set_hover(self, name, draw=True):
        """Light what the pointer is over while picking: a face of the part or
        an overlay plane; tell the hover callback."""
        old = getattr(self, "_hover_name", None)
        self._hover_name = name
        if name == old:
            return
        changed = False
        solid = self._solid
        for n in (old, name):
            if n is None:
                continue
            if n.startswith("face:") and solid is not None:
                tag = int(n.split(":")[1])
                keep = solid.setdefault("hover_keep", {})
                if n == name:
                    keep[tag] = solid["faces"].get(tag)
                    solid["faces"][tag] = HOVER_COLOUR
                elif tag in keep:
                    # Only a face this picture lit is put back: a part drawn since
                    # (after a click, with the pick highlighted) keeps its colours.
                    before = keep.pop(tag)
                    if before is None:
                        solid["faces"].pop(tag, None)
                    else:
                        solid["faces"][tag] = before
                changed = True
            elif n in (getattr(self, "_overlay", None) or {}):
                item, colour = self._overlay[n]
                on = n == name
                alpha = 0.3 if on else getattr(self, "_plane_alpha", 0.1)
                width = 2.2 if on else 1.2
                if isinstance(item, dict):
                    item["alpha"], item["width"] = alpha, width
                else:
                    item.set_facecolor(to_rgba(colour, alpha))
                    item.set_linewidth(width)
                changed = True
        if changed and solid is not None:
            self._shade()
        if self._hover_cb is not None:
            self._hover_cb(name)
        if changed and draw:
            if self.stage.gl_active:
                self.stage.gl.redraw()
            else:
                self.canvas.draw_idle()

    def _hover_motion(self, x, y):
        """Test what lies under the pointer once Tk is idle (many motions make
        one test, at the last position)."""
        self._hover_at = (x, y)
        if getattr(self, "_hover_pending", False):
            return
        self._hover_pending = True

        def look():
            self._hover_pending = False
            if self.pick is None or self._press is not None:
                return
            self._set_hover(self.pick_at(*self._hover_at))

        self.after_idle(look)

    # -- result display ----------------------------------------------------------

    def result(self, mesh, values, title, displacement=None, scale=0.0, edges=False,
               label=None, vectors=None):
        """Draw a scalar field in the chosen style. With the colours for most of
        the field, the title names the peak beyond them (``_peak_note``)."""
        self._section_facing = None
        note = self._peak_note(mesh, values)
        if note:
            title = title + "\n" + note
        style = self.view.get("style", "contours")
        if mesh.dim == 3 and style == "contours" and self.stage.gl_wanted():
            kw = {"displacement": displacement, "scale": scale, "edges": edges,
                  "label": label, "vectors": vectors}
            self.stage.remember("result", (mesh, values, title), kw)
            if self.stage.gl_field(mesh, values, title, displacement=displacement,
                                   scale=scale, edges=edges, label=label):
                self._solid = None
                v = np.asarray(values, dtype=float)
                faces = self.stage.gl_faces
                self.probe = None if faces is None else {
                    "faces": faces, "values": v, "mesh": mesh,
                    "at_nodes": len(v) == mesh.n_nodes, "label": label if label else title}
                return
        ax = self._axes(mesh.dim)
        overlay = self.view.get("overlay", True)
        v = np.asarray(values, dtype=float)
        cm, lo, hi = self.colour_map(v)
        x = plot.deformed_points(mesh, displacement, scale)
        note = ""
        lab = label if label else title
        kind = vectors.get("kind") if vectors is not None else None
        plane = mesh.dim == 2 and vectors is not None and kind == "vector"
        if style in ("streamlines", "particles") and not plane:
            note = tr("streamlines and particles need a 2D vector field; showing arrows")
            style = "arrows"
        if style == "arrows" and vectors is None:
            note = tr("this result has no vectors; showing contours")
            style = "contours"
        under = style == "contours" or bool(overlay)
        if under:
            fcm = cm if style == "contours" else self._washed(cm, 0.7 if style == "dots" else 0.55)
            plot.field(mesh, v, ax=ax, displacement=displacement, scale=scale, title=title,
                       edges=edges, cmap=fcm, clim=(lo, hi), label=lab,
                       colorbar=style == "contours")
            if style in ("streamlines", "particles") or (style == "arrows"
                                                        and kind == "principal"):
                self._colorbar(mesh, x, cm, lo, hi, lab)
        else:
            self._outline(mesh, x)
            ax.set_title(title)
        if style == "dots":
            self._dots(mesh, x, v, cm, lo, hi, lab)
        elif style == "arrows":
            self._arrows(mesh, vectors, cm)
        elif style == "streamlines":
            self._streamlines(mesh, vectors, cm)
        full = title + "\n(" + note + ")" if note else title
        if note:
            ax.set_title(full, fontsize=10)
        if mesh.dim == 2:
            pts = x[:, :2] if len(v) == mesh.n_nodes else _shown_centres(mesh, x)[:, :2]
            self.probe = {"points": pts, "values": v, "label": lab}
            if not under:
                # The title goes along so that a long model keeps it beside the remark.
                plot._finish(ax, full, None, 2)
                if note:
                    ax.set_title(ax.get_title(), fontsize=10)
        self.draw()
        if style == "particles":
            self._start_particles(mesh, vectors, cm)

    def mesh(self, mesh, highlight=None, title=None):
        """Show a mesh, its facet sets in colours, and the sets ``highlight`` (a
        name or a list of names) in orange. The same picture is not drawn twice."""
        if mesh.dim == 3 and self.stage.gl_wanted():
            self.stage.remember("mesh", (mesh,), {"highlight": highlight, "title": title})
            self.stage.gl_mesh(mesh, highlight=highlight, title=title)
            self.probe = None
            self._solid = None
            return
        key = ("mesh", id(mesh), mesh.n_nodes, mesh.n_cells, tuple(mesh.sets),
               repr(highlight), title, self._scene_stamp())
        if self._scene_shown(key):
            return
        ax = self._axes(mesh.dim)
        sets = highlight is None and len(mesh.facet_set_names) <= 12
        head = title if title else tr("{cells} cells, {nodes} nodes ({element})").format(
            cells=mesh.n_cells, nodes=mesh.n_nodes, element=mesh.element)
        plot.mesh(mesh, ax=ax, sets=sets, title=head)
        if highlight:
            names = [highlight] if isinstance(highlight, str) else list(highlight)
            for name in names:
                self._highlight(mesh, name)
            if len(names) == 1:
                head = tr("Boundary '{name}' (orange)").format(name=names[0])
            else:
                listed = ", ".join(names[:6]) + (", ..." if len(names) > 6 else "")
                head = tr("{n} selected: {names} (orange)").format(n=len(names), names=listed)
            ax.set_title(head, fontsize=11)
        self.draw()
        self._scene_key = key

    def _highlight(self, mesh, name):
        """Draw the facet or node set ``name`` over the mesh in the highlight colour."""
        from matplotlib.collections import LineCollection

        ax = self.ax
        x = np.asarray(mesh.nodes, dtype=float)
        if name in mesh.facet_set_names:
            blocks = mesh.facets(name)
            if mesh.dim == 2:
                segs = np.concatenate([x[np.asarray(c)[:, :2]][:, :, :2]
                                       for c in blocks.values()])
                ax.add_collection(LineCollection(segs, colors=HIGHLIGHT, linewidths=4.0,
                                                 zorder=5))
            else:
                k = {"tri3": 3, "tri6": 3, "quad4": 4, "quad9": 4}
                polys = [x[row[:k.get(t, len(row))]] for t, c in blocks.items()
                         for row in np.asarray(c)]
                ax.add_collection3d(Poly3DCollection(polys, facecolors=HIGHLIGHT,
                                                     edgecolors=HIGHLIGHT, alpha=0.85))
            return
        try:
            idx = mesh.node_set(name)
        except ValueError:
            return
        p = x[np.asarray(idx, dtype=np.int64)]
        s = 90 if len(p) == 1 else 22
        if mesh.dim == 2:
            ax.scatter(p[:, 0], p[:, 1], s=s, c=HIGHLIGHT, zorder=6, edgecolors="k",
                       linewidths=0.5)
        else:
            ax.scatter(p[:, 0], p[:, 1], p[:, 2], s=s, c=HIGHLIGHT, depthshade=False,
                       edgecolors="k", linewidths=0.5)

    def _peak_note(self, mesh, values):
        """With the colours for most of the field: the line naming the value
        furthest beyond the colour range and where it is (node or cell, in the
        display length unit); "" when every value is in range or the choice
        is off."""
        if not self.view.get("range_most") or getattr(self, "anim_clim", None) is not None \
                or self.view.get("range") == "manual":
            return ""
        v = np.asarray(values, dtype=float)
        most = most_of(v)
        if most is None:
            return ""
        lo, hi = most
        beyond = np.where(np.isfinite(v), np.maximum(v - hi, lo - v), -np.inf)
        i = int(np.argmax(beyond))
        if not beyond[i] > 0:
            return ""
        if len(v) == mesh.n_nodes:
            point = np.asarray(mesh.nodes[i], dtype=float)
        else:
            point = np.asarray(mesh.cell_centres()[i], dtype=float)
        u = units()
        where = ", ".join(_g4(u.from_si(float(point[k]), "length")) for k in range(mesh.dim))
        return tr("Colours for most of the field; peak {value} at ({where}) {unit}").format(
            value=_g4(v[i]), where=where, unit=u.unit("length"))

    def colour_map(self, values):
        """Colour map and limits from the view settings."""
        import matplotlib

        name = self.view.get("cmap", "auto")
        clim = getattr(self, "anim_clim", None)
        if self.view.get("range") == "manual":
            try:
                a, b = float(self.view.get("vmin")), float(self.view.get("vmax"))
                # limits whose span is no float (inf, 1e400, -1e308 to 1e308) count as none
                if b > a and math.isfinite(b - a):
                    clim = (a, b)
            except (TypeError, ValueError, OverflowError):
                pass
        elif clim is None and self.view.get("range_most"):
            clim = most_of(values)
        if name not in matplotlib.colormaps:  # "auto", or a hand-edited name no map has
            name = None
        name, lo, hi = plot._cmap_limits(values, name, clim)
        cm = matplotlib.colormaps[name]
        if self.view.get("reverse"):
            cm = cm.reversed()
        bands = int(self.view.get("bands") or 0)
        if 2 <= bands <= cm.N:  # more bands than the map has colours is the smooth map
            cm = cm.resampled(bands)
        return cm, lo, hi

    def _washed(self, cm, t):
        """The colour map mixed with the background colour by fraction t."""
        from matplotlib.colors import ListedColormap, to_rgb

        wash = ("#FFFFFF" if self.view.get("background") in ("gradient", "mesh")
                else self.background())
        w = np.array(to_rgb(wash))
        rows = cm(np.linspace(0.0, 1.0, cm.N))
        rows[:, :3] = (1.0 - t) * rows[:, :3] + t * w
        return ListedColormap(rows, name=cm.name + "_washed")

    def _colorbar(self, mesh, x, cm, lo, hi, label):
        """A colour bar for the true colour map, placed as plot.field places its own."""
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import Normalize

        sm = ScalarMappable(norm=Normalize(lo, hi), cmap=cm)
        sm.set_array([])
        if mesh.dim == 3:
            _new_bar(self.fig, sm, ax=self.ax, shrink=0.6, pad=0.12, label=label)
            return
        x = np.asarray(x, dtype=float)
        w = x[:, 0].max() - x[:, 0].min()
        h = x[:, 1].max() - x[:, 1].min()
        if w > 1.6 * max(h, 1e-300):
            _new_bar(self.fig, sm, ax=self.ax, orientation="horizontal", fraction=0.08,
                              pad=0.18, aspect=40, label=label)
        else:
            _new_bar(self.fig, sm, ax=self.ax, fraction=0.046, pad=0.04, label=label)

    def _outline(self, mesh, x):
        """The model drawn lightly in place of the field: cell edges in 2D, a faint
        skin of the boundary faces in 3D."""
        ax = self.ax
        if mesh.dim == 2:
            plot.mesh_edges(mesh, ax=ax, color=PAL["line"], linewidth=0.3)
            ax.set_aspect("equal")
            return
        x = np.asarray(x, dtype=float)
        ax.add_collection3d(plot.face_collection(x, plot.boundary_face_arrays(mesh)[0],
                                                 facecolors=(0.8, 0.8, 0.8, 0.12),
                                                 edgecolors=(0.4, 0.4, 0.4, 0.15),
                                                 linewidths=0.2))
        lo, hi = x.min(axis=0), x.max(axis=0)
        ax.set_xlim(lo[0], hi[0])
        ax.set_ylim(lo[1], hi[1])
        ax.set_zlim(lo[2], hi[2])
        ax.set_box_aspect(plot._box_aspect(lo, hi))

    def _dots(self, mesh, x, values, cm, lo, hi, label):
        """The field as one dot per node or cell centre (surface only in 3D), at most
        about 6000 of them."""
        size = float(self.view.get("dot_size", 12))
        values = np.asarray(values, dtype=float)
        nodal = len(values) == mesh.n_nodes
        pts = np.asarray(x if nodal else mesh.cell_centres(), dtype=float)
        cand = np.arange(len(pts))
        if mesh.dim == 3:
            faces, owners = plot.boundary_face_arrays(mesh)
            cand = np.unique(faces[faces >= 0] if nodal else owners)
        if len(cand) > 6000:
            cand = cand[even_sample(pts[cand], 6000)]
        p, v = pts[cand], values[cand]
        ax = self.ax
        if mesh.dim == 2:
            sc = ax.scatter(p[:, 0], p[:, 1], c=v, s=size, cmap=cm, vmin=lo, vmax=hi,
                            zorder=4, linewidths=0)
        else:
            ax.computed_zorder = False
            sc = ax.scatter(p[:, 0], p[:, 1], p[:, 2], c=v, s=size, cmap=cm, vmin=lo,
                            vmax=hi, depthshade=False, zorder=10)
        _new_bar(self.fig, sc, ax=ax, shrink=0.6 if mesh.dim == 3 else 0.9, label=label)

    def _vector_points(self, mesh, pts):
        """Indices of the points that carry an arrow: an even sample of about
        ``arrow_density`` points (half as many, at least 20, on a 3D surface)."""
        cand = np.arange(len(pts))
        if mesh.dim == 3 and len(pts) == mesh.n_nodes:
            faces = plot.boundary_face_arrays(mesh)[0]
            if len(faces):
                cand = np.unique(faces[faces >= 0])
            # Without volume cells every node stays a candidate.
        n = int(self.view.get("arrow_density", 600))
        if mesh.dim == 3:
            n = max(n // 2, 20)
        return cand[even_sample(pts[cand], n)]

    def _arrows(self, mesh, vectors, cm):
        """Arrows of a vector field coloured by magnitude, or principal stress
        directions as centred bars in the tension and compression colours."""
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import Normalize

        ax = self.ax
        P = np.asarray(vectors["points"], dtype=float)
        idx = self._vector_points(mesh, P)
        extent = float((P.max(axis=0) - P.min(axis=0)).max()) if len(P) else 0.0
        m = max(len(idx), 1)
        div = max(math.sqrt(m) if mesh.dim == 2 else m ** 0.3333333333333333, 1.0)
        step = 0.8 * (extent if extent > 0 else 1.0) / div
        label = vectors.get("label", "")
        if vectors.get("kind") == "principal":
            s1, d1, s3, d3 = vectors["principal"]
            s1, d1 = np.asarray(s1, dtype=float), np.asarray(d1, dtype=float)
            s3, d3 = np.asarray(s3, dtype=float), np.asarray(d3, dtype=float)
            ref = max(float(np.percentile(np.abs(np.concatenate([s1[idx], s3[idx]])), 95))
                      if len(idx) else 0.0, 1e-300)
            for s, d in ((s1, d1), (s3, d3)):
                s, d, p = s[idx], d[idx], P[idx]
                length = np.minimum(np.abs(s) / ref, 1.0) * step
                colours = [TENSION if si >= 0 else COMPRESSION for si in s]
                b = d * length[:, None]
                if mesh.dim == 2:
                    ax.quiver(p[:, 0], p[:, 1], b[:, 0], b[:, 1], color=colours, angles="xy",
                              scale_units="xy", scale=1.0, pivot="middle", headwidth=0,
                              headlength=0, headaxislength=0, width=0.003, zorder=5)
                else:
                    ax.computed_zorder = False
                    ax.quiver(p[:, 0], p[:, 1], p[:, 2], b[:, 0], b[:, 1], b[:, 2],
                              colors=list(colours), pivot="middle", arrow_length_ratio=0.0,
                              linewidths=1.2, zorder=10)
            legend = ax.legend(handles=[Line2D([], [], color=TENSION, lw=2, label=tr("tension")),
                                        Line2D([], [], color=COMPRESSION, lw=2,
                                               label=tr("compression"))],
                               loc="upper right", fontsize=8)
            legend._qor_placed = True  # its handles belong to no artist: keep it as made
            return
        V = np.asarray(vectors["vectors"], dtype=float)
        mag_all = np.linalg.norm(V[idx], axis=1)
        idx = idx[mag_all > 0]  # NaN rows drop out here too
        if len(idx) == 0:
            return
        V, P = V[idx], P[idx]
        mag = np.linalg.norm(V, axis=1)
        top = max(float(mag.max()), 1e-300)
        U = V / top * step
        norm = Normalize(0.0, top)
        by_mag = self.view.get("arrow_colour", "magnitude") == "magnitude"
        if mesh.dim == 2:
            common = dict(angles="xy", scale_units="xy", scale=1.0, width=0.0035, zorder=5)
            if by_mag:
                q = ax.quiver(P[:, 0], P[:, 1], U[:, 0], U[:, 1], mag, cmap=cm, norm=norm,
                              **common)
                _new_bar(self.fig, q, ax=ax, fraction=0.046, pad=0.04, label=label)
            else:
                ax.quiver(P[:, 0], P[:, 1], U[:, 0], U[:, 1], color=self.ink(), **common)
            return
        ax.computed_zorder = False
        if by_mag:
            rgba = cm(norm(mag))
            ax.quiver(P[:, 0], P[:, 1], P[:, 2], U[:, 0], U[:, 1], U[:, 2],
                      colors=np.concatenate([rgba, rgba, rgba]), linewidths=1.2,
                      arrow_length_ratio=0.3, zorder=10)
            sm = ScalarMappable(norm=norm, cmap=cm)
            sm.set_array(mag)
            _new_bar(self.fig, sm, ax=ax, shrink=0.6, pad=0.12, label=label)
        else:
            ax.quiver(P[:, 0], P[:, 1], P[:, 2], U[:, 0], U[:, 1], U[:, 2],
                      color=self.ink(), linewidths=1.2, zorder=10)

    def _interpolators(self, mesh, vectors):
        """The mesh triangulation and linear interpolators of the x and y components
        of a plane vector field (cell values averaged onto the nodes first)."""
        import matplotlib.tri as mtri

        V = np.asarray(vectors["vectors"], dtype=float)
        V = V[:, :2] if len(V) == mesh.n_nodes else nodal_from_cells(mesh, V[:, :2])
        tri = triangulation(mesh, mesh.nodes)
        return tri, mtri.LinearTriInterpolator(tri, V[:, 0]), \
            mtri.LinearTriInterpolator(tri, V[:, 1])

    def _streamlines(self, mesh, vectors, cm):
        """Streamlines of a plane vector field over the mesh, coloured by speed; none
        outside the mesh, in its holes or across its notches."""
        _tri, iu, iv = self._interpolators(mesh, vectors)
        x = np.asarray(mesh.nodes, dtype=float)
        lo, hi = x[:, :2].min(axis=0), x[:, :2].max(axis=0)
        sx, sy = np.maximum(hi - lo, 1e-300)
        nx = 160 if sx >= sy else max(int(160 * sx / sy), 20)
        ny = 160 if sy > sx else max(int(160 * sy / sx), 20)
        X, Y = np.meshgrid(np.linspace(lo[0], hi[0], nx), np.linspace(lo[1], hi[1], ny))
        u, v = iu(X, Y), iv(X, Y)
        speed = np.ma.sqrt(u * u + v * v)
        self.ax.streamplot(X, Y, np.ma.filled(u, np.nan), np.ma.filled(v, np.nan),
                           color=np.ma.filled(speed, np.nan), cmap=cm, density=1.6,
                           linewidth=1.0, arrowsize=0.8, zorder=5)

    def _start_particles(self, mesh, vectors, cm):
        """Start the swarm of particles that the plane field carries over the picture."""
        tri, iu, iv = self._interpolators(mesh, vectors)
        finder = tri.get_trifinder()
        x = np.asarray(mesh.nodes, dtype=float)
        lo, hi = x[:, :2].min(axis=0), x[:, :2].max(axis=0)
        rng = np.random.default_rng(1)

        def seed(k):
            got = np.zeros((0, 2))
            for _ in range(20):
                if len(got) >= k:
                    break
                c = lo + rng.random((max(4 * k, 16), 2)) * (hi - lo)
                got = np.vstack([got, c[finder(c[:, 0], c[:, 1]) >= 0]])
            return got[:k]

        pts = seed(int(self.view.get("particles", 400)))
        V = np.asarray(vectors["vectors"], dtype=float)[:, :2]
        speed = max(float(np.linalg.norm(V, axis=1).max()) if len(V) else 0.0, 1e-300)
        span = float((hi - lo).max())
        age = rng.integers(0, 120, len(pts))
        sc = self.ax.scatter(pts[:, 0], pts[:, 1], s=10, c=np.zeros(len(pts)), cmap=cm,
                             vmin=0, vmax=speed, zorder=6, linewidths=0.3,
                             edgecolors=self.ink())
        sc.set_animated(True)
        rec = {"pts": pts, "age": age, "sc": sc, "iu": iu, "iv": iv, "finder": finder,
               "seed": seed, "dt": span * 0.006 / speed, "job": None, "running": True,
               "bg": None, "cid": None}

        def grab(_event=None):
            if self._particles is not rec:
                return
            rec["bg"] = self.canvas.copy_from_bbox(self.fig.bbox)
            self.ax.draw_artist(sc)

        rec["cid"] = self.canvas.mpl_connect("draw_event", grab)
        self._particles = rec
        self.canvas.draw()
        self._tick()

    def _tick(self):
        """One frame of the particles (a midpoint step, renewal of the dead), then
        the next frame scheduled at twice the drawing time, 40 ms at least."""
        import time

        p = self._particles
        if p is None or not p["running"]:
            return
        pts, dt = p["pts"], p["dt"]

        def vel(q):
            if not len(q):  # the interpolators refuse empty arrays
                return np.zeros((0, 2))
            return np.column_stack([np.ma.filled(p["iu"](q[:, 0], q[:, 1]), np.nan),
                                    np.ma.filled(p["iv"](q[:, 0], q[:, 1]), np.nan)])

        w1 = vel(pts)
        w2 = vel(pts + 0.5 * dt * w1)
        new = pts + dt * w2
        p["age"] += 1
        finite = np.all(np.isfinite(new), axis=1)
        inside = finite.copy()
        if finite.any():
            inside[finite] = p["finder"](new[finite, 0], new[finite, 1]) >= 0
        dead = np.flatnonzero(~inside | (p["age"] > 160))
        if len(dead):
            fresh = p["seed"](len(dead))
            new[dead] = np.nan
            new[dead[:len(fresh)]] = fresh
            p["age"][dead] = 0
        p["pts"] = new
        p["sc"].set_offsets(new)
        p["sc"].set_array(np.hypot(*np.nan_to_num(w2).T) if len(w2) else np.zeros(0))
        t0 = time.perf_counter()
        if p["bg"] is not None:
            self.canvas.restore_region(p["bg"])
            self.ax.draw_artist(p["sc"])
            self.canvas.blit(self.fig.bbox)
        else:
            self.canvas.draw_idle()
        elapsed = time.perf_counter() - t0
        p["job"] = self.after(max(40, int(2000 * elapsed)), self._tick)

    def toggle_particles(self):
        """Pause or resume the moving particles."""
        p = self._particles
        if p is None:
            return
        p["running"] = not p["running"]
        if p["running"]:
            # A frame scheduled before the pause may still be pending: cancel it so
            # that only one chain of frames runs.
            if p.get("job"):
                try:
                    self.after_cancel(p["job"])
                except tk.TclError:
                    pass
                p["job"] = None
            self._tick()

    # -- sections -------------------------------------------------------------------

    def section(self, mesh, values, title, cut, axis="x", flat=False, vectors=None,
                label=None):
        """Show a field on the plane ``cut`` (a ``section.Section`` of ``mesh``): in
        place inside a faint model behind the plane, or ``flat`` as a 2D plot."""
        from matplotlib.colors import Normalize
        import matplotlib.tri as mtri

        v = np.asarray(values, dtype=float)
        cm, lo, hi = self.colour_map(v)
        lab = label if label else title
        where = axis + " = " + _len_text(float(np.dot(cut.point, cut.normal)))
        if cut.empty:
            self.message(tr("Section"),
                         tr("The plane {where} does not cut the model.").format(where=where))
            return
        vals, location = cut.values(v)
        if flat:
            ax = self._axes(2)
            uv = np.asarray(cut.plane_coords(axis), dtype=float)
            tris, owner = cut.triangles()
            tri = mtri.Triangulation(uv[:, 0], uv[:, 1], tris)
            if location == "point":
                mesh_art = plot._gouraud(ax, tri, vals, cm, Normalize(lo, hi))
            else:
                mesh_art = ax.tripcolor(tri, facecolors=np.asarray(vals)[owner], cmap=cm,
                                        vmin=lo, vmax=hi)
            h_label, v_label = {"x": ("y", "z"), "y": ("x", "z")}.get(axis, ("x", "y"))
            ax.set_xlabel(h_label)
            ax.set_ylabel(v_label)
            ax.set_aspect("equal")
            lo2, hi2 = uv.min(axis=0), uv.max(axis=0)
            w, h = hi2 - lo2
            if w > 1.6 * max(h, 1e-300):
                _new_bar(self.fig, mesh_art, ax=ax, label=lab, orientation="horizontal",
                                  fraction=0.08, pad=0.15, aspect=40)
            else:
                _new_bar(self.fig, mesh_art, ax=ax, label=lab, orientation="vertical",
                                  fraction=0.046, pad=0.04)
            if vectors is not None:
                self._section_arrows(cut, vectors, axis, True)
            if location == "point":
                pts = uv
            else:
                pts = _polygon_means(cut.polygons, uv)
            self.probe = {"points": pts, "values": vals, "label": lab,
                          "axes": h_label + v_label}
            m = 0.04 * max(w, h)
            ax.set_xlim(lo2[0] - m, hi2[0] + m)
            ax.set_ylim(lo2[1] - m, hi2[1] + m)
        else:
            ax = self._axes(3)
            nodes = np.asarray(mesh.nodes, dtype=float)
            point, normal = np.asarray(cut.point, float), np.asarray(cut.normal, float)
            faces, owners = plot.boundary_face_arrays(mesh)
            behind = faces[(_centres_of(mesh, owners) - point) @ normal <= 0]
            if len(behind):
                ax.add_collection3d(plot.face_collection(
                    nodes, behind, facecolors=(0.75, 0.75, 0.78, 0.08),
                    edgecolors=(0.4, 0.4, 0.45, 0.06), linewidths=0.2))
            vals = np.asarray(vals, dtype=float)
            if location == "point":
                pv = _polygon_means(cut.polygons, vals)
            else:
                pv = vals
            colours = cm(Normalize(lo, hi)(pv))
            P = np.asarray(cut.points, dtype=float)
            rows = _polygon_rows(cut.polygons)
            if rows is not None:
                art = plot.face_collection(P, rows, facecolors=colours, edgecolors="none")
            else:
                art = Poly3DCollection([P[list(p)] for p in cut.polygons], facecolors=colours,
                                       edgecolors="none")
            ax.add_collection3d(art)
            if vectors is not None:
                self._section_arrows(cut, vectors, axis, False)
            # framed on the cut, and the first time a plane of this axis is shown
            # the camera looks onto its face from the open side
            lo3, hi3 = P.min(axis=0), P.max(axis=0)
            ax.set_xlim(lo3[0], hi3[0])
            ax.set_ylim(lo3[1], hi3[1])
            ax.set_zlim(lo3[2], hi3[2])
            ax.set_box_aspect(plot._box_aspect(lo3, hi3))
            if self._section_facing != axis:
                self._section_facing = axis
                self._face_section(normal)
            self._colorbar(mesh, nodes, cm, lo, hi, lab)
        self.ax.set_title(tr("{name} on the section {where}").format(name=title, where=where),
                          fontsize=11)
        self.draw()

    def _face_section(self, normal):
        """Turn the camera to look onto a section plane of unit ``normal`` from
        its open side, a little from above and aside, so the cut face is seen
        whole and not edge-on."""
        n = np.asarray(normal, dtype=float)
        k = int(np.argmax(np.abs(n)))
        up = np.eye(3)[1 if k == 2 else 2]
        side = np.cross(up, n)
        self.camera.w = n + 0.45 * up - 0.5 * side
        self.camera.w = self.camera.w / np.linalg.norm(self.camera.w)
        u = up - np.dot(up, self.camera.w) * self.camera.w
        self.camera.up = u / np.linalg.norm(u)

    def _section_arrows(self, cut, vectors, axis, flat):
        """The in-plane part of a vector field as arrows at an even sample of the
        section's polygons; the longest is 0.6 of the section's size over the root
        of the arrow count."""
        got, location = cut.values(np.asarray(vectors, dtype=float))
        got = np.asarray(got, dtype=float)
        if got.ndim != 2:
            return
        if got.shape[1] < 3:
            got = np.column_stack([got, np.zeros((len(got), 3 - got.shape[1]))])
        P = np.asarray(cut.points, dtype=float)
        centres = _polygon_means(cut.polygons, P)
        vec = _polygon_means(cut.polygons, got) if location == "point" else got
        n = np.asarray(cut.normal, dtype=float)
        w = vec - np.outer(vec @ n, n)
        want = max(int(self.view.get("arrow_density", 600)) // (1 if flat else 2), 20)
        idx = even_sample(centres, want)
        c, w = centres[idx], w[idx]
        mag = np.linalg.norm(w, axis=1)
        if not mag.max() > 0:
            return
        span = float((P.max(axis=0) - P.min(axis=0)).max())
        L = 0.6 * span / max(math.sqrt(len(idx)), 1.0)
        U = w / mag.max() * L
        colour = PAL["ink"] if self.view.get("arrow_colour", "magnitude") == "ink" else "#202020"
        ax = self.ax
        if flat:
            i, j = {"x": (1, 2), "y": (0, 2)}.get(axis, (0, 1))
            ax.quiver(c[:, i], c[:, j], U[:, i], U[:, j], angles="xy", scale_units="xy",
                      scale=1, color=colour, width=0.0025, zorder=5)
        else:
            ax.computed_zorder = False
            ax.quiver(c[:, 0], c[:, 1], c[:, 2], U[:, 0], U[:, 1], U[:, 2], color=colour,
                      linewidth=0.8, arrow_length_ratio=0.3, zorder=10)

    # -- geometry sketch ----------------------------------------------------------------

    def sketch(self, project):
        """Show the project's geometry specification: the simple shape with its
        boundary names, or the feature list as a 2D or 3D sketch with the wind
        tunnel of a flow analysis. The same picture is not drawn twice."""
        try:
            key = ("sketch", project["dim"], project["analysis"],
                   json.dumps(project["geometry"], sort_keys=True, default=str),
                   self._scene_stamp())
        except (TypeError, ValueError):
            key = None
        if self._scene_shown(key):
            return
        self._sketch(project)
        self._scene_key = key

    def _sketch(self, project):
        """Draw the geometry sketch of ``project`` into fresh axes."""
        dim, g = project["dim"], project["geometry"]
        ax = self._axes(dim)
        source = g["source"]
        if source == "simple":
            q = g["simple"]
            lx, ly = float(q.get("lx") or 1), float(q.get("ly") or 1)
            if dim == 2:
                ax.add_patch(_rect_patch(0, 0, lx, ly, "add"))
                for name, x, y, ha, va in (("left", 0, ly / 2, "right", "center"),
                                           ("right", lx, ly / 2, "left", "center"),
                                           ("bottom", lx / 2, 0, "center", "top"),
                                           ("top", lx / 2, ly, "center", "bottom")):
                    ax.text(x, y, " " + name + " ", ha=ha, va=va, color=PAL["muted"],
                            fontsize=9)
                _frame2d(ax, (0, 0), (lx, ly))
            else:
                lz = float(q.get("lz") or 1)
                _box3d(ax, (0, 0, 0), (lx, ly, lz), PAL["accent"])
                for name, p in (("left", (0, ly / 2, lz / 2)), ("right", (lx, ly / 2, lz / 2)),
                                ("bottom", (lx / 2, 0, lz / 2)), ("top", (lx / 2, ly, lz / 2)),
                                ("back", (lx / 2, ly / 2, 0)), ("front", (lx / 2, ly / 2, lz))):
                    ax.text(*p, name, color=PAL["muted"], fontsize=8)
                _equal3d(ax, (0, 0, 0), (lx, ly, lz))
            ax.set_title(tr("Geometry (simple shape; boundary names shown)"), fontsize=11)
        elif source == "build":
            if not self._sketch_features(ax, project, dim, g):
                self._bar_follows()
                return
        else:
            self.message(tr("Mesh from a file"), tr("Generate the mesh to view it."))
            self._bar_follows()
            return
        self.draw()

    def _bar_follows(self):
        """The view bar and the orientation cube follow a dimension that changed
        without a drawing (a message took the view): no 3D cube over a 2D study."""
        if self.viewbar is not None:
            self.viewbar.update_mode()

    def _sketch_features(self, ax, project, dim, g):
        """Draw the feature list and the tunnel; false when a message took the view."""
        feats = g["features"]
        if not feats:
            self.message(tr("No shapes yet"),
                         tr("Add a shape or import a CAD file in the Geometry step."))
            return False
        ext = extruded(g, dim)
        depth = float((g.get("extrude") or {}).get("depth") or 0) if ext else 0.0
        lo, hi = np.full(3, np.inf), np.full(3, -np.inf)

        def widen(a, b):
            nonlocal lo, hi
            a, b = np.resize(np.asarray(a, dtype=float), 3), np.resize(
                np.asarray(b, dtype=float), 3)
            lo, hi = np.minimum(lo, a), np.maximum(hi, b)

        wired = COPY_KINDS + MODIFY_KINDS + _SKETCH_KINDS
        for i, f in enumerate(feats):
            if f["kind"] in wired:
                # One bad feature or file leaves that feature out, not the sketch.
                try:
                    for P, op in _feature_wires(feats, i, dim, depth if ext else None):
                        widen(P.min(axis=0), P.max(axis=0))
                        _draw_wire(ax, P, op, dim)
                    if f["kind"] in _SKETCH_KINDS:
                        sk = f["params"]["sketch"]
                        p = np.asarray(SK.to_model(sk, SK.bbox2(sk)[1]), dtype=float)
                        p = p.reshape(-1, 3)[0]
                        if dim == 2:
                            ax.text(p[0], p[1], " " + shown_text(f.get("name", ""), PICTURE_MOST),
                                    fontsize=9,
                                    color=PAL["ink"])
                        elif not ext:
                            ax.text(p[0], p[1], p[2], shown_text(f.get("name", ""), PICTURE_MOST),
                                    fontsize=8,
                                    color=PAL["ink"])
                except _BAD_FEATURE:
                    pass
                continue
            try:
                a, b = (np.array(v, dtype=float) for v in _feature_bbox(f, 2 if ext else dim))
            except _BAD_FEATURE:
                continue
            if ext:
                a, b = np.append(a[:2], 0.0), np.append(b[:2], depth)
            widen(a, b)
            if f["kind"] in ("cad", "stl"):
                _draw_import(ax, f, dim, a, b)
            elif dim == 2:
                _draw_feature2d(ax, f)
            elif ext:
                _draw_extruded(ax, f, depth)
            else:
                _draw_feature3d(ax, f)
        if not np.all(np.isfinite(lo)):
            self.message(tr("Geometry"), tr("The shapes could not be drawn: check their values."))
            return False
        t = didari.settings(g)
        if t.get("on") and project["analysis"] == "cfd":
            try:
                blo, bhi = body_bbox(g, dim)
                tlo, thi = (np.resize(np.asarray(v, dtype=float), 3)
                            for v in didari.box(blo, bhi, t, dim)[:2])
                if dim == 2:
                    ax.plot([tlo[0], thi[0], thi[0], tlo[0], tlo[0]],
                            [tlo[1], tlo[1], thi[1], thi[1], tlo[1]], color=PAL["muted"],
                            linestyle="--", linewidth=1.2)
                    ym = (tlo[1] + thi[1]) / 2
                    ax.annotate("", xy=(tlo[0] + 0.12 * (thi[0] - tlo[0]), ym),
                                xytext=(tlo[0], ym),
                                arrowprops={"arrowstyle": "->", "color": PAL["accent"],
                                            "lw": 2})
                    ax.text(tlo[0], thi[1], " QorDidari", va="bottom", color=PAL["muted"],
                            fontsize=9)
                else:
                    _box3d(ax, tlo, thi - tlo, PAL["muted"], "--")
                    ax.text(*tlo, "inlet", color=PAL["muted"], fontsize=8)
                    ax.text(thi[0], tlo[1], tlo[2], "outlet", color=PAL["muted"], fontsize=8)
                widen(tlo, thi)
            except (ValueError, KeyError):
                pass
        if dim == 2:
            _frame2d(ax, lo, hi)
        else:
            _equal3d(ax, lo, hi)
        if any(f["kind"] in ("cad", "stl") for f in feats):
            title = tr("Geometry sketch (imported parts as boxes; mesh to see their shape)")
        elif ext:
            title = tr("Profile extruded by {depth} m (solid: added; dashed: cut away)").format(
                depth=format(depth, "g"))
        else:
            title = tr("Geometry sketch (filled: added; hatched: cut away)")
        ax.set_title(title, fontsize=11)
        return True

    # -- shaded solid -------------------------------------------------------------

    def solid(self, mm, title=None, faces=None, curves=None, edges=True):
        """Show a part's display mesh as a shaded solid lit from the camera, with its
        visible edges; ``faces`` and ``curves`` map tags to highlight colours."""
        if self.stage.gl_wanted():
            self.stage.remember("solid", (mm,), {"title": title, "faces": faces,
                                                 "curves": curves, "edges": edges})
            self.probe = None
            self._solid = self.stage.gl_solid(mm, title=title, faces=faces, curves=curves,
                                              edges=edges)
            return
        ax = self._axes(3)
        X = np.asarray(mm.nodes, dtype=float).reshape(-1, 3)
        tags, tris, normals = [], [], []
        for tag, t in mm.faces.items():
            t = np.asarray(t, dtype=np.int64).reshape(-1, 3)
            if not len(t):
                continue
            tags.append(np.full(len(t), tag, dtype=object))
            tris.append(t)
            normals.append(_corner_normals(X, t))
        if not tris:
            self.message(tr("Nothing to show"), "")
            return
        T = np.vstack(tris)
        poly = Poly3DCollection(X[T], linewidths=0.3, zorder=1)
        ax.add_collection3d(poly)
        _equal3d(ax, X.min(axis=0), X.max(axis=0))
        if hasattr(ax, "computed_zorder"):
            ax.computed_zorder = False
        self._solid = {"mm": mm, "poly": poly, "normals": np.concatenate(normals),
                       "tags": np.concatenate(tags), "faces": dict(faces or {}),
                       "curves": dict(curves or {}), "edges": None,
                       "show_edges": edges}
        if title and self.design:
            self.on_status(title)
        elif title:
            ax.set_title(title, fontsize=11)
        self.draw()
        self._camera_moved(draw=False)
        self.canvas.draw_idle()

    def _shade(self):
        """Colour the shown part's triangles for the current camera: diffuse and
        specular light from over the viewer's shoulder, both sides lit alike."""
        from matplotlib.colors import to_rgb

        s = self._solid
        if s.get("gl"):
            self.stage.gl_colour_solid(s)
            return
        cam = self.camera
        w, up, right = (np.asarray(v, dtype=float) for v in (cam.w, cam.up, cam.right))

        def unit(v):
            return v / max(np.linalg.norm(v), 1e-300)

        L = unit(w + 0.45 * up - 0.3 * right)
        H = unit(L + w)
        N = s["normals"]
        diffuse = np.abs(N @ L).mean(axis=1)
        spec = (np.abs(N @ H) ** 40).mean(axis=1)
        base = np.tile(np.asarray(SOLID_COLOUR, dtype=float), (len(N), 1))
        for tag, colour in s["faces"].items():
            base[s["tags"] == tag] = to_rgb(colour)
        rgb = np.clip(base * (0.38 + 0.62 * diffuse)[:, None] + 0.25 * spec[:, None], 0, 1)
        s["poly"].set_facecolor(rgb)
        s["poly"].set_edgecolor(rgb)

    def _solid_edges(self, hide=False):
        """The visible sharp edges and silhouettes of the shown part for the current
        view direction, and the highlighted curves over them; hidden while a drag
        turns the camera."""
        from mpl_toolkits.mplot3d.art3d import Line3DCollection

        s = self._solid
        if s is None or self.ax is None or s.get("gl"):
            return
        if s["edges"] is not None:
            s["edges"].set_visible(not hide and bool(s["show_edges"]))
        if hide or not s["show_edges"]:
            return
        # loaded on first use, not with the window (start-up time)
        from qorvane.drawing import project

        mm = s["mm"]
        pr = project(mm, np.asarray(self.camera.w, dtype=float),
                     np.asarray(self.camera.up, dtype=float), hidden=False)
        lines = [np.asarray(p, dtype=float) for p in pr.visible3d]
        colours, widths = [EDGE_COLOUR] * len(lines), [1.1] * len(lines)
        X = np.asarray(mm.nodes, dtype=float).reshape(-1, 3)
        for tag, colour in s["curves"].items():
            for pl in (mm.curves or {}).get(tag, ()):
                lines.append(X[np.asarray(pl, dtype=np.int64)])
                colours.append(colour)
                widths.append(3.0)
        if s["edges"] is not None:
            s["edges"].remove()
        coll = Line3DCollection(lines, colors=colours, linewidths=widths, zorder=2)
        coll.set_clip_on(False)
        _add_lines3d(self.ax, coll)
        s["edges"] = coll

    def _camera_moved(self, draw=True):
        """Make the picture follow a changed view direction: the shown part's
        shading and visible edges, then an idle redraw."""
        if self.stage.gl_active:
            self.stage.gl.redraw()
            return
        if self._solid is None or self.ax is None:
            return
        self._shade()
        self._solid_edges(hide=False)
        if draw:
            self.canvas.draw_idle()

    def set_edges(self, on):
        """Show ("Shaded with edges") or hide ("Shaded") the edges of the shown part."""
        s = self._solid
        if s is None:
            return
        s["show_edges"] = on
        if self.stage.gl_active:
            for entry in self.stage.gl.scene.lines:
                if entry.get("name") == "edges":
                    entry["visible"] = bool(on)
            self.stage.gl.changed("lines")
            return
        if not on and s["edges"] is not None:
            s["edges"].set_visible(False)
        self._camera_moved(draw=True)

    # -- result and geometry display --------------------------------------------

    def stop_particles(self):
        """Stop the moving-particle animation, if one runs."""
        p = self._particles
        if p is None:
            return
        p["running"] = False
        if p.get("job") is not None:
            try:
                self.after_cancel(p["job"])
            except tk.TclError:
                pass
        if p.get("cid") is not None:
            self.canvas.mpl_disconnect(p["cid"])
        self._particles = None

    def particles_running(self):
        """Whether the moving-particle animation runs."""
        return bool(self._particles and self._particles.get("running"))

    def overlay(self, planes=(), lines=(), draw=True):
        """Lay see-through planes (name, label, corners, colour) and sketch lines
        (polylines, colour, width[, optional]) over the 3D picture, replacing the
        previous overlay."""
        from matplotlib.colors import to_rgba
        from mpl_toolkits.mplot3d.art3d import Line3DCollection

        if self.stage.gl_active:
            self.stage.remember_overlay((planes, lines), {})
            self._plane_alpha = 0.1 if self._solid is None else 0.05
            self._overlay = self.stage.gl_overlay(planes, lines, self._plane_alpha)
            return
        if self.ax is None or self.dim != 3:
            return
        for artist in getattr(self, "_overlay_artists", []):
            try:
                artist.remove()
            except (ValueError, NotImplementedError, AttributeError):
                pass
        self._overlay_artists, self._overlay = [], {}
        self._plane_alpha = 0.1 if self._solid is None else 0.05
        ax = self.ax
        for name, label, corners, colour in planes:
            P = np.asarray(corners, dtype=float)
            poly = Poly3DCollection([P], facecolors=[to_rgba(colour, self._plane_alpha)],
                                    edgecolors=[to_rgba(colour, 0.85)], linewidths=1.2,
                                    zorder=3)
            poly.set_clip_on(False)
            ax.add_collection3d(poly)
            self._overlay_artists.append(poly)
            self._overlay[name] = (P, colour)
            if label:
                t = ax.text(P[3, 0], P[3, 1], P[3, 2], " " + shown_text(label, PICTURE_MOST),
                            color=colour, fontsize=8,
                            zorder=5, ha="left", va="bottom", clip_on=False)
                self._overlay_artists.append(t)
        shown = self.view.get("sketches", False)
        for rec in lines:
            polylines, colour, width = rec[0], rec[1], rec[2]
            optional = bool(rec[3]) if len(rec) > 3 else True
            segs = [np.asarray(p, dtype=float) for p in polylines if len(p) >= 2]
            if not segs:
                continue
            coll = Line3DCollection(segs, colors=colour, linewidths=width, zorder=4)
            coll.set_clip_on(False)
            coll.set_visible(bool(shown) or not optional)
            coll._qor_sketch = optional
            _add_lines3d(ax, coll)
            self._overlay_artists.append(coll)
        if draw:
            self.canvas.draw_idle()

    def set_sketches_shown(self, shown):
        """Show or hide the optional sketch lines over the part."""
        self.view["sketches"] = bool(shown)
        if self.stage.gl_active:
            for entry in self.stage.gl.scene.lines:
                if entry.get("optional"):
                    entry["visible"] = bool(shown)
            self.stage.gl.changed("lines")
            return
        for artist in getattr(self, "_overlay_artists", []):
            if getattr(artist, "_qor_sketch", False):
                artist.set_visible(bool(shown))
        self.canvas.draw_idle()

    def scene3d(self, lo, hi, title=None):
        """An empty 3D view of the box from ``lo`` to ``hi`` (metres), for the design
        workspace to lay its overlay on; the title goes to the status line there."""
        if self.stage.gl_wanted():
            self.stage.remember("scene3d", (lo, hi), {"title": title})
            self.probe = None
            self.stage.gl_scene3d(lo, hi, title=title)
            self._solid = None
            return
        ax = self._axes(3)
        _equal3d(ax, lo, hi)
        try:
            ax.computed_zorder = False
        except AttributeError:
            pass
        self._solid = None
        if title and self.design:
            self.on_status(title)
        self.draw()
        self.canvas.draw_idle()



class NavBar(ttk.Frame):
    """The view bar floating at the foot of the view: fit, standard views,
    display style (design workspace) and projection; it owns the
    orientation cube ``cube``, shown at the top right of 3D pictures."""

    def __init__(self, viewer, icons):
        super().__init__(viewer, style="ViewBar.TFrame", padding=2)
        self.viewer = viewer
        self._icons = icons      # the images live as long as the bar shows them

        def icon(name):
            try:
                return icons.get(name) or ""
            except Exception:
                return ""

        self.fit = ttk.Button(self, image=icon("fit"), style="ViewBar.TButton",
                              takefocus=False, command=viewer.home)
        Tooltip(self.fit, key_tip(N_("Fit the model in the view"), "fit"))
        self.orient_button = ttk.Menubutton(self, image=icon("orient"),
                                            style="ViewBar.TMenubutton", takefocus=False)
        menu = tk.Menu(self.orient_button, tearoff=False)
        for key, label in ORIENTATION_LABELS.items():
            menu.add_command(label=trc("view", label),
                             command=lambda k=key: self.viewer.view_preset(k))
        self.orient_button["menu"] = menu
        Tooltip(self.orient_button, tr("Standard views"))
        self.display = ttk.Menubutton(self, image=icon("display"), style="ViewBar.TMenubutton",
                                      takefocus=False)
        self.edges = tk.BooleanVar(self, value=True)
        self.sketches = tk.BooleanVar(self, value=bool(viewer.view.get("sketches", False)))
        dmenu = tk.Menu(self.display, tearoff=False)
        dmenu.add_radiobutton(label=tr("Shaded with edges"), value=True, variable=self.edges,
                              command=lambda: self.viewer.set_edges(True))
        dmenu.add_radiobutton(label=tr("Shaded"), value=False, variable=self.edges,
                              command=lambda: self.viewer.set_edges(False))
        dmenu.add_separator()
        dmenu.add_checkbutton(label=tr("Show sketches"), variable=self.sketches,
                              command=lambda: self.viewer.set_sketches_shown(self.sketches.get()))
        self.display["menu"] = dmenu
        Tooltip(self.display, tr("Display style"))
        self.persp = ttk.Button(self, image=icon("persp"), style="ViewBar.TButton",
                                takefocus=False, command=self.toggle_projection)
        Tooltip(self.persp, key_tip(N_("Orthographic or perspective view"), "projection"))
        self._shown = []
        self.cube = OrientCube(viewer)
        self.update_mode()
        self.place(in_=viewer.canvas.get_tk_widget(), relx=0.5, rely=1.0, x=0, y=-10, anchor="s")

    def restyle(self):
        """Float the bar in the glass style that suits the backdrop behind it;
        any failure keeps the current styles."""
        try:
            prefix = skin.floating_styles(self, self.viewer.floor_colour())
        except Exception:
            return
        if prefix == getattr(self, "_prefix", None):
            return
        self._prefix = prefix
        self.configure(style=prefix + ".TFrame", padding=0)
        self.fit.configure(style=prefix + ".TButton")
        self.persp.configure(style=prefix + ".TButton")
        self.orient_button.configure(style=prefix + ".TMenubutton")
        self.display.configure(style=prefix + ".TMenubutton")

    def update_mode(self):
        """Place the bar and the cube over the widget showing the picture and
        show the controls of the current picture."""
        self.restyle()
        v = self.viewer
        host = v.gl if getattr(v, "gl_active", False) else v.canvas.get_tk_widget()
        if self.cube is not None:
            try:
                if v.dim == 3:
                    self.cube.place(in_=host, relx=1.0, rely=0, x=-10, y=8, anchor="ne")
                    tk.Misc.tkraise(self.cube)
                    self.cube.draw()
                else:
                    self.cube.place_forget()
            except tk.TclError:
                pass
        try:
            self.place(in_=host, relx=0.5, rely=1.0, x=0, y=-10, anchor="s")
            self.tkraise()
        except tk.TclError:
            pass
        wanted = [self.fit]
        if v.dim == 3:
            wanted.append(self.orient_button)
            if v.design:
                wanted.append(self.display)
            wanted.append(self.persp)
        if wanted == self._shown:
            return
        for w in self._shown:
            w.pack_forget()
        for w in wanted:
            w.pack(side="left")
        self._shown = wanted
        if v.design:
            self.edges.set(True)

    def toggle_projection(self):
        """Switch between orthographic and perspective projection."""
        self.viewer.toggle_projection()
