"""The orientation cube over the 3D view.

A chamfered cube on a small Tk canvas of its own that turns with the view's
camera, with four arrows that turn the view a quarter turn, two curved arrows
that roll it, a home circle for the isometric view and a small cube button
for the view menu. Its 26 facets (6 faces, 12 edge facets, 8 corner facets)
are click targets: a click looks along that face, edge or corner.

Tk has no transparent widgets: the canvas takes the backdrop colour at the
view's corner and paints the strip of a vertical gradient that it covers.

The cube is told of nothing. Its watch, a one-shot Tk timer of 80 ms re-armed
at the end of each run, compares the camera's ``w`` and ``up`` rounded to 4
decimals and the viewer's corner colour with those of its last redraw and
redraws only on a change while the canvas is mapped. A click turns the view
only through the viewer (``orient``, ``view_preset``, ``home``,
``set_projection``) and never repaints the cube; the watch does once the
camera has moved.

What the cube needs of its viewer (a Tk widget, its parent): ``camera``,
``corner_colour()``, ``_design_gradient()``, ``view`` (a mapping), ``design``,
``gl_active`` and ``gl`` (optional), ``canvas.get_tk_widget()``, and the view
commands above. Everything runs on the Tk main thread.

Canvas pixel coordinates run from (0, 0) at the top left, y downwards. A
region, the value of a click target, is a one-element tuple of a control name
("up", "down", "left", "right", "roll_l", "roll_r", "home", "menu") or a
tuple of three integers in -1, 0, 1, the direction a click on that facet
looks along.
"""

import math
import tkinter as tk

import numpy as np

from qorvane.gui.i18n import N_, tr
from qorvane.gui.widgets import PAL, Tooltip, _mix, px

__all__ = ["OrientCube", "FACES", "FACETS", "TIPS", "AXIS_COLOURS", "H", "T"]

#: The six faces: (outward normal, name, screen-up when looking straight at it).
FACES = [
    ((0, 0, 1), "Top", (0, 1, 0)),
    ((0, 0, -1), "Bottom", (0, -1, 0)),
    ((0, -1, 0), "Front", (0, 0, 1)),
    ((0, 1, 0), "Back", (0, 0, 1)),
    ((1, 0, 0), "Right", (0, 0, 1)),
    ((-1, 0, 0), "Left", (0, 0, 1)),
]

#: Half the cube's edge.
H = 0.5
#: The chamfer: how far the cut at each edge reaches into each face.
T = 0.13

#: Colours of the x, y and z axis lines.
AXIS_COLOURS = ("#D93A3A", "#2EAA4A", "#2F6BE0")

#: Tip of each control, translated when shown.
TIPS = {
    "left": N_("Turn the view 90 degrees to the left"),
    "right": N_("Turn the view 90 degrees to the right"),
    "up": N_("Turn the view 90 degrees up"),
    "down": N_("Turn the view 90 degrees down"),
    "roll_l": N_("Roll the view 90 degrees anticlockwise"),
    "roll_r": N_("Roll the view 90 degrees clockwise"),
    "home": N_("Isometric view"),
    "menu": N_("View menu"),
}

# Projections offered by the view menu: (value, label).
_PROJECTIONS = (
    ("ortho", N_("Orthographic (parallel, as in drawings)")),
    ("persp", N_("Perspective")),
)

_INK_DARK_BACKDROP = "#E9EDF2"
_INK_LIGHT_BACKDROP = "#2A323C"
_TIP_DELAY = 450
_POLL_MS = 80


def _span(n: np.ndarray):
    """Two unit vectors across a face with normal n."""
    n = np.asarray(n, dtype=float)
    a = np.array([1.0, 0.0, 0.0]) if abs(n[0]) < 0.5 else np.array([0.0, 1.0, 0.0])
    a = a - float(np.dot(a, n)) * n
    a = a / np.linalg.norm(a)
    return a, np.cross(n, a)


def _grow(P: np.ndarray, d: float) -> np.ndarray:
    """A polygon pushed out from its centre by d pixels (a larger target than it looks)."""
    P = np.asarray(P, dtype=float)
    c = P.mean(axis=0)
    out = P.copy()
    for i, p in enumerate(P):
        v = p - c
        n = float(np.hypot(v[0], v[1]))
        if n > 1e-9:
            out[i] = p + v / n * d
    return out


def _box(P: np.ndarray, d: float) -> np.ndarray:
    """The bounding box of P widened by d on every side: lo-lo, hi-lo, hi-hi, lo-hi."""
    P = np.asarray(P, dtype=float)
    lo = P.min(axis=0) - d
    hi = P.max(axis=0) + d
    return np.array([[lo[0], lo[1]], [hi[0], lo[1]], [hi[0], hi[1]], [lo[0], hi[1]]])


def _inside(P: np.ndarray, q) -> bool:
    """Whether q = (x, y) lies inside the polygon P (even-odd rule, half-open:
    the left and upper sides of a square are inside, the right and lower not)."""
    x, y = q
    inside = False
    j = len(P) - 1
    for i in range(len(P)):
        xi, yi = P[i][0], P[i][1]
        xj, yj = P[j][0], P[j][1]
        if (yi > y) != (yj > y) and x < xi + (xj - xi) * (y - yi) / (yj - yi):
            inside = not inside
        j = i
    return inside


def _lum(colour):
    """Brightness from 0 (black) to 1 (white) of a #RRGGBB text; 1.0 for a
    text of another shape. The channels are weighted as stored (no gamma)."""
    s = colour.lstrip("#")
    if len(s) != 6:
        return 1.0
    r, g, b = (int(s[i:i + 2], 16) / 255.0 for i in (0, 2, 4))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def _region(v):
    # Whole-number components, never a negative zero.
    return tuple(int(round(float(x))) + 0 for x in v)


def _facets():
    """The chamfered cube's facets: faces, then edge facets, then corner
    facets, each (region, outward unit normal, corner points)."""
    g = H - T
    out = []
    for normal, _name, _up in FACES:
        n = np.array(normal, dtype=float)
        a, b = _span(n)
        pts = np.array([H * n + sa * g * a + sb * g * b
                        for sa, sb in ((-1, -1), (1, -1), (1, 1), (-1, 1))])
        out.append((_region(n), n, pts))
    e = np.eye(3)
    for i, j in ((0, 1), (0, 2), (1, 2)):
        k = 3 - i - j
        for si in (-1, 1):
            for sj in (-1, 1):
                ni, nj, d = si * e[i], sj * e[j], e[k]
                pts = np.array([H * ni + g * nj - g * d, H * ni + g * nj + g * d,
                                g * ni + H * nj + g * d, g * ni + H * nj - g * d])
                out.append((_region(ni + nj), (ni + nj) / math.sqrt(2.0), pts))
    for sx in (-1, 1):
        for sy in (-1, 1):
            for sz in (-1, 1):
                s = np.array([sx, sy, sz], dtype=float)
                pts = np.array([(H * sx, g * sy, g * sz), (g * sx, H * sy, g * sz),
                                (g * sx, g * sy, H * sz)])
                out.append((_region(s), s / math.sqrt(3.0), pts))
    return out


class OrientCube(tk.Canvas):
    """The orientation cube: a square canvas of side ``px(150)`` on the viewer.

    Fields: ``viewer``, ``size``; ``_last`` (the change key of the watch's
    last redraw), ``_hover`` (the region under the pointer), ``_regions``
    (the (polygon, region) click targets of the picture shown, in painting
    order; searched from the end) and ``_tip`` (one tooltip for the controls).
    """

    def __init__(self, viewer):
        self.size = px(150)
        super().__init__(viewer, width=self.size, height=self.size, highlightthickness=0,
                         borderwidth=0, background=viewer.corner_colour(), cursor="hand2")
        self.viewer = viewer
        self._last = None
        self._hover = None
        self._regions = []
        self._tip = None
        self._view_menu = None
        self.bind("<Motion>", self._motion)
        self.bind("<Leave>", lambda e: self._set_hover(None))
        self.bind("<Button-1>", self._click)
        self._poll()

    # -- camera and projection ------------------------------------------

    def _axes(self):
        """(right, up, w) of the viewer's camera now, as float arrays."""
        cam = self.viewer.camera
        return (np.array(cam.right, dtype=float), np.array(cam.up, dtype=float),
                np.array(cam.w, dtype=float))

    def _project(self, P, R, U):
        """Canvas pixels (x right, y down) of cube points P seen with screen
        axes R and U: a parallel projection of 0.4 ``size`` pixels per unit."""
        P = np.asarray(P, dtype=float)
        c = self.size / 2.0
        k = 0.4 * self.size
        return np.column_stack((c + (P @ R) * k, c - (P @ U) * k))

    # -- drawing ---------------------------------------------------------

    def _backdrop(self):
        """Continue the view's vertical gradient under the canvas in bands of
        2 pixels; nothing when the view has no gradient."""
        v = self.viewer
        try:
            background = v.view.get("background", "theme")
            pair = None
            if background != "mesh" or v.design:
                pair = v._design_gradient()
            if pair is None and background == "gradient":
                pair = ("#FFFFFF", "#AFC3DC")
            if pair is None:
                return
            ref = v.gl if getattr(v, "gl_active", False) else v.canvas.get_tk_widget()
            height = max(ref.winfo_height(), 1)
            if self.winfo_ismapped():
                y0 = self.winfo_rooty() - ref.winfo_rooty()
            else:
                y0 = 8
        except Exception:
            return
        top, bottom = pair
        y = 0
        while y < self.size + 2:
            t = min(1.0, max(0.0, (y0 + y) / height))
            self.create_rectangle(0, y - 1, self.size + 1, y + 1, fill=_mix(top, bottom, t),
                                  outline="")
            y += 2

    def draw(self):
        """Clear the canvas and paint the whole cube for the current camera,
        rebuilding the click targets."""
        self.delete("all")
        try:
            bg = self.viewer.corner_colour()
            self.configure(background=bg)
        except Exception:
            return
        self._backdrop()
        R, U, W = self._axes()
        s = self.size
        dark = _lum(bg) < 0.45
        accent = PAL["accent"]
        ink = _INK_DARK_BACKDROP if dark else _INK_LIGHT_BACKDROP
        edge = _mix(ink, bg, 0.45)
        if dark:
            base = _mix(bg, "#B4BDC8", 0.3)
            shade = _mix(base, "#000000", 0.42)
        else:
            base = _mix(bg, "#FFFFFF", 0.62)
            shade = _mix(base, "#56606C", 0.42)
        hover = _mix(base, accent, 0.55)
        ctrl = _mix(bg, ink, 0.3)
        ctrl_hover = accent
        L = -0.35 * R + 0.8 * U + 0.5 * W
        L = L / np.linalg.norm(L)
        self._regions = []
        o = self._project([(-H * 1.04,) * 3], R, U)[0]
        a, m = px(9), px(7)

        def colour(name):
            return ctrl_hover if self._hover == (name,) else ctrl

        arrows = (
            ("up", ((s / 2 - a, m + 0.9 * a), (s / 2 + a, m + 0.9 * a), (s / 2, m))),
            ("down", ((s / 2 - a, s - m - 0.9 * a), (s / 2 + a, s - m - 0.9 * a), (s / 2, s - m))),
            ("left", ((m + 0.9 * a, s / 2 - a), (m + 0.9 * a, s / 2 + a), (m, s / 2))),
            ("right", ((s - m - 0.9 * a, s / 2 - a), (s - m - 0.9 * a, s / 2 + a), (s - m, s / 2))),
        )
        for name, tri in arrows:
            tri = np.array(tri, dtype=float)
            self.create_polygon(*tri.ravel(), fill=colour(name), outline="", joinstyle="round")
            self._regions.append((_grow(tri, px(4)), (name,)))

        r = 0.4 * s
        for name, a0, a1 in (("roll_l", 128, 104), ("roll_r", 52, 76)):
            th = np.radians(np.linspace(a0, a1, 10))
            pts = np.column_stack((s / 2 + r * np.cos(th), s / 2 - r * np.sin(th)))
            col = colour(name)
            self.create_line(*pts.ravel(), fill=col, width=px(4), smooth=True, capstyle="round")
            p0, p1 = pts[0], pts[1]
            d = (p0 - p1) / max(float(np.linalg.norm(p0 - p1)), 1e-9)
            nrm = np.array([-d[1], d[0]])
            head = np.array([p0 + px(6) * d, p0 + px(6) * nrm - px(1) * d,
                             p0 - px(6) * nrm - px(1) * d])
            self.create_polygon(*head.ravel(), fill=col, outline="")
            self._regions.append((_box(np.vstack((pts, head)), px(5)), (name,)))

        hc = np.array([s - px(14), px(14)], dtype=float)
        hr = px(6)
        self.create_oval(hc[0] - hr, hc[1] - hr, hc[0] + hr, hc[1] + hr, outline=colour("home"),
                         width=px(2))
        self._regions.append((_square(hc, hr + 3), ("home",)))

        mc = (s - px(16), s - px(16))
        self._mini_cube(mc, px(7), colour("menu"))
        self._regions.append((_square(np.array(mc, dtype=float), px(10)), ("menu",)))

        kept = []
        for region, n, pts in FACETS:
            facing = float(n @ W)
            if facing <= 0.001:
                continue
            kept.append((float(pts.mean(axis=0) @ W), region, n, pts))
        kept.sort(key=lambda f: f[0])
        for _depth, region, n, pts in kept:
            P = self._project(pts, R, U)
            bright = min(1.0, max(0.0, float(n @ L)))
            kind = sum(1 for c in region if c)
            tone = _mix(shade, base, 0.3 + 0.7 * bright)
            if kind == 2:
                tone = _mix(tone, shade, 0.18)
            elif kind == 3:
                tone = _mix(tone, shade, 0.28)
            fill = hover if self._hover == region else tone
            self.create_polygon(*P.ravel(), fill=fill, outline=edge, width=1, joinstyle="round")
            self._regions.append((P, region))

        font = ("TkDefaultFont", -px(11), "bold")
        O = np.full(3, -H * 1.04)
        for i in range(3):
            col = AXIS_COLOURS[i]
            q = self._project([O + 1.46 * np.eye(3)[i]], R, U)[0]
            self.create_line(o[0], o[1], q[0], q[1], fill=col, width=px(2.4), capstyle="round")
            v = q - o
            n = float(np.linalg.norm(v))
            if n < px(6):
                continue
            lx, ly = q + px(8) * v / n
            self.create_text(lx, ly, text="XYZ"[i], fill=col, font=font)

    def _mini_cube(self, c, r, col):
        """The view menu's button: a small cube in outline about c, half-size r."""
        x, y = c
        h = 0.5 * r
        self.create_polygon(x - r, y - r + h, x - r + h, y - r, x + r, y - r, x + r, y + r - h,
                            x + r - h, y + r, x - r, y + r, fill="", outline=col, width=px(1.5))
        self.create_line(x - r, y - r + h, x + r - h, y - r + h, x + r - h, y + r, fill=col,
                         width=px(1))
        self.create_line(x + r - h, y - r + h, x + r, y - r, fill=col, width=px(1))

    # -- pointer ---------------------------------------------------------

    def _target(self, x, y):
        """The region under canvas pixel (x, y), or None: the nearest facet
        first, then farther facets, then the controls."""
        for P, region in reversed(self._regions):
            if _inside(P, (x, y)):
                return region
        return None

    def _motion(self, e):
        self._set_hover(self._target(e.x, e.y))

    def _set_hover(self, region):
        """Make ``region`` the hovered target: repaint, and give the tip the
        control's text (shown after 450 ms) or none."""
        if region == self._hover:
            return
        self._hover = region
        self.draw()
        text = tr(TIPS[region[0]]) if region is not None and isinstance(region[0], str) else ""
        try:
            if self._tip is None:
                self._tip = Tooltip(self, "", delay=_TIP_DELAY)
            self._tip._hide()
            self._tip.text = text
            if text:
                self._tip._schedule()
        except tk.TclError:
            pass

    def _click(self, e):
        """Carry out a click: a facet looks along its direction, an arrow
        turns the view a quarter turn from the present camera frame."""
        t = self._target(e.x, e.y)
        if t is None:
            return
        if self._tip is not None:
            try:
                self._tip._hide()
            except tk.TclError:
                pass
        v = self.viewer
        if isinstance(t[0], str):
            R, U, W = self._axes()
            name = t[0]
            if name == "home":
                v.view_preset("iso")
            elif name == "menu":
                self._menu(e)
            elif name == "right":
                v.orient(R, U)
            elif name == "left":
                v.orient(-R, U)
            elif name == "up":
                v.orient(U, -W)
            elif name == "down":
                v.orient(-U, W)
            elif name == "roll_r":
                v.orient(W, -R)
            elif name == "roll_l":
                v.orient(W, R)
            return
        d = np.array(t, dtype=float)
        if np.count_nonzero(d) == 1:
            n = tuple(int(x) for x in d)
            up = next(face_up for normal, _name, face_up in FACES if normal == n)
        else:
            up = (0.0, 0.0, 1.0)
        v.orient(d, up)

    def _menu(self, e):
        """Pop up the view menu at the pointer. The menu of an earlier opening
        is destroyed first, so one menu at most exists."""
        v = self.viewer
        if self._view_menu is not None:
            try:
                self._view_menu.destroy()
            except tk.TclError:
                pass
            self._view_menu = None
        menu = tk.Menu(self, tearoff=0)
        self._view_menu = menu
        menu.add_command(label=tr("Isometric view"), command=lambda: v.view_preset("iso"))
        menu.add_command(label=tr("Fit the model in the view"), command=v.home)
        menu.add_separator()
        menu.projection = tk.StringVar(self, value=v.view.get("projection", "ortho"))
        for key, label in _PROJECTIONS:
            menu.add_radiobutton(label=tr(label), value=key, variable=menu.projection,
                                 command=lambda k=key: v.set_projection(k))
        try:
            menu.tk_popup(e.x_root, e.y_root)
        finally:
            menu.grab_release()

    # -- watch -----------------------------------------------------------

    def _poll(self):
        """One run of the watch: redraw when the rounded camera or the corner
        colour changed and the canvas is mapped; re-arm after 80 ms. A Tk
        error or a missing attribute ends the watch quietly."""
        try:
            if not self.winfo_exists():
                return
            cam = self.viewer.camera
            key = (tuple(round(float(x), 4) for x in cam.w),
                   tuple(round(float(x), 4) for x in cam.up), self.viewer.corner_colour())
            if key != self._last and self.winfo_ismapped():
                self._last = key
                self.draw()
            self.after(_POLL_MS, self._poll)
        except (tk.TclError, AttributeError):
            return


def _square(c, h):
    # The square of half side h about c, corners (-, -), (+, -), (+, +), (-, +).
    return np.array([c + (-h, -h), c + (h, -h), c + (h, h), c + (-h, h)], dtype=float)


FACETS = _facets()
