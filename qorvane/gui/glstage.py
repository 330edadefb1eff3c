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

def _hex(rgb):
    """"#RRGGBB" of an RGB triple of floats, each component truncated."""
    r, g, b = rgb
    return "#%02X%02X%02X" % (int(r * 255), int(g * 255), int(b * 255))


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
            self._gl_bind(gl)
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
            # The bar shows the 3D controls and the cube only for a 3D view.
            self.dim = 3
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
        """The backdrop the pane draws behind the model, matching the
        Matplotlib view's: ("plain", rgb), ("gradient", (top, bottom)) or
        ("image", a 256 x 256 x 3 array)."""
        from qorvane.gui.widgets import PAL
        theme = PAL.get("theme")
        style = self.view.get("background", "theme")
        if style == "mesh" and not getattr(self, "design", False):
            if theme == "contrast":
                return ("plain", _rgb(self.background()))
            from qorvane.gui.viewer import mesh_gradient
            return ("image", mesh_gradient(dark=theme == "dark", h=256, w=256))
        pair = self._design_gradient()
        if style == "gradient" or pair:
            top, bottom = pair or ("#FFFFFF", "#AFC3DC")
            return ("gradient", (_rgb(top), _rgb(bottom)))
        return ("plain", _rgb(self.background()))

    def _gl_clear_decorations(self, keep_title=False):
        """Remove the point labels and legend rows, hide the title (unless
        ``keep_title``), the legend and the colour bar. Nothing before the
        pane and its decorations are made."""
        if self.gl is None or self._gl_title is None:
            return
        for lab, _p in self._gl_labels:
            lab.destroy()
        self._gl_labels = []
        if not keep_title:
            self._gl_title.place_forget()
        for w in self._gl_legend.winfo_children():
            w.destroy()
        self._gl_legend.place_forget()
        self._gl_cbar.place_forget()

    def _gl_set_title(self, text):
        """Show ``text`` at the top centre of the pane, or hide the title when
        it is empty; an unchanged title is not reconfigured."""
        t = self._gl_title
        if not text:
            t.place_forget()
            return
        bg, fg = self._gl_chip_bg(), self.ink()
        if (str(t.cget("text")), str(t.cget("bg")), str(t.cget("fg"))) != (text, bg, fg):
            t.configure(text=text, bg=bg, fg=fg)
        if not t.winfo_manager():
            t.place(in_=self.gl, relx=0.5, y=6, anchor="n")
        t.lift()

    def _gl_chip_bg(self):
        """Background colour of the texts over the OpenGL view: the plain
        backdrop's own colour, else a near-black or near-white."""
        kind, value = self._gl_background()
        if kind == "plain":
            return _hex(value)
        from qorvane.gui.widgets import PAL
        return "#0A111F" if PAL.get("theme") == "dark" else "#F7F8FA"

    # -- legend, colour bar and labels ------------------------------------

    def _gl_set_legend(self, items):
        """Replace the legend of (name, rgb) items at the top left; none
        hides it."""
        leg = self._gl_legend
        for w in leg.winfo_children():
            w.destroy()
        if not items:
            leg.place_forget()
            return
        bg, ink = self._gl_chip_bg(), self.ink()
        leg.configure(bg=bg, padx=6, pady=4)
        for name, colour in items:
            row = tk.Frame(leg, bg=bg)
            row.pack(anchor="w")
            tk.Label(row, text="  ", bg=_hex(colour), bd=0).pack(side="left", padx=(0, 6), pady=1)
            tk.Label(row, text=name, bg=bg, fg=ink, bd=0,
                     font=("TkDefaultFont", 9)).pack(side="left")
        leg.place(in_=self.gl, x=10, y=10, anchor="nw")
        leg.lift()

    def _gl_set_colourbar(self, cm, lo, hi, label):
        """Draw the colour bar of ``cm`` from ``lo`` (bottom) to ``hi`` (top)
        at the bottom right of the pane; ``cm`` None hides it."""
        c = self._gl_cbar
        if cm is None:
            c.place_forget()
            return
        h = min(int(0.55 * max(self.gl.winfo_height(), 300)), 320)
        ink = self.ink()
        c.configure(height=h, bg=self._gl_chip_bg())
        c.delete("all")
        top, bottom = 26, h - 10
        n = max(bottom - top, 2)
        rgb = np.asarray(cm(np.linspace(1.0, 0.0, n)))[:, :3]
        for i in range(n):
            c.create_line(8, top + i, 26, top + i, fill=_hex(rgb[i]))
        c.create_rectangle(8, top, 26, bottom, outline=ink)
        for k in range(6):
            f = k / 5
            y = bottom - f * (bottom - top)
            v = lo + f * (hi - lo)
            c.create_line(26, y, 30, y, fill=ink)
            c.create_text(33, y, anchor="w", text=format(v, ".4g"), fill=ink,
                          font=("TkDefaultFont", 8))
        c.create_text(4, 10, anchor="w", text=label, fill=ink, font=("TkDefaultFont", 9))
        c.configure(width=max(86, 7 * len(label) + 10))
        c.place(in_=self.gl, relx=1.0, rely=1.0, x=-10, y=-12, anchor="se")
        tk.Misc.lift(c)

    def _gl_set_labels(self, items):
        """Replace the labels pinned to model points: (text, point, rgb)."""
        for lab, _p in self._gl_labels:
            lab.destroy()
        self._gl_labels = []
        bg = self._gl_chip_bg()
        for text, point, colour in items:
            lab = tk.Label(self, text=text, bg=bg, fg=_hex(colour), bd=0, padx=2,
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

    # -- shaded solid ------------------------------------------------------

    def _gl_solid(self, mm, title=None, faces=None, curves=None, edges=True):
        """The part's display mesh shaded in OpenGL: normals smooth inside
        each face and broken at its borders, highlighted faces and curves,
        the visible edges, and the title."""
        gl = self._show_gl()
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
        self._solid = {"mm": mm, "poly": None, "normals": None, "tags": sc.tags,
                       "faces": dict(faces or {}), "curves": dict(curves or {}),
                       "edges": None, "show_edges": edges, "gl": True}
        gl.scene = sc
        self._gl_colour_solid(draw=False)
        self._gl_edges()
        sc.refresh_bounds()
        gl.persp = self.view.get("projection", "ortho") == "persp"
        self._gl_fit_if_new(sc)
        if title:
            if getattr(self, "design", False):
                self.on_status(title)
            else:
                self._gl_set_title(title)
        gl.changed()

    def _gl_colour_solid(self, draw=True):
        """Colour the part's triangles: the part colour, chosen faces in
        their highlight colours."""
        rec, gl = self._solid, self.gl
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

    def _gl_edges(self):
        """The part's line entries: all visible edges (seams and picked
        curves left out) as one entry, then one entry per picked curve;
        overlay entries are kept."""
        rec, sc = self._solid, self.gl.scene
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

    def _gl_scene3d(self, lo, hi, title=None):
        """An empty design scene of the box (lo, hi), always fitted; it is
        the home of the view and the next model is fitted too."""
        gl = self._show_gl()
        self._gl_clear_decorations()
        sc = glpane.Scene()
        sc.lo = np.asarray(lo, dtype=float)
        sc.hi = np.asarray(hi, dtype=float)
        gl.scene = sc
        self._solid = None
        gl.persp = self.view.get("projection", "ortho") == "persp"
        self._gl_key = None
        gl.fit(sc.lo, sc.hi)
        self._gl_box = (sc.lo.copy(), sc.hi.copy())
        if title and getattr(self, "design", False):
            self.on_status(title)
        gl.changed()

    def _gl_overlay(self, planes, lines):
        """See-through planes with labels and sketch lines on top, over the
        picture on show; replaces the previous overlay, keeps the part's
        lines."""
        from matplotlib.colors import to_rgb
        sc = self.gl.scene
        self._plane_alpha = 0.1 if self._solid is None else 0.05
        entries, self._overlay, labels = [], {}, []
        for name, label, corners, colour in planes:
            rgb = tuple(float(c) for c in to_rgb(colour))
            entry = {"name": name, "corners": np.asarray(corners, dtype=float).reshape(4, 3),
                     "colour": rgb, "alpha": self._plane_alpha, "width": 1.2}
            entries.append(entry)
            self._overlay[name] = (entry, colour)
            if label:
                labels.append((" " + label, entry["corners"][3].copy(), rgb))
        sc.planes = entries
        show = bool(self.view.get("sketches", False))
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
        if self._solid is None:
            sc.refresh_bounds()
        self.gl.changed("lines", "planes")

    # -- fitting, mesh and result field --------------------------------------

    def _gl_fit_if_new(self, sc):
        """Fit the pane to the scene's box when the model is new (its box,
        relative to its size, differs from the last one); remember the box
        for the home command in every case."""
        lo, hi = (np.asarray(b, dtype=float) for b in sc.bounds())
        size = float(np.max(hi - lo)) or 1.0
        key = tuple(round(float(c) / size, 2) for c in (*lo, *hi)) + (
            round(float(np.log10(size)), 1),)
        if key != getattr(self, "_gl_key", None):
            self._gl_key = key
            self.gl.fit(lo, hi)
        self._gl_box = (lo, hi)

    def _gl_mesh(self, mesh, highlight=None, title=None):
        """A 3D mesh's boundary in OpenGL: grey faces, facet sets in colour
        with a legend (or only the highlighted sets, in orange, when some are
        highlighted or there are more than 12 sets), the face outlines and a
        title. Highlighted node sets show as small crosses on top."""
        from matplotlib import colormaps

        from qorvane import plot
        gl = self._show_gl()
        self._gl_clear_decorations()
        X = np.asarray(mesh.nodes, dtype=float)
        faces = [f for f, _o in plot.boundary_faces(mesh)]
        T = _triangulate(faces)
        sc = glpane.Scene()
        sc.tris = X[T]
        sc.normals = _flat_normals(sc.tris)
        colours = np.tile(np.asarray(MESH_BASE, dtype=float), (len(T), 1))
        index = {tuple(sorted(int(i) for i in t)): r for r, t in enumerate(T.tolist())}
        # Boundary quads by their sorted corners: a set's quad matches both
        # halves from whichever corner it is listed.
        nq = sum(1 for f in faces if len(f) == 4)
        first = len(T) - 2 * nq
        quads = {tuple(sorted(f)): (first + q, first + nq + q)
                 for q, f in enumerate(f for f in faces if len(f) == 4)}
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
            for kind, conn in mesh.facets(name).items():
                k = 4 if kind in ("quad4", "quad9") else 3
                for row in np.asarray(conn)[:, :k].tolist():
                    row = [int(i) for i in row]
                    if k == 4 and tuple(sorted(row)) in quads:
                        hits = quads[tuple(sorted(row))]
                    else:
                        halves = [row] if k == 3 else [row[:3], [row[0], row[2], row[3]]]
                        hits = [index.get(tuple(sorted(h))) for h in halves]
                    for r in hits:
                        if r is not None:
                            colours[r] = colour
            if not selective:
                legend.append((name, colour))
        sc.colours = colours
        sc.shading = 0.8
        sc.lines = [{"segs": X[_edge_pairs(faces)], "colour": (0.18, 0.2, 0.23, 0.55),
                     "width": 0.8, "name": "mesh"}]
        node_sets = set(getattr(mesh, "node_set_names", ()) or ()) - set(names)
        for name in marked:
            if name in node_sets:
                sc.lines.append({"segs": _crosses(X[np.asarray(mesh.node_set(name), int)], X),
                                 "colour": HIGHLIGHT_RGB + (1.0,), "width": 1.5,
                                 "on_top": True, "name": "picked"})
        sc.refresh_bounds()
        self._solid = None
        gl.scene = sc
        gl.persp = self.view.get("projection", "ortho") == "persp"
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

    def _gl_field(self, mesh, values, title, displacement=None, scale=0.0, edges=False,
                  label=None):
        """Contours of a 3D result on the boundary; False when the values do
        not fit the mesh."""
        from qorvane import plot
        v = np.asarray(values, dtype=float)
        n = v.shape[0] if v.ndim else 0
        if n == mesh.n_nodes:
            at_nodes = True
        elif n == mesh.n_cells:
            at_nodes = False
        else:
            return False
        gl = self._show_gl()
        self._gl_clear_decorations(keep_title=True)
        cm, lo, hi = self._cmap(v)
        X = plot._points(mesh, displacement, scale)
        pairs = plot.boundary_faces(mesh)
        faces = [f for f, _o in pairs]
        tris, owners = [], []
        for f, o in pairs:
            if len(f) == 3:
                tris.append(f)
                owners.append(o)
            elif len(f) == 4:
                tris += [(f[0], f[1], f[2]), (f[0], f[2], f[3])]
                owners += [o, o]
        T = np.array(tris, dtype=int).reshape(-1, 3)
        span = (hi - lo) or 1.0
        if at_nodes:
            frac = (v[T] - lo) / span
        else:
            frac = np.repeat(((v[np.asarray(owners, dtype=int)] - lo) / span)[:, None], 3, axis=1)
        sc = glpane.Scene()
        sc.tris = X[T]
        sc.normals = _flat_normals(sc.tris)
        sc.values = np.clip(frac, 0.0, 1.0)
        sc.cmap = np.asarray(cm(np.linspace(0.0, 1.0, 256)), dtype=float)[:, :3]
        sc.bands = int(self.view.get("bands") or 0)
        sc.shading = 0.55
        if edges:
            sc.lines = [{"segs": X[_edge_pairs(faces)], "colour": (0.0, 0.0, 0.0, 0.35),
                         "width": 0.7, "name": "mesh"}]
        sc.refresh_bounds()
        self._solid = None
        gl.scene = sc
        gl.persp = self.view.get("projection", "ortho") == "persp"
        self._gl_fit_if_new(sc)
        self._gl_set_title(title)
        self._gl_set_colourbar(cm, lo, hi, label if isinstance(label, str) and label else title)
        gl.changed()
        return True

    # -- fit and glide -------------------------------------------------------

    def _gl_fit_home(self):
        """Fit the model last shown in the pane and glide there, the
        orientation kept."""
        lo, hi = getattr(self, "_gl_box", (None, None))
        gl = self.gl
        frm = (np.array(gl.centre, dtype=float), float(gl.half))
        gl.fit(lo, hi)
        to = (np.array(gl.centre, dtype=float), float(gl.half))
        self._gl_glide(self.camera.w, self.camera.up, frm=frm, to=to)

    def _gl_glide(self, w1, up1, frm=None, to=None, frames=14):
        """Turn the shared camera to look along minus ``w1`` with ``up1`` up,
        and move the view box from ``frm`` to ``to`` when both are given:
        eased steps 16 ms apart, or one step when nothing turns, animation is
        off or ``frames`` is 1. A new glide cancels a running one."""
        gl, cam = self.gl, self.camera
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
        animated = (self.view.get("animate", True) and frames > 1
                    and (angle > 0.001 or frm is not None))
        job = getattr(self, "_glide_job", None)
        if job is not None:
            try:
                self.after_cancel(job)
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
                self._glide_job = self.after(16, step, k + 1)
            else:
                self._glide_job = None
                moved = getattr(self, "_camera_moved", None)
                if moved is not None:
                    moved()

        step(1 if animated else frames)

    # -- mouse on the OpenGL pane -----------------------------------------

    def _gl_bind(self, g):
        """Connect the pane's buttons, motion, wheel and pointer leave to the
        OpenGL mouse handlers."""
        from qorvane.gui.widgets import wheel_router
        for b in (1, 2, 3):
            g.bind(f"<ButtonPress-{b}>", self._gl_press)
            g.bind(f"<ButtonRelease-{b}>", self._gl_release)
            g.bind(f"<Double-Button-{b}>",
                   (lambda e: self.home()) if b == 1 else (lambda e: None))
        g.bind("<Motion>", self._gl_motion)
        g.bind("<Button-4>", lambda e: self._gl_wheel(1.0, e.x, e.y))
        g.bind("<Button-5>", lambda e: self._gl_wheel(-1.0, e.x, e.y))
        g.bind("<Leave>", lambda e: self._set_hover(None)
               if getattr(self, "_press", None) is None else None)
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
        self.gl.focus_set()
        scheme = self.NAVIGATION.get(self.view.get("navigation", "qorvane"),
                                     self.NAVIGATION["qorvane"])
        mod = self._tk_modifier(int(e.state))
        self._press = {"x": e.x, "y": e.y, "last": (e.x, e.y), "button": e.num,
                       "action": scheme.get((e.num, mod)), "moved": 0.0, "mod": mod}

    def _gl_motion(self, e):
        """Hover without a button; a drag turns, rolls, pans, zooms or draws
        the zoom box once the pointer is 3 px from the press."""
        import math
        p = getattr(self, "_press", None)
        g = self.gl
        if p is None:
            if self.pick is None or not (getattr(self, "_areas", None)
                                         or getattr(self, "_hover_cb", None)):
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
        p, self._press = getattr(self, "_press", None), None
        if p is None:
            return
        g = self.gl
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
        if p["moved"] < 4 and p["button"] == 1 and self.pick is not None:
            _w, h = g.size_px()
            name = self.pick_at(e.x, h - e.y)
            if name:
                self.pick(name, p["mod"] in ("ctrl", "shift"))

    def _gl_wheel(self, steps, x, y):
        """Zoom by 0.85 per wheel step about the pixel (x, y)."""
        if self.gl is not None and self.gl.ready:
            self.gl.zoom_at(0.85 ** steps, x, y)
