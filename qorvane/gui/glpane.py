"""OpenGL drawing surface of the 3D view.

:class:`GLPane` is a Tk frame whose native window carries an OpenGL context
(GLX on Linux and other X11 systems, WGL on Windows) and draws a
:class:`Scene` (a shaded solid, lines with depth or over everything,
see-through planes, a background and an axis triad) for the viewer's shared
camera and its own ``centre``, ``half`` and ``persp``. Only OpenGL 1.1 is
used: the fixed pipeline, vertex arrays compiled into display lists, 8-bit
RGB textures with clamped edges, immediate mode for small pieces.

Whether OpenGL is tried at all: :func:`renderer_choice` (what the user asked
for) and :func:`available` (operating system, X display, PyOpenGL; worked out
once per process). The module imports without PyOpenGL: the bindings are
loaded where they are used, through :func:`_gl`.

Life cycle of a surface: the context is made on the first ``<Map>``; success
calls ``on_ready`` once, a failure sets ``failed`` and calls ``on_fail`` once
and is final. A frame (``redraw`` coalesces requests into one idle frame)
draws background, lights, solid, depth-tested lines, planes, lines over
everything, triad and zoom band, in that order; an error while drawing ends
OpenGL on the surface with "drawing failed: ..." and ``on_fail``. When the
surface is destroyed it releases its context and the context's X connection.

Platform seams: the platform is read from :data:`_PLATFORM` only, and the
Windows libraries are loaded by :func:`_win_libs` only; tests patch both.
The WGL layer (:class:`_WGLContext`) is written from the documented Win32
calls and is tested here with fakes only: real Windows contexts are untested.

Pixel positions count from the top left corner of the surface, y downwards.
Matrices are 4 x 4 arrays in (row, column) layout acting on column vectors,
handed to OpenGL transposed. Everything runs on the Tk main thread.
"""

import ctypes
import ctypes.util
import functools
import importlib
import math
import os
import sys
import time
import tkinter as tk

import numpy as np

__all__ = ["GLPane", "Scene", "available", "polyline_segments", "renderer_choice"]

#: The platform identifier the module acts on (read nowhere else).
_PLATFORM = sys.platform

_STATE = {"checked": False, "ok": False, "why": ""}

_RENDERERS = ("opengl", "matplotlib", "auto")


def _gl():
    """PyOpenGL's GL module (the one seam through which the surface draws)."""
    return importlib.import_module("OpenGL.GL")


def renderer_choice(view):
    """The renderer the user asked for: the environment variable
    ``QORVANE_RENDERER`` when it holds "opengl", "matplotlib" or "auto"
    (blanks and case ignored), else the view setting "renderer" as it is
    ("auto" when missing), neither trimmed nor checked.
    """
    word = os.environ.get("QORVANE_RENDERER", "").strip().lower()
    if word in _RENDERERS:
        return word
    return str(view.get("renderer", "auto"))


def available():
    """Whether OpenGL can be tried in this process: (ok, why).

    Windows and Linux only; on Linux an X display (``DISPLAY``) and, there,
    PyOpenGL's GL and GLX modules. Worked out on the first call and kept for
    the life of the process, failure and success alike. ``why`` is empty on
    success, else a sentence for the user.
    """
    if _STATE["checked"]:
        return _STATE["ok"], _STATE["why"]
    _STATE["checked"] = True
    if _PLATFORM not in ("win32", "linux"):
        _STATE["why"] = "OpenGL drawing is used on Windows and Linux"
        return False, _STATE["why"]
    if _PLATFORM == "linux" and not os.environ.get("DISPLAY"):
        _STATE["why"] = "no X display (Wayland without XWayland?)"
        return False, _STATE["why"]
    try:
        importlib.import_module("OpenGL.GL")
        if _PLATFORM == "linux":
            importlib.import_module("OpenGL.GLX")
    except Exception as e:
        _STATE["why"] = f"PyOpenGL is not available ({e})"
        return False, _STATE["why"]
    _STATE["ok"] = True
    return True, ""


# ---------------------------------------------------------------------------
# Scene

class Scene:
    """What the OpenGL view draws, in model coordinates with z up.

    The solid: ``tris`` (n x 3 x 3 corners), ``normals`` (one per corner),
    and either ``colours`` (n x 3 per triangle or n x 3 x 3 per corner) or
    ``values`` (n x 3 colour-map coordinates, clipped to [0, 1]) with
    ``cmap`` (256 x 3) and ``bands`` (0 for a smooth map); ``tags`` (face key
    per triangle, not read by the surface) and ``shading`` (0 flat to 1
    fully lit). ``lines``: line groups, dicts with ``segs`` (m x 2 x 3),
    ``colour`` (3 or 4 numbers) and optionally ``width``, ``strips``,
    ``on_top``, ``visible``, ``name``, ``optional``, ``overlay``.
    ``planes``: dicts with ``corners``, ``colour`` and optionally ``alpha``,
    ``width``, ``name``. ``lo`` and ``hi``: the box, set by
    :meth:`refresh_bounds` or by hand.

    The scene holds its arrays by reference; the surface draws compiled
    copies until told with ``GLPane.changed``. A new colour map is given as
    a new array.
    """

    def __init__(self):
        self.tris = None
        self.normals = None
        self.colours = None
        self.values = None
        self.cmap = None
        self.bands = 0
        self.tags = None
        self.shading = 1.0
        self.lines = []
        self.planes = []
        self.lo = np.array([-0.05, -0.05, -0.05])
        self.hi = np.array([0.05, 0.05, 0.05])

    def bounds(self):
        """The stored box (lo, hi), not copied."""
        return self.lo, self.hi

    def refresh_bounds(self):
        """Store the box of the content (:meth:`_bounds`) in ``lo`` and ``hi``."""
        lo, hi = self._bounds()
        self.lo = np.asarray(lo, dtype=float)
        self.hi = np.asarray(hi, dtype=float)

    def _bounds(self):
        """The box around the solid and every line group (hidden ones too);
        the planes count only when there is neither; else -0.05 to 0.05."""
        rows = []
        if self.tris is not None and len(self.tris):
            rows.append(np.asarray(self.tris, dtype=float).reshape(-1, 3))
        for g in self.lines:
            segs = g["segs"]
            if len(segs):
                rows.append(np.asarray(segs, dtype=float).reshape(-1, 3))
        if not rows:
            for p in self.planes:
                rows.append(np.asarray(p["corners"], dtype=float).reshape(-1, 3))
        if not rows:
            return np.array([-0.05, -0.05, -0.05]), np.array([0.05, 0.05, 0.05])
        # column by column: NumPy reduces a long n x 3 array along its rows ten
        # times slower (20 ms for the corners of 160k triangles)
        lo = np.array([np.min([r[:, i].min() for r in rows]) for i in range(3)])
        hi = np.array([np.max([r[:, i].max() for r in rows]) for i in range(3)])
        return lo, hi


def polyline_segments(polys):
    """The segments (m x 2 x 3, float64) of polylines, in order; polylines
    of fewer than 2 points give none.

    >>> polyline_segments([[(0, 0, 0), (1, 0, 0), (1, 1, 0)], [(5, 5, 5)]]).shape
    (2, 2, 3)
    """
    parts = []
    for p in polys:
        p = np.asarray(p, dtype=np.float64)
        if len(p) < 2:
            continue
        parts.append(np.stack((p[:-1], p[1:]), axis=1))
    if not parts:
        return np.zeros((0, 2, 3), dtype=np.float64)
    return np.concatenate(parts, axis=0)


# ---------------------------------------------------------------------------
# X11 and GLX

@functools.lru_cache(maxsize=None)
def _xlib():
    """The X11 client library, loaded at run time, with the calls used here."""
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    x = ctypes.CDLL(name)
    from OpenGL import GLX
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XOpenDisplay.restype = ctypes.POINTER(GLX.Display)
    x.XDefaultScreen.argtypes = [ctypes.POINTER(GLX.Display)]
    x.XDefaultScreen.restype = ctypes.c_int
    x.XCloseDisplay.argtypes = [ctypes.POINTER(GLX.Display)]
    x.XCloseDisplay.restype = ctypes.c_int
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XFree.restype = ctypes.c_int
    return x


def _close_display(dpy):
    """Close an X connection opened by :meth:`_GLXContext._display`."""
    if dpy:
        _xlib().XCloseDisplay(dpy)


class _GLXContext:
    """An OpenGL context on a Tk window under X11, on an X connection of its
    own (``dpy``), drawing into the widget's window ``wid``.

    The framebuffer configuration must have exactly the window's X visual
    (see :func:`_linux_visual`). Current when made; :meth:`release` destroys
    the context and closes its connection.
    """

    def __init__(self, widget):
        from OpenGL import GLX
        self.dpy, configs = self.configs(widget.winfo_screen())
        try:
            want = int(widget.winfo_visualid(), 16)
            fitting = [cfg for cfg, vid in configs if vid == want]
            if not fitting:
                raise RuntimeError("no OpenGL configuration fits the window")
            self.ctx = GLX.glXCreateNewContext(self.dpy, fitting[0], GLX.GLX_RGBA_TYPE, None, True)
            if not self.ctx:
                raise RuntimeError("glXCreateNewContext failed")
        except BaseException:
            _close_display(self.dpy)
            self.dpy = None
            raise
        self.wid = widget.winfo_id()
        self.make_current()

    @staticmethod
    def _attrs():
        """The framebuffer attributes: RGB of 8 bits, depth 16, double-buffered."""
        from OpenGL import GLX
        return [GLX.GLX_X_RENDERABLE, 1, GLX.GLX_DRAWABLE_TYPE, GLX.GLX_WINDOW_BIT,
                GLX.GLX_RENDER_TYPE, GLX.GLX_RGBA_BIT, GLX.GLX_RED_SIZE, 8,
                GLX.GLX_GREEN_SIZE, 8, GLX.GLX_BLUE_SIZE, 8, GLX.GLX_DEPTH_SIZE, 16,
                GLX.GLX_DOUBLEBUFFER, 1, 0]

    @staticmethod
    def _display(name):
        """A new connection to the X display ``name``: (display, default screen)."""
        x = _xlib()
        dpy = x.XOpenDisplay(name.encode("utf-8"))
        if not dpy:
            raise RuntimeError("cannot open the X display " + name)
        return dpy, x.XDefaultScreen(dpy)

    @classmethod
    def configs(cls, screen_name):
        """(display, [(configuration, visual id)]): the configurations that
        meet :meth:`_attrs` and have an X visual, in GLX's order. The display
        is a new connection that belongs to the caller."""
        from OpenGL import GLX
        dpy, screen = cls._display(screen_name)
        try:
            attrs = cls._attrs()
            arr = (ctypes.c_int * len(attrs))(*attrs)
            count = ctypes.c_int(0)
            found = GLX.glXChooseFBConfig(dpy, screen, arr, ctypes.byref(count))
            x = _xlib()
            out = []
            for i in range(count.value):
                vi = GLX.glXGetVisualFromFBConfig(dpy, found[i])
                if not vi:
                    continue
                # found[i] reads inside the array freed below: the configuration is copied out
                out.append((ctypes.cast(found[i], GLX.GLXFBConfig), int(vi.contents.visualid)))
                x.XFree(ctypes.cast(vi, ctypes.c_void_p))
            if found:
                x.XFree(ctypes.cast(found, ctypes.c_void_p))
        except BaseException:
            _close_display(dpy)
            raise
        return dpy, out

    def make_current(self):
        from OpenGL import GLX
        GLX.glXMakeContextCurrent(self.dpy, self.wid, self.wid, self.ctx)

    def swap(self):
        from OpenGL import GLX
        GLX.glXSwapBuffers(self.dpy, self.wid)

    def release(self):
        """Destroy the context and close its X connection (once)."""
        if self.dpy is None:
            return
        from OpenGL import GLX
        dpy, self.dpy = self.dpy, None
        try:
            GLX.glXMakeContextCurrent(dpy, 0, 0, None)
            GLX.glXDestroyContext(dpy, self.ctx)
        finally:
            _close_display(dpy)


def _linux_visual(root):
    """The X visual id (decimal text) a GL frame on ``root``'s screen must be
    made with, or None when Tk's default visual has a fitting configuration
    (or nothing can be queried). The query's connection is closed."""
    try:
        dpy, configs = _GLXContext.configs(root.winfo_screen())
    except Exception:
        return None
    try:
        if not configs:
            return None
        want = int(root.winfo_visualid(), 16)
        if any(vid == want for _cfg, vid in configs):
            return None
        return str(configs[0][1])
    finally:
        try:
            _close_display(dpy)
        except Exception:
            pass


# ---------------------------------------------------------------------------
# Windows and WGL (untested on real Windows)

class _PFD(ctypes.Structure):
    """Win32 PIXELFORMATDESCRIPTOR (40 bytes)."""
    _fields_ = [
        ("nSize", ctypes.c_uint16), ("nVersion", ctypes.c_uint16), ("dwFlags", ctypes.c_uint32),
        ("iPixelType", ctypes.c_uint8), ("cColorBits", ctypes.c_uint8),
        ("cRedBits", ctypes.c_uint8), ("cRedShift", ctypes.c_uint8),
        ("cGreenBits", ctypes.c_uint8), ("cGreenShift", ctypes.c_uint8),
        ("cBlueBits", ctypes.c_uint8), ("cBlueShift", ctypes.c_uint8),
        ("cAlphaBits", ctypes.c_uint8), ("cAlphaShift", ctypes.c_uint8),
        ("cAccumBits", ctypes.c_uint8), ("cAccumRedBits", ctypes.c_uint8),
        ("cAccumGreenBits", ctypes.c_uint8), ("cAccumBlueBits", ctypes.c_uint8),
        ("cAccumAlphaBits", ctypes.c_uint8), ("cDepthBits", ctypes.c_uint8),
        ("cStencilBits", ctypes.c_uint8), ("cAuxBuffers", ctypes.c_uint8),
        ("iLayerType", ctypes.c_uint8), ("bReserved", ctypes.c_uint8),
        ("dwLayerMask", ctypes.c_uint32), ("dwVisibleMask", ctypes.c_uint32),
        ("dwDamageMask", ctypes.c_uint32),
    ]


_PFD_DRAW_TO_WINDOW = 4
_PFD_SUPPORT_OPENGL = 32
_PFD_DOUBLEBUFFER = 1


def _win_libs():
    """(user32, gdi32, opengl32), the Windows system libraries."""
    return ctypes.WinDLL("user32"), ctypes.WinDLL("gdi32"), ctypes.WinDLL("opengl32")


class _WGLContext:
    """An OpenGL context on a Tk window under Windows, on the device context
    ``hdc`` of the widget's window. Current when made; :meth:`release`
    deletes it and gives the device context back. Untested on real Windows.
    """

    def __init__(self, widget):
        user32, gdi32, opengl32 = _win_libs()
        h = ctypes.c_void_p
        pfd_p = ctypes.POINTER(_PFD)
        for fn, args, res in (
                (user32.GetDC, [h], h), (user32.ReleaseDC, [h, h], ctypes.c_int),
                (gdi32.ChoosePixelFormat, [h, pfd_p], ctypes.c_int),
                (gdi32.SetPixelFormat, [h, ctypes.c_int, pfd_p], ctypes.c_int),
                (gdi32.SwapBuffers, [h], ctypes.c_int),
                (opengl32.wglCreateContext, [h], h),
                (opengl32.wglMakeCurrent, [h, h], ctypes.c_int),
                (opengl32.wglDeleteContext, [h], ctypes.c_int)):
            fn.argtypes = args
            fn.restype = res
        self._u = user32
        self._g = gdi32
        self._o = opengl32
        self.hwnd = widget.winfo_id()
        self.hdc = user32.GetDC(self.hwnd)
        if not self.hdc:
            raise RuntimeError("GetDC failed")
        pfd = _PFD()
        pfd.nSize = ctypes.sizeof(_PFD)
        pfd.nVersion = 1
        pfd.dwFlags = _PFD_DRAW_TO_WINDOW | _PFD_SUPPORT_OPENGL | _PFD_DOUBLEBUFFER
        pfd.iPixelType = 0
        pfd.cColorBits = 32
        pfd.cDepthBits = 24
        pfd.iLayerType = 0
        index = gdi32.ChoosePixelFormat(self.hdc, ctypes.byref(pfd))
        if not index or not gdi32.SetPixelFormat(self.hdc, index, ctypes.byref(pfd)):
            raise RuntimeError("no OpenGL pixel format for the window")
        self.ctx = opengl32.wglCreateContext(self.hdc)
        if not self.ctx:
            raise RuntimeError("wglCreateContext failed")
        self.make_current()

    def make_current(self):
        self._o.wglMakeCurrent(self.hdc, self.ctx)

    def swap(self):
        self._g.SwapBuffers(self.hdc)

    def release(self):
        """Delete the context and release the device context (once)."""
        if self.ctx is None:
            return
        ctx, self.ctx = self.ctx, None
        self._o.wglMakeCurrent(None, None)
        self._o.wglDeleteContext(ctx)
        self._u.ReleaseDC(self.hwnd, self.hdc)


# ---------------------------------------------------------------------------
# The surface

_AXIS_RGB = ((0.82, 0.27, 0.23), (0.18, 0.62, 0.35), (0.23, 0.44, 0.83))
_STROKES = {
    "x": ((-1, -1, 1, 1), (-1, 1, 1, -1)),
    "y": ((-1, 1, 0, 0), (1, 1, 0, 0), (0, 0, 0, -1)),
    "z": ((-1, 1, 1, 1), (1, 1, -1, -1), (-1, -1, 1, -1)),
}
# ``half`` is kept within these multiples of the scene's span.
_HALF_MIN = 1e-9
_HALF_MAX = 1e9


def _pixels(colours):
    """Colours in [0, 1] as contiguous 8-bit RGB bytes (x 255, truncated)."""
    c = np.clip(np.asarray(colours, dtype=np.float64), 0.0, 1.0)
    return np.ascontiguousarray((c * 255.0).astype(np.uint8))


class GLPane(tk.Frame):
    """The OpenGL drawing surface: a frame drawing ``scene`` for ``camera``.

    View: ``camera`` (shared, not owned), ``centre`` (model point in the
    middle), ``half`` (half the view height at ``centre``, model units) and
    ``persp``. Callbacks: ``on_ready()`` once when the context works,
    ``on_fail(text)`` once when it cannot be made or a frame fails,
    ``after_draw()`` after each frame shown. ``ctx`` and ``failed`` are never
    both set; ``gl_version`` and ``gl_renderer`` exist once the context works.
    """

    FOV = 30.0

    def __init__(self, master, camera, background):
        options = {"background": ""}
        if _PLATFORM == "linux":
            visual = _linux_visual(master)
            if visual is not None:
                options.update(visual=visual, colormap="new")
        super().__init__(master, **options)
        self.camera = camera
        self.background = background
        self.scene = Scene()
        self.centre = np.zeros(3)
        self.half = 0.06
        self.persp = False
        self.ctx = None
        self.failed = None
        self.triad = True
        self.on_ready = None
        self.on_fail = None
        self.after_draw = None
        self.overlay2d = None
        self._lists = {}
        self._dirty = {}
        self._loose = {}
        self._still_job = None
        self._changed_at = 0.0
        self._tex = {}
        self._tex_key = {}
        self._pending = False
        self._capture = None
        self.frames = 0
        self.bind("<Map>", self._mapped)
        self.bind("<Configure>", lambda e: self.redraw())
        self.bind("<Expose>", lambda e: self.redraw())
        self.bind("<Destroy>", self._destroyed, add="+")

    # -- life cycle ------------------------------------------------------

    @property
    def ready(self):
        """Whether a working context is there."""
        return self.ctx is not None

    def _make_context(self):
        if _PLATFORM == "win32":
            return _WGLContext(self)
        return _GLXContext(self)

    def _mapped(self, _e=None):
        """Make the context on the first map; a failure is final."""
        if self.ctx is not None or self.failed is not None:
            self.redraw()
            return
        try:
            self.update_idletasks()
            self.ctx = self._make_context()
            GL = _gl()
            version = GL.glGetString(GL.GL_VERSION)
            if not version:
                raise RuntimeError("the OpenGL context does not work")
            self.gl_version = _text(version)
            self.gl_renderer = _text(GL.glGetString(GL.GL_RENDERER))
        except Exception as e:
            self._drop_context()
            self.failed = str(e) or type(e).__name__
            if self.on_fail:
                self.on_fail(self.failed)
            return
        if self.on_ready:
            self.on_ready()
        self.redraw()

    def _drop_context(self):
        ctx, self.ctx = self.ctx, None
        if ctx is not None and hasattr(ctx, "release"):
            try:
                ctx.release()
            except Exception:
                pass

    def _destroyed(self, e):
        if e.widget is self:
            if self._still_job is not None:
                try:
                    self.after_cancel(self._still_job)
                except tk.TclError:
                    pass
                self._still_job = None
            self._drop_context()

    def changed(self, *parts):
        """Mark scene parts ("solid", "lines", "planes"; all with none) for
        compiling again, and ask for a frame."""
        for name in parts or ("solid", "lines", "planes"):
            self._dirty[name] = True
        self._changed_at = time.monotonic()
        self.redraw()

    def redraw(self):
        """Draw when Tk is next idle; any number of calls make one frame."""
        if self._pending:
            return
        self._pending = True
        try:
            self.after_idle(self._draw_now)
        except tk.TclError:
            self._pending = False

    def draw_now(self):
        """Draw one frame at once."""
        self._draw_now()

    def size_px(self):
        """(width, height) in pixels, each at least 1."""
        return max(self.winfo_width(), 1), max(self.winfo_height(), 1)

    # -- view ------------------------------------------------------------

    def _span(self):
        lo, hi = self.scene.bounds()
        span = 2.0 * float(np.linalg.norm(np.asarray(hi, float) - np.asarray(lo, float)))
        return span if span != 0 else 0.2

    def _eye_distance(self):
        return self.half / math.tan(math.radians(self.FOV / 2.0))

    def matrices(self):
        """(P, M): projection and model-view matrices of the current view."""
        cam = self.camera
        R = np.array([cam.right, cam.up, cam.w], dtype=float)
        span = self._span()
        half = float(self.half)
        D = self._eye_distance() if self.persp else span + 4.0 * half
        eye = np.asarray(self.centre, float) + D * np.asarray(cam.w, float)
        M = np.eye(4)
        M[:3, :3] = R
        M[:3, 3] = -R @ eye
        W, H = self.size_px()
        a = W / H
        P = np.zeros((4, 4))
        if self.persp:
            n = max(0.02 * D, D - span)
            f = D + span
            t = math.tan(math.radians(self.FOV / 2.0))
            P[0, 0] = 1.0 / (a * t)
            P[1, 1] = 1.0 / t
            P[2, 2] = -(f + n) / (f - n)
            P[2, 3] = -2.0 * f * n / (f - n)
            P[3, 2] = -1.0
        else:
            n = max(1e-6 * D, D - span - 2.0 * half)
            f = D + span + 2.0 * half
            P[0, 0] = 1.0 / (a * half)
            P[1, 1] = 1.0 / half
            P[2, 2] = -2.0 / (f - n)
            P[2, 3] = -(f + n) / (f - n)
            P[3, 3] = 1.0
        return P, M

    def project(self, X):
        """Window pixels (n x 2, x right, y down, fractional) of model points."""
        X = np.atleast_2d(np.asarray(X, dtype=float))
        P, M = self.matrices()
        clip = np.hstack((X, np.ones((len(X), 1)))) @ (P @ M).T
        wv = clip[:, 3].copy()
        wv[np.abs(wv) < 1e-300] = 1e-300
        ndc = clip[:, :3] / wv[:, None]
        W, H = self.size_px()
        return np.column_stack(((ndc[:, 0] + 1.0) * 0.5 * W, (1.0 - ndc[:, 1]) * 0.5 * H))

    def fit(self, lo=None, hi=None, margin=1.12, right=0):
        """Frame the box from ``lo`` to ``hi`` (the scene's box when either
        is None) with ``margin`` to spare, in the pane less ``right`` pixels
        at its right edge (kept free for a legend; at most half the pane);
        the camera is not turned."""
        if lo is None or hi is None:
            lo, hi = self.scene.bounds()
        lo = np.asarray(lo, dtype=float)
        hi = np.asarray(hi, dtype=float)
        centre = (lo + hi) / 2.0
        corners = np.array([(x, y, z) for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                            for z in (lo[2], hi[2])]) - centre
        ext_r = float(np.max(np.abs(corners @ np.asarray(self.camera.right, float))))
        ext_u = float(np.max(np.abs(corners @ np.asarray(self.camera.up, float))))
        W, H = self.size_px()
        free = min(max(float(right), 0.0), W / 2.0)
        self.half = margin * max(ext_r / ((W - free) / H), ext_u, 1e-9)
        # the box's middle at the middle of the part left free
        self.centre = centre + np.asarray(self.camera.right, float) * (
            free / 2.0 * 2.0 * self.half / H)
        self.redraw()

    def zoom_at(self, factor, x=None, y=None):
        """Scale the view by ``factor`` (below 1 zooms in) about the window
        pixel (x, y), which stays put; about the middle without one. ``half``
        stays within 1e-9 to 1e9 times the scene's span."""
        span = self._span()
        new = min(max(self.half * factor, _HALF_MIN * span), _HALF_MAX * span)
        factor = new / self.half
        if x is not None and y is not None:
            W, H = self.size_px()
            k = 2.0 * self.half / H
            off = (np.asarray(self.camera.right, float) * (x - W / 2.0) * k
                   - np.asarray(self.camera.up, float) * (y - H / 2.0) * k)
            self.centre = self.centre + off * (1.0 - factor)
        self.half = new
        self.redraw()

    def pan(self, dx, dy):
        """Move the view so that the model follows a pointer move of (dx, dy)
        pixels (y down)."""
        W, H = self.size_px()
        k = 2.0 * self.half / H
        self.centre = (self.centre - np.asarray(self.camera.right, float) * dx * k
                       + np.asarray(self.camera.up, float) * dy * k)
        self.redraw()

    # -- drawing steps ---------------------------------------------------

    def _background(self, GL, W, H):
        kind, data = self.background()
        GL.glDisable(GL.GL_DEPTH_TEST)
        GL.glDisable(GL.GL_LIGHTING)
        GL.glDepthMask(GL.GL_TRUE)
        if kind == "plain":
            GL.glClearColor(float(data[0]), float(data[1]), float(data[2]), 1.0)
            GL.glClear(GL.GL_COLOR_BUFFER_BIT | GL.GL_DEPTH_BUFFER_BIT)
            return
        GL.glClear(GL.GL_COLOR_BUFFER_BIT | GL.GL_DEPTH_BUFFER_BIT)
        GL.glMatrixMode(GL.GL_PROJECTION)
        GL.glLoadIdentity()
        GL.glMatrixMode(GL.GL_MODELVIEW)
        GL.glLoadIdentity()
        if kind == "image":
            tex = self._texture(GL, "background", data, False)
            GL.glEnable(GL.GL_TEXTURE_2D)
            GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
            GL.glTexEnvi(GL.GL_TEXTURE_ENV, GL.GL_TEXTURE_ENV_MODE, GL.GL_REPLACE)
            GL.glBegin(GL.GL_QUADS)
            for s, t, x, y in ((0, 1, -1, -1), (1, 1, 1, -1), (1, 0, 1, 1), (0, 0, -1, 1)):
                GL.glTexCoord2f(s, t)
                GL.glVertex2f(x, y)
            GL.glEnd()
            GL.glDisable(GL.GL_TEXTURE_2D)
            return
        top, bottom = data
        GL.glBegin(GL.GL_QUADS)
        GL.glColor3f(float(bottom[0]), float(bottom[1]), float(bottom[2]))
        GL.glVertex2f(-1, -1)
        GL.glVertex2f(1, -1)
        GL.glColor3f(float(top[0]), float(top[1]), float(top[2]))
        GL.glVertex2f(1, 1)
        GL.glVertex2f(-1, 1)
        GL.glEnd()

    def _texture(self, GL, name, img, wrap):
        """The 2D texture of RGB image ``img``, uploaded only when a
        different image (object or shape) is handed over."""
        key = (id(img), np.shape(img))
        if name in self._tex and self._tex_key.get(name) == key:
            return self._tex[name]
        if name not in self._tex:
            self._tex[name] = int(GL.glGenTextures(1))
        self._tex_key[name] = key
        px = _pixels(img)
        edge = GL.GL_REPEAT if wrap else GL.GL_CLAMP
        GL.glBindTexture(GL.GL_TEXTURE_2D, self._tex[name])
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MIN_FILTER, GL.GL_LINEAR)
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MAG_FILTER, GL.GL_LINEAR)
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_WRAP_S, edge)
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_WRAP_T, edge)
        GL.glPixelStorei(GL.GL_UNPACK_ALIGNMENT, 1)
        GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGB, px.shape[1], px.shape[0], 0, GL.GL_RGB,
                        GL.GL_UNSIGNED_BYTE, px.tobytes())
        return self._tex[name]

    def _cmap_texture(self, GL):
        """The 1D texture of the scene's colour map, uploaded again when the
        table object or the band count changes."""
        sc = self.scene
        key = (id(sc.cmap), sc.bands)
        name = "cmap"
        if name in self._tex and self._tex_key.get(name) == key:
            return self._tex[name]
        if name not in self._tex:
            self._tex[name] = int(GL.glGenTextures(1))
        self._tex_key[name] = key
        px = _pixels(np.asarray(sc.cmap, dtype=np.float64))
        filt = GL.GL_NEAREST if sc.bands else GL.GL_LINEAR
        GL.glBindTexture(GL.GL_TEXTURE_1D, self._tex[name])
        GL.glTexParameteri(GL.GL_TEXTURE_1D, GL.GL_TEXTURE_MIN_FILTER, filt)
        GL.glTexParameteri(GL.GL_TEXTURE_1D, GL.GL_TEXTURE_MAG_FILTER, filt)
        GL.glTexParameteri(GL.GL_TEXTURE_1D, GL.GL_TEXTURE_WRAP_S, GL.GL_CLAMP)
        GL.glPixelStorei(GL.GL_UNPACK_ALIGNMENT, 1)
        GL.glTexImage1D(GL.GL_TEXTURE_1D, 0, GL.GL_RGB, 256, 0, GL.GL_RGB, GL.GL_UNSIGNED_BYTE,
                        px.tobytes())
        return self._tex[name]

    def _lights(self, GL):
        """Light 0, fixed to the camera, stronger as ``shading`` grows."""
        s = float(self.scene.shading)
        a = 0.4 + 0.5 * (1.0 - s)
        d = 0.62 * s
        p = 0.25 * s
        GL.glLightfv(GL.GL_LIGHT0, GL.GL_POSITION, (-0.3, 0.45, 1.0, 0.0))
        GL.glLightfv(GL.GL_LIGHT0, GL.GL_AMBIENT, (a, a, a, 1.0))
        GL.glLightfv(GL.GL_LIGHT0, GL.GL_DIFFUSE, (d, d, d, 1.0))
        GL.glLightfv(GL.GL_LIGHT0, GL.GL_SPECULAR, (p, p, p, 1.0))
        GL.glLightModelfv(GL.GL_LIGHT_MODEL_AMBIENT, (0.0, 0.0, 0.0, 1.0))
        GL.glLightModeli(GL.GL_LIGHT_MODEL_TWO_SIDE, GL.GL_TRUE)

    #: Milliseconds a changed part stays the same before it is compiled into a list.
    STILL_MS = 300
    #: Vertices of the largest part compiled: compiling holds the loop about 0.15 s
    #: per million, and a list draws only a fifth faster than the arrays.
    COMPILE_MAX = 1_000_000

    def _part(self, GL, name, build, size):
        """Draw the scene part ``name`` of ``size`` vertices: from its display list
        when it has one of the part as it is, else by ``build`` from the arrays. A
        changed part is compiled only once it has stayed the same for
        ``STILL_MS`` (in a timer job, see :meth:`_compile_still`), and one of more
        than ``COMPILE_MAX`` vertices never: a result animated changes the solid
        every frame, and compiling a list of a million triangles for each frame
        cost more than drawing them."""
        lst = self._lists.get(name)
        if size > self.COMPILE_MAX:
            self._dirty[name] = False
            self._loose.pop(name, None)
            self._lists.pop(name, None)
            if lst is not None:
                GL.glDeleteLists(lst, 1)
            build()
            return
        if self._dirty.get(name, True) or lst is None or name in self._loose:
            self._dirty[name] = False
            self._loose[name] = build
            build()
            if self._still_job is None:
                self._still_job = self.after(self.STILL_MS, self._compile_still)
            return
        GL.glCallList(lst)

    def _compile_still(self):
        """Compile the parts drawn from their arrays into display lists once the
        scene has not changed for ``STILL_MS``; the pixels stay as they are."""
        self._still_job = None
        if not self._loose or self.ctx is None:
            return
        wait = self.STILL_MS - int(1000.0 * (time.monotonic() - self._changed_at))
        if wait > 0:
            self._still_job = self.after(wait, self._compile_still)
            return
        GL = _gl()
        loose, self._loose = self._loose, {}
        try:
            self.ctx.make_current()
            for name, build in loose.items():
                if self._dirty.get(name, True):   # changed again, not drawn since
                    continue
                lst = self._lists.get(name)
                if lst is None:
                    lst = int(GL.glGenLists(1))
                    self._lists[name] = lst
                GL.glNewList(lst, GL.GL_COMPILE)
                build()
                GL.glEndList()
        except Exception as e:
            self.failed = "drawing failed: " + str(e)
            self._drop_context()
            if self.on_fail:
                self.on_fail(self.failed)

    def _solid(self, GL):
        """The shaded solid: per-triangle or per-corner colours, or values
        through the colour map when the scene has both values and a map."""
        sc = self.scene
        if sc.tris is None or not len(sc.tris):
            return
        field = sc.values is not None and sc.cmap is not None
        GL.glEnable(GL.GL_LIGHTING)
        GL.glEnable(GL.GL_LIGHT0)
        GL.glEnable(GL.GL_NORMALIZE)
        GL.glShadeModel(GL.GL_SMOOTH)
        GL.glEnable(GL.GL_COLOR_MATERIAL)
        GL.glColorMaterial(GL.GL_FRONT_AND_BACK, GL.GL_AMBIENT_AND_DIFFUSE)
        GL.glMaterialfv(GL.GL_FRONT_AND_BACK, GL.GL_SPECULAR, (1.0, 1.0, 1.0, 1.0))
        GL.glMaterialf(GL.GL_FRONT_AND_BACK, GL.GL_SHININESS, 40.0)
        GL.glEnable(GL.GL_POLYGON_OFFSET_FILL)
        GL.glPolygonOffset(1.5, 4.0)
        if field:
            GL.glEnable(GL.GL_TEXTURE_1D)
            GL.glBindTexture(GL.GL_TEXTURE_1D, self._cmap_texture(GL))
            GL.glTexEnvi(GL.GL_TEXTURE_ENV, GL.GL_TEXTURE_ENV_MODE, GL.GL_MODULATE)
            GL.glColor3f(1.0, 1.0, 1.0)

        def build():
            n = len(sc.tris)
            verts = np.ascontiguousarray(np.asarray(sc.tris, dtype=float).reshape(3 * n, 3),
                                         dtype=np.float32)
            norms = np.ascontiguousarray(np.asarray(sc.normals, dtype=float).reshape(3 * n, 3),
                                         dtype=np.float32)
            GL.glEnableClientState(GL.GL_VERTEX_ARRAY)
            GL.glEnableClientState(GL.GL_NORMAL_ARRAY)
            GL.glVertexPointer(3, GL.GL_FLOAT, 0, verts)
            GL.glNormalPointer(GL.GL_FLOAT, 0, norms)
            if field:
                coords = np.ascontiguousarray(
                    np.clip(np.asarray(sc.values, dtype=float).reshape(3 * n), 0.0, 1.0),
                    dtype=np.float32)
                GL.glEnableClientState(GL.GL_TEXTURE_COORD_ARRAY)
                GL.glTexCoordPointer(1, GL.GL_FLOAT, 0, coords)
            else:
                cols = np.asarray(sc.colours, dtype=float)
                if cols.ndim == 2:
                    cols = np.repeat(cols[:, None, :], 3, axis=1)
                cols = np.ascontiguousarray(cols.reshape(3 * n, 3), dtype=np.float32)
                GL.glEnableClientState(GL.GL_COLOR_ARRAY)
                GL.glColorPointer(3, GL.GL_FLOAT, 0, cols)
            GL.glDrawArrays(GL.GL_TRIANGLES, 0, 3 * n)
            for state in (GL.GL_VERTEX_ARRAY, GL.GL_NORMAL_ARRAY, GL.GL_COLOR_ARRAY,
                          GL.GL_TEXTURE_COORD_ARRAY):
                GL.glDisableClientState(state)

        self._part(GL, "solid", build, 3 * len(sc.tris))
        GL.glDisable(GL.GL_TEXTURE_1D)
        GL.glDisable(GL.GL_POLYGON_OFFSET_FILL)
        GL.glDisable(GL.GL_LIGHTING)
        GL.glDisable(GL.GL_COLOR_MATERIAL)

    def _lines(self, GL, on_top):
        """The visible line groups of one kind: with depth (``on_top``
        false) or over everything; one display list per kind."""
        items = [g for g in self.scene.lines
                 if bool(g.get("on_top", False)) == bool(on_top) and g.get("visible", True)
                 and len(g["segs"])]
        if not items:
            return
        if on_top:
            GL.glDisable(GL.GL_DEPTH_TEST)
        GL.glEnable(GL.GL_BLEND)
        GL.glBlendFunc(GL.GL_SRC_ALPHA, GL.GL_ONE_MINUS_SRC_ALPHA)
        GL.glEnable(GL.GL_LINE_SMOOTH)
        GL.glHint(GL.GL_LINE_SMOOTH_HINT, GL.GL_NICEST)
        name = "lines_" + ("top" if on_top else "lines")
        if self._dirty.get("lines", True):
            self._dirty["lines_top"] = True
            self._dirty["lines_lines"] = True
            self._dirty["lines"] = False

        def build():
            GL.glEnableClientState(GL.GL_VERTEX_ARRAY)
            for g in items:
                c = g["colour"]
                width = float(g.get("width", 1.0))
                GL.glLineWidth(width)
                alpha = float(c[3]) if len(c) >= 4 else 1.0
                GL.glColor4f(float(c[0]), float(c[1]), float(c[2]), alpha)
                strips = g.get("strips")
                if strips:
                    arrays = [np.ascontiguousarray(np.asarray(s, dtype=float), dtype=np.float32)
                              for s in strips]
                    for smooth, w in ((False, 1.0), (True, width)):
                        if smooth:
                            GL.glEnable(GL.GL_LINE_SMOOTH)
                        else:
                            GL.glDisable(GL.GL_LINE_SMOOTH)
                        GL.glLineWidth(w)
                        for a in arrays:
                            GL.glVertexPointer(3, GL.GL_FLOAT, 0, a)
                            GL.glDrawArrays(GL.GL_LINE_STRIP, 0, len(a))
                else:
                    pts = np.ascontiguousarray(np.asarray(g["segs"], dtype=float).reshape(-1, 3),
                                               dtype=np.float32)
                    GL.glVertexPointer(3, GL.GL_FLOAT, 0, pts)
                    GL.glDrawArrays(GL.GL_LINES, 0, len(pts))
            GL.glDisableClientState(GL.GL_VERTEX_ARRAY)

        self._part(GL, name, build, sum(2 * len(g["segs"]) for g in items))
        GL.glDisable(GL.GL_LINE_SMOOTH)
        GL.glDisable(GL.GL_BLEND)
        GL.glEnable(GL.GL_DEPTH_TEST)

    def _planes(self, GL):
        """The see-through planes, filled at ``alpha`` with an outline at 0.9,
        writing no depth; drawn afresh every frame."""
        planes = self.scene.planes
        if not planes:
            return
        GL.glEnable(GL.GL_BLEND)
        GL.glBlendFunc(GL.GL_SRC_ALPHA, GL.GL_ONE_MINUS_SRC_ALPHA)
        GL.glDepthMask(GL.GL_FALSE)
        for p in planes:
            Q = np.asarray(p["corners"], dtype=np.float64).reshape(-1, 3)
            c = p["colour"]
            rgb = (float(c[0]), float(c[1]), float(c[2]))
            GL.glColor4f(*rgb, float(p.get("alpha", 0.1)))
            GL.glBegin(GL.GL_QUADS)
            for q in Q:
                GL.glVertex3d(float(q[0]), float(q[1]), float(q[2]))
            GL.glEnd()
            GL.glLineWidth(float(p.get("width", 1.2)))
            GL.glColor4f(*rgb, 0.9)
            GL.glBegin(GL.GL_LINE_LOOP)
            for q in Q:
                GL.glVertex3d(float(q[0]), float(q[1]), float(q[2]))
            GL.glEnd()
        GL.glDepthMask(GL.GL_TRUE)
        GL.glDisable(GL.GL_BLEND)

    def _triad(self, GL, W, H):
        """The x, y and z axes with their letters in a square at the lower
        left, turning with the camera."""
        s = max(48, int(0.11 * min(W, H)))
        GL.glViewport(4, 4, s, s)
        GL.glDisable(GL.GL_DEPTH_TEST)
        GL.glMatrixMode(GL.GL_PROJECTION)
        GL.glLoadIdentity()
        GL.glOrtho(-1.5, 1.5, -1.5, 1.5, -2, 2)
        GL.glMatrixMode(GL.GL_MODELVIEW)
        R = np.eye(4)
        R[:3, :3] = np.array([self.camera.right, self.camera.up, self.camera.w], dtype=float)
        GL.glLoadMatrixd(np.ascontiguousarray(R.T).ravel())
        GL.glEnable(GL.GL_LINE_SMOOTH)
        GL.glEnable(GL.GL_BLEND)
        GL.glBlendFunc(GL.GL_SRC_ALPHA, GL.GL_ONE_MINUS_SRC_ALPHA)
        for k in range(3):
            GL.glLineWidth(2.0)
            GL.glColor3f(*_AXIS_RGB[k])
            tip = np.eye(3)[k]
            GL.glBegin(GL.GL_LINES)
            GL.glVertex3d(0.0, 0.0, 0.0)
            GL.glVertex3d(*tip)
            GL.glEnd()
            self._letter(GL, "xyz"[k], 1.28 * tip)
        GL.glDisable(GL.GL_BLEND)
        GL.glDisable(GL.GL_LINE_SMOOTH)
        GL.glViewport(0, 0, W, H)

    def _letter(self, GL, ch, at):
        """Letter ``ch`` as strokes in the screen plane, centred at ``at``."""
        r = 0.16 * np.asarray(self.camera.right, float)
        u = 0.2 * np.asarray(self.camera.up, float)
        strokes = _STROKES[ch]
        at = np.asarray(at, float)
        GL.glLineWidth(1.6)
        GL.glBegin(GL.GL_LINES)
        for x0, y0, x1, y1 in strokes:
            GL.glVertex3d(*(at + x0 * r + y0 * u))
            GL.glVertex3d(*(at + x1 * r + y1 * u))
        GL.glEnd()

    def _band(self, GL, W, H):
        """The box-zoom rubber band of ``overlay2d``, over everything."""
        x0, y0, x1, y1 = self.overlay2d
        GL.glDisable(GL.GL_DEPTH_TEST)
        GL.glMatrixMode(GL.GL_PROJECTION)
        GL.glLoadIdentity()
        GL.glOrtho(0, W, H, 0, -1, 1)
        GL.glMatrixMode(GL.GL_MODELVIEW)
        GL.glLoadIdentity()
        GL.glLineWidth(1.2)
        GL.glColor3f(0.17, 0.39, 0.71)
        GL.glBegin(GL.GL_LINE_LOOP)
        for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1)):
            GL.glVertex2f(float(x), float(y))
        GL.glEnd()

    # -- frame -----------------------------------------------------------

    def _draw_now(self):
        """One whole frame; a failing step ends OpenGL on this surface."""
        self._pending = False
        if self.ctx is None or not self.winfo_ismapped():
            return
        GL = _gl()
        try:
            if _PLATFORM != "win32":
                self._sync_size()
            self.ctx.make_current()
            W, H = self.size_px()
            GL.glViewport(0, 0, W, H)
            self._background(GL, W, H)
            P, M = self.matrices()
            GL.glMatrixMode(GL.GL_PROJECTION)
            GL.glLoadMatrixd(np.ascontiguousarray(P.T).ravel())
            GL.glMatrixMode(GL.GL_MODELVIEW)
            GL.glLoadIdentity()
            self._lights(GL)
            GL.glLoadMatrixd(np.ascontiguousarray(M.T).ravel())
            GL.glEnable(GL.GL_DEPTH_TEST)
            GL.glDepthFunc(GL.GL_LEQUAL)
            GL.glDepthMask(GL.GL_TRUE)
            self._solid(GL)
            self._lines(GL, on_top=False)
            self._planes(GL)
            self._lines(GL, on_top=True)
            if self.triad:
                self._triad(GL, W, H)
            if self.overlay2d is not None:
                self._band(GL, W, H)
            GL.glFlush()
            if self._capture is not None:
                GL.glPixelStorei(GL.GL_PACK_ALIGNMENT, 1)
                GL.glReadBuffer(GL.GL_BACK)
                data = GL.glReadPixels(0, 0, W, H, GL.GL_RGB, GL.GL_UNSIGNED_BYTE)
                if isinstance(data, (bytes, bytearray)):
                    flat = np.frombuffer(data, dtype=np.uint8)
                else:
                    flat = np.asarray(data, dtype=np.uint8).ravel()
                self._capture.append(flat.reshape(H, W, 3)[::-1].copy())
            self.ctx.swap()
            self.frames += 1
        except Exception as e:
            self.failed = "drawing failed: " + str(e)
            self._drop_context()
            if self.on_fail:
                self.on_fail(self.failed)
            return
        if self.after_draw is not None:
            try:
                self.after_draw()
            except tk.TclError:
                pass

    def _sync_size(self):
        """Make the X server apply Tk's pending resize of this window.

        Tk sends the resize on its own connection and may still hold it in
        its buffer when a frame is drawn in the same idle pass; GLX reads the
        window's size on the context's connection. A frame drawn into a buffer
        of the old, larger size shows that buffer's top: after a shrink a
        black band over a picture sitting too low, and no Expose came to draw
        it again. A round trip on Tk's connection (a pointer query) has the
        server carry out every earlier request first."""
        self.winfo_pointerxy()

    def snapshot(self):
        """Draw a frame at once and return it as an H x W x 3 uint8 image,
        row 0 at the top; None without a context or when nothing was drawn."""
        if self.ctx is None:
            return None
        self._capture = []
        try:
            self.draw_now()
            return self._capture[0] if self._capture else None
        finally:
            self._capture = None


def _text(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("ascii", "replace")
    return str(value)
