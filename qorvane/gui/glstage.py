"""The OpenGL drawing side of the viewer.

:class:`GlStage` is a part that :class:`qorvane.gui.viewer.Viewer` makes in
its constructor and holds as ``stage``. It owns the OpenGL pane and what goes
with it; the viewer keeps the Matplotlib canvas, the shown part's record
``_solid``, the hover state and the mouse handlers (its navigator's, one press
record for both renderers).

What the viewer calls: ``gl_wanted`` decides before each 3D picture whether
the pane draws it; ``remember`` and ``remember_overlay`` keep the picture on
show for a replay; ``gl_mesh``, ``gl_field``, ``gl_solid``, ``gl_scene3d`` and
``gl_overlay`` draw; ``gl_colour_solid`` recolours the shown part;
``gl_fit_home`` and ``gl_glide`` move the view; ``show_mpl`` gives the
picture back to the canvas; ``matplotlib_forced`` makes the drawing methods
take the Matplotlib path for a while; ``gl_fail`` falls back to Matplotlib
for good and draws the last OpenGL picture and its overlay again there.

What the stage needs of its viewer (a Tk frame, the master of the pane and of
the texts over it): ``view``, ``camera``, ``canvas``, ``viewbar``, ``design``,
``on_status``, ``on_log`` (optional), ``_solid`` (read only), the colours
``background()``, ``ink()`` and ``_design_gradient()``, ``colour_map``, the
hooks ``_pane_shown``, ``_gl_bind`` and ``_camera_moved``, ``stop_particles``,
``_fast_end``, ``message``, ``overlay`` and the drawing methods a replay
names. Everything runs on the Tk main thread.

The module functions ``_rgb``, ``_triangulate`` and ``_flat_normals`` turn
colours and mesh faces into what a ``Scene`` takes.
"""

import contextlib
import tkinter as tk
import weakref

import numpy as np

from qorvane import _stopping
from qorvane._shown import broken
from qorvane.gui import glpane
from qorvane.gui._meshgradient import mesh_gradient
from qorvane.gui.i18n import tr
from qorvane import plot
from qorvane.gui.widgets import PAL
from qorvane.plot import tick_texts

HIGHLIGHT_RGB = (0.878, 0.451, 0.122)
SOLID_RGB = (0.7, 0.75, 0.81)
EDGE_RGBA = (0.106, 0.137, 0.169, 1.0)
MESH_BASE = (0.84, 0.85, 0.87)

def _hex(rgb):
    """"#RRGGBB" of an RGB triple of floats, each component truncated."""
    r, g, b = rgb
    return "#%02X%02X%02X" % (int(r * 255), int(g * 255), int(b * 255))


def tick_labels(lo, hi, n=6):
    """Labels of ``n`` evenly spaced colour-bar ticks from ``lo`` to ``hi``, in one
    notation (:func:`qorvane.plot.tick_texts`)."""
    return tick_texts(np.linspace(lo, hi, n))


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


def _edge_pairs(faces):
    """The distinct sides of the faces as a sorted m x 2 array of node pairs
    (smaller index first); triangulation diagonals are not sides."""
    pairs = set()
    for f in faces:
        for a, b in zip(f, f[1:] + f[:1]):
            pairs.add((a, b) if a < b else (b, a))
    return np.array(sorted(pairs), dtype=int).reshape(-1, 2)


def _face_triangles(F, owners):
    """Triangles of an m x 4 face array (-1 in the last column of a triangle)
    in face order, a quad as its halves (0, 1, 2) and (0, 2, 3), with the
    owner of each triangle."""
    F = np.asarray(F, dtype=np.int64).reshape(-1, 4)
    quad = F[:, 3] >= 0
    halves = np.stack([F[:, [0, 1, 2]], F[:, [0, 2, 3]]], axis=1)
    take = np.stack([np.ones(len(F), dtype=bool), quad], axis=1)
    return halves[take].reshape(-1, 3), np.repeat(np.asarray(owners, dtype=np.int64), 1 + quad)


def _side_pairs(F):
    """``_edge_pairs`` of an m x 4 face array (-1 in the last column of a
    triangle)."""
    F = np.asarray(F, dtype=np.int64).reshape(-1, 4)
    quad = F[:, 3] >= 0
    closing = np.where(quad, F[:, 3], F[:, 2])
    P = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[quad][:, [2, 3]],
                        np.stack([closing, F[:, 0]], axis=1)])
    if not len(P):
        return np.zeros((0, 2), dtype=int)
    lo, hi = P.min(axis=1), P.max(axis=1)
    big = int(hi.max()) + 1
    keys = np.unique(lo * big + hi)
    return np.stack([keys // big, keys % big], axis=1)


def _row_keys(rows, big):
    """One int64 per row of ``rows`` (k x 3 or k x 4, values in 0 .. big - 1)
    such that equal rows get equal keys and different ones different keys, for
    rows of one call; None when the numbers would overflow."""
    rows = np.asarray(rows, dtype=np.int64)
    if rows.shape[1] == 3:
        rows = np.hstack([np.zeros((len(rows), 1), dtype=np.int64), rows])
    if big * big >= 2 ** 62:
        return None
    k1 = rows[:, 0] * big + rows[:, 1]
    k2 = rows[:, 2] * big + rows[:, 3]
    _, rank = np.unique(k1, return_inverse=True)
    if (int(rank.max(initial=0)) + 1) * big * big >= 2 ** 62:
        return None
    return rank.reshape(-1).astype(np.int64) * (big * big) + k2


def _last_match(table, query, big):
    """For each row of ``query``, the index of the last equal row of
    ``table`` (both sorted within rows, of one width), or -1; None when the
    keys would overflow."""
    table = np.asarray(table, dtype=np.int64)
    query = np.asarray(query, dtype=np.int64)
    if not len(query):
        return np.zeros(0, dtype=np.int64)
    if not len(table):
        return np.full(len(query), -1, dtype=np.int64)
    keys = _row_keys(np.vstack([table, query]), big)
    if keys is None:
        return None
    K, Q = keys[:len(table)], keys[len(table):]
    order = np.argsort(K, kind="stable")
    Ks = K[order]
    at = np.searchsorted(Ks, Q, side="right") - 1
    hit = (at >= 0) & (Ks[np.maximum(at, 0)] == Q)
    return np.where(hit, order[np.maximum(at, 0)], -1)


def _facet_triangles(rows, tri_keys, quad_keys, first, nq, big):
    """Rows of the boundary triangles (sorted corners ``tri_keys``; the quads'
    halves from ``first``, ``nq`` of each kind) that the facets ``rows``
    (k x 3 or k x 4 corners) cover: a quad facet both halves of the boundary
    quad of its corners, else each of its triangles the last equal one."""
    rows = np.asarray(rows, dtype=np.int64)
    hits = []
    if rows.shape[1] == 4:
        on_quad = _last_match(quad_keys, np.sort(rows, axis=1), big)
        if on_quad is None:
            return _facet_triangles_slow(rows, tri_keys, quad_keys, first, nq)
        q = on_quad[on_quad >= 0]
        hits += [first + q, first + nq + q]
        rest = rows[on_quad < 0]
        halves = np.vstack([rest[:, [0, 1, 2]], rest[:, [0, 2, 3]]])
    else:
        halves = rows
    found = _last_match(tri_keys, np.sort(halves, axis=1), big)
    if found is None:
        return _facet_triangles_slow(rows, tri_keys, quad_keys, first, nq)
    hits.append(found[found >= 0])
    return np.concatenate(hits).astype(np.int64) if hits else np.zeros(0, dtype=np.int64)


#: The mesh view's boundary by mesh (a mesh never changes), see ``mesh_skin``.
_SKIN = weakref.WeakKeyDictionary()


def mesh_skin(mesh):
    """The boundary of a 3D mesh as the mesh view draws it, made once per mesh
    from NumPy alone (no Tk, no OpenGL): "T" the corner rows of its triangles
    (quads halved), "normals" their flat normals, "sides" the node pairs of the
    face outlines, and "facets" the boundary triangles each facet set covers
    (filled as sets are drawn, see ``warm_mesh_skin``). Read-only arrays."""
    try:
        skin = _SKIN.get(mesh)
    except TypeError:  # an object without weak references
        skin = None
    if skin is None:
        F = plot.boundary_face_arrays(mesh)[0]
        _stopping.check()
        quad = F[:, 3] >= 0
        Q = F[quad]
        T = np.vstack([F[~quad, :3], Q[:, [0, 1, 2]], Q[:, [0, 2, 3]]])
        X = np.asarray(mesh.nodes, dtype=float)
        normals = _flat_normals(X[T])
        _stopping.check()
        sides = _side_pairs(F)
        _stopping.check()
        # A set's facet matches boundary triangles by sorted corners (a quad
        # both halves, from whichever corner it is listed); the last of equal
        # triangles takes the colour.
        skin = {"T": T, "normals": normals, "sides": sides,
                "tri_keys": np.sort(T, axis=1), "quad_keys": np.sort(Q, axis=1),
                "first": len(T) - 2 * len(Q), "nq": len(Q),
                "big": max(int(F.max(initial=-1)) + 2, len(X) + 1), "facets": {}}
        for key in ("T", "normals", "sides", "tri_keys", "quad_keys"):
            skin[key].setflags(write=False)
        try:
            _SKIN[mesh] = skin
        except TypeError:
            pass
    return skin


def warm_mesh_skin(mesh):
    """Make ``mesh_skin`` of a 3D mesh, with the triangles of every facet set when
    the view colours them all (at most 12 sets): the meshing worker does this
    before the Tk thread draws the new mesh."""
    skin = mesh_skin(mesh)
    names = list(mesh.facet_set_names)
    if len(names) <= 12:
        for name in names:
            _stopping.check()
            _skin_facets(mesh, skin, name)


_FIELD_SKIN = weakref.WeakKeyDictionary()


def _field_skin(mesh):
    """(faces, triangles, owners) of a 3D mesh's boundary as the contours draw
    it (``plot.boundary_face_arrays`` and ``_face_triangles``), made once per
    mesh: every field, scale and animation frame of a result reuses them."""
    try:
        hit = _FIELD_SKIN.get(mesh)
    except TypeError:  # an object without weak references
        hit = None
    if hit is None:
        faces, face_owners = plot.boundary_face_arrays(mesh)
        T, owners = _face_triangles(faces, face_owners)
        for a in (T, owners):
            a.setflags(write=False)
        hit = (faces, T, owners)
        try:
            _FIELD_SKIN[mesh] = hit
        except TypeError:
            pass
    return hit


def _skin_facets(mesh, skin, name):
    """The boundary triangles of ``skin`` that each block of the facet set
    ``name`` covers, in the order of the set's blocks (made once per set)."""
    hit = skin["facets"].get(name)
    if hit is None:
        hit = []
        for kind, conn in mesh.facets(name).items():
            k = 4 if kind in ("quad4", "quad9") else 3
            rows = _facet_triangles(np.asarray(conn, dtype=np.int64)[:, :k], skin["tri_keys"],
                                    skin["quad_keys"], skin["first"], skin["nq"], skin["big"])
            rows.setflags(write=False)
            hit.append(rows)
        skin["facets"][name] = hit
    return hit


def _facet_triangles_slow(rows, tri_keys, quad_keys, first, nq):
    """``_facet_triangles`` by dictionaries, for numbers too large to pack."""
    index = {tuple(t): r for r, t in enumerate(tri_keys.tolist())}
    quads = {tuple(t): (first + q, first + nq + q) for q, t in enumerate(quad_keys.tolist())}
    out = []
    for row in rows.tolist():
        if len(row) == 4 and tuple(sorted(row)) in quads:
            out += quads[tuple(sorted(row))]
            continue
        halves = [row] if len(row) == 3 else [row[:3], [row[0], row[2], row[3]]]
        out += [r for r in (index.get(tuple(sorted(h))) for h in halves) if r is not None]
    return np.asarray(out, dtype=np.int64)


def _crosses(P, X):
    """Three short axis-aligned strokes through each point of ``P``, sized
    from the extent of all nodes ``X``: m x 2 x 3 segments."""
    P = np.asarray(P, dtype=float).reshape(-1, 3)
    r = 0.006 * (float(np.ptp(X, axis=0).max()) if len(X) else 1.0) or 0.006
    segs = []
    for axis in range(3):
        d = np.zeros(3)
        d[axis] = r
        segs.append(np.stack([P - d, P + d], axis=1))
    return np.concatenate(segs) if segs else np.zeros((0, 2, 3))


class GlStage:
    """OpenGL state of one viewer. Owned: the pane ``gl`` (a ``GLPane``, None
    until made, then kept for the viewer's life), ``gl_active`` (the pane
    shows the picture), ``gl_last`` (the last OpenGL picture as (viewer method
    name, args, kwargs)), ``gl_overlay_args`` (the last overlay over it as
    (args, kwargs)), ``gl_force_mpl`` (drawings take the Matplotlib path),
    ``gl_key`` (the box key of the model last fitted), ``gl_texts`` (what the
texts over the pane say: title, legend rows, colour bar), ``gl_faces`` (the
triangles of the last field drawn: corners ``X``, node triples ``T`` and
the cell ``owners`` of each), ``_gl_failed`` (the
    reason OpenGL failed, kept for the viewer's life), ``_gl_box`` (the box
    the home command fits), ``_glide_job`` (the timer of a running glide) and
    the texts over the pane: ``_gl_title``, ``_gl_legend``, ``_gl_cbar`` (made
    with the pane) and ``_gl_labels``. Not owned: ``viewer``."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.gl = None
        self.gl_active = False
        self.gl_last = None
        self.gl_overlay_args = None
        self.gl_force_mpl = False
        self.gl_key = None
        self._gl_failed = None
        self._gl_box = (None, None)
        self._gl_fitted = None          # the view box the last fit made
        self._gl_field_mesh = None      # weak reference to the mesh of the field shown last
        self._glide_job = None
        self._gl_labels = []
        self._gl_title = None
        self._gl_title_broken = None    # ((title, room), its lines) last broken
        self._gl_legend = None
        self._gl_cbar = None
        self._gl_cbar_drawn = None       # what the colour bar shows: (rgb, lo, hi, ...)
        self.gl_texts = {"title": "", "legend": [], "colourbar": None}
        self.gl_faces = None

    # -- renderer choice and view switching ------------------------------

    def gl_wanted(self):
        """Whether the next 3D picture goes to OpenGL: not after a failure,
        not while Matplotlib is forced (a picture saved through it), not when
        Matplotlib is chosen or its 3D axes are wanted; else whether OpenGL
        can be tried here. No context is made."""
        if self._gl_failed:
            return False
        if self.gl_force_mpl:
            return False
        view = self.viewer.view
        if glpane.renderer_choice(view) == "matplotlib":
            return False
        if view.get("axes3d", False):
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
        if not why and glpane.renderer_choice(self.viewer.view) == "matplotlib":
            why = tr("Matplotlib chosen in Preferences")
        line = tr("3D drawing: Matplotlib (software)")
        return f"{line} ({why})" if why else line

    def remember(self, name, args, kwargs):
        """Keep the picture about to be drawn in OpenGL as the call
        ``viewer.<name>(*args, **kwargs)``; an overlay kept before is dropped."""
        self.gl_last = (name, args, kwargs)
        self.gl_overlay_args = None

    def remember_overlay(self, args, kwargs):
        """Keep the overlay about to be drawn as ``viewer.overlay(*args, **kwargs)``."""
        self.gl_overlay_args = (args, kwargs)

    @contextlib.contextmanager
    def matplotlib_forced(self):
        """Inside the block ``gl_wanted`` answers False."""
        self.gl_force_mpl = True
        try:
            yield
        finally:
            self.gl_force_mpl = False

    def _gl_widget(self):
        """The OpenGL pane, made (not packed) on the first call."""
        if self.gl is None:
            v = self.viewer
            gl = glpane.GLPane(v, v.camera, self._gl_background)
            gl.on_fail = self.gl_fail
            gl.on_ready = lambda: self._gl_log(self.gl_status())
            gl.after_draw = self._gl_place_labels
            self.gl = gl
            v._gl_bind(gl)
            self._gl_labels = []
            self._gl_title = tk.Label(v, text="", font=("TkDefaultFont", 11), bd=0,
                                      padx=6, pady=2)
            self._gl_legend = tk.Frame(v, bd=0)
            self._gl_cbar = tk.Canvas(v, width=86, height=260, highlightthickness=0, bd=0)
            gl.bind("<Configure>", lambda e: self._gl_resized(), add="+")
        return self.gl

    def show_gl(self):
        """Show the OpenGL pane in place of the canvas and return it; the
        viewer is told through ``_pane_shown``."""
        gl = self._gl_widget()
        v = self.viewer
        first = not self.gl_active
        if first:
            v.stop_particles()
            v._fast_end(draw=False)
            v.canvas.get_tk_widget().pack_forget()
            gl.pack(side="top", fill="both", expand=True)
            self.gl_active = True
        v._pane_shown()
        if first:
            # The bar shows the 3D controls and the cube only for a 3D view.
            self.place_viewbar()
        return gl

    def show_mpl(self):
        """Give the picture back to the Matplotlib canvas when OpenGL shows it;
        the pane stays made, hidden."""
        if not self.gl_active:
            return
        self.gl_active = False
        self._gl_clear_decorations()
        size = (self.gl.winfo_width(), self.gl.winfo_height())
        self.gl.pack_forget()
        self.viewer.canvas.get_tk_widget().pack(side="top", fill="both", expand=True)
        # the canvas takes the pane's place and size at the next layout pass
        self.viewer.hold_until_sized(*size)
        self.place_viewbar()

    def place_viewbar(self):
        """Put the viewer's view bar 8 px in from the top right of the widget
        shown; nothing before the bar is made."""
        v = self.viewer
        bar = getattr(v, "viewbar", None)
        if bar is None:
            return
        host = self.gl if self.gl_active else v.canvas.get_tk_widget()
        bar.place(in_=host, relx=1.0, x=-8, y=8, anchor="ne")
        bar.lift()
        bar.update_mode()
        cube = getattr(bar, "cube", None)
        if cube is not None and cube.winfo_manager():
            tk.Misc.lift(cube)

    def _gl_log(self, text):
        """Pass one line to the viewer's log callback, if there is one."""
        on_log = getattr(self.viewer, "on_log", None)
        if on_log is not None:
            on_log(text)

    def gl_fail(self, why):
        """Fall back to Matplotlib for good and draw the last OpenGL picture
        and its overlay again there. An error of that drawing shows on the
        message screen instead of escaping into the toolkit's idle handler."""
        v = self.viewer
        self._gl_failed = why
        self._gl_log(tr("3D drawing falls back to Matplotlib: {why}").format(why=why))
        last, self.gl_last = self.gl_last, None
        overlay, self.gl_overlay_args = self.gl_overlay_args, None
        self.show_mpl()
        if last is None:
            return
        try:
            name, args, kwargs = last
            getattr(v, name)(*args, **kwargs)
            if overlay is not None:
                v.overlay(*overlay[0], **overlay[1])
        except Exception as e:
            v.message(tr("The picture could not be drawn"), str(e))

    # -- decorations -------------------------------------------------------

    def _gl_background(self):
        """The backdrop the pane draws behind the model, matching the
        Matplotlib view's: ("plain", rgb), ("gradient", (top, bottom)) or
        ("image", a 256 x 256 x 3 array)."""
        v = self.viewer
        theme = PAL.get("theme")
        style = v.view.get("background", "theme")
        if style == "mesh" and not getattr(v, "design", False):
            if theme == "contrast":
                return ("plain", _rgb(v.background()))
            return ("image", mesh_gradient(dark=theme == "dark", h=256, w=256))
        pair = v._design_gradient()
        if style == "gradient" or pair:
            top, bottom = pair or ("#FFFFFF", "#AFC3DC")
            return ("gradient", (_rgb(top), _rgb(bottom)))
        return ("plain", _rgb(v.background()))

    def _gl_clear_decorations(self, keep_title=False, keep_colourbar=False):
        """Remove the point labels and legend rows, hide the title (unless
        ``keep_title``), the legend and the colour bar (unless ``keep_colourbar``,
        for a caller that draws one in its place). Nothing before the pane and its
        decorations are made."""
        if self.gl is None or self._gl_title is None:
            return
        for lab, _p in self._gl_labels:
            lab.destroy()
        self._gl_labels = []
        if not keep_title:
            self._gl_title.place_forget()
            self.gl_texts["title"] = ""
        for w in self._gl_legend.winfo_children():
            w.destroy()
        self._gl_legend.place_forget()
        self.gl_texts["legend"] = []
        if not keep_colourbar:
            self._gl_cbar.place_forget()
            self.gl_texts["colourbar"] = None

    def _gl_set_title(self, text):
        """Show ``text`` at the top centre of the pane, or hide the title when
        it is empty; an unchanged title is not reconfigured."""
        t = self._gl_title
        self.gl_texts["title"] = text or ""
        if not text:
            t.place_forget()
            return
        bg, fg = self._gl_chip_bg(), self.viewer.ink()
        if (str(t.cget("bg")), str(t.cget("fg"))) != (bg, fg):
            t.configure(bg=bg, fg=fg)
        self._gl_place_texts()
        t.lift()

    def _gl_overlays(self):
        """The view bar and the orientation cube over the pane, each as
        (widget, width, height), None where not shown."""
        bar = getattr(self.viewer, "viewbar", None)
        cube = getattr(bar, "cube", None) if bar is not None else None
        found = []
        for w in (bar, cube):
            try:
                shown = w is not None and w.winfo_manager() == "place"
                found.append((w, w.winfo_reqwidth(), w.winfo_reqheight()) if shown else None)
            except tk.TclError:
                found.append(None)
        return found

    def _gl_place_texts(self):
        """Place the title at the top centre, moved left of the orientation cube
        when it would run under it, and the legend of sets at the top left, below
        the title when both would share a row; the colour bar at the bottom
        right, above the view bar when the pane is too narrow for both side by
        side. Runs when a text changes and when the pane is resized."""
        gl = self.gl
        if gl is None:
            return
        W = max(gl.winfo_width(), 1)
        _bar, cube = self._gl_overlays()
        bottom = 6
        t = self._gl_title
        if t is not None and self.gl_texts.get("title"):
            room = W - 8 - (10 + cube[1] + 6 if cube is not None else 4)
            wrap = 0 if room < 120 else room
            # broken as the titles Matplotlib draws are, after its commas first (a word
            # wider than the room is wrapped by the label)
            text = self._gl_title_lines(wrap) if wrap else self.gl_texts["title"]
            if str(t.cget("text")) != text:
                t.configure(text=text)
            if int(str(t.cget("wraplength")) or 0) != wrap:
                t.configure(wraplength=wrap, justify="center")
            tw, th = t.winfo_reqwidth(), t.winfo_reqheight()
            left = (W - tw) / 2.0
            if cube is not None:
                left = min(left, W - 10 - cube[1] - 6 - tw)
            left = max(int(left), 4)
            t.place(in_=gl, x=left, y=6, anchor="nw")
            bottom = 6 + th
            title_span = (left, left + tw)
        else:
            title_span = None
        leg = self._gl_legend
        if leg is not None and self.gl_texts.get("legend"):
            y = 10
            if title_span is not None and title_span[0] < 10 + leg.winfo_reqwidth() + 6:
                y = bottom + 4
            leg.place(in_=gl, x=10, y=y, anchor="nw")
        self._gl_place_colourbar()

    def _gl_title_lines(self, room):
        """The title broken into lines (joined by newlines) that fit ``room`` pixels in
        the label's font (the last answer kept: the frames of a Play ask again)."""
        t = self._gl_title
        asked = (self.gl_texts["title"], room)
        last = self._gl_title_broken
        if last is not None and last[0] == asked:
            return last[1]
        font = t.cget("font")

        def width(line):
            return int(t.tk.call("font", "measure", font, line))

        lines = "\n".join(broken(asked[0], width, room))
        self._gl_title_broken = (asked, lines)
        return lines

    def _gl_place_colourbar(self):
        """The colour bar at the bottom right, raised above the view bar when
        the two would meet."""
        c = self._gl_cbar
        if c is None or self.gl_texts.get("colourbar") is None or not c.winfo_manager():
            return
        W = max(self.gl.winfo_width(), 1)
        bar, _cube = self._gl_overlays()
        y = -12
        if bar is not None and W - 10 - int(c.cget("width")) < (W + bar[1]) / 2.0 + 8:
            y = -(10 + bar[2] + 8)
        c.place(in_=self.gl, relx=1.0, rely=1.0, x=-10, y=y, anchor="se")

    def _gl_chip_bg(self):
        """Background colour of the texts over the OpenGL view: the plain
        backdrop's own colour, else a near-black or near-white."""
        kind, value = self._gl_background()
        if kind == "plain":
            return _hex(value)
        return "#0A111F" if PAL.get("theme") == "dark" else "#F7F8FA"

    # -- legend, colour bar and labels ------------------------------------

    def _gl_set_legend(self, items):
        """Replace the legend of (name, rgb) items at the top left; none
        hides it."""
        leg = self._gl_legend
        for w in leg.winfo_children():
            w.destroy()
        self.gl_texts["legend"] = list(items or [])
        if not items:
            leg.place_forget()
            return
        bg, ink = self._gl_chip_bg(), self.viewer.ink()
        leg.configure(bg=bg, padx=6, pady=4)
        for name, colour in items:
            row = tk.Frame(leg, bg=bg)
            row.pack(anchor="w")
            tk.Label(row, text="  ", bg=_hex(colour), bd=0).pack(side="left", padx=(0, 6), pady=1)
            tk.Label(row, text=name, bg=bg, fg=ink, bd=0,
                     font=("TkDefaultFont", 9)).pack(side="left")
        leg.place(in_=self.gl, x=10, y=10, anchor="nw")
        self._gl_place_texts()
        leg.lift()

    def _gl_set_colourbar(self, cm, lo, hi, label):
        """Draw the colour bar of ``cm`` from ``lo`` (bottom) to ``hi`` (top)
        at the bottom right of the pane; ``cm`` None hides it."""
        c = self._gl_cbar
        self.gl_texts["colourbar"] = None if cm is None else (cm, lo, hi, label)
        if cm is None:
            c.place_forget()
            self._gl_cbar_drawn = None
            return
        h = self._gl_bar_height()
        ink, bg = self.viewer.ink(), self._gl_chip_bg()
        top, bottom = 26, h - 10
        n = max(bottom - top, 2)
        rgb = np.asarray(cm(np.linspace(1.0, 0.0, n)))[:, :3]
        drawn = (rgb.tobytes(), lo, hi, label, h, ink, bg)
        if drawn == self._gl_cbar_drawn and c.winfo_manager() == "place":
            # the same bar (each frame of an animation): its few hundred canvas items
            # made again cost half the frame
            tk.Misc.lift(c)
            return
        self._gl_cbar_drawn = drawn
        c.configure(height=h, bg=bg)
        c.delete("all")
        for i in range(n):
            c.create_line(8, top + i, 26, top + i, fill=_hex(rgb[i]))
        c.create_rectangle(8, top, 26, bottom, outline=ink)
        for k, text in enumerate(tick_labels(lo, hi)):
            f = k / 5
            y = bottom - f * (bottom - top)
            c.create_line(26, y, 30, y, fill=ink)
            c.create_text(33, y, anchor="w", text=text, fill=ink, font=("TkDefaultFont", 8))
        c.create_text(4, 10, anchor="w", text=label, fill=ink, font=("TkDefaultFont", 9))
        # as wide as its label and its ticks drawn (a guess from the label's length cut
        # Chinese and Japanese, the label's width alone the ticks under a short one)
        box = c.bbox("all")
        c.configure(width=max(86, (box[2] if box else 0) + 6))
        c.place(in_=self.gl, relx=1.0, rely=1.0, x=-10, y=-12, anchor="se")
        self._gl_place_colourbar()
        tk.Misc.lift(c)

    def _gl_resized(self):
        """The pane has a new size: the colour bar follows, the texts are placed
        again and a model framed by the last fit, not moved since, is framed
        again for the new size (a panel opened beside a narrow view left it
        running out of the pane)."""
        self._gl_colourbar_follows()
        gl = self.gl
        fitted = getattr(self, "_gl_fitted", None)
        lo, hi = self._gl_box
        if fitted is not None and lo is not None and fitted == self._gl_frame():
            gl.fit(lo, hi, right=self._gl_reserve())
            self._gl_fitted = self._gl_frame()
        self._gl_place_texts()

    def _gl_frame(self):
        """The pane's view box now: (centre, half)."""
        return (tuple(float(c) for c in np.asarray(self.gl.centre, dtype=float)),
                float(self.gl.half))

    def _gl_colourbar_follows(self):
        """Draw the shown colour bar again when the pane's new height asks for
        another bar height (a bar drawn before the pane had its size, or a panel
        opened or closed beside the view)."""
        bar = self.gl_texts.get("colourbar")
        c = self._gl_cbar
        if bar is None or c is None or not c.winfo_manager():
            return
        if self._gl_bar_height() != int(c.cget("height")):
            self._gl_set_colourbar(*bar)

    def _gl_bar_height(self):
        """The colour bar's height for the pane's present height."""
        return min(int(0.55 * max(self.gl.winfo_height(), 300)), 320)

    def _gl_set_labels(self, items):
        """Replace the labels pinned to model points: (text, point, rgb)."""
        for lab, _p in self._gl_labels:
            lab.destroy()
        self._gl_labels = []
        bg = self._gl_chip_bg()
        for text, point, colour in items:
            lab = tk.Label(self.viewer, text=text, bg=bg, fg=_hex(colour), bd=0, padx=2,
                           font=("TkDefaultFont", 8))
            self._gl_labels.append((lab, np.asarray(point, dtype=float)))
        self._gl_place_labels()

    def _gl_place_labels(self):
        """Put every point label beside its projected point, hiding those
        outside the pane; runs after each frame."""
        if not self._gl_labels or not self.gl_active:
            return
        xy = self.gl.project(np.array([p for _l, p in self._gl_labels]))
        W, H = self.gl.size_px()
        for (lab, _p), (x, y) in zip(self._gl_labels, np.asarray(xy)[:, :2]):
            if 0 <= x < W and 0 <= y < H:
                lab.place(in_=self.gl, x=int(x) + 3, y=int(y) - 2, anchor="sw")
                lab.lift()
            else:
                lab.place_forget()

    # -- the picture with its texts -----------------------------------------

    def gl_picture(self, shot):
        """A Matplotlib figure of the snapshot ``shot`` (H x W x 3) at its own
        pixel size (100 dpi) with what the pane shows over it: the title at
        the top, the legend of sets at the top left and the colour bar with its
        label (name and unit) and range at the bottom right. Saving it writes
        the picture as the user sees it."""
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import Normalize
        from matplotlib.figure import Figure
        from matplotlib.patches import Rectangle
        from matplotlib.ticker import FuncFormatter
        shot = np.ascontiguousarray(shot, dtype=np.uint8)
        H, W = shot.shape[:2]
        fig = Figure(figsize=(W / 100.0, H / 100.0), dpi=100)
        ax = fig.add_axes((0.0, 0.0, 1.0, 1.0))
        ax.imshow(shot, interpolation="nearest", aspect="auto")
        ax.set_axis_off()
        ink, bg = self.viewer.ink(), self._gl_chip_bg()
        texts = self.gl_texts
        if texts.get("title"):
            # the lines the pane shows, a line still wider than the picture broken again
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            lines = str(self._gl_title.cget("text")) if self._gl_title is not None else ""
            if "".join(lines.split()) != "".join(texts["title"].split()):
                lines = texts["title"]
            chip = fig.text(0.5, 1.0 - 8.0 / H, lines, ha="center", va="top", fontsize=11,
                            color=ink, bbox={"facecolor": bg, "edgecolor": "none", "pad": 3})
            renderer, prop = FigureCanvasAgg(fig).get_renderer(), chip.get_fontproperties()

            def width(line):
                return renderer.get_text_width_height_descent(line, prop, ismath=False)[0]

            chip.set_text("\n".join(broken(lines, width, W - 16.0)))
        y = 1.0 - 14.0 / H
        for name, colour in texts.get("legend") or []:
            fig.patches.append(Rectangle((12.0 / W, y - 10.0 / H), 14.0 / W, 10.0 / H,
                                         transform=fig.transFigure, facecolor=colour,
                                         edgecolor="none"))
            fig.text(32.0 / W, y - 5.0 / H, name, ha="left", va="center", fontsize=9,
                     color=ink)
            y -= 16.0 / H
        bar = texts.get("colourbar")
        if bar is not None:
            cm, lo, hi, label = bar
            h = min(0.55 * max(H, 300), 320.0)
            cax = fig.add_axes((1.0 - 110.0 / W, 22.0 / H, 18.0 / W, (h - 36.0) / H))
            sm = ScalarMappable(norm=Normalize(lo, hi), cmap=cm)
            sm.set_array([])
            labels = tick_labels(lo, hi)
            cb = fig.colorbar(sm, cax=cax, ticks=np.linspace(lo, hi, 6),
                              format=FuncFormatter(lambda _x, pos: labels[pos]
                                                   if pos is not None and pos < 6 else ""))
            cb.ax.tick_params(labelsize=8, colors=ink)
            cb.outline.set_edgecolor(ink)
            cax.set_title(label, fontsize=9, color=ink, loc="right", pad=6)
        return fig

    # -- shaded solid ------------------------------------------------------

    def gl_solid(self, mm, title=None, faces=None, curves=None, edges=True):
        """The part's display mesh shaded in OpenGL: normals smooth inside
        each face and broken at its borders, highlighted faces and curves,
        the visible edges, and the title. Returns the record of the shown
        part for the viewer's ``_solid``, marked with "gl" true."""
        v = self.viewer
        gl = self.show_gl()
        self._gl_clear_decorations()
        X = np.asarray(mm.nodes, dtype=float)
        P, N, tags = [], [], []
        for tag, tri in mm.faces.items():
            tri = np.asarray(tri, dtype=int).reshape(-1, 3)
            if not len(tri):
                continue
            C = X[tri]
            n = np.cross(C[:, 1] - C[:, 0], C[:, 2] - C[:, 0])
            acc = np.zeros_like(X)
            for j in range(3):
                np.add.at(acc, tri[:, j], n)
            length = np.linalg.norm(acc, axis=1)
            acc = acc / np.maximum(length, 1e-300)[:, None]
            P.append(C)
            N.append(acc[tri])
            tags.append(np.full(len(tri), tag))
        sc = glpane.Scene()
        if P:
            sc.tris = np.concatenate(P)
            sc.normals = np.concatenate(N)
            sc.tags = np.concatenate(tags)
        rec = {"mm": mm, "poly": None, "normals": None, "tags": sc.tags,
               "faces": dict(faces or {}), "curves": dict(curves or {}),
               "edges": None, "show_edges": edges, "gl": True}
        gl.scene = sc
        self.gl_colour_solid(rec, draw=False)
        self._gl_edges(rec)
        sc.refresh_bounds()
        gl.persp = v.view.get("projection", "ortho") == "persp"
        self._gl_fit_if_new(sc)
        if title:
            if getattr(v, "design", False):
                v.on_status(title)
            else:
                self._gl_set_title(title)
        gl.changed()
        return rec

    def gl_colour_solid(self, rec, draw=True):
        """Colour the triangles of the part ``rec`` (from ``gl_solid``): the
        part colour, chosen faces in their highlight colours."""
        gl = self.gl
        if rec is None or gl is None or gl.scene is None or gl.scene.tris is None:
            return
        sc = gl.scene
        colours = np.tile(np.asarray(SOLID_RGB, dtype=float), (len(sc.tris), 1))
        tags = np.asarray(sc.tags)
        for tag, colour in rec["faces"].items():
            hit = tags == tag
            if hit.any():
                colours[hit] = _rgb(colour)
        sc.colours = colours
        sc.shading = 1.0
        if draw:
            gl.changed("solid")

    def _gl_edges(self, rec):
        """The line entries of the part ``rec``: all visible edges (seams and
        picked curves left out) as one entry, then one entry per picked curve;
        overlay entries are kept."""
        sc = self.gl.scene
        mm = rec["mm"]
        X = np.asarray(mm.nodes, dtype=float)
        picked = rec["curves"]
        strips = []
        for tag, polys in mm.curves.items():
            if tag in picked:
                continue
            for poly in polys:
                if mm.edge_kind(poly) == "seam":
                    continue
                strips.append(X[np.asarray(poly, dtype=int)])
        lines = [g for g in sc.lines if g.get("overlay")]
        lines.append({"segs": glpane.polyline_segments(strips), "strips": strips,
                      "colour": EDGE_RGBA, "width": 1.4, "visible": bool(rec["show_edges"]),
                      "name": "edges"})
        for tag, colour in picked.items():
            ps = [X[np.asarray(p, dtype=int)] for p in mm.curves.get(tag, [])]
            lines.append({"segs": glpane.polyline_segments(ps), "strips": ps,
                          "colour": _rgb(colour) + (1.0,), "width": 3.0, "name": "picked"})
        sc.lines = lines

    # -- design scenes and overlays -----------------------------------------

    def gl_scene3d(self, lo, hi, title=None):
        """An empty design scene of the box (lo, hi), always fitted; it is
        the home of the view and the next model is fitted too."""
        v = self.viewer
        gl = self.show_gl()
        self._gl_clear_decorations()
        sc = glpane.Scene()
        sc.lo = np.asarray(lo, dtype=float)
        sc.hi = np.asarray(hi, dtype=float)
        gl.scene = sc
        gl.persp = v.view.get("projection", "ortho") == "persp"
        self.gl_key = None
        self._gl_field_mesh = None
        gl.fit(sc.lo, sc.hi)
        self._gl_box = (sc.lo.copy(), sc.hi.copy())
        if title and getattr(v, "design", False):
            v.on_status(title)
        gl.changed()

    def gl_overlay(self, planes, lines, alpha):
        """See-through planes (opacity ``alpha``) with labels and sketch
        lines on top, over the picture on show; replaces the previous overlay,
        keeps the part's lines. Returns the planes for the viewer's hover:
        {name: (plane entry, colour)}."""
        from matplotlib.colors import to_rgb
        v = self.viewer
        sc = self.gl.scene
        entries, hover, labels = [], {}, []
        for name, label, corners, colour in planes:
            rgb = tuple(float(c) for c in to_rgb(colour))
            entry = {"name": name, "corners": np.asarray(corners, dtype=float).reshape(4, 3),
                     "colour": rgb, "alpha": alpha, "width": 1.2}
            entries.append(entry)
            hover[name] = (entry, colour)
            if label:
                labels.append((" " + label, entry["corners"][3].copy(), rgb))
        sc.planes = entries
        show = bool(v.view.get("sketches", False))
        kept = [g for g in sc.lines if not g.get("overlay")]
        for item in lines:
            polys, colour, width = item[0], item[1], item[2]
            always = len(item) > 3 and not item[3]
            strips = [np.asarray(p, dtype=float).reshape(-1, 3) for p in polys]
            strips = [p for p in strips if len(p) >= 2]
            segs = glpane.polyline_segments(strips)
            if not len(segs):
                continue
            kept.append({"segs": segs, "strips": strips,
                         "colour": tuple(float(c) for c in to_rgb(colour)) + (1.0,),
                         "width": width, "on_top": True, "visible": show or always,
                         "optional": not always, "overlay": True})
        sc.lines = kept
        self._gl_set_labels(labels)
        if v._solid is None:
            sc.refresh_bounds()
        self.gl.changed("lines", "planes")
        return hover

    # -- fitting, mesh and result field --------------------------------------

    def _gl_fit_if_new(self, sc, hold=False):
        """Fit the pane to the scene's box when the model is new (its box,
        relative to its size, differs from the last one); remember the box
        for the home command in every case. With ``hold`` (the frames of a result
        animation of the model shown) neither changes: the view stays as the user
        holds it while the shape moves."""
        if hold and self.gl_key is not None:
            return
        self._gl_field_mesh = None  # another picture is shown: a field sets it again
        lo, hi = (np.asarray(b, dtype=float) for b in sc.bounds())
        size = float(np.max(hi - lo)) or 1.0
        key = tuple(round(float(c) / size, 2) for c in (*lo, *hi)) + (
            round(float(np.log10(size)), 1),)
        if key != self.gl_key:
            self.gl_key = key
            gl = self.gl
            gl.fit(lo, hi, right=self._gl_reserve())
            self._gl_fitted = self._gl_frame()
            if gl.winfo_width() <= 1:
                # A pane packed just now has no size yet: framed again once laid
                # out, unless the view was moved or restored meanwhile.
                first = (tuple(np.asarray(gl.centre, dtype=float)), float(gl.half))

                def again():
                    now = (tuple(np.asarray(gl.centre, dtype=float)), float(gl.half))
                    if self.gl_key == key and now == first:
                        gl.fit(lo, hi, right=self._gl_reserve())
                        self._gl_fitted = self._gl_frame()
                gl.after_idle(again)
        self._gl_box = (lo, hi)

    def _gl_reserve(self):
        """Pixels at the pane's right edge that the colour bar covers (with a
        gap): the model is fitted beside it, not under it."""
        c = self._gl_cbar
        if c is None or self.gl_texts.get("colourbar") is None:
            return 0
        try:
            return int(c.cget("width")) + 24
        except (tk.TclError, ValueError):
            return 0

    def gl_mesh(self, mesh, highlight=None, title=None):
        """A 3D mesh's boundary in OpenGL: grey faces, facet sets in colour
        with a legend (or only the highlighted sets, in orange, when some are
        highlighted or there are more than 12 sets), the face outlines and a
        title. Highlighted node sets show as small crosses on top."""
        from matplotlib import colormaps

        gl = self.show_gl()
        self._gl_clear_decorations()
        X = np.asarray(mesh.nodes, dtype=float)
        skin = mesh_skin(mesh)
        T = skin["T"]
        sc = glpane.Scene()
        sc.tris = X[T]
        sc.normals = skin["normals"].copy()
        colours = np.tile(np.asarray(MESH_BASE, dtype=float), (len(T), 1))
        if highlight is None or (not isinstance(highlight, str) and not highlight):
            marked = []
        elif isinstance(highlight, str):
            marked = [highlight]
        else:
            marked = list(highlight)
        names = list(mesh.facet_set_names)
        selective = bool(marked) or len(names) > 12
        tab = colormaps["tab10"].colors
        legend = []
        for i, name in enumerate(names):
            if selective and name not in marked:
                continue
            if name in marked:
                colour = tuple(HIGHLIGHT_RGB)
            else:
                colour = tuple(0.4 * b + 0.6 * c for b, c in zip(MESH_BASE, tab[i % 10]))
            for rows in _skin_facets(mesh, skin, name):
                colours[rows] = colour
            if not selective:
                legend.append((name, colour))
        sc.colours = colours
        sc.shading = 0.8
        sc.lines = [{"segs": X[skin["sides"]], "colour": (0.18, 0.2, 0.23, 0.55),
                     "width": 0.8, "name": "mesh"}]
        node_sets = set(getattr(mesh, "node_set_names", ()) or ()) - set(names)
        for name in marked:
            if name in node_sets:
                sc.lines.append({"segs": _crosses(X[np.asarray(mesh.node_set(name), int)], X),
                                 "colour": HIGHLIGHT_RGB + (1.0,), "width": 1.5,
                                 "on_top": True, "name": "picked"})
        sc.refresh_bounds()
        gl.scene = sc
        gl.persp = self.viewer.view.get("projection", "ortho") == "persp"
        self._gl_fit_if_new(sc)
        if len(marked) == 1:
            text = tr("Boundary '{name}' (orange)").format(name=marked[0])
        elif marked:
            shown = ", ".join(marked[:6]) + (", ..." if len(marked) > 6 else "")
            text = tr("{n} selected: {names} (orange)").format(n=len(marked), names=shown)
        elif isinstance(title, str) and title:
            text = title
        else:
            text = tr("{cells} cells, {nodes} nodes ({element})").format(
                cells=mesh.n_cells, nodes=mesh.n_nodes, element=mesh.element)
        self._gl_set_title(text)
        self._gl_set_legend(legend)
        gl.changed()

    def gl_field(self, mesh, values, title, displacement=None, scale=0.0, edges=False,
                  label=None):
        """Contours of a 3D result on the boundary; False when the values do
        not fit the mesh."""
        v = np.asarray(values, dtype=float)
        n = v.shape[0] if v.ndim else 0
        if n == mesh.n_nodes:
            at_nodes = True
        elif n == mesh.n_cells:
            at_nodes = False
        else:
            return False
        view = self.viewer.view
        gl = self.show_gl()
        self._gl_clear_decorations(keep_title=True, keep_colourbar=True)
        cm, lo, hi = self.viewer.colour_map(v)
        X = plot.deformed_points(mesh, displacement, scale)
        faces, T, owners = _field_skin(mesh)
        self.gl_faces = {"X": X, "T": T, "owners": owners}
        # a frame of a result animation (``anim_clim`` set) of the mesh whose field the
        # pane shows
        last = self._gl_field_mesh
        hold = getattr(self.viewer, "anim_clim", None) is not None and last is not None \
            and last() is mesh
        span = (hi - lo) or 1.0
        if at_nodes:
            frac = (v[T] - lo) / span
        else:
            frac = np.repeat(((v[owners] - lo) / span)[:, None], 3, axis=1)
        sc = glpane.Scene()
        sc.tris = X[T]
        sc.normals = _flat_normals(sc.tris)
        sc.values = np.clip(frac, 0.0, 1.0)
        sc.cmap = np.asarray(cm(np.linspace(0.0, 1.0, 256)), dtype=float)[:, :3]
        sc.bands = int(view.get("bands") or 0)
        sc.shading = 0.55
        if edges:
            sc.lines = [{"segs": X[_side_pairs(faces)], "colour": (0.0, 0.0, 0.0, 0.35),
                         "width": 0.7, "name": "mesh"}]
        sc.refresh_bounds()
        gl.scene = sc
        gl.persp = view.get("projection", "ortho") == "persp"
        self._gl_set_title(title)
        self._gl_set_colourbar(cm, lo, hi, label if isinstance(label, str) and label else title)
        self._gl_fit_if_new(sc, hold=hold)
        self._gl_field_mesh = weakref.ref(mesh)
        gl.changed()
        return True

    # -- fit and glide -------------------------------------------------------

    def gl_fit_home(self):
        """Fit the model last shown in the pane and glide there, the
        orientation kept."""
        lo, hi = self._gl_box
        gl, cam = self.gl, self.viewer.camera
        frm = (np.array(gl.centre, dtype=float), float(gl.half))
        gl.fit(lo, hi, right=self._gl_reserve())
        to = (np.array(gl.centre, dtype=float), float(gl.half))
        self._gl_fitted = self._gl_frame()
        self.gl_glide(cam.w, cam.up, frm=frm, to=to)

    def gl_glide(self, w1, up1, frm=None, to=None, frames=14):
        """Turn the shared camera to look along minus ``w1`` with ``up1`` up,
        and move the view box from ``frm`` to ``to`` when both are given:
        eased steps 16 ms apart, or one step when nothing turns, animation is
        off or ``frames`` is 1. A new glide cancels a running one."""
        v = self.viewer
        gl, cam = self.gl, v.camera
        w1 = np.asarray(w1, dtype=float)
        up1 = np.asarray(up1, dtype=float)
        R0 = np.column_stack([cam.right, cam.up, cam.w])
        r1 = np.cross(up1, w1)
        r1 = r1 / max(np.linalg.norm(r1), 1e-300)
        M = np.column_stack([r1, up1, w1]) @ R0.T
        angle = float(np.arccos(np.clip((np.trace(M) - 1.0) / 2.0, -1.0, 1.0)))
        if angle < 1e-6:
            axis = np.array([0.0, 0.0, 1.0])
        elif angle > np.pi - 1e-6:
            vals, vecs = np.linalg.eigh((M + M.T) / 2.0)
            axis = vecs[:, int(np.argmax(vals))]
        else:
            axis = np.array([M[2, 1] - M[1, 2], M[0, 2] - M[2, 0],
                             M[1, 0] - M[0, 1]]) / (2.0 * np.sin(angle))
        animated = (v.view.get("animate", True) and frames > 1
                    and (angle > 0.001 or frm is not None))
        job = self._glide_job
        if job is not None:
            try:
                v.after_cancel(job)
            except Exception:
                pass
        self._glide_job = None
        w0 = np.array(cam.w, dtype=float)
        u0 = np.array(cam.up, dtype=float)

        def turn(v, s):
            a = angle * s
            return (v * np.cos(a) + np.cross(axis, v) * np.sin(a)
                    + axis * np.dot(axis, v) * (1.0 - np.cos(a)))

        def step(k):
            t = k / frames if animated else 1.0
            s = t * t * (3.0 - 2.0 * t)
            cam.w = turn(w0, s)
            cam.up = turn(u0, s)
            if k == frames or not animated:
                cam.w = w1 / np.linalg.norm(w1)
                cam.up = up1 / np.linalg.norm(up1)
            if frm is not None and to is not None:
                c0, c1 = np.asarray(frm[0], dtype=float), np.asarray(to[0], dtype=float)
                gl.centre = c0 + (c1 - c0) * s
                gl.half = float(frm[1] + (to[1] - frm[1]) * s)
            gl.redraw()
            if animated and k < frames:
                self._glide_job = v.after(16, step, k + 1)
            else:
                self._glide_job = None
                moved = getattr(v, "_camera_moved", None)
                if moved is not None:
                    moved()

        step(1 if animated else frames)
