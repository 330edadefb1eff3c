"""Picking and hover of the viewer: what lies under the pointer.

``ViewPicker`` finds the candidate (a named boundary or area) under a pixel,
lights the one under the pointer and reads the field value there for the
status line (the probe). The pick callback, the candidates, the areas, the
hover callback and name and the probe are the viewer's (``pick``,
``candidates``, ``_areas``, ``_hover_cb``, ``_hover_name``, ``probe``); the
picker keeps none of its own.
"""

import numpy as np
from matplotlib.colors import to_rgba
from mpl_toolkits.mplot3d import proj3d

from qorvane.gui.i18n import tr
from qorvane.gui.widgets import units
from ._viewlegend import _g4


#: The face of the shown part under the pointer while picking is on.
HOVER_COLOUR = "#6FA8F5"


class ViewPicker:
    """Picking, hover and the probe of the viewer ``vw``."""

    def __init__(self, vw):
        self.vw = vw

    def _probe_text(self, x, y):
        """The pointer's position in the display length unit, named by the
        model axes the picture shows, and, over a field, the value at the
        nearest sample point."""
        vw = self.vw
        u = units()
        probe = vw.probe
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
        vw = self.vw
        probe, g = vw.probe, vw.stage.gl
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
        vw = self.vw
        hit = self._probe_hit(x, y)
        if hit is None:
            return None
        index, kind, point = hit
        u = units()
        xyz = ", ".join("%s = %s" % (c, _g4(u.from_si(float(point[i]), "length")))
                        for i, c in enumerate("xyz"))
        where = (tr("node {n}") if kind == "node" else tr("cell {n}")).format(n=index)
        return "%s %s    %s = %s  (%s)" % (xyz, u.unit("length"), vw.probe["label"],
                                           _g4(vw.probe["values"][index]), where)

    def _probe_motion(self, x, y):
        """Probe the 3D field at the pane pixel (x, y) once Tk is idle (many
        motions make one probe, at the last position)."""
        vw = self.vw
        vw._probe_at = (x, y)
        if getattr(vw, "_probe_pending", False):
            return
        vw._probe_pending = True

        def look():
            vw._probe_pending = False
            if (vw._press is not None or vw._probe_at is None
                    or not (vw.probe and vw.probe.get("faces"))):
                return
            text = self._probe_text3d(*vw._probe_at)
            if text is not None:
                vw._say_probe(text)

        vw.after_idle(look)

    def probe_again(self):
        """Read the field anew where the pointer stands over the view, from the picture
        now shown (2D: the pointer's pixel in the new axes; 3D: once Tk is idle); nothing
        once the pointer has left the view."""
        vw = self.vw
        if vw.probe is None:
            return
        if vw.probe.get("faces") is not None:
            if vw._probe_at is not None:
                self._probe_motion(*vw._probe_at)
            return
        place, ax = vw._probe_place, vw.ax
        if place is None or ax is None or vw.dim != 2:
            return
        px, py, x, y = place
        if px is not None and py is not None:
            if not ax.bbox.contains(px, py):
                return
            x, y = ax.transData.inverted().transform((px, py))
        vw._say_probe(self._probe_text(float(x), float(y)))

    def set_pick(self, callback, candidates=None, areas=None, hover=None):
        """Turn picking on with ``callback(name, additive)`` over the named
        point sets ``candidates`` and triangle sets ``areas``, with an optional
        ``hover(name)``; ``callback`` None turns it off."""
        vw = self.vw
        vw.pick = callback
        vw.candidates = candidates if candidates else {}
        vw._hover_cb = hover if callback is not None else None
        self._set_hover(None, draw=False)
        tris, tags = [], []
        for name, t in (areas or {}).items():
            t = np.asarray(t, float).reshape(-1, 3, 3)
            tris.append(t)
            tags += [name] * len(t)
        solid = vw._solid
        if callback is not None and solid is not None:
            seen = []
            for name in vw.candidates:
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
        vw._areas = (np.concatenate(tris), tags) if tags else None

    def pick_at(self, px, py, radius=14.0):
        """What a click at the view pixel (px, py) picks, or None: a point
        within 8 pixels, else the area under the pointer nearest the eye, else
        the nearest point within ``radius``."""
        vw = self.vw
        if not vw._shown() or (not vw.candidates and vw._areas is None):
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
        vw = self.vw
        P = np.asarray(P, float)
        if vw.stage.gl_active:
            q = np.array(vw.stage.gl.project(P), float)
            q[:, 1] = vw.stage.gl.size_px()[1] - q[:, 1]
            return q
        x, y, _z = proj3d.proj_transform(P[:, 0], P[:, 1], P[:, 2], vw.ax.get_proj())
        return np.asarray(vw.ax.transData.transform(np.column_stack((x, y))), float)

    def _nearest_candidate(self, px, py, radius, skip_areas=False):
        """(name, pixel distance) of the candidate point in reach nearest the
        eye (3D) or the pointer (2D), or None."""
        vw = self.vw
        skip = set(vw._areas[1]) if skip_areas and vw._areas is not None else set()
        blocks, names = [], []
        for name, pts in vw.candidates.items():
            pts = np.asarray(pts, float)
            if len(pts) == 0 or name in skip:
                continue
            blocks.append(pts.reshape(len(pts), -1))
            names += [name] * len(pts)
        if not blocks:
            return None
        pts = np.concatenate(blocks)
        if vw.dim == 3:
            pix = self._project_px(pts[:, :3])
            depth = pts[:, :3] @ np.asarray(vw.camera.w, float)
        else:
            pix = np.asarray(vw.ax.transData.transform(pts[:, :2]), float)
        d = np.hypot(pix[:, 0] - px, pix[:, 1] - py)
        reach = np.flatnonzero(d <= radius)
        if len(reach) == 0:
            return None
        if vw.dim == 3:
            score = depth[reach] - 1e-9 * d[reach]
            i = reach[int(np.argmax(score))]
        else:
            i = reach[int(np.argmin(d[reach]))]
        return names[i], float(d[i])

    def _area_at(self, px, py):
        """The name of the area under the pixel nearest the eye; faces of the
        part win over planes. None when no area lies there."""
        vw = self.vw
        if vw._areas is None or vw.dim != 3 or not vw._shown():
            return None
        T, tags = vw._areas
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
        depth = T[under].mean(axis=1) @ np.asarray(vw.camera.w, float)
        return tags[under[int(np.argmax(depth))]]

    def _set_hover(self, name, draw=True):
        """Light what the pointer is over while picking: a face of the part or
        an overlay plane; tell the hover callback."""
        vw = self.vw
        old = getattr(vw, "_hover_name", None)
        vw._hover_name = name
        if name == old:
            return
        changed = False
        solid = vw._solid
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
            elif n in (getattr(vw, "_overlay", None) or {}):
                item, colour = vw._overlay[n]
                on = n == name
                alpha = 0.3 if on else getattr(vw, "_plane_alpha", 0.1)
                width = 2.2 if on else 1.2
                if isinstance(item, dict):
                    item["alpha"], item["width"] = alpha, width
                else:
                    item.set_facecolor(to_rgba(colour, alpha))
                    item.set_linewidth(width)
                changed = True
        if changed and solid is not None:
            vw._shade()
        if vw._hover_cb is not None:
            vw._hover_cb(name)
        if changed and draw:
            if vw.stage.gl_active:
                vw.stage.gl.redraw()
            else:
                vw.canvas.draw_idle()

    def _hover_motion(self, x, y):
        """Test what lies under the pointer once Tk is idle (many motions make
        one test, at the last position)."""
        vw = self.vw
        vw._hover_at = (x, y)
        if getattr(vw, "_hover_pending", False):
            return
        vw._hover_pending = True

        def look():
            vw._hover_pending = False
            if vw.pick is None or vw._press is not None:
                return
            self._set_hover(vw.pick_at(*vw._hover_at))

        vw.after_idle(look)
