"""Navigation of the viewer: the 3D camera on the axes, pan, zoom, the
standard views and the mouse schemes.

``ViewNavigator`` moves what its viewer (``viewer.Viewer``) shows. It keeps no
state of its own: the camera, the axes, the user's limits (``_cam_limits``),
the fitted box (``_fit``), the press record (``_press``), the fast frames of a
drag (``_fast``, ``_fast_timer``) and the home view are the viewer's. Mouse
events of both renderers (the Matplotlib canvas and the OpenGL pane) end here:
a drag orbits, pans, zooms, rolls or draws a zoom box by the scheme of the
view settings (``Viewer.NAVIGATION``); a click without dragging goes to the
viewer's picking. The standard views (``ORIENTATIONS``, ``VIEWS``) are defined
here and offered by the viewer's module under their own names.
"""

import math
import tkinter as tk

import numpy as np
from matplotlib.axis import Axis
from matplotlib.collections import Collection
from matplotlib.lines import Line2D
from matplotlib.patches import Rectangle
from matplotlib.spines import Spine
from mpl_toolkits.mplot3d import proj3d
from mpl_toolkits.mplot3d.art3d import Poly3DCollection

from qorvane.gui.camera import Camera
from qorvane.gui.widgets import PAL, wheel_router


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

#: Standard views by camera angles: (elevation, azimuth) in degrees.
VIEWS = {
    "iso": (25.0, -60.0),
    "x": (0.0, 0.0),
    "y": (0.0, 90.0),
    "z": (90.0, -90.0),
}

#: Colours of the x, y and z arrows of the axis triad.
_TRIAD_COLOURS = ("#D0453A", "#2E9E58", "#3B6FD4")


class ViewNavigator:
    """Camera, pan, zoom and mouse navigation of the viewer ``vw``."""

    def __init__(self, vw):
        self.vw = vw

    def _setup3d(self):
        """Make the 3D axes CAD-like: true proportions (a cube of equal
        ranges), the camera's orientation kept from the last view, no clamps,
        optional axes and an axis triad. A redraw of a scene of the same
        extent keeps the user's zoom and pan. A frame of a result animation
        (``anim_clim`` set) of the mesh whose result the axes showed last takes
        that picture's fit and key (``_cam_last``): the view stays as the user
        holds it instead of following each frame's moving box."""
        vw = self.vw
        ax = vw.ax
        last, mesh = vw._cam_last, vw._cam_mesh
        if (getattr(vw, "anim_clim", None) is not None and last is not None
                and mesh is not None and last[2] is not None and last[2]() is mesh()):
            key, fit = last[0], last[1]
        else:
            lo = np.array([ax.get_xlim()[0], ax.get_ylim()[0], ax.get_zlim()[0]], float)
            hi = np.array([ax.get_xlim()[1], ax.get_ylim()[1], ax.get_zlim()[1]], float)
            size = float(np.max(hi - lo))
            centre = (lo + hi) / 2.0
            s = size if size != 0 else 1.0
            fit = [(float(c - 0.55 * s), float(c + 0.55 * s)) for c in centre]
            key = tuple(round(float(v) / s, 1) for v in (*lo, *hi)) + (round(math.log10(s), 1),)
            vw._cam_last = (key, fit, mesh)
        lims = vw._cam_limits if key == vw._cam_key and vw._cam_limits else fit
        vw._cam_key = key
        vw._fit = fit
        ax.set_xlim(*lims[0])
        ax.set_ylim(*lims[1])
        ax.set_zlim(*lims[2])
        shown = bool(vw.view.get("axes3d", False))
        ax.set_box_aspect((1, 1, 1), zoom=1.0 if shown else 1.25)
        try:
            ax.set_proj_type("persp" if vw.view.get("projection") == "persp" else "ortho")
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
        vw._triad = vw.fig.add_axes((0.005, 0.005, 0.12, 0.12), label="<triad>")
        self._apply_camera(draw=False)

    def _apply_camera(self, draw=True):
        """Give the 3D axes the camera's orientation and redraw the triad;
        with ``draw`` false the redraw is left to the caller."""
        vw = self.vw
        if vw.ax is None or vw.dim != 3:
            return
        vw.ax.view_init(*vw.camera.angles())
        t = getattr(vw, "_triad", None)
        if t is not None and t in vw.fig.axes:
            t.cla()
            t.set_xlim(-1.4, 1.4)
            t.set_ylim(-1.4, 1.4)
            t.set_aspect("equal")
            t.set_axis_off()
            for axis, letter, colour in zip(np.eye(3), "xyz", _TRIAD_COLOURS):
                sx, sy = vw.camera.screen(axis)
                t.plot([0, sx], [0, sy], color=colour, lw=2, solid_capstyle="round")
                t.text(1.18 * sx, 1.18 * sy, letter, color=colour, fontsize=8, fontweight="bold",
                       ha="center", va="center")
        if draw:
            vw.canvas.draw_idle()

    def _limits3d(self):
        """The 3D limits: [[x lo, x hi], [y lo, y hi], [z lo, z hi]]."""
        vw = self.vw
        ax = vw.ax
        return [[float(v) for v in lim] for lim in (ax.get_xlim(), ax.get_ylim(), ax.get_zlim())]

    def _set_limits3d(self, lims):
        """Set the 3D limits and keep them as the user's; draws nothing."""
        vw = self.vw
        vw.ax.set_xlim(*lims[0])
        vw.ax.set_ylim(*lims[1])
        vw.ax.set_zlim(*lims[2])
        vw._cam_limits = [tuple(float(v) for v in pair) for pair in lims[:3]]

    def _screen(self, p):
        """The display pixel (x right, y up) of the model point ``p``."""
        vw = self.vw
        x, y, _z = proj3d.proj_transform(p[0], p[1], p[2], vw.ax.get_proj())
        return np.asarray(vw.ax.transData.transform((x, y)), float)

    def _pixels_per_unit(self):
        """Display pixels per model unit along the screen's right at the
        middle of the limits (at least 1e-12)."""
        vw = self.vw
        lims = self._limits3d()
        c = np.array([(a + b) / 2.0 for a, b in lims])
        h = (lims[0][1] - lims[0][0]) / 2.0 or 1.0
        right = np.asarray(vw.camera.right, float)
        d = float(np.linalg.norm(self._screen(c + h * right) - self._screen(c)))
        return max(d / h, 1e-12)

    def _pan3d(self, dx, dy):
        """Move the model by (dx, dy) pixels in the screen plane."""
        vw = self.vw
        s = self._pixels_per_unit()
        cam = vw.camera
        shift = -(dx * np.asarray(cam.right, float) + dy * np.asarray(cam.up, float)) / s
        self._set_limits3d([(lo + shift[i], hi + shift[i])
                            for i, (lo, hi) in enumerate(self._limits3d())])

    def _zoom3d(self, factor, px=None, py=None):
        """Scale the 3D view by ``factor`` (< 1 zooms in); the point under the
        pixel (px, py) stays where it is. There is no limit in either direction."""
        vw = self.vw
        lims = self._limits3d()
        c = np.array([(a + b) / 2.0 for a, b in lims])
        h = np.array([(b - a) / 2.0 for a, b in lims]) * factor
        if px is not None and py is not None:
            d = np.array([px, py], float) - self._screen(c)
            cam = vw.camera
            move = d[0] * np.asarray(cam.right, float) + d[1] * np.asarray(cam.up, float)
            c = c + move / self._pixels_per_unit() * (1.0 - factor)
        self._set_limits3d([(c[i] - h[i], c[i] + h[i]) for i in range(3)])

    def pan_fraction(self, fx, fy):
        """Shift the visible window by fx of its width to the right and fy of
        its height upwards."""
        vw = self.vw
        if vw.stage.gl_active:
            w, h = vw.stage.gl.size_px()
            vw.stage.gl.pan(-fx * w, fy * h)
            return
        ax = vw.ax
        if ax is None:
            return
        if vw.dim == 3:
            bb = ax.get_window_extent()
            self._pan3d(-fx * bb.width, -fy * bb.height)
            vw.canvas.draw_idle()
            return
        x0, x1 = ax.get_xlim()
        y0, y1 = ax.get_ylim()
        dx, dy = (x1 - x0) * fx, (y1 - y0) * fy
        ax.set_xlim(x0 + dx, x1 + dx)
        ax.set_ylim(y0 + dy, y1 + dy)
        vw.canvas.draw_idle()

    def zoom(self, factor, centre=None, pixel=None):
        """Zoom by ``factor``: factor < 1 zooms in, about a data point (2D) or
        a pixel (3D); no limits."""
        vw = self.vw
        if vw.stage.gl_active:
            if pixel is not None:
                _w, h = vw.stage.gl.size_px()
                vw.stage.gl.zoom_at(factor, pixel[0], h - pixel[1])
            else:
                vw.stage.gl.zoom_at(factor)
            return
        ax = vw.ax
        if ax is None:
            return
        if vw.dim == 3:
            if pixel is not None:
                self._zoom3d(factor, pixel[0], pixel[1])
                if self._fast_request():
                    if vw._fast_timer is not None:
                        vw.after_cancel(vw._fast_timer)
                    vw._fast_timer = vw.after(300, self._fast_settle)
                    return
            else:
                self._zoom3d(factor)
            vw.canvas.draw_idle()
            return
        new = []
        for i, (lo, hi) in enumerate((ax.get_xlim(), ax.get_ylim())):
            c = centre[i] if centre is not None and len(centre) > i else (lo + hi) / 2.0
            new.append((c + (lo - c) * factor, c + (hi - c) * factor))
        ax.set_xlim(*new[0])
        ax.set_ylim(*new[1])
        vw.canvas.draw_idle()

    def _fast_ok(self):
        """Whether quick frames may be used now: a 3D plotting view without
        axes shown or particles, on a canvas that can blit."""
        vw = self.vw
        return (vw.dim == 3 and vw.ax is not None and not vw.view.get("axes3d", False)
                and vw._particles is None and hasattr(vw.canvas, "copy_from_bbox"))

    def _moving_artists(self):
        vw = self.vw
        ax = vw.ax
        fixed = {id(ax.patch), id(ax.title)}
        for name in ("_left_title", "_right_title"):
            if hasattr(ax, name):
                fixed.add(id(getattr(ax, name)))
        return [a for a in ax.get_children() if a.get_visible() and id(a) not in fixed
                and not isinstance(a, (Axis, Spine))]

    def _fast_begin(self):
        """Start the fast redraw of a drag: render the figure once without the
        model and keep it as the background. True when a fast state exists."""
        vw = self.vw
        if vw._fast is not None:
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
        triad = vw._triad if vw._triad is not None and vw._triad in vw.fig.axes else None
        hidden = arts + ([triad] if triad is not None else [])
        try:
            for a in hidden:
                a.set_visible(False)
            vw.canvas.draw()
            bg = vw.canvas.copy_from_bbox(vw.fig.bbox)
        except Exception:
            for a, lw in widths.values():
                a.set_linewidths(lw)
            for a in hidden:
                a.set_visible(True)
            return False
        for a in hidden:
            a.set_visible(True)
        vw._fast = {"bg": bg, "arts": arts, "widths": widths, "triad": triad, "pending": False,
                    "size": (vw.fig.bbox.width, vw.fig.bbox.height)}
        return True

    def _fast_request(self):
        """A quick frame when the window is next idle (several moves make one frame)."""
        vw = self.vw
        if not self._fast_begin():
            vw.canvas.draw_idle()
            return False
        if vw._fast["pending"]:
            return True
        vw._fast["pending"] = True
        vw.after_idle(self._fast_frame)
        return True

    def _fast_frame(self):
        """One quick frame: the model's artists over the saved background."""
        vw = self.vw
        st = vw._fast
        if st is None:
            return
        st["pending"] = False
        if (vw.fig.bbox.width, vw.fig.bbox.height) != st["size"]:
            self._fast_end(draw=False)
            self._fast_request()
            return
        ax = vw.ax
        try:
            ax.M = ax.get_proj()
            ax.invM = np.linalg.inv(ax.M)
            vw.canvas.restore_region(st["bg"])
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
                vw.fig.draw_artist(st["triad"])
            vw.canvas.blit(vw.fig.bbox)
        except Exception:
            self._fast_end(draw=True)

    def _fast_end(self, draw=True):
        """Leave the fast redraw and cancel the settle timer; with ``draw``,
        an ordinary redraw follows when there was a fast state."""
        vw = self.vw
        st, vw._fast = vw._fast, None
        if vw._fast_timer is not None:
            try:
                vw.after_cancel(vw._fast_timer)
            except (tk.TclError, ValueError):
                pass
            vw._fast_timer = None
        if st is None:
            return
        for a, lw in st["widths"].values():
            a.set_linewidths(lw)
        if draw:
            vw.canvas.draw_idle()

    def _fast_settle(self):
        """The wheel stopped: the full drawing, with the outline for the new view."""
        vw = self.vw
        vw._fast_timer = None
        if vw._fast is not None:
            self._fast_end(draw=False)
            vw._camera_moved()
            if not self._camera_draws():
                vw.canvas.draw_idle()

    def _camera_draws(self):
        """Whether ``_camera_moved`` draws something now."""
        vw = self.vw
        return vw.stage.gl_active or (vw._solid is not None and vw.ax is not None)

    def navigation(self):
        """The view's orientation, zoom and pan, for :meth:`restore_navigation`
        on the viewer that replaces this one (the window rebuilds its widgets
        on a change of theme or language): a dict."""
        vw = self.vw
        cam = vw.camera
        nav = {"w": np.array(cam.w, dtype=float), "up": np.array(cam.up, dtype=float),
               "dim": vw.dim, "cam_key": vw._cam_key, "cam_limits": vw._cam_limits,
               "gl_key": vw.stage.gl_key, "gl": None, "limits2d": None}
        gl = vw.stage.gl
        if vw.stage.gl_active and gl is not None:
            nav["gl"] = (np.array(gl.centre, dtype=float), float(gl.half))
        elif vw.ax is not None and vw.dim == 2:
            nav["limits2d"] = (vw.home_state, tuple(vw.ax.get_xlim()),
                               tuple(vw.ax.get_ylim()))
        return nav

    def restore_navigation(self, nav):
        """After the first picture of a new viewer: take the orientation of
        ``nav`` (from :meth:`navigation`), and its zoom and pan when the
        picture is the same scene as the one they were made on."""
        vw = self.vw
        cam = vw.camera
        cam.w, cam.up = np.array(nav["w"], dtype=float), np.array(nav["up"], dtype=float)
        gl = vw.stage.gl
        if vw.stage.gl_active and gl is not None:
            if nav["gl"] is not None and vw.stage.gl_key == nav["gl_key"]:
                gl.centre, gl.half = np.array(nav["gl"][0], dtype=float), nav["gl"][1]
            gl.redraw()
            return
        if vw.ax is None:
            return
        if vw.dim == 3:
            if nav["cam_limits"] and vw._cam_key == nav["cam_key"]:
                self._set_limits3d(nav["cam_limits"])
            self._apply_camera(draw=False)
            vw._camera_moved()
        elif nav["limits2d"] is not None and nav["limits2d"][0] == vw.home_state:
            vw.ax.set_xlim(*nav["limits2d"][1])
            vw.ax.set_ylim(*nav["limits2d"][2])
            vw.canvas.draw_idle()

    def _remember_home(self):
        """Record the home view: the fitted 3D limits, or the 2D limits as drawn."""
        vw = self.vw
        if vw.ax is None:
            vw.home_state = None
        elif vw.dim == 3:
            vw.home_state = [tuple(pair) for pair in vw._fit]
        else:
            vw.home_state = (tuple(vw.ax.get_xlim()), tuple(vw.ax.get_ylim()))

    def home(self):
        """Fit the model in the view, keeping the 3D orientation."""
        vw = self.vw
        if vw.stage.gl_active:
            vw.stage.gl_fit_home()
            return
        if vw.ax is None or vw.home_state is None:
            return
        if vw.dim == 3:
            self._set_limits3d(vw.home_state)
            vw._cam_limits = None
        else:
            vw.ax.set_xlim(*vw.home_state[0])
            vw.ax.set_ylim(*vw.home_state[1])
        vw.canvas.draw_idle()

    def view_preset(self, name):
        """Turn to the standard view ``name`` (a key of ORIENTATIONS or VIEWS)."""
        vw = self.vw
        if name in ORIENTATIONS and (vw.design or name not in VIEWS):
            vw.orient(*ORIENTATIONS[name])
            return
        if name not in VIEWS:
            return
        if vw.stage.gl_active:
            cam = Camera()
            cam.set_view(*VIEWS[name])
            vw.stage.gl_glide(cam.w, cam.up)
            return
        vw.camera.set_view(*VIEWS[name])
        if vw.ax is not None and vw.dim == 3:
            self._apply_camera()
            vw._camera_moved()

    def orient(self, towards_eye, up):
        """Look along minus ``towards_eye`` with ``up`` up on the screen. A zero
        direction, or an up along it, is ignored."""
        vw = self.vw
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
        if vw.stage.gl_active:
            vw.stage.gl_glide(w, u / m)
            return
        vw.camera.w = w
        vw.camera.up = u / m
        if vw.ax is not None and vw.dim == 3:
            self._apply_camera()
            vw._camera_moved()

    def rotate(self, d_azim, d_elev):
        """Turn a 3D view by degrees across and up, as a drag would; pan a 2D view."""
        vw = self.vw
        k = vw.camera.DEG_PER_PIXEL
        turntable = vw.view.get("orbit", "turntable") == "turntable"
        if vw.stage.gl_active:
            vw.camera.orbit(d_azim / k, d_elev / k, turntable)
            vw.stage.gl.redraw()
            return
        if vw.ax is None:
            return
        if vw.dim == 3:
            vw.camera.orbit(d_azim / k, d_elev / k, turntable)
            self._apply_camera()
            vw._camera_moved()
        else:
            vw.pan_fraction(-d_azim / 100.0, -d_elev / 100.0)

    def roll(self, degrees):
        """Turn a 3D view about the line of sight."""
        vw = self.vw
        if vw.stage.gl_active:
            vw.camera.roll(degrees)
            vw.stage.gl.redraw()
        elif vw.ax is not None and vw.dim == 3:
            vw.camera.roll(degrees)
            self._apply_camera()
            vw._camera_moved()

    def set_projection(self, kind):
        """Store the projection ("ortho" or "persp") and show it."""
        vw = self.vw
        vw.view["projection"] = kind
        if vw.stage.gl_active:
            vw.stage.gl.persp = kind == "persp"
            vw.stage.gl.redraw()
        elif vw.ax is not None and vw.dim == 3:
            vw.ax.set_proj_type("persp" if kind == "persp" else "ortho")
            vw.canvas.draw_idle()

    def toggle_projection(self):
        """Switch between orthographic and perspective projection (the view
        bar's button and the O key)."""
        vw = self.vw
        kind = vw.view.get("projection", "ortho")
        vw.set_projection("persp" if kind == "ortho" else "ortho")

    def _toolbar_busy(self):
        """Whether Matplotlib's toolbar has its own pan or zoom mode on."""
        vw = self.vw
        return bool(str(getattr(vw.toolbar, "mode", "")))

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
        vw = self.vw
        table = vw.NAVIGATION.get(vw.view.get("navigation", "qorvane"),
                                  vw.NAVIGATION["qorvane"])
        act = table.get((e.button, self._modifier(e)))
        if vw.dim == 2 and act in ("orbit", "roll", "tumble"):
            act = "pan"
        return act

    def free_orbit(self):
        """Whether a plain orbit drag turns freely (trackball)."""
        vw = self.vw
        return vw.view.get("orbit", "turntable") == "free"

    def _turn(self, act, x0, y0, x1, y1, cx, cy, size):
        """Turn the camera for a pointer move (pixels, y up) about (cx, cy)."""
        vw = self.vw
        if act == "tumble" or (act == "orbit" and vw.free_orbit()):
            vw.camera.trackball(x0 - cx, y0 - cy, x1 - cx, y1 - cy, 0.45 * size)
        else:
            vw.camera.orbit(x1 - x0, y1 - y0, True)

    def _tk_wheel(self, e, steps, x, y):
        """A turn of the wheel over the view: zoom at the pointer."""
        vw = self.vw
        w = vw.canvas.get_tk_widget()
        if vw.ax is None or self._toolbar_busy():
            return
        factor = 0.85 ** steps
        y = w.winfo_height() - y
        if vw.dim == 3:
            vw.zoom(factor, pixel=(x, y))
            return
        try:
            xd, yd = vw.ax.transData.inverted().transform((x, y))
            vw.zoom(factor, centre=(xd, yd))
        except (ValueError, np.linalg.LinAlgError):
            vw.zoom(factor)

    def _on_scroll(self, e):
        """Wheel turns that Tk reports as buttons 4 and 5."""
        vw = self.vw
        if getattr(getattr(e, "guiEvent", None), "delta", 0) or vw.ax is None \
                or self._toolbar_busy():
            return
        factor = 0.85 if e.button == "up" else 1 / 0.85
        if vw.dim == 3:
            vw.zoom(factor, pixel=None if e.x is None else (e.x, e.y))
        elif e.inaxes is vw.ax and e.xdata is not None:
            vw.zoom(factor, centre=(e.xdata, e.ydata))
        else:
            vw.zoom(factor)

    def _on_press(self, e):
        vw = self.vw
        if vw.ax is None or self._toolbar_busy() or e.x is None:
            return
        if e.dblclick:
            vw.home()
            return
        vw._press = {"x": e.x, "y": e.y, "last": (e.x, e.y), "button": e.button,
                     "action": self._action(e), "xlim": tuple(vw.ax.get_xlim()),
                     "ylim": tuple(vw.ax.get_ylim()), "moved": 0.0, "box": None}

    def _on_motion(self, e):
        vw = self.vw
        p = vw._press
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
            ax = vw.ax
            if vw.dim == 3:
                if act in ("orbit", "roll", "tumble") and vw._solid is not None:
                    vw._solid_edges(hide=True)
                if act in ("orbit", "tumble"):
                    bb = ax.get_window_extent()
                    self._turn(act, e.x - dx, e.y - dy, e.x, e.y, bb.x0 + bb.width / 2,
                               bb.y0 + bb.height / 2, min(bb.height, bb.width))
                    self._apply_camera(draw=False)
                elif act == "roll":
                    vw.camera.roll(-dx * vw.camera.DEG_PER_PIXEL)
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
            vw.canvas.draw_idle()
            return
        if (p is None and vw.pick is not None and vw.dim == 3 and e.x is not None
                and (vw._areas is not None or vw._hover_cb is not None)):
            vw._hover_motion(e.x, e.y)
        if (vw.dim == 2 and vw.ax is not None and e.inaxes is vw.ax
                and e.xdata is not None):
            vw._probe_place = (e.x, e.y, e.xdata, e.ydata)
            vw._say_probe(vw._probe_text(e.xdata, e.ydata))
        else:
            vw._probe_place = None

    def _on_release(self, e):
        vw = self.vw
        p, vw._press = vw._press, None
        if p is None:
            return
        if p["box"] is not None:
            p["box"].remove()
            if e.x is not None:
                self._zoom_box(p, e)
            vw.canvas.draw_idle()
            return
        fast = vw._fast is not None
        self._fast_end(draw=False)
        if p["moved"] >= 3 and p["action"] in ("orbit", "roll", "tumble"):
            vw._camera_moved()
            if fast and not self._camera_draws():
                vw.canvas.draw_idle()
        elif fast:
            vw.canvas.draw_idle()
        if e.x is None:
            return
        if p["moved"] < 4 and p["button"] == 1 and vw.pick is not None:
            name = vw.pick_at(e.x, e.y)
            if name:
                vw.pick(name, self._modifier(e) in ("ctrl", "shift"))

    def _gl_bind(self, g):
        """Connect the OpenGL pane's buttons, motion, wheel and pointer leave
        to the OpenGL mouse handlers; the stage calls it once it made ``g``."""
        vw = self.vw
        for b in (1, 2, 3):
            g.bind(f"<ButtonPress-{b}>", self._gl_press)
            g.bind(f"<ButtonRelease-{b}>", self._gl_release)
            g.bind(f"<Double-Button-{b}>",
                   (lambda e: vw.home()) if b == 1 else (lambda e: None))
        g.bind("<Motion>", self._gl_motion)
        g.bind("<Button-4>", lambda e: self._gl_wheel(1.0, e.x, e.y))
        g.bind("<Button-5>", lambda e: self._gl_wheel(-1.0, e.x, e.y))
        g.bind("<Leave>", self._gl_leave)
        wheel_router(g).register(g, lambda e, steps, x, y: self._gl_wheel(steps, x, y))

    def _gl_leave(self, e):
        """The pointer left the OpenGL pane: the hover ends (not during a drag), and no
        reading is taken again where it was."""
        vw = self.vw
        vw._probe_at = None
        if vw._press is None:
            vw._set_hover(None)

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
        vw = self.vw
        vw.stage.gl.focus_set()
        scheme = vw.NAVIGATION.get(vw.view.get("navigation", "qorvane"),
                                   vw.NAVIGATION["qorvane"])
        mod = self._tk_modifier(int(e.state))
        vw._press = {"x": e.x, "y": e.y, "last": (e.x, e.y), "button": e.num,
                     "action": scheme.get((e.num, mod)), "moved": 0.0, "mod": mod}

    def _gl_motion(self, e):
        """Hover without a button; a drag turns, rolls, pans, zooms or draws
        the zoom box once the pointer is 3 px from the press."""
        vw = self.vw
        p = vw._press
        g = vw.stage.gl
        if p is None:
            if vw.probe and vw.probe.get("faces") is not None:
                vw.picker._probe_motion(e.x, e.y)
            if vw.pick is None or not (vw._areas or vw._hover_cb):
                return
            _w, h = g.size_px()
            vw._hover_motion(e.x, h - e.y)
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
            vw.camera.roll(-dx * vw.camera.DEG_PER_PIXEL)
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
        vw = self.vw
        p, vw._press = vw._press, None
        if p is None:
            return
        g = vw.stage.gl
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
        if p["moved"] < 4 and p["button"] == 1 and vw.probe and vw.probe.get("faces"):
            vw.picker._probe_motion(e.x, e.y)
        if p["moved"] < 4 and p["button"] == 1 and vw.pick is not None:
            _w, h = g.size_px()
            name = vw.pick_at(e.x, h - e.y)
            if name:
                vw.pick(name, p["mod"] in ("ctrl", "shift"))

    def _gl_wheel(self, steps, x, y):
        """Zoom by 0.85 per wheel step about the pixel (x, y)."""
        vw = self.vw
        g = vw.stage.gl
        if g is not None and g.ready:
            g.zoom_at(0.85 ** steps, x, y)

    def _rubber_band(self, p, e):
        """Draw the zoom-box rectangle, or move it to the pointer."""
        vw = self.vw
        W, H = vw.fig.bbox.width, vw.fig.bbox.height
        x, y = min(e.x, p["x"]) / W, min(e.y, p["y"]) / H
        w, h = abs(e.x - p["x"]) / W, abs(e.y - p["y"]) / H
        if p["box"] is None:
            box = Rectangle((x, y), w, h, fill=False, lw=1.2, ls="--", ec=PAL["accent"],
                            zorder=100, transform=vw.fig.transFigure)
            p["box"] = box
            vw.fig.add_artist(box)
        else:
            p["box"].set_bounds(x, y, w, h)
        vw.canvas.draw_idle()

    def _zoom_box(self, p, e):
        """Zoom so that the dragged rectangle fills the view."""
        vw = self.vw
        w, h = abs(e.x - p["x"]), abs(e.y - p["y"])
        if w < 5 or h < 5:
            return
        ax = vw.ax
        if vw.dim == 3:
            bb = ax.get_window_extent()
            f = max(w / bb.width, h / bb.height)
            centre = np.array([(e.x + p["x"]) / 2.0, (e.y + p["y"]) / 2.0])
            lims = self._limits3d()
            c = np.array([(a + b) / 2.0 for a, b in lims])
            d = centre - self._screen(c)
            cam = vw.camera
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
        vw.canvas.draw_idle()
