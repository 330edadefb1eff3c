"""The feature tree and the sketch planes of the Design workspace.

The module functions work on the feature list of a ``GeometrySpec`` and touch no
widget: the icon and the one-line summary of a feature, the starting values of a new
one, uids, references between features by name (and how they follow a rename), the
planes a feature may lie on, plane frames and squares, the flat faces of a built part
and the polylines of a sketch in model space.

Two parts of a ``Workspace`` live here, each made by the workspace with itself as its
argument: :class:`FeatureTree`, the tree in the navigator (fill, filter, selection,
menus and the edits of the list), and :class:`PlaneChoice`, the choice of the plane of a
new sketch and the reference plane made on a flat face. A feature is always named by
its index in the list; every change of the list runs the commit sequence (panel
``save``, the change, ``App.changed``, panel ``refresh``), after which the workspace
that made it is replaced by a new one.
"""

import copy
import secrets
import tkinter as tk
from tkinter import messagebox, ttk

import numpy as np

from .. import sketch
from ..geostore import (BASE_PLANES, COPY_KINDS, MODIFY_KINDS, REF_KINDS, WHOLE_BODY,
                        base_frame, body_names, extruded, plane_frame, sketches_of)
from . import _designtables as tables
from . import widgets
from ._filenames import _UNNAMED
from .i18n import N_, tr
from .widgets import PAL, Tooltip, WrapLabel, heading_row, px, scroll_when_needed, units
from .. import sketch_settle

SKETCH_LIGHT = "#7FA6E6"
SKETCH_COLOUR = "#2F6FD0"

_STATUS = {
    "fully defined": N_("Fully defined"),
    "under defined": N_("Under defined"),
    "over defined": N_("Over defined"),
    "not solved": N_("Cannot be solved"),
    "empty": N_("Empty"),
}

_SOLIDS = ("extrude", "revolve", "sweep", "loft")
# Kinds whose own params "plane" names a plane (besides their sketches).
_PLANE_KEY_KINDS = ("draft", "coil", "split")
_REF_KEYS = ("source", "axis_ref", "base")
_NEEDS_MATERIAL = MODIFY_KINDS + COPY_KINDS + ("hole", "draft", "thread", "combine", "split",
                                               "move")
_NEEDS_PLANE = ("extrude", "revolve", "rib")


# ---- feature list operations -----------------------------------------------------------

def design_mode(p):
    """The design workspace is used for 3D parts built from features."""
    if p["dim"] != 3:
        return False
    g = p["geometry"]
    if g.get("source") != "build":
        return False
    return not extruded(g, 3)


def feature_icon(f):
    """The name of the icon of feature f (a cut of a sketch solid has its own)."""
    kind = f["kind"]
    op = f.get("op", "add")
    if kind in _SOLIDS:
        return kind + "_cut" if op == "cut" else kind
    if kind in ("cad", "stl"):
        return "import"
    if kind in tables.KIND_LABEL:
        return kind
    return "geometry"


def _plane_refs(f):
    """The records and keys through which f names a plane or feature: (mapping, key)."""
    q = f.get("params")
    places = []
    if q is not None:
        places += [(q, k) for k in _REF_KEYS if k in q]
        if f.get("kind") in _PLANE_KEY_KINDS and "plane" in q:
            places.append((q, "plane"))
    places += [(s, "plane") for s in sketches_of(f) if "plane" in s]
    return places


def _uses(f, name):
    """Whether feature f refers to a feature called `name` (sketch plane, source or axis)."""
    return any(rec.get(k) == name for rec, k in _plane_refs(f))


def name_refusal(feats, name, kind, skip=None):
    """Why feature name `name` (of kind `kind`, at index `skip` or new) cannot be used,
    or "": another feature has it, or a plane would share a principal plane's name,
    which references resolve to the principal plane."""
    if any(g.get("name") == name for i, g in enumerate(feats) if i != skip):
        return tr("Another feature is already called '{name}'").replace("{name}", name)
    if kind == "plane" and name in BASE_PLANES:
        return tr("'{name}' is the name of a principal plane; choose another name.").replace(
            "{name}", name)
    return ""


def _rename_uses(feats, old, new):
    """Point every reference to the feature called old at new instead, in place."""
    if not old or old == new:
        return
    for f in feats:
        for rec, k in _plane_refs(f):
            if rec.get(k) == old:
                rec[k] = new


def _new_uid(feats):
    """A short name for a feature that stays when it is renamed (faces are named after it)."""
    taken = {f.get("uid") for f in feats}
    while True:
        uid = "F" + secrets.token_bytes(3).hex()
        if uid not in taken:
            return uid


def sources(feats, kind):
    """Features a pattern or mirror can repeat."""
    skip = REF_KINDS + COPY_KINDS + MODIFY_KINDS + ("cad", "stl")
    names = [f.get("name", "") for f in feats if f["kind"] not in skip]
    return [WHOLE_BODY] + names if kind == "mirror" else names


def planes_before(feats, index):
    """The planes a feature at index may lie on: the principal planes, then the plane
    features before it (all of them when index is None)."""
    head = feats if index is None else feats[:index]
    return list(BASE_PLANES) + [f["name"] for f in head if f["kind"] == "plane"]


def plane_label(name):
    """The text under which plane `name` is shown (a hand-edited name that is no text as
    its text form)."""
    if not isinstance(name, str):
        return str(name)
    label = tables.PLANE_LABEL.get(name)
    return tr(label) if label is not None else name


# ---- new feature defaults --------------------------------------------------------------

def new_feature(kind, op, feats, plane):
    """A new feature with sensible starting values."""
    label = tr(tables.KIND_LABEL[kind])
    names = {f.get("name") for f in feats}
    n = 1
    while f"{label} {n}" in names:
        n += 1
    plane = plane or "XY"
    q = {}
    if kind in ("extrude", "revolve", "rib", "hole"):
        q["sketch"] = sketch.new(plane, 0.0)
    srcs = sources(feats, kind)
    bodies = body_names(feats)
    if kind == "extrude":
        q.update(depth=0.01, mode="through" if op == "cut" else "blind", reverse=False,
                 draft=0.0)
    elif kind == "revolve":
        q.update(axis="v", angle=360.0, u1=0.0, v1=0.0, u2=0.0, v2=1.0)
    elif kind == "sweep":
        q["sketch"] = sketch.new(plane, 0.0)
        q["path"] = sketch.new("XZ" if plane == "XY" else "XY", 0.0)
    elif kind == "loft":
        q["sections"] = [sketch.new(plane, 0.0), sketch.new(plane, 0.02)]
        q["ruled"] = False
    elif kind == "rib":
        q.update(thickness=0.002, depth=0.01, side="both", reverse=False)
    elif kind == "hole":
        q.update(type="simple", size="M6", fit="normal", end="through", depth=0.01,
                 reverse=False)
    elif kind == "fillet":
        q.update(radius=0.002, edges=[])
    elif kind == "chamfer":
        q.update(distance=0.002, edges=[])
    elif kind == "shell":
        q.update(thickness=0.002, outward=False, faces=[])
    elif kind == "pattern_linear":
        q.update(source=srcs[-1] if srcs else "", dx=1.0, dy=0.0, dz=0.0, spacing=0.02,
                 count=3)
    elif kind == "pattern_circular":
        q.update(source=srcs[-1] if srcs else "", x=0.0, y=0.0, z=0.0, ax=0.0, ay=0.0,
                 az=1.0, count=4, angle=360.0)
    elif kind == "mirror":
        q.update(source=WHOLE_BODY, plane="YZ", offset=0.0)
    elif kind == "plane":
        q.update(how="offset", base=plane, distance=0.01, axis="u", angle=30.0,
                 p1=[0.0, 0.0, 0.0], p2=[0.01, 0.0, 0.0], p3=[0.0, 0.01, 0.0])
    elif kind == "axis":
        q.update(p1=[0.0, 0.0, 0.0], p2=[0.0, 0.0, 0.01])
    elif kind == "draft":
        q.update(angle=3.0, plane=plane if plane in BASE_PLANES else "XY", offset=0.0,
                 reverse=False, faces=[])
    elif kind == "thread":
        q.update(faces=[], size="auto", length=0.0, from_end=False, modelled=False)
    elif kind == "coil":
        q.update(plane=plane, x=0.0, y=0.0, offset=0.0, radius=0.01, pitch=0.004,
                 turns=5.0, section=0.0015, shape="round", reverse=False)
    elif kind == "combine":
        q.update(target=bodies[0] if bodies else "",
                 tools=[bodies[1]] if len(bodies) >= 2 else [], operation="join",
                 keep=False)
    elif kind == "split":
        q.update(body=bodies[0] if bodies else "", plane=plane, offset=0.0, new_name="")
    elif kind == "move":
        q.update(body=bodies[-1] if bodies else "", dx=0.01, dy=0.0, dz=0.0, angle=0.0,
                 x=0.0, y=0.0, z=0.0, ax=0.0, ay=0.0, az=1.0, copy=False, new_name="")
    return {"name": f"{label} {n}", "kind": kind, "op": op, "params": q,
            "uid": _new_uid(feats)}


# ---- summary and sketch status ----------------------------------------------------------

def _number(v):
    return "%g" % float(v)


def summary(f):
    """One line about a feature for the tree."""
    p = f.get("params", {})
    k = f["kind"]
    system = units()

    def L(v):
        return system.fmt(float(v), "length")

    try:
        if k == "extrude":
            if p.get("mode") == "through":
                return tr("through all")
            text = L(p.get("depth", 0))
            draft = p.get("draft")
            if draft and float(draft) != 0:
                text += ", " + tr("draft") + " " + _number(draft) + "°"
            return text
        if k == "revolve":
            return tr("{angle} degrees").replace("{angle}", _number(p.get("angle", 360)))
        if k == "hole":
            ents = p["sketch"].get("entities", [])
            count = sum(1 for e in ents if e.get("type") == "point" and not e.get("construction"))
            label = dict(tables.HOLE_TYPE_LABEL).get(p.get("type", "simple"))
            return (str(count) + " × " + str(p.get("size", "M6")) + " "
                    + (tr(label) if label is not None else ""))
        if k in ("fillet", "chamfer"):
            size = L(p.get("radius" if k == "fillet" else "distance", 0))
            return (tr("{size}, {n} edges").replace("{size}", size)
                    .replace("{n}", str(len(p.get("edges", [])))))
        if k == "shell":
            return (tr("walls {t}, {n} faces open").replace("{t}", L(p.get("thickness", 0)))
                    .replace("{n}", str(len(p.get("faces", [])))))
        if k == "rib":
            return (tr("{t} thick, {d} deep").replace("{t}", L(p.get("thickness", 0)))
                    .replace("{d}", L(p.get("depth", 0))))
        if k == "loft":
            return tr("{n} sections").replace("{n}", str(len(p.get("sections", []))))
        if k in COPY_KINDS:
            src = p.get("source")
            src = tr(WHOLE_BODY) if not src or src == WHOLE_BODY else src
            return tr("of '{src}'").replace("{src}", src)
        if k == "plane":
            label = dict(tables.PLANE_WAYS).get(p.get("how", "offset"))
            return tr(label) if label is not None else ""
        if k == "draft":
            return (tr("{angle}°, {n} faces").replace("{angle}", _number(p.get("angle", 0)))
                    .replace("{n}", str(len(p.get("faces", [])))))
        if k == "thread":
            size = p.get("size", "auto")
            if size == "auto":
                a = tr("automatic size")
            elif isinstance(size, str):
                a = size
            else:
                return ""
            return a + ", " + (tr("modelled") if p.get("modelled") else tr("cosmetic"))
        if k == "coil":
            return (tr("{n} turns, pitch {p}").replace("{n}", _number(p.get("turns", 0)))
                    .replace("{p}", L(p.get("pitch", 0))))
        if k == "combine":
            op = p.get("operation", "join")
            word = tr(op) if op in ("join", "cut", "intersect") else ""
            tools = p.get("tools", [])
            if not all(isinstance(t, str) for t in tools):
                return ""
            return word + ": " + str(p.get("target", "")) + " ← " + ", ".join(tools)
        if k == "split":
            return (tr("'{body}' by {plane}").replace("{body}", str(p.get("body", "")))
                    .replace("{plane}", plane_label(p.get("plane", "XY"))))
        if k == "move":
            text = tr("copy of '{body}'") if p.get("copy") else tr("'{body}'")
            return text.replace("{body}", str(p.get("body", "")))
    except (KeyError, TypeError, ValueError, AttributeError):
        return ""
    return ""


def sketch_status(sk):
    """'fully defined', 'under defined', ... for a copy of a sketch."""
    try:
        work = sketch.from_legacy(copy.deepcopy(sk))
        if not any(sketch.is_primitive(e) for e in work.get("entities") or []):
            return "empty"
        return sketch_settle.solve(work)["status"]
    except Exception:
        return "not solved"


# ---- planes, faces and sketches in model space -------------------------------------------

def _frame_of(feats, name, upto=None):
    """The PlaneFrame of a principal plane or of the plane feature `name` before upto;
    None when there is no such plane or its frame cannot be made."""
    try:
        if name in BASE_PLANES:
            return base_frame(name)
        return plane_frame(feats, name, upto)
    except (ValueError, KeyError):
        return None


def plane_square(fr, centre, half):
    """The four corners (4 x 3) of a square of side 2 half on frame fr, round the point
    of the plane nearest `centre`, counter-clockwise from the corner of lowest u and v."""
    o, u, v, n = (np.asarray(fr[k], dtype=float) for k in ("origin", "u", "v", "n"))
    c = np.asarray(centre, dtype=float)
    c = c - np.dot(c - o, n) * n
    h = float(half)
    return np.array([c - h * u - h * v, c + h * u - h * v, c + h * u + h * v, c - h * u + h * v])


def flat_faces(mm):
    """The flat faces of a closed display mesh: face tag -> (centre, outward unit normal).

    The mesh's orientation is the one it keeps (ModelMesh.oriented: made by the build's
    worker with the display mesh, so a pick does not pay it); cross products, areas and
    the flatness test run on the arrays of all triangles at once, one reduction per face."""
    if hasattr(mm, "oriented"):
        T = mm.oriented()
    else:
        from ..drawing import _oriented   # heavy: loaded with the first face pick
        T = _oriented(mm)
    if len(T) == 0:
        return {}
    X = np.asarray(mm.nodes, dtype=float)
    tags, counts, own = [], [], []
    for tag, tris in mm.faces.items():
        tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
        if len(tris):
            tags.append(tag)
            counts.append(len(tris))
            own.append(tris)
    counts = np.asarray(counts)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    a0, a1, a2 = X[T[:, 0]], X[T[:, 1]], X[T[:, 2]]
    e1 = a1 - a0
    e2 = a2 - a0
    W = np.empty_like(e1)
    W[:, 0] = e1[:, 1] * e2[:, 2] - e1[:, 2] * e2[:, 1]
    W[:, 1] = e1[:, 2] * e2[:, 0] - e1[:, 0] * e2[:, 2]
    W[:, 2] = e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]
    a = np.sqrt(np.einsum("ij,ij->i", W, W))
    area = np.add.reduceat(a, starts)
    S = np.add.reduceat(W, starts, axis=0)
    ls = np.sqrt(np.einsum("ij,ij->i", S, S))
    with np.errstate(invalid="ignore", divide="ignore"):
        s = S / ls[:, None]
        dots = np.einsum("ij,ij->i", W, np.repeat(s, counts, axis=0)) / np.maximum(a, 1e-300)
    worst = np.minimum.reduceat(np.nan_to_num(dots, nan=-2.0), starts)
    out = {}
    used = np.zeros(len(X), dtype=bool)
    for j, tag in enumerate(tags):
        if not area[j] > 0 or not ls[j] > 0 or not worst[j] > 0.999999:
            continue
        used[own[j]] = True
        nodes = np.flatnonzero(used)
        used[nodes] = False
        out[tag] = (X[nodes].mean(axis=0), s[j].copy())
    return out


def sketch_polylines(feats, sk, upto):
    """The drawable curves of a sketch (no points, construction or texts) as model-space
    polylines (K x 3), in entity order; [] for a sketch on a plane not defined before upto."""
    work = sketch.from_legacy(copy.deepcopy(sk))
    plane = work.get("plane", "XY")
    if plane not in BASE_PLANES and not work.get("frame"):
        fr = _frame_of(feats, plane, upto)
        if fr is None:
            return []
        work["frame"] = fr
    out = []
    try:
        table = sketch.points(work)
    except (KeyError, ValueError, ZeroDivisionError):
        return out
    for e in work.get("entities") or []:
        if e.get("type") == "point" or e.get("construction"):
            continue
        try:
            uv = np.asarray(sketch.segment_points(work, e, 48, P=table), dtype=float)
            if len(uv) < 2:
                continue
            out.append(np.asarray(sketch.to_model(work, uv), dtype=float))
        except (KeyError, ValueError, ZeroDivisionError):
            continue
    return out


def _adds_material(feats):
    """Whether any feature adds material of its own (suppressed ones count)."""
    skip = REF_KINDS + COPY_KINDS + MODIFY_KINDS + ("hole",)
    return any(f.get("op", "add") == "add" and f.get("kind") not in skip for f in feats)


def _feature_index(row):
    """The feature index of an "f:" or "s:" row id, else None."""
    if row and (row.startswith("f:") or row.startswith("s:")):
        return int(row.split(":")[1])
    return None


# ---- the feature tree --------------------------------------------------------------------

def _icon(app, name):
    """The window's icon ``name``, or None (a window without icons)."""
    icons = getattr(app, "icons", None)
    return icons.get(name) if icons is not None else None


class FeatureTree:
    """The feature tree of one workspace, in the navigator, and the edits of the feature
    list made from it.

    Owned: ``view`` (the Treeview; None before :meth:`build` and after :meth:`forget`,
    while the Drawing tab holds the navigator), the labels ``status`` (the rebuild error)
    and ``info`` (what the selected row is), and the open state of the Parameters, Origin
    and Bodies folders. Row ids: "part", "params", "param:<i>", "origin",
    "plane:<name>", "bodies", "body:<name>", "marker", "f:<i>" (feature i) and
    "s:<i>:<k>" (sketch k of feature i).

    Not owned: the workspace ``ws``, whose feature list, mode, hidden bodies, failing
    feature (``error_index``) and history bar the tree shows, whose ``selected_plane`` a
    picked plane row sets, and whose commands the rows lead to. Every edit of the list
    runs the commit sequence (panel ``save``, the change, ``App.changed``, panel
    ``refresh``), after which the workspace is replaced by a new one."""

    def __init__(self, ws):
        self.ws = ws
        self.app = ws.app
        self.view = None
        self.status = None
        self.info = None
        self.folders = {"params": False, "origin": False, "bodies": True}

    # ---- small helpers

    def query(self):
        """The navigator's search text ("" for none)."""
        return self.app.outline_pane.text() or ""

    def _geo(self):
        return self.ws.p["geometry"]

    def _commit(self, change):
        """Save the step panel, make the change, record it, show the step anew."""
        panel = self.ws.panel
        panel.save()
        change()
        self.app.changed()
        panel.refresh()

    def _gated(self):
        return self.ws.mode in ("model", "drawing")

    # ---- the widget

    def build(self, parent):
        """Lay the tree out in ``parent`` with the two labels and the buttons under it, and
        fill it."""
        outer = ttk.Frame(parent, style="Nav.TFrame")
        outer.pack(fill="both", expand=True)
        tree = ttk.Treeview(outer, style="Nav.Treeview", show="tree", selectmode="browse")
        self.view = tree
        tree.column("#0", width=px(220), stretch=True)
        tree.bind("<<TreeviewOpen>>", lambda e: self.folder_state(True), add="+")
        tree.bind("<<TreeviewClose>>", lambda e: self.folder_state(False), add="+")
        self.fill(self.query())
        row = ttk.Frame(outer, style="Nav.TFrame")
        row.pack(side="bottom", fill="x", pady=(4, 0))
        self.status = WrapLabel(outer, text="", style="Nav.Bad.TLabel", wraplength=px(220),
                                justify="left")
        self.status.pack(side="bottom", anchor="w", pady=(2, 0))
        self.info = WrapLabel(outer, text="", style="NavMuted.TLabel", wraplength=px(220),
                              justify="left")
        self.info.pack(side="bottom", anchor="w", pady=(2, 0))
        tree.pack(side="top", fill="both", expand=True)
        scroll_when_needed(tree)
        tree.bind("<Double-1>", lambda e: self.edit_selected())
        tree.bind("<<TreeviewSelect>>", lambda e: self.selected())
        tree.bind("<Button-3>", self.popup)
        tree.bind("<Delete>", lambda e: self.delete_selected())
        buttons = (
            (tr("Edit"), self.edit_selected, tr("Edit the feature, or the sketch (double-click)"),
             None, 2, 0),
            (tr("Delete"), self.delete_selected, "", None, 2, 3),
            ("▲", lambda: self.move(-1), tr("Move up"), -3, 1, 3),
            ("▼", lambda: self.move(1), tr("Move down"), -3, 1, 3),
        )
        for col, (text, command, tip, width, weight, left) in enumerate(buttons):
            b = ttk.Button(row, text=text, command=command, style="Nav.TButton")
            if width is not None:
                b.configure(width=width)
            b.grid(row=0, column=col, sticky="ew", padx=(px(left), 0))
            row.columnconfigure(col, weight=weight)
            if tip:
                Tooltip(b, tip)

    def forget(self):
        """Drop the widget references (the navigator is given to another owner)."""
        self.view = None

    def _insert(self, parent, iid, text, icon=None, **kw):
        image = _icon(self.app, icon) if icon else None
        if image is not None:
            kw["image"] = image
        self.view.insert(parent, "end", iid=iid, text=text, **kw)

    def fill(self, query=""):
        """Empty the tree and fill it again from the project, showing what matches query."""
        ws = self.ws
        t = self.view
        t.delete(*t.get_children(""))
        t.tag_configure("faded", foreground=PAL.get("muted"))
        t.tag_configure("failed", foreground=PAL.get("bad", "#C03030"))
        q = (query or "").lower()
        name = ws.p.get("name")
        # a new project's stored "Untitled" is no name of the user's
        self._insert("", "part", "  " + (name if name and name != _UNNAMED else tr("Part")), "part",
                     open=True)
        g = self._geo()
        stop = g.get("rollback")
        feats = ws.feats
        if not q:
            params = g.get("parameters") or []
            text = "  " + tr("Parameters") + (f" ({len(params)})" if params else "")
            self._insert("part", "params", text, "parameters", open=self.folders["params"])
            for i, par in enumerate(params):
                self._insert("params", f"param:{i}",
                             "  " + str(par.get("name", "")) + " = " + str(par.get("expr", "")))
            self._insert("part", "origin", "  " + tr("Origin"), "origin",
                         open=self.folders["origin"])
            for name in ("XY", "XZ", "YZ"):
                self._insert("origin", f"plane:{name}", "  " + tr(tables.PLANE_LABEL[name]), "plane")
            built = feats if stop is None else feats[:max(0, int(stop))]
            bodies = body_names(built)
            if len(bodies) > 1 or ws.hidden_bodies:
                self._insert("part", "bodies", "  " + tr("Bodies") + f" ({len(bodies)})", "body",
                             open=self.folders["bodies"])
                for b in bodies:
                    hidden = b in ws.hidden_bodies
                    self._insert("bodies", f"body:{b}",
                                 "  " + b + (" (" + tr("hidden") + ")" if hidden else ""), "body",
                                 tags=("faded",) if hidden else ())
        for i, f in enumerate(feats):
            label = f.get("name") or f.get("kind")
            sks = [(k, self.sketch_name(f, k)) for k in range(len(sketches_of(f)))]
            if q:
                kind = f.get("kind")
                kind_label = tr(tables.KIND_LABEL.get(kind, kind))
                if not (q in str(label).lower() or q in kind_label.lower()
                        or any(q in n.lower() for _, n in sks)):
                    continue
            tags = ()
            if f.get("suppressed"):
                label = str(label) + "  (" + tr("suppressed") + ")"
                tags = ("faded",)
            elif stop is not None and i >= stop:
                tags = ("faded",)
            if ws.error_index == i:
                tags = ("failed",)
            if stop is not None and i == stop and not q:
                self._insert("part", "marker", "  ── " + tr("rolled back here") + " ──",
                             tags=("faded",))
            self._insert("part", f"f:{i}", "  " + str(label), feature_icon(f), tags=tags,
                         open=bool(q))
            for k, name in sks:
                self._insert(f"f:{i}", f"s:{i}:{k}", "  " + name, "sketch", tags=tags)

    def filter(self, query):
        """The search field of the navigator: only the features whose names match."""
        if self.view is None:
            return
        try:
            self.fill(query)
        except tk.TclError:
            pass

    def refill(self):
        """Fill the tree again with the navigator's search text, when it is shown."""
        if self.view is not None:
            self.fill(self.query())

    def folder_state(self, opened):
        """Remember the open state of the Parameters, Origin and Bodies folders."""
        row = self.view.focus()
        if row in self.folders:
            self.folders[row] = opened

    def show_error(self, text):
        """Write ``text`` (the rebuild error, or "") under the tree, when it is shown."""
        if self.status is None:
            return
        try:
            self.status.configure(text=text)
        except tk.TclError:
            pass

    @staticmethod
    def sketch_name(f, k):
        """The display name of sketch k of feature f."""
        kind = f.get("kind")
        if kind == "sweep":
            return tr("Profile") if k == 0 else tr("Path")
        if kind == "loft":
            return tr("Section {n}").replace("{n}", str(k + 1))
        if kind == "hole":
            return tr("Hole positions")
        return tr("Sketch")

    def selected_row(self):
        """The id of the selected row, or None."""
        if self.view is None:
            return None
        sel = self.view.selection()
        return sel[0] if sel else None

    def selected_feature(self):
        """The index of the feature of the selected row, or None."""
        return _feature_index(self.selected_row())

    def select_feature(self, i):
        """Select the row of feature i (when it is shown) and redraw the history bar."""
        row = f"f:{i}"
        if self.view is not None and self.view.exists(row):
            self.view.selection_set(row)
            self.view.see(row)
            self.view.update_idletasks()
        if self.ws.history is not None:
            self.ws.history.refresh()

    # ---- selection and menus

    def selected(self):
        """A row was selected: pick its plane, describe it, show its sketches."""
        ws = self.ws
        sel = self.selected_row()
        ws.selected_plane = None
        text = ""
        at = _feature_index(sel)
        if sel and sel.startswith("plane:"):
            ws.selected_plane = sel[len("plane:"):]
            text = tr("Sketch on this plane: pick a sketch tool or a feature.")
        elif at is not None:
            f = ws.feats[at]
            if f.get("kind") == "plane":
                ws.selected_plane = f.get("name")
            text = tr(tables.KIND_LABEL.get(f.get("kind"), f.get("kind"))) + ": " + summary(f)
            if sel.startswith("s:"):
                st = sketch_status(sketches_of(f)[int(sel.split(":")[2])])
                text = tr("Sketch") + ": " + tr(_STATUS.get(st, st))
        if self.info is not None:
            self.info.configure(text=text)
        viewer = self.app.viewer
        if ws.mode == "model" and getattr(viewer, "_solid", None) is not None:
            current = []
            if at is not None:
                current = sketches_of(ws.feats[at])
                if sel.startswith("s:"):
                    current = [current[int(sel.split(":")[2])]]
            ws.show_sketches(current=current or None, at=at)

    def popup(self, e):
        """The right-click menu of the row under the pointer."""
        ws = self.ws
        row = self.view.identify_row(e.y)
        if not row:
            return
        self.view.selection_set(row)
        self.view.update_idletasks()
        menu = tk.Menu(self.view, tearoff=False)
        at = _feature_index(row)
        if at is not None:
            self.feature_menu(menu, at)
        elif row.startswith("body:"):
            b = row[len("body:"):]
            menu.add_command(label=tr("Show") if b in ws.hidden_bodies else tr("Hide"),
                             command=lambda: ws.toggle_body(b))
        elif row == "params" or row.startswith("param:"):
            menu.add_command(label=tr("Parameters ..."), command=ws.parameters_dialog)
        elif row.startswith("plane:"):
            menu.add_command(label=tr("Sketch on this plane"), command=ws.new_sketch)
        else:
            return
        try:
            menu.tk_popup(e.x_root, e.y_root)
        finally:
            menu.grab_release()

    def feature_menu(self, menu, i):
        """Add the commands of feature i to menu (the tree's and the history bar's)."""
        ws = self.ws
        f = ws.feats[i]
        menu.add_command(label=tr("Edit feature"), command=lambda: ws.edit_feature(i))
        sks = sketches_of(f)
        for k in range(len(sks)):
            label = tr("Edit sketch")
            if len(sks) >= 2:
                label += " (" + self.sketch_name(f, k) + ")"
            menu.add_command(label=label, command=lambda k=k: ws.edit_feature_sketch(i, k))
        menu.add_command(label=tr("Rename ..."), command=lambda: self.rename(i))
        menu.add_separator()
        menu.add_command(label=tr("Unsuppress") if f.get("suppressed") else tr("Suppress"),
                         command=lambda: self.toggle_suppress(i))
        menu.add_command(label=tr("Roll back to here"), command=lambda: self.set_rollback(i + 1))
        if self._geo().get("rollback") is not None:
            menu.add_command(label=tr("Roll forward to the end"),
                             command=lambda: self.set_rollback(None))
        menu.add_separator()

        def then(action):
            def run():
                self.select_feature(i)
                action()
            return run

        # These act on the index itself: the feature may have no row under a search text.
        menu.add_command(label=tr("Move up"), command=then(lambda: self.move_index(i, -1)))
        menu.add_command(label=tr("Move down"), command=then(lambda: self.move_index(i, 1)))
        menu.add_command(label=tr("Delete"), command=then(lambda: self.delete_index(i)))

    # ---- edits of the list

    def edit_selected(self):
        """Edit what the selected row stands for."""
        if not self._gated():
            return
        ws = self.ws
        sel = self.selected_row()
        if not sel:
            return
        if sel == "params" or sel.startswith("param:"):
            ws.parameters_dialog()
        elif sel.startswith("body:"):
            ws.toggle_body(sel[len("body:"):])
        elif sel.startswith("s:"):
            _, i, k = sel.split(":")
            ws.edit_feature_sketch(int(i), int(k))
        elif sel.startswith("f:"):
            ws.edit_feature(int(sel[2:]))
        elif sel.startswith("plane:"):
            ws.new_sketch()

    def delete_selected(self):
        """Delete the feature of the selected row, asking first when later ones use it."""
        if not self._gated():
            return
        i = _feature_index(self.selected_row())
        if i is not None:
            self.delete_index(i)

    def delete_index(self, i):
        """Delete feature i, asking first when later ones use it."""
        feats = self.ws.feats
        if not self._gated() or not 0 <= i < len(feats):
            return
        name = feats[i].get("name", "")
        users = [f.get("name", "") for f in feats[i + 1:] if _uses(f, name)]
        if users:
            ask = (tr("'{name}' is used by {users}. Delete it anyway?")
                   .replace("{name}", name).replace("{users}", ", ".join(users)))
            if not messagebox.askyesno(tr("Delete"), ask, parent=self.app.root):
                return
        g = self._geo()

        def change():
            del feats[i]
            stop = g.get("rollback")
            # A feature taken from below the marker leaves one fewer built.
            if stop is not None and i < int(stop):
                g["rollback"] = int(stop) - 1

        self._commit(change)

    def move(self, d):
        """Swap the selected feature with the one d places further on."""
        if not self._gated():
            return
        i = _feature_index(self.selected_row())
        if i is not None:
            self.move_index(i, d)

    def move_index(self, i, d):
        """Swap feature i with the one d places further on; the new workspace's tree
        selects it at its new place."""
        if not self._gated():
            return
        feats = self.ws.feats
        j = i + d
        if not (0 <= i < len(feats) and 0 <= j < len(feats)):
            return

        def change():
            feats[i], feats[j] = feats[j], feats[i]

        self._commit(change)
        ws = self.app.workspaces.design
        view = ws.feature_tree.view if ws is not None else None
        if view is not None and view.exists(f"f:{j}"):
            view.selection_set(f"f:{j}")
            view.see(f"f:{j}")

    def rename(self, i):
        """Ask for a new name of feature i; references to it follow. Like the other
        edits of the list, not while a form, a sketch or a plane choice is open (the
        workspace made anew would drop it)."""
        if not self._gated():
            return
        feats = self.ws.feats
        f = feats[i]
        current = f.get("name", "")
        answer = widgets.ask_string(tr("Rename ..."), tr("Name"), initialvalue=current,
                                    parent=self.app.root)
        if answer is None or not answer.strip() or answer.strip() == current:
            return
        new = answer.strip()
        refusal = name_refusal(feats, new, f.get("kind"), i)
        if refusal:
            messagebox.showinfo(tr("Rename ..."), refusal, parent=self.app.root)
            return

        def change():
            f["name"] = new
            _rename_uses(feats, current, new)

        self._commit(change)

    def set_rollback(self, n):
        """Build only the first n features (None: all of them)."""
        if not self._gated():
            return
        if n is not None and n >= len(self.ws.feats):
            n = None
        if n is not None:
            n = max(0, int(n))
        g = self._geo()
        if g.get("rollback") == n:
            return

        def change():
            if n is None:
                g.pop("rollback", None)
            else:
                g["rollback"] = n

        self._commit(change)

    def toggle_suppress(self, i):
        """Suppress feature i, or take the suppression away."""
        if not self._gated():
            return
        f = self.ws.feats[i]

        def change():
            if f.get("suppressed"):
                f.pop("suppressed", None)
            else:
                f["suppressed"] = True

        self._commit(change)


# ---- the plane of a new sketch -------------------------------------------------------------

class PlaneChoice:
    """The choice of the plane of a new sketch, and reference planes made on flat faces.

    :meth:`offer` fills the inspector with a button per plane defined before ``upto`` and
    makes the view's planes and flat faces pickable; :meth:`plane_of` turns a picked item
    into a plane name (a flat face first becomes a reference plane, :meth:`add_face_plane`).
    Owned: ``buttons`` (plane name -> its button), ``then`` and ``upto`` (what the
    workspace asked for), ``flats`` (face tag -> (centre, outward normal)) and ``mm`` (the
    part shown, None without one). The workspace ``ws`` (not owned) keeps the mode and
    ends the choice: the choice is open while its mode is "plane", the buttons and the
    view's pick hand the item to its ``_plane_chosen``, the cancel button calls its
    ``cancel_plane``, and the scene of a build that ends after the choice draws nothing."""

    def __init__(self, ws):
        self.ws = ws
        self.app = ws.app
        self.buttons = {}
        self.then = None
        self.upto = None
        self.flats = {}
        self.mm = None
        # the view's pick callback while a face to sketch on is asked for (``pick_face``)
        self.face_pick = None

    def offer(self, then, upto):
        """Show the planes before ``upto`` in the inspector and the view; ``then`` gets the
        chosen plane's name."""
        ws, app = self.ws, self.app
        names = planes_before(ws.feats, upto)
        app.toggle_inspector(True)
        app.form.clear()
        inner = app.form.inner
        head = heading_row(inner)
        image = _icon(app, "plane")
        lab = ttk.Label(head, text=" " + tr("Sketch plane"), style="Heading.TLabel",
                        compound="left")
        if image is not None:
            lab.configure(image=image)
        lab.pack(side="left")
        cancel = ttk.Button(head, style="Tool.TButton", takefocus=False,
                            command=lambda: ws.cancel_plane(True))
        cancel_image = _icon(app, "cancel")
        if cancel_image is not None:
            cancel.configure(image=cancel_image)
        else:
            cancel.configure(text="×")
        cancel.pack(side="right")
        Tooltip(cancel, tr("Cancel (Esc)"))
        WrapLabel(inner, text=tr("Click a plane in the view, or a flat face of the part, to "
                                 "sketch on it. Or pick one here:"),
                  style="Muted.TLabel", wraplength=px(330), justify="left",
                  anchor="w").pack(fill="x", pady=(6, 8))
        self.buttons = {}
        for name in names:
            b = ttk.Button(inner, text="  " + plane_label(name), compound="left",
                           command=lambda name=name: ws._plane_chosen("plane:" + name))
            if image is not None:
                b.configure(image=image)
            b.pack(fill="x", pady=1)
            self.buttons[name] = b
        self.then = then
        self.upto = upto
        self.flats = {}
        self.mm = None
        spec = ws.geometry(upto)
        if _adds_material(spec.get("features", [])):
            app.hint(tr("Building the part ..."))

            def built(mm):
                app.hint("")
                self._scene(mm, names, upto)

            ws.builder.get(spec, built)
        else:
            self._scene(None, names, upto)

    def _scene(self, mm, names, upto):
        ws = self.ws
        if ws.mode != "plane" or not ws.builder.alive:
            return
        viewer = self.app.viewer
        if mm is not None and not isinstance(mm, BaseException):
            viewer.solid(mm, title=tr("Click a plane or a flat face to sketch on"))
            self.mm = mm
            X = np.asarray(mm.nodes, dtype=float)
            lo, hi = X.min(axis=0), X.max(axis=0)
            half = 0.6 * float((hi - lo).max())
        else:
            mm = None
            lo, hi = np.full(3, -0.05), np.full(3, 0.05)
            viewer.scene3d(lo, hi, title=tr("Click a plane to sketch on"))
            viewer.view_preset("iso")
            half = 0.04
        ws._shown_key = None
        centre = (lo + hi) / 2
        planes, areas, candidates = [], {}, {}
        for name in names:
            fr = _frame_of(ws.feats, name, upto)
            if fr is None:
                continue
            sq = plane_square(fr, centre, half)
            item = "plane:" + name
            planes.append((item, plane_label(name), sq, tables.PLANE_COLOUR))
            areas[item] = np.array([sq[[0, 1, 2]], sq[[0, 2, 3]]])
            candidates[item] = sq
        if mm is not None:
            self.flats = flat_faces(mm)
            X = np.asarray(mm.nodes, dtype=float)
            for tag in self.flats:
                candidates[f"face:{tag}"] = X[np.unique(np.asarray(mm.faces[tag]))]
        viewer.overlay(planes=planes, lines=ws._sketch_lines(upto), draw=False)

        def pick(name, additive=False):
            ws._plane_chosen(name)

        viewer.set_pick(pick, candidates, areas=areas, hover=self.hover)
        viewer.canvas.draw_idle()

    def hover(self, name):
        """Light the hovered plane's button and name it in the status line (while the
        choice is open)."""
        if self.ws.mode != "plane":
            return
        if not name:
            text = ""
        elif name.startswith("plane:"):
            text = plane_label(name[len("plane:"):])
        else:
            text = tr("Flat face (a plane is made on it)")
        self.app.hint(text)
        for plane, b in self.buttons.items():
            try:
                b.state(["pressed"] if name == "plane:" + plane else ["!pressed"])
            except tk.TclError:
                pass

    def end(self):
        """Take the pick request and the hint away."""
        self.app.viewer.set_pick(None)
        self.app.hint("")

    def plane_of(self, name):
        """The plane name of the picked item ``name`` ("plane:<name>" or "face:<tag>"); a
        face gets a reference plane inserted at ``upto`` first."""
        if name.startswith("face:"):
            c, n = self.flats[int(name.split(":")[1])]
            return self.add_face_plane(c, n, self.upto, self.mm.size)
        return name.split(":", 1)[1]

    # ---- sketch on a face

    def pick_face(self, upto, then):
        """Let the user click a flat face of the part before upto; a reference plane on it
        is inserted at upto and then gets its name."""
        ws, app = self.ws, self.app
        g = ws.geometry(upto)
        if not _adds_material(g.get("features", [])):
            messagebox.showinfo(tr("Sketch on a face"),
                                tr("There is no part yet: sketch on one of the three planes."),
                                parent=app.root)
            return

        def ready(mm):
            if mm is None or isinstance(mm, BaseException):
                return
            if ws.mode not in ("model", "property"):
                return
            flats = flat_faces(mm)
            if not flats:
                return
            viewer = app.viewer
            viewer.solid(mm, title=tr("Click a flat face to sketch on"))
            ws._shown_key = None
            X = np.asarray(mm.nodes, dtype=float)
            candidates = {}
            for tag in flats:
                tris = np.asarray(mm.faces[tag], dtype=np.int64).reshape(-1, 3)
                candidates[f"face:{tag}"] = np.vstack((X[tris].mean(axis=1), X[np.unique(tris)]))
            app.hint(tr("Click a flat face to sketch on"))

            def chosen(name, additive=False):
                self.face_pick = None
                viewer.set_pick(None)
                app.hint("")
                c, n = flats[int(name.split(":")[1])]
                then(self.add_face_plane(c, n, upto, mm.size))

            viewer.set_pick(chosen, candidates)
            self.face_pick = chosen

        ws.builder.get(g, ready)

    def picking_face(self):
        """Whether the view waits for the click of a face to sketch on (``pick_face``)."""
        return self.face_pick is not None and self.app.viewer.pick is self.face_pick

    def end_face_pick(self):
        """Give up the face being asked for; the form that asked is shown again."""
        self.face_pick = None
        self.end()
        if self.ws.prop is not None:
            self.ws.show_property()

    def add_face_plane(self, c, n, at, size):
        """Insert at index at a reference plane lying on the face through c with outward
        normal n; returns its name."""
        n = np.asarray(n, dtype=float)
        n = n / np.linalg.norm(n)
        k = int(np.argmax(np.abs(n)))
        if abs(abs(n[k]) - 1.0) < 1e-9:
            axis = np.zeros(3)
            axis[k] = np.sign(n[k])
            n = axis
        d = round(float(np.dot(n, np.asarray(c, dtype=float))), 12)
        o = d * n
        j = int(np.argmin(np.abs(n)))
        e = np.zeros(3)
        e[j] = 1.0
        u = e - np.dot(e, n) * n
        u = u / np.linalg.norm(u)
        v = np.cross(n, u)
        if v[2] < -1e-12 or (abs(v[2]) <= 1e-12 and v[1] < -1e-12):
            u = -u
            v = np.cross(n, u)
        s = 0.01 * size if size > 0 else 0.01
        feats = self.ws.feats
        f = new_feature("plane", "ref", feats, None)
        q = f["params"]
        q["how"] = "points"
        q["p1"] = [float(x) for x in o]
        q["p2"] = [float(x) for x in o + s * u]
        q["p3"] = [float(x) for x in o + s * v]
        feats.insert(at, f)
        self.app.changed()
        return f["name"]
