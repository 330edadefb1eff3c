"""Feature tables and dialogs of the Geometry step: sketch features, edge
fillets and chamfers, patterns and mirror.

``FEATURE_LABEL`` names each feature kind; ``MENU_2D`` and ``MENU_3D`` are
the rows of the Geometry step's "Add feature" menu, each (label, kind,
operation) or None for a separator. Labels are stored untranslated and
translated where they are shown.
"""

import copy
import math
import shutil
import tempfile
import tkinter as tk
from tkinter import ttk

import numpy as np

from qorvane import sketch
from qorvane.geostore import (COPY_KINDS, MODIFY_KINDS, WHOLE_BODY, check_revolve, feature_bbox,
                              geometry_from_spec, pick_box)
from qorvane.gui import widgets
from qorvane.gui.i18n import N_, text_font, tr
from qorvane.gui._dialog import Dialog
from qorvane.gui._pickpoints import pick_points
from qorvane.gui.widgets import PAL, Form, WrapLabel, num_text, px, units, value_si
from qorvane.units import read_number

__all__ = ["FEATURE_LABEL", "MENU_2D", "MENU_3D", "OPS", "MODES", "AXES", "PLANES_MIRROR",
           "PRIMARY", "default_feature", "sources", "summary", "FeatureDialog",
           "SketchFeatureDialog", "EdgeDialog", "CopyDialog", "edit"]

FEATURE_LABEL = {
    "sketch": N_("Sketched region"),
    "extrude": N_("Extrusion"),
    "revolve": N_("Revolution"),
    "fillet": N_("Fillet"),
    "chamfer": N_("Chamfer"),
    "pattern_linear": N_("Linear pattern"),
    "pattern_circular": N_("Circular pattern"),
    "mirror": N_("Mirror"),
}

_PATTERNS = [
    (N_("Linear pattern"), "pattern_linear", "pattern"),
    (N_("Circular pattern"), "pattern_circular", "pattern"),
    (N_("Mirror"), "mirror", "pattern"),
]

MENU_2D = [
    (N_("Sketched region (add)"), "sketch", "add"),
    (N_("Sketched cut"), "sketch", "cut"),
    None,
] + _PATTERNS

MENU_3D = [
    (N_("Extruded boss"), "extrude", "add"),
    (N_("Extruded cut"), "extrude", "cut"),
    (N_("Revolved boss"), "revolve", "add"),
    (N_("Revolved cut"), "revolve", "cut"),
    None,
    (N_("Fillet"), "fillet", "modify"),
    (N_("Chamfer"), "chamfer", "modify"),
    None,
] + _PATTERNS

OPS = [("add", N_("Add material (boss)")), ("cut", N_("Remove material (cut)")),
       ("intersect", N_("Keep the overlap"))]

MODES = [("blind", N_("Blind (given depth)")), ("mid", N_("Mid-plane (depth split both ways)")),
         ("through", N_("Through all (cuts only)"))]

AXES = [("u", N_("Sketch horizontal axis")), ("v", N_("Sketch vertical axis")),
        ("custom", N_("Line through two points"))]

PLANES_MIRROR = [("YZ", N_("Plane x = offset (YZ)")), ("XZ", N_("Plane y = offset (XZ)")),
                 ("XY", N_("Plane z = offset (XY)"))]

PRIMARY = ("rectangle", "disk", "ellipse", "polygon", "naca", "box", "cylinder", "cone", "sphere",
           "torus", "sketch", "extrude", "revolve", "cad")


def sources(features, kind):
    """Names of the features a pattern or mirror of ``kind`` can repeat: the
    primary features other than imports, in list order (a mirror also offers
    the whole body, first)."""
    names = [f.get("name", "") for f in features if f["kind"] in PRIMARY and f["kind"] != "cad"]
    return [WHOLE_BODY] + names if kind == "mirror" else names


def default_feature(kind, op, dim, n, features):
    """A new feature record of ``kind`` and ``op`` with starting values,
    named by its lower-cased label and the number n + 1.

    >>> default_feature("chamfer", "modify", 3, 0, [])
    {'name': 'chamfer 1', 'kind': 'chamfer', 'op': 'modify', 'params': {'distance': 0.002, 'edges': []}}
    """
    name = "%s %d" % (tr(FEATURE_LABEL[kind]).lower(), n + 1)
    q = {}
    if kind in ("sketch", "extrude", "revolve"):
        q["sketch"] = sketch.new("XZ" if kind == "revolve" and dim != 2 else "XY")
    if kind == "extrude":
        q.update(depth=0.01, mode="through" if op == "cut" else "blind", reverse=False)
    elif kind == "revolve":
        q.update(axis="v", angle=360.0, u1=0.0, v1=0.0, u2=0.0, v2=1.0)
    elif kind == "fillet":
        q.update(radius=0.002, edges=[])
    elif kind == "chamfer":
        q.update(distance=0.002, edges=[])
    elif kind in ("pattern_linear", "pattern_circular"):
        names = sources(features, kind)
        q["source"] = names[-1] if names else ""
        if kind == "pattern_linear":
            q.update(dx=1.0, dy=0.0, dz=0.0, spacing=0.02, count=3)
        else:
            q.update(x=0.0, y=0.0, z=0.0, ax=0.0, ay=0.0, az=1.0, count=4, angle=360.0)
    elif kind == "mirror":
        q.update(source=WHOLE_BODY, plane="YZ", offset=0.0)
    return {"name": name, "kind": kind, "op": op, "params": q}


def summary(f):
    """One line describing a feature for the Geometry step's list (lengths in
    display units); the empty text for other kinds or unreadable values."""
    q, kind = f["params"], f["kind"]
    u = units()

    def L(v):
        return u.fmt(float(v), "length", 4)

    def angle(v):
        return "%.6g" % float(v)

    def fill(template, **values):
        text = tr(template)
        for k, v in values.items():
            text = text.replace("{" + k + "}", str(v))
        return text

    try:
        if kind in ("sketch", "extrude", "revolve"):
            sk = q["sketch"]
            n = len(list(sk.get("entities") or [])) if isinstance(
                sk.get("entities", []), list) else None
            if n is None:
                return ""
            if kind == "sketch":
                return fill(N_("{n} shapes"), n=n)
            where = fill(N_("on {plane}"), plane=sk.get("plane", "XY"))
            if kind == "extrude":
                depth = tr("through all") if q.get("mode", "blind") == "through" else L(
                    q.get("depth", 0))
                return fill(N_("{n} shapes {where}, {depth}"), n=n, where=where, depth=depth)
            return fill(N_("{n} shapes {where}, {angle} degrees"), n=n, where=where,
                        angle=angle(q.get("angle", 360)))
        if kind in ("fillet", "chamfer"):
            edges = q.get("edges", [])
            if not isinstance(edges, list):
                return ""
            if kind == "fillet":
                return fill(N_("radius {r}, {n} edges"), r=L(q.get("radius", 0)), n=len(edges))
            return fill(N_("distance {d}, {n} edges"), d=L(q.get("distance", 0)), n=len(edges))
        if kind in ("pattern_linear", "pattern_circular"):
            n = int(float(q.get("count", 2)))
            src = q.get("source", "")
            if kind == "pattern_linear":
                return fill(N_("{n} x '{src}', every {s}"), n=n, src=src, s=L(q.get("spacing", 0)))
            return fill(N_("{n} x '{src}' over {a} degrees"), n=n, src=src,
                        a=angle(q.get("angle", 360)))
        if kind == "mirror":
            src = q.get("source") or WHOLE_BODY
            if src == WHOLE_BODY:
                src = tr(WHOLE_BODY)
            return fill(N_("'{src}' in {plane} at {off}"), src=src, plane=q.get("plane", "YZ"),
                        off=L(q.get("offset", 0)))
    except (KeyError, TypeError, ValueError, AttributeError, OverflowError):
        return ""
    return ""


# ---------------------------------------------------------------------------
# Dialogs

def _references(features, upto, sk, dim):
    """Faint outlines for the sketcher: the shapes of the earlier sketch
    features on the same plane (every earlier sketch in 2D), then the
    rectangle of the model's extent so far on that plane. A list of
    (label, points) pairs, points an (m, 2) array in metres, closed without
    repeating the first point."""
    plane = sk.get("plane") or "XY"
    lo = np.full(3, np.inf)
    hi = np.full(3, -np.inf)
    out = []
    for g in features[:upto]:
        p = g.get("params") or {}
        if g.get("kind") in ("sketch", "extrude", "revolve"):
            gs = p.get("sketch") or {}
            if str(gs.get("plane") or "XY") == str(plane) or dim == 2:
                for e in gs.get("entities") or []:
                    try:
                        pts = sketch.outline(e)
                    except (ValueError, KeyError):
                        continue
                    out.append((e.get("name", "") if isinstance(e, dict) else "",
                                np.asarray(pts, dtype=float)))
        if g.get("kind") in COPY_KINDS or g.get("kind") in MODIFY_KINDS:
            continue
        try:
            a, b = feature_bbox(g, dim)
        except (ValueError, KeyError, RuntimeError, OSError):
            continue
        lo = np.minimum(lo, np.asarray(a, dtype=float)[:3])
        hi = np.maximum(hi, np.asarray(b, dtype=float)[:3])
    if np.all(np.isfinite(lo)):
        i, j = {"YZ": (1, 2), "XZ": (0, 2)}.get(plane, (0, 1)) if dim == 3 else (0, 1)
        out.append(("", np.array([[lo[i], lo[j]], [hi[i], lo[j]], [hi[i], hi[j]],
                                  [lo[i], hi[j]]])))
    return out


def _number(text):
    """``text`` as a float; raises ValueError with a sentence for the error line."""
    x = read_number(text)
    if x is None:
        raise ValueError(tr("'{text}' is not a number").format(text=str(text).strip()))
    return x


def _whole(x):
    return math.isfinite(x) and x == int(x)


class FeatureDialog(Dialog):
    """Base of the feature dialogs, modal over the main window: a private
    copy ``f`` of the record (``q`` its params), its ``index`` in the feature
    list, the Name row and, for material features, the Operation row, and the
    name check of OK. Subclasses add their rows, the ``err`` line and the
    buttons, then run; the caller reads ``result`` (None when cancelled)."""

    def __init__(self, app, f, index, title):
        super().__init__(app.root, title)
        self.app = app
        self.f = copy.deepcopy(f)
        self.q = self.f["params"]
        self.index = index
        self.dim = app.document.project["dim"]
        self.form = Form(self.body, label_width=22).pack()
        self.name = tk.StringVar(self, f.get("name", ""))
        self.form.entry(tr("Name"), self.name, width=24)

    def _ops(self, keys=("add", "cut", "intersect")):
        """The Operation row over the operations of ``keys``, in table order."""
        self.ops = [(k, tr(lab)) for k, lab in OPS if k in keys]
        labels = dict(self.ops)
        self.op = tk.StringVar(self, labels.get(self.f.get("op", "add"), self.ops[0][1]))
        self.form.combo(tr("Operation"), self.op, [lab for _k, lab in self.ops],
                        command=self.changed)

    def _op(self):
        return next(k for k, lab in self.ops if lab == self.op.get())

    def changed(self):
        """Called when a choice that enables other fields changes."""

    def _finish(self):
        """Check the name; store it in ``f`` when it is usable."""
        name = self.name.get().strip()
        if not name:
            self.err.configure(text=tr("Enter a name"))
            return False
        features = self.app.document.project["geometry"]["features"]
        taken = {g.get("name") for i, g in enumerate(features) if i != self.index}
        if name in taken:
            self.err.configure(text=tr("Another feature is already called '{name}'").format(
                name=name))
            return False
        self.f["name"] = name
        return True

    def _fail(self, text):
        self.err.configure(text=text)


class SketchFeatureDialog(FeatureDialog):
    """Extruded or revolved boss or cut (3D), or a sketched region (2D)."""

    def __init__(self, app, f, index):
        kind = f["kind"]
        super().__init__(app, f, index, tr(FEATURE_LABEL[kind]))
        self._ops(("add", "cut") if kind == "sketch" else ("add", "cut", "intersect"))
        row = ttk.Frame(self.body, style="Panel.TFrame")
        row.pack(fill="x", pady=(6, 0))
        self.sk_label = WrapLabel(row, text="", style="Panel.TLabel", wraplength=px(300),
                                  justify="left")
        self.sk_label.pack(side="left", fill="x", expand=True)
        ttk.Button(row, text=tr("Edit sketch ..."), command=self.edit_sketch).pack(
            side="right")
        f2 = Form(self.body, label_width=22).pack(pady=(6, 0))
        self.v = {}
        q = self.q
        if kind == "extrude":
            self.modes = [(k, tr(lab)) for k, lab in MODES]
            self.v["mode"] = tk.StringVar(self, dict(self.modes)[q.get("mode", "blind")])
            f2.combo(tr("End condition"), self.v["mode"], [lab for _k, lab in self.modes],
                     command=self.changed)
            self.v["depth"] = tk.StringVar(self, num_text(q.get("depth", 0.01)))
            self.depth_entry = f2.entry(tr("Depth"), self.v["depth"], "length")
            self.v["reverse"] = tk.BooleanVar(self, bool(q.get("reverse", False)))
            self.rev_check = f2.check(tr("Reverse direction"), self.v["reverse"])
        elif kind == "revolve":
            self.axes = [(k, tr(lab)) for k, lab in AXES]
            self.v["axis"] = tk.StringVar(self, dict(self.axes)[q.get("axis", "v")])
            f2.combo(tr("Axis"), self.v["axis"], [lab for _k, lab in self.axes],
                     command=self.changed)
            self.pts = [tk.StringVar(self, num_text(q.get(k, d)))
                        for k, d in (("u1", 0.0), ("v1", 0.0), ("u2", 0.0), ("v2", 1.0))]
            self.p1 = f2.vector(tr("Axis point 1 (u, v)"), self.pts[:2], "length")
            self.p2 = f2.vector(tr("Axis point 2 (u, v)"), self.pts[2:], "length")
            self.v["angle"] = tk.StringVar(self, num_text(q.get("angle", 360.0)))
            f2.entry(tr("Angle (degrees)"), self.v["angle"])
        self.err = f2.note("", style="Bad.TLabel")
        self.buttons()
        self.show_sketch()
        self.changed()
        if not (q["sketch"].get("entities") or []):
            self.after(50, self.edit_sketch)
        self.run()

    def show_sketch(self):
        """The one-line summary of the working sketch."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.sketcher import describe
        sk = self.q["sketch"]
        ents = list(sk.get("entities") or [])
        if not ents:
            text = tr("The sketch is empty.")
        else:
            items = ", ".join(describe(e) for e in ents[:3]) + (" ..." if len(ents) > 3
                                                                else "")
            text = tr("Sketch: {n} shapes ({items})").format(n=len(ents), items=items)
            if self.dim == 3:
                text += "  " + tr("on {plane}").format(plane=sk.get("plane") or "XY")
        self.sk_label.configure(text=text)

    def edit_sketch(self):
        """Open the shape sketcher on the working sketch."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.sketcher import SketchEditor
        if not self.winfo_exists():
            return
        kind = self.f["kind"]
        refs = _references(self.app.document.project["geometry"]["features"], self.index,
                           self.q["sketch"], self.dim)
        ed = SketchEditor(self, self.q["sketch"], 2 if kind == "sketch" else self.dim,
                          tr("Sketch for '{name}'").format(name=self.name.get()), refs,
                          allow_plane=kind != "sketch")
        sk = ed.run()
        if sk is not None:
            self.q["sketch"] = sk
            self.show_sketch()
        if self.winfo_exists():
            self.grab_set()

    def changed(self):
        kind = self.f["kind"]
        if kind == "extrude":
            mode = self._key(self.modes, self.v["mode"])
            self.depth_entry.state(["disabled"] if mode == "through" else ["!disabled"])
            self.rev_check.state(["!disabled"] if mode == "blind" else ["disabled"])
        elif kind == "revolve":
            custom = self._key(self.axes, self.v["axis"]) == "custom"
            for e in self.p1 + self.p2:
                e.state(["!disabled"] if custom else ["disabled"])

    @staticmethod
    def _key(pairs, var):
        return next((k for k, lab in pairs if lab == var.get()), None)

    def ok(self):
        if not self._finish():
            return
        f, q, kind = self.f, self.q, self.f["kind"]
        f["op"] = self._op()
        if kind == "extrude":
            mode = self._key(self.modes, self.v["mode"])
            if mode == "through" and f["op"] != "cut":
                return self._fail(tr("'Through all' is for cuts; choose a depth for a boss"))
            q["mode"] = mode
            if mode != "through":
                depth = value_si(self.v["depth"])
                if not isinstance(depth, float) or not depth > 0:
                    return self._fail(tr("Enter a depth greater than zero"))
                q["depth"] = depth
            q["reverse"] = bool(self.v["reverse"].get())
        elif kind == "revolve":
            q["axis"] = self._key(self.axes, self.v["axis"])
            for k, var in zip(("u1", "v1", "u2", "v2"), self.pts):
                x = value_si(var)
                if not isinstance(x, float):
                    return self._fail(tr("The axis points must be numbers"))
                q[k] = x
            try:
                angle = _number(self.v["angle"].get())
            except ValueError as e:
                return self._fail(str(e))
            if not 0 < angle <= 360:
                return self._fail(tr("The angle must be more than 0 and at most 360 "
                                     "degrees"))
            q["angle"] = float(angle)
            if q["sketch"].get("entities"):
                try:
                    check_revolve(q)
                except (ValueError, KeyError) as e:
                    return self._fail(str(e).strip("'\""))
        problems = sketch.check(q["sketch"], open_ok=False)
        if problems:
            return self._fail("; ".join(problems))
        self.result = f
        self.destroy()

class CopyDialog(FeatureDialog):
    """Linear pattern, circular pattern or mirror of an earlier feature."""

    def __init__(self, app, f, index):
        kind = f["kind"]
        super().__init__(app, f, index, tr(FEATURE_LABEL[kind]))
        q, dim, form = self.q, self.dim, self.form
        self.srcs = sources(app.document.project["geometry"]["features"][:index], kind)
        stored = q.get("source", "")
        self.src = tk.StringVar(self, tr(WHOLE_BODY) if stored == WHOLE_BODY else stored)
        form.combo(tr("Repeat"), self.src,
                   [tr(s) if s == WHOLE_BODY else s for s in self.srcs])
        self.v = {}

        def var(key, fallback):
            return tk.StringVar(self, num_text(float(q.get(key, fallback))))
        if kind == "pattern_linear":
            self.dirs = [var(k, d) for k, d in (("dx", 1), ("dy", 0), ("dz", 0))[:dim]]
            form.vector(tr("Direction"), self.dirs)
            self.v["spacing"] = var("spacing", 0)
            form.entry(tr("Spacing"), self.v["spacing"], "length")
            self.v["count"] = var("count", 0)
            form.entry(tr("Number of instances"), self.v["count"])
        elif kind == "pattern_circular":
            self.centre = [var(k, 0) for k in "xyz"[:dim]]
            form.vector(tr("Axis point"), self.centre, "length")
            if dim == 3:
                self.axis = [var(k, d) for k, d in (("ax", 0), ("ay", 0), ("az", 1))]
                form.vector(tr("Axis direction"), self.axis)
            self.v["count"] = var("count", 0)
            form.entry(tr("Number of instances"), self.v["count"])
            self.v["angle"] = var("angle", 0)
            form.entry(tr("Total angle (degrees)"), self.v["angle"])
            form.note(tr("360 degrees spaces the instances evenly round the circle."))
        else:
            self.planes = [(k, tr(lab)) for k, lab in PLANES_MIRROR
                           if dim == 3 or k != "XY"]
            labels = dict(self.planes)
            self.v["plane"] = tk.StringVar(self, labels.get(q.get("plane", "YZ"),
                                                            self.planes[0][1]))
            form.combo(tr("Mirror plane"), self.v["plane"],
                       [lab for _k, lab in self.planes])
            self.v["offset"] = var("offset", 0)
            form.entry(tr("Offset"), self.v["offset"], "length")
        self.err = form.note("", style="Bad.TLabel")
        if not self.srcs:
            self.err.configure(text=tr("Add a shape or a sketch feature first; patterns "
                                       "repeat an earlier feature."))
        self.buttons()
        self.run()

    def ok(self):
        if not self._finish():
            return
        q, kind = self.q, self.f["kind"]
        src = self.src.get()
        if src == tr(WHOLE_BODY):
            src = WHOLE_BODY
        if src not in self.srcs:
            return self._fail(tr("Choose the feature to repeat"))
        q["source"] = src
        try:
            if kind == "pattern_linear":
                d = [_number(v.get()) for v in self.dirs] + [0.0] * (3 - len(self.dirs))
                if not any(d):
                    return self._fail(tr("Give a direction"))
                q.update(dx=d[0], dy=d[1], dz=d[2])
                spacing = value_si(self.v["spacing"])
                count = _number(self.v["count"].get())
                if (not isinstance(spacing, float) or spacing == 0 or not count >= 2
                        or not _whole(count)):
                    return self._fail(tr("Give a spacing and at least 2 instances"))
                q.update(spacing=spacing, count=int(count))
            elif kind == "pattern_circular":
                c = [value_si(v) for v in self.centre]
                if not all(isinstance(x, float) for x in c):
                    return self._fail(tr("The axis point must be numbers"))
                c += [0.0] * (3 - len(c))
                q.update(x=c[0], y=c[1], z=c[2])
                if self.dim == 3:
                    a = [_number(v.get()) for v in self.axis]
                    if not any(a):
                        return self._fail(tr("Give an axis direction"))
                    q.update(ax=a[0], ay=a[1], az=a[2])
                count = _number(self.v["count"].get())
                angle = _number(self.v["angle"].get())
                if (not count >= 2 or not _whole(count) or angle == 0
                        or not abs(angle) <= 360):
                    return self._fail(tr("At least 2 instances and an angle up to 360 "
                                         "degrees"))
                q.update(count=int(count), angle=angle)
            else:
                q["plane"] = next(k for k, lab in self.planes
                                  if lab == self.v["plane"].get())
                offset = value_si(self.v["offset"])
                if not isinstance(offset, float):
                    return self._fail(tr("The offset must be a number"))
                q["offset"] = offset
        except ValueError as e:
            return self._fail(str(e))
        self.f["op"] = "pattern"
        self.result = self.f
        self.destroy()


def _chain_length(X):
    """Length of a curve through unordered points: a nearest-neighbour
    chain from the point lowest along the points' spread, closed up (as a
    circle is) when it has three steps or more and its last point lies
    within 2.5 of its longest step from the first."""
    X = np.asarray(X, dtype=float)
    n = len(X)
    if n < 2:
        return 0.0
    d = X.max(axis=0) - X.min(axis=0)
    start = int(np.argmin(X @ d))
    left = [i for i in range(n) if i != start]
    cur, total, steps = start, 0.0, []
    while left:
        dist = np.linalg.norm(X[left] - X[cur], axis=1)
        j = int(np.argmin(dist))
        total += float(dist[j])
        steps.append(float(dist[j]))
        cur = left.pop(j)
    gap = float(np.linalg.norm(X[cur] - X[start]))
    # One or two steps make an open edge: their way back is no closing side.
    if len(steps) >= 3 and gap < 2.5 * max(steps):
        total += gap
    return total


class EdgeDialog(FeatureDialog):
    """Fillet or chamfer: pick edges of the shape built so far."""

    def __init__(self, app, f, index):
        super().__init__(app, f, index, tr(FEATURE_LABEL.get(f["kind"], f["kind"])))
        self._key = "radius" if f["kind"] == "fillet" else "distance"
        self.size = tk.StringVar(self, num_text(self.q.get(self._key, 0.002)))
        self.form.entry(tr("Radius") if f["kind"] == "fillet" else tr("Distance"), self.size,
                        "length")
        WrapLabel(self.body, text=tr("Pick the edges in the list or click them in the view "
                                     "(Ctrl-click to add)."), style="Muted.TLabel",
                  wraplength=px(460), justify="left").pack(anchor="w", pady=(6, 0))
        box = ttk.Frame(self.body, style="Panel.TFrame")
        box.pack(fill="both", expand=True, pady=(4, 0))
        self.list = tk.Listbox(box, selectmode="extended", height=12, width=58,
                               exportselection=False, font=text_font(), activestyle="none",
                               background=PAL["panel"], foreground=PAL["ink"],
                               selectbackground=PAL["accent"],
                               selectforeground=PAL["on_accent"])
        bar = ttk.Scrollbar(box, orient="vertical", command=self.list.yview)
        self.list.configure(yscrollcommand=bar.set)
        self.list.pack(side="left", fill="both", expand=True)
        bar.pack(side="left", fill="y")
        self.err = Form(self.body).pack(pady=(6, 0)).note("", style="Bad.TLabel")
        self.buttons()
        self.list.bind("<<ListboxSelect>>", lambda e: self.show())
        self.bind("<Escape>", lambda e: self.cancel())
        self.protocol("WM_DELETE_WINDOW", self.cancel)
        self.mesh = None
        self.rows = []
        self.boxes = {}
        self.model_size = 0.0
        self._folder = None
        # the features before this one whose part the edges are listed on, and whether the
        # window has loaded another study since (its part is no business of this dialog)
        self.listed_on = copy.deepcopy(self._before())
        self._study_left = False
        self._session = getattr(app, "session", None)
        if self._session is not None:
            self._session.listen(self._study_changed)
        self.after(30, self.load_edges)
        # Not modal: the main window's view takes the edge picks.
        self.run(modal=False)
        self.wait_window(self)

    def _before(self):
        return self.app.document.project["geometry"].get("features", [])[:self.index]

    def _study_changed(self, change):
        if change == "load":
            self._study_left = True

    def destroy(self):
        # The Cancel button of the dialog base destroys the window: end the
        # picking and drop the listing mesh's work folder on every way out. A step
        # shown meanwhile has picking of its own, which stays.
        session, self._session = getattr(self, "_session", None), None
        if session is not None:
            session.unlisten(self._study_changed)
        try:
            viewer = self.app.viewer
            if getattr(viewer, "pick", self.picked) == self.picked:
                viewer.set_pick(None)
                self.ended_picking = True
        except tk.TclError:  # the view went first (the window is closing)
            pass
        finally:
            folder, self._folder = getattr(self, "_folder", None), None
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
            super().destroy()

    def load_edges(self):
        """Mesh the shape made by the features before this one, coarsely, to list its edges."""
        if not self.winfo_exists():
            return
        g = copy.deepcopy(self.app.document.project["geometry"])
        g["features"] = g.get("features", [])[:self.index]
        self.listed_on = copy.deepcopy(g["features"])
        g["names"] = []
        g["auto_names"] = False
        self.configure(cursor="watch")
        self.err.configure(text=tr("Building the shape to list its edges ..."))
        self.update()
        try:
            geo, _names = geometry_from_spec(g, 3)
            lo, hi = np.full(3, np.inf), np.full(3, -np.inf)
            for h in g["features"]:
                if h["kind"] in COPY_KINDS or h["kind"] in MODIFY_KINDS:
                    continue
                if h.get("op", "add") != "add":
                    continue
                a, b = feature_bbox(h, 3)
                lo, hi = np.minimum(lo, a), np.maximum(hi, b)
            self.model_size = float(np.max(hi - lo))
            if not math.isfinite(self.model_size) or self.model_size <= 0:
                raise ValueError(tr("no feature before this one adds material"))
            self._folder = tempfile.mkdtemp(prefix="qoredges_")
            self.mesh = geo.mesh(self.model_size / 12, element="tet4", keep=self._folder,
                                 separate_faces=True, entity_sets=True, optimise=False)
        except Exception as e:  # noqa: BLE001 - every build or mesher failure is shown
            self.mesh = None
            if self.winfo_exists():
                self.configure(cursor="")
                self.err.configure(text=tr("Could not build the shape: {e}").format(e=e))
            return
        if not self.winfo_exists():
            return
        self.configure(cursor="")
        self.err.configure(text="")
        self.fill()

    def fill(self):
        """The rows, boxes and pre-selection from the mesh; picking on."""
        u = widgets.units()
        names = sorted((n for n in self.mesh.node_set_names if n.startswith("edge_")),
                       key=lambda n: int(n.split("_", 1)[1]))
        self.rows, self.boxes = [], {}
        self.list.delete(0, "end")
        stored = []
        for e in self.q.get("edges") or []:
            try:
                stored.append(np.asarray(pick_box(e), dtype=float))
            except (ValueError, TypeError):
                continue
        nodes = np.asarray(self.mesh.nodes, dtype=float)
        for name in names:
            P = nodes[np.asarray(self.mesh.node_set(name), dtype=np.int64)]
            lo, hi = P.min(axis=0), P.max(axis=0)
            small = 1e-4 * self.model_size
            pad = np.full(3, 0.05 * float(np.linalg.norm(hi - lo)) + small)
            # along an axis the edge does not span (a straight edge, a circle in its plane)
            # its nodes lie on it exactly: grown there by the small pad only, so that the
            # box holds no edge beside it (the other edge of a thin plate, a disc's other
            # circle); the wide pad holds the bulge of a curve between its nodes
            pad[hi - lo <= 1e-9 * self.model_size] = small
            self.boxes[name] = [float(x) for x in np.concatenate([lo - pad, hi + pad])]
            mid = (lo + hi) / 2
            mid[np.abs(mid) < 1e-9 * self.model_size] = 0.0
            at = ", ".join(format(float(u.from_si(float(c), "length")), ".4g") for c in mid)
            length = u.fmt(_chain_length(P), "length")
            self.list.insert("end", "%-9s %12s   (%s)" % (name, length, at))
            self.rows.append(name)
            for b in stored:
                if np.all(lo >= b[:3]) and np.all(hi <= b[3:]):
                    self.list.selection_set(len(self.rows) - 1)
                    break
        self._arm()
        self.show()

    def _arm(self):
        self.app.viewer.set_pick(self.picked, pick_points(self.mesh, self.rows))

    def take_picking_back(self):
        """Show the edges and pick them in the view again, as before the step shown under
        the dialog was built anew (an undo, a Python line), which drew its own part and
        took the picking (``EntityList.picking_of``). A part changed under the dialog in
        the same study has its edges listed anew, the edges chosen that it still has
        chosen again: the old ones would be picked on a part the design no longer holds,
        and OK refused."""
        try:
            alive = bool(self.winfo_exists())
        except tk.TclError:
            alive = False
        if not alive:
            return
        if self.mesh is not None and not self._study_left and self._before() != self.listed_on:
            self.q["edges"] = [self.boxes[n] for n in self.selected()]
            self.mesh = None
            self.rows, self.boxes = [], {}
            self.list.delete(0, "end")
            self.app.viewer.set_pick(None)
            folder, self._folder = self._folder, None
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
            self.after(30, self.load_edges)
            return
        self.show()

    def selected(self):
        return [self.rows[i] for i in self.list.curselection()]

    def show(self):
        """The mesh in the view with the chosen edges lit; picking re-armed."""
        if self.mesh is None:
            return
        sel = self.selected()
        self.app.viewer.mesh(self.mesh, highlight=sel or None,
                             title=tr("Pick edges for '{name}'").format(name=self.name.get()))
        self._arm()

    def picked(self, name, additive):
        if name not in self.rows or not self.winfo_exists():
            return
        i = self.rows.index(name)
        if not additive:
            self.list.selection_clear(0, "end")
        if self.list.selection_includes(i) and additive:
            self.list.selection_clear(i)
        else:
            self.list.selection_set(i)
        self.list.see(i)
        self.show()

    def ok(self):
        if not self._finish():
            return
        with self.as_shown():
            v = value_si(self.size)
        if not isinstance(v, float) or not v > 0:
            return self._fail(tr("Enter a size greater than zero"))
        sel = self.selected()
        if not sel:
            return self._fail(tr("Pick at least one edge"))
        self.q[self._key] = v
        self.q["edges"] = [self.boxes[n] for n in sel]
        self.f["op"] = "modify"
        self.result = self.f
        self.cancel()

    def cancel(self):
        """End picking and close."""
        self.destroy()


def edit(app, f, index, made_on=None):
    """Open the dialog for a feature; returns the edited feature or None.

    Sketch features open the sketch feature dialog, fillets and chamfers
    the edge dialog, patterns and mirrors the copy dialog; any other kind
    opens nothing. The edge dialog leaves the main window usable while it
    is open, so callers read the project and the shown panel anew after:
    ``made_on``, a list given, is filled with the features before ``index``
    whose part the answer was made on (the edge dialog lists the edges anew
    on a part changed under it)."""
    kind = f["kind"]
    if made_on is not None:
        made_on[:] = copy.deepcopy(app.document.project["geometry"]["features"][:index])
    if kind in ("sketch", "extrude", "revolve"):
        return SketchFeatureDialog(app, f, index).result
    if kind in MODIFY_KINDS:
        dialog = EdgeDialog(app, f, index)
        if made_on is not None:
            made_on[:] = dialog.listed_on
        try:
            gone = not app.root.winfo_exists()
        except tk.TclError:     # the window was closed while the dialog was open
            gone = True
        if not gone and getattr(dialog, "ended_picking", False) and app.step != "geometry":
            # an edge selected after another step was shown drew the dialog's part in the
            # view and took that step's picking: the step shown anew has both back
            app.form_taken()
            app.workspaces.show_step_anew(app.step)
        return dialog.result
    if kind in COPY_KINDS:
        return CopyDialog(app, f, index).result
    return None
