"""The OpenGL drawing side of the viewer.

``GlstageMixin`` is the first base of :class:`qorvane.gui.viewer.Viewer`. It
has no constructor; its class attributes are the values every viewer starts
with. ``gl_wanted`` decides before each 3D picture whether the OpenGL pane
draws it; ``_show_gl`` and ``_show_mpl`` swap the pane and the Matplotlib
canvas inside the viewer; ``_gl_fail`` falls back to Matplotlib for good and
draws the last OpenGL picture and its overlay again there.

The module functions ``_rgb``, ``_triangulate`` and ``_flat_normals`` turn
colours and mesh faces into what a ``Scene`` takes.
"""

import tkinter as tk

import numpy as np

from qorvane.gui import glpane
from qorvane.gui.i18n import tr

HIGHLIGHT_RGB = (0.878, 0.451, 0.122)
SOLID_RGB = (0.7, 0.75, 0.81)
EDGE_RGBA = (0.106, 0.137, 0.169, 1.0)
MESH_BASE = (0.84, 0.85, 0.87)

# The OpenGL twins of the viewer's drawing methods; OpenGL draws only while
# every one of them is in place.
_TWINS = ("_gl_solid", "_gl_scene3d", "_gl_mesh", "_gl_field", "_gl_overlay")


def _rgb(colour):
    """``colour`` in any form Matplotlib reads, as an RGB triple of floats."""
    from matplotlib.colors import to_rgb
    r, g, b = to_rgb(colour)
    return (float(r), float(g), float(b))


def _triangulate(faces):
    """Triangles of a face list: the 3-corner faces in order, then the halves
    (0, 1, 2) of every quad, then their halves (0, 2, 3). Faces of other
    corner counts are left out."""
    tris = [f for f in faces if len(f) == 3]
    quads = [f for f in faces if len(f) == 4]
    T = np.array(tris, dtype=int).reshape(-1, 3)
    if not quads:
        return T
    Q = np.array(quads, dtype=int).reshape(-1, 4)
    return np.vstack([T, Q[:, [0, 1, 2]], Q[:, [0, 2, 3]]])


def _flat_normals(P):
    """Unit normals (p1 - p0) x (p2 - p0) of an n x 3 x 3 corner array,
    repeated on each corner; degenerate triangles get the zero vector."""
    P = np.asarray(P, dtype=float).reshape(-1, 3, 3)
    N = np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0])
    length = np.linalg.norm(N, axis=1)
    N = N / np.maximum(length, 1e-300)[:, None]
    return np.repeat(N[:, None, :], 3, axis=1)


class GlstageMixin:
    """OpenGL state of a viewer: the pane ``gl`` (a ``GLPane``, None until
    made), ``gl_active`` (the pane shows the picture), ``_gl_failed`` (the
    reason OpenGL failed, kept for the viewer's life), ``_gl_last`` (the last
    OpenGL picture as (method name, args, kwargs)) and ``_gl_overlay_args``
    (the last overlay over it as (args, kwargs))."""

    gl = None
    gl_active = False
    _gl_failed = None
    _gl_last = None
    _gl_overlay_args = None
    _gl_labels = ()
    _gl_title = None
    _gl_legend = None
    _gl_cbar = None

    # -- renderer choice and view switching ------------------------------

    def gl_wanted(self):
        """Whether the next 3D picture goes to OpenGL: not after a failure,
        not while a picture is saved through Matplotlib, not when Matplotlib
        is chosen or its 3D axes are wanted; else whether OpenGL can be tried
        here. No context is made."""
        if self._gl_failed:
            return False
        if getattr(self, "_gl_force_mpl", False):
            return False
        if not all(hasattr(self, name) for name in _TWINS):
            return False
        if glpane.renderer_choice(self.view) == "matplotlib":
            return False
        if self.view.get("axes3d", False):
            return False
        return bool(glpane.available()[0])

    def gl_status(self):
        """One line telling what draws the 3D views."""
        gl = self.gl
        if gl is not None and gl.ready:
            return tr("3D drawing: graphics card ({renderer}, OpenGL {version})").format(
                renderer=getattr(gl, "gl_renderer", None) or "?",
                version=getattr(gl, "gl_version", None) or "?")
        why = self._gl_failed or glpane.available()[1]
        if not why and glpane.renderer_choice(self.view) == "matplotlib":
            why = tr("Matplotlib chosen in Preferences")
        line = tr("3D drawing: Matplotlib (software)")
        return f"{line} ({why})" if why else line

    def _gl_widget(self):
        """The OpenGL pane, made (not packed) on the first call."""
        if self.gl is None:
            gl = glpane.GLPane(self, self.camera, self._gl_background)
            gl.on_fail = self._gl_fail
            gl.on_ready = lambda: self._gl_log(self.gl_status())
            gl.after_draw = self._gl_place_labels
            self.gl = gl
            bind = getattr(self, "_gl_bind", None)
            if bind is not None:
                bind(gl)
            self._gl_labels = []
            self._gl_title = tk.Label(self, text="", font=("TkDefaultFont", 11), bd=0,
                                      padx=6, pady=2)
            self._gl_legend = tk.Frame(self, bd=0)
            self._gl_cbar = tk.Canvas(self, width=86, height=260, highlightthickness=0, bd=0)
        return self.gl

    def _show_gl(self):
        """Show the OpenGL pane in place of the canvas and return it."""
        gl = self._gl_widget()
        if not self.gl_active:
            self.stop_particles()
            self._fast_end(draw=False)
            self.canvas.get_tk_widget().pack_forget()
            gl.pack(side="top", fill="both", expand=True)
            self.gl_active = True
            self._place_viewbar()
        self.ax = None
        self.dim = 3
        return gl

    def _show_mpl(self):
        """Give the picture back to the Matplotlib canvas when OpenGL shows it;
        the pane stays made, hidden."""
        if not self.gl_active:
            return
        self.gl_active = False
        self._gl_clear_decorations()
        self.gl.pack_forget()
        self.canvas.get_tk_widget().pack(side="top", fill="both", expand=True)
        self._place_viewbar()

    def _place_viewbar(self):
        """Put the view bar 8 px in from the top right of the widget shown."""
        bar = getattr(self, "viewbar", None)
        if bar is None:
            return
        host = self.gl if self.gl_active else self.canvas.get_tk_widget()
        bar.place(in_=host, relx=1.0, x=-8, y=8, anchor="ne")
        bar.lift()
        bar.update_mode()
        cube = getattr(bar, "cube", None)
        if cube is not None and cube.winfo_manager():
            tk.Misc.lift(cube)

    def _gl_log(self, text):
        """Pass one line to the viewer's log callback, if there is one."""
        on_log = getattr(self, "on_log", None)
        if on_log is not None:
            on_log(text)

    def _gl_fail(self, why):
        """Fall back to Matplotlib for good and draw the last OpenGL picture
        and its overlay again there. An error of that drawing shows on the
        message screen instead of escaping into the toolkit's idle handler."""
        self._gl_failed = why
        self._gl_log(tr("3D drawing falls back to Matplotlib: {why}").format(why=why))
        last, self._gl_last = self._gl_last, None
        overlay, self._gl_overlay_args = self._gl_overlay_args, None
        self._show_mpl()
        if last is None:
            return
        try:
            name, args, kwargs = last
            getattr(self, name)(*args, **kwargs)
            if overlay is not None:
                self.overlay(*overlay[0], **overlay[1])
        except Exception as e:
            self.message(tr("The picture could not be drawn"), str(e))

    # -- decorations -------------------------------------------------------

    def _gl_background(self):
        """The backdrop the pane draws behind the model."""
        return ("plain", _rgb(self._gl_chip_bg()))

    def _gl_clear_decorations(self, keep_title=False):
        """Remove the texts, legend, colour bar and labels over the pane."""
        if self._gl_title is not None and not keep_title:
            self._gl_title.place_forget()
            self._gl_title.configure(text="")
        for w in (self._gl_legend, self._gl_cbar):
            if w is not None:
                w.place_forget()
        for lab in list(self._gl_labels):
            lab.destroy()
        self._gl_labels = []

    def _gl_chip_bg(self):
        """Background colour of the texts over the OpenGL view."""
        from qorvane.gui.widgets import PAL
        return PAL.get("panel", "#202428")

    def _gl_place_labels(self):
        """Place the name labels after each frame (none yet)."""

    def _gl_fit_home(self):
        """Fit the model's box in the OpenGL view, the orientation kept."""
        self.gl.fit()
        self.gl.redraw()

    def _gl_glide(self, w1, up1, frm=None, to=None, frames=14):
        """Turn the shared camera to look along minus ``w1`` with ``up1`` up."""
        self.camera.w = w1
        self.camera.up = up1
        self.gl.redraw()
        self._camera_moved()
