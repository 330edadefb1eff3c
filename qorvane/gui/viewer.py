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
import copy
import json
import math
import os
import tkinter as tk
import warnings
from tkinter import ttk

import numpy as np
from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg, NavigationToolbar2Tk
from matplotlib.colors import LinearSegmentedColormap
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle
from mpl_toolkits.mplot3d.art3d import Poly3DCollection

from qorvane import plot  # noqa: F401  (face tables and field plots of the result display)
from qorvane import sketch as SK  # noqa: F401  (sketch planes of the geometry display)
from qorvane.gui._keytexts import tip as key_tip
from qorvane.gui._meshgradient import mesh_gradient
from qorvane.gui._viewchoices import (BACKGROUNDS, COLOURMAPS, NAVIGATION_LABELS,
                                     ORBITS, PROJECTIONS, RENDERERS, STYLES, VECTORS)
from qorvane.gui.camera import Camera
from qorvane.gui.glstage import GlStage
from qorvane.gui.i18n import N_, NC_, language, tr, trc
from qorvane.gui.widgets import ICON_DIR, PAL, Tooltip, _mix, units, wheel_router

from qorvane import didari
from qorvane._shown import PICTURE_MOST
from qorvane._shown import broken as _broken
from qorvane._shown import shown as shown_text
from qorvane.geostore import (COPY_KINDS, MODIFY_KINDS, WHOLE_BODY, _apply_transform_points,
                              _extrude_span, _rotate_points, _transforms, built_bbox, extruded,
                              feature_bbox, open_part, parse_points, revolve_axis, summary_shown)
from qorvane.geometry import UNITS
from qorvane.gui.orientcube import OrientCube
from qorvane.gui import skin
# The view's navigation, picking, result styles, colour legends and image files live in
# modules of their own; the tables and functions of this module's vocabulary that moved
# with them stay reachable here under their names, where the window and scripts read them.
from qorvane.gui._viewexport import ViewExport
from qorvane.gui._viewfield import (COMPRESSION, TENSION, FieldPainter, _len_text,
                                    even_sample, nodal_from_cells, triangulation)
from qorvane.gui._viewlegend import ColourLegend, most_of
from qorvane.gui._viewnav import ORIENTATIONS, VIEWS, ViewNavigator
from qorvane.gui._viewpick import HOVER_COLOUR, ViewPicker

__all__ = ["Viewer", "NavBar", "HIGHLIGHT", "SOLID_COLOUR", "EDGE_COLOUR", "HOVER_COLOUR",
           "TENSION", "COMPRESSION", "DESIGN_GRADIENT", "ORIENTATIONS", "ORIENTATION_LABELS",
           "VIEWS", "BACKGROUNDS", "COLOURMAPS", "NAVIGATION_LABELS", "ORBITS", "PROJECTIONS",
           "RENDERERS", "STYLES", "VECTORS", "STL_FACES_MAX", "even_sample", "most_of",
           "nodal_from_cells", "triangulation", "principal_directions", "_len_text",
           "mesh_gradient"]

_feature_bbox = feature_bbox

# -- fixed colours -------------------------------------------------------------

HIGHLIGHT = "#FFA746"
SOLID_COLOUR = (0.7, 0.75, 0.81)
EDGE_COLOUR = "#1B232B"

#: (top, bottom) of the vertical design gradient per theme brightness.
DESIGN_GRADIENT = {
    "light": ("#FDFEFF", "#C9D2DE"),
    "dark": ("#24324C", "#0A111F"),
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


# Colours of the plain backgrounds.
_BG = {"white": "#FFFFFF", "light": "#EEF1F4", "grey": "#9AA3AC", "dark": "#131C2C",
       "black": "#000000"}


# -- colours and backdrop images ------------------------------------------------

_INK_LIGHT = "#E8ECEF"          # over dark backdrops
_INK_DARK = "#1F2B37"           # over light backdrops
_BLUE_WHITE = ("#FFFFFF", "#AFC3DC")
_HEX = frozenset("0123456789abcdefABCDEF")
_BACKDROP = "<backdrop>"
_LOGO = "<logo>"


_LOGO_CACHE = {}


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


def _json_default(value):
    return str(value)


# -- result display: sampling, averaging, principal directions --------------------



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
    without reading it, a text file is read once per version. The part is opened as
    every reader of a project's part opens it (``geostore.open_part``: a file it no
    longer grants is drawn as its box)."""
    n = _stl_count(path)
    if n is not None and n > STL_FACES_MAX:
        return None
    st = os.stat(path)
    key = (os.path.realpath(path), st.st_size, st.st_mtime_ns)
    if key not in _STL_SHOWN:
        # loaded on first use, not with the window (start-up time)
        from qorvane.stl import read_stl

        try:
            tris = read_stl(path, open_part)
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
    with open_part(path) as fh:
        head = fh.read(84)
        size = os.fstat(fh.fileno()).st_size
    if len(head) < 84:
        return None
    n = int.from_bytes(head[80:84], "little")
    return n if size == 84 + 50 * n else None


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
    name, info = f.get("name", ""), summary_shown(q.get("info", ""), tr)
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

# Most layout passes a frame of a 2D animation takes to settle its margins
_HELD_PASSES = 6
# Most layout passes of a 2D still: a second where the first moved the margins
_STILL_PASSES = 2


class _DrawUnlessDry:
    """The draw of a backdrop axes that skips the pass sizing a tight box (it would
    resample the picture to the page for nothing: the axes' extent is its place in
    the figure). A class, not a closure, so that a copy of the figure can be made."""

    def __init__(self, axes):
        self.axes = axes

    def __call__(self, renderer, *args, **kwargs):
        if not plot.dry_run(renderer):
            type(self.axes).draw(self.axes, renderer, *args, **kwargs)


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

    Five collaborators hold the bodies of one concern each and read and
    change the viewer's state, which stays the viewer's: ``nav`` the camera,
    pan, zoom and mouse schemes (``_viewnav.ViewNavigator``), ``picker``
    picking, hover and the probe (``_viewpick.ViewPicker``), ``fields`` the
    result styles and sections (``_viewfield.FieldPainter``), ``legend`` the
    colour maps, bars and peak notes (``_viewlegend.ColourLegend``) and
    ``export`` the image files (``_viewexport.ViewExport``). The viewer keeps
    a thin method for each of theirs that the window, the stage and scripts
    call.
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

    @property
    def probe_said(self):
        """Whether the status line shows a reading of the picture on show."""
        return bool(getattr(self, "_probe_said", False))

    def probe_again(self):
        """Read the field anew where the pointer stands, from the picture now shown:
        a frame of an animation keeps the reading the user was reading, with the
        frame's values (any other new picture clears it, see ``probe``)."""
        self.picker.probe_again()

    def __init__(self, parent, view=None, on_status=None, icons=None):
        super().__init__(parent, style="Panel.TFrame")
        # collaborators with one concern each; they read and change this viewer's state
        self.nav = ViewNavigator(self)
        self.picker = ViewPicker(self)
        self.legend = ColourLegend(self)
        self.fields = FieldPainter(self)
        self.export = ViewExport(self)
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
        # where the pointer last read the probe over the view, for reading it again from
        # the next frame of an animation: (pixel x, y, model x, y) on the 2D axes, the pane
        # pixel on the OpenGL pane; None once it has left
        self._probe_place = None
        self._probe_at = None
        self._section_facing = None
        self._press = None
        self._particles = None
        self._fast = None
        self._fast_timer = None
        self.camera = Camera()
        self._cam_key = None
        self._cam_limits = None
        # the mesh of the result drawn on the axes (a weak reference, None for other
        # pictures) and the key, fit and mesh of the last 3D picture on them: a result
        # animation's frames hold that view (``ViewNavigator._setup3d``)
        self._cam_mesh = None
        self._cam_last = None
        self._fit = None
        self._triad = None
        self._solid = None
        self.anim_clim = None
        # the box (lo, hi) every frame of a 2D result animation lies in: each frame is
        # framed on it, so the part stays in place and at one size as it moves
        self.anim_box = None
        # the margins of the picture a 2D animation started from, given back to the
        # picture after it (see ``_axes``)
        self._still_margins = None
        # the margins the last picture that was not a frame was laid out from, and to
        self._laid = None
        # the most lines a frame's title of the animation in play was broken into
        self._held_title_lines = 0
        # the pending relayout of a 3D picture drawn by Matplotlib for a new size
        self._refit3d_job = None
        self.design = False
        self.viewbar = None
        self.apply_theme()
        self.canvas.mpl_connect("scroll_event", self._on_scroll)
        self.canvas.mpl_connect("button_press_event", self._on_press)
        self.canvas.mpl_connect("button_release_event", self._on_release)
        self.canvas.mpl_connect("motion_notify_event", self._on_motion)
        self.canvas.mpl_connect("figure_leave_event", self._on_leave)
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
        self._cam_last = None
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
        self._cam_mesh = None
        self.dim = dim
        # the frames of a 2D animation settle margins of their own (``_layout``); the
        # picture after them is laid out from the margins the still was laid out from
        # (while the figure holds the still's layout), so the same still comes back as it
        # stood (from the frames', a mode's still came back 4 % of the view to the side;
        # from the still's own, a still whose layout cycles came back in its other one)
        pars = self.fig.subplotpars
        if self._held_frame():
            if self._still_margins is None:
                now = (pars.left, pars.right, pars.bottom, pars.top)
                laid = self._laid
                start = laid[0] if laid is not None and laid[1] == now else now
                self._still_margins = dict(zip(("left", "right", "bottom", "top"), start))
        elif self._still_margins is not None:
            self.fig.subplots_adjust(**self._still_margins)
            self._still_margins = None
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
        # A frame of a 2D animation is laid out until its margins hold: fresh axes start
        # from the last picture's margins, and with equal scaling one pass moves them only
        # part of the way, so the plot crept sideways over the first frames of a Play.
        # The passes end at margins this layout had before: settled, or a cycle (tick
        # labels that fit one size and not the other), ended after one turn each frame.
        # A still takes a second pass where the first moved its margins: a still whose
        # layout cycles then stays where it stood (each redraw moved it to the other
        # margins of its cycle and the next one back).
        held = self._held_frame()
        if not held:
            self._held_title_lines = 0
        pars = self.fig.subplotpars
        seen = [(pars.left, pars.right, pars.bottom, pars.top)]

        def fit():
            if rect is None:
                self.fig.tight_layout()
            else:
                self.fig.tight_layout(rect=rect)

        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")     # 3D axes and colour bars warn
                self._fit_title(held)
                for _ in range(_HELD_PASSES if held else _STILL_PASSES):
                    fit()
                    after = (pars.left, pars.right, pars.bottom, pars.top)
                    back = [j for j, s in enumerate(seen)
                            if max(abs(a - b) for a, b in zip(after, s)) < 1e-4]
                    if back:
                        turn = seen[back[0]:]
                        if len(turn) > 1:
                            # a cycle ends on its roomiest margins, the ones its tick
                            # labels fit in (on the other, the y label was cut)
                            left, right, bottom, top = min(
                                turn, key=lambda m: (m[1] - m[0]) * (m[3] - m[2]))
                            self.fig.subplots_adjust(left=left, right=right, bottom=bottom,
                                                     top=top)
                        break
                    seen.append(after)
                if self._fit_title(held):
                    # the axes moved under a title that no longer fits: laid out once more
                    fit()
                self._fit_bars3d()
        except Exception:
            pass
        if not held:
            self._laid = (seen[0], (pars.left, pars.right, pars.bottom, pars.top))

    def _fit_title(self, held=False):
        """Break the title of the 2D axes into lines that fit the room over the axes
        (twice the distance from their middle to the nearer figure side or colour bar
        beside them), or give it back whole where it fits; True when its text changed.
        The frames of an animation keep the most lines any of them took, so the plot
        does not jump as the title's numbers change."""
        ax = self.ax
        if self.dim != 2 or ax is None:
            return False
        title = ax.title
        text = title.get_text()
        shown = getattr(title, "_fitted", None)
        asked = title._asked if shown is not None and text == shown else text
        if not asked:
            return False
        W = self.fig.bbox.width
        box = ax.get_position()
        middle = 0.5 * (box.x0 + box.x1) * W
        lo, hi = 0.0, W
        for other in self.fig.axes:  # a colour bar beside the plot bounds the room
            if other is ax:
                continue
            side = other.get_position()
            if side.x0 >= box.x1 - 1e-3:
                hi = min(hi, side.x0 * W)
            elif side.x1 <= box.x0 + 1e-3:
                lo = max(lo, side.x1 * W)
        room = 2.0 * min(middle - lo, hi - middle) - 8.0
        least = self._held_title_lines if held else 0
        lines = self._lines(asked, title, room, least)
        if held:
            self._held_title_lines = max(self._held_title_lines, len(lines))
        fitted = "\n".join(lines)
        title._asked, title._fitted = asked, fitted
        if fitted == text:
            return False
        title.set_text(fitted)
        return True

    def _lines(self, text, artist, room, least=0):
        """``text`` in the font of the text ``artist`` broken into lines that fit
        ``room`` pixels (see ``_broken``)."""
        renderer = self.fig.canvas.get_renderer()
        prop = artist.get_fontproperties()

        def width(line):
            return renderer.get_text_width_height_descent(line, prop, ismath=False)[0]

        return _broken(text, width, room, least)

    def _fit_pinned(self):
        """Break the pinned title of the 3D view into lines that fit the view's width,
        or give it back whole; True when its text changed."""
        pinned = getattr(self, "_title3d", None)
        if pinned is None or pinned.figure is not self.fig:
            return False
        fitted = "\n".join(self._lines(pinned._asked, pinned, self.fig.bbox.width - 8.0))
        if fitted == pinned.get_text():
            return False
        pinned.set_text(fitted)
        return True

    def _pinned_shown(self):
        """The title pinned over the 3D picture shown, or None (the one pinned over an
        earlier picture stays in ``_title3d``)."""
        pinned = getattr(self, "_title3d", None)
        return pinned if pinned is not None and pinned in self.fig.texts else None

    def _fit_bars3d(self):
        """Pull the right margin of a 3D picture drawn by Matplotlib in until its colour
        bars, their numbers and their labels lie inside the figure (in a narrow view
        they ran off its right side)."""
        if self.dim != 3 or self.ax is None:
            return
        bars = [a for a in self.fig.axes if a.get_label() == "<colorbar>"]
        if not bars:
            return
        renderer = self.fig.canvas.get_renderer()
        W = self.fig.bbox.width
        pars = self.fig.subplotpars
        for _ in range(4):  # the bars move by a share of the margin's change
            over = max(a.get_tightbbox(renderer).x1 for a in bars) - (W - 4.0)
            right = pars.right - over / W
            if over <= 0.5 or right <= pars.left + 0.2:
                return
            self.fig.subplots_adjust(right=right)

    def _refit3d(self):
        """A 3D picture drawn by Matplotlib laid out again for the view's new size."""
        self._refit3d_job = None
        try:
            if self.dim == 3 and self.ax is not None:
                # laid out with the title on the axes, as ``draw`` lays it out: without
                # it the plot rose under the pinned title
                pinned = self._pinned_shown()
                if pinned is not None:
                    self.ax.set_title(pinned._asked, fontsize=pinned.get_fontsize())
                try:
                    self._layout()
                finally:
                    self.ax.set_title("")
                self._fit_pinned()
                self.canvas.draw_idle()
        except tk.TclError:      # the view went while the job waited
            pass

    def _held_frame(self):
        """True while the axes hold a frame of a 2D result animation (framed on the box
        of all its frames)."""
        return (self.dim == 2 and getattr(self, "anim_box", None) is not None
                and getattr(self, "anim_clim", None) is not None)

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
        if self.dim == 3 and self.ax is not None and (
                self._pinned_shown() is not None
                or any(a.get_label() == "<colorbar>" for a in self.fig.axes)) \
                and self._refit3d_job is None:
            # after Matplotlib's own handler has given the figure its new size
            self._refit3d_job = self.after_idle(self._refit3d)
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
        self._title3d._asked = title
        self._fit_pinned()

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

    # Image files are written by the viewer's export (_viewexport).

    def _save_figure(self, path):
        return self.export._save_figure(path)

    def image_writer(self, path):
        """A function that writes the view as :meth:`save` does, safe to call on
        another thread: the Matplotlib figure of the view (for an OpenGL view, the
        same scene drawn by Matplotlib; a raster OpenGL view is its snapshot, saved
        now) is copied now, and the copy is made again and drawn into the file in
        the call. A figure that cannot be copied is saved now, and the function
        does nothing."""
        return self.export.image_writer(path)

    def save(self, path):
        """Write the view to the image file ``path``; the extension names the
        format (PNG, PDF, SVG, ...). The file is replaced in one step, so a
        failed save leaves an earlier picture as it was."""
        return self.export.save(path)

    # -- 3D axes, camera and limits ----------------------------------------------

    # Navigation, down to the mouse handlers of both renderers, is the viewer's
    # navigator's (_viewnav).

    def _setup3d(self):
        return self.nav._setup3d()

    def _apply_camera(self, draw=True):
        return self.nav._apply_camera(draw=draw)

    def _limits3d(self):
        return self.nav._limits3d()

    def _set_limits3d(self, lims):
        return self.nav._set_limits3d(lims)

    def _screen(self, p):
        return self.nav._screen(p)

    def _pixels_per_unit(self):
        return self.nav._pixels_per_unit()

    # -- pan and zoom ----------------------------------------------------------

    def _pan3d(self, dx, dy):
        return self.nav._pan3d(dx, dy)

    def _zoom3d(self, factor, px=None, py=None):
        return self.nav._zoom3d(factor, px=px, py=py)

    def pan_fraction(self, fx, fy):
        """Shift the visible window by fx of its width to the right and fy of
        its height upwards."""
        return self.nav.pan_fraction(fx, fy)

    def zoom(self, factor, centre=None, pixel=None):
        """Zoom by ``factor``: factor < 1 zooms in, about a data point (2D) or
        a pixel (3D); no limits."""
        return self.nav.zoom(factor, centre=centre, pixel=pixel)

    # -- fast redraw while dragging ------------------------------------------------

    def _fast_request(self):
        return self.nav._fast_request()

    def _fast_frame(self):
        return self.nav._fast_frame()

    def _fast_end(self, draw=True):
        return self.nav._fast_end(draw=draw)

    # -- navigation carried to a new viewer ---------------------------------------------

    def navigation(self):
        """The view's orientation, zoom and pan, for :meth:`restore_navigation`
        on the viewer that replaces this one (the window rebuilds its widgets
        on a change of theme or language): a dict."""
        return self.nav.navigation()

    def restore_navigation(self, nav):
        """After the first picture of a new viewer: take the orientation of
        ``nav`` (from :meth:`navigation`), and its zoom and pan when the
        picture is the same scene as the one they were made on."""
        return self.nav.restore_navigation(nav)

    # -- home, view presets and orientation ---------------------------------------------

    def _remember_home(self):
        return self.nav._remember_home()

    def home(self):
        """Fit the model in the view, keeping the 3D orientation."""
        return self.nav.home()

    def view_preset(self, name):
        """Turn to the standard view ``name`` (a key of ORIENTATIONS or VIEWS)."""
        return self.nav.view_preset(name)

    def orient(self, towards_eye, up):
        """Look along minus ``towards_eye`` with ``up`` up on the screen. A zero
        direction, or an up along it, is ignored."""
        return self.nav.orient(towards_eye, up)

    def rotate(self, d_azim, d_elev):
        """Turn a 3D view by degrees across and up, as a drag would; pan a 2D view."""
        return self.nav.rotate(d_azim, d_elev)

    def roll(self, degrees):
        """Turn a 3D view about the line of sight."""
        return self.nav.roll(degrees)

    def set_projection(self, kind):
        """Store the projection ("ortho" or "persp") and show it."""
        return self.nav.set_projection(kind)

    def toggle_projection(self):
        """Switch between orthographic and perspective projection (the view
        bar's button and the O key)."""
        return self.nav.toggle_projection()

    # -- mouse schemes and pointer input -------------------------------------------

    _modifier = staticmethod(ViewNavigator._modifier)

    def free_orbit(self):
        """Whether a plain orbit drag turns freely (trackball)."""
        return self.nav.free_orbit()

    def _turn(self, act, x0, y0, x1, y1, cx, cy, size):
        return self.nav._turn(act, x0, y0, x1, y1, cx, cy, size)

    def _tk_wheel(self, e, steps, x, y):
        return self.nav._tk_wheel(e, steps, x, y)

    def _on_scroll(self, e):
        return self.nav._on_scroll(e)

    def _on_press(self, e):
        return self.nav._on_press(e)

    def _on_motion(self, e):
        return self.nav._on_motion(e)

    def _on_release(self, e):
        return self.nav._on_release(e)

    def _on_leave(self, e):
        # a reading is not taken again where the pointer no longer is
        self._probe_place = None

    # -- mouse on the OpenGL pane -----------------------------------------------

    def _gl_bind(self, g):
        return self.nav._gl_bind(g)

    _tk_modifier = staticmethod(ViewNavigator._tk_modifier)

    def _gl_wheel(self, steps, x, y):
        return self.nav._gl_wheel(steps, x, y)

    def _gl_save(self, path):
        return self.export._gl_save(path)

    # -- zoom box ------------------------------------------------------------------

    def _zoom_box(self, p, e):
        return self.nav._zoom_box(p, e)

    # -- value probe --------------------------------------------------------------

    # The probe and picking are the viewer's picker's (_viewpick).

    def _probe_text(self, x, y):
        return self.picker._probe_text(x, y)

    # -- picking and hover -----------------------------------------------------------

    def set_pick(self, callback, candidates=None, areas=None, hover=None):
        """Turn picking on with ``callback(name, additive)`` over the named
        point sets ``candidates`` and triangle sets ``areas``, with an optional
        ``hover(name)``; ``callback`` None turns it off."""
        return self.picker.set_pick(callback, candidates=candidates, areas=areas, hover=hover)

    def _shown(self):
        return self.ax is not None or self.stage.gl_active

    def is_3d(self):
        """Whether a 3D picture is shown."""
        return self.dim == 3 and (self.ax is not None or self.stage.gl_active)

    def pick_at(self, px, py, radius=14.0):
        """What a click at the view pixel (px, py) picks, or None: a point
        within 8 pixels, else the area under the pointer nearest the eye, else
        the nearest point within ``radius``."""
        return self.picker.pick_at(px, py, radius=radius)

    def _project_px(self, P):
        return self.picker._project_px(P)

    def _set_hover(self, name, draw=True):
        return self.picker._set_hover(name, draw=draw)

    def _hover_motion(self, x, y):
        return self.picker._hover_motion(x, y)

    # -- result display ----------------------------------------------------------

    # Fields are drawn by the viewer's field painter (_viewfield) in the colours of its
    # legend (_viewlegend); meshes are drawn here.

    def result(self, mesh, values, title, displacement=None, scale=0.0, edges=False,
               label=None, vectors=None):
        """Draw a scalar field in the chosen style. With the colours for most of
        the field, the title names the peak beyond them (``_peak_note``)."""
        return self.fields.result(mesh, values, title, displacement=displacement, scale=scale,
                                  edges=edges, label=label, vectors=vectors)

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

    def colour_map(self, values):
        """Colour map and limits from the view settings."""
        return self.legend.colour_map(values)

    def _washed(self, cm, t):
        return self.legend._washed(cm, t)

    def _colorbar(self, mesh, x, cm, lo, hi, label):
        return self.legend._colorbar(mesh, x, cm, lo, hi, label)

    def _outline(self, mesh, x):
        return self.fields._outline(mesh, x)

    def _dots(self, mesh, x, values, cm, lo, hi, label):
        return self.fields._dots(mesh, x, values, cm, lo, hi, label)

    def _vector_points(self, mesh, pts):
        return self.fields._vector_points(mesh, pts)

    def _arrows(self, mesh, vectors, cm):
        return self.fields._arrows(mesh, vectors, cm)

    def _interpolators(self, mesh, vectors):
        return self.fields._interpolators(mesh, vectors)

    def _streamlines(self, mesh, vectors, cm):
        return self.fields._streamlines(mesh, vectors, cm)

    def _start_particles(self, mesh, vectors, cm):
        return self.fields._start_particles(mesh, vectors, cm)

    def _tick(self):
        return self.fields._tick()

    def toggle_particles(self):
        """Pause or resume the moving particles."""
        return self.fields.toggle_particles()

    # -- sections -------------------------------------------------------------------

    def section(self, mesh, values, title, cut, axis="x", flat=False, vectors=None,
                label=None):
        """Show a field on the plane ``cut`` (a ``section.Section`` of ``mesh``): in
        place inside a faint model behind the plane, or ``flat`` as a 2D plot."""
        return self.fields.section(mesh, values, title, cut, axis=axis, flat=flat,
                                   vectors=vectors, label=label)

    def _section_arrows(self, cut, vectors, axis, flat):
        return self.fields._section_arrows(cut, vectors, axis, flat)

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
                # the tunnel the mesh makes: round the features the build takes
                blo, bhi = built_bbox(copy.deepcopy(g), dim)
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
            except (ValueError, KeyError, TypeError):
                pass  # the mesh refuses these tunnel settings with its own sentence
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
        return self.fields.stop_particles()

    def particles_running(self):
        """Whether the moving-particle animation runs."""
        return self.fields.particles_running()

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
