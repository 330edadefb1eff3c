"""Result styles of the viewer: a field on a mesh or on a section cut.

``FieldPainter`` draws result fields in the style the view settings name:
contours, dots, arrows, streamlines and moving particles, on the mesh or on a
section cut. The particle animation's record (``_particles``), the axes, the
probe and the scene key are its viewer's; the colours come from the viewer's
legend (``_viewlegend``). The plain functions on meshes and fields (sampling,
averaging over polygons, triangulation) are defined here and offered by the
viewer's module under their own names.
"""

import math
import tkinter as tk
import weakref

import numpy as np
from matplotlib.lines import Line2D
from mpl_toolkits.mplot3d.art3d import Poly3DCollection

from qorvane import plot
from qorvane.model import _CORNERS
from qorvane.gui.i18n import tr
from qorvane.gui.widgets import PAL, units
from ._viewlegend import _new_bar


def _top(vectors, seen):
    """The magnitude that a full-length arrow, the top colour and the particles' pace stand
    for: the arrow set's fixed "top" where it has one (the frames of an animation share it,
    so that arrows grow with the load as the colours do), else ``seen``, the set's own
    largest; never below 1e-300."""
    top = vectors.get("top")
    return max(float(top) if top is not None else seen, 1e-300)


def _held_sample(vectors, n):
    """The arrow set's fixed "sample" (indices of the points that carry an arrow) and
    "extent" (the size the arrows' room is taken from), or (None, None) where it has none
    that fits its ``n`` points: the frames of an animation share them, so that each arrow
    stays on its node and a length stands for one magnitude as the shape moves."""
    idx, extent = vectors.get("sample"), vectors.get("extent")
    if idx is None or extent is None:
        return None, None
    idx = np.asarray(idx, dtype=np.int64)
    if idx.ndim != 1 or (len(idx) and not 0 <= idx.min() <= idx.max() < n):
        return None, None
    return idx, float(extent)


#: Colours of the principal stress arrows.
TENSION = "#C0392B"
COMPRESSION = "#2E6FBF"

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


def _len_text(metres):
    """A length in the display units, for titles: "250 mm"."""
    return units().fmt(float(metres), "length").strip()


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


class FieldPainter:
    """Draws result fields in the viewer ``vw``."""

    def __init__(self, vw):
        self.vw = vw

    def result(self, mesh, values, title, displacement=None, scale=0.0, edges=False,
               label=None, vectors=None):
        """Draw a scalar field in the chosen style. With the colours for most of
        the field, the title names the peak beyond them (``_peak_note``)."""
        vw = self.vw
        vw._section_facing = None
        asked = title
        note = vw.legend._peak_note(mesh, values)
        if note:
            title = title + "\n" + note
        style = vw.view.get("style", "contours")
        if mesh.dim == 3 and style == "contours" and vw.stage.gl_wanted():
            kw = {"displacement": displacement, "scale": scale, "edges": edges,
                  "label": label, "vectors": vectors}
            # the call as asked: drawn again (an export, a fall-back) it adds its own note
            vw.stage.remember("result", (mesh, values, asked), kw)
            if vw.stage.gl_field(mesh, values, title, displacement=displacement,
                                 scale=scale, edges=edges, label=label):
                vw._solid = None
                v = np.asarray(values, dtype=float)
                faces = vw.stage.gl_faces
                vw.probe = None if faces is None else {
                    "faces": faces, "values": v, "mesh": mesh,
                    "at_nodes": len(v) == mesh.n_nodes, "label": label if label else title}
                return
        ax = vw._axes(mesh.dim)
        vw._cam_mesh = weakref.ref(mesh)
        box = getattr(vw, "anim_box", None)
        held = mesh.dim == 2 and box is not None and getattr(vw, "anim_clim", None) is not None
        if held:
            # a frame of an animation is framed on the box of all its frames, and its
            # colour bar placed by that box, as the still is by its own shape (each frame
            # framed on its own shape: the part slid and grew in the view as it moved, and
            # the bar jumped between the bottom and the side)
            box = np.asarray(box, dtype=float)[:, :2]
            ax.update_datalim(box)
        overlay = vw.view.get("overlay", True)
        v = np.asarray(values, dtype=float)
        cm, lo, hi = vw.colour_map(v)
        x = plot.deformed_points(mesh, displacement, scale)
        placed = np.vstack([x[:, :2], box]) if held else x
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
            fcm = cm if style == "contours" else vw._washed(cm, 0.7 if style == "dots" else 0.55)
            plot.field(mesh, v, ax=ax, displacement=displacement, scale=scale, title=title,
                       edges=edges, cmap=fcm, clim=(lo, hi), label=lab,
                       colorbar=style == "contours" and not held)
            if style in ("streamlines", "particles") or (style == "arrows"
                                                        and kind == "principal") or (
                    held and style == "contours"):
                vw._colorbar(mesh, placed, cm, lo, hi, lab)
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
            vw.probe = {"points": pts, "values": v, "label": lab}
            if not under:
                # The title goes along so that a long model keeps it beside the remark.
                plot._finish(ax, full, None, 2)
                if note:
                    ax.set_title(ax.get_title(), fontsize=10)
        vw.draw()
        if style == "particles":
            self._start_particles(mesh, vectors, cm)

    def _outline(self, mesh, x):
        """The model drawn lightly in place of the field: cell edges in 2D, a faint
        skin of the boundary faces in 3D."""
        vw = self.vw
        ax = vw.ax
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
        vw = self.vw
        size = float(vw.view.get("dot_size", 12))
        values = np.asarray(values, dtype=float)
        nodal = len(values) == mesh.n_nodes
        pts = np.asarray(x if nodal else _shown_centres(mesh, x), dtype=float)
        cand = np.arange(len(pts))
        if mesh.dim == 3:
            faces, owners = plot.boundary_face_arrays(mesh)
            cand = np.unique(faces[faces >= 0] if nodal else owners)
        if len(cand) > 6000:
            # sampled where the nodes or cells lie undeformed: the same dots in every frame
            # of an animation (sampled on each frame's shape, they hopped from node to node)
            base = np.asarray(mesh.nodes if nodal else mesh.cell_centres(), dtype=float)
            cand = cand[even_sample(base[cand], 6000)]
        p, v = pts[cand], values[cand]
        ax = vw.ax
        if mesh.dim == 2:
            sc = ax.scatter(p[:, 0], p[:, 1], c=v, s=size, cmap=cm, vmin=lo, vmax=hi,
                            zorder=4, linewidths=0)
        else:
            ax.computed_zorder = False
            sc = ax.scatter(p[:, 0], p[:, 1], p[:, 2], c=v, s=size, cmap=cm, vmin=lo,
                            vmax=hi, depthshade=False, zorder=10)
        _new_bar(vw.fig, sc, ax=ax, shrink=0.6 if mesh.dim == 3 else 0.9, label=label)

    def _vector_points(self, mesh, pts):
        """Indices of the points that carry an arrow: an even sample of about
        ``arrow_density`` points (half as many, at least 20, on a 3D surface)."""
        vw = self.vw
        cand = np.arange(len(pts))
        if mesh.dim == 3 and len(pts) == mesh.n_nodes:
            faces = plot.boundary_face_arrays(mesh)[0]
            if len(faces):
                cand = np.unique(faces[faces >= 0])
            # Without volume cells every node stays a candidate.
        n = int(vw.view.get("arrow_density", 600))
        if mesh.dim == 3:
            n = max(n // 2, 20)
        return cand[even_sample(pts[cand], n)]

    def _arrows(self, mesh, vectors, cm):
        """Arrows of a vector field coloured by magnitude, or principal stress
        directions as centred bars in the tension and compression colours."""
        vw = self.vw
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import Normalize

        ax = vw.ax
        P = np.asarray(vectors["points"], dtype=float)
        idx, extent = _held_sample(vectors, len(P))
        if idx is None:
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
            ref = _top(vectors, float(np.percentile(np.abs(np.concatenate([s1[idx], s3[idx]])),
                                                    95)) if len(idx) else 0.0)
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
        by_mag = vw.view.get("arrow_colour", "magnitude") == "magnitude"
        if len(idx) == 0:
            if by_mag and vectors.get("top") is not None:
                # a still frame of an animation (no load yet, the start of a run) keeps
                # the bar its moving frames have: the picture keeps its layout
                sm = ScalarMappable(norm=Normalize(0.0, _top(vectors, 0.0)), cmap=cm)
                sm.set_array([])
                if mesh.dim == 2:
                    _new_bar(vw.fig, sm, ax=ax, fraction=0.046, pad=0.04, label=label)
                else:
                    _new_bar(vw.fig, sm, ax=ax, shrink=0.6, pad=0.12, label=label)
            return
        V, P = V[idx], P[idx]
        mag = np.linalg.norm(V, axis=1)
        top = _top(vectors, float(mag.max()))
        U = V / top * step
        norm = Normalize(0.0, top)
        if mesh.dim == 2:
            common = dict(angles="xy", scale_units="xy", scale=1.0, width=0.0035, zorder=5)
            if by_mag:
                q = ax.quiver(P[:, 0], P[:, 1], U[:, 0], U[:, 1], mag, cmap=cm, norm=norm,
                              **common)
                _new_bar(vw.fig, q, ax=ax, fraction=0.046, pad=0.04, label=label)
            else:
                ax.quiver(P[:, 0], P[:, 1], U[:, 0], U[:, 1], color=vw.ink(), **common)
            return
        ax.computed_zorder = False
        if by_mag:
            rgba = cm(norm(mag))
            ax.quiver(P[:, 0], P[:, 1], P[:, 2], U[:, 0], U[:, 1], U[:, 2],
                      colors=np.concatenate([rgba, rgba, rgba]), linewidths=1.2,
                      arrow_length_ratio=0.3, zorder=10)
            sm = ScalarMappable(norm=norm, cmap=cm)
            sm.set_array(mag)
            _new_bar(vw.fig, sm, ax=ax, shrink=0.6, pad=0.12, label=label)
        else:
            ax.quiver(P[:, 0], P[:, 1], P[:, 2], U[:, 0], U[:, 1], U[:, 2],
                      color=vw.ink(), linewidths=1.2, zorder=10)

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
        vw = self.vw
        _tri, iu, iv = self._interpolators(mesh, vectors)
        x = np.asarray(mesh.nodes, dtype=float)
        lo, hi = x[:, :2].min(axis=0), x[:, :2].max(axis=0)
        sx, sy = np.maximum(hi - lo, 1e-300)
        nx = 160 if sx >= sy else max(int(160 * sx / sy), 20)
        ny = 160 if sy > sx else max(int(160 * sy / sx), 20)
        X, Y = np.meshgrid(np.linspace(lo[0], hi[0], nx), np.linspace(lo[1], hi[1], ny))
        u, v = iu(X, Y), iv(X, Y)
        speed = np.ma.sqrt(u * u + v * v)
        from matplotlib.colors import Normalize
        top = vectors.get("top")
        norm = None if top is None else Normalize(0.0, _top(vectors, 0.0))
        vw.ax.streamplot(X, Y, np.ma.filled(u, np.nan), np.ma.filled(v, np.nan),
                         color=np.ma.filled(speed, np.nan), cmap=cm, norm=norm, density=1.6,
                         linewidth=1.0, arrowsize=0.8, zorder=5)

    def _start_particles(self, mesh, vectors, cm):
        """Start the swarm of particles that the plane field carries over the picture."""
        vw = self.vw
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

        pts = seed(int(vw.view.get("particles", 400)))
        V = np.asarray(vectors["vectors"], dtype=float)[:, :2]
        speed = _top(vectors, float(np.linalg.norm(V, axis=1).max()) if len(V) else 0.0)
        span = float((hi - lo).max())
        age = rng.integers(0, 120, len(pts))
        sc = vw.ax.scatter(pts[:, 0], pts[:, 1], s=10, c=np.zeros(len(pts)), cmap=cm,
                           vmin=0, vmax=speed, zorder=6, linewidths=0.3,
                           edgecolors=vw.ink())
        sc.set_animated(True)
        rec = {"pts": pts, "age": age, "sc": sc, "iu": iu, "iv": iv, "finder": finder,
               "seed": seed, "dt": span * 0.006 / speed, "job": None, "running": True,
               "bg": None, "cid": None}

        def grab(_event=None):
            if vw._particles is not rec:
                return
            rec["bg"] = vw.canvas.copy_from_bbox(vw.fig.bbox)
            vw.ax.draw_artist(sc)

        rec["cid"] = vw.canvas.mpl_connect("draw_event", grab)
        vw._particles = rec
        vw.canvas.draw()
        self._tick()

    def _tick(self):
        """One frame of the particles (a midpoint step, renewal of the dead), then
        the next frame scheduled at twice the drawing time, 40 ms at least."""
        vw = self.vw
        import time

        p = vw._particles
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
            vw.canvas.restore_region(p["bg"])
            vw.ax.draw_artist(p["sc"])
            vw.canvas.blit(vw.fig.bbox)
        else:
            vw.canvas.draw_idle()
        elapsed = time.perf_counter() - t0
        p["job"] = vw.after(max(40, int(2000 * elapsed)), self._tick)

    def toggle_particles(self):
        """Pause or resume the moving particles."""
        vw = self.vw
        p = vw._particles
        if p is None:
            return
        p["running"] = not p["running"]
        if p["running"]:
            # A frame scheduled before the pause may still be pending: cancel it so
            # that only one chain of frames runs.
            if p.get("job"):
                try:
                    vw.after_cancel(p["job"])
                except tk.TclError:
                    pass
                p["job"] = None
            self._tick()

    def stop_particles(self):
        """Stop the moving-particle animation, if one runs."""
        vw = self.vw
        p = vw._particles
        if p is None:
            return
        p["running"] = False
        if p.get("job") is not None:
            try:
                vw.after_cancel(p["job"])
            except tk.TclError:
                pass
        if p.get("cid") is not None:
            vw.canvas.mpl_disconnect(p["cid"])
        vw._particles = None

    def particles_running(self):
        """Whether the moving-particle animation runs."""
        vw = self.vw
        return bool(vw._particles and vw._particles.get("running"))

    def section(self, mesh, values, title, cut, axis="x", flat=False, vectors=None,
                label=None):
        """Show a field on the plane ``cut`` (a ``section.Section`` of ``mesh``): in
        place inside a faint model behind the plane, or ``flat`` as a 2D plot."""
        vw = self.vw
        from matplotlib.colors import Normalize
        import matplotlib.tri as mtri

        v = np.asarray(values, dtype=float)
        cm, lo, hi = vw.colour_map(v)
        lab = label if label else title
        where = axis + " = " + _len_text(float(np.dot(cut.point, cut.normal)))
        if cut.empty:
            vw.message(tr("Section"),
                       tr("The plane {where} does not cut the model.").format(where=where))
            return
        vals, location = cut.values(v)
        if flat:
            ax = vw._axes(2)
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
                _new_bar(vw.fig, mesh_art, ax=ax, label=lab, orientation="horizontal",
                                  fraction=0.08, pad=0.15, aspect=40)
            else:
                _new_bar(vw.fig, mesh_art, ax=ax, label=lab, orientation="vertical",
                                  fraction=0.046, pad=0.04)
            if vectors is not None:
                self._section_arrows(cut, vectors, axis, True)
            if location == "point":
                pts = uv
            else:
                pts = _polygon_means(cut.polygons, uv)
            vw.probe = {"points": pts, "values": vals, "label": lab,
                        "axes": h_label + v_label}
            m = 0.04 * max(w, h)
            ax.set_xlim(lo2[0] - m, hi2[0] + m)
            ax.set_ylim(lo2[1] - m, hi2[1] + m)
        else:
            ax = vw._axes(3)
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
            if vw._section_facing != axis:
                vw._section_facing = axis
                self._face_section(normal)
            vw._colorbar(mesh, nodes, cm, lo, hi, lab)
        vw.ax.set_title(tr("{name} on the section {where}").format(name=title, where=where),
                        fontsize=11)
        vw.draw()

    def _face_section(self, normal):
        """Turn the camera to look onto a section plane of unit ``normal`` from
        its open side, a little from above and aside, so the cut face is seen
        whole and not edge-on."""
        vw = self.vw
        n = np.asarray(normal, dtype=float)
        k = int(np.argmax(np.abs(n)))
        up = np.eye(3)[1 if k == 2 else 2]
        side = np.cross(up, n)
        vw.camera.w = n + 0.45 * up - 0.5 * side
        vw.camera.w = vw.camera.w / np.linalg.norm(vw.camera.w)
        u = up - np.dot(up, vw.camera.w) * vw.camera.w
        vw.camera.up = u / np.linalg.norm(u)

    def _section_arrows(self, cut, vectors, axis, flat):
        """The in-plane part of a vector field as arrows at an even sample of the
        section's polygons; the longest is 0.6 of the section's size over the root
        of the arrow count."""
        vw = self.vw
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
        want = max(int(vw.view.get("arrow_density", 600)) // (1 if flat else 2), 20)
        idx = even_sample(centres, want)
        c, w = centres[idx], w[idx]
        mag = np.linalg.norm(w, axis=1)
        if not mag.max() > 0:
            return
        span = float((P.max(axis=0) - P.min(axis=0)).max())
        L = 0.6 * span / max(math.sqrt(len(idx)), 1.0)
        U = w / mag.max() * L
        colour = PAL["ink"] if vw.view.get("arrow_colour", "magnitude") == "ink" else "#202020"
        ax = vw.ax
        if flat:
            i, j = {"x": (1, 2), "y": (0, 2)}.get(axis, (0, 1))
            ax.quiver(c[:, i], c[:, j], U[:, i], U[:, j], angles="xy", scale_units="xy",
                      scale=1, color=colour, width=0.0025, zorder=5)
        else:
            ax.computed_zorder = False
            ax.quiver(c[:, 0], c[:, 1], c[:, 2], U[:, 0], U[:, 1], U[:, 2], color=colour,
                      linewidth=0.8, arrow_length_ratio=0.3, zorder=10)
