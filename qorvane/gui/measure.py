"""The measuring tool of the Design workspace.

Click a face or an edge of the designed part to see its size, a second one
for the least distance and the angle between the two. The numbers come from
the CAD kernel's model in the shared Gmsh session, not from the facets on
screen; the query runs on a worker thread and the readout is written when
the answer arrives. Only the answer to the latest click is shown.
"""

import copy
import re

import numpy as np

from . import widgets
from ._background import run_then
from ._designtree import flat_faces
from .i18n import tr
from .widgets import PAL, WrapLabel, heading_row, px

HIGHLIGHT = "#E0731F"


def _unbind_added(widget, sequence, funcid):
    """Remove one handler added with ``add="+"``, keeping the others of ``sequence``."""
    script = widget.bind(sequence)
    kept = "\n".join(line for line in script.split("\n") if funcid not in line)
    widget.bind(sequence, kept)
    try:
        widget.deletecommand(funcid)
    except Exception:        # noqa: BLE001 - already gone with its widget
        pass


class MeasureTool:
    """Distance, angle, length, area or radius of what the user clicks."""

    def __init__(self, ws):
        import tkinter as tk
        from tkinter import ttk

        self.ws = ws
        self.app = ws.app
        self.picked = []
        self.mm = None
        self._outward = None          # (mesh, its flat faces' outward normals)
        self._asked = 0
        self._closed = False
        ws.mode = "measure"
        app = self.app
        app.toggle_inspector(True)
        app.form.clear()
        inner = app.form.inner
        head = heading_row(inner)
        icon = app.icons.get("measure") if getattr(app, "icons", None) is not None else None
        ttk.Label(head, text=" " + tr("Measure"), image=icon or "", compound="left",
                  style="Heading.TLabel").pack(side="left")
        ttk.Button(head, text=tr("Done"), command=self.close).pack(side="right")
        WrapLabel(inner, text=tr("Click a face or an edge; click a second one for the distance "
                                 "and angle between them. A third click starts again."),
                  style="Muted.TLabel", wraplength=px(330), justify="left").pack(
            anchor="w", pady=(px(6), px(6)))
        self.out = tk.Text(inner, height=16, width=40, relief="flat", wrap="word",
                           borderwidth=0, highlightthickness=0)
        self.out.configure(background=PAL["panel"], foreground=PAL["ink"], font="TkFixedFont")
        self.out.pack(fill="both", expand=True)
        ttk.Button(inner, text=tr("Copy"), command=self.copy).pack(anchor="w", pady=(px(6), 0))
        self.write(tr("Building the part to measure ..."))
        self._escape = app.root.bind("<Escape>", lambda e: self.close(), add="+")
        ws.builder.get(ws.geometry(), self._ready)

    # ---------------------------------------------------------------- output

    def write(self, text):
        """Replace the readout with ``text``."""
        import tkinter as tk
        try:
            self.out.configure(state="normal")
            self.out.delete("1.0", "end")
            self.out.insert("1.0", text)
            self.out.configure(state="disabled")
        except tk.TclError:
            pass

    def copy(self):
        """Put the readout on the clipboard."""
        root = self.app.root
        root.clipboard_clear()
        root.clipboard_append(self.out.get("1.0", "end").strip())

    # ----------------------------------------------------------------- build

    def _ready(self, mm):
        if self.ws.mode != "measure":
            return
        if mm is None or isinstance(mm, BaseException) or getattr(mm, "part", None) is None:
            self.write(tr("Measuring needs the part built by the design kernel "
                          "(the gmsh Python package)."))
            return
        self.mm = mm
        candidates = {}
        for tag, lines in mm.curves.items():
            if any(mm.edge_kind(pl) == "seam" for pl in lines):
                continue
            idx = np.concatenate([np.asarray(pl, dtype=np.int64) for pl in lines]) \
                if lines else np.zeros(0, np.int64)
            candidates[f"curve:{tag}"] = mm.nodes[idx]
        for tag, tris in mm.faces.items():
            candidates[f"face:{tag}"] = mm.nodes[np.unique(np.asarray(tris, dtype=np.int64))]
        viewer = self.app.viewer
        viewer.solid(mm, title=tr("Measure: click faces and edges"))
        self.ws._shown_key = None
        viewer.set_pick(self.clicked, candidates)
        self.write(tr("Click a face or an edge."))

    # ----------------------------------------------------------------- picks

    def clicked(self, name, additive=False):
        """A face or edge picked in the view: highlight it and ask the kernel."""
        kind, tag = name.split(":")
        key = (1 if kind == "curve" else 2, int(tag))
        if len(self.picked) >= 2:
            self.picked = []
        self.picked.append(key)
        faces = {t: HIGHLIGHT for d, t in self.picked if d == 2} or None
        curves = {t: HIGHLIGHT for d, t in self.picked if d == 1} or None
        viewer = self.app.viewer
        viewer.solid(self.mm, title=tr("Measure: click faces and edges"), faces=faces,
                     curves=curves)
        viewer.set_pick(self.clicked, dict(viewer.candidates))
        g = copy.deepcopy(self.ws.geometry())
        picked = list(self.picked)
        self.write(tr("Measuring ..."))
        self._asked += 1
        asked = self._asked

        def work():
            # the CAD kernel starts Gmsh: loaded on first use, not with the window (start-up time)
            from ..cad import kernel
            # the CAD kernel starts Gmsh: loaded on first use, not with the window (start-up time)
            from ..cad.session import session

            s = session()
            with s.build_lock:
                kernel.ensure(g, s)
                infos = [kernel.entity_info(s, d, t) for d, t in picked]
                pair = kernel.between(s, picked[0], picked[1]) if len(picked) == 2 else None
            return infos, pair

        run_then(self.app.root, work, lambda out: self._answer(asked, out))

    def _answer(self, asked, out):
        # A slower answer to an earlier click must not overwrite a later one.
        if asked == self._asked:
            self._show(out)

    def _show(self, out):
        if self.ws.mode != "measure":
            return
        if isinstance(out, BaseException):
            self.write(str(out))
            return
        infos, pair = out
        u = widgets.units()
        names = getattr(self.mm, "face_names", None) or {}
        cnames = getattr(self.mm, "curve_names", None) or {}
        feats = getattr(self.ws, "feats", None) or (self.ws.geometry() or {}).get("features") or []
        if self._outward is None or self._outward[0] is not self.mm:
            self._outward = (self.mm, _outward_normals(self.mm))
        outward = self._outward[1]

        nodes = np.asarray(getattr(self.mm, "nodes", np.zeros((0, 3))), float).reshape(-1, 3)
        size = float(np.ptp(nodes, axis=0).max()) if len(nodes) else 0.0
        tol = 1e-9 * max(size, 1e-3)

        def L(v):
            return u.fmt(_clean(float(v), tol), "length")

        lines = []
        for n, info in enumerate(infos, 1):
            face = info["dim"] == 2
            # the kernel's entity number is named nowhere the user can see: the stable
            # name stands for the face or edge
            lines.append(f"{n}. {tr('Face') if face else tr('Edge')}: {info['type']}")
            stable = (names if face else cnames).get(info["tag"], "")
            if stable:
                lines.append("   " + labelled(stable, feats))
            if info["dim"] == 1:
                lines.append(f"   {tr('length')} {L(info['size'])}")
            else:
                lines.append(f"   {tr('area')} {_area(u, info['size'])}")
            if "radius" in info:
                r = info["radius"]
                lines.append(f"   {tr('radius')} {L(r)}, {tr('diameter')} {L(2 * r)}")
            if "normal" in info:
                nv = np.asarray(info["normal"], dtype=float)
                out_n = outward.get(info["tag"]) if face else None
                if out_n is not None and float(nv @ out_n) < 0:
                    nv = -nv
                x, y, z = (_clean(float(c), 1e-12) for c in nv)
                lines.append(f"   {tr('normal')} ({x:.4g}, {y:.4g}, {z:.4g})")
        if pair is not None:
            d = np.asarray(pair["p2"], float) - np.asarray(pair["p1"], float)
            lines += ["", f"{tr('Least distance')} {L(pair['distance'])}",
                      f"   Δx {L(d[0])}   Δy {L(d[1])}   Δz {L(d[2])}"]
            if "angle" in pair:
                lines.append(f"{tr('Angle')} {pair['angle']:.4g}°")
        self.write("\n".join(lines))

    # ----------------------------------------------------------------- close

    def close(self):
        """Give the inspector and the view back to the workspace."""
        ws, app = self.ws, self.app
        if self._closed:
            return
        self._closed = True
        _unbind_added(app.root, "<Escape>", self._escape)
        if ws.mode == "measure":
            ws.mode = "model"
        app.viewer.set_pick(None)
        app.form.clear()
        ws._shown_key = None
        ws.panel.refresh()


_WORDS = re.compile(r"([:|@])")


def labelled(name, feats):
    """A stable face or edge name as the user reads it: each feature's uid in it
    replaced by the feature's name (the label the feature tree shows). The uid
    stays in the stored name, which must not change when a feature is renamed."""
    swap = {str(f["uid"]): str(f["name"]) for f in feats
            if f.get("uid") and f.get("name") and f["uid"] != f["name"]}
    if not swap:
        return name
    return "".join(swap.get(w, w) for w in _WORDS.split(str(name)))


def _outward_normals(mm):
    """Face tag -> outward unit normal of the flat faces of the closed display mesh
    ``mm`` (empty when it has none, or is no closed surface): the kernel's plane
    normal follows the surface's parametrisation, which may point into the part."""
    if mm is None:
        return {}
    try:
        return {t: np.asarray(n, dtype=float) for t, (_c, n) in flat_faces(mm).items()}
    except (ValueError, IndexError, TypeError, AttributeError, KeyError):
        return {}


def _clean(v, tol):
    """``v`` with rounding noise below ``tol`` and the sign of a zero taken away.

    >>> _clean(-3.2e-15, 1e-12), _clean(-0.0, 1e-12), _clean(-0.25, 1e-12)
    (0.0, 0.0, -0.25)
    """
    return 0.0 if abs(v) < tol else v


def _area(u, v):
    """An area in the square of the length unit in use."""
    k = float(u.to_si(1.0, "length"))
    return f"{v / (k * k):.6g} {u.unit('length')}²"
